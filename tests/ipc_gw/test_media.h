// Live media for the gateway and video-message tests: real H.264 from the
// ffmpeg tool (split into access units at the AUDs it inserts), a writer
// thread that feeds the ring buffer in real time; the Python peers run as
// kova_test::Child processes.
#ifndef KOVA_TEST_GW_MEDIA_H
#define KOVA_TEST_GW_MEDIA_H

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova_ring_buffer.h"
#include "test_process.h"

namespace gw_test {

using Bytes = std::vector<uint8_t>;

using kova_test::Child;
using kova_test::run;
using kova_test::slurp;
using kova_test::wait_until;

struct Frame {
    uint32_t type;  // MEDIA_FRAME_TYPE_I or _P
    Bytes data;
};

// H.264 access units (320x240, 25 fps, a key frame every 25 frames).
inline std::vector<Frame> make_h264(const std::string &dir, int frames) {
    std::string file = dir + "/src.h264";
    run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v " + std::to_string(frames) +
        " -c:v libx264 -preset ultrafast -g 25 -bf 0 -bsf:v h264_metadata=aud=insert -f h264 " + file);
    std::string s = slurp(file);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data());
    size_t n = s.size();
    std::vector<size_t> aud;  // offset of each AUD's start code
    for (size_t i = 0; i + 4 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1f) == 9) {
            aud.push_back(i > 0 && p[i - 1] == 0 ? i - 1 : i);
            i += 3;
        }
    }
    std::vector<Frame> out;
    for (size_t k = 0; k < aud.size(); ++k) {
        size_t end = k + 1 < aud.size() ? aud[k + 1] : n;
        Frame f{MEDIA_FRAME_TYPE_P, Bytes(p + aud[k], p + end)};
        for (size_t i = 0; i + 3 < f.data.size(); ++i)
            if (f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 1 && (f.data[i + 3] & 0x1f) == 5) {
                f.type = MEDIA_FRAME_TYPE_I;
                break;
            }
        out.push_back(std::move(f));
    }
    return out;
}

// Appends video (channels given) and audio in real time until stopped.
class Writer {
public:
    Writer(const std::vector<Frame> &video, std::vector<uint32_t> channels, bool audio, uint32_t audio_bytes = 320)
        : video_(video), channels_(std::move(channels)), audio_(audio), audio_bytes_(audio_bytes) {
        thread_ = std::thread([this] { loop(); });
    }
    ~Writer() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The next video frame appended on channel 0 is this one instead.
    void inject(Frame f) {
        std::lock_guard<std::mutex> lk(lock_);
        injected_.push_back(std::move(f));
    }
    uint32_t appended() const { return count_.load(); }

private:
    void loop() {
        size_t i = 0;
        uint64_t pts = 1;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            Frame f = video_[i % video_.size()];
            {
                std::lock_guard<std::mutex> lk(lock_);
                if (!injected_.empty()) {
                    f = std::move(injected_.front());
                    injected_.erase(injected_.begin());
                } else {
                    ++i;
                }
            }
            for (uint32_t ch : channels_)
                kova_ipc_ring_buffer_append_data(ch, f.data.data(), static_cast<uint32_t>(f.data.size()), f.type, pts);
            if (audio_) {
                Bytes a(audio_bytes_, static_cast<uint8_t>(count_.load()));
                kova_ipc_ring_buffer_append_data(9, a.data(), audio_bytes_, MEDIA_FRAME_TYPE_AUDIO, pts);
            }
            ++count_;
            pts += 40000;
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    }
    std::vector<Frame> video_;
    std::vector<uint32_t> channels_;
    bool audio_;
    uint32_t audio_bytes_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> count_{0};
    std::mutex lock_;
    std::vector<Frame> injected_;
    std::thread thread_;
};

}  // namespace gw_test

#endif
