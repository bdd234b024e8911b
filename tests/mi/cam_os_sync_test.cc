// The OS wrapper's threads, locks and atomics, with several threads at once
// (this test also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cam_os_internal.h"
#include "cam_os_wrapper.h"

namespace {

using Clock = std::chrono::steady_clock;

// Checks the wrapper's mutex, semaphores, condition, spin lock, atomics and threads by using each
// from several threads and then probing its error codes. The lock tests raise a plain counter
// under the lock, so a lost update shows as a wrong total. Timed waits are measured with this
// helper on a steady clock, which changes to the system time do not move. The thread tests pass a
// small struct to the new thread, let it fill in results, and read them after a handshake or a
// join. Across the tests -2 answers a bad argument, -4 a timeout and -5 a lock that is busy.
int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(CamOsSync, LazyMutexCountsExactlyUnderContention) {
    CamOsMutex m{};  // zeroed: initialised by the first lock, from any thread
    // A plain int on purpose: only the mutex keeps the increments apart. Four threads with 5000
    // rounds each must give exactly 20000.
    int counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                // A failed ASSERT inside the lambda leaves only this thread's function, not the
                // test.
                ASSERT_EQ(0, CamOsMutexLock(&m));
                ++counter;
                ASSERT_EQ(0, CamOsMutexUnlock(&m));
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(20000, counter);
    testing::internal::CaptureStderr();
    // The first lock already initialised the mutex, so an explicit Init now is refused.
    EXPECT_EQ(-1, CamOsMutexInit(&m));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("CamOsMutexInit already inited, LR:0x"));
    EXPECT_EQ(0, CamOsMutexLock(&m));
    // The attempt is made from another thread, because the question is whether someone other than
    // the holder is kept out.
    std::thread([&] { EXPECT_EQ(-5, CamOsMutexTryLock(&m)); }).join();
    EXPECT_EQ(0, CamOsMutexUnlock(&m));
    EXPECT_EQ(0, CamOsMutexTryLock(&m));
    EXPECT_EQ(0, CamOsMutexUnlock(&m));
    EXPECT_EQ(0, CamOsMutexDestroy(&m));
    testing::internal::CaptureStderr();
    // Destroy returns the mutex to its uninitialised state, so a second Destroy is an error.
    EXPECT_EQ(-1, CamOsMutexDestroy(&m));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("CamOsMutexDestroy not inited, LR:0x"));
    EXPECT_EQ(-2, CamOsMutexLock(nullptr));
}

TEST(CamOsSync, CountingSemaphore) {
    CamOsTsem s{};
    ASSERT_EQ(0, CamOsTsemInit(&s, 0));
    EXPECT_EQ(-5, CamOsTsemTryDown(&s));
    // 0 ms on an empty semaphore: at once.
    auto t0 = Clock::now();
    EXPECT_EQ(-4, CamOsTsemTimedDown(&s, 0));
    // A loose upper bound: it only has to tell an immediate return from a real wait, even on a
    // loaded machine.
    EXPECT_LT(ms_since(t0), 500);
    // A real wait: no earlier than asked, and not forever.
    t0 = Clock::now();
    EXPECT_EQ(-4, CamOsTsemTimedDown(&s, 60));
    int64_t waited = ms_since(t0);
    // ms_since drops fractions, so a wait that ended even slightly before 60 ms would read as 59
    // and fail.
    EXPECT_GE(waited, 60);
    EXPECT_LT(waited, 2000);
    // Posted by another thread while waiting.
    std::thread poster([&] {
        // The delay gives the main thread time to start waiting. If the post comes first, the
        // count keeps it and the timed down still succeeds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        CamOsTsemUp(&s);
    });
    EXPECT_EQ(0, CamOsTsemTimedDown(&s, 5000));
    poster.join();
    // Producer and consumer.
    std::thread producer([&] {
        // 1000 posts are matched by 1000 downs, in any interleaving. The TryDown after the join
        // then has to find the count at 0, neither lost nor left over.
        for (int i = 0; i < 1000; ++i) CamOsTsemUp(&s);
    });
    for (int i = 0; i < 1000; ++i) CamOsTsemDown(&s);
    producer.join();
    EXPECT_EQ(-5, CamOsTsemTryDown(&s));
    CamOsTsemUp(&s);
    EXPECT_EQ(0, CamOsTsemTryDown(&s));
    // The comma expression posts first and then yields the pointer, so the count is 1 when the
    // down is called and it cannot block.
    EXPECT_EQ(0, CamOsTsemDownInterruptible((CamOsTsemUp(&s), &s)));
    EXPECT_EQ(0, CamOsTsemDeinit(&s));
    testing::internal::CaptureStderr();
    // After Deinit a timed down returns -1 at once; it neither waits nor initialises the semaphore
    // again.
    EXPECT_EQ(-1, CamOsTsemTimedDown(&s, 10));
    EXPECT_EQ(-1, CamOsTsemDeinit(&s));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("CamOsTsemTimedDown not inited, LR:0x"));
    EXPECT_EQ(-2, CamOsTsemTimedDown(nullptr, 10));
}

