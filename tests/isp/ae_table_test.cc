// AE exposure tables: plain tables checked against the sensor, their APEX
// rows, the row search and interpolation by BV, the clamp to the limits
// and the aperture queries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ae.h"
#include "ae_internal.h"

namespace {

// One exposure point in the order the tests write it: F-number times ten, shutter in microseconds,
// total gain, sensor gain. A gain of 1024 is 1x. The total includes the sensor's part, so what
// remains for the ISP is total over sensor: 16384 over 4096 leaves 4x.
struct Pt {
    uint16_t fn;
    uint32_t shutter, total, sensor;
};

// Zeroing the table first leaves the unused points, the limits and the energies at 0, so that
// whatever a test later finds there was written by the setter. The point count doubles as write
// index and nothing bounds it, so a list must not exceed the 16 points that astPoint holds.
AePlainExpTbl table(std::initializer_list<Pt> pts) {
    AePlainExpTbl t{};
    for (const Pt &p : pts) t.astPoint[t.u16NumPoints++] = {p.fn, 0, p.shutter, p.total, p.sensor};
    return t;
}

class AeTable : public ::testing::Test {
protected:
    // The sensor limits must be complete before the instance is created, because creation builds
    // the default tables from them. The short exposure gets half the long one's maximum shutter,
    // which lets a test tell which of the two limits a table was checked against.
    void SetUp() override {
        limits_.u16MinShutter = 100;
        limits_.u16MinSensorGain = 1024;
        limits_.u32MaxShutter = 40000;
        limits_.u32MaxSensorGain = 16384;
        limits_.u32ShutterStep = 1;
        limits_.u32MaxIspGain = 4096;
        limits_.u16MinShutterShort = 100;
        limits_.u16MinSensorGainShort = 1024;
        limits_.u32MaxShutterShort = 20000;
        limits_.u32MaxSensorGainShort = 16384;
        limits_.u32FNx10 = 20;
        // Neither IQ data nor a first frame is given, so everything the instance holds at this
        // point comes from its defaults and these limits. The output record is already filled in
        // here.
        p_ = AE_CreateInstance(nullptr, &limits_, nullptr, &out_);
        ASSERT_NE(nullptr, p_);
    }
    void TearDown() override { AE_DestroyInstance(p_); }
    AeOpsTable &ops() { return *AE_GetOpsTable(p_); }
    AeSensorLimits limits_{};
    AeOutput out_{};
    AeInstance *p_ = nullptr;
};

// The offsets follow from 16 points of 16 bytes: 20 + 256 = 276. Four reserved bytes then bring
// the energies to 280, a multiple of 8, and 16 energies of 8 bytes end the record at 408.
TEST(AeTableRecord, PlainTableLayout) {
    EXPECT_EQ(408u, sizeof(AePlainExpTbl));
    EXPECT_EQ(20u, offsetof(AePlainExpTbl, astPoint));
    EXPECT_EQ(276u, offsetof(AePlainExpTbl, u32Reserved));
    EXPECT_EQ(280u, offsetof(AePlainExpTbl, au64Energy));
}

// The setter writes the derived limits and energies back into the caller's table, which is why the
// checks read t itself after the call.
TEST_F(AeTable, AcceptedTableDerivesLimitsRowsAndEnergies) {
    AePlainExpTbl t = table({{20, 100, 1024, 1024}, {20, 40000, 1024, 1024}, {20, 40000, 16384, 4096}});
    ASSERT_EQ(0, ops().pAE_SetPlainExpTbl(p_, &t));
    EXPECT_EQ(100, t.u16MinShutter);
    EXPECT_EQ(40000u, t.u32MaxShutter);
    EXPECT_EQ(4096u, t.u32MaxIspGain);  // 16x total over 4x sensor
    EXPECT_EQ(1024, t.u16MinIspGain);
    // The maximum comes from the table's own points, 4096, and not from the sensor, which would
    // allow 16384.
    EXPECT_EQ(4096u, t.u32MaxSensorGain);
    // Energy is shutter times total gain times 1024 over the squared F-number, here 20 x 20 = 400.
    // The last point's product is about 671 billion before the division, hence the 64-bit
    // constants.
    EXPECT_EQ(100ull * 1024 * 1024 / 400, t.au64Energy[0]);
    EXPECT_EQ(40000ull * 16384 * 1024 / 400, t.au64Energy[2]);
    EXPECT_EQ(3u, ops().pAE_GetApexTblSize(p_));
    const AeApexExpTbl &a = p_->stApexTbl;
    EXPECT_EQ(AE_ShutterToTV(100), a.astRow[0].s32TV);
    EXPECT_EQ(AE_GainToSV(4096), a.astRow[2].s32SSV);
    // The row splits the total gain on a logarithmic scale: SSV takes the sensor's 4x and DSV the
    // other 4x, obtained as a difference of two SV values.
    EXPECT_EQ(AE_GainToSV(16384) - AE_GainToSV(4096), a.astRow[2].s32DSV);
    // BV falls as the exposure grows, so the rows run from the brightest scene to the darkest. The
    // row search relies on this descending order.
    EXPECT_GT(a.astRow[0].s32BV, a.astRow[1].s32BV);
    EXPECT_GT(a.astRow[1].s32BV, a.astRow[2].s32BV);
    EXPECT_EQ(0, std::memcmp(&a.stLast, &a.astRow[2], sizeof a.stLast));
    EXPECT_EQ(40000u, p_->stLong.u32MaxShutter);
    EXPECT_EQ(20, p_->stLong.u16MinAperture);
    AePlainExpTbl got{};
    ASSERT_EQ(0, ops().pAE_GetPlainExpTbl(p_, &got));
    // Comparing the whole record shows that the getter hands back the derived limits and energies
    // along with the points.
    EXPECT_EQ(0, std::memcmp(&got, &t, sizeof got));
    EXPECT_EQ(0, ops().pAE_GetPlainExpTbl(p_, nullptr));
    EXPECT_EQ(0, ops().pAE_CheckTblAperture(p_));
}

TEST_F(AeTable, RefusedTablesChangeNothing) {
    AePlainExpTbl good = table({{20, 1000, 1024, 1024}, {20, 30000, 4096, 4096}});
    ASSERT_EQ(0, ops().pAE_SetPlainExpTbl(p_, &good));
    // Copies, not references: the loop compares them with the live state after each refusal to
    // catch a table that was partly taken over.
    const AeApexExpTbl before = p_->stApexTbl;
    const AeExpoBlock limits_before = p_->stLong;
    AePlainExpTbl seventeen = table({{20, 1000, 1024, 1024}});
    // The count is overwritten by hand because the helper would write a seventeenth point past the
    // end of the array. The one real point is valid, so only the count can cause the refusal.
    seventeen.u16NumPoints = 17;
    AePlainExpTbl huge = table({{20, 1000, 1024, 1024}});
    huge.u16NumPoints = 0xFFFF;
    const struct {
        const char *name;
        AePlainExpTbl t;
    } rows[] = {
        {"shutter longer than the sensor's", table({{20, 1000, 1024, 1024}, {20, 50000, 1024, 1024}})},
        {"shutter shorter than the sensor's", table({{20, 50, 1024, 1024}})},
        {"sensor gain above the sensor's", table({{20, 1000, 32768, 32768}})},
        {"sensor gain below 1x", table({{20, 1000, 512, 512}})},
        {"no points", table({})},
        {"17 points", seventeen},
        {"65535 points", huge},
        {"F-number 0", table({{0, 1000, 1024, 1024}})},
        {"F-number 0.9", table({{9, 1000, 1024, 1024}})},
        {"sensor gain 0 first", table({{20, 1000, 1024, 0}})},
        {"sensor gain 0 inside", table({{20, 1000, 1024, 1024}, {20, 2000, 1024, 0}, {20, 3000, 1024, 1024}})},
    };
    // Each row is copied because the setter takes a table it can write to, while the rows are
    // const.
    for (auto r : rows) {
        EXPECT_EQ(-1, ops().pAE_SetPlainExpTbl(p_, &r.t)) << r.name;
        EXPECT_EQ(0, std::memcmp(&before, &p_->stApexTbl, sizeof before)) << r.name;
        EXPECT_EQ(limits_before.u32MaxShutter, p_->stLong.u32MaxShutter) << r.name;
        EXPECT_EQ(limits_before.u16MinShutter, p_->stLong.u16MinShutter) << r.name;
    }
    EXPECT_EQ(-1, ops().pAE_SetPlainExpTbl(p_, nullptr));
    // The short table is checked against the short sensor (20 ms).
    AePlainExpTbl long_for_short = table({{20, 30000, 1024, 1024}});
    // 30 ms would pass against the long exposure's 40 ms limit, so the refusal proves that the
    // short limits are used.
    EXPECT_EQ(-1, ops().pAE_SetPlainShortExpTbl(p_, &long_for_short));
    AePlainExpTbl short_ok = table({{20, 10000, 1024, 1024}});
    EXPECT_EQ(0, ops().pAE_SetPlainShortExpTbl(p_, &short_ok));
    EXPECT_EQ(1u, ops().pAE_GetApexShortTblSize(p_));
}

TEST_F(AeTable, RowSearchAndInterpolation) {
    // Each shutter is 8 times the one before, so the rows lie 3 EV apart and their BV steps are
    // equal.
    AePlainExpTbl t = table({{20, 125, 1024, 1024}, {20, 1000, 1024, 1024}, {20, 8000, 1024, 1024}});
    ASSERT_EQ(0, ops().pAE_SetPlainExpTbl(p_, &t));
    const AeApexExpTbl &a = p_->stApexTbl;
    const int32_t b0 = a.astRow[0].s32BV, b1 = a.astRow[1].s32BV, b2 = a.astRow[2].s32BV;
    // A BV equal to an inner row's belongs to the interval ending at that row: b1 gives 0 and 1,
    // and only b1 - 1 moves on to 1 and 2. At or beyond either end both indices name the end row.
    const struct {
        int32_t bv;
        uint8_t up, lo;
    } rows[] = {{b0 + 1000, 0, 0}, {b0, 0, 0}, {b0 - 1, 0, 1}, {b1, 0, 1}, {b1 - 1, 1, 2},
                {b2 + 1, 1, 2},    {b2, 2, 2},  {b2 - 5000, 2, 2}};
    for (const auto &r : rows) {
        AeTblIdx idx{};
        idx.s32BV = r.bv;
        ASSERT_EQ(0, ops().pAE_CalApexTblIdx(p_, &idx));
        EXPECT_EQ(r.up, idx.u8Upper) << r.bv;
        EXPECT_EQ(r.lo, idx.u8Lower) << r.bv;
    }
    // Half way in BV between rows 0 and 1: half way in TV, shutter ~354 us.
    AeApexExpo next{};
    AeTblIdx idx{};
    // Interpolation is linear in APEX values and therefore geometric in time: the middle of 125
    // and 1000 us is the root of their product, about 354 us, not their mean of 562. The call also
    // converts the result to a shutter and gains in the long block.
    ASSERT_EQ(0, ops().pAE_CalIntpApex(p_, (b0 + b1) / 2, 0, &idx, &next));
    EXPECT_EQ((b0 + b1) / 2, next.s32BV);
    EXPECT_NEAR((a.astRow[0].s32TV + a.astRow[1].s32TV) / 2.0, next.s32TV, 2);
    EXPECT_NEAR(354, static_cast<int>(p_->stLong.stVal.u32Shutter), 4);
    // Beyond the ends: the end rows.
    ASSERT_EQ(0, ops().pAE_CalIntpApex(p_, b2 - 100000, 0, &idx, &next));
    EXPECT_EQ(a.astRow[2].s32TV, next.s32TV);
    // The table's last point bounds the exposure here, although the sensor could go on to 40000
    // us.
    EXPECT_EQ(8000u, p_->stLong.stVal.u32Shutter);
}

TEST_F(AeTable, OnePointTableGivesThatPointEverywhere) {
    AePlainExpTbl t = table({{20, 5000, 2048, 2048}});
    ASSERT_EQ(0, ops().pAE_SetPlainExpTbl(p_, &t));
    // One EV is 16384 units, so these values run from -10 to 20 EV. With a single row there is no
    // BV interval to interpolate in, and the index argument may be null.
    for (int32_t bv : {-10 * 16384, 0, 5 * 16384, 20 * 16384}) {
        AeApexExpo next{};
        ASSERT_EQ(0, ops().pAE_CalIntpApex(p_, bv, 0, nullptr, &next));
        EXPECT_EQ(p_->stApexTbl.astRow[0].s32TV, next.s32TV) << bv;
        EXPECT_EQ(p_->stApexTbl.astRow[0].s32SSV, next.s32SSV) << bv;
        // About one percent of tolerance, since shutter and gain come back from rounded
        // logarithmic values.
        EXPECT_NEAR(5000, static_cast<int>(p_->stLong.stVal.u32Shutter), 50) << bv;
        EXPECT_NEAR(2048, static_cast<int>(p_->stLong.stVal.u32SensorGain), 20) << bv;
    }
}

// Without a table the exposure stays where it is.
TEST_F(AeTable, NoTableKeepsTheExposure) {
    // The row count is cleared directly because the setter refuses a table without points.
    p_->stApexTbl.u16Rows = 0;
    // Five different values, so that a field left out or swapped in the copy shows up in the
    // comparison.
    p_->stCur = AeApexExpo{1, 2, 3, 4, 5};
    AeApexExpo next{};
    AeTblIdx idx{};
    // Stale indices, to show that they are reset to row 0 even though the call returns -1. The
    // search on its own treats an empty table as success.
    idx.u8Upper = idx.u8Lower = 7;
    EXPECT_EQ(-1, ops().pAE_CalIntpApex(p_, 12345, 0, &idx, &next));
    EXPECT_EQ(0, std::memcmp(&next, &p_->stCur, sizeof next));
    EXPECT_EQ(0, idx.u8Upper);
    EXPECT_EQ(0, idx.u8Lower);
    idx.s32BV = 99;
    EXPECT_EQ(0, ops().pAE_CalApexTblIdx(p_, &idx));
    EXPECT_EQ(0, idx.u8Lower);
}

TEST_F(AeTable, LimitsKeepTheExposureWithinRange) {
    AePlainExpTbl t = table({{20, 100, 1024, 1024}, {20, 30000, 8192, 4096}});
    ASSERT_EQ(0, ops().pAE_SetPlainExpTbl(p_, &t));
    // The limits in force are the table's: shutter 100 to 30000 us, sensor gain 1x to 4x, ISP gain
    // 1x to 2x. For 20000 us at 8x, the shutter rises to 30000, which leaves 5.33x; the sensor
    // gives 4x and the ISP 1.33x, or 1365. The limited flag is also set when a value merely sits
    // on its limit.
    const struct {
        uint32_t mode;
        uint32_t shutter, sensor, isp;
        uint32_t want_shutter, want_sensor, want_isp;
        uint8_t limited;
    } rows[] = {
        // Within range: untouched (an ISP gain of 1x sits on its limit).
        {AE_MODE_AUTO, 10000, 2048, 1024, 10000, 2048, 1024, 1},
        {AE_MODE_AUTO, 10000, 2048, 1536, 10000, 2048, 1536, 0},
        // Too long a shutter: the rest moves into sensor gain.
        {AE_MODE_AUTO, 60000, 1024, 1024, 30000, 2048, 1024, 1},
        // Too much sensor gain: the shutter takes it, the ISP the rest.
        {AE_MODE_AUTO, 20000, 8192, 1024, 30000, 4096, 1365, 1},
        // SV priority: only the shutter moves.
        {AE_MODE_SV, 60000, 1024, 1024, 30000, 1024, 1024, 1},
        // TV priority: the shutter stays, the gains move.
        {AE_MODE_TV, 50, 1024, 1024, 50, 1024, 1024, 1},
        // Manual: nothing.
        {AE_MODE_MANUAL, 60000, 65536, 1024, 60000, 65536, 1024, 0},
    };
    for (const auto &r : rows) {
        p_->u32ExpMode = r.mode;
        AeExpoBlock &b = p_->stLong;
        // The rows share one block, so every value and the flag are set again to keep one row's
        // result out of the next.
        b.stVal.u32Shutter = r.shutter;
        b.stVal.u32SensorGain = r.sensor;
        b.stVal.u32IspGain = r.isp;
        b.stVal.u32FNx10 = 20;
        b.u8Limited = 0;
        AeApexExpo e{0, 0, 0, AE_FNToApex(20), 0};
        ASSERT_EQ(0, ops().pAE_LimitMinMax(p_, &e, &b));
        EXPECT_EQ(r.want_shutter, b.stVal.u32Shutter) << r.mode << " " << r.shutter;
        EXPECT_EQ(r.want_sensor, b.stVal.u32SensorGain) << r.mode << " " << r.shutter;
        EXPECT_EQ(r.want_isp, b.stVal.u32IspGain) << r.mode << " " << r.shutter;
        EXPECT_EQ(r.limited, b.u8Limited) << r.mode << " " << r.shutter;
        // The APEX values are checked only after limiting, when they must be rebuilt from the
        // limited exposure. TV and BV start at 0 here, so a missing update would show.
        if (r.limited) {
            EXPECT_EQ(AE_ShutterToTV(b.stVal.u32Shutter), e.s32TV);
            EXPECT_EQ(e.s32TV + e.s32AV - e.s32SSV - e.s32DSV, e.s32BV);
        }
    }
}

TEST_F(AeTable, TableApertures) {
    AePlainExpTbl t = table({{56, 100, 1024, 1024}, {28, 1000, 1024, 1024}, {20, 10000, 1024, 1024}, {20, 30000, 4096, 4096}});
    ASSERT_EQ(0, ops().pAE_SetPlainExpTbl(p_, &t));
    // The minimum aperture is the smallest opening and so the largest F-number, 5.6; the maximum
    // is F2.0.
    EXPECT_EQ(56, p_->stLong.u16MinAperture);
    EXPECT_EQ(20, p_->stLong.u16MaxAperture);
    EXPECT_EQ(0, ops().pAE_CheckTblAperture(p_));
    const int32_t av56 = AE_FNToApex(56), av28 = AE_FNToApex(28), av20 = AE_FNToApex(20);
    // AV grows with the F-number and falls down this table. Mode 0 searches from the first row and
    // counts matches, where counts 0 and 1 both mean the first; mode 1 searches from the last row;
    // mode 2 takes the smallest distance.
    const struct {
        int32_t av;
        uint32_t mode, count;
        int32_t want;
    } rows[] = {
        {av28, 0, 0, av28},        // first row at most the wanted AV
        {av28 + 10, 0, 1, av28},
        {av20, 0, 2, av20},        // the second such row
        {av28 - 10, 1, 0, av28},   // from the end, first row at least the wanted AV
        {av56 + 99, 1, 0, av56},   // none: the first row
        {av28 + 100, 2, 0, av28},  // nearest
        {av20 - 100, 2, 0, av20},
        {av20, 9, 0, av56},        // any other mode: the first row
    };
    for (const auto &r : rows) EXPECT_EQ(r.want, ops().pAE_GetTblAV(p_, r.av, r.mode, r.count)) << r.mode << " " << r.count;
    p_->stLong.u16MaxAperture = 16;  // a lens wider than the table
    EXPECT_EQ(1, ops().pAE_CheckTblAperture(p_));
}

// De-banding: the shutter to whole mains periods, the gain making up for
// it; while detecting, multiples common to 50 and 60 Hz are avoided.
TEST_F(AeTable, DeBanding) {
    // Type 1 uses periods of 8333 us, type 0 periods of 10000 us. Six of the former equal five of
    // the latter, about 50 ms, where the two frequencies could not be told apart. Going from 50000
    // to 58331 us scales the gain by 877/1024, so 2048 becomes 1754. From 4000 to 10000 us the
    // ISP's 2x would fall to 0.8x; it stops at 1x and the sensor takes the 0.8, giving 3276.
    const struct {
        const char *name;
        uint32_t type, mode, detect;
        uint32_t shutter, sensor, isp;
        uint32_t want_shutter, want_sensor, want_isp;
    } rows[] = {
        {"60 Hz, detecting: 6 periods become 7", 1, 0, 1, 50000, 2048, 1024, 58331, 1754, 1024},
        {"60 Hz: 6 whole periods", 1, 0, 0, 50000, 2048, 1024, 49998, 2048, 1024},
        {"50 Hz, detecting: 5 periods become 4", 0, 0, 1, 50000, 2048, 1024, 40000, 2560, 1024},
        {"50 Hz: 5 whole periods", 0, 0, 0, 50000, 2048, 1024, 50000, 2048, 1024},
        {"50 Hz, below a period: untouched", 0, 0, 0, 4000, 4096, 2048, 4000, 4096, 2048},
        {"50 Hz, below a period, detecting: one period, ISP gain 0.4x falls to 1x", 0, 0, 1, 4000, 4096, 2048,
         10000, 3276, 1024},
        {"50 Hz, below a period, detecting: ISP gain stays above 1x", 0, 0, 1, 8000, 1024, 4096, 10000, 1024, 3276},
        {"mode 1: no de-banding", 1, 1, 1, 50000, 2048, 1024, 50000, 2048, 1024},
        {"gain beyond both maxima: both at their maxima", 0, 0, 1, 50000, 16384, 4096, 40000, 16384, 4096},
    };
    for (const auto &r : rows) {
        // The flicker state is set directly, without running frames. Mode 1 switches de-banding
        // off even while the detection word is set.
        p_->stFlicker.u32Type = r.type;
        p_->stFlicker.u32Mode = r.mode;
        p_->stFlicker.u32DetectEnable = r.detect;
        AeExpoBlock &b = p_->stLong;
        b.stVal.u32Shutter = r.shutter;
        b.stVal.u32SensorGain = r.sensor;
        b.stVal.u32IspGain = r.isp;
        b.stVal.u32FNx10 = 20;
        AeApexExpo e{AE_ShutterToTV(r.shutter), 0, 0, AE_FNToApex(20), 0};
        ASSERT_EQ(0, ops().pAE_DoDeBanding(p_, &e, &b)) << r.name;
        EXPECT_EQ(r.want_shutter, b.stVal.u32Shutter) << r.name;
        EXPECT_EQ(r.want_sensor, b.stVal.u32SensorGain) << r.name;
        EXPECT_EQ(r.want_isp, b.stVal.u32IspGain) << r.name;
        // TV has to follow only when the shutter was moved.
        if (r.want_shutter != r.shutter) {
            EXPECT_EQ(AE_ShutterToTV(r.want_shutter), e.s32TV) << r.name;
        }
    }
}

// The shutter in whole sensor steps (rounded up to whole microseconds) and
// the gain that restores the exposure; 64-bit products for long shutters.
TEST_F(AeTable, SetExposureQuantisesAndSplits) {
    // With a 30000 ns step, 1000 us holds 33 whole steps, or 990 us, and the ISP gain becomes 1000
    // x 1024 / 990 = 1034. With 35556 ns, 928 steps make 32995.968 us, rounded up to 32996. In the
    // last row the ISP gain is already at its 4096 maximum and cannot make up the loss.
    const struct {
        uint32_t step_ns, shutter, sensor, isp;
        uint32_t want_shutter, want_sensor, want_isp;
    } rows[] = {
        {30000, 1000, 1024, 1024, 990, 1024, 1034},   // step gain 1034
        {1000, 5000, 2048, 1024, 5000, 2048, 1024},   // 5 ms: 5,000 x 1,024,000 needs 64 bits
        {1000, 33000, 2048, 1024, 33000, 2048, 1024}, // 33 ms
        {35556, 33000, 1024, 1024, 32996, 1024, 1024},
        {1, 40000, 1024, 2048, 40000, 1024, 2048},
        {30000, 1000, 1024, 4096, 1000, 1024, 4096},  // ISP gain would pass its maximum: shutter unquantised
    };
    for (const auto &r : rows) {
        AeExpoBlock &b = p_->stLong;
        b.u32HwShutterStep = r.step_ns;
        b.stVal.u32Shutter = r.shutter;
        b.stVal.u32SensorGain = r.sensor;
        b.stVal.u32IspGain = r.isp;
        // The APEX argument may be null: quantising works on the linear shutter and gains of the
        // block.
        ASSERT_EQ(0, ops().pAE_SetExposure(p_, nullptr, &b));
        EXPECT_EQ(r.want_shutter, b.stVal.u32Shutter) << r.step_ns << " " << r.shutter;
        EXPECT_EQ(r.want_sensor, b.stVal.u32SensorGain) << r.step_ns << " " << r.shutter;
        EXPECT_EQ(r.want_isp, b.stVal.u32IspGain) << r.step_ns << " " << r.shutter;
    }
    // A sensor gain below the sensor's minimum is raised, the ISP gain
    // recomputed from the total.
    AeExpoBlock &b = p_->stLong;
    b.u32HwShutterStep = 1000;
    b.stVal = AeExpoVal{};
    b.stVal.u32Shutter = 10000;
    b.stVal.u32SensorGain = 512;
    b.stVal.u32IspGain = 4096;
    // The total is 0.5x times 4x, or 2x. Raising the sensor to its 1x minimum leaves 2x for the
    // ISP, so the exposure is unchanged.
    ASSERT_EQ(0, ops().pAE_SetExposure(p_, nullptr, &b));
    EXPECT_EQ(1024u, b.stVal.u32SensorGain);
    EXPECT_EQ(2048u, b.stVal.u32IspGain);
}

// Without IQ data the engine starts from complete defaults: a table that
// spans the sensor, target 470, uniform weights, 32 x 32 blocks.
TEST_F(AeTable, DefaultsSpanTheSensor) {
    ASSERT_EQ(3u, ops().pAE_GetApexTblSize(p_));
    AePlainExpTbl t{};
    ASSERT_EQ(0, ops().pAE_GetPlainExpTbl(p_, &t));
    EXPECT_EQ(100u, t.astPoint[0].u32Shutter);
    EXPECT_EQ(40000u, t.astPoint[2].u32Shutter);
    // The last point reaches the sensor's full gain times the 4x that the ISP allows.
    EXPECT_EQ(16384u * 4, t.astPoint[2].u32TotalGain);
    EXPECT_EQ(20, t.astPoint[0].u16FNx10);
    EXPECT_EQ(3u, ops().pAE_GetApexShortTblSize(p_));
    EXPECT_EQ(470u, p_->u32BaseTarget);
    EXPECT_EQ(1, p_->au8WinWgt[0][0]);
    // No frame has been seen yet, so the window is laid on the full default grid.
    EXPECT_EQ(32, p_->astWin[0].u8Cols);
    EXPECT_EQ(1u, p_->stFlicker.u32Mode);
    EXPECT_EQ(5u, out_.u32HdrRatioPoints);
    EXPECT_EQ(513u, out_.u16GMRatio);
}

}  // namespace
