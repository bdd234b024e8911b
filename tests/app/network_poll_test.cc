// The network status poll on a host-board root, through the station's own
// Wi-Fi hooks: its shell tool (iwconfig) hangs, and the system timer's
// other timers still fire on time; the status the tool gives once it
// answers is reported.
#include "app_network.h"
#include "app_network_test_hooks.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "kova_iot_api.h"
#include "platform_test_util.h"
#include "sys_timer.h"
#include "test_board.h"
#include "test_tool_delay.h"
#include "wf_basic_intf.h"

#include <gtest/gtest.h>


#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kova_test::TempBoardRoot;
using kova_test::ToolDelay;

std::mutex g_mu;
std::vector<int> g_reported;  // g_mu

void on_status(uint8_t s) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_reported.push_back(s);
}

std::vector<int> reported() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_reported;
}

std::atomic<int> g_ticks{0};
void tick(uint16_t, void *) { ++g_ticks; }

int iwconfig_runs(const TempBoardRoot &root) {
    std::istringstream in(root.tools_log());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "iwconfig wlan0";
    return n;
}

// The poll's period, as the camera SDK registers it.
constexpr uint32_t kPeriodS = 5;

// A wired station on a host-board root (wlan0 up as a station, the
// station's own Wi-Fi hooks installed) with the system timer and one
// cyclic timer of the test's. Whatever fails, the hung tool answers before
// the poll and the timer are stopped.
class NetworkPoll : public testing::Test {
protected:
    void SetUp() override {
        platform_test::clock();  // before the timer thread starts
        ASSERT_EQ(board_system("insmod /customer/ko/rtl8188f.ko"), 0);  // wlan0 as a station
        gw_cntl_reset_for_test();
        NetTestSetState(1, 0);  // wired: the station holds an address
        ops_.wk_mode_get = hwl_wf_wk_mode_get;
        ops_.get_station_status = hwl_wf_get_station_status;
        wf_set_hwl_ops(&ops_);
        set_gw_ext_stat(GW_EXT_NORMAL);
        get_gw_cntl()->gw_wsm.nc_tp = 6;
    }
    void TearDown() override {
        iwconfig_.answer();
        if (timer_) sys_delete_timer(timer_);
        gw_cntl_reset_for_test();
        wf_set_hwl_ops(nullptr);
    }
    // Starts the system timer with f every second.
    void every_second(void (*f)(uint16_t, void *)) {
        ASSERT_EQ(system_timer_init(), 0);
        ASSERT_EQ(sys_add_timer(f, nullptr, &timer_), 0);
        ASSERT_EQ(sys_start_timer(timer_, 1000, SYS_TIMER_CYCLE), 0);
    }

    TempBoardRoot root_;
    const ToolDelay iwconfig_{root_, "iwconfig"};
    HwlWfOps ops_{};
    uint16_t timer_ = 0;
};

// A 1 s timer beside the 5 s poll. The clock moves a second at a time;
// after each move the 1 s timer has fired once more (the timer thread is
// back asleep). The poll's third run hangs in iwconfig for ten seconds of
// the clock, through two more periods, while the radio turns into an
// access point. Once the tool answers, the change is reported, one more
// poll follows (the periods it missed, not one each), and the period goes
// on.
TEST_F(NetworkPoll, OtherTimersFireWhileItsShellToolHangs) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_reported.clear();
    }
    g_ticks = 0;
    ASSERT_NO_FATAL_FAILURE(every_second(tick));
    ASSERT_EQ(kova_iot_reg_get_wf_nw_stat_cb_params(on_status, kPeriodS), 0);
    int seconds = 0;
    auto second = [&] {
        ASSERT_TRUE(platform_test::timer_move(1000)) << "the timer thread is not back asleep at " << seconds + 1 << " s";
        ++seconds;
        EXPECT_EQ(g_ticks.load(), seconds) << "the 1 s timer at " << seconds << " s";
    };

    // Each period's poll has ended before the next period's wake: a wake
    // while one is still asked for would be the same one.
    for (uint32_t poll = 1; poll <= 2; ++poll) {
        for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(second());
        ASSERT_TRUE(platform_test::wait_until([&] { return gw_nw_stat_polls_for_test() == poll; }))
            << gw_nw_stat_polls_for_test() << " polls at " << seconds << " s";
        EXPECT_EQ(reported(), std::vector<int>{GNS_LAN_ONLY});
    }

    iwconfig_.hang(30);
    for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(second());
    ASSERT_TRUE(platform_test::wait_until([&] { return iwconfig_runs(root_) == 3; })) << "the third poll's tool";
    root_.write("/.board/net/wlan0/mode", "Master\n");
    for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(second());
    EXPECT_EQ(gw_nw_stat_polls_for_test(), 2u);
    EXPECT_EQ(iwconfig_runs(root_), 3) << "no second tool while one runs";
    EXPECT_EQ(reported(), std::vector<int>{GNS_LAN_ONLY});

    ASSERT_TRUE(iwconfig_.answer());  // the tool answers
    ASSERT_TRUE(platform_test::wait_until([] { return gw_nw_stat_polls_for_test() == 4; }));
    EXPECT_EQ(reported(), (std::vector<int>{GNS_LAN_ONLY, GNS_AP_ONLY})) << "the change, once";
    for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(second());
    ASSERT_TRUE(platform_test::wait_until([] { return gw_nw_stat_polls_for_test() >= 5; }));
    EXPECT_EQ(gw_nw_stat_polls_for_test(), 5u) << "one poll after the hung one, then the period";
    EXPECT_EQ(iwconfig_runs(root_), 5);
    EXPECT_EQ(reported(), (std::vector<int>{GNS_LAN_ONLY, GNS_AP_ONLY}));
}

std::atomic<int> g_reach{-1};
void ask_reachability(uint16_t, void *) { g_reach = get_gw_nw_status(); }

// Before the poll's first read the shell tool already hangs (a station
// started again while iwconfig does not answer): a timer that asks for the
// reachability meanwhile (as the activation retries do) is answered at once
// with no tool, from what the station knows (wired, no cloud: reachable,
// the radio counted as a station), and the timer thread goes on.
TEST_F(NetworkPoll, ReachabilityAskedBeforeTheFirstReadRunsNoTool) {
    iwconfig_.hang(30);
    g_reach = -1;
    ASSERT_NO_FATAL_FAILURE(every_second(ask_reachability));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(platform_test::timer_move(1000)) << "the timer thread is not back asleep at " << i << " s";
        ASSERT_TRUE(platform_test::wait_until([] { return g_reach.load() >= 0; }));
        EXPECT_EQ(g_reach.exchange(-1), 1) << i << " s";
    }
    EXPECT_EQ(iwconfig_runs(root_), 0) << "no tool on the timer thread";
}

}  // namespace
