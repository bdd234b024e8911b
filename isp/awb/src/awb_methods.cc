// The AWB engine's method table and its control methods.
#include <algorithm>
#include <cstring>

#include "awb_internal.h"
#include "cam_os_wrapper.h"

namespace {

// Implements the control methods and binds them to the function table through which an instance is
// driven. Most setters only record a choice in the instance, above all in u32State, u32CtrlMode
// and u32Manual, while SetManualGain and SetOutputGain change the output gains at once. Methods
// that move light areas also refresh what is derived from them, and calibration works from the
// golden copies so that area moves do not add up. Methods return 0 on success and -1 for refused
// arguments, except the two lock queries, which return their answer. The instance pointer is not
// checked and must be valid.
int32_t SetLock(AwbInstance *p, uint32_t v) {
    p->u32Lock = v;
    // Any value other than 1 counts as a release, and it leads to the resume state rather than
    // straight to auto.
    p->u32State = v == 1 ? AWB_ST_LOCKED : AWB_ST_RESUME;
    return 0;
}
// The getters share this form: the comma expression stores the value and yields 0, and a null
// destination yields -1.
int32_t GetLock(AwbInstance *p, uint32_t *v) { return v ? (*v = p->u32Lock, 0) : -1; }
int32_t SetManualMode(AwbInstance *p, uint32_t v) {
    p->u32ManualModeWord = v;
    // While the lock word is 1 only the requested word is recorded; mode and state stay as they
    // are, and the call still succeeds.
    if (p->u32Lock == 1) return 0;
    if (v == 1) {
        p->u32Manual = 1;
        p->u32CtrlMode = 10;
        p->u32State = AWB_ST_MANUAL;
    } else {
        p->u32Manual = 0;
        p->u32CtrlMode = 1;
        p->u32State = AWB_ST_AUTO;
    }
    return 0;
}
int32_t GetManualMode(AwbInstance *p, uint32_t *v) { return v ? (*v = p->u32ManualModeWord, 0) : -1; }
// Unlike SetManualMode this ignores the lock word, does not touch u32ManualModeWord, and leaves
// manual through the resume state instead of auto. Control mode 10 stands for manual and 1 for
// auto.
int32_t SetManual(AwbInstance *p, uint32_t v) {
    p->u32Manual = v;
    p->u32CtrlMode = v == 1 ? 10 : 1;
    p->u32State = v == 1 ? AWB_ST_MANUAL : AWB_ST_RESUME;
    return 0;
}
int32_t GetAlgType(AwbInstance *p, uint32_t *v) { return v ? (*v = p->u32AlgType, 0) : -1; }
int32_t SetAlgType(AwbInstance *p, uint32_t v) {
    if (v > 3) return -1;
    p->u32AlgType = v;
    return 0;
}
// Sets neither u32Manual nor the control mode; SetControlMode adds both when it selects a preset.
int32_t SetPresetLight(AwbInstance *p, uint32_t v) {
    p->u32Preset = v;
    p->u32State = AWB_ST_MANUAL;
    return 0;
}
// The speed goes to 100, the top of SetSpeed's range, whatever the flag's value, and stays there
// until it is set again.
int32_t SetSceneFlag(AwbInstance *p, uint32_t v) {
    p->u32SceneFlag = v;
    p->u8Speed = 100;
    p->au8ParamBlock[0] = 100;
    return 0;
}
int32_t SetSpeed(AwbInstance *p, uint32_t v) {
    if (v < 1 || v > 100) return -1;
    p->u8Speed = static_cast<uint8_t>(v);
    // Byte 0 of the parameter block mirrors the speed, so both are written together.
    p->au8ParamBlock[0] = p->u8Speed;
    return 0;
}
int32_t GetSpeed(AwbInstance *p, uint8_t *v) { return v ? (*v = p->u8Speed, 0) : -1; }
int32_t GetStable(AwbInstance *p, uint8_t *v) { return v ? (*v = static_cast<uint8_t>(p->u32Stable), 0) : -1; }
// Mode 0 holds, 1 is auto, 10 is manual, and 2 to 9 select preset v - 1 under manual control: mode
// 3 gives preset 2.
int32_t SetControlMode(AwbInstance *p, uint32_t v) {
    if (v > 10) {
        CamOsPrintf("[%s] No support mode!!\n", "pAWB_SetControlMode");
        return -1;
    }
    const uint32_t prev = p->u32CtrlMode;
    if (v == 0) {
        p->u32State = AWB_ST_HOLD;
    } else if (v == 1) {
        // Going to auto from hold starts over in the initial state; from any other mode it
        // resumes.
        if (prev != 0) SetManual(p, 0);
        else p->u32State = AWB_ST_INIT;
    } else if (v == 10) {
        SetManual(p, 1);
    } else {
        // Mode 8 selects preset 7, which the per-frame preset step has no
        // pair for: it holds the gains it has.
        SetPresetLight(p, v - 1);
        SetManual(p, 1);
    }
    // Written last because SetManual has just put 1 or 10 here, which would lose a preset mode's
    // number. For the same reason prev is read before anything else.
    p->u32CtrlMode = v;
    p->u32PrevCtrlMode = prev;
    return 0;
}
int32_t GetControlMode(AwbInstance *p, uint16_t *v) { return v ? (*v = static_cast<uint16_t>(p->u32CtrlMode), 0) : -1; }
int32_t GetLockStatus(AwbInstance *p) { return p->u32State == AWB_ST_RESUME ? 1 : 0; }
int32_t GetLockSupport(AwbInstance *) { return 1; }
int32_t SetPureColorCheck(AwbInstance *p, uint32_t v) {
    p->u32PureOn = v != 0;
    // Switching the check off clears its frame count and its flag, so a later start does not carry
    // on from old frames.
    if (!p->u32PureOn) p->u32PureFrames = p->u32PureFlag = 0;
    return 0;
}
// Lock, Unlock, Reset and Hold write u32State alone. They leave u32Lock, the word SetManualMode
// tests, as SetLock left it.
int32_t Lock(AwbInstance *p) { return p->u32State = AWB_ST_LOCKED, 0; }
int32_t Unlock(AwbInstance *p) { return p->u32State = p->u32Manual ? AWB_ST_LOCKED : AWB_ST_RESUME, 0; }
int32_t Reset(AwbInstance *p) { return p->u32State = AWB_ST_INIT, 0; }
int32_t Hold(AwbInstance *p) { return p->u32State = AWB_ST_HOLD, 0; }
int32_t GetState(AwbInstance *p, uint32_t *v) { return v ? (*v = p->u32State, 0) : -1; }
// Accepted only under manual control. The gains pass through AWB_ApplyGains, so a value below 1024
// raises the others: 800 and 1200 come out as R 1024, G 1309, B 1533, within the output limits.
int32_t SetManualGain(AwbInstance *p, uint16_t r, uint16_t b) {
    if (!p->u32Manual) return -1;
    p->u32ApplyR = r;
    p->u32ApplyB = b;
    AWB_ApplyGains(p);
    return 0;
}
// Returns the output gains after scaling and clamping, not u32ApplyR and u32ApplyB, so they can
// differ from what SetManualGain was given.
int32_t GetApplyGain(AwbInstance *p, uint16_t *r, uint16_t *g, uint16_t *b) {
    if (!r || !g || !b) return -1;
    *r = p->au16OutGain[0], *g = p->au16OutGain[1], *b = p->au16OutGain[3];
    return 0;
}
int32_t Nop(AwbInstance *) { return 0; }
int32_t GetConvergeThd(AwbInstance *p, uint8_t *c, uint8_t *o) {
    if (!c || !o) return -1;
    *c = p->u8Conv, *o = p->u8ConvOut;
    return 0;
}
int32_t SetConvergeThd(AwbInstance *p, uint8_t c, uint8_t o) {
    p->u8Conv = c, p->u8ConvOut = o;
    return 0;
}
// Writes the four channels as given, without the scaling of AWB_ApplyGains. u32ApplyR and
// u32ApplyB keep their values, so the next AWB_ApplyGains replaces what is set here.
int32_t SetOutputGain(AwbInstance *p, uint16_t r, uint16_t gr, uint16_t gb, uint16_t b) {
    if (r > AWB_GAIN_MAX || gr > AWB_GAIN_MAX || gb > AWB_GAIN_MAX || b > AWB_GAIN_MAX) return -1;
    p->au16OutGain[0] = r, p->au16OutGain[1] = gr, p->au16OutGain[2] = gb, p->au16OutGain[3] = b;
    if (p->pOut) p->pOut->u16R = r, p->pOut->u16Gr = gr, p->pOut->u16Gb = gb, p->pOut->u16B = b;
    return 0;
}
int32_t GetParamBlock(AwbInstance *p, uint8_t *blk) {
    if (!blk) return -1;
    std::memcpy(blk, p->au8ParamBlock, AWB_PARAM_BLOCK_SIZE);
    // The speed can change without the block, for example through IQ item 229, so byte 0 is taken
    // from the live field.
    blk[0] = p->u8Speed;
    return 0;
}
int32_t SetParamBlock(AwbInstance *p, const uint8_t *blk) {
    if (!blk) return -1;
    std::memcpy(p->au8ParamBlock, blk, AWB_PARAM_BLOCK_SIZE);
    // Byte 0 is also the speed, and SetSpeed's range check of 1 to 100 decides the result.
    return SetSpeed(p, blk[0]);
}
// The 8 bytes are four 16-bit gains, so the caller's buffer must hold four entries.
int32_t GetManualWbGain(AwbInstance *p, uint16_t *g) { return g ? (std::memcpy(g, p->au16ManualGain, 8), 0) : -1; }
int32_t SetManualWbGain(AwbInstance *p, const uint16_t *g) {
    if (!g) return -1;
    // All four are checked before the copy, so a refusal leaves the old gains complete.
    for (int i = 0; i < 4; ++i)
        if (g[i] > AWB_GAIN_MAX) return -1;
    std::memcpy(p->au16ManualGain, g, 8);
    return 0;
}
int32_t GetColorTemp(AwbInstance *p, uint16_t *v) { return v ? (*v = static_cast<uint16_t>(p->u32Ct), 0) : -1; }
int32_t GetGainFactor(AwbInstance *p, uint8_t *r, uint8_t *b) {
    if (!r || !b) return -1;
    *r = p->u8FactorR, *b = p->u8FactorB;
    return 0;
}
int32_t SetGainFactor(AwbInstance *p, uint8_t r, uint8_t b) {
    p->u8FactorR = r, p->u8FactorB = b;
    return 0;
}
int32_t GetCurGain(AwbInstance *p, uint16_t *g) { return g ? (std::memcpy(g, p->au16OutGain, 8), 0) : -1; }
int32_t GetUserArea(AwbInstance *p, AwbUserAreaRec *r) { return r ? (*r = p->stUserRec, 0) : -1; }

// All corners fall on one point, which encloses nothing; this is how a user area is switched off.
AwbArea all_ones() { return AwbArea{{1, 1, 1, 1, 1, 1, 1, 1}}; }

// Areas are judged one by one, and a bad one does not fail the call. The outcome is left in u8Off
// of the stored record, where GetUserArea shows it.
int32_t SetUserArea(AwbInstance *p, const AwbUserAreaRec *r) {
    if (!r) return -1;
    p->stUserRec = *r;
    for (uint32_t u = 0; u < AWB_USER_AREAS; ++u) {
        AwbUserAreaParam &a = p->stUserRec.astArea[u];
        const bool ok = a.u16RGain >= AWB_GAIN_MIN && a.u16RGain <= AWB_GAIN_MAX && a.u16BGain >= AWB_GAIN_MIN &&
                        a.u16BGain <= AWB_GAIN_MAX && a.u8Size >= 1 && a.u8Size <= p->u16MaxUserSize;
        if (!ok) {
            p->astUserArea[u] = all_ones();
            a.u8Off = 1;
            continue;
        }
        a.u8Off = 0;
        // The centre as ratios: gains of 2048 and 1280 give (50, 80), and a size of 5 then spans x
        // 47 to 52 and y 77 to 82. The range check above keeps the divisors at AWB_GAIN_MIN or
        // more.
        const int32_t cx = 102400 / a.u16RGain, cy = 102400 / a.u16BGain;
        const int32_t lo = (a.u8Size + 1) / 2, hi = a.u8Size / 2;  // an odd size gives one more below
        p->astUserArea[u] = AwbArea{{cx - lo, cy + hi, cx - lo, cy - lo, cx + hi, cy - lo, cx + hi, cy + hi}};
    }
    return 0;
}
int32_t GetUserAreaEnable(AwbInstance *p, uint32_t *v) { return v ? (*v = p->u32UserEnable, 0) : -1; }
int32_t SetUserAreaEnable(AwbInstance *p, uint32_t v) {
    if (v > 1) return -1;
    p->u32UserEnable = v;
    return 0;
}
int32_t GetCtLimit(AwbInstance *p, uint16_t *l) { return l ? (std::memcpy(l, p->au16CtLimit, 8), 0) : -1; }
int32_t SetCtLimit(AwbInstance *p, uint16_t max_r, uint16_t min_r, uint16_t max_b, uint16_t min_b) {
    auto lim = [](uint16_t v) { return std::clamp<uint16_t>(v, AWB_GAIN_MIN, AWB_GAIN_MAX); };
    // Values outside the gain range are clamped, not refused. The order is tested afterwards, on
    // the clamped values, and equal limits pass.
    max_r = lim(max_r), min_r = lim(min_r), max_b = lim(max_b), min_b = lim(min_b);
    if (max_r < min_r || max_b < min_b) {
        CamOsPrintf("[%s] Set Ct Limit Error: MaxRG=%hu,MinRG=%hu,MaxBG=%hu,MinBG=%hu\n", "pAWB_SetCtLimit", max_r,
                    min_r, max_b, min_b);
        return -1;
    }
    p->au16CtLimit[0] = max_r, p->au16CtLimit[1] = min_r, p->au16CtLimit[2] = max_b, p->au16CtLimit[3] = min_b;
    return 0;
}
// The area whose CT-curve temperature is the first not above ct; none for
// a CT below every row (under 1,000 K).
int32_t area_of_ct(const AwbInstance *p, uint16_t ct) {
    // Relies on the rows running from high to low temperature. With 6,500 K in row 3 and 5,000 K
    // in row 4, a ct of 5,800 skips row 3 and gives row 4.
    for (int32_t i = 0; i < AWB_LIGHT_AREAS; ++i)
        if (p->astCt[i].u16Ct <= ct) return i;
    return -1;
}
// Looks up one weight by the area that ct falls in and the LV step. The area has to be checked
// before use, since area_of_ct returns -1 when there is none.
int32_t GetCtWeight(AwbInstance *p, uint16_t ct, uint32_t lv, uint16_t *w) {
    const int32_t a = area_of_ct(p, ct);
    if (!w || lv >= AWB_LV_STEPS || a < 0) {
        CamOsPrintf("[%s] Get Light Weight Error: CT=%hu,LV=%d\n", "pAWB_GetCtWeight", ct, static_cast<int>(lv));
        return -1;
    }
    *w = p->au16LvWeight[a][lv];
    return 0;
}
int32_t SetCtWeight(AwbInstance *p, uint16_t ct, uint32_t lv, uint16_t w) {
    const int32_t a = area_of_ct(p, ct);
    if (lv >= AWB_LV_STEPS || a < 0) {
        CamOsPrintf("[%s] Set Light Weight Error: CT=%hu,LV=%d,Weight=%d\n", "pAWB_SetCtWeight", ct,
                    static_cast<int>(lv), w);
        return -1;
    }
    p->au16LvWeight[a][lv] = w;
    return 0;
}
// Describes each area as left x, upper y, width and height. Corners (40,90), (40,60), (70,60),
// (70,90) become 40, 90, 30, 30. It relies on that corner order, upper left first and then by the
// lower side, which SetLightArea also writes.
void to_rec(const AwbInstance *p, const AwbArea *areas, AwbLightAreaRec *r) {
    r->u16First = p->u8First;
    r->u16Last = p->u8Last;
    for (uint32_t a = 0; a < AWB_LIGHT_AREAS; ++a) {
        const int32_t *v = areas[a].s32Pt;
        r->au16Rect[a][0] = static_cast<uint16_t>(v[0]);
        r->au16Rect[a][1] = static_cast<uint16_t>(v[1]);
        r->au16Rect[a][2] = static_cast<uint16_t>(v[6] - v[0]);
        r->au16Rect[a][3] = static_cast<uint16_t>(v[1] - v[3]);
    }
}
int32_t GetLightArea(AwbInstance *p, AwbLightAreaRec *r) { return r ? (to_rec(p, p->astLight, r), 0) : -1; }
// All checks come before the first write, so a refused record changes nothing.
int32_t SetLightArea(AwbInstance *p, const AwbLightAreaRec *r) {
    if (!r || r->u16First > r->u16Last || r->u16Last >= AWB_LIGHT_AREAS) return -1;
    for (uint32_t a = 0; a < AWB_LIGHT_AREAS; ++a) {
        if (r->au16Rect[a][2] == 0 || r->au16Rect[a][3] == 0) return -1;
        if (r->au16Rect[a][1] < r->au16Rect[a][3]) return -1;  // bottom below 0
        // Ordered from the bluest light to the reddest: x rises.
        if (a > 0 && r->au16Rect[a][0] < r->au16Rect[a - 1][0]) return -1;
    }
    AwbLightAreaRec cur;
    to_rec(p, p->astLight, &cur);
    // An unchanged record ends here with nothing rewritten. The byte compare needs to_rec to fill
    // the whole record, so a field added to the record must be filled there too.
    if (std::memcmp(&cur, r, sizeof cur) == 0) return 0;
    const int32_t ref = 3;  // the reference (6500 K) area
    // The shift of the reference area's upper left corner, taken from the copy in cur because
    // astLight is about to be overwritten.
    const int32_t dx = int32_t{r->au16Rect[ref][0]} - cur.au16Rect[ref][0];
    const int32_t dy = int32_t{r->au16Rect[ref][1]} - cur.au16Rect[ref][1];
    p->u8First = static_cast<uint8_t>(r->u16First);
    p->u8Last = static_cast<uint8_t>(r->u16Last);
    for (uint32_t a = 0; a < AWB_LIGHT_AREAS; ++a) {
        const int32_t x = r->au16Rect[a][0], y = r->au16Rect[a][1], w = r->au16Rect[a][2], h = r->au16Rect[a][3];
        p->astLight[a] = AwbArea{{x, y, x, y - h, x + w, y - h, x + w, y}};
    }
    // The special areas have no place in the record, so they follow the reference area's shift:
    // moving its x from 50 to 55 adds 5 to their x values. Even indexes are x and odd ones y, and
    // the floor of 1 keeps coordinates positive.
    for (AwbArea &s : p->astSpecial)
        for (int j = 0; j < 8; ++j)
            s.s32Pt[j] = static_cast<int32_t>(std::clamp<int64_t>(int64_t{s.s32Pt[j]} + (j % 2 ? dy : dx), 1, INT32_MAX));
    // The golden copies are deliberately not in this list: a later pAWB_CalcCaliLightArea starts
    // from them and replaces the areas set here.
    std::memcpy(p->astLightCali, p->astLight, sizeof p->astLight);
    std::memcpy(p->astSpecialCali, p->astSpecial, sizeof p->astSpecial);
    AWB_BuildHighPreAreas(p);
    return 0;
}
int32_t GetCaliLightArea(AwbInstance *p, AwbLightAreaRec *r) { return r ? (to_rec(p, p->astLightCali, r), 0) : -1; }
// Computes gains that make the summed R and B equal to the summed G: 1000 for G against 800 for R
// gives 1280. It reads the kept statistics and so works between frames, but returns -1 until a
// frame has had some.
int32_t CalcGrayWorldGain(AwbInstance *p, uint16_t *r, uint16_t *b) {
    const uint8_t *st = p->pu8LastStats;
    if (!r || !b || !st) return -1;
    uint64_t sr = 0, sg = 0, sb = 0;
    for (uint32_t i = 0; i < AWB_BLOCKS; ++i) {
        const uint8_t *k = st + 3 * i;
        // A block counts only if all three channels lie strictly between the thresholds, so dark
        // and saturated blocks do not distort the sums.
        if (k[0] <= p->u16Lower || k[1] <= p->u16Lower || k[2] <= p->u16Lower) continue;
        if (k[0] >= p->u16Upper || k[1] >= p->u16Upper || k[2] >= p->u16Upper) continue;
        // A counted block adds at least 1 to each sum, so sg == 0 means that none counted, and
        // both gains then become 1024.
        sr += k[0], sg += k[1], sb += k[2];
    }
    *r = static_cast<uint16_t>(std::min<uint64_t>(sg == 0 ? 1024 : sg * 1024 / std::max<uint64_t>(sr, 1), 0xFFFF));
    *b = static_cast<uint16_t>(std::min<uint64_t>(sg == 0 ? 1024 : sg * 1024 / std::max<uint64_t>(sb, 1), 0xFFFF));
    return 0;
}
// Only type 2 has two points to compare. The first must have the higher or equal R gain and the
// lower or equal B gain, for the golden pair (v[0] to v[3]) as for the unit pair (v[4] to v[7]),
// so both pairs run in the same direction.
int32_t CheckUnitCalibration(AwbInstance *, const AwbUnitCali *c) {
    if (!c) return -1;
    if (c->u32Type != 2) return 0;
    const uint16_t *v = c->au16Val;
    return v[0] >= v[2] && v[1] <= v[3] && v[4] >= v[6] && v[5] <= v[7] ? 0 : -1;
}
// Points 0 to 3 measure the last frame's gray-world gains and store them as a pair in both the
// caller's record and the instance: point 2 fills values 4 and 5. Point 4 measures nothing and
// only checks the finished record.
int32_t SetCaliPoint(AwbInstance *p, uint32_t point, AwbUnitCali *c) {
    if (!c || point > 4) return -1;
    if (point == 4) return CheckUnitCalibration(p, c);
    uint16_t r, b;
    if (CalcGrayWorldGain(p, &r, &b) != 0) return -1;
    c->au16Val[2 * point] = p->au16Cali[2 * point] = r;
    c->au16Val[2 * point + 1] = p->au16Cali[2 * point + 1] = b;
    return 0;
}
void print_cali_error(const AwbInstance *p, const uint16_t *v) {
    CamOsPrintf("[%s] - Error : %hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu\n", "pAWB_ApplyUnitCalibration",
                static_cast<uint16_t>(p->u32CaliMode), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}
int32_t ApplyUnitCalibration(AwbInstance *p, const AwbUnitCali *c) {
    if (!c) return -1;
    const uint16_t *v = c->au16Val;
    // A zero gain has no ratio (102,400 / 0): refused with the rest.
    bool zero = false;
    for (int i = 0; i < 8; ++i) zero = zero || v[i] == 0;
    if (zero || CheckUnitCalibration(p, c) != 0) {
        print_cali_error(p, v);
        return -1;
    }
    // pAWB_CalcCaliLightArea takes its input from the instance, so the new mode and gains must be
    // in place before it runs. The old ones are kept to be put back if it fails.
    const uint32_t old_mode = p->u32CaliMode;
    uint16_t old[8];
    std::memcpy(old, p->au16Cali, sizeof old);
    p->u32CaliMode = c->u32Type;
    std::memcpy(p->au16Cali, v, sizeof p->au16Cali);
    // A type other than 1 or 2 passes the check above and is refused here.
    if (pAWB_CalcCaliLightArea(p) != 0) {
        print_cali_error(p, v);
        p->u32CaliMode = old_mode;
        std::memcpy(p->au16Cali, old, sizeof old);
        return -1;
    }
    return 0;
}
// Samples the kept statistics at the walk's steps. The caller has to provide room for w * h
// entries in both rg and bg, with at most 64 per row.
int32_t GetBlockRatios(AwbInstance *p, uint16_t *rg, uint16_t *bg, uint16_t *w, uint16_t *h) {
    if (!rg || !bg || !w || !h) return -1;
    // The steps are divisors just below, so a step of 0 counts as 1.
    const uint32_t sx = std::max<uint32_t>(p->u16StepX, 1), sy = std::max<uint32_t>(p->u16StepY, 1);
    const uint32_t gw = std::min<uint32_t>(AWB_GRID_W / sx, 64), gh = AWB_GRID_H / sy;
    *w = static_cast<uint16_t>(gw), *h = static_cast<uint16_t>(gh);
    const uint8_t *st = p->pu8LastStats;
    for (uint32_t j = 0; j < gh; ++j)
        for (uint32_t i = 0; i < gw; ++i) {
            // Zero marks a block outside the thresholds, and with no statistics yet the whole grid
            // is zero while the call still succeeds.
            uint16_t x = 0, y = 0;
            if (st) {
                // Three bytes per block, row by row. With steps of 2 and 1, entry i = 3 of row 1
                // reads block AWB_GRID_W + 6.
                const uint8_t *k = st + ((j * sy) * AWB_GRID_W + i * sx) * 3;
                const bool ok = k[0] > p->u16Lower && k[1] > p->u16Lower && k[2] > p->u16Lower &&
                                k[0] < p->u16Upper && k[1] < p->u16Upper && k[2] < p->u16Upper;
                if (ok) x = static_cast<uint16_t>((k[0] * DivGTbl[k[1]]) >> 8), y = static_cast<uint16_t>((k[2] * DivGTbl[k[1]]) >> 8);
            }
            rg[j * gw + i] = x;
            bg[j * gw + i] = y;
        }
    return 0;
}

// Returns a pointer to the table's rows, so that the one column routine below serves three tables
// of the same shape.
template <int Which>
uint16_t (*lv_table(AwbInstance *p))[AWB_LV_STEPS] {
    return Which == 0 ? p->au16LvWeight : Which == 1 ? p->au16PrefR : p->au16PrefB;
}
// Copies one LV step across all areas, so w must have AWB_LIGHT_AREAS entries in area order. The
// direction is fixed at compile time by Set.
template <int Which, bool Set>
int32_t lv_column(AwbInstance *p, uint32_t lv, uint16_t *w) {
    static const char *const kMsg[2] = {"[%s] Get %s Error: LV=%hu,WtAddr=0x%08x\n", "[%s] Set %s Error: LV=%hu,WtAddr=0x%08x\n"};
    static const char *const kWhat[3] = {"Light Weight", "Prefer R Ratio", "Prefer R Ratio"};
    static const char *const kName[2][3] = {{"pAWB_GetLvColorTempWeight", "pAWB_GetPreferRRatio", "pAWB_GetPreferBRatio"},
                                            {"pAWB_SetLvColorTempWeight", "pAWB_SetPreferRRatio", "pAWB_SetPreferBRatio"}};
    if (lv >= AWB_LV_STEPS || !w) {
        CamOsPrintf(kMsg[Set], kName[Set][Which], kWhat[Which], static_cast<uint16_t>(lv),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(w)));
        return -1;
    }
    uint16_t(*t)[AWB_LV_STEPS] = lv_table<Which>(p);
    for (uint32_t a = 0; a < AWB_LIGHT_AREAS; ++a) {
        if (Set) t[a][lv] = w[a];
        else w[a] = t[a][lv];
    }
    return 0;
}
int32_t GetLvW(AwbInstance *p, uint32_t lv, uint16_t *w) { return lv_column<0, false>(p, lv, w); }
// Casting const away is harmless here, because lv_column only reads w when Set is true.
int32_t SetLvW(AwbInstance *p, uint32_t lv, const uint16_t *w) { return lv_column<0, true>(p, lv, const_cast<uint16_t *>(w)); }
int32_t GetPrR(AwbInstance *p, uint32_t lv, uint16_t *w) { return lv_column<1, false>(p, lv, w); }
int32_t SetPrR(AwbInstance *p, uint32_t lv, const uint16_t *w) { return lv_column<1, true>(p, lv, const_cast<uint16_t *>(w)); }
int32_t GetPrB(AwbInstance *p, uint32_t lv, uint16_t *w) { return lv_column<2, false>(p, lv, w); }
int32_t SetPrB(AwbInstance *p, uint32_t lv, const uint16_t *w) { return lv_column<2, true>(p, lv, const_cast<uint16_t *>(w)); }
int32_t GetWpWeight(AwbInstance *p, uint16_t *w) { return w ? (std::memcpy(w, p->au16WpWeight, sizeof p->au16WpWeight), 0) : -1; }
int32_t SetWpWeight(AwbInstance *p, const uint16_t *w) { return w ? (std::memcpy(p->au16WpWeight, w, sizeof p->au16WpWeight), 0) : -1; }
int32_t GetZoneWeight(AwbInstance *p, uint32_t *w) { return w ? (std::memcpy(w, p->au32ZoneWeight, sizeof p->au32ZoneWeight), 0) : -1; }
int32_t SetZoneWeight(AwbInstance *p, const uint32_t *w) {
    if (!w) return -1;
    std::memcpy(p->au32ZoneWeight, w, sizeof p->au32ZoneWeight);
    // The smallest weight is derived from the table and would otherwise go stale.
    AWB_RecordMinZoneWeight(p);
    return 0;
}
int32_t UpdateDebugLevel(AwbInstance *p) {
    // Reads the level from the creator's link array at each call, so a change there takes effect
    // at the next one. Without a link the level stays as it is.
    if (p->pu32Link) p->u32Debug = p->pu32Link[AWB_LINK_DEBUG];
    return 0;
}

}  // namespace

