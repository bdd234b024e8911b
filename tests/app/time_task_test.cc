// Countdown slots: their counting rule, the actions of slots that run out,
// and the 10 ms tick thread on the test's clock.
#include "app_device_state.h"
#include "app_long_work.h"
#include "app_talk_loop.h"
#include "app_talk_loop_test_hooks.h"
#include "app_time_task.h"
#include "app_video_internal.h"
#include "fake_calls.h"
#include "test_board.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// The commands posted for the indoor unit, taken from the queue.
std::vector<std::string> posted() {
    std::vector<std::string> out;
    IndoorCmdMsg m;
    while (TakeIndoorCmd(&m) == 1)
        out.push_back("PostIndoorCmd " + std::to_string(m.cmd) + " " + std::to_string(m.a1) + " " +
                      std::to_string(m.a2) + " " + std::to_string(m.a3));
    return out;
}

// The MP4 orders posted for the recording thread ("order feedback
// disconnect").
std::vector<std::string> mp4_orders() {
    std::vector<std::string> out;
    Mp4CtrlMsg m;
    while (TakeMp4CtrlMsg(&m) == 1)
        out.push_back(std::to_string(m.order) + " " + std::to_string(m.feedback) + " " + std::to_string(m.disconnect));
    return out;
}

void reset_slots() {
    for (int i = 0; i < TT_SLOT_COUNT; ++i) TimeTaskSet(static_cast<TimeTaskSlot>(i), TT_STOPPED);
    for (auto &c : g_osd_item_countdown) {
        c.refresh.store(TT_STOPPED);
        c.display.store(TT_STOPPED);
    }
}

class TimeTask : public ::testing::Test {
protected:
    void SetUp() override {
        reset_slots();
        fake::clear_calls();
        g_device_online.store(0);
        DeviceState.live_flag.store(0);
        DeviceState.speaker_active.store(0);
        DeviceState.live_viewer_count.store(0);
        DeviceState.activity_mode.store(0);
        g_calling_door.store(0);
    }
    void TearDown() override {
        TimeTaskStopForTest();
        TalkQueuesRemove();
    }

    kova_test::TempBoardRoot root_;
};

TEST_F(TimeTask, SlotsCountDownOnlyInTheirRange) {
    struct {
        uint16_t start;
        int ticks;
        uint16_t after;
    } cases[] = {
        {TT_STOPPED, 1000, TT_STOPPED},  // stopped stays stopped
        {40000, 1000, 40000},            // above the counting range: never changes
        {32768, 5, 32768},
        {32767, 7, 32760},
        {1, 1, 0},                       // runs out at the next tick
        {1, 5, 0},                       // and stays at 0 until its action runs
        {10, 3, 7},
        {0, 3, 0},
    };
    for (auto &c : cases) {
        TimeTaskSet(TT_MOTION_HOLD_OFF, c.start);
        for (int i = 0; i < c.ticks; ++i) TimeTaskTick();
        EXPECT_EQ(c.after, TimeTaskGet(TT_MOTION_HOLD_OFF)) << c.start << " after " << c.ticks;
    }
    // Only a slot at 0 is acted on; a running-out slot is then stopped.
    TimeTaskSet(TT_MOTION_HOLD_OFF, 0);
    TimeTaskExpired();
    EXPECT_EQ(TT_STOPPED, TimeTaskGet(TT_MOTION_HOLD_OFF));
    EXPECT_TRUE(fake::calls().empty());
}

