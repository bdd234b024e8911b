// The algorithm control interface: size-checked marshalling of AE and AWB
// control records to the engines' methods.
#include "drvalgo_if.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cam_os_wrapper.h"

// Serves AE and AWB control ids by moving fixed-layout records between a caller's block and the
// engines' method tables. Both entry points go through dispatch, which looks the id up in the id
// table and checks size, direction, engine and data pointer before the per-engine switch casts the
// raw block to the id's record. Those casts rely on the checks having been made, so the switches
// must not be reached by another route. The assertions below tie record layouts to the sizes in
// the id table, and nothing is kept here between calls: the state lives in the engine instances.
static_assert(sizeof(AeLumaRecord) == 520, "0x1401");
// The parts add up without padding: 8 bytes of flags, two exposures of 16, the 520-byte luminance
// record and three closing words, 8 + 32 + 520 + 12 = 572.
static_assert(sizeof(AeExpoInfoRecord) == 572, "0x1402");
static_assert(sizeof(AeEvCompRecord) == 8, "0x1403");
static_assert(sizeof(AeExpoRecord) == 16, "0x1405");
static_assert(sizeof(AeIntpLut) == 132, "0x1407");
static_assert(sizeof(AeConvRecord) == 40, "0x1408");
static_assert(sizeof(AeLimitRecord) == 32, "0x1409");
static_assert(sizeof(AeExpTblRecord) == 260, "0x140A");
static_assert(sizeof(AeWinWgtRecord) == 3076, "0x140D");
static_assert(sizeof(AeStrategyParam) == 296, "0x140F");
static_assert(sizeof(AeRgbIrParam) == 8, "0x1410");
static_assert(sizeof(AeFlickerExParam) == 20, "0x1413");
static_assert(sizeof(AeStateRecord) == 12, "0x1414");
static_assert(sizeof(AeStabilizerParam) == 8, "0x1415");
static_assert(sizeof(AeStrategyExParam) == 660, "0x1416");
static_assert(sizeof(AeShortStateRecord) == 14, "0x1417");
static_assert(sizeof(AwbQueryRecord) == 24, "0x1801");
static_assert(sizeof(AwbAttrRecord) == 1464, "0x1802");
// The total size alone would not catch two fields trading places, so the offsets are pinned as
// well. The 16-bit tables start at 38, and each takes 360 bytes: 38 + 360 = 398, then 758, then
// 1118. The last 16-bit word, at 1138, brings the zone weights to a multiple of four.
static_assert(offsetof(AwbAttrRecord, au16CtLimit) == 30 && offsetof(AwbAttrRecord, au16LvWeight) == 38 &&
                  offsetof(AwbAttrRecord, au16PreferR) == 398 && offsetof(AwbAttrRecord, au16PreferB) == 758 &&
                  offsetof(AwbAttrRecord, au16WpWeight) == 1118 && offsetof(AwbAttrRecord, au32ZoneWeight) == 1140,
              "AwbAttrRecord layout");
static_assert(sizeof(AwbUserAreaRec) == 52, "0x1803");
static_assert(sizeof(AwbMultiLsAttr) == 44 && offsetof(AwbMultiLsAttr, au16Neg) == 6 &&
                  offsetof(AwbMultiLsAttr, au16Pos) == 24,
              "0x1804");
static_assert(sizeof(AwbLightAreaRec) == 84, "0x2C03");
// Each ratio plane has 64 columns whatever width the engine reports: the 4-byte header plus 11520
// bytes puts the second plane at 11524, and the same again gives 23044.
static_assert(sizeof(AwbCtStatsRecord) == 23044 && offsetof(AwbCtStatsRecord, au16BG) == 11524, "0x2C04");
static_assert(sizeof(AwbCaliAreaRecord) == 80, "0x2C06");

namespace {

// Engine methods return signed results while the interface returns unsigned ones; the cast keeps
// the bits, so -1 leaves as 0xFFFFFFFF.
uint32_t res(int32_t r) { return static_cast<uint32_t>(r); }

// Saturates instead of truncating: a count of 65540 cut to 16 bits would become 4 and look valid,
// whereas 65535 is still out of range for the setter.
uint16_t lut_count(uint32_t n) { return static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFF)); }

