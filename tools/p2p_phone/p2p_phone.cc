// p2p_phone: the phone app's side of a station's P2P session. It calls the
// station through the transport (caller), sends the login and commands on
// channel 0 and prints what comes back. Signalling is carried by whoever
// runs it (the local cloud, a script): every outgoing text is printed, every
// JSON line read is handed to the transport.
//
//   p2p_phone --id LOCAL_ID --connect DEVICE_ID TOKEN [--seconds N]
//
// Input lines:
//   {...}                                       incoming signalling
//   login USER PASSWORD LOCALKEY [opts]         the 104-byte login record
//   cmd REQ CMD SUB [opts] [WORD ...]           a command: header + u32 words
//   quit
// opts: mark=HEX (another mark), upper (upper-case digest), len=N (declared
// body length), pieces=A,B,... (send in pieces of these sizes, 150 ms apart).
// Output lines, one JSON object each:
//   {"out":"mqtt"|"lan"|"moto","to":ID,"text":SIGNALLING}
//   {"event":"connect","handle":H}
//   {"event":"sent","what":"login"|"cmd","ret":R}
//   {"event":"answer","mark":M,"req":R,"flag":F,"cmd":C,"sub":S,"len":L,"words":[...]}
//   {"event":"closed","ret":R}        channel 0 closed by the station
//
// The records are those of the station's command channel, little-endian:
//   login (104 bytes): mark u32 0x12345678, u32 (0), user name 32 bytes,
//     digest 64 bytes: lower-case hex MD5 of password "||" local key;
//   header (20 bytes): mark u32, request id u32, answer flag u32 (0 from the
//     phone), command u16, sub-command u16, body length u32.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <mbedtls/md5.h>
#include <poll.h>
#include <unistd.h>

#include "kova_p2p_rtc.h"
#include "p2p_phone_live.h"
#include "p2p_phone_pb.h"
#include <kova/byte_order.h>

using kova::load_le32;

namespace {

constexpr uint32_t kMark = 0x12345678u;
std::mutex g_out;
std::atomic<bool> g_quit{false};
std::atomic<int> g_handle{0};

void emit(cJSON *j) {
    char *t = cJSON_PrintUnformatted(j);
    {
        std::lock_guard<std::mutex> l(g_out);
        std::fputs(t, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    cJSON_free(t);
    cJSON_Delete(j);
}

void emit_event(const char *name, const char *key, double v) {
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "event", name);
    cJSON_AddNumberToObject(j, key, v);
    emit(j);
}

int print_out(const char *path, const char *to, const char *json, int len) {
    if (!to || !json || len <= 0) return -1;
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "out", path);
    cJSON_AddStringToObject(j, "to", to);
    cJSON_AddStringToObject(j, "text", std::string(json, static_cast<size_t>(len)).c_str());
    emit(j);
    return 0;
}
int on_mqtt(const char *to, const char *json, int len) { return print_out("mqtt", to, json, len); }
int on_lan(const char *to, const char *json, int len) { return print_out("lan", to, json, len); }
int on_moto(const char *moto, const char *json, int len) { return print_out("moto", moto, json, len); }
int on_auth(const char *, int, const char *, int) { return 0; }

void append_le32(std::vector<uint8_t> &b, uint32_t v) {
    b.resize(b.size() + 4);
    kova::store_le32(&b[b.size() - 4], v);
}
void append_le16(std::vector<uint8_t> &b, uint16_t v) {
    b.resize(b.size() + 2);
    kova::store_le16(&b[b.size() - 2], v);
}

struct Opts {
    uint32_t mark = kMark;
    bool upper = false;
    long declared = -1;
    std::vector<size_t> pieces;
    std::vector<uint32_t> words;
};

Opts parse_opts(std::istringstream &in) {
    Opts o;
    for (std::string w; in >> w;) {
        if (w.rfind("mark=", 0) == 0) {
            o.mark = static_cast<uint32_t>(std::strtoul(w.c_str() + 5, nullptr, 16));
        } else if (w == "upper") {
            o.upper = true;
        } else if (w.rfind("len=", 0) == 0) {
            o.declared = static_cast<long>(std::strtoul(w.c_str() + 4, nullptr, 0));
        } else if (w.rfind("pieces=", 0) == 0) {
            std::istringstream p(w.substr(7));
            for (std::string n; std::getline(p, n, ',');) o.pieces.push_back(std::strtoul(n.c_str(), nullptr, 10));
        } else {
            o.words.push_back(static_cast<uint32_t>(std::strtoul(w.c_str(), nullptr, 0)));
        }
    }
    return o;
}

// Sends bytes on channel 0, in the given pieces (the rest last).
int send_pieces(const std::vector<uint8_t> &b, const std::vector<size_t> &pieces) {
    size_t at = 0;
    int ret = 0;
    std::vector<size_t> sizes = pieces;
    size_t sum = 0;
    for (size_t s : sizes) sum += s;
    if (sum < b.size()) sizes.push_back(b.size() - sum);
    for (size_t i = 0; i < sizes.size() && at < b.size(); ++i) {
        const size_t n = std::min(sizes[i], b.size() - at);
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const int r = kova_p2p_rtc_send(g_handle, 0, b.data() + at, static_cast<int>(n), 3000);
        if (r != static_cast<int>(n)) ret = r < 0 ? r : -1;
        at += n;
    }
    return ret;
}

std::string md5_hex(const std::string &s, bool upper) {
    unsigned char d[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d);
    char out[33];
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, upper ? "%02X" : "%02x", d[i]);
    return out;
}

