// AE exposure tables: the plain tables checked against the sensor, their
// APEX form, the row search and interpolation by BV, the clamp of an
// exposure to the limits and the aperture queries.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ae_internal.h"
#include "cam_os_wrapper.h"
#include "isp_intp.h"

namespace {

// Turns a caller's exposure table into rows that can be searched by BV, and holds an exposure to
// the limits the table set. A Derived collects the extremes of the points; set_table compares them
// with the hardware limits already in the AeExpoBlock, so those must be filled in first, and then
// stores the plain, pending and APEX copies. The long and short exposures run through the same
// helpers with their own tables and blocks. Interpolation leaves plain values in the block's
// stVal, which pAE_LimitMinMax reads and may rewrite. Gains are fixed point with 1024 as 1x, and
// F-numbers are held times ten.
struct Derived {
    uint32_t min_isp = 262144, min_sensor = 262144, min_shutter = 1000000, min_fn = 220;
    uint32_t max_isp = 0, max_sensor = 0, max_shutter = 0, max_fn = 10;
};

// Points, limits and energies of a table given by a caller; false (with
// the reason printed) for a table the engine cannot run on.
bool derive(AeInstance *p, AePlainExpTbl &t, uint32_t hw_max_isp, Derived &d, const char *who) {
    // The count bounds the loop below, so it has to be checked before a point is read.
    if (t.u16NumPoints == 0 || t.u16NumPoints > AE_LUT_POINTS) {
        CamOsPrintf("[%s] %hu points: 1 to 16 are taken\n", who, t.u16NumPoints);
        return false;
    }
    for (uint32_t k = 0; k < t.u16NumPoints; ++k) {
        const AePlainExpPoint &pt = t.astPoint[k];
        // The sensor gain is the divisor of the ISP gain below, so a zero cannot go further.
        if (pt.u32SensorGain == 0) {
            CamOsPrintf("[%s] --------------- strPlainExpoTbl->ExpoTbl[%d].u4SensorGain = %u(0)!!\n", who,
                        static_cast<int>(k), pt.u32SensorGain);
            return false;
        }
        // The energy divides by the F-number squared; F1.0 is the widest lens.
        if (pt.u16FNx10 < 10) {
            CamOsPrintf("[%s] ExpoTbl[%d] F-number x10 %hu below 10\n", who, static_cast<int>(k), pt.u16FNx10);
            return false;
        }
        // The table gives total and sensor gain; the ISP gain is what remains. A total of 4096
        // with a sensor gain of 2048 gives 4096 * 1024 / 2048 = 2048, which is 2x. The product is
        // taken in 64 bits because a large total gain times 1024 overflows 32.
        const uint32_t isp = static_cast<uint32_t>(uint64_t{pt.u32TotalGain} * 1024 / pt.u32SensorGain);
        d.min_isp = std::min(d.min_isp, isp);
        d.max_isp = std::max(d.max_isp, isp);
        d.min_sensor = std::min(d.min_sensor, pt.u32SensorGain);
        d.max_sensor = std::max(d.max_sensor, pt.u32SensorGain);
        d.min_shutter = std::min(d.min_shutter, pt.u32Shutter);
        d.max_shutter = std::max(d.max_shutter, pt.u32Shutter);
        d.min_fn = std::min<uint32_t>(d.min_fn, pt.u16FNx10);
        d.max_fn = std::max<uint32_t>(d.max_fn, pt.u16FNx10);
        const uint64_t fn = pt.u16FNx10;
        // Shutter times total gain over the squared F-number. For shutter 10000, gain 2048 and
        // F2.0 (fn = 20) this is 10000 * 2048 * 1024 / 400 = 52428800.
        t.au64Energy[k] = uint64_t{pt.u32Shutter} * pt.u32TotalGain * 1024 / (fn * fn);
        if (p->u16Debug & AE_DBG_PARAM)
            CamOsPrintf("[%s]--idx:%d----F#/US/TGain/AGain/TotalE:%hu/%u/%u/%u/%llu\n", who, static_cast<int>(k),
                        pt.u16FNx10, pt.u32Shutter, pt.u32TotalGain, pt.u32SensorGain,
                        static_cast<unsigned long long>(t.au64Energy[k]));
    }
    // Too much ISP gain does not reject the table, unlike a sensor gain or shutter out of range.
    // The maximum is lowered to the hardware's while the points keep their gains.
    if (d.max_isp > hw_max_isp) {
        CamOsPrintf("[%s] u4MaxISPGain > 16x\n", who);
        d.max_isp = hw_max_isp;
    }
    // The minima are stored in 16 bits: a larger one saturates at 65535 instead of wrapping to a
    // small number.
    t.u16MinIspGain = static_cast<uint16_t>(std::min<uint32_t>(d.min_isp, 0xFFFF));
    t.u16MinSensorGain = static_cast<uint16_t>(std::min<uint32_t>(d.min_sensor, 0xFFFF));
    t.u16MinShutter = static_cast<uint16_t>(std::min<uint32_t>(d.min_shutter, 0xFFFF));
    t.u32MaxIspGain = d.max_isp;
    t.u32MaxSensorGain = d.max_sensor;
    t.u32MaxShutter = d.max_shutter;
    return true;
}

// Compares the full 32-bit extremes, not the saturated 16-bit copies in the table. ISP gain is
// absent because derive has already capped it.
bool within_sensor(const AeExpoBlock &b, const Derived &d, const char *who) {
    const bool ok = b.u16HwMinSensorGain <= d.min_sensor && d.max_sensor <= b.u32HwMaxSensorGain &&
                    b.u16HwMinShutter <= d.min_shutter && d.max_shutter <= b.u32HwMaxShutter;
    if (!ok)
        CamOsPrintf("[%s]-------------HW:%hu/%u/%hu/%u-----TBL:%u/%u/%u/%u-----Plain Table is not valid!\n", who,
                    b.u16HwMinSensorGain, b.u32HwMaxSensorGain, b.u16HwMinShutter, b.u32HwMaxShutter, d.min_sensor,
                    d.max_sensor, d.min_shutter, d.max_shutter);
    return ok;
}

// The table's own extremes become the working limits that pAE_LimitMinMax and the aperture queries
// use.
void take_user_limits(AeExpoBlock &b, const Derived &d) {
    b.u16MinIspGain = static_cast<uint16_t>(std::min<uint32_t>(d.min_isp, 0xFFFF));
    b.u32MaxShutter = d.max_shutter;
    b.u32MaxIspGain = d.max_isp;
    b.u16MinSensorGain = static_cast<uint16_t>(std::min<uint32_t>(d.min_sensor, 0xFFFF));
    // The aperture names refer to the opening, so they cross over: the largest F-number is the
    // smallest aperture. A table from F1.8 to F8.0 gives a minimum of 80 and a maximum of 18.
    b.u16MinAperture = static_cast<uint16_t>(d.max_fn);
    b.u32MaxSensorGain = d.max_sensor;
    b.u16MinShutter = static_cast<uint16_t>(std::min<uint32_t>(d.min_shutter, 0xFFFF));
    b.u16MaxAperture = static_cast<uint16_t>(d.min_fn);
}

// Works on a copy until each check has passed, so a refused table leaves the caller's table, the
// limits and the stored tables as they were. On success the caller's table also receives the
// energies and extremes that derive computed.
int32_t set_table(AeInstance *p, AePlainExpTbl *t, bool shorter) {
    const char *who = shorter ? "pAE_SetPlainShortExpTbl" : "pAE_SetPlainExpTbl";
    if (!t) {
        CamOsPrintf("[%s] Null!!\n", who);
        return -1;
    }
    AeExpoBlock &b = shorter ? p->stShort : p->stLong;
    AePlainExpTbl work = *t;
    Derived d;
    if (!derive(p, work, b.u32HwMaxIspGain, d, who) || !within_sensor(b, d, who)) return -1;
    // Zeroed first, since the conversion writes just the rows in use.
    AeApexExpTbl apex{};
    // Converted before the limits are taken, so a failure here cannot leave new limits beside an
    // old table.
    if (AE_ConversionExpoTbl(&apex, &work) != 0) return -1;
    take_user_limits(b, d);
    if (p->u16Debug & AE_DBG_PARAM)
        CamOsPrintf("[%s]----Min/Max F#: %hu,%hu, Min/Max Shutter: %hu,%u, Min/Max AGain: %hu,%u, Min/Max DGain: "
                    "%hu,%u \n",
                    who, b.u16MaxAperture, b.u16MinAperture, b.u16MinShutter, b.u32MaxShutter, b.u16MinSensorGain,
                    b.u32MaxSensorGain, b.u16MinIspGain, b.u32MaxIspGain);
    *t = work;
    (shorter ? p->stPlainShortTbl : p->stPlainTbl) = work;
    (shorter ? p->stPendPlainShortTbl : p->stPendPlainTbl) = work;
    (shorter ? p->stApexShortTbl : p->stApexTbl) = apex;
    // Raised last, when limits and tables already agree.
    p->u32ForceUpdate = 1;
    return 0;
}

// Finds the two rows around a BV in a table whose BV falls from row 0 down. A BV at or above row
// 0, or at or below the last row, gets that end row as both neighbours, so there is no
// extrapolation. An empty table gives 0 and 0.
int32_t tbl_idx(const AeApexExpTbl &t, AeTblIdx *idx, uint16_t dbg) {
    if (!idx) return -1;
    const uint32_t n = std::min<uint32_t>(t.u16Rows, AE_LUT_POINTS);
    const int32_t bv = idx->s32BV;
    uint32_t up = 0, lo = 0;
    if (n > 0 && bv < t.astRow[0].s32BV) {
        if (bv <= t.astRow[n - 1].s32BV) {
            up = lo = n - 1;
        } else {
            // The upper row is strictly above bv and the lower one at or below it. With BVs 300,
            // 200, 100, a bv of 250 gives rows 0 and 1, and a bv of exactly 200 gives the same
            // pair. Since bv lies between the ends here, a pair is found.
            for (uint32_t k = 1; k < n; ++k)
                if (t.astRow[k - 1].s32BV > bv && bv >= t.astRow[k].s32BV) {
                    up = k - 1;
                    lo = k;
                    break;
                }
        }
    }
    idx->u8Upper = static_cast<uint8_t>(up);
    idx->u8Lower = static_cast<uint8_t>(lo);
    if (dbg & AE_DBG_EXPO)
        CamOsPrintf("[%s] i4BV:%d, Total:%u, pUpper:%d (%d), pLower:%d (%d)\n", "pAE_CalApexTblIdx", bv, n,
                    static_cast<int>(up), n ? t.astRow[up].s32BV : 0, static_cast<int>(lo),
                    n ? t.astRow[lo].s32BV : 0);
    return 0;
}

// The exposure between the two rows around bv, linear in BV; a table
// without rows keeps the exposure as it is.
int32_t intp(AeInstance *p, const AeApexExpTbl &t, int32_t bv, AeTblIdx *idx, AeApexExpo *next, AeExpoBlock &b,
             const AeApexExpo &keep, int32_t (*search)(AeInstance *, AeTblIdx *)) {
    if (!next) return -1;
    AeTblIdx local{};
    // The caller may pass no index; the search still needs somewhere to put its rows.
    if (!idx) idx = &local;
    // An empty table returns before the search, and the block's stVal is left untouched.
    if (t.u16Rows == 0) {
        *next = keep;
        idx->u8Upper = idx->u8Lower = 0;
        return -1;
    }
    idx->s32BV = bv;
    // The search comes from the operations table and must look in the same table as t, because its
    // indices are used on t unchecked.
    search(p, idx);
    const AeApexExpo &u = t.astRow[idx->u8Upper], &l = t.astRow[idx->u8Lower];
    next->s32TV = Intp_Linear(u.s32BV, l.s32BV, u.s32TV, l.s32TV, bv);
    next->s32SSV = Intp_Linear(u.s32BV, l.s32BV, u.s32SSV, l.s32SSV, bv);
    next->s32DSV = Intp_Linear(u.s32BV, l.s32BV, u.s32DSV, l.s32DSV, bv);
    next->s32AV = Intp_Linear(u.s32BV, l.s32BV, u.s32AV, l.s32AV, bv);
    // Keeps the BV asked for, even beyond the table's ends, where the other terms come from the
    // end row and need not add up to it.
    next->s32BV = bv;
    // Brings the plain shutter, gains and F-number in line with the new APEX terms.
    AE_ApexToExpoVal(next->s32TV, next->s32SSV, next->s32DSV, next->s32AV, &b.stVal);
    return 0;
}

// When the limits cross, the lower one wins: lo 2048 with hi 1024 gives 2048. std::clamp is
// undefined for such a pair.
uint64_t clamp_u64(uint64_t v, uint64_t lo, uint64_t hi) { return std::min(std::max(v, lo), std::max(lo, hi)); }

}  // namespace

