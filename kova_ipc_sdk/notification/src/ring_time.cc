// When a doorbell ring may go with its time.
#include "ring_time.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "board/board.h"
#include "notify_state.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

// The asking for the time: one request at a time, paced on the monotonic
// clock. The pause starts again from the first once the time is known.
std::mutex g_ask_mu;      // held only to read or change the pacing
bool g_asking = false;    // a request is under way
uint64_t g_next_ms = 0;   // monotonic time of the next request (0: at once)
uint64_t g_pause_ms = 0;  // the pause after the last unanswered request

op_ret ask_cloud() {
    const notify_backend &be = kova_notify::backend();
    if (be.ask_time != nullptr) return be.ask_time();
    std::unique_ptr<notify_storage> own(new (std::nothrow) notify_storage());
    if (!own) return OPRT_MALLOC_FAILED;
    return be.get_config(own.get());
}

}  // namespace

bool ring_time_known() { return uni_time_is_known() != 0; }

bool ring_time_ready(uint64_t pressed_mono_ms) {
    if (ring_time_known()) return true;
    return board_monotonic_ms() - pressed_mono_ms >= kRingTimeWaitMs;
}

bool ring_time_fetch() {
    {
        std::lock_guard<std::mutex> lk(g_ask_mu);
        if (ring_time_known()) {
            g_next_ms = g_pause_ms = 0;
            return true;
        }
        const uint64_t now = board_monotonic_ms();
        if (g_asking || now < g_next_ms) return false;
        g_asking = true;
    }
    PR_WARN("the time is still not known: the cloud is asked for it, and the held notice goes once it is known");
    const op_ret r = ask_cloud();
    const bool known = ring_time_known();
    std::lock_guard<std::mutex> lk(g_ask_mu);
    g_asking = false;
    if (known) {
        g_next_ms = g_pause_ms = 0;
        return true;
    }
    // Unanswered, or answered with a time the station does not take: asked
    // again after a pause that doubles up to its bound.
    g_pause_ms = g_pause_ms == 0 ? kRingTimeAskFirstMs : std::min(g_pause_ms * 2, kRingTimeAskMaxMs);
    g_next_ms = board_monotonic_ms() + g_pause_ms;
    PR_WARN("no time in the cloud's answer (%d): asked again in %llu s", r,
            static_cast<unsigned long long>(g_pause_ms / 1000));
    return false;
}

void ring_time_test_reset() {
    std::lock_guard<std::mutex> lk(g_ask_mu);
    g_next_ms = g_pause_ms = 0;
}
