// Test peer media through the public frame calls.
#include "peer_media.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "kova_g711.h"
#include "kova_p2p_rtc.h"

namespace kova_test {
namespace {

// Loads an H.264 clip, cuts it into access units and runs two threads on one session handle:
// push_loop sends the looped video and a generated tone, read_loop takes what the other side sends
// back. peer_media_start splits the clip before it touches a running pair of threads, and
// peer_media_stop clears g_run and joins both. The counters are shared under g_mutex and carry on
// across restarts. Call peer_media_stop before the process exits, because destroying a joinable
// global std::thread ends the program.
struct AccessUnit {
    std::vector<uint8_t> data;
    bool key;
};

std::atomic<bool> g_run{false};
std::thread g_push, g_read;
std::mutex g_mutex;
PeerMediaCounters g_counters;

// Splits an Annex-B stream into access units: a unit ends before the next
// SPS, or the next slice once the current one has a slice.
std::vector<AccessUnit> split(const std::vector<uint8_t> &s) {
    std::vector<size_t> starts;
    // The bound leaves at least one byte after each start code, so the header read s[h] below
    // stays inside the stream. A zero before the three bytes joins the start code: 00 00 00 01 at
    // offset 10 matches at i = 11 and is stored as 10.
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
    std::vector<AccessUnit> out;
    AccessUnit cur{{}, false};
    bool has_slice = false;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : s.size();
        size_t h = b + (s[b + 2] == 1 ? 3 : 4);
        int type = s[h] & 0x1F;
        bool slice = type == 1 || type == 5;
        // SPS, PPS, IDR, P, P gives three units: SPS, PPS and IDR together, marked key, then one
        // unit for each P slice.
        if ((type == 7 || slice) && has_slice) {
            out.push_back(cur);
            cur = AccessUnit{{}, false};
            has_slice = false;
        }
        cur.data.insert(cur.data.end(), s.begin() + (long)b, s.begin() + (long)e);
        if (type == 5) cur.key = true;
        has_slice = has_slice || slice;
    }
    if (has_slice) out.push_back(cur);
    return out;
}

void push_loop(int handle, std::vector<AccessUnit> units) {
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    uint64_t n = 0, audio = 0, phase = 0;
    while (g_run) {
        // Video at 25 frames a second, audio every 20 ms.
        auto due_video = start + std::chrono::milliseconds(40 * n);
        auto due_audio = start + std::chrono::milliseconds(20 * audio);
        auto next = due_video < due_audio ? due_video : due_audio;
        // Both due times count from start, so a slow push does not shift later ones. When the loop
        // is late, sleep_until returns at once and it catches up.
        std::this_thread::sleep_until(next);
        uint64_t pts = (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count();
        if (clock::now() >= due_video) {
            AccessUnit &u = units[n % units.size()];
            kova_p2p_rtc_frame_t f{u.data.data(), (uint32_t)u.data.size(), (uint32_t)u.data.size(), pts, pts,
                                   u.key ? 2u : 1u};
            int r = kova_p2p_rtc_push_frame(handle, &f);
            std::lock_guard<std::mutex> l(g_mutex);
            if (r < 0) g_counters.push_errors++;
            else g_counters.video_frames++;
            n++;
        }
        if (clock::now() >= due_audio) {
            int16_t lin[160];
            uint8_t pcm[160];
            uint32_t n_out = 0;
            // phase runs on from frame to frame, so the tone does not jump at the 160-sample (20
            // ms at 8000 Hz) boundaries.
            for (int i = 0; i < 160; ++i, ++phase)
                lin[i] = (int16_t)(8000 * std::sin(2 * M_PI * 440.0 * (double)phase / 8000.0));
            kova_g711_encode(KOVA_G711_ULAW, lin, (int32_t)sizeof lin, pcm, &n_out);
            kova_p2p_rtc_frame_t f{pcm, sizeof pcm, sizeof pcm, pts, pts, 0};
            int r = kova_p2p_rtc_push_frame(handle, &f);
            std::lock_guard<std::mutex> l(g_mutex);
            if (r < 0) g_counters.push_errors++;
            else g_counters.audio_frames++;
            audio++;
        }
    }
}

void read_loop(int handle) {
    uint8_t buf[1024];
    while (g_run) {
        kova_p2p_rtc_frame_t f{buf, sizeof buf, 0, 0, 0, 0};
        int r = kova_p2p_rtc_recv_frame(handle, &f);
        if (r < 0) break;
        if (r == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // u-law decodes each byte to one sample, so 1024 samples hold a full buf.
        int16_t lin[1024];
        uint32_t lin_len = 0;
        kova_g711_decode(KOVA_G711_ULAW, buf, r, lin, &lin_len);
        double sum = 0;
        for (int i = 0; i < r; ++i) sum += (double)lin[i] * lin[i];
        std::lock_guard<std::mutex> l(g_mutex);
        g_counters.talkback_frames++;
        g_counters.talkback_bytes += (uint64_t)r;
        if (std::sqrt(sum / r) > 500) g_counters.talkback_loud++;
    }
}

}  // namespace

int peer_media_start(int handle, const std::string &clip) {
    std::ifstream in(clip, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<AccessUnit> units = split(bytes);
    // An unreadable clip yields no bytes and so no units. Returning here also keeps n %
    // units.size() in push_loop from dividing by zero.
    if (units.empty()) return -1;
    // The old threads must be joined first, because assigning to a joinable std::thread calls
    // std::terminate.
    peer_media_stop();
    g_run = true;
    g_push = std::thread(push_loop, handle, std::move(units));
    g_read = std::thread(read_loop, handle);
    return 0;
}

void peer_media_stop() {
    g_run = false;
    if (g_push.joinable()) g_push.join();
    if (g_read.joinable()) g_read.join();
}

PeerMediaCounters peer_media_counters() {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_counters;
}

}  // namespace kova_test
