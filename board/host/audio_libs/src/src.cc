// Host board libSRC_LINUX.so: the resampler, on speexdsp. Twelve modes
// convert between 8, 16, 32 and 48 kHz; every run takes 256 samples per
// channel. Output counts depend only on what was fed, so two converters fed
// alike return alike.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

#include <speex/speex_resampler.h>

#include <cstring>

KOVA_AUDIO_LIB_CONTROL

namespace {

constexpr uint32_t kMagic = 0x53524331;  // "SRC1"
constexpr uint32_t kBlock = 256;
constexpr uint32_t kMaxChannels = 8;

struct Mode {
    uint32_t in, out;
};
// Mode numbers: from 8 k to 16/32/48 k are 0-2, from 16 k to 8/32/48 k
// 3-5, from 32 k to 8/16/48 k 6-8, from 48 k to 8/16/32 k 9-11.
constexpr Mode kModes[12] = {{8000, 16000},  {8000, 32000},  {8000, 48000},  {16000, 8000},
                             {16000, 32000}, {16000, 48000}, {32000, 8000},  {32000, 16000},
                             {32000, 48000}, {48000, 8000},  {48000, 16000}, {48000, 32000}};

struct Instance {
    uint32_t magic;
    uint32_t channels;
    uint32_t mode;
    SpeexResamplerState *rs;
};

Instance *instance(void *h) {
    auto *in = static_cast<Instance *>(h);
    return in && in->magic == kMagic ? in : nullptr;
}

}  // namespace

KOVA_AUDIO_EXPORT unsigned int IaaSrc_GetBufferSize(int mode) {
    if (audio_lib::faults().hit(__func__) || mode < 0 || mode > 11) return 0;
    return sizeof(Instance);
}

KOVA_AUDIO_EXPORT void *IaaSrc_Init(char *buf, const MI_SrcInitRecord *init) {
    if (audio_lib::faults().hit(__func__) || !buf || !init || init->u32Mode > 11) return nullptr;
    const Mode &m = kModes[init->u32Mode];
    if (init->u32InRateKHz * 1000 != m.in || init->u32Channels == 0 || init->u32Channels > kMaxChannels ||
        init->u32InSamples != kBlock)
        return nullptr;
    auto *in = reinterpret_cast<Instance *>(buf);
    std::memset(in, 0, sizeof *in);
    int err = 0;
    in->rs = speex_resampler_init(init->u32Channels, m.in, m.out, SPEEX_RESAMPLER_QUALITY_VOIP, &err);
    if (!in->rs) return nullptr;
    in->channels = init->u32Channels;
    in->mode = init->u32Mode;
    in->magic = kMagic;
    return in;
}

KOVA_AUDIO_EXPORT int IaaSrc_Run(void *h, int16_t *in_pcm, int16_t *out_pcm, int samples) {
    Instance *in = instance(h);
    if (audio_lib::faults().hit(__func__) || !in || !in_pcm || !out_pcm || samples != static_cast<int>(kBlock))
        return -1;
    const Mode &m = kModes[in->mode];
    spx_uint32_t in_len = kBlock;
    // Room for the whole block's output and one sample of rounding.
    spx_uint32_t out_len = kBlock * m.out / m.in + 1;
    if (speex_resampler_process_interleaved_int(in->rs, in_pcm, &in_len, out_pcm, &out_len) != 0) return -1;
    return static_cast<int>(out_len);
}

KOVA_AUDIO_EXPORT int IaaSrc_Release(void *h) {
    Instance *in = instance(h);
    if (!in) return -1;
    speex_resampler_destroy(in->rs);
    std::memset(in, 0, sizeof *in);
    return 0;
}
