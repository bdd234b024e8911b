// The audio output's devices, channels and playback path against the
// simulated "/dev/mi_ao": attribute checks, flow control against the DMA
// buffer with the retry budget on a counting clock, the chunked push and
// its statistics, pause, resume, clear and the dump files.
#include "mi_ao_test_support.h"

#include <sys/stat.h>

#include <cstring>

namespace {

using namespace ao_test;
using mi_test::u32_at;
using mi_test::u64_at;

TEST_F(AoTest, PublicAttributeChecks) {
    struct Row {
        const char *what;
        void (*edit)(MI_AudioDevAttr &);
        MI_S32 want;
        const char *line;
    } const rows[] = {
        {"96 kHz", [](MI_AudioDevAttr &a) { a.u32SampleRate = 96000; }, kIllegal, "not support 96K"},
        {"7 kHz", [](MI_AudioDevAttr &a) { a.u32SampleRate = 7000; }, kIllegal, "Invalid sample rate"},
        {"11025 Hz", [](MI_AudioDevAttr &a) { a.u32SampleRate = 11025; }, 0, ""},
        {"bit width 1", [](MI_AudioDevAttr &a) { a.u32BitWidth = 1; }, kIllegal, "Invalid bit width"},
        {"points = rate", [](MI_AudioDevAttr &a) { a.u32PtNumPerFrm = 8000; }, 0, ""},
        {"points = rate + 1", [](MI_AudioDevAttr &a) { a.u32PtNumPerFrm = 8001; }, kIllegal, "Invalid PtNum"},
        {"no points", [](MI_AudioDevAttr &a) { a.u32PtNumPerFrm = 0; }, kIllegal, "Invalid PtNum"},
    };
    debug_level(1);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        MI_AudioDevAttr a = app_attr();
        r.edit(a);
        board_simdev_trace_clear();
        MI_S32 got = 0;
        std::string out = stdout_of([&] { got = MI_AO_SetPubAttr(0, &a); });
        EXPECT_EQ(r.want, got);
        EXPECT_NE(std::string::npos, out.find(r.line));
        EXPECT_EQ(r.want == 0 ? 1 : 0, count(0x00)) << "refused before the driver";
    }
    // Device 1's I2S mode.
    MI_AudioDevAttr a = app_attr();
    a.u32I2sMode = 4;
    EXPECT_EQ(kIllegal, MI_AO_SetPubAttr(1, &a));
    EXPECT_EQ(0, MI_AO_SetPubAttr(0, &a));
    MI_AudioDevAttr back{};
    ASSERT_EQ(0, MI_AO_GetPubAttr(0, &back));
    EXPECT_EQ(0, std::memcmp(&a, &back, sizeof a));
    // Not while enabled.
    ASSERT_EQ(0, MI_AO_Enable(0));
    EXPECT_EQ(kNotPerm, MI_AO_SetPubAttr(0, &a));
}

TEST_F(AoTest, DeviceAndChannelLife) {
    // The station reads the attribute before it sets one: a device not yet
    // configured answers with its power-on record, all zero, and stays
    // unconfigured.
    MI_AudioDevAttr first;
    std::memset(&first, 0xA5, sizeof first);
    std::string out = stdout_of([&] { EXPECT_EQ(0, MI_AO_GetPubAttr(0, &first)); });
    EXPECT_EQ(std::string::npos, out.find("failed to get pub attr")) << out;
    const MI_AudioDevAttr zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &first, sizeof zero));
    EXPECT_EQ(kNotConfig, MI_AO_Enable(0));
    MI_AudioDevAttr a = app_attr();
    ASSERT_EQ(0, MI_AO_SetPubAttr(0, &a));
    EXPECT_EQ(kNotEnable, MI_AO_EnableChn(0, 0));
    ASSERT_EQ(0, MI_AO_Enable(0));
    EXPECT_EQ(0, MI_AO_Enable(0));
    ASSERT_EQ(0, MI_AO_EnableChn(0, 1));
    EXPECT_EQ(kBusy, MI_AO_Disable(0));
    EXPECT_EQ(0, MI_AO_EnableChn(0, 1)) << "enabled twice is fine";
    ASSERT_EQ(0, MI_AO_DisableChn(0, 1));
    EXPECT_EQ(0, MI_AO_DisableChn(0, 1));
    EXPECT_EQ(0, MI_AO_Disable(0));
    EXPECT_EQ(kNotEnable, MI_AO_DisableChn(0, 0));
    // A driver refusal of the channel enable is passed on.
    ASSERT_EQ(0, MI_AO_Enable(0));
    ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_ao", 0x04, 1, kBusy, 0));
    EXPECT_EQ(kBusy, MI_AO_EnableChn(0, 0));
    // Out of memory for the queue or a work buffer: NOMEM and the driver's
    // enable undone.
    for (int nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        board_simdev_trace_clear();
        _MI_AO_TestFailAllocAt(nth);
        EXPECT_EQ(kNoMem, MI_AO_EnableChn(0, 0));
        EXPECT_EQ(1, count(0x05));
        EXPECT_EQ(kNotEnable, send("x", 2, 0));
    }
    _MI_AO_TestFailAllocAt(0);
    EXPECT_EQ(0, MI_AO_EnableChn(0, 0));
}