void send_login(std::istringstream &in) {
    std::string user, pw, lk;
    in >> user >> pw >> lk;
    Opts o = parse_opts(in);
    std::vector<uint8_t> b;
    append_le32(b, o.mark);
    append_le32(b, 0);
    std::string name(32, '\0'), digest(64, '\0');
    name.replace(0, std::min<size_t>(user.size(), 31), user.substr(0, 31));
    const std::string d = md5_hex(pw + "||" + lk, o.upper);
    digest.replace(0, d.size(), d);
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), digest.begin(), digest.end());
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "event", "sent");
    cJSON_AddStringToObject(j, "what", "login");
    cJSON_AddNumberToObject(j, "ret", send_pieces(b, o.pieces));
    emit(j);
}

void send_cmd(std::istringstream &in) {
    uint32_t req = 0, cmd = 0, sub = 0;
    in >> req >> cmd >> sub;
    Opts o = parse_opts(in);
    std::vector<uint8_t> b;
    append_le32(b, o.mark);
    append_le32(b, req);
    append_le32(b, 0);
    append_le16(b, static_cast<uint16_t>(cmd));
    append_le16(b, static_cast<uint16_t>(sub));
    const uint32_t body = static_cast<uint32_t>(o.words.size() * 4);
    append_le32(b, o.declared >= 0 ? static_cast<uint32_t>(o.declared) : body);
    for (uint32_t w : o.words) append_le32(b, w);
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "event", "sent");
    cJSON_AddStringToObject(j, "what", "cmd");
    cJSON_AddNumberToObject(j, "ret", send_pieces(b, o.pieces));
    emit(j);
}

