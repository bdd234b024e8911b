// Audio-input channel services on the simulated board: gains, mute,
// clearing the attribute, recording to files, the output hand-over and the
// external echo-reference channel.
#include "mi_ai_test_support.h"

#include <sys/stat.h>

#include <functional>

namespace {

using namespace ai_test;

class AiChn : public AiTest {};

// Echo cancelling alone is opened, on units of 128 samples: 16 ms at 8000 Hz, or 256 bytes at two
// bytes a sample. A 640-byte capture frame is two and a half units, and the lengths and file sizes
// expected below follow from that.
MI_AI_VqeConfig aec_record() {
    MI_AI_VqeConfig v{};
    v.bAecOpen = 1;
    v.u32ChnNum = 1;
    v.u32WorkSampleRate = 8000;
    v.u32FrameSample = 128;
    v.u8AecFlag = 1;
    for (MI_U32 &l : v.au32AecLevel) l = 4;
    return v;
}

// With u8GainSet at 1 the rows probe both sides of each limit: on device 0 a front gain of 21
// passes while 22 and -1 fail, and a rear gain passes from -60 to 30; on device 3 the front limit
// is 7. Devices 1 and 5 take 500. The last row shows that a u8GainSet of 2 lets gains of 100
// through on device 0, where 0 is refused.
TEST_F(AiChn, GainsByDevice) {
    struct Row {
        MI_U32 dev;
        MI_U8 set;
        MI_S16 front, rear;
        MI_S32 result;
    };
    const Row rows[] = {
        {0, 1, 21, 0, 0},          {0, 1, 22, 0, kIllegal},  {0, 1, -1, 0, kIllegal}, {4, 1, 21, 0, 0},
        {3, 1, 7, 0, 0},           {3, 1, 8, 0, kIllegal},   {2, 1, 0, 0, kIllegal},  {1, 1, 500, 0, 0},
        {5, 1, 500, 0, 0},         {0, 1, 0, -60, 0},        {0, 1, 0, 30, 0},        {0, 1, 0, -61, kIllegal},
        {0, 1, 0, 31, kIllegal},   {0, 0, 0, 0, kIllegal},   {0, 2, 100, 100, 0},
    };
    for (const Row &r : rows) {
        // The cast prints the one-byte field as a number; streamed as it is, it would come out as
        // a character.
        SCOPED_TRACE(testing::Message() << "dev " << r.dev << " set " << int(r.set) << " front " << r.front
                                        << " rear " << r.rear);
        _MI_AI_TestReset();
        ASSERT_EQ(0, MI_SYS_Init());
        MI_AudioDevAttr a = app_attr();
        MI_AI_ChnParam p{};
        ASSERT_EQ(0, MI_AI_SetPubAttr(r.dev, &a));
        // p is still all zero here, which device 0 refuses as kIllegal once enabled (the row with
        // set 0), so kNotEnable shows that the state is checked before the values.
        EXPECT_EQ(kNotEnable, MI_AI_SetChnParam(r.dev, 0, &p));
        ASSERT_EQ(0, MI_AI_Enable(r.dev));
        p.u8GainSet = r.set;
        p.s16FrontGain = r.front;
        p.s16RearGain = r.rear;
        // A mark in a field the test otherwise leaves at zero; the comparison of the whole
        // structure below then fails if the driver drops it.
        p.au8Driver[5] = 0x77;
        EXPECT_EQ(r.result, MI_AI_SetChnParam(r.dev, 0, &p));
        MI_AI_ChnParam back{};
        ASSERT_EQ(0, MI_AI_GetChnParam(r.dev, 0, &back));
        if (r.result == 0) {
            EXPECT_EQ(0, std::memcmp(&p, &back, sizeof p)) << "the driver keeps what was set";
        }
        // Only one device can be enabled at a time and the next row may use another, so each row
        // gives its own back.
        ASSERT_EQ(0, MI_AI_Disable(r.dev));
    }
}

TEST_F(AiChn, MuteZeroesTheMicrophone) {
    for (MI_U32 mode : {MI_AUDIO_SOUND_MODE_MONO, MI_AUDIO_SOUND_MODE_QUEUE}) {
        SCOPED_TRACE(mode);
        _MI_AI_TestReset();
        ASSERT_EQ(0, MI_SYS_Init());
        MI_AudioDevAttr a = app_attr();
        a.u32SoundMode = mode;
        // The count is also the number of 640-byte microphone blocks checked below.
        a.u32ChnCnt = mode == MI_AUDIO_SOUND_MODE_QUEUE ? 2 : 1;
        start(0, a);
        EXPECT_EQ(kIllegal, MI_AI_SetMute(0, 5, 1)) << "a channel outside the device";
        EXPECT_EQ(kIllegal, MI_AI_SetMute(7, 0, 1)) << "a device outside the count";
        ASSERT_EQ(0, MI_AI_SetMute(0, 0, 1));
        MI_BOOL m = 0;
        EXPECT_EQ(0, MI_AI_GetMute(0, 0, &m));
        EXPECT_EQ(1, m);
        // The mute is set before the clock moves, so the whole frame is recorded muted. 40 ms at
        // 8000 Hz is one frame of 320 points, which is why GetFrame can use a time-out of 0.
        board_simdev_advance_ms(40);
        MI_AudioFrame f{};
        MI_AudioEchoFrame e{};
        ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, &e, 0));
        const MI_U32 blocks = a.u32ChnCnt;
        auto *p = static_cast<const uint8_t *>(f.apVirAddr[0]);
        // In queue mode this covers 1,280 bytes: muting channel 0 has to silence the second
        // channel's block too. The echo reference blocks lie behind these and are not looked at.
        for (MI_U32 i = 0; i < blocks * 640; ++i) ASSERT_EQ(0, p[i]) << i;
        EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, &e));
        ASSERT_EQ(0, MI_AI_SetMute(0, 0, 0));
        board_simdev_advance_ms(40);
        ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, &e, 0));
        p = static_cast<const uint8_t *>(f.apVirAddr[0]);
        bool any = false;
        // One non-zero byte is enough, since a tone has samples of zero as well.
        for (MI_U32 i = 0; i < 640; ++i) any = any || p[i];
        EXPECT_TRUE(any) << "the tone is back";
        EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, &e));
        ASSERT_EQ(0, MI_AI_DisableChn(0, 0));
        ASSERT_EQ(0, MI_AI_Disable(0));
    }
}

