// Host board libSSL_LINUX.so: the direction of a sound at two microphones,
// from the delay between them. Every run adds one 128-sample stereo frame
// (interleaved, channel 0 the left microphone) to a cross-correlation over
// the lags the microphone distance allows; the delay at its peak (refined
// by a parabola through the neighbours) gives the angle asin(c x delay /
// distance), c = 343 m/s, in whole degrees from -90 to 90. A positive angle
// is a source nearer the left microphone (the right one hears it later).
//
// Our reading of the records:
//   start and reset record {128, rate, microphone distance in cm (1-200),
//     beam-former mode 0/1}
//   configuration {energy floor in dB below full scale (0: 60), unused,
//     direction frame count}
// IaaSsl_Get_Direction answers MI_SSL_DIRECTION_NONE while the frames
// since the last reset stay below the energy floor. In beam-former mode a
// run returns the angle of its own frame (the last such angle while the
// frame is below the floor, 0 before any); otherwise 0. Runs fail with
// MI_SSL_DIRECTION_FAILED. IaaSsl_Config answers 1 on success (not a
// handle: the handle stays what init or reset returned), null when refused.
// The instance lives in the caller's buffer.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

#include <cmath>
#include <cstring>

KOVA_AUDIO_LIB_CONTROL

namespace {

constexpr uint32_t kMagic = 0x53534c31;  // "SSL1"
constexpr int kFrame = 128;
constexpr int kMaxLag = 48;
constexpr double kSound = 343.0;
constexpr double kPi = 3.14159265358979323846;

struct Instance {
    uint32_t magic;
    uint32_t rate;
    uint32_t dist_cm;
    uint32_t bf_mode;
    uint32_t cfg[3];
    int max_lag;
    int last_angle;
    double energy;  // summed over the frames since the reset
    double samples;
    double corr[2 * kMaxLag + 1];
    int16_t prev_right[kMaxLag];  // the end of the last frame's right channel
};

Instance *instance(void *h) {
    auto *in = static_cast<Instance *>(h);
    return in && in->magic == kMagic ? in : nullptr;
}

bool init_in_place(char *buf, const uint32_t *init) {
    if (!buf || !init || init[0] != kFrame || init[2] == 0 || init[2] > 200 || init[3] > 1) return false;
    if (init[1] != 8000 && init[1] != 16000 && init[1] != 32000 && init[1] != 48000) return false;
    auto *in = reinterpret_cast<Instance *>(buf);
    std::memset(in, 0, sizeof *in);
    in->rate = init[1];
    in->dist_cm = init[2];
    in->bf_mode = init[3];
    int lag = static_cast<int>(std::ceil(init[2] / 100.0 / kSound * init[1])) + 1;
    in->max_lag = lag > kMaxLag ? kMaxLag : lag;
    in->magic = kMagic;
    return true;
}

double floor_energy(const Instance &in) {
    double db = in.cfg[0] ? in.cfg[0] : 60;
    double amp = 32768.0 * std::pow(10.0, -db / 20.0);
    return amp * amp;
}

// Adds a frame's correlation c(lag) = sum L[n] R[n + lag] into acc (the
// right channel before the frame comes from the previous frame's end).
void correlate(Instance &in, const int16_t *pcm, double *acc, double *energy) {
    int16_t right[kMaxLag + kFrame];
    std::memcpy(right, in.prev_right, sizeof in.prev_right);
    for (int i = 0; i < kFrame; ++i) right[kMaxLag + i] = pcm[2 * i + 1];
    double e = 0;
    for (int lag = -in.max_lag; lag <= in.max_lag; ++lag) {
        double s = 0;
        for (int n = 0; n < kFrame; ++n) {
            int r = n + lag;
            if (r >= kFrame) break;
            s += static_cast<double>(pcm[2 * n]) * right[kMaxLag + r];
        }
        acc[lag + kMaxLag] += s;
    }
    for (int n = 0; n < kFrame; ++n) e += static_cast<double>(pcm[2 * n]) * pcm[2 * n] + static_cast<double>(right[kMaxLag + n]) * right[kMaxLag + n];
    *energy += e / 2;
    std::memcpy(in.prev_right, right + kFrame, sizeof in.prev_right);
}

int angle_of(const Instance &in, const double *corr) {
    int best = -in.max_lag;
    for (int lag = -in.max_lag; lag <= in.max_lag; ++lag)
        if (corr[lag + kMaxLag] > corr[best + kMaxLag]) best = lag;
    double delta = 0;
    if (best > -in.max_lag && best < in.max_lag) {
        double a = corr[best - 1 + kMaxLag], b = corr[best + kMaxLag], c = corr[best + 1 + kMaxLag];
        double den = a - 2 * b + c;
        if (den < 0) delta = 0.5 * (a - c) / den;
    }
    double tau = (best + delta) / in.rate;
    double s = kSound * tau / (in.dist_cm / 100.0);
    s = s > 1 ? 1 : (s < -1 ? -1 : s);
    return static_cast<int>(std::lround(std::asin(s) * 180 / kPi));
}

}  // namespace

