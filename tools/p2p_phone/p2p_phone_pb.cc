// p2p_phone's playback, download and talk-back side. The records, all
// little-endian:
//
//   download, station -> phone, channel 3 (a byte stream: records are cut by
//   their lengths, never by message boundaries): 32-byte header {frame type
//   u32, data size u32, time u64 (posix ms), pts u64 (us), download request
//   id u32, reserved u32}, then the frame data. The first 24 bytes and the
//   data are the frame's ".media" record as the station stores it.
//
//   talk-back, phone -> station, channel 2: 32-byte header {mark u32
//   0x12345678, request id u32 (of the talk-back start command), codec code
//   u32 (128 + codec - 100: 133 is G.711 mu-law), sample-rate code u32 (0 =
//   8000 Hz), data-bits code u32 (1 = 16), channel code u32 (0 = mono), time
//   u32 (ms, the phone's clock), data length u32}, then the audio data.
//
// Input lines:
//   dl_open FILE       write the download records arriving on channel 3 to
//                      FILE as ".media" records (FILE, as WAV below: a
//                      word, or a path in double quotes, a backslash
//                      before each " and each backslash in it)
//   dl_close [COUNT] [now]
//                      once channel 3 has been quiet for a second with
//                      nothing left to read, or COUNT records (the number
//                      the station's "finished" message gives) arrived,
//                      or with "now" as soon as a read begun after the
//                      station's "finished" message was read found nothing
//                      ready (a phone that takes "finished" at its word),
//                      stop and report {"event":"download","records":N,
//                      "bytes":B,"req":R,"req_mismatch":N,
//                      "reserved_nonzero":N,"torn":N,"expected":COUNT or
//                      -1,"whole":W}; whole: no record torn and, with a
//                      COUNT, exactly COUNT records
//   talk REQ WAV [chunk=N] [pace=MS] [codec=C]
//                      send a WAV file (16-bit PCM, mono) as G.711 mu-law
//                      packets of N bytes (320), one every MS ms (40)
//   talkpkt REQ TIME N [fill=B] [declared=L] [split=A,B,...] [mark=HEX]
//                      one packet of N data bytes (B, else counting 0..255)
//                      at phone time TIME ms, declaring L bytes, the bytes
//                      sent in pieces of A, B, ... (150 ms apart)
// Output: {"event":"talk","packets":N,"bytes":B,"ret":R} per talk line.
#include "p2p_phone_pb.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "kova_p2p_rtc.h"
#include <kova/byte_order.h>

using kova::load_le16;
using kova::load_le32;

