// Host board libAPC_LINUX.so: high-pass filter, noise reduction, gain
// control and equaliser on 128-sample frames, one or two interleaved
// channels. Per channel a biquad high-pass filter, a speexdsp preprocessor
// (noise reduction, gain control and its voice detector) and a linear-phase
// FIR equaliser, in that order. The instance lives in the caller's buffer;
// the speexdsp states it points at are freed by IaaApc_Free.
//
// Our reading of the configuration blocks (a block that is null or whose
// first word is 0 switches its function off):
//   ANR  {1, mode 0-2, suppression dB 0-60 (0: 15 + 10 x mode), p2 unused,
//         speed 0-2 (how fast the noise estimate follows: the speech
//         probability thresholds of the detector)}
//   EQ   {1, mode 0-1, 129 s16 gains in dB (-50..20) for the bins k x rate
//         / 256 Hz, k = 0..128, 2 pad bytes}; mode 0 leaves the signal flat
//   HPF  {1, mode 0-1, cut-off code: 0 80 Hz, 1 120 Hz, 2 150 Hz, 3 off}
//   AGC  {1, mode 0-2, param[0] target level in dB below full scale (1-31,
//         0: 12), param[1] most gain in dB (0-60, 0: 30), the other 52
//         bytes unused}
// The switch record (five words) is not looked at: what runs is what
// Config hands over.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstring>

KOVA_AUDIO_LIB_CONTROL