KOVA_AUDIO_EXPORT unsigned int IaaSsl_GetBufferSize(void) {
    if (audio_lib::faults().hit(__func__)) return 0;
    return sizeof(Instance);
}

KOVA_AUDIO_EXPORT void *IaaSsl_Init(char *buf, const uint32_t *init) {
    if (audio_lib::faults().hit(__func__) || !init_in_place(buf, init)) return nullptr;
    return buf;
}

KOVA_AUDIO_EXPORT void *IaaSsl_Config(void *h, const uint32_t *cfg) {
    Instance *in = instance(h);
    if (audio_lib::faults().hit(__func__) || !in || !cfg || cfg[0] > 120) return nullptr;
    std::memcpy(in->cfg, cfg, sizeof in->cfg);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(1));
}

KOVA_AUDIO_EXPORT int IaaSsl_Get_Config(void *h, uint32_t *cfg) {
    Instance *in = instance(h);
    if (audio_lib::faults().hit(__func__) || !in || !cfg) return -1;
    std::memcpy(cfg, in->cfg, sizeof in->cfg);
    return 0;
}

KOVA_AUDIO_EXPORT int IaaSsl_Run(void *h, int16_t *stereo) {
    Instance *in = instance(h);
    if (!in || !stereo || audio_lib::faults().hit(__func__)) return MI_SSL_DIRECTION_FAILED;
    if (!in->bf_mode) {
        correlate(*in, stereo, in->corr, &in->energy);
        in->samples += kFrame;
        return 0;
    }
    double corr[2 * kMaxLag + 1] = {};
    double energy = 0;
    correlate(*in, stereo, corr, &energy);
    if (energy / kFrame >= floor_energy(*in)) in->last_angle = angle_of(*in, corr);
    return in->last_angle;
}

KOVA_AUDIO_EXPORT int IaaSsl_Get_Direction(void *h) {
    Instance *in = instance(h);
    if (!in || audio_lib::faults().hit(__func__)) return MI_SSL_DIRECTION_FAILED;
    if (in->samples == 0 || in->energy / in->samples < floor_energy(*in)) return MI_SSL_DIRECTION_NONE;
    return angle_of(*in, in->corr);
}

// Starts the instance in buf again (the configuration too is forgotten).
KOVA_AUDIO_EXPORT void *IaaSsl_Reset(char *buf, const uint32_t *init) {
    if (audio_lib::faults().hit(__func__) || !init_in_place(buf, init)) return nullptr;
    return buf;
}

KOVA_AUDIO_EXPORT int IaaSsl_Free(void *h) {
    Instance *in = instance(h);
    if (!in) return -1;
    std::memset(in, 0, sizeof *in);
    return 0;
}
