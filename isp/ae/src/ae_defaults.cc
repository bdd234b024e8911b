// AE defaults: the working parameters an instance starts from before any
// IQ item or setter, completed so that an engine without an IQ file runs:
// an exposure table spanning the sensor, target 470, uniform, centre and
// spot weights, 32 x 32 blocks, a speed curve and convergence band.
#include <algorithm>
#include <cstring>

#include "ae_internal.h"
#include "cam_os_wrapper.h"
#include "sigma3a_iq.h"
#include <kova/byte_order.h>

namespace {

// Fills an engine instance with a complete set of working parameters, then lets the items of an IQ
// store replace them one by one. AE_InitDefaults writes constants and short curves, derives the
// two exposure tables from the hardware limits already held in the long and short blocks, and then
// calls AE_LoadIqParams. Store items pass through IqItems, whose readers return false on a missing
// or ill-sized item, so the default written earlier survives. Hence the order: limits first,
// defaults next, the store after them, and the copy to the pending set near the end.
void lut(AeIntpLut &l, std::initializer_list<int32_t> pos, std::initializer_list<int32_t> val) {
    // Clearing also sets the point count to 0, which the loop below uses as its write index.
    l = AeIntpLut{};
    auto p = pos.begin();
    auto v = val.begin();
    // Stops at the shorter list or at a full table; further entries are dropped without a message.
    for (; p != pos.end() && v != val.end() && l.u16NumPoints < AE_LUT_POINTS; ++p, ++v, ++l.u16NumPoints) {
        l.s32Position[l.u16NumPoints] = *p;
        l.s32Value[l.u16NumPoints] = *v;
    }
}

// One EV in the fixed-point unit of the BV and curve positions.
constexpr int32_t kEv = 16384;

void weights(AeInstance *p) {
    // 0 uniform; 1 centre-weighted (4 in the middle half, 2 around, 1 at
    // the edges); 2 spot (the middle eighth only).
    for (int y = 0; y < AE_GRID_MAX; ++y)
        for (int x = 0; x < AE_GRID_MAX; ++x) {
            // Doubled distance from the centre, which lies between cells 15 and 16, taken on the
            // farther axis so the zones are squares. Cell 8 gives 15 and weight 4, cell 7 gives 17
            // and weight 2, cell 3 gives 25 and weight 1; the spot covers cells 14 to 17. The 31
            // ties this to a 32-cell grid.
            const int d = std::max(std::abs(2 * x - 31), std::abs(2 * y - 31));  // 1..31
            p->au8WinWgt[0][y * AE_GRID_MAX + x] = 1;
            p->au8WinWgt[1][y * AE_GRID_MAX + x] = d < 16 ? 4 : (d < 24 ? 2 : 1);
            p->au8WinWgt[2][y * AE_GRID_MAX + x] = d < 4 ? 1 : 0;
        }
}

// Shutter is in microseconds and fn is the F-number times 10. BV comes last because it is summed
// from the other terms; DSV is 0 and so is left out of the sum.
void manual(AeApexExpo &a, uint32_t fn, uint32_t shutter) {
    a.s32TV = AE_ShutterToTV(shutter);
    a.s32SSV = AE_GainToSV(1024);
    a.s32DSV = 0;
    a.s32AV = AE_FNToApex(fn);
    a.s32BV = a.s32TV + a.s32AV - a.s32SSV;
}

void user_limits(AeExpoBlock &b) {
    // F-numbers are times 10, so 16 is F1.6; gains count 1024 as 1x.
    b.u16MinAperture = b.u16MaxAperture = 16;
    b.u16MinShutter = 1;
    b.u32MaxShutter = 250000;
    b.u16MinSensorGain = b.u16MinIspGain = 1024;
    b.u32MaxSensorGain = 1048576;
    b.u32MaxIspGain = 16383;
}

// min shutter at 1x -> max shutter at 1x -> max shutter at the largest
// sensor and ISP gains, at the lens's F-number.
void default_table(AeInstance *p, const AeExpoBlock &b, bool shorter) {
    // F1.6 when no limits are attached, and never below F1.0.
    const uint16_t fn = static_cast<uint16_t>(std::max<uint32_t>(p->pLimits ? p->pLimits->u32FNx10 : 16, 10));
    // Raising the maximum to the minimum keeps the table's points in order even when the limits
    // are zero or reversed.
    const uint32_t min_t = std::max<uint32_t>(b.u16HwMinShutter, 1), max_t = std::max(b.u32HwMaxShutter, min_t);
    const uint32_t min_g = std::max<uint32_t>(b.u16HwMinSensorGain, 1024);
    const uint32_t max_s = std::max(b.u32HwMaxSensorGain, min_g), max_i = std::max<uint32_t>(b.u32HwMaxIspGain, 1024);
    AePlainExpTbl t{};
    t.u16NumPoints = 3;
    t.astPoint[0] = {fn, 0, min_t, min_g, min_g};
    t.astPoint[1] = {fn, 0, max_t, min_g, min_g};
    // The fourth value is the total gain, the fifth the sensor's share. With 16384 (16x) and 4096
    // (4x) the total is 65536, or 64x. The product is taken in 64 bits because two large gains
    // overflow 32.
    t.astPoint[2] = {fn, 0, max_t, static_cast<uint32_t>(uint64_t{max_s} * max_i / 1024), max_s};
    if (shorter)
        pAE_SetPlainShortExpTbl(p, &t);
    else
        pAE_SetPlainExpTbl(p, &t);
}

// Items of the IQ store; every count, index and divisor in them is checked
// before use, and an item that fails keeps the default in place.
class IqItems {
public:
    explicit IqItems(const DbgItemsStore *s) : s_(s) {}
    // Reads an item of 1 to 4 bytes as a little-endian number. On failure v keeps its old value,
    // so callers must test the result.
    bool u32(uint32_t item, uint32_t &v) const {
        const uint32_t n = DbgItems_GetItemSize(item);
        // Zeroed so that a shorter item is extended with zeros: a single byte 30 reads as 30.
        uint8_t b[4] = {};
        if (n == 0 || n > 4 || DbgItems_GetItem(s_, item, b) != 0) return false;
        v = kova::load_le32(b);
        return true;
    }
    // The size must match exactly, because the store's read call is not told how large dst is.
    bool raw(uint32_t item, void *dst, uint32_t size) const {
        return DbgItems_GetItemSize(item) == size && DbgItems_GetItem(s_, item, dst) == 0;
    }
    // A curve: its count item, then values and positions of 8 or 16 entries.
    bool curve(uint32_t first, AeIntpLut &l) const {
        // Stays 0 when the count item cannot be read, so the refusal message then shows 0 points.
        uint32_t n = 0;
        // Capacity comes from the value item: 32 bytes give 8 entries, so n may be 1 to 8 and the
        // position item must hold 8 as well.
        const uint32_t cap = std::min<uint32_t>(DbgItems_GetItemSize(first + 1) / 4, AE_LUT_POINTS);
        if (!u32(first, n) || n < 1 || n > cap || DbgItems_GetItemSize(first + 2) / 4 != cap) {
            CamOsPrintf("[%s] item %u: %u points refused (1 to %u)\n", "AE_LoadIqParams", first, n, cap);
            return false;
        }
        // Both reads go to local arrays, so a failure in the second one leaves the caller's curve
        // untouched.
        int32_t v[AE_LUT_POINTS] = {}, x[AE_LUT_POINTS] = {};
        if (DbgItems_GetItem(s_, first + 1, v) != 0 || DbgItems_GetItem(s_, first + 2, x) != 0) return false;
        l = AeIntpLut{};
        l.u16NumPoints = static_cast<uint16_t>(n);
        for (uint32_t k = 0; k < n; ++k) {
            l.s32Value[k] = v[k];
            l.s32Position[k] = x[k];
        }
        return true;
    }
    // A plain table: count item, then the 16 points.
    bool table(uint32_t count_item, uint32_t points_item, AePlainExpTbl &t) const {
        // The count is capped at 65535 before it is narrowed; otherwise 65537 would wrap to 1 and
        // look valid.
        uint32_t n = 0;
        // Cleared even when the read then fails, so t is meaningful only after a true result.
        t = AePlainExpTbl{};
        if (!u32(count_item, n) || !raw(points_item, t.astPoint, sizeof t.astPoint)) return false;
        // Counts outside 1..16 are refused by the table setter.
        t.u16NumPoints = static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFF));
        return true;
    }

