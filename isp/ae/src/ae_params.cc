// AE parameter interface: the setters and getters of slots 37 to 93 and
// the pending set. Setters of what a frame reads mid-way write the pending
// set, which AE_ApplyPendingParams takes at the start of the next frame;
// limit setters act at once and force a new exposure.
#include <algorithm>
#include <cstring>

#include "ae_internal.h"
#include "cam_os_wrapper.h"

namespace {

// Gates the trace prints of the setters and getters. Messages about a refused or limited input do
// not ask it, so they print at any debug setting.
bool dbg(const AeInstance *p) { return (p->u16Debug & AE_DBG_PARAM) != 0; }

// A curve from a caller: 1..16 points.
bool lut_ok(const AeIntpLut *l) { return l && l->u16NumPoints >= 1 && l->u16NumPoints <= AE_LUT_POINTS; }

// Same point range as lut_ok, for one strategy group. apply_strategy asks it again before use,
// because AE_CopyWorkingToPending can leave a group with zero points in the pending set.
bool group_ok(const AeStrategyExGroup &g) { return g.u16NumPoints >= 1 && g.u16NumPoints <= AE_LUT_POINTS; }

void column(AeIntpLut &l, const AeStrategyExGroup &g, const int32_t *values) {
    l = AeIntpLut{};
    l.u16NumPoints = g.u16NumPoints;
    for (uint32_t k = 0; k < g.u16NumPoints; ++k) {
        l.s32Position[k] = g.s32BV[k];
        l.s32Value[k] = values[k];
    }
}

// The way back from column: four working curves become one group on the positions of thd. A thd
// curve without points gives a group with zero points, which apply_strategy later skips.
void group_from(AeStrategyExGroup &g, const AeIntpLut &thd, const AeIntpLut &pc, const AeIntpLut &tg,
                const AeIntpLut &off) {
    g = AeStrategyExGroup{};
    g.u16NumPoints = std::min<uint16_t>(thd.u16NumPoints, AE_LUT_POINTS);
    for (uint32_t k = 0; k < g.u16NumPoints; ++k) {
        g.s32BV[k] = thd.s32Position[k];
        g.s32ThdY[k] = thd.s32Value[k];
        // A group has one BV list for its four columns, so the other three curves are read at
        // thd's positions. Points they have at other positions are not carried over.
        g.s32PerMille[k] = AE_LutAt(&pc, thd.s32Position[k], 0);
        g.s32TargetY[k] = AE_LutAt(&tg, thd.s32Position[k], 0);
        g.s32Offset[k] = AE_LutAt(&off, thd.s32Position[k], 0);
    }
}

// Converts a raw exposure to APEX terms. Gains are in units of 1024 for 1x, so sensor 2048 and ISP
// 1536 make a total of (2048 * 1536 + 512) / 1024 = 3072, or 3x.
AeApexExpo manual_apex(uint16_t fn, uint32_t sensor, uint32_t isp, uint32_t shutter) {
    AeApexExpo a{};
    a.s32TV = AE_ShutterToTV(shutter);
    a.s32SSV = AE_GainToSV(sensor);
    // DSV is the SV of the total gain less SSV, not the SV of the ISP gain alone. SSV + DSV is
    // then exactly the SV of the total, whatever the conversion rounds. SSV has to be set before
    // this line.
    a.s32DSV = AE_GainToSV(static_cast<uint32_t>((uint64_t{sensor} * isp + 512) / 1024)) - a.s32SSV;
    a.s32AV = AE_FNToApex(fn);
    a.s32BV = a.s32TV + a.s32AV - (a.s32SSV + a.s32DSV);
    return a;
}

// Checks the exposure against the hardware limits of the long or the short block, not against the
// limits set through SetMinMaxShutterUS or SetMaxGains. An ISP gain below 1024 (1x) or an F-number
// below 10 (F1.0) is refused as well.
int32_t set_manual(AeInstance *p, bool shorter, uint16_t fn, uint32_t sensor, uint32_t isp, uint32_t shutter) {
    const AeExpoBlock &b = shorter ? p->stShort : p->stLong;
    const bool ok = sensor >= b.u16HwMinSensorGain && sensor <= b.u32HwMaxSensorGain && shutter >= b.u16HwMinShutter &&
                    shutter <= b.u32HwMaxShutter && isp >= 1024 && fn >= 10;
    if (!ok) {
        // A refused exposure is a failure: the caller must not think it is in force.
        if (shorter)
            CamOsPrintf("[%s] Short exposure Gain/Shutter Min-Max: %hu/%u, %hu/%u, SG:%u, US:%u\n",
                        "pAE_SetManualExpoShort", b.u16HwMinSensorGain, b.u32HwMaxSensorGain, b.u16HwMinShutter,
                        b.u32HwMaxShutter, sensor, shutter);
        else
            CamOsPrintf("[%s] Gain/Shutter Min-Max: %hu/%u, %hu/%u, FN:%hu, SG:%u, DG:%u, US:%u\n",
                        "pAE_SetManualExpo", b.u16HwMinSensorGain, b.u32HwMaxSensorGain, b.u16HwMinShutter,
                        b.u32HwMaxShutter, fn, sensor, isp, shutter);
        return -1;
    }
    // Both forms are stored together: the raw values for the getters, the APEX form for the
    // priority splits, which take their held component from stManual or stManualShort. Changing
    // one without the other would make them disagree.
    AePendingSet &s = p->stPend;
    (shorter ? s.stManualShortVal : s.stManualVal) = AeManualVal{fn, sensor, isp, shutter};
    (shorter ? s.stManualShort : s.stManual) = manual_apex(fn, sensor, isp, shutter);
    // There is one flag for the whole pending set. Whichever setter raises it,
    // AE_ApplyPendingParams takes over the complete set, not just the field written here.
    s.u32Flag = 1;
    return 0;
}

// The callers pass values from the pending set, so an accepted manual exposure reads back at once,
// before a frame has taken it. Null outputs are skipped.
int32_t get_manual(const AeManualVal &v, uint16_t *fn, uint32_t *sensor, uint32_t *isp, uint32_t *shutter) {
    if (fn) *fn = v.u16FNx10;
    if (sensor) *sensor = v.u32SensorGain;
    if (isp) *isp = v.u32IspGain;
    if (shutter) *shutter = v.u32Shutter;
    return 0;
}

// The value is stored as given; the step is brought into 1 to 20, so 0 becomes 1 and 30 becomes
// 20. GetEVComp returns the limited step.
int32_t SetEVComp(AeInstance *p, int32_t value, uint32_t step) {
    p->stPend.s32EvCompValue = value;
    p->stPend.u32EvCompStep = std::clamp<uint32_t>(step, 1, 20);
    p->stPend.u32Flag = 1;
    return 0;
}

int32_t GetEVComp(AeInstance *p, int32_t *value, uint32_t *step) {
    if (value) *value = p->stPend.s32EvCompValue;
    if (step) *step = p->stPend.u32EvCompStep;
    return 0;
}

// An unknown mode is refused before anything is written, so the earlier pending mode stays.
int32_t SetExpMode(AeInstance *p, uint32_t mode) {
    if (mode > AE_MODE_MANUAL) {
        CamOsPrintf("[%s] mode %u unknown\n", "pAE_SetExpMode", mode);
        return -1;
    }
    p->stPend.u32ExpMode = mode;
    p->stPend.u32Flag = 1;
    // The new exposure is requested right away, while the mode itself waits in the pending set
    // until AE_ApplyPendingParams copies it.
    p->u32ForceUpdate = 1;
    if (dbg(p)) CamOsPrintf("[%s] mode:%d\n", "pAE_SetExpMode", static_cast<int>(mode));
    return 0;
}

// The caller gets the pending mode, the trace shows the working one. The two can differ between a
// SetExpMode and the next apply.
int32_t GetExpMode(AeInstance *p, uint32_t *mode) {
    if (mode) *mode = p->stPend.u32ExpMode;
    if (dbg(p)) CamOsPrintf("[%s] mode:%d\n", "pAE_GetExpMode", static_cast<int>(p->u32ExpMode));
    return 0;
}

// The false picks the long block's hardware limits and the long pending fields; SetManualExpoShort
// passes true for the short ones.
int32_t SetManualExpo(AeInstance *p, uint16_t fn, uint32_t sensor, uint32_t isp, uint32_t shutter) {
    return set_manual(p, false, fn, sensor, isp, shutter);
}
int32_t GetManualExpo(AeInstance *p, uint16_t *fn, uint32_t *sensor, uint32_t *isp, uint32_t *shutter) {
    return get_manual(p->stPend.stManualVal, fn, sensor, isp, shutter);
}
int32_t SetManualExpoShort(AeInstance *p, uint16_t fn, uint32_t sensor, uint32_t isp, uint32_t shutter) {
    return set_manual(p, true, fn, sensor, isp, shutter);
}
int32_t GetManualExpoShort(AeInstance *p, uint16_t *fn, uint32_t *sensor, uint32_t *isp, uint32_t *shutter) {
    return get_manual(p->stPend.stManualShortVal, fn, sensor, isp, shutter);
}

// Null is tested apart from lut_ok because the second message reads the point count through t.
int32_t SetTarget(AeInstance *p, const AeIntpLut *t) {
    if (!t) {
        CamOsPrintf("[%s] Null!!\n", "pAE_SetTarget");
        return -1;
    }
    if (!lut_ok(t)) {
        CamOsPrintf("[%s] %hu points: 1 to 16 are taken\n", "pAE_SetTarget", t->u16NumPoints);
        return -1;
    }
    // Goes straight into the working curve. The target curve is not part of the pending set, so
    // there is no flag to raise and GetTarget shows the new curve at once.
    p->stTargetCurve = *t;
    if (dbg(p))
        CamOsPrintf("[%s] Num:%d, target[0]:%d, target[Num-1]:%d\n", "pAE_SetTarget", t->u16NumPoints, t->s32Value[0],
                    t->s32Value[t->u16NumPoints - 1]);
    return 0;
}

int32_t GetTarget(AeInstance *p, AeIntpLut *t) {
    if (!t) {
        CamOsPrintf("[%s] Null!!\n", "pAE_GetTarget");
        return -1;
    }
    *t = p->stTargetCurve;
    return 0;
}

// Each threshold is clamped to 1 to 255 on its own: 0 becomes 1 and 300 becomes 255. The clamp
// comes before the cast, so a large input cannot wrap in 16 bits.
int32_t SetConvergeThd(AeInstance *p, uint32_t in, uint32_t out) {
    p->stPend.u16ThdIn = static_cast<uint16_t>(std::clamp<uint32_t>(in, 1, 255));
    p->stPend.u16ThdOut = static_cast<uint16_t>(std::clamp<uint32_t>(out, 1, 255));
    p->stPend.u32Flag = 1;
    if (dbg(p))
        CamOsPrintf("[%s] ae conv In/Out thd: %u,%u\n", "pAE_SetConvergeThd", p->stPend.u16ThdIn, p->stPend.u16ThdOut);
    return 0;
}

// Reads the working thresholds, unlike GetEVComp. A value just given to SetConvergeThd shows up
// here after the next AE_ApplyPendingParams.
int32_t GetConvergeThd(AeInstance *p, uint32_t *in, uint32_t *out) {
    if (in) *in = p->u16ThdIn;
    if (out) *out = p->u16ThdOut;
    if (dbg(p)) CamOsPrintf("[%s] In/Out: %u/%u\n", "pAE_GetConvergeThd", p->u16ThdIn, p->u16ThdOut);
    return 0;
}

// Takes a speed curve of exactly four points. All checks come before the first write, so a refused
// call leaves the earlier pending curve whole.
int32_t SetConvergeSpeed(AeInstance *p, const uint32_t x[4], const uint32_t y[4]) {
    if (!x || !y) return -1;
    // The last position and the first and last ratios must be above zero; y[1] and y[2] may be
    // zero.
    if (x[3] == 0 || y[0] == 0 || y[3] == 0) {
        CamOsPrintf("[%s] Ratio should no be zero!!\n", "pAE_SetConvergeSpeed");
        return -1;
    }
    for (int k = 0; k < 4; ++k)
        if (y[k] > 1024) {
            CamOsPrintf("[%s] Ratio should <= 1024!!\n", "pAE_SetConvergeSpeed");
            return -1;
        }
    AeIntpLut &c = p->stPend.stSpeedCurve;
    c = AeIntpLut{};
    c.u16NumPoints = 4;
    for (int k = 0; k < 4; ++k) {
        c.s32Position[k] = static_cast<int32_t>(x[k]);
        c.s32Value[k] = static_cast<int32_t>(y[k]);
    }
    p->stPend.u32Flag = 1;
    if (dbg(p))
        CamOsPrintf("[%s] X:%u/%u/%u/%u, Y:%u/%u/%u/%u\n", "pAE_SetConvergeSpeed", x[0], x[1], x[2], x[3], y[0], y[1],
                    y[2], y[3]);
    return 0;
}

// Copies four points whatever count the curve has, so x and y, where given, need room for four
// entries each. The pending curve is read, so a new speed is visible before it is applied.
int32_t GetConvergeSpeed(AeInstance *p, uint32_t x[4], uint32_t y[4]) {
    const AeIntpLut &c = p->stPend.stSpeedCurve;
    for (int k = 0; k < 4; ++k) {
        if (x) x[k] = static_cast<uint32_t>(c.s32Position[k]);
        if (y) y[k] = static_cast<uint32_t>(c.s32Value[k]);
    }
    return 0;
}

// Acts on the long exposure's limits without the pending set. The pair is checked before either
// limit is written, so a refusal keeps both old values; equal limits are accepted.
int32_t SetMinMaxShutterUS(AeInstance *p, uint16_t min, uint32_t max) {
    if (min > max) {
        CamOsPrintf("[%s] Min %hu above Max %u refused\n", "pAE_SetMinMaxShutterUS", min, max);
        return -1;
    }
    p->stLong.u16MinShutter = min;
    p->stLong.u32MaxShutter = max;
    p->u32ForceUpdate = 1;
    if (dbg(p)) CamOsPrintf("[%s] Min/Max:%hu,%u\n", "pAE_SetMinMaxShutterUS", min, max);
    return 0;
}

int32_t GetMinMaxShutterUS(AeInstance *p, uint16_t *min, uint32_t *max) {
    if (min) *min = p->stLong.u16MinShutter;
    if (max) *max = p->stLong.u32MaxShutter;
    return 0;
}

// F-numbers are held times ten, so the range is F1.0 to F22.0. A value outside is moved to the
// nearer end with a message and not refused: 5 becomes 10, 320 becomes 220.
uint32_t aperture_limit(uint32_t v) {
    const uint32_t c = std::clamp<uint32_t>(v, 10, 220);
    if (c != v) CamOsPrintf("[%s] Aperture limited to %03d, input : %03d\n", "pAE_SetMinMaxAperture", c, v);
    return c;
}

int32_t SetMinMaxAperture(AeInstance *p, uint32_t min_ap, uint32_t max_ap) {
    // The arguments change places here: the widest aperture gives the low F-number. With min_ap
    // 160 and max_ap 28 the range is 28 to 160; given the other way round, hi_fn is 28 and lo_fn
    // 160, and the call is refused.
    uint32_t lo_fn = aperture_limit(max_ap), hi_fn = aperture_limit(min_ap);
    // The minimum aperture is the largest F-number.
    if (hi_fn < lo_fn) {
        CamOsPrintf("[%s] Min aperture F%u below max aperture F%u refused\n", "pAE_SetMinMaxAperture", hi_fn, lo_fn);
        return -1;
    }
    const AeApexExpTbl &t = p->stApexTbl;
    const uint32_t n = std::min<uint32_t>(t.u16Rows, AE_LUT_POINTS);
    // Narrows the range to the apertures of the first and last table rows. With rows at F2.8 and
    // F5.6 a request of 20 to 80 becomes 28 to 56. Minimum and maximum are taken because the rows
    // may run either way. Without a table the request stays as it is.
    if (n) {
        const uint32_t f0 = AE_ApexToFN(t.astRow[0].s32AV), f1 = AE_ApexToFN(t.astRow[n - 1].s32AV);
        const uint32_t tmin = std::min(f0, f1), tmax = std::max(f0, f1);
        lo_fn = std::clamp(lo_fn, tmin, tmax);
        hi_fn = std::clamp(hi_fn, tmin, tmax);
    }
    p->stLong.u16MinAperture = static_cast<uint16_t>(hi_fn);
    p->stLong.u16MaxAperture = static_cast<uint16_t>(lo_fn);
    p->u32ForceUpdate = 1;
    return 0;
}

// Returns the range after limiting to the table, which may be narrower than the one given to
// SetMinMaxAperture.
int32_t GetMinMaxAperture(AeInstance *p, uint16_t *min_ap, uint16_t *max_ap) {
    if (min_ap) *min_ap = p->stLong.u16MinAperture;
    if (max_ap) *max_ap = p->stLong.u16MaxAperture;
    if (dbg(p))
        CamOsPrintf("[%s] Aperture Min/Max : %u / %u\n", "pAE_GetMinMaxAperture", p->stLong.u16MinAperture,
                    p->stLong.u16MaxAperture);
    return 0;
}

// Raises a gain to at least 1024 (1x) and caps it at the hardware maximum, each with a message.
// The argument over is a printf format that must take a string and then an unsigned number.
uint32_t gain_limit(uint32_t g, uint32_t hw, const char *over) {
    if (g < 1024) {
        CamOsPrintf("[%s] gain limited to %04d, input : %06d\n", "pAE_SetGains", 1024, g);
        g = 1024;
    }
    // A hardware maximum of 0 means no cap. With a maximum of 16384 an input of 20000 comes back
    // as 16384.
    if (hw && g > hw) {
        CamOsPrintf(over, "pAE_SetGains", hw);
        g = hw;
    }
    return g;
}

// Together with SetMinGains this keeps each minimum at or below its maximum. To move a range up,
// set the maxima first: from 1024..4096 to 8192..16384, a minimum of 8192 would be refused while
// the maximum is still 4096. To move it down, set the minima first.
int32_t SetMaxGains(AeInstance *p, uint32_t isp, uint32_t sensor) {
    AeExpoBlock &b = p->stLong;
    isp = gain_limit(isp, b.u32HwMaxIspGain, "[%s] u4MaxISPGain > HW : %06d\n");
    sensor = gain_limit(sensor, b.u32HwMaxSensorGain, "[%s] u4MaxSensorGain > HW : %06d\n");
    // The comparison uses the gains after limiting, so a maximum that the hardware cap pushes
    // below the current minimum is refused too. Nothing has been stored by then.
    if (isp < b.u16MinIspGain || sensor < b.u16MinSensorGain) {
        CamOsPrintf("[%s] Max below Min refused\n", "pAE_SetMaxGains");
        return -1;
    }
    b.u32MaxIspGain = isp;
    b.u32MaxSensorGain = sensor;
    p->u32ForceUpdate = 1;
    return 0;
}

int32_t GetMaxGains(AeInstance *p, uint32_t *isp, uint32_t *sensor) {
    if (isp) *isp = p->stLong.u32MaxIspGain;
    if (sensor) *sensor = p->stLong.u32MaxSensorGain;
    if (dbg(p))
        CamOsPrintf("[%s] Max ISP/Sensor : %u / %u\n", "pAE_GetMaxGains", p->stLong.u32MaxIspGain,
                    p->stLong.u32MaxSensorGain);
    return 0;
}

// Mirror of SetMaxGains: the inputs are limited to the hardware first, then compared with the
// maxima in force. Both gains must pass, or neither is changed.
int32_t SetMinGains(AeInstance *p, uint32_t isp, uint32_t sensor) {
    AeExpoBlock &b = p->stLong;
    isp = gain_limit(isp, b.u32HwMaxIspGain, "[%s] u4MinISPGain > HW : %06d\n");
    sensor = gain_limit(sensor, b.u32HwMaxSensorGain, "[%s] u4MinSensorGain > HW : %06d\n");
    // The minima are kept in 16 bits.
    if (isp > 0xFFFF || sensor > 0xFFFF || isp > b.u32MaxIspGain || sensor > b.u32MaxSensorGain) {
        CamOsPrintf("[%s] Min above Max refused\n", "pAE_SetMinGains");
        return -1;
    }
    b.u16MinIspGain = static_cast<uint16_t>(isp);
    b.u16MinSensorGain = static_cast<uint16_t>(sensor);
    p->u32ForceUpdate = 1;
    if (dbg(p)) CamOsPrintf("[%s] Max ISP/Sensor : %hu / %hu\n", "pAE_SetMinGains", b.u16MinIspGain, b.u16MinSensorGain);
    return 0;
}

int32_t GetMinGains(AeInstance *p, uint16_t *isp, uint16_t *sensor) {
    if (isp) *isp = p->stLong.u16MinIspGain;
    if (sensor) *sensor = p->stLong.u16MinSensorGain;
    if (dbg(p))
        CamOsPrintf("[%s] Min ISP/Sensor : %hu / %hu\n", "pAE_GetMinGains", p->stLong.u16MinIspGain,
                    p->stLong.u16MinSensorGain);
    return 0;
}

// Folds the input to 0, 1 or 2: any type above 1 is stored as 2 and reads back as 2.
int32_t SetAEWinWgtType(AeInstance *p, uint32_t type) {
    p->stPend.u32WinWgtType = type > 1 ? 2 : type;
    p->stPend.u32Flag = 1;
    if (dbg(p)) CamOsPrintf("[%s] Type:%d\n", "pAE_SetAEWinWgtType", static_cast<int>(p->stPend.u32WinWgtType));
    return 0;
}

int32_t GetAEWinWgtType(AeInstance *p, uint32_t *type) {
    if (type) *type = p->stPend.u32WinWgtType;
    return 0;
}

// The three tables are replaced together, so a single null pointer refuses the call before any
// copy. Each source must hold AE_GRID_MAX * AE_GRID_MAX bytes.
int32_t SetAEWinWgtTbl(AeInstance *p, const uint8_t *t0, const uint8_t *t1, const uint8_t *t2) {
    if (!t0 || !t1 || !t2) {
        CamOsPrintf("[%s] Null!!\n", "pAE_SetAEWinWgtTbl");
        return -1;
    }
    const uint8_t *t[3] = {t0, t1, t2};
    for (int k = 0; k < 3; ++k) std::memcpy(p->stPend.au8WinWgt[k], t[k], AE_GRID_MAX * AE_GRID_MAX);
    p->stPend.u32Flag = 1;
    return 0;
}

// Returns the working weights, so tables just set appear after the next apply. A null pointer
// skips that table; each of the others needs room for AE_GRID_MAX * AE_GRID_MAX bytes.
int32_t GetAEWinWgtTbl(AeInstance *p, uint8_t *t0, uint8_t *t1, uint8_t *t2) {
    uint8_t *t[3] = {t0, t1, t2};
    for (int k = 0; k < 3; ++k)
        if (t[k]) std::memcpy(t[k], p->au8WinWgt[k], AE_GRID_MAX * AE_GRID_MAX);
    if (dbg(p)) CamOsPrintf("[%s] \n", "pAE_GetAEWinWgtTbl");
    return 0;
}

// Any nonzero type becomes 1, which pAE_DoDeBanding reads as 60 Hz; 0 stands for 50 Hz.
// apply_flicker uses this value only while the automatic setting of SetFlickerModeEX is off.
int32_t SetFlicker(AeInstance *p, uint32_t type) {
    p->stPend.u32FlickerType = type ? 1 : 0;
    p->stPend.u32Flag = 1;
    if (dbg(p)) CamOsPrintf("[%s] BS:%d\n", "pAE_SetFlicker", static_cast<int>(type));
    return 0;
}

int32_t GetFlicker(AeInstance *p, uint32_t *type) {
    if (type) *type = p->stPend.u32FlickerType;
    return 0;
}

// Modes above 1 are stored as 2. Mode 1 makes pAE_DoDeBanding leave the exposure alone. Like the
// type, the mode counts only while the automatic setting is off.
int32_t SetFlickerMode(AeInstance *p, uint32_t mode) {
    p->stPend.u32FlickerMode = mode > 1 ? 2 : mode;
    p->stPend.u32Flag = 1;
    if (dbg(p)) CamOsPrintf("[%s] mode:%d\n", "pAE_SetFlickerMode", static_cast<int>(p->stPend.u32FlickerMode));
    return 0;
}

// Reports what SetFlickerMode stored. When the automatic setting is on, apply_flicker puts 2 into
// the working mode and does not write that back here.
int32_t GetFlickerMode(AeInstance *p, uint32_t *mode) {
    if (mode) *mode = p->stPend.u32FlickerMode;
    return 0;
}

// In this structure mode 1 is 50 Hz, the reverse of the flicker type, where 1 is 60 Hz.
// apply_flicker translates between the two.
void print_flicker_ex(const char *who, const AeFlickerExParam &f) {
    CamOsPrintf("[%s] Auto = %5s, OpType = %6s, Sensitivity = %3u, Refresh Rate = %4u, Flicker Mode = %s\n", who,
                f.u32AutoEnable ? "TRUE" : "FALSE", f.u32OpType ? "MANUAL" : "AUTO", f.u8Sensitivity,
                f.u32RefreshRate, f.u32Mode == 1 ? "50HZ" : "60HZ");
}

// Out-of-range input is limited, not refused: switches become 0 or 1, the sensitivity ends at 100
// and the refresh rate lies in 1 to 1024. A mode other than 1 counts as 60 Hz.
int32_t SetFlickerModeEX(AeInstance *p, const AeFlickerExParam *f) {
    if (!f) return -1;
    AeFlickerExParam &d = p->stPend.stFlickerEx;
    d = AeFlickerExParam{};
    d.u32AutoEnable = f->u32AutoEnable ? 1 : 0;
    d.u32OpType = f->u32OpType ? 1 : 0;
    d.u8Sensitivity = std::min<uint8_t>(f->u8Sensitivity, 100);
    d.u32RefreshRate = std::clamp<uint32_t>(f->u32RefreshRate, 1, 1024);
    d.u32Mode = f->u32Mode == 1 ? 1 : 0;
    p->stPend.u32Flag = 1;
    if (dbg(p)) print_flicker_ex("pAE_SetFlickerModeEX", d);
    return 0;
}

int32_t GetFlickerModeEX(AeInstance *p, AeFlickerExParam *f) {
    if (!f) return -1;
    *f = p->stPend.stFlickerEx;
    if (dbg(p)) print_flicker_ex("pAE_GetFlickerModeEX", *f);
    return 0;
}

// Checks both offset curves, the type and the weight (at most 1024) before the whole structure is
// copied, so a refused strategy leaves the pending one unchanged.
int32_t SetAEStrategy(AeInstance *p, const AeStrategyParam *s) {
    if (!s) return -1;
    // Covered by lut_ok below as well; tested first so that an empty curve gets its own message.
    if (s->stUpperOffset.u16NumPoints == 0 || s->stLowerOffset.u16NumPoints == 0) {
        CamOsPrintf("[%s] At least one value for Upper/Lower bound\n", "pAE_SetAEStrategy");
        return -1;
    }
    if (!lut_ok(&s->stUpperOffset) || !lut_ok(&s->stLowerOffset) || s->u32Type > AE_STRATEGY_AUTO ||
        s->u32Weight > 1024) {
        CamOsPrintf("[%s] strategy %u, weight %u, %hu/%hu points refused\n", "pAE_SetAEStrategy", s->u32Type,
                    s->u32Weight, s->stUpperOffset.u16NumPoints, s->stLowerOffset.u16NumPoints);
        return -1;
    }
    p->stPend.stStgy = *s;
    p->stPend.u32Flag = 1;
    if (dbg(p))
        CamOsPrintf("[%s] %d/%u/%hu/%hu upper[0]:%d/%d, lower[0]:%d/%d\n", "pAE_SetAEStrategy",
                    static_cast<int>(s->u32Type), s->u32Weight, s->stUpperOffset.u16NumPoints,
                    s->stLowerOffset.u16NumPoints, s->stUpperOffset.s32Value[0], s->stUpperOffset.s32Position[0],
                    s->stLowerOffset.s32Value[0], s->stLowerOffset.s32Position[0]);
    return 0;
}

// Fills s from the working strategy. AE_CopyWorkingToPending passes the pending strategy itself as
// s, so the values must not be read from there: it has just been cleared.
int32_t GetAEStrategy(AeInstance *p, AeStrategyParam *s) {
    if (!s) return -1;
    const AeStrategy &w = p->stStgy;
    *s = AeStrategyParam{};
    s->u32Type = w.u32Type;
    s->u32Weight = w.u32Weight;
    s->stUpperOffset = w.stUpperOffset;
    s->stLowerOffset = w.stLowerOffset;
    s->u32BtStrength = w.u32BtStrength;
    s->u32BtSensitivity = w.u32BtSensitivity;
    s->u32DtStrength = w.u32DtStrength;
    s->u32DtSensitivity = w.u32DtSensitivity;
    s->u32TbStrength = w.u32TbStrength;
    s->u32TbSensitivity = w.u32TbSensitivity;
    // The trace shows the pending strategy, while the caller gets the working one. It prints the
    // first four values of each curve, whatever the point count.
    if (dbg(p)) {
        const AeStrategyParam &q = p->stPend.stStgy;
        CamOsPrintf("[%s] Stgy:%d, Weight:%u, Up Y:%d,%d,%d,%d, Down Y:%d,%d,%d,%d\n", "pAE_GetAEStrategy",
                    static_cast<int>(q.u32Type), q.u32Weight, q.stUpperOffset.s32Value[0], q.stUpperOffset.s32Value[1],
                    q.stUpperOffset.s32Value[2], q.stUpperOffset.s32Value[3], q.stLowerOffset.s32Value[0],
                    q.stLowerOffset.s32Value[1], q.stLowerOffset.s32Value[2], q.stLowerOffset.s32Value[3]);
    }
    return 0;
}

// Both groups must hold 1 to 16 points; a strategy with just one of them filled is refused. The
// remaining fields are stored as given.
int32_t SetAEStrategyEX(AeInstance *p, const AeStrategyExParam *s) {
    if (!s) return -1;
    if (!group_ok(s->stBright) || !group_ok(s->stDark)) {
        CamOsPrintf("[%s] %hu/%hu points: 1 to 16 are taken\n", "pAE_SetAEStrategyEX", s->stBright.u16NumPoints,
                    s->stDark.u16NumPoints);
        return -1;
    }
    p->stPend.stStgyEx = *s;
    p->stPend.u32Flag = 1;
    return 0;
}

// Returns the pending groups as they were set. The working form is split into single curves, and
// AE_CopyWorkingToPending is what turns those back into groups.
int32_t GetAEStrategyEX(AeInstance *p, AeStrategyExParam *s) {
    if (!s) return -1;
    *s = p->stPend.stStgyEx;
    return 0;
}

int32_t SetRGBIRAE(AeInstance *p, const AeRgbIrParam *r) {
    if (!r) return -1;
    p->stPend.stRgbIr = *r;
    p->stPend.u32Flag = 1;
    if (dbg(p))
        CamOsPrintf("[%s] enable:%d, MaxYWithIR:%u, MinISPGainCompRatio:%u\n", "pAE_SetRGBIRAE",
                    static_cast<int>(r->u32Enable), r->u16MaxYWithIR, r->u16MinIspGainCompRatio);
    return 0;
}

// Reads the working values field by field, because the working structure also carries the running
// ratio that AE_AdjustRGBIRIspGain changes. New settings appear here after the next apply.
int32_t GetRGBIRAE(AeInstance *p, AeRgbIrParam *r) {
    if (!r) return -1;
    r->u32Enable = p->stRgbIr.u32Enable;
    r->u16MaxYWithIR = p->stRgbIr.u16MaxYWithIR;
    r->u16MinIspGainCompRatio = p->stRgbIr.u16MinCompRatio;
    if (dbg(p))
        CamOsPrintf("[%s] Enable:%d, u2IRMaxLimit:%u, u16MinISPGainCompRatio:%u\n", "pAE_GetRGBIRAE",
                    static_cast<int>(r->u32Enable), r->u16MaxYWithIR, r->u16MinIspGainCompRatio);
    return 0;
}

// Like the target curve, this goes directly into the working data and raises no flag. lut_ok also
// refuses null.
int32_t SetAeHdrRatio(AeInstance *p, const AeIntpLut *r) {
    if (!lut_ok(r)) {
        CamOsPrintf("[%s] curve refused\n", "pAE_SetAeHdrRatio");
        return -1;
    }
    p->stHdrRatio = *r;
    return 0;
}

int32_t GetAeHdrRatio(AeInstance *p, AeIntpLut *r) {
    if (!r) return -1;
    *r = p->stHdrRatio;
    return 0;
}

// The switch becomes 0 or 1, the difference threshold is capped at 20 and the percentage at 100.
// GetStabilizerParam returns these limited values at once, from the pending set.
int32_t SetStabilizerParam(AeInstance *p, const AeStabilizerParam *s) {
    if (!s) return -1;
    AeStabilizerParam &d = p->stPend.stStab;
    d.u32Enable = s->u32Enable ? 1 : 0;
    d.u16YDiffThd = std::min<uint16_t>(s->u16YDiffThd, 20);
    d.u16Percent = std::min<uint16_t>(s->u16Percent, 100);
    p->stPend.u32Flag = 1;
    p->u32ForceUpdate = 1;
    return 0;
}

int32_t GetStabilizerParam(AeInstance *p, AeStabilizerParam *s) {
    if (!s) return -1;
    *s = p->stPend.stStab;
    return 0;
}

uint32_t GetLumY(AeInstance *p) {
    if (dbg(p)) CamOsPrintf("[%s] %u\n", "pAE_GetLumY", p->u32CurYx10);
    return p->u32CurYx10;
}

uint32_t GetAvgY(AeInstance *p) {
    if (dbg(p)) CamOsPrintf("[%s] %u\n", "pAE_GetAvgY", p->u32AvgYx10);
    return p->u32AvgYx10;
}

// Copies the complete histogram, so hist must have room for AE_HIST_BINS entries.
int32_t GetHist(AeInstance *p, uint32_t hist[AE_HIST_BINS]) {
    if (!hist) return -1;
    std::memcpy(hist, p->au32Hist, sizeof p->au32Hist);
    if (dbg(p))
        CamOsPrintf("[%s] pHist128[0]:%u, pHist128[16]:%u, pHist128[32]:%u, pHist128[64]:%u\n", "pAE_GetHist", hist[0],
                    hist[16], hist[32], hist[64]);
    return 0;
}

// Converts the exposure in force, not the newly computed stVal. Zero fields, as in a block that
// has no exposure yet, are replaced first: the F-number by 10, gains and shutter by 1.
AeApexExpo in_force_apex(const AeExpoBlock &b) {
    const AeExpoVal &v = b.stInForce;
    return manual_apex(static_cast<uint16_t>(v.u32FNx10 ? v.u32FNx10 : 10), std::max<uint32_t>(v.u32SensorGain, 1),
                       std::max<uint32_t>(v.u32IspGain, 1), std::max<uint32_t>(v.u32Shutter, 1));
}

// Goes through the ops table, so an implementation put into that slot is used here as well. Both
// this and GetCurLV judge the scene by the long exposure and the average luminance.
int32_t GetCurBV(AeInstance *p) {
    const AeApexExpo e = in_force_apex(p->stLong);
    return p->stOps.pAE_GetBV(p, e.s32TV, e.s32SSV, e.s32DSV, e.s32AV, e.s32BV, p->u32AvgYx10);
}

uint32_t GetCurLV(AeInstance *p) {
    const AeApexExpo e = in_force_apex(p->stLong);
    return p->stOps.pAE_GetLV(p, e.s32TV, e.s32SSV, e.s32DSV, e.s32AV, e.s32BV, p->u32AvgYx10);
}

// Reports stVal, the exposure computed last, whereas GetCurBV and GetCurLV start from stInForce.
// Null outputs are skipped.
int32_t cur_expo(const AeInstance *p, const AeExpoBlock &b, bool shorter, uint16_t *fn, uint32_t *sensor,
                 uint32_t *isp, uint32_t *shutter) {
    const AeExpoVal &v = b.stVal;
    if (fn) *fn = static_cast<uint16_t>(v.u32FNx10);
    if (sensor) *sensor = v.u32SensorGain;
    if (isp) *isp = v.u32IspGain;
    if (shutter) *shutter = v.u32Shutter;
    if (dbg(p))
        CamOsPrintf(shorter ? "[%s] Short Exposure - FN:%hu, SG:%u, DG:%u, US:%u\n"
                            : "[%s]  Long Exposure - FN:%hu, SG:%u, DG:%u, US:%u\n",
                    shorter ? "pAE_GetCurShortExpo" : "pAE_GetCurExpo", static_cast<uint16_t>(v.u32FNx10),
                    v.u32SensorGain, v.u32IspGain, v.u32Shutter);
    return 0;
}

int32_t GetCurExpo(AeInstance *p, uint16_t *fn, uint32_t *sensor, uint32_t *isp, uint32_t *shutter) {
    return cur_expo(p, p->stLong, false, fn, sensor, isp, shutter);
}

int32_t GetCurShortExpo(AeInstance *p, uint16_t *fn, uint32_t *sensor, uint32_t *isp, uint32_t *shutter) {
    return cur_expo(p, p->stShort, true, fn, sensor, isp, shutter);
}

// Copies field by field because the caller's structures and the working ones are laid out
// differently. The group strategy is taken apart into one curve per column.
void apply_strategy(AeInstance *p) {
    const AeStrategyParam &s = p->stPend.stStgy;
    AeStrategy &w = p->stStgy;
    w.u32Type = s.u32Type;
    w.u32Weight = s.u32Weight;
    w.stUpperOffset = s.stUpperOffset;
    w.stLowerOffset = s.stLowerOffset;
    w.u32BtStrength = s.u32BtStrength;
    w.u32BtSensitivity = s.u32BtSensitivity;
    w.u32DtStrength = s.u32DtStrength;
    w.u32DtSensitivity = s.u32DtSensitivity;
    w.u32TbStrength = s.u32TbStrength;
    w.u32TbSensitivity = s.u32TbSensitivity;
    const AeStrategyExParam &x = p->stPend.stStgyEx;
    AeStrategyEx &e = p->stStgyEx;
    e.u32Switch = x.u32Switch;
    e.u32TargetSource = x.u32TargetSource;
    e.u32Priority = x.u32Priority;
    // A group with zero points stands for working curves that were empty when the pending set was
    // filled; skipping it leaves those curves as they are. The bright group's offsets feed the
    // lower offset, the dark group's the upper one.
    if (group_ok(x.stBright)) {
        column(e.stBtThdY, x.stBright, x.stBright.s32ThdY);
        column(e.stBtPcent, x.stBright, x.stBright.s32PerMille);
        column(e.stBtTarget, x.stBright, x.stBright.s32TargetY);
        column(e.stLowerOffset, x.stBright, x.stBright.s32Offset);
    }
    if (group_ok(x.stDark)) {
        column(e.stDtThdY, x.stDark, x.stDark.s32ThdY);
        column(e.stDtPcent, x.stDark, x.stDark.s32PerMille);
        column(e.stDtTarget, x.stDark, x.stDark.s32TargetY);
        column(e.stUpperOffset, x.stDark, x.stDark.s32Offset);
    }
}

// Decides which of the two flicker interfaces is in force: the automatic setting of
// SetFlickerModeEX, or the plain type and mode of SetFlicker and SetFlickerMode.
void apply_flicker(AeInstance *p) {
    const AePendingSet &s = p->stPend;
    AeFlicker &f = p->stFlicker;
    f.u32AutoEnable = s.stFlickerEx.u32AutoEnable;
    f.u32OpType = s.stFlickerEx.u32OpType;
    f.u32Sensitivity = s.stFlickerEx.u8Sensitivity;
    // The setter already keeps the rate at 1 or more, but a 0 can also come in from the working
    // set through AE_CopyWorkingToPending.
    f.u32RefreshRate = std::max<uint32_t>(s.stFlickerEx.u32RefreshRate, 1);
    f.u32Mode5060 = s.stFlickerEx.u32Mode;
    // Automatic starts over with wait and score at 0. The type is turned round here: mode 1 (50
    // Hz) becomes type 0, anything else type 1 (60 Hz).
    if (f.u32AutoEnable) {
        f.u8Wait = 0;
        f.u8Score = 0;
        f.u32Mode = 2;
        f.u32Type = f.u32Mode5060 == 1 ? 0 : 1;
    } else {
        f.u32Type = s.u32FlickerType;
        f.u32Mode = s.u32FlickerMode;
    }
}

}  // namespace

