// The video pipeline on the simulated devices at small picture sizes (the
// simulated encoders stay light): the station offline with no viewer, no
// live start delay counting, the media description and the ring buffer
// made; the pipeline stopped and the devices reset after each test.
#ifndef KOVA_TEST_VIDEO_FIXTURE_H
#define KOVA_TEST_VIDEO_FIXTURE_H

#include "app_device_state.h"
#include "app_time_task.h"
#include "app_video_internal.h"
#include "board/board_simdev.h"
#include "media_feed.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace video_test {

inline bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class SmallVideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        board_simdev_reset();
        video::VencChannelConfig[0].width = 320;
        video::VencChannelConfig[0].height = 180;
        video::VencChannelConfig[1].width = 160;
        video::VencChannelConfig[1].height = 96;
        video::VencChannelConfig[2].width = 192;
        video::VencChannelConfig[2].height = 112;
        g_device_online.store(0);
        DeviceState.live_flag.store(0);
        TimeTaskSet(TT_LIVE_START_DELAY, TT_STOPPED);
        InitMediaInfo();
        ASSERT_EQ(0, InitRingBuffer());
    }
    void TearDown() override {
        stop_video();
        board_simdev_reset();
    }
    // The encoder thread stopped and the pipeline torn down.
    static void stop_video() {
        video::StopEncoderThread();
        VideoDeinit();
    }
    kova_test::TempBoardRoot root_;
};

}  // namespace video_test

#endif