TEST_F(TimeTask, ActionsRunInTheirOrder) {
    g_device_online.store(1);
    DeviceState.live_viewer_count.store(2);
    DeviceState.activity_mode.store(2);
    for (int i = 0; i < TT_SLOT_COUNT; ++i) TimeTaskSet(static_cast<TimeTaskSlot>(i), 1);
    g_osd_item_countdown[1].display.store(1);
    g_osd_item_countdown[2].refresh.store(1);
    fake::set_icon_shown(2, false);
    TimeTaskTick();
    TimeTaskExpired();
    EXPECT_EQ((std::vector<std::string>{
                  "PostIndoorCmd 16 0 2 0",  // doors 0..3: talk ended, with the viewer count
                  "PostIndoorCmd 16 1 2 0",
                  "PostIndoorCmd 16 2 2 0",
                  "PostIndoorCmd 16 3 2 0",
              }),
              posted());
    // The unlock report and the audio path (shell tools, the network) are
    // handed to the report and long-work threads: looked at once done.
    ASSERT_EQ(1, ReportWaitIdle(10000));
    ASSERT_EQ(1, LongWorkWaitIdle(10000));
    ASSERT_EQ(1, AudioWorkWaitIdle(10000));
    std::vector<std::string> reports, others;
    for (const std::string &c : fake::calls()) (c.rfind("AppSdkDpReport", 0) == 0 ? reports : others).push_back(c);
    EXPECT_EQ((std::vector<std::string>{
                  "AppSdkDpReport 241 0 0 -",  // unlock report, online: doors 0 and 1 locked
                  "AppSdkDpReport 242 0 0 -",
              }),
              reports);
    EXPECT_EQ((std::vector<std::string>{
                  "HideBitmapItem 1",       // icon 1 display ran out
                  "ShowBitmapItem 2 50 0",  // icon 2 blinks back on
              }),
              others);
    // The record stop goes to the recording thread, which leaves the
    // recording mode once the file is closed.
    EXPECT_EQ((std::vector<std::string>{"0 0 0"}), mp4_orders());
    EXPECT_EQ(1, DeviceState.live_flag.load());  // live start delay
    EXPECT_TRUE(video::CaptureSlotPending(0));    // picture A
    EXPECT_TRUE(video::CaptureSlotPending(1));    // picture B
    EXPECT_EQ(0, g_calling_door.load());
    EXPECT_EQ(TT_MINUTE_TICKS, TimeTaskGet(TT_MINUTE));  // reloaded
    EXPECT_EQ(TT_ICON_BLINK_TICKS, g_osd_item_countdown[2].refresh.load());
    EXPECT_EQ(TT_STOPPED, g_osd_item_countdown[1].refresh.load());
    for (int i = 0; i < TT_SLOT_COUNT; ++i)
        if (i != TT_MINUTE) {
            EXPECT_EQ(TT_STOPPED, TimeTaskGet(static_cast<TimeTaskSlot>(i))) << i;
        }
    // Every door talk end switched the audio back to the indoor unit.
    std::string log = root_.read("/run/commands.log");
    size_t n = 0;
    for (size_t p = 0; (p = log.find("echo 1 > /sys/class/gpio/gpio17/value", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(4u, n);
}

TEST_F(TimeTask, DoorTalkKeepsTheCloudPathWhileTheSpeakerPlays) {
    DeviceState.speaker_active.store(1);
    g_calling_door.store(1);
    TimeTaskSet(TT_DOOR1_TALK, 0);
    TimeTaskExpired();
    EXPECT_EQ((std::vector<std::string>{"PostIndoorCmd 16 1 0 0"}), posted());
    EXPECT_TRUE(fake::calls().empty());
    EXPECT_EQ("", root_.read("/run/commands.log"));
    EXPECT_EQ(0, g_calling_door.load());
}

TEST_F(TimeTask, OfflineUnlockReportAndShownIconBlink) {
    TimeTaskSet(TT_UNLOCK_REPORT, 0);
    g_osd_item_countdown[3].refresh.store(0);
    fake::set_icon_shown(3, true);
    TimeTaskExpired();
    EXPECT_EQ((std::vector<std::string>{"HideBitmapItem 3"}), fake::calls());
    EXPECT_EQ(TT_ICON_BLINK_TICKS, g_osd_item_countdown[3].refresh.load());
}

TEST_F(TimeTask, ServerTimeEveryHour) {
    g_device_online.store(1);
    fake::set_cloud_time({-1, 0, 0, 0, 0});  // each call is counted, none succeeds
    TimeTaskSet(TT_MINUTE, TT_MINUTE_TICKS);
    const uint32_t start = TimeTaskMinutes();
    std::vector<uint32_t> asked_at;
    for (uint32_t minute = 1; minute <= 180; ++minute) {
        for (int t = 0; t < TT_MINUTE_TICKS; ++t) TimeTaskTick();
        size_t before = fake::count("AppSdkGetServiceTime");
        TimeTaskExpired();
        // The cloud is asked on the long-work thread, not the caller's.
        ASSERT_EQ(1, LongWorkWaitIdle(10000));
        if (fake::count("AppSdkGetServiceTime") > before) asked_at.push_back(TimeTaskMinutes());
    }
    EXPECT_EQ(start + 180, TimeTaskMinutes());
    // Every 60th minute counted since start (earlier tests in this process
    // may have counted some already).
    ASSERT_EQ(3u, asked_at.size());
    for (size_t i = 0; i < asked_at.size(); ++i) {
        EXPECT_EQ(0u, asked_at[i] % 60) << asked_at[i];
        if (i) {
            EXPECT_EQ(60u, asked_at[i] - asked_at[i - 1]);
        }
    }
}

// The thread ticks once per 10 ms of the board clock.
class TimeTaskThreadTest : public TimeTask {
protected:
    kova_test::FakeClock clock_;

    // The tick thread sleeps on the test clock: keep it moving until the
    // thread has seen the stop request.
    void TearDown() override {
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            TimeTaskStopForTest();
            done = true;
        });
        for (int i = 0; i < 5000 && !done; ++i) {
            clock_.advance_ms(TT_TICK_MS);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stopper.join();
    }

    // Advances the clock by one tick and waits (bounded, real time) until
    // the thread has counted it and sleeps again.
    void tick() {
        ASSERT_TRUE(clock_.wait_sleepers(1));
        uint16_t before = TimeTaskGet(TT_MINUTE);
        clock_.advance_ms(TT_TICK_MS);
        for (int i = 0; i < 5000 && TimeTaskGet(TT_MINUTE) == before; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        ASSERT_NE(before, TimeTaskGet(TT_MINUTE));
    }
};

TEST_F(TimeTaskThreadTest, TicksOncePerTenMillisecondsOfTheBoardClock) {
    ASSERT_EQ(0, TimeTaskInit());
    ASSERT_TRUE(clock_.wait_sleepers(1));
    EXPECT_EQ(TT_MINUTE_TICKS - 1, TimeTaskGet(TT_MINUTE));  // the first tick at start
    TimeTaskSet(TT_LIVE_START_DELAY, 10);
    for (int i = 0; i < 10; ++i) {
        tick();
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(TT_MINUTE_TICKS - 11, TimeTaskGet(TT_MINUTE));
    EXPECT_EQ(0, TimeTaskGet(TT_LIVE_START_DELAY));
    // Half a tick of board time counts nothing.
    ASSERT_TRUE(clock_.wait_sleepers(1));
    clock_.advance_ms(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(TT_MINUTE_TICKS - 11, TimeTaskGet(TT_MINUTE));
    // The action waits for the command loop's pass.
    EXPECT_EQ(0, DeviceState.live_flag.load());
    TimeTaskExpired();
    EXPECT_EQ(1, DeviceState.live_flag.load());
}

// A busy station: every pass of the tick thread comes a quarter of a
// second after the one before, not 10 ms. The countdowns follow the clock,
// not the passes: a recording armed for 65 s is stopped 65 s later, and
// not before.
TEST_F(TimeTaskThreadTest, ALateThreadStillEndsARecordingAfter65Seconds) {
    constexpr int kPassMs = 250;
    ASSERT_EQ(0, TalkQueuesOpen());
    ASSERT_EQ(0, TimeTaskInit());
    ASSERT_TRUE(clock_.wait_sleepers(1));
    DeviceState.activity_mode.store(2);
    TimeTaskSet(TT_RECORD_STOP, 6500);
    TimeTaskSet(TT_MOTION_HOLD_OFF, 6000);
    const int passes = 65000 / kPassMs;
    for (int pass = 1; pass <= passes; ++pass) {
        const uint16_t before = TimeTaskGet(TT_RECORD_STOP);
        ASSERT_TRUE(clock_.wait_sleepers(1));
        clock_.advance_ms(kPassMs);
        for (int i = 0; i < 100000 && TimeTaskGet(TT_RECORD_STOP) == before; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        ASSERT_NE(before, TimeTaskGet(TT_RECORD_STOP)) << "pass " << pass;
        if (pass == 60000 / kPassMs) {
            EXPECT_EQ(0, TimeTaskGet(TT_MOTION_HOLD_OFF)) << "the minute's hold-off";
        }
        if (pass < passes) {
            TimeTaskExpired();
            ASSERT_TRUE(mp4_orders().empty()) << "stopped after " << pass * kPassMs << " ms";
        }
    }
    TimeTaskExpired();
    EXPECT_EQ((std::vector<std::string>{"0 0 0"}), mp4_orders());
}

// The stop is ordered from the recording thread: closing the file is not
// the command loop's work.
TEST_F(TimeTask, RecordStopEndsARecordingAfter65Seconds) {
    ASSERT_EQ(0, TalkQueuesOpen());
    DeviceState.activity_mode.store(2);
    TimeTaskSet(TT_RECORD_STOP, 6500);
    for (int t = 0; t < 6499; ++t) TimeTaskTick();
    TimeTaskExpired();
    EXPECT_TRUE(mp4_orders().empty());
    TimeTaskTick();  // 6500 ticks of 10 ms: 65 s
    TimeTaskExpired();
    EXPECT_EQ((std::vector<std::string>{"0 0 0"}), mp4_orders());
    EXPECT_EQ(0u, fake::count("MP4RecordStop"));
    EXPECT_EQ(TT_STOPPED, TimeTaskGet(TT_RECORD_STOP));
}

// The indoor unit's dated order sets the device clock from its local date,
// when the date exists and can be the time. After a whole-house power cut
// the unit's clock restarts at a date of its own: such a date (before the
// firmware was built, or decades ahead) moves no clock, neither the SDK
// clock (the time stays unknown, no timer acts) nor the device clock that
// certificates are checked against.
TEST(TimeTaskClock, SetSystemTimeTakesALocalDateThatCanBeTheTime) {
    kova_test::TempBoardRoot root;
    uni_time_test_as_at_start();
    ASSERT_EQ(OPRT_OK, uni_time_init());
    ASSERT_EQ(OPRT_OK, __get_time_zone("+00:00"));
    const time_t now = time(nullptr);
    struct tm today;
    gmtime_r(&now, &today);
    const struct {
        const char *what;
        int y, mo, d, h, mi, s;
        bool taken;
    } rows[] = {
        {"1970-01-02", 1970, 1, 2, 0, 58, 0, false},
        {"2000-01-01", 2000, 1, 1, 0, 58, 0, false},
        {"2099-03-04", 2099, 3, 4, 0, 58, 0, false},
        {"30 February", today.tm_year + 1900, 2, 30, 0, 0, 0, false},
        {"month 13", today.tm_year + 1900, 13, 1, 0, 0, 0, false},
        {"hour 25", today.tm_year + 1900, 1, 1, 25, 0, 0, false},
        {"1960", 1960, 1, 1, 0, 0, 0, false},
        {"today", today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, today.tm_hour, today.tm_min, today.tm_sec,
         true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const uint64_t wall_before = board_wall_ms();
        EXPECT_EQ(r.taken ? 0 : -1, SetSystemTime(r.y, r.mo, r.d, r.h, r.mi, r.s, 0));
        EXPECT_EQ(r.taken ? 1 : 0, uni_time_is_known());
        const double want = r.taken ? static_cast<double>(now) * 1000.0 : static_cast<double>(wall_before);
        EXPECT_NEAR(want, static_cast<double>(board_wall_ms()), 5000.0) << "the device clock";
    }
    board_set_wall_ms(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()));
    uni_time_test_as_at_start();
}

}  // namespace