extern "C" {

// Converts points to APEX rows one for one, in the caller's order. Rows past the point count are
// not written.
int32_t AE_ConversionExpoTbl(AeApexExpTbl *apex, const AePlainExpTbl *plain) {
    if (!apex || !plain || plain->u16NumPoints == 0 || plain->u16NumPoints > AE_LUT_POINTS) {
        CamOsPrintf("[%s] NULL pointer: Apex = 0x%08x, Cus = 0x%08x, u2NumPoints = %hu\n", "AE_ConversionExpoTbl",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(apex)),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(plain)),
                    plain ? plain->u16NumPoints : static_cast<uint16_t>(0));
        return -1;
    }
    apex->u16Rows = plain->u16NumPoints;
    for (uint32_t k = 0; k < plain->u16NumPoints; ++k) {
        const AePlainExpPoint &pt = plain->astPoint[k];
        AeApexExpo &r = apex->astRow[k];
        r.s32TV = AE_ShutterToTV(pt.u32Shutter);
        r.s32SSV = AE_GainToSV(pt.u32SensorGain);
        // The total gain's SV is split into a sensor part and the rest, so the two add up to the
        // total again without rounding loss.
        r.s32DSV = AE_GainToSV(pt.u32TotalGain) - r.s32SSV;
        r.s32AV = AE_FNToApex(pt.u16FNx10);
        // The APEX balance TV + AV = BV + SV, solved for BV; this is the key the row search uses.
        r.s32BV = r.s32TV + r.s32AV - (r.s32SSV + r.s32DSV);
    }
    apex->stFirst = apex->astRow[0];
    apex->stLast = apex->astRow[plain->u16NumPoints - 1];
    return 0;
}

