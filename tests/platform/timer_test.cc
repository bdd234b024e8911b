// The system timer service driven by a fake clock: due times, one-shot and
// cyclic timers, changes from inside callbacks, id allocation, many timers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform_test_util.h"
#include "sys_timer.h"
#include "uni_time.h"

namespace {

using platform_test::clock;
using platform_test::timer_advance;
using platform_test::timer_tick;
using platform_test::wait_until;

// Declared first: before the service starts, every call fails.
TEST(SysTimer, CallsBeforeInitFail) {
    uint16_t id = 0;
    auto cb = [](uint16_t, void *) {};
    EXPECT_EQ(sys_add_timer(cb, nullptr, &id), -1);
    EXPECT_EQ(sys_start_timer(1, 10, 0), -1);
    EXPECT_EQ(sys_stop_timer(1), -1);
    EXPECT_EQ(sys_delete_timer(1), -1);
    EXPECT_EQ(IsThisSysTimerRun(1), 0u);
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock();
        ASSERT_EQ(system_timer_init(), 0);
        ASSERT_EQ(system_timer_init(), 0);
        ASSERT_TRUE(platform_test::wait_until([] { return clock().sleepers() >= 1; }));
    }
    void TearDown() override {
        for (uint16_t id : ids_) sys_delete_timer(id);
    }
    uint16_t add(sys_timer_cb cb, void *arg) {
        uint16_t id = 0;
        EXPECT_EQ(sys_add_timer(cb, arg, &id), 0);
        ids_.push_back(id);
        return id;
    }
    // Moves the uptime clock to the given millisecond within its second.
    static void align_ms(uint32_t want) {
        uint32_t s, ms;
        uni_get_system_time(&s, &ms);
        clock().advance_ms((want + 1000 - ms) % 1000);
    }
    std::vector<uint16_t> ids_;
};

struct Counter {
    std::atomic<int> calls{0};
    std::atomic<uint16_t> last_id{0};
    std::string thread;
    std::mutex mu;
};

void count_cb(uint16_t id, void *arg) {
    auto *c = static_cast<Counter *>(arg);
    c->last_id = id;
    {
        std::lock_guard<std::mutex> lk(c->mu);
        c->thread = platform_test::own_thread_name();
    }
    c->calls++;
}

TEST_F(TimerTest, OneShotFiresOnceAtItsDueTimeOnSysTimer) {
    Counter c;
    uint16_t id = add(count_cb, &c);
    EXPECT_EQ(IsThisSysTimerRun(id), 0u);
    // Started at x s 800 ms with 2500 ms: due at x+3 s 300 ms.
    align_ms(800);
    ASSERT_EQ(sys_start_timer(id, 2500, SYS_TIMER_ONCE), 0);
    EXPECT_EQ(IsThisSysTimerRun(id), 1u);
    ASSERT_TRUE(timer_advance(2490));
    EXPECT_EQ(c.calls.load(), 0);
    ASSERT_TRUE(timer_tick());
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(c.last_id.load(), id);
    EXPECT_EQ(c.thread, "sys_timer");
    EXPECT_EQ(IsThisSysTimerRun(id), 0u);
    ASSERT_TRUE(timer_advance(3000));
    EXPECT_EQ(c.calls.load(), 1);
    // Restart with 0 reuses the stored interval.
    ASSERT_EQ(sys_start_timer(id, 0, SYS_TIMER_ONCE), 0);
    ASSERT_TRUE(timer_advance(2490));
    EXPECT_EQ(c.calls.load(), 1);
    ASSERT_TRUE(timer_tick());
    EXPECT_EQ(c.calls.load(), 2);
}

TEST_F(TimerTest, MillisecondCarryAtExactlyOneSecond) {
    Counter c;
    uint16_t id = add(count_cb, &c);
    align_ms(500);
    ASSERT_EQ(sys_start_timer(id, 500, SYS_TIMER_ONCE), 0);
    ASSERT_TRUE(timer_advance(490));
    EXPECT_EQ(c.calls.load(), 0);
    ASSERT_TRUE(timer_tick());
    EXPECT_EQ(c.calls.load(), 1);
}

