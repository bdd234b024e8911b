// The LAN app agent: the TCP server of the phone apps (port 6668), the
// discovery broadcast (6667) and the access-point provisioning listener
// (6669).
#include "lan_protocol.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <mbedtls/md.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aes_codec.h"
#include "base64_codec.h"
#include "cloud_frame.h"
#include "codec_json.h"
#include "digest_md5.h"
#include "gw_cntl.h"
#include "gw_nw_cfg.h"
#include "kova/op_ret.h"
#include "lan_agent_test_hooks.h"
#include "lan_guard.h"
#include "lan_keys.h"
#include "mem_pool.h"
#include "smart_frame.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_network.h"
#include "uni_thread.h"
#include "board/board.h"
#include "uni_time.h"
#include "wf_basic_intf.h"
#include "woken_worker.h"

namespace {

// A connection that sends nothing for this long is closed, whether it has
// spoken or not: a silent one that holds a slot the app needs is pushed out
// by the newcomer at once.
constexpr uint64_t kIdleMs = 30000;
constexpr uint32_t kSelectMs = 10000;
constexpr uint32_t kRetryMs = 1500;
constexpr uint32_t kDiscMs = 5000;
constexpr uint32_t kApBuf = 256;
constexpr uint32_t kApPollMs = 200;
// A connection that showed the key this lately (a query or setting frame
// that passed the replay rules, a command carried out) keeps its slot
// against every newcomer: the owner looks at who rang and opens the door.
constexpr uint64_t kKeyHoldMs = 2 * 60 * 1000;
// A newcomer has this long to show the key before any other newcomer may
// push it out.
constexpr uint64_t kGraceMs = 5000;
// Connections opened lately, per source address: each counts 1, halved
// every kSourceHalfMs. A newcomer whose source opened more than kLoadMargin
// more than another connection's pushes out none that is young or that
// showed the key.
constexpr uint64_t kSourceHalfMs = 30000;
constexpr double kLoadMargin = 2.0;
constexpr size_t kSources = 16;
// The source addresses of the last connections that showed the key: a
// newcomer from one of them is the owner's phone back (a device without
// the key cannot add its address here), and keeps its slot while it is
// young against newcomers from any other address, however many addresses
// those use.
constexpr size_t kKeyAddrs = 8;
constexpr int OPRT_SOCK_FAULT = -925;
constexpr int OPRT_SEND_SHORT = -909;

struct Client {
    int fd = -1;
    uint32_t conn = 0;      // the connection's own number, never 0
    uint32_t addr = 0;      // its source address
    uint64_t since_ms = 0;  // of the accept
    uint64_t last_ms = 0;   // of the last whole frame, or of the accept
    bool fault = false;
    // A frame passed the replay rules and was answered without an error:
    // reports go to these clients only.
    bool keyed = false;
    // A query or setting frame of its own showed the key (see kKeyHoldMs).
    bool shown = false;
    uint64_t shown_ms = 0;
    // A command was carried out (which shows the key too, unless one
    // carried out on it may have a pieced time).
    bool acted = false;
    uint64_t acted_ms = 0;
    bool pieced = false;
    bool have_seq = false;
    uint32_t cmd_seq = 0;      // of the last command taken on this connection
    std::vector<uint8_t> buf;  // bytes received and not yet a whole frame
};

// The connection showed the key: a query or setting frame of its own, or a
// command carried out whose time was not pieced (keyed alone may come of a
// pieced command).
bool showed_key(const Client &c) { return c.shown || (c.acted && !c.pieced); }

// How many connections a source address opened lately (see kSourceHalfMs).
struct Source {
    uint32_t addr = 0;
    uint64_t at_ms = 0;  // of the last count
    double load = 0;     // at at_ms
};

struct Agent {
    std::mutex mu;  // the client table: membership, times, fault marks, sends
    Client cl[LAN_MAX_CLIENTS];
    int n = 0;
    int srv = -1;
    int udp = -1;  // discovery socket, used by the discovery round under g_init_mu
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    thrd_handle thrd = nullptr;
    uint16_t disc_timer = 0;
    bool disc_timer_made = false;
    uint16_t msg_id = 0;
    int mode = 0;
    uint8_t def_key[16];
    uint8_t disc_key[16];
    uint32_t next_conn = 1;
    std::array<Source, kSources> sources{};  // the task's thread only
    std::array<Source, kKeyAddrs> key_addrs{};  // at_ms: when it showed the key; under mu
    lan_replay::Guard guard;
};

std::mutex g_init_mu;
// The ports; tests running side by side move them apart.
std::atomic<uint16_t> g_tcp_port{LAN_TCP_PORT};
std::atomic<uint16_t> g_disc_port{LAN_UDP_DISC_PORT};
std::atomic<uint16_t> g_ap_port{LAN_UDP_AP_PORT};
std::atomic<Agent *> g_lan{nullptr};

std::mutex g_ipc_mu;
lan_ipc_frm_cb g_ipc_cb = nullptr;
std::atomic<lan_client_close_cb> g_close_cb{nullptr};

// Idle times are ages on the monotonic clock, which the cloud's time-set
// never moves, in milliseconds: whole seconds would cut an allowance short
// by up to one.
uint64_t now_ms() { return board_monotonic_ms(); }

// The key of answers and of received payloads: the local key once the
// device is activated, else the built-in one.
void lan_key(const Agent &a, uint8_t key[16]) {
    gw_cntl &g = *get_gw_cntl();
    if (g.gw_wsm.stat == 2) std::memcpy(key, g.gw_ai.lckey, 16);
    else std::memcpy(key, a.def_key, 16);
}

// ---- Client table (called with a.mu held unless said) -----------------------------

int find_client(Agent &a, int fd) {
    for (int i = 0; i < a.n; ++i)
        if (a.cl[i].fd == fd) return i;
    return -1;
}

void mark_fault(Agent &a, int fd) {
    std::lock_guard<std::mutex> lk(a.mu);
    int i = find_client(a, fd);
    if (i >= 0) a.cl[i].fault = true;
}

int live_clients(Agent &a) {
    int k = 0;
    for (int i = 0; i < a.n; ++i)
        if (!a.cl[i].fault) ++k;
    return k;
}

int keyed_clients(Agent &a) {
    int k = 0;
    for (int i = 0; i < a.n; ++i)
        if (!a.cl[i].fault && a.cl[i].keyed) ++k;
    return k;
}

// Closes a client's socket, telling the registered receiver first, so that
// nothing of the client outlives it onto a descriptor given to the next.
void close_client_fd(int fd) {
    if (lan_client_close_cb cb = g_close_cb.load()) cb(fd);
    close(fd);
}

// Closes the client at i and moves the later ones up: the table stays in
// the order of arrival.
void remove_client(Agent &a, int i) {
    close_client_fd(a.cl[i].fd);
    for (int k = i; k + 1 < a.n; ++k) a.cl[k] = std::move(a.cl[k + 1]);
    --a.n;
    a.cl[a.n] = Client{};
}

// Step 2 of a round: faulty clients and those silent for kIdleMs are
// closed. Closing happens under the table's lock, and every send is made
// under it too, so a send can never reach a descriptor that was closed and
// given to a new client.
void drop_clients(Agent &a) {
    std::lock_guard<std::mutex> lk(a.mu);
    const uint64_t now = now_ms();
    bool any = false;
    for (int i = 0; i < a.n;) {
        Client &c = a.cl[i];
        const uint64_t idle = now - c.last_ms;
        if (c.fault || idle >= kIdleMs) {
            PR_NOTICE("time out close socket:%d", c.fd);
            remove_client(a, i);
            any = true;
        } else {
            ++i;
        }
    }
    if (!any) PR_TRACE("no socket to close");
}

// Sends one built frame to a member of the table; a.mu held.
op_ret send_locked(Agent &a, int fd, const std::vector<uint8_t> &frame) {
    int i = find_client(a, fd);
    if (i < 0) {
        PR_ERR("no fd find %d, set falut", fd);
        return OPRT_SOCK_FAULT;
    }
    if (a.cl[i].fault) {
        PR_ERR("the socket %d is fault", fd);
        return OPRT_SOCK_FAULT;
    }
    const int r = unw_send(fd, frame.data(), static_cast<uint32_t>(frame.size()));
    if (r != static_cast<int>(frame.size())) {
        a.cl[i].fault = true;
        PR_ERR("ret:%d send_len:%u errno:%d", r, static_cast<unsigned>(frame.size()), unw_get_errno());
        return OPRT_SEND_SHORT;
    }
    PR_TRACE("TCP Send buf Success");
    return OPRT_OK;
}

// A device frame (with return code) around the payload, encrypted or not.
op_ret build_frame(Agent &a, uint32_t seq, uint32_t type, uint32_t rc, const uint8_t *data, uint32_t len,
                   bool encrypt, std::vector<uint8_t> &frame) {
    uint8_t *enc = nullptr;
    uint32_t enc_len = 0;
    if (data && len && encrypt) {
        uint8_t key[16];
        lan_key(a, key);
        op_ret r = aes128_ecb_encode(data, len, &enc, &enc_len, key);
        if (r != OPRT_OK) {
            PR_ERR("aes128_ecb_encode error:%d", r);
            return r;
        }
        data = enc;
        len = enc_len;
        PR_TRACE("send length:%u", len);
    }
    frame.resize(lan_frame_size(len, 1));
    const int n = lan_frame_encode(seq, type, 1, rc, data, len, frame.data(), frame.size());
    if (enc) aes_free_data(enc);
    if (n < 0) {
        PR_ERR("Create Send Buf Fails");
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

// To every client that is not faulty (and has shown the key, when asked);
// -940 without any.
op_ret send_all(Agent &a, uint32_t type, const uint8_t *data, uint32_t len, bool encrypt, bool keyed_only) {
    std::vector<uint8_t> frame;
    op_ret r = build_frame(a, 0, type, 0, data, len, encrypt, frame);
    if (r != OPRT_OK) return r;
    std::lock_guard<std::mutex> lk(a.mu);
    if ((keyed_only ? keyed_clients(a) : live_clients(a)) == 0) return OPRT_LAN_NO_CLIENT;
    for (int i = 0; i < a.n; ++i) {
        if (a.cl[i].fault || (keyed_only && !a.cl[i].keyed)) continue;
        op_ret s = send_locked(a, a.cl[i].fd, frame);
        if (s != OPRT_OK) PR_ERR("__mlp_gw_tcp_send op_ret:%d", s);
    }
    return OPRT_OK;
}

void answer_error(int fd, const lan_frame &f, const char *text) {
    __mlp_gw_tcp_send(fd, f.seq, f.type, 1, reinterpret_cast<const uint8_t *>(text),
                      static_cast<uint32_t>(std::strlen(text)), 1);
}

void answer_ok(int fd, const lan_frame &f) { __mlp_gw_tcp_send(fd, f.seq, f.type, 0, nullptr, 0, 1); }

// ---- Frames of the apps ---------------------------------------------------------------

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
JsonPtr parse_json(const std::string &s) { return JsonPtr(cJSON_Parse(s.c_str()), cJSON_Delete); }

// The object a text is, when it is one JSON object and nothing after its
// closing brace (not even the bytes the parser would skip as blanks): a
// text with more than the order the station acts on is no frame of an app.
JsonPtr whole_object(const char *text, size_t len) {
    const char *end = nullptr;
    JsonPtr o(cJSON_ParseWithLengthOpts(text, len, &end, 0), cJSON_Delete);
    if (!o || !cJSON_IsObject(o.get()) || !end || end != text + len || text[len - 1] != '}') return JsonPtr(nullptr, cJSON_Delete);
    return o;
}

// Sequence numbers compare on their circle: b - a, signed.
int32_t ahead(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a); }

// The connection's source address showed the key now; a.mu held. It takes
// the place of the address that showed it longest ago.
void note_key_addr(Agent &a, const Client &c, uint64_t now) {
    Source *at = &a.key_addrs[0];
    for (Source &s : a.key_addrs) {
        if (s.load > 0 && s.addr == c.addr) {
            at = &s;
            break;
        }
        if (s.load <= 0 || (at->load > 0 && s.at_ms < at->at_ms)) at = &s;
    }
    *at = Source{c.addr, now, 1};
}

// A frame that failed the replay rules: answered as a broken one, and its
// connection is closed at the start of the next round.
void refuse_replay(Agent &a, Client &c, const lan_frame &f, const char *why) {
    PR_ERR("lan frame %u type %u refused: %s", f.seq, f.type, why);
    answer_error(c.fd, f, "parse data error");
    std::lock_guard<std::mutex> lk(a.mu);
    c.fault = true;
}

// The cipher text inside a LAN envelope: after the check string in Base64
// for 3.1, after the 15-byte head for 3.2 and 3.3.
bool envelope_cipher(const lan_frame &f, std::vector<uint8_t> &ct) {
    if (std::strncmp(get_gw_cntl()->gw_if.lpv, "3.1", 4) == 0) {
        if (f.len <= 19) return false;
        std::string b64(reinterpret_cast<const char *>(f.payload) + 19, f.len - 19);
        b64.resize(std::strlen(b64.c_str()));
        ct.resize(b64.size() + 3);
        const int n = uni_base64_decode(b64.c_str(), ct.data());
        if (n < 0) return false;
        ct.resize(static_cast<size_t>(n));
        return true;
    }
    if (f.len <= 15) return false;
    ct.assign(f.payload + 15, f.payload + f.len);
    return true;
}

// The time a text carries in its member "t", when it is a whole number.
bool text_time(const cJSON *root, uint32_t &time) {
    long long t = 0;
    if (cJSON_GetWholeNumber(cJSON_GetObjectItem(root, "t"), INT32_MIN, UINT32_MAX, &t) != 0) return false;
    time = static_cast<uint32_t>(t);
    return true;
}

// True when a command's cipher text is its text and sound padding, nothing
// else: blocks appended after the closing brace (which the envelope's
// reader drops as padding) make another frame of the same order.
bool exact_text(const std::vector<uint8_t> &ct, const char *text) {
    uint8_t key[16] = {0};
    const char *k = get_gw_cntl()->gw_ai.lckey;
    std::memcpy(key, k, strnlen(k, 16));
    if (ct.empty() || ct.size() % 16) return false;
    uint8_t *plain = nullptr;
    uint32_t plain_len = 0;
    if (aes128_ecb_decode(ct.data(), static_cast<uint32_t>(ct.size()), &plain, &plain_len, key) != OPRT_OK || !plain)
        return false;
    const int n = aes_pkcs7_unpad_len(plain, plain_len);
    const size_t len = std::strlen(text);
    const bool same = n >= 0 && static_cast<size_t>(n) == len && std::memcmp(plain, text, len) == 0;
    aes_free_data(plain);
    return same;
}

// Why a command must not be carried out, or null: a sequence number not
// newer than the last one taken on its connection, no time of its own, or
// what the replay memory holds against it. *replay: its connection goes.
const char *cmd_refusal(Agent &a, const Client &c, const lan_frame &f, const cJSON *root, const char *text,
                        lan_replay::Stamp &s, bool *replay) {
    *replay = true;
    if (c.have_seq && ahead(c.cmd_seq, f.seq) <= 0) return "sequence number not newer than the last one taken";
    uint32_t time = 0;
    if (!text_time(root, time)) return "no time";
    std::vector<uint8_t> ct;
    if (!envelope_cipher(f, ct)) return "no cipher text";
    if (!exact_text(ct, text)) return "more than the text and its padding";
    if (!lan_replay::stamp_of(ct.data(), ct.size(), text, time, c.conn, s)) return "time not found in the text";
    std::lock_guard<std::mutex> lk(a.guard.mu);
    a.guard.bind(get_gw_cntl()->gw_ai.lckey);
    return a.guard.judge_cmd(s, replay);
}

void handle_cmd(Agent &a, Client &c, const lan_frame &f) {
    const int fd = c.fd;
    PR_DEBUG("Rev TP CMD %u", f.type);
    if (get_gw_ext_stat() == GW_EXT_GW_UPGRADE) {
        PR_NOTICE("gw is upgrade %d.Cannot handle", GW_EXT_GW_UPGRADE);
        answer_error(fd, f, "device is upgrading...");
        return;
    }
    char *text = nullptr;
    if (parse_data_with_cmd(CLOUD_FRAME_LAN, f.payload, f.len, &text) != OPRT_OK || !text) {
        answer_error(fd, f, "parse data error");
        return;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("Not Json Cmd Parse Fails %s", text);
        Free(text);
        answer_error(fd, f, "data format error");
        return;
    }
    if (!whole_object(text, std::strlen(text))) {
        // Blocks appended to a recorded command: the same order under
        // another text.
        Free(text);
        cJSON_Delete(root);
        refuse_replay(a, c, f, "text after the command's closing brace");
        return;
    }
    if (!cJSON_IsObject(cJSON_GetObjectItem(root, "dps"))) {
        PR_ERR("Json Cmd Lack devId or dps %s", text);
        Free(text);
        cJSON_Delete(root);
        answer_error(fd, f, "data format error");
        return;
    }
    lan_replay::Stamp stamp;
    bool replay = false;
    const char *why = cmd_refusal(a, c, f, root, text, stamp, &replay);
    Free(text);
    if (why) {
        cJSON_Delete(root);
        if (replay) {
            refuse_replay(a, c, f, why);
        } else {
            PR_ERR("lan cmd %u refused: %s", f.seq, why);
            answer_error(fd, f, "parse data error");
        }
        return;
    }
    // Taken from here on, and stored before the application acts on it: a
    // power cut right after a door opening must not let its recording open
    // the door again after the restart.
    {
        std::lock_guard<std::mutex> lk(a.guard.mu);
        // A command whose time may be pieced from recorded texts shows no
        // key of its connection's (see room_for).
        if (a.guard.take_cmd(stamp)) c.pieced = true;
    }
    c.have_seq = true;
    c.cmd_seq = f.seq;
    bool was_keyed;
    {
        // The application's report of what it does may come before the
        // answer, and goes to this client too.
        std::lock_guard<std::mutex> lk(a.mu);
        was_keyed = c.keyed;
        c.keyed = true;
    }
    sf_gw_dev_cmd rec{DP_CMD_LAN, root};
    op_ret r = send_gw_dev_cmd(&rec);
    if (r != OPRT_OK) {
        PR_ERR("send_gw_dev_cmd error:%d", r);
        PR_ERR("recv cmd and process error");
        cJSON_Delete(root);
        std::lock_guard<std::mutex> lk(a.mu);
        c.keyed = was_keyed;
        return;
    }
    {
        std::lock_guard<std::mutex> lk(a.mu);
        c.acted = true;
        c.acted_ms = now_ms();
        if (!c.pieced) note_key_addr(a, c, c.acted_ms);
    }
    PR_DEBUG("Rev TP CMD. Send to User");
    answer_ok(fd, f);
}

// A query carrying a time of its own may show the key when it passes the
// replay rules (one without a time is answered, and shows nothing): false
// when it must not be answered; *keys when an answer without an error
// shows the key.
bool query_keys(Agent &a, Client &c, const lan_frame &f, const std::string &text, bool *keys) {
    *keys = false;
    JsonPtr root = parse_json(text);
    uint32_t time = 0;
    if (!root || !text_time(root.get(), time)) return true;
    if (get_gw_cntl()->gw_wsm.stat != 2) return true;  // the built-in key shows nothing
    lan_replay::Stamp s;
    const char *why = nullptr;
    bool replay = true;
    if (!lan_replay::stamp_of(f.payload, f.len, text.c_str(), time, c.conn, s)) why = "time not found in the text";
    if (!why) {
        std::lock_guard<std::mutex> lk(a.guard.mu);
        a.guard.bind(get_gw_cntl()->gw_ai.lckey);
        why = a.guard.judge_query(s, &replay);
        // The same query again on its connection is answered, but shows
        // no key anew: a listener that kept a phone's query from the
        // station, sending it again and again, would keep its slot.
        if (!why && a.guard.knows(s)) {
            PR_NOTICE("lan query %u sent again: no key shown anew", f.seq);
            return true;
        }
        if (!why) a.guard.take(s, true);
    }
    if (why && replay) {
        refuse_replay(a, c, f, why);
        return false;
    }
    if (why) {  // answered: a query does nothing, but it shows no key either
        PR_NOTICE("lan query %u shows no key: %s", f.seq, why);
        return true;
    }
    *keys = true;
    return true;
}

void mark_keyed(Agent &a, Client &c) {
    std::lock_guard<std::mutex> lk(a.mu);
    c.keyed = true;
    c.shown = true;
    c.shown_ms = now_ms();
    note_key_addr(a, c, c.shown_ms);
}

// True when answered without an error.
bool handle_query(int fd, const lan_frame &f, const std::string &text) {
    PR_DEBUG("Rev Query Cmd %s", text.c_str());
    JsonPtr root = parse_json(text);
    if (!root) {
        PR_ERR("Json Parse Fails");
        answer_error(fd, f, "data format error");
        return false;
    }
    const char *cid = cJSON_GetStringValue(cJSON_GetObjectItem(root.get(), "cid"));
    const std::string id = cid ? cid : get_gw_cntl()->gw_if.id;
    gw_dev_lock();
    const bool known = __get_dev_cntl_unlock(id.c_str()) != nullptr;
    gw_dev_unlock();
    if (!known) {
        PR_ERR("devId Not Find");
        answer_error(fd, f, "devid not found");
        return false;
    }
    // Every known value, confirmed by the cloud or not: the app shows the
    // device's values whether the cloud is reachable or not.
    int complete = 1;
    char *s = __sf_pack_local_obj_data(id.c_str(), 0, 1, &complete, 0, 1);
    if (!s) {
        PR_NOTICE("nothing to report app query");
        answer_error(fd, f, "json obj data unvalid");
        return false;
    }
    PR_DEBUG("Send Query To App:%s", s);
    __mlp_gw_tcp_send(fd, f.seq, f.type, 0, reinterpret_cast<const uint8_t *>(s),
                      static_cast<uint32_t>(std::strlen(s)), 1);
    Free(s);
    return true;
}

const char *text_member(const cJSON *o, const char *k) { return cJSON_GetStringValue(cJSON_GetObjectItem(o, k)); }

// A member that may be left out (or null): false when it is there but is
// no text, as a password given as a number is no open network.
bool optional_text(const cJSON *o, const char *k, const char **out) {
    const cJSON *v = cJSON_GetObjectItem(o, k);
    *out = cJSON_GetStringValue(v);
    return !v || cJSON_IsNull(v) || cJSON_IsString(v);
}

// True when the setting was made.
bool handle_setting(int fd, const lan_frame &f, const std::string &text) {
    // Tokens and router credentials are secrets: not logged.
    PR_DEBUG("Rev Data:%s", f.type == LAN_FR_PERMIT_JOIN ? text.c_str() : "(hidden)");
    JsonPtr root = parse_json(text);
    if (!root) {
        PR_ERR("Json Parse Fails");
        answer_error(fd, f, "data format error");
        return false;
    }
    op_ret r = OPRT_CJSON_GET_ERR;
    bool have = false;
    const cJSON *o = root.get();
    if (f.type == LAN_FR_TOKEN) {
        const char *token = text_member(o, "token");
        if ((have = token != nullptr)) r = gw_user_token_bind(token);
    } else if (f.type == LAN_FR_PERMIT_JOIN) {
        const cJSON *type = cJSON_GetObjectItem(o, "type");
        const cJSON *time = cJSON_GetObjectItem(o, "time");
        // Out-of-range numbers are refused as missing ones (the type goes
        // on as type + 2 in one byte).
        long long tp = 0, tv = 0;
        if ((have = cJSON_GetWholeNumber(type, 0, 253, &tp) == 0 && cJSON_GetWholeNumber(time, 0, 0xFFFFFFFFLL, &tv) == 0)) {
            using permit_fn = int (*)(uint8_t, uint8_t, uint32_t);
            auto fn = reinterpret_cast<permit_fn>(get_gw_cntl()->ext_cbs[0]);
            const uint32_t t = static_cast<uint32_t>(tv);
            if (!fn || fn(static_cast<uint8_t>(tp + 2), t != 0, t) != 1) {
                answer_error(fd, f, "permit join set error");
                return false;
            }
            r = OPRT_OK;
        }
    } else {
        const char *ssid = text_member(o, "ssid");
        const char *passwd = nullptr;
        if ((have = ssid != nullptr && optional_text(o, "passwd", &passwd))) r = gw_wifi_modify(ssid, passwd);
    }
    if (!have) {
        PR_ERR("op_ret:%d frame_type:%u cjson format data error", OPRT_CJSON_GET_ERR, f.type);
        answer_error(fd, f, "data format error");
    } else if (r != OPRT_OK) {
        PR_ERR("op_ret:%d frame_type:%u cjson format data error", r, f.type);
        // A router change the station could not join with is refused as such.
        const bool refused = f.type == LAN_FR_WIFI && r == OPRT_INVALID_PARM;
        answer_error(fd, f, refused ? "ssid or passwd refused" : "inner process failed");
    } else {
        answer_ok(fd, f);
        return true;
    }
    return false;
}

// A token, permit-join or router frame carries no time: one whose order
// (the object the station acts on, however its bytes were pieced) equals
// one taken before, under the same key and before a restart too, is a
// replay, whatever its sequence number. The order is known by its
// HMAC-SHA256 under the local key (the first 16 bytes): a router change
// holds the home network's password, and what the flash keeps of it must
// not let anyone without the key test guesses. A digest stored by an older
// version (unkeyed) matches none of these: its frame counts as not taken.
lan_replay::Digest setting_digest(const lan_frame &f, const cJSON *order) {
    uint8_t type[4] = {uint8_t(f.type >> 24), uint8_t(f.type >> 16), uint8_t(f.type >> 8), uint8_t(f.type)};
    lan_replay::Digest d{};
    const char *key = get_gw_cntl()->gw_ai.lckey;
    char *text = cJSON_PrintUnformatted(order);
    uint8_t mac[32] = {0};
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    const mbedtls_md_info_t *sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    bool ok = sha256 && mbedtls_md_setup(&md, sha256, 1) == 0 &&
              mbedtls_md_hmac_starts(&md, reinterpret_cast<const unsigned char *>(key), strnlen(key, 16)) == 0 &&
              mbedtls_md_hmac_update(&md, type, 4) == 0;
    if (ok && text) ok = mbedtls_md_hmac_update(&md, reinterpret_cast<const unsigned char *>(text), std::strlen(text)) == 0;
    ok = ok && mbedtls_md_hmac_finish(&md, mac) == 0;
    mbedtls_md_free(&md);
    cJSON_free(text);
    if (!ok) PR_ERR("setting digest not computed");
    std::memcpy(d.data(), mac, d.size());
    return d;
}

// True when a scan shows a network of this name.
bool network_seen(const char *ssid) {
    ApScanRecord *list = nullptr;
    uint32_t count = 0;
    if (!ssid || wf_all_ap_scan(&list, &count) != 0 || !list) return false;
    bool seen = false;
    for (uint32_t i = 0; i < count && !seen; ++i) seen = std::strncmp(list[i].ssid, ssid, WF_SSID_MAX_LEN + 1) == 0;
    wf_release_ap_list(list);
    return seen;
}

// text: the whole decrypted text, padding taken off.
void handle_setting_frame(Agent &a, Client &c, const lan_frame &f, const std::string &text) {
    JsonPtr order = whole_object(text.data(), text.size());
    if (!order) {
        refuse_replay(a, c, f, "not one JSON object");
        return;
    }
    const lan_replay::Digest d = setting_digest(f, order.get());
    const bool router = f.type == LAN_FR_WIFI;
    const char *why = nullptr;
    const char *wait = nullptr;
    const char *busy = nullptr;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lk(a.guard.mu);
        a.guard.bind(get_gw_cntl()->gw_ai.lckey);
        why = a.guard.judge_setting(d);
        if (!why && router) wait = a.guard.router_pause(d, &failed);
        if (!why && !wait && router) busy = a.guard.router_busy();
    }
    if (why) {
        refuse_replay(a, c, f, why);
        return;
    }
    if (busy) {
        // One router change at a time: the phone is told, and may send it
        // again once the one on trial has its outcome.
        PR_ERR("lan frame %u type %u refused: %s", f.seq, f.type, busy);
        answer_error(c.fd, f, "router change in progress");
        return;
    }
    // A router change the station could not join takes it off its network
    // for its trial again: only after a pause, and only while its network
    // is there to join.
    if (!wait && failed && !network_seen(text_member(order.get(), "ssid")))
        wait = "the same router change failed before and its network is not seen";
    if (wait) {
        PR_ERR("lan frame %u type %u refused: %s", f.seq, f.type, wait);
        answer_error(c.fd, f, "ssid or passwd refused");
        return;
    }
    // The setting is remembered before it is acted on: the outcome of a
    // router change (its trial may fail at once) then always finds it, and
    // the same frame on another connection meanwhile is a replay. One that
    // could not be acted on is forgotten again.
    {
        std::lock_guard<std::mutex> lk(a.guard.mu);
        if (router) a.guard.take_router(d);
        else a.guard.take_setting(d);
    }
    if (!handle_setting(c.fd, f, text)) {
        std::lock_guard<std::mutex> lk(a.guard.mu);
        if (router) a.guard.router_not_tried(d);
        else a.guard.forget_setting(d);
        return;
    }
    // The built-in key shows nothing; nor does a router change tried again
    // after it failed: it may be a recording sent back once its pause is
    // over.
    if (get_gw_cntl()->gw_wsm.stat == 2 && !failed) mark_keyed(a, c);
}

bool handle_query_dp(int fd, const lan_frame &f, const std::string &text) {
    PR_DEBUG("Rev Query Dp Data:%s", text.c_str());
    JsonPtr root = parse_json(text);
    if (!root) {
        PR_ERR("Json Parse Fails");
        answer_error(fd, f, "data format error");
        return false;
    }
    op_ret r = sf_respone_obj_dp_query(cJSON_GetObjectItem(root.get(), "cid"), cJSON_GetObjectItem(root.get(), "dpId"));
    if (r != OPRT_OK) {
        PR_ERR("sf_respone_obj_dp_query error:%d", r);
        answer_error(fd, f, "query dp failed");
        PR_ERR("recv query dp error");
        return false;
    }
    answer_ok(fd, f);
    return true;
}

// The payload of a frame other than 7 and 13, decrypted; false on failure
// (bad padding too). Cut after its last "}" unless whole.
bool decrypt_payload(Agent &a, const lan_frame &f, std::string &out, bool whole) {
    uint8_t key[16];
    lan_key(a, key);
    if (f.len == 0 || f.len % 16) return false;
    uint8_t *plain = nullptr;
    uint32_t plain_len = 0;
    if (aes128_ecb_decode(f.payload, f.len, &plain, &plain_len, key) != OPRT_OK || !plain) return false;
    const int n = aes_pkcs7_unpad_len(plain, plain_len);
    if (n >= 0) {
        out.assign(reinterpret_cast<const char *>(plain), static_cast<size_t>(n));
        // The text ends after its last "}".
        const size_t end = out.rfind('}');
        if (!whole && end != std::string::npos) out.resize(end + 1);
    }
    aes_free_data(plain);
    return n >= 0;
}

void handle_frame(Agent &a, Client &c, const lan_frame &f) {
    const int fd = c.fd;
    if (f.type == LAN_FR_HEARTBEAT) {
        __mlp_gw_tcp_send(fd, 0, LAN_FR_HEARTBEAT, 0, nullptr, 0, 0);
        return;
    }
    PR_DEBUG("Process Data. Num:%u Type:%u Len:%u", f.seq, f.type, f.len);
    std::string text;
    switch (f.type) {
    case LAN_FR_CMD: case LAN_FR_CMD2: case LAN_FR_QUERY: case LAN_FR_QUERY2: case LAN_FR_TOKEN:
    case LAN_FR_PERMIT_JOIN: case LAN_FR_WIFI: case LAN_FR_QUERY_DP: case LAN_FR_IPC: break;
    default:
        // Nothing is answered to a type the device does not serve, whatever
        // its payload.
        PR_ERR("unsupport frame type:%u", f.type);
        return;
    }
    if (f.type != LAN_FR_CMD && f.type != LAN_FR_CMD2) {
        const bool setting = f.type == LAN_FR_TOKEN || f.type == LAN_FR_PERMIT_JOIN || f.type == LAN_FR_WIFI;
        if (!decrypt_payload(a, f, text, setting)) {
            PR_ERR("Cmd Parse Fails %d.Cannot handle", OPRT_COM_ERROR);
            answer_error(fd, f, "parse data error");
            return;
        }
    }
    switch (f.type) {
    case LAN_FR_CMD:
    case LAN_FR_CMD2: handle_cmd(a, c, f); break;
    case LAN_FR_QUERY:
    case LAN_FR_QUERY2: {
        bool keys = false;
        if (query_keys(a, c, f, text, &keys) && handle_query(fd, f, text) && keys) mark_keyed(a, c);
        break;
    }
    case LAN_FR_TOKEN:
    case LAN_FR_PERMIT_JOIN:
    case LAN_FR_WIFI: handle_setting_frame(a, c, f, text); break;
    case LAN_FR_QUERY_DP: {
        // The values queried go out as a report to the connections that
        // showed the key, and the replay record keeps each report: only a
        // connection that showed the key (or does with this query) makes
        // the station report.
        bool keys = false;
        if (!query_keys(a, c, f, text, &keys)) break;
        if (!keys && !showed_key(c)) {
            PR_ERR("lan query dp %u refused: no key shown on its connection", f.seq);
            answer_error(fd, f, "query dp failed");
            break;
        }
        if (handle_query_dp(fd, f, text) && keys) mark_keyed(a, c);
        break;
    }
    case LAN_FR_IPC: {
        std::lock_guard<std::mutex> lk(g_ipc_mu);
        if (g_ipc_cb) g_ipc_cb(fd, get_gw_cntl()->gw_if.id, text.c_str(), static_cast<uint32_t>(text.size()));
        break;
    }
    default: PR_ERR("unsupport frame type:%u", f.type); break;
    }
}

// Feeds what a client sent into its buffer and handles each whole frame.
// A frame split over reads waits in the buffer; nothing blocks.
void read_client(Agent &a, int idx) {
    Client &c = a.cl[idx];
    const int fd = c.fd;
    uint8_t tmp[LAN_FRAME_LIMIT];
    const size_t room = LAN_FRAME_LIMIT - c.buf.size();
    const int n = unw_recv(fd, tmp, static_cast<uint32_t>(room));
    if (n <= 0) {
        PR_NOTICE("close socket,errno:%d errno:%d", n, unw_get_errno());
        mark_fault(a, fd);
        return;
    }
    c.buf.insert(c.buf.end(), tmp, tmp + n);
    size_t off = 0;
    for (;;) {
        lan_frame f{};
        size_t used = 0;
        const int s = lan_frame_scan(c.buf.data() + off, c.buf.size() - off, 0, &f, &used);
        if (s == LAN_SCAN_BAD) PR_ERR("lan frame refused: bad length or tail");
        off += used;
        if (s == LAN_SCAN_MORE) break;
        if (s != LAN_SCAN_FRAME) continue;
        {
            std::lock_guard<std::mutex> lk(a.mu);
            c.last_ms = now_ms();
        }
        // The frame points into the buffer, which handling does not touch.
        handle_frame(a, c, f);
        bool faulty;
        {
            // A send on another thread marks a client faulty under the lock.
            std::lock_guard<std::mutex> lk(a.mu);
            faulty = c.fault;
        }
        if (faulty) break;  // a replay closes its connection: nothing after it is handled
    }
    {
        // What the frames of this read took, stored once (a burst of a
        // slider writes the store once), or once the gap since the last
        // write has passed.
        std::lock_guard<std::mutex> lk(a.guard.mu);
        a.guard.flush();
    }
    c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<std::ptrdiff_t>(off));
}