extern "C" {

// Fills the pending set from the working one. It has to run before the first setter, since an
// apply copies the complete set and would otherwise overwrite working values that no setter
// touched. Changes still waiting are lost. A new pending parameter needs a line here and one in
// AE_ApplyPendingParams.
void AE_CopyWorkingToPending(AeInstance *p) {
    AePendingSet &s = p->stPend;
    s.s32EvCompValue = p->s32EvCompValue;
    s.u32EvCompStep = std::max<uint32_t>(p->u32EvCompStep, 1);
    s.u32ExpMode = p->u32ExpMode;
    s.u16ThdIn = p->u16ThdIn;
    s.u16ThdOut = p->u16ThdOut;
    s.stSpeedCurve = p->stSpeedCurve;
    GetAEStrategy(p, &s.stStgy);
    const AeStrategyEx &e = p->stStgyEx;
    s.stStgyEx.u32Switch = e.u32Switch;
    s.stStgyEx.u32TargetSource = e.u32TargetSource;
    s.stStgyEx.u32Priority = e.u32Priority;
    // The offset curves cross over: bright goes with the lower offset, dark with the upper. This
    // must match the pairing in apply_strategy, or a copy followed by an apply would swap them.
    group_from(s.stStgyEx.stBright, e.stBtThdY, e.stBtPcent, e.stBtTarget, e.stLowerOffset);
    group_from(s.stStgyEx.stDark, e.stDtThdY, e.stDtPcent, e.stDtTarget, e.stUpperOffset);
    const AeFlicker &f = p->stFlicker;
    s.u32FlickerType = f.u32Type;
    s.u32FlickerMode = f.u32Mode;
    s.stFlickerEx = AeFlickerExParam{f.u32AutoEnable, f.u32OpType, static_cast<uint8_t>(f.u32Sensitivity), {0, 0, 0},
                                     f.u32RefreshRate, f.u32Mode5060};
    s.stManualVal = p->stManualVal;
    s.stManualShortVal = p->stManualShortVal;
    s.stManual = p->stManual;
    s.stManualShort = p->stManualShort;
    s.u32WinWgtType = p->u32WinWgtType;
    std::memcpy(s.au8WinWgt, p->au8WinWgt, sizeof s.au8WinWgt);
    s.stRgbIr = AeRgbIrParam{p->stRgbIr.u32Enable, p->stRgbIr.u16MaxYWithIR, p->stRgbIr.u16MinCompRatio};
    s.stStab = AeStabilizerParam{p->stStab.u32Enable, p->stStab.u16YThd, p->stStab.u16Percent};
    // Both sets now agree, so there is nothing for the next apply to take.
    s.u32Flag = 0;
}

// Must run between frames, so that one frame works with one consistent set. Without the flag it
// returns at once and requests no new exposure.
void AE_ApplyPendingParams(AeInstance *p) {
    AePendingSet &s = p->stPend;
    if (!s.u32Flag) return;
    p->u32EvCompStep = s.u32EvCompStep;
    p->s32EvCompValue = s.s32EvCompValue;
    p->u32ExpMode = s.u32ExpMode;
    p->stSpeedCurve = s.stSpeedCurve;
    p->u16ThdIn = s.u16ThdIn;
    p->u16ThdOut = s.u16ThdOut;
    apply_flicker(p);
    p->stManual = s.stManual;
    p->stManualShort = s.stManualShort;
    p->stManualVal = s.stManualVal;
    p->stManualShortVal = s.stManualShortVal;
    apply_strategy(p);
    p->u32WinWgtType = s.u32WinWgtType;
    std::memcpy(p->au8WinWgt, s.au8WinWgt, sizeof p->au8WinWgt);
    p->stRgbIr.u32Enable = s.stRgbIr.u32Enable;
    p->stRgbIr.u16MaxYWithIR = s.stRgbIr.u16MaxYWithIR;
    p->stRgbIr.u16MinCompRatio = s.stRgbIr.u16MinIspGainCompRatio;
    p->stStab.u32Enable = s.stStab.u32Enable;
    p->stStab.u16YThd = s.stStab.u16YDiffThd;
    p->stStab.u16Percent = s.stStab.u16Percent;
    // The pending values stay after the flag is cleared: the getters that read the pending set go
    // on returning them, and the next apply writes them again along with whatever has changed.
    s.u32Flag = 0;
    p->u32ForceUpdate = 1;
}

// The four pAE_CalApex slots come from the split code; the others are the functions above. Slots
// that this code itself calls, such as pAE_GetBV, pAE_GetLV and pAE_GetTblAV, are not set here and
// must be filled before use.
void AE_FillParamSlots(AeOpsTable *o) {
    o->pAE_CalApexAuto2 = pAE_CalApexAuto2;
    o->pAE_CalApexAV2 = pAE_CalApexAV2;
    o->pAE_CalApexSV2 = pAE_CalApexSV2;
    o->pAE_CalApexTV = pAE_CalApexTV;
    o->pAE_SetEVComp = SetEVComp;
    o->pAE_GetEVComp = GetEVComp;
    o->pAE_SetExpMode = SetExpMode;
    o->pAE_GetExpMode = GetExpMode;
    o->pAE_SetManualExpo = SetManualExpo;
    o->pAE_GetManualExpo = GetManualExpo;
    o->pAE_SetManualExpoShort = SetManualExpoShort;
    o->pAE_GetManualExpoShort = GetManualExpoShort;
    o->pAE_SetTarget = SetTarget;
    o->pAE_GetTarget = GetTarget;
    o->pAE_SetConvergeThd = SetConvergeThd;
    o->pAE_GetConvergeThd = GetConvergeThd;
    o->pAE_SetConvergeSpeed = SetConvergeSpeed;
    o->pAE_GetConvergeSpeed = GetConvergeSpeed;
    o->pAE_SetMinMaxShutterUS = SetMinMaxShutterUS;
    o->pAE_GetMinMaxShutterUS = GetMinMaxShutterUS;
    o->pAE_SetMinMaxAperture = SetMinMaxAperture;
    o->pAE_GetMinMaxAperture = GetMinMaxAperture;
    o->pAE_SetMaxGains = SetMaxGains;
    o->pAE_GetMaxGains = GetMaxGains;
    o->pAE_SetMinGains = SetMinGains;
    o->pAE_GetMinGains = GetMinGains;
    o->pAE_SetAEWinWgtType = SetAEWinWgtType;
    o->pAE_GetAEWinWgtType = GetAEWinWgtType;
    o->pAE_SetAEWinWgtTbl = SetAEWinWgtTbl;
    o->pAE_GetAEWinWgtTbl = GetAEWinWgtTbl;
    o->pAE_SetFlicker = SetFlicker;
    o->pAE_GetFlicker = GetFlicker;
    o->pAE_SetFlickerMode = SetFlickerMode;
    o->pAE_GetFlickerMode = GetFlickerMode;
    o->pAE_SetFlickerModeEX = SetFlickerModeEX;
    o->pAE_GetFlickerModeEX = GetFlickerModeEX;
    o->pAE_SetAEStrategy = SetAEStrategy;
    o->pAE_GetAEStrategy = GetAEStrategy;
    o->pAE_SetAEStrategyEX = SetAEStrategyEX;
    o->pAE_GetAEStrategyEX = GetAEStrategyEX;
    o->pAE_SetRGBIRAE = SetRGBIRAE;
    o->pAE_GetRGBIRAE = GetRGBIRAE;
    o->pAE_SetAeHdrRatio = SetAeHdrRatio;
    o->pAE_GetAeHdrRatio = GetAeHdrRatio;
    o->pAE_SetStabilizerParam = SetStabilizerParam;
    o->pAE_GetStabilizerParam = GetStabilizerParam;
    o->pAE_GetLumY = GetLumY;
    o->pAE_GetAvgY = GetAvgY;
    o->pAE_GetHist = GetHist;
    o->pAE_GetCurBV = GetCurBV;
    o->pAE_GetCurLV = GetCurLV;
    o->pAE_GetCurExpo = GetCurExpo;
    o->pAE_GetCurShortExpo = GetCurShortExpo;
}

}  // extern "C"
