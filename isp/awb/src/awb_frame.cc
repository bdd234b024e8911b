// The AWB engine's per-frame flow: light value, the statistics walk into
// light areas, the automatic estimate, stability and convergence.
#include <algorithm>
#include <cstring>

#include "awb_internal.h"
#include "cam_os_wrapper.h"

namespace {

// x of the edge a-b at height y; a vertical or flat edge is x = x_a.
// Corners of an IQ file span the whole 32-bit range: differences are taken
// in 64 bits and their products in 128, and the answer is held to 64 bits.
int64_t edge_x(int32_t xa, int32_t ya, int32_t xb, int32_t yb, int32_t y) {
    if (xa == xb || ya == yb) return xa;
    // The slope is kept in 1/1024 steps and rounds towards zero. For a = (0, 0), b = (10, 20) and
    // y = 10 it is 10 * 1024 / 20 = 512, which gives x = 10 * 512 / 1024 = 5. The flat-edge test
    // above also keeps the divisor from being zero.
    const __int128 slope = static_cast<__int128>(int64_t{xb} - xa) * 1024 / (int64_t{yb} - ya);
    const __int128 x = xa + static_cast<__int128>(int64_t{y} - ya) * slope / 1024;
    return static_cast<int64_t>(std::clamp<__int128>(x, INT64_MIN, INT64_MAX));
}

// Tests against the bounding box of the four corners, borders included. The corners are x, y pairs
// and may come in any order, unlike in AWB_InArea, where the order decides which edge is which.
bool in_box(const AwbArea &a, int32_t x, int32_t y) {
    int32_t x0 = a.s32Pt[0], x1 = a.s32Pt[0], y0 = a.s32Pt[1], y1 = a.s32Pt[1];
    for (int k = 1; k < 4; ++k) {
        x0 = std::min(x0, a.s32Pt[2 * k]);
        x1 = std::max(x1, a.s32Pt[2 * k]);
        y0 = std::min(y0, a.s32Pt[2 * k + 1]);
        y1 = std::max(y1, a.s32Pt[2 * k + 1]);
    }
    return x >= x0 && x <= x1 && y >= y0 && y <= y1;
}

// u32Count counts blocks and ignores the zone weight, because it is compared with u16MinCount. The
// other sums carry the weight, so a block (100, 120, 80) of weight 2 adds 2, 200, 240 and 160.
void add_block(AwbAreaSums &s, uint32_t w, uint32_t r, uint32_t g, uint32_t b) {
    s.u32Count++;
    s.u64WeightSum += w;
    s.u64R += uint64_t{w} * r;
    s.u64G += uint64_t{w} * g;
    s.u64B += uint64_t{w} * b;
}

void clear_sums(AwbInstance *p) {
    // The areas' u16RGain and u16BGain keep their old values. That does no harm because
    // light_weights rewrites them for each area it gives a weight, and the estimate reads them for
    // ranked areas alone.
    for (AwbAreaSums &a : p->astArea) a.u32Count = 0, a.u64WeightSum = a.u64R = a.u64G = a.u64B = a.u64Final = 0;
    for (AwbAreaSums &a : p->astUser) a.u32Count = 0, a.u64WeightSum = a.u64R = a.u64G = a.u64B = a.u64Final = 0;
    p->u64SumR = p->u64SumG = p->u64SumB = 0;
    p->u32SumN = p->u32Valid = p->u32NoFound = 0;
    std::memset(p->au32HpCount, 0, sizeof p->au32HpCount);
}

bool user_areas_on(const AwbInstance *p) { return p->u32UserEnable == 1 && p->stUserRec.u32Enable != 0; }

// Classifies one block (R, G, B taken from cls) into the user or light areas.
void classify(AwbInstance *p, uint32_t row, uint32_t col, const uint8_t *cls) {
    const uint32_t r = cls[0], g = cls[1], b = cls[2];
    // Both limits are exclusive: with u16Lower = 10 a channel of 10 drops the block and 11 passes.
    // A zero channel never passes. A dropped block counts neither as valid nor as not found.
    if (r <= p->u16Lower || g <= p->u16Lower || b <= p->u16Lower) return;
    if (r >= p->u16Upper || g >= p->u16Upper || b >= p->u16Upper) return;
    const int32_t x = static_cast<int32_t>((r * DivGTbl[g]) >> 8), y = static_cast<int32_t>((b * DivGTbl[g]) >> 8);
    // The weight table has 9 columns per row. The two map tables are indexed by full-grid row and
    // column, so the lookup stays the same whatever step gather uses.
    const uint32_t w = p->au32ZoneWeight[MapY_Tbl[row] * 9 + MapX_Tbl[col]];
    if (user_areas_on(p)) {
        for (uint32_t u = 0; u < AWB_USER_AREAS; ++u)
            if (AWB_InArea(&p->astUserArea[u], x, y)) {
                // A block taken by an active user area is withheld from the light areas and from
                // u32Valid. An area marked u8Off ends the search as well, but its block goes on to
                // the light areas.
                if (!p->stUserRec.astArea[u].u8Off) {
                    add_block(p->astUser[u], w, r, g, b);
                    return;
                }
                break;
            }
    }
    // The first hit wins, so where areas overlap the block belongs to the lowest index within
    // u8First..u8Last.
    for (uint32_t a = p->u8First; a <= p->u8Last && a < AWB_LIGHT_AREAS; ++a) {
        if (!AWB_InArea(&p->astLight[a], x, y)) continue;
        add_block(p->astArea[a], w, r, g, b);
        // Each light area index a corresponds to index 2a among the finer boxes, so a window of
        // 2..5 scans boxes 4..10. There is no early exit: one block may count in several
        // overlapping boxes.
        if (p->u32AlgType == 3 && p->stMls.u32PeakOn)
            for (uint32_t k = 2u * p->u8First; k <= 2u * p->u8Last && k < AWB_HIGH_PRE_AREAS; ++k)
                if (in_box(p->astHighPre[k], x, y)) p->au32HpCount[k]++;
        p->u32Valid++;
        return;
    }
    p->u32NoFound++;
}

void gather(AwbInstance *p, const AwbFrameInput *in) {
    // Clearing comes before the null check on purpose: without statistics the sums are zero, no
    // area qualifies, and pAWB_ProcessAWB keeps its previous targets.
    clear_sums(p);
    const uint8_t *st = in->pu8Stats;
    if (!st) return;
    // A step of 0 is raised to 1, otherwise the loops below would never advance.
    const uint32_t sx = std::max<uint32_t>(p->u16StepX, 1), sy = std::max<uint32_t>(p->u16StepY, 1);
    for (uint32_t row = 0; row < AWB_GRID_H; row += sy)
        for (uint32_t col = 0; col < AWB_GRID_W; col += sx) {
            const uint8_t *blk = st + (row * AWB_GRID_W + col) * 3;
            p->u64SumR += blk[0];
            p->u64SumG += blk[1];
            p->u64SumB += blk[2];
            p->u32SumN++;
            // The second statistics buffer replaces the first for classification alone. The
            // whole-frame sums, which algorithm type 0 uses, still come from the first.
            classify(p, row, col, in->u8Second == 1 && in->pu8Stats2 ? in->pu8Stats2 + (row * AWB_GRID_W + col) * 3 : blk);
        }
}

// Sets u32PureFlag after ten frames in a row in which more than 80% of the blocks are strongly
// coloured. One frame below that clears the run. With the check off or no statistics, run and flag
// stay as they were.
void pure_colour_check(AwbInstance *p, const uint8_t *st) {
    if (!p->u32PureOn || !st) return;
    uint32_t n = 0;
    for (uint32_t i = 0; i < AWB_BLOCKS; ++i) {
        const uint32_t r = st[3 * i], g = st[3 * i + 1], b = st[3 * i + 2];
        // Dark blocks are not counted as coloured but remain in the total of AWB_BLOCKS, so a
        // mostly dark frame cannot reach 80%.
        if (g < 10) continue;
        const uint32_t hi = std::max({r, g, b}), lo = std::max<uint32_t>(1, std::min({r, g, b}));
        // Coloured means that the largest channel exceeds 1.25 times the smallest. 130 against 100
        // gives 1331 and counts; 125 against 100 gives exactly 1280 and does not.
        if (hi * 1024 / lo > 1280) ++n;
    }
    if (n * 100 > 80u * AWB_BLOCKS) p->u32PureFrames = std::min<uint32_t>(p->u32PureFrames + 1, 10);
    else p->u32PureFrames = 0;
    p->u32PureFlag = p->u32PureFrames >= 10;
}

void light_weights(AwbInstance *p) {
    for (uint32_t a = 0; a < AWB_LIGHT_AREAS; ++a) {
        AwbAreaSums &s = p->astArea[a];
        s.u64Final = 0;
        // A final weight of 0 is what keeps an area out of rank. The separate test for an empty
        // area matters when u16MinCount is 0, since the gains below need samples.
        if (a < p->u8First || a > p->u8Last || s.u32Count < p->u16MinCount || s.u32Count == 0) continue;
        const uint64_t lvw = pAWB_GetWeight(p->au16LvWeight[a], p->u32LvX10, "pAWB_GetLightWeight");
        if (p->u32AlgType == 2) {
            // Type 2 stores the bare light-value weight, because pAWB_ProcessAWB multiplies it
            // into sums that already contain the zone weights.
            s.u64Final = lvw;
        } else if (p->u32AlgType == 3) {
            uint32_t &cur = p->au32DynCur[a];
            const uint32_t tgt = p->au32DynTarget[a];
            // The dynamic weight glides to the target set by multi_ls_check, which must therefore
            // run first. With u8Speed 10, current 100 and target 200, the result is (90 * 100 + 10
            // * 200) / 100 = 110. Areas skipped above keep their current value.
            cur = p->u8Speed >= 100 ? tgt : ((100u - p->u8Speed) * cur + p->u8Speed * tgt) / 100;
            // Both factors are percentages: a weight sum of 1000 with lvw 50 and cur 200 gives
            // 1000 / 2 * 2 = 1000.
            s.u64Final = s.u64WeightSum * lvw / 100 * cur / 100;
        } else {
            s.u64Final = s.u64WeightSum * lvw / 100;
        }
        s.u16RGain = static_cast<uint16_t>(std::min<uint32_t>(AWB_SumGain(s.u64G, s.u64R, s.u64WeightSum), 0xFFFF));
        s.u16BGain = static_cast<uint16_t>(std::min<uint32_t>(AWB_SumGain(s.u64G, s.u64B, s.u64WeightSum), 0xFFFF));
    }
}

void rank(const AwbInstance *p, uint32_t top[3]) {
    // AWB_LIGHT_AREAS marks an empty place. Callers must test for it before using a place as an
    // index.
    top[0] = top[1] = top[2] = AWB_LIGHT_AREAS;
    for (uint32_t a = 0; a < AWB_LIGHT_AREAS; ++a) {
        const uint64_t w = p->astArea[a].u64Final;
        if (w == 0) continue;
        for (int k = 0; k < 3; ++k) {
            // The empty test comes first so that the marker is never used as an index. The
            // comparison is strict, so the lower index wins a tie: weights 5, 9, 9 for areas 0, 1,
            // 2 rank as 1, 2, 0.
            if (top[k] == AWB_LIGHT_AREAS || w > p->astArea[top[k]].u64Final) {
                for (int j = 2; j > k; --j) top[j] = top[j - 1];
                top[k] = a;
                break;
            }
        }
    }
}

// The dominant area and the dynamic-weight targets (algorithm type 3).
void multi_ls_check(AwbInstance *p) {
    uint32_t best = AWB_LIGHT_AREAS;
    uint64_t best_score = 0;
    for (uint32_t a = p->u8First; a <= p->u8Last && a < AWB_LIGHT_AREAS; ++a) {
        if (p->astArea[a].u32Count < p->u16MinCount) continue;
        const uint64_t s = uint64_t{p->astArea[a].u32Count} * p->au16WpWeight[a];
        if (s > best_score) best_score = s, best = a;
    }
    // An unset or out-of-range dominant area is compared as area 3.
    const uint32_t dom = p->u32Dominant < AWB_LIGHT_AREAS ? p->u32Dominant : 3;
    if (best < AWB_LIGHT_AREAS && best != dom) {
        const uint64_t cur = uint64_t{p->astArea[dom].u32Count} * p->au16WpWeight[dom];
        // A direct neighbour with index above 2 needs to beat the dominant score by just over
        // 100%; other areas need more than 800%.
        const bool near = (best + 1 == dom || dom + 1 == best) && best > 2;
        // The added 1 avoids division by zero when the dominant area is empty. Scores of 900
        // against 99 give 90000 / 100 = 900, enough for a distant area.
        const uint64_t ratio = best_score * 100 / (cur + 1);
        if (ratio > (near ? 100u : 800u) && best == p->u32DomCandidate) {
            // The same candidate must pass on 11 consecutive frames. The first sets or raises the
            // run to 1 and the eleventh makes it 11, so a short disturbance does not move the
            // dominant area.
            if (++p->u32DomRuns > 10) {
                p->u32Dominant = best;
                p->u32DomRuns = 0;
            }
        } else {
            p->u32DomCandidate = best;
            p->u32DomRuns = ratio > (near ? 100u : 800u) ? 1 : 0;
        }
    } else {
        p->u32DomRuns = 0;
    }
    for (uint32_t a = 0; a < AWB_LIGHT_AREAS; ++a) {
        const uint32_t d = a > p->u32Dominant ? a - p->u32Dominant : p->u32Dominant - a;
        // Weights fall off with distance from the dominant area. With area 4 dominant, area 4 aims
        // at 200, areas 3 and 5 at 100, areas 2 and 6 at 20 and the rest at 10, as do areas
        // outside the window.
        uint32_t t = d == 0 ? 200 : d == 1 ? 100 : d == 2 ? 20 : 10;
        if (a < p->u8First || a > p->u8Last) t = 10;
        p->au32DynTarget[a] = t;
    }
    // Peaks of the high-precision counts.
    p->s32TarR = p->s32TarB = 0;
    // Both targets were just reset to 0, so when no pair of peaks is found the current ratios walk
    // back to 0 and the matrix returns to identity.
    p->u32MultiLs = 0;
    if (p->stMls.u32PeakOn) {
        const int32_t k0 = 2 * p->u8First, k1 = std::min<int32_t>(2 * p->u8Last, AWB_HIGH_PRE_AREAS - 1);
        // S holds the counts lightly smoothed over neighbours, with weights totalling 20 at the
        // ends as well as inside. Counts 10, 100, 30 give (10 + 1800 + 30) / 20 = 92 in the middle
        // and (90 + 100) * 2 / 20 = 19 at the left end.
        uint32_t S[AWB_HIGH_PRE_AREAS] = {};
        for (int32_t k = k0; k <= k1; ++k) {
            const uint32_t c = p->au32HpCount[k];
            if (k0 == k1) S[k] = c;
            else if (k == k0) S[k] = (9 * c + p->au32HpCount[k + 1]) * 2 / 20;
            else if (k == k1) S[k] = (p->au32HpCount[k - 1] + 9 * c) * 2 / 20;
            else S[k] = (p->au32HpCount[k - 1] + 18 * c + p->au32HpCount[k + 1]) / 20;
        }
        int32_t first = -1, second = -1;
        for (int32_t k = k0; k <= k1; ++k) {
            if (S[k] < p->u16MinCount) continue;
            // A peak is at least as high as both neighbours, so equal neighbours each qualify.
            if ((k > k0 && S[k] < S[k - 1]) || (k < k1 && S[k] < S[k + 1])) continue;
            if (first < 0 || S[k] > S[first]) second = first, first = k;
            else if (second < 0 || S[k] > S[second]) second = k;
        }
        // The second peak must not be too small beside the first. The division drops the
        // remainder: 100 against 30 counts as 3. The zero test protects the division when
        // u16MinCount is 0.
        if (first >= 0 && second >= 0 && S[second] > 0 && S[first] / S[second] <= p->stMls.u8PeakRatio) {
            const int32_t spanR = std::abs(int32_t{p->astCt[p->u8First].u16RGain} - p->astCt[p->u8Last].u16RGain);
            const int32_t spanB = std::abs(int32_t{p->astCt[p->u8First].u16BGain} - p->astCt[p->u8Last].u16BGain);
            const int32_t dk = 2 * static_cast<int32_t>(p->u32Dominant);
            int32_t a1 = first / 2, a2 = second / 2;
            // A negative product means the peaks lie on opposite sides of the dominant area. Then
            // the farther peak is paired with the dominant area itself: with dominant 4 (dk = 8)
            // and peaks 6 and 12, the pair is areas 6 and 4.
            if ((first - dk) * (second - dk) < 0) {
                a1 = std::abs(first - dk) >= std::abs(second - dk) ? first / 2 : second / 2;
                a2 = static_cast<int32_t>(p->u32Dominant);
            }
            if (spanR > 0 && spanB > 0) {
                // The gain distance of the pair as a percentage of the distance across the whole
                // window. A difference of 100 in a span of 400 gives 25, and u8Scale = 80 then
                // brings it to 20. A zero span in either channel leaves both targets at 0.
                p->s32TarR = std::abs(int32_t{p->astCt[a1].u16RGain} - p->astCt[a2].u16RGain) * 100 / spanR;
                p->s32TarB = std::abs(int32_t{p->astCt[a1].u16BGain} - p->astCt[a2].u16BGain) * 100 / spanB;
                p->s32TarR = std::min(255, p->s32TarR * std::min<int32_t>(p->stMls.u8Scale, 100) / 100);
                p->s32TarB = std::min(255, p->s32TarB * std::min<int32_t>(p->stMls.u8Scale, 100) / 100);
                p->u32MultiLs = 1;
            }
            p->u32PeakFirst = static_cast<uint32_t>(first);
            p->u32PeakSecond = static_cast<uint32_t>(second);
        }
    }
    const int32_t oldR = p->s32CurR, oldB = p->s32CurB;
    // At most 3 points per frame, so the colour matrix does not jump: from 0 to 20 takes seven
    // frames.
    p->s32CurR += std::clamp(p->s32TarR - p->s32CurR, -3, 3);
    p->s32CurB += std::clamp(p->s32TarB - p->s32CurB, -3, 3);
    if ((oldR != p->s32CurR || oldB != p->s32CurB || p->u32MlsNew) && p->pOut) {
        auto row = [&](int r, int32_t pct) {
            for (int c = 0; c < 3; ++c) {
                const int32_t id = r == c ? 1024 : 0;
                const int32_t to = pct >= 0 ? p->stMls.au16Pos[r * 3 + c] : p->stMls.au16Neg[r * 3 + c];
                // Blends from identity, where 1024 is one, towards the tuned matrix. A diagonal
                // entry of 1124 at 50% becomes 1024 + 100 * 50 / 100 = 1074.
                p->pOut->au16Matrix[r * 3 + c] = static_cast<uint16_t>(id + (to - id) * std::abs(pct) / 100);
            }
        };
        // The R ratio drives the first matrix row and the B ratio the third; the middle row is not
        // written here.
        row(0, p->s32CurR);
        row(2, p->s32CurB);
        p->pOut->u32Change = 1;
        p->u32MlsNew = 0;
    }
    if (p->u32Debug == 3) {
        CamOsPrintf("====[AWB_%04d][%s](S)====\n", p->u32Frame, "pAWB_MultiLS_Check");
        CamOsPrintf("WPInd = %d\n", p->u32Dominant * 2);
        CamOsPrintf("(TarRratio, TarBratio) = (%d, %d)\n", p->s32TarR, p->s32TarB);
        CamOsPrintf("(CurRratio, CurBratio) = (%d, %d)\n", p->s32CurR, p->s32CurB);
        CamOsPrintf("====[AWB_%04d][%s](E)====\n", p->u32Frame, "pAWB_MultiLS_Check");
    }
}

// Weighted mean of two gains: 1000 with weight 3 and 2000 with weight 1 give 1250. With no weight
// at all the first gain is returned. The products need 128 bits because the weights are 64-bit
// sums.
uint32_t mix(uint32_t g1, uint64_t w1, uint32_t g2, uint64_t w2) {
    if (w1 + w2 == 0) return g1;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(g1) * w1 + static_cast<unsigned __int128>(g2) * w2) /
                                 (w1 + w2));
}