TEST_F(TimerTest, CyclicFiresEveryInterval) {
    Counter c;
    uint16_t id = add(count_cb, &c);
    ASSERT_EQ(sys_start_timer(id, 100, SYS_TIMER_CYCLE), 0);
    ASSERT_TRUE(timer_advance(1000));
    EXPECT_EQ(c.calls.load(), 10);
    ASSERT_EQ(sys_stop_timer(id), 0);
    EXPECT_EQ(IsThisSysTimerRun(id), 0u);
    ASSERT_TRUE(timer_advance(500));
    EXPECT_EQ(c.calls.load(), 10);
}

TEST_F(TimerTest, CyclicIntervalZeroIsRefused) {
    Counter c;
    uint16_t id = add(count_cb, &c);
    EXPECT_EQ(sys_start_timer(id, 0, SYS_TIMER_CYCLE), -2);
    EXPECT_EQ(IsThisSysTimerRun(id), 0u);
    // A one-shot of 0 is due at the next pass.
    ASSERT_EQ(sys_start_timer(id, 0, SYS_TIMER_ONCE), 0);
    ASSERT_TRUE(timer_tick());
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(sys_start_timer(60000, 10, 0), -402);
    EXPECT_EQ(sys_stop_timer(60000), -402);
    EXPECT_EQ(sys_delete_timer(60000), -402);
    uint16_t out;
    EXPECT_EQ(sys_add_timer(nullptr, nullptr, &out), -2);
    EXPECT_EQ(sys_add_timer(count_cb, nullptr, nullptr), -2);
}

struct SelfCtl {
    uint16_t id = 0;
    uint16_t other = 0;
    std::atomic<int> calls{0};
    int mode = 0;  // 0 stop, 1 delete, 2 change interval and start another
};

void self_ctl_cb(uint16_t id, void *arg) {
    auto *s = static_cast<SelfCtl *>(arg);
    s->calls++;
    if (s->mode == 0) sys_stop_timer(id);
    if (s->mode == 1) sys_delete_timer(id);
    if (s->mode == 2 && s->calls == 1) {
        sys_start_timer(id, 300, SYS_TIMER_CYCLE);
        sys_start_timer(s->other, 50, SYS_TIMER_ONCE);
    }
}

TEST_F(TimerTest, CallbackStopsDeletesOrChangesItsOwnTimer) {
    SelfCtl stop, del, change;
    Counter other;
    stop.mode = 0;
    del.mode = 1;
    change.mode = 2;
    stop.id = add(self_ctl_cb, &stop);
    uint16_t did = 0;
    ASSERT_EQ(sys_add_timer(self_ctl_cb, &del, &did), 0);
    del.id = did;
    change.id = add(self_ctl_cb, &change);
    change.other = add(count_cb, &other);
    ASSERT_EQ(sys_start_timer(stop.id, 100, SYS_TIMER_CYCLE), 0);
    ASSERT_EQ(sys_start_timer(del.id, 100, SYS_TIMER_CYCLE), 0);
    ASSERT_EQ(sys_start_timer(change.id, 100, SYS_TIMER_CYCLE), 0);
    ASSERT_TRUE(timer_advance(100));
    EXPECT_EQ(stop.calls.load(), 1);
    EXPECT_EQ(del.calls.load(), 1);
    EXPECT_EQ(change.calls.load(), 1);
    EXPECT_EQ(IsThisSysTimerRun(stop.id), 0u);
    EXPECT_EQ(sys_start_timer(del.id, 100, 0), -402);
    ASSERT_TRUE(timer_advance(50));
    EXPECT_EQ(other.calls.load(), 1);
    ASSERT_TRUE(timer_advance(240));
    EXPECT_EQ(change.calls.load(), 1);
    ASSERT_TRUE(timer_tick());  // 300 ms after the change
    EXPECT_EQ(change.calls.load(), 2);
    ASSERT_TRUE(timer_advance(1000));
    EXPECT_EQ(stop.calls.load(), 1);
    EXPECT_EQ(del.calls.load(), 1);
}

void slow_cb(uint16_t, void *arg) {
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    clock().advance_ms(35);  // slower than its own interval
}

TEST_F(TimerTest, SlowCyclicCallbackRunsOncePerPass) {
    std::atomic<int> calls{0};
    Counter other;
    uint16_t slow = add(slow_cb, &calls);
    uint16_t fast = add(count_cb, &other);
    ASSERT_EQ(sys_start_timer(slow, 10, SYS_TIMER_CYCLE), 0);
    ASSERT_EQ(sys_start_timer(fast, 10, SYS_TIMER_CYCLE), 0);
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(timer_tick());
        EXPECT_EQ(calls.load(), i);
        EXPECT_EQ(other.calls.load(), i);  // not starved
    }
    sys_stop_timer(slow);
    sys_stop_timer(fast);
}

