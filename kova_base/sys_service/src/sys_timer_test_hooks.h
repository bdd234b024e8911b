/* Test-only view of the timer thread. Not for production code. */
#ifndef KOVA_SYS_TIMER_TEST_HOOKS_H
#define KOVA_SYS_TIMER_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Passes run by the timer thread so far that found the clock moved on
 * since the one before (tests wait on it after moving the clock). */
uint32_t sys_timer_pass_count(void);

/* The clock reading (as sys_timer_now_ms reads it) from which the timer
 * thread last chose to sleep: once it is at or past a reading taken after
 * the clock moved, every timer due by then has had its pass, whether or
 * not any fell due. */
uint64_t sys_timer_planned_from_ms(void);
uint64_t sys_timer_now_ms(void);

#ifdef __cplusplus
}
#endif

#endif
