// The AWB engine's instance: creation, defaults, the IQ items, the gain
// initialisation and the output gains.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "awb_internal.h"
#include "cam_os_wrapper.h"
#include "sigma3a_iq.h"

namespace {

// Builds an AWB engine instance, fills it with working values and turns its R and B gains into the
// four output gains. Creation zeroes the memory, copies the built-in tables, lets the items of the
// IQ store overwrite them, and only then picks the start gains, because these come from the CT
// rows the items may have changed. Gains are fixed point with 1024 as 1.0; area corners are
// ratios, 102,400 / gain, so 100 is 1.0. The high-pre areas and the CT gains are derived from the
// light areas and have to be rebuilt after those change.
constexpr uint32_t kCt5000Row = 4, kCt6500Row = 3;

// Only an exact temperature matches. An IQ file may give the rows other temperatures, and then the
// caller's fallback row is used.
uint32_t row_of_ct(const AwbInstance *p, uint16_t ct, uint32_t fallback) {
    for (uint32_t i = 0; i < AWB_LIGHT_AREAS; ++i)
        if (p->astCt[i].u16Ct == ct) return i;
    return fallback;
}

// T is deduced as the whole array for a table, so sizeof dst is the table's full size. An item of
// any other size is not read, and dst keeps the value it had; this is how defaults survive an
// incomplete store.
template <typename T>
bool item(const AwbInstance *p, uint32_t n, T &dst) {
    if (DbgItems_GetItemSize(n) != sizeof dst) return false;
    return DbgItems_GetItem(static_cast<const DbgItemsStore *>(p->pIq), n, &dst) == 0;
}

// The counterpart of item(): a size that differs from the item's skips the write without telling
// the caller. The const of pIq is cast away here, so saving needs a store that may be written.
template <typename T>
void put_item(AwbInstance *p, uint32_t n, const T &src) {
    if (DbgItems_GetItemSize(n) != sizeof src) return;
    DbgItems_SetItem(static_cast<DbgItemsStore *>(const_cast<void *>(p->pIq)), n, &src);
}

}  // namespace

// Turns a ratio back into a gain: 100 gives 1024 and 50 gives 2048. A ratio of 0 or less cannot be
// divided by and yields the highest gain.
uint16_t AWB_GainOfRatio(int32_t r) {
    if (r <= 0) return AWB_GAIN_MAX;
    return static_cast<uint16_t>(std::clamp<int64_t>(102400 / r, 1, 0xFFFF));
}

// Half the weight is added to both sums, which pulls the result towards 1.0 when the sums are
// small. With g = 300, c = 200, w = 100 it is 350 * 1024 / 250 = 1433, where the bare ratio would
// give 1536. The 128-bit type keeps the product with 1024 from overflowing.
uint32_t AWB_SumGain(uint64_t g, uint64_t c, uint64_t w) {
    const unsigned __int128 num = (static_cast<unsigned __int128>(g) + w / 2) * 1024;
    const unsigned __int128 den = static_cast<unsigned __int128>(c) + w / 2;
    if (den == 0) return 1024;
    const unsigned __int128 q = num / den;
    return q > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(q);
}

// A gain below 1024 cannot be output, so when R or B is the smallest gain and below 1.0, it is set
// to 1024 and the other two are raised by the same factor. For r = 800, b = 1200: G = 1048576 /
// 801 = 1309, B = 1200 * 1309 / 1024 = 1533, R = 1024, before the final clamp.
extern "C" void AWB_ApplyGainsPure(uint32_t r, uint32_t b, uint16_t *outR, uint16_t *outG, uint16_t *outB) {
    uint32_t R, G, B;
    if (r < 1024 && r < b) {
        // The + 1 keeps the divisor above zero when r is 0; the final clamp then bounds the very
        // large G.
        G = 1048576u / (r + 1);
        B = static_cast<uint32_t>(uint64_t{b} * G / 1024);
        R = 1024;
        // Truncation can leave B just short of 1.0: r = 1000, b = 1001 gives G = 1047 and B =
        // 1023, which is lifted to 1024.
        if (B < 1024) R = B = 1024;
    } else if (b < 1024 && b < r) {
        G = 1048576u / (b + 1);
        R = static_cast<uint32_t>(uint64_t{r} * G / 1024);
        B = 1024;
    } else {
        G = 1024;
        R = r;
        B = b;
    }
    *outR = static_cast<uint16_t>(std::clamp<uint32_t>(R, 1024, AWB_GAIN_MAX));
    *outG = static_cast<uint16_t>(std::clamp<uint32_t>(G, 1024, AWB_GAIN_MAX));
    *outB = static_cast<uint16_t>(std::clamp<uint32_t>(B, 1024, AWB_GAIN_MAX));
}