// Golden point 1 to unit point 1, scaled by the two points' spans (mode 2).
int32_t pAWB_CalcCaliLightArea(AwbInstance *p) {
    if (p->u32CaliMode != 1 && p->u32CaliMode != 2) {
        std::memcpy(p->astLightCali, p->astLight, sizeof p->astLight);
        return -1;
    }
    const uint16_t *v = p->au16Cali;
    // Checked again because this method can also be called through the table, with whatever gains
    // an IQ item left in au16Cali. Each of them may become a divisor.
    for (int i = 0; i < 8; ++i)
        if (v[i] == 0) return -1;
    // The first golden point (v[0], v[1]) and the first unit point (v[4], v[5]), converted from
    // gains to the ratios the area corners use.
    const int64_t gx = 102400 / v[0], gy = 102400 / v[1], ux = 102400 / v[4], uy = 102400 / v[5];
    // Scales are in percent, and 100 leaves sizes alone, so mode 1 only shifts the areas.
    int64_t sx = 100, sy = 100;
    if (p->u32CaliMode == 2 && (v[0] != v[2] || v[1] != v[3])) {
        const int64_t g2x = 102400 / v[2], g2y = 102400 / v[3], u2x = 102400 / v[6], u2y = 102400 / v[7];
        // Points distinct in gains can still share a ratio: no span, no scale.
        if (g2x == gx || gy == g2y) return -1;
        // Unit span over golden span: golden x of 50 and 90 with unit x of 52 and 96 give 44 * 100
        // / 40 = 110.
        sx = (u2x - ux) * 100 / (g2x - gx);
        sy = (uy - u2y) * 100 / (gy - g2y);
    }
    // Results are collected in local tables, so an area that cannot be moved leaves the instance's
    // areas untouched.
    AwbArea light[AWB_LIGHT_AREAS], special[AWB_SPECIAL_AREAS];
    auto move = [&](const AwbArea &in, AwbArea &out) {
        out = in;
        for (int j = 0; j < 8; ++j)
            if (in.s32Pt[j] < 2) return true;  // unset areas stay
        for (int j = 0; j < 8; j += 2) {
            // Measures each corner from the golden point, scales that distance and adds it to the
            // unit point. With gx = 50, ux = 52 and sx = 110, x = 70 becomes 52 + 20 * 110 / 100 =
            // 74. A result below 2 fails the whole calibration, since such values mark unset
            // areas.
            const int64_t x = ux + (in.s32Pt[j] - gx) * sx / 100, y = uy + (in.s32Pt[j + 1] - gy) * sy / 100;
            if (x < 2 || y < 2) return false;
            out.s32Pt[j] = static_cast<int32_t>(x);
            out.s32Pt[j + 1] = static_cast<int32_t>(y);
        }
        return true;
    };
    // Starts from the golden areas, not the current ones, so calibrating again does not add one
    // move to another.
    for (uint32_t a = 0; a < AWB_LIGHT_AREAS; ++a)
        if (!move(p->astLightGolden[a], light[a])) return -1;
    for (uint32_t a = 0; a < AWB_SPECIAL_AREAS; ++a)
        if (!move(p->astSpecialGolden[a], special[a])) return -1;
    std::memcpy(p->astLightCali, light, sizeof light);
    std::memcpy(p->astLight, light, sizeof light);
    std::memcpy(p->astSpecialCali, special, sizeof special);
    std::memcpy(p->astSpecial, special, sizeof special);
    for (auto &g : p->au16LightGain) {
        // Scales by the unit gain over the golden gain: 1500 with 1100 / 1000 gives 1650. The
        // product of two 16-bit values still fits in 32 bits.
        g[0] = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{g[0]} * v[4] / v[0], 0xFFFF));
        g[1] = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{g[1]} * v[5] / v[1], 0xFFFF));
    }
    AWB_RecomputeCtFromAreas(p, light, 1);
    // Reads astLight, so it has to come after the copy above.
    AWB_BuildHighPreAreas(p);
    return 0;
}

