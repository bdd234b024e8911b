// Audio-input voice quality on the simulated board with the host board's
// libAEC and libSRC: the station's sequence, the undo of a failed set-up,
// resetting, the echo canceller's units and resampling.
#include "mi_ai_test_support.h"

#include <dlfcn.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

using namespace ai_test;

// The result expected when an echo or noise library call fails during set-up. A resampler that
// fails to start gives kNullPtr instead.
constexpr MI_S32 kAlgo = static_cast<MI_S32>(0xA0042100);

class AiVqe : public AiTest {
protected:
    // Passes 0 for each library entry that a test here arms with 1, so a count left over from one
    // test does not reach the next. This comes before the base class's TearDown, which resets the
    // module and removes the library directory from the environment.
    void TearDown() override {
        lib_fault("libAEC_LINUX.so", "IaaAec_GetBufferSize", 0);
        lib_fault("libAEC_LINUX.so", "IaaAec_Init", 0);
        lib_fault("libAEC_LINUX.so", "IaaAec_Config", 0);
        lib_fault("libSRC_LINUX.so", "IaaSrc_Init", 0);
        lib_fault("libAPC_LINUX.so", "IaaApc_Init", 0);
        lib_fault("libAPC_LINUX.so", "IaaApc_Config", 0);
        unsetenv("MI_AI_DUMP_AEC_ENABLE");
        unsetenv("MI_AI_DUMP_PATH");
        AiTest::TearDown();
    }
};

// Walks one channel through set, read back, volume, a disable without an enable, one frame and the
// shutdown. The built stages are checked on the way to show which calls change them.
TEST_F(AiVqe, TheStationsSequence) {
    start(0, app_attr());
    MI_AI_VqeConfig v = app_vqe();
    board_simdev_trace_clear();
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    board_simdev_record r = last(0x11);
    ASSERT_EQ(444u, r.len);
    // The record starts at byte 16 of the request, so the comparison skips what comes before it.
    EXPECT_EQ(0, std::memcmp(r.in + 16, &v, sizeof v)) << "the record goes to the driver as it is";
    MI_AI_VqeConfig back;
    // Filled with a pattern first, so that a getter which leaves bytes of the record unwritten
    // fails the comparison below.
    std::memset(&back, 0xA5, sizeof back);
    ASSERT_EQ(0, MI_AI_GetVqeAttr(0, 0, &back));
    EXPECT_EQ(0, std::memcmp(&v, &back, sizeof v));
    ASSERT_EQ(0, MI_AI_SetVqeVolume(0, 0, 8));
    r = last(0x09);
    // The volume is the 32-bit word at byte 8 of request 0x09.
    EXPECT_EQ(8u, mi_test::u32_at(r.in, 8));
    MI_S32 vol = 0;
    EXPECT_EQ(0, MI_AI_GetVqeVolume(0, 0, &vol));
    EXPECT_EQ(8, vol);
    // Never enabled: disabling changes nothing.
    board_simdev_trace_clear();
    EXPECT_EQ(0, MI_AI_DisableVqe(0, 0));
    EXPECT_EQ(0, count_requests("/dev/mi_ai", 0x13));
    ASSERT_EQ(0, MI_AI_GetVqeAttr(0, 0, &back));
    EXPECT_EQ(0, std::memcmp(&v, &back, sizeof v));
    // Setting the attribute alone builds the echo canceller and its queues, and the disable above
    // leaves them built because the stage was never enabled.
    EXPECT_EQ(MI_AI_TEST_AEC | MI_AI_TEST_AEC_QUEUES | MI_AI_TEST_ATTR_SET, _MI_AI_TestBuiltStages(0, 0));
    // Frames flow unprocessed.
    board_simdev_advance_ms(40);
    MI_AudioFrame f{};
    ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    // One frame is 320 points of 2 bytes, 640 bytes, which is 40 ms at 8000 Hz and matches the
    // clock step above.
    EXPECT_EQ(640u, f.u32Len);
    // With no processing the frame's data pointer is the source pointer itself.
    // EchoCancellerRunsWholeUnits checks the opposite once the stage is enabled.
    EXPECT_EQ(f.apSrcPcmVirAddr[0], f.apVirAddr[0]);
    EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
    // The channel's disable frees the instance while its library is loaded
    // (LeakSanitizer sees the echo canceller's states otherwise).
    ASSERT_EQ(0, MI_AI_DisableChn(0, 0));
    // Zero also means that the attribute mark is gone, so the channel's disable forgets the record
    // as well as the stages.
    EXPECT_EQ(0u, _MI_AI_TestBuiltStages(0, 0));
    ASSERT_EQ(0, MI_AI_Disable(0));
}

