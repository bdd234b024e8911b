/*
 * Runs a job on a background thread that the first wake starts and later ones signal; wakes
 * arriving during a run merge into one more run. Thread and caller share a State, so stop can
 * abandon a slow thread and a later wake starts another.
 */
#include "woken_worker.h"

#include <pthread.h>

#include <condition_variable>
#include <system_error>

#include "uni_log.h"

// One thread's flags: a thread left to end alone keeps its own.
struct WokenWorker::State {
    std::mutex mu;  // everything below
    std::condition_variable cv;
    bool stop = false;
    bool wanted = false;
    bool done = false;  // the thread has left its loop
};

void WokenWorker::loop(std::shared_ptr<State> s, const char *name, void (*job)()) {
    pthread_setname_np(pthread_self(), name);
    std::unique_lock<std::mutex> lk(s->mu);
    for (;;) {
        s->cv.wait(lk, [&] { return s->stop || s->wanted; });
        // Stop wins over a pending wake, whose run is dropped.
        if (s->stop) break;
        // Cleared before the job, so three wakes during it give one further run.
        s->wanted = false;
        lk.unlock();
        job();
        lk.lock();
    }
    s->done = true;
    s->cv.notify_all();
}

bool WokenWorker::wake() {
    std::shared_ptr<State> s;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!state_) {
            auto made = std::make_shared<State>();
            try {
                thr_ = std::thread(loop, made, name_, job_);
            } catch (const std::system_error &e) {
                PR_ERR("%s thread not started (%s): this run is skipped", name_, e.what());
                return false;
            }
            // Set only once the thread exists, so a failed start is retried by the next wake.
            state_ = made;
        }
        s = state_;
    }
    {
        std::lock_guard<std::mutex> lk(s->mu);
        s->wanted = true;
    }
    s->cv.notify_one();
    return true;
}

void WokenWorker::stop(std::chrono::milliseconds wait) {
    std::shared_ptr<State> s;
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Emptied under the lock, so a second stop returns at once.
        s = std::move(state_);
        t = std::move(thr_);
    }
    if (!s) return;
    // A job calling stop cannot wait for itself; its thread is detached and leaves the loop
    // afterwards.
    const bool own = t.get_id() == std::this_thread::get_id();
    bool ended = false;
    {
        std::unique_lock<std::mutex> lk(s->mu);
        s->stop = true;
        s->cv.notify_all();
        if (!own) ended = s->cv.wait_for(lk, wait, [&] { return s->done; });
    }
    if (ended) {
        t.join();
        return;
    }
    if (!own) PR_ERR("%s still runs after %lld ms: it ends alone", name_, static_cast<long long>(wait.count()));
    t.detach();
}
