// Audio-input frame capture on the simulated board: the buffer layout per
// sound mode and device, time-outs, sequence gaps, queue mode and the held
// buffer.
#include "mi_ai_test_support.h"

#include <cmath>
#include <vector>

namespace {

using namespace ai_test;

class AiFrame : public AiTest {};

// Reads the i-th 16-bit sample; memcpy works at any address, whatever its alignment. The caller
// keeps i within the block.
int16_t sample(const void *base, size_t i) {
    int16_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(base) + 2 * i, 2);
    return v;
}

bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// One buffer holds the microphone blocks first and the reference blocks right after them, each of
// size block. So len is mic_blocks * block and echo_len is ref_blocks * block: the three-channel
// row has 3 * 640 = 1920 and 2 * 640 = 1280.
struct LayoutCase {
    MI_U32 dev, mode, chns;
    MI_U32 len, src_len;      // frame lengths
    MI_U32 mic_blocks;        // addresses set in the frame
    MI_U32 block;             // S
    MI_BOOL echo_valid;
    MI_U32 echo_len, ref_blocks;
};

TEST_F(AiFrame, LayoutBySoundModeDeviceAndChannels) {
    // 320 points at 8000 Hz, 2-byte samples: a mono block is 640 bytes.
    const LayoutCase cases[] = {
        {0, MI_AUDIO_SOUND_MODE_MONO, 1, 640, 640, 1, 640, 1, 640, 1},
        {0, MI_AUDIO_SOUND_MODE_STEREO, 1, 1280, 1280, 1, 1280, 1, 1280, 1},
        {2, MI_AUDIO_SOUND_MODE_MONO, 1, 640, 640, 1, 640, 0, 0, 0},
        {0, MI_AUDIO_SOUND_MODE_QUEUE, 1, 640, 640, 1, 640, 1, 640, 1},
        {1, MI_AUDIO_SOUND_MODE_QUEUE, 3, 1920, 1920, 3, 640, 1, 1280, 2},
        {2, MI_AUDIO_SOUND_MODE_QUEUE, 2, 1280, 1280, 2, 640, 0, 0, 0},
    };
    // The microphone hears silence and the speaker plays noise: the
    // reference blocks carry the noise, the microphone blocks zeros.
    board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "silence");
    board_simdev_ai_set_source(BOARD_SIMDEV_AI_FAR, "noise:-6");
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "dev " << c.dev << " mode " << c.mode << " chns " << c.chns);
        _MI_AI_TestReset();
        ASSERT_EQ(0, MI_SYS_Init());
        MI_AudioDevAttr a = app_attr();
        a.u32SoundMode = c.mode;
        a.u32ChnCnt = c.chns;
        start(c.dev, a);
        board_simdev_advance_ms(40);
        MI_AudioFrame f{};
        MI_AudioEchoFrame e{};
        ASSERT_EQ(0, MI_AI_GetFrame(c.dev, 0, &f, &e, 0));
        EXPECT_EQ(c.len, f.u32Len);
        EXPECT_EQ(c.src_len, f.u32SrcPcmLen);
        EXPECT_EQ(c.mode, f.eSoundmode);
        // Every row starts its channel anew, so its first frame has sequence number 0.
        EXPECT_EQ(0u, f.u32Seq);
        auto *base = static_cast<uint8_t *>(f.apVirAddr[0]);
        ASSERT_NE(nullptr, base);
        for (MI_U32 i = 0; i < 8; ++i) {
            // Addresses beyond the blocks in use have to be null. For the three-channel row the
            // first three are base, base + 640 and base + 1280, and the other five are null.
            void *want = i < c.mic_blocks ? base + i * c.block : nullptr;
            EXPECT_EQ(want, f.apVirAddr[i]) << i;
            EXPECT_EQ(want, f.apSrcPcmVirAddr[i]) << i;
            if (want) {
                EXPECT_TRUE(all_zero(want, c.block)) << "microphone block " << i;
            }
        }
        EXPECT_EQ(c.echo_valid, e.bValid);
        EXPECT_EQ(c.echo_len, e.stRefFrame.u32Len);
        // Holds for device 2 as well, where the reference is marked invalid and has no blocks.
        EXPECT_EQ(f.u64TimeStamp, e.stRefFrame.u64TimeStamp);
        for (MI_U32 i = 0; i < 8; ++i) {
            // The reference starts where the microphone blocks end: in the three-channel row at
            // base + 1920 and base + 2560.
            void *want = i < c.ref_blocks ? base + (c.mic_blocks + i) * c.block : nullptr;
            EXPECT_EQ(want, e.stRefFrame.apVirAddr[i]) << i;
            if (want) {
                EXPECT_FALSE(all_zero(want, c.block)) << "reference block " << i;
            }
        }
        EXPECT_EQ(0, MI_AI_ReleaseFrame(c.dev, 0, &f, &e));
        // Releasing also clears the caller's structures, so the addresses have to be used before
        // this point; base and the pointers taken from it are stale afterwards.
        EXPECT_EQ(nullptr, f.apVirAddr[0]);
        EXPECT_EQ(0u, f.u32Len);
        EXPECT_EQ(nullptr, e.stRefFrame.apVirAddr[0]);
        // The channel goes first, because a device with an enabled channel refuses to be disabled.
        EXPECT_EQ(0, MI_AI_DisableChn(c.dev, 0));
        EXPECT_EQ(0, MI_AI_Disable(c.dev));
    }
}