// ---- AE ---------------------------------------------------------------------

uint32_t ae_set(uint32_t id, AeInstance *ae, void *d) {
    AeOpsTable *o = AE_GetOpsTable(ae);
    switch (id) {
    case 0x1403: {
        auto *r = static_cast<AeEvCompRecord *>(d);
        return res(o->pAE_SetEVComp(ae, r->s32Value, r->u32Step));
    }
    case 0x1404: return res(o->pAE_SetExpMode(ae, *static_cast<uint32_t *>(d)));
    case 0x1405:
    case 0x1412: {
        auto *r = static_cast<AeExpoRecord *>(d);
        // The long and short exposure share record and argument list, so only the method differs.
        auto fn = id == 0x1405 ? o->pAE_SetManualExpo : o->pAE_SetManualExpoShort;
        return res(fn(ae, r->u16FNx10, r->u32SensorGain, r->u32IspGain, r->u32ShutterUs));
    }
    // Only the value 1 pauses; 0 and every other value resume.
    case 0x1406: return res(*static_cast<uint32_t *>(d) == 1 ? o->pAE_Pause(ae) : o->pAE_Resume(ae));
    case 0x1407: return res(o->pAE_SetTarget(ae, static_cast<AeIntpLut *>(d)));
    case 0x1408: {
        auto *r = static_cast<AeConvRecord *>(d);
        // Both results are taken before either is looked at, so a refused threshold pair does not
        // keep the speed curve from being applied.
        const int32_t a = o->pAE_SetConvergeThd(ae, r->u32InThd, r->u32OutThd);
        const int32_t b = o->pAE_SetConvergeSpeed(ae, r->au32SpeedX, r->au32SpeedY);
        return res(a != 0 ? a : b);
    }
    case 0x1409: {
        auto *r = static_cast<AeLimitRecord *>(d);
        int32_t out = 0;
        // A braced list is evaluated left to right and in full before the loop starts, so all four
        // setters run in this order, and the loop then picks the first non-zero result. The
        // minimum shutter goes to its setter as 16 bits and is capped first: 70000 becomes 65535,
        // where plain truncation would give 4464.
        for (int32_t v : {o->pAE_SetMinMaxShutterUS(ae, static_cast<uint16_t>(std::min<uint32_t>(r->u32MinShutterUs, 0xFFFF)),
                                                    r->u32MaxShutterUs),
                          o->pAE_SetMinMaxAperture(ae, r->u32MinFNx10, r->u32MaxFNx10),
                          o->pAE_SetMinGains(ae, r->u32MinIspGain, r->u32MinSensorGain),
                          o->pAE_SetMaxGains(ae, r->u32MaxIspGain, r->u32MaxSensorGain)})
            if (out == 0) out = v;
        return res(out);
    }
    case 0x140A:
    case 0x140B: {
        auto *r = static_cast<AeExpTblRecord *>(d);
        AePlainExpTbl t;
        // The engine's table type differs from the record, whose count is a 32-bit word, so the
        // points are carried over through a cleared local instead of a cast.
        std::memset(&t, 0, sizeof t);
        // A count above 16 reaches the setter as such, which refuses it.
        t.u16NumPoints = lut_count(r->u32NumPoints);
        std::memcpy(t.astPoint, r->astPoint, sizeof t.astPoint);
        return res(id == 0x140A ? o->pAE_SetPlainExpTbl(ae, &t) : o->pAE_SetPlainShortExpTbl(ae, &t));
    }
    case 0x140C: return res(o->pAE_SetAEWinWgtType(ae, *static_cast<uint32_t *>(d)));
    case 0x140D: {
        auto *r = static_cast<AeWinWgtRecord *>(d);
        // The type is set before the tables, and the tables are sent whatever the type setter
        // answers.
        const int32_t a = o->pAE_SetAEWinWgtType(ae, r->u32Type);
        const int32_t b = o->pAE_SetAEWinWgtTbl(ae, r->au8Table[0], r->au8Table[1], r->au8Table[2]);
        return res(a != 0 ? a : b);
    }
    // One control value covers two engine settings. 0 and values above 3 select mode 1, 3 selects
    // mode 0, and 1 or 2 select mode 2 together with flicker type 1 or 0. So 2 gives mode 2 with
    // type 0, and 7 is treated like 0. The read side of this id inverts the mapping, so change
    // both together.
    case 0x140E: {
        const uint32_t v = *static_cast<uint32_t *>(d);
        if (v == 0 || v > 3) return res(o->pAE_SetFlickerMode(ae, 1));
        if (v == 3) return res(o->pAE_SetFlickerMode(ae, 0));
        const int32_t a = o->pAE_SetFlickerMode(ae, 2);
        const int32_t b = o->pAE_SetFlicker(ae, v == 1 ? 1 : 0);
        return res(a != 0 ? a : b);
    }
    case 0x140F: return res(o->pAE_SetAEStrategy(ae, static_cast<AeStrategyParam *>(d)));
    case 0x1410: return res(o->pAE_SetRGBIRAE(ae, static_cast<AeRgbIrParam *>(d)));
    case 0x1411: return res(o->pAE_SetAeHdrRatio(ae, static_cast<AeIntpLut *>(d)));
    case 0x1413: return res(o->pAE_SetFlickerModeEX(ae, static_cast<AeFlickerExParam *>(d)));
    case 0x1415: return res(o->pAE_SetStabilizerParam(ae, static_cast<AeStabilizerParam *>(d)));
    case 0x1416: return res(o->pAE_SetAEStrategyEX(ae, static_cast<AeStrategyExParam *>(d)));
    // With the present id table dispatch lets no id through that lacks a case above; this answers
    // for a row that is added or opened to Set without one.
    default: return DRVALGO_RES_NOT_SUPPORTED;
    }
}

