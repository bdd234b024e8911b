// The audio output's stages: decoding (checked against ffmpeg's G.711 and
// G.726 codecs), resampling to the device rate and the voice-quality stage,
// with the libraries of the host board, and without them.
#include "mi_ao_test_support.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>

namespace {

using namespace ao_test;

constexpr MI_S32 kBare121 = 0x121;

struct TempDir : mi_test::TempDir {
    TempDir() : mi_test::TempDir("ao-stage") {}
};
using mi_test::read_file;
using mi_test::run;
using mi_test::write_file;

// Two seconds of a voiced signal at 8 kHz with syllables and a noise floor.
std::vector<int16_t> speech_like(size_t n = 16000) {
    const double pi = 3.14159265358979323846, rate = 8000;
    std::vector<int16_t> out(n);
    double phase = 0;
    uint32_t seed = 777;
    for (size_t i = 0; i < n; ++i) {
        double t = i / rate;
        phase += 2 * pi * (150 + 40 * std::sin(2 * pi * 0.7 * t)) / rate;
        double v = std::sin(phase) + 0.5 * std::sin(2 * phase + 0.3) + 0.25 * std::sin(5 * phase);
        double env = std::pow(std::fabs(std::sin(2 * pi * 2.5 * t)), 0.6);
        seed = seed * 1664525u + 1013904223u;
        double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 60;
        out[i] = static_cast<int16_t>(std::lround(9000 * env * v + noise));
    }
    return out;
}

double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &got) {
    double s = 0, e = 0;
    size_t n = std::min(ref.size(), got.size());
    for (size_t i = 0; i < n; ++i) {
        s += static_cast<double>(ref[i]) * ref[i];
        double d = static_cast<double>(ref[i]) - got[i];
        e += d * d;
    }
    return 10 * std::log10(s / (e > 0 ? e : 1e-9));
}

// Power of a frequency in a signal (Goertzel), relative to the signal's.
double tone_share(const std::vector<int16_t> &x, double hz, double rate) {
    double w = 2 * 3.14159265358979323846 * hz / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0, total = 0;
    for (int16_t v : x) {
        double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += static_cast<double>(v) * v;
    }
    double p = s1 * s1 + s2 * s2 - c * s1 * s2;
    return total > 0 ? 2 * p / (static_cast<double>(x.size()) * total) : 0;
}

class AoStages : public AoTest {
protected:
    // Plays bytes in frames of chunk bytes (100 ms time-out) and waits until
    // the channel has played them all.
    void play(const std::vector<uint8_t> &bytes, size_t chunk) {
        for (size_t off = 0; off < bytes.size(); off += chunk) {
            size_t n = std::min(chunk, bytes.size() - off);
            ASSERT_EQ(0, send(bytes.data() + off, static_cast<MI_U32>(n), 100)) << "at " << off;
        }
        drain();
    }
    void drain() {
        for (int i = 0; i < 200 && state().u32ChnBusyNum != 0; ++i) board_sleep_ms(100);
        ASSERT_EQ(0u, state().u32ChnBusyNum);
    }
    static std::vector<uint8_t> bytes_of(const std::vector<int16_t> &pcm) {
        std::vector<uint8_t> b(pcm.size() * 2);
        std::memcpy(b.data(), pcm.data(), b.size());
        return b;
    }
    void adec(MI_U32 type, MI_U32 mode = 0) {
        MI_AO_AdecConfig cfg{};
        cfg.eAdecType = type;
        cfg.eG726Mode = mode;
        ASSERT_EQ(0, MI_AO_SetAdecAttr(0, 0, &cfg));
        ASSERT_EQ(0, MI_AO_EnableAdec(0, 0));
    }
};

