// OS wrapper: mutexes, counting and read-write semaphores, conditions, spin
// locks and atomics. Each lock object is a state word followed by the POSIX
// object; the state word says whether the object has been initialised.
#include "cam_os_internal.h"

#include <errno.h>
#include <time.h>

namespace {

// Serialises every initialisation, so two threads initialising one object
// run one after the other.
pthread_mutex_t g_init_mu = PTHREAD_MUTEX_INITIALIZER;

// Holds the init mutex for one scope, so every early return releases it. The mutex is not
// recursive: code running under a guard must not call a lazy init helper or an Init function, or
// the thread would wait for itself.
struct InitGuard {
    InitGuard() { pthread_mutex_lock(&g_init_mu); }
    ~InitGuard() { pthread_mutex_unlock(&g_init_mu); }
    InitGuard(const InitGuard &) = delete;
    InitGuard &operator=(const InitGuard &) = delete;
};

// The state word is read without the init mutex by lock calls, so it is
// accessed atomically.
bool inited(const uint32_t *state) { return __atomic_load_n(state, __ATOMIC_ACQUIRE) == CAM_OS_INIT_MAGIC; }
// Must come last in an initialisation. The release store pairs with the acquire load in inited, so
// a thread that sees the magic value also sees the finished POSIX object. Storage must not hold
// that value by chance before its first use; zeroing it is the usual way.
void set_inited(uint32_t *state) { __atomic_store_n(state, CAM_OS_INIT_MAGIC, __ATOMIC_RELEASE); }
// Lets the same storage be initialised again after its object has been destroyed.
void clear_inited(uint32_t *state) { __atomic_store_n(state, 0u, __ATOMIC_RELEASE); }

// Deadline on the monotonic clock, ms from now.
timespec deadline_after(uint32_t ms, bool *clock_ok) {
    // Zeroed so that a failed clock read still leaves defined values. The callers only report that
    // failure and go on with a deadline close to the clock's zero, which has normally passed.
    timespec ts{};
    *clock_ok = clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
    // Whole seconds and the remainder are added separately, with a carry of at most one second.
    // With ms 2700 and tv_nsec 500000000, ns is 1200000000, so tv_sec grows by 2 + 1 and tv_nsec
    // becomes 200000000.
    uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + static_cast<uint64_t>(ms % 1000u) * 1000000ull;
    ts.tv_sec += static_cast<time_t>(ms / 1000u) + static_cast<time_t>(ns / 1000000000ull);
    // Must stay below 1000000000, or the timed waits reject the deadline as invalid.
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    return ts;
}

// Makes statically zeroed mutexes usable without an Init call. Once initialised, a lock costs one
// atomic load here and does not touch the global mutex. On failure the state word stays unset, so
// the next call tries again.
bool mutex_lazy_init(CamOsMutex *m) {
    if (inited(&m->nInited)) return true;
    InitGuard g;
    // Another thread may have finished the job while this one waited for the guard. Initialising
    // again would wipe a mutex that is perhaps already held.
    if (inited(&m->nInited)) return true;
    if (pthread_mutex_init(&m->tMutex, nullptr) != 0) return false;
    set_inited(&m->nInited);
    return true;
}

// Same two-step check as mutex_lazy_init. Only the Down calls use it, since releasing a lock that
// was never initialised makes no sense.
bool rwsem_lazy_init(CamOsRwsem *s) {
    if (inited(&s->nInited)) return true;
    InitGuard g;
    if (inited(&s->nInited)) return true;
    if (pthread_rwlock_init(&s->tRwsem, nullptr) != 0) return false;
    set_inited(&s->nInited);
    return true;
}

// Same two-step check again, with the same attributes as CamOsSpinInit, so both routes give an
// identical lock.
bool spin_lazy_init(CamOsSpinlock *s) {
    if (inited(&s->nInited)) return true;
    InitGuard g;
    if (inited(&s->nInited)) return true;
    if (pthread_spin_init(&s->tLock, PTHREAD_PROCESS_PRIVATE) != 0) return false;
    set_inited(&s->nInited);
    return true;
}

}  // namespace

