// Host board libBF_LINUX.so: a delay-and-sum beam of two microphones. Each
// run takes a 128-sample stereo frame (interleaved, channel 0 the left
// microphone), delays the channel nearer the steering direction by
// distance x sin(angle) / c (c = 343 m/s; fractional delays by linear
// interpolation), averages the two and writes the 128 mono samples to the
// first half of the buffer. The angle is in degrees, positive towards the
// left microphone (as libSSL_LINUX.so gives it); angles beyond +-90 fold
// onto the front (a two-microphone line cannot tell front from back).
//
// Our reading of the records:
//   start and reset record {128, rate, microphone distance in cm (1-200),
//     channels (2)}
//   configuration {unused, unused, noise suppression 0-15 (0 off, else a
//     speexdsp denoiser on the beam suppressing 3 dB a step), noise
//     estimation 0/1 (1: the denoiser's noise estimate keeps adapting
//     during speech), output gain (float, 0.0-1.0)}
// IaaBf_Config returns 1 on success and 0 when refused; the other calls 0
// on success and -1 on failure. The instance lives in the caller's buffer
// (its denoiser is freed by IaaBf_Free).
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstring>

KOVA_AUDIO_LIB_CONTROL

namespace {

constexpr uint32_t kMagic = 0x42463031;  // "BF01"
constexpr int kFrame = 128;
constexpr int kHist = 64;  // past samples kept per channel
constexpr double kSound = 343.0;
constexpr double kPi = 3.14159265358979323846;

struct Config {
    uint32_t w0, w1, ns_mode, noise_est;
    float gain;
};
static_assert(sizeof(Config) == 20, "the caller's configuration record");

struct Instance {
    uint32_t magic;
    uint32_t rate;
    uint32_t dist_cm;
    Config cfg;
    SpeexPreprocessState *ns;
    float hist[2][kHist + kFrame];  // per channel: the past, then this frame
};

Instance *instance(void *h) {
    auto *in = static_cast<Instance *>(h);
    return in && in->magic == kMagic ? in : nullptr;
}

bool valid_init(const uint32_t *init) {
    return init && init[0] == kFrame && init[2] != 0 && init[2] <= 200 && init[3] == 2 &&
           (init[1] == 8000 || init[1] == 16000 || init[1] == 32000 || init[1] == 48000);
}

void start(Instance *in, const uint32_t *init) {
    std::memset(in, 0, sizeof *in);
    in->rate = init[1];
    in->dist_cm = init[2];
    in->cfg.gain = 1.0f;
    in->magic = kMagic;
}

// Sample i of channel c (i may reach back into the past) delayed by d >= 0.
float delayed(const Instance &in, int c, int i, double d) {
    double pos = kHist + i - d;
    int k = static_cast<int>(std::floor(pos));
    double f = pos - k;
    if (k < 0) return 0;
    float a = in.hist[c][k], b = k + 1 < kHist + kFrame ? in.hist[c][k + 1] : a;
    return static_cast<float>(a + f * (b - a));
}

void set_denoiser(Instance &in) {
    if (in.cfg.ns_mode == 0) {
        if (in.ns) speex_preprocess_state_destroy(in.ns);
        in.ns = nullptr;
        return;
    }
    if (!in.ns) in.ns = speex_preprocess_state_init(kFrame, static_cast<int>(in.rate));
    if (!in.ns) return;
    int on = 1, suppress = -3 * static_cast<int>(in.cfg.ns_mode);
    // Without noise estimation the detector holds the estimate during
    // speech (it calls speech sooner).
    int start_prob = in.cfg.noise_est ? 60 : 35;
    speex_preprocess_ctl(in.ns, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(in.ns, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    speex_preprocess_ctl(in.ns, SPEEX_PREPROCESS_SET_PROB_START, &start_prob);
}

}  // namespace

KOVA_AUDIO_EXPORT unsigned int IaaBf_GetBufferSize(void) {
    if (audio_lib::faults().hit(__func__)) return 0;
    return sizeof(Instance);
}

KOVA_AUDIO_EXPORT void *IaaBf_Init(char *buf, const uint32_t *init) {
    if (audio_lib::faults().hit(__func__) || !buf || !valid_init(init)) return nullptr;
    auto *in = reinterpret_cast<Instance *>(buf);
    start(in, init);
    return in;
}

KOVA_AUDIO_EXPORT int IaaBf_Config(void *h, const void *cfg_p) {
    Instance *in = instance(h);
    const auto *cfg = static_cast<const Config *>(cfg_p);
    if (audio_lib::faults().hit(__func__) || !in || !cfg) return 0;
    if (cfg->ns_mode > 15 || cfg->noise_est > 1 || !(cfg->gain >= 0.0f && cfg->gain <= 1.0f)) return 0;
    in->cfg = *cfg;
    set_denoiser(*in);
    if (cfg->ns_mode && !in->ns) return 0;
    return 1;
}

KOVA_AUDIO_EXPORT int IaaBf_Get_Config(void *h, void *cfg) {
    Instance *in = instance(h);
    if (audio_lib::faults().hit(__func__) || !in || !cfg) return -1;
    std::memcpy(cfg, &in->cfg, sizeof in->cfg);
    return 0;
}

KOVA_AUDIO_EXPORT int IaaBf_Run(void *h, int16_t *pcm, int *angle) {
    Instance *in = instance(h);
    if (audio_lib::faults().hit(__func__) || !in || !pcm || !angle) return -1;
    int a = *angle;
    if (a < -180 || a > 180) return -1;
    if (a > 90) a = 180 - a;
    if (a < -90) a = -180 - a;
    // A source towards the left reaches the left microphone first: delay
    // the left channel so both line up.
    double lag = in->dist_cm / 100.0 * std::sin(a * kPi / 180) / kSound * in->rate;
    if (lag > kHist - 1) lag = kHist - 1;
    if (lag < -(kHist - 1)) lag = -(kHist - 1);
    for (int i = 0; i < kFrame; ++i) {
        in->hist[0][kHist + i] = pcm[2 * i];
        in->hist[1][kHist + i] = pcm[2 * i + 1];
    }
    int16_t out[kFrame];
    for (int i = 0; i < kFrame; ++i) {
        float l = delayed(*in, 0, i, lag > 0 ? lag : 0), r = delayed(*in, 1, i, lag < 0 ? -lag : 0);
        float v = (l + r) / 2;
        out[i] = static_cast<int16_t>(v > 32767.f ? 32767 : (v < -32768.f ? -32768 : std::lrint(v)));
    }
    for (int c = 0; c < 2; ++c) std::memmove(in->hist[c], in->hist[c] + kFrame, sizeof(float) * kHist);
    if (in->ns) speex_preprocess_run(in->ns, out);
    for (int i = 0; i < kFrame; ++i) pcm[i] = static_cast<int16_t>(std::lrint(out[i] * in->cfg.gain));
    return 0;
}

KOVA_AUDIO_EXPORT void *IaaBf_Reset(char *buf, const uint32_t *init) {
    if (audio_lib::faults().hit(__func__) || !buf || !valid_init(init)) return nullptr;
    auto *in = reinterpret_cast<Instance *>(buf);
    if (in->magic == kMagic && in->ns) speex_preprocess_state_destroy(in->ns);
    start(in, init);
    return in;
}

KOVA_AUDIO_EXPORT int IaaBf_Free(void *h) {
    Instance *in = instance(h);
    if (!in) return -1;
    if (in->ns) speex_preprocess_state_destroy(in->ns);
    std::memset(in, 0, sizeof *in);
    return 0;
}