int32_t pAE_SetPlainExpTbl(AeInstance *p, AePlainExpTbl *t) { return set_table(p, t, false); }
int32_t pAE_SetPlainShortExpTbl(AeInstance *p, AePlainExpTbl *t) { return set_table(p, t, true); }

// Returns the pending copy, not the active one. A null destination is skipped and still reports 0.
int32_t pAE_GetPlainExpTbl(AeInstance *p, AePlainExpTbl *t) {
    if (t) *t = p->stPendPlainTbl;
    return 0;
}

int32_t pAE_GetPlainShortExpTbl(AeInstance *p, AePlainExpTbl *t) {
    if (t) *t = p->stPendPlainShortTbl;
    return 0;
}

int32_t pAE_CalApexTblIdx(AeInstance *p, AeTblIdx *idx) { return tbl_idx(p->stApexTbl, idx, p->u16Debug); }
int32_t pAE_CalApexTblIdxShort(AeInstance *p, AeTblIdx *idx) { return tbl_idx(p->stApexShortTbl, idx, p->u16Debug); }

// The unnamed 64-bit argument is ignored. With an empty table the current exposure is kept; the
// short variant keeps its own next exposure instead.
int32_t pAE_CalIntpApex(AeInstance *p, int32_t bv, uint64_t, AeTblIdx *idx, AeApexExpo *next) {
    return intp(p, p->stApexTbl, bv, idx, next, p->stLong, p->stCur, p->stOps.pAE_CalApexTblIdx);
}