// Shared by 0x1401 and by the luminance part nested in the 0x1402 record, so both report the same
// fields in the same way.
void luma(AeOpsTable *o, AeInstance *ae, AeLumaRecord *r) {
    r->u32LumY = o->pAE_GetLumY(ae);
    r->u32AvgY = o->pAE_GetAvgY(ae);
    o->pAE_GetHist(ae, r->au32Hist);
}

// The counterpart of ae_set, writing straight into the caller's block where the field types match
// and through locals where the engine's types are narrower. Some ids return 0 whatever the engine
// reported, because their values come back as return values with no status.
uint32_t ae_get(uint32_t id, AeInstance *ae, void *d) {
    AeOpsTable *o = AE_GetOpsTable(ae);
    switch (id) {
    case 0x1401: luma(o, ae, static_cast<AeLumaRecord *>(d)); return 0;
    case 0x1402: {
        auto *r = static_cast<AeExpoInfoRecord *>(d);
        r->u32Stable = static_cast<uint32_t>(o->pAE_IsStable(ae));
        r->u32Converged = static_cast<uint32_t>(o->pAE_IsConverged(ae));
        o->pAE_GetCurExpo(ae, &r->stLong.u16FNx10, &r->stLong.u32SensorGain, &r->stLong.u32IspGain,
                          &r->stLong.u32ShutterUs);
        // The short exposure's status alone decides the result of this id. The remaining fields
        // are filled in regardless, so a caller that gets the null-data code here still has the
        // long exposure and luminance values.
        const int32_t s = o->pAE_GetCurShortExpo(ae, &r->stShort.u16FNx10, &r->stShort.u32SensorGain,
                                                 &r->stShort.u32IspGain, &r->stShort.u32ShutterUs);
        luma(o, ae, &r->stLuma);
        r->u32LV = o->pAE_GetCurLV(ae);
        r->s32BV = o->pAE_GetCurBV(ae);
        r->u32SMState = static_cast<uint32_t>(o->pAE_GetSMState(ae));
        return s != 0 ? DRVALGO_RES_NULL_DATA : 0;
    }
    case 0x1403: {
        auto *r = static_cast<AeEvCompRecord *>(d);
        return res(o->pAE_GetEVComp(ae, &r->s32Value, &r->u32Step));
    }
    case 0x1404: return res(o->pAE_GetExpMode(ae, static_cast<uint32_t *>(d)));
    case 0x1405:
    case 0x1412: {
        auto *r = static_cast<AeExpoRecord *>(d);
        auto fn = id == 0x1405 ? o->pAE_GetManualExpo : o->pAE_GetManualExpoShort;
        return res(fn(ae, &r->u16FNx10, &r->u32SensorGain, &r->u32IspGain, &r->u32ShutterUs));
    }
    // Not a mirror of the Set direction: this gives the engine's state value, not the pause or
    // resume word last written.
    case 0x1406: *static_cast<uint32_t *>(d) = static_cast<uint32_t>(o->pAE_GetSMState(ae)); return 0;
    case 0x1407: return res(o->pAE_GetTarget(ae, static_cast<AeIntpLut *>(d)));
    case 0x1408: {
        auto *r = static_cast<AeConvRecord *>(d);
        const int32_t a = o->pAE_GetConvergeThd(ae, &r->u32InThd, &r->u32OutThd);
        const int32_t b = o->pAE_GetConvergeSpeed(ae, r->au32SpeedX, r->au32SpeedY);
        return res(a != 0 ? a : b);
    }
    case 0x1409: {
        auto *r = static_cast<AeLimitRecord *>(d);
        // These getters write 16-bit values while the record holds 32-bit words. The locals take
        // the results and are then widened, which also sets the upper halves of the record's
        // words; starting at zero gives a defined value should a getter write nothing.
        uint16_t mn = 0, ap0 = 0, ap1 = 0, gi = 0, gs = 0;
        int32_t out = o->pAE_GetMinMaxShutterUS(ae, &mn, &r->u32MaxShutterUs);
        r->u32MinShutterUs = mn;
        // The call sits in the initialiser and so runs every time; the condition after it only
        // decides whether its result becomes the one reported.
        if (int32_t v = o->pAE_GetMinMaxAperture(ae, &ap0, &ap1); out == 0) out = v;
        r->u32MinFNx10 = ap0, r->u32MaxFNx10 = ap1;
        if (int32_t v = o->pAE_GetMinGains(ae, &gi, &gs); out == 0) out = v;
        r->u32MinIspGain = gi, r->u32MinSensorGain = gs;
        if (int32_t v = o->pAE_GetMaxGains(ae, &r->u32MaxIspGain, &r->u32MaxSensorGain); out == 0) out = v;
        return res(out);
    }
    case 0x140A:
    case 0x140B: {
        auto *r = static_cast<AeExpTblRecord *>(d);
        AePlainExpTbl t;
        // Clearing first means that a getter which refuses without writing yields a count of 0 and
        // empty points, since the copy below happens whatever the result.
        std::memset(&t, 0, sizeof t);
        const int32_t v = id == 0x140A ? o->pAE_GetPlainExpTbl(ae, &t) : o->pAE_GetPlainShortExpTbl(ae, &t);
        r->u32NumPoints = t.u16NumPoints;
        std::memcpy(r->astPoint, t.astPoint, sizeof r->astPoint);
        return res(v);
    }
    case 0x140C: return res(o->pAE_GetAEWinWgtType(ae, static_cast<uint32_t *>(d)));
    case 0x140D: {
        auto *r = static_cast<AeWinWgtRecord *>(d);
        const int32_t a = o->pAE_GetAEWinWgtType(ae, &r->u32Type);
        const int32_t b = o->pAE_GetAEWinWgtTbl(ae, r->au8Table[0], r->au8Table[1], r->au8Table[2]);
        return res(a != 0 ? a : b);
    }
    case 0x140E: {
        // The two settings are folded into one value: mode 0 reads as 3, mode 2 as 1 or 2
        // depending on the type, and any other mode as 0. A value of 7 written earlier therefore
        // reads back as 0.
        uint32_t mode = 0, type = 0;
        const int32_t a = o->pAE_GetFlickerMode(ae, &mode);
        const int32_t b = o->pAE_GetFlicker(ae, &type);
        // Back to the anti-flicker value that sets this state.
        *static_cast<uint32_t *>(d) = mode == 0 ? 3 : mode == 2 ? (type == 1 ? 1 : 2) : 0;
        return res(a != 0 ? a : b);
    }
    case 0x140F: return res(o->pAE_GetAEStrategy(ae, static_cast<AeStrategyParam *>(d)));
    case 0x1410: return res(o->pAE_GetRGBIRAE(ae, static_cast<AeRgbIrParam *>(d)));
    case 0x1411: return res(o->pAE_GetAeHdrRatio(ae, static_cast<AeIntpLut *>(d)));
    case 0x1413: return res(o->pAE_GetFlickerModeEX(ae, static_cast<AeFlickerExParam *>(d)));
    case 0x1414: {
        auto *r = static_cast<AeStateRecord *>(d);
        r->u32Stable = static_cast<uint8_t>(o->pAE_IsStable(ae));
        r->u32LumY = o->pAE_GetLumY(ae);
        // The mean is cut to its low 16 bits to fit the record, while the current luminance beside
        // it keeps all 32.
        r->u16AvgY = static_cast<uint16_t>(o->pAE_GetAvgY(ae));
        r->u16Pad = 0;
        return 0;
    }
    case 0x1415: return res(o->pAE_GetStabilizerParam(ae, static_cast<AeStabilizerParam *>(d)));
    case 0x1416: return res(o->pAE_GetAEStrategyEX(ae, static_cast<AeStrategyExParam *>(d)));
    case 0x1417: {
        auto *r = static_cast<AeShortStateRecord *>(d);
        uint16_t fn = 0;
        uint32_t sg = 0, ig = 0, sh = 0;
        // Only the F-number is wanted; the gains and shutter time are fetched because the method
        // delivers the four together.
        o->pAE_GetCurExpo(ae, &fn, &sg, &ig, &sh);
        // The order of this list is the record's layout, and each value is cut to 16 bits. A new
        // entry or a swap changes what callers read at every later position.
        const uint16_t v[7] = {fn,
                               static_cast<uint16_t>(o->pAE_GetLumY(ae)),
                               static_cast<uint16_t>(o->pAE_GetAvgY(ae)),
                               static_cast<uint16_t>(o->pAE_GetCurLV(ae)),
                               static_cast<uint16_t>(o->pAE_IsStable(ae)),
                               static_cast<uint16_t>(o->pAE_IsConverged(ae)),
                               static_cast<uint16_t>(o->pAE_IsExpoAtLimit(ae))};
        std::memcpy(r->au16Value, v, sizeof v);
        return 0;
    }
    default: return DRVALGO_RES_NOT_SUPPORTED;
    }
}

