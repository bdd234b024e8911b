// AE scene target: histogram percentile queries, the scene's dynamic range,
// the bright-tone, dark-tone and tone-balance strategies, and the
// histogram strategy of the extended parameters.
#include <algorithm>

#include "ae_internal.h"
#include "cam_os_wrapper.h"
#include "isp_intp.h"

namespace {

// Turns a luma histogram and block luma into an exposure target, working in tenths of a luma level
// (Yx10) and, for dark values, fortieths (Yx40). pAE_GetSceneTarget measures the dynamic range
// first, because the bright targets are looked up by it, then runs one strategy or keeps the base
// target. The strategies share one idea: scale the current luma by wanted over measured luma, then
// clamp to bounds around the base target. pAE_GetFinalTarget is a separate route with its own
// parameters that writes u32Target itself. Intermediate results stay in stWork, and the dark-zone
// result there carries over between calls.
constexpr int64_t kMaxY = 2550;
// Answer of a query that keeps no pixels, so callers get a mid-range luma rather than zero.
constexpr uint32_t kEmptyY = 470;

// Builds a percentile query (mode 0, from the zeroed struct) and runs it through the ops table, so
// a replaced pAE_CalHistogram takes effect here too. An exclude of 0 turns the exclusion off;
// otherwise that share is dropped from the same end the walk starts at.
AeHistQuery percentile_query(AeInstance *p, uint32_t dark_end, uint32_t per_mille, uint32_t exclude = 0) {
    AeHistQuery q{};
    q.u32Direction = dark_end;
    q.u32PerMille = per_mille;
    q.u32Exclude = exclude != 0;
    q.u32ExcludePerMille = exclude;
    q.u32YRange = 256;
    q.u32Bins = AE_HIST_BINS;
    q.u32Total = p->u32HistTotal;
    q.pu32Hist = p->au32Hist;
    p->stOps.pAE_CalHistogram(p, &q);
    return q;
}

uint32_t pct_at(const AeIntpLut &c, int32_t x) {
    return static_cast<uint32_t>(std::clamp<int32_t>(AE_LutAt(&c, x, 0), 0, 1000));
}

// A percentile moved toward 1 % by a sensitivity, a target toward the base
// target by a strength (0..1024 each).
uint32_t toward(int32_t v, int32_t to, uint32_t by) {
    // The weight is capped at 1024 so the result cannot pass the destination, and a negative
    // result becomes 0 before the unsigned cast.
    return static_cast<uint32_t>(std::max(Intp_Linear(0, 1024, v, to, static_cast<int32_t>(std::min<uint32_t>(by, 1024))), 0));
}

// Shifts the values of a copy, so the configured curve is untouched and repeated calls do not
// accumulate. The loop is also limited by AE_LUT_POINTS, in case the point count exceeds the
// array.
AeIntpLut moved(const AeIntpLut &c, int32_t to, uint32_t by) {
    AeIntpLut m = c;
    for (int i = 0; i < std::min<int>(m.u16NumPoints, AE_LUT_POINTS); ++i) m.s32Value[i] = static_cast<int32_t>(toward(m.s32Value[i], to, by));
    return m;
}

// Rounded cur_y * target / measured, with scale making up for a measured value in finer units (4
// for Yx40). For cur_y 500, target 400 and measured 800 it gives (200000 + 400) / 800 = 250. A
// measured value below 1 counts as 1, which avoids a division by zero.
uint32_t ratio_target(int64_t cur_y, int64_t target, int64_t measured, int64_t scale = 1) {
    const int64_t d = std::max<int64_t>(measured, 1);
    return static_cast<uint32_t>(std::clamp<int64_t>((cur_y * target * scale + d / 2) / d, 0, UINT32_MAX));
}

// The strategy's bounds around the base target.
void bounds(AeInstance *p, uint32_t &lower, uint32_t &upper) {
    const int64_t base = p->u32BaseTarget;
    upper = static_cast<uint32_t>(std::min<int64_t>(base + AE_LutAt(&p->stStgy.stUpperOffset, p->s32BV, 0), kMaxY));
    lower = static_cast<uint32_t>(std::max<int64_t>(base - AE_LutAt(&p->stStgy.stLowerOffset, p->s32BV, 0), 10));
    // std::clamp needs lower <= upper. With base 2600 and zero offsets, upper is capped to 2550
    // while lower is 2600, so lower drops to 2550.
    if (lower > upper) lower = upper;
    p->stWork.u32Upper = upper;
    p->stWork.u32Lower = lower;
}

}  // namespace

