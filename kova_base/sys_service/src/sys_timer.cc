// One timer queue in ascending id order and the "sys_timer" thread that runs
// due callbacks. The thread sleeps until the earliest running timer is due;
// starting a timer that falls due sooner wakes it to look again.
#include "sys_timer.h"
#include "sys_timer_test_hooks.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "board/board.h"
#include "mem_pool.h"
#include "uni_list.h"
#include "uni_log.h"
#include "uni_thread.h"
#include "uni_time.h"

namespace {

// The longest sleep with no timer running; a start wakes the thread sooner.
constexpr uint32_t kIdleSleepMs = 1000;

struct sys_timer_entry {
    uni_list_head node;
    uint32_t due_s;
    uint32_t due_ms;
    uint32_t interval;
    uint32_t running;
    sys_timer_cb cb;
    uint16_t id;
    uint32_t cyclic;
    void *arg;
    uint32_t fired_pass;  // the pass that last called it: once per pass
};

struct timer_service {
    std::mutex lock;
    std::condition_variable idle;  // signalled when a callback returns
    bool inited = false;
    uni_list_head queue = UNI_LIST_HEAD_INIT(queue);
    uint32_t cnt = 0;
    thrd_handle thread = nullptr;
    pthread_t thread_id{};
    bool thread_id_set = false;
    uint16_t in_flight = 0;  // id whose callback runs now, 0 for none
    uint32_t passes = 0;
    uint32_t clock_passes = 0;  // passes that found the clock moved on
    uint64_t last_pass_ms = 0;
    // When the sleeping thread wakes next (uptime ms); 0 while it runs a
    // pass, after which it looks at the queue again anyway.
    uint64_t planned_ms = 0;
    // The clock reading from which the thread last chose to sleep: every
    // timer due by then had had its pass.
    uint64_t planned_from_ms = 0;
    uint32_t wake_word = 0;  // changed to wake the sleeping thread
};

// Never destroyed: the timer thread may still run a pass while the process
// exits, and must not meet a destroyed lock or condition.
timer_service &svc() {
    static timer_service &s = *new timer_service;
    return s;
}

bool service_ready() {
    timer_service &s = svc();
    bool ok;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        ok = s.inited;
    }
    if (!ok) PR_ERR("system timer has not been inited");
    return ok;
}

sys_timer_entry *find(timer_service &s, uint16_t id) {
    uni_list_head *pos;
    uni_list_for_each(pos, &s.queue) {
        sys_timer_entry *e = uni_list_entry(pos, sys_timer_entry, node);
        if (e->id == id) return e;
    }
    return nullptr;
}

sys_timer_entry *last(timer_service &s) {
    return uni_list_empty(&s.queue) ? nullptr : uni_list_entry(s.queue.prev, sys_timer_entry, node);
}

// The next id is the last one plus one. Past 65535 the lowest free id is
// taken instead, so that long uptimes with unordered deletes never run out
// of ids; the queue stays in ascending order.
int next_id(timer_service &s, uint16_t *id, uni_list_head **before) {
    sys_timer_entry *l = last(s);
    *before = &s.queue;
    if (l == nullptr) {
        *id = 1;
        return OPRT_OK;
    }
    if (l->id < 0xFFFF) {
        *id = static_cast<uint16_t>(l->id + 1);
        return OPRT_OK;
    }
    uint32_t want = 1;
    uni_list_head *pos;
    uni_list_for_each(pos, &s.queue) {
        sys_timer_entry *e = uni_list_entry(pos, sys_timer_entry, node);
        if (e->id > want) {
            *id = static_cast<uint16_t>(want);
            *before = pos;
            return OPRT_OK;
        }
        want = e->id + 1u;
    }
    return OPRT_TIMERID_EXIST;  // all 65535 ids in use
}

void add_ms(uint32_t s, uint32_t ms, uint32_t interval, uint32_t *due_s, uint32_t *due_ms) {
    uint32_t m = interval % 1000 + ms;
    *due_s = s + interval / 1000 + m / 1000;
    *due_ms = m % 1000;
}

bool is_due(const sys_timer_entry *e, uint32_t s, uint32_t ms) {
    return e->due_s < s || (e->due_s == s && e->due_ms <= ms);
}

