// The audio output's small controls: volume, mute, gains, the channel gain
// parameter, clearing the driver's attribute, the unsupported calls and the
// module requests.
#include "mi_ao_test_support.h"

#include <cstring>

namespace {

using namespace ao_test;
using mi_test::u32_at;

TEST_F(AoTest, VolumeRangeIsCheckedBeforeTheDriver) {
    start(0, app_attr());
    struct Row {
        // Both ends of the range, -60 and 30, are accepted and one step beyond each is refused.
        // The last row leaves -40 for the getter below.
        MI_S32 db, want;
    } const rows[] = {{-60, 0}, {30, 0}, {-61, kIllegal}, {31, kIllegal}, {-40, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.db);
        board_simdev_trace_clear();
        EXPECT_EQ(r.want, MI_AO_SetVolume(0, r.db));
        auto sent = requests(0x0b);
        // An accepted volume sends exactly one request and a refused one sends none, which shows
        // that the range is checked first.
        ASSERT_EQ(r.want == 0 ? 1u : 0u, sent.size());
        if (r.want == 0) {
            // The volume is a signed word at byte 4, compared through its unsigned bits because it
            // may be negative.
            EXPECT_EQ(static_cast<uint32_t>(r.db), u32_at(sent[0].in, 4));
        }
    }
    MI_S32 db = 5;
    ASSERT_EQ(0, MI_AO_GetVolume(0, &db));
    EXPECT_EQ(-40, db);
    // Getters copy only what the driver answered with 0.
    ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_ao", 0x0c, 1, kBusy, 0));
    db = 5;
    EXPECT_EQ(kBusy, MI_AO_GetVolume(0, &db));
    // The variable keeps the 5 set before the call, since the driver answered with an error.
    EXPECT_EQ(5, db);
}

TEST_F(AoTest, GainsAndMute) {
    MI_AudioDevAttr a = app_attr();
    ASSERT_EQ(0, MI_AO_SetPubAttr(0, &a));
    // The enable check comes before the range check.
    EXPECT_EQ(kNotEnable, MI_AO_SetSrcGain(0, 40));
    EXPECT_EQ(kNotEnable, MI_AO_SetMute(0, 1));
    MI_BOOL mute = 7;
    EXPECT_EQ(kNotEnable, MI_AO_GetMute(0, &mute));
    ASSERT_EQ(0, MI_AO_Enable(0));
    EXPECT_EQ(kIllegal, MI_AO_SetSrcGain(0, 40));
    EXPECT_EQ(0, MI_AO_SetSrcGain(0, 20));
    ASSERT_EQ(0, MI_AO_SetMute(0, 1));
    ASSERT_EQ(0, MI_AO_GetMute(0, &mute));
    EXPECT_EQ(1, mute);
    // A channel parameter with the gain off is sent unchecked.
    MI_AO_ChnParam p{};
    p.bGainEnable = 0;
    p.s16Gain = 100;
    p.au8Word1[3] = 9;
    board_simdev_trace_clear();
    EXPECT_EQ(0, MI_AO_SetChnParam(0, 1, &p));
    EXPECT_EQ(1, count(0x16));
    p.bGainEnable = 1;
    // The same gain of 100 that passed with the gain off is refused once it is on.
    EXPECT_EQ(kIllegal, MI_AO_SetChnParam(0, 1, &p));
    p.s16Gain = -60;
    EXPECT_EQ(0, MI_AO_SetChnParam(0, 1, &p));
    MI_AO_ChnParam back{};
    ASSERT_EQ(0, MI_AO_GetChnParam(0, 1, &back));
    EXPECT_EQ(0, std::memcmp(&p, &back, sizeof p));
}

TEST_F(AoTest, MutedAndQuietPlayback) {
    SleepClock clock(true);
    start(0, app_attr());
    std::vector<int16_t> pcm(320, 12000);
    ASSERT_EQ(0, MI_AO_SetMute(0, 1));
    ASSERT_EQ(0, send(pcm.data(), 640, 100));
    // The muted frame has to play out before the mute is lifted, or it could be heard.
    board_sleep_ms(100);
    ASSERT_EQ(0, MI_AO_SetMute(0, 0));
    ASSERT_EQ(0, MI_AO_SetVolume(0, -20));
    ASSERT_EQ(0, send(pcm.data(), 640, 100));
    board_sleep_ms(100);
    std::vector<int16_t> got = speaker();
    ASSERT_EQ(640u, got.size());
    for (size_t i = 0; i < 320; ++i) ASSERT_EQ(0, got[i]);
    // -20 dB is a tenth of the amplitude, so 12000 becomes 1200. The first 320 samples are the
    // muted frame, which still reaches the speaker as zeros.
    for (size_t i = 320; i < 640; ++i) ASSERT_EQ(1200, got[i]);
}

TEST_F(AoTest, ClearingTheDriversAttribute) {
    MI_AudioDevAttr a = app_attr();
    ASSERT_EQ(0, MI_AO_SetPubAttr(0, &a));
    ASSERT_EQ(0, MI_AO_Enable(0));
    board_simdev_trace_clear();
    EXPECT_EQ(kNotPerm, MI_AO_ClrPubAttr(0));
    EXPECT_EQ(0, count(0x0f));
    ASSERT_EQ(0, MI_AO_Disable(0));
    EXPECT_EQ(0, MI_AO_ClrPubAttr(0));
    // The count covers both calls: the one refused while the device was enabled sent nothing.
    EXPECT_EQ(1, count(0x0f));
    // The module keeps its copy: the enable goes to the driver, which has
    // none.
    EXPECT_EQ(kNotConfig, MI_AO_Enable(0));
    // The trace was cleared after the first enable, so this one request is the second enable,
    // which the driver itself refused.
    EXPECT_EQ(1, count(0x02));
}

TEST_F(AoTest, UnsupportedCallsAndModuleRequests) {
    int x = 0;
    EXPECT_EQ(kNotSupport, MI_AO_GetAoStartPts(0, &x));
    EXPECT_EQ(kNotSupport, MI_AO_ReadAoData(&x, &x, &x));
    EXPECT_EQ(kNotSupport, MI_AO_LseekAoData(&x));
    board_simdev_trace_clear();
    EXPECT_EQ(0, MI_AO_ModRequest14());
    EXPECT_EQ(0, MI_AO_ModRequest15());
    auto r14 = requests(0x14), r15 = requests(0x15);
    ASSERT_EQ(1u, r14.size());
    ASSERT_EQ(1u, r15.size());
    // The low byte of the code is the request number, here 0x14.
    EXPECT_EQ(0x6914ul, r14[0].code);
    EXPECT_EQ(0x6915ul, r15[0].code);
    EXPECT_EQ(0, _MI_AO_InitModule(nullptr));
    EXPECT_EQ(0, _MI_AO_ExitModule());
}

}  // namespace
