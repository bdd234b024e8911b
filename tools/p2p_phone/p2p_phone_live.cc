// p2p_phone's live view: reads the media channels of the session (1 video,
// 2 audio), cuts their byte streams into records by the records' own length
// words, strips the private header and depacketizes the RTP packets into an
// Annex-B file and an audio file.
//
// A media record (little-endian):
//   request id u32 | reserved u32 | frame time ms u64 | extension length u32
//   (8 or 0) | reserved u32 | [kind u16 (1 video key frame, 2 audio), three
//   u16 (width, height, fps / sample-rate, channel, data-bits codes)] |
//   RTP packet length u32 | RTP packet (RFC 3550).
// The channels are byte streams: a record may arrive in several reads and one
// read may hold several records.
//
// Input lines:
//   media VIDEO_FILE AUDIO_FILE [TIMES_FILE]
//                                 (a file is a word, or a path in double
//                                 quotes with \" and \\ for " and \)
//                                 start reading channels 1 and 2 into files;
//                                 TIMES_FILE gets one line per video frame,
//                                 "v FRAME_TIME_MS ARRIVAL_MS", and per
//                                 audio record, "a FRAME_TIME_MS ARRIVAL_MS"
//                                 (the frame time is the station's, from
//                                 the record; the arrival is this phone's
//                                 monotonic clock)
//   stall 1|0                     stop / go on reading the media channels
//   stats                         print what arrived
// Output: {"event":"stats","video":{...},"audio":{...}}; once per "media",
// {"event":"first_frame","units":N,"bytes":B} when the first picture's
// slice is complete on channel 1 (a phone shows it then).
#include "p2p_phone_live.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <cerrno>

#include "kova_p2p_rtc.h"
#include "rtp_depack.h"
#include <kova/byte_order.h>

using kova::load_be32;
using kova::load_le16;
using kova::load_le32;

namespace {

// Larger than any packet a station sends; a bigger length means the stream
// lost its step.
constexpr uint32_t kMaxRtp = 65536;

void (*g_emit)(cJSON *) = nullptr;
FILE *g_times = nullptr;

int64_t arrival_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// True when an Annex-B buffer holds a picture's slice (H.264 NAL types 1-5,
// H.265 types 0-31).
bool has_slice(const std::vector<uint8_t> &b, bool h265) {
    for (size_t i = 0; i + 4 < b.size(); ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
        const uint8_t t = h265 ? static_cast<uint8_t>((b[i + 3] >> 1) & 0x3F) : static_cast<uint8_t>(b[i + 3] & 0x1F);
        if (h265 ? t <= 31 : (t >= 1 && t <= 5)) return true;
        i += 2;
    }
    return false;
}

struct Channel {
    uint32_t id = 0;
    std::vector<uint8_t> acc;
    std::unique_ptr<rtp_depack::Depacketizer> depack;
    FILE *file = nullptr;
    // What arrived.
    uint64_t records = 0, bytes = 0, key_records = 0, refused = 0, units_bytes = 0;
    uint32_t last_req = 0, kind = 0, ext[3] = {};
    uint64_t last_time = 0;
    uint32_t last_rtp_ts = 0;
    int last_pt = -1;
    bool broken = false, first_frame = false;
    std::vector<uint8_t> out;

    void codec_for(int pt) {
        using rtp_depack::Codec;
        Codec c = Codec::PCM;
        if (pt == 96) c = Codec::H264;
        else if (pt == 95) c = Codec::H265;
        else if (pt == 97) c = Codec::AAC;
        else if (pt == 0 || pt == 8) c = Codec::G711;
        depack = std::make_unique<rtp_depack::Depacketizer>(c);
    }

    void take(const uint8_t *p, size_t n) {
        acc.insert(acc.end(), p, p + n);
        size_t at = 0;
        while (!broken && acc.size() - at >= 28) {
            const uint8_t *r = acc.data() + at;
            const uint32_t ext_len = load_le32(r + 16);
            if (ext_len != 0 && ext_len != 8) {
                broken = true;
                break;
            }
            const size_t head = 28 + ext_len;
            if (acc.size() - at < head) break;
            const uint32_t len = load_le32(r + head - 4);
            if (len < 12 || len > kMaxRtp) {
                broken = true;
                break;
            }
            if (acc.size() - at < head + len) break;
            record(r, ext_len, r + head, len);
            at += head + len;
        }
        acc.erase(acc.begin(), acc.begin() + static_cast<long>(at));
    }