// Finds the first entry due at the pass's time (now_s, now_ms) not yet
// called in this pass and updates it as called; the caller holds the lock.
// A timer that falls due while the pass runs gets the next pass, which
// starts at once.
sys_timer_entry *take_due(timer_service &s, uint32_t pass, uint32_t now_s, uint32_t now_ms) {
    uni_list_head *pos;
    uni_list_for_each(pos, &s.queue) {
        sys_timer_entry *e = uni_list_entry(pos, sys_timer_entry, node);
        if (e->cb == nullptr || !e->running || e->fired_pass == pass || !is_due(e, now_s, now_ms)) continue;
        if (e->cyclic) {
            uint32_t at_s, at_ms;
            uni_get_system_time(&at_s, &at_ms);
            add_ms(at_s, at_ms, e->interval, &e->due_s, &e->due_ms);
        } else {
            e->running = 0;
        }
        e->fired_pass = pass;
        return e;
    }
    return nullptr;
}

uint64_t uptime_ms() {
    uint32_t now_s, now_ms;
    uni_get_system_time(&now_s, &now_ms);
    return static_cast<uint64_t>(now_s) * 1000u + now_ms;
}

void run_pass(timer_service &s) {
    std::unique_lock<std::mutex> lk(s.lock);
    uint32_t pass = ++s.passes;
    s.planned_ms = 0;
    uint32_t now_s, now_ms;
    uni_get_system_time(&now_s, &now_ms);
    const uint64_t now = static_cast<uint64_t>(now_s) * 1000u + now_ms;
    if (now != s.last_pass_ms) ++s.clock_passes;
    s.last_pass_ms = now;
    // A callback slower than its interval is called once per pass, not again
    // and again within it.
    while (sys_timer_entry *e = take_due(s, pass, now_s, now_ms)) {
        sys_timer_cb cb = e->cb;
        void *arg = e->arg;
        uint16_t id = e->id;
        s.in_flight = id;
        lk.unlock();
        cb(id, arg);
        lk.lock();
        s.in_flight = 0;
        s.idle.notify_all();
    }
}

// Milliseconds until the earliest running timer is due; the caller holds
// the lock. A timer the last pass did not call that fell due after the
// pass's time (it was started and the clock moved while the pass ran) gets
// a new pass at once (0). One the pass called (a callback slower than its
// interval) or one due at the pass's time waits at least 1 ms.
uint32_t sleep_ms(timer_service &s) {
    const uint64_t now = uptime_ms();
    uint64_t best = now + kIdleSleepMs;
    uni_list_head *pos;
    uni_list_for_each(pos, &s.queue) {
        sys_timer_entry *e = uni_list_entry(pos, sys_timer_entry, node);
        if (e->cb == nullptr || !e->running) continue;
        uint64_t due = static_cast<uint64_t>(e->due_s) * 1000u + e->due_ms;
        if (due <= now && due > s.last_pass_ms && e->fired_pass != s.passes) {
            s.planned_ms = now;
            return 0;
        }
        if (due < best) best = due;
    }
    s.planned_ms = best > now ? best : now + 1;
    s.planned_from_ms = now;
    return static_cast<uint32_t>(s.planned_ms - now);
}

// A timer started to fall due before the sleeping thread's next wake-up
// wakes it; a stopped or deleted one never needs to. The caller holds the
// lock.
bool needs_wake(const timer_service &s, const sys_timer_entry *e) {
    const uint64_t due = static_cast<uint64_t>(e->due_s) * 1000u + e->due_ms;
    return s.planned_ms != 0 && due < s.planned_ms;
}

void wake_thread(timer_service &s) { board_wake(&s.wake_word); }

void timer_thread(void *) {
    timer_service &s = svc();
    PR_DEBUG("system timer process run.\n");
    {
        std::lock_guard<std::mutex> lk(s.lock);
        s.thread_id = pthread_self();
        s.thread_id_set = true;
    }
    while (GetThrdSta(s.thread) == THRD_STA_RUNNING) {
        run_pass(s);
        uint32_t seen, ms;
        {
            // The word is read under the lock: a start after this point
            // changes it, and the wait below returns at once.
            std::lock_guard<std::mutex> lk(s.lock);
            seen = __atomic_load_n(&s.wake_word, __ATOMIC_ACQUIRE);
            ms = sleep_ms(s);
        }
        if (ms > 0) board_wait_ms(&s.wake_word, seen, ms);
    }
    PR_DEBUG("system timer process exit.\n");
}

bool on_timer_thread(timer_service &s) { return s.thread_id_set && pthread_equal(s.thread_id, pthread_self()); }

}  // namespace

extern "C" op_ret system_timer_init(void) {
    timer_service &s = svc();
    op_ret ret = OPRT_OK;
    bool again;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        again = s.inited;
        if (!again) {
            thrd_param p{3072, 5, "sys_timer"};
            ret = CreateAndStart(&s.thread, nullptr, nullptr, timer_thread, nullptr, &p);
            if (ret == OPRT_OK) s.inited = true;
        }
    }
    if (again) PR_DEBUG("system timer has been inited");
    if (ret != OPRT_OK) PR_ERR("create timer thread fails");
    return ret;
}

