// Mutexes, semaphores and the SDK thread wrapper with its lazy delete list.
#include "uni_thread.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <string.h>

#include <cstdlib>

#include "board/board.h"
#include "mem_pool.h"
#include "uni_list.h"
#include "uni_log.h"

namespace {

// Wraps pthread mutexes, semaphores and detached threads behind opaque handles and SDK return
// codes. A thread handle is the address of a heap record whose state goes from created to running,
// delete and finished, or skips running when deletion comes first. The thread runs its work, then
// parks until DeleteThrdHandle marks the record and queues it on one shared delete list. Finished
// records are freed later by whichever SDK thread next starts or ends, so nobody joins a thread.
// One lock in the shared manager guards both the list and the record states.
struct thrd_mgr {
    pthread_t id;
    uint32_t state;
    thrd_func_cb func;
    void *arg;
    thrd_enter_cb enter;
    thrd_exit_cb exit;
    char name[THRD_NAME_LEN + 2];
    // Linked into the delete list only by DeleteThrdHandle; the record is unlinked just before it
    // is freed.
    uni_list_head node;
};

struct del_mgr {
    uni_list_head list;
    mutex_handle lock;
};

// Null until the first CreateAndStart builds it, then kept for the life of the process, so a null
// here means no thread was ever created.
del_mgr *g_del_mgr = nullptr;
// Guards only the creation of the manager, whose own lock does not exist yet at that point.
pthread_mutex_t g_del_mgr_once = PTHREAD_MUTEX_INITIALIZER;

constexpr uint32_t kParkSleepMs = 200;

// Builds the manager on first use and returns 0 at once on later calls. A failure leaves the
// pointer null, so the next CreateAndStart tries again.
int ensure_del_mgr() {
    pthread_mutex_lock(&g_del_mgr_once);
    int ret = 0;
    if (g_del_mgr == nullptr) {
        PR_DEBUG("Init Thread Del Mgr");
        auto *m = static_cast<del_mgr *>(Malloc(sizeof(del_mgr)));
        if (m == nullptr) {
            PR_ERR("Malloc Del Mgr Fails");
            ret = OPRT_MALLOC_FAILED;
        } else {
            uni_list_init(&m->list);
            ret = CreateMutexAndInit(&m->lock);
            if (ret != 0) {
                PR_ERR("Create Mutex Fails");
                Free(m);
            } else {
                // Published only after the list and lock are ready, so the pointer never leads to
                // a half-built manager.
                __atomic_store_n(&g_del_mgr, m, __ATOMIC_RELEASE);
            }
        }
    }
    pthread_mutex_unlock(&g_del_mgr_once);
    return ret;
}

// Frees every finished record at the front of the delete list; a record still
// running stops the pass so that the list keeps its order.
void free_all_del_thrd_node() {
    del_mgr *m = g_del_mgr;
    MutexLock(m->lock);
    while (!uni_list_empty(&m->list)) {
        PR_DEBUG("del list not empty...deleting");
        thrd_mgr *t = uni_list_entry(m->list.next, thrd_mgr, node);
        // With A finished, B still parked and C finished in the list, a pass frees A and stops at
        // B; C waits for a later pass that finds B finished.
        if (t->state != THRD_STA_FINISHED) {
            PR_DEBUG("Thread:%s is still running..", t->name);
            break;
        }
        PR_DEBUG("Final Free Thread:%s", t->name);
        uni_list_del(&t->node);
        // The id is copied out because the log line below runs after the record is gone.
        unsigned long tid = static_cast<unsigned long>(t->id);
        Free(t);
        MutexUnLock(m->lock);
        PR_DEBUG("real delete thread:0x%lx", tid);
        // Other threads may have changed the list while the lock was dropped for logging, so the
        // loop starts again from the head.
        MutexLock(m->lock);
    }
    MutexUnLock(m->lock);
}

// Takes the manager lock itself; the mutex is not recursive, so a caller must not already hold it.
uint32_t read_state(thrd_mgr *t) {
    MutexLock(g_del_mgr->lock);
    uint32_t s = t->state;
    MutexUnLock(g_del_mgr->lock);
    return s;
}

void *wrap_run_func(void *p) {
    auto *t = static_cast<thrd_mgr *>(p);
    // Reclaims records of earlier threads. This thread's own record cannot go here, since it is
    // not yet finished.
    free_all_del_thrd_node();
    pthread_setname_np(pthread_self(), t->name);

    // A delete requested before the thread got here is honoured: the thread
    // never runs its work and goes straight to its end.
    MutexLock(g_del_mgr->lock);
    // Test and change happen under one lock hold, so a concurrent delete either comes first and
    // cancels the work, or finds the thread running.
    bool run = t->state == THRD_STA_CREATED;
    if (run) t->state = THRD_STA_RUNNING;
    MutexUnLock(g_del_mgr->lock);

    if (run) {
        if (t->enter != nullptr) {
            PR_DEBUG("enter Thread:%s func call", t->name);
            t->enter();
        }
        PR_DEBUG("Thread:%s Exec Start. Set to Running Status", t->name);
        t->func(t->arg);
        // Park until the owner deletes the thread: the record must stay valid
        // for the owner's GetThrdSta/DeleteThrdHandle calls.
        uint32_t s;
        do {
            s = read_state(t);
            // The sleep follows the read, so even a delete already seen costs one more 200 ms; one
            // that just misses a read is acted on after about 400 ms.
            board_sleep_ms(kParkSleepMs);
        } while (s != THRD_STA_DELETE);
        // Runs on the thread itself, after the delete request and not when func returns. A thread
        // deleted before it started calls neither enter nor exit.
        if (t->exit != nullptr) {
            PR_DEBUG("exit Thread:%s func call", t->name);
            t->exit();
        }
    }
    PR_DEBUG("Thread:%s Exec Finish. Set to Delete Status", t->name);
    MutexLock(g_del_mgr->lock);
    // This point is reached only from the delete state, so a finished record is always on the
    // delete list already.
    t->state = THRD_STA_FINISHED;
    MutexUnLock(g_del_mgr->lock);
    // The record may be freed by this pass (or any later one): not used after.
    free_all_del_thrd_node();
    return nullptr;
}

}  // namespace