private:
    // Borrowed, not owned: the store must outlive this reader.
    const DbgItemsStore *s_;
};

// Every item is independent, and v is used only after a successful read. Some out-of-range values
// are clamped, others are refused and keep the default.
void load_scalars(AeInstance *p, const IqItems &iq) {
    uint32_t v = 0;
    if (iq.u32(8, v)) p->s32BVOffset = static_cast<int32_t>(v);
    // Y times 10, so 2550 is full scale. DoAe looks the base target up again in stTargetCurve on
    // each frame, so this is only its starting value.
    if (iq.u32(21, v) && v <= 2550) p->u32BaseTarget = p->u32Target = p->u32CompTarget = v;
    if (iq.u32(28, v)) p->stFlicker.u32CurFps = v;
    if (iq.u32(30, v)) p->u8GainSplit = static_cast<uint8_t>(v & 0xFF);
    if (iq.u32(33, v)) p->u32WinWgtType = v > 1 ? 2 : v;
    if (iq.u32(34, v)) p->stFlicker.u32Mode = v > 1 ? 2 : v;
    if (iq.u32(35, v)) p->stFlicker.u32Type = v ? 1 : 0;
    // The step divides the compensation value in pAE_ProcessAE, hence at least 1.
    if (iq.u32(36, v)) p->u32EvCompStep = std::clamp<uint32_t>(v, 1, 20);
    if (iq.u32(37, v)) p->s32EvCompValue = static_cast<int32_t>(v);
    if (iq.u32(41, v)) p->u16ThdIn = static_cast<uint16_t>(std::clamp<uint32_t>(v, 1, 255));
    if (iq.u32(42, v)) p->u16ThdOut = static_cast<uint16_t>(std::clamp<uint32_t>(v, 1, 255));
    for (uint32_t k = 0; k < 2; ++k)
        if (iq.u32(43 + k, v) && v >= 1) {
            // A count of 40 becomes 32; a count of 0 was refused above.
            const uint8_t n = static_cast<uint8_t>(std::min<uint32_t>(v, AE_GRID_MAX));
            (k == 0 ? p->astWin[0].u8WantCols : p->astWin[0].u8WantRows) = n;
        }
    if (iq.u32(58, v)) p->stStgy.u32DrBrightWeight = std::min<uint32_t>(v, 1024);
    if (iq.u32(59, v)) p->stStgy.u32DrDarkWeight = std::min<uint32_t>(v, 1024);
    if (iq.u32(67, v) && v <= AE_STRATEGY_AUTO) p->stStgy.u32Type = v;
    if (iq.u32(68, v)) p->stStgy.u32Weight = std::min<uint32_t>(v, 1024);
    if (iq.u32(75, v)) p->stStgy.u8ToneBalance = static_cast<uint8_t>(v ? 1 : 0);
    if (iq.u32(128, v)) p->stStgy.u32TbDarkWeight = std::min<uint32_t>(v, 1024);
}