// One step of the current value towards the target: speed%, and at least 1.
uint32_t approach(uint32_t cur, uint32_t target, uint32_t speed) {
    if (speed >= 100) return target;
    uint32_t n = static_cast<uint32_t>((uint64_t{cur} * (100 - speed) + uint64_t{speed} * target) / 100);
    // Without this step rounding could stall the approach: 1000 towards 1005 at speed 10 computes
    // 1000.5, is cut to 1000, and is moved to 1001 here. Even speed 0 therefore creeps by 1.
    if (n == cur && cur != target) n = cur < target ? cur + 1 : cur - 1;
    return n;
}

uint32_t halfway(uint32_t cur, uint32_t target) {
    // The difference is signed because the target may lie below. Halves round towards the current
    // value, so 1000 towards 1007 gives 1003 and a difference of 1 does not move.
    return static_cast<uint32_t>(int64_t{cur} + (int64_t{target} - cur) * 50 / 100);
}

}  // namespace

extern "C" int AWB_InArea(const AwbArea *a, int32_t x, int32_t y) {
    // The first two corners form the left edge and the last two the right edge. The height range
    // comes from the left edge alone, and borders belong to the area.
    const int32_t *v = a->s32Pt;
    const int32_t ylo = std::min(v[1], v[3]), yhi = std::max(v[1], v[3]);
    if (y < ylo || y > yhi) return 0;
    if (x < edge_x(v[0], v[1], v[2], v[3], y)) return 0;
    if (x > edge_x(v[4], v[5], v[6], v[7], y)) return 0;
    return 1;
}

