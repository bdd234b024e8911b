// The station side of phone-session tests: this test process is the
// station. It runs the session server with the real transport, its MQTT link
// to the local cloud (the signalling goes as protocol 302 both ways), coturn
// on 127.0.0.1 as the STUN server of the phone's offer (the station gathers
// no loopback host candidate: the session runs over the server-reflexive
// ones), a ring buffer fed with an ffmpeg-made moving picture (H.264, main
// stream 1280x720 on channel 0, sub stream 640x360 on channel 1) and 16-bit
// PCM, and an event callback that plays the application: live video start
// (0) switches the feed on, stop (1) off. Other events go to hooks a test
// installs (playback 10, download 19, talk-back 16, ...).
//
// Phones are p2p_phone processes (see p2p_phone_driver.h).
#pragma once

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova_ipc_p2p.h"
#include "p2p_phone_driver.h"
#include "ring_feed.h"

namespace station_peer {

using Bytes = std::vector<uint8_t>;
using p2p_phone_test::num;
using p2p_phone_test::Phone;
using p2p_phone_test::words;

// A coded access unit of the feed.
using ring_feed::Frame;

// The application's part for events other than live video start/stop: the
// record as raised (the hook may write into it), its result is returned.
using EventHook = std::function<int(uint32_t *args)>;

class Station {
public:
    // Starts everything once per test process (error() says what could not
    // start); shutdown() stops it all (from TearDownTestSuite).
    static Station *get();
    static void shutdown();
    const std::string &error() const { return error_; }
    // The session server, started afresh for a test and stopped after it.
    bool start_server(uint32_t users = 2);
    void stop_server();

    // A connected phone (nullptr when the transport did not connect); owned
    // by the station until drop() or stop_server().
    Phone *phone();
    void drop(Phone *p);
    std::string login_line() const;
    // Logs in and waits until the station gave the session a slot.
    bool log_in(Phone *p);

    void set_hook(TransferEvent ev, EventHook hook);
    // Events raised so far: number and the record's first words.
    std::vector<std::pair<int, std::vector<uint32_t>>> events();
    bool live() const { return live_; }

    // What the feed appended to the ring buffer: video by ring channel (0 or
    // 1), audio (channel 9) as the PCM frames.
    std::vector<Frame> fed_video(uint32_t ring_channel);
    std::vector<Bytes> fed_audio();
    void clear_fed();

    // Scratch folder of the run.
    const std::string &dir() const { return dir_; }

private:
    Station() = default;
    bool start();
    bool make_clip(const std::string &size, std::vector<Frame> *out);
    std::string token(int n) const;
    static int on_event(TransferEvent ev, void *args);
    static void on_audio(const P2pTalkFrame *frame, int);

    std::string error_, dir_, dev_;
    std::vector<Frame> clip_[2];
    std::atomic<bool> live_{false};
    ring_feed::Feeder feeder_;
    int stun_port_ = 0;
    std::mutex mu_;
    std::vector<std::pair<int, std::vector<uint32_t>>> events_;
    std::map<int, EventHook> hooks_;
    std::vector<Frame> fed_[2];
    std::vector<Bytes> fed_audio_;
    p2p_phone_test::Phones phones_;
    int next_ = 0;
    std::string password_;
};

// The NAL units of an Annex-B stream, without their start codes.
using ring_feed::nal_units;

}  // namespace station_peer
