// The capture side of the live-view tests and test stations: an H.264 clip
// (made by ffmpeg) cut into the access units an encoder hands over, and a
// thread that appends them to the ring buffer's video channels 0 and 1 at
// 25 frames a second, each time with 40 ms of 8 kHz audio on the audio
// channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kova_ring_buffer.h"

namespace ring_feed {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFps = 25;
constexpr uint32_t kFrameMs = 1000 / kFps;
// Audio samples a frame time (8 kHz).
constexpr size_t kAudioSamples = 8000 / kFps;

// A coded access unit of the clip.
struct Frame {
    Bytes data;
    bool key = false;
};

// The NAL units of an Annex-B stream, without their start codes.
inline std::vector<Bytes> nal_units(const Bytes &b) {
    std::vector<Bytes> v;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && b[end - 1] == 0) --end;
                v.emplace_back(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos) v.emplace_back(b.begin() + static_cast<long>(start), b.end());
    return v;
}

// The access units of an Annex-B stream, each unit with a 4-byte start
// code: parameter sets and SEI go with the slice that follows, a unit ends
// at its slice; a key frame holds an IDR slice or a sequence parameter set.
inline std::vector<Frame> access_units(const Bytes &annexb) {
    std::vector<Frame> frames;
    Frame cur;
    for (const Bytes &u : nal_units(annexb)) {
        if (u.empty()) continue;
        const uint8_t type = u[0] & 0x1F;
        cur.data.insert(cur.data.end(), {0, 0, 0, 1});
        cur.data.insert(cur.data.end(), u.begin(), u.end());
        if (type == 5 || type == 7) cur.key = true;
        if (type == 1 || type == 5) {
            frames.push_back(std::move(cur));
            cur = Frame{};
        }
    }
    if (!cur.data.empty()) frames.push_back(std::move(cur));
    return frames;
}

// kAudioSamples samples of a sine tone, from sample `at` of the tone on.
inline std::vector<int16_t> tone(double hz, double amplitude, uint64_t at) {
    std::vector<int16_t> v(kAudioSamples);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(at + i) / 8000.0));
    return v;
}

// The ring buffer's channels of the feed: video channels 0 and 1 at one
// bit rate, the audio channel at its own, secs seconds each (0: the ring's
// default, which the station's capture uses).
inline bool init_rings(uint32_t video_kbps, uint32_t audio_kbps, uint32_t secs = 4) {
    return kova_ipc_ring_buffer_init(0, video_kbps, kFps, secs, nullptr) == 0 &&
           kova_ipc_ring_buffer_init(1, video_kbps, kFps, secs, nullptr) == 0 &&
           kova_ipc_ring_buffer_init(MEDIA_CHANNEL_AUDIO, audio_kbps, kFps, secs, nullptr) == 0;
}

// What the feed appends, and when.
struct Plan {
    // The clips of video channels 0 and 1 (both begin with a key frame).
    std::vector<Frame> video[2];
    // The audio frame that goes with a frame time: its bytes, given the
    // number of audio samples (kAudioSamples a frame time) before it.
    std::function<Bytes(uint64_t samples_before)> audio;
    // The frame times fed: while this is false nothing is appended and the
    // clips start again from their first frame. Always, when empty.
    std::function<bool()> on;
    // The pts of a frame time (microseconds); a count from 1 s on in
    // 40 ms steps, when empty.
    std::function<uint64_t()> pts;
    // The wall time (posix ms) of a frame time, given how late (ms) the feed
    // appends it: set, each frame carries it as its capture time and its pts,
    // as a camera's do, so that frames appended in a burst after a stall
    // keep the times they were taken at. When empty, frames take the time
    // of their append.
    std::function<uint64_t(uint64_t late_ms)> captured;
    // Asked before each frame time: true starts the clips again from their
    // first (key) frame, as an encoder asked for a key frame. Never, when empty.
    std::function<bool()> restart;
    // Told of each frame appended: video by ring channel (0 or 1), audio.
    std::function<void(uint32_t channel, const Frame &frame)> fed_video;
    std::function<void(const Bytes &data)> fed_audio;
};

// The feed's thread: runs from start() to stop() (or the end of the object).
class Feeder {
public:
    Feeder() = default;
    ~Feeder() { stop(); }
    Feeder(const Feeder &) = delete;
    Feeder &operator=(const Feeder &) = delete;

    void start(Plan plan) {
        stop();
        plan_ = std::move(plan);
        stop_ = false;
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        size_t at = 0;
        uint64_t pts = 1000000, samples = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            next += std::chrono::milliseconds(kFrameMs);
            std::this_thread::sleep_until(next);
            if (plan_.on && !plan_.on()) {
                at = 0;
                continue;
            }
            if (plan_.restart && plan_.restart()) at = 0;
            pts += 1000000 / kFps;
            const auto late = std::chrono::steady_clock::now() - next;
            const uint64_t late_ms =
                late.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(late).count() : 0;
            const uint64_t captured_ms = plan_.captured ? plan_.captured(late_ms) : 0;
            const uint64_t t = captured_ms ? captured_ms * 1000 : plan_.pts ? plan_.pts() : pts;
            for (uint32_t ch : {0u, 1u}) {
                const std::vector<Frame> &clip = plan_.video[ch];
                if (clip.empty()) continue;
                const Frame &f = clip[at % clip.size()];
                kova_ipc_ring_buffer_append_captured(ch, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                                     f.key ? MEDIA_FRAME_TYPE_I : MEDIA_FRAME_TYPE_P, t, 0,
                                                     captured_ms);
                if (plan_.fed_video) plan_.fed_video(ch, f);
            }
            if (plan_.audio) {
                const Bytes a = plan_.audio(samples);
                samples += kAudioSamples;
                kova_ipc_ring_buffer_append_captured(MEDIA_CHANNEL_AUDIO, a.data(), static_cast<uint32_t>(a.size()),
                                                     MEDIA_FRAME_TYPE_AUDIO, t, 0, captured_ms);
                if (plan_.fed_audio) plan_.fed_audio(a);
            }
            ++at;
        }
    }

    Plan plan_;
    std::atomic<bool> stop_{true};
    std::thread thread_;
};

}  // namespace ring_feed
