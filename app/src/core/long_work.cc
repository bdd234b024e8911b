// The long-work thread: one thread, a queue of functions in posting order.
#include "app_long_work.h"

#include "app_log.h"
#include "app_serial_link.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

struct LongWork {
    std::mutex mu;
    std::condition_variable wake;  // work queued
    std::condition_variable idle;  // nothing queued or running
    std::deque<void (*)(void)> queue;
    bool running = false;
    bool started = false;
};

// Never destroyed: the thread may still wait on it while the process ends.
LongWork &work() {
    static LongWork *w = new LongWork;
    return *w;
}

void *long_work_thread(void *) {
    pthread_detach(pthread_self());
    AppThreadStart("LongWorkThread");
    LongWork &w = work();
    std::unique_lock<std::mutex> lk(w.mu);
    for (;;) {
        w.wake.wait(lk, [&] { return !w.queue.empty(); });
        void (*fn)(void) = w.queue.front();
        w.queue.pop_front();
        w.running = true;
        lk.unlock();
        fn();
        lk.lock();
        w.running = false;
        if (w.queue.empty()) w.idle.notify_all();
    }
    return nullptr;
}

// Starts the thread once; false when it cannot run.
bool start_locked(LongWork &w) {
    if (w.started) return true;
    pthread_t t;
    const int r = pthread_create(&t, nullptr, long_work_thread, nullptr);
    if (r != 0) {
        APP_ERR("LongWorkThread not started: %s", strerror(r));
        return false;
    }
    w.started = true;
    return true;
}

}  // namespace

extern "C" int LongWorkPost(void (*fn)(void)) {
    if (!fn) return 0;
    LongWork &w = work();
    {
        std::lock_guard<std::mutex> lk(w.mu);
        if (start_locked(w)) {
            if (std::find(w.queue.begin(), w.queue.end(), fn) == w.queue.end()) w.queue.push_back(fn);
            w.wake.notify_one();
            return 0;
        }
    }
    fn();
    return -1;
}

extern "C" int LongWorkWaitIdle(int timeout_ms) {
    LongWork &w = work();
    std::unique_lock<std::mutex> lk(w.mu);
    return w.idle.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                           [&] { return w.queue.empty() && !w.running; })
               ? 1
               : 0;
}

extern "C" void LongWorkServerTime(void) { SendServerTime(); }