TEST_F(AoStages, G711AsFfmpegDecodesIt) {
    SleepClock clock(true);
    TempDir dir;
    const std::vector<int16_t> pcm = speech_like();
    write_file(dir / "in.raw", pcm);
    struct Row {
        const char *fmt;
        MI_U32 type;
    } const rows[] = {{"alaw", MI_AO_ADEC_G711A}, {"mulaw", MI_AO_ADEC_G711U}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fmt);
        _MI_AO_TestReset();
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
        const std::string f = r.fmt;
        ASSERT_EQ(0, run("ffmpeg -v error -y -f s16le -ar 8000 -ac 1 -i " + dir / "in.raw" + " -f " + f + " " +
                         dir / ("codes." + f)));
        ASSERT_EQ(0, run("ffmpeg -v error -y -f " + f + " -ar 8000 -ac 1 -i " + dir / ("codes." + f) +
                         " -f s16le " + dir / ("dec_" + f + ".raw")));
        std::vector<uint8_t> codes = read_file<uint8_t>(dir / ("codes." + f));
        std::vector<int16_t> want = read_file<int16_t>(dir / ("dec_" + f + ".raw"));
        ASSERT_EQ(pcm.size(), codes.size());
        start(0, app_attr());
        adec(r.type);
        play(codes, 320);
        std::vector<int16_t> got = speaker();
        ASSERT_EQ(want.size(), got.size());
        EXPECT_TRUE(want == got) << "sample for sample";
        ASSERT_EQ(0, MI_AO_DisableAdec(0, 0));
        ASSERT_EQ(0, MI_AO_DisableChn(0, 0));
    }
}

