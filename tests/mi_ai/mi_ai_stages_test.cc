// Audio-input stages on the simulated board with the host board's
// libraries: the noise stage, encoding, event detection, localisation and
// beam forming, through the public calls and the capture chain.
#include "mi_ai_test_support.h"

#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "kova_g711.h"

namespace {

using namespace ai_test;

// These values are above the largest signed 32-bit number, so the cast makes them negative, as the
// calls return them.
constexpr MI_S32 kAlgo = static_cast<MI_S32>(0xA0042100);
constexpr MI_S32 kAencErr = static_cast<MI_S32>(0xA0042101);
constexpr MI_S32 kNotSupport = static_cast<MI_S32>(0xA0042008);

// What one GetFrame delivered.
struct Frame {
    MI_S32 result = 0;
    std::vector<int16_t> out;  // the processed data as samples (codes: bytes in pairs)
    std::vector<uint8_t> bytes;
    // The frame's unprocessed capture, against which tests compare the processed data.
    std::vector<int16_t> src;
};

// Level relative to full scale: a sine reaching 32768 gives -3 dB. step and first pick one channel
// out of interleaved samples, such as step 2 and first 1 for every second one. The tiny 1e-20
// keeps the logarithm finite, so all-zero samples give -200, the same as no samples at all.
double rms_db(const int16_t *p, size_t n, size_t step = 1, size_t first = 0) {
    double e = 0;
    size_t k = 0;
    for (size_t i = first; i < n; i += step, ++k) e += static_cast<double>(p[i]) * p[i];
    return k ? 10 * std::log10(e / k / (32768.0 * 32768.0) + 1e-20) : -200;
}

class AiStages : public AiTest {
protected:
    // Faults, the stereo source and the dump variables are set outside the channel and would reach
    // into the next test, so they are cleared here whether or not the test used them. A count of 0
    // takes a fault away.
    void TearDown() override {
        for (const char *e : {"IaaApc_Run", "IaaApc_Init"}) lib_fault("libAPC_LINUX.so", e, 0);
        lib_fault("libAED_LINUX.so", "MI_AED_Init", 0);
        lib_fault("libg726.so", "g726_init", 0);
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_STEREO, nullptr);
        unsetenv("MI_AI_DUMP_AED_ENABLE");
        unsetenv("MI_AI_DUMP_PATH");
        AiTest::TearDown();
    }
    // Everything back to the start, the simulated board included.
    void fresh() {
        // Lets one test run several set-ups. The module is reset before the board below it, and
        // the clock mode and sources are set again after the board's reset, so a test must choose
        // its own source after calling this, not before.
        _MI_AI_TestReset();
        board_simdev_reset();
        // On the manual clock time moves only through board_simdev_advance_ms, so the number of
        // captured frames is exact.
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "tone:440:-20");
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_FAR, "silence");
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_ECHO, "");
        ASSERT_EQ(0, MI_SYS_Init());
    }
    Frame next(MI_U32 dev, MI_U32 ms) {
        Frame f;
        // ms must cover at least one frame period: 320 points at 8 kHz take 40 ms, at 16 kHz 20
        // ms.
        board_simdev_advance_ms(ms);
        MI_AudioFrame fr{};
        f.result = MI_AI_GetFrame(dev, 0, &fr, nullptr, 0);
        // Without a frame there is nothing to release; the vectors stay empty and the caller sees
        // the result.
        if (f.result != 0) return f;
        auto *p = static_cast<const uint8_t *>(fr.apVirAddr[0]);
        f.bytes.assign(p, p + fr.u32Len);
        // An odd last byte, possible with coded data, is left out here but is kept in bytes.
        f.out.resize(fr.u32Len / 2);
        std::memcpy(f.out.data(), p, f.out.size() * 2);
        auto *s = static_cast<const int16_t *>(fr.apSrcPcmVirAddr[0]);
        f.src.assign(s, s + fr.u32SrcPcmLen / 2);
        // Released only after both the processed and the source data have been copied out.
        EXPECT_EQ(0, MI_AI_ReleaseFrame(dev, 0, &fr, nullptr));
        return f;
    }
    // Processed samples of count frames after skipping skip.
    std::vector<int16_t> collect(MI_U32 dev, MI_U32 ms, int skip, int count) {
        std::vector<int16_t> all;
        for (int i = 0; i < skip + count; ++i) {
            Frame f = next(dev, ms);
            EXPECT_EQ(0, f.result);
            // The skipped frames are fetched all the same: they give the stage under test time to
            // settle before its output is measured.
            if (i >= skip) all.insert(all.end(), f.out.begin(), f.out.end());
        }
        return all;
    }
    static MI_AudioDevAttr stereo_attr(MI_U32 rate, MI_U32 points) {
        MI_AudioDevAttr a = app_attr();
        a.u32SampleRate = rate;
        // Points count per channel, so 320 points of 16-bit stereo make a frame of 1,280 bytes.
        a.u32PtNumPerFrm = points;
        a.u32SoundMode = MI_AUDIO_SOUND_MODE_STEREO;
        return a;
    }
};