namespace p2p_phone_pb {
namespace {

using Clock = std::chrono::steady_clock;

void append_le32(std::vector<uint8_t> &b, uint32_t v) {
    b.resize(b.size() + 4);
    kova::store_le32(&b[b.size() - 4], v);
}

// ---- Download on channel 3 ------------------------------------------------------

struct Download {
    std::thread reader;
    std::atomic<bool> run{false};
    std::atomic<int64_t> last_ms{0};
    FILE *out = nullptr;
    std::atomic<uint64_t> records{0};
    // Reads that found nothing ready before their time-out, and their
    // number when the station's "finished" message was read (-1: not yet).
    std::atomic<uint64_t> empty_reads{0};
    std::atomic<int64_t> empty_at_finish{-1};
    uint64_t bytes = 0, req_mismatch = 0, reserved_nonzero = 0;
    uint32_t req = 0;
    bool have_req = false;
    std::vector<uint8_t> acc;
};
Download g_dl;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Takes every whole record from the front of acc.
void take_records(Download &d) {
    size_t at = 0;
    while (d.acc.size() - at >= 32) {
        const uint8_t *h = d.acc.data() + at;
        const uint32_t size = load_le32(h + 4);
        if (d.acc.size() - at < 32 + static_cast<size_t>(size)) break;
        const uint32_t req = load_le32(h + 24);
        if (!d.have_req) {
            d.req = req;
            d.have_req = true;
        } else if (req != d.req) {
            ++d.req_mismatch;
        }
        if (load_le32(h + 28) != 0) ++d.reserved_nonzero;
        if (d.out) {
            std::fwrite(h, 1, 24, d.out);
            std::fwrite(h + 32, 1, size, d.out);
        }
        ++d.records;
        d.bytes += 24 + size;
        at += 32 + size;
    }
    d.acc.erase(d.acc.begin(), d.acc.begin() + static_cast<std::ptrdiff_t>(at));
}

void read_download(int handle) {
    std::vector<uint8_t> buf(65536);
    while (g_dl.run) {
        int len = static_cast<int>(buf.size());
        const int r = kova_p2p_rtc_recv(handle, 3, buf.data(), &len, 100);
        if (r != 0) {
            if (r == -3) ++g_dl.empty_reads;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        g_dl.acc.insert(g_dl.acc.end(), buf.begin(), buf.begin() + len);
        take_records(g_dl);
        g_dl.last_ms = now_ms();
    }
}

void dl_open(std::istringstream &in, int handle, EmitFn emit) {
    std::string file;
    in >> std::quoted(file);
    int ret = -1;
    if (!g_dl.run && !file.empty() && handle > 0) {
        g_dl.out = std::fopen(file.c_str(), "wb");
        if (g_dl.out) {
            g_dl.records = 0;
            g_dl.empty_at_finish = -1;
            g_dl.bytes = g_dl.req_mismatch = g_dl.reserved_nonzero = 0;
            g_dl.have_req = false;
            g_dl.acc.clear();
            g_dl.last_ms = now_ms();
            g_dl.run = true;
            g_dl.reader = std::thread(read_download, handle);
            ret = 0;
        }
    }
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "event", "dl_open");
    cJSON_AddNumberToObject(j, "ret", ret);
    emit(j);
}

void dl_stop() {
    if (!g_dl.run) return;
    g_dl.run = false;
    g_dl.reader.join();
    if (g_dl.out) std::fclose(g_dl.out);
    g_dl.out = nullptr;
}

// Bytes the transport holds for channel 3 that the reader has not taken.
int dl_unread(int handle) {
    int q = 0;
    return kova_p2p_rtc_check_buffer(handle, 3, nullptr, &q) == 0 ? q : 0;
}

}  // namespace

void on_answer(uint32_t cmd, uint32_t sub) {
    // The download's "finished" (command 11, sub-command 1).
    if (cmd == 11 && sub == 1 && g_dl.run && g_dl.empty_at_finish < 0)
        g_dl.empty_at_finish = static_cast<int64_t>(g_dl.empty_reads.load());
}

namespace {

void dl_close(std::istringstream &in, int handle, EmitFn emit) {
    long long expected = -1;
    std::string mode;
    if (!(in >> expected) || expected < 0) expected = -1;
    in >> mode;
    const int64_t at_finish = g_dl.empty_at_finish;
    const uint64_t empty_before = at_finish >= 0 ? static_cast<uint64_t>(at_finish) : g_dl.empty_reads.load();
    // Channel 3 is not ordered with channel 0: the finished message may
    // come before the last bytes are read. Until the count given has
    // arrived, or channel 3 was quiet for a second with nothing left to
    // read (at most 30 s). "now": until a whole read begun after the
    // finished message (or, without one, after this) found nothing ready.
    const int64_t end = now_ms() + 30000;
    while (g_dl.run && now_ms() < end) {
        if (mode == "now") {
            if (g_dl.empty_reads >= empty_before + 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (expected >= 0 && g_dl.records >= static_cast<uint64_t>(expected)) break;
        if (now_ms() - g_dl.last_ms >= 1000 && dl_unread(handle) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    dl_stop();
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "event", "download");
    cJSON_AddNumberToObject(j, "records", static_cast<double>(g_dl.records.load()));
    cJSON_AddNumberToObject(j, "bytes", static_cast<double>(g_dl.bytes));
    cJSON_AddNumberToObject(j, "req", g_dl.req);
    cJSON_AddNumberToObject(j, "req_mismatch", static_cast<double>(g_dl.req_mismatch));
    cJSON_AddNumberToObject(j, "reserved_nonzero", static_cast<double>(g_dl.reserved_nonzero));
    cJSON_AddNumberToObject(j, "torn", static_cast<double>(g_dl.acc.size()));
    cJSON_AddNumberToObject(j, "expected", static_cast<double>(expected));
    cJSON_AddBoolToObject(j, "whole",
                          g_dl.acc.empty() && (expected < 0 || g_dl.records == static_cast<uint64_t>(expected)));
    emit(j);
}

// ---- Talk-back on channel 2 -----------------------------------------------------

// G.711 mu-law of one 16-bit sample (ITU-T G.711 on the 14-bit magnitude:
// bias 33, segment by the end points, 4 mantissa bits, all bits inverted).
uint8_t mulaw(int16_t sample) {
    static const int kSegEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    int v = sample >> 2;
    int mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    if (v > 8159) v = 8159;
    v += 0x84 >> 2;
    int seg = 0;
    while (seg < 8 && v > kSegEnd[seg]) ++seg;
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    return static_cast<uint8_t>((seg << 4 | ((v >> (seg + 1)) & 0x0F)) ^ mask);
}

// The mu-law bytes of a WAV file: 16-bit PCM is encoded, mu-law (format 7)
// is taken as it is. false for anything else.
bool wav_mulaw(const std::string &path, std::vector<uint8_t> *out) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return false;
    uint16_t fmt = 0, bits = 0, channels = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t n = load_le32(&b[at + 4]);
        const size_t body = at + 8;
        if (n > b.size() - body) return false;
        if (std::memcmp(&b[at], "fmt ", 4) == 0 && n >= 16) {
            fmt = load_le16(&b[body]);
            channels = load_le16(&b[body + 2]);
            bits = load_le16(&b[body + 14]);
        } else if (std::memcmp(&b[at], "data", 4) == 0) {
            if (channels != 1) return false;
            if (fmt == 7 && bits == 8) {
                out->assign(b.begin() + static_cast<std::ptrdiff_t>(body),
                            b.begin() + static_cast<std::ptrdiff_t>(body + n));
                return true;
            }
            if (fmt != 1 || bits != 16) return false;
            for (size_t i = 0; i + 1 < n; i += 2) out->push_back(mulaw(static_cast<int16_t>(load_le16(&b[body + i]))));
            return true;
        }
        at = body + n + (n & 1);
    }
    return false;
}

struct TalkOpts {
    uint32_t chunk = 320, pace = 40, codec = 133, mark = 0x12345678u, fill = 256;
    long declared = -1;
    std::vector<size_t> split;
};

TalkOpts talk_opts(std::istringstream &in) {
    TalkOpts o;
    for (std::string w; in >> w;) {
        const auto val = [&](size_t n) { return std::strtoul(w.c_str() + n, nullptr, 0); };
        if (w.rfind("chunk=", 0) == 0) o.chunk = static_cast<uint32_t>(val(6));
        else if (w.rfind("pace=", 0) == 0) o.pace = static_cast<uint32_t>(val(5));
        else if (w.rfind("codec=", 0) == 0) o.codec = static_cast<uint32_t>(val(6));
        else if (w.rfind("fill=", 0) == 0) o.fill = static_cast<uint32_t>(val(5));
        else if (w.rfind("declared=", 0) == 0) o.declared = static_cast<long>(val(9));
        else if (w.rfind("mark=", 0) == 0) o.mark = static_cast<uint32_t>(std::strtoul(w.c_str() + 5, nullptr, 16));
        else if (w.rfind("split=", 0) == 0) {
            std::istringstream p(w.substr(6));
            for (std::string n; std::getline(p, n, ',');) o.split.push_back(std::strtoul(n.c_str(), nullptr, 10));
        }
    }
    return o;
}

std::vector<uint8_t> talk_packet(const TalkOpts &o, uint32_t req, uint32_t time_ms, const uint8_t *data,
                                 size_t n) {
    std::vector<uint8_t> p;
    append_le32(p, o.mark);
    append_le32(p, req);
    append_le32(p, o.codec);
    append_le32(p, 0);  // 8000 Hz
    append_le32(p, 1);  // 16 bits
    append_le32(p, 0);  // mono
    append_le32(p, time_ms);
    append_le32(p, o.declared >= 0 ? static_cast<uint32_t>(o.declared) : static_cast<uint32_t>(n));
    p.insert(p.end(), data, data + n);
    return p;
}

// Sends bytes on channel 2 in the given pieces (the rest last). 0 or the
// first failure.
int send2(int handle, const std::vector<uint8_t> &b, const std::vector<size_t> &split) {
    std::vector<size_t> sizes = split;
    size_t sum = 0;
    for (size_t s : sizes) sum += s;
    if (sum < b.size()) sizes.push_back(b.size() - sum);
    size_t at = 0;
    for (size_t i = 0; i < sizes.size() && at < b.size(); ++i) {
        const size_t n = std::min(sizes[i], b.size() - at);
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const int r = kova_p2p_rtc_send(handle, 2, b.data() + at, static_cast<int>(n), 3000);
        if (r != static_cast<int>(n)) return r < 0 ? r : -1;
        at += n;
    }
    return 0;
}

const Clock::time_point g_start = Clock::now();
uint32_t phone_ms() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count());
}

void emit_talk(EmitFn emit, uint32_t packets, size_t bytes, int ret) {
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "event", "talk");
    cJSON_AddNumberToObject(j, "packets", packets);
    cJSON_AddNumberToObject(j, "bytes", static_cast<double>(bytes));
    cJSON_AddNumberToObject(j, "ret", ret);
    emit(j);
}