// Channel 0 is a byte stream: answers are cut by their header's length.
void read_answers() {
    std::vector<uint8_t> acc;
    uint8_t buf[4096];
    while (!g_quit) {
        const int h = g_handle;
        if (h <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        int len = sizeof buf;
        const int r = kova_p2p_rtc_recv(h, 0, buf, &len, 100);
        if (r == -EACCES || r == -EAGAIN || r == -1) {
            emit_event("closed", "ret", r);
            return;
        }
        if (r != 0) continue;
        acc.insert(acc.end(), buf, buf + len);
        while (acc.size() >= 20) {
            const uint32_t body = load_le32(&acc[16]);
            if (body > 65536) {
                acc.clear();
                break;
            }
            if (acc.size() < 20 + body) break;
            cJSON *j = cJSON_CreateObject();
            cJSON_AddStringToObject(j, "event", "answer");
            cJSON_AddNumberToObject(j, "mark", load_le32(&acc[0]));
            cJSON_AddNumberToObject(j, "req", load_le32(&acc[4]));
            cJSON_AddNumberToObject(j, "flag", load_le32(&acc[8]));
            cJSON_AddNumberToObject(j, "cmd", acc[12] | acc[13] << 8);
            cJSON_AddNumberToObject(j, "sub", acc[14] | acc[15] << 8);
            cJSON_AddNumberToObject(j, "len", body);
            cJSON *words = cJSON_AddArrayToObject(j, "words");
            for (uint32_t i = 0; i + 4 <= body; i += 4) cJSON_AddItemToArray(words, cJSON_CreateNumber(load_le32(&acc[20 + i])));
            p2p_phone_pb::on_answer(acc[12] | acc[13] << 8, acc[14] | acc[15] << 8);
            emit(j);
            acc.erase(acc.begin(), acc.begin() + 20 + body);
        }
    }
}

void command(const std::string &line) {
    if (!line.empty() && line[0] == '{') {
        kova_p2p_rtc_set_signaling(0, line.data(), static_cast<int>(line.size()));
        return;
    }
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "login" && g_handle > 0) send_login(in);
    else if (verb == "cmd" && g_handle > 0) send_cmd(in);
    else if (verb == "quit") g_quit = true;
    else if (!live_command(verb, in, g_handle, emit)) p2p_phone_pb::command(verb, in, g_handle, emit);
}

}  // namespace

int main(int argc, char **argv) {
    std::string id = "phone", remote, token;
    int seconds = 120;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--id" && i + 1 < argc) {
            id = argv[++i];
        } else if (a == "--connect" && i + 2 < argc) {
            remote = argv[++i];
            token = argv[++i];
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: p2p_phone --id ID --connect DEVICE_ID TOKEN [--seconds N]\n");
            return 2;
        }
    }
    if (remote.empty()) {
        std::fprintf(stderr, "give --connect DEVICE_ID TOKEN\n");
        return 2;
    }
    kova_p2p_rtc_options_t o{};
    std::snprintf(o.local_id, sizeof o.local_id, "%s", id.c_str());
    o.cb.signaling = on_mqtt;
    o.cb.lan_signaling = on_lan;
    o.cb.moto_signaling = on_moto;
    o.cb.auth = on_auth;
    o.max_channel_number = 4;
    o.max_session_number = 1;
    for (int c = 0; c < 4; ++c) o.max_send_buffer_size[c] = o.max_recv_buffer_size[c] = 132422;
    o.video_bitrate_kbps = 1000;
    if (kova_p2p_rtc_init(&o) != 0) return 3;

    std::thread call([&] {
        const int h = kova_p2p_rtc_connect(remote.c_str(), token.data(), static_cast<int>(token.size()), "phone", 0,
                                           30000);
        if (h > 0) g_handle = h;
        emit_event("connect", "handle", h);
    });
    std::thread reader(read_answers);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string pending;
    while (!g_quit && std::chrono::steady_clock::now() < end) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            command(line);
        }
    }
    g_quit = true;
    p2p_phone_pb::stop();
    if (g_handle > 0) {
        // The close is carried out by the transport's worker: let it tell
        // the station before the transport goes.
        kova_p2p_rtc_close(g_handle, 0);
        for (int i = 0; i < 500 && kova_p2p_rtc_check_session(g_handle) != -EAGAIN; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
        kova_p2p_rtc_break_connect();
    }
    call.join();
    reader.join();
    live_stop();
    kova_p2p_rtc_deinit();
    return 0;
}
