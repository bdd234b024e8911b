// AE exposure split: de-banding to the mains period and the quantised
// shutter with the sensor/ISP gain split.
#include <algorithm>

#include "ae_internal.h"
#include "cam_os_wrapper.h"

namespace {

constexpr uint32_t kPeriod50 = 10000, kPeriod60 = 8333;

// Shutter multiples that are common to both mains periods are avoided
// while the frequency is being detected, so the two trials differ.
uint64_t detect_multiple(uint64_t n, bool sixty) {
    if (sixty) {
        if (n == 5 || n == 11) return n - 1;
        if (n == 6 || n == 12) return n + 1;
        return n;
    }
    return n == 5 || n == 10 || n == 15 ? n - 1 : n;
}

void rebuild_apex(AeApexExpo &e, const AeExpoVal &v, bool shutter_changed) {
    if (shutter_changed) e.s32TV = AE_ShutterToTV(v.u32Shutter);
    e.s32SSV = AE_GainToSV(v.u32SensorGain);
    e.s32DSV = AE_GainToSV(static_cast<uint32_t>(uint64_t{v.u32SensorGain} * v.u32IspGain / 1024)) - e.s32SSV;
    e.s32BV = e.s32TV + e.s32AV - (e.s32SSV + e.s32DSV);
}

}  // namespace