TEST(CamOsSync, ReadWriteSemaphore) {
    CamOsRwsem s{};
    ASSERT_EQ(0, CamOsRwsemInit(&s));
    // While this thread holds a read lock, another thread must be denied the write lock but may
    // share the read lock.
    CamOsRwsemDownRead(&s);
    std::thread([&] {
        EXPECT_EQ(-5, CamOsRwsemTryDownWrite(&s));
        EXPECT_EQ(0, CamOsRwsemTryDownRead(&s));
        CamOsRwsemUpRead(&s);
    }).join();
    CamOsRwsemUpRead(&s);
    // Writers exclude each other and readers.
    int value = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // The increment of a plain int is covered by the write lock alone, so 3 threads
                // with 2000 rounds each must reach 6000.
                CamOsRwsemDownWrite(&s);
                ++value;
                CamOsRwsemUpWrite(&s);
                CamOsRwsemDownRead(&s);
                // The volatile copy keeps the compiler from dropping the read. A reader that
                // overlapped a writer would then be visible to ThreadSanitizer.
                volatile int seen = value;
                (void)seen;
                CamOsRwsemUpRead(&s);
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(6000, value);
    EXPECT_EQ(0, CamOsRwsemDeinit(&s));
    // Taken before Init: initialised on the spot, so the lock still holds.
    CamOsRwsem lazy{};
    CamOsRwsemDownWrite(&lazy);
    std::thread([&] { EXPECT_EQ(-5, CamOsRwsemTryDownRead(&lazy)); }).join();
    // Unlocked here by the thread that took it; Deinit follows only when nobody holds the lock.
    CamOsRwsemUpWrite(&lazy);
    EXPECT_EQ(0, CamOsRwsemDeinit(&lazy));
}

TEST(CamOsSync, ConditionAndTimedWait) {
    CamOsTcond c{};
    ASSERT_EQ(0, CamOsTcondInit(&c));
    auto t0 = Clock::now();
    // Nobody signals, so the wait has to run its full time and report -4.
    EXPECT_EQ(-4, CamOsTcondTimedWait(&c, 50));
    int64_t waited = ms_since(t0);
    EXPECT_GE(waited, 50);
    EXPECT_LT(waited, 2000);
    std::atomic<bool> waiting{false};
    // 99 is neither success nor timeout, so it can mark that the wait has not returned yet.
    std::atomic<int> result{99};
    std::thread waiter([&] {
        // Set just before the wait, so it tells that the thread is running but not that it is
        // already waiting. That is why the main thread signals repeatedly.
        waiting = true;
        result = CamOsTcondTimedWait(&c, 10000);
    });
    while (!waiting) std::this_thread::yield();
    // Signal until the waiter has taken it (a signal before its wait is lost).
    for (int i = 0; i < 1000 && result == 99; ++i) {
        CamOsTcondSignalAll(&c);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waiter.join();
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(0, CamOsTcondDeinit(&c));
    testing::internal::CaptureStderr();
    // This variant is not supported here, so it returns -1 whatever the state of the condition.
    EXPECT_EQ(-1, CamOsTcondWaitActive(&c));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("CamOsTcondWaitActive not support in LINUX USER, LR:0x"));
    EXPECT_EQ(-2, CamOsTcondTimedWait(nullptr, 1));
}

