/*
 * Implements the timer interface on libuv and picks between it and a caller's own operations. An
 * opaque timer is really a record that starts with the libuv handle, so the same pointer serves as
 * timer, handle and allocation. libuv handles are not thread-safe, so these calls belong on the
 * loop's thread.
 */
#include "kova_p2p_timer.h"

#include <cstdlib>

#include "kova_p2p_misc.h"
#include "kova_p2p_pool.h"

namespace {

struct UvTimer {
    uv_timer_t handle; /* first: the close callback frees the record */
    kova_p2p_timer_cb cb;
    void *arg;
};

void uv_fire(uv_timer_t *h) {
    auto *t = reinterpret_cast<UvTimer *>(h);
    t->cb(t->arg);
}

kova_p2p_timer *uv_create(void *user, kova_p2p_timer_cb cb, void *arg) {
    auto *t = static_cast<UvTimer *>(kova_p2p_zmalloc(sizeof(UvTimer)));
    if (!t) return nullptr;
    if (uv_timer_init(static_cast<uv_loop_t *>(user), &t->handle) != 0) {
        // The handle never joined the loop, so it can be freed without closing it.
        kova_p2p_free(t);
        return nullptr;
    }
    t->cb = cb;
    t->arg = arg;
    return reinterpret_cast<kova_p2p_timer *>(t);
}

void uv_start(kova_p2p_timer *t, uint64_t timeout_ms, uint64_t repeat_ms) {
    uv_timer_start(&reinterpret_cast<UvTimer *>(t)->handle, uv_fire, timeout_ms, repeat_ms);
}

void uv_stop(kova_p2p_timer *t) { uv_timer_stop(&reinterpret_cast<UvTimer *>(t)->handle); }

void uv_close_cb(uv_handle_t *h) { kova_p2p_free(h); }

void uv_destroy(kova_p2p_timer *t) {
    if (!t) return;
    auto *u = reinterpret_cast<UvTimer *>(t);
    uv_timer_stop(&u->handle);
    // Closing is asynchronous: the record is freed by the callback, so the loop must run again
    // after the last destroy.
    uv_close(reinterpret_cast<uv_handle_t *>(&u->handle), uv_close_cb);
}

}  // namespace

extern "C" {

const kova_p2p_timer_ops kova_p2p_timer_uv_ops = {uv_create, uv_start, uv_stop, uv_destroy};

kova_p2p_timers kova_p2p_timers_pick(const kova_p2p_timer_ops *ops, void *user, uv_loop_t *loop) {
    kova_p2p_timers ts;
    if (ops) {
        ts.ops = ops;
        ts.user = user;
    } else {
        ts.ops = &kova_p2p_timer_uv_ops;
        ts.user = loop;
    }
    return ts;
}

kova_p2p_timer *kova_p2p_timers_create(const kova_p2p_timers *ts, kova_p2p_timer_cb cb, void *arg) {
    // Custom operations need a non-null user too, even if they ignore it.
    if (!ts || !ts->ops || !ts->user) return nullptr;
    return ts->ops->create(ts->user, cb, arg);
}

}  // extern "C"