// ---- Mutex -----------------------------------------------------------------

extern "C" int CamOsMutexInit(CamOsMutex *m) {
    if (!m) return CAM_OS_PARAM_ERR;
    // Covers both the check and the initialisation, so this call cannot race with another Init or
    // with the lazy path of a lock call. If a lock call came first, the object is already
    // initialised and this call fails without disturbing it.
    InitGuard g;
    if (inited(&m->nInited)) {
        CAM_OS_MSG("already inited");
        return CAM_OS_FAIL;
    }
    if (pthread_mutex_init(&m->tMutex, nullptr) != 0) {
        CAM_OS_MSG("init fail");
        return CAM_OS_FAIL;
    }
    set_inited(&m->nInited);
    return CAM_OS_OK;
}

// The mutex must be unlocked and no thread may still be using it. A later lock call on the same
// storage quietly creates a fresh mutex.
extern "C" int CamOsMutexDestroy(CamOsMutex *m) {
    if (!m) return CAM_OS_PARAM_ERR;
    if (!inited(&m->nInited)) {
        CAM_OS_MSG("not inited");
        return CAM_OS_FAIL;
    }
    pthread_mutex_destroy(&m->tMutex);
    clear_inited(&m->nInited);
    return CAM_OS_OK;
}

// The mutex has default attributes and is not recursive, so a thread must not lock it twice. The
// lock is attempted only if initialisation succeeded.
extern "C" int CamOsMutexLock(CamOsMutex *m) {
    if (!m) return CAM_OS_PARAM_ERR;
    if (!mutex_lazy_init(m) || pthread_mutex_lock(&m->tMutex) != 0) {
        CAM_OS_MSG("lock fail");
        return CAM_OS_FAIL;
    }
    return CAM_OS_OK;
}

extern "C" int CamOsMutexTryLock(CamOsMutex *m) {
    if (!m) return CAM_OS_PARAM_ERR;
    if (!mutex_lazy_init(m)) {
        CAM_OS_MSG("lock fail");
        return CAM_OS_FAIL;
    }
    // The pthread calls return their error code directly and do not report through errno, unlike
    // the semaphore calls below. A held mutex is an expected outcome and gets its own code without
    // a message.
    int r = pthread_mutex_trylock(&m->tMutex);
    if (r == 0) return CAM_OS_OK;
    if (r == EBUSY) return CAM_OS_RESOURCE_BUSY;
    CAM_OS_MSG("lock fail");
    return CAM_OS_FAIL;
}

// Must be called by the thread that holds the mutex.
extern "C" int CamOsMutexUnlock(CamOsMutex *m) {
    if (!m) return CAM_OS_PARAM_ERR;
    if (!mutex_lazy_init(m) || pthread_mutex_unlock(&m->tMutex) != 0) {
        CAM_OS_MSG("unlock fail");
        return CAM_OS_FAIL;
    }
    return CAM_OS_OK;
}

// ---- Counting semaphore ------------------------------------------------------

extern "C" int CamOsTsemInit(CamOsTsem *s, uint32_t count) {
    if (!s) return CAM_OS_PARAM_ERR;
    // Semaphores have no lazy path, because only this call knows the starting count. The other
    // semaphore calls therefore refuse an uninitialised object.
    InitGuard g;
    if (inited(&s->nInited)) {
        CAM_OS_MSG("already inited");
        return CAM_OS_FAIL;
    }
    // The 1 lets processes share the semaphore when it lies in shared memory. The init mutex
    // orders only the threads of one process, so a shared semaphore should be initialised by one
    // process alone. A count above the system's maximum fails here.
    if (sem_init(&s->tSem, 1, count) != 0) {
        CAM_OS_MSG("init fail");
        CamOsPrintf("err: %d\n", errno);
        return CAM_OS_FAIL;
    }
    set_inited(&s->nInited);
    return CAM_OS_OK;
}

