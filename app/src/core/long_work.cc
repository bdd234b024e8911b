// The long-work thread and the report thread: each one thread, a queue of
// work in posting order.
#include "app_long_work.h"

#include "app_log.h"
#include "app_serial_link.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace {

// One thread that runs what is posted to it, in order. A job posted with a
// key is not queued while one with the same key still waits.
class Lane {
public:
    Lane(const char *name, size_t max) : name_(name), max_(max) {}

    // False when the thread cannot run (nothing was queued).
    bool post(std::function<void()> fn, const void *key) {
        std::lock_guard<std::mutex> lk(mu_);
        if (!start_locked()) return false;
        if (key && std::any_of(queue_.begin(), queue_.end(), [key](const Job &j) { return j.key == key; }))
            return true;
        if (queue_.size() >= max_) {
            // The oldest goes: what was posted last tells the newest state.
            APP_ERR("%s: %zu jobs waiting, the oldest is dropped", name_, queue_.size());
            queue_.pop_front();
        }
        queue_.push_back(Job{std::move(fn), key});
        wake_.notify_one();
        return true;
    }

    bool wait_idle(int timeout_ms) {
        std::unique_lock<std::mutex> lk(mu_);
        return idle_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return queue_.empty() && !running_; });
    }

private:
    struct Job {
        std::function<void()> fn;
        const void *key;
    };

    static void *thread_main(void *arg) {
        pthread_detach(pthread_self());
        auto *lane = static_cast<Lane *>(arg);
        AppThreadStart(lane->name_);
        lane->run();
        return nullptr;
    }

    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            wake_.wait(lk, [&] { return !queue_.empty(); });
            Job job = std::move(queue_.front());
            queue_.pop_front();
            running_ = true;
            lk.unlock();
            job.fn();
            job.fn = nullptr;  // what it holds goes before the lane counts as idle
            lk.lock();
            running_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    // Starts the thread once; false when it cannot run.
    bool start_locked() {
        if (started_) return true;
        pthread_t t;
        const int r = pthread_create(&t, nullptr, thread_main, this);
        if (r != 0) {
            APP_ERR("%s not started: %s", name_, strerror(r));
            return false;
        }
        started_ = true;
        return true;
    }

    const char *name_;
    const size_t max_;
    std::mutex mu_;
    std::condition_variable wake_;  // work queued
    std::condition_variable idle_;  // nothing queued or running
    std::deque<Job> queue_;
    bool running_ = false;
    bool started_ = false;
};

// Never destroyed: the threads may still wait on them while the process ends.
Lane &long_work() {
    // Each job has its key: the queue holds each function at most once.
    static Lane *l = new Lane("LongWorkThread", SIZE_MAX);
    return *l;
}

// The card's hand-over and return: they wait on the card's driver, its
// lock and shell tools, and are answered to the indoor unit when done, so
// they queue behind no other long work (a cloud call, a video rebuild) and
// hold none up. Orders come one at a time from the indoor unit.
Lane &card_work() {
    static Lane *l = new Lane("CardWorkThread", SIZE_MAX);
    return *l;
}

// Reports are small and many (a state each): a slow network may leave a
// few hundred behind before the oldest give way.
Lane &reports() {
    static Lane *l = new Lane("ReportThread", 256);
    return *l;
}

// The speaker's path and its tones: short, but each waits on a process or
// a join, and must not queue behind long work.
Lane &audio_work() {
    static Lane *l = new Lane("AudioWorkThread", 64);
    return *l;
}

}  // namespace

extern "C" int LongWorkPost(void (*fn)(void)) {
    if (!fn) return 0;
    if (long_work().post(fn, reinterpret_cast<const void *>(fn))) return 0;
    fn();
    return -1;
}

extern "C" int LongWorkWaitIdle(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto left = [&] {
        return static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count()));
    };
    return long_work().wait_idle(left()) && card_work().wait_idle(left()) ? 1 : 0;
}

extern "C" void LongWorkServerTime(void) { SendServerTime(); }

void LongWorkPostCall(std::function<void()> fn) {
    if (!fn) return;
    if (!long_work().post(fn, nullptr)) fn();
}

void CardWorkPost(std::function<void()> fn) {
    if (!fn) return;
    if (!card_work().post(fn, nullptr)) fn();
}

void ReportPost(std::function<void()> fn) {
    if (!fn) return;
    if (!reports().post(fn, nullptr)) fn();
}

extern "C" int ReportWaitIdle(int timeout_ms) { return reports().wait_idle(timeout_ms) ? 1 : 0; }

void AudioWorkPost(std::function<void()> fn) {
    if (!fn) return;
    if (!audio_work().post(fn, nullptr)) fn();
}

extern "C" int AudioWorkWaitIdle(int timeout_ms) { return audio_work().wait_idle(timeout_ms) ? 1 : 0; }