// ---- The task --------------------------------------------------------------------------

void close_all(Agent &a) {
    std::lock_guard<std::mutex> lk(a.mu);
    for (int i = 0; i < a.n; ++i) close_client_fd(a.cl[i].fd);
    for (Client &c : a.cl) c = Client{};
    a.n = 0;
    if (a.srv >= 0) close(a.srv);
    a.srv = -1;
}

int create_server() {
    const uint16_t port = g_tcp_port;
    PR_DEBUG("Setup TCP Server On Port:%d", port);
    int fd = unw_socket_create(UNW_TRANS_TCP);
    if (fd < 0) {
        PR_ERR("Socket creation failed: Port:%d errno:%d", port, unw_get_errno());
        return -1;
    }
    const char *step = nullptr;
    if (unw_set_reuse(fd) != 0) step = "Failed to set reuse socket on port:%d errno:%d";
    else if (unw_bind(fd, 0, port) != 0) step = "Failed to bind socket on port:%d errno:%d";
    else if (unw_set_cloexec(fd) != 0) step = "Failed to set cloexec port:%d errno:%d";
    else if (unw_listen(fd, 5) != 0) step = "Failed to listen on port:%d,errno:%d.";
    if (step) {
        PR_ERR(step, port, unw_get_errno());
        close(fd);
        return -1;
    }
    return fd;
}