// No thread may be waiting on the semaphore. The state word is cleared even if sem_destroy fails,
// so the object needs a new Init either way.
extern "C" int CamOsTsemDeinit(CamOsTsem *s) {
    if (!s) return CAM_OS_PARAM_ERR;
    if (!inited(&s->nInited)) {
        CAM_OS_MSG("not inited");
        return CAM_OS_FAIL;
    }
    int r = sem_destroy(&s->tSem);
    clear_inited(&s->nInited);
    return r == 0 ? CAM_OS_OK : CAM_OS_FAIL;
}

// A semaphore has no owner, so any thread may raise it, not just the one that took it down.
extern "C" void CamOsTsemUp(CamOsTsem *s) {
    if (!s) return;
    if (!inited(&s->nInited)) {
        CAM_OS_MSG("not inited");
        return;
    }
    sem_post(&s->tSem);
}

extern "C" void CamOsTsemDown(CamOsTsem *s) {
    if (!s) return;
    if (!inited(&s->nInited)) {
        CAM_OS_MSG("not inited");
        return;
    }
    // A signal handler can end sem_wait early without taking a count. Retrying keeps the caller
    // from going on as if it had one.
    while (sem_wait(&s->tSem) != 0 && errno == EINTR) {
    }
}

extern "C" int CamOsTsemDownInterruptible(CamOsTsem *s) {
    if (!s) return CAM_OS_PARAM_ERR;
    if (!inited(&s->nInited)) {
        CAM_OS_MSG("not inited");
        return CAM_OS_FAIL;
    }
    sem_wait(&s->tSem);
    return CAM_OS_OK;
}

// With ms 0 this still takes a count that is available at once, and otherwise times out.
extern "C" int CamOsTsemTimedDown(CamOsTsem *s, uint32_t ms) {
    if (!s) return CAM_OS_PARAM_ERR;
    if (!inited(&s->nInited)) {
        CAM_OS_MSG("not inited");
        return CAM_OS_FAIL;
    }
    bool clock_ok;
    // The deadline is absolute and computed once, so retries after a signal do not lengthen the
    // wait: with 500 ms and an interruption after 200, about 300 remain.
    timespec dl = deadline_after(ms, &clock_ok);
    if (!clock_ok) CAM_OS_MSG("clock_gettime fail");
    // The deadline is on the monotonic clock, so the wait must measure that
    // clock too (sem_timedwait would read it as wall-clock time, a moment
    // long past, and return at once).
    int r;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
    while ((r = sem_clockwait(&s->tSem, CLOCK_MONOTONIC, &dl)) != 0 && errno == EINTR) {
    }
#else
    // Without a monotonic semaphore wait the deadline is taken on the wall
    // clock, which sem_timedwait measures.
    timespec wall{};
    // On this path a change of the system time during the wait shortens or lengthens it.
    clock_gettime(CLOCK_REALTIME, &wall);
    // Same carry as in deadline_after: 250 ms from a tv_nsec of 900000000 gives 1150000000, so one
    // second is carried and 150000000 is left.
    uint64_t ns = static_cast<uint64_t>(wall.tv_nsec) + static_cast<uint64_t>(ms % 1000u) * 1000000ull;
    wall.tv_sec += static_cast<time_t>(ms / 1000u) + static_cast<time_t>(ns / 1000000000ull);
    wall.tv_nsec = static_cast<long>(ns % 1000000000ull);
    (void)dl;
    while ((r = sem_timedwait(&s->tSem, &wall)) != 0 && errno == EINTR) {
    }
#endif
    if (r == 0) return CAM_OS_OK;
    // The semaphore calls return -1 and put the reason in errno, so it is checked before anything
    // else can change it.
    if (errno == ETIMEDOUT) return CAM_OS_TIMEOUT;
    CAM_OS_MSG("down fail");
    return CAM_OS_FAIL;
}