// Spreads three gains over four channels, with Gr and Gb sharing the green one. The colour
// temperature is published along with them, so u32Ct has to be up to date before the call.
void AWB_ApplyGains(AwbInstance *p) {
    uint16_t r, g, b;
    AWB_ApplyGainsPure(p->u32ApplyR, p->u32ApplyB, &r, &g, &b);
    p->au16OutGain[0] = r;
    p->au16OutGain[1] = p->au16OutGain[2] = g;
    p->au16OutGain[3] = b;
    if (p->pOut) {
        p->pOut->u16R = r;
        p->pOut->u16Gr = p->pOut->u16Gb = g;
        p->pOut->u16B = b;
        p->pOut->u16Ct = static_cast<uint16_t>(p->u32Ct);
    }
}

void AWB_InitGains(AwbInstance *p) {
    p->u32Dominant = 3;
    uint32_t r = p->au16CreateGain[0], b = p->au16CreateGain[2];
    // Three gains of exactly 1024 count as "none given", and the 5,000 K row is used instead. The
    // green create gain matters only for this test; green itself comes out of AWB_ApplyGains.
    if (p->au16CreateGain[0] == 1024 && p->au16CreateGain[1] == 1024 && p->au16CreateGain[2] == 1024) {
        const AwbCtRow &row = p->astCt[row_of_ct(p, 5000, kCt5000Row)];
        r = row.u16RGain;
        b = row.u16BGain;
    }
    // Current, target and applied gains start equal, so there is no difference left to converge
    // over.
    p->u32CurR = p->u32TargetR = p->u32ApplyR = r;
    p->u32CurB = p->u32TargetB = p->u32ApplyB = b;
    for (AwbAreaSums &a : p->astArea) {
        a.u16RGain = static_cast<uint16_t>(r);
        a.u16BGain = static_cast<uint16_t>(b);
    }
    std::memset(p->au32HpCount, 0, sizeof p->au32HpCount);
    AWB_ApplyGains(p);
}

// Even entries copy a light area and odd ones lie halfway between two neighbours: entry 3 is the
// corner-wise mean of areas 1 and 2. An odd k reads area k / 2 + 1, so AWB_HIGH_PRE_AREAS must not
// exceed 2 * AWB_LIGHT_AREAS - 1.
void AWB_BuildHighPreAreas(AwbInstance *p) {
    for (uint32_t k = 0; k < AWB_HIGH_PRE_AREAS; ++k) {
        if (k % 2 == 0) {
            p->astHighPre[k] = p->astLight[k / 2];
        } else {
            for (int j = 0; j < 8; ++j)
                p->astHighPre[k].s32Pt[j] = static_cast<int32_t>(
                    (int64_t{p->astLight[k / 2].s32Pt[j]} + p->astLight[k / 2 + 1].s32Pt[j]) / 2);
        }
    }
}

// The CT curve's R and B gains from the areas' corners: 204,800 / (x0 +
// x3) and 204,800 / (y0 + y1). An area whose corners add up to 0 or less
// (an all-zero area of an IQ file) keeps its row.
void AWB_RecomputeCtFromAreas(AwbInstance *p, const AwbArea *areas, int /*corner_b*/) {
    for (uint32_t i = 0; i < AWB_LIGHT_AREAS; ++i) {
        // Corners are stored as x, y pairs, so these are the left and right x and, below, the
        // upper and lower y. Each sum is twice the centre, hence 204,800 and not 102,400: edges at
        // 80 and 120 give 204800 / 200 = 1024.
        const int64_t sx = int64_t{areas[i].s32Pt[0]} + areas[i].s32Pt[6];
        const int64_t sy = int64_t{areas[i].s32Pt[1]} + areas[i].s32Pt[3];
        if (sx <= 0 || sy <= 0) continue;
        p->astCt[i].u16RGain = static_cast<uint16_t>(std::min<int64_t>(204800 / sx, 0xFFFF));
        p->astCt[i].u16BGain = static_cast<uint16_t>(std::min<int64_t>(204800 / sy, 0xFFFF));
    }
}