extern "C" {

// Averages the luma of a share of the pixels taken from one end (mode 0) or of a luma range (other
// modes). Zero bins or zero Y range select the defaults, and a null histogram selects the
// instance's own. The result is the mean over the kept pixels, not the luma at the percentile
// boundary.
int32_t pAE_CalHistogram(AeInstance *p, AeHistQuery *q) {
    if (!q) return -1;
    const uint32_t *h = q->pu32Hist ? q->pu32Hist : p->au32Hist;
    const uint32_t bins = q->u32Bins ? std::min<uint32_t>(q->u32Bins, AE_HIST_BINS) : AE_HIST_BINS;
    const uint64_t unit = 10ull * (q->u32YRange ? q->u32YRange : 256) / bins;  // Yx10 per bin
    const bool bright = q->u32Direction == 0;
    // A bin counts as its upper edge when walking from the bright end and as its lower edge from
    // the dark end. With 20 Yx10 per bin, bin 5 is 120 or 100.
    const auto edge = [&](uint32_t i) -> uint64_t { return bright ? i + 1 : i; };
    const uint64_t total = q->u32Total;
    uint64_t counted = 0, idx = 0, ex_idx = 0, excluded = 0, stop = 0;
    q->u32PeakCount = 0;
    q->u32PeakYx10 = 0;
    if (q->u32Mode == 0) {
        const uint64_t target = (total * q->u32PerMille + 500) / 1000;
        const uint64_t xv = (total * q->u32ExcludePerMille + 500) / 1000;
        // An exclusion larger than the requested share is ignored as a whole, which also keeps
        // counted - excluded from going negative.
        const uint64_t ex = q->u32Exclude && xv <= target ? xv : 0;
        for (uint32_t k = 0; k < bins && counted < target; ++k) {
            const uint32_t i = bright ? bins - 1 - k : k;
            // The strict comparison keeps, among equal bins, the one nearest the starting end. The
            // peak uses the full bin count even when only part of the bin is taken below.
            if (h[i] > q->u32PeakCount) {
                q->u32PeakCount = h[i];
                q->u32PeakYx10 = static_cast<uint32_t>(unit * edge(i));
            }
            // The last bin is taken only in part, so exactly the target count is averaged. From
            // the dark end with target 100, 20 Yx10 per bin, 60 pixels in bin 0 and 80 in bin 1,
            // it takes 60 and 40. Then idx is 40, Yx40 is (3200 + 50) / 100 = 32 and Yx10 is 8.
            const uint64_t take = counted + h[i] < target ? h[i] : target - counted;
            const uint64_t drop = std::min(take, ex - excluded);
            excluded += drop;
            ex_idx += drop * edge(i);
            idx += take * edge(i);
            counted += take;
            stop = i;
        }
    } else {
        // Range ends round to the nearest bin, are capped to the last one, and are both inclusive:
        // at 20 per bin, 30 to 100 covers bins 2 to 5. A low end above the high end matches
        // nothing and gives the empty answer.
        const uint32_t lo = static_cast<uint32_t>(std::min<uint64_t>((q->u32RangeLowYx10 + unit / 2) / unit, bins - 1));
        const uint32_t hi = static_cast<uint32_t>(std::min<uint64_t>((q->u32RangeHighYx10 + unit / 2) / unit, bins - 1));
        for (uint32_t k = 0; k < bins; ++k) {
            const uint32_t i = bright ? bins - 1 - k : k;
            if (i < lo || i > hi) continue;
            if (h[i] > q->u32PeakCount) {
                q->u32PeakCount = h[i];
                q->u32PeakYx10 = static_cast<uint32_t>(unit * edge(i));
            }
            idx += uint64_t{h[i]} * edge(i);
            counted += h[i];
            stop = i;
        }
        q->u32CoveredPerMille = total ? static_cast<uint32_t>((counted * 1000 + total / 2) / total) : 0;
    }
    const uint64_t n = counted - excluded;
    // The stop position uses the index of the last bin visited, not its edge, so for bright
    // queries it lies one bin below the edge used in the average.
    q->u32StopYx10 = static_cast<uint32_t>(unit * stop);
    if (n == 0) {
        q->u32ResultYx40 = kEmptyY * 4;
        q->u32ResultYx10 = kEmptyY;
        return 0;
    }
    q->u32ResultYx40 = static_cast<uint32_t>((unit * (idx - ex_idx) * 4 + n / 2) / n);
    q->u32ResultYx10 = (q->u32ResultYx40 + 2) / 4;
    return 0;
}

// Blends block and histogram luma by weights out of 1024 at each end, then stores bright over dark
// with 14 fraction bits: 2000 over 100 gives 20 * 16384 = 327680.
int32_t pAE_GetSceneDynamicRange(AeInstance *p) {
    AeStrategy &s = p->stStgy;
    AeTargetWork &w = p->stWork;
    const int64_t wb = std::min<uint32_t>(s.u32DrBrightWeight, 1024), wd = std::min<uint32_t>(s.u32DrDarkWeight, 1024);
    w.u32DrBrightPcent = pct_at(s.stDrBrightPcent, p->s32BV);
    const int64_t hb = percentile_query(p, 0, w.u32DrBrightPcent).u32ResultYx10;
    // The block query takes 1 for bright and 0 for dark, the reverse of the histogram direction.
    w.u32DrBrightBlkY = p->stOps.pAE_GetBlockPcentY(p, 0, 1, w.u32DrBrightPcent);
    w.u32DrBrightY = static_cast<uint32_t>((wb * w.u32DrBrightBlkY + (1024 - wb) * hb + 512) / 1024);
    w.u32DrDarkPcent = pct_at(s.stDrDarkPcent, p->s32BV);
    const int64_t hd = percentile_query(p, 1, w.u32DrDarkPcent).u32ResultYx10;
    w.u32DrDarkBlkY = p->stOps.pAE_GetBlockPcentY(p, 0, 0, w.u32DrDarkPcent);
    // At least 1, since it is the divisor of the dynamic range.
    w.u32DrDarkY = std::max<uint32_t>(static_cast<uint32_t>((wd * w.u32DrDarkBlkY + (1024 - wd) * hd + 512) / 1024), 1);
    w.u32DynamicRange = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{w.u32DrBrightY} * 16384 / w.u32DrDarkY, UINT32_MAX));
    if ((p->u16Debug & AE_DBG_TARGET) && p->u32FrameCount > 0)
        CamOsPrintf("[%24s] u4BrightWghtY:%u, u4DarkWghtY:%u\n", "pAE_GetSceneDynamicRange", w.u32DrBrightY, w.u32DrDarkY);
    return 0;
}