extern "C" int CamOsTsemTryDown(CamOsTsem *s) {
    if (!s) return CAM_OS_PARAM_ERR;
    if (!inited(&s->nInited)) {
        CAM_OS_MSG("not inited");
        return CAM_OS_FAIL;
    }
    if (sem_trywait(&s->tSem) == 0) return CAM_OS_OK;
    // sem_trywait reports a zero count as EAGAIN, where the pthread try calls use EBUSY; both
    // become CAM_OS_RESOURCE_BUSY.
    if (errno == EAGAIN) return CAM_OS_RESOURCE_BUSY;
    CAM_OS_MSG("down fail");
    return CAM_OS_FAIL;
}

// ---- Read-write semaphore ------------------------------------------------------
// Taking an uninitialised one initialises it first, as mutexes do: going on
// without the lock would let readers and writers run together.

extern "C" int CamOsRwsemInit(CamOsRwsem *s) {
    if (!s) return CAM_OS_PARAM_ERR;
    // Taken for the same reason as in CamOsMutexInit: a Down call may be initialising this object
    // at the same moment.
    InitGuard g;
    if (inited(&s->nInited)) {
        CAM_OS_MSG("already inited");
        return CAM_OS_FAIL;
    }
    if (pthread_rwlock_init(&s->tRwsem, nullptr) != 0) {
        CAM_OS_MSG("init fail");
        CamOsPrintf("err: %d\n", errno);
        return CAM_OS_FAIL;
    }
    set_inited(&s->nInited);
    return CAM_OS_OK;
}

// No thread may hold or wait for the lock. Afterwards a Down call would initialise the object
// anew, while an Up call reports it as not initialised.
extern "C" int CamOsRwsemDeinit(CamOsRwsem *s) {
    if (!s) return CAM_OS_PARAM_ERR;
    if (!inited(&s->nInited)) {
        CAM_OS_MSG("not inited");
        return CAM_OS_FAIL;
    }
    int r = pthread_rwlock_destroy(&s->tRwsem);
    clear_inited(&s->nInited);
    return r == 0 ? CAM_OS_OK : CAM_OS_FAIL;
}

// The caller must hold the lock for reading. There is no lazy init here, as an uninitialised lock
// cannot be held.
extern "C" void CamOsRwsemUpRead(CamOsRwsem *s) {
    if (!s) return;
    if (!inited(&s->nInited)) {
        CAM_OS_MSG("not inited");
        return;
    }
    pthread_rwlock_unlock(&s->tRwsem);
}

// Makes the same POSIX call as CamOsRwsemUpRead, because the lock itself knows which way it is
// held. The separate names only show the caller's intent.
extern "C" void CamOsRwsemUpWrite(CamOsRwsem *s) {
    if (!s) return;
    if (!inited(&s->nInited)) {
        CAM_OS_MSG("not inited");
        return;
    }
    pthread_rwlock_unlock(&s->tRwsem);
}

// Several readers can hold the lock together; a writer holding it makes this call block.
extern "C" void CamOsRwsemDownRead(CamOsRwsem *s) {
    if (!s) return;
    if (!rwsem_lazy_init(s)) {
        CAM_OS_MSG("init fail");
        return;
    }
    pthread_rwlock_rdlock(&s->tRwsem);
}

// Waits until no reader or writer is left. A thread that already holds the lock for reading must
// release it first, or it would be waiting for itself.
extern "C" void CamOsRwsemDownWrite(CamOsRwsem *s) {
    if (!s) return;
    if (!rwsem_lazy_init(s)) {
        CAM_OS_MSG("init fail");
        return;
    }
    pthread_rwlock_wrlock(&s->tRwsem);
}

