// OS wrapper: threads and their priorities.
#include "cam_os_internal.h"

#include <errno.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Shared by the creator and the new thread: CamOsThreadCreate builds it, and CamOsThreadJoin frees
// it once pthread_join succeeds.
struct ThreadHandle {
    pthread_t thread;
    void *(*fn)(void *);
    void *arg;
    // Stays 0 until the thread itself has run and stored its kernel id, which setpriority needs in
    // place of the pthread_t.
    std::atomic<pid_t> tid{0};
    CamOsTsem start;
};

pid_t kernel_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void *thread_start(void *p) {
    auto *h = static_cast<ThreadHandle *>(p);
    // Stored before the semaphore is posted, so a creator that wakes from its wait reads a real id
    // and not 0.
    h->tid.store(kernel_tid(), std::memory_order_release);
    // The handle's fields the creator still reads are copied first: the
    // creator may be done with the handle once the semaphore is posted.
    void *(*fn)(void *) = h->fn;
    void *arg = h->arg;
    CamOsTsemUp(&h->start);
    return fn(arg);
}

bool is_self(const ThreadHandle *h) { return pthread_equal(h->thread, pthread_self()) != 0; }

}  // namespace

namespace cam_os {

// Maps the 0-100 scale to a policy and a value: a nice level for SCHED_OTHER, a real-time priority
// for SCHED_RR. Above 100 it returns false and leaves out untouched.
bool map_priority(uint32_t p, Sched &out) {
    if (p > 100) return false;
    if (p == 0) {
        out = {SCHED_OTHER, 0};
    } else if (p <= 50) {
        // Falls from nice 19 at p = 1 to 0 at p = 50; p = 25 gives 19 - 475 / 50 = 10.
        out = {SCHED_OTHER, 19 - static_cast<int>(19 * p / 50)};
    } else if (p <= 70) {
        // One nice step per unit: -1 at 51 down to -20 at 70.
        out = {SCHED_OTHER, 50 - static_cast<int>(p)};
    } else if (p <= 94) {
        // Stretches 71-94 over real-time 1-94: 71 gives 0 / 23 + 1 = 1, 80 gives 837 / 23 + 1 =
        // 37, 94 gives 2139 / 23 + 1 = 94.
        out = {SCHED_RR, (93 * static_cast<int>(p) - 6603) / 23 + 1};
    } else {
        // 99 is the Linux ceiling for SCHED_RR, so 100 shares it.
        out = {SCHED_RR, static_cast<int>(p < 99 ? p : 99)};
    }
    return true;
}

}  // namespace cam_os

extern "C" int CamOsThreadCreate(CamOsThread *out, CamOsThreadAttrb *attr, void *(*fn)(void *), void *arg) {
    if (out) *out = nullptr;
    if (!out || !fn) return CAM_OS_PARAM_ERR;
    auto *h = static_cast<ThreadHandle *>(std::calloc(1, sizeof(ThreadHandle)));
    if (!h) {
        CAM_OS_MSG("alloc handle fail");
        return CAM_OS_ALLOCMEM_FAIL;
    }
    // calloc returns raw memory, so the atomic and its defaults are constructed in place; teardown
    // therefore needs the explicit destructor call followed by free.
    new (h) ThreadHandle();
    h->fn = fn;
    h->arg = arg;
    CamOsTsemInit(&h->start, 0);

    cam_os::Sched sched{SCHED_OTHER, 0};
    // A priority above 100 is not an error here: have_sched stays false and the thread starts with
    // default scheduling.
    bool have_sched = attr && cam_os::map_priority(attr->nPriority, sched);
    int r;
    if (!attr) {
        r = pthread_create(&h->thread, nullptr, thread_start, h);
    } else {
        pthread_attr_t pa;
        pthread_attr_init(&pa);
        bool ok = true;
        if (have_sched && sched.policy == SCHED_RR) {
            struct sched_param sp {};
            sp.sched_priority = sched.value;
            // Without PTHREAD_EXPLICIT_SCHED the new thread would inherit the creator's scheduling
            // and ignore the policy and priority set here.
            if (pthread_attr_setinheritsched(&pa, PTHREAD_EXPLICIT_SCHED) != 0 ||
                pthread_attr_setschedpolicy(&pa, SCHED_RR) != 0 || pthread_attr_setschedparam(&pa, &sp) != 0) {
                CAM_OS_MSG("set priority fail");
                ok = false;
            }
        }
        if (ok && attr->nStackSize != 0 && pthread_attr_setstacksize(&pa, attr->nStackSize) != 0) {
            CAM_OS_MSG("set stack size fail");
            ok = false;
        }
        // Makes a failed attribute setting take the same cleanup path below as a failed
        // pthread_create.
        r = -1;
        if (ok) {
            r = pthread_create(&h->thread, &pa, thread_start, h);
            // Real-time scheduling needs a privilege the process may lack.
            if (r == EPERM) CAM_OS_MSG("set priority fail");
        }
        pthread_attr_destroy(&pa);
    }
    if (r != 0) {
        // No thread: no handle either, so nobody joins a thread that never
        // existed.
        CamOsTsemDeinit(&h->start);
        h->~ThreadHandle();
        std::free(h);
        return CAM_OS_FAIL;
    }
    if (attr && attr->szName) {
        // The creator cannot name another thread through prctl; the POSIX
        // call can, so the name asked for is applied.
        char name[16];
        // Linux thread names hold 15 characters plus the terminator; a longer name is cut here,
        // whereas CamOsThreadSetName refuses it.
        std::strncpy(name, attr->szName, sizeof name - 1);
        name[sizeof name - 1] = '\0';
        pthread_setname_np(h->thread, name);
    }
    // 1-70 are the priorities map_priority turns into nice levels, which thread attributes cannot
    // carry. They are applied from here once the thread has published its id; on a timeout the
    // thread is still handed out.
    if (have_sched && attr->nPriority >= 1 && attr->nPriority <= 70) {
        if (CamOsTsemTimedDown(&h->start, 1000) == CAM_OS_OK) {
            setpriority(PRIO_PROCESS, static_cast<id_t>(h->tid.load(std::memory_order_acquire)), sched.value);
        } else {
            CAM_OS_MSG("set priority fail");
        }
    }
    *out = h;
    return CAM_OS_OK;
}