TEST_F(AoTest, CallerBugsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start(0, app_attr());
    MI_AudioFrame f{};
    EXPECT_DEATH(MI_AO_SendFrame(0, 2, &f, 0), "ao_api.*Assertion");
    EXPECT_DEATH(MI_AO_SendFrame(0, 0, nullptr, 0), "ao_api.*0 != frm");
    EXPECT_DEATH(MI_AO_EnableChn(2, 0), "ao_api.*Assertion");
}

TEST_F(AoTest, FrameLengthAndTimeoutAreChecked) {
    ASSERT_EQ(0, board_simdev_ao_set_dma_bytes(1 << 20));
    start(0, app_attr());
    std::vector<uint8_t> big(MI_AO_QUEUE_BYTES + 2, 0);
    debug_level(1);
    std::string out = stdout_of([&] { EXPECT_EQ(kIllegal, send(big.data(), MI_AO_QUEUE_BYTES + 1, 0)); });
    EXPECT_NE(std::string::npos, out.find("pstData->u32Len[51201], range(0,51200]"));
    EXPECT_EQ(kIllegal, send(big.data(), 0, 0));
    EXPECT_EQ(kIllegal, send(big.data(), 640, -2));
    EXPECT_EQ(0, send(big.data(), MI_AO_QUEUE_BYTES, 0));
    EXPECT_EQ(2u * MI_AO_QUEUE_BYTES, state().u32ChnBusyNum) << "mono takes both sides of the DMA buffer";
}

// A 640-byte frame on a quiet channel: one push of 640 bytes and one
// statistics record.
TEST_F(AoTest, OneFrameOnePushOneStatistic) {
    SleepClock clock(false);
    start(0, app_attr());
    clock.advance_ms(3000);
    std::vector<int16_t> pcm(320);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 7);
    board_simdev_trace_clear();
    ASSERT_EQ(0, send(pcm.data(), 640, 100));
    auto pushes = requests(0x06), stats = requests(0x10);
    ASSERT_EQ(1u, pushes.size());
    ASSERT_EQ(1u, stats.size());
    EXPECT_EQ(640u, u32_at(pushes[0].in, 8 + offsetof(MI_AudioFrame, u32Len)));
    const uint8_t *s = stats[0].in;
    EXPECT_EQ(0u, u32_at(s, 0));
    EXPECT_EQ(0u, u32_at(s, 4));
    EXPECT_EQ(51200u, u32_at(s, 8));
    EXPECT_EQ(0u, u32_at(s, 12));
    EXPECT_EQ(3u, u64_at(s, 16)) << "seconds since the enable";
    EXPECT_EQ(640u, u64_at(s, 24));
    // The start time follows the monotonic clock: a wall clock set back by
    // the cloud does not move it.
    clock.set_wall_s(1000);
    clock.advance_ms(2000);
    board_simdev_trace_clear();
    ASSERT_EQ(0, send(pcm.data(), 640, 100));
    stats = requests(0x10);
    ASSERT_EQ(1u, stats.size());
    EXPECT_EQ(5u, u64_at(stats[0].in, 16));
    EXPECT_EQ(1280u, u64_at(stats[0].in, 24));
    // A refused statistics record does not fail a frame that was played.
    ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_ao", 0x10, 1, kIllegal, 0));
    EXPECT_EQ(0, send(pcm.data(), 640, 100));
    EXPECT_EQ(3u * 1280u, state().u32ChnBusyNum);
}