extern "C" int CamOsRwsemTryDownRead(CamOsRwsem *s) {
    if (!s) return CAM_OS_PARAM_ERR;
    if (!rwsem_lazy_init(s)) {
        CAM_OS_MSG("init fail");
        return CAM_OS_FAIL;
    }
    int r = pthread_rwlock_tryrdlock(&s->tRwsem);
    if (r == 0) return CAM_OS_OK;
    // Busy here means that a writer is in the way; other readers holding the lock do not by
    // themselves cause it. Other errors, such as too many read locks, are reported as a failure.
    if (r == EBUSY) return CAM_OS_RESOURCE_BUSY;
    CAM_OS_MSG("lock fail");
    return CAM_OS_FAIL;
}

extern "C" int CamOsRwsemTryDownWrite(CamOsRwsem *s) {
    if (!s) return CAM_OS_PARAM_ERR;
    if (!rwsem_lazy_init(s)) {
        CAM_OS_MSG("init fail");
        return CAM_OS_FAIL;
    }
    int r = pthread_rwlock_trywrlock(&s->tRwsem);
    if (r == 0) return CAM_OS_OK;
    // Any holder makes this busy, a reader as much as a writer.
    if (r == EBUSY) return CAM_OS_RESOURCE_BUSY;
    CAM_OS_MSG("lock fail");
    return CAM_OS_FAIL;
}

// ---- Condition ----------------------------------------------------------------
// A condition carries its own mutex. Wait waits once, with no predicate: a
// signal given while nobody waits is lost, as with a kernel wait queue.

extern "C" int CamOsTcondInit(CamOsTcond *c) {
    if (!c) return CAM_OS_PARAM_ERR;
    // Conditions have no lazy path either: every other call on an uninitialised one only reports
    // it.
    InitGuard g;
    if (inited(&c->nInited)) {
        CAM_OS_MSG("already inited");
        return CAM_OS_FAIL;
    }
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0) {
        CAM_OS_MSG("pthread_condattr_init fail");
        return CAM_OS_FAIL;
    }
    // CamOsTcondTimedWait builds its deadline on this clock. With the default wall clock, that
    // deadline would look long past and the wait would end at once.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    if (pthread_mutex_init(&c->tMutex, nullptr) != 0) {
        CAM_OS_MSG("pthread_mutex_init fail");
        // From here on each failure undoes what was built before it, so a failed Init leaves
        // nothing behind and can be repeated.
        pthread_condattr_destroy(&ca);
        return CAM_OS_FAIL;
    }
    if (pthread_cond_init(&c->tCond, &ca) != 0) {
        // Without its condition the object stays uninitialised, so no later
        // wait uses an invalid condition.
        CAM_OS_MSG("pthread_cond_init fail");
        pthread_mutex_destroy(&c->tMutex);
        pthread_condattr_destroy(&ca);
        return CAM_OS_FAIL;
    }
    // The attributes are only read while the condition is created; destroying them does not affect
    // it.
    pthread_condattr_destroy(&ca);
    set_inited(&c->nInited);
    return CAM_OS_OK;
}

// No thread may be waiting. The condition goes first, as its waiters are the ones that use the
// mutex.
extern "C" int CamOsTcondDeinit(CamOsTcond *c) {
    if (!c) return CAM_OS_PARAM_ERR;
    if (!inited(&c->nInited)) {
        CAM_OS_MSG("not inited");
        return CAM_OS_FAIL;
    }
    pthread_cond_destroy(&c->tCond);
    pthread_mutex_destroy(&c->tMutex);
    clear_inited(&c->nInited);
    return CAM_OS_OK;
}

// Wakes at least one thread, if any is waiting.
extern "C" void CamOsTcondSignal(CamOsTcond *c) {
    if (!c) return;
    if (!inited(&c->nInited)) {
        CAM_OS_MSG("not inited");
        return;
    }
    // Held so that the signal cannot fall between a waiter's locking of this mutex and its going
    // to sleep. A thread still blocked on the mutex is not yet waiting and misses the signal.
    pthread_mutex_lock(&c->tMutex);
    pthread_cond_signal(&c->tCond);
    pthread_mutex_unlock(&c->tMutex);
}

