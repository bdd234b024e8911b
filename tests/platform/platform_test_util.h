// Helpers shared by the platform tests: bounded waits, thread names, and a
// process-wide fake clock that drives the "sys_timer" thread pass by pass.
#ifndef KOVA_PLATFORM_TEST_UTIL_H
#define KOVA_PLATFORM_TEST_UTIL_H

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sys_timer.h"
#include "sys_timer_test_hooks.h"
#include "test_board.h"

namespace platform_test {

template <typename F>
bool wait_until(F f, int ms = 5000) {
    for (int i = 0; i < ms; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

inline std::string own_thread_name() {
    std::ifstream f("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    std::string n;
    std::getline(f, n);
    return n;
}

// The timer thread runs for the life of the process and sleeps on the board
// clock, so one fake clock is installed for the whole process and never
// removed (a clock removed under a sleeping thread would be used after it
// went).
inline kova_test::FakeClock &clock() {
    static kova_test::FakeClock *c = [] {
        auto *fc = new kova_test::FakeClock();
        return fc;
    }();
    return *c;
}

// True once the timer thread has looked at the clock as it reads now and
// chose to sleep from there: everything due by now has had its pass.
// (A count of passes would miss a thread that was woken, read the old time,
// and read the new one only to find nothing due.)
inline bool timer_caught_up(int ms = 5000) {
    const uint64_t now = sys_timer_now_ms();
    return wait_until([&] { return sys_timer_planned_from_ms() >= now; }, ms);
}

// Moves the clock by ms in one step once the timer thread sleeps, and
// returns once it has caught up with the new time and sleeps again.
inline bool timer_move(uint64_t ms, int wait_ms = 5000) {
    kova_test::FakeClock &c = clock();
    if (!c.wait_sleepers(1, wait_ms)) return false;
    c.advance_ms(ms);
    return timer_caught_up(wait_ms) && c.wait_sleepers(1, wait_ms);
}

// Advances the clock by 10 ms (see timer_move).
inline bool timer_tick() { return timer_move(10); }

inline bool timer_advance(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
        if (!timer_tick()) return false;
    }
    return true;
}

}  // namespace platform_test

#endif
