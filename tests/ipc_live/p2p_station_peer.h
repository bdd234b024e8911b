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
// Phones are p2p_phone processes driven through their standard input and
// output (see tools/p2p_phone).
#pragma once

#include <cjson/cJSON.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova_ipc_p2p.h"

namespace station_peer {

using Bytes = std::vector<uint8_t>;

// One p2p_phone process.
class Phone {
public:
    Phone(const std::string &id, const std::string &dev, const std::string &token, const std::string &dir);
    ~Phone();
    const std::string &id() const { return id_; }
    void send(const std::string &line);
    // The first output line from index `from` on of the given event (owned
    // by the phone), or nullptr after ms.
    cJSON *wait(const std::string &event, size_t from = 0, int ms = 30000);
    size_t mark();
    bool connected(int ms = 60000);
    // Sends a command line and returns the next answer.
    cJSON *ask(const std::string &line, int ms = 10000);
    // The phone's "stats" line.
    cJSON *stats();

private:
    friend class Station;
    void read_lines();
    void forward();
    using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
    std::string id_, dev_;
    int pid_ = -1;
    int to_ = -1, from_ = -1;
    std::mutex mu_, write_mu_;
    std::condition_variable cv_;
    std::vector<Json> lines_;
    std::deque<std::string> outgoing_;
    bool eof_ = false, stop_ = false;
    std::thread reader_, forwarder_;
};

// Words of an answer line.
std::vector<uint32_t> words(cJSON *answer);
double num(cJSON *js, const char *name);

// A coded access unit of the feed.
struct Frame {
    Bytes data;
    bool key = false;
};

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
    void feed();
    std::string token(int n) const;
    static int on_event(TransferEvent ev, void *args);
    static void on_audio(const P2pTalkFrame *frame, int);
    void route();

    std::string error_, dir_, dev_;
    std::vector<Frame> clip_[2];
    std::atomic<bool> live_{false}, stop_feed_{false}, stop_router_{false};
    std::thread feeder_, router_;
    int router_fd_ = -1;
    int stun_port_ = 0;
    std::mutex mu_;
    std::vector<std::pair<int, std::vector<uint32_t>>> events_;
    std::map<int, EventHook> hooks_;
    std::vector<Frame> fed_[2];
    std::vector<Bytes> fed_audio_;
    std::mutex phones_mu_;
    std::vector<std::unique_ptr<Phone>> phones_;
    int next_ = 0;
    std::string password_;
};

// The NAL units of an Annex-B stream, without their start codes.
std::vector<Bytes> nal_units(const Bytes &annexb);

}  // namespace station_peer