// Returns the base target pulled by one strategy, then bounded. Bright tone can only lower it and
// dark tone can only raise it; a strategy target on the other side of base is ignored.
uint32_t pAE_GetStrategyBTDT(AeInstance *p) {
    AeStrategy &s = p->stStgy;
    AeTargetWork &w = p->stWork;
    const int64_t base = p->u32BaseTarget, cur = p->u32CurYx10;
    const int64_t wt = std::min<uint32_t>(s.u32Weight, 1024);
    int64_t res = base;
    if (s.u32Type == AE_STRATEGY_BRIGHTTONE) {
        w.u32StgyPcent = toward(static_cast<int32_t>(pct_at(s.stBtPcent, p->s32BV)), 10, s.u32BtSensitivity);
        w.u32StgyTargetY = toward(AE_LutAt(&s.stBtTarget, static_cast<int32_t>(w.u32DynamicRange), 0),
                                  static_cast<int32_t>(base), s.u32BtStrength);
        w.u32StgyHistY = percentile_query(p, 0, w.u32StgyPcent).u32ResultYx10;
        w.u32StgyTarget = ratio_target(w.u32StgyTargetY, cur, w.u32StgyHistY);
        // With strategy target 375, base 470 and weight 512 the result is 422, halfway and
        // truncated.
        if (w.u32StgyTarget < base) res = (wt * w.u32StgyTarget + (1024 - wt) * base) / 1024;
    } else if (s.u32Type == AE_STRATEGY_DARKTONE) {
        w.u32StgyPcent = toward(static_cast<int32_t>(pct_at(s.stDtPcent, p->s32BV)), 10, s.u32DtSensitivity);
        w.u32StgyTargetY = toward(AE_LutAt(&s.stDtTarget, p->s32BV, 0), static_cast<int32_t>(base), s.u32DtStrength);
        const AeHistQuery q = percentile_query(p, 1, w.u32StgyPcent);
        w.u32StgyHistY = q.u32ResultYx10;
        // Dark luma is small, so the finer Yx40 value is the divisor and scale 4 restores the
        // unit.
        w.u32StgyTarget = ratio_target(cur, w.u32StgyTargetY, q.u32ResultYx40, 4);
        if (w.u32StgyTarget > base) res = (wt * w.u32StgyTarget + (1024 - wt) * base) / 1024;
    }
    uint32_t lower, upper;
    bounds(p, lower, upper);
    res = std::clamp<int64_t>(res, lower, upper);
    if ((p->u16Debug & AE_DBG_TARGET) && p->u32FrameCount > 0)
        CamOsPrintf("[%s] Wght:%u, u4Targetx10:%u, i4OffsetUpper:%d, i4OffsetLower:%d, Max/Min:%u/%u, Final:%u\n",
                    "pAE_GetStrategyBTDT", static_cast<uint32_t>(wt), w.u32StgyTarget,
                    AE_LutAt(&s.stUpperOffset, p->s32BV, 0), AE_LutAt(&s.stLowerOffset, p->s32BV, 0), upper, lower,
                    static_cast<uint32_t>(res));
    return static_cast<uint32_t>(res);
}

