// When a doorbell ring may go with its time.
#include "ring_time.h"

#include "board/board.h"
#include "uni_log.h"
#include "uni_time.h"

bool ring_time_known() { return uni_time_is_known() != 0; }

bool ring_time_ready(uint64_t pressed_mono_ms) {
    if (ring_time_known()) return true;
    const uint64_t now = board_monotonic_ms();
    if (now - pressed_mono_ms < kRingTimeWaitMs) return false;
    PR_WARN("the time is still not known %llu ms after the event: its notice goes with the time it has",
            static_cast<unsigned long long>(now - pressed_mono_ms));
    return true;
}
