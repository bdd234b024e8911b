// What the SDK glue's files share among themselves.
#ifndef APP_SDK_INTERNAL_H
#define APP_SDK_INTERNAL_H

#include <atomic>
#include <cstdint>

// Fills SdkDeviceConfig once (identity read then).
void SdkDeviceConfigFill();

// The motion trigger: raised by the indoor unit's motion command, cleared
// by the motion thread.
extern std::atomic<uint32_t> g_motion_trigger;

// Seconds between the motion thread's passes, and its snapshot tries.
constexpr uint32_t kMotionPassMs = 100;
constexpr uint32_t kMotionHoldOffTicks = 6000;  // 60 s in 10-ms ticks

// The snapshot the encoder writes on request, and the fallback picture.
constexpr char kSnapshotPath[] = "/dev/demo_snapshot.jpg";
// Where a doorbell press moves a snapshot to read it: out of the way of the
// next one the camera writes.
constexpr char kSnapshotTakenPath[] = "/dev/demo_snapshot.taken.jpg";
constexpr char kLogoPath[] = "/logo.jpg";
// Snapshots of this size or more are not used for motion notices.
constexpr uint32_t kMotionSnapshotMax = 102400;

// Reads a whole file of fewer than `limit` bytes (and at most `capacity`)
// into buf: its size, or -1 when it is missing or was not read whole, -2
// when too large.
long ReadSmallFile(const char *path, uint8_t *buf, uint32_t capacity, uint32_t limit);

// Waits (bounded, on the monotonic clock) until the automatic picture of
// the given ticket, or a later one, is written whole: true once it is.
bool WaitForPicture(uint64_t ticket, uint32_t budget_ms);

#endif  // APP_SDK_INTERNAL_H
