// Timers on a hand-moved clock for the NAT-traversal code: advance() fires
// every timer that falls due, in order of due time, at its due time.
#ifndef KOVA_P2P_FAKE_TIMERS_H
#define KOVA_P2P_FAKE_TIMERS_H

#include <cstdint>
#include <list>
#include <memory>

#include "kova_p2p_timer.h"

namespace kova_test {

class FakeTimers {
public:
    FakeTimers() = default;
    FakeTimers(const FakeTimers &) = delete;
    FakeTimers &operator=(const FakeTimers &) = delete;

    static const kova_p2p_timer_ops *ops() {
        static const kova_p2p_timer_ops o = {create, start, stop, destroy};
        return &o;
    }
    void *user() { return this; }
    uint64_t now() const { return now_; }
    size_t active() const {
        size_t n = 0;
        for (auto &t : timers_) n += t->active;
        return n;
    }

    // Moves the clock by ms, firing what falls due on the way.
    void advance(uint64_t ms) {
        uint64_t target = now_ + ms;
        for (;;) {
            Timer *next = nullptr;
            for (auto &t : timers_)
                if (t->active && t->due <= target && (!next || t->due < next->due)) next = t.get();
            if (!next) break;
            now_ = next->due;
            if (next->repeat) next->due += next->repeat;
            else next->active = false;
            // The callback may destroy the timer: read nothing from it after.
            ++fired_;
            next->cb(next->arg);
        }
        now_ = target;
    }
    // Timer callbacks run so far.
    uint64_t fired() const { return fired_; }
    // Fires what is due now (0 ms timers).
    void run_due() { advance(0); }

private:
    struct Timer {
        FakeTimers *owner;
        kova_p2p_timer_cb cb;
        void *arg;
        bool active = false;
        uint64_t due = 0, repeat = 0;
    };
    static kova_p2p_timer *create(void *user, kova_p2p_timer_cb cb, void *arg) {
        auto *self = static_cast<FakeTimers *>(user);
        self->timers_.push_back(std::make_unique<Timer>(Timer{self, cb, arg}));
        return reinterpret_cast<kova_p2p_timer *>(self->timers_.back().get());
    }
    static void start(kova_p2p_timer *h, uint64_t timeout, uint64_t repeat) {
        auto *t = reinterpret_cast<Timer *>(h);
        t->active = true;
        t->due = t->owner->now_ + timeout;
        t->repeat = repeat;
    }
    static void stop(kova_p2p_timer *h) { reinterpret_cast<Timer *>(h)->active = false; }
    static void destroy(kova_p2p_timer *h) {
        auto *t = reinterpret_cast<Timer *>(h);
        t->owner->timers_.remove_if([t](const std::unique_ptr<Timer> &p) { return p.get() == t; });
    }

    uint64_t now_ = 0;
    uint64_t fired_ = 0;
    std::list<std::unique_ptr<Timer>> timers_;
};

}  // namespace kova_test

#endif
