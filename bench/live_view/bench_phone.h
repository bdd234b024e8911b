// One phone of the live-view benchmark: a p2p_phone process (its own
// process, so that its CPU and memory are not the station's), driven through
// its standard input and output. Every output line is kept with the time it
// arrived; the phone's signalling goes to whoever the forward function
// names (the cloud emulator, towards the station).
#pragma once

#include <cjson/cJSON.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace live_view {

using Clock = std::chrono::steady_clock;

class Phone {
public:
    using Forward = std::function<void(const std::string &signalling)>;
    // Starts `binary --id ID --connect DEV TOKEN --seconds S`; its standard
    // error goes to err_file.
    Phone(const std::string &binary, const std::string &id, const std::string &dev, const std::string &token,
          int seconds, const std::string &err_file, Forward forward);
    // Asks the phone to quit, waits (bounded) and kills it by its pid if it
    // has not gone.
    ~Phone();
    Phone(const Phone &) = delete;
    Phone &operator=(const Phone &) = delete;

    const std::string &id() const { return id_; }
    pid_t pid() const { return pid_; }
    void send(const std::string &line);

    // An output line and when it arrived.
    struct Line {
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json{nullptr, cJSON_Delete};
        Clock::time_point at;
    };
    // The first line of the event from index `from` on, or nullptr after ms
    // (or when the phone ended). The line stays valid while the phone lives.
    const Line *wait(const std::string &event, size_t from, int ms);
    size_t mark();
    // Whether the transport connected within ms.
    bool connected(int ms);
    // The phone's "stats" line (owned by the phone), or nullptr.
    cJSON *stats(int ms = 10000);

private:
    void read_lines();
    void forward_loop();

    std::string id_;
    Forward forward_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::mutex mu_, write_mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Line>> lines_;
    std::deque<std::string> outgoing_;
    bool eof_ = false, stop_ = false;
    std::thread reader_, forwarder_;
};

double num(const cJSON *js, const char *name);
std::string str(const cJSON *js, const char *name);

}  // namespace live_view
