// Message queues, the "cmmod" module, timer messages, shared data and the
// work queue.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "mem_pool.h"
#include "platform_test_util.h"
#include "uni_msg_queue.h"
#include "uni_work_queue.h"

namespace {

using platform_test::clock;
using platform_test::timer_advance;
using platform_test::wait_until;

// Declared first: the work queue does not exist yet.
TEST(WorkQueue, AddBeforeInitFails) {
    // The callback is valid, so -1 reports the absent queue; a null callback after init gives -2.
    // This holds only while nothing earlier in the process calls ko_work_queue_init.
    EXPECT_EQ(ko_work_queue_add([](void *) {}, nullptr), -1);
}

// A new queue has no ids. Asking for a free one grows the table by four when every slot is taken
// and otherwise gives the lowest free slot: 0 at first, 4 once 0 to 3 are registered, and 2 after
// 2 is unregistered.
TEST(MsgQueue, IdTableGrowsByFour) {
    msg_que *q = nullptr;
    ASSERT_EQ(CreateMsgQueAndInit(&q), 0);
    auto cb = [](msg_data_t *) {};
    uint16_t id = 99;
    EXPECT_EQ(RegMsgCbToQue(q, 0, cb), -2);  // empty table
    ASSERT_EQ(GetFreeMsgIdFromQue(q, &id), 0);
    EXPECT_EQ(id, 0);
    for (uint16_t i = 0; i < 4; ++i) ASSERT_EQ(RegMsgCbToQue(q, i, cb), 0);
    EXPECT_EQ(RegMsgCbToQue(q, 4, cb), -2);  // id equal to the table size
    ASSERT_EQ(GetFreeMsgIdFromQue(q, &id), 0);
    EXPECT_EQ(id, 4);
    EXPECT_EQ(RegMsgCbToQue(q, 7, cb), 0);
    EXPECT_EQ(RegMsgCbToQue(q, 8, cb), -2);
    ASSERT_EQ(UnregMsgCbFromQue(q, 2), 0);
    ASSERT_EQ(GetFreeMsgIdFromQue(q, &id), 0);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(UnregMsgCbFromQue(q, 8), -2);
    EXPECT_EQ(RegMsgCbToQue(q, 1, nullptr), -2);
    EXPECT_EQ(ReleaseMsgQue(q), 0);  // the loop never ran
}

// Nodes are taken out by hand instead of by module_msg_loop, so the ids need no registered
// callback. The queue holds only pointers to the stack integers and frees none of them.
TEST(MsgQueue, HeadAndTailOrder) {
    msg_que *q = nullptr;
    ASSERT_EQ(CreateMsgQueAndInit(&q), 0);
    int a = 1, b = 2, c = 3;
    ASSERT_EQ(PostMsgToQue(q, 10, &a, 4), 0);
    ASSERT_EQ(PostMsgToQue(q, 11, &b, 4), 0);
    ASSERT_EQ(PostMsgToQueHead(q, 12, &c, 4), 0);
    const uint32_t want[] = {12, 10, 11};
    for (uint32_t w : want) {
        msg_node *n = nullptr;
        ASSERT_EQ(WaitMsgFromQue(q, &n), 0);
        EXPECT_EQ(MsgNodeData(n)->id, w);
        EXPECT_EQ(MsgNodeData(n)->len, 4u);
        ASSERT_EQ(DelMsgNodeFromQue(q, n), 0);
    }
    // Queued messages left at release are freed with the queue (not their data).
    ASSERT_EQ(PostMsgToQue(q, 10, &a, 4), 0);
    EXPECT_EQ(ReleaseMsgQue(q), 0);
    EXPECT_EQ(PostMsgToQue(nullptr, 1, nullptr, 0), -2);
}

TEST(MsgQueue, ReleaseStopsARunningLoop) {
    msg_que *q = nullptr;
    ASSERT_EQ(CreateMsgQueAndInit(&q), 0);
    uint16_t id;
    ASSERT_EQ(GetFreeMsgIdFromQue(q, &id), 0);
    static std::atomic<int> calls{0};
    ASSERT_EQ(RegMsgCbToQue(q, id, [](msg_data_t *) { calls++; }), 0);
    std::thread loop([q] { module_msg_loop(q); });
    ASSERT_EQ(PostMsgToQue(q, id, nullptr, 0), 0);
    ASSERT_TRUE(wait_until([] { return calls.load() == 1; }));
    // The stop message (id table size + 1) reaches no callback.
    EXPECT_EQ(ReleaseMsgQue(q), 0);
    loop.join();
    EXPECT_EQ(calls.load(), 1);
}

struct Seen {
    std::mutex mu;
    std::vector<int> values;
    std::vector<std::string> threads;
};
Seen g_seen;

// Frees the message data, so an id served by this callback may only be sent memory from Malloc or
// a copy made by cmmod_post_msg_copy, never a stack address.
void record_cb(msg_data_t *m) {
    std::lock_guard<std::mutex> lk(g_seen.mu);
    g_seen.values.push_back(*static_cast<int *>(m->data));
    g_seen.threads.push_back(platform_test::own_thread_name());
    Free(m->data);
}

// Nothing here shuts the module down between tests, so each test gives back the ids it registered,
// and SetUp empties the shared record. The second cmmod_init shows that a repeated call succeeds
// too.
class CmmodTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock();
        ASSERT_EQ(cmmod_init(), 0);
        ASSERT_EQ(cmmod_init(), 0);
        std::lock_guard<std::mutex> lk(g_seen.mu);
        g_seen.values.clear();
        g_seen.threads.clear();
    }
    // Takes the lock itself, so it must not be called while g_seen.mu is held.
    static size_t seen() {
        std::lock_guard<std::mutex> lk(g_seen.mu);
        return g_seen.values.size();
    }
};