TEST_F(AiVqe, DeviceDisableAfterChannelKeepsNoInstance) {
    // An instance that survived to the device's disable (a reload beside
    // it) is freed through the library before it is closed.
    start(0, app_attr());
    MI_AI_VqeConfig v = app_vqe();
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    // The library opened again beside the live instance: the instance's
    // state is the caller's, so this is harmless.
    void *again = dlopen((std::string(KOVA_BOARD_LIBDIR) + "/libAEC_LINUX.so").c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, again);
    dlclose(again);
    ASSERT_EQ(0, MI_AI_DisableChn(0, 0));
    ASSERT_EQ(0, MI_AI_Disable(0));
    ASSERT_EQ(0, MI_AI_Enable(0));
    ASSERT_EQ(0, MI_AI_EnableChn(0, 0));
    MI_AI_VqeConfig back;
    ASSERT_EQ(0, MI_AI_GetVqeAttr(0, 0, &back));
    // After the device has been disabled and enabled again, the getter still succeeds but gives
    // the working rate of an empty record, not the station's rate.
    EXPECT_EQ(MI_AI_VqeConfig{}.u32WorkSampleRate, back.u32WorkSampleRate);
    EXPECT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v)) << "a first setting again";
}

// One way for a set-up to fail: record changes the station's record to bring in the wanted stage,
// fault arms a single failure, and result is what the set call must then return.
struct UndoCase {
    const char *name;
    std::function<void(MI_AI_VqeConfig &)> record;
    std::function<void()> fault;
    MI_S32 result;
};

