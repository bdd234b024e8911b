// The monotonic clock and the wall clock read at one moment, to turn a
// driver's monotonic stamp into the wall-clock time of a capture.
#ifndef APP_CLOCK_PAIR_H
#define APP_CLOCK_PAIR_H

#include "board/board.h"

#include <cstdint>

struct ClockPair {
    uint64_t mono_us;
    uint64_t wall_us;
};

// Both clocks read with nothing in between: read again (up to three times)
// when the thread was preempted between the two readings.
inline ClockPair ReadClockPair() {
    ClockPair p{0, 0};
    for (int i = 0; i < 3; ++i) {
        const uint64_t before = board_monotonic_us();
        p.wall_us = board_wall_ns() / 1000u;
        p.mono_us = board_monotonic_us();
        if (p.mono_us - before <= 1000) break;
    }
    return p;
}

#endif
