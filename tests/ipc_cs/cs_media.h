// Test media for cloud storage: H.264 made by ffmpeg (one access unit per
// frame, a key frame every GOP frames) and PCM from its sine source, fed to
// the ring buffer under a wall clock the test moves, one step at a time,
// each step waiting until the uploader has taken what was appended.
#pragma once

#include "board/board.h"
#include "cloud_storage_cs_test_hooks.h"
#include "kova_ring_buffer.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cs_test {

inline std::string slurp_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

inline int shell(const std::string &cmd) {
    FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) std::fputs(buf, stderr);
    return ::pclose(p);
}

inline bool wait_for(const std::function<bool()> &f, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

struct Frame {
    uint32_t type;  // 0 P, 1 key, 3 audio
    std::string bytes;
    uint64_t ts_ms = 0;  // UTC at append
};

// Annex-B access units: a new unit starts at an SPS or at a slice following a
// slice.
inline std::vector<Frame> split_h264(const std::string &es) {
    // Start codes of 3 or 4 bytes; a unit begins at its first zero.
    std::vector<std::pair<size_t, size_t>> units;  // (start, NAL header)
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            units.emplace_back(i > 0 && es[i - 1] == 0 ? i - 1 : i, i + 3);
            i += 2;
        }
    }
    std::vector<Frame> out;
    Frame cur{0, ""};
    bool have_slice = false;
    for (size_t k = 0; k < units.size(); ++k) {
        const size_t end = k + 1 < units.size() ? units[k + 1].first : es.size();
        const int nal = es[units[k].second] & 0x1f;
        const bool slice = nal == 1 || nal == 5;
        if ((nal == 7 || nal == 9 || slice) && have_slice) {
            out.push_back(cur);
            cur = Frame{0, ""};
            have_slice = false;
        }
        cur.bytes += es.substr(units[k].first, end - units[k].first);
        if (nal == 5) cur.type = 1;
        if (slice) have_slice = true;
    }
    if (have_slice) out.push_back(cur);
    return out;
}

// fps frames a second, a key frame every gop frames; 640-byte PCM frames.
struct Media {
    std::vector<Frame> video, audio;
    // x264: more encoder options (a rate far above the declared one).
    bool make(const std::string &dir, int fps, int gop, int seconds, const std::string &x264 = "") {
        const std::string h264 = dir + "/in.h264", pcm = dir + "/in.pcm";
        const std::string s = std::to_string(seconds);
        if (shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=" + std::to_string(fps) +
                  " -t " + s + " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -bf 0 -x264-params keyint=" + std::to_string(gop) +
                  ":min-keyint=" + std::to_string(gop) + ":scenecut=0 " + x264 + " -f h264 " + h264) != 0)
            return false;
        if (shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t " + s +
                  " -f s16le -ac 1 " + pcm) != 0)
            return false;
        video = split_h264(slurp_file(h264));
        const std::string a = slurp_file(pcm);
        for (size_t at = 0; at + 640 <= a.size(); at += 640) audio.push_back(Frame{3, a.substr(at, 640)});
        return !video.empty() && !audio.empty();
    }
};

// The channels as Media::make(dir, 10, 10, ...) fills them: video on 0
// (H.264 160 x 120, 10 fps, a key frame every 10), PCM on 9 (8 kHz, 16 bits,
// 25 frames a second).
inline StreamMediaInfo media_info() {
    StreamMediaInfo m{};
    m.channel_enable[0] = m.channel_enable[9] = 1;
    m.video_fps[0] = 10;
    m.video_gop[0] = 10;
    m.video_bitrate[0] = 256;
    m.video_width[0] = 160;
    m.video_height[0] = 120;
    m.video_codec[0] = 2;
    m.audio_codec[9] = 101;
    m.audio_fps[9] = 25;
    m.audio_sample[9] = 8000;
    m.audio_databits[9] = 16;
    return m;
}

