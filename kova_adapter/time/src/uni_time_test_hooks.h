// Test-only hooks of the SDK clock.
#ifndef KOVA_UNI_TIME_TEST_HOOKS_H
#define KOVA_UNI_TIME_TEST_HOOKS_H

#include <stdint.h>

/* Forgets that the clock was ever set (from the cloud or the device clock)
 * and the device clock's offset. */
void uni_time_test_clear_sync(void);

/* Puts the SDK clock back as a process starts: not initialised, never set,
 * no summer-time table; the last known time is read from its file again. */
void uni_time_test_as_at_start(void);

/* The firmware's build time the indoor unit's dates are measured against. */
uint32_t uni_time_test_build_time(void);

/* Runs as firmware built at posix (0: the real build time), for tests whose
 * indoor unit dates a fixed day in the past. */
void uni_time_test_set_build_time(uint32_t posix);

#endif