// A valid record with the high-pass filter alone switched on; tests change single fields from
// here. 128 samples make the stage work in chunks of 256 bytes per channel.
MI_AI_VqeConfig noise_record(MI_U32 channels) {
    MI_AI_VqeConfig v{};
    v.u32ChnNum = channels;
    v.u32WorkSampleRate = 8000;
    v.u32FrameSample = 128;
    v.bHpfOpen = 1;
    v.u32HpfFreq = 120;
    return v;
}

// ---- Noise stage ----------------------------------------------------------------

TEST_F(AiStages, NoiseStageRunsWholeChunksAndCarriesTheRest) {
    start(0, app_attr());
    MI_AI_VqeConfig v = noise_record(1);
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    // The echo queues are masked out, so this check does not depend on whether they are built.
    EXPECT_EQ(MI_AI_TEST_APC | MI_AI_TEST_ATTR_SET, _MI_AI_TestBuiltStages(0, 0) & ~MI_AI_TEST_AEC_QUEUES);
    ASSERT_EQ(0, MI_AI_EnableVqe(0, 0));
    // 640 bytes a frame: two 256-byte chunks, 128 bytes wait for the next.
    const size_t want[] = {512, 768, 512, 768};
    // 640 bytes give 512 and leave 128; 128 + 640 = 768 is three whole chunks and leaves nothing,
    // so the pattern repeats every two frames.
    for (size_t w : want) EXPECT_EQ(w, next(0, 40).bytes.size());
    // A chunk the library fails on is lost; the rest stays queued and the
    // chunk done before it is delivered with the next frame.
    lib_fault("libAPC_LINUX.so", "IaaApc_Run", 2);
    // The fault hits the second run. Of these 640 bytes the first chunk is done and held, the
    // second is lost and 128 bytes stay queued.
    EXPECT_EQ(kAlgo, next(0, 40).result);
    // 128 queued + 640 new = 768 bytes, three chunks, plus the 256 bytes held from the failed
    // call: 1,024.
    EXPECT_EQ(1024u, next(0, 40).bytes.size());
}

TEST_F(AiStages, HighPassFilterTakesTheHumOff) {
    board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "tone:50:-10");
    start(0, app_attr());
    MI_AI_VqeConfig v = noise_record(1);
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    ASSERT_EQ(0, MI_AI_EnableVqe(0, 0));
    // Ten frames, 0.4 s, let the filter settle; the 25 measured ones are one second.
    std::vector<int16_t> out = collect(0, 40, 10, 25);
    // The source's level is its peak and a sine's effective value is 3 dB lower, so the input
    // counts as -13 dB.
    double in_db = 20 * std::log10(std::pow(10, -10 / 20.0) / std::sqrt(2.0));
    double out_db = rms_db(out.data(), out.size());
    EXPECT_GE(in_db - out_db, 10) << in_db << " -> " << out_db;
    // A voice-band tone passes.
    fresh();
    board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "tone:1000:-10");
    start(0, app_attr());
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    ASSERT_EQ(0, MI_AI_EnableVqe(0, 0));
    out = collect(0, 40, 10, 25);
    // The 1,000 Hz tone has the same peak as the hum, so in_db still holds for it.
    EXPECT_NEAR(in_db, rms_db(out.data(), out.size()), 1.0);
}

TEST_F(AiStages, NoiseReductionLowersStationaryNoise) {
    board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "noise:-20");
    start(0, app_attr());
    MI_AI_VqeConfig v = noise_record(1);
    // With the high-pass filter off, the drop can come only from the noise reduction.
    v.bHpfOpen = 0;
    v.bAnrOpen = 1;
    v.u32AnrMode = 1;
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    ASSERT_EQ(0, MI_AI_EnableVqe(0, 0));
    // Fifty frames, two seconds, are skipped, since the reduction needs time to learn the noise
    // before it lowers it.
    std::vector<int16_t> out = collect(0, 40, 50, 25);
    // Evenly spread noise has an effective value of its peak divided by the root of 3, so -20 dB
    // becomes about -24.8 dB.
    double in_db = 20 * std::log10(std::pow(10, -20 / 20.0) / std::sqrt(3.0));
    double out_db = rms_db(out.data(), out.size());
    EXPECT_GE(in_db - out_db, 10) << in_db << " -> " << out_db;
}