TEST_F(AiFrame, MicrophoneHearsTheToneAndTheEcho) {
    // 1 kHz on the speaker, heard at -6 dB 10 ms later; the microphone
    // itself hears silence.
    board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "silence");
    board_simdev_ai_set_source(BOARD_SIMDEV_AI_FAR, "tone:1000:-6");
    ASSERT_EQ(0, board_simdev_ai_set_source(BOARD_SIMDEV_AI_ECHO, "-6,10"));
    // A malformed setting is refused and the earlier one stays in force, as the samples compared
    // below still follow "-6,10".
    EXPECT_EQ(-1, board_simdev_ai_set_source(BOARD_SIMDEV_AI_ECHO, "loud"));
    start(0, app_attr());
    board_simdev_advance_ms(40);
    MI_AudioFrame f{};
    MI_AudioEchoFrame e{};
    ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, &e, 0));
    // mic[n] = 0.5 * ref[n - 80] (10 ms at 8000 Hz), zero before.
    for (size_t n = 0; n < 320; ++n) {
        // The factor is about 0.501. Sample 80 is compared with reference sample 0 and sample 319
        // with 239, so one frame holds everything needed. The tolerance of 1 allows for rounding
        // to whole sample values.
        double want = n < 80 ? 0.0 : std::pow(10.0, -6.0 / 20.0) * sample(e.stRefFrame.apVirAddr[0], n - 80);
        EXPECT_NEAR(want, sample(f.apVirAddr[0], n), 1.0) << n;
    }
    EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, &e));
}

TEST_F(AiFrame, TimeOuts) {
    debug_level(1);
    start(0, app_attr());
    MI_AudioFrame f{};
    // -1 is the lowest time-out accepted, and -2 is refused before any frame is looked for.
    std::string out = stdout_of([&] { EXPECT_EQ(kIllegal, MI_AI_GetFrame(0, 0, &f, nullptr, -2)); });
    EXPECT_NE(std::string::npos, out.find("Invalid paramter s32MilliSec!!!")) << out;
    EXPECT_EQ(kNoBuf, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    // No frame can be complete yet: one takes 40 ms of board time and the clock has not been
    // moved.
    EXPECT_EQ(kNoBuf, MI_AI_GetFrame(0, 0, &f, nullptr, 5));
    board_simdev_advance_ms(40);
    // The clock is moved first, so that a frame is already there and this call does not have to
    // wait.
    EXPECT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, -1));
    EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
}

