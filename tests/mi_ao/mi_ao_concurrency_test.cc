// The audio output from several threads: frames go out on two threads while
// another switches the voice-quality stage, clears the buffers, pauses and
// resumes and sets the volume. Every call keeps the lock order; nothing
// races (ThreadSanitizer) and the channel ends in a sound state.
#include "mi_ao_test_support.h"

#include <thread>

namespace {

using namespace ao_test;

TEST_F(AoTest, FramesWhileStagesAndControlsChange) {
    start(0, app_attr());
    MI_AO_VqeConfig v{};
    v.u32WorkSampleRate = 8000;
    v.bAnrOpen = 1;
    ASSERT_EQ(0, MI_AO_SetVqeAttr(0, 0, &v));
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    auto sender_fn = [&] {
        std::vector<int16_t> pcm(320, 1000);
        while (!stop.load()) {
            MI_S32 r = send(pcm.data(), 640, 0);
            if (r == 0) {
                ++sent;
            } else {
                EXPECT_EQ(kNoBuf, r);
            }
            board_simdev_advance_ms(40);
        }
    };
    // Two senders on one channel, as ring tone and talk-back.
    std::thread sender(sender_fn), second(sender_fn);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(0, MI_AO_EnableVqe(0, 0));
        EXPECT_EQ(0, MI_AO_SetVolume(0, -(i % 60)));
        EXPECT_EQ(0, MI_AO_ClearChnBuf(0, 0));
        EXPECT_EQ(0, MI_AO_PauseChn(0, 0));
        MI_AO_ChnState st{};
        EXPECT_EQ(0, MI_AO_QueryChnStat(0, 0, &st));
        EXPECT_LE(st.u32ChnBusyNum, st.u32ChnTotalNum);
        EXPECT_EQ(0, MI_AO_ResumeChn(0, 0));
        EXPECT_EQ(0, MI_AO_DisableVqe(0, 0));
    }
    // Let the sender get some frames through after the last switch.
    for (int i = 0; i < 5000 && sent.load() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    sender.join();
    second.join();
    EXPECT_GE(sent.load(), 10);
    EXPECT_EQ(nullptr, mi_ao::g_dev[0].chn[0].pApcHandle);
}

}  // namespace