// Default attributes give a non-recursive mutex: a thread must not lock it again while holding it.
// On failure the caller's handle is left unwritten.
extern "C" op_ret CreateMutexAndInit(mutex_handle *mutex) {
    if (mutex == nullptr) return OPRT_INVALID_PARM;
    auto *m = static_cast<pthread_mutex_t *>(Malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr) return OPRT_MALLOC_FAILED;
    if (pthread_mutex_init(m, nullptr) != 0) {
        Free(m);
        return OPRT_CR_MUTEX_ERR;
    }
    *mutex = m;
    return OPRT_OK;
}

extern "C" op_ret MutexLock(mutex_handle mutex) {
    if (mutex == nullptr) return OPRT_INVALID_PARM;
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? OPRT_OK : OPRT_MUTEX_LOCK_ERR;
}

extern "C" op_ret MutexUnLock(mutex_handle mutex) {
    if (mutex == nullptr) return OPRT_INVALID_PARM;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? OPRT_OK : OPRT_MUTEX_UNLOCK_ERR;
}

extern "C" op_ret ReleaseMutex(mutex_handle mutex) {
    if (mutex == nullptr) return OPRT_INVALID_PARM;
    // When destroying fails the memory is kept, so the handle still refers to an allocated mutex.
    if (pthread_mutex_destroy(static_cast<pthread_mutex_t *>(mutex)) != 0) return OPRT_MUTEX_RELEASE_ERR;
    Free(mutex);
    return OPRT_OK;
}