// Works out bright, mid and dark candidates plus a ceiling, and merges them into u32TbTarget.
// Needs u32DynamicRange to be current.
int32_t pAE_GetToneBalanceTarget(AeInstance *p) {
    AeStrategy &s = p->stStgy;
    AeTargetWork &w = p->stWork;
    const int32_t bv = p->s32BV, base = static_cast<int32_t>(p->u32BaseTarget);
    const int64_t cur = p->u32CurYx10;
    const uint32_t sens = s.u32TbSensitivity, str = s.u32TbStrength;
    // Bright zone.
    const AeIntpLut bp = moved(s.stTbBrightPcent, 10, sens), bt = moved(s.stTbBrightTarget, base, str);
    const uint32_t pb = pct_at(bp, bv);
    const int64_t hb = percentile_query(p, 0, pb).u32ResultYx10;
    const int64_t blkb = p->stOps.pAE_GetBlockPcentY(p, 0, 1, pb);
    const int64_t wb = std::clamp<int32_t>(AE_LutAt(&s.stTbBrightWeight, bv, 0), 0, 1024);
    const int64_t wyb = std::max<int64_t>((hb * (1024 - wb) + blkb * wb + 512) / 1024, 1);
    w.u32TbBrightFinal = ratio_target(cur, AE_LutAt(&bt, static_cast<int32_t>(w.u32DynamicRange), base), wyb);
    w.u32TbBvProb = static_cast<uint32_t>(std::max(AE_LutAt(&s.stTbBrightProb, bv, 0), 0));
    // Mid zone.
    const AeIntpLut mp = moved(s.stTbMidPcent, 10, sens), mt = moved(s.stTbMidTarget, base, str);
    const uint32_t pm = pct_at(mp, bv);
    // Drops the brightest (1000 - pm) / 2 per mille to measure the middle. With pm 600, 200 are
    // dropped and the next 400 averaged; with pm 300, the 350 exceeds the share, so nothing is
    // dropped.
    const int64_t hm = percentile_query(p, 0, pm, (1000 - pm) / 2).u32ResultYx10;
    w.u32TbMidFinal = ratio_target(cur, AE_LutAt(&mt, bv, base), std::max<int64_t>(hm, 1));
    // Dark zone.
    const AeIntpLut dp = moved(s.stTbDarkPcent, 10, sens), dt = moved(s.stTbDarkTarget, base, str);
    const uint32_t pd = pct_at(dp, bv);
    const int64_t dark_tgt = AE_LutAt(&dt, bv, base);
    const int64_t blkd = p->stOps.pAE_GetBlockPcentY(p, 0, 0, pd);
    const int64_t h40 = percentile_query(p, 1, pd).u32ResultYx40;
    const int64_t wd = std::min<uint32_t>(s.u32TbDarkWeight, 1024);
    // The block luma is multiplied by 4 to match the Yx40 histogram value before blending.
    const int64_t wyd = std::max<int64_t>((blkd * wd * 4 + h40 * (1024 - wd) + 512) / 1024, 1);
    const int64_t cand = std::min<int64_t>(ratio_target(cur, dark_tgt, wyd, 4), kMaxY);
    // Smooths over calls, three parts old to one part new: 400 with a candidate of 800 gives 2002
    // / 4 = 500. Each call advances the filter, so an extra call per frame would speed it up.
    w.u32TbDarkFinal = static_cast<uint32_t>((3 * int64_t{w.u32TbDarkFinal} + 2 + cand) / 4);
    // Mid/dark ceiling.
    const int64_t hc = percentile_query(p, 0, pct_at(s.stTbCeilPcent, bv)).u32ResultYx10;
    const int64_t ceil_tgt = AE_LutAt(&s.stTbCeilTarget, bv, base);
    // A measured luma of 0 falls back to the base target instead of dividing by it.
    const int64_t ceiling = hc ? (cur * ceil_tgt + hc / 2) / hc : base;
    w.u32TbCeiling = static_cast<uint32_t>(std::clamp<int64_t>(ceiling, 100, 2000));
    // The order decides precedence: the ceiling limits the dark and mid candidates, but the bright
    // one is applied after it and may exceed it. Candidates 500 and 620, a dark target of 300,
    // ceiling 600 and bright 650 give 620, 600, then 650.
    int64_t t = std::max<int64_t>({w.u32TbDarkFinal, w.u32TbMidFinal, dark_tgt});
    t = std::min<int64_t>(t, w.u32TbCeiling);
    t = std::max<int64_t>(t, w.u32TbBrightFinal);
    uint32_t lower, upper;
    bounds(p, lower, upper);
    w.u32TbTarget = static_cast<uint32_t>(std::clamp<int64_t>(t, lower, upper));
    if ((p->u16Debug & AE_DBG_TARGET) && p->u32FrameCount > 0)
        CamOsPrintf("[%24s] Offset Upper/Lower:%4d/%4d, Max/Min:%4u/%4u \n", "pAE_GetToneBalanceTarget",
                    AE_LutAt(&s.stUpperOffset, bv, 0), AE_LutAt(&s.stLowerOffset, bv, 0), upper, lower);
    return 0;
}