// The board's libg726 decode of codes, called directly.
std::vector<int16_t> library_g726_decode(int bitrate, const std::vector<uint8_t> &codes) {
    std::vector<int16_t> out;
    void *h = dlopen(KOVA_BOARD_LIBDIR "/libg726.so", RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(nullptr, h) << dlerror();
    if (!h) return out;
    auto init = reinterpret_cast<int (*)(void *, int)>(dlsym(h, "g726_init"));
    auto decode = reinterpret_cast<int (*)(void *, int16_t *, const uint8_t *, int)>(dlsym(h, "g726_decode"));
    std::vector<uint8_t> state(MI_G726_STATE_BYTES, 0);
    if (init && decode && init(state.data(), bitrate) == 0) {
        out.resize(codes.size() * 8 / 2 + 8);
        int n = decode(state.data(), out.data(), codes.data(), static_cast<int>(codes.size()));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    dlclose(h);
    return out;
}

TEST_F(AoStages, G726AtEveryRateAsFfmpegDecodesIt) {
    SleepClock clock(true);
    TempDir dir;
    const std::vector<int16_t> pcm = speech_like();
    write_file(dir / "in.raw", pcm);
    for (MI_U32 mode = 0; mode < 4; ++mode) {
        const std::string cs = std::to_string(mode + 2);
        SCOPED_TRACE("code size " + cs);
        _MI_AO_TestReset();
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
        ASSERT_EQ(0, run("ffmpeg -v error -y -f s16le -ar 8000 -ac 1 -i " + dir / "in.raw" +
                         " -c:a g726le -code_size " + cs + " -f g726le " + dir / "codes.g726"));
        std::vector<uint8_t> codes = read_file<uint8_t>(dir / "codes.g726");
        std::vector<int16_t> want;
        if (mode == 3) {
            // ffmpeg leaks its zero predictor by 2^-8 at 40 kbit/s where the
            // Recommendation (and the board's library) leaks 2^-9, so its
            // decode drifts from any conformant one: the stage is held to
            // the board library's own decode of the same codes.
            want = library_g726_decode(40000, codes);
        } else {
            ASSERT_EQ(0, run("ffmpeg -v error -y -f g726le -code_size " + cs + " -ar 8000 -i " + dir / "codes.g726" +
                             " -f s16le " + dir / "dec.raw"));
            want = read_file<int16_t>(dir / "dec.raw");
        }
        start(0, app_attr());
        adec(MI_AO_ADEC_G726, mode);
        play(codes, 120);
        std::vector<int16_t> got = speaker();
        // Whole 60-byte groups are decoded; the rest waits for more.
        const size_t groups = codes.size() / 60 * 60;
        EXPECT_EQ(groups * 8 / (mode + 2), got.size());
        EXPECT_EQ(static_cast<MI_S32>(codes.size() - groups), mi_ao::g_dev[0].chn[0].qDec.s32Fill);
        // The board's decoder and ffmpeg's agree closely at 32 kbit/s; at the
        // two low rates their adaptation drifts apart further.
        const double floor_db[4] = {15, 20, 30, 30};
        double snr = snr_db(want, got);
        EXPECT_GE(snr, floor_db[mode]);
        std::printf("G.726 %u kbit/s: %.1f dB against the reference decode\n", 16 + 8 * mode, snr);
        ASSERT_EQ(0, MI_AO_DisableAdec(0, 0));
        ASSERT_EQ(0, MI_AO_DisableChn(0, 0));
    }
}

TEST_F(AoStages, DecoderGroupsAndLimits) {
    SleepClock clock(false);
    ASSERT_EQ(0, board_simdev_ao_set_dma_bytes(1 << 20));
    // A bad type is refused first, even on a disabled device.
    MI_AO_AdecConfig bad{};
    bad.eAdecType = 3;
    EXPECT_EQ(kIllegal, MI_AO_SetAdecAttr(0, 0, &bad));
    start(0, app_attr());
    EXPECT_EQ(kNotPerm, MI_AO_EnableAdec(0, 0)) << "no attribute";
    // G.726 at 32 kbit/s: 130 bytes decode as two groups, 10 wait.
    adec(MI_AO_ADEC_G726, 2);
    std::vector<uint8_t> codes(30000, 0x55);
    board_simdev_trace_clear();
    ASSERT_EQ(0, send(codes.data(), 130, 0));
    EXPECT_EQ(10, mi_ao::g_dev[0].chn[0].qDec.s32Fill);
    EXPECT_EQ(960u, state().u32ChnBusyNum) << "240 samples, both sides";
    MI_AO_AdecConfig back{};
    ASSERT_EQ(0, MI_AO_GetAdecAttr(0, 0, &back));
    EXPECT_EQ(2u, back.eG726Mode);
    EXPECT_EQ(kNotPerm, MI_AO_SetAdecAttr(0, 0, &back)) << "not while decoding";
    ASSERT_EQ(0, MI_AO_DisableAdec(0, 0));
    // G.711: at most 25600 bytes a frame, the rest waits for the next.
    adec(MI_AO_ADEC_G711U);
    ASSERT_EQ(0, send(codes.data(), 30000, 0));
    EXPECT_EQ(4400, mi_ao::g_dev[0].chn[0].qDec.s32Fill);
    EXPECT_EQ(960u + 2u * 51200u, state().u32ChnBusyNum);
    ASSERT_EQ(0, MI_AO_DisableAdec(0, 0));
    // An unknown G.726 mode: the bare 0x121 and the driver's decoder off.
    MI_AO_AdecConfig m4{};
    m4.eAdecType = MI_AO_ADEC_G726;
    m4.eG726Mode = 4;
    ASSERT_EQ(0, MI_AO_SetAdecAttr(0, 0, &m4));
    board_simdev_trace_clear();
    EXPECT_EQ(kBare121, MI_AO_EnableAdec(0, 0));
    EXPECT_EQ(1, count(0x20));
    EXPECT_EQ(1, count(0x21));
    EXPECT_EQ(nullptr, mi_ao::g_dev[0].chn[0].pG726State);
    EXPECT_EQ(0, MI_AO_DisableAdec(0, 0)) << "never enabled";
}

TEST_F(AoStages, ResamplingToTheDeviceRate) {
    SleepClock clock(true);
    // The modes of the twelve rate pairs.
    const MI_U32 rates[] = {8000, 16000, 32000, 48000};
    int mode = 0;
    for (MI_U32 in : rates)
        for (MI_U32 out : rates)
            if (in != out) {
                EXPECT_EQ(mode++, _MI_AO_GetSrcConvertMode(in, out)) << in << " -> " << out;
            }
    EXPECT_EQ(kIllegal, _MI_AO_GetSrcConvertMode(8000, 8000));
    start(0, app_attr(16000));
    debug_level(1);
    board_simdev_trace_clear();
    std::string out = stdout_of([] { EXPECT_EQ(kIllegal, MI_AO_EnableReSmp(0, 0, 16000)); });
    EXPECT_NE(std::string::npos, out.find("Don't need to resample!!!"));
    EXPECT_EQ(kIllegal, MI_AO_EnableReSmp(0, 0, 11025));
    EXPECT_EQ(0, count(0x1a));
    ASSERT_EQ(0, MI_AO_EnableReSmp(0, 0, 8000));
    EXPECT_EQ(kNotPerm, MI_AO_EnableReSmp(0, 0, 8000));
    // One block of 256 samples is converted at once: the end of a tone is
    // not held back.
    std::vector<int16_t> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * 3.14159265358979323846 * 1000 * i / 8000.0)));
    std::vector<uint8_t> bytes = bytes_of(tone);
    ASSERT_EQ(0, send(bytes.data(), 512, 0));
    EXPECT_EQ(0, mi_ao::g_dev[0].chn[0].qSrc.s32Fill);
    EXPECT_GT(state().u32ChnBusyNum, 0u);
    // One second at 8 kHz plays one second at 16 kHz, still at 1 kHz.
    play(std::vector<uint8_t>(bytes.begin() + 512, bytes.end()), 640);
    std::vector<int16_t> got = speaker();
    EXPECT_NEAR(16000.0, static_cast<double>(got.size()), 256.0);
    std::vector<int16_t> middle(got.begin() + 2000, got.end() - 2000);
    EXPECT_GT(tone_share(middle, 1000, 16000), 0.9);
    EXPECT_EQ(0, MI_AO_DisableReSmp(0, 0));
    EXPECT_EQ(0, MI_AO_DisableReSmp(0, 0));
    EXPECT_EQ(nullptr, mi_ao::g_dev[0].chn[0].pSrcHandle);
}