TEST_F(CmmodTest, MessagesRunInOrderOnCmmod) {
    uint16_t id;
    ASSERT_EQ(cmmod_get_free_msgid(&id), 0);
    ASSERT_EQ(cmmod_reg_msgcb(id, record_cb), 0);
    // Two posting threads, each in its own order.
    auto poster = [id](int base) {
        for (int i = 0; i < 200; ++i) {
            int v = base + i;
            if (i % 2 == 0) {
                ASSERT_EQ(cmmod_post_msg_copy(id, &v, sizeof v), 0);
            } else {
                auto *p = static_cast<int *>(Malloc(sizeof(int)));
                *p = v;
                ASSERT_EQ(cmmod_post_msg(id, p, sizeof(int)), 0);
            }
        }
    };
    std::thread a(poster, 0), b(poster, 1000);
    a.join();
    b.join();
    ASSERT_TRUE(wait_until([] { return seen() == 400; }));
    std::lock_guard<std::mutex> lk(g_seen.mu);
    // Only the order within one poster is fixed. For 0, 1000, 1 the checks are 0 == -1 + 1, 1000
    // == 999 + 1 and 1 == 0 + 1, so any interleaving of the two passes, while a gap or a swap
    // fails.
    int last_a = -1, last_b = 999;
    for (size_t i = 0; i < g_seen.values.size(); ++i) {
        int v = g_seen.values[i];
        int &last = v >= 1000 ? last_b : last_a;
        EXPECT_EQ(v, last + 1);
        last = v;
        EXPECT_EQ(g_seen.threads[i], "cmmod");
    }
    ASSERT_EQ(cmmod_unreg_msgcb(id), 0);
}

TEST_F(CmmodTest, MessageWithoutCallbackIsDropped) {
    uint16_t id, id2;
    ASSERT_EQ(cmmod_get_free_msgid(&id), 0);
    ASSERT_EQ(cmmod_reg_msgcb(id, record_cb), 0);
    ASSERT_EQ(cmmod_get_free_msgid(&id2), 0);
    ASSERT_NE(id, id2);
    ASSERT_EQ(cmmod_reg_msgcb(id2, record_cb), 0);
    ASSERT_EQ(cmmod_unreg_msgcb(id), 0);
    int v = 5;
    ASSERT_EQ(cmmod_post_msg(id, &v, sizeof v), 0);  // dropped; the data stays ours
    ASSERT_EQ(cmmod_post_msg_copy(id2, &v, sizeof v), 0);
    // Handled in order: once the second is seen, the first was dropped.
    ASSERT_TRUE(wait_until([] { return seen() == 1; }));
    cmmod_unreg_msgcb(id2);
}

std::atomic<int> g_tm_calls{0};
std::string g_tm_thread;
std::mutex g_tm_mu;
void tm_cb(tm_msg *tm) {
    {
        std::lock_guard<std::mutex> lk(g_tm_mu);
        g_tm_thread = platform_test::own_thread_name();
    }
    EXPECT_EQ(*static_cast<int *>(tm->data), 77);
    // The counter is raised last, so a test that sees the new count also finds the thread name
    // already written.
    g_tm_calls++;
}

