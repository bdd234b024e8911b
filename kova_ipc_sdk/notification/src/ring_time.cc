// When a doorbell ring may go with its time.
#include "ring_time.h"

#include "board/board.h"
#include "notify_state.h"
#include "uni_log.h"
#include "uni_time.h"

bool ring_time_known() { return uni_time_is_known() != 0; }

bool ring_time_ready(uint64_t pressed_mono_ms) {
    if (ring_time_known()) return true;
    return board_monotonic_ms() - pressed_mono_ms >= kRingTimeWaitMs;
}

bool ring_time_fetch() {
    if (ring_time_known()) return true;
    PR_WARN("the time is still not known: it is asked for, and the held notice goes once it is known");
    if (kova_notify::storage_config_ready() != OPRT_OK) return false;
    return ring_time_known();
}