TEST_F(AiChn, ClearAttribute) {
    MI_AudioDevAttr a = app_attr();
    ASSERT_EQ(0, MI_AI_SetPubAttr(0, &a));
    ASSERT_EQ(0, MI_AI_Enable(0));
    EXPECT_EQ(kNotPerm, MI_AI_ClrPubAttr(0)) << "an enabled device";
    ASSERT_EQ(0, MI_AI_Disable(0));
    // Disabling leaves the attribute in place, so it takes this call to remove it.
    EXPECT_EQ(0, MI_AI_ClrPubAttr(0));
    MI_AudioDevAttr back{};
    EXPECT_EQ(kNotConfig, MI_AI_GetPubAttr(0, &back)) << "the driver forgot it";
    EXPECT_EQ(0, MI_AI_ModRequest0A());
    EXPECT_EQ(0, MI_AI_ModRequest0B());
}

// The tests call these helpers in a fixed order: enable_aec, then MI_AI_EnableVqe, then
// MI_AI_SaveFile, and only then frames, so that the recording is on before any audio arrives.
class AiSave : public AiChn {
protected:
    // Sets the voice-quality record but leaves it disabled; the test calls MI_AI_EnableVqe itself,
    // which lets it try MI_AI_SaveFile in between.
    void enable_aec() {
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_FAR, "noise:-20");
        start(0, app_attr());
        MI_AI_VqeConfig v = aec_record();
        ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    }
    // Each pass moves the clock by one frame period, so a frame is ready without waiting, and
    // releases it before the next. An ASSERT that fails here ends the helper, not the calling
    // test.
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            board_simdev_advance_ms(40);
            MI_AudioFrame f{};
            MI_AudioEchoFrame e{};
            ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, &e, 0));
            ASSERT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, &e));
        }
    }
    static MI_AI_SaveFileCfg cfg(MI_U8 on, const std::string &dir, MI_U32 kib) {
        MI_AI_SaveFileCfg c{};
        c.bCfg = on;
        std::snprintf(c.szFilePath, sizeof c.szFilePath, "%s", dir.c_str());
        c.u32FileSizeKB = kib;
        return c;
    }
    // Gives -1 for a file that does not exist, which keeps it apart from an empty one with size 0.
    long size_of(const std::string &dev_path) {
        struct stat st;
        return ::stat(root_.host(dev_path).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
};

TEST_F(AiSave, SizeLimitStopsAtTheLimit) {
    enable_aec();
    MI_AI_SaveFileCfg on = cfg(1, "/save", 1);
    EXPECT_EQ(kNotPerm, MI_AI_SaveFile(0, 0, &on)) << "voice quality not enabled";
    ASSERT_EQ(0, MI_AI_EnableVqe(0, 0));
    std::filesystem::create_directories(root_.host("/save"));
    ASSERT_EQ(0, MI_AI_SaveFile(0, 0, &on));
    debug_level(2);
    // Switching on a second time succeeds and only prints a line, at debug level 2.
    std::string out = stdout_of([&] { EXPECT_EQ(0, MI_AI_SaveFile(0, 0, &on)); });
    EXPECT_NE(std::string::npos, out.find("save file info function already enable.")) << out;
    // Ten frames hold 6,400 bytes, far beyond the limit of 1 KiB. Two frames alone make 512 + 768
    // = 1,280, so a size of 1,024 means the limit need not fall on the end of a frame.
    frames(10);
    MI_AI_SaveFileCfg off = cfg(0, "", 0);
    ASSERT_EQ(0, MI_AI_SaveFile(0, 0, &off));
    // Frames run 512 and 768 bytes; recording stops at 1,024.
    EXPECT_EQ(1024, size_of("/save/aecAiIn0.pcm"));
    EXPECT_EQ(1024, size_of("/save/aecAoIn0.pcm"));
    // Zero and not -1: the file is created with the others but gets no data in this setup.
    EXPECT_EQ(0, size_of("/save/vqeIn0.pcm"));
}

TEST_F(AiSave, BadDirectoriesAreRefusedAndLeaveTheSwitchOff) {
    enable_aec();
    ASSERT_EQ(0, MI_AI_EnableVqe(0, 0));
    // The directory name itself is under the limit; with "/aecAiIn0.pcm" added it comes to 250 +
    // 13 = 263 characters.
    MI_AI_SaveFileCfg c = cfg(1, std::string(250, 'd'), 0);
    EXPECT_EQ(kIllegal, MI_AI_SaveFile(0, 0, &c)) << "names over 255 characters";
    MI_AI_SaveFileCfg unterminated{};
    unterminated.bCfg = 1;
    // Filled by hand because cfg() uses snprintf, which ends the string within the field.
    std::memset(unterminated.szFilePath, 'x', sizeof unterminated.szFilePath);
    EXPECT_EQ(kIllegal, MI_AI_SaveFile(0, 0, &unterminated));
    c = cfg(1, "/no/such/dir", 0);
    EXPECT_EQ(kIllegal, MI_AI_SaveFile(0, 0, &c)) << "Open files failed";
    // The switch is off: switching on in a good directory opens the files.
    std::filesystem::create_directories(root_.host("/save"));
    c = cfg(1, "/save", 0);
    EXPECT_EQ(0, MI_AI_SaveFile(0, 0, &c));
    frames(2);
    ASSERT_EQ(0, MI_AI_DisableChn(0, 0)) << "closes the files";
    // MI_AI_SaveFile also returns 0 when recording is already on, so it is the size that proves
    // the files were opened. The first frame gives two units (512) and leaves 128 bytes; with the
    // next 640 that makes 768, three units.
    EXPECT_EQ(512 + 768, size_of("/save/aecAiIn0.pcm"));
}

TEST_F(AiChn, EmptyOutputHasLengthZero) {
    // 32-point frames (64 bytes) never fill a 256-byte echo unit alone.
    MI_AudioDevAttr a = app_attr();
    a.u32PtNumPerFrm = 32;
    start(0, a);
    MI_AI_VqeConfig v = aec_record();
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    ASSERT_EQ(0, MI_AI_EnableVqe(0, 0));
    MI_U32 lens[4];
    for (MI_U32 &len : lens) {
        // 4 ms at 8000 Hz is one frame of 32 points. The bytes waiting grow to 64, 128 and 192,
        // and reach the 256 of a unit with the fourth.
        board_simdev_advance_ms(4);
        MI_AudioFrame f{};
        ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
        // A call that yields no output still succeeds, with a valid address and a length of 0, and
        // its frame has to be released like any other.
        EXPECT_NE(nullptr, f.apVirAddr[0]);
        len = f.u32Len;
        EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
    }
    EXPECT_EQ(0u, lens[0]);
    EXPECT_EQ(0u, lens[2]);
    EXPECT_EQ(256u, lens[3]) << "the fourth frame completes a unit";
}

// The external reference channel has to be chosen after the device is enabled and before its
// channel is. With eight channels the valid numbers are 0 to 7, so 8 is the first one refused.
TEST_F(AiChn, ExternalEchoChannelOrder) {
    debug_level(1);
    MI_AudioDevAttr a = app_attr();
    a.u32ChnCnt = 8;
    ASSERT_EQ(0, MI_AI_SetPubAttr(2, &a));
    ASSERT_EQ(0, MI_AI_Enable(2));
    std::string out = stdout_of([&] { EXPECT_EQ(kIllegal, MI_AI_SetExtAecChn(2, 0, 8)); });
    EXPECT_NE(std::string::npos, out.find("AiAECSndChn is invalid! AiAECSndChn = 8.")) << out;
    EXPECT_EQ(0, MI_AI_SetExtAecChn(2, 0, 7));
    ASSERT_EQ(0, MI_AI_EnableChn(2, 0));
    out = stdout_of([&] { EXPECT_EQ(kIllegal, MI_AI_SetExtAecChn(2, 0, 1)); });
    EXPECT_NE(std::string::npos, out.find("Dev2 Chn0 is enable, not support Ext Aec!!!")) << out;
    ASSERT_EQ(0, MI_AI_DisableChn(2, 0));
    ASSERT_EQ(0, MI_AI_Disable(2));
    a.u32SoundMode = MI_AUDIO_SOUND_MODE_STEREO;
    a.u32ChnCnt = 2;
    ASSERT_EQ(0, MI_AI_SetPubAttr(0, &a));
    // Channel 1 is within the count of 2 and device 0 is not even enabled, yet the line names the
    // sound mode: that is the check that decides here.
    out = stdout_of([&] { EXPECT_EQ(kIllegal, MI_AI_SetExtAecChn(0, 0, 1)); });
    EXPECT_NE(std::string::npos, out.find("Ext Aec function only support mono mode!")) << out;
}

}  // namespace