void AWB_RecordMinZoneWeight(AwbInstance *p) {
    int32_t w[AWB_ZONES];
    // The sort works on signed values. Without the cap a weight above INT32_MAX would turn
    // negative and be passed over as if it were zero.
    for (int i = 0; i < AWB_ZONES; ++i) w[i] = static_cast<int32_t>(std::min<uint32_t>(p->au32ZoneWeight[i], INT32_MAX));
    std::qsort(w, AWB_ZONES, sizeof w[0], [](const void *a, const void *b) {
        const int32_t x = *static_cast<const int32_t *>(a), y = *static_cast<const int32_t *>(b);
        return (x > y) - (x < y);
    });
    // After the ascending sort the first positive entry is the smallest weight in use: 0, 8, 3
    // gives 3. If all weights are zero the result stays 0.
    p->u32MinZoneWeight = 0;
    for (int32_t v : w)
        if (v > 0) {
            p->u32MinZoneWeight = static_cast<uint32_t>(v);
            break;
        }
}

// Each item is optional, and a missing or refused one leaves its field alone, so the defaults must
// already be in place. Only a missing store makes the call fail.
int32_t pAWB_LoadIqParams(AwbInstance *p) {
    if (!p->pIq) return -1;
    uint16_t head[9];
    if (item(p, 214, head)) {
        p->u32CaliMode = head[0];
        std::memcpy(p->au16Cali, head + 1, sizeof p->au16Cali);
        std::memcpy(p->au16CaliRef, head + 1, sizeof p->au16CaliRef);
    }
    item(p, 215, p->astSpecial);
    item(p, 216, p->astLight);
    uint16_t ct[AWB_LIGHT_AREAS];
    if (item(p, 217, ct)) {
        for (uint32_t i = 0; i < AWB_LIGHT_AREAS; ++i)
            if (ct[i] != 0) p->astCt[i].u16Ct = ct[i];
        // Rebuilds the row gains from astLight, which is why item 216 has to be read before this
        // one.
        AWB_RecomputeCtFromAreas(p, p->astLight, 0);
    }
    item(p, 218, p->au16LvWeight);
    item(p, 219, p->au16DefPercent);
    item(p, 220, p->au16PrefR);
    item(p, 221, p->au16PrefB);
    item(p, 222, p->au16LightGain);
    item(p, 223, p->au16PureCfg);
    uint8_t first = 0, last = 0;
    // The used range indexes the area tables: only first <= last <= 9 is taken.
    if (item(p, 224, first) && item(p, 225, last)) {
        if (first <= last && last < AWB_LIGHT_AREAS) {
            p->u8First = first;
            p->u8Last = last;
        } else {
            CamOsPrintf("[%s] used light areas %u..%u refused, kept %u..%u\n", "pAWB_LoadIqParams", first, last,
                        p->u8First, p->u8Last);
        }
    }
    uint16_t v16 = 0;
    // The upper threshold goes first because the lower one is accepted only if it lies below it.
    if (item(p, 226, v16) && v16 > 0 && v16 <= 255) p->u16Upper = v16;
    if (item(p, 227, v16) && v16 < p->u16Upper) p->u16Lower = v16;
    if (item(p, 228, v16)) p->u16MinCount = v16;
    if (item(p, 229, v16) && v16 >= 1 && v16 <= 100) p->u8Speed = static_cast<uint8_t>(v16);
    uint16_t conv = 0, conv_out = 0;
    if (item(p, 230, conv) && item(p, 231, conv_out)) {
        // An outer threshold below the inner one is replaced: 40 with 10 becomes 40 with 72. Both
        // are then capped at 255 to fit their bytes.
        if (conv_out < conv) conv_out = static_cast<uint16_t>(conv + 32);
        p->u8Conv = static_cast<uint8_t>(std::min<uint16_t>(conv, 255));
        p->u8ConvOut = static_cast<uint8_t>(std::min<uint16_t>(conv_out, 255));
    }
    if (item(p, 232, v16) && v16 > 0) p->u16MaxUserSize = v16;
    uint8_t v8 = 0;
    if (item(p, 233, v8)) p->u8Setting233 = v8;
    if (item(p, 234, v8)) p->u8ThirdRatio = v8;
    if (item(p, 235, v16)) p->u16LvThd = v16;
    if (item(p, 236, v16)) p->u16StepHi = v16 < 4 ? 10 : v16;
    if (item(p, 237, v16)) p->u16StepLo = v16 < 4 ? 8 : v16;
    AWB_BuildHighPreAreas(p);
    // The golden copies are the base pAWB_CalcCaliLightArea moves from, so a new set of areas has
    // to replace them too.
    std::memcpy(p->astLightCali, p->astLight, sizeof p->astLight);
    std::memcpy(p->astLightGolden, p->astLight, sizeof p->astLight);
    std::memcpy(p->astSpecialCali, p->astSpecial, sizeof p->astSpecial);
    std::memcpy(p->astSpecialGolden, p->astSpecial, sizeof p->astSpecial);
    p->u32Fresh = 1;
    return 0;
}