// The table is part of the instance, and the pointer from AWB_GetOpsTable is therefore valid only
// until the instance is destroyed.
void AWB_InitOpsTable(AwbInstance *p) {
    AwbOpsTable &o = p->stOps;
    o.pAWB_SetLock = SetLock;
    o.pAWB_GetLock = GetLock;
    o.pAWB_SetManualMode = SetManualMode;
    o.pAWB_GetManualMode = GetManualMode;
    o.pAWB_SetManual = SetManual;
    o.pAWB_GetAlgType = GetAlgType;
    o.pAWB_SetAlgType = SetAlgType;
    o.pAWB_SetPresetLight = SetPresetLight;
    o.pAWB_SetSceneFlag = SetSceneFlag;
    o.pAWB_SetSpeed = SetSpeed;
    o.pAWB_GetSpeed = GetSpeed;
    // This slot and pSlot68 hold no function, so a caller has to test them before calling; the Nop
    // slots can be called and return 0.
    o.pSlot12 = nullptr;
    o.pAWB_CheckStable = pAWB_CheckStable;
    o.pAWB_GetStable = GetStable;
    o.pAWB_SetControlMode = SetControlMode;
    o.pAWB_GetControlMode = GetControlMode;
    o.pAWB_GetLockStatus = GetLockStatus;
    o.pAWB_GetLockSupport = GetLockSupport;
    o.pAWB_SetPureColorCheck = SetPureColorCheck;
    o.pAWB_Lock = Lock;
    o.pAWB_Unlock = Unlock;
    o.pAWB_Reset = Reset;
    o.pAWB_Hold = Hold;
    o.pAWB_GetState = GetState;
    o.pAWB_ProcessAWB = pAWB_ProcessAWB;
    o.pAWB_GrayWorld = pAWB_GrayWorld;
    o.pAWB_CalcCaliLightArea = pAWB_CalcCaliLightArea;
    o.pAWB_SetManualGain = SetManualGain;
    o.pAWB_GetApplyGain = GetApplyGain;
    o.pAWB_Nop30 = Nop;
    o.pAWB_GetConvergeThd = GetConvergeThd;
    o.pAWB_SetConvergeThd = SetConvergeThd;
    o.pAWB_SetOutputGain = SetOutputGain;
    o.pAWB_GetParamBlock = GetParamBlock;
    o.pAWB_SetParamBlock = SetParamBlock;
    o.pAWB_GetManualWbGain = GetManualWbGain;
    o.pAWB_SetManualWbGain = SetManualWbGain;
    o.pAWB_GetColorTemp = GetColorTemp;
    o.pAWB_GetGainFactor = GetGainFactor;
    o.pAWB_SetGainFactor = SetGainFactor;
    o.pAWB_GetCurGain = GetCurGain;
    o.pAWB_GetUserArea = GetUserArea;
    o.pAWB_SetUserArea = SetUserArea;
    o.pAWB_GetUserAreaEnable = GetUserAreaEnable;
    o.pAWB_SetUserAreaEnable = SetUserAreaEnable;
    o.pAWB_GetCtLimit = GetCtLimit;
    o.pAWB_SetCtLimit = SetCtLimit;
    o.pAWB_GetCtWeight = GetCtWeight;
    o.pAWB_SetCtWeight = SetCtWeight;
    o.pAWB_GetLightArea = GetLightArea;
    o.pAWB_SetLightArea = SetLightArea;
    o.pAWB_GetCaliLightArea = GetCaliLightArea;
    o.pAWB_CalcGrayWorldGain = CalcGrayWorldGain;
    o.pAWB_SetCaliPoint = SetCaliPoint;
    o.pAWB_ApplyUnitCalibration = ApplyUnitCalibration;
    o.pAWB_CheckUnitCalibration = CheckUnitCalibration;
    o.pAWB_GetBlockRatios = GetBlockRatios;
    o.pAWB_GetLvColorTempWeight = GetLvW;
    o.pAWB_SetLvColorTempWeight = SetLvW;
    o.pAWB_GetPreferRRatio = GetPrR;
    o.pAWB_SetPreferRRatio = SetPrR;
    o.pAWB_GetPreferBRatio = GetPrB;
    o.pAWB_SetPreferBRatio = SetPrB;
    o.pAWB_GetWpWeight = GetWpWeight;
    o.pAWB_SetWpWeight = SetWpWeight;
    o.pAWB_GetZoneWeight = GetZoneWeight;
    o.pAWB_SetZoneWeight = SetZoneWeight;
    o.pSlot68 = nullptr;
    o.pAWB_Nop69 = Nop;
    o.pAWB_Nop70 = Nop;
    o.pAWB_Nop71 = Nop;
    o.pAWB_LoadIqParams = pAWB_LoadIqParams;
    o.pAWB_SaveIqParams = pAWB_SaveIqParams;
    o.pAWB_UpdateDebugLevel = UpdateDebugLevel;
    o.pAWB_UpdateDebugLevel2 = UpdateDebugLevel;
}