void talk(std::istringstream &in, int handle, EmitFn emit) {
    uint32_t req = 0;
    std::string wav;
    in >> req >> std::quoted(wav);
    const TalkOpts o = talk_opts(in);
    std::vector<uint8_t> audio;
    if (!wav_mulaw(wav, &audio) || o.chunk == 0) {
        emit_talk(emit, 0, 0, -2);
        return;
    }
    uint32_t packets = 0;
    int ret = 0;
    const auto t0 = Clock::now();
    for (size_t at = 0; at < audio.size() && ret == 0; at += o.chunk) {
        const size_t n = std::min<size_t>(o.chunk, audio.size() - at);
        ret = send2(handle, talk_packet(o, req, phone_ms(), audio.data() + at, n), {});
        if (ret == 0) ++packets;
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(static_cast<int64_t>(o.pace) * packets));
    }
    emit_talk(emit, packets, audio.size(), ret);
}

void talk_packet_line(std::istringstream &in, int handle, EmitFn emit) {
    uint32_t req = 0, time_ms = 0, n = 0;
    in >> req >> time_ms >> n;
    const TalkOpts o = talk_opts(in);
    std::vector<uint8_t> data(n);
    for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(o.fill < 256 ? o.fill : i);
    const int ret = send2(handle, talk_packet(o, req, time_ms, data.data(), n), o.split);
    emit_talk(emit, ret == 0 ? 1 : 0, n, ret);
}

}  // namespace

bool command(const std::string &verb, std::istringstream &in, int handle, EmitFn emit) {
    if (verb == "dl_open") dl_open(in, handle, emit);
    else if (verb == "dl_close") dl_close(in, handle, emit);
    else if (verb == "talk" && handle > 0) talk(in, handle, emit);
    else if (verb == "talkpkt" && handle > 0) talk_packet_line(in, handle, emit);
    else return false;
    return true;
}

void stop() { dl_stop(); }

}  // namespace p2p_phone_pb