TEST_F(AiStages, NoiseStageTakesTheChannelsTheSoundModeCaptures) {
    // Stereo capture is interleaved: an instance for one channel would take
    // it for mono at twice the rate.
    start(0, stereo_attr(8000, 320));
    MI_AI_VqeConfig v = noise_record(1);
    EXPECT_EQ(kIllegal, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    // The refusal must come before anything is built.
    EXPECT_EQ(0u, _MI_AI_TestBuiltStages(0, 0));
    v.u32ChnNum = 2;
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    ASSERT_EQ(0, MI_AI_EnableVqe(0, 0));
    // 1,280 bytes a frame in 512-byte stereo chunks.
    const size_t want[] = {1024, 1536, 1024, 1536};
    // A chunk is 128 samples x 2 channels x 2 bytes. 1,280 bytes give two chunks and leave 256;
    // with those, the next frame is exactly three.
    for (size_t w : want) EXPECT_EQ(w, next(0, 40).bytes.size());
}

// ---- Encoding --------------------------------------------------------------------

MI_AI_AencAttr aenc(MI_U32 type, MI_U32 mode = 0) {
    MI_AI_AencAttr a{};
    a.eAencType = type;
    a.eG726Mode = mode;
    return a;
}

TEST_F(AiStages, G711CodesEverySampleOfTheFrame) {
    start(0, app_attr());
    for (MI_U32 law : {0u, 1u}) {
        SCOPED_TRACE(law);
        MI_AI_AencAttr a = aenc(law);
        ASSERT_EQ(0, MI_AI_SetAencAttr(0, 0, &a));
        ASSERT_EQ(0, MI_AI_EnableAenc(0, 0));
        for (int i = 0; i < 3; ++i) {
            Frame f = next(0, 40);
            ASSERT_EQ(0, f.result);
            ASSERT_EQ(320u, f.bytes.size()) << "640 bytes of PCM give 320 codes";
            std::vector<uint8_t> want(320);
            uint32_t n = 0;
            // The reference codes come from the frame's own source samples; the length passed is
            // in bytes, 640 for 320 samples.
            ASSERT_EQ(0, kova_g711_encode(law == 0 ? KOVA_G711_ALAW : KOVA_G711_ULAW, f.src.data(), 640,
                                          want.data(), &n));
            EXPECT_EQ(want, f.bytes);
        }
        // The attribute cannot be changed while the encoder runs, so it is disabled before the
        // next law is set.
        ASSERT_EQ(0, MI_AI_DisableAenc(0, 0));
        EXPECT_EQ(640u, next(0, 40).bytes.size()) << "PCM again";
    }
}

TEST_F(AiStages, G726CodesWholeGroupsAndKeepsTheRest) {
    MI_AudioDevAttr a = app_attr();
    // A frame lasts 40.625 ms at 8 kHz, which is why the clock moves by 41 ms below. The size is
    // chosen not to be a multiple of the 16-byte group, so that a rest is left over.
    a.u32PtNumPerFrm = 325;  // 650 bytes a frame
    start(0, a);
    MI_AI_AencAttr attr = aenc(2, 2);
    ASSERT_EQ(0, MI_AI_SetAencAttr(0, 0, &attr));
    ASSERT_EQ(0, MI_AI_EnableAenc(0, 0));
    EXPECT_EQ(MI_AI_TEST_AENC, _MI_AI_TestBuiltStages(0, 0));
    // 650 bytes: 640 coded (160 code bytes at 32 kbit/s), 10 kept; then
    // 660: 656 coded, 4 kept.
    EXPECT_EQ(160u, next(0, 41).bytes.size());
    // 10 kept + 650 = 660 bytes hold 41 groups of 16; each group is 8 samples of 4 bits, 4 bytes,
    // so 164.
    EXPECT_EQ(164u, next(0, 41).bytes.size());
    // Every rate: 4 samples' worth of code for 16 bytes of PCM x bits / 8.
    for (MI_U32 mode = 0; mode < 4; ++mode) {
        ASSERT_EQ(0, MI_AI_DisableAenc(0, 0));
        MI_AI_AencAttr m = aenc(2, mode);
        ASSERT_EQ(0, MI_AI_SetAencAttr(0, 0, &m));
        ASSERT_EQ(0, MI_AI_EnableAenc(0, 0));
        size_t total = 0;
        for (int i = 0; i < 8; ++i) total += next(0, 41).bytes.size();
        // Eight frames are 5,200 bytes, exactly 325 groups, so no rest blurs the total. Each group
        // holds 8 samples of mode + 2 bits: mode 0 gives 650 bytes, mode 3 gives 1,625. The
        // division by 16 has to come first, as it counts whole groups.
        EXPECT_EQ(8u * 650 / 16 * 8 * (mode + 2) / 8, total) << "mode " << mode;
    }
}

TEST_F(AiStages, EncoderRefusals) {
    MI_AudioDevAttr attr = app_attr();
    ASSERT_EQ(0, MI_AI_SetPubAttr(0, &attr));
    MI_AI_AencAttr bad = aenc(3), good = aenc(0);
    // The device is not enabled yet, so getting the illegal-parameter code and not the state's
    // shows which check comes first.
    EXPECT_EQ(kIllegal, MI_AI_SetAencAttr(0, 0, &bad)) << "before the device's state";
    EXPECT_EQ(kNotEnable, MI_AI_SetAencAttr(0, 0, &good));
    ASSERT_EQ(0, MI_AI_Enable(0));
    ASSERT_EQ(0, MI_AI_EnableChn(0, 0));
    EXPECT_EQ(kNotPerm, MI_AI_EnableAenc(0, 0)) << "no attribute";
    // An unknown G.726 mode is accepted, then refused by enabling, which
    // tells the driver to stop and leaves nothing.
    MI_AI_AencAttr m4 = aenc(2, 4);
    ASSERT_EQ(0, MI_AI_SetAencAttr(0, 0, &m4));
    board_simdev_trace_clear();
    EXPECT_EQ(kAencErr, MI_AI_EnableAenc(0, 0));
    // The trace was cleared just before, so both requests belong to this one call: what it had
    // begun, it also took back.
    EXPECT_EQ(1, count_requests("/dev/mi_ai", 0x15));
    EXPECT_EQ(1, count_requests("/dev/mi_ai", 0x16));
    EXPECT_EQ(0u, _MI_AI_TestBuiltStages(0, 0));
    // Capture goes on uncoded after the failed enabling.
    EXPECT_EQ(640u, next(0, 40).bytes.size());
    // A coder the library cannot set up is no coder either.
    MI_AI_AencAttr m2 = aenc(2, 2);
    ASSERT_EQ(0, MI_AI_SetAencAttr(0, 0, &m2));
    board_simdev_trace_clear();
    // The attribute stays while enabled, and across a disable.
    ASSERT_EQ(0, MI_AI_EnableAenc(0, 0));
    EXPECT_EQ(kNotPerm, MI_AI_SetAencAttr(0, 0, &m4));
    ASSERT_EQ(0, MI_AI_DisableAenc(0, 0));
    // No attribute is set in between, so this succeeds only because disabling keeps it; event
    // detection and localisation forget theirs.
    ASSERT_EQ(0, MI_AI_EnableAenc(0, 0));
    MI_AI_AencAttr back{};
    ASSERT_EQ(0, MI_AI_GetAencAttr(0, 0, &back));
    EXPECT_EQ(2u, back.eG726Mode);
    EXPECT_EQ(160u, next(0, 40).bytes.size());
    // The channel's disable frees the coder.
    ASSERT_EQ(0, MI_AI_DisableChn(0, 0));
    EXPECT_EQ(0u, _MI_AI_TestBuiltStages(0, 0));
}

// ---- Event detection -----------------------------------------------------------

MI_AI_AedAttr aed_attr() {
    // A valid attribute; the refusal test spoils one field of it at a time.
    MI_AI_AedAttr a{};
    a.eSensitivity = 2;
    a.s32OperatingPoint = 0;
    a.s32VadThresholdDb = -40;
    a.s32LsdThresholdDb = -20;
    return a;
}

TEST_F(AiStages, AedSilenceRaisesNothingAndABurstBoth) {
    struct Case {
        const char *name;
        // Both attributes take 320 points at 8 kHz, so the loop's 40 ms steps fit mono and stereo
        // alike.
        MI_AudioDevAttr attr;
    } const cases[] = {{"mono", app_attr()}, {"stereo, down-mixed", stereo_attr(8000, 320)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "burst:-6:400:2000");
        start(0, c.attr);
        MI_AI_AedAttr a = aed_attr();
        ASSERT_EQ(0, MI_AI_SetAedAttr(0, 0, &a));
        ASSERT_EQ(0, MI_AI_EnableAed(0, 0));
        bool event = false, loud = false, quiet_after = false;
        // 2 s: a 400 ms burst, then silence.
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(0, next(0, 40).result);
            MI_AI_AedResult r{};
            ASSERT_EQ(0, MI_AI_GetAedResult(0, 0, &r));
            // Frames 0 to 9 are the 400 ms of the burst, where one report of each kind is enough.
            // Frames 10 to 15 are not judged, which leaves the detector 240 ms to let go.
            if (i < 10) {
                event = event || r.bAcousticEventDetected;
                loud = loud || r.bLoudSoundDetected;
            } else if (i > 15) {
                // Overwritten on each pass, so the value checked at the end is the last frame's.
                quiet_after = r.bAcousticEventDetected == 0 && r.bLoudSoundDetected == 0;
                EXPECT_EQ(0, r.bAcousticEventDetected) << i;
                EXPECT_EQ(0, r.bLoudSoundDetected) << i;
            }
        }
        EXPECT_TRUE(event);
        EXPECT_TRUE(loud);
        EXPECT_TRUE(quiet_after);
    }
    // Silence throughout raises nothing.
    fresh();
    board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "silence");
    start(0, app_attr());
    MI_AI_AedAttr a = aed_attr();
    ASSERT_EQ(0, MI_AI_SetAedAttr(0, 0, &a));
    ASSERT_EQ(0, MI_AI_EnableAed(0, 0));
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(0, next(0, 40).result);
        // Starts at 1, so the zeros must have been written by the call.
        MI_AI_AedResult r{1, 1};
        ASSERT_EQ(0, MI_AI_GetAedResult(0, 0, &r));
        EXPECT_EQ(0, r.bAcousticEventDetected);
        EXPECT_EQ(0, r.bLoudSoundDetected);
    }
}

