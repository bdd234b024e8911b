// Audio-input devices and channels on the simulated board: the attribute
// checks, the state order, the driver's device count, and the undo of a
// half-done channel enable.
#include "mi_ai_test_support.h"

#include <unistd.h>

#include <functional>

namespace {

using namespace ai_test;

class AiDev : public AiTest {};

struct AttrCase {
    const char *name;
    MI_U32 dev;
    std::function<void(MI_AudioDevAttr &)> change;
    MI_S32 result;
    const char *line;  // the error line, "" for none
};

TEST_F(AiDev, AttributeChecks) {
    const AttrCase cases[] = {
        {"app", 0, [](MI_AudioDevAttr &) {}, 0, ""},
        {"44100", 0, [](MI_AudioDevAttr &a) { a.u32SampleRate = 44100; }, kIllegal, "Invalid sample rate!!!"},
        {"48000", 0, [](MI_AudioDevAttr &a) { a.u32SampleRate = 48000; }, 0, ""},
        {"pt = rate", 0, [](MI_AudioDevAttr &a) { a.u32PtNumPerFrm = 8000; }, 0, ""},
        {"pt = rate + 1", 0, [](MI_AudioDevAttr &a) { a.u32PtNumPerFrm = 8001; }, kIllegal, "Invalid PtNum!!!"},
        {"pt 0", 0, [](MI_AudioDevAttr &a) { a.u32PtNumPerFrm = 0; }, kIllegal, "Invalid PtNum!!!"},
        {"bit width 1", 0, [](MI_AudioDevAttr &a) { a.u32BitWidth = 1; }, kIllegal, "Invalid bit width!!!"},
        {"sound mode 3", 0, [](MI_AudioDevAttr &a) { a.u32SoundMode = 3; }, kIllegal, "Invalid sound mode!!!"},
        {"i2s 7 dev 2", 2, [](MI_AudioDevAttr &a) { a.u32I2sMode = 7; }, kIllegal, "Invalid I2S Mode!!!"},
        {"i2s 7 dev 0", 0, [](MI_AudioDevAttr &a) { a.u32I2sMode = 7; }, 0, ""},
        {"9 channels", 2, [](MI_AudioDevAttr &a) { a.u32ChnCnt = 9; }, kIllegal, "Invalid channel count"},
        {"0 channels", 0, [](MI_AudioDevAttr &a) { a.u32ChnCnt = 0; }, kIllegal, "Invalid channel count"},
        {"8 channels dev 2", 2, [](MI_AudioDevAttr &a) { a.u32ChnCnt = 8; }, 0, ""},
        // The board's own limit (device 0 has two channels) comes back as
        // the driver's code.
        {"3 channels dev 0", 0, [](MI_AudioDevAttr &a) { a.u32ChnCnt = 3; }, kIllegal,
         "failed to set pub attr!!! error number:0xa0042003"},
    };
    debug_level(1);
    for (const AttrCase &c : cases) {
        SCOPED_TRACE(c.name);
        _MI_AI_TestReset();
        // A first attribute, which a refused one leaves in place.
        MI_AudioDevAttr first = app_attr();
        ASSERT_EQ(0, MI_AI_SetPubAttr(c.dev, &first));
        MI_AudioDevAttr a = app_attr();
        a.u32PtNumPerFrm = 160;
        c.change(a);
        MI_S32 r = 0;
        std::string out = stdout_of([&] { r = MI_AI_SetPubAttr(c.dev, &a); });
        EXPECT_EQ(c.result, r);
        if (*c.line) {
            EXPECT_NE(std::string::npos, out.find(c.line)) << out;
        }
        MI_AudioDevAttr back{};
        ASSERT_EQ(0, MI_AI_GetPubAttr(c.dev, &back));
        const MI_AudioDevAttr &want = r == 0 ? a : first;
        EXPECT_EQ(0, std::memcmp(&want, &back, sizeof want));
    }
}

TEST_F(AiDev, StateOrder) {
    debug_level(2);
    MI_AudioDevAttr a = app_attr();
    EXPECT_EQ(kNotConfig, MI_AI_Enable(0)) << "enable before the attribute";
    ASSERT_EQ(0, MI_AI_SetPubAttr(0, &a));
    EXPECT_EQ(kNotEnable, MI_AI_EnableChn(0, 0)) << "channel before the device";
    EXPECT_EQ(0, MI_AI_Disable(0)) << "disabling a disabled device";
    ASSERT_EQ(0, MI_AI_Enable(0));
    std::string out = stdout_of([&] { EXPECT_EQ(kBusy, MI_AI_Enable(0)); });
    EXPECT_NE(std::string::npos, out.find("AiDevId[0] is enable!!!")) << out;
    // Only one device at a time.
    ASSERT_EQ(0, MI_AI_SetPubAttr(1, &a));
    EXPECT_EQ(kBusy, MI_AI_Enable(1));
    EXPECT_EQ(kNotPerm, MI_AI_SetPubAttr(0, &a));
    board_simdev_trace_clear();
    ASSERT_EQ(0, MI_AI_EnableChn(0, 0));
    EXPECT_EQ(0, MI_AI_EnableChn(0, 0)) << "an enabled channel";
    EXPECT_EQ(1, count_requests("/dev/mi_ai", 0x04));
    // A device with an enabled channel stays as it is.
    EXPECT_EQ(kBusy, MI_AI_Disable(0));
    board_simdev_advance_ms(40);
    MI_AudioFrame f{};
    EXPECT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
    board_simdev_trace_clear();
    EXPECT_EQ(0, MI_AI_DisableChn(0, 0));
    EXPECT_EQ(1, count_requests("/dev/mi_sys", 0x18)) << "the poll descriptor is given back";
    EXPECT_EQ(0, MI_AI_DisableChn(0, 0));
    EXPECT_EQ(0, MI_AI_Disable(0));
    EXPECT_EQ(kNotEnable, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    EXPECT_EQ(kNotEnable, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
    // The attribute outlives the disable.
    EXPECT_EQ(0, MI_AI_Enable(0));
    EXPECT_EQ(0, MI_AI_Disable(0));
}

TEST_F(AiDev, WithoutDeviceCountEveryCallRefusesAndNothingStops) {
    debug_level(1);
    MI_AudioDevAttr a = app_attr();
    MI_AudioFrame f{};
    // No driver: the count request fails.
    ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_ai", 0x0d, 0, -1, ENODEV));
    std::string out = stdout_of([&] {
        EXPECT_EQ(kNotReady, MI_AI_SetPubAttr(0, &a));
        EXPECT_EQ(kNotReady, MI_AI_GetPubAttr(0, &a));
        EXPECT_EQ(kNotReady, MI_AI_Enable(0));
        EXPECT_EQ(kNotReady, MI_AI_EnableChn(0, 0));
        EXPECT_EQ(kNotReady, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
        EXPECT_EQ(kNotReady, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
        EXPECT_EQ(kNotReady, MI_AI_DisableChn(0, 0));
        EXPECT_EQ(kNotReady, MI_AI_Disable(0));
    });
    EXPECT_NE(std::string::npos, out.find("Can not get AI dev num of this chip!!!")) << out;
    EXPECT_EQ(0, MI_AI_USER_CHECK_DEV_ENABLE());
    // A driver that counts more devices than the table holds is refused too.
    board_simdev_fault_clear();
    ASSERT_EQ(0, board_simdev_fake_install("/dev/mi_ai"));
    uint8_t seven = 7;
    ASSERT_EQ(0, board_simdev_fake_reply("/dev/mi_ai", 0x0d, 0, 0, 0, &seven, 1));
    EXPECT_EQ(kNotReady, MI_AI_SetPubAttr(0, &a));
    ASSERT_EQ(0, board_simdev_fake_remove("/dev/mi_ai"));
    // The count is asked again until the driver answers.
    EXPECT_EQ(6, _MI_AI_GetDevNumOfChip());
    EXPECT_EQ(0, MI_AI_SetPubAttr(0, &a));
}

TEST_F(AiDev, ArgumentOutsideTheCountStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MI_AudioDevAttr a = app_attr();
    // The line goes to standard output; the dying child sends it to the
    // checked standard error.
    EXPECT_DEATH((dup2(2, 1), MI_AI_SetPubAttr(6, &a)), "ASSERT FAIL: mi_ai_dev.cc MI_AI_SetPubAttr");
    ASSERT_EQ(0, MI_AI_SetPubAttr(0, &a));
    EXPECT_DEATH((dup2(2, 1), MI_AI_EnableChn(0, 1)), "ASSERT FAIL: mi_ai_dev.cc MI_AI_EnableChn");
    EXPECT_DEATH((dup2(2, 1), MI_AI_SetPubAttr(0, nullptr)), "ASSERT FAIL: mi_ai_dev.cc MI_AI_SetPubAttr");
}

TEST_F(AiDev, AllocationFailureUndoesTheEnable) {
    // Queue mode with two channels: three working buffers and two queues
    // each; the tenth allocation is the second channel's last queue.
    MI_AudioDevAttr a = app_attr();
    a.u32SoundMode = MI_AUDIO_SOUND_MODE_QUEUE;
    a.u32ChnCnt = 2;
    ASSERT_EQ(0, MI_AI_SetPubAttr(0, &a));
    ASSERT_EQ(0, MI_AI_Enable(0));
    EXPECT_EQ(kIllegal, MI_AI_EnableChn(0, 1)) << "queue mode serves every channel through channel 0";
    for (int nth : {1, 4, 6, 10}) {
        SCOPED_TRACE(nth);
        board_simdev_trace_clear();
        _MI_AI_TestFailAllocAt(nth);
        EXPECT_EQ(kNoMem, MI_AI_EnableChn(0, 0));
        EXPECT_EQ(1, count_requests("/dev/mi_ai", 0x05)) << "the driver's enable is undone";
        MI_AudioFrame f{};
        EXPECT_EQ(kNotEnable, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    }
    // Ten allocations, no more: an eleventh failing one is never reached.
    _MI_AI_TestFailAllocAt(11);
    EXPECT_EQ(0, MI_AI_EnableChn(0, 0));
    _MI_AI_TestFailAllocAt(0);
    EXPECT_EQ(0, MI_AI_DisableChn(0, 0));
}

TEST_F(AiDev, PollDescriptorFailureUndoesTheEnable) {
    MI_AudioDevAttr a = app_attr();
    ASSERT_EQ(0, MI_AI_SetPubAttr(0, &a));
    ASSERT_EQ(0, MI_AI_Enable(0));
    board_simdev_trace_clear();
    // The poll id request fails after the driver enabled the channel.
    ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_sys", 0x17, 1, static_cast<int>(0xA0092003), 0));
    MI_S32 r = MI_AI_EnableChn(0, 0);
    EXPECT_NE(0, r);
    EXPECT_EQ(1, count_requests("/dev/mi_ai", 0x05));
    MI_AudioFrame f{};
    EXPECT_EQ(kNotEnable, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    // Nothing is left half done: the next enable works.
    EXPECT_EQ(0, MI_AI_EnableChn(0, 0));
    board_simdev_advance_ms(40);
    EXPECT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
    EXPECT_EQ(0, MI_AI_DisableChn(0, 0));
}

TEST_F(AiDev, EnsureChnEnabledReadsTheAttributeBack) {
    MI_AudioDevAttr a = app_attr();
    ASSERT_EQ(0, MI_AI_SetPubAttr(0, &a));
    // The library forgets, the driver keeps: the attribute is read back.
    _MI_AI_TestReset();
    EXPECT_EQ(0, _MI_AI_EnsureChnEnabled(0, 0));
    board_simdev_advance_ms(40);
    MI_AudioFrame f{};
    EXPECT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    EXPECT_EQ(640u, f.u32Len);
    EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
}

}  // namespace