// Without the libraries: the stages that need them fail at their enable and
// leave nothing behind.
TEST_F(AoStages, MissingLibraries) {
    TempDir empty;
    setenv("KOVA_BOARD_LIBDIR", empty.path().c_str(), 1);
    start(0, app_attr(16000));
    board_simdev_trace_clear();
    EXPECT_EQ(kNullPtr, MI_AO_EnableReSmp(0, 0, 8000));
    EXPECT_EQ(1, count(0x1b));
    EXPECT_FALSE(mi_ao::g_dev[0].chn[0].bResmp);
    EXPECT_EQ(nullptr, mi_ao::g_dev[0].chn[0].qSrc.pu8Data);
    // A G.726 decoder without g726_init would decode with an unset state.
    MI_AO_AdecConfig cfg{};
    cfg.eAdecType = MI_AO_ADEC_G726;
    cfg.eG726Mode = 2;
    ASSERT_EQ(0, MI_AO_SetAdecAttr(0, 0, &cfg));
    EXPECT_EQ(kNullPtr, MI_AO_EnableAdec(0, 0));
    EXPECT_EQ(1, count(0x21));
    EXPECT_EQ(nullptr, mi_ao::g_dev[0].chn[0].pG726State);
    MI_AO_VqeConfig v{};
    v.u32WorkSampleRate = 16000;
    ASSERT_EQ(0, MI_AO_SetVqeAttr(0, 0, &v));
    EXPECT_EQ(kNullPtr, MI_AO_EnableVqe(0, 0));
    EXPECT_EQ(1, count(0x1e));
    // Plain playback still works.
    std::vector<uint8_t> pcm(640, 1);
    EXPECT_EQ(0, send(pcm.data(), 640, 0));
}