TEST(CamOsSync, SpinLock) {
    // Zeroed and never initialised by hand: the first lock does it, and the later Init is
    // therefore refused.
    CamOsSpinlock s{};
    int counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                CamOsSpinLock(&s);
                ++counter;
                CamOsSpinUnlock(&s);
            }
        });
    for (auto &t : ts) t.join();
    // 4 threads with 2000 rounds each, on a counter that only the spin lock guards.
    EXPECT_EQ(8000, counter);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, CamOsSpinInit(&s));
    EXPECT_EQ(-1, CamOsSpinLockIrqSave(&s));
    testing::internal::GetCapturedStderr();
}

TEST(CamOsSync, AtomicsAgainstStdAtomic) {
    // Each row runs a wrapper function and a std::atomic counterpart from the same start value.
    // The reference also reports the value left behind, because the FetchX functions return the
    // old value and the return alone would not show the update.
    struct Row {
        const char *name;
        int32_t start, arg;
        int32_t (*op)(CamOsAtomic *, int32_t);
        int32_t (*ref)(std::atomic<int32_t> &, int32_t, int32_t *after);
    };
    // The reference builds NAND from a load and a store, which is enough because it runs on a
    // single thread. For 0x0FF0 and 0x00FF the common bits are 0x00F0, so 0xFFFFFF0F is stored and
    // 0x0FF0 returned.
    auto fetch_nand = [](std::atomic<int32_t> &a, int32_t v, int32_t *after) {
        int32_t old = a.load();
        a.store(~(old & v));
        *after = a.load();
        return old;
    };
    // Some results by hand: SubAndTest takes 7 from 7, reaches 0 and returns 1. AddNegative goes
    // from 1 to -1 and returns 1. AndFetch returns 0x000F, while FetchAnd stores the same value
    // but returns the old 0x0F0F.
    const Row rows[] = {
        {"AddReturn", 5, 3, CamOsAtomicAddReturn, [](std::atomic<int32_t> &a, int32_t v, int32_t *af) { return *af = a += v; }},
        {"SubReturn", 5, 7, CamOsAtomicSubReturn, [](std::atomic<int32_t> &a, int32_t v, int32_t *af) { return *af = a -= v; }},
        {"SubAndTest", 7, 7, CamOsAtomicSubAndTest, [](std::atomic<int32_t> &a, int32_t v, int32_t *af) { return static_cast<int32_t>((*af = a -= v) == 0); }},
        {"AddNegative", 1, -2, CamOsAtomicAddNegative, [](std::atomic<int32_t> &a, int32_t v, int32_t *af) { return static_cast<int32_t>((*af = a += v) < 0); }},
        {"AndFetch", 0x0F0F, 0x00FF, CamOsAtomicAndFetch, [](std::atomic<int32_t> &a, int32_t v, int32_t *af) { return *af = a &= v; }},
        {"FetchAnd", 0x0F0F, 0x00FF, CamOsAtomicFetchAnd, [](std::atomic<int32_t> &a, int32_t v, int32_t *af) { int32_t o = a.fetch_and(v); *af = a; return o; }},
        {"OrFetch", 0x0F00, 0x00F0, CamOsAtomicOrFetch, [](std::atomic<int32_t> &a, int32_t v, int32_t *af) { return *af = a |= v; }},
        {"FetchOr", 0x0F00, 0x00F0, CamOsAtomicFetchOr, [](std::atomic<int32_t> &a, int32_t v, int32_t *af) { int32_t o = a.fetch_or(v); *af = a; return o; }},
        {"XorFetch", 0x0FF0, 0x00FF, CamOsAtomicXorFetch, [](std::atomic<int32_t> &a, int32_t v, int32_t *af) { return *af = a ^= v; }},
        {"FetchXor", 0x0FF0, 0x00FF, CamOsAtomicFetchXor, [](std::atomic<int32_t> &a, int32_t v, int32_t *af) { int32_t o = a.fetch_xor(v); *af = a; return o; }},
        {"NandFetch", 0x0FF0, 0x00FF, CamOsAtomicNandFetch, [](std::atomic<int32_t> &a, int32_t v, int32_t *af) { a.store(~(a.load() & v)); return *af = a.load(); }},
        {"FetchNand", 0x0FF0, 0x00FF, CamOsAtomicFetchNand, +fetch_nand},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        CamOsAtomic a{};
        CamOsAtomicSet(&a, r.start);
        std::atomic<int32_t> ref{r.start};
        int32_t after = 0;
        EXPECT_EQ(r.ref(ref, r.arg, &after), r.op(&a, r.arg));
        // after was filled in by the reference call in the statement above, so this check has to
        // come second.
        EXPECT_EQ(after, CamOsAtomicRead(&a));
    }
    CamOsAtomic a{};
    CamOsAtomicSet(&a, 1);
    EXPECT_EQ(1, CamOsAtomicDecAndTest(&a));
    EXPECT_EQ(0, CamOsAtomicRead(&a));
    // The value is 0, not 5, so nothing is swapped.
    EXPECT_EQ(0, CamOsAtomicCompareAndSwap(&a, 5, 9));
    EXPECT_EQ(0, CamOsAtomicRead(&a));
    // The old value is 0, so a return of 1 shows that the function reports success and not the
    // previous content.
    EXPECT_EQ(1, CamOsAtomicCompareAndSwap(&a, 0, 9));
    EXPECT_EQ(9, CamOsAtomicRead(&a));
    CamOsAtomicSet(&a, -1);
    EXPECT_EQ(1, CamOsAtomicIncAndTest(&a));
    testing::internal::CaptureStderr();
    // A null handle is logged and gives 0, which for these functions is also an ordinary result.
    EXPECT_EQ(0, CamOsAtomicOrFetch(nullptr, 1));
    EXPECT_EQ(0, CamOsAtomicAddReturn(nullptr, 1));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("CamOsAtomicOrFetch null atomic handle, LR:0x"));
    // Many threads at once.
    CamOsAtomic n{};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            // Separate loads and stores would lose counts here; 4 threads with 10000 rounds each
            // must end at 40000.
            for (int i = 0; i < 10000; ++i) CamOsAtomicIncReturn(&n);
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(40000, CamOsAtomicRead(&n));
}