TEST_F(AiStages, AedAnalysesWhole32MsFrames) {
    // 640 bytes a call against 512-byte detector frames: ten frames in
    // eight calls, the caller's audio unchanged.
    setenv("MI_AI_DUMP_AED_ENABLE", "1", 1);
    setenv("MI_AI_DUMP_PATH", "/dump", 1);
    std::filesystem::create_directories(root_.host("/dump"));
    start(0, app_attr());
    MI_AI_AedAttr a = aed_attr();
    ASSERT_EQ(0, MI_AI_SetAedAttr(0, 0, &a));
    ASSERT_EQ(0, MI_AI_EnableAed(0, 0));
    for (int i = 0; i < 8; ++i) {
        Frame f = next(0, 40);
        ASSERT_EQ(0, f.result);
        EXPECT_EQ(640u, f.bytes.size());
        // Detection only listens: the processed data equal the source.
        EXPECT_EQ(f.src, f.out);
    }
    // Disabling comes before the file is read, so that the detector is finished with its dump.
    ASSERT_EQ(0, MI_AI_DisableAed(0, 0));
    // 8 x 640 = 5,120 bytes are exactly ten detector frames of 512, so nothing is left in the
    // queue.
    EXPECT_EQ(5120u, root_.read("/dump/MI_AI_Dev0Chn0_8K_Aed.pcm").size());
    // 320 bytes a call: a call in which no detector frame completes
    // reports nothing, even in a loud room.
    fresh();
    board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "noise:-6");
    MI_AudioDevAttr small = app_attr();
    small.u32PtNumPerFrm = 160;
    start(0, small);
    ASSERT_EQ(0, MI_AI_SetAedAttr(0, 0, &a));
    ASSERT_EQ(0, MI_AI_EnableAed(0, 0));
    // Each call adds 320 bytes and a detector frame needs 512. The queue holds 320 (none), 640
    // (one, 128 left), 448 (none), 768 (one, 256 left), 576 (one, 64 left), 384 (none), 704 (one,
    // 192 left), 512 (one).
    const int loud[] = {0, 1, 0, 1, 1, 0, 1, 1};
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(0, next(0, 20).result);
        MI_AI_AedResult r{};
        ASSERT_EQ(0, MI_AI_GetAedResult(0, 0, &r));
        EXPECT_EQ(loud[i], r.bLoudSoundDetected) << "call " << i;
    }
}