// The retry budget: each look is one state request, each retry one 20 ms
// sleep.
TEST_F(AoTest, RetryBudgetOnAFullBuffer) {
    SleepClock clock(false);
    start(0, app_attr());
    std::vector<uint8_t> pcm(640, 1);
    // 8192 bytes of DMA: six mono frames of 640 bytes leave 512 free.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(0, send(pcm.data(), 640, 0));
    ASSERT_EQ(512u, state().u32ChnFreeNum);
    struct Row {
        MI_S32 timeout;
        int looks, sleeps;
    } const rows[] = {{0, 1, 0}, {1, 2, 1}, {19, 2, 1}, {20, 2, 1}, {45, 3, 2}, {100, 6, 5}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.timeout);
        board_simdev_trace_clear();
        int before = clock.sleeps();
        EXPECT_EQ(kNoBuf, send(pcm.data(), 640, r.timeout));
        EXPECT_EQ(r.looks, count(0x0a));
        EXPECT_EQ(r.sleeps, clock.sleeps() - before);
        EXPECT_EQ(0, count(0x06)) << "nothing is queued or pushed";
    }
    EXPECT_EQ(20u * 10u, clock.slept_ms());
    // Waiting without limit on a paused channel gives up at once.
    ASSERT_EQ(0, MI_AO_PauseChn(0, 0));
    int before = clock.sleeps();
    EXPECT_EQ(kNoBuf, send(pcm.data(), 640, -1));
    EXPECT_EQ(before, clock.sleeps());
}

// (437 + 64) x 2 = 1002 does not fit a mono buffer of 1000 bytes: refused at
// the first look, without a sleep.
TEST_F(AoTest, AFrameLargerThanTheBufferIsRefusedAtOnce) {
    SleepClock clock(false);
    ASSERT_EQ(0, board_simdev_ao_set_dma_bytes(1000));
    start(0, app_attr());
    std::vector<uint8_t> pcm(1000, 1);
    debug_level(1);
    board_simdev_trace_clear();
    std::string out = stdout_of([&] { EXPECT_EQ(kNoBuf, send(pcm.data(), 437, 100)); });
    EXPECT_NE(std::string::npos, out.find("Need size[1002] > total Dma buffer size[1000]"));
    EXPECT_EQ(1, count(0x0a));
    EXPECT_EQ(0, clock.sleeps());
    EXPECT_EQ(0, send(pcm.data(), 400, 0)) << "(400 + 64) x 2 = 928 fits";
    // A stereo device keeps a margin of 128 bytes instead.
    ASSERT_EQ(0, MI_AO_DisableChn(0, 0));
    ASSERT_EQ(0, MI_AO_Disable(0));
    start(0, app_attr(8000, 2));
    EXPECT_EQ(kNoBuf, send(pcm.data(), 872, 0)) << "872 + 128 = 1000";
    EXPECT_EQ(0, send(pcm.data(), 868, 0));
}

// When the final look finds no room the frame is already queued and plays
// with the next frame: the call succeeds, so a caller does not send it
// twice.
TEST_F(AoTest, AFrameTakenButNotYetPushedSucceeds) {
    ASSERT_EQ(0, board_simdev_fake_install("/dev/mi_ao"));
    const uint8_t two = 2;
    ASSERT_EQ(0, board_simdev_fake_reply("/dev/mi_ao", 0x19, 0, 0, 0, &two, 1));
    const uint32_t roomy[3] = {8192, 8192, 0}, full[3] = {8192, 0, 8192};
    ASSERT_EQ(0, board_simdev_fake_reply("/dev/mi_ao", 0x0a, 0, 0, 8, roomy, sizeof roomy));
    ASSERT_EQ(0, board_simdev_fake_reply("/dev/mi_ao", 0x0a, 2, 0, 8, full, sizeof full));
    start(0, app_attr());
    std::vector<uint8_t> pcm(640, 3);
    EXPECT_EQ(0, send(pcm.data(), 640, 0));
    EXPECT_EQ(640, mi_ao::g_dev[0].chn[0].qOut.s32Fill);
    // The next frame takes the waiting bytes along in one push.
    EXPECT_EQ(0, send(pcm.data(), 640, 0));
    EXPECT_EQ(0, mi_ao::g_dev[0].chn[0].qOut.s32Fill);
    auto recs = mi_test::fake_records("/dev/mi_ao");
    std::vector<uint32_t> pushed;
    for (const auto &r : recs)
        if (r.nr == 0x06) pushed.push_back(u32_at(r.in, 8 + offsetof(MI_AudioFrame, u32Len)));
    EXPECT_EQ((std::vector<uint32_t>{1280}), pushed);
    // A refused push is still a failure.
    ASSERT_EQ(0, board_simdev_fake_reply("/dev/mi_ao", 0x06, 2, kBusy, 0, nullptr, 0));
    EXPECT_EQ(kBusy, send(pcm.data(), 640, 0));
    board_simdev_fake_remove("/dev/mi_ao");
}

