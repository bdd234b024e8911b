// Worker threads that take queued callbacks; an idle worker sleeps on its own
// binary wake-up token, which AddWorkItem gives.
#include "uni_work_queue.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "mem_pool.h"
#include "uni_list.h"
#include "uni_log.h"
#include "uni_thread.h"

namespace {

constexpr uint32_t kWorkerIdle = 1;
constexpr uint32_t kWorkerBusy = 2;

// A binary token given by one thread and taken by another: a mutex may not
// be unlocked by a thread that does not hold it, so this is a flag and a
// condition variable. Giving an available token leaves it available.
struct token {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    bool available;
};

void token_init(token *t, bool available) {
    pthread_mutex_init(&t->mu, nullptr);
    pthread_cond_init(&t->cv, nullptr);
    t->available = available;
}
void token_destroy(token *t) {
    pthread_cond_destroy(&t->cv);
    pthread_mutex_destroy(&t->mu);
}
void token_take(token *t) {
    pthread_mutex_lock(&t->mu);
    while (!t->available) pthread_cond_wait(&t->cv, &t->mu);
    t->available = false;
    pthread_mutex_unlock(&t->mu);
}
void token_give(token *t) {
    pthread_mutex_lock(&t->mu);
    t->available = true;
    pthread_cond_signal(&t->cv);
    pthread_mutex_unlock(&t->mu);
}

struct work_item {
    uni_list_head node;
    work_item_cb cb;
    void *arg;
};

}  // namespace

struct worker {
    uint32_t running;
    thrd_handle thread;
    token wake;
    uint32_t state;
    work_queue *que;
};

struct work_queue {
    uni_list_head items;
    pthread_mutex_t lock;
    worker *workers;
    uint32_t worker_cnt;
};

namespace {

uint32_t load_running(worker *w) { return __atomic_load_n(&w->running, __ATOMIC_ACQUIRE); }

void worker_thread(void *arg) {
    auto *w = static_cast<worker *>(arg);
    work_queue *q = w->que;
    while (load_running(w) == 1) {
        token_take(&w->wake);
        pthread_mutex_lock(&q->lock);
        if (uni_list_empty(&q->items)) {
            // Keep the token taken: the next take blocks until work arrives.
            w->state = kWorkerIdle;
            pthread_mutex_unlock(&q->lock);
            continue;
        }
        w->state = kWorkerBusy;
        work_item *it = uni_list_entry(q->items.next, work_item, node);
        uni_list_del(&it->node);
        pthread_mutex_unlock(&q->lock);
        token_give(&w->wake);
        it->cb(it->arg);
        Free(it);
        pthread_mutex_lock(&q->lock);
        w->state = kWorkerIdle;
        pthread_mutex_unlock(&q->lock);
    }
}

work_queue *g_ko_wq = nullptr;
std::mutex g_ko_wq_lock;

}  // namespace

extern "C" op_ret CreateWorkQueue(work_queue **que, uint32_t stack_size, uint32_t priority, uint32_t worker_cnt) {
    if (que == nullptr || worker_cnt == 0) return OPRT_INVALID_PARM;
    auto *q = static_cast<work_queue *>(Malloc(sizeof(work_queue)));
    if (q == nullptr) return OPRT_MALLOC_FAILED;
    memset(q, 0, sizeof *q);
    q->workers = static_cast<worker *>(Malloc(sizeof(worker) * worker_cnt));
    if (q->workers == nullptr) {
        Free(q);
        return OPRT_MALLOC_FAILED;
    }
    memset(q->workers, 0, sizeof(worker) * worker_cnt);
    uni_list_init(&q->items);
    pthread_mutex_init(&q->lock, nullptr);
    q->worker_cnt = worker_cnt;
    for (uint32_t i = 0; i < worker_cnt; ++i) {
        worker *w = &q->workers[i];
        w->running = 1;
        w->state = kWorkerIdle;
        w->que = q;
        token_init(&w->wake, false);
    }
    for (uint32_t i = 0; i < worker_cnt; ++i) {
        char name[24];
        snprintf(name, sizeof name, "%s-%u", "wk_th", i);
        thrd_param p{stack_size, priority, name};
        op_ret ret = CreateAndStart(&q->workers[i].thread, nullptr, nullptr, worker_thread, &q->workers[i], &p);
        if (ret == OPRT_OK) continue;
        // Started workers are woken and asked to end. They may still touch
        // the queue as they go, so with any of them started the queue's
        // memory is left to them rather than freed under their feet.
        for (uint32_t k = 0; k < i; ++k) {
            __atomic_store_n(&q->workers[k].running, 0u, __ATOMIC_RELEASE);
            token_give(&q->workers[k].wake);
            DeleteThrdHandle(q->workers[k].thread);
        }
        if (i == 0) {
            for (uint32_t k = 0; k < worker_cnt; ++k) token_destroy(&q->workers[k].wake);
            pthread_mutex_destroy(&q->lock);
            Free(q->workers);
            Free(q);
        }
        return ret;
    }
    *que = q;
    return OPRT_OK;
}

extern "C" op_ret AddWorkItem(work_queue *que, work_item_cb cb, void *arg) {
    if (que == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    auto *it = static_cast<work_item *>(Malloc(sizeof(work_item)));
    if (it == nullptr) return OPRT_MALLOC_FAILED;
    it->cb = cb;
    it->arg = arg;
    pthread_mutex_lock(&que->lock);
    uni_list_add_tail(&it->node, &que->items);
    for (uint32_t i = 0; i < que->worker_cnt; ++i) {
        if (que->workers[i].state == kWorkerIdle) {
            // Counted as busy from now on: a second item added before this
            // worker wakes goes to the next idle worker instead of waiting.
            que->workers[i].state = kWorkerBusy;
            token_give(&que->workers[i].wake);
            break;
        }
    }
    pthread_mutex_unlock(&que->lock);
    return OPRT_OK;
}

extern "C" op_ret ko_work_queue_init(void) {
    std::lock_guard<std::mutex> lk(g_ko_wq_lock);
    if (g_ko_wq != nullptr) {
        PR_DEBUG("ko work queue is alreayd inited");
        return OPRT_OK;
    }
    const uint32_t stack = 2560, prio = 3, num = 2;
    PR_DEBUG("init work queue. stack size:%u pro:%u num:%u", stack, prio, num);
    op_ret ret = CreateWorkQueue(&g_ko_wq, stack, prio, num);
    if (ret != OPRT_OK) {
        g_ko_wq = nullptr;
        PR_ERR("ko work queue create fails. ret:%d", ret);
        return ret;
    }
    PR_DEBUG("ko work queue create success");
    return OPRT_OK;
}

extern "C" op_ret ko_work_queue_add(work_item_cb cb, void *arg) {
    work_queue *q;
    {
        std::lock_guard<std::mutex> lk(g_ko_wq_lock);
        q = g_ko_wq;
    }
    if (q == nullptr) {
        PR_ERR("ko work queue is NOT inited");
        return OPRT_COM_ERROR;
    }
    op_ret ret = AddWorkItem(q, cb, arg);
    if (ret != OPRT_OK)
        PR_ERR("ko work queue add fails. ret:%d", ret);
    else
        PR_DEBUG("ko work queue add success");
    return ret;
}
