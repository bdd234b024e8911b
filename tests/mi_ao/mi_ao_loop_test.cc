// The audio output as the station drives it: the ring-tone loop (frames
// with a 100 ms time-out, then the channel state polled until nothing is
// queued) reaches the speaker file sample for sample; and the speaker heard
// by the microphone is what the input's echo canceller removes.
#include "../mi_ai/mi_ai_test_support.h"
#include "mi_ao_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

using namespace ao_test;

// Uniform noise, deterministic.
std::vector<int16_t> noise(size_t n, double amp, uint32_t seed) {
    std::vector<int16_t> out(n);
    for (int16_t &v : out) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<int16_t>(std::lround((static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 2 * amp));
    }
    return out;
}

class AoLoop : public AoTest {
protected:
    // The station's ring-tone loop over pcm, at volume db.
    void ring_tone(const std::vector<int16_t> &pcm, MI_S32 db) {
        ASSERT_EQ(0, MI_AO_SetVolume(0, db));
        for (size_t off = 0; off < pcm.size(); off += 320) {
            MI_U32 n = static_cast<MI_U32>(std::min<size_t>(320, pcm.size() - off));
            ASSERT_EQ(0, send(pcm.data() + off, 2 * n, 100)) << "at " << off;
        }
        for (int i = 0; i < 100 && state().u32ChnBusyNum != 0; ++i) board_sleep_ms(100);
        ASSERT_EQ(0u, state().u32ChnBusyNum);
    }
};

TEST_F(AoLoop, RingToneReachesTheSpeakerSampleForSample) {
    SleepClock clock(true);
    start(0, app_attr());
    // 1.5 s: not a whole number of frames.
    std::vector<int16_t> pcm = noise(12100, 20000, 42);
    ring_tone(pcm, 0);
    std::vector<int16_t> got = speaker();
    ASSERT_EQ(pcm.size(), got.size());
    EXPECT_TRUE(pcm == got);
    // At -40 dB every sample is a hundredth.
    ASSERT_EQ(0, MI_AO_DisableChn(0, 0));
    ASSERT_EQ(0, MI_AO_EnableChn(0, 0));
    ring_tone(pcm, -40);
    got = speaker();
    ASSERT_EQ(pcm.size(), got.size());
    for (size_t i = 0; i < pcm.size(); ++i) ASSERT_NEAR(pcm[i] / 100.0, got[i], 0.51) << i;
}

// The speaker file is a whole WAV file at every moment a reader may look:
// as soon as its channel is on (a station that reboots turns it on again
// before anything plays) and after each write, its header names exactly the
// samples the file holds.
TEST_F(AoLoop, SpeakerFileIsAWholeWavFromTheMomentItsChannelIsOn) {
    SleepClock clock(true);
    auto check = [](size_t samples) {
        char path[4096];
        ASSERT_EQ(0, board_simdev_ao_speaker_path(0, 0, path, sizeof path));
        std::ifstream f(path, std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(44 + 2 * samples, b.size());
        ASSERT_EQ(0, std::memcmp(b.data(), "RIFF", 4));
        ASSERT_EQ(0, std::memcmp(b.data() + 8, "WAVEfmt ", 8));
        ASSERT_EQ(0, std::memcmp(b.data() + 36, "data", 4));
        uint32_t riff, data;
        std::memcpy(&riff, b.data() + 4, 4);
        std::memcpy(&data, b.data() + 40, 4);
        EXPECT_EQ(b.size() - 8, riff);
        EXPECT_EQ(2 * samples, data);
    };
    start(0, app_attr());
    check(0);
    std::vector<int16_t> pcm = noise(800, 20000, 7);
    ring_tone(pcm, 0);
    check(pcm.size());
    // Off and on again within one process: a new, whole, empty file (a
    // process started again continues it: the test mi_ao_probe).
    ASSERT_EQ(0, MI_AO_DisableChn(0, 0));
    ASSERT_EQ(0, MI_AO_EnableChn(0, 0));
    check(0);
}

// The speaker file is open for writing while its channel is on: a child
// process the station starts must not hold it.
TEST_F(AoLoop, SpeakerFileIsClosedOnExec) {
    SleepClock clock(true);
    start(0, app_attr());
    char path[4096];
    ASSERT_EQ(0, board_simdev_ao_speaker_path(0, 0, path, sizeof path));
    int found = 0;
    DIR *d = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, d);
    while (const dirent *e = readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (std::string(target) != path) continue;
        ++found;
        EXPECT_NE(0, fcntl(std::atoi(e->d_name), F_GETFD) & FD_CLOEXEC) << "descriptor " << e->d_name;
    }
    closedir(d);
    EXPECT_EQ(1, found) << "descriptors on " << path;
}

