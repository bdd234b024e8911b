// Test-only access to the notification module.
#ifndef KOVA_NOTIFICATION_TEST_HOOKS_H
#define KOVA_NOTIFICATION_TEST_HOOKS_H

#include "notify_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs a backend (null: the real one). */
void notify_test_set_backend(const notify_backend *b);
/* Forgets the detection configuration, the throttles and the records of
 * the "notify" sequence. */
void notify_test_reset(void);
/* Held notifications (kept through an outage): automatic retries on or off
 * (off: only notify_test_retry_held sends them, in the caller's thread);
 * one retry round (0 when none is left); how many are held; forget them. */
void notify_test_set_held_retry(int automatic);
int notify_test_retry_held(void);
uint32_t notify_test_held_count(void);
void notify_test_clear_held(void);
/* What a restart does: the held notifications are forgotten in memory
 * (rings not out yet stay on storage for kova_ipc_notify_keep_rings). */
void notify_test_restart(void);
/* Holds the held-rings store busy for ms (monotonic clock) on the caller's
 * thread, as a long record write does; locked() is called once it is. */
void notify_test_hold_store(uint32_t ms, void (*locked)(void));

#ifdef __cplusplus
}
#endif

#endif