// ---- AWB --------------------------------------------------------------------

uint32_t awb_set_attr(AwbInstance *awb, const AwbAttrRecord *r) {
    AwbOpsTable *o = AWB_GetOpsTable(awb);
    int32_t first = 0;
    // Remembers the first failure and ignores later ones, so the result points at the earliest
    // setter that refused.
    auto take = [&](int32_t v) {
        if (first == 0 && v != 0) first = v;
    };
    take(o->pAWB_SetLock(awb, r->u32Lock));
    take(o->pAWB_SetManualMode(awb, r->u32ManualMode));
    take(o->pAWB_SetSpeed(awb, r->u8Speed));
    take(o->pAWB_SetManualWbGain(awb, r->au16ManualGain));
    take(o->pAWB_SetUserAreaEnable(awb, r->u32UserAreaEnable));
    take(o->pAWB_SetConvergeThd(awb, r->u8Conv, r->u8ConvOut));
    take(o->pAWB_SetGainFactor(awb, r->u8FactorR, r->u8FactorB));
    take(o->pAWB_SetAlgType(awb, r->u32AlgType));
    // Kept out of take because a refused limit has its own result code, which takes precedence
    // over any other failure at the end.
    const int32_t ct = o->pAWB_SetCtLimit(awb, r->au16CtLimit[0], r->au16CtLimit[1], r->au16CtLimit[2], r->au16CtLimit[3]);
    for (uint32_t lv = 0; lv < AWB_LV_STEPS; ++lv) {
        take(o->pAWB_SetLvColorTempWeight(awb, lv, r->au16LvWeight[lv]));
        take(o->pAWB_SetPreferRRatio(awb, lv, r->au16PreferR[lv]));
        take(o->pAWB_SetPreferBRatio(awb, lv, r->au16PreferB[lv]));
    }
    uint16_t wp[AWB_LIGHT_AREAS];
    // Weights are brought into 1 to 400 before the engine sees them, so 0 is stored as 1 and 1000
    // as 400. A caller reading the attributes back can therefore find values other than those it
    // sent. The local array leaves the caller's block untouched.
    for (uint32_t a = 0; a < AWB_LIGHT_AREAS; ++a) wp[a] = std::clamp<uint16_t>(r->au16WpWeight[a], 1, 400);
    take(o->pAWB_SetWpWeight(awb, wp));
    take(o->pAWB_SetZoneWeight(awb, r->au32ZoneWeight));
    // Comes after all the setters so that the engine is marked with the complete new set in place;
    // it is done even if some of them refused.
    AWB_MarkFreshlyLoaded(awb);
    if (ct != 0) return DRVALGO_RES_CT_LIMIT;
    return res(first);
}