// Wakes every thread waiting at this moment; threads that begin waiting later need a new signal.
extern "C" void CamOsTcondSignalAll(CamOsTcond *c) {
    if (!c) return;
    if (!inited(&c->nInited)) {
        CAM_OS_MSG("not inited");
        return;
    }
    pthread_mutex_lock(&c->tMutex);
    pthread_cond_broadcast(&c->tCond);
    pthread_mutex_unlock(&c->tMutex);
}

extern "C" void CamOsTcondWait(CamOsTcond *c) {
    if (!c) return;
    if (!inited(&c->nInited)) {
        CAM_OS_MSG("not inited");
        return;
    }
    pthread_mutex_lock(&c->tMutex);
    // Gives up the mutex while asleep and holds it again on return, which is what lets a signaller
    // in. POSIX allows wakeups without a signal, so callers must check their own state after
    // returning.
    pthread_cond_wait(&c->tCond, &c->tMutex);
    pthread_mutex_unlock(&c->tMutex);
}

// Goes through CamOsTcondWait, which returns nothing, so each non-null condition yields CAM_OS_OK.
extern "C" int CamOsTcondWaitInterruptible(CamOsTcond *c) {
    if (!c) return CAM_OS_PARAM_ERR;
    CamOsTcondWait(c);
    return CAM_OS_OK;
}

extern "C" int CamOsTcondTimedWait(CamOsTcond *c, uint32_t ms) {
    if (!c) return CAM_OS_PARAM_ERR;
    if (!inited(&c->nInited)) {
        CAM_OS_MSG("not inited");
        return CAM_OS_FAIL;
    }
    bool clock_ok;
    timespec dl = deadline_after(ms, &clock_ok);
    if (!clock_ok) CAM_OS_MSG("clock_gettime fail");
    pthread_mutex_lock(&c->tMutex);
    // Returns the error code directly and not through errno. A wakeup without a signal also gives
    // 0, so CAM_OS_OK does not prove that a signal was sent.
    int r = pthread_cond_timedwait(&c->tCond, &c->tMutex, &dl);
    pthread_mutex_unlock(&c->tMutex);
    if (r == 0) return CAM_OS_OK;
    if (r == ETIMEDOUT) return CAM_OS_TIMEOUT;
    CAM_OS_MSG("pthread_cond_timedwait fail");
    return CAM_OS_FAIL;
}

extern "C" int CamOsTcondTimedWaitInterruptible(CamOsTcond *c, uint32_t ms) {
    if (!c) return CAM_OS_PARAM_ERR;
    return CamOsTcondTimedWait(c, ms);
}

// Never looks at the condition. The failure code says that the question cannot be answered, not
// that nobody is waiting.
extern "C" int CamOsTcondWaitActive(CamOsTcond *) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}

// ---- Spin lock ---------------------------------------------------------------

extern "C" int CamOsSpinInit(CamOsSpinlock *s) {
    if (!s) return CAM_OS_PARAM_ERR;
    InitGuard g;
    if (inited(&s->nInited)) {
        CAM_OS_MSG("already inited");
        return CAM_OS_FAIL;
    }
    // Process-private: only threads of this process may use the lock, even if its storage is
    // shared.
    if (pthread_spin_init(&s->tLock, PTHREAD_PROCESS_PRIVATE) != 0) {
        CAM_OS_MSG("init fail");
        return CAM_OS_FAIL;
    }
    set_inited(&s->nInited);
    return CAM_OS_OK;
}

// Waiters burn processor time instead of sleeping, so hold the lock only for short stretches that
// do not block. A thread must not take it twice.
extern "C" int CamOsSpinLock(CamOsSpinlock *s) {
    if (!s) return CAM_OS_PARAM_ERR;
    if (!spin_lazy_init(s) || pthread_spin_lock(&s->tLock) != 0) {
        CAM_OS_MSG("lock fail");
        return CAM_OS_FAIL;
    }
    return CAM_OS_OK;
}