extern "C" uint32_t AWB_LvX10(int32_t bv) {
    const int64_t t = int64_t{bv} * 10;
    if (t >= 2465792) return 200;
    if (t <= -843776) return 0;
    // Adding 8192 before the shift by 14 rounds to nearest, and 50 is the offset for bv = 0. For
    // bv = 16384, t is 163840 and q is 10, giving 60. The early returns above agree with the clamp
    // below.
    const int64_t s = t + 8192;
    const int64_t q = s >= 0 ? (s >> 14) : -((-s) >> 14);
    return static_cast<uint32_t>(std::clamp<int64_t>(q + 50, 0, 200));
}

// The row holds one entry per 10 units of lvx10, with linear interpolation between them. For lvx10
// = 57, row[5] = 40 and row[6] = 60 the result is 40 + 20 * 7 / 10 = 54. From 170 up the last
// entry applies.
uint32_t pAWB_GetWeight(const uint16_t row[AWB_LV_STEPS], uint32_t lvx10, const char *who) {
    const uint32_t i = lvx10 / 10, f = lvx10 % 10;
    if (i > 16) return row[AWB_LV_STEPS - 1];
    if (f == 0) return row[i];
    const int32_t raw = row[i] + (int32_t{row[i + 1]} - row[i]) * static_cast<int32_t>(f) / 10;
    const int32_t top = *std::max_element(row, row + AWB_LV_STEPS);
    if (raw < 0 || raw > top) {
        CamOsPrintf("[%s] - pointnum = %03u, weight1 = %03u, weight2 = %03u, final weight = %03u\n", who, f, row[i],
                    row[i + 1], static_cast<uint32_t>(raw));
        return raw < 0 ? 0 : static_cast<uint32_t>(top);
    }
    return static_cast<uint32_t>(raw);
}

