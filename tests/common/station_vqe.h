// The voice-quality record the station gives audio input 0, channel 0, as
// the media interface documents what the application sends: echo
// cancellation only, at 8000 Hz in 128-point blocks, with the application's
// fixed band, level, noise and gain tables (stored for the libraries even
// though only the echo canceller is on). The application test checks that
// the station sends exactly this record; the media-interface tests run it.
#pragma once

#include <cstring>

#include "mi_ai.h"

namespace station_vqe {

inline MI_AI_VqeConfig record() {
    MI_AI_VqeConfig v;
    std::memset(&v, 0, sizeof v);
    v.bAecOpen = 1;
    v.u32ChnNum = 1;
    v.u32WorkSampleRate = 8000;
    v.u32FrameSample = 128;
    v.u8AecFlag = 1;
    v.s16AecValue = 0;
    const MI_U32 bands[6] = {10, 20, 30, 40, 50, 60};
    std::memcpy(v.au32AecBand, bands, sizeof bands);
    for (MI_U32 &l : v.au32AecLevel) l = 4;
    v.u32AnrParam1 = 15;
    v.u32AnrParam2 = 10;
    const MI_U32 agc[6] = {40, 0, 0, 12, 1, 3};
    std::memcpy(v.au32AgcParam, agc, sizeof agc);
    const MI_S16 level_a[5] = {-80, -60, -40, -25, 0};
    const MI_S16 level_b[5] = {-80, -80, -40, -25, 0};
    std::memcpy(v.as16AgcLevelA, level_a, sizeof level_a);
    std::memcpy(v.as16AgcLevelB, level_b, sizeof level_b);
    const MI_S32 agc_s[3] = {-3, -10, 100};
    std::memcpy(v.as32AgcParam, agc_s, sizeof agc_s);
    return v;
}

}  // namespace station_vqe
