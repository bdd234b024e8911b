// AE exposure split: de-banding to the mains period and the quantised
// shutter with the sensor/ISP gain split.
#include <algorithm>

#include "ae_internal.h"
#include "cam_os_wrapper.h"

namespace {

// Mains light flickers twice per cycle, so the periods are 1/100 s and 1/120 s in whole
// microseconds. A shutter of whole periods collects the same light on each sensor row.
constexpr uint32_t kPeriod50 = 10000, kPeriod60 = 8333;

// Shutter multiples that are common to both mains periods are avoided
// while the frequency is being detected, so the two trials differ.
uint64_t detect_multiple(uint64_t n, bool sixty) {
    // Six periods of 8333 us are 49998 us, almost five of 10000, and twelve match ten. So 6
    // becomes 7 and 12 becomes 13, while 5 and 11 step down to 4 and 10.
    if (sixty) {
        if (n == 5 || n == 11) return n - 1;
        if (n == 6 || n == 12) return n + 1;
        return n;
    }
    // The same shutters seen from 50 Hz: 50, 100 and 150 ms are also about 6, 12 and 18 periods of
    // 60 Hz, so one period less is taken.
    return n == 5 || n == 10 || n == 15 ? n - 1 : n;
}

// Brings the APEX form back in line with the raw values. TV is converted anew only when the
// shutter moved; otherwise the finer TV already held is kept. AV is not touched, and BV comes last
// because it depends on the others.
void rebuild_apex(AeApexExpo &e, const AeExpoVal &v, bool shutter_changed) {
    if (shutter_changed) e.s32TV = AE_ShutterToTV(v.u32Shutter);
    e.s32SSV = AE_GainToSV(v.u32SensorGain);
    e.s32DSV = AE_GainToSV(static_cast<uint32_t>(uint64_t{v.u32SensorGain} * v.u32IspGain / 1024)) - e.s32SSV;
    e.s32BV = e.s32TV + e.s32AV - (e.s32SSV + e.s32DSV);
}

}  // namespace

