/*
 * Cloud timer tasks: the user's DP timers ("07:30 on weekdays, DP 1 on"),
 * fetched from the cloud when they changed, kept in memory and under the
 * key "timer_arr", checked against the local clock every 15 s on "cmmod"
 * and run by the station itself, also while the cloud is down. A due timer
 * reaches the DP engine as a command of source 2 and its log is uploaded.
 */
#ifndef KOVA_TIMER_TASK_H
#define KOVA_TIMER_TASK_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Timers the cloud may hold; a larger count is refused. */
#define TIMER_TASK_CLOUD_MAX 30

/* Once, after activation, with room for capacity timers (the array grows
 * by that step when full). Later calls return 0. */
op_ret timer_task_init(uint32_t capacity);
/* The timers changed in the cloud (MQTT protocol 13): fetch them again
 * within two ticks. */
op_ret cloud_timer_update_req(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_TIMER_TASK_H */
