// When a doorbell ring (or a motion notice) may go with its time: neither
// carries a time from before the station's clock was known.
#ifndef KOVA_NOTIFY_RING_TIME_H
#define KOVA_NOTIFY_RING_TIME_H

#include <stdint.h>

// How long a ring waits for the time by itself (monotonic milliseconds from
// its press, or from the broker's return when it was down): past it, the
// time is asked for (ring_time_fetch) rather than waited for.
constexpr uint64_t kRingTimeWaitMs = 60000;

// True once the clock holds a known time (the cloud's, or the indoor
// unit's read in a zone).
bool ring_time_known();
// True when a ring that has waited for the time since the monotonic time
// from_mono_ms need wait no longer by itself: the time is known, or it
// waited kRingTimeWaitMs (then it asks for the time with ring_time_fetch).
bool ring_time_ready(uint64_t from_mono_ms);
// The pause after an unanswered request for the time, doubling from the
// first up to the bound: a cloud that is away is not asked again and again.
constexpr uint64_t kRingTimeAskFirstMs = 5000;
constexpr uint64_t kRingTimeAskMaxMs = 30000;

// For a ring or notice past its wait with the time still unknown: asks the
// cloud for the time with a request of its own (whatever storage
// configuration is held: the answer carries the time), at most one at a
// time and once per pause. True once the time is known; false while it is
// not (also while the pause runs or another request is under way), and
// the ring or notice waits on: it goes with its press's time as the known
// clock reads it, never with a time counted from the start. A network call
// that shares nothing with the senders: called outside their lock, on the
// thread of the held notifications that wait for the time.
bool ring_time_fetch();

// Forgets the pacing of the requests (tests).
void ring_time_test_reset();

#endif