int32_t pAWB_CheckStable(AwbInstance *p) {
    // The band depends on the previous verdict: u8Conv decides entry into the stable state,
    // u8ConvOut whether it is kept.
    const int32_t band = p->u32Stable ? p->u8ConvOut : p->u8Conv;
    auto within = [&](uint32_t cur, uint32_t tgt) {
        // The band is cut to the permitted gain range, so a target outside that range never counts
        // as reached.
        const int32_t lo = std::max<int32_t>(static_cast<int32_t>(cur) - band, AWB_GAIN_MIN);
        const int32_t hi = std::min<int32_t>(static_cast<int32_t>(cur) + band, AWB_GAIN_MAX);
        return static_cast<int32_t>(tgt) >= lo && static_cast<int32_t>(tgt) <= hi;
    };
    if (within(p->u32CurR, p->u32TargetR) && within(p->u32CurB, p->u32TargetB)) {
        p->u32Stable = 1;
        p->u32Unstable = 0;
        return 1;
    }
    p->u32Stable = 0;
    // Counts unstable frames in a row; any stable frame clears it.
    p->u32Unstable++;
    return 0;
}

// Sets the gains in one jump from the whole last frame, using every block rather than the sampling
// step. The targets are not changed, so the next automatic frame converges from here. Returns -1
// while no statistics have been stored.
int32_t pAWB_GrayWorld(AwbInstance *p) {
    const uint8_t *st = p->pu8LastStats;
    if (!st) return -1;
    uint64_t sr = 0, sg = 0, sb = 0;
    for (uint32_t i = 0; i < AWB_BLOCKS; ++i) {
        const uint8_t *b = st + 3 * i;
        if (b[0] <= p->u16Lower || b[1] <= p->u16Lower || b[2] <= p->u16Lower) continue;
        if (b[0] >= p->u16Upper || b[1] >= p->u16Upper || b[2] >= p->u16Upper) continue;
        sr += b[0], sg += b[1], sb += b[2];
    }
    // Gains are in units of 1024: sums of 5000 for G and 4000 for R give 1280. sg is 0 when no
    // block passed the limits, and then both gains are one.
    const uint32_t r = sg == 0 ? 1024 : static_cast<uint32_t>(sg * 1024 / std::max<uint64_t>(sr, 1));
    const uint32_t b = sg == 0 ? 1024 : static_cast<uint32_t>(sg * 1024 / std::max<uint64_t>(sb, 1));
    p->u32CurR = p->u32ApplyR = r;
    p->u32CurB = p->u32ApplyB = b;
    AWB_ApplyGains(p);
    return 0;
}

