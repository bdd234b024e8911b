// Interpolation routines, APEX conversions and the statistics-grid resample
// against hand-worked values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cus3a.h"
#include "isp_apex.h"
#include "isp_intp.h"

namespace {

// Compares integer interpolation, the fixed-point exposure conversions and the block averaging of
// statistics grids with numbers worked out by hand. The conversions share one scale: 16384 stands
// for a factor of two, so shutter, gain and aperture become logarithms that are added and
// subtracted, then turned back. Several conversion checks take their expected values from
// AeLog2Tbl itself, so they mean something only while the table's own test passes.
struct LinearRow {
    int32_t x0, x1, y0, y1, x, want;
};

// Outside x0..x1 the nearer end's value holds, whichever way x runs, and a zero-width span gives
// y0. The full-range rows need wide arithmetic: in the second, a distance of 4294967294 times a
// span of 4294967295 exceeds even a signed 64-bit product.
TEST(IspIntp, LinearHoldsEndsAndInterpolates) {
    const LinearRow rows[] = {
        {0, 100, 0, 1000, 50, 500}, {0, 100, 0, 1000, 150, 1000}, {0, 100, 0, 1000, -5, 0},
        {7, 7, 42, 99, 3, 42},      {100, 0, 1000, 0, 150, 1000}, {100, 0, 1000, 0, -1, 0},
        {100, 0, 1000, 0, 25, 250}, {0, 10, 100, 0, 5, 50},
        // Curves of an IQ file span the whole 32-bit range.
        {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, 0, 0},
        {INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1},
        {0, INT32_MAX, 0, INT32_MAX, 1 << 30, 1 << 30},
    };
    for (const LinearRow &r : rows) {
        EXPECT_EQ(r.want, Intp_Linear(r.x0, r.x1, r.y0, r.y1, r.x)) << r.x0 << ".." << r.x1 << " at " << r.x;
        EXPECT_EQ(r.want, Intp_Linear2(r.x0, r.x1, r.y0, r.y1, r.x));
    }
}

// Arguments are count, y, x, then the input. On the falling points 150 lies halfway between 200
// and 100, giving 10 + 10 / 2 = 15. One point gives its own y, no points give 0.
TEST(IspIntp, TableOverRisingAndFallingPoints) {
    const int32_t y[3] = {10, 20, 40};
    const int32_t up[3] = {0, 100, 200};
    const int32_t down[3] = {200, 100, 0};
    struct {
        const int32_t *x;
        int32_t n, xv, want;
    } rows[] = {
        {up, 3, -1, 10},  {up, 3, 50, 15},   {up, 3, 150, 30}, {up, 3, 999, 40}, {down, 3, 300, 10},
        {down, 3, 150, 15}, {down, 3, -9, 40}, {up, 1, 150, 10}, {up, 0, 150, 0},
    };
    for (const auto &r : rows) EXPECT_EQ(r.want, Intp_Table(r.n, y, r.x, r.xv)) << r.xv;
    const uint16_t y16[2] = {0, 100}, x16[2] = {0, 10};
    EXPECT_EQ(50, Intp_TableU16(2, y16, x16, 5));
}

TEST(IspIntp, LinearU32ZeroSpanGivesStart) {
    // Here the input comes first, unlike Intp_Linear: 5 on 0..10 maps onto 10..100 as 10 + 90 x 5
    // / 10 = 55. A zero span has to return the start, as dividing by it is impossible.
    EXPECT_EQ(7u, Intp_LinearU32(5, 3, 3, 7, 100));
    EXPECT_EQ(55u, Intp_LinearU32(5, 0, 10, 10, 100));
    EXPECT_EQ(5, Intp_Scaled(5, 3, 3, 5, 9, 1024, 0));
    EXPECT_EQ(50, Intp_Scaled(5, 0, 10, 0, 100, 1024, 0));
}

TEST(IspIntp, CompareSortsSigned) {
    int32_t v[5] = {3, -7, 0, 3, -1};
    qsort(v, 5, sizeof v[0], compare);
    const int32_t want[5] = {-7, -1, 0, 3, 3};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(want[i], v[i]);
    const int32_t a = 4, b = 4;
    EXPECT_EQ(0, compare(&a, &b));
}

TEST(IspIntp, SCurveEndsAndMiddle) {
    EXPECT_EQ(0u, IQ_para_inter(0, 1, 0, 0, 1600, 0, 1600));
    EXPECT_EQ(1600u, IQ_para_inter(0, 1, 1600, 0, 1600, 0, 1600));
    EXPECT_EQ(800u, IQ_para_inter(0, 1, 800, 0, 1600, 0, 1600));
    EXPECT_EQ(1600u, IQ_para_inter(0, 0, 800, 0, 1600, 0, 1600));
    uint32_t prev = 0;
    for (uint32_t x = 0; x <= 1600; x += 100) {
        const uint32_t y = IQ_para_inter(0, 1, x, 0, 1600, 0, 1600);
        EXPECT_GE(y, prev) << x;
        prev = y;
    }
}

TEST(IspApex, LogTableByItsRule) {
    // Entry n is log2(n) x 16384 rounded to nearest: 108852.9 for 100 is stored as 108853. Zero
    // has no logarithm; its entry holds 0, the same as entry 1.
    EXPECT_EQ(0u, AeLog2Tbl[0]);
    EXPECT_EQ(0u, AeLog2Tbl[1]);
    EXPECT_EQ(16384u, AeLog2Tbl[2]);
    EXPECT_EQ(54426u, AeLog2Tbl[10]);
    EXPECT_EQ(108853u, AeLog2Tbl[100]);
    EXPECT_EQ(163279u, AeLog2Tbl[1000]);
    EXPECT_EQ(185498u, AeLog2Tbl[2560]);
    // The constants are logarithms of round numbers.
    EXPECT_EQ(26933, std::lround(std::log2(3.125) * 16384));
    EXPECT_EQ(145433, std::lround(std::log2(470.0) * 16384));
    EXPECT_EQ(299626, std::lround(std::log2(320000.0) * 16384));
    EXPECT_EQ(326559, std::lround(std::log2(1000000.0) * 16384));
    EXPECT_EQ(354052, std::lround(std::log2(3200000.0) * 16384));
    EXPECT_EQ(408479, std::lround(std::log2(32000000.0) * 16384));
}

TEST(IspApex, Conversions) {
    // The inverse rounds up to the first entry not below the value, so one past entry 10 gives 11;
    // 0 gives 1, not index 0.
    EXPECT_EQ(1u, AE_Log2TblInverse(0));
    EXPECT_EQ(11u, AE_Log2TblInverse(int64_t{AeLog2Tbl[10]} + 1));
    EXPECT_EQ(10u, AE_Log2TblInverse(AeLog2Tbl[10]));
    EXPECT_EQ(0, AE_ShutterToTV(1000000));
    // TV is reached by two routes: 8333 us looks up 1000000 / 8333 = 120, while 999 us subtracts
    // its own entry from log2(1000000).
    EXPECT_EQ(113162, AE_ShutterToTV(8333));
    EXPECT_EQ(static_cast<int32_t>(AeLog2Tbl[120]), AE_ShutterToTV(8333));
    EXPECT_EQ(326559 - static_cast<int32_t>(AeLog2Tbl[999]), AE_ShutterToTV(999));
    EXPECT_EQ(81920, AE_GainToSV(1024));
    EXPECT_EQ(299626 - static_cast<int32_t>(AeLog2Tbl[625]), AE_GainToSV(16384));
    EXPECT_EQ(1024u, AE_SVToGain(81920));
    EXPECT_EQ(0, AE_FNToApex(10));
    EXPECT_EQ((static_cast<int32_t>(AeLog2Tbl[18]) - 54426) * 2, AE_FNToApex(18));
    EXPECT_EQ(18u, AE_ApexToFN(AE_FNToApex(18)));
    // The result is (BV + 5) x 10 held to 0..200: BV 16 would give 210 and BV -6 would give -10.
    EXPECT_EQ(200u, AE_BVToLV(16 * 16384));
    EXPECT_EQ(0u, AE_BVToLV(-6 * 16384));
    EXPECT_EQ(50u, AE_BVToLV(0));
}

TEST(IspApex, ShutterAndGainRoundTripWithinOnePercent) {
    for (uint32_t us : {100u, 999u, 1000u, 8333u, 10000u, 33333u, 99999u, 100000u, 1000000u}) {
        const uint32_t back = AE_TVToShutter(AE_ShutterToTV(us));
        EXPECT_NEAR(static_cast<double>(back), us, us * 0.01 + 1) << us;
    }
    for (uint32_t g : {1024u, 2048u, 4096u, 16384u, 65536u, 1024u * 100, 1024u * 1000}) {
        const uint32_t back = AE_SVToGain(AE_GainToSV(g));
        EXPECT_NEAR(static_cast<double>(back), g, g * 0.01 + 1) << g;
    }
}

TEST(IspApex, BrightnessOfAnExposure) {
    // SV 5 at mean Y 47.0 measures TV + AV - 5.
    AeApexExpo e = {AE_ShutterToTV(10000), AE_GainToSV(1024), 0, AE_FNToApex(10), 0};
    // At a mean of 470 the table entry and 145433 cancel, and F1.0 has AV 0, which leaves TV -
    // 81920.
    EXPECT_EQ(e.s32TV - 81920 + static_cast<int32_t>(AeLog2Tbl[470]) - 145433, AE_ApexBV(&e, 470, 0));
    EXPECT_EQ(AE_ApexBV(&e, 470, 0) + 16384, AE_ApexBV(&e, 470, 16384));
    AeExpoVal v = {};
    // The ISP gain is passed as a difference of two SVs: 8192 against 4096 is one step of about
    // 16384, so 2x, or 2048.
    AE_ApexToExpoVal(AE_ShutterToTV(10000), AE_GainToSV(4096), AE_GainToSV(8192) - AE_GainToSV(4096),
                     AE_FNToApex(18), &v);
    EXPECT_NEAR(v.u32Shutter, 10000, 100);
    EXPECT_NEAR(v.u32SensorGain, 4096, 41);
    EXPECT_NEAR(v.u32IspGain, 2048, 21);
    EXPECT_EQ(18u, v.u32FNx10);
    AeExpoRec rec = {16, 8333, 100, 100, {}};
    AE_ExpoRecToApex(&rec);
    EXPECT_EQ((100 * 16384 + 5) / 10 - 81920, rec.stApex.s32BV);
    AE_ApexToExpoRec(&rec);
    EXPECT_EQ(100u, rec.u32LVx10);
    EXPECT_EQ(16u, rec.u16FNx10);
}

}  // namespace

