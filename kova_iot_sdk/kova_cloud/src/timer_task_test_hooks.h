/* Test-only hooks of the cloud timer tasks; only tests include this. */
#ifndef KOVA_TIMER_TASK_TEST_HOOKS_H
#define KOVA_TIMER_TASK_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Releases the tick's timer message and every timer, so that a test can
 * start the component again (as after a restart). */
void timer_task_reset_for_test(void);
/* The array's capacity, used entries, last fetch time, tick counter and
 * update-requested flag. */
void timer_task_state_for_test(uint32_t *cap, uint32_t *cnt, uint32_t *last_fetch, uint32_t *tick,
                               int *update_req);
/* Runs one tick on the caller's thread. */
void timer_task_run_tick_for_test(void);

#ifdef __cplusplus
}
#endif

#endif