// Sleeps ms, or less when woken for stopping.
void pause_ms(Agent &a, uint32_t ms) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(a.wake[0], &rd);
    unw_select(a.wake[0] + 1, &rd, nullptr, nullptr, ms);
}

// The connections a source opened lately, now.
double source_load(const Source &s, uint64_t now) {
    return s.load * std::exp2(-static_cast<double>(now - s.at_ms) / static_cast<double>(kSourceHalfMs));
}

// The address showed the key lately (see kKeyAddrs); a.mu held.
bool key_addr(const Agent &a, uint32_t addr) {
    return std::any_of(a.key_addrs.begin(), a.key_addrs.end(),
                       [&](const Source &s) { return s.load > 0 && s.addr == addr; });
}

double load_of(const Agent &a, uint32_t addr, uint64_t now) {
    for (const Source &s : a.sources)
        if (s.load > 0 && s.addr == addr) return source_load(s, now);
    return 0;
}

// Counts a connection of addr; its source's load with it. A source not
// counted yet takes the place of the one with the least load.
double count_source(Agent &a, uint32_t addr, uint64_t now) {
    Source *at = &a.sources[0];
    for (Source &s : a.sources) {
        if (s.load > 0 && s.addr == addr) {
            at = &s;
            break;
        }
        if (source_load(s, now) < source_load(*at, now)) at = &s;
    }
    const double load = (at->load > 0 && at->addr == addr ? source_load(*at, now) : 0) + 1;
    *at = Source{addr, now, load};
    return load;
}

