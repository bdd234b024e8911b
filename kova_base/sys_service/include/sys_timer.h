/* The system timer service: 16-bit timer ids, one-shot and cyclic timers on
 * the uptime clock, run by one thread, "sys_timer", that sleeps until the
 * earliest running timer is due. */
#ifndef KOVA_SYS_TIMER_H
#define KOVA_SYS_TIMER_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_TIMERID_EXIST (-401)
#define OPRT_TIMERID_NOT_FOUND (-402)
#define OPRT_TIMERID_OUT_OF_ORDER (-403)

#define SYS_TIMER_ONCE 0
#define SYS_TIMER_CYCLE 1

typedef void (*sys_timer_cb)(uint16_t timer_id, void *arg);

op_ret system_timer_init(void);
/* Adds a stopped timer and writes its id. */
op_ret sys_add_timer(sys_timer_cb cb, void *arg, uint16_t *timer_id);
/* interval_ms 0 keeps the interval of the last start; a cyclic timer needs a
 * positive interval (-2 otherwise). */
op_ret sys_start_timer(uint16_t timer_id, uint32_t interval_ms, uint32_t cyclic);
op_ret sys_stop_timer(uint16_t timer_id);
/* Removes the timer. Called from any thread but the timer's own, it returns
 * only once the timer's callback is no longer running, so the callback's
 * argument may be freed afterwards. */
op_ret sys_delete_timer(uint16_t timer_id);
uint32_t IsThisSysTimerRun(uint16_t timer_id);

#ifdef __cplusplus
}
#endif

#endif