TEST_F(AiVqe, FailedSetUpLeavesNothing) {
    // The three allocation rows follow the order in which set-up allocates: first the echo queue,
    // then the reference queue, then the echo buffer. The resampler rows ask for 16000 Hz on an
    // 8000 Hz device, since equal rates need no resampling.
    const UndoCase cases[] = {
        {"echo queue", [](MI_AI_VqeConfig &) {}, [] { _MI_AI_TestFailAllocAt(1); }, kNoMem},
        {"echo reference queue", [](MI_AI_VqeConfig &) {}, [] { _MI_AI_TestFailAllocAt(2); }, kNoMem},
        {"echo buffer", [](MI_AI_VqeConfig &) {}, [] { _MI_AI_TestFailAllocAt(3); }, kNoMem},
        {"buffer size 0", [](MI_AI_VqeConfig &) {}, [] { lib_fault("libAEC_LINUX.so", "IaaAec_GetBufferSize", 1); },
         kIllegal},
        {"null init", [](MI_AI_VqeConfig &) {}, [] { lib_fault("libAEC_LINUX.so", "IaaAec_Init", 1); }, kAlgo},
        {"config refused", [](MI_AI_VqeConfig &) {}, [] { lib_fault("libAEC_LINUX.so", "IaaAec_Config", 1); },
         kAlgo},
        {"driver refuses", [](MI_AI_VqeConfig &) {},
         [] { board_simdev_fault_request("/dev/mi_ai", 0x11, 1, static_cast<int>(0xA0042008), 0); },
         static_cast<MI_S32>(0xA0042008)},
        {"noise stage refused", [](MI_AI_VqeConfig &v) { v.bAnrOpen = 1; },
         [] { lib_fault("libAPC_LINUX.so", "IaaApc_Init", 1); }, kAlgo},
        {"noise configuration refused", [](MI_AI_VqeConfig &v) { v.bHpfOpen = 1; v.u32HpfFreq = 120; },
         [] { lib_fault("libAPC_LINUX.so", "IaaApc_Config", 1); }, kAlgo},
        {"resampler init", [](MI_AI_VqeConfig &v) { v.u32WorkSampleRate = 16000; },
         [] { lib_fault("libSRC_LINUX.so", "IaaSrc_Init", 1); }, kNullPtr},
        {"resampled echo refused", [](MI_AI_VqeConfig &v) { v.u32WorkSampleRate = 16000; },
         [] { lib_fault("libAEC_LINUX.so", "IaaAec_Config", 1); }, kAlgo},
    };
    // The dump settings go in before any set-up, so that an echo dump would be opened. The loop
    // can then check that a failed set-up leaves it closed.
    setenv("MI_AI_DUMP_AEC_ENABLE", "1", 1);
    setenv("MI_AI_DUMP_PATH", "/", 1);
    start(0, app_attr());
    // The device and channel stay enabled across the cases, so anything left by one failed set-up
    // would be carried into the next case.
    for (const UndoCase &c : cases) {
        SCOPED_TRACE(c.name);
        MI_AI_VqeConfig v = app_vqe();
        c.record(v);
        c.fault();
        EXPECT_EQ(c.result, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
        // Not even the attribute mark may remain after a failed first setting. This differs from a
        // failed change to a stored record, which Resetting covers.
        EXPECT_EQ(0u, _MI_AI_TestBuiltStages(0, 0));
        EXPECT_FALSE(_MI_AI_DumpIsOpen(MI_AI_DF_AEC_AI_IN, 0));
        MI_AI_VqeConfig back;
        ASSERT_EQ(0, MI_AI_GetVqeAttr(0, 0, &back));
        EXPECT_EQ(0u, back.u32WorkSampleRate) << "the attribute stays unset";
        // With no stored attribute there is nothing to enable, so the call is refused.
        EXPECT_EQ(kNotPerm, MI_AI_EnableVqe(0, 0));
        // Disarms the allocation and driver failures before the next case. The library failures
        // are armed for the first call, which the set-up above has already made.
        _MI_AI_TestFailAllocAt(0);
        board_simdev_fault_clear();
    }
    // And a clean set-up afterwards works.
    MI_AI_VqeConfig v = app_vqe();
    EXPECT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    // Shows that the dump settings do open the file, without which the closed checks in the loop
    // would prove nothing.
    EXPECT_TRUE(_MI_AI_DumpIsOpen(MI_AI_DF_AEC_AI_IN, 0));
}

TEST_F(AiVqe, Resetting) {
    start(0, app_attr());
    MI_AI_VqeConfig v = app_vqe();
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    board_simdev_trace_clear();
    EXPECT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    EXPECT_EQ(0, count_requests("/dev/mi_ai", 0x11)) << "an equal record sends nothing";
    // Echo on -> off.
    MI_AI_VqeConfig off = v;
    off.bAecOpen = 0;
    EXPECT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &off));
    // The trace has not been cleared since the equal record, which sent nothing, so this single
    // request is the one that turned the echo off.
    EXPECT_EQ(1, count_requests("/dev/mi_ai", 0x11));
    // Turning the echo off removes the canceller and its queues but keeps the attribute set.
    EXPECT_EQ(MI_AI_TEST_ATTR_SET, _MI_AI_TestBuiltStages(0, 0));
    // Off -> on, then on -> on with other levels.
    EXPECT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    EXPECT_EQ(MI_AI_TEST_AEC | MI_AI_TEST_AEC_QUEUES | MI_AI_TEST_ATTR_SET, _MI_AI_TestBuiltStages(0, 0));
    MI_AI_VqeConfig louder = v;
    louder.au32AecLevel[3] = 10;
    EXPECT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &louder));
    MI_AI_VqeConfig back;
    ASSERT_EQ(0, MI_AI_GetVqeAttr(0, 0, &back));
    EXPECT_EQ(10u, back.au32AecLevel[3]);
    // A record the driver refuses is not stored.
    MI_AI_VqeConfig refused = louder;
    refused.au32AecLevel[3] = 12;
    board_simdev_fault_request("/dev/mi_ai", 0x11, 1, static_cast<int>(0xA0042008), 0);
    EXPECT_EQ(static_cast<MI_S32>(0xA0042008), MI_AI_SetVqeAttr(0, 0, 0, 0, &refused));
    ASSERT_EQ(0, MI_AI_GetVqeAttr(0, 0, &back));
    // The level is still 10, not the refused 12, so the stored record changes only once the driver
    // has accepted the new one.
    EXPECT_EQ(10u, back.au32AecLevel[3]);
    // A failing echo set-up (off -> on) takes the echo stage down.
    EXPECT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &off));
    lib_fault("libAEC_LINUX.so", "IaaAec_Config", 1);
    EXPECT_EQ(kAlgo, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    // The failed change leaves the channel configured but without an echo stage.
    EXPECT_EQ(MI_AI_TEST_ATTR_SET, _MI_AI_TestBuiltStages(0, 0));
}