namespace {

TEST(Cus3AResample, BlockMeansWithWideSums) {
    // 32 x 32 source of 255 into 1 x 1: 1,024 blocks, beyond a 16-bit sum.
    std::vector<uint8_t> src(32 * 32 * 4, 255), dst(4, 0);
    ASSERT_EQ(0, Cus3A_ResampleStatsGrid(src.data(), dst.data(), 32, 32, 1, 1));
    for (uint8_t v : dst) EXPECT_EQ(255, v);
    // 4 x 2 into 2 x 1: each output is the rounded mean of a 2 x 2 block.
    const uint8_t s2[4 * 2 * 4] = {0, 0, 0, 0, 1, 1, 1, 1, 10, 10, 10, 10, 20, 20, 20, 21,
                                   2, 2, 2, 2, 3, 3, 3, 3, 30, 30, 30, 30, 40, 40, 40, 40};
    uint8_t d2[2 * 4] = {};
    // The four bytes of a block are averaged separately, so the lone 21 touches only d2[7]. Half
    // the count is added before dividing: without it d2[0] would be 6 / 4 = 1.
    ASSERT_EQ(0, Cus3A_ResampleStatsGrid(s2, d2, 4, 2, 2, 1));
    EXPECT_EQ(2, d2[0]);   // (0+1+2+3+2)/4
    EXPECT_EQ(25, d2[4]);  // (10+20+30+40+2)/4
    EXPECT_EQ(25, d2[7]);  // (10+21+30+40+2)/4
    // Larger destinations and empty sizes are refused, nothing written.
    uint8_t untouched[16];
    std::memset(untouched, 0xAB, sizeof untouched);
    // Each refused call breaks one size rule: wider than the source's 4, taller than its 2, or
    // zero, which leaves no block size to divide by.
    EXPECT_EQ(-1, Cus3A_ResampleStatsGrid(s2, untouched, 4, 2, 5, 1));
    EXPECT_EQ(-1, Cus3A_ResampleStatsGrid(s2, untouched, 4, 2, 2, 3));
    EXPECT_EQ(-1, Cus3A_ResampleStatsGrid(s2, untouched, 4, 2, 0, 1));
    for (uint8_t v : untouched) EXPECT_EQ(0xAB, v);
}

}  // namespace