TEST(CamOsThread, PriorityMapping) {
    // Up to 70 the value is a nice level, where lower means more CPU; in the rows from 51 to 70 it
    // is 50 minus the priority, so 60 gives -10. From 71 on it is a round-robin priority, where
    // higher wins. 0 and 50 both give the neutral level 0, and 100 is held at 99.
    struct Row {
        uint32_t priority;
        int policy, value;
    } rows[] = {
        {0, SCHED_OTHER, 0},  {1, SCHED_OTHER, 19},  {25, SCHED_OTHER, 10}, {50, SCHED_OTHER, 0},
        {51, SCHED_OTHER, -1}, {60, SCHED_OTHER, -10}, {70, SCHED_OTHER, -20}, {71, SCHED_RR, 1},
        {80, SCHED_RR, 37},   {94, SCHED_RR, 94},    {95, SCHED_RR, 95},    {99, SCHED_RR, 99},
        {100, SCHED_RR, 99},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.priority);
        cam_os::Sched s{};
        ASSERT_TRUE(cam_os::map_priority(r.priority, s));
        EXPECT_EQ(r.policy, s.policy);
        EXPECT_EQ(r.value, s.value);
    }
    cam_os::Sched s{};
    // 101 is the first priority outside the range and has no mapping.
    EXPECT_FALSE(cam_os::map_priority(101, s));
}

// Thread body that stores its own id through arg, so the atomic must live until the thread is
// joined.
void *record_tid(void *arg) {
    static_cast<std::atomic<uint32_t> *>(arg)->store(CamOsThreadGetID());
    return nullptr;
}

// Two-way handshake: a non-zero tid tells the test that the thread is running, and go tells the
// thread that it may end.
struct NameProbe {
    std::atomic<bool> go{false};
    std::atomic<uint32_t> tid{0};
    char name[16] = {};
};

