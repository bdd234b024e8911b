// A thread of its own for work a timer starts but must not run itself
// (a shell tool, a network call, an application callback): the system timer
// runs every timer of the process on one thread, so its callback only wakes
// the worker. One run at a time; wakes that come while one runs ask for one
// more run after it, never more (as the timer calls a callback slower than
// its period once again at once).
#ifndef KOVA_WOKEN_WORKER_H
#define KOVA_WOKEN_WORKER_H

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

class WokenWorker {
public:
    // name: the thread's name (at most 15 characters); job: one run.
    WokenWorker(const char *name, void (*job)()) : name_(name), job_(job) {}
    WokenWorker(const WokenWorker &) = delete;
    WokenWorker &operator=(const WokenWorker &) = delete;

    // Asks for a run, starting the thread on the first ask; returns at once.
    // False when the thread cannot be started (the run is skipped).
    bool wake();
    // Ends the thread. A run under way is waited for up to `wait`; one that
    // takes longer is left to end alone, and so is the caller's own.
    void stop(std::chrono::milliseconds wait);

private:
    struct State;
    static void loop(std::shared_ptr<State> s, const char *name, void (*job)());

    const char *name_;
    void (*job_)();
    std::mutex mu_;  // both below
    std::shared_ptr<State> state_;
    std::thread thr_;
};

#endif