TEST_F(AiStages, AedRefusals) {
    struct Case {
        const char *name;
        // Spoils one field of a valid attribute, so each refusal has a single cause.
        std::function<void(MI_AI_AedAttr &)> change;
    } const cases[] = {
        {"sensitivity 3", [](MI_AI_AedAttr &a) { a.eSensitivity = 3; }},
        {"operating point -11", [](MI_AI_AedAttr &a) { a.s32OperatingPoint = -11; }},
        {"operating point 11", [](MI_AI_AedAttr &a) { a.s32OperatingPoint = 11; }},
        {"voice threshold 1 dB", [](MI_AI_AedAttr &a) { a.s32VadThresholdDb = 1; }},
        {"loud threshold -81 dB", [](MI_AI_AedAttr &a) { a.s32LsdThresholdDb = -81; }},
    };
    MI_AudioDevAttr attr = app_attr();
    ASSERT_EQ(0, MI_AI_SetPubAttr(0, &attr));
    for (const Case &c : cases) {
        MI_AI_AedAttr a = aed_attr();
        c.change(a);
        EXPECT_EQ(kIllegal, MI_AI_SetAedAttr(0, 0, &a)) << c.name << " (before the device's state)";
    }
    ASSERT_EQ(0, MI_AI_Enable(0));
    ASSERT_EQ(0, MI_AI_EnableChn(0, 0));
    MI_AI_AedResult r{};
    // The result call tells two states apart: no attribute gives this code, an attribute without
    // enabling gives kNotEnable a few lines below.
    EXPECT_EQ(kNotConfig, MI_AI_GetAedResult(0, 0, &r));
    EXPECT_EQ(kNotPerm, MI_AI_EnableAed(0, 0));
    MI_AI_AedAttr a = aed_attr();
    ASSERT_EQ(0, MI_AI_SetAedAttr(0, 0, &a));
    EXPECT_EQ(kNotEnable, MI_AI_GetAedResult(0, 0, &r));
    // A library that cannot start: nothing left, the driver told to stop.
    lib_fault("libAED_LINUX.so", "MI_AED_Init", 1);
    board_simdev_trace_clear();
    EXPECT_EQ(static_cast<MI_S32>(0xA0042102), MI_AI_EnableAed(0, 0));
    EXPECT_EQ(1, count_requests("/dev/mi_ai", 0x19));
    EXPECT_EQ(0u, _MI_AI_TestBuiltStages(0, 0));
    // The fault was for the first call only. That this succeeds without setting the attribute
    // again shows that a failed enabling keeps it.
    ASSERT_EQ(0, MI_AI_EnableAed(0, 0));
    EXPECT_EQ(kNotPerm, MI_AI_SetAedAttr(0, 0, &a));
    ASSERT_EQ(0, MI_AI_DisableAed(0, 0));
    EXPECT_EQ(kNotConfig, MI_AI_GetAedResult(0, 0, &r)) << "disabling forgets the attribute";
    EXPECT_EQ(0u, _MI_AI_TestBuiltStages(0, 0));
}