uint32_t awb_get_attr(AwbInstance *awb, AwbAttrRecord *r) {
    AwbOpsTable *o = AWB_GetOpsTable(awb);
    // The record has unused fields that no getter fills; clearing it keeps stale memory of the
    // caller out of them.
    std::memset(r, 0, sizeof *r);
    o->pAWB_GetLock(awb, &r->u32Lock);
    o->pAWB_GetManualMode(awb, &r->u32ManualMode);
    o->pAWB_GetSpeed(awb, &r->u8Speed);
    o->pAWB_GetManualWbGain(awb, r->au16ManualGain);
    o->pAWB_GetUserAreaEnable(awb, &r->u32UserAreaEnable);
    o->pAWB_GetConvergeThd(awb, &r->u8Conv, &r->u8ConvOut);
    o->pAWB_GetGainFactor(awb, &r->u8FactorR, &r->u8FactorB);
    o->pAWB_GetAlgType(awb, &r->u32AlgType);
    o->pAWB_GetCtLimit(awb, r->au16CtLimit);
    for (uint32_t lv = 0; lv < AWB_LV_STEPS; ++lv) {
        o->pAWB_GetLvColorTempWeight(awb, lv, r->au16LvWeight[lv]);
        o->pAWB_GetPreferRRatio(awb, lv, r->au16PreferR[lv]);
        o->pAWB_GetPreferBRatio(awb, lv, r->au16PreferB[lv]);
    }
    o->pAWB_GetZoneWeight(awb, r->au32ZoneWeight);
    // Only this last getter's result is passed on; the results of those before it are not looked
    // at.
    return res(o->pAWB_GetWpWeight(awb, r->au16WpWeight));
}