TEST_F(AoTest, PauseResumeAndClear) {
    SleepClock clock(false);
    start(0, app_attr());
    std::vector<uint8_t> pcm(640, 1);
    ASSERT_EQ(0, send(pcm.data(), 640, 0));
    ASSERT_EQ(0, MI_AO_PauseChn(0, 0));
    EXPECT_EQ(kNotPerm, MI_AO_PauseChn(0, 0));
    board_simdev_advance_ms(1000);
    EXPECT_EQ(1280u, state().u32ChnBusyNum) << "a paused channel does not play";
    ASSERT_EQ(0, MI_AO_ResumeChn(0, 0));
    EXPECT_EQ(kNotPerm, MI_AO_ResumeChn(0, 0));
    board_simdev_advance_ms(20);
    EXPECT_EQ(1280u - 160u * 4u, state().u32ChnBusyNum) << "20 ms at 8 kHz: 160 frames";
    ASSERT_EQ(0, MI_AO_ClearChnBuf(0, 0));
    MI_AO_ChnState s = state();
    EXPECT_EQ(0u, s.u32ChnBusyNum);
    EXPECT_EQ(s.u32ChnTotalNum, s.u32ChnFreeNum);
    EXPECT_EQ(kNotEnable, MI_AO_PauseChn(0, 1));
    EXPECT_EQ(kNotEnable, MI_AO_ClearChnBuf(0, 1));
    MI_AO_ChnState none{};
    EXPECT_EQ(kNotEnable, MI_AO_QueryChnStat(0, 1, &none));
    ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_ao", 0x09, 1, kBusy, 0));
    EXPECT_EQ(kBusy, MI_AO_ClearChnBuf(0, 0));
}

// The queue the stages share, owned by the audio output: wrap at the end,
// overflow refused with the queue unchanged.
TEST_F(AoTest, QueueWrapsAndRefusesOverflow) {
    MI_AudioQueue q;
    ASSERT_EQ(0, _MI_AudioQueueInit(&q, 10, &mi_ao::g_queue_owner));
    EXPECT_EQ(kIllegal, _MI_AudioQueueInit(&q, 0, &mi_ao::g_queue_owner));
    const uint8_t a[7] = {1, 2, 3, 4, 5, 6, 7}, b[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    uint8_t out[10] = {};
    ASSERT_EQ(0, _MI_AudioQueueInsert(&q, a, 7));
    ASSERT_EQ(0, _MI_AudioQueueDraw(&q, out, 5));
    ASSERT_EQ(0, _MI_AudioQueueInsert(&q, b, 8)) << "crosses the end";
    EXPECT_EQ(5, q.s32Write);
    EXPECT_EQ(kNoBuf, _MI_AudioQueueInsert(&q, a, 1));
    EXPECT_EQ(10, q.s32Fill);
    EXPECT_EQ(5, q.s32Write);
    EXPECT_EQ(kBufEmpty, _MI_AudioQueueDraw(&q, out, 11));
    ASSERT_EQ(0, _MI_AudioQueueDraw(&q, out, 10));
    const uint8_t want[10] = {6, 7, 10, 11, 12, 13, 14, 15, 16, 17};
    EXPECT_EQ(0, std::memcmp(want, out, 10));
    _MI_AudioQueueDeinit(&q, &mi_ao::g_queue_owner);
    _MI_AO_TestFailAllocAt(1);
    EXPECT_EQ(kNoMem, _MI_AudioQueueInit(&q, 16, &mi_ao::g_queue_owner));
}

TEST_F(AoTest, DumpFilesFollowTheEnvironment) {
    const std::string dir = root_.dir() + "/dump";
    mkdir(dir.c_str(), 0755);
    setenv("MI_AO_DUMP_USER_ENABLE", "1", 1);
    setenv("MI_AO_DUMP_PCM_ENABLE", "1", 1);
    // Without a path nothing is opened.
    start(0, app_attr());
    struct stat st{};
    EXPECT_NE(0, stat((dir + "/MI_AO_Dev0_User.unknown").c_str(), &st));
    ASSERT_EQ(0, MI_AO_DisableChn(0, 0));
    setenv("MI_AO_DUMP_PATH", "/dump", 1);
    ASSERT_EQ(0, MI_AO_EnableChn(0, 0));
    std::vector<uint8_t> pcm(640, 9);
    ASSERT_EQ(0, send(pcm.data(), 640, 0));
    ASSERT_EQ(0, MI_AO_DisableChn(0, 0));
    EXPECT_EQ(0, stat((dir + "/MI_AO_Dev0_User.unknown").c_str(), &st));
    EXPECT_EQ(640, st.st_size);
    EXPECT_EQ(0, stat((dir + "/MI_AO_Dev0_8K_Dst.pcm").c_str(), &st));
    EXPECT_EQ(640, st.st_size);
    unsetenv("MI_AO_DUMP_PATH");
    unsetenv("MI_AO_DUMP_USER_ENABLE");
    unsetenv("MI_AO_DUMP_PCM_ENABLE");
}

}  // namespace