// ---- Localisation and beam forming ----------------------------------------------

// Distance and delay: 30 cm at 16 kHz, the right microphone 7 samples
// late, is a source at asin(7 x 343 / 16000 / 0.30) = 30 degrees left.
constexpr MI_U32 kDistance = 30;

// Stores both attributes that enabling needs. frames is the number of 128-sample frames behind one
// estimate: 50 at 16 kHz are 0.4 s. The ASSERTs return only from this helper, not from the test
// calling it.
void set_ssl(MI_U32 frames, MI_U8 bf_mode) {
    MI_AI_SslInitAttr init{};
    init.u32MicDistance = kDistance;
    init.bBfMode = bf_mode;
    ASSERT_EQ(0, MI_AI_SetSslInitAttr(0, 0, &init));
    MI_AI_SslConfigAttr cfg{};
    cfg.u32DirectionFrameNum = frames;
    ASSERT_EQ(0, MI_AI_SetSslConfigAttr(0, 0, &cfg));
}

TEST_F(AiStages, SslFindsTheDirectionAndKeepsItThroughSilence) {
    struct Case {
        const char *delay;
        int angle;
    } const cases[] = {{"7", 30}, {"-7", -30}, {"0", 0}, {"-12", -59}};
    // The angle follows from the delay in samples: 12 x 343 / 16000 / 0.30 = 0.8575, whose arcsine
    // is 59 degrees; the sign gives the side.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delay);
        fresh();
        // One second of noise, one of silence, from the source.
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "burst:-10:1000:2000");
        ASSERT_EQ(0, board_simdev_ai_set_source(BOARD_SIMDEV_AI_STEREO, c.delay));
        start(0, stereo_attr(16000, 320));
        set_ssl(50, 0);
        ASSERT_EQ(0, MI_AI_EnableSsl(0, 0));
        // No direction can be 99, so a call that wrote nothing would show.
        MI_S32 doa = 99;
        ASSERT_EQ(0, MI_AI_GetSslDoa(0, 0, &doa));
        EXPECT_EQ(0, doa) << "before the first estimate";
        // 50 frames of 128 samples are 0.4 s: two estimates in the noise,
        // then estimates of silence that keep the last direction.
        for (int i = 0; i < 45; ++i) ASSERT_EQ(0, next(0, 20).result);
        ASSERT_EQ(0, MI_AI_GetSslDoa(0, 0, &doa));
        // One sample of delay is already about 4 degrees near the middle and more towards the
        // sides, hence the wide tolerance.
        EXPECT_NEAR(c.angle, doa, 10);
        // These reach 1.9 s, before the source's next burst at 2 s, so only the noise's end and
        // silence are added.
        for (int i = 0; i < 50; ++i) ASSERT_EQ(0, next(0, 20).result);
        MI_S32 later = 99;
        ASSERT_EQ(0, MI_AI_GetSslDoa(0, 0, &later));
        EXPECT_EQ(doa, later) << "silence has no direction: the last one stays";
        // The caller's audio is untouched stereo.
        EXPECT_EQ(1280u, next(0, 20).bytes.size());
    }
}