extern "C" op_ret CreateAndInitSemaphore(sem_handle *sem, uint32_t init_cnt, uint32_t max_cnt) {
    if (sem == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    auto *s = static_cast<sem_t *>(Malloc(sizeof(sem_t)));
    if (s == nullptr) {
        PR_ERR("malloc fails");
        return OPRT_MALLOC_FAILED;
    }
    // The zero shares the semaphore between threads of this process only. An initial count above
    // the system's limit makes this fail.
    if (sem_init(s, 0, init_cnt) != 0) {
        PR_ERR("semaphore init fails %u %u", init_cnt, max_cnt);
        Free(s);
        *sem = nullptr;
        return OPRT_INIT_SEM_FAILED;
    }
    *sem = s;
    return OPRT_OK;
}

extern "C" op_ret WaitSemaphore(sem_handle sem) {
    if (sem == nullptr) return OPRT_INVALID_PARM;
    // A failure, including interruption by a signal handler, means no count was taken.
    return sem_wait(static_cast<sem_t *>(sem)) == 0 ? OPRT_OK : OPRT_WAIT_SEM_FAILED;
}

extern "C" op_ret PostSemaphore(sem_handle sem) {
    if (sem == nullptr) return OPRT_INVALID_PARM;
    return sem_post(static_cast<sem_t *>(sem)) == 0 ? OPRT_OK : OPRT_POST_SEM_FAILED;
}

extern "C" op_ret ReleaseSemaphore(sem_handle sem) {
    if (sem == nullptr) return OPRT_INVALID_PARM;
    int r = sem_destroy(static_cast<sem_t *>(sem));
    // Freed whatever sem_destroy returned, unlike in ReleaseMutex, so the handle is dead after
    // this call even on an error.
    Free(sem);
    return r == 0 ? OPRT_OK : OPRT_MUTEX_RELEASE_ERR;
}

extern "C" op_ret CreateAndStart(thrd_handle *thrd, thrd_enter_cb enter, thrd_exit_cb exit, thrd_func_cb func,
                                 void *arg, const thrd_param *param) {
    // Without the delete-list manager no wrapper could park or be reclaimed.
    op_ret ret = ensure_del_mgr();
    if (ret != 0) return ret;
    if (thrd == nullptr || func == nullptr || param == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    auto *t = static_cast<thrd_mgr *>(Malloc(sizeof(thrd_mgr)));
    if (t == nullptr) {
        PR_ERR("Malloc Thread Mgr Fails");
        return OPRT_MALLOC_FAILED;
    }
    memset(t, 0, sizeof *t);
    t->state = THRD_STA_CREATED;
    t->func = func;
    t->arg = arg;
    t->enter = enter;
    t->exit = exit;
    uni_list_init(&t->node);
    // At most 10 characters are copied into the zeroed 12-byte array, so a longer name is cut and
    // still ends in a null.
    if (param->name != nullptr) strncpy(t->name, param->name, THRD_NAME_LEN);

    *thrd = t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached, because no one joins: the system reclaims the thread's resources when
    // wrap_run_func returns.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The handle is stored before this call, so the new thread can already find it there.
    int r = pthread_create(&t->id, &attr, wrap_run_func, t);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        PR_ERR("Create Thread Fails %d", r);
        // No thread started and the record was never linked, so it can be freed directly.
        Free(t);
        *thrd = nullptr;
        return OPRT_THRD_CR_FAILED;
    }
    return OPRT_OK;
}

// Valid only until DeleteThrdHandle succeeds, as the record may be freed at any time after that.
// Running is also reported while the thread is parked with its work done.
extern "C" int GetThrdSta(thrd_handle thrd) {
    if (thrd == nullptr || g_del_mgr == nullptr) {
        PR_ERR("Invalid Param");
        return -1;
    }
    return static_cast<int>(read_state(static_cast<thrd_mgr *>(thrd)));
}

// Only requests the end and returns without waiting: func is not interrupted, and a running thread
// notices the request once func has returned.
extern "C" op_ret DeleteThrdHandle(thrd_handle thrd) {
    if (thrd == nullptr || g_del_mgr == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    auto *t = static_cast<thrd_mgr *>(thrd);
    PR_DEBUG("Delete Thread:%s", t->name);
    MutexLock(g_del_mgr->lock);
    // Only the first request links the record: a second one would link it
    // twice and have it freed twice.
    if (t->state != THRD_STA_CREATED && t->state != THRD_STA_RUNNING) {
        MutexUnLock(g_del_mgr->lock);
        return OPRT_COM_ERROR;
    }
    char name[sizeof t->name];
    memcpy(name, t->name, sizeof name);
    t->state = THRD_STA_DELETE;
    uni_list_add_tail(&t->node, &g_del_mgr->list);
    MutexUnLock(g_del_mgr->lock);
    // The record may be reclaimed as soon as the lock is released.
    PR_DEBUG("Add Thread:%s To Delete List", name);
    return OPRT_OK;
}