extern "C" int CamOsThreadJoin(CamOsThread t) {
    auto *h = static_cast<ThreadHandle *>(t);
    if (!h) return CAM_OS_PARAM_ERR;
    int r = pthread_join(h->thread, nullptr);
    // The handle stays allocated on failure, since the thread may still be using it.
    if (r != 0) return CAM_OS_FAIL;
    // The thread is gone: its handle is freed here.
    CamOsTsemDeinit(&h->start);
    h->~ThreadHandle();
    std::free(h);
    return CAM_OS_OK;
}

extern "C" int CamOsThreadChangePriority(CamOsThread t, uint32_t priority) {
    auto *h = static_cast<ThreadHandle *>(t);
    cam_os::Sched sched;
    if (!h || !cam_os::map_priority(priority, sched)) return CAM_OS_PARAM_ERR;
    struct sched_param sp {};
    if (sched.policy == SCHED_OTHER) {
        pid_t tid = h->tid.load(std::memory_order_acquire);
        // An id of 0 would make setpriority act on the calling thread, so the nice level is set
        // only after thread_start has stored the real one.
        if (tid != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), sched.value);
        // sp is still all zero, and 0 is the only static priority Linux accepts for SCHED_OTHER.
        if (pthread_setschedparam(h->thread, SCHED_OTHER, &sp) != 0) {
            CAM_OS_MSG("set priority fail");
            return CAM_OS_FAIL;
        }
        return CAM_OS_OK;
    }
    sp.sched_priority = sched.value;
    if (pthread_setschedparam(h->thread, SCHED_RR, &sp) != 0) {
        CAM_OS_MSG("set priority fail");
        return CAM_OS_FAIL;
    }
    return CAM_OS_OK;
}

extern "C" int CamOsThreadSetName(CamOsThread t, const char *name) {
    auto *h = static_cast<ThreadHandle *>(t);
    if (!h || !name) return CAM_OS_PARAM_ERR;
    // prctl names only the calling thread. For another thread the name is left alone and the call
    // still returns CAM_OS_OK.
    if (!is_self(h)) {
        CAM_OS_MSG("not support set by other thread (in uclibc?)");
        return CAM_OS_OK;
    }
    if (std::strlen(name) > 15) return CAM_OS_PARAM_ERR;
    return prctl(PR_SET_NAME, name) == 0 ? CAM_OS_OK : CAM_OS_FAIL;
}

extern "C" int CamOsThreadGetName(CamOsThread t, char *name, uint32_t len) {
    auto *h = static_cast<ThreadHandle *>(t);
    // PR_GET_NAME can write 16 bytes, terminator included, so a smaller buffer is refused.
    if (!h || !name || len < 16) return CAM_OS_PARAM_ERR;
    if (!is_self(h)) {
        CAM_OS_MSG("not support set by other thread (in uclibc?)");
        return CAM_OS_OK;
    }
    return prctl(PR_GET_NAME, name) == 0 ? CAM_OS_OK : CAM_OS_FAIL;
}

extern "C" uint32_t CamOsThreadGetID(void) { return static_cast<uint32_t>(kernel_tid()); }

extern "C" int CamOsThreadSchedule(uint8_t, uint32_t) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}

extern "C" int CamOsThreadWakeUp(CamOsThread) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}

extern "C" int CamOsThreadStop(CamOsThread) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}

extern "C" int CamOsThreadShouldStop(void) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}