// When the connection last showed the key, if it did.
bool key_shown(const Client &c, uint64_t *ms) {
    const bool acted = c.acted && !c.pieced;
    if (!showed_key(c)) return false;
    *ms = std::max(c.shown ? c.shown_ms : 0, acted ? c.acted_ms : 0);
    return true;
}

// The slot a newcomer whose source has the load given may take, or -1;
// a.mu held. A faulty connection's first. A connection that showed the key
// within kKeyHoldMs keeps its slot. Then those that never showed it, of the
// busiest source first, then the oldest; then those whose key is the
// oldest. One that never showed the key but is younger than kGraceMs, or
// one that showed it before, goes only for a newcomer whose source is not
// clearly busier than its own: a device that opens connection after
// connection pushes out only its own, and a phone that has just connected
// has the time to show its key. A young one from an address that showed the
// key lately goes only for a newcomer from such an address, and such a
// newcomer pushes out one from another address first: a device that opens
// each connection from another address keeps no phone out whose address
// showed the key before.
int room_for(const Agent &a, uint32_t addr, double load, uint64_t now) {
    for (int i = 0; i < a.n; ++i)
        if (a.cl[i].fault) return i;
    const bool known = key_addr(a, addr);
    int room = -1;
    int room_tier = 0;
    int room_rank = 0;
    double room_load = 0;
    uint64_t room_ms = 0;
    for (int i = 0; i < a.n; ++i) {
        const Client &c = a.cl[i];
        uint64_t key_ms = 0;
        const bool keyed = key_shown(c, &key_ms);
        if (keyed && now - key_ms < kKeyHoldMs) continue;
        const bool young = now - c.since_ms < kGraceMs;
        const int tier = !keyed && young && key_addr(a, c.addr) ? 1 : 0;
        if (tier > 0 && !known) continue;
        const double l = load_of(a, c.addr, now);
        const int rank = keyed ? 2 : young ? 1 : 0;
        if (rank > 0 && !known && load > l + kLoadMargin) continue;
        const uint64_t ms = keyed ? key_ms : c.since_ms;
        const bool first =
            room < 0 || tier < room_tier ||
            (tier == room_tier &&
             (rank < room_rank ||
              (rank == room_rank && (rank < 2 && std::fabs(l - room_load) >= 0.5 ? l > room_load : ms < room_ms))));
        if (!first) continue;
        room = i;
        room_tier = tier;
        room_rank = rank;
        room_load = l;
        room_ms = ms;
    }
    return room;
}