// Bright-tone and dark-tone types take precedence over tone balance. When neither applies, the
// base target is returned without bounds, and the bounds in stWork keep their earlier values.
uint32_t pAE_GetSceneTarget(AeInstance *p) {
    uint32_t t = p->u32BaseTarget;
    p->stOps.pAE_GetSceneDynamicRange(p);
    if (p->stStgy.u32Type == AE_STRATEGY_BRIGHTTONE || p->stStgy.u32Type == AE_STRATEGY_DARKTONE) {
        t = p->stOps.pAE_GetStrategyBTDT(p);
    } else if (p->stStgy.u8ToneBalance == 1) {
        p->stOps.pAE_GetToneBalanceTarget(p);
        t = p->stWork.u32TbTarget;
    }
    p->stWork.u32SceneTarget = t;
    if ((p->u16Debug & AE_DBG_TARGET) && p->u32FrameCount > 0) {
        static const char *const kModes[] = {"AUTO", "AV", "SV", "TV", "MANUAL"};
        static const char *const kStgy[] = {"BRIGHTTONE", "DARKTONE", "AUTO"};
        CamOsPrintf("================s=================================================================================\n");
        CamOsPrintf("[%24s] AEMode:%6s, Scene:%d, Stgy:%10s, AvgYx10/CurYx10/SceneTargetx10/Lnty, %4u,%4u,%4u,%4u\n",
                    "pAE_GetSceneTarget", kModes[std::min<uint32_t>(p->u32ExpMode, 4)], 0,
                    kStgy[std::min<uint32_t>(p->stStgy.u32Type, 2)], p->u32AvgYx10, p->u32CurYx10, t, p->u32Linearity);
        CamOsPrintf("================e=================================================================================\n");
        CamOsPrintf("[%24s] --e-- %u\n\n", "pAE_GetSceneTarget", t);
    }
    return t;
}

int32_t pAE_CalHistBTDT(AeInstance *p) {
    AeStrategyEx &x = p->stStgyEx;
    const AeHistQuery b = percentile_query(p, 0, pct_at(x.stBtPcent, p->s32BV));
    const AeHistQuery d = percentile_query(p, 1, pct_at(x.stDtPcent, p->s32BV));
    x.u16BtY = static_cast<uint16_t>(b.u32ResultYx10);
    // Turns the Yx10 stop into an index of bins two luma levels wide: 2300 becomes 115.
    x.u8BtBin = static_cast<uint8_t>(b.u32StopYx10 / 20);
    x.u16DtY = static_cast<uint16_t>(d.u32ResultYx10);
    x.u8DtBin = static_cast<uint8_t>(d.u32StopYx10 / 20);
    return 0;
}