int32_t pAWB_SaveIqParams(AwbInstance *p) {
    if (!p->pIq) return -1;
    uint16_t head[9];
    head[0] = static_cast<uint16_t>(p->u32CaliMode);
    std::memcpy(head + 1, p->au16Cali, sizeof p->au16Cali);
    put_item(p, 214, head);
    put_item(p, 215, p->astSpecial);
    put_item(p, 216, p->astLight);
    put_item(p, 224, p->u8First);
    put_item(p, 225, p->u8Last);
    put_item(p, 228, p->u16MinCount);
    // These fields are bytes but their items are 16 bits wide; without the widening put_item would
    // skip them for their size.
    const uint16_t speed = p->u8Speed, conv = p->u8Conv, conv_out = p->u8ConvOut;
    put_item(p, 229, speed);
    put_item(p, 230, conv);
    put_item(p, 231, conv_out);
    put_item(p, 235, p->u16LvThd);
    put_item(p, 236, p->u16StepHi);
    put_item(p, 237, p->u16StepLo);
    return 0;
}

// Expects a zeroed instance whose create gains, pOut and pIq are already set, since many fields
// are not written here and the last steps use those three.
void AWB_LoadDefaultParams(AwbInstance *p) {
    for (uint32_t &w : p->au32ZoneWeight) w = 8;
    std::memcpy(p->astLight, AwbLightAreaTotal, sizeof p->astLight);
    std::memcpy(p->astHighPre, AwbLightAreaHighPreTotal, sizeof p->astHighPre);
    std::memcpy(p->astSpecial, AwbSpecialArea, sizeof p->astSpecial);
    std::memcpy(p->astUserArea, AwbLightUserArea, sizeof p->astUserArea);
    std::memcpy(p->astCt, AwbCtCurve, sizeof p->astCt);
    std::memcpy(p->au16LightGain, AwbLightGain, sizeof p->au16LightGain);
    std::memcpy(p->au16LvWeight, AwbLvWeight, sizeof p->au16LvWeight);
    std::memcpy(p->au16DefPercent, AwbDefaultGainPercent, sizeof p->au16DefPercent);
    std::memcpy(p->au16PrefR, AwbPreferenceRGain, sizeof p->au16PrefR);
    std::memcpy(p->au16PrefB, AwbPreferenceBGain, sizeof p->au16PrefB);
    std::memcpy(p->au16DynWeight, AwbDynamicCTWeight, sizeof p->au16DynWeight);
    std::memcpy(p->au16PureCfg, AwbPureColorCfg, sizeof p->au16PureCfg);
    for (uint16_t &w : p->au16WpWeight) w = 100;
    for (uint32_t i = 0; i < AWB_LIGHT_AREAS; ++i) p->au32DynCur[i] = p->au32DynTarget[i] = AwbDynamicCTWeight[0][i];
    p->u8NumAreas = AWB_LIGHT_AREAS;
    p->u8First = 2;
    p->u8Last = 7;
    p->u8Speed = 20;
    p->au8ParamBlock[0] = 20;
    p->u8Conv = 40;
    p->u8ConvOut = 64;
    p->u16Upper = 224;
    p->u16Lower = 4;
    p->u16MinCount = 20;
    p->u16StepX = 2;
    p->u16StepY = 1;
    p->u16StepHi = 10;
    p->u16StepLo = 8;
    p->u16LvThd = 100;
    p->u8ThirdRatio = 50;
    p->u32JumpFrames = 30;
    for (uint16_t &g : p->au16ManualGain) g = 1024;
    p->au16CtLimit[0] = AWB_GAIN_MAX;
    p->au16CtLimit[1] = AWB_GAIN_MIN;
    p->au16CtLimit[2] = AWB_GAIN_MAX;
    p->au16CtLimit[3] = AWB_GAIN_MIN;
    p->u32State = AWB_ST_AUTO;
    p->u32CtrlMode = 1;
    p->u32AlgType = 1;
    p->u16MaxUserSize = 32;
    p->u8FactorR = p->u8FactorB = 128;
    p->stMls.u8PeakRatio = 1;
    for (int i = 0; i < 3; ++i) {
        p->stMls.au16Neg[i * 4] = 1024;
        p->stMls.au16Pos[i * 4] = 1024;
    }
    // Needed here as well, since without a store the copies in pAWB_LoadIqParams are not made.
    std::memcpy(p->astLightCali, p->astLight, sizeof p->astLight);
    std::memcpy(p->astLightGolden, p->astLight, sizeof p->astLight);
    std::memcpy(p->astSpecialCali, p->astSpecial, sizeof p->astSpecial);
    std::memcpy(p->astSpecialGolden, p->astSpecial, sizeof p->astSpecial);
    if (p->pIq) pAWB_LoadIqParams(p);
    // Read after the items, which may have changed both the temperatures and the gains of the
    // rows.
    const AwbCtRow &ref = p->astCt[row_of_ct(p, 6500, kCt6500Row)];
    p->u16RefCt = ref.u16Ct;
    p->u16RefR = ref.u16RGain;
    p->u16RefB = ref.u16BGain;
    // Has to precede AWB_InitGains, which publishes u32Ct with the gains.
    p->u32Ct = p->u32TargetCt = 5000;
    AWB_InitGains(p);
    if (p->pOut) {
        std::memset(p->pOut->au16Matrix, 0, sizeof p->pOut->au16Matrix);
        p->pOut->au16Matrix[0] = p->pOut->au16Matrix[4] = p->pOut->au16Matrix[8] = 1024;
        p->pOut->u32Change = 0;
    }
    AWB_RecordMinZoneWeight(p);
}

