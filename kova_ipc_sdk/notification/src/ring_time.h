// When a doorbell ring (or a motion notice) may go with its time: neither
// carries a time from before the station's clock was known.
#ifndef KOVA_NOTIFY_RING_TIME_H
#define KOVA_NOTIFY_RING_TIME_H

#include <stdint.h>

// The longest a ring waits for the time (monotonic milliseconds from its
// press, or from the broker's return when it was down): past it, the phone
// rings all the same.
constexpr uint64_t kRingTimeWaitMs = 60000;

// True once the clock holds a known time (the cloud's, or the indoor
// unit's read in a zone).
bool ring_time_known();
// True when a ring that has waited for the time since the monotonic time
// from_mono_ms may go now: the time is known, or it waited kRingTimeWaitMs.
bool ring_time_ready(uint64_t from_mono_ms);

#endif