    void record(const uint8_t *r, uint32_t ext_len, const uint8_t *rtp, uint32_t len) {
        ++records;
        bytes += len;
        last_req = load_le32(r);
        const uint64_t time = load_le32(r + 8) | static_cast<uint64_t>(load_le32(r + 12)) << 32;
        const uint32_t rtp_ts = load_be32(rtp + 4);
        // A video frame spans several records of one frame time and one
        // RTP time stamp; every audio record is a frame of its own.
        const bool new_frame = id != 1 || records == 1 || time != last_time || rtp_ts != last_rtp_ts;
        last_time = time;
        last_rtp_ts = rtp_ts;
        if (g_times && new_frame)
            std::fprintf(g_times, "%c %llu %lld\n", id == 1 ? 'v' : 'a', static_cast<unsigned long long>(time),
                         static_cast<long long>(arrival_ms()));
        if (ext_len) {
            kind = load_le16(r + 24);
            for (int i = 0; i < 3; ++i) ext[i] = load_le16(r + 26 + 2 * i);
            if (kind == 1) ++key_records;
        }
        const int pt = rtp[1] & 0x7F;
        if (!depack || pt != last_pt) codec_for(pt);
        last_pt = pt;
        out.clear();
        if (depack->push(rtp, len, &out) != rtp_depack::Status::kOk) {
            ++refused;
            return;
        }
        units_bytes += out.size();
        if (id == 1 && !first_frame && has_slice(out, pt == 95)) {
            first_frame = true;
            if (g_emit) {
                cJSON *j = cJSON_CreateObject();
                cJSON_AddStringToObject(j, "event", "first_frame");
                cJSON_AddNumberToObject(j, "units", depack ? static_cast<double>(depack->units()) : 0);
                cJSON_AddNumberToObject(j, "bytes", static_cast<double>(units_bytes));
                g_emit(j);
            }
        }
        if (file && !out.empty()) {
            std::fwrite(out.data(), 1, out.size(), file);
            std::fflush(file);
        }
    }

    cJSON *stats() const {
        cJSON *j = cJSON_CreateObject();
        cJSON_AddNumberToObject(j, "records", static_cast<double>(records));
        cJSON_AddNumberToObject(j, "bytes", static_cast<double>(bytes));
        cJSON_AddNumberToObject(j, "key_records", static_cast<double>(key_records));
        cJSON_AddNumberToObject(j, "refused", static_cast<double>(refused));
        cJSON_AddNumberToObject(j, "out_bytes", static_cast<double>(units_bytes));
        cJSON_AddNumberToObject(j, "req", last_req);
        cJSON_AddNumberToObject(j, "time", static_cast<double>(last_time));
        cJSON_AddNumberToObject(j, "kind", kind);
        cJSON_AddNumberToObject(j, "w", ext[0]);
        cJSON_AddNumberToObject(j, "h", ext[1]);
        cJSON_AddNumberToObject(j, "fps", ext[2]);
        cJSON_AddNumberToObject(j, "pt", last_pt);
        cJSON_AddBoolToObject(j, "broken", broken);
        cJSON_AddNumberToObject(j, "units", depack ? static_cast<double>(depack->units()) : 0);
        cJSON_AddNumberToObject(j, "lost", depack ? static_cast<double>(depack->lost_packets()) : 0);
        return j;
    }
};

std::mutex g_mu;  // guards the channels' counters against stats
Channel g_video, g_audio;
std::atomic<bool> g_stall{false}, g_run{false};
std::thread g_readers[2];

// One reader per channel, so that a quiet channel never holds the other.
void read_media(int handle, Channel *c) {
    uint8_t buf[8192];
    while (g_run) {
        if (g_stall) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        int len = sizeof buf;
        const int r = kova_p2p_rtc_recv(handle, c->id, buf, &len, 100);
        if (r == -EACCES || r == -EAGAIN || r == -1) return;
        if (r != 0 || len <= 0) continue;
        std::lock_guard<std::mutex> l(g_mu);
        c->take(buf, static_cast<size_t>(len));
    }
}

}  // namespace

bool live_command(const std::string &verb, std::istringstream &in, int handle, void (*emit)(cJSON *)) {
    if (verb == "media") {
        std::string vpath, apath, tpath;
        in >> std::quoted(vpath) >> std::quoted(apath) >> std::quoted(tpath);
        if (g_run || handle <= 0) return true;
        g_emit = emit;
        g_video.id = 1;
        g_audio.id = 2;
        g_video.first_frame = false;
        g_video.file = vpath.empty() ? nullptr : std::fopen(vpath.c_str(), "wb");
        g_audio.file = apath.empty() ? nullptr : std::fopen(apath.c_str(), "wb");
        g_times = tpath.empty() ? nullptr : std::fopen(tpath.c_str(), "w");
        g_run = true;
        g_readers[0] = std::thread(read_media, handle, &g_video);
        g_readers[1] = std::thread(read_media, handle, &g_audio);
        return true;
    }
    if (verb == "stall") {
        int on = 0;
        in >> on;
        g_stall = on != 0;
        return true;
    }
    if (verb == "stats") {
        cJSON *j = cJSON_CreateObject();
        cJSON_AddStringToObject(j, "event", "stats");
        {
            std::lock_guard<std::mutex> l(g_mu);
            cJSON_AddItemToObject(j, "video", g_video.stats());
            cJSON_AddItemToObject(j, "audio", g_audio.stats());
        }
        emit(j);
        return true;
    }
    return false;
}

void live_stop() {
    g_run = false;
    for (std::thread &t : g_readers)
        if (t.joinable()) t.join();
    for (Channel *c : {&g_video, &g_audio}) {
        if (c->file) std::fclose(c->file);
        c->file = nullptr;
    }
    if (g_times) std::fclose(g_times);
    g_times = nullptr;
}