void accept_client(Agent &a) {
    uint32_t addr = 0;
    const int cfd = unw_accept(a.srv, &addr, nullptr);
    if (cfd < 0) {
        PR_ERR("net_accept client socket failed %d (errno: %d).errno:%d", cfd, unw_get_errno(), unw_get_errno());
        return;
    }
    const uint64_t now = now_ms();
    const double load = count_source(a, addr, now);
    std::lock_guard<std::mutex> lk(a.mu);
    if (a.n >= LAN_MAX_CLIENTS) {
        const int room = room_for(a, addr, load, now);
        if (room < 0) {
            // Every slot is held by a phone that showed the key lately, or
            // by one the newcomer's busier source may not push out.
            PR_NOTICE("out of client limit:0x%x", addr);
            close(cfd);
            return;
        }
        PR_NOTICE("close socket %d for a new client", a.cl[room].fd);
        remove_client(a, room);
    }
    unw_set_reuse(cfd);
    unw_set_block(cfd, 0);
    unw_set_cloexec(cfd);
    Client &c = a.cl[a.n++];
    c = Client{};
    c.fd = cfd;
    c.conn = a.next_conn++;
    if (a.next_conn == 0) a.next_conn = 1;
    c.addr = addr;
    c.since_ms = now;
    c.last_ms = now;
    PR_DEBUG("add socket %d", cfd);
    PR_NOTICE("new client connect. nums:%d cfd:%d ip:0x%x", a.n, cfd, addr);
}