extern "C" op_ret sys_add_timer(sys_timer_cb cb, void *arg, uint16_t *timer_id) {
    if (!service_ready()) return OPRT_COM_ERROR;
    if (cb == nullptr || timer_id == nullptr) {
        PR_ERR("add timer fails, invild input");
        return OPRT_INVALID_PARM;
    }
    auto *e = static_cast<sys_timer_entry *>(Malloc(sizeof(sys_timer_entry)));
    if (e == nullptr) {
        PR_ERR("add timer to queue fails %d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    timer_service &s = svc();
    std::unique_lock<std::mutex> lk(s.lock);
    uint16_t id = 0;
    uni_list_head *before = nullptr;
    op_ret ret = next_id(s, &id, &before);
    if (ret != OPRT_OK) {
        lk.unlock();
        Free(e);
        PR_ERR("Get Idle Timer Id Fails %d", ret);
        return ret;
    }
    *e = sys_timer_entry{};
    e->cb = cb;
    e->arg = arg;
    e->id = id;
    uni_list_add_tail(&e->node, before);
    ++s.cnt;
    *timer_id = id;
    return OPRT_OK;
}

extern "C" op_ret sys_start_timer(uint16_t timer_id, uint32_t interval_ms, uint32_t cyclic) {
    if (!service_ready()) return OPRT_COM_ERROR;
    timer_service &s = svc();
    op_ret ret = OPRT_OK;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        sys_timer_entry *e = find(s, timer_id);
        if (e == nullptr) {
            ret = OPRT_TIMERID_NOT_FOUND;
        } else if (cyclic && interval_ms == 0 && e->interval == 0) {
            // A cyclic timer of interval 0 would be due again at once, for ever.
            ret = OPRT_INVALID_PARM;
        } else {
            uint32_t now_s, now_ms;
            uni_get_system_time(&now_s, &now_ms);
            if (interval_ms != 0) e->interval = interval_ms;
            add_ms(now_s, now_ms, e->interval, &e->due_s, &e->due_ms);
            e->cyclic = cyclic ? 1 : 0;
            e->running = 1;
            e->fired_pass = 0;
            wake = needs_wake(s, e);
        }
    }
    if (wake) wake_thread(s);
    if (ret != OPRT_OK) PR_ERR("Start Timer Fails %d %u %u ret:%d", timer_id, interval_ms, cyclic, ret);
    return ret;
}

extern "C" op_ret sys_stop_timer(uint16_t timer_id) {
    if (!service_ready()) return OPRT_COM_ERROR;
    timer_service &s = svc();
    op_ret ret = OPRT_OK;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        sys_timer_entry *e = find(s, timer_id);
        if (e == nullptr)
            ret = OPRT_TIMERID_NOT_FOUND;
        else
            e->running = 0;
    }
    if (ret != OPRT_OK) PR_ERR("Stop Timer Fails %d ret:%d", timer_id, ret);
    return ret;
}

extern "C" op_ret sys_delete_timer(uint16_t timer_id) {
    if (!service_ready()) return OPRT_COM_ERROR;
    timer_service &s = svc();
    sys_timer_entry *e;
    {
        std::unique_lock<std::mutex> lk(s.lock);
        e = find(s, timer_id);
        if (e != nullptr) {
            uni_list_del(&e->node);
            --s.cnt;
            if (!on_timer_thread(s)) s.idle.wait(lk, [&] { return s.in_flight != timer_id; });
        }
    }
    if (e == nullptr) {
        PR_ERR("Delete Timer Fails %d ret:%d", timer_id, OPRT_TIMERID_NOT_FOUND);
        return OPRT_TIMERID_NOT_FOUND;
    }
    Free(e);
    return OPRT_OK;
}

extern "C" uint32_t IsThisSysTimerRun(uint16_t timer_id) {
    timer_service &s = svc();
    std::lock_guard<std::mutex> lk(s.lock);
    if (!s.inited) return 0;
    sys_timer_entry *e = find(s, timer_id);
    return e != nullptr ? e->running : 0;
}

extern "C" uint64_t sys_timer_planned_from_ms(void) {
    timer_service &s = svc();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.planned_from_ms;
}

extern "C" uint64_t sys_timer_now_ms(void) { return uptime_ms(); }

extern "C" uint32_t sys_timer_pass_count(void) {
    timer_service &s = svc();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.clock_passes;
}
