// Host board libAED_LINUX.so: acoustic event and loud-sound detection on
// mono frames of 32 ms (256/512/1024/1536 samples at 8/16/32/48 kHz).
//
// Our reading of the settings:
//   start record {rate, 1, option}: the option flag is not looked at
//   sensitivity 0-2: an event needs 8, 4 or 2 active frames in a row
//   operating point -10..10: lowers (positive) or raises (negative) the
//     voice-activity threshold by 1 dB a step
//   voice-activity threshold -80..0 dB: a frame is active when its RMS level
//     (dB below full scale) reaches the threshold and stands 10 dB above
//     the background (the quietest level, rising 0.5 dB a frame)
//   loud-sound threshold -80..0 dB: a frame is loud when its RMS level
//     exceeds it
// MI_AED_GetResult and MI_AED_GetLsdResult answer for the last frame run;
// the run calls return 0, or -1 for a bad handle or a null frame. The
// instance is allocated by MI_AED_Init and freed by MI_AED_Uninit.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

#include <cmath>
#include <new>

KOVA_AUDIO_LIB_CONTROL

namespace {

constexpr uint32_t kMagic = 0x41454431;  // "AED1"

struct Instance {
    uint32_t magic = kMagic;
    uint32_t frame = 0;
    int need = 8;          // active frames in a row for an event
    int op = 0;
    int vad_db = -40;
    int lsd_db = -20;
    int active_run = 0;
    double floor_db = 0;   // the background level
    bool floor_set = false;
    bool event = false;
    bool loud = false;
};

Instance *instance(void *h) {
    auto *in = static_cast<Instance *>(h);
    return in && in->magic == kMagic ? in : nullptr;
}

double level_db(const int16_t *pcm, uint32_t n) {
    double e = 0;
    for (uint32_t i = 0; i < n; ++i) e += static_cast<double>(pcm[i]) * pcm[i];
    double rms = std::sqrt(e / n) / 32768.0;
    return rms > 1e-9 ? 20 * std::log10(rms) : -180;
}

}  // namespace

KOVA_AUDIO_EXPORT void *MI_AED_Init(const uint32_t *rec, const uint32_t *frame_len) {
    if (audio_lib::faults().hit(__func__) || !rec || !frame_len) return nullptr;
    uint32_t rate = rec[0];
    if ((rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) || *frame_len != rate / 1000 * 32)
        return nullptr;
    auto *in = new (std::nothrow) Instance;
    if (in) in->frame = *frame_len;
    return in;
}

KOVA_AUDIO_EXPORT int MI_AED_Uninit(void *h) {
    Instance *in = instance(h);
    if (!in) return -1;
    in->magic = 0;
    delete in;
    return 0;
}

KOVA_AUDIO_EXPORT int MI_AED_SetSensitivity(void *h, int v) {
    Instance *in = instance(h);
    if (audio_lib::faults().hit(__func__) || !in || v < 0 || v > 2) return -1;
    in->need = 8 >> v;
    return 0;
}

KOVA_AUDIO_EXPORT int MI_AED_SetOperatingPoint(void *h, int v) {
    Instance *in = instance(h);
    if (audio_lib::faults().hit(__func__) || !in || v < -10 || v > 10) return -1;
    in->op = v;
    return 0;
}

KOVA_AUDIO_EXPORT int MI_AED_SetVadThreshold(void *h, int v) {
    Instance *in = instance(h);
    if (audio_lib::faults().hit(__func__) || !in || v < -80 || v > 0) return -1;
    in->vad_db = v;
    return 0;
}

KOVA_AUDIO_EXPORT int MI_AED_SetLsdThreshold(void *h, int v) {
    Instance *in = instance(h);
    if (audio_lib::faults().hit(__func__) || !in || v < -80 || v > 0) return -1;
    in->lsd_db = v;
    return 0;
}

KOVA_AUDIO_EXPORT int MI_AED_Run(void *h, int16_t *pcm) {
    Instance *in = instance(h);
    if (!in || !pcm) return -1;
    double db = level_db(pcm, in->frame);
    if (!in->floor_set) {
        // Until it has heard the room, the background is taken 10 dB under
        // the voice threshold (or quieter, if the room is).
        double start = in->vad_db - in->op - 10;
        in->floor_db = db < start ? db : start;
        in->floor_set = true;
    }
    bool active = db >= in->vad_db - in->op && db >= in->floor_db + 10;
    in->active_run = active ? in->active_run + 1 : 0;
    in->event = in->active_run >= in->need;
    // The background falls at once and rises by 0.5 dB a frame (about
    // 15 dB a second): a steady noise stops counting as active within a
    // second or two, while a knock or shout stands out.
    in->floor_db = db < in->floor_db ? db : in->floor_db + 0.5;
    return 0;
}

KOVA_AUDIO_EXPORT int MI_AED_GetResult(void *h) {
    Instance *in = instance(h);
    return in && in->event ? 1 : 0;
}

KOVA_AUDIO_EXPORT int MI_AED_RunLsd(void *h, int16_t *pcm, int) {
    Instance *in = instance(h);
    if (!in || !pcm) return -1;
    in->loud = level_db(pcm, in->frame) > in->lsd_db;
    return 0;
}

KOVA_AUDIO_EXPORT int MI_AED_GetLsdResult(void *h) {
    Instance *in = instance(h);
    return in && in->loud ? 1 : 0;
}