// Stays alive until go is set, because the thread's entry under /proc disappears when it exits.
void *wait_then_exit(void *arg) {
    auto *p = static_cast<NameProbe *>(arg);
    p->tid = CamOsThreadGetID();
    while (!p->go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
}

TEST(CamOsThread, CreateNameJoinAndPriority) {
    std::atomic<uint32_t> tid{0};
    CamOsThread t = nullptr;
    ASSERT_EQ(0, CamOsThreadCreate(&t, nullptr, record_tid, &tid));
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, CamOsThreadJoin(t));
    // The join has made sure that the thread is finished, so the id is final. On Linux the first
    // thread's id equals the process id, so a different number proves a separate thread.
    EXPECT_NE(0u, tid.load());
    EXPECT_NE(static_cast<uint32_t>(getpid()), tid.load());
    EXPECT_EQ(-2, CamOsThreadJoin(nullptr));

    // The name and a time-sharing priority are applied to the new thread.
    NameProbe probe;
    char name[] = "camos_t";
    CamOsThreadAttrb attr = {60, 256 * 1024, name};
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, CamOsThreadCreate(&t, &attr, wait_then_exit, &probe));
    // Waits for the thread to publish its id, for about 5 seconds at most, so a thread that never
    // starts cannot hang the test here.
    for (int i = 0; i < 5000 && probe.tid == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reads the name from the kernel's own record and not through the wrapper.
    std::ifstream comm("/proc/self/task/" + std::to_string(probe.tid.load()) + "/comm");
    std::string got;
    std::getline(comm, got);
    EXPECT_EQ("camos_t", got);
    // Naming another thread through the wrapper is refused politely.
    EXPECT_EQ(0, CamOsThreadSetName(t, "other"));
    EXPECT_EQ(-2, CamOsThreadChangePriority(t, 101));
    // Must come before the join, which would otherwise wait for a thread that never ends.
    probe.go = true;
    EXPECT_EQ(0, CamOsThreadJoin(t));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("CamOsThreadSetName not support set by other thread (in uclibc?), LR:0x"));

    // A stack size the system refuses: no thread and no handle.
    CamOsThreadAttrb tiny = {0, 1, nullptr};
    // Any non-null handle will do: the failing call has to overwrite it with null. A stack of 1
    // byte is below the system's minimum.
    t = reinterpret_cast<CamOsThread>(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, CamOsThreadCreate(&t, &tiny, record_tid, &tid));
    EXPECT_EQ(nullptr, t);
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("CamOsThreadCreate set stack size fail, LR:0x"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, CamOsThreadStop(nullptr));
    testing::internal::GetCapturedStderr();
}

// The thread cannot know its own handle until the creator hands it over in self. The results start
// at 9, a value that no expected outcome uses, and need no atomics because they are read only
// after the join.
struct SelfNames {
    std::atomic<CamOsThread> self{nullptr};
    int set = 9, get = 9, too_long = 9, short_buf = 9;
    char name[16] = {};
};

// Polls for the handle first, then runs the calls on itself, the valid ones before the refused
// ones.
void *name_self(void *arg) {
    auto *p = static_cast<SelfNames *>(arg);
    CamOsThread self;
    while (!(self = p->self.load())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p->set = CamOsThreadSetName(self, "selfname");
    p->get = CamOsThreadGetName(self, p->name, sizeof p->name);
    // Exactly 16 characters. Linux allows 16 bytes including the terminator, so 15 is the longest
    // name that fits.
    p->too_long = CamOsThreadSetName(self, "a_name_of_16_chr");
    char small[8];
    // "selfname" needs 9 bytes with its terminator, so a buffer of 8 is refused.
    p->short_buf = CamOsThreadGetName(self, small, sizeof small);
    return nullptr;
}

TEST(CamOsThread, OwnNameOnTheCallingThread) {
    SelfNames p;
    CamOsThread t = nullptr;
    ASSERT_EQ(0, CamOsThreadCreate(&t, nullptr, name_self, &p));
    // Releases the thread, which has been waiting for its handle; without this store the join
    // would never return.
    p.self.store(t);
    ASSERT_EQ(0, CamOsThreadJoin(t));
    EXPECT_EQ(0, p.set);
    EXPECT_EQ(0, p.get);
    EXPECT_STREQ("selfname", p.name);
    EXPECT_EQ(-2, p.too_long);
    EXPECT_EQ(-2, p.short_buf);
}

}  // namespace