// Shares of the histogram above the bright and below the dark threshold,
// per mille of the histogram's own total (32-bit sums).
int32_t pAE_CalBTDTCntPcnt(AeInstance *p) {
    AeStrategyEx &x = p->stStgyEx;
    const uint32_t bt_thd = static_cast<uint32_t>(std::clamp(AE_LutAt(&x.stBtThdY, p->s32BV, 255), 0, 255));
    const uint32_t dt_thd = static_cast<uint32_t>(std::clamp(AE_LutAt(&x.stDtThdY, p->s32BV, 0), 0, 255));
    const uint64_t total = p->u32HistTotal;
    uint64_t bright = 0, dark = 0;
    // Thresholds are 8-bit luma and bins two levels wide, so 200 starts at bin 100. The
    // threshold's own bin counts on both the bright and the dark side.
    for (uint32_t b = bt_thd / 2; b < AE_HIST_BINS; ++b) bright += p->au32Hist[b];
    for (uint32_t b = 0; b <= std::min<uint32_t>(dt_thd / 2, AE_HIST_BINS - 1); ++b) dark += p->au32Hist[b];
    x.u32BtCntPerMille = total ? static_cast<uint32_t>(bright * 1000 / total) : 0;
    x.u32DtCntPerMille = total ? static_cast<uint32_t>(dark * 1000 / total) : 0;
    if (p->u16Debug & AE_DBG_HISTSTGY)
        CamOsPrintf("[BTThdY, BTCntPcntx10, DTThdY, DTCntPcntx10] = [%lu, %lu, %lu, %lu]\n",
                    static_cast<unsigned long>(bt_thd), static_cast<unsigned long>(x.u32BtCntPerMille),
                    static_cast<unsigned long>(dt_thd), static_cast<unsigned long>(x.u32DtCntPerMille));
    return 0;
}

// Derives a bright and a dark target, lets the priority choose between them, and writes the
// bounded choice to u32Target.
int32_t pAE_GetFinalTarget(AeInstance *p) {
    AeStrategyEx &x = p->stStgyEx;
    const int32_t bv = p->s32BV;
    const int64_t base = p->u32BaseTarget, cur = p->u32CurYx10;
    const int64_t bt_thd = AE_LutAt(&x.stBtThdY, bv, 255), dt_thd = AE_LutAt(&x.stDtThdY, bv, 0);
    const int64_t bt_tgt = AE_LutAt(&x.stBtTarget, bv, base), dt_tgt = AE_LutAt(&x.stDtTarget, bv, base);
    const int64_t upper = std::min<int64_t>(base + AE_LutAt(&x.stUpperOffset, bv, 0), kMaxY);
    const int64_t lower = std::min(std::max<int64_t>(base - AE_LutAt(&x.stLowerOffset, bv, 0), 10), upper);
    // Must run before the ratios below, which read u16BtY and u16DtY when the source is 1.
    // Otherwise the thresholds, times 10 to reach Yx10, serve as the measured luma.
    p->stOps.pAE_CalHistBTDT(p);
    p->stOps.pAE_CalBTDTCntPcnt(p);
    const bool from_y = x.u32TargetSource == 1;
    const int64_t bt = ratio_target(cur, bt_tgt, from_y ? x.u16BtY : bt_thd * 10);
    const int64_t dt = ratio_target(cur, dt_tgt, from_y ? x.u16DtY : dt_thd * 10);
    int64_t res;
    if (x.u32Priority == 1) {
        res = dt;
        // Dark has priority, but when it would go below base and the bright target allows more,
        // the smaller of bright and base wins. With base 470 and dark 300, bright 400 gives 400
        // and bright 600 gives 470.
        if (dt < base && dt <= bt) res = bt <= base ? bt : base;
    } else {
        res = bt;
        // The mirror case: a bright target above base is cut back to the larger of dark and base.
        // With base 470 and bright 700, dark 500 gives 500 and dark 400 gives 470.
        if (bt > base && dt <= bt) res = dt > base ? dt : base;
    }
    x.u32BtTarget = static_cast<uint32_t>(bt);
    x.u32DtTarget = static_cast<uint32_t>(dt);
    p->stWork.u32Upper = static_cast<uint32_t>(upper);
    p->stWork.u32Lower = static_cast<uint32_t>(lower);
    p->u32Target = static_cast<uint32_t>(std::clamp(res, lower, upper));
    if (p->u16Debug & AE_DBG_HISTSTGY)
        CamOsPrintf("[FinalTarget, BTtarget, DTtarget] = [%lu, %lu, %lu]\n", static_cast<unsigned long>(p->u32Target),
                    static_cast<unsigned long>(bt), static_cast<unsigned long>(dt));
    return 0;
}

}  // extern "C"
