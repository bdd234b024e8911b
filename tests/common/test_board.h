// Test fixtures shared by every area: a fresh host-board root in a temporary
// folder, and a fake clock that tests advance by hand.
#ifndef KOVA_TEST_BOARD_H
#define KOVA_TEST_BOARD_H

#include "board/board.h"
#include "board/board_host.h"

#include <stdlib.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kova_test {

// A board root laid from the template under /tmp, made current for the
// process, removed when the object goes.
class TempBoardRoot {
public:
    TempBoardRoot() {
        char tmpl[] = "/tmp/kova-board-XXXXXX";
        char *d = mkdtemp(tmpl);
        dir_ = d ? d : "";
        if (!dir_.empty()) board_host_lay_root(dir_.c_str());
        board_set_root(dir_.c_str());
    }
    ~TempBoardRoot() {
        board_set_root(nullptr);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    TempBoardRoot(const TempBoardRoot &) = delete;
    TempBoardRoot &operator=(const TempBoardRoot &) = delete;

    const std::string &dir() const { return dir_; }
    // The host path of a device path.
    std::string host(const std::string &dev_path) const { return dir_ + dev_path; }
    std::string read(const std::string &dev_path) const {
        std::ifstream f(host(dev_path), std::ios::binary);
        std::ostringstream os;
        os << f.rdbuf();
        return os.str();
    }
    void write(const std::string &dev_path, const std::string &text) const {
        std::filesystem::create_directories(std::filesystem::path(host(dev_path)).parent_path());
        std::ofstream f(host(dev_path), std::ios::binary | std::ios::trunc);
        f << text;
    }

    // The logs of the shell lines run through the seam and of the stand-in
    // tools (one line each, device form).
    std::string commands_log() const { return read("/run/commands.log"); }
    std::string tools_log() const { return read("/run/tools.log"); }

private:
    std::string dir_;
};

// Threads of the station that live beside a test without being driven by
// it: one an earlier test left idling for the rest of the process, or a
// service thread of the process (a timer thread). They still sleep on a
// fake clock, but are never counted as its sleepers: a test moving its
// clock once its own threads sleep is not misled into moving it while
// they are at work.
inline std::mutex &bystander_mu() {
    static std::mutex mu;
    return mu;
}
inline std::vector<pthread_t> &bystander_threads() {
    static std::vector<pthread_t> threads;
    return threads;
}
inline std::vector<std::string> &bystander_names() {
    static std::vector<std::string> names;
    return names;
}
inline void mark_bystander(pthread_t t) {
    std::lock_guard<std::mutex> lk(bystander_mu());
    bystander_threads().push_back(t);
}
inline void mark_bystander_named(const std::string &name) {
    std::lock_guard<std::mutex> lk(bystander_mu());
    bystander_names().push_back(name);
}
inline bool is_bystander() {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lk(bystander_mu());
    for (pthread_t t : bystander_threads())
        if (pthread_equal(t, pthread_self())) return true;
    for (const std::string &n : bystander_names())
        if (n == name) return true;
    return false;
}

// A clock that stands still until the test advances it. Sleepers wake when
// the clock passes their deadline. Installed for the object's lifetime.
class FakeClock {
public:
    explicit FakeClock(uint64_t start_mono_ns = 1000000000ull,
                       uint64_t start_wall_ns = 1700000000ull * 1000000000ull)
        : mono_(start_mono_ns), wall_(start_wall_ns) {
        ops_.monotonic_ns = [](void *c) { return static_cast<FakeClock *>(c)->mono(); };
        ops_.wall_ns = [](void *c) { return static_cast<FakeClock *>(c)->wall(); };
        ops_.sleep_ns = [](void *c, uint64_t ns) { static_cast<FakeClock *>(c)->sleep(ns); };
        ops_.wait_ns = [](void *c, uint64_t ns, const uint32_t *word, uint32_t seen) {
            static_cast<FakeClock *>(c)->wait(ns, word, seen);
        };
        ops_.wake = [](void *c) { static_cast<FakeClock *>(c)->wake(); };
        ops_.ctx = this;
        board_set_clock(&ops_);
    }
    // Threads still sleeping on this clock are woken and waited for
    // (bounded): they use its lock and condition, which go with it.
    ~FakeClock() {
        board_set_clock(nullptr);
        {
            std::lock_guard<std::mutex> lk(mu_);
            closing_ = true;
        }
        cv_.notify_all();
        for (int i = 0; i < 30000; ++i) {
            {
                std::lock_guard<std::mutex> lk(mu_);
                if (sleepers_.load() == 0 && bystanders_ == 0) break;
            }
            cv_.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    uint64_t mono() {
        std::lock_guard<std::mutex> lk(mu_);
        looked_ = {this, mono_};
        return mono_;
    }
    uint64_t wall() {
        std::lock_guard<std::mutex> lk(mu_);
        return wall_;
    }
    int advance_ms(uint64_t ms) { return advance_ns(ms * 1000000ull); }
    // Returns the number of sleepers the move woke (or that were due before).
    int advance_ns(uint64_t ns) {
        int woke;
        {
            std::lock_guard<std::mutex> lk(mu_);
            mono_ += ns;
            wall_ += ns;
            woke = due_locked();
        }
        cv_.notify_all();
        return woke;
    }
    void set_wall_ms(uint64_t ms) {
        std::lock_guard<std::mutex> lk(mu_);
        wall_ = ms * 1000000ull;
    }
    // The length asked for by the latest wakeable wait.
    uint64_t last_wait_ns() {
        std::lock_guard<std::mutex> lk(mu_);
        return last_wait_ns_;
    }
    // Runs f at the start of every wakeable wait, before the waiter takes
    // the clock's lock, with the length it asked for, until f returns true:
    // a test moves the clock there to meet a waiter between deciding how
    // long to wait and waiting.
    void before_wait(std::function<bool(uint64_t ns)> f) {
        std::lock_guard<std::mutex> lk(hook_mu_);
        before_wait_ = std::move(f);
    }
    // Number of threads currently inside a sleep.
    int sleepers() { return sleepers_.load(); }
    // Sleepers whose time has come but that have not left their sleep yet:
    // a busy machine may not have run them since the clock moved. A test
    // that moves the clock again before they left runs the clock ahead of
    // them.
    int due() {
        std::lock_guard<std::mutex> lk(mu_);
        return due_locked();
    }
    // Sleeps and wakeable waits begun so far.
    uint64_t rests() { return rests_.load(); }
    // Sleeps begun so far: a test that moved the clock sees its sleeper
    // back asleep once this grew.
    uint64_t sleeps() { return sleeps_.load(); }
    // Blocks (real time, bounded) until n threads sleep on the fake clock.
    bool wait_sleepers(int n, int timeout_ms = 5000) {
        for (int i = 0; i < timeout_ms; ++i) {
            if (sleepers_.load() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    int due_locked() const {
        return static_cast<int>(std::distance(deadlines_.begin(), deadlines_.upper_bound(mono_)));
    }
    void sleep(uint64_t ns) {
        const bool counted = !is_bystander();
        std::unique_lock<std::mutex> lk(mu_);
        uint64_t deadline = mono_ + ns;
        const auto held = counted ? deadlines_.insert(deadline) : deadlines_.end();
        if (counted) {
            ++sleepers_;
            ++sleeps_;
            ++rests_;
        } else {
            ++bystanders_;
        }
        // Real time bounds the wait too, so a test that forgets to advance
        // the clock cannot hang forever.
        cv_.wait_for(lk, std::chrono::seconds(30), [&] { return closing_ || mono_ >= deadline; });
        if (counted) {
            --sleepers_;
            deadlines_.erase(held);
        } else {
            --bystanders_;
        }
    }
    // A wakeable wait also ends whenever the clock moves, so that its
    // sleeper looks at the new time (a wakeable wait may end early). Its
    // length and the moves count from the time the waiter last read: the
    // waiter chose the length from that reading, and a move between the
    // reading and the wait (while the test took a woken waiter for a sleeping
    // one) must end the wait, not push its deadline on.
    void wait(uint64_t ns, const uint32_t *word, uint32_t seen) {
        const bool counted = !is_bystander();
        if (counted) run_before_wait(ns);
        std::unique_lock<std::mutex> lk(mu_);
        const uint64_t start = looked_.clock == this && looked_.at <= mono_ ? looked_.at : mono_;
        const uint64_t deadline = start + ns;
        if (counted) last_wait_ns_ = ns;
        // Any move of the clock ends it.
        const auto held = counted ? deadlines_.insert(std::min(deadline, start + 1)) : deadlines_.end();
        if (counted) {
            ++sleepers_;
            ++rests_;
        } else {
            ++bystanders_;
        }
        cv_.wait_for(lk, std::chrono::seconds(30), [&] {
            return closing_ || mono_ >= deadline || mono_ != start || __atomic_load_n(word, __ATOMIC_ACQUIRE) != seen;
        });
        if (counted) {
            --sleepers_;
            deadlines_.erase(held);
        } else {
            --bystanders_;
        }
        looked_ = {this, mono_};
    }
    void run_before_wait(uint64_t ns) {
        std::function<bool(uint64_t)> f;
        {
            std::lock_guard<std::mutex> lk(hook_mu_);
            f = before_wait_;
        }
        if (!f || !f(ns)) return;
        std::lock_guard<std::mutex> lk(hook_mu_);
        before_wait_ = nullptr;
    }
    void wake() {
        { std::lock_guard<std::mutex> lk(mu_); }
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t mono_;
    uint64_t wall_;
    bool closing_ = false;
    uint64_t last_wait_ns_ = 0;
    std::atomic<int> sleepers_{0};
    int bystanders_ = 0;  // bystanders asleep on it (under mu_)
    std::atomic<uint64_t> sleeps_{0};
    std::atomic<uint64_t> rests_{0};
    std::multiset<uint64_t> deadlines_;  // of the sleeps not left yet
    // The clock time this thread read last, and from which clock.
    struct Reading {
        const FakeClock *clock;
        uint64_t at;
    };
    static thread_local Reading looked_;
    std::mutex hook_mu_;
    std::function<bool(uint64_t)> before_wait_;
    board_clock_ops ops_{};
};

inline thread_local FakeClock::Reading FakeClock::looked_{nullptr, 0};

}  // namespace kova_test

#endif