int32_t pAWB_ProcessAWB(AwbInstance *p) {
    if (p->pu32Link) p->u32Debug = p->pu32Link[AWB_LINK_DEBUG];
    // The order matters: multi_ls_check sets the dynamic targets, light_weights turns them into
    // final weights, and rank sorts by those.
    if (p->u32AlgType == 3) multi_ls_check(p);
    light_weights(p);
    uint32_t top[3];
    rank(p, top);
    // The winning user area.
    uint32_t user = AWB_USER_AREAS;
    // The enabled user area with the highest configured weight wins and the first one wins a tie.
    // Testing for an unset winner lets an area of weight 0 win too.
    uint64_t user_w = 0;
    if (user_areas_on(p))
        for (uint32_t u = 0; u < AWB_USER_AREAS; ++u) {
            AwbAreaSums &s = p->astUser[u];
            if (s.u32Count < p->u16MinCount || s.u32Count == 0) continue;
            const uint64_t w = p->stUserRec.astArea[u].u32Weight;
            if (user == AWB_USER_AREAS || w > user_w) user = u, user_w = w;
        }
    // Starting from the old targets means a frame without usable areas leaves them in place.
    uint32_t R = p->u32TargetR, B = p->u32TargetB;
    bool have = false;
    uint32_t dbg[8] = {};
    if (p->u32AlgType == 0) {
        const uint64_t n = p->u32SumN;
        if (n) {
            R = AWB_SumGain(p->u64SumG, p->u64SumR, n);
            B = AWB_SumGain(p->u64SumG, p->u64SumB, n);
            have = true;
        }
    } else if (top[0] < AWB_LIGHT_AREAS) {
        const AwbAreaSums &a1 = p->astArea[top[0]];
        if (p->u32AlgType == 2) {
            // Type 2 blends every area in the window, not just the ranked ones. All four sums are
            // halved together below, so their ratios, and with them the gains, are kept.
            unsigned __int128 g = 0, r = 0, b = 0, w = 0;
            for (uint32_t a = p->u8First; a <= p->u8Last && a < AWB_LIGHT_AREAS; ++a) {
                const AwbAreaSums &s = p->astArea[a];
                g += static_cast<unsigned __int128>(s.u64G) * s.u64Final;
                r += static_cast<unsigned __int128>(s.u64R) * s.u64Final;
                b += static_cast<unsigned __int128>(s.u64B) * s.u64Final;
                w += static_cast<unsigned __int128>(s.u64WeightSum) * s.u64Final;
            }
            // Scaled down so the sums fit the 64-bit gain routine.
            while ((g >> 63) || (r >> 63) || (b >> 63) || (w >> 63)) g >>= 1, r >>= 1, b >>= 1, w >>= 1;
            R = AWB_SumGain(static_cast<uint64_t>(g), static_cast<uint64_t>(r), static_cast<uint64_t>(w));
            B = AWB_SumGain(static_cast<uint64_t>(g), static_cast<uint64_t>(b), static_cast<uint64_t>(w));
        } else {
            // With no second area the first stands in with weight 0, and mix returns the first
            // gains unchanged.
            const uint32_t s2 = top[1] < AWB_LIGHT_AREAS ? top[1] : top[0];
            const AwbAreaSums &a2 = p->astArea[s2];
            R = mix(a1.u16RGain, a1.u64Final, a2.u16RGain, top[1] < AWB_LIGHT_AREAS ? a2.u64Final : 0);
            B = mix(a1.u16BGain, a1.u64Final, a2.u16BGain, top[1] < AWB_LIGHT_AREAS ? a2.u64Final : 0);
            dbg[0] = a1.u16RGain, dbg[1] = a1.u16BGain, dbg[2] = a2.u16RGain, dbg[3] = a2.u16BGain;
            if (top[2] < AWB_LIGHT_AREAS && top[1] < AWB_LIGHT_AREAS && a2.u64Final > 0) {
                const AwbAreaSums &a3 = p->astArea[top[2]];
                // The third area joins only when it and the second lie on opposite sides of the
                // winner, for example 5 and 3 around 4. Its weight must also exceed u8ThirdRatio
                // percent of the second's.
                const bool other_side = (top[1] < top[0]) != (top[2] < top[0]);
                if (other_side && a3.u64Final * 100 / a2.u64Final > p->u8ThirdRatio) {
                    const uint64_t w12 = a1.u64Final + a2.u64Final;
                    R = mix(R, w12, a3.u16RGain, a3.u64Final);
                    B = mix(B, w12, a3.u16BGain, a3.u64Final);
                }
            }
        }
        // The default pull towards the reference (6500 K) gains.
        const uint32_t pct = std::min<uint32_t>(pAWB_GetWeight(p->au16DefPercent[top[0]], p->u32LvX10, "pAWB_GetWeight"), 100);
        // pct was capped at 100 so that 100 - pct cannot wrap. With pct = 20, a reference of 2000
        // and R = 1500 the result is 1600.
        R = (pct * p->u16RefR + (100 - pct) * R) / 100;
        B = (pct * p->u16RefB + (100 - pct) * B) / 100;
        const uint32_t pr = pAWB_GetWeight(p->au16PrefR[top[0]], p->u32LvX10, "pAWB_GetWeight");
        const uint32_t pb = pAWB_GetWeight(p->au16PrefB[top[0]], p->u32LvX10, "pAWB_GetWeight");
        // A preference is a percentage taken from the winning area's row: 110 turns 1600 into
        // 1760, and 100 changes nothing.
        if (pr != 100) R = static_cast<uint32_t>(uint64_t{R} * pr / 100);
        if (pb != 100) B = static_cast<uint32_t>(uint64_t{B} * pb / 100);
        have = true;
    }
    if (user < AWB_USER_AREAS) {
        const AwbAreaSums &s = p->astUser[user];
        const uint32_t ur = AWB_SumGain(s.u64G, s.u64R, s.u64WeightSum), ub = AWB_SumGain(s.u64G, s.u64B, s.u64WeightSum);
        if (have && p->u32AlgType != 0) {
            // The automatic side weighs in with its two strongest areas. W = 300 and U = 100 give
            // shares of 75 and 25, so R = 1600 and ur = 2000 become 1700. For type 0, or with no
            // light area found, the user gains replace the result entirely.
            const uint64_t W = p->astArea[top[0]].u64Final + (top[1] < AWB_LIGHT_AREAS ? p->astArea[top[1]].u64Final : 0);
            const uint64_t U = user_w, tot = W + U;
            if (tot) {
                R = static_cast<uint32_t>(((W * 100 / tot) * R + (U * 100 / tot) * ur) / 100);
                B = static_cast<uint32_t>(((W * 100 / tot) * B + (U * 100 / tot) * ub) / 100);
            }
        } else {
            R = ur, B = ub;
            have = true;
        }
    }
    // Colour temperature of the ranked areas.
    uint64_t wsum = 0, ctsum = 0;
    for (uint32_t k = 0; k < 3; ++k)
        if (top[k] < AWB_LIGHT_AREAS) {
            // Areas with a final weight below 100 drop out here. If all do, the previous target
            // temperature stays.
            const uint64_t w = p->astArea[top[k]].u64Final / 100;
            wsum += w;
            ctsum += w * p->astCt[top[k]].u16Ct;
        }
    if (wsum) p->u32TargetCt = static_cast<uint32_t>(ctsum / wsum);
    if (have) {
        // Limits are stored as maximum then minimum, R before B. std::clamp requires the minimum
        // not to exceed the maximum.
        p->u32TargetR = std::clamp<uint32_t>(R, p->au16CtLimit[1], p->au16CtLimit[0]);
        p->u32TargetB = std::clamp<uint32_t>(B, p->au16CtLimit[3], p->au16CtLimit[2]);
    }
    const int32_t stable = pAWB_CheckStable(p);
    if (stable && !p->u32Fresh) {
        // Inside the band the remaining distance is halved on three frames and then the gains
        // rest, which avoids flicker: 1000 towards 1008 goes 1004, 1006, 1007 and stops.
        if (p->u32StableRuns < 3) {
            p->u32CurR = halfway(p->u32CurR, p->u32TargetR);
            p->u32CurB = halfway(p->u32CurB, p->u32TargetB);
            p->u32Ct = halfway(p->u32Ct, p->u32TargetCt);
            p->u32StableRuns++;
        }
    } else {
        // During the first u32JumpFrames frames the gains take the target at once; after that they
        // approach it at u8Speed.
        if (p->u32Frame - p->u32FirstFrame <= p->u32JumpFrames) {
            p->u32CurR = p->u32TargetR;
            p->u32CurB = p->u32TargetB;
            p->u32Ct = p->u32TargetCt;
        } else if (p->u32Unstable >= 1) {
            p->u32CurR = approach(p->u32CurR, p->u32TargetR, p->u8Speed);
            p->u32CurB = approach(p->u32CurB, p->u32TargetB, p->u8Speed);
            p->u32Ct = approach(p->u32Ct, p->u32TargetCt, p->u8Speed);
        }
        p->u32StableRuns = 0;
        p->u32Fresh = 0;
    }
    // 128 is a factor of one; 140 turns 1000 into 1093. The factor goes into the applied value and
    // not into u32CurR, so convergence is unaffected.
    p->u32ApplyR = p->u8FactorR == 128 ? p->u32CurR : p->u8FactorR * p->u32CurR / 128;
    p->u32ApplyB = p->u8FactorB == 128 ? p->u32CurB : p->u8FactorB * p->u32CurB / 128;
    AWB_ApplyGains(p);
    if (p->u32Debug == 1) {
        CamOsPrintf("[AWB_%04u] ALG = %02d, CurrRg = %05hu, CurrBg = %05hu, ApplyRg = %05hu, ApplyBg = %05hu, TRg = %05hu, "
                    "TBg = %05hu, 1st = %02d, 2nd = %02d, 3rd = %02d, LV = %u, Stable = %01d, CT = %05hu, WP = %02d,"
                    "NoFound : %05u, EffectTotal : %05u, Speed : %03hu,Conv : %03hu, ConvOut : %03hu, "
                    "Rg1 = %05hu, Bg1 = %05hu, Rg2 = %05hu, Bg2 = %05hu\n",
                    p->u32Frame, p->u32AlgType, (uint16_t)p->u32CurR, (uint16_t)p->u32CurB, (uint16_t)p->u32ApplyR,
                    (uint16_t)p->u32ApplyB, (uint16_t)p->u32TargetR, (uint16_t)p->u32TargetB, top[0], top[1], top[2],
                    p->u32LvX10, stable, (uint16_t)p->u32Ct, p->u32Dominant, p->u32NoFound, p->u32Valid,
                    (uint16_t)p->u8Speed, (uint16_t)p->u8Conv, (uint16_t)p->u8ConvOut, (uint16_t)dbg[0],
                    (uint16_t)dbg[1], (uint16_t)dbg[2], (uint16_t)dbg[3]);
    } else if (p->u32Debug == 2) {
        CamOsPrintf("====CURRENT USE LIGHT AREA====\n");
        for (uint32_t a = 0; a < AWB_LIGHT_AREAS; ++a)
            CamOsPrintf("Current[%02d] : %03d, %03d, %03d, %03d\n", a, p->astLight[a].s32Pt[0], p->astLight[a].s32Pt[1],
                        p->astLight[a].s32Pt[4], p->astLight[a].s32Pt[5]);
    }
    return 0;
}

