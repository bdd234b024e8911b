// Mutexes, semaphores and SDK threads: names, parking until delete, the
// delete list, and priorities that are carried but not applied.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "uni_thread.h"

namespace {

using namespace std::chrono_literals;

// Exercises the thread, mutex and semaphore wrappers with real threads, using the names under
// /proc/self/task to see which ones exist. The thread tests mostly run loop_until_deleted on a
// LoopCtx: the creator stores the new handle in self, waits on the atomic flags, deletes the
// handle and polls until the name is gone. A context must outlive its thread, and only the thread
// and its creator share it.
std::vector<std::string> task_names() {
    std::vector<std::string> out;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // A thread may end between the directory read and this one; its name then stays empty and
        // matches none of the names looked for.
        std::getline(f, name);
        out.push_back(name);
    }
    closedir(d);
    return out;
}

int count_named(const std::string &n) {
    int c = 0;
    for (auto &s : task_names()) c += s == n;
    return c;
}

// Tests the condition about every 5 ms, so the default of 5000 allows 1000 tries. The last call
// after the loop catches a change during the final sleep.
template <typename F>
bool wait_until(F f, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

struct LoopCtx {
    // Stays null until the creator has the handle, which may be after the thread has begun to run.
    std::atomic<thrd_handle> self{nullptr};
    std::atomic<bool> started{false};
    std::atomic<int> loops{0};
    std::atomic<bool> done{false};  // last touch of the context by the thread
    // This and the two fields below are not atomic. The thread writes them before it sets started,
    // so read them only after seeing that flag.
    std::string comm;
    int policy = -1;
    size_t stack = 0;
};

void loop_until_deleted(void *arg) {
    auto *c = static_cast<LoopCtx *>(arg);
    // The path needs the kernel's thread id, which differs from the pthread_t value.
    std::ifstream f("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    std::getline(f, c->comm);
    sched_param sp;
    pthread_getschedparam(pthread_self(), &c->policy, &sp);
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstacksize(&a, &c->stack);
    pthread_attr_destroy(&a);
    c->started = true;
    // A null self means the handle has not been stored yet. Without that test GetThrdSta would
    // return -1 for null, and the loop would end before any delete.
    while (c->self == nullptr || GetThrdSta(c->self) == THRD_STA_RUNNING) {
        c->loops++;
        std::this_thread::sleep_for(2ms);
    }
    c->done = true;
}

// The thread either ran its function to the end or never ran it.
bool finished(const LoopCtx &c) { return c.done.load() || !c.started.load(); }

// The enter and exit callbacks take no argument, so they can report only through globals; the test
// using them resets both first.
std::atomic<int> g_enter{0}, g_exit{0};
void on_enter() { g_enter++; }
void on_exit() { g_exit++; }

TEST(UniThread, NameTruncatedAndVisibleAndPriorityNotApplied) {
    LoopCtx c;
    thrd_param p{4096, 99, "gw_upgrade_func"};
    thrd_handle h = nullptr;
    ASSERT_EQ(CreateAndStart(&h, nullptr, nullptr, loop_until_deleted, &c, &p), 0);
    c.self = h;
    ASSERT_TRUE(wait_until([&] { return c.started.load(); }));
    // The 15 characters of gw_upgrade_func are cut to the first 10.
    EXPECT_EQ(c.comm, "gw_upgrade");
    EXPECT_EQ(count_named("gw_upgrade"), 1);
    // Stack size and priority are carried, not applied.
    EXPECT_EQ(c.policy, SCHED_OTHER);
    // 4096 was requested; a stack above 65536 bytes shows that the request had no effect.
    EXPECT_GT(c.stack, 4096u * 16);
    EXPECT_EQ(GetThrdSta(h), THRD_STA_RUNNING);
    EXPECT_EQ(DeleteThrdHandle(h), 0);
    // c lives on this stack, so the thread has to be gone before the test returns.
    ASSERT_TRUE(wait_until([] { return count_named("gw_upgrade") == 0; }));
    EXPECT_TRUE(c.done.load());
}

void returns_at_once(void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); }

TEST(UniThread, ReturnedThreadParksUntilDeleted) {
    g_enter = 0;
    g_exit = 0;
    std::atomic<int> ran{0};
    thrd_param p{0, 0, "parker"};
    thrd_handle h = nullptr;
    ASSERT_EQ(CreateAndStart(&h, on_enter, on_exit, returns_at_once, &ran, &p), 0);
    ASSERT_TRUE(wait_until([&] { return ran.load() == 1; }));
    EXPECT_EQ(g_enter.load(), 1);
    // Parked: still there, still "running", no exit callback.
    std::this_thread::sleep_for(450ms);
    // The thread function returned long ago, so this status means not yet deleted, not busy.
    EXPECT_EQ(GetThrdSta(h), THRD_STA_RUNNING);
    EXPECT_EQ(count_named("parker"), 1);
    EXPECT_EQ(g_exit.load(), 0);
    ASSERT_EQ(DeleteThrdHandle(h), 0);
    // A second delete is refused and links nothing twice.
    EXPECT_EQ(DeleteThrdHandle(h), -1);
    // The exit callback runs only after the delete, on the thread's own time, hence the polling.
    ASSERT_TRUE(wait_until([] { return g_exit.load() == 1; }));
    ASSERT_TRUE(wait_until([] { return count_named("parker") == 0; }));
}

TEST(UniThread, DeleteRightAfterCreateEndsTheThread) {
    // The contexts outlive the threads that use them.
    std::vector<LoopCtx> ctx(5);
    for (LoopCtx &c : ctx) {
        thrd_param p{0, 0, "quickdel"};
        thrd_handle h = nullptr;
        ASSERT_EQ(CreateAndStart(&h, nullptr, nullptr, loop_until_deleted, &c, &p), 0);
        // Has to come before the delete: a thread that had already started would otherwise loop
        // forever on a null self.
        c.self = h;
        // The record may be reclaimed as soon as the delete returns, so
        // nothing touches the handle after it.
        EXPECT_EQ(DeleteThrdHandle(h), 0);
    }
    ASSERT_TRUE(wait_until([] { return count_named("quickdel") == 0; }));
    // The delete may come before the thread first runs, so a context that was never started is as
    // valid as a completed one.
    for (LoopCtx &c : ctx) EXPECT_TRUE(finished(c));
}

TEST(UniThread, ManyThreadsAreReclaimedInOrder) {
    std::vector<LoopCtx> ctx(6);
    std::vector<thrd_handle> hs(6);
    for (int i = 0; i < 6; ++i) {
        thrd_param p{0, 0, "many"};
        ASSERT_EQ(CreateAndStart(&hs[i], nullptr, nullptr, loop_until_deleted, &ctx[i], &p), 0);
        ctx[i].self = hs[i];
    }
    // Once all six have started, each must also finish, so the last check can insist on done.
    for (auto &c : ctx) ASSERT_TRUE(wait_until([&] { return c.started.load(); }));
    EXPECT_EQ(count_named("many"), 6);
    // Delete in reverse order: records behind a running one wait for a later
    // pass, and all end.
    for (int i = 5; i >= 0; --i) EXPECT_EQ(DeleteThrdHandle(hs[i]), 0);
    ASSERT_TRUE(wait_until([] { return count_named("many") == 0; }));
    for (LoopCtx &c : ctx) ASSERT_TRUE(wait_until([&] { return c.done.load(); }));
}

TEST(UniThread, InvalidArguments) {
    thrd_param p{0, 0, "x"};
    thrd_handle h = nullptr;
    EXPECT_EQ(CreateAndStart(nullptr, nullptr, nullptr, returns_at_once, nullptr, &p), -2);
    EXPECT_EQ(CreateAndStart(&h, nullptr, nullptr, nullptr, nullptr, &p), -2);
    EXPECT_EQ(CreateAndStart(&h, nullptr, nullptr, returns_at_once, nullptr, nullptr), -2);
    // An unknown status is -1, while the other calls here answer a null argument with -2.
    EXPECT_EQ(GetThrdSta(nullptr), -1);
    EXPECT_EQ(DeleteThrdHandle(nullptr), -2);
    EXPECT_EQ(CreateMutexAndInit(nullptr), -2);
    EXPECT_EQ(MutexLock(nullptr), -2);
    EXPECT_EQ(MutexUnLock(nullptr), -2);
    EXPECT_EQ(ReleaseMutex(nullptr), -2);
    EXPECT_EQ(CreateAndInitSemaphore(nullptr, 0, 1), -2);
    EXPECT_EQ(WaitSemaphore(nullptr), -2);
    EXPECT_EQ(PostSemaphore(nullptr), -2);
    EXPECT_EQ(ReleaseSemaphore(nullptr), -2);
}

TEST(UniThread, MutexSerialisesCounter) {
    mutex_handle m = nullptr;
    ASSERT_EQ(CreateMutexAndInit(&m), 0);
    // A plain long on purpose: without mutual exclusion, increments would get lost and the total
    // would miss 4 x 2000 = 8000.
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ASSERT_EQ(MutexLock(m), 0);
                ++counter;
                ASSERT_EQ(MutexUnLock(m), 0);
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(ReleaseMutex(m), 0);
}

TEST(UniThread, SemaphoreCountsPosts) {
    sem_handle s = nullptr;
    ASSERT_EQ(CreateAndInitSemaphore(&s, 2, 1000), 0);
    std::atomic<int> taken{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                ASSERT_EQ(WaitSemaphore(s), 0);
                taken++;
            }
        });
    }
    // The initial count of 2 plus 998 posts exactly covers the 4 x 250 waits. One post fewer would
    // leave a thread blocked and the join hanging.
    for (int i = 0; i < 998; ++i) ASSERT_EQ(PostSemaphore(s), 0);
    for (auto &t : ts) t.join();
    EXPECT_EQ(taken.load(), 1000);
    EXPECT_EQ(ReleaseSemaphore(s), 0);
}

void empty_handler(int) {}

TEST(UniThread, InterruptedWaitReturns202) {
    struct sigaction sa {};
    // A real handler is needed: an ignored signal would not interrupt the wait, and the default
    // action would end the process.
    sa.sa_handler = empty_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the wait sees EINTR
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    sem_handle s = nullptr;
    ASSERT_EQ(CreateAndInitSemaphore(&s, 0, 1), 0);
    // 1 stands for still waiting, a value that neither success (0) nor the expected -202 can
    // produce.
    std::atomic<int> result{1};
    std::atomic<bool> waiting{false};
    std::thread t([&] {
        waiting = true;
        result = WaitSemaphore(s);
    });
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    // Keep signalling until the wait returns (the first signal may arrive
    // before the thread blocks).
    ASSERT_TRUE(wait_until([&] {
        // The thread is not joined until later, so its handle remains valid here even if the wait
        // has already returned.
        pthread_kill(t.native_handle(), SIGUSR1);
        return result.load() != 1;
    }));
    t.join();
    EXPECT_EQ(result.load(), -202);
    EXPECT_EQ(ReleaseSemaphore(s), 0);
    // Restores the earlier signal action, which applies to the whole process.
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