// Must be called by the thread that holds the lock.
extern "C" int CamOsSpinUnlock(CamOsSpinlock *s) {
    if (!s) return CAM_OS_PARAM_ERR;
    if (!spin_lazy_init(s) || pthread_spin_unlock(&s->tLock) != 0) {
        CAM_OS_MSG("unlock fail");
        return CAM_OS_FAIL;
    }
    return CAM_OS_OK;
}

// Takes no lock at all. A caller that ignores the result would enter its critical section
// unprotected.
extern "C" int CamOsSpinLockIrqSave(CamOsSpinlock *) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}

extern "C" int CamOsSpinUnlockIrqRestore(CamOsSpinlock *) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}

// ---- Atomics -------------------------------------------------------------------

namespace {

// The counter is stored unsigned but handed out signed, so 0xFFFFFFFF reads as -1. Going through
// these conversions keeps the two views consistent in all the operations below.
int32_t as_s32(uint32_t v) { return static_cast<int32_t>(v); }
uint32_t as_u32(int32_t v) { return static_cast<uint32_t>(v); }
uint32_t *cell(CamOsAtomic *a) { return &a->nCounter; }

}  // namespace

// Returns 0 from the function that uses it, so it fits only functions with an integer result. As a
// macro it makes the message name that function and its caller's return address. The result 0 can
// also be a genuine counter value.
#define CAM_OS_NULL_ATOMIC(a)                  \
    do {                                       \
        if (!(a)) {                            \
            CAM_OS_MSG("null atomic handle");  \
            return 0;                          \
        }                                      \
    } while (0)

