/* One-shot and repeating timers of the NAT-traversal code behind a small
 * interface: libuv timers on the worker's loop in the station, a fake clock
 * in tests (so a 21.7 s retransmission schedule runs in microseconds). */
#ifndef KOVA_P2P_TIMER_H
#define KOVA_P2P_TIMER_H

#include <stdint.h>
#include <uv.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kova_p2p_timer kova_p2p_timer;
typedef void (*kova_p2p_timer_cb)(void *arg);

typedef struct kova_p2p_timer_ops {
    /* A stopped timer that calls cb(arg) when it fires; null without memory. */
    kova_p2p_timer *(*create)(void *user, kova_p2p_timer_cb cb, void *arg);
    /* (Re)starts it: first after timeout_ms, then every repeat_ms (0: once). */
    void (*start)(kova_p2p_timer *t, uint64_t timeout_ms, uint64_t repeat_ms);
    void (*stop)(kova_p2p_timer *t);
    /* Stops and frees it; it never fires afterwards. */
    void (*destroy)(kova_p2p_timer *t);
} kova_p2p_timer_ops;

/* The timers of a libuv loop (user: the uv_loop_t). */
extern const kova_p2p_timer_ops kova_p2p_timer_uv_ops;

/* The pair an owner keeps: ops and their user; the libuv ops on loop when
 * ops is null. */
typedef struct kova_p2p_timers {
    const kova_p2p_timer_ops *ops;
    void *user;
} kova_p2p_timers;

kova_p2p_timers kova_p2p_timers_pick(const kova_p2p_timer_ops *ops, void *user, uv_loop_t *loop);
kova_p2p_timer *kova_p2p_timers_create(const kova_p2p_timers *ts, kova_p2p_timer_cb cb, void *arg);

#ifdef __cplusplus
}
#endif
#endif