// Limits the fields on a private copy, since the input is the caller's block, and always reports
// success: values out of range are adjusted, not refused. A peak ratio of 0 becomes 1 and 25
// becomes 10, a scale above 100 becomes 100, and any non-zero switch becomes 1.
uint32_t awb_set_multi_ls(AwbInstance *awb, const AwbMultiLsAttr *in) {
    AwbMultiLsAttr a = *in;
    a.u32PeakOn = in->u32PeakOn != 0;
    a.u8PeakRatio = in->u8PeakRatio == 0 ? 1 : std::min<uint8_t>(in->u8PeakRatio, 10);
    a.u8Scale = std::min<uint8_t>(in->u8Scale, 100);
    // Nine entries per table match the asserted layout: 18 bytes each, from offset 6 to 24 and
    // from 24 to 42.
    for (int i = 0; i < 9; ++i) {
        a.au16Neg[i] = std::min<uint16_t>(in->au16Neg[i], AWB_GAIN_MAX);
        a.au16Pos[i] = std::min<uint16_t>(in->au16Pos[i], AWB_GAIN_MAX);
    }
    AWB_SetMultiLsAttr(awb, &a);
    return 0;
}

// Reads a blob whose first byte is its version. Type and head sit at fixed offsets, 28 and 32, in
// both layouts, and only the position of the values differs: 56 in version 3, 48 in version 4. The
// length is a minimum, so a longer blob is accepted and its tail ignored.
uint32_t awb_set_unit_cali(AwbInstance *awb, uint32_t size, const uint8_t *d) {
    // Read before the length is compared, which needs at least one byte; dispatch has already
    // turned away a size of 0 for this id.
    const uint8_t version = d[0];
    uint32_t need = 0, vals = 0;
    if (version == 3) need = AWB_CALI_V3_MIN_SIZE, vals = 56;
    else if (version == 4) need = AWB_CALI_V4_MIN_SIZE, vals = 48;
    else {
        CamOsPrintf("Wrong Awb unit calibratoin version!!\n");
        return DRVALGO_RES_CALI_VERSION;
    }
    // The values lie at the end of the version's layout: a shorter blob
    // does not carry them.
    if (size < need) {
        CamOsPrintf("Wrong Awb unit calibratoin data!!\n");
        return DRVALGO_RES_SIZE_MISMATCH;
    }
    AwbUnitCali c;
    // Fields are copied bytewise because the blob arrives as plain bytes with no promise of
    // alignment for 32-bit reads.
    std::memcpy(c.au32Head, d + 32, sizeof c.au32Head);
    std::memcpy(&c.u32Type, d + 28, 4);
    std::memcpy(c.au16Val, d + vals, sizeof c.au16Val);
    const int32_t r = AWB_GetOpsTable(awb)->pAWB_ApplyUnitCalibration(awb, &c);
    if (r != 0) CamOsPrintf("Wrong Awb unit calibratoin data!!\n");
    return res(r);
}