TEST_F(AiVqe, RecordChecks) {
    // Opens the module's log lines, which the checks below look for in the captured standard
    // output.
    debug_level(1);
    struct Row {
        const char *name;
        MI_U32 dev;
        std::function<void(MI_AI_VqeConfig &)> change;
        const char *line;
    };
    // Each row spoils the station's record in one respect, except the device 2 row, which keeps
    // the record and changes the device. The line is a fragment to be found in the log, so it need
    // not be the whole message.
    const Row rows[] = {
        {"32K", 0, [](MI_AI_VqeConfig &v) { v.u32WorkSampleRate = 32000; }, "Vqe does not support 32K!!!"},
        {"44.1K", 0, [](MI_AI_VqeConfig &v) { v.u32WorkSampleRate = 44100; }, "invalid working sample rate"},
        {"AEC at 48K", 0, [](MI_AI_VqeConfig &v) { v.u32WorkSampleRate = 48000; }, "Aec only supports 8/16K."},
        {"AEC on device 2", 2, [](MI_AI_VqeConfig &) {}, "I2S RX dose not support AEC!!!"},
        {"2 channels on mono", 0, [](MI_AI_VqeConfig &v) { v.u32ChnNum = 2; }, "illegal channel number[2]"},
        {"HPF 100 Hz", 0, [](MI_AI_VqeConfig &v) { v.bHpfOpen = 1; v.u32HpfFreq = 100; },
         "Hpf frequency only supports 80/120/150Hz, current HpfFreq is [100]Hz."},
        {"ANR speed 3", 0, [](MI_AI_VqeConfig &v) { v.bAnrOpen = 1; v.u32AnrSpeed = 3; }, "Anr speed only supports"},
        {"AGC mode 3", 0, [](MI_AI_VqeConfig &v) { v.bAgcOpen = 1; v.u32AgcMode = 3; }, "Agc not support this mode[3]"},
        {"EQ mode 2", 0, [](MI_AI_VqeConfig &v) { v.bEqOpen = 1; v.u32EqMode = 2; }, "Eq not support this mode[2]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a reset module, so a device or record from the row before cannot
        // decide the result.
        _MI_AI_TestReset();
        ASSERT_EQ(0, MI_SYS_Init());
        start(row.dev, app_attr());
        MI_AI_VqeConfig v = app_vqe();
        row.change(v);
        std::string out = stdout_of([&] { EXPECT_EQ(kIllegal, MI_AI_SetVqeAttr(row.dev, 0, 0, 0, &v)); });
        EXPECT_NE(std::string::npos, out.find(row.line)) << out;
        EXPECT_EQ(0u, _MI_AI_TestBuiltStages(row.dev, 0));
        ASSERT_EQ(0, MI_AI_DisableChn(row.dev, 0));
        ASSERT_EQ(0, MI_AI_Disable(row.dev));
    }
    // A set record's rate cannot change.
    _MI_AI_TestReset();
    ASSERT_EQ(0, MI_SYS_Init());
    start(0, app_attr());
    MI_AI_VqeConfig v = app_vqe();
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    // 16000 Hz is a rate the echo canceller takes, and FailedSetUpLeavesNothing gets as far as the
    // resampler with it. The refusal here therefore comes from the record already stored.
    v.u32WorkSampleRate = 16000;
    std::string out = stdout_of([&] { EXPECT_EQ(kIllegal, MI_AI_SetVqeAttr(0, 0, 0, 0, &v)); });
    EXPECT_NE(std::string::npos,
              out.find("Vqe does not support to change sample rate.\nYou can reset sample rate after disable "
                       "                Vqe.\n"))
        << out;
}

// The echo canceller takes input in fixed units, so the output length of a frame varies while the
// source and reference lengths stay the same.
TEST_F(AiVqe, EchoCancellerRunsWholeUnits) {
    board_simdev_ai_set_source(BOARD_SIMDEV_AI_FAR, "noise:-20");
    start(0, app_attr());
    MI_AI_VqeConfig v = app_vqe();
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    ASSERT_EQ(0, MI_AI_EnableVqe(0, 0));
    board_simdev_trace_clear();
    EXPECT_EQ(0, MI_AI_EnableVqe(0, 0));
    EXPECT_EQ(0, count_requests("/dev/mi_ai", 0x12)) << "enabled twice";
    // 640 bytes a frame: two 256-byte units run, 128 bytes wait for the next.
    const MI_U32 want[] = {512, 768, 512, 768};
    for (MI_U32 w : want) {
        board_simdev_advance_ms(40);
        MI_AudioFrame f{};
        MI_AudioEchoFrame e{};
        ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, &e, 0));
        EXPECT_EQ(w, f.u32Len);
        EXPECT_NE(f.apSrcPcmVirAddr[0], f.apVirAddr[0]) << "the processed output";
        EXPECT_EQ(640u, f.u32SrcPcmLen);
        EXPECT_EQ(640u, e.stRefFrame.u32Len);
        EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, &e));
    }
    board_simdev_trace_clear();
    EXPECT_EQ(0, MI_AI_DisableVqe(0, 0));
    EXPECT_EQ(1, count_requests("/dev/mi_ai", 0x13));
    // Disabling an enabled stage drops the attribute too, whereas the disable in
    // TheStationsSequence, with nothing enabled, kept it.
    EXPECT_EQ(0u, _MI_AI_TestBuiltStages(0, 0));
}