extern "C" {

int32_t pAE_DoDeBanding(AeInstance *p, AeApexExpo *e, AeExpoBlock *b) {
    const AeFlicker &f = p->stFlicker;
    if (!e || !b || f.u32Mode == 1) return 0;
    const bool sixty = f.u32Type == 1, detect = f.u32DetectEnable != 0;
    const uint64_t period = sixty ? kPeriod60 : kPeriod50;
    AeExpoVal &v = b->stVal;
    const uint64_t s = v.u32Shutter;
    uint64_t sensor = v.u32SensorGain, isp = v.u32IspGain, shutter = s, ratio = 1024;
    if (s < period) {
        if (!detect) return 0;
        shutter = period;
        isp = s * isp / period;
        if (isp < 1024) {
            const uint64_t total = uint64_t{v.u32SensorGain} * v.u32IspGain / 1024;
            isp = 1024;
            sensor = std::max<uint64_t>(b->u16HwMinSensorGain, s * total / period);
        }
    } else {
        uint64_t n = s / period;
        if (detect) n = detect_multiple(n, sixty);
        shutter = std::max<uint64_t>(n * period, 1);
        ratio = s * 1024 / shutter;
        if (f.u32DebandGainTarget)
            isp = isp * ratio / 1024;
        else
            sensor = sensor * ratio / 1024;
    }
    const uint64_t max_s = b->u32HwMaxSensorGain, max_i = b->u32HwMaxIspGain;
    if (max_s && max_i) {
        if (max_s * max_i < sensor * isp) {
            if (p->u16Debug & (1u << 7))
                CamOsPrintf("[%s] Banding limited to (AGain,DGain) = (%7u,%6u); Input (AGain,DGain) = (%7u,%6u)\n",
                            "pAE_DoDeBanding", static_cast<uint32_t>(max_s), static_cast<uint32_t>(max_i),
                            static_cast<uint32_t>(sensor), static_cast<uint32_t>(isp));
            sensor = max_s;
            isp = max_i;
        } else {
            if (sensor > max_s) {
                isp = isp * sensor / max_s;
                sensor = max_s;
            }
            if (isp > max_i) {
                sensor = sensor * isp / max_i;
                isp = max_i;
            }
        }
    }
    if (p->u16Debug & AE_DBG_EXPO)
        CamOsPrintf("[%s] Before : Shtter = %lu, AGain = %lu, DGain = %lu\n", "pAE_DoDeBanding",
                    static_cast<unsigned long>(s), static_cast<unsigned long>(v.u32SensorGain),
                    static_cast<unsigned long>(v.u32IspGain));
    v.u32Shutter = static_cast<uint32_t>(shutter);
    v.u32SensorGain = static_cast<uint32_t>(sensor);
    v.u32IspGain = static_cast<uint32_t>(isp);
    b->u64TargetEnergy = AE_Energy(v.u32Shutter, v.u32SensorGain, v.u32IspGain, v.u32FNx10);
    rebuild_apex(*e, v, shutter != s);
    if (p->u16Debug & AE_DBG_EXPO)
        CamOsPrintf("[%s] After  : Shtter = %lu, AGain = %lu, DGain = %lu\n", "pAE_DoDeBanding",
                    static_cast<unsigned long>(shutter), static_cast<unsigned long>(sensor),
                    static_cast<unsigned long>(isp));
    return 0;
}

uint32_t AE_AdjustRGBIRIspGain(AeInstance *p, uint32_t isp) {
    AeRgbIr &ir = p->stRgbIr;
    const uint64_t ratio = std::max<uint16_t>(ir.u16Ratio, 1);
    uint64_t g = uint64_t{isp} * 10000 / ratio;
    const uint64_t lo = std::max<uint32_t>(p->stLong.u16MinIspGain, 1024);
    const uint64_t hi = std::max<uint64_t>(p->stLong.u32MaxIspGain ? p->stLong.u32MaxIspGain : p->stLong.u32HwMaxIspGain, lo);
    if (g > hi || g < lo) {
        g = std::clamp(g, lo, hi);
        ir.u16Ratio = static_cast<uint16_t>(std::min<uint64_t>(uint64_t{isp} * 10000 / g, 0xFFFF));
    }
    return static_cast<uint32_t>(g);
}

// Shutter to whole steps of the sensor (rounded up to whole microseconds),
// the gain that restores what the rounding took, and the split of the
// total gain between sensor and ISP. Products are 64-bit: a shutter above
// 4.19 ms times 1,024,000 does not fit 32 bits.
int32_t pAE_SetExposure(AeInstance *p, const AeApexExpo *, AeExpoBlock *b) {
    if (!b) return -1;
    AeExpoVal &v = b->stVal;
    const uint64_t t = std::max<uint32_t>(b->u32HwShutterStep, 1), s = v.u32Shutter;
    const uint64_t steps = s * 1000 / t;
    const uint64_t q = std::max<uint64_t>((steps * t + 999) / 1000, 1);
    const uint64_t step_gain = s * 1024000 / (t * std::max<uint64_t>(q * 1000 / t, 1));
    uint64_t g = v.u32SensorGain;
    const uint64_t raw = uint64_t{v.u32IspGain} * g / 1024;
    const uint64_t total = (raw * step_gain + 512) / 1024;
    uint64_t isp;
    if (p->u8GainSplit == 1 && p->u8HdrMode != 2) {
        const uint64_t part = std::max<uint64_t>(raw * 1024 / std::max<uint64_t>(g, 1024), 1024);
        isp = part;
        g = (total * 1024 + part / 2) / part;
    } else {
        isp = (total * 1024 + g / 2) / std::max<uint64_t>(g, 1024);
    }
    if (p->stRgbIr.u32Enable && p->u32ExpMode != AE_MODE_MANUAL) isp = AE_AdjustRGBIRIspGain(p, static_cast<uint32_t>(isp));
    const uint64_t min_s = std::max<uint16_t>(b->u16HwMinSensorGain, 1), max_s = b->u32HwMaxSensorGain;
    const bool detect = p->stFlicker.u32DetectEnable != 0;
    const uint64_t g0 = g;
    if (!detect && (max_s == 0 || g <= max_s)) {
        g = std::max(g, min_s);
    } else if (max_s) {
        g = std::clamp(g, min_s, std::max(min_s, max_s));
    }
    if (g != g0) isp = (total * 1024 + g / 2) / std::max<uint64_t>(g, 1024);
    uint64_t shutter = q;
    const uint64_t max_i = b->u32HwMaxIspGain ? b->u32HwMaxIspGain : UINT32_MAX;
    if (isp > max_i || isp < 1024) {
        if (p->u16Debug & 1u)
            CamOsPrintf("[%s] %d - DGain(>16x or <1x):%u, again:%u, StepNS:%u, u4TmpUSec:%u, usec:%u, "
                        "u4TempTotalGain:%u, totalgain:%u, StepGain:%u\n",
                        "pAE_SetExposure", 4587, static_cast<uint32_t>(isp), static_cast<uint32_t>(g),
                        static_cast<uint32_t>(t), static_cast<uint32_t>(q), static_cast<uint32_t>(s),
                        static_cast<uint32_t>(total), static_cast<uint32_t>(raw), static_cast<uint32_t>(step_gain));
        isp = std::clamp<uint64_t>((raw * 1024 + g / 2) / std::max<uint64_t>(g, 1024), 1024, std::max<uint64_t>(max_i, 1024));
        shutter = s;
    }
    v.u32SensorGain = static_cast<uint32_t>(std::min<uint64_t>(g, UINT32_MAX));
    v.u32IspGain = static_cast<uint32_t>(std::min<uint64_t>(isp, UINT32_MAX));
    v.u32Shutter = static_cast<uint32_t>(std::min<uint64_t>(shutter, UINT32_MAX));
    if (p->stRgbIr.u32Enable) p->stRgbIr.u16PrevRatio = p->stRgbIr.u16Ratio;
    if (p->u16Debug & 1u)
        CamOsPrintf("[%s] %d : sensor gain = %06d, ISP Gain = %06d, Sensor Shutter = %06d\n", "pAE_SetExposure", 4607,
                    static_cast<int>(v.u32SensorGain), static_cast<int>(v.u32IspGain), static_cast<int>(v.u32Shutter));
    return 0;
}

}  // extern "C"
