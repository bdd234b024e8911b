/* Test-only view of the ring buffer's internals. Not for production code. */
#ifndef KOVA_RING_BUFFER_TEST_HOOKS_H
#define KOVA_RING_BUFFER_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Frees every channel and clears all state, as at process start. Only when
 * no other thread uses the ring buffer. */
void ring_buffer_test_reset(void);

/* Where the frame with the given sequence number lies in the channel's pool.
 * 0, or -1 when the node no longer holds that frame. */
int ring_buffer_test_layout(uint32_t channel, uint32_t seq_no, uint32_t *offset, uint32_t *pool_size);

/* Lets a fresh channel's sequence start after `appended` frames (to test
 * the wrap of the public sequence numbers). Before the first append only. */
void ring_buffer_test_start_seq(uint32_t channel, uint64_t appended);

/* Sets the global append counter (to test its wrap). */
void ring_buffer_test_set_global_seq(uint32_t value);

/* Runs hook(channel, ctx) in every reader copy of a frame, after the first
 * half of its bytes is copied and before the rest is copied and the copy
 * checked: a test can stall a reader or overwrite the bytes at exactly that
 * moment. Null removes it. */
typedef void (*ring_buffer_test_copy_hook)(uint32_t channel, void *ctx);
void ring_buffer_test_set_copy_hook(ring_buffer_test_copy_hook hook, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