extern "C" {

// Rounds the shutter down to whole mains periods and puts the lost light into gain. It updates the
// raw values, the target energy and the APEX form together. Null arguments or flicker mode 1 leave
// everything unchanged, still with result 0.
int32_t pAE_DoDeBanding(AeInstance *p, AeApexExpo *e, AeExpoBlock *b) {
    const AeFlicker &f = p->stFlicker;
    if (!e || !b || f.u32Mode == 1) return 0;
    const bool sixty = f.u32Type == 1, detect = f.u32DetectEnable != 0;
    const uint64_t period = sixty ? kPeriod60 : kPeriod50;
    AeExpoVal &v = b->stVal;
    const uint64_t s = v.u32Shutter;
    uint64_t sensor = v.u32SensorGain, isp = v.u32IspGain, shutter = s, ratio = 1024;
    // Less than one period cannot be made free of banding, so it stays as it is. During detection
    // it is stretched to a full period and the gain lowered instead, so that the trial frequency
    // has an effect.
    if (s < period) {
        if (!detect) return 0;
        shutter = period;
        isp = s * isp / period;
        // The ISP gain cannot go below 1x, so the sensor gain takes the rest. With 5000 us, sensor
        // 2048, ISP 1024 and 50 Hz, the ISP gain would be 512; it becomes 1024 and the sensor gain
        // 5000 * 2048 / 10000 = 1024.
        if (isp < 1024) {
            const uint64_t total = uint64_t{v.u32SensorGain} * v.u32IspGain / 1024;
            isp = 1024;
            sensor = std::max<uint64_t>(b->u16HwMinSensorGain, s * total / period);
        }
    } else {
        // At 50 Hz 35000 us gives n = 3, a shutter of 30000 and a ratio of 1194, so a sensor gain
        // of 1024 becomes 1194. During detection n can also grow, which puts the ratio below 1024
        // and lowers the gain.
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
    // Limits apply only when both maxima are known. If even both at maximum fall short of the
    // wanted product, both go to maximum and the picture gets darker than asked.
    if (max_s && max_i) {
        if (max_s * max_i < sensor * isp) {
            if (p->u16Debug & (1u << 7))
                CamOsPrintf("[%s] Banding limited to (AGain,DGain) = (%7u,%6u); Input (AGain,DGain) = (%7u,%6u)\n",
                            "pAE_DoDeBanding", static_cast<uint32_t>(max_s), static_cast<uint32_t>(max_i),
                            static_cast<uint32_t>(sensor), static_cast<uint32_t>(isp));
            sensor = max_s;
            isp = max_i;
        } else {
            // The product fits, so the excess of one gain moves to the other. With max_s 8192,
            // sensor 10240 and ISP 1024 become 8192 and 1280. At most one of the two shifts runs,
            // because the receiving gain then stays within its own maximum.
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
    // The energy and the APEX form are derived from v, so these three are written first. The trace
    // above needs the old values and has to stay before them.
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

// Raises the ISP gain for the ratio, where 10000 is 1x: gain 2048 at ratio 5000 gives 4096. It
// also changes state, since u16Ratio is corrected when a limit cuts the gain.
uint32_t AE_AdjustRGBIRIspGain(AeInstance *p, uint32_t isp) {
    AeRgbIr &ir = p->stRgbIr;
    const uint64_t ratio = std::max<uint16_t>(ir.u16Ratio, 1);
    uint64_t g = uint64_t{isp} * 10000 / ratio;
    // The lower limit is never under 1x, and hi is kept at or above lo, as std::clamp requires. A
    // maximum of 0 falls back to the hardware's.
    const uint64_t lo = std::max<uint32_t>(p->stLong.u16MinIspGain, 1024);
    const uint64_t hi = std::max<uint64_t>(p->stLong.u32MaxIspGain ? p->stLong.u32MaxIspGain : p->stLong.u32HwMaxIspGain, lo);
    if (g > hi || g < lo) {
        g = std::clamp(g, lo, hi);
        // Stores the ratio that was really applied. With a maximum of 3072 in the example above
        // the gain stops there and the ratio becomes 2048 * 10000 / 3072 = 6666.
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
    // The step t is in nanoseconds, the shutter in microseconds. A step of 0 counts as 1 to keep
    // the divisions valid.
    const uint64_t t = std::max<uint32_t>(b->u32HwShutterStep, 1), s = v.u32Shutter;
    uint64_t steps = s * 1000 / t;
    // Whole steps below the sensor's shortest shutter round up instead.
    if ((steps * t + 999) / 1000 < b->u16HwMinShutter) steps = (uint64_t{b->u16HwMinShutter} * 1000 + t - 1) / t;
    // Example: s = 1000 and t = 14815 give 67 steps, or 992605 ns, so q = 993. The step gain is
    // 1024000000 / 992605 = 1031, about 0.7 % more gain for the shorter time.
    const uint64_t q = std::max<uint64_t>((steps * t + 999) / 1000, 1);
    const uint64_t step_gain = s * 1024000 / (t * std::max<uint64_t>(q * 1000 / t, 1));
    uint64_t g = v.u32SensorGain;
    const uint64_t raw = uint64_t{v.u32IspGain} * g / 1024;
    const uint64_t total = (raw * step_gain + 512) / 1024;
    uint64_t isp;
    // Chooses who carries the correction. Here the ISP share is held and the sensor gain is
    // recomputed from the total; in the other branch the sensor gain stays and the ISP gain
    // follows. With u8HdrMode 2 the ISP always follows.
    if (p->u8GainSplit == 1 && p->u8HdrMode != 2) {
        const uint64_t part = std::max<uint64_t>(raw * 1024 / std::max<uint64_t>(g, 1024), 1024);
        isp = part;
        g = (total * 1024 + part / 2) / part;
    } else {
        isp = (total * 1024 + g / 2) / std::max<uint64_t>(g, 1024);
    }
    // Manual mode is left out, so a gain set by hand is not changed by the infrared ratio.
    if (p->stRgbIr.u32Enable && p->u32ExpMode != AE_MODE_MANUAL) isp = AE_AdjustRGBIRIspGain(p, static_cast<uint32_t>(isp));
    const uint64_t min_s = std::max<uint16_t>(b->u16HwMinSensorGain, 1), max_s = b->u32HwMaxSensorGain;
    const bool detect = p->stFlicker.u32DetectEnable != 0;
    const uint64_t g0 = g;
    // Within the maximum, or without one outside detection, only the lower limit applies.
    // Otherwise a known maximum clamps both ways.
    if (!detect && (max_s == 0 || g <= max_s)) {
        g = std::max(g, min_s);
    } else if (max_s) {
        g = std::clamp(g, min_s, std::max(min_s, max_s));
    }
    // A limited sensor gain no longer matches the ISP gain, so the latter is derived again from
    // the total to keep the product.
    if (g != g0) isp = (total * 1024 + g / 2) / std::max<uint64_t>(g, 1024);
    uint64_t shutter = q;
    const uint64_t max_i = b->u32HwMaxIspGain ? b->u32HwMaxIspGain : UINT32_MAX;
    // If the ISP gain leaves its range, the step correction is given up: the gain is split again
    // from raw, without the step gain, and the unrounded shutter s goes with it. Both must change
    // together, or the brightness would be off by the step gain.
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

// ---- The priority splits -------------------------------------------------
// The held component takes its (clamped) target; the EV difference it makes
// goes through the others in a fixed order, each within the range the table
// spans, so that BV = TV + AV - (SSV + DSV) stays.
namespace {

// Range of each APEX component over an exposure table. When ok is false the limits are all zero,
// so callers test it before using them.
struct Span {
    int32_t tv_lo, tv_hi, ssv_lo, ssv_hi, dsv_lo, dsv_hi, av_lo, av_hi;
    bool ok;
};

// Looks at the first and last rows only, which therefore must hold the extremes of the table;
// either may be the larger one. The last row's DSV counts 16384 more, so that ISP gain has room
// beyond the table.
Span span_of(const AeApexExpTbl &t) {
    Span s{};
    const uint32_t n = std::min<uint32_t>(t.u16Rows, AE_LUT_POINTS);
    s.ok = n > 0;
    if (!s.ok) return s;
    const AeApexExpo &f = t.astRow[0], &l = t.astRow[n - 1];
    s.tv_lo = std::min(l.s32TV, f.s32TV);
    s.tv_hi = std::max(l.s32TV, f.s32TV);
    s.ssv_lo = std::min(f.s32SSV, l.s32SSV);
    s.ssv_hi = std::max(f.s32SSV, l.s32SSV);
    s.dsv_lo = std::min(f.s32DSV, l.s32DSV + 16384);
    s.dsv_hi = std::max(f.s32DSV, l.s32DSV + 16384);
    s.av_lo = std::min(f.s32AV, l.s32AV);
    s.av_hi = std::max(f.s32AV, l.s32AV);
    return s;
}

// Moves v by want within [lo, hi]; returns what is left of want.
int32_t absorb(int32_t &v, int32_t want, int32_t lo, int32_t hi) {
    // Example: v = 100, want = 50 and hi = 120 move v to 120 and return 30. A v that starts
    // outside the range is pulled in, and that move is counted too: v = 150 with want = 0 also
    // returns 30.
    const int32_t nv = std::clamp(v + want, lo, std::max(lo, hi));
    const int32_t took = nv - v;
    v = nv;
    return want - took;
}

void set_bv(AeApexExpo &e) { e.s32BV = e.s32TV + e.s32AV - (e.s32SSV + e.s32DSV); }

// Only reports. The part no component could take is dropped, and the set_bv that follows makes BV
// show the exposure really reached.
void dropped(const Span &s, const AeApexExpo &in, const AeApexExpo &out, int32_t manual, int32_t diff) {
    CamOsPrintf("MAV:%u, Max/Min TV:%u,%u, SSV:%u,%u, DSV:%u,%u, AV:%u,%u, AV/TV/SV Input:%u,%u,%u Output:%u,%u,%u\n",
                manual, s.tv_hi, s.tv_lo, s.ssv_hi, s.ssv_lo, s.dsv_hi, s.dsv_lo, s.av_hi, s.av_lo, in.s32AV,
                in.s32TV, in.s32SSV + in.s32DSV, out.s32AV, out.s32TV, out.s32SSV + out.s32DSV);
    CamOsPrintf("[%s] i4AVDiff:%u\n", "pAE_CalApex", diff);
}

// An AV change d (more AV, less light) taken back by TV, then SSV, then DSV.
void absorb_av(const Span &s, AeApexExpo &e, int32_t new_av, int32_t manual) {
    const AeApexExpo in = e;
    const int32_t d = new_av - e.s32AV;
    e.s32AV = new_av;
    // The signs turn here. If AV rises by 3000, TV should fall by 3000; if it can fall by just
    // 2000, absorb returns -1000 and left becomes 1000, the amount SV has to rise. BV then stays
    // the same.
    int32_t left = -absorb(e.s32TV, -d, s.tv_lo, s.tv_hi);
    left = absorb(e.s32SSV, left, s.ssv_lo, s.ssv_hi);
    left = absorb(e.s32DSV, left, s.dsv_lo, s.dsv_hi);
    if (left != 0) dropped(s, in, e, manual, left);
    set_bv(e);
}

// A TV change d (more TV, less light) taken by SV (sensor first, then ISP),
// and by the aperture where SV cannot; beyond the table's SV the first or
// last row's gains.
void absorb_tv(AeInstance *p, const AeApexExpTbl &t, const Span &s, AeApexExpo &e, int32_t want_tv, bool may_av) {
    const uint32_t n = std::min<uint32_t>(t.u16Rows, AE_LUT_POINTS);
    const int32_t sv_lo = s.ssv_lo + s.dsv_lo, sv_hi = s.ssv_hi + s.dsv_hi;
    const int32_t first_bv = t.astRow[0].s32BV, last_bv = t.astRow[n - 1].s32BV;
    // TV + AV stays between (last row BV + largest SV) and (first row BV + smallest SV).
    const int32_t lo = last_bv + sv_lo, hi = first_bv + sv_hi;
    int32_t d = want_tv - e.s32TV;
    // Shortens d so that TV + AV stays in the allowed range; the TV reached may therefore differ
    // from the one wanted.
    d = std::clamp(e.s32TV + e.s32AV + d, std::min(lo, hi), std::max(lo, hi)) - (e.s32TV + e.s32AV);
    const int32_t sv = e.s32SSV + e.s32DSV;
    int32_t av = e.s32AV;
    // The gain cannot follow, so the aperture is asked to. With sv 5000, d 4000 and sv_hi 8000 the
    // excess is 1000, and an AV lower by 1000 (more light) is looked up in the table.
    if (may_av && (sv + d > sv_hi || sv + d < sv_lo)) {
        const int32_t excess = sv + d > sv_hi ? sv + d - sv_hi : sv + d - sv_lo;
        av = p->stOps.pAE_GetTblAV(p, e.s32AV - excess, d > 0 ? 1u : 0u, 0);
    } else if (may_av) {
        av = p->stOps.pAE_GetTblAV(p, e.s32AV, 2, 0);
    }
    e.s32TV += d;
    // SV has to follow both changes to keep BV, and the table's AV may differ from the one asked
    // for. The old AV is needed here, so it is replaced afterwards.
    const int32_t want_sv = sv + d + (av - e.s32AV);
    e.s32AV = av;
    if (want_sv > sv_hi) {
        e.s32SSV = t.astRow[n - 1].s32SSV;
        e.s32DSV = t.astRow[n - 1].s32DSV;
    } else if (want_sv < sv_lo) {
        e.s32SSV = t.astRow[0].s32SSV;
        e.s32DSV = t.astRow[0].s32DSV;
    } else {
        // Sensor gain moves first and ISP gain takes what is left, as in absorb_av.
        int32_t left = absorb(e.s32SSV, want_sv - sv, s.ssv_lo, s.ssv_hi);
        left = absorb(e.s32DSV, left, s.dsv_lo, s.dsv_hi);
        if (left != 0) {
            CamOsPrintf("[%s]MTV: %d, Max/Min SV:%d,%d, AV/TV/SV Input:%d,%d,%d Output:%d,%d,%d\n", "pAE_CalApexTV",
                        want_tv, sv_hi, sv_lo, av, want_tv, want_sv, e.s32AV, e.s32TV, e.s32SSV + e.s32DSV);
            CamOsPrintf("[%s] i4TVDiff:%d\n", "pAE_CalApexTV", left);
        }
    }
    set_bv(e);
}

// Held SSV and DSV; TV takes the SV change, then the aperture.
void absorb_sv(AeInstance *p, const Span &s, AeApexExpo &e, AeApexExpo &manual) {
    // The held gains are corrected in place, so the caller's manual exposure carries the limited
    // values from now on. SSV is clamped first; then the sum is clamped, and DSV is what remains
    // of it.
    manual.s32SSV = std::clamp(manual.s32SSV, s.ssv_lo, s.ssv_hi);
    manual.s32DSV = std::clamp(manual.s32SSV + manual.s32DSV, s.ssv_lo + s.dsv_lo, s.ssv_hi + s.dsv_hi) - manual.s32SSV;
    const int32_t d = (manual.s32SSV + manual.s32DSV) - (e.s32SSV + e.s32DSV);
    e.s32SSV = manual.s32SSV;
    e.s32DSV = manual.s32DSV;
    // More SV (more light) wants more TV.
    const int32_t left = absorb(e.s32TV, d, s.tv_lo, s.tv_hi);
    // TV is at its end, so the rest goes to AV: more gain with no shorter time needs a smaller
    // aperture. The table's AV may not match exactly, and set_bv records the difference.
    if (left != 0) {
        const int32_t av = p->stOps.pAE_GetTblAV(p, e.s32AV + left, 2, 0);
        e.s32AV = std::clamp(av, s.av_lo, s.av_hi);
    }
    set_bv(e);
}

}  // namespace

extern "C" {

// Aperture priority: takes the AV of the manual exposure, limited to the table and then matched to
// one of its apertures. A null e or an empty table gives -1 before anything is changed. The manual
// AV is limited in place.
int32_t pAE_CalApexAV2(AeInstance *p, uint32_t, uint32_t, AeApexExpo *e, AeExpoBlock *) {
    const Span s = span_of(p->stApexTbl);
    if (!e || !s.ok) return -1;
    p->stManual.s32AV = std::clamp(p->stManual.s32AV, s.av_lo, s.av_hi);
    absorb_av(s, *e, p->stOps.pAE_GetTblAV(p, p->stManual.s32AV, 2, 0), p->stManual.s32AV);
    return 0;
}

// Shutter priority: the manual TV is held, the gains make up for it, and the aperture may help
// where they run out.
int32_t pAE_CalApexTV(AeInstance *p, uint32_t, uint32_t, AeApexExpo *e, AeExpoBlock *) {
    const Span s = span_of(p->stApexTbl);
    if (!e || !s.ok) return -1;
    p->stManual.s32TV = std::clamp(p->stManual.s32TV, s.tv_lo, s.tv_hi);
    absorb_tv(p, p->stApexTbl, s, *e, p->stManual.s32TV, true);
    return 0;
}

int32_t pAE_CalApexSV2(AeInstance *p, uint32_t, uint32_t, AeApexExpo *e, AeExpoBlock *) {
    const Span s = span_of(p->stApexTbl);
    if (!e || !s.ok) return -1;
    absorb_sv(p, s, *e, p->stManual);
    return 0;
}

// Automatic: a table whose apertures are not the lens's gets the nearest
// table AV; inside a band where the two rows differ in aperture, the
// aperture of the nearer row is taken and time, then sensor gain, then ISP
// gain make up the difference within the two rows' values.
int32_t pAE_CalApexAuto2(AeInstance *p, uint32_t lower, uint32_t upper, AeApexExpo *e, AeExpoBlock *b) {
    const AeApexExpTbl &t = p->stApexTbl;
    const Span s = span_of(t);
    if (!e || !s.ok) return -1;
    const uint32_t n = std::min<uint32_t>(t.u16Rows, AE_LUT_POINTS);
    // Both row indices are brought into the table, so a band number past the end uses the last
    // row.
    lower = std::min(lower, n - 1);
    upper = std::min(upper, n - 1);
    if (p->stOps.pAE_CheckTblAperture(p)) {
        absorb_av(s, *e, p->stOps.pAE_GetTblAV(p, e->s32AV, 2, 0), e->s32AV);
        return 0;
    }
    const AeApexExpo &u = t.astRow[upper], &l = t.astRow[lower];
    // With equal apertures there is nothing to trade; the result stands and only BV is brought up
    // to date. Neither this return nor the one above writes the raw values of b.
    if (u.s32AV == l.s32AV) {
        set_bv(*e);
        return 0;
    }
    // On a tie the upper row wins. For AV 3500 between rows of 3000 and 4000 that is the row given
    // by upper.
    const AeApexExpo &near = std::abs(e->s32AV - u.s32AV) <= std::abs(e->s32AV - l.s32AV) ? u : l;
    // The difference is taken up within these two rows and not the complete table, so the result
    // stays in the band. DSV gets 8192 more above the rows.
    Span band{};
    band.ok = true;
    band.tv_lo = std::min(u.s32TV, l.s32TV);
    band.tv_hi = std::max(u.s32TV, l.s32TV);
    band.ssv_lo = std::min(u.s32SSV, l.s32SSV);
    band.ssv_hi = std::max(u.s32SSV, l.s32SSV);
    band.dsv_lo = std::min(u.s32DSV, l.s32DSV);
    band.dsv_hi = std::max(u.s32DSV, l.s32DSV) + 8192;
    absorb_av(band, *e, near.s32AV, near.s32AV);
    if (b) AE_ApexToExpoVal(e->s32TV, e->s32SSV, e->s32DSV, e->s32AV, &b->stVal);
    if (p->u16Debug & AE_DBG_EXPO)
        CamOsPrintf("[%s] Band:%d, PredYx10/TargetYx10/CurYx10: %u,%u,%u IntpBV:%d, i4Delta:%d, ResOut:%d,%d,%d,%d\n",
                    "pAE_CalApexAuto2", static_cast<int>(upper), p->u32PredY, p->u32CompTarget, p->u32CurYx10,
                    e->s32BV, near.s32AV - e->s32AV, e->s32TV, e->s32SSV, e->s32DSV, e->s32AV);
    return 0;
}

// Shutter priority for the short exposure, using its own table. The last argument to absorb_tv
// keeps the aperture still, because the long and the short exposure share one lens.
int32_t AE_CalApexTVforHDRShort(AeInstance *p, AeApexExpo *e, AeExpoBlock *) {
    const AeApexExpTbl &t = p->stApexShortTbl;
    const Span s = span_of(t);
    if (!e || !s.ok) return -1;
    p->stManualShort.s32TV = std::clamp(p->stManualShort.s32TV, s.tv_lo, s.tv_hi);
    const AeApexExpo keep = *e;
    absorb_tv(p, t, s, *e, p->stManualShort.s32TV, false);
    // In mode 2 the short exposure runs with the long one's gains, so stNext must already hold
    // them for this frame. The gains found above are discarded, and BV shows what the shutter
    // alone achieves.
    if (p->u8HdrMode == 2) {
        e->s32SSV = p->stNext.s32SSV;
        e->s32DSV = p->stNext.s32DSV;
        e->s32AV = keep.s32AV;
        set_bv(*e);
    }
    return 0;
}

// Gain priority for the short exposure: the gains are fixed first and the shutter takes what they
// leave. It fills the APEX form and the raw values of b; AV is read but not changed.
int32_t AE_CalApexSVforHDRShort(AeInstance *p, AeApexExpo *e, AeExpoBlock *b) {
    const AeApexExpTbl &t = p->stApexShortTbl;
    const AePlainExpTbl &plain = p->stPlainShortTbl;
    const Span s = span_of(t);
    if (!e || !b || !s.ok) return -1;
    AeExpoVal &v = b->stVal;
    // The APEX gains come from stNext and the raw ones from the long block, so the long exposure
    // has to be finished before this call.
    if (p->u8HdrMode == 2) {
        e->s32SSV = p->stNext.s32SSV;
        e->s32DSV = p->stNext.s32DSV;
        v.u32SensorGain = p->stLong.stVal.u32SensorGain;
        v.u32IspGain = p->stLong.stVal.u32IspGain;
    } else {
        AeApexExpo &m = p->stManualShort;
        m.s32SSV = std::clamp(m.s32SSV, s.ssv_lo, s.ssv_hi);
        m.s32DSV = std::clamp(m.s32DSV, s.dsv_lo, s.dsv_hi);
        e->s32SSV = m.s32SSV;
        e->s32DSV = m.s32DSV;
        v.u32SensorGain = AE_SVToGain(e->s32SSV);
        // ISP gain is the total gain divided by the sensor gain: a total of 3072 over a sensor
        // gain of 2048 gives 1536, or 1.5x.
        v.u32IspGain = AE_SVToGain(e->s32SSV + e->s32DSV) * uint64_t{1024} / std::max<uint32_t>(v.u32SensorGain, 1);
    }
    // The time takes the rest.
    const int32_t tv = e->s32BV - e->s32AV + e->s32SSV + e->s32DSV;
    const uint32_t np = std::min<uint32_t>(plain.u16NumPoints, AE_LUT_POINTS);
    // At or beyond the end of the TV range the shutter comes from the table's own end point, the
    // first for the shortest time and the last for the longest. Without points the shutter in b
    // stays.
    if (tv >= s.tv_hi || tv <= s.tv_lo) {
        e->s32TV = std::clamp(tv, s.tv_lo, s.tv_hi);
        if (np) v.u32Shutter = tv >= s.tv_hi ? plain.astPoint[0].u32Shutter : plain.astPoint[np - 1].u32Shutter;
    } else {
        e->s32TV = tv;
        // The shutter follows from the target energy. For an energy of 20480000 with sensor 2048
        // and ISP 1024 it is 20480000 * 1024 / 2097152 = 10000 us. It is then held to the table's
        // longest end point and to at least 1.
        const uint64_t gains = std::max<uint64_t>(uint64_t{v.u32SensorGain} * v.u32IspGain, 1024);
        uint64_t sh = b->u64TargetEnergy * 1024 / gains;
        if (np) sh = std::min<uint64_t>(sh, std::max(plain.astPoint[0].u32Shutter, plain.astPoint[np - 1].u32Shutter));
        v.u32Shutter = static_cast<uint32_t>(std::max<uint64_t>(sh, 1));
    }
    set_bv(*e);
    return 0;
}

}  // extern "C"