// Modes number the ordered pairs of different rates, input rate first, from 0 to 11. An input of
// 8000 takes 0 to 2, so 16000 to 8000 is 3, and 48000 to 32000 is the last, 11.
TEST_F(AiVqe, ResamplingModes) {
    const MI_U32 rates[] = {8000, 16000, 32000, 48000};
    int mode = 0;
    for (MI_U32 in : rates)
        for (MI_U32 out : rates) {
            if (in == out) {
                EXPECT_EQ(kIllegal, _MI_AI_GetSrcConvertMode(in, out));
                continue;
            }
            // The counter moves only for pairs of different rates, so equal pairs leave no gap in
            // the numbering.
            EXPECT_EQ(mode++, _MI_AI_GetSrcConvertMode(in, out)) << in << " -> " << out;
        }
    EXPECT_EQ(3, _MI_AI_GetSrcConvertMode(16000, 8000));
    EXPECT_EQ(11, _MI_AI_GetSrcConvertMode(48000, 32000));
}

TEST_F(AiVqe, ResamplingUpToFortyEightKilohertzKeepsUp) {
    debug_level(1);
    start(0, app_attr());
    std::string out = stdout_of([&] { EXPECT_EQ(kIllegal, MI_AI_EnableReSmp(0, 0, 8000)); });
    EXPECT_NE(std::string::npos, out.find("Don't need to resample!!!")) << out;
    ASSERT_EQ(0, MI_AI_EnableReSmp(0, 0, 48000));
    // A second enable is refused while a resampler is active, even for another rate.
    EXPECT_EQ(kNotPerm, MI_AI_EnableReSmp(0, 0, 16000));
    uint64_t total = 0;
    for (int i = 0; i < 50; ++i) {
        board_simdev_advance_ms(40);
        MI_AudioFrame f{};
        ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0)) << "frame " << i;
        total += f.u32Len;
        EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
    }
    // 2 s at 48 kHz, less what waits in the last partial block.
    EXPECT_NEAR(192000.0, static_cast<double>(total), 2.0 * 256 * 6 * 2);
    EXPECT_EQ(0, MI_AI_DisableReSmp(0, 0));
    EXPECT_EQ(0u, _MI_AI_TestBuiltStages(0, 0));
    board_simdev_advance_ms(40);
    MI_AudioFrame f{};
    ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    // Back to the plain 640-byte frame, so no resampler remains in the path.
    EXPECT_EQ(640u, f.u32Len);
    EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
}

TEST_F(AiVqe, SmallFramesStillFillAResamplerBlock) {
    // 16-point frames: a 256-sample block needs 16 frames; the queue holds
    // two blocks, so the chain never fails.
    MI_AudioDevAttr a = app_attr();
    a.u32PtNumPerFrm = 16;
    start(0, a);
    ASSERT_EQ(0, MI_AI_EnableReSmp(0, 0, 16000));
    uint64_t total = 0;
    for (int i = 0; i < 40; ++i) {
        // 16 points at 8000 Hz last 2 ms, so each step yields one frame.
        board_simdev_advance_ms(2);
        MI_AudioFrame f{};
        // The call must succeed also for the frames that do not complete a block.
        ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0)) << i;
        total += f.u32Len;
        EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
    }
    // 40 frames of 16 points are 640 samples: two blocks use 512 and 128 still wait. The sum is in
    // bytes, hence the last factor of 2.
    EXPECT_EQ(2u * 512u * 2u, total) << "two blocks of 256 samples, each 512 samples at 16 kHz";
}

}  // namespace