// Noise played on the speaker reaches the microphone 6 dB down and 30 ms
// late; with the station's echo canceller on, the input keeps at least
// 10 dB less of it.
TEST_F(AoLoop, EchoOfWhatPlaysIsCancelledByTheInput) {
    SleepClock clock(false);
    _MI_AI_TestReset();
    ASSERT_EQ(0, board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "silence"));
    ASSERT_EQ(0, board_simdev_ai_set_source(BOARD_SIMDEV_AI_FAR, "silence"));
    ASSERT_EQ(0, board_simdev_ai_set_source(BOARD_SIMDEV_AI_ECHO, "-6,30"));
    start(0, app_attr());
    const MI_AudioDevAttr ai = ai_test::app_attr();
    ASSERT_EQ(0, MI_AI_SetPubAttr(0, &ai));
    ASSERT_EQ(0, MI_AI_Enable(0));
    ASSERT_EQ(0, MI_AI_EnableChn(0, 0));
    MI_AI_VqeConfig v = ai_test::app_vqe();
    ASSERT_EQ(0, MI_AI_SetVqeAttr(0, 0, 0, 0, &v));
    ASSERT_EQ(0, MI_AI_EnableVqe(0, 0));
    // Eight seconds of noise in 40 ms frames, two frames ahead of the
    // speaker; the last four seconds are measured.
    std::vector<int16_t> far = noise(8000 * 8 + 640, 8000, 7);
    ASSERT_EQ(0, send(far.data(), 640, 0));
    ASSERT_EQ(0, send(far.data() + 320, 640, 0));
    double mic_energy = 0, out_energy = 0;
    size_t mic_n = 0, out_n = 0;
    for (int frame = 0; frame < 200; ++frame) {
        ASSERT_EQ(0, send(far.data() + 640 + frame * 320, 640, 0)) << frame;
        board_simdev_advance_ms(40);
        MI_AudioFrame f{};
        MI_AudioEchoFrame e{};
        ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, &e, 0)) << frame;
        if (frame >= 100) {
            const auto *mic = static_cast<const int16_t *>(f.apSrcPcmVirAddr[0]);
            const auto *out = static_cast<const int16_t *>(f.apVirAddr[0]);
            for (MI_U32 i = 0; i < f.u32SrcPcmLen / 2; ++i, ++mic_n) mic_energy += double(mic[i]) * mic[i];
            for (MI_U32 i = 0; i < f.u32Len / 2; ++i, ++out_n) out_energy += double(out[i]) * out[i];
        }
        ASSERT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, &e));
    }
    ASSERT_GT(mic_energy, 0.0) << "the microphone hears the speaker";
    double erle = 10 * std::log10((mic_energy / mic_n) / (out_energy / out_n + 1e-9));
    std::printf("echo return loss enhancement: %.1f dB\n", erle);
    EXPECT_GE(erle, 10.0);
    MI_AI_DisableVqe(0, 0);
    MI_AI_DisableChn(0, 0);
    MI_AI_Disable(0);
    _MI_AI_TestReset();
}

}  // namespace
