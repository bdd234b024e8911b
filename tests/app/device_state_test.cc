// The shared state record's start-up defaults and the online flag.
#include "app_device_state.h"

#include <gtest/gtest.h>

namespace {

// Each field is first given a value other than its expected default, so a pass shows that the call
// itself wrote the 300 or the 0 and did not just find it there.
TEST(DeviceState, DefaultsSetOnlyTheirFields) {
    DeviceState.door_open_wait[0].store(7);
    DeviceState.door_open_wait[1].store(2390);
    DeviceState.live_viewer_count.store(3);
    DeviceState.live_flag.store(1);
    DeviceState.activity_mode.store(6);
    DeviceState.indicator_state.store(INDICATOR_CLOUD_ONLINE);
    DeviceState.sd_state.store(5);
    DeviceState.alarm_on.store(1);

    DeviceStateDefaults();

    EXPECT_EQ(300u, DeviceState.door_open_wait[0].load());
    EXPECT_EQ(300u, DeviceState.door_open_wait[1].load());
    EXPECT_EQ(0, DeviceState.live_viewer_count.load());
    EXPECT_EQ(0, DeviceState.live_flag.load());
    EXPECT_EQ(0, DeviceState.activity_mode.load());
    // Fields other steps own are left as they stand.
    EXPECT_EQ(static_cast<uint32_t>(INDICATOR_CLOUD_ONLINE), DeviceState.indicator_state.load());
    EXPECT_EQ(5u, DeviceState.sd_state.load());
    EXPECT_EQ(1u, DeviceState.alarm_on.load());

    // The record outlives this test, so the fields the defaults leave alone are cleared by hand;
    // otherwise the 5 and the 1 would reach later tests.
    DeviceState.indicator_state.store(0);
    DeviceState.sd_state.store(0);
    DeviceState.alarm_on.store(0);
}

TEST(DeviceState, OnlineOnlyWhenTheFlagIsOne) {
    const struct {
        uint32_t flag;
        bool online;
    } rows[] = {{0, false}, {1, true}, {0, false}};
    // The closing 0 shows the answer following the flag down again, and leaves the flag cleared.
    for (const auto &r : rows) {
        g_device_online.store(r.flag);
        EXPECT_EQ(r.online, IsDeviceOnline()) << r.flag;
    }
}

}  // namespace