int32_t pAE_CalIntpApexShort(AeInstance *p, int32_t bv, uint64_t, AeTblIdx *idx, AeApexExpo *next) {
    return intp(p, p->stApexShortTbl, bv, idx, next, p->stShort, p->stNextShort, p->stOps.pAE_CalApexTblIdxShort);
}

uint32_t pAE_GetApexTblSize(AeInstance *p) { return p->stApexTbl.u16Rows; }
uint32_t pAE_GetApexShortTblSize(AeInstance *p) { return p->stApexShortTbl.u16Rows; }

// Returns 1 when the table's ends no longer match the block's aperture limits, 0 when they do or
// the table is empty. Row 0 is expected at the smallest opening and the last row at the widest.
int32_t pAE_CheckTblAperture(AeInstance *p) {
    const AeApexExpTbl &t = p->stApexTbl;
    const uint32_t n = std::min<uint32_t>(t.u16Rows, AE_LUT_POINTS);
    if (n == 0) return 0;
    const bool same = t.astRow[0].s32AV == AE_FNToApex(p->stLong.u16MinAperture) &&
                      t.astRow[n - 1].s32AV == AE_FNToApex(p->stLong.u16MaxAperture);
    return same ? 0 : 1;
}

// Picks a row's AV by mode, then clamps it to the aperture limits. A larger AV is a smaller
// opening, so the minimum aperture gives av_max. An unknown mode uses row 0.
int32_t pAE_GetTblAV(AeInstance *p, int32_t av, uint32_t mode, uint32_t count) {
    const AeApexExpTbl &t = p->stApexTbl;
    const uint32_t n = std::min<uint32_t>(t.u16Rows, AE_LUT_POINTS);
    const int32_t av_max = AE_FNToApex(p->stLong.u16MinAperture), av_min = AE_FNToApex(p->stLong.u16MaxAperture);
    if (n == 0) return std::clamp(av, std::min(av_min, av_max), std::max(av_min, av_max));
    uint32_t row = 0;
    // A count of 0 is treated as 1.
    const uint32_t want = std::max<uint32_t>(count, 1);
    // Mode 0 walks down from row 0 to the count-th row with AV at or below av, or else the last
    // row. For AVs 5, 4, 3, 2 with av 4 and count 2 it gives row 2, AV 3.
    if (mode == 0) {
        row = n - 1;
        for (uint32_t k = 0, seen = 0; k < n; ++k)
            if (t.astRow[k].s32AV <= av && ++seen == want) {
                row = k;
                break;
            }
    } else if (mode == 1) {
        row = 0;
        // Mode 1 walks up from the last row to the count-th AV at or above av. Stopping at row 1
        // keeps the unsigned index from wrapping; row 0 is already the fallback.
        for (uint32_t k = n - 1, seen = 0; k >= 1; --k)
            if (t.astRow[k].s32AV >= av && ++seen == want) {
                row = k;
                break;
            }
    } else if (mode == 2) {
        int64_t best = std::abs(int64_t{t.astRow[0].s32AV} - av);
        for (uint32_t k = 1; k < n; ++k) {
            const int64_t dist = std::abs(int64_t{t.astRow[k].s32AV} - av);
            // Strictly nearer, so the earlier row wins a tie.
            if (dist < best) {
                best = dist;
                row = k;
            }
        }
    }
    return std::clamp(t.astRow[row].s32AV, std::min(av_min, av_max), std::max(av_min, av_max));
}

