// Host board libAEC_LINUX.so: the echo canceller, on speexdsp. An instance
// lives in the caller's buffer (the speexdsp states it points at are freed
// by IaaAec_Free), so it outlives the library being closed and opened
// again.
//
// Our reading of the 60-byte configuration block:
//   u32 flag      non-zero: residual echo suppression after the adaptive
//                 filter (a linked speexdsp preprocessor, mono only)
//   u16 value     not used
//   u32 band[6]   band limits, ascending (refused otherwise)
//   u32 level[7]  suppression levels 0-20; their mean m sets the residual
//                 suppression to -(10 + 5 m) dB
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cstring>

KOVA_AUDIO_LIB_CONTROL

namespace {

constexpr uint32_t kMagic = 0x41454331;  // "AEC1"
constexpr uint32_t kFrame = 128;
constexpr uint32_t kMaxChannels = 2;

struct Instance {
    uint32_t magic;
    uint32_t channels;
    uint32_t rate;
    uint32_t runs;
    SpeexEchoState *echo;
    SpeexPreprocessState *pre;  // null: no residual suppression
    int16_t out[kFrame * kMaxChannels];
};

Instance *instance(void *h) {
    auto *in = static_cast<Instance *>(h);
    return in && in->magic == kMagic ? in : nullptr;
}

}  // namespace

KOVA_AUDIO_EXPORT unsigned int IaaAec_GetBufferSize(void) {
    if (audio_lib::faults().hit(__func__)) return 0;
    return sizeof(Instance);
}

#ifndef KOVA_AUDIO_LIB_WITHOUT_INIT
KOVA_AUDIO_EXPORT void *IaaAec_Init(char *buf, const MI_AecInitRecord *init) {
    if (audio_lib::faults().hit(__func__) || !buf || !init) return nullptr;
    if (init->u32FrameSamples != kFrame || init->u32NearChannels == 0 || init->u32NearChannels > kMaxChannels ||
        init->u32FarChannels != init->u32NearChannels || (init->u32SampleRate != 8000 && init->u32SampleRate != 16000))
        return nullptr;
    auto *in = reinterpret_cast<Instance *>(buf);
    std::memset(in, 0, sizeof *in);
    int ch = static_cast<int>(init->u32NearChannels);
    int rate = static_cast<int>(init->u32SampleRate);
    // A 128 ms tail at either rate.
    in->echo = speex_echo_state_init_mc(kFrame, rate / 8, ch, ch);
    if (!in->echo) return nullptr;
    speex_echo_ctl(in->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    in->channels = init->u32NearChannels;
    in->rate = init->u32SampleRate;
    in->magic = kMagic;
    return in;
}
#endif

KOVA_AUDIO_EXPORT int IaaAec_Config(void *h, const MI_AecConfigBlock *cfg) {
    Instance *in = instance(h);
    if (audio_lib::faults().hit(__func__) || !in || !cfg) return -1;
    for (int i = 1; i < 6; ++i)
        if (cfg->au32Band[i] < cfg->au32Band[i - 1]) return -1;
    uint32_t sum = 0;
    for (uint32_t l : cfg->au32Level) {
        if (l > 20) return -1;
        sum += l;
    }
    bool residual = cfg->u32Flag != 0 && in->channels == 1;
    if (residual && !in->pre) {
        in->pre = speex_preprocess_state_init(kFrame, static_cast<int>(in->rate));
        if (!in->pre) return -1;
        speex_preprocess_ctl(in->pre, SPEEX_PREPROCESS_SET_ECHO_STATE, in->echo);
    } else if (!residual && in->pre) {
        speex_preprocess_state_destroy(in->pre);
        in->pre = nullptr;
    }
    if (in->pre) {
        int suppress = -static_cast<int>(10 + 5 * sum / 7);
        int off = 0;
        speex_preprocess_ctl(in->pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppress);
        speex_preprocess_ctl(in->pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &suppress);
        // Echo only: noise reduction and gain belong to the noise stage.
        speex_preprocess_ctl(in->pre, SPEEX_PREPROCESS_SET_DENOISE, &off);
        speex_preprocess_ctl(in->pre, SPEEX_PREPROCESS_SET_AGC, &off);
    }
    return 0;
}

KOVA_AUDIO_EXPORT int IaaAec_Reset(void *h) {
    Instance *in = instance(h);
    if (!in) return -1;
    speex_echo_state_reset(in->echo);
    return 0;
}

KOVA_AUDIO_EXPORT int IaaAec_Free(void *h) {
    Instance *in = instance(h);
    if (!in) return -1;
    if (in->pre) speex_preprocess_state_destroy(in->pre);
    speex_echo_state_destroy(in->echo);
    std::memset(in, 0, sizeof *in);
    return 0;
}

KOVA_AUDIO_EXPORT int IaaAec_Run(void *h, int16_t *mic, int16_t *ref) {
    Instance *in = instance(h);
    if (!in || !mic || !ref) return -1;
    ++in->runs;
    if (audio_lib::faults().hit(__func__)) return -1;
    // speexdsp does not work in place: into the instance's buffer, then back.
    speex_echo_cancellation(in->echo, mic, ref, in->out);
    if (in->pre) speex_preprocess_run(in->pre, in->out);
    std::memcpy(mic, in->out, sizeof(int16_t) * kFrame * in->channels);
    return 0;
}

KOVA_AUDIO_EXPORT const char *IaaAec_GetLibVersion(void) { return "kova-host-aec 1 (speexdsp)"; }
