// The audio input with the board's real clock: one thread captures while
// another changes the channel's mute, volume and voice-quality record, as
// the station's capture thread and its settings run side by side.
#include "mi_ai_test_support.h"

#include <atomic>
#include <thread>

namespace {

using namespace ai_test;

class AiConcurrent : public AiTest {};

TEST_F(AiConcurrent, CaptureBesideSettings) {
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_REAL));
    start(0, app_attr());
    MI_AI_VqeConfig v{};
    v.bAecOpen = 1;
    v.u32ChnNum = 1;
    v.u32WorkSampleRate = 8000;
    v.u32FrameSample = 128;
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    ASSERT_EQ(0, MI_AI_EnableVqe(0, 0));
    std::atomic<int> frames{0};
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        while (!stop.load() && frames.load() < 25) {
            MI_AudioFrame f{};
            MI_AudioEchoFrame e{};
            if (MI_AI_GetFrame(0, 0, &f, &e, 1000) != 0) continue;
            frames.fetch_add(1);
            MI_AI_ReleaseFrame(0, 0, &f, &e);
        }
    });
    for (int i = 0; frames.load() < 25 && i < 2000; ++i) {
        MI_AI_SetMute(0, 0, static_cast<MI_BOOL>(i & 1));
        MI_AI_SetVqeVolume(0, 0, i % 10);
        v.au32AecLevel[0] = static_cast<MI_U32>(i % 5);
        MI_AI_SetVqeAttr(0, 0, 0, 0, &v);
        MI_AI_VqeConfig back;
        MI_AI_GetVqeAttr(0, 0, &back);
        board_sleep_ms(5);
    }
    stop.store(true);
    capture.join();
    EXPECT_EQ(25, frames.load());
    EXPECT_EQ(0, MI_AI_DisableChn(0, 0));
    EXPECT_EQ(0, MI_AI_Disable(0));
}

}  // namespace
