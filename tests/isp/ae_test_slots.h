// Test stand-ins for the AE engine's exposure-table and split slots (17 to
// 31) and the tuning its defaults will bring: the next exposure keeps the
// energy the engine asks for, shutter first, then sensor gain, then ISP
// gain, within the host board's sensor.
#ifndef AE_TEST_SLOTS_H
#define AE_TEST_SLOTS_H

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ae.h"
#include "ae_internal.h"

namespace ae_test {

struct Sensor {
    double min_shutter = 100, max_shutter = 40000;
    double max_sensor = 16 * 1024, max_isp = 4 * 1024;
};
inline Sensor &sensor() {
    static Sensor s;
    return s;
}

// The exposure whose APEX BV (TV + AV - SV) is bv: us x gain/1x =
// 2^(AV - BV) x 1e6 / 32.
inline int32_t intp_apex(AeInstance *p, int32_t bv, uint64_t, AeTblIdx *idx, AeApexExpo *next) {
    const Sensor &s = sensor();
    const int32_t av = p->stCur.s32AV;
    const double x = std::exp2((av - bv) / 16384.0) * 1e6 / 32;
    const double shutter = std::clamp(x, s.min_shutter, s.max_shutter);
    const double gain = std::clamp(x / shutter * 1024, 1024.0, s.max_sensor * s.max_isp / 1024);
    const double sensor_gain = std::min(gain, s.max_sensor);
    AeExpoVal &v = p->stLong.stVal;
    v.u32Shutter = static_cast<uint32_t>(std::lround(shutter));
    v.u32SensorGain = static_cast<uint32_t>(std::lround(sensor_gain));
    v.u32IspGain = static_cast<uint32_t>(std::lround(gain * 1024 / sensor_gain));
    v.u32FNx10 = p->stLong.stInForce.u32FNx10;
    next->s32TV = AE_ShutterToTV(v.u32Shutter);
    next->s32SSV = AE_GainToSV(v.u32SensorGain);
    next->s32DSV = AE_GainToSV(static_cast<uint32_t>(std::lround(gain))) - next->s32SSV;
    next->s32AV = av;
    next->s32BV = next->s32TV + next->s32AV - (next->s32SSV + next->s32DSV);
    if (idx) idx->u8Upper = idx->u8Lower = 0;
    return 0;
}
inline int32_t keep(AeInstance *, uint32_t, uint32_t, AeApexExpo *, AeExpoBlock *) { return 0; }
inline int32_t keep2(AeInstance *, AeApexExpo *, AeExpoBlock *) { return 0; }
inline int32_t keep3(AeInstance *, const AeApexExpo *, AeExpoBlock *) { return 0; }
inline int32_t same_aperture(AeInstance *) { return 0; }

inline void install_slots(AeInstance *p) {
    AeOpsTable *o = AE_GetOpsTable(p);
    o->pAE_CalIntpApex = intp_apex;
    o->pAE_CalApexAuto2 = keep;
    o->pAE_CheckTblAperture = same_aperture;
    o->pAE_LimitMinMax = keep2;
    o->pAE_DoDeBanding = keep2;
    o->pAE_SetExposure = keep3;
}

// Uniform metering, target 470, band 30/30, a speed curve by Y.
inline void tune(AeInstance *p, const int32_t speed_y[4] = nullptr, const int32_t speed_r[4] = nullptr) {
    std::memset(p->au8WinWgt, 1, sizeof p->au8WinWgt);
    p->u32WinWgtType = 0;
    p->stTargetCurve.u16NumPoints = 1;
    p->stTargetCurve.s32Value[0] = 470;
    p->u16ThdIn = p->u16ThdOut = 30;
    const int32_t y[4] = {0, 470, 1000, 2550}, r[4] = {256, 256, 256, 256};
    p->stSpeedCurve.u16NumPoints = 4;
    for (int i = 0; i < 4; ++i) {
        p->stSpeedCurve.s32Position[i] = speed_y ? speed_y[i] : y[i];
        p->stSpeedCurve.s32Value[i] = speed_r ? speed_r[i] : r[i];
    }
    p->stStgy.u32Type = AE_STRATEGY_AUTO;
    p->stFlicker.u32Mode = 1;
}

}  // namespace ae_test

#endif