namespace {

constexpr uint32_t kMagic = 0x41504331;  // "APC1"
constexpr int kFrame = 128;
constexpr int kMaxChannels = 2;
constexpr int kEqBins = 129;
constexpr int kEqHalf = 128;             // FIR taps = 2 x kEqHalf + 1
constexpr int kEqTaps = 2 * kEqHalf + 1;

struct Biquad {
    float b0, b1, b2, a1, a2;
    float x1, x2, y1, y2;
};

struct Channel {
    SpeexPreprocessState *pre;
    Biquad hpf;
    float eq_hist[kEqTaps - 1];  // the last input samples of the equaliser
};

struct Instance {
    uint32_t magic;
    uint32_t channels;
    uint32_t rate;
    bool hpf_on, pre_on, eq_on;
    int vad;
    float eq[kEqTaps];
    Channel ch[kMaxChannels];
};

struct AnrBlock {
    uint32_t on, mode, suppress_db, p2, speed;
};
struct EqBlock {
    uint32_t on, mode;
    int16_t gains[kEqBins];
    uint8_t pad[2];
};
struct HpfBlock {
    uint32_t on, mode, code;
};
struct AgcBlock {
    uint32_t on, mode;
    uint32_t param[6];
    uint8_t rest[32];
};
static_assert(sizeof(AnrBlock) == 20 && sizeof(EqBlock) == 268 && sizeof(HpfBlock) == 12 && sizeof(AgcBlock) == 64,
              "block sizes the caller builds");

Instance *instance(void *h) {
    auto *in = static_cast<Instance *>(h);
    return in && in->magic == kMagic ? in : nullptr;
}

// Second-order Butterworth high-pass at fc.
Biquad highpass(double fc, double rate) {
    const double pi = 3.14159265358979323846;
    double w = 2 * pi * fc / rate, alpha = std::sin(w) / std::sqrt(2.0), c = std::cos(w), a0 = 1 + alpha;
    Biquad q{};
    q.b0 = static_cast<float>((1 + c) / 2 / a0);
    q.b1 = static_cast<float>(-(1 + c) / a0);
    q.b2 = q.b0;
    q.a1 = static_cast<float>(-2 * c / a0);
    q.a2 = static_cast<float>((1 - alpha) / a0);
    return q;
}

float biquad_run(Biquad &q, float x) {
    float y = q.b0 * x + q.b1 * q.x1 + q.b2 * q.x2 - q.a1 * q.y1 - q.a2 * q.y2;
    q.x2 = q.x1;
    q.x1 = x;
    q.y2 = q.y1;
    q.y1 = y;
    return y;
}

// Linear-phase FIR by frequency sampling: the gains are samples of a real,
// zero-phase response at k x rate / 256, turned into a symmetric impulse
// response of 257 taps and smoothed by a Hann window.
void design_eq(const int16_t *gains_db, float *taps) {
    const double pi = 3.14159265358979323846;
    double amp[kEqBins];
    for (int k = 0; k < kEqBins; ++k) {
        int g = gains_db[k] < -50 ? -50 : (gains_db[k] > 20 ? 20 : gains_db[k]);
        amp[k] = std::pow(10.0, g / 20.0);
    }
    for (int n = 0; n < kEqTaps; ++n) {
        double t = n - kEqHalf, h = amp[0] + amp[kEqHalf] * std::cos(pi * t);
        for (int k = 1; k < kEqHalf; ++k) h += 2 * amp[k] * std::cos(pi * k * t / kEqHalf);
        double win = 0.5 - 0.5 * std::cos(2 * pi * n / (kEqTaps - 1));
        taps[n] = static_cast<float>(h / (2 * kEqHalf) * win);
    }
}

void eq_run(const Instance &in, Channel &c, float *x) {
    float buf[kEqTaps - 1 + kFrame];
    std::memcpy(buf, c.eq_hist, sizeof c.eq_hist);
    std::memcpy(buf + kEqTaps - 1, x, sizeof(float) * kFrame);
    for (int i = 0; i < kFrame; ++i) {
        float acc = 0;
        const float *s = buf + i;
        for (int n = 0; n < kEqTaps; ++n) acc += in.eq[n] * s[kEqTaps - 1 - n];
        x[i] = acc;
    }
    std::memcpy(c.eq_hist, buf + kFrame, sizeof c.eq_hist);
}

int16_t clip(float v) { return static_cast<int16_t>(v > 32767.f ? 32767 : (v < -32768.f ? -32768 : std::lrint(v))); }

bool config_anr(Instance &in, const AnrBlock *anr) {
    if (!anr || !anr->on) return true;
    if (anr->mode > 2 || anr->suppress_db > 60 || anr->speed > 2) return false;
    int on = 1;
    int suppress = -static_cast<int>(anr->suppress_db ? anr->suppress_db : 15 + 10 * anr->mode);
    // A faster speed lets the detector call speech less readily, so the
    // noise estimate follows changes sooner.
    int start = 35 + 10 * static_cast<int>(anr->speed), cont = 20 + 5 * static_cast<int>(anr->speed);
    for (uint32_t c = 0; c < in.channels; ++c) {
        speex_preprocess_ctl(in.ch[c].pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(in.ch[c].pre, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
        speex_preprocess_ctl(in.ch[c].pre, SPEEX_PREPROCESS_SET_PROB_START, &start);
        speex_preprocess_ctl(in.ch[c].pre, SPEEX_PREPROCESS_SET_PROB_CONTINUE, &cont);
    }
    return true;
}

bool config_agc(Instance &in, const AgcBlock *agc) {
    if (!agc || !agc->on) return true;
    if (agc->mode > 2 || agc->param[0] > 31 || agc->param[1] > 60) return false;
    int on = 1;
    float level = static_cast<float>(32768.0 * std::pow(10.0, -(agc->param[0] ? agc->param[0] : 12) / 20.0));
    int max_gain = static_cast<int>(agc->param[1] ? agc->param[1] : 30);
    for (uint32_t c = 0; c < in.channels; ++c) {
        speex_preprocess_ctl(in.ch[c].pre, SPEEX_PREPROCESS_SET_AGC, &on);
        speex_preprocess_ctl(in.ch[c].pre, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
        speex_preprocess_ctl(in.ch[c].pre, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &max_gain);
    }
    return true;
}

}  // namespace

KOVA_AUDIO_EXPORT unsigned int IaaApc_GetBufferSize(const uint32_t *) {
    if (audio_lib::faults().hit(__func__)) return 0;
    return sizeof(Instance);
}

KOVA_AUDIO_EXPORT void *IaaApc_Init(char *buf, const uint32_t *init, const uint32_t *) {
    if (audio_lib::faults().hit(__func__) || !buf || !init) return nullptr;
    if (init[0] != static_cast<uint32_t>(kFrame) || init[1] == 0 || init[1] > kMaxChannels ||
        (init[2] != 8000 && init[2] != 16000 && init[2] != 48000))
        return nullptr;
    auto *in = reinterpret_cast<Instance *>(buf);
    std::memset(in, 0, sizeof *in);
    in->channels = init[1];
    in->rate = init[2];
    int off = 0, on = 1;
    for (uint32_t c = 0; c < in->channels; ++c) {
        in->ch[c].pre = speex_preprocess_state_init(kFrame, static_cast<int>(in->rate));
        if (!in->ch[c].pre) {
            for (uint32_t k = 0; k < c; ++k) speex_preprocess_state_destroy(in->ch[k].pre);
            return nullptr;
        }
        // Nothing but the voice detector until Config says otherwise.
        speex_preprocess_ctl(in->ch[c].pre, SPEEX_PREPROCESS_SET_DENOISE, &off);
        speex_preprocess_ctl(in->ch[c].pre, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(in->ch[c].pre, SPEEX_PREPROCESS_SET_VAD, &on);
    }
    in->magic = kMagic;
    return in;
}

KOVA_AUDIO_EXPORT int IaaApc_Config(void *h, const void *anr_p, const void *eq_p, const void *hpf_p, const void *,
                                    const void *, const void *agc_p) {
    Instance *in = instance(h);
    if (audio_lib::faults().hit(__func__) || !in) return -1;
    const auto *anr = static_cast<const AnrBlock *>(anr_p);
    const auto *eq = static_cast<const EqBlock *>(eq_p);
    const auto *hpf = static_cast<const HpfBlock *>(hpf_p);
    const auto *agc = static_cast<const AgcBlock *>(agc_p);
    // A block whose first word is 0 is the same as none.
    if (anr && !anr->on) anr = nullptr;
    if (eq && !eq->on) eq = nullptr;
    if (hpf && !hpf->on) hpf = nullptr;
    if (agc && !agc->on) agc = nullptr;
    if ((hpf && (hpf->mode > 1 || hpf->code > 3)) || (eq && eq->mode > 1)) return -1;
    int off = 0;
    for (uint32_t c = 0; c < in->channels; ++c) {
        speex_preprocess_ctl(in->ch[c].pre, SPEEX_PREPROCESS_SET_DENOISE, &off);
        speex_preprocess_ctl(in->ch[c].pre, SPEEX_PREPROCESS_SET_AGC, &off);
    }
    if (!config_anr(*in, anr) || !config_agc(*in, agc)) return -1;
    in->pre_on = anr || agc;
    static const double kCutOff[3] = {80, 120, 150};
    in->hpf_on = hpf && hpf->code < 3;
    for (uint32_t c = 0; c < in->channels; ++c)
        if (in->hpf_on) in->ch[c].hpf = highpass(kCutOff[hpf->code], in->rate);
    in->eq_on = eq && eq->mode == 1;
    if (in->eq_on) design_eq(eq->gains, in->eq);
    return 0;
}

KOVA_AUDIO_EXPORT int IaaApc_Run(void *h, int16_t *pcm) {
    Instance *in = instance(h);
    if (audio_lib::faults().hit(__func__) || !in || !pcm) return -1;
    const uint32_t n = in->channels;
    int vad = 0;
    for (uint32_t c = 0; c < n; ++c) {
        Channel &ch = in->ch[c];
        float x[kFrame];
        for (int i = 0; i < kFrame; ++i) x[i] = pcm[i * n + c];
        if (in->hpf_on)
            for (float &v : x) v = biquad_run(ch.hpf, v);
        int16_t s[kFrame];
        for (int i = 0; i < kFrame; ++i) s[i] = clip(x[i]);
        if (in->pre_on) {
            vad |= speex_preprocess_run(ch.pre, s);
        } else {
            // The detector alone, on a copy: the signal stays as it is.
            int16_t copy[kFrame];
            std::memcpy(copy, s, sizeof copy);
            vad |= speex_preprocess_run(ch.pre, copy);
        }
        if (in->eq_on) {
            for (int i = 0; i < kFrame; ++i) x[i] = s[i];
            eq_run(*in, ch, x);
            for (int i = 0; i < kFrame; ++i) s[i] = clip(x[i]);
        }
        for (int i = 0; i < kFrame; ++i) pcm[i * n + c] = s[i];
    }
    in->vad = vad ? 1 : 0;
    return 0;
}

KOVA_AUDIO_EXPORT int IaaApc_Free(void *h) {
    Instance *in = instance(h);
    if (!in) return -1;
    for (uint32_t c = 0; c < in->channels; ++c) speex_preprocess_state_destroy(in->ch[c].pre);
    std::memset(in, 0, sizeof *in);
    return 0;
}

KOVA_AUDIO_EXPORT const char *IaaApc_GetLibVersion(void) { return "kova-host-apc 1 (speexdsp)"; }

// 1 when the last run heard voice on some channel, 0 when not, -1 for a bad
// handle.
KOVA_AUDIO_EXPORT int IaaApc_GetVadOut(void *h) {
    Instance *in = instance(h);
    return in ? in->vad : -1;
}

// Copies the instance's state summary {channels, rate, hpf on, preprocessor
// on, equaliser on} as five u32 words.
KOVA_AUDIO_EXPORT int IaaApc_GetConfig(void *h, void *out) {
    Instance *in = instance(h);
    if (!in || !out) return -1;
    const uint32_t w[5] = {in->channels, in->rate, in->hpf_on, in->pre_on, in->eq_on};
    std::memcpy(out, w, sizeof w);
    return 0;
}
