// AE convergence: the damped step toward the target, the next long and
// short exposure, and the linearity check.
#include <algorithm>
#include <cstdlib>

#include "ae_internal.h"
#include "cam_os_wrapper.h"

namespace {

// Moves the exposure toward the luma target in damped steps. A smoothing function turns the luma
// error into a log2 difference and a linear energy ratio, with 1024 meaning no change.
// pAE_CalPvExpo applies the first to BV and the second to the energy, interpolates a table row,
// lets the exposure mode adjust it, then limits and de-bands it. pAE_CalPvExpoShort starts from
// stLong and stNext, so the long exposure must be settled there first. The instance carries the
// state between these steps.
constexpr int64_t kMaxY = 2550;

// The index is clamped to the table, so zero or a negative value reads the first entry and
// anything too large reads the last.
int32_t L(int64_t i) { return static_cast<int32_t>(AeLog2Tbl[std::clamp<int64_t>(i, 0, AE_LOG2_TBL_SIZE - 1)]); }

// Speed ratio at the current Y (at least 10) and the smallest step that
// still reaches the convergence band.
void speed(AeInstance *p, int64_t y, int64_t &r, int64_t &m) {
    r = AE_LutAt(&p->stSpeedCurve, static_cast<int32_t>(y), 0);
    if (r < 11) r = 10;
    // A ratio of 1024 covers the whole distance in one step, so this cap prevents overshooting the
    // target.
    r = std::min<int64_t>(r, 1024);
    p->u32SpeedRatio = static_cast<uint32_t>(r);
    // With r = 256 and a wider threshold of 40, m is 256 * 40 / 1024 = 10. The floor of 1 keeps
    // convergence moving when the product rounds to 0.
    m = std::max<int64_t>(r * std::max(p->u16ThdIn, p->u16ThdOut) / 1024, 1);
}

int64_t step_toward(int64_t d, int64_t r, int64_t m) {
    int64_t step = r * d / 1024;
    // Integer division can round a small step to 0: r = 100 and d = 5 give 500 / 1024 = 0. The
    // step is then raised to m, but not beyond the distance left, and keeps the sign of d.
    if (std::abs(step) < m && d != 0) step = (d > 0 ? 1 : -1) * std::min<int64_t>(std::abs(d), m);
    return step;
}

void convert(const AeApexExpo &e, AeExpoBlock &b) { AE_ApexToExpoVal(e.s32TV, e.s32SSV, e.s32DSV, e.s32AV, &b.stVal); }

// A manual exposure goes out as given, not through the log table's rounding.
void manual_exact(AeExpoBlock &b, const AeManualVal &m) {
    b.stVal.u32Shutter = m.u32Shutter;
    b.stVal.u32SensorGain = m.u32SensorGain;
    b.stVal.u32IspGain = m.u32IspGain;
    b.stVal.u32FNx10 = m.u16FNx10;
}

// More gain lowers BV and a higher TV or AV raises it. BV has to be recomputed whenever one of
// these parts is replaced.
int32_t apex_bv(const AeApexExpo &e) { return e.s32TV + e.s32AV - (e.s32SSV + e.s32DSV); }

// The target BV kept inside the BV range of a table (rows fall in BV).
int32_t clamp_to_table(const AeApexExpTbl &t, int32_t bv) {
    const uint32_t n = std::min<uint32_t>(t.u16Rows, AE_LUT_POINTS);
    // Leaving early for an empty table also keeps n - 1 from wrapping below.
    if (n == 0) return bv;
    return std::clamp(bv, t.astRow[n - 1].s32BV, t.astRow[0].s32BV);
}

}  // namespace

