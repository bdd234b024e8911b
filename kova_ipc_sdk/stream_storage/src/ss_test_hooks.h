// Stream-storage hooks for tests only.
#ifndef KOVA_SS_TEST_HOOKS_H
#define KOVA_SS_TEST_HOOKS_H

#include <stdint.h>

#include "kova/media_types.h"
#include "ss_file_ops.h"

namespace kova_ss {

// Installs a file-call table (nullptr: the board's calls again).
void set_file_ops(const FileOps *ops);

// The recorder's put step, as the recording thread calls it for each frame
// (ts_ms: the ring buffer's append time). 0, or -1 when refused.
int test_put_frame(uint32_t type, const uint8_t *data, uint32_t size, uint64_t ts_ms, uint64_t pts_us);
// Gets the recorder ready without the card monitor or the recording
// thread: paths, buffer, recovery, as the first writable card does.
int test_ready(const char *base_path, const StreamMediaInfo *info, uint32_t max_events_per_day);
// Sets what kova_ipc_ss_init stores (path, media, events a day) and the
// init state 1, without starting the card monitor thread.
void test_configure(const char *base_path, const StreamMediaInfo *info, uint32_t max_events_per_day);
// Undoes test_ready (or a full init): threads joined, state cleared.
void test_reset();
// The slice duration the media description gives, seconds.
uint32_t slice_duration_for(const StreamMediaInfo *info);
// Brings back the unfinished events under a DCIM path; the count renamed.
int recover_events(const char *dcim_path, uint32_t codec);
// The disk monitor's one round (normally once a second on its thread).
void test_monitor_round();
// Data point 110 reports go here instead of the SDK's report call.
void set_dp110_sink(void (*sink)(int value));
// Flushes the frames buffered so far to the current slice.
void test_flush();

}  // namespace kova_ss

#endif