// The device clock as the station runs it, in local time zone_s ahead of
// UTC, moved by the test in UTC; the monotonic clock and sleeps stay real.
// The ring buffer stamps frames in UTC through the offset the SDK clock
// keeps to it, so the SDK clock is set after the wall is.
//
// The device clock stands still between the test's moves; a set of it, as
// on the board, takes effect: from then on it shows the time set plus what
// the test moves it by. The test's UTC at that moment is the SDK clock's,
// so a frame the test stamps at a UTC time is what the SDK clock read then.
class Wall {
public:
    explicit Wall(uint64_t utc_ms, int64_t zone_s)
        : ms_(utc_ms), device_minus_utc_ms_(zone_s * 1000), zone_ms_(zone_s * 1000) {
        ops_.wall_ns = [](void *c) {
            const Wall *w = static_cast<Wall *>(c);
            return static_cast<uint64_t>(static_cast<int64_t>(w->ms_.load()) + w->device_minus_utc_ms_.load()) *
                   1000000u;
        };
        ops_.set_wall_ms = [](void *c, uint64_t device_ms) {
            Wall *w = static_cast<Wall *>(c);
            const uint64_t utc = uni_time_get_posix_ms();
            w->ms_ = utc;
            w->device_minus_utc_ms_ = static_cast<int64_t>(device_ms) - static_cast<int64_t>(utc);
            return 0;
        };
        // The monotonic clock runs in real time, ahead by what the test
        // skipped, and stands still while the test holds it; it never runs
        // backwards.
        ops_.monotonic_ns = [](void *c) {
            Wall *w = static_cast<Wall *>(c);
            std::lock_guard<std::mutex> lk(w->mono_mu_);
            if (!w->held_) w->last_mono_ns_ = std::max(w->last_mono_ns_, w->real_mono_ns());
            return w->last_mono_ns_;
        };
        ops_.ctx = this;
        board_set_clock(&ops_);
    }
    ~Wall() { board_set_clock(nullptr); }
    // Lets time pass for every age and duration at once.
    void skip_monotonic_ms(uint64_t ms) { skipped_ns_ += ms * 1000000u; }
    void set(uint64_t utc_ms) { ms_ = utc_ms; }
    uint64_t ms() const { return ms_; }
    int64_t zone_s() const { return zone_ms_ / 1000; }
    // What the application does after the cloud set the SDK clock: the
    // device clock is set to the SDK clock's second in local time. The SDK
    // clock stands still meanwhile, so that the set takes effect at the one
    // UTC time both the device and this clock see.
    void set_device() {
        hold(true);
        const uint64_t s = uni_time_get_posix_ms() / 1000;
        uni_time_set_device_ms(static_cast<uint64_t>(static_cast<int64_t>(s * 1000) + zone_ms_));
        hold(false);
    }

private:
    uint64_t real_mono_ns() const {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec) +
               skipped_ns_.load();
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> lk(mono_mu_);
        if (on) last_mono_ns_ = std::max(last_mono_ns_, real_mono_ns());
        held_ = on;
    }

    std::atomic<uint64_t> ms_;
    // What the device clock shows less the test's UTC.
    std::atomic<int64_t> device_minus_utc_ms_;
    std::atomic<uint64_t> skipped_ns_{0};
    const int64_t zone_ms_;
    std::mutex mono_mu_;
    bool held_ = false;
    uint64_t last_mono_ns_ = 0;
    board_clock_ops ops_{};
};

inline uint32_t g_vseq = 0, g_aseq = 0;  // frames appended per channel in this process

// Appends video (every 1000/fps ms) and audio (every 40 ms) in time order
// from a start time; every frame appended is remembered with its time.
class Feeder {
public:
    Feeder(const Media &m, Wall &wall, int fps) : m_(m), wall_(wall), step_ms_(1000 / fps) {}
    // Frames are appended from start_ms on (video at start + k*step).
    void restart_at(uint64_t start_ms) {
        vnext_ = start_ms;
        anext_ = start_ms;
    }
    // Feeds frames with times below until_ms; with wait, each frame is
    // taken by the uploader before the next is appended.
    bool feed_until(uint64_t until_ms, bool wait = true, int force_video_type = -1) {
        while (vnext_ < until_ms || anext_ < until_ms) {
            const bool video = vnext_ <= anext_;
            if (video && vnext_ >= until_ms) break;
            if (!video && anext_ >= until_ms) break;
            Frame f = video ? m_.video[vi_++ % m_.video.size()] : m_.audio[ai_++ % m_.audio.size()];
            if (video && force_video_type >= 0) f.type = static_cast<uint32_t>(force_video_type);
            f.ts_ms = video ? vnext_ : anext_;
            // Frames come no faster than the SDK clock runs, as a camera's.
            while (pace_sdk_clock && uni_time_get_posix_ms() < f.ts_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            wall_.set(f.ts_ms);
            if (drive_sdk_clock) uni_time_set_posix(static_cast<uint32_t>(f.ts_ms / 1000), 1);
            const uint32_t ch = video ? 0 : 9;
            if (kova_ipc_ring_buffer_append_data(ch, reinterpret_cast<const uint8_t *>(f.bytes.data()),
                                                 static_cast<uint32_t>(f.bytes.size()), f.type, f.ts_ms * 1000) != 0)
                return false;
            (video ? g_vseq : g_aseq)++;
            (video ? fed_video : fed_audio).push_back(f);
            (video ? vnext_ : anext_) += video ? step_ms_ : 40;
            if (wait && !gave_up_ && !wait_taken(soft ? 300 : 20000)) {
                if (soft) {
                    gave_up_ = true;  // the uploader stopped reading
                    continue;
                }
                ADD_FAILURE() << "uploader did not take frame at " << f.ts_ms << " video " << video;
                return false;
            }
        }
        return true;
    }
    // Skips the next video frames of the source up to the next key frame.
    void align_to_key() {
        while (m_.video[vi_ % m_.video.size()].type != 1) ++vi_;
    }
    bool wait_taken(int ms = 20000) {
        return wait_for([&] {
            uint32_t v = 0, a = 0;
            cloud_storage_cs_stored_seq(&v, &a);
            return v >= g_vseq && a >= g_aseq;
        }, ms);
    }
    uint64_t vnext() const { return vnext_; }
    // Waits a short while only: the uploader may stop reading (an event
    // ended) while frames keep coming.
    bool soft = false;
    // The SDK clock follows the frames. Off where a real cloud sets the SDK
    // clock from its answers: the frames, faster than real time, would have
    // the two pull the UTC clock, and with it the frames' times, to and fro.
    bool drive_sdk_clock = true;
    // Frames wait for the SDK clock instead, where a real cloud sets it.
    bool pace_sdk_clock = false;
    std::vector<Frame> fed_video, fed_audio;

private:
    const Media &m_;
    Wall &wall_;
    uint32_t step_ms_;
    uint64_t vnext_ = 0, anext_ = 0;
    bool gave_up_ = false;
    size_t vi_ = 0, ai_ = 0;
};

}  // namespace cs_test