// Unlike its AE counterpart it takes the size along, since the unit calibration is the one id
// whose length the id table leaves open.
uint32_t awb_set(uint32_t id, AwbInstance *awb, uint32_t size, void *d) {
    AwbOpsTable *o = AWB_GetOpsTable(awb);
    switch (id) {
    case 0x1802: return awb_set_attr(awb, static_cast<AwbAttrRecord *>(d));
    case 0x1803: return res(o->pAWB_SetUserArea(awb, static_cast<AwbUserAreaRec *>(d)));
    case 0x1804: return awb_set_multi_ls(awb, static_cast<AwbMultiLsAttr *>(d));
    case 0x240F: return awb_set_unit_cali(awb, size, static_cast<uint8_t *>(d));
    case 0x2C03: return res(o->pAWB_SetLightArea(awb, static_cast<AwbLightAreaRec *>(d)));
    default: return DRVALGO_RES_NOT_SUPPORTED;
    }
}

uint32_t awb_get(uint32_t id, AwbInstance *awb, void *d) {
    AwbOpsTable *o = AWB_GetOpsTable(awb);
    switch (id) {
    case 0x1801: {
        auto *r = static_cast<AwbQueryRecord *>(d);
        // Padding in the record is covered by no assignment below, so it is cleared here.
        std::memset(r, 0, sizeof *r);
        uint8_t st = 0;
        uint16_t g[4];
        o->pAWB_GetStable(awb, &st);
        o->pAWB_GetCurGain(awb, g);
        r->u32Stable = st;
        // The engine's gain array is ordered R, Gr, Gb, B; mixing up the two greens would go
        // unnoticed by the compiler.
        r->u16R = g[0], r->u16Gr = g[1], r->u16Gb = g[2], r->u16B = g[3];
        o->pAWB_GetColorTemp(awb, &r->u16Ct);
        AwbStatus s;
        AWB_GetStatus(awb, &s);
        r->u8Dominant = s.u8Dominant;
        r->u32MultiLs = s.u32MultiLs;
        r->u8PeakFirst = s.u8PeakFirst;
        r->u8PeakSecond = s.u8PeakSecond;
        return 0;
    }
    case 0x1802: return awb_get_attr(awb, static_cast<AwbAttrRecord *>(d));
    case 0x1803: return res(o->pAWB_GetUserArea(awb, static_cast<AwbUserAreaRec *>(d)));
    case 0x1804: AWB_GetMultiLsAttr(awb, static_cast<AwbMultiLsAttr *>(d)); return 0;
    case 0x2C03: return res(o->pAWB_GetLightArea(awb, static_cast<AwbLightAreaRec *>(d)));
    case 0x2C04: {
        auto *r = static_cast<AwbCtStatsRecord *>(d);
        return res(o->pAWB_GetBlockRatios(awb, r->au16RG, r->au16BG, &r->u16W, &r->u16H));
    }
    case 0x2C05: {
        // A null pointer means there are no statistics to hand out; the caller then gets a zeroed
        // block and still a result of 0. The copy length is AWB_STATS_SIZE, while the caller's
        // block was checked against the id table's 34560, so the two have to agree.
        const uint8_t *st = AWB_GetLastStats(awb);
        if (st) std::memcpy(d, st, AWB_STATS_SIZE);
        else std::memset(d, 0, AWB_STATS_SIZE);
        return 0;
    }
    case 0x2C06: {
        AwbLightAreaRec rec;
        const int32_t v = o->pAWB_GetCaliLightArea(awb, &rec);
        // Only the rectangles go out: the 80-byte record of this id has no room for the rest of
        // the engine's 84-byte one.
        std::memcpy(d, rec.au16Rect, sizeof rec.au16Rect);
        return res(v);
    }
    default: return DRVALGO_RES_NOT_SUPPORTED;
    }
}