extern "C" {

// A null iq is allowed and leaves the built-in defaults. The instance keeps the out and pu32Link
// pointers, so both have to outlive it.
AwbInstance *AWB_CreateInstance(const void *iq, const AwbCreateParam *create, AwbOutput *out) {
    if (!create || !out) return nullptr;
    auto *p = static_cast<AwbInstance *>(std::calloc(1, sizeof(AwbInstance)));
    if (!p) return nullptr;
    p->au16CreateGain[0] = create->u16RGain;
    p->au16CreateGain[1] = create->u16GGain;
    p->au16CreateGain[2] = create->u16BGain;
    p->pOut = out;
    p->pIq = iq;
    p->pu32Link = create->pu32Link;
    p->u32FirstFrameFlag = 1;
    AWB_InitOpsTable(p);
    AWB_LoadDefaultParams(p);
    // The store lives only while the engine is created.
    p->pIq = nullptr;
    return p;
}

void AWB_DestroyInstance(AwbInstance *p) { std::free(p); }

AwbOpsTable *AWB_GetOpsTable(AwbInstance *p) { return p ? &p->stOps : nullptr; }

void AWB_GetStatus(const AwbInstance *p, AwbStatus *out) {
    if (!p || !out) return;
    std::memset(out, 0, sizeof *out);
    out->u8Dominant = static_cast<uint8_t>(p->u32Dominant);
    out->u8PeakFirst = static_cast<uint8_t>(p->u32PeakFirst);
    out->u8PeakSecond = static_cast<uint8_t>(p->u32PeakSecond);
    out->u32MultiLs = p->u32MultiLs;
}

const uint8_t *AWB_GetLastStats(const AwbInstance *p) { return p ? p->pu8LastStats : nullptr; }

void AWB_GetMultiLsAttr(const AwbInstance *p, AwbMultiLsAttr *out) {
    if (p && out) *out = p->stMls;
}

// The flag marks the attributes as replaced, so that a change can be noticed without comparing
// them.
void AWB_SetMultiLsAttr(AwbInstance *p, const AwbMultiLsAttr *in) {
    if (!p || !in) return;
    p->stMls = *in;
    p->u32MlsNew = 1;
}

void AWB_MarkFreshlyLoaded(AwbInstance *p) {
    if (p) p->u32Fresh = 1;
}

}  // extern "C"
