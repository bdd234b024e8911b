// The station side of the live-view benchmark, in the benchmark's own
// process: the P2P session server on the real transport, the MQTT link to
// the cloud emulator that carries its signalling (protocol 302 both ways),
// coturn on 127.0.0.1 as the STUN server named in the phones' offers (the
// station gathers no loopback host candidate: sessions run over the
// server-reflexive ones), and the capture side: a ring buffer fed in real
// time with an H.264 main stream (1280x720, 25 fps, about 2 Mbit/s, a key
// frame every 2 s, made once by ffmpeg and repeated) and 8 kHz 16-bit PCM in
// 40 ms frames. Everything but the session server, its transport, the MQTT
// client and the feed runs in other processes (emulator, broker, coturn,
// phones), so that this process's CPU time and RSS are the station side's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_phone.h"

namespace live_view {

struct FeedInfo {
    uint32_t width = 1280, height = 720, fps = 25, gop = 50;
    uint32_t frames = 0;       // pictures in the repeated clip
    double video_kbps = 0;     // the clip's mean rate
    double audio_kbps = 0;
    uint32_t audio_fps = 25;  // 40 ms PCM frames
};

class Station {
public:
    // phone_binary: the p2p_phone program; dir: a scratch folder for the
    // clip and the phones' files.
    Station(std::string phone_binary, std::string dir);
    ~Station();
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    // Starts everything and the session server (error says what did not).
    bool start(std::string *error);
    // Ends the phones, the server and every process started, by their pids.
    void stop();

    // A new phone, connected and logged in (nullptr and error otherwise);
    // owned by the station until drop_phones().
    Phone *add_phone(std::string *error);
    void drop_phones();

    const FeedInfo &feed() const { return feed_; }
    const std::string &dir() const { return dir_; }

private:
    struct Frame {
        std::vector<uint8_t> data;
        bool key = false;
    };
    bool make_clip(std::string *error);
    void feed_loop();
    void route_loop(const std::string &fifo);
    std::string token(int n) const;
    void forward(const std::string &signalling);
    bool log_in(Phone *p);

    std::string phone_binary_, dir_, dev_, password_, local_key_;
    FeedInfo feed_;
    std::vector<Frame> clip_;
    std::atomic<bool> stop_feed_{false};
    std::thread feeder_, router_;
    int stun_port_ = 0;
    bool server_ = false, mqtt_ = false;
    std::mutex phones_mu_;
    std::vector<std::unique_ptr<Phone>> phones_;
    int next_ = 0;
    struct Peers;
    std::unique_ptr<Peers> peers_;
};

}  // namespace live_view
