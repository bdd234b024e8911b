// The libuv loop of a test harness around one transport object (STUN
// socket, TURN socket, NAT detector): run until a condition holds, for a
// bounded real time, or once without waiting. The derived harness destroys
// its object first; the loop then runs once more (closing what the object
// left) and is closed.
#ifndef KOVA_P2P_UV_HARNESS_H
#define KOVA_P2P_UV_HARNESS_H

#include <uv.h>

#include <chrono>
#include <thread>

#include "fake_timers.h"

namespace kova_test {

class UvHarness {
public:
    UvHarness() { uv_loop_init(&loop_); }
    ~UvHarness() {
        uv_run(&loop_, UV_RUN_NOWAIT);
        uv_loop_close(&loop_);
    }
    UvHarness(const UvHarness &) = delete;
    UvHarness &operator=(const UvHarness &) = delete;

    // Runs the loop until pred holds or ms milliseconds pass; pred at the end.
    template <typename P> bool run_until(P pred, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred() && std::chrono::steady_clock::now() < end) {
            uv_run(&loop_, UV_RUN_NOWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pred();
    }
    void pump() { uv_run(&loop_, UV_RUN_NOWAIT); }

protected:
    uv_loop_t *loop() { return &loop_; }
    // An object configuration on the fake clock when ft is given (its
    // timer_ops and timer_user), on the loop's own timers otherwise.
    template <typename Config> static void use_timers(Config &c, FakeTimers *ft) {
        if (!ft) return;
        c.timer_ops = FakeTimers::ops();
        c.timer_user = ft->user();
    }

private:
    uv_loop_t loop_;
};

}  // namespace kova_test

#endif