struct Blocker {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};

void blocking_cb(uint16_t, void *arg) {
    auto *b = static_cast<Blocker *>(arg);
    b->entered = true;
    wait_until([&] { return b->release.load(); });
    b->finished = true;
}

TEST_F(TimerTest, DeleteWaitsForARunningCallback) {
    Blocker b;
    uint16_t id = 0;
    ASSERT_EQ(sys_add_timer(blocking_cb, &b, &id), 0);
    ASSERT_EQ(sys_start_timer(id, 10, SYS_TIMER_ONCE), 0);
    ASSERT_TRUE(clock().wait_sleepers(1));
    clock().advance_ms(10);
    ASSERT_TRUE(wait_until([&] { return b.entered.load(); }));
    std::atomic<bool> deleted{false};
    std::thread t([&] {
        EXPECT_EQ(sys_delete_timer(id), 0);
        // The argument may be freed now: the callback has returned.
        EXPECT_TRUE(b.finished.load());
        deleted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(deleted.load());
    b.release = true;
    t.join();
    EXPECT_TRUE(deleted.load());
    EXPECT_TRUE(clock().wait_sleepers(1));
}

TEST_F(TimerTest, ManyTimersKeepTheirOwnRhythm) {
    constexpr int kN = 120;
    std::vector<Counter> cs(kN);
    std::vector<uint16_t> ids(kN);
    for (int i = 0; i < kN; ++i) {
        ids[i] = add(count_cb, &cs[i]);
        ASSERT_EQ(sys_start_timer(ids[i], 10u * static_cast<uint32_t>(1 + i % 20), SYS_TIMER_CYCLE), 0);
    }
    // Others add and delete timers while these run.
    std::thread churn([] {
        for (int i = 0; i < 200; ++i) {
            uint16_t id;
            if (sys_add_timer([](uint16_t, void *) {}, nullptr, &id) == 0) {
                sys_start_timer(id, 10, SYS_TIMER_CYCLE);
                sys_delete_timer(id);
            }
        }
    });
    ASSERT_TRUE(timer_advance(1200));
    churn.join();
    for (int i = 0; i < kN; ++i) {
        sys_stop_timer(ids[i]);
        EXPECT_EQ(cs[i].calls.load(), 1200 / (10 * (1 + i % 20))) << i;
    }
}

// Between passes the thread sleeps until its earliest running timer is due;
// starting an earlier timer wakes it to sleep for that one instead.
TEST_F(TimerTest, SleepsUntilTheEarliestRunningTimer) {
    auto asleep_for = [](uint64_t ms) {
        return wait_until([&] { return clock().sleepers() >= 1 && clock().last_wait_ns() == ms * 1000000u; });
    };
    // One pass first, so that timers of earlier tests no longer set the sleep.
    ASSERT_TRUE(timer_tick());
    Counter far, near;
    uint16_t f = add(count_cb, &far);
    ASSERT_EQ(sys_start_timer(f, 700, SYS_TIMER_CYCLE), 0);
    ASSERT_TRUE(asleep_for(700));
    uint16_t n = add(count_cb, &near);
    ASSERT_EQ(sys_start_timer(n, 30, SYS_TIMER_ONCE), 0);
    ASSERT_TRUE(asleep_for(30));
    ASSERT_TRUE(timer_advance(30));
    ASSERT_TRUE(wait_until([&] { return near.calls.load() == 1; }));
    EXPECT_TRUE(asleep_for(670));
    EXPECT_EQ(far.calls.load(), 0);
    // Stopped, the far timer no longer sets the length of the next sleep
    // (a stop wakes nothing: the sleep ends early with nothing to do).
    ASSERT_EQ(sys_stop_timer(f), 0);
    ASSERT_TRUE(timer_tick());
    EXPECT_TRUE(wait_until([] { return clock().sleepers() >= 1 && clock().last_wait_ns() > 700 * 1000000u; }));
}

// The thread decides how long to sleep, then sleeps. A clock that moves
// between the two (the test took the thread, woken by a start, for a
// sleeping one) ends the sleep: the timer due at the new time runs.
TEST_F(TimerTest, AClockMoveBeforeTheSleepBeginsEndsIt) {
    ASSERT_TRUE(timer_tick());
    Counter c;
    uint16_t id = add(count_cb, &c);
    std::atomic<bool> moved{false};
    clock().before_wait([&](uint64_t ns) {
        if (ns != 20 * 1000000u) return false;
        clock().advance_ms(20);
        moved = true;
        return true;
    });
    ASSERT_EQ(sys_start_timer(id, 20, SYS_TIMER_ONCE), 0);
    ASSERT_TRUE(wait_until([&] { return moved.load(); }));
    EXPECT_TRUE(wait_until([&] { return c.calls.load() == 1; }));
    clock().before_wait(nullptr);
}

// The clock moves while a pass runs (a callback restarts another timer and
// the clock passes its due time before the pass ends): that timer gets a
// pass of its own at the new time, at once, not one after the next move.
TEST_F(TimerTest, ATimerThatFallsDueDuringAPassGetsAPassAtTheNewTime) {
    ASSERT_TRUE(timer_tick());
    struct Mover {
        uint16_t other = 0;
        std::atomic<int> calls{0};
    } m;
    Counter c;
    uint16_t b = add(count_cb, &c);
    m.other = b;
    uint16_t a = add(
        [](uint16_t, void *arg) {
            auto *mv = static_cast<Mover *>(arg);
            sys_start_timer(mv->other, 10, SYS_TIMER_ONCE);
            clock().advance_ms(10);
            mv->calls++;
        },
        &m);
    const uint32_t before = sys_timer_pass_count();
    ASSERT_EQ(sys_start_timer(a, 10, SYS_TIMER_ONCE), 0);
    ASSERT_TRUE(timer_tick());
    ASSERT_TRUE(wait_until([&] { return m.calls.load() == 1; }));
    EXPECT_TRUE(wait_until([&] { return c.calls.load() == 1; }));
    EXPECT_TRUE(wait_until([&] { return sys_timer_pass_count() == before + 2; }))
        << "one pass at the first time, one at the time the clock moved to";
}

TEST_F(TimerTest, IdAllocation) {
    // Own the queue: earlier tests of this process deleted theirs.
    auto nop = [](uint16_t, void *) {};
    uint16_t a, b, c, d;
    ASSERT_EQ(sys_add_timer(nop, nullptr, &a), 0);
    ASSERT_EQ(a, 1);
    ASSERT_EQ(sys_add_timer(nop, nullptr, &b), 0);
    ASSERT_EQ(sys_add_timer(nop, nullptr, &c), 0);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    ASSERT_EQ(sys_delete_timer(c), 0);
    ASSERT_EQ(sys_add_timer(nop, nullptr, &d), 0);
    EXPECT_EQ(d, 3);
    sys_delete_timer(a);
    sys_delete_timer(b);
    sys_delete_timer(d);
    ASSERT_EQ(sys_add_timer(nop, nullptr, &a), 0);
    EXPECT_EQ(a, 1);
    // Fill up to 65535, free some low ids: the next ids are the lowest free
    // ones instead of a refusal.
    uint16_t id = 0;
    for (uint32_t want = 2; want <= 65535; ++want) {
        ASSERT_EQ(sys_add_timer(nop, nullptr, &id), 0);
        ASSERT_EQ(id, want);
    }
    EXPECT_EQ(sys_add_timer(nop, nullptr, &id), -401);  // every id in use
    ASSERT_EQ(sys_delete_timer(7), 0);
    ASSERT_EQ(sys_delete_timer(5), 0);
    ASSERT_EQ(sys_add_timer(nop, nullptr, &id), 0);
    EXPECT_EQ(id, 5);
    ASSERT_EQ(sys_add_timer(nop, nullptr, &id), 0);
    EXPECT_EQ(id, 7);
    // Lookups still work on every id.
    EXPECT_EQ(sys_start_timer(7, 1000, 0), 0);
    EXPECT_EQ(IsThisSysTimerRun(7), 1u);
    EXPECT_EQ(sys_start_timer(65535, 1000, 0), 0);
    for (uint32_t i = 1; i <= 65535; ++i) ASSERT_EQ(sys_delete_timer(static_cast<uint16_t>(i)), 0) << i;
}

}  // namespace