void load_curves(AeInstance *p, const IqItems &iq) {
    AeStrategy &s = p->stStgy;
    // Each number is the curve's count item; its values and positions are the next two items, so
    // 22 also uses 23 and 24.
    const struct {
        uint32_t item;
        AeIntpLut *lut;
    } curves[] = {{22, &p->stTargetCurve},  {38, &p->stSpeedCurve},     {52, &s.stDrBrightPcent},
                  {55, &s.stDrDarkPcent},   {69, &s.stUpperOffset},     {72, &s.stLowerOffset},
                  {76, &s.stBtPcent},       {79, &s.stBtTarget},        {85, &s.stTbBrightPcent},
                  {88, &s.stTbBrightWeight}, {91, &s.stTbBrightTarget}, {94, &s.stTbBrightProb},
                  {103, &s.stTbMidPcent},   {106, &s.stTbMidTarget},    {113, &s.stDtPcent},
                  {116, &s.stDtTarget},     {122, &s.stTbDarkPcent},    {125, &s.stTbDarkTarget}};
    for (const auto &c : curves) {
        AeIntpLut l;
        if (iq.curve(c.item, l)) *c.lut = l;
    }
}

}  // namespace

extern "C" void AE_LoadIqParams(AeInstance *p) {
    const auto *store = static_cast<const DbgItemsStore *>(p->pIq);
    if (!store) return;
    const IqItems iq(store);
    uint32_t hist = 0;
    if (iq.u32(6, hist) && (p->u16Debug & AE_DBG_PARAM)) CamOsPrintf("[%s] hist type %u\n", "AE_LoadIqParams", hist);
    load_scalars(p, iq);
    load_curves(p, iq);
    uint8_t w[3][AE_GRID_MAX * AE_GRID_MAX];
    // One item carries all three weight tables; it is read into w first so that a failed read
    // cannot leave them half replaced.
    if (iq.raw(49, w, sizeof w)) std::memcpy(p->au8WinWgt, w, sizeof w);
    // Tables the sensor cannot run are refused; the default tables stay.
    AePlainExpTbl t;
    if (iq.table(45, 46, t)) pAE_SetPlainExpTbl(p, &t);
    if (iq.table(47, 48, t)) pAE_SetPlainShortExpTbl(p, &t);
    p->u32ForceUpdate = 1;
}