extern "C" {

// With target 1000, Y 500 and r = 512, the step is 250, the predicted Y is 750 and the energy
// ratio is 750 * 1024 / 500 = 1536. The result is the log2 difference between 750 and 500.
int32_t pAE_CalSmoothExpo(AeInstance *p) {
    const int64_t t = std::min<int64_t>(p->u32CompTarget, kMaxY), y = p->u32CurYx10;
    int64_t r, m;
    speed(p, y, r, m);
    const int64_t d = t - y;
    const int64_t step = step_toward(d, r, m);
    p->u32PredY = static_cast<uint32_t>(std::max<int64_t>(y + step, 0));
    // The base is at least 10, which avoids dividing by zero on a black frame. The new value is at
    // least 1, so the ratio rests on a positive luma.
    const int64_t base = std::max<int64_t>(y, 10), nv = std::max<int64_t>(base + step, 1);
    p->u32DeltaEnergyRatio = static_cast<uint32_t>(nv * 1024 / base);
    const int32_t res = L(nv) - L(base);
    if (p->u16Debug & AE_DBG_EXPO)
        CamOsPrintf("[%s] i4NewTarget/Target/CurY:%u, %u, %u, i4RatioDiff:%d (%d), i4Diff:%d, i4Min:%d, i4Ratio:%d \n",
                    "pAE_CalSmoothExpo", static_cast<uint32_t>(nv), static_cast<uint32_t>(t), static_cast<uint32_t>(y),
                    res, static_cast<int>(p->u32DeltaEnergyRatio), static_cast<int>(d), static_cast<int>(m),
                    static_cast<int>(r));
    return res;
}

// While RGB-IR AE is on, the visible target is scaled so that the bright
// blocks stay at the maximum Y with IR.
int32_t pAE_CalSmoothExpoRGBIR(AeInstance *p) {
    AeRgbIr &ir = p->stRgbIr;
    const int64_t t = std::min<int64_t>(p->u32CompTarget, kMaxY), y = p->u32CurYx10;
    const int64_t bright = std::max<int64_t>(p->u16BrightBlkY, 1), min_ratio = ir.u16MinCompRatio;
    // The ratio is in 1/10000. With a maximum of 200, bright blocks at 250, Y 800 and target 1000,
    // it is 8000 * 800 / 1000 = 6400, so the visible target becomes 640. The lower bound must not
    // exceed 10000.
    int64_t ratio = std::clamp<int64_t>(int64_t{ir.u16MaxYWithIR} * 10000 / bright * std::max<int64_t>(y, 1) /
                                            std::max<int64_t>(t, 1),
                                        min_ratio, 10000);
    ir.u16Ratio = static_cast<uint16_t>(ratio);
    const int64_t target = t * ratio / 10000;
    int64_t r, m;
    speed(p, y, r, m);
    const int64_t step = step_toward(target - y, r, m);
    const int64_t pred = std::max<int64_t>(y + step, 1);
    p->u32PredY = static_cast<uint32_t>(pred);
    // The ratio is rescaled to the luma this step really reaches. Continuing the example with r =
    // 512, Y moves from 800 to 720, giving 6400 * 720 / 640 = 7200.
    ratio = std::max<int64_t>(std::clamp<int64_t>(ratio * pred / std::max<int64_t>(target, 1), 1, 10000), min_ratio);
    ir.u16Ratio = static_cast<uint16_t>(ratio);
    const int64_t base = std::max<int64_t>(y, 10);
    p->u32DeltaEnergyRatio = static_cast<uint32_t>(std::max<int64_t>(base + step, 1) * 1024 / base);
    return L(pred) - L(std::max<int64_t>(y, 1));
}

int32_t pAE_CalPvExpo(AeInstance *p, const AeApexExpo *cur, AeApexExpo *next) {
    const AeOpsTable &ops = p->stOps;
    // The RGB-IR variant is called directly, so replacing the pAE_CalSmoothExpo slot has no effect
    // while RGB-IR is enabled.
    int32_t delta = p->stRgbIr.u32Enable ? pAE_CalSmoothExpoRGBIR(p) : ops.pAE_CalSmoothExpo(p);
    p->s32SmoothDeltaEv = delta;
    // When nothing changes, the old exposure is copied and stPrev, stLong and the limits are left
    // alone. u32ForceUpdate makes the whole path run anyway.
    if ((delta == 0 || p->u32DeltaEnergyRatio == 1024) && !p->u32ForceUpdate) {
        *next = *cur;
        return 0;
    }
    if (p->stFlicker.u32DetectEnable == 1) {
        // The exposure stays still while flicker is measured.
        delta = 0;
        // The ratio is reset along with delta, because one drives the energy and the other BV, and
        // the two must describe the same change.
        p->u32DeltaEnergyRatio = 1024;
    }
    p->stPrev = *cur;
    AeExpoBlock &blk = p->stLong;
    // Splitting the energy into quotient and remainder keeps the product small without losing the
    // low bits: 2050 at ratio 1536 gives 2 * 1536 + 2 * 1536 / 1024 = 3075.
    blk.u64TargetEnergy = blk.u64InForceEnergy / 1024 * p->u32DeltaEnergyRatio +
                          blk.u64InForceEnergy % 1024 * p->u32DeltaEnergyRatio / 1024;
    // A positive delta asks for a brighter picture, which means a lower BV, hence the subtraction.
    const int32_t target_bv = clamp_to_table(p->stApexTbl, cur->s32BV - delta);
    ops.pAE_CalIntpApex(p, target_bv, blk.u64TargetEnergy, &p->stIdx, next);
    const uint32_t lo = p->stIdx.u8Lower, up = p->stIdx.u8Upper;
    switch (p->u32ExpMode) {
    case AE_MODE_AUTO:
        ops.pAE_CalApexAuto2(p, lo, up, next, &blk);
        if (ops.pAE_CheckTblAperture(p)) convert(*next, blk);
        break;
    case AE_MODE_AV: ops.pAE_CalApexAV2(p, lo, up, next, &blk); convert(*next, blk); break;
    case AE_MODE_SV: ops.pAE_CalApexSV2(p, lo, up, next, &blk); convert(*next, blk); break;
    case AE_MODE_TV: ops.pAE_CalApexTV(p, lo, up, next, &blk); convert(*next, blk); break;
    // Any other mode counts as manual: the interpolated row is discarded and BV is rebuilt from
    // the manual parts.
    default:
        *next = p->stManual;
        next->s32BV = apex_bv(*next);
        manual_exact(blk, p->stManualVal);
        break;
    }
    // The limits come before de-banding, so de-banding works on an exposure already brought into
    // range.
    ops.pAE_LimitMinMax(p, next, &blk);
    ops.pAE_DoDeBanding(p, next, &blk);
    if (p->u16Debug & AE_DBG_EXPO) {
        CamOsPrintf("[%s] i4TargetBV = %d, i4BVxBASE = %d, i4SmoothedDeltaEv = %d, i4EVCompValue = %d, "
                    "u4DeltaEnergyRatio = %u\n",
                    "pAE_CalPvExpo", target_bv, cur->s32BV, delta, p->s32EvCompValue, p->u32DeltaEnergyRatio);
        CamOsPrintf("[%s] i4TargetBV = %d, u8TargetTotalEnergy = %llu\n", "pAE_CalPvExpo", target_bv,
                    static_cast<unsigned long long>(blk.u64TargetEnergy));
        CamOsPrintf("[%s] NextExpo  i4TVxBASE: %d, i4SSVxBASE: %d, i4DSVxBASE: %d, i4AVxBASE:%d, i4BVxBASE:%d \n",
                    "pAE_CalPvExpo", next->s32TV, next->s32SSV, next->s32DSV, next->s32AV, next->s32BV);
        CamOsPrintf("[%s] NextExpo  u4SensorUSec: %u, u4SensorGain: %u, u4ISPGain: %u, u2Fnx10:%u \n", "pAE_CalPvExpo",
                    blk.stVal.u32Shutter, blk.stVal.u32SensorGain, blk.stVal.u32IspGain, blk.stVal.u32FNx10);
    }
    return 0;
}

int32_t pAE_CalPvExpoShort(AeInstance *p, AeApexExpo *next_short) {
    const AeOpsTable &ops = p->stOps;
    const AeExpoVal &lv = p->stLong.stVal;
    AeExpoBlock &blk = p->stShort;
    const int64_t total = int64_t{lv.u32SensorGain} * lv.u32IspGain / 1024;
    const int64_t qr = AE_LutAt(&p->stHdrRatio, static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX)), 1024);
    // The ratio has 1024 as one, so 4096 gives 4. The result is held to 0 through 1023 before it
    // is used as an index.
    const int64_t q = qr < -1023 ? 0 : (qr >= 1048576 ? 1023 : qr / 1024);
    const int32_t bv = p->stNext.s32BV + L(q);
    // The ratio is at least 1 here, so the division is defined. An energy of 1000000 at ratio 4096
    // becomes 244 * 1024 = 249856, about a quarter.
    blk.u64TargetEnergy = static_cast<uint64_t>(p->stLong.u64TargetEnergy / static_cast<uint64_t>(std::max<int64_t>(qr, 1)) * 1024);
    ops.pAE_CalIntpApexShort(p, bv, blk.u64TargetEnergy, &p->stIdxShort, next_short);
    switch (p->u32ExpMode) {
    case AE_MODE_AUTO:
    case AE_MODE_AV:
        next_short->s32BV = apex_bv(*next_short);
        if (p->u8HdrMode == 2) AE_CalApexSVforHDRShort(p, next_short, &blk);
        break;
    case AE_MODE_SV:
        AE_CalApexSVforHDRShort(p, next_short, &blk);
        convert(*next_short, blk);
        break;
    case AE_MODE_TV:
        AE_CalApexTVforHDRShort(p, next_short, &blk);
        convert(*next_short, blk);
        break;
    default:
        *next_short = p->stManualShort;
        // In HDR mode 2 the short exposure takes the long one's gains. They must be in place
        // before BV is computed, and the exact manual values are skipped below because they would
        // overwrite them.
        if (p->u8HdrMode == 2) {
            next_short->s32SSV = p->stNext.s32SSV;
            next_short->s32DSV = p->stNext.s32DSV;
        }
        next_short->s32BV = apex_bv(*next_short);
        convert(*next_short, blk);
        if (p->u8HdrMode != 2) manual_exact(blk, p->stManualShortVal);
        break;
    }
    ops.pAE_LimitMinMax(p, next_short, &blk);
    // While flicker detection is on, the short exposure keeps its limited value and is not
    // de-banded.
    if (p->stFlicker.u32DetectEnable == 0) ops.pAE_DoDeBanding(p, next_short, &blk);
    return 0;
}