TEST_F(AiStages, SslRefusals) {
    start(0, app_attr());
    EXPECT_EQ(kIllegal, MI_AI_EnableSsl(0, 0)) << "mono";
    // The sound mode is fixed by the running device, so stereo needs a fresh start.
    fresh();
    start(0, stereo_attr(16000, 320));
    MI_AI_SslConfigAttr cfg{};
    // 50 and 100 are accepted further down, so the frame number is refused for not fitting, not
    // for its size alone.
    for (MI_U32 n : {0u, 75u, 49u}) {
        cfg.u32DirectionFrameNum = n;
        EXPECT_EQ(kIllegal, MI_AI_SetSslConfigAttr(0, 0, &cfg)) << n;
    }
    MI_AI_SslInitAttr init{};
    EXPECT_EQ(kIllegal, MI_AI_SetSslInitAttr(0, 0, &init)) << "distance 0";
    // Neither refused attribute was stored, so there is still nothing to enable with.
    EXPECT_EQ(kNotConfig, MI_AI_EnableSsl(0, 0));
    set_ssl(100, 0);
    ASSERT_EQ(0, MI_AI_EnableSsl(0, 0));
    init.u32MicDistance = 10;
    // The microphone distance is fixed while localisation runs, unlike the frame number changed
    // next.
    EXPECT_EQ(kNotPerm, MI_AI_SetSslInitAttr(0, 0, &init));
    cfg.u32DirectionFrameNum = 50;
    EXPECT_EQ(0, MI_AI_SetSslConfigAttr(0, 0, &cfg)) << "reconfigured while running";
    MI_AI_SslConfigAttr back{};
    ASSERT_EQ(0, MI_AI_GetSslConfigAttr(0, 0, &back));
    EXPECT_EQ(50u, back.u32DirectionFrameNum);
    ASSERT_EQ(0, MI_AI_DisableSsl(0, 0));
    MI_S32 doa = 0;
    EXPECT_EQ(kNotConfig, MI_AI_GetSslDoa(0, 0, &doa)) << "disabling forgets the attributes";
    EXPECT_EQ(0u, _MI_AI_TestBuiltStages(0, 0));
}

// Everything but the gain stays zero, so noise suppression is off unless a test sets it.
MI_AI_BfConfigAttr bf_config(float gain) {
    MI_AI_BfConfigAttr c{};
    c.fOutputGain = gain;
    return c;
}

void set_bf(float gain = 1.0f) {
    // The second member must match the two microphones: 1 is refused in the configuration test
    // below.
    MI_AI_BfInitAttr init{kDistance, 2};
    ASSERT_EQ(0, MI_AI_SetBfInitAttr(0, 0, &init));
    MI_AI_BfConfigAttr cfg = bf_config(gain);
    ASSERT_EQ(0, MI_AI_SetBfConfigAttr(0, 0, &cfg));
}

TEST_F(AiStages, BeamFormingHalvesStereoFramesAndKeepsTheRest) {
    start(0, stereo_attr(16000, 320));
    set_bf();
    ASSERT_EQ(0, MI_AI_EnableBf(0, 0));
    EXPECT_EQ(MI_AI_TEST_BF, _MI_AI_TestBuiltStages(0, 0));
    // 1,280 bytes: two 512-byte frames give 512 bytes of mono, 256 wait.
    const size_t want[] = {512, 768, 512, 768};
    // 512 bytes are 128 stereo pairs and give 256 bytes of mono. 256 waiting + 1,280 = 1,536 bytes
    // are three such frames, so 768 come out and nothing waits.
    for (size_t w : want) EXPECT_EQ(w, next(0, 20).bytes.size());
}