TEST_F(AiFrame, SequenceGapWarnsOnce) {
    debug_level(2);
    MI_AudioDevAttr a = app_attr();
    ASSERT_EQ(0, MI_AI_SetPubAttr(0, &a));
    ASSERT_EQ(0, MI_AI_Enable(0));
    MI_ChnPort port = {E_MI_MODULE_ID_AI, 0, 0, 0};
    // The device is brought up step by step here so that the port's depth of eight frames can be
    // set before the channel is enabled. The frames that survive the pause below depend on it.
    ASSERT_EQ(0, MI_SYS_SetChnOutputPortDepth(&port, 1, 8));
    ASSERT_EQ(0, MI_AI_EnableChn(0, 0));
    MI_AudioFrame f{};
    // Fetches and releases one frame, checks its sequence number and returns what the library
    // printed meanwhile; an empty string means no warning.
    auto one = [&](MI_U32 want_seq) {
        std::string out = stdout_of([&] {
            ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
            EXPECT_EQ(want_seq, f.u32Seq);
            EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
        });
        return out;
    };
    board_simdev_advance_ms(40);
    EXPECT_EQ("", one(0));
    // Ten frames while nobody fetches: the port keeps the last eight.
    board_simdev_advance_ms(400);
    // Frame 0 has been fetched and 400 ms add frames 1 to 10. The last eight are 3 to 10, so 3
    // arrives where 1 was due, and these are the two numbers in the warning.
    std::string out = one(3);
    EXPECT_NE(std::string::npos, out.find("Dev0 Chn0 Buffer(s) is lost due to slow fetching!!!")) << out;
    EXPECT_NE(std::string::npos, out.find("Current buf index[3], recording buf index[1].")) << out;
    // Frame 4 follows 3 directly: the count goes on from the frame received, so one gap is
    // reported once.
    EXPECT_EQ("", one(4));
}

TEST_F(AiFrame, QueueModeServesEveryChannel) {
    MI_AudioDevAttr a = app_attr();
    a.u32SoundMode = MI_AUDIO_SOUND_MODE_QUEUE;
    a.u32ChnCnt = 2;
    start(0, a);
    board_simdev_advance_ms(40);
    MI_AudioFrame f{};
    MI_AudioEchoFrame e{};
    // One call on channel 0 brings the blocks of both channels, and one release gives them back
    // together.
    ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, &e, 0));
    ASSERT_NE(nullptr, f.apVirAddr[1]);
    EXPECT_EQ(static_cast<uint8_t *>(f.apVirAddr[0]) + 640, f.apVirAddr[1]);
    // Both microphone blocks carry the tone.
    for (int c = 0; c < 2; ++c) EXPECT_FALSE(all_zero(f.apVirAddr[c], 640)) << c;
    EXPECT_EQ(1280u, f.u32Len);
    // With two channels device 0 delivers two reference blocks, against one in the single-channel
    // row of the layout test.
    EXPECT_EQ(2u * 640u, e.stRefFrame.u32Len);
    EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, &e));
}

TEST_F(AiFrame, HeldBufferIsGivenBackOnce) {
    start(0, app_attr());
    MI_AudioFrame f{};
    board_simdev_advance_ms(40);
    ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    board_simdev_trace_clear();
    EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
    // The structure was cleared by the first release and nothing is held any more, yet the call
    // still returns 0.
    EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
    EXPECT_EQ(1, count_requests("/dev/mi_sys", 0x14)) << "a second release sends nothing";
    // A frame never released is given back by the next GetFrame.
    board_simdev_advance_ms(80);
    ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    // Cleared after the first fetch, so the count of 1 below can only come from the second
    // GetFrame returning the buffer still held.
    board_simdev_trace_clear();
    ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    EXPECT_EQ(1, count_requests("/dev/mi_sys", 0x14));
    EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
    // The count has run on since the clear: one return by GetFrame and one by this release.
    EXPECT_EQ(2, count_requests("/dev/mi_sys", 0x14));
}

}  // namespace

namespace {

using namespace ai_test;

TEST_F(AiFrame, RealClockDeliversAFramePerPeriod) {
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_REAL));
    start(0, app_attr());
    MI_AudioFrame f{};
    MI_AudioEchoFrame e{};
    uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        // With the real clock nobody advances the time, so the call has to wait for the frame
        // itself; 5 seconds leave ample room for a slow host.
        ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, &e, 5000)) << i;
        EXPECT_EQ(640u, f.u32Len);
        if (i) {
            // Time stamps are in microseconds, and 320 points at 8000 Hz take 40,000. The first
            // frame has no predecessor to compare with. Only a lower bound is checked, so a delay
            // on the host does not fail the test.
            EXPECT_GE(f.u64TimeStamp, last + 40000) << "40 ms of board time per frame";
        }
        last = f.u64TimeStamp;
        ASSERT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, &e));
    }
    EXPECT_EQ(0, MI_AI_DisableChn(0, 0));
}

}  // namespace