// One round: drop, wait, accept, read.
void task_round(Agent &a) {
    drop_clients(a);
    uint64_t flush_ms;
    {
        // What the replay memory held back is written once its gap passed.
        std::lock_guard<std::mutex> lk(a.guard.mu);
        a.guard.flush();
        flush_ms = a.guard.flush_in_ms();
    }
    fd_set rd, er;
    FD_ZERO(&rd);
    FD_ZERO(&er);
    int maxfd = std::max(a.srv, a.wake[0]);
    FD_SET(a.srv, &rd);
    FD_SET(a.srv, &er);
    FD_SET(a.wake[0], &rd);
    // The wait ends in time for the first connection whose silence is due,
    // so that it is closed at kIdleMs.
    uint64_t wait_ms = std::min<uint64_t>(kSelectMs, flush_ms);
    const uint64_t now = now_ms();
    for (int i = 0; i < a.n; ++i) {  // only this thread changes the table's members
        FD_SET(a.cl[i].fd, &rd);
        FD_SET(a.cl[i].fd, &er);
        maxfd = std::max(maxfd, a.cl[i].fd);
        const uint64_t due_ms = a.cl[i].last_ms + kIdleMs;
        wait_ms = std::min(wait_ms, due_ms > now ? due_ms - now : 0);
    }
    const int n = unw_select(maxfd + 1, &rd, nullptr, &er, static_cast<uint32_t>(wait_ms));
    if (n < 0) {
        PR_ERR("Select failed: %d,errno:%d", n, unw_get_errno());
        return;
    }
    if (n == 0) {
        PR_TRACE("lan listen select timeout");
        return;
    }
    if (FD_ISSET(a.wake[0], &rd)) {
        char b[16];
        while (read(a.wake[0], b, sizeof b) > 0) {
        }
    }
    if (a.stop) return;
    if (FD_ISSET(a.srv, &er)) {
        pause_ms(a, kRetryMs);
        close_all(a);
        return;
    }
    const int count = a.n;
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(a.cl[i].fd);
    for (int fd : fds) {
        if (FD_ISSET(fd, &er)) {
            PR_ERR("socket fault:%d errno:%d", fd, unw_get_errno());
            mark_fault(a, fd);
        }
    }
    if (FD_ISSET(a.srv, &rd)) accept_client(a);
    for (int fd : fds) {
        if (!FD_ISSET(fd, &rd)) continue;
        int i;
        {
            // A send on another thread marks a client faulty under the lock.
            std::lock_guard<std::mutex> lk(a.mu);
            i = find_client(a, fd);
            if (i >= 0 && a.cl[i].fault) i = -1;
        }
        if (i >= 0) read_client(a, i);
    }
}

void lpc_task(void *arg) {
    auto &a = *static_cast<Agent *>(arg);
    while (!a.stop) {
        if (a.srv < 0) {
            a.srv = create_server();
            if (a.srv < 0) {
                PR_ERR("create server socket err");
                pause_ms(a, kRetryMs);
                continue;
            }
        }
        task_round(a);
    }
    close_all(a);
    std::lock_guard<std::mutex> lk(a.done_mu);
    a.done = true;
    a.done_cv.notify_all();
}

// ---- Discovery ----------------------------------------------------------------------

// Sends the station's announcement from the address the round read.
void disc_send(Agent &a, const WifiIpInfo &ip) {
    // The station is announced whatever holds its slots: a newcomer always
    // finds room.
    if (a.udp < 0) {
        PR_DEBUG("Create UDP Socket To Broadcast");
        a.udp = unw_socket_create(UNW_TRANS_UDP);
        if (a.udp < 0 || unw_bind(a.udp, unw_str2addr(ip.ip), 0) != 0 || unw_set_broadcast(a.udp) != 0) {
            PR_ERR("create socket err");
            if (a.udp >= 0) close(a.udp);
            a.udp = -1;
            return;
        }
    }
    gw_cntl &g = *get_gw_cntl();
    char msg[512];
    const int len = std::snprintf(
        msg, sizeof msg,
        "{\"ip\":\"%s\",\"gwId\":\"%s\",\"active\":%d,\"ablilty\":0,\"encrypt\":true,\"productKey\":\"%s\","
        "\"version\":\"%s\",\"token\":true}",
        ip.ip, g.gw_if.id[0] ? g.gw_if.id : g.gw_bi.uuid, g.gw_wsm.stat >= 2 ? 2 : 0, g.gw_if.pk, g.gw_if.lpv);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof msg) return;
    uint8_t *enc = nullptr;
    uint32_t enc_len = 0;
    if (aes128_ecb_encode(reinterpret_cast<uint8_t *>(msg), static_cast<uint32_t>(len), &enc, &enc_len,
                          a.disc_key) != OPRT_OK)
        return;
    std::vector<uint8_t> frame(lan_frame_size(enc_len, 1));
    const int n = lan_frame_encode(0, LAN_FR_DISCOVERY, 1, 0, enc, enc_len, frame.data(), frame.size());
    aes_free_data(enc);
    if (n < 0) return;
    const int r = unw_send_to(a.udp, frame.data(), static_cast<uint32_t>(n), 0xFFFFFFFFu, g_disc_port);
    if (r != n) {
        PR_ERR("sendto Failed,len:%d ret:%d,errno:%d port:%d", n, r, unw_get_errno(), g_disc_port.load());
        close(a.udp);
        a.udp = -1;
    }
}

// One discovery round. Reading the address runs shell tools, so it runs
// on the round's own thread and with no lock held: the LAN reports, DP
// reports and sends that take the agent's lock do not wait for it.
void disc_round() {
    {
        std::lock_guard<std::mutex> lk(g_init_mu);
        if (!g_lan.load()) return;
    }
    WifiIpInfo ip{};
    if (gw_get_ip(&ip) != OPRT_OK) return;
    std::lock_guard<std::mutex> lk(g_init_mu);
    if (Agent *a = g_lan.load()) disc_send(*a, ip);
}

WokenWorker &disc_worker() {
    static WokenWorker &w = *new WokenWorker("lan_disc", disc_round);  // its thread may outlive exit
    return w;
}

// A stop waits this long for a round under way.
constexpr std::chrono::milliseconds kDiscStopWait{5000};

void disc_timer_cb(uint16_t, void *) { disc_worker().wake(); }

// A report's text for the LAN, its time the first member: in ECB each 16
// bytes are one cipher block, and a command of an app ends with its time,
// so no block of a report ends a command. The time is the report's own, or
// the station's now.
std::string lan_report_text(const char *data) {
    JsonPtr root = parse_json(data);
    if (!root || !cJSON_IsObject(root.get())) return data;
    uint32_t time = 0;
    if (!text_time(root.get(), time)) time = uni_time_get_posix();
    cJSON_DeleteItemFromObject(root.get(), "t");
    char *rest = cJSON_PrintUnformatted(root.get());
    if (!rest) return data;
    std::string out = "{\"t\":" + std::to_string(time);
    if (rest[0] == '{' && rest[1] != '}') out += "," + std::string(rest + 1);
    else out += "}";
    cJSON_free(rest);
    return out;
}