// Null gives 0 without a message, as in the other arithmetic and test calls; only the bitwise
// group further down reports it.
extern "C" int32_t CamOsAtomicRead(CamOsAtomic *a) {
    return a ? as_s32(__atomic_load_n(cell(a), __ATOMIC_SEQ_CST)) : 0;
}
extern "C" void CamOsAtomicSet(CamOsAtomic *a, int32_t v) {
    if (a) __atomic_store_n(cell(a), as_u32(v), __ATOMIC_SEQ_CST);
}
// Returns the value after the addition: 5 plus 3 gives 8. Overflow wraps round, so 2147483647 plus
// 1 gives -2147483648.
extern "C" int32_t CamOsAtomicAddReturn(CamOsAtomic *a, int32_t v) {
    return a ? as_s32(__atomic_add_fetch(cell(a), as_u32(v), __ATOMIC_SEQ_CST)) : 0;
}
extern "C" int32_t CamOsAtomicSubReturn(CamOsAtomic *a, int32_t v) {
    return a ? as_s32(__atomic_sub_fetch(cell(a), as_u32(v), __ATOMIC_SEQ_CST)) : 0;
}
// Gives 1 only when the result is exactly zero: 3 minus 3 gives 1, while 3 minus 4 leaves -1 and
// gives 0.
extern "C" int32_t CamOsAtomicSubAndTest(CamOsAtomic *a, int32_t v) {
    return a ? (__atomic_sub_fetch(cell(a), as_u32(v), __ATOMIC_SEQ_CST) == 0) : 0;
}
extern "C" int32_t CamOsAtomicIncReturn(CamOsAtomic *a) { return CamOsAtomicAddReturn(a, 1); }
extern "C" int32_t CamOsAtomicDecReturn(CamOsAtomic *a) { return CamOsAtomicSubReturn(a, 1); }
// Reaches zero only from -1, so a counter that starts at 0 does not give 1 on its first increment.
extern "C" int32_t CamOsAtomicIncAndTest(CamOsAtomic *a) {
    return a ? (__atomic_add_fetch(cell(a), 1u, __ATOMIC_SEQ_CST) == 0) : 0;
}
// When threads drop references from a positive count, only the one that takes it from 1 to 0 sees
// 1, so the cleanup can hang on this result.
extern "C" int32_t CamOsAtomicDecAndTest(CamOsAtomic *a) { return CamOsAtomicSubAndTest(a, 1); }
// Tests the sign of the new value: 2 plus -5 leaves -3 and gives 1. The sum wraps before the test.
extern "C" int32_t CamOsAtomicAddNegative(CamOsAtomic *a, int32_t v) {
    return a ? (as_s32(__atomic_add_fetch(cell(a), as_u32(v), __ATOMIC_SEQ_CST)) < 0) : 0;
}
extern "C" int32_t CamOsAtomicCompareAndSwap(CamOsAtomic *a, int32_t expected, int32_t desired) {
    if (!a) return 0;
    uint32_t e = as_u32(expected);
    // The false asks for the strong form, which does not fail when the values match, so callers
    // need no retry loop for that. On a mismatch the current value lands in the local e and is not
    // handed back; the caller sees only 0.
    return __atomic_compare_exchange_n(cell(a), &e, as_u32(desired), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}
// In this group the names ending in Fetch return the new value and those with Fetch in front
// return the old one. With 12 stored and v 10, this stores and returns 8.
extern "C" int32_t CamOsAtomicAndFetch(CamOsAtomic *a, int32_t v) {
    CAM_OS_NULL_ATOMIC(a);
    return as_s32(__atomic_and_fetch(cell(a), as_u32(v), __ATOMIC_SEQ_CST));
}
// Stores the same 8 but returns the former 12, which shows the caller which bits it cleared.
extern "C" int32_t CamOsAtomicFetchAnd(CamOsAtomic *a, int32_t v) {
    CAM_OS_NULL_ATOMIC(a);
    return as_s32(__atomic_fetch_and(cell(a), as_u32(v), __ATOMIC_SEQ_CST));
}
// Inverts the result of the AND, not v: 12 and 10 give 8, which is stored and returned as -9.
extern "C" int32_t CamOsAtomicNandFetch(CamOsAtomic *a, int32_t v) {
    CAM_OS_NULL_ATOMIC(a);
    return as_s32(__atomic_nand_fetch(cell(a), as_u32(v), __ATOMIC_SEQ_CST));
}
extern "C" int32_t CamOsAtomicFetchNand(CamOsAtomic *a, int32_t v) {
    CAM_OS_NULL_ATOMIC(a);
    return as_s32(__atomic_fetch_nand(cell(a), as_u32(v), __ATOMIC_SEQ_CST));
}
// Sets the bits of v: 12 with 10 gives 14.
extern "C" int32_t CamOsAtomicOrFetch(CamOsAtomic *a, int32_t v) {
    CAM_OS_NULL_ATOMIC(a);
    return as_s32(__atomic_or_fetch(cell(a), as_u32(v), __ATOMIC_SEQ_CST));
}
// The old value tells whether a bit was already set, so of several threads setting one flag only
// the first finds it clear.
extern "C" int32_t CamOsAtomicFetchOr(CamOsAtomic *a, int32_t v) {
    CAM_OS_NULL_ATOMIC(a);
    return as_s32(__atomic_fetch_or(cell(a), as_u32(v), __ATOMIC_SEQ_CST));
}
// Flips the bits of v: 12 with 10 gives 6, and a second call with 10 brings back 12.
extern "C" int32_t CamOsAtomicXorFetch(CamOsAtomic *a, int32_t v) {
    CAM_OS_NULL_ATOMIC(a);
    return as_s32(__atomic_xor_fetch(cell(a), as_u32(v), __ATOMIC_SEQ_CST));
}
extern "C" int32_t CamOsAtomicFetchXor(CamOsAtomic *a, int32_t v) {
    CAM_OS_NULL_ATOMIC(a);
    return as_s32(__atomic_fetch_xor(cell(a), as_u32(v), __ATOMIC_SEQ_CST));
}