TEST_F(AoStages, VoiceQualityRecordChecks) {
    start(0, app_attr(48000));
    MI_AO_VqeConfig v{};
    v.u32WorkSampleRate = 48000;
    v.bHpfOpen = 1;
    v.u32HpfFreq = 80;
    EXPECT_EQ(kIllegal, MI_AO_SetVqeAttr(0, 0, &v)) << "HPF at 48 kHz";
    v.bHpfOpen = 0;
    EXPECT_EQ(0, MI_AO_SetVqeAttr(0, 0, &v));
    v.u32WorkSampleRate = 16000;
    EXPECT_EQ(kNotPerm, MI_AO_SetVqeAttr(0, 0, &v)) << "not the device rate";
    MI_AO_VqeConfig back{};
    ASSERT_EQ(0, MI_AO_GetVqeAttr(0, 0, &back));
    EXPECT_EQ(48000u, back.u32WorkSampleRate);
    ASSERT_EQ(0, MI_AO_EnableVqe(0, 0));
    EXPECT_EQ(kNotPerm, MI_AO_SetVqeAttr(0, 0, &back)) << "not while on";
    ASSERT_EQ(0, MI_AO_DisableVqe(0, 0));
    EXPECT_EQ(0, MI_AO_DisableVqe(0, 0));
    ASSERT_EQ(0, MI_AO_DisableChn(0, 0));
    ASSERT_EQ(0, MI_AO_Disable(0));
    // 32 kHz devices have no voice-quality stage.
    start(0, app_attr(32000));
    v.u32WorkSampleRate = 32000;
    ASSERT_EQ(0, MI_AO_SetVqeAttr(0, 0, &v));
    debug_level(1);
    board_simdev_trace_clear();
    std::string out = stdout_of([] { EXPECT_EQ(kIllegal, MI_AO_EnableVqe(0, 0)); });
    EXPECT_NE(std::string::npos, out.find("Only support 8/16/48K sample rate!!!"));
    EXPECT_EQ(0, count(0x1d));
}

TEST_F(AoStages, VoiceQualityRunsWholeBlocks) {
    SleepClock clock(false);
    start(0, app_attr());
    MI_AO_VqeConfig v{};
    v.u32WorkSampleRate = 8000;
    v.bHpfOpen = 1;
    v.u32HpfFreq = 100;  // no such cut-off: code 3, and the set-up goes on
    v.bAnrOpen = 1;
    v.u32AnrSpeed = 1;
    ASSERT_EQ(0, MI_AO_SetVqeAttr(0, 0, &v));
    debug_level(1);
    std::string out = stdout_of([] { EXPECT_EQ(0, MI_AO_EnableVqe(0, 0)); });
    EXPECT_NE(std::string::npos, out.find("eHpfFreq is illegal = 100"));
    std::vector<int16_t> pcm = speech_like(300);
    std::vector<uint8_t> bytes = bytes_of(pcm);
    board_simdev_trace_clear();
    ASSERT_EQ(0, send(bytes.data(), 600, 0));
    EXPECT_EQ(88, mi_ao::g_dev[0].chn[0].qVqe.s32Fill) << "two blocks of 256 bytes ran";
    EXPECT_EQ(2u * 512u, state().u32ChnBusyNum);
    // A block the next queue cannot take is reported, even when a later one
    // fits.
    mi_ao::Chn &c = mi_ao::g_dev[0].chn[0];
    std::vector<uint8_t> filler(MI_AO_QUEUE_BYTES - 300, 0);
    ASSERT_EQ(0, _MI_AudioQueueInsert(&c.qOut, filler.data(), static_cast<MI_S32>(filler.size())));
    ASSERT_EQ(0, _MI_AudioQueueInsert(&c.qVqe, bytes.data(), 512 - 88));
    MI_AudioFrame f{};
    EXPECT_EQ(kNoBuf, _MI_AO_DoVqe(0, 0, &f, &c.qVqe, &c.qOut));
    EXPECT_EQ(MI_AO_QUEUE_BYTES - 300 + 256, c.qOut.s32Fill);
    EXPECT_EQ(0, c.qVqe.s32Fill);
    // A failing library run is the stage's failure.
    _MI_AudioQueueClear(&c.qOut);
    auto set_fault = reinterpret_cast<int (*)(const char *, int)>(
        dlsym(mi_ao::g_dev[0].apc.pHandle, "KovaAudioLib_SetFault"));
    ASSERT_NE(nullptr, set_fault);
    ASSERT_EQ(0, set_fault("IaaApc_Run", 1));
    EXPECT_EQ(kAlgo, send(bytes.data(), 256, 0));
}

}  // namespace