// A report goes out in the same envelope as a command: its text, or the
// cipher blocks that carry its time, sent back are no command.
void remember_report(Agent &a, const uint8_t *env, uint32_t env_len) {
    char *text = nullptr;
    if (parse_data_with_cmd(CLOUD_FRAME_LAN, env, env_len, &text) != OPRT_OK || !text) return;
    lan_frame f{};
    f.payload = env;
    f.len = env_len;
    JsonPtr root = parse_json(text);
    uint32_t time = 0;
    std::vector<uint8_t> ct;
    lan_replay::Stamp s;
    if (root && text_time(root.get(), time) && envelope_cipher(f, ct) &&
        lan_replay::stamp_of(ct.data(), ct.size(), text, time, 0, s)) {
        std::lock_guard<std::mutex> lk(a.guard.mu);
        a.guard.bind(get_gw_cntl()->gw_ai.lckey);
        a.guard.take(s);
    }
    Free(text);
}

// __lan_dp_report_cb: on the common module's thread.
void lan_report_cb(msg_data_t *msg) {
    auto *blk = static_cast<share_data *>(msg ? msg->data : nullptr);
    if (!blk) return;
    const auto *d = static_cast<const sf_rfc_data *>(blk->data);
    uint8_t *env = nullptr;
    uint32_t env_len = 0;
    const std::string text = lan_report_text(d->data);
    op_ret r = pack_data_with_cmd(CLOUD_FRAME_LAN, text.c_str(), 0, d->sn, &env, &env_len);
    PR_DEBUG("Prepare To Send Lan:%s", d->data);
    ShareDataDecRef(blk);
    if (r != OPRT_OK) {
        PR_ERR("pack_data_with_cmd error:%d", r);
        return;
    }
    std::unique_lock<std::mutex> lk(g_init_mu);
    if (Agent *a = g_lan.load()) {
        remember_report(*a, env, env_len);
        op_ret s = send_all(*a, LAN_FR_REPORT, env, env_len, false, true);
        if (s != OPRT_OK) PR_ERR("__mlp_gw_tcp_send op_ret:%d", s);
    }
    lk.unlock();
    Free(env);
}

// ---- Access-point provisioning listener ------------------------------------------------

struct ApListener {
    int sock = -1;
    lan_ap_fin_cb cb = nullptr;
    thrd_handle thrd = nullptr;
    std::atomic<std::thread::id> tid{};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
};

std::mutex g_ap_mu;
std::shared_ptr<ApListener> g_ap;

// One datagram: true when the callback took the credentials.
bool ap_datagram(const uint8_t *buf, int n, const uint8_t key[16], lan_ap_fin_cb cb) {
    if (n < 24) {
        PR_ERR("Rev Data Too short %d %d", n, 24);
        return false;
    }
    lan_frame f{};
    size_t used = 0;
    if (lan_frame_scan(buf, static_cast<size_t>(n), 0, &f, &used) != LAN_SCAN_FRAME ||
        lan_frame_size(f.len, 0) > kApBuf) {
        PR_ERR("check tail fails:0x%x", n >= 4 ? buf[n - 1] : 0);
        return false;
    }
    if (f.type != LAN_FR_AP_PLAIN && f.type != LAN_FR_AP_ENC) {
        PR_ERR("Frame Type Cannot Parse:%u", f.type);
        return false;
    }
    std::string text;
    if (f.type == LAN_FR_AP_ENC) {
        uint8_t *plain = nullptr;
        uint32_t plain_len = 0;
        if (f.len == 0 || f.len % 16 || aes128_ecb_decode(f.payload, f.len, &plain, &plain_len, key) != OPRT_OK)
            return false;
        const int k = aes_pkcs7_unpad_len(plain, plain_len);
        if (k >= 0) text.assign(reinterpret_cast<char *>(plain), static_cast<size_t>(k));
        aes_free_data(plain);
        if (k < 0) return false;
    } else {
        text.assign(reinterpret_cast<const char *>(f.payload), f.len);
    }
    JsonPtr root = parse_json(text);
    if (!root) {
        PR_ERR("cJSON_Parse error:%s", "(not JSON)");
        return false;
    }
    const char *ssid = text_member(root.get(), "ssid");
    const char *token = text_member(root.get(), "token");
    const char *passwd = nullptr;
    if (!ssid || !token || !optional_text(root.get(), "passwd", &passwd)) {
        PR_ERR("data format error:%s", "ssid or token missing, or passwd not text");
        return false;
    }
    if (passwd && !*passwd) passwd = nullptr;
    PR_DEBUG("Parse ssid:%s token:(hidden)", ssid);
    op_ret r = cb(ssid, passwd, token);
    if (r != OPRT_OK) {
        PR_ERR("Send Parsed result error:%d", r);
        return false;
    }
    PR_NOTICE("Send Parsed Result Success");
    return true;
}

void udp_ap_task(void *arg) {
    std::shared_ptr<ApListener> ap = *static_cast<std::shared_ptr<ApListener> *>(arg);
    delete static_cast<std::shared_ptr<ApListener> *>(arg);
    ap->tid = std::this_thread::get_id();
    PR_DEBUG("start udp ap thread");
    uint8_t key[16];
    lan_keys::ap_cfg_key(key);
    uint8_t buf[kApBuf];
    while (!ap->stop) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(ap->sock, &rd);
        if (unw_select(ap->sock + 1, &rd, nullptr, nullptr, kApPollMs) <= 0) continue;
        const int n = unw_recvfrom(ap->sock, buf, sizeof buf, nullptr, nullptr);
        if (n < 0) {
            PR_ERR("udp_ap_v3 recvfrom error:%d", n);
            uni_system_sleep(1000);
            continue;
        }
        // The callback may stop this listener: the loop then ends on the
        // stop mark, and the record lives on through this thread's share.
        if (ap_datagram(buf, n, key, ap->cb)) break;
    }
    PR_NOTICE("End While. Finish AP IN UDP Listen");
    close(ap->sock);
    std::lock_guard<std::mutex> lk(ap->mu);
    ap->ended = true;
    ap->cv.notify_all();
}

}  // namespace

// ---- Public calls ---------------------------------------------------------------------