extern "C" int32_t AWB_ProcessFrame(AwbInstance *p, const AwbFrameInput *in, AwbOutput *out) {
    if (!p || !in || !out) return -1;
    const uint32_t *link = in->pu32Link ? in->pu32Link : p->pu32Link;
    // The link pointer is remembered for later frames that bring none, so the memory behind it
    // must outlive this call.
    if (in->pu32Link) p->pu32Link = in->pu32Link;
    const uint32_t run = link ? link[AWB_LINK_RUN] : 1;
    p->u32Frame = in->u32Frame;
    if (p->u32FirstFrameFlag) {
        p->u32FirstFrameFlag = 0;
        p->u32FirstFrame = in->u32Frame;
    }
    p->pIn = in;
    p->pOut = out;
    if (in->pu8Stats) {
        // A private copy lets pAWB_GrayWorld work after the caller's buffer is gone. A frame
        // without statistics keeps the earlier copy.
        std::memcpy(p->au8LastStats, in->pu8Stats, AWB_STATS_SIZE);
        p->pu8LastStats = p->au8LastStats;
    }
    p->u32LvX10 = AWB_LvX10(in->s32BV);
    if (link) p->u32Debug = link[AWB_LINK_DEBUG];
    const bool hi = p->u32LvX10 > p->u16LvThd;
    const uint16_t sx = hi ? in->u16StepHiX : in->u16StepLoX, sy = hi ? in->u16StepHiY : in->u16StepLoY;
    if (p->au16ReportStep[0] != sx || p->au16ReportStep[1] != sy) p->au16ReportStep[0] = sx, p->au16ReportStep[1] = sy;
    out->u32Size = in->u32Size;
    out->u32One0 = in->u32One0;
    out->u32One1 = in->u32One1;
    out->u32Width = in->u32Width;
    out->u32Height = in->u32Height;
    out->u16GridW = in->u16GridW;
    out->u16GridH = in->u16GridH;
    out->u16StepX = p->au16ReportStep[0];
    out->u16StepY = p->au16ReportStep[1];
    out->u16Step2X = in->u16StepLoX;
    out->u16Step2Y = in->u16StepLoY;
    // Larger speed words give smaller divisors: 100 gives 3, 400 is raised to 1, and 0 is read as
    // 1 and held to 20.
    out->u8SpeedDiv = static_cast<uint8_t>(std::clamp<uint32_t>(300 / std::max<uint32_t>(1, in->u32SpeedWord), 1, 20));
    // Must precede the switch, because the automatic state reads the flag for this very frame.
    pure_colour_check(p, in->pu8Stats);
    switch (p->u32State) {
    case AWB_ST_INIT:
        AWB_InitGains(p);
        p->u32State = AWB_ST_AUTO;
        break;
    case AWB_ST_AUTO:
        // With run not equal to 1 the estimate pauses and the last gains are reported again.
        // Without a link it runs.
        if (run == 1) {
            gather(p, in);
            // A pure-colour scene says nothing about the light: the gains stay.
            if (!p->u32PureFlag) pAWB_ProcessAWB(p);
        }
        break;
    case AWB_ST_MANUAL: {
        // Maps u32CtrlMode to a row of au16LightGain, so mode 3 uses row 8. Modes marked -1 have
        // no preset and leave the gains alone, except mode 10, which sets four manual gains
        // directly.
        static const int kPair[11] = {-1, -1, 1, 8, 0, 4, 3, 5, -1, 6, -1};
        if (p->u32CtrlMode == 10) {
            p->stOps.pAWB_SetOutputGain(p, p->au16ManualGain[0], p->au16ManualGain[1], p->au16ManualGain[2],
                                        p->au16ManualGain[3]);
        } else if (p->u32CtrlMode < 11 && kPair[p->u32CtrlMode] >= 0) {
            const uint16_t *g = p->au16LightGain[kPair[p->u32CtrlMode]];
            p->u32ApplyR = g[0];
            p->u32ApplyB = g[1];
            AWB_ApplyGains(p);
        }
        // Leaving the manual state at once means the gains are set a single time; the locked state
        // then does nothing per frame.
        p->u32State = AWB_ST_LOCKED;
        break;
    }
    // Resuming takes one frame: the estimate starts again on the next call.
    case AWB_ST_RESUME: p->u32State = AWB_ST_AUTO; break;
    default: break;
    }
    // Runs in every state, so a frame that computed nothing still reports the gains in force.
    out->u16R = p->au16OutGain[0];
    out->u16Gr = p->au16OutGain[1];
    out->u16Gb = p->au16OutGain[2];
    out->u16B = p->au16OutGain[3];
    out->u16Ct = static_cast<uint16_t>(p->u32Ct);
    // The input is borrowed for this call alone. pOut is not cleared and still points at the
    // caller's structure.
    p->pIn = nullptr;
    return 0;
}