TEST_F(CmmodTest, TimerMessageRunsOnTheModuleThread) {
    g_tm_calls = 0;
    int data = 77;
    tm_msg *tm = nullptr;
    ASSERT_EQ(cmmod_cr_tm_msg_hand(tm_cb, &data, &tm), 0);
    ASSERT_EQ(cmmod_start_tm_msg(tm, 100, 1), 0);
    ASSERT_TRUE(timer_advance(300));
    // Expiries at 100, 200 and 300 ms give three calls, as the 1 passed to the start makes the
    // timer repeat. They are waited for because the callback runs on the module thread, not inside
    // timer_advance.
    ASSERT_TRUE(wait_until([] { return g_tm_calls.load() == 3; }));
    {
        std::lock_guard<std::mutex> lk(g_tm_mu);
        EXPECT_EQ(g_tm_thread, "cmmod");
    }
    ASSERT_EQ(cmmod_stop_tm_msg(tm), 0);
    ASSERT_TRUE(timer_advance(300));
    EXPECT_EQ(g_tm_calls.load(), 3);
    ASSERT_EQ(cmmod_release_tm_msg(tm), 0);
}

std::atomic<bool> g_block_entered{false}, g_block_release{false};
// Keeps the module thread busy until the test sets g_block_release. The wait is bounded, so a
// failed test cannot hold the thread for good.
void block_cb(msg_data_t *) {
    g_block_entered = true;
    wait_until([] { return g_block_release.load(); }, 10000);
}

// Expiries fall due at 50, 100, 150 and 200 ms while the module thread sits in block_cb, and the
// timer message is released before any of them is handled. The test then checks that they reach
// neither tm_cb nor the new owner of the id.
TEST_F(CmmodTest, ReleasedTimerMessageNeverReachesItsCallbackAgain) {
    g_tm_calls = 0;
    g_block_entered = false;
    g_block_release = false;
    int data = 77;
    tm_msg *tm = nullptr;
    ASSERT_EQ(cmmod_cr_tm_msg_hand(tm_cb, &data, &tm), 0);
    uint16_t block_id;
    ASSERT_EQ(cmmod_get_free_msgid(&block_id), 0);
    ASSERT_EQ(cmmod_reg_msgcb(block_id, block_cb), 0);
    // Hold the module thread, let expiries queue up behind it.
    ASSERT_EQ(cmmod_post_msg(block_id, nullptr, 0), 0);
    ASSERT_TRUE(wait_until([] { return g_block_entered.load(); }));
    ASSERT_EQ(cmmod_start_tm_msg(tm, 50, 1), 0);
    ASSERT_TRUE(timer_advance(200));
    ASSERT_EQ(cmmod_release_tm_msg(tm), 0);
    // The id is free again and taken by someone else.
    uint16_t reuse;
    ASSERT_EQ(cmmod_get_free_msgid(&reuse), 0);
    ASSERT_EQ(cmmod_reg_msgcb(reuse, record_cb), 0);
    g_block_release = true;
    int v = 9;
    ASSERT_EQ(cmmod_post_msg_copy(reuse, &v, sizeof v), 0);
    // Messages run in order, so once 9 arrives the expiries queued before it have been dealt with.
    // An expiry delivered to record_cb would show as an extra value.
    ASSERT_TRUE(wait_until([] { return seen() == 1; }));
    EXPECT_EQ(g_tm_calls.load(), 0);
    std::lock_guard<std::mutex> lk(g_seen.mu);
    EXPECT_EQ(g_seen.values, std::vector<int>{9});
    cmmod_unreg_msgcb(reuse);
    cmmod_unreg_msgcb(block_id);
}

std::atomic<int> g_self_release_calls{0};
void self_release_cb(tm_msg *tm) {
    g_self_release_calls++;
    cmmod_release_tm_msg(tm);  // from its own callback, on the module thread
}