uint32_t pAE_CheckLinearity(AeInstance *p, const AeApexExpo *prev, const AeApexExpo *cur, uint32_t prev_y,
                            uint32_t cur_y) {
    // A fall in BV means more exposure, so previous minus current is positive when the picture
    // should brighten. Both are rebuilt from their parts, not read from s32BV.
    const int64_t d_ev = int64_t{apex_bv(*prev)} - apex_bv(*cur);
    const int64_t d_y = int64_t{L(cur_y)} - L(prev_y);
    // The result is the gap between the luma change and the exposure change in log2 units: 900
    // against 1000 gives 100, and 0 means the luma followed exactly.
    const uint32_t res = static_cast<uint32_t>(std::abs(d_y - d_ev));
    if (res != 0 && (p->u16Debug & AE_DBG_EXPO))
        CamOsPrintf("[%s] %u, Non-linear (PreBV/CurBV):%d,%d, (u4PreY/u4PredY/u4CurY)/(SmoothEV/i4DeltaEV/i4YDeltaEV): "
                    "(%u,%u,%u), (%d,%d,%d)\n",
                    "pAE_CheckLinearity", res, prev->s32BV, cur->s32BV, prev_y, p->u32PredY, cur_y,
                    p->s32SmoothDeltaEv, static_cast<int>(d_ev), static_cast<int>(d_y));
    return res;
}

}  // extern "C"