// The exposure to keep, E = sensor x ISP / 1024 x shutter, spread within
// the limits in the mode's order.
int32_t pAE_LimitMinMax(AeInstance *p, AeApexExpo *e, AeExpoBlock *b) {
    // Manual mode leaves the exposure alone, and u8Limited keeps its earlier value.
    if (!e || !b || p->u32ExpMode == AE_MODE_MANUAL) return 0;
    AeExpoVal &v = b->stVal;
    // Gains never go below 1x and the shutter not below 1, even where the table's minimum is
    // smaller. A maximum of 0 means none was set, and the hardware's is used.
    const uint64_t min_i = std::max<uint32_t>(b->u16MinIspGain, 1024);
    const uint64_t max_i = b->u32MaxIspGain ? b->u32MaxIspGain : b->u32HwMaxIspGain;
    const uint64_t min_s = std::max<uint32_t>(b->u16MinSensorGain, 1024);
    const uint64_t max_s = b->u32MaxSensorGain ? b->u32MaxSensorGain : b->u32HwMaxSensorGain;
    const uint64_t min_t = std::max<uint32_t>(b->u16MinShutter, 1);
    const uint64_t max_t = b->u32MaxShutter ? b->u32MaxShutter : b->u32HwMaxShutter;
    const uint64_t E = uint64_t{v.u32SensorGain} * v.u32IspGain / 1024 * v.u32Shutter;
    uint64_t isp = clamp_u64(v.u32IspGain, min_i, max_i), sensor = v.u32SensorGain, shutter = v.u32Shutter;
    // Solves E for one factor given the other two. The divisor is at least 1, because a gain or
    // shutter that its mode holds fixed may be zero.
    const auto q = [](uint64_t num, uint64_t a, uint64_t c) { return num * 1024 / std::max<uint64_t>(a * c, 1); };
    switch (p->u32ExpMode) {
    // Sensor gain is held, so the shutter takes up the difference.
    case AE_MODE_SV: shutter = clamp_u64(q(E, isp, sensor), min_t, max_t); break;
    // The shutter is held; sensor gain takes what it can and ISP gain the remainder.
    case AE_MODE_TV:
        sensor = clamp_u64(q(E, isp, shutter), min_s, max_s);
        isp = clamp_u64(q(E, sensor, shutter), min_i, max_i);
        break;
    default:
        sensor = clamp_u64(sensor, min_s, max_s);
        // Sensor 4096, ISP 1024 and shutter 10000 give E = 40960000. With the sensor limited to
        // 2048 the shutter becomes 20000. If the shutter may not exceed 10000, the sensor is
        // solved again and stays at 2048, and the ISP gain rises to 2048 to keep E.
        shutter = clamp_u64(q(E, isp, sensor), min_t, max_t);
        sensor = clamp_u64(q(E, shutter, isp), min_s, max_s);
        isp = clamp_u64(q(E, sensor, shutter), min_i, max_i);
        break;
    }
    // Resting exactly on a limit counts as limited, even if nothing was changed.
    const bool hit = isp == min_i || isp == max_i || sensor == min_s || sensor == max_s || shutter == min_t ||
                     shutter == max_t;
    if (p->u16Debug & AE_DBG_EXPO)
        CamOsPrintf("[%s]----Old %u/%u/%u, New:%u/%u/%u -- ISP min/max:%hu/%u\n", "pAE_LimitMinMax", v.u32SensorGain,
                    v.u32Shutter, v.u32IspGain, static_cast<uint32_t>(sensor), static_cast<uint32_t>(shutter),
                    static_cast<uint32_t>(isp), static_cast<uint16_t>(min_i), static_cast<uint32_t>(max_i));
    b->u8Limited = hit ? 1 : 0;
    // With no limit met, the exposure stays as it came in, free of the rounding in the divisions
    // above.
    if (!hit) return 0;
    v.u32SensorGain = static_cast<uint32_t>(sensor);
    v.u32IspGain = static_cast<uint32_t>(isp);
    v.u32Shutter = static_cast<uint32_t>(shutter);
    b->u64TargetEnergy = AE_Energy(v.u32Shutter, v.u32SensorGain, v.u32IspGain, v.u32FNx10);
    e->s32TV = AE_ShutterToTV(v.u32Shutter);
    e->s32SSV = AE_GainToSV(v.u32SensorGain);
    // The same split of total gain as in AE_ConversionExpoTbl, so limited exposures and table rows
    // stay comparable.
    e->s32DSV = AE_GainToSV(static_cast<uint32_t>(sensor * isp / 1024)) - e->s32SSV;
    // AV is not touched by the limits, but BV has to follow the new shutter and gains.
    e->s32BV = e->s32TV + e->s32AV - (e->s32SSV + e->s32DSV);
    return 0;
}

}  // extern "C"