TEST_F(CmmodTest, TimerMessageReleasedFromItsOwnCallback) {
    g_self_release_calls = 0;
    tm_msg *tm = nullptr;
    ASSERT_EQ(cmmod_cr_tm_msg_hand(self_release_cb, nullptr, &tm), 0);
    ASSERT_EQ(cmmod_start_tm_msg(tm, 10, 1), 0);
    ASSERT_TRUE(timer_advance(100));
    ASSERT_TRUE(wait_until([] { return g_self_release_calls.load() >= 1; }));
    ASSERT_TRUE(timer_advance(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_self_release_calls.load(), 1);
}

TEST(ShareData, LastUserFrees) {
    auto *owned = static_cast<char *>(Malloc(8));
    memcpy(owned, "payload", 8);
    // With 0 as the third argument the record takes over the pointer itself, which must therefore
    // come from Malloc. The user count then goes 2, 1, 2, 1, 0.
    share_data *sd = CreateShareDataAndInit(owned, 8, 0, 2);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->data, owned);
    ASSERT_EQ(ShareDataDecRef(sd), 0);
    EXPECT_EQ(sd->users, 1u);
    ASSERT_EQ(ShareDataIncRef(sd), 0);
    ASSERT_EQ(ShareDataDecRef(sd), 0);
    ASSERT_EQ(ShareDataDecRef(sd), 0);  // frees the record and the data (ASan checks)
    char local[4] = {1, 2, 3, 4};
    share_data *cp = CreateShareDataAndInit(local, 4, 1, 3);
    ASSERT_NE(cp, nullptr);
    EXPECT_NE(cp->data, static_cast<void *>(local));
    EXPECT_EQ(memcmp(cp->data, local, 4), 0);
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) ts.emplace_back([cp] { ShareDataDecRef(cp); });
    for (auto &t : ts) t.join();
    EXPECT_EQ(CreateShareDataAndInit(nullptr, 4, 1, 1), nullptr);
    EXPECT_EQ(CreateShareDataAndInit(local, 0, 1, 1), nullptr);
    share_data *r = CreateShareDataAndInit(local, 4, 1, 5);
    EXPECT_EQ(ReleaseShareData(r), 0);
}

class WorkQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ko_work_queue_init(), 0);
        ASSERT_EQ(ko_work_queue_init(), 0);
    }
};

std::atomic<int> g_counts[1000];

TEST_F(WorkQueueTest, TwoNamedWorkersRunEveryItemOnce) {
    for (auto &c : g_counts) c = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([p] {
            for (int i = 0; i < 250; ++i) {
                // The item index travels inside the pointer value, so nothing has to be allocated
                // or freed. It runs from 0 to 3 * 250 + 249 = 999, one counter for each item.
                ASSERT_EQ(ko_work_queue_add([](void *a) { g_counts[reinterpret_cast<intptr_t>(a)]++; },
                                            reinterpret_cast<void *>(static_cast<intptr_t>(p * 250 + i))),
                          0);
            }
        });
    }
    for (auto &t : producers) t.join();
    ASSERT_TRUE(wait_until([] {
        for (auto &c : g_counts)
            if (c.load() == 0) return false;
        return true;
    }));
    for (auto &c : g_counts) EXPECT_EQ(c.load(), 1);
    std::vector<std::string> names;
    // Looks up thread names through /proc and polls, as a worker may not have set its name yet.
    // Exactly one of each also shows that the second init added no workers.
    EXPECT_TRUE(wait_until([] {
        int n0 = 0, n1 = 0;
        DIR *d = opendir("/proc/self/task");
        while (dirent *e = d ? readdir(d) : nullptr) {
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string n;
            std::getline(f, n);
            n0 += n == "wk_th-0";
            n1 += n == "wk_th-1";
        }
        if (d) closedir(d);
        return n0 == 1 && n1 == 1;
    }));
    EXPECT_EQ(ko_work_queue_add(nullptr, nullptr), -2);
}

// One gate per queued item, on the test's stack. The test sets open; the worker sets started and
// done. done is the worker's last access, so the gate may go away once it is seen.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
};
std::atomic<int> g_running{0}, g_max_running{0};

void gated(void *arg) {
    auto *g = static_cast<Gate *>(arg);
    int r = ++g_running;
    int m = g_max_running.load();
    // Raises the maximum without a lock. When another worker has changed it, the exchange loads
    // the current value into m and the loop compares again, so a lower count never overwrites a
    // higher one.
    while (r > m && !g_max_running.compare_exchange_weak(m, r)) {
    }
    g->started = true;
    wait_until([g] { return g->open.load(); }, 10000);
    --g_running;
    g->done = true;
}

TEST_F(WorkQueueTest, ThirdItemWaitsForABusyWorker) {
    Gate a, b, c;
    ASSERT_EQ(ko_work_queue_add(gated, &a), 0);
    ASSERT_EQ(ko_work_queue_add(gated, &b), 0);
    ASSERT_TRUE(wait_until([&] { return a.started.load() && b.started.load(); }));
    ASSERT_EQ(ko_work_queue_add(gated, &c), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(c.started.load());
    b.open = true;
    ASSERT_TRUE(wait_until([&] { return c.started.load(); }));
    // a is still held, so c can only have started on the worker that b left. That also means b's
    // gate is no longer in use, and the last wait can leave b out.
    EXPECT_FALSE(a.done.load());
    a.open = true;
    c.open = true;
    ASSERT_TRUE(wait_until([&] { return a.done.load() && c.done.load(); }));
    EXPECT_EQ(g_max_running.load(), 2);
}

}  // namespace