TEST_F(AiStages, BeamAtTheSourceBeatsTheOppositeOne) {
    board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "tone:500:-12");
    ASSERT_EQ(0, board_simdev_ai_set_source(BOARD_SIMDEV_AI_STEREO, "7,-40"));
    start(0, stereo_attr(16000, 320));
    set_bf();
    ASSERT_EQ(0, MI_AI_EnableBf(0, 0));
    // 30 degrees is the direction of the 7-sample delay set above, so the beam points at the
    // source.
    ASSERT_EQ(0, MI_AI_SetBfAngle(0, 0, 30));
    std::vector<int16_t> at = collect(0, 20, 5, 20);
    // The angle may change while the beam runs; the five frames skipped after it keep the change
    // out of the measurement.
    ASSERT_EQ(0, MI_AI_SetBfAngle(0, 0, -30));
    std::vector<int16_t> away = collect(0, 20, 5, 20);
    double at_db = rms_db(at.data(), at.size()), away_db = rms_db(away.data(), away.size());
    EXPECT_GE(at_db - away_db, 3) << at_db << " against " << away_db;
    // Steered by the localisation run on each frame (beam-former mode), the
    // beam finds the source as the fixed angle did.
    fresh();
    board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "tone:500:-12");
    ASSERT_EQ(0, board_simdev_ai_set_source(BOARD_SIMDEV_AI_STEREO, "7,-40"));
    start(0, stereo_attr(16000, 320));
    // Localisation is set up in beam-former mode and enabled first; no angle is set by hand in
    // this half.
    set_ssl(50, 1);
    ASSERT_EQ(0, MI_AI_EnableSsl(0, 0));
    set_bf();
    ASSERT_EQ(0, MI_AI_EnableBf(0, 0));
    std::vector<int16_t> steered = collect(0, 20, 5, 20);
    // Same tone, delay and frame count as before, so the two levels can be compared directly.
    EXPECT_NEAR(at_db, rms_db(steered.data(), steered.size()), 1.0);
}

TEST_F(AiStages, BeamConfigurationReachesTheDriverAndRefusesBadGains) {
    start(0, stereo_attr(16000, 320));
    struct Case {
        float gain;
        MI_S32 result;
        int byte;
    } const cases[] = {{0.505f, 0, 50}, {1.0f, 0, 100}, {0.0f, 0, 0},
                       {1.01f, kIllegal, -1}, {-0.1f, kIllegal, -1},
                       {std::numeric_limits<float>::quiet_NaN(), kIllegal, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gain);
        board_simdev_trace_clear();
        MI_AI_BfConfigAttr cfg = bf_config(c.gain);
        cfg.u32NoiseSupressionMode = 3;
        EXPECT_EQ(c.result, MI_AI_SetBfConfigAttr(0, 0, &cfg));
        if (c.byte < 0) {
            // A refused gain must not reach the driver at all.
            EXPECT_EQ(0, count_requests("/dev/mi_ai", 0x1F));
            continue;
        }
        board_simdev_record r = last(0x1F);
        ASSERT_EQ(32u, r.len);
        // The noise suppression mode lies at offset 16 of the 32-byte request and the gain at byte
        // 29; byte 28 stays 100 whatever the gain.
        EXPECT_EQ(3u, mi_test::u32_at(r.in, 16));
        EXPECT_EQ(100, r.in[28]);
        EXPECT_EQ(c.byte, r.in[29]);
    }
    MI_AI_BfConfigAttr cfg = bf_config(0.5f);
    cfg.u32NoiseSupressionMode = 16;
    EXPECT_EQ(kIllegal, MI_AI_SetBfConfigAttr(0, 0, &cfg));
    // Put back to a valid value, so that the noise estimation is the only wrong field in the next
    // call.
    cfg.u32NoiseSupressionMode = 0;
    cfg.u32NoiseEstimation = 2;
    EXPECT_EQ(kIllegal, MI_AI_SetBfConfigAttr(0, 0, &cfg));
    // Device 1 was never enabled here, so getting the angle's own error shows that the range is
    // tested first.
    EXPECT_EQ(kNotSupport, MI_AI_SetBfAngle(1, 0, 181)) << "checked before the device";
    MI_AI_BfInitAttr init{kDistance, 1};
    EXPECT_EQ(kIllegal, MI_AI_SetBfInitAttr(0, 0, &init));
    // With denoising, beam forming still runs and the channel's disable
    // frees it all.
    set_bf(0.5f);
    // Replaces the configuration set_bf has just stored, adding noise suppression before the beam
    // is enabled.
    cfg = bf_config(0.5f);
    cfg.u32NoiseSupressionMode = 5;
    ASSERT_EQ(0, MI_AI_SetBfConfigAttr(0, 0, &cfg));
    ASSERT_EQ(0, MI_AI_EnableBf(0, 0));
    MI_AI_BfConfigAttr back{};
    ASSERT_EQ(0, MI_AI_GetBfConfigAttr(0, 0, &back));
    EXPECT_EQ(5u, back.u32NoiseSupressionMode);
    EXPECT_FLOAT_EQ(0.5f, back.fOutputGain);
    // The first 1,280 bytes give the same 512 as without suppression, so it changes nothing in the
    // framing.
    EXPECT_EQ(512u, next(0, 20).bytes.size());
    ASSERT_EQ(0, MI_AI_DisableChn(0, 0));
    EXPECT_EQ(0u, _MI_AI_TestBuiltStages(0, 0));
}

}  // namespace