enum class Dir { Set, Get };

// The order of the checks fixes which code a caller sees when several things are wrong: unknown
// id, size, direction, engine, then data. For example, 0x1805 serves no direction, so a 22-byte
// call gets the not-supported code, but a 20-byte call gets the size mismatch.
uint32_t dispatch(Dir dir, uint32_t id, AeInstance *ae, AwbInstance *awb, uint32_t size, void *data) {
    const DrvAlgoIfIdInfo *row = DrvAlgo_IF_FindId(id);
    const char *tag = dir == Dir::Set ? "SET" : "GET";
    if (!row) {
        std::printf("[ERROR - ISP API %s] Not support - Ctrl ID = %d\n", tag, static_cast<int>(id));
        return DRVALGO_RES_NOT_SUPPORTED;
    }
    if (row->u32Size != DRVALGO_SIZE_ANY && size != row->u32Size) {
        // A mismatch on Get returns the same code without a message.
        if (dir == Dir::Set) std::printf("[ERROR - ISP API SET] Structure mismatch - Ctrl ID = %d \n", static_cast<int>(id));
        return DRVALGO_RES_SIZE_MISMATCH;
    }
    if (!(row->u32Dirs & (dir == Dir::Set ? DRVALGO_DIR_SET : DRVALGO_DIR_GET))) {
        std::printf("[ERROR - ISP API %s] Not support - Ctrl ID = %d\n", tag, static_cast<int>(id));
        return DRVALGO_RES_NOT_SUPPORTED;
    }
    const bool is_ae = row->u32Engine == 0;
    // Only the engine that the id belongs to has to be present; an AE call works with a null AWB
    // engine and the other way round.
    if (is_ae ? !ae : !awb) return DRVALGO_RES_NO_ENGINE;
    if (!data) {
        if (id == 0x1804 && dir == Dir::Get) CamOsPrintf("[%s] WBMultiLSAttr is empty\n", "DrvAlgo_IF_AWB_GetMultiLSAttr");
        // For this id a null block is answered with the code otherwise used for an absent engine,
        // so callers cannot tell the two apart by the result alone.
        if (id == 0x2C04) {
            CamOsPrintf("[%s] buffer is empty\n", "DrvAlgo_IF_AWB_GetCTStats");
            return DRVALGO_RES_NO_ENGINE;
        }
        return DRVALGO_RES_NULL_DATA;
    }
    // The open-ended size skips the comparison above, so an empty blob has to be caught here,
    // before its version byte is read.
    if (id == 0x240F && size == 0) return DRVALGO_RES_SIZE_MISMATCH;
    if (is_ae) return dir == Dir::Set ? ae_set(id, ae, data) : ae_get(id, ae, data);
    return dir == Dir::Set ? awb_set(id, awb, size, data) : awb_get(id, awb, data);
}

}  // namespace

// The two unnamed parameters are the reserved ones of the declaration; they are accepted and
// ignored.
extern "C" uint32_t DrvAlgo_IF_Set(uint32_t id, AeInstance *ae, AwbInstance *awb, uint32_t, uint32_t, uint32_t size,
                                   void *data) {
    return dispatch(Dir::Set, id, ae, awb, size, data);
}

extern "C" uint32_t DrvAlgo_IF_Get(uint32_t id, AeInstance *ae, AwbInstance *awb, uint32_t, uint32_t, uint32_t size,
                                   void *data) {
    return dispatch(Dir::Get, id, ae, awb, size, data);
}
