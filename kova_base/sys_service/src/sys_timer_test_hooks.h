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

#ifdef __cplusplus
}
#endif

#endif