extern "C" void AE_InitDefaults(AeInstance *p) {
    p->u32ExpMode = AE_MODE_AUTO;
    p->u32State = AE_SM_START;
    p->u32FrameCount = 0;
    for (AeExpoBlock *b : {&p->stLong, &p->stShort}) {
        b->stInForce.u32FNx10 = 16;
        b->stInForce.u32Shutter = 33333;
        b->stInForce.u32SensorGain = b->stInForce.u32IspGain = 1024;
        user_limits(*b);
    }
    AeExpoRec rec{};
    rec.u16FNx10 = 16;
    rec.u32Shutter = 8333;
    rec.u32Iso = 100;
    rec.u32LVx10 = 100;
    AE_ExpoRecToApex(&rec);
    p->stCur = rec.stApex;
    p->u32BaseTarget = p->u32Target = p->u32CompTarget = 470;
    lut(p->stTargetCurve, {0}, {470});
    lut(p->stLinearityCurve, {0, 1024, 2048, 4096}, {1024, 1024, 1024, 1024});
    // Percent of the target per EV of compensation: 100 at 0 EV, 135 at +1 EV.
    lut(p->stEvCompCurve, {-6 * kEv, -5 * kEv, -4 * kEv, -3 * kEv, -2 * kEv, -kEv, 0, kEv, 2 * kEv, 3 * kEv, 4 * kEv,
                           5 * kEv, 6 * kEv},
        {1, 3, 6, 12, 25, 50, 100, 135, 160, 200, 232, 265, 300});
    p->u32EvCompStep = 1;
    // Ratios count 1024 as 1:1, so 10240 makes the short shutter a tenth of the long one.
    lut(p->stHdrRatio, {1024, 2048, 4096, 8192, 16384}, {10240, 10240, 10240, 10240, 10240});
    p->u16ThdIn = 30;
    p->u16ThdOut = 60;
    // Slow in the dark, where one step of Y is many EV, faster when bright.
    lut(p->stSpeedCurve, {0, 200, 470, 2550}, {30, 120, 200, 300});
    p->stGate = AeUpdateGate{0, 470, 470, 6, 470, 8, 9};
    AeStrategyEx &x = p->stStgyEx;
    x.u32Switch = 0;
    x.u32TargetSource = 1;
    x.u32Priority = 0;
    lut(x.stBtThdY, {0}, {140});
    lut(x.stBtPcent, {0}, {70});
    lut(x.stBtTarget, {0}, {1600});
    lut(x.stLowerOffset, {0}, {0});
    lut(x.stDtThdY, {0}, {5});
    lut(x.stDtPcent, {0}, {50});
    lut(x.stDtTarget, {0}, {10});
    lut(x.stUpperOffset, {0}, {0});
    for (uint16_t &g : p->au16GMRatio) g = 512;
    p->u16GMRatioOut = 512;
    AeStrategy &s = p->stStgy;
    s.u32Type = AE_STRATEGY_AUTO;
    s.u32Weight = 0;
    lut(s.stUpperOffset, {0}, {0});
    lut(s.stLowerOffset, {0}, {0});
    lut(s.stTbCeilPcent, {-2 * kEv, 4 * kEv, 7 * kEv}, {500, 500, 500});
    lut(s.stTbCeilTarget, {-2 * kEv, 4 * kEv, 8 * kEv}, {1440, 1500, 1550});
    AeFlicker &f = p->stFlicker;
    f.u32Type = 0;
    f.u32Mode = 1;
    f.u32AutoEnable = 0;
    f.u32OpType = 1;
    f.u32Sensitivity = 25;
    f.u32RefreshRate = 30;
    f.u32Mode5060 = 0;
    f.u32ScoreWord = 50;
    // Minimum, threshold and maximum must ascend: close_period maps an average of 60 to score 100,
    // 150 to 50 and 300 to 0.
    f.u16ScoreMin = 60;
    f.u16ScoreThd = 150;
    f.u16ScoreMax = 300;
    f.u8Run = 1;
    f.u32DetectStep = 1;
    f.u32DetectDelay = 1;
    f.u32Min50 = f.u32Min60 = 99999;
    p->stRgbIr = AeRgbIr{0, 1000, 2500, 10000, 10000};
    p->stStab.u32Enable = 0;
    p->stStab.u16YThd = 2;
    p->stStab.u16Percent = 25;
    // Marked as changed, so pAE_IsConverged does not let the stabilizer hold the exposure yet.
    p->stStab.u32Changed = 1;
    p->stStab.u32ChangedCount = 1024;
    manual(p->stManual, 16, 10000);
    manual(p->stManualShort, 16, 10000);
    // The same manual exposure as the two apex records above, in plain units; change them
    // together.
    p->stManualVal = p->stManualShortVal = AeManualVal{16, 1024, 1024, 10000};
    p->u32WinWgtType = 0;
    weights(p);
    for (AeStatWindow &w : p->astWin) w.u8WantCols = w.u8WantRows = AE_GRID_MAX;
    // The tables span the sensor, whose limits are in place by now.
    default_table(p, p->stLong, false);
    default_table(p, p->stShort, true);
    // Without a store the defaults stand.
    AE_LoadIqParams(p);
    // Flicker starts without de-banding whatever the IQ file says; the
    // caller chooses detection or a frequency.
    f.u32Mode = 1;
    // Copied after the store has been read, so the pending set starts with the loaded items
    // included.
    AE_CopyWorkingToPending(p);
    // Needed here too, since AE_LoadIqParams returns before setting it when there is no store.
    p->u32ForceUpdate = 1;
}