extern "C" op_ret lan_pro_cntl_init(int mode) {
    std::lock_guard<std::mutex> lk(g_init_mu);
    if (g_lan) {
        PR_DEBUG("lan is inited before");
        return OPRT_OK;
    }
    auto a = std::make_unique<Agent>();
    a->mode = mode;
    a->guard.started();
    lan_keys::default_lan_key(a->def_key);
    lan_keys::udp_disc_key(a->disc_key);
    if (pipe2(a->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        PR_ERR("create mutex fails");
        return OPRT_COM_ERROR;
    }
    op_ret r = system_timer_init();
    if (r == OPRT_OK) r = cmmod_init();
    if (r == OPRT_OK) r = cmmod_get_free_msgid(&a->msg_id);
    if (r == OPRT_OK) r = cmmod_reg_msgcb(a->msg_id, lan_report_cb);
    if (r == OPRT_OK) {
        r = sys_add_timer(disc_timer_cb, nullptr, &a->disc_timer);
        a->disc_timer_made = r == OPRT_OK;
    }
    if (r == OPRT_OK) {
        g_lan = a.get();  // the task answers through it from its first frame
        thrd_param p{4096, 3, "lpc_task"};
        r = CreateAndStart(&a->thrd, nullptr, nullptr, lpc_task, a.get(), &p);
        if (r != OPRT_OK) {
            PR_ERR("start thread fails %d", r);
            g_lan = nullptr;
        }
    }
    if (r != OPRT_OK) {
        if (a->disc_timer_made) sys_delete_timer(a->disc_timer);
        if (a->msg_id) cmmod_unreg_msgcb(a->msg_id);
        close(a->wake[0]);
        close(a->wake[1]);
        return r;
    }
    sys_start_timer(a->disc_timer, kDiscMs, SYS_TIMER_CYCLE);
    a.release();
    return OPRT_OK;
}

extern "C" void lan_router_change_result(int joined) {
    std::lock_guard<std::mutex> lk(g_init_mu);
    Agent *a = g_lan;
    if (!a) return;
    std::lock_guard<std::mutex> gl(a->guard.mu);
    a->guard.router_result(joined != 0);
    if (!joined) PR_NOTICE("router change not joined: the same change may be sent again after a pause");
}

extern "C" op_ret lan_dp_sata_report(share_data *block, uint32_t) {
    if (!block) return OPRT_INVALID_PARM;
    std::unique_lock<std::mutex> lk(g_init_mu);
    Agent *a = g_lan;
    bool none = true;
    if (a) {
        std::lock_guard<std::mutex> tl(a->mu);
        none = keyed_clients(*a) == 0;
    }
    if (none) {
        PR_TRACE("no lan socket has shown the key. skip send");
        ShareDataDecRef(block);
        return OPRT_LAN_NO_CLIENT;
    }
    const uint16_t id = a->msg_id;
    lk.unlock();
    PR_DEBUG("Post Msg To Send Data BY Lan");
    op_ret r = cmmod_post_msg(id, block, sizeof(void *));
    if (r != OPRT_OK) ShareDataDecRef(block);
    return r;
}

extern "C" op_ret lan_ipc_frm_register_cb(lan_ipc_frm_cb cb) {
    std::lock_guard<std::mutex> lk(g_ipc_mu);
    if (g_ipc_cb) {
        PR_NOTICE("IPC frm cb is inited before");
        return OPRT_OK;
    }
    g_ipc_cb = cb;
    return OPRT_OK;
}

extern "C" op_ret lan_ipc_frm_unregister_cb(void) {
    std::lock_guard<std::mutex> lk(g_ipc_mu);
    if (!g_ipc_cb) PR_NOTICE("lan_ipc_frm_cb is uninit before");
    g_ipc_cb = nullptr;
    return OPRT_OK;
}

extern "C" void lan_client_close_set_cb(lan_client_close_cb cb) { g_close_cb = cb; }

extern "C" op_ret lan_ipc_tcp_send(const char *data, uint32_t len) {
    if (!data && len) return OPRT_INVALID_PARM;
    std::lock_guard<std::mutex> lk(g_init_mu);
    Agent *a = g_lan.load();
    if (!a) return OPRT_LAN_NO_CLIENT;
    op_ret r = send_all(*a, LAN_FR_IPC, reinterpret_cast<const uint8_t *>(data), len, true, false);
    if (r == OPRT_OK) PR_DEBUG("LAN p2p CMD SEND over");
    return r;
}

extern "C" op_ret __mlp_gw_tcp_send(int fd, uint32_t seq, uint32_t type, uint32_t rc, const uint8_t *data,
                                    uint32_t len, int encrypt) {
    Agent *a = g_lan.load();  // set before the task starts, cleared after it ends
    if (!a) return OPRT_SOCK_FAULT;
    PR_TRACE("tcp sendbuf socket:%d fr_num:%u fr_type:%u ret:%u len:%u", fd, seq, type, rc, len);
    std::vector<uint8_t> frame;
    op_ret r = build_frame(*a, seq, type, rc, data, len, encrypt != 0, frame);
    if (r != OPRT_OK) return r;
    std::lock_guard<std::mutex> lk(a->mu);
    return send_locked(*a, fd, frame);
}

extern "C" op_ret lan_ap_nw_cfg_start(lan_ap_fin_cb cb) {
    if (!cb) {
        PR_ERR("finish_cb is NULL");
        return OPRT_MALLOC_FAILED;
    }
    std::lock_guard<std::mutex> lk(g_ap_mu);
    if (g_ap) {
        PR_NOTICE("ap cfg is inited before");
        return OPRT_OK;
    }
    auto ap = std::make_shared<ApListener>();
    ap->cb = cb;
    ap->sock = unw_socket_create(UNW_TRANS_UDP);
    if (ap->sock < 0) {
        PR_ERR("unw_socket_create udp errno:%d", unw_get_errno());
        return OPRT_COM_ERROR;
    }
    if (unw_bind(ap->sock, 0, g_ap_port) != 0) {
        PR_ERR("unw_bind %d errno:%d", g_ap_port.load(), unw_get_errno());
        close(ap->sock);
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("start thread to listen udp");
    auto *arg = new std::shared_ptr<ApListener>(ap);
    thrd_param p{4096, 3, "udp_ap_v3"};
    op_ret r = CreateAndStart(&ap->thrd, nullptr, nullptr, udp_ap_task, arg, &p);
    if (r != OPRT_OK) {
        delete arg;
        close(ap->sock);
        return r;
    }
    g_ap = ap;
    return OPRT_OK;
}

extern "C" op_ret lan_ap_nw_cfg_stop(void) {
    std::shared_ptr<ApListener> ap;
    {
        std::lock_guard<std::mutex> lk(g_ap_mu);
        ap.swap(g_ap);
    }
    if (!ap) {
        PR_NOTICE("ap cfg is NULL");
        return OPRT_OK;
    }
    ap->stop = true;
    // Called from the listener itself (its finish callback) it must not
    // wait for its own end; from elsewhere it waits, so that the port is
    // free on return. The thread is deleted only once its work has run: a
    // thread deleted before it starts never runs it.
    if (ap->tid.load() != std::this_thread::get_id()) {
        std::unique_lock<std::mutex> lk(ap->mu);
        ap->cv.wait(lk, [&] { return ap->ended; });
    }
    PR_DEBUG("Delete thread");
    op_ret r = DeleteThrdHandle(ap->thrd);
    if (r != OPRT_OK) PR_ERR("DeleteThrdHandle error:%d", r);
    return OPRT_OK;
}

// ---- Test hooks ------------------------------------------------------------------------

extern "C" void lan_agent_wake_for_test(void) {
    std::lock_guard<std::mutex> lk(g_init_mu);
    if (Agent *a = g_lan.load()) {
        const char b = 1;
        (void)!write(a->wake[1], &b, 1);
    }
}

extern "C" void lan_agent_set_ports_for_test(uint16_t tcp, uint16_t disc, uint16_t ap) {
    g_tcp_port = tcp;
    g_disc_port = disc;
    g_ap_port = ap;
}

extern "C" void lan_agent_disc_round_for_test(void) { disc_round(); }

extern "C" uint32_t lan_agent_record_writes_for_test(void) {
    std::lock_guard<std::mutex> lk(g_init_mu);
    Agent *a = g_lan.load();
    if (!a) return 0;
    std::lock_guard<std::mutex> gl(a->guard.mu);
    return a->guard.writes();
}

extern "C" void lan_agent_cut_power_in_record_write_for_test(void) {
    std::lock_guard<std::mutex> lk(g_init_mu);
    Agent *a = g_lan.load();
    if (!a) return;
    std::lock_guard<std::mutex> gl(a->guard.mu);
    a->guard.cut_power_in_next_write();
}

extern "C" int lan_agent_record_held_for_test(void) {
    std::lock_guard<std::mutex> lk(g_init_mu);
    Agent *a = g_lan.load();
    if (!a) return 0;
    std::lock_guard<std::mutex> gl(a->guard.mu);
    return a->guard.flush_in_ms() != UINT64_MAX;
}

extern "C" int lan_agent_client_count_for_test(void) {
    std::lock_guard<std::mutex> lk(g_init_mu);
    Agent *a = g_lan.load();
    if (!a) return 0;
    std::lock_guard<std::mutex> tl(a->mu);
    return a->n;
}

extern "C" void lan_agent_uninit_for_test(void) {
    Agent *a;
    {
        std::lock_guard<std::mutex> lk(g_init_mu);
        a = g_lan;
    }
    if (!a) return;
    sys_delete_timer(a->disc_timer);
    disc_worker().stop(kDiscStopWait);
    a->stop = true;
    const char b = 1;
    (void)!write(a->wake[1], &b, 1);
    {
        std::unique_lock<std::mutex> lk(a->done_mu);
        a->done_cv.wait(lk, [&] { return a->done; });
    }
    DeleteThrdHandle(a->thrd);
    {
        std::lock_guard<std::mutex> lk(g_init_mu);
        g_lan = nullptr;
    }
    cmmod_unreg_msgcb(a->msg_id);
    if (a->udp >= 0) close(a->udp);
    close(a->wake[0]);
    close(a->wake[1]);
    delete a;
}
