// The AE engine on synthetic frames: the per-frame flow and its state
// machine, statistics windows and percentiles, histogram queries and the
// scene target, the smoothing step, and refused grids.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ae.h"
#include "ae_internal.h"
#include "ae_test_slots.h"

namespace {

// One synthetic frame: a uniform grid of cell Y, a histogram, the exposure
// in force.
struct Frame {
    // The buffer holds AE_GRID_MAX x AE_GRID_MAX cells of four bytes whatever cols and rows say. A
    // Frame(255, 255) therefore only claims a large grid: the refusal test depends on DoAe turning
    // it down before reading cells by those counts.
    std::vector<uint8_t> stats = std::vector<uint8_t>(AE_GRID_MAX * AE_GRID_MAX * 4, 0);
    uint16_t hist[AE_HIST_BINS] = {};
    uint32_t priv[2] = {1, 0};
    AeFrameInput in{};
    Frame(uint32_t cols = 32, uint32_t rows = 32, uint8_t y = 47) {
        in.u32Size = 88;
        // The input record points into this same object (hist, stats, priv). A copied Frame would
        // still point at the arrays of the one it was copied from, and a Frame has to outlive the
        // calls that read its input.
        in.pu16Hist0 = hist;
        in.u32GridCols = cols;
        in.u32GridRows = rows;
        in.pu8Stats = stats.data();
        in.u16FNx10 = 20;
        in.u32Shutter = in.u32ShutterShort = 10000;
        in.u32SensorGain = in.u32SensorGainShort = 1024;
        in.u32IspGain = in.u32IspGainShort = 1024;
        in.pu32Private = priv;
        in.u32FrameRate = 25;
        fill(y);
    }
    // Sets Y, the fourth byte of a cell, over the whole buffer rather than just the grid in use,
    // and puts all 33,909 pixels in one bin so that statistics and histogram agree. A bin spans
    // two levels: Y 47 lands in bin 23.
    void fill(uint8_t y) {
        for (size_t c = 0; c < stats.size() / 4; ++c) stats[c * 4 + 3] = y;
        std::memset(hist, 0, sizeof hist);
        hist[y >> 1] = 33909;
    }
};

// Gains count 1024 as 1x, so the sensor reaches 16x and the ISP 4x. The longest shutter, 40,000
// us, is one whole frame at 25 fps, and a step of 1 leaves shutter values practically unrounded.
AeSensorLimits board_limits() {
    AeSensorLimits l{};
    l.u16MinShutter = 100;
    l.u16MinSensorGain = 1024;
    l.u32MaxShutter = 40000;
    l.u32MaxSensorGain = 16384;
    l.u32ShutterStep = 1;
    l.u32MaxIspGain = 4096;
    l.u16MinShutterShort = 100;
    l.u16MinSensorGainShort = 1024;
    l.u32MaxShutterShort = 40000;
    l.u32MaxSensorGainShort = 16384;
    l.u32ShutterStepShort = 1;
    l.u32FNx10 = 20;
    l.u32FrameRate = 25;
    return l;
}

// Gives a test a freshly created engine with the test slots and tuning installed, in that order
// after creation. The limits, first frame and output are members, so they outlive the instance
// that TearDown destroys.
class AeEngine : public ::testing::Test {
protected:
    void SetUp() override {
        limits_ = board_limits();
        p_ = AE_CreateInstance(nullptr, &limits_, &init_.in, &out_);
        ASSERT_NE(nullptr, p_);
        ae_test::install_slots(p_);
        ae_test::tune(p_);
    }
    void TearDown() override { AE_DestroyInstance(p_); }
    // Returned by reference so that a test can also replace a slot, as TargetBvCutToTheTable does.
    AeOpsTable &ops() { return *AE_GetOpsTable(p_); }
    AeSensorLimits limits_{};
    Frame init_;
    AeOutput out_{};
    AeInstance *p_ = nullptr;
};

TEST(AeRecords, LayoutsAreTheExchangedOnes) {
    EXPECT_EQ(132u, sizeof(AeIntpLut));
    EXPECT_EQ(20u, sizeof(AeApexExpo));
    EXPECT_EQ(144u, sizeof(AeOutput));
    // Offsets are written as 4 x the 32-bit word index: word 35 starts at byte 140, which makes
    // u16GMRatio part of the last word of the 144-byte record.
    EXPECT_EQ(4u * 8, offsetof(AeOutput, s32BV));
    EXPECT_EQ(4u * 17, offsetof(AeOutput, s32HdrRatioPosition));
    EXPECT_EQ(4u * 34, offsetof(AeOutput, u16FNx10));
    EXPECT_EQ(4u * 35, offsetof(AeOutput, u16GMRatio));
    // Holds for 4-byte and 8-byte pointers alike, and fails as soon as the table gains a member
    // that is not a slot.
    EXPECT_EQ(sizeof(void *) * AE_OPS_SLOTS, sizeof(AeOpsTable));
}

TEST_F(AeEngine, CreationOutputsTheStartExposureWithChange) {
    EXPECT_EQ(1u, out_.u32Change);
    // The start exposure is the engine's own: init_ reports a shutter of 10,000, yet creation puts
    // out 25,000 and asks for a change.
    EXPECT_EQ(25000u, out_.u32Shutter);
    EXPECT_EQ(8333u, out_.u32ShutterShort);
    EXPECT_EQ(1024u, out_.u32SensorGain);
    EXPECT_EQ(1024u, out_.u32IspGainShort);
    EXPECT_EQ(513u, out_.u16GMRatio);
    EXPECT_EQ(0, ops().pAE_GetSMState(p_));
}

TEST_F(AeEngine, FirstFrameOutputsTheExposureInForce) {
    Frame f;
    f.in.u32Shutter = 12345;
    f.in.u32SensorGain = 2048;
    f.in.u32IspGain = 1100;
    f.fill(20);  // far from the target: it is not acted on yet
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
    EXPECT_EQ(1u, out_.u32Change);
    EXPECT_EQ(12345u, out_.u32Shutter);
    EXPECT_EQ(2048u, out_.u32SensorGain);
    EXPECT_EQ(1100u, out_.u32IspGain);
    // A linear sensor reports the short exposure as the long one.
    EXPECT_EQ(12345u, out_.u32ShutterShort);
    // The state goes from 0 after creation to 1 with the first frame. That frame is measured, as
    // the average of 200 below shows, but its exposure is handed back as it came in.
    EXPECT_EQ(1, ops().pAE_GetSMState(p_));
    EXPECT_EQ(513u, out_.u16GMRatio);
    EXPECT_EQ(200u, out_.u32AvgYx10);
}

TEST_F(AeEngine, FrameRateTakenTimesThousand) {
    // Below 3,000 the rate is taken as whole frames per second and multiplied by 1,000; from 3,000
    // on it is kept as already scaled. The rows 2,999 and 3,000 sit on either side of that
    // boundary.
    const struct {
        uint32_t given, kept;
    } rows[] = {{30, 30000}, {2999, 2999000}, {3000, 3000}, {30000, 30000}, {25000, 25000}};
    for (const auto &r : rows) {
        Frame f;
        f.in.u32FrameRate = r.given;
        ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
        EXPECT_EQ(r.kept, p_->stFlicker.u32CurFps) << r.given;
    }
}

TEST_F(AeEngine, DarkFrameMovesTheExposureAndConvergedFrameHolds) {
    Frame f(32, 32, 10);
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));  // start: the exposure in force
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
    EXPECT_EQ(1u, out_.u32Change);
    // Compares total exposure, since the engine may brighten through shutter or either gain. The
    // product needs 64 bits: 10,000 x 1024 x 1024 is about 1.05e10, past the 32-bit range.
    EXPECT_GT(uint64_t{out_.u32Shutter} * out_.u32SensorGain * out_.u32IspGain, 10000ull * 1024 * 1024);
    f.fill(47);
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
    EXPECT_EQ(0u, out_.u32Change);
    EXPECT_EQ(470u, out_.u32TargetYx10);
    EXPECT_EQ(1u, out_.u32Stable);
}

TEST_F(AeEngine, PauseKeepsTheLastExposure) {
    Frame f(32, 32, 10);
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
    // A copy by value, because the later DoAe calls write into the same out_.
    const AeOutput computed = out_;
    ASSERT_EQ(0, ops().pAE_Pause(p_));
    EXPECT_EQ(3, ops().pAE_GetSMState(p_));
    // The scene and the exposure in force change; the output does not.
    f.fill(200);
    f.in.u32Shutter = 777;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
        EXPECT_EQ(computed.u32Shutter, out_.u32Shutter);
        EXPECT_EQ(computed.u32SensorGain, out_.u32SensorGain);
        EXPECT_EQ(computed.u32IspGain, out_.u32IspGain);
        EXPECT_EQ(1u, out_.u32Change);  // outside the band
        // Measurement goes on while paused: the new Y of 200 is reported, and u32Change follows
        // the band even though the exposure values are held.
        EXPECT_EQ(2000u, out_.u32CurYx10);
    }
    f.fill(47);
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
    EXPECT_EQ(0u, out_.u32Change);
    ASSERT_EQ(0, ops().pAE_Resume(p_));
    // Resume does not return straight to state 1. It leaves state 2, and the next DoAe makes the
    // step back to 1.
    EXPECT_EQ(2, ops().pAE_GetSMState(p_));
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
    EXPECT_EQ(1, ops().pAE_GetSMState(p_));
}

TEST_F(AeEngine, SmallGridResetsTheWindowsAndFullGridKeepsThem) {
    // A 32 x 32 grid keeps a window set on it.
    ASSERT_EQ(0, ops().pAE_SetNthWin(p_, 0, 512, 512, 0, 0, 8 | 8u << 16));
    Frame full;
    ASSERT_EQ(0, DoAe(p_, &full.in, &out_));
    // The reference stays good through the grid changes below, because the window is laid again in
    // place inside the instance.
    const AeStatWindow &w0 = p_->astWin[0];
    EXPECT_EQ(8, w0.u8Cols);
    EXPECT_EQ(8, w0.au8ColEdge[0]);
    EXPECT_EQ(24, w0.au8ColEdge[8]);
    EXPECT_EQ(10, w0.au8RowEdge[1]);
    // A 16 x 16 grid: both windows are laid again over it.
    Frame small(16, 16, 30);
    ASSERT_EQ(0, DoAe(p_, &small.in, &out_));
    EXPECT_EQ(8, w0.u8Cols);
    EXPECT_EQ(0, w0.au8ColEdge[0]);
    // The block count of 8 is kept and spread over all 16 cells, giving edges 0, 2, 4 up to 16.
    // The old edge of 24 would have read past the small grid.
    EXPECT_EQ(2, w0.au8ColEdge[1]);
    EXPECT_EQ(16, w0.au8ColEdge[8]);
    EXPECT_EQ(16, w0.au8RowEdge[8]);
    EXPECT_EQ(300u, out_.u32AvgYx10);  // every cell of the small grid counted
    // Blocks asked for beyond the grid become one per cell.
    ASSERT_EQ(0, ops().pAE_SetNthWin(p_, 0, 1024, 1024, 0, 0, 32 | 32u << 16));
    EXPECT_EQ(16, w0.u8Cols);
    EXPECT_EQ(16, w0.au8ColEdge[16]);
    EXPECT_EQ(15, w0.au8ColEdge[15]);
    // Window 1: the centre 40 % of the grid, inside it.
    const AeStatWindow &w1 = p_->astWin[1];
    EXPECT_LE(w1.au8ColEdge[w1.u8Cols], 16);
    // Back to 32 x 32: laid again over the whole grid.
    ASSERT_EQ(0, DoAe(p_, &full.in, &out_));
    EXPECT_EQ(32, w0.u8Cols);
    EXPECT_EQ(32, w0.au8ColEdge[32]);
    EXPECT_EQ(470u, out_.u32AvgYx10);
    // Index 2 is refused; the windows used here are 0 and 1.
    EXPECT_EQ(-1, ops().pAE_SetNthWin(p_, 2, 1024, 1024, 0, 0, 1 | 1u << 16));
}

TEST_F(AeEngine, GridsOutsideTheArraysAreRefused) {
    Frame ok;
    ASSERT_EQ(0, DoAe(p_, &ok.in, &out_));
    const struct {
        uint32_t cols, rows;
    } rows[] = {{0, 0}, {33, 32}, {32, 33}, {255, 255}, {0, 32}, {32, 0}, {0xFFFFFFFFu, 1}};
    for (const auto &r : rows) {
        // Y 200 differs from the good frame's 47, so a measurement that leaked into the output
        // before the refusal would show in the comparison below.
        Frame bad(r.cols, r.rows, 200);
        // Set to 1 first so that the clearing is visible: a refused frame must not ask for an
        // exposure change.
        out_.u32Change = 1;
        const AeOutput before = out_;
        EXPECT_EQ(-1, DoAe(p_, &bad.in, &out_)) << r.cols << "x" << r.rows;
        EXPECT_EQ(0u, out_.u32Change);
        AeOutput cmp = out_;
        // u32Change is the one field a refusal may alter. With it put back, the remaining output
        // has to match byte for byte.
        cmp.u32Change = before.u32Change;
        EXPECT_EQ(0, std::memcmp(&cmp, &before, sizeof cmp)) << r.cols << "x" << r.rows;
    }
    Frame no_stats;
    no_stats.in.pu8Stats = nullptr;
    EXPECT_EQ(-1, DoAe(p_, &no_stats.in, &out_));
    // The engine goes on with good frames.
    EXPECT_EQ(0, DoAe(p_, &ok.in, &out_));
    EXPECT_EQ(470u, out_.u32AvgYx10);
}

// Percentile block Y over windows of 1, 3, 10, 1,000 and 1,024 blocks with
// means 10, 20, 30, ... (ascending).
TEST_F(AeEngine, BlockPercentileY) {
    const struct {
        uint32_t cols, rows, brightest, per_mille, want;
    } rows[] = {
        {1, 1, 1, 35, 10},        // one block: its own mean, not 28.6 times it
        {1, 1, 0, 1000, 10},
        {3, 1, 1, 1000, 20},      // fewer blocks than the share: all of them
        {10, 1, 1, 35, 100},      // the share inside the brightest block
        {10, 1, 1, 150, 97},      // (100 x 100 + 90 x 50) / 150
        {10, 1, 0, 150, 13},      // (10 x 100 + 20 x 50) / 150
        {32, 32, 1, 35, 10070},   // the 35 brightest of 1,024: 9,900 .. 10,240
        {25, 40, 0, 100, 505},    // the 100 darkest of 1,000, rounded
        {25, 40, 1, 100, 9505},
        {10, 1, 1, 0, 100},       // no share: the extreme block
    };
    // Fills the sorted block means directly and calls the method without a frame. A block stands
    // for 1000 / blocks per mille: with 10 blocks, a share of 150 is one whole block and half of
    // the next, hence the weights 100 and 50.
    for (const auto &r : rows) {
        AeStatWindow &w = p_->astWin[0];
        w.u8Cols = static_cast<uint8_t>(r.cols);
        w.u8Rows = static_cast<uint8_t>(r.rows);
        // Ascending order is what the method relies on: the dark side is taken from the start of
        // the array and the bright side from its end.
        for (uint32_t i = 0; i < r.cols * r.rows; ++i) w.ps32Sorted[i] = static_cast<int32_t>(10 * (i + 1));
        EXPECT_EQ(r.want, ops().pAE_GetBlockPcentY(p_, 0, r.brightest, r.per_mille))
            << r.cols << "x" << r.rows << " side " << r.brightest << " p " << r.per_mille;
    }
}

TEST_F(AeEngine, WeightedMeanZeroWeightsAndEmptyHistogram) {
    Frame f(32, 32, 0);
    for (int c = 0; c < 32 * 32; ++c) f.stats[c * 4 + 3] = static_cast<uint8_t>(c % 32 < 16 ? 20 : 60);
    // The constructor has put 33,909 pixels in bin 0, so the histogram must be cleared to be truly
    // empty.
    std::memset(f.hist, 0, sizeof f.hist);
    // Left half weighs 3, right half 1.
    for (int c = 0; c < 32 * 32; ++c) p_->au8WinWgt[0][c] = c % 32 < 16 ? 3 : 1;
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
    EXPECT_EQ(300u, out_.u32CurYx10);  // (3 x 200 + 600) / 4
    EXPECT_EQ(400u, out_.u32AvgYx10);
    EXPECT_EQ(0u, p_->u32HistTotal);
    EXPECT_EQ(0, out_.u8HistMaxLevel);
    AeHistQuery q{};
    q.u32PerMille = 500;
    q.u32Bins = 128;
    q.u32YRange = 256;
    q.pu32Hist = p_->au32Hist;
    ASSERT_EQ(0, ops().pAE_CalHistogram(p_, &q));
    // With a total of 0 there is no percentile to take, and the query answers 470 instead of
    // dividing by zero. The x40 result is four times the x10 one.
    EXPECT_EQ(470u, q.u32ResultYx10);
    EXPECT_EQ(1880u, q.u32ResultYx40);
    // Weights all zero weigh every block alike: the plain mean.
    std::memset(p_->au8WinWgt, 0, sizeof p_->au8WinWgt);
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
    EXPECT_EQ(400u, out_.u32CurYx10);
    EXPECT_EQ(400u, out_.u32AvgYx10);
    // A block of one cell: its Y x 10; histogram maximum level 2b + 1.
    Frame one(1, 1, 77);
    ASSERT_EQ(0, DoAe(p_, &one.in, &out_));
    EXPECT_EQ(770u, out_.u32AvgYx10);
    // Y 77 falls in bin 38, and 2 x 38 + 1 gives 77 again. An even Y of 76 would share the bin and
    // also read 77.
    EXPECT_EQ(77, out_.u8HistMaxLevel);
    EXPECT_EQ(33909u, p_->u32HistTotal);
}

TEST_F(AeEngine, HistogramQueries) {
    // The result is the mean over the requested share, not the level where it ends. From the
    // bright end a bin counts at its upper edge, 20 x (bin + 1), from the dark end at its lower,
    // 20 x bin. For 20 % of bins 10 and 100: (100 x 2,020 + 100 x 220) / 200 = 1,120. Excluding
    // the first 10 % leaves only the 220.
    struct Row {
        const char *name;
        std::vector<std::pair<int, uint32_t>> bins;  // bin, count
        uint32_t mode, dark_end, per_mille, exclude, lo, hi;
        uint32_t y, y40;
    };
    const Row rows[] = {
        {"all black, bright end", {{0, 33909}}, 0, 0, 100, 0, 0, 0, 20, 80},
        {"all black, dark end", {{0, 33909}}, 0, 1, 100, 0, 0, 0, 0, 0},
        {"one bin, bright end", {{23, 1000}}, 0, 0, 500, 0, 0, 0, 480, 1920},
        {"one bin, dark end", {{23, 1000}}, 0, 1, 500, 0, 0, 0, 460, 1840},
        {"two bins, 10 % from the bright end", {{10, 900}, {100, 100}}, 0, 0, 100, 0, 0, 0, 2020, 8080},
        {"two bins, 20 % from the bright end", {{10, 900}, {100, 100}}, 0, 0, 200, 0, 0, 0, 1120, 4480},
        {"exclusion of the first 10 %", {{10, 900}, {100, 100}}, 0, 0, 200, 100, 0, 0, 220, 880},
        {"exclusion larger than the target is ignored", {{10, 900}, {100, 100}}, 0, 0, 100, 300, 0, 0, 2020, 8080},
        {"percentile 0", {{10, 900}}, 0, 0, 0, 0, 0, 0, 470, 1880},
        {"range of the dark bin", {{10, 900}, {100, 100}}, 1, 1, 0, 0, 150, 250, 200, 800},
        {"range over nothing", {{10, 900}}, 1, 1, 0, 0, 1000, 1200, 470, 1880},
    };
    for (const Row &r : rows) {
        uint32_t h[128] = {};
        uint32_t total = 0;
        for (auto &b : r.bins) {
            h[b.first] = b.second;
            total += b.second;
        }
        AeHistQuery q{};
        q.u32Mode = r.mode;
        q.u32Direction = r.dark_end;
        q.u32PerMille = r.per_mille;
        // One column serves as both switch and amount: a nonzero per mille turns the exclusion on.
        q.u32Exclude = r.exclude != 0;
        q.u32ExcludePerMille = r.exclude;
        q.u32RangeLowYx10 = r.lo;
        q.u32RangeHighYx10 = r.hi;
        q.u32YRange = 256;
        q.u32Bins = 128;
        q.u32Total = total;
        q.pu32Hist = h;
        ASSERT_EQ(0, ops().pAE_CalHistogram(p_, &q)) << r.name;
        EXPECT_EQ(r.y, q.u32ResultYx10) << r.name;
        EXPECT_EQ(r.y40, q.u32ResultYx40) << r.name;
    }
}

// Bright and dark shares are taken over the histogram's own total, with
// sums that do not wrap at 16 bits.
TEST_F(AeEngine, ToneCountsOverTheRealTotal) {
    // A single-point curve yields its one value whatever the position, which pins the threshold.
    // Bins 64 to 127 are half of 128, so 500 per mille; bins 0 to 5 are 6 / 128 = 46.9, cut to 46.
    // An empty histogram gives 0 for both.
    p_->stStgyEx.stBtThdY.u16NumPoints = 1;
    p_->stStgyEx.stBtThdY.s32Value[0] = 128;  // bins 64..127
    p_->stStgyEx.stDtThdY.u16NumPoints = 1;
    p_->stStgyEx.stDtThdY.s32Value[0] = 10;   // bins 0..5
    const struct {
        uint32_t per_bin, bright, dark;
    } rows[] = {{1000, 500, 46}, {265, 500, 46}, {60000, 500, 46}, {0, 0, 0}};
    for (const auto &r : rows) {
        for (uint32_t &b : p_->au32Hist) b = r.per_bin;
        p_->u32HistTotal = r.per_bin * 128;
        ASSERT_EQ(0, ops().pAE_CalBTDTCntPcnt(p_));
        EXPECT_EQ(r.bright, p_->stStgyEx.u32BtCntPerMille) << r.per_bin;
        EXPECT_EQ(r.dark, p_->stStgyEx.u32DtCntPerMille) << r.per_bin;
    }
}

TEST_F(AeEngine, SmoothingStep) {
    // The predicted Y is cur + (target - cur) x ratio / 1024: 100 + 370 / 2 = 285, and the energy
    // ratio is 285 x 1024 / 100 = 2,918. A ratio of 5 is raised to 10, and small steps still move
    // Y by at least 1. With cur 0 both sides gain 10, 245 against 10, which avoids a division by
    // zero. The prediction stops at 2,550, the top of Y x 10.
    const struct {
        uint32_t target, cur, ratio, thd;
        uint32_t speed, pred, energy_ratio;
        int32_t delta;
    } rows[] = {
        {470, 470, 512, 30, 512, 470, 1024, 0},
        {470, 100, 512, 30, 512, 285, 2918, static_cast<int32_t>(AeLog2Tbl[285] - AeLog2Tbl[100])},
        {470, 465, 100, 30, 100, 467, 1028, static_cast<int32_t>(AeLog2Tbl[467] - AeLog2Tbl[465])},
        {470, 465, 5, 30, 10, 466, 1026, static_cast<int32_t>(AeLog2Tbl[466] - AeLog2Tbl[465])},
        {470, 0, 512, 30, 512, 235, 25088, static_cast<int32_t>(AeLog2Tbl[245] - AeLog2Tbl[10])},
        {470, 2550, 512, 30, 512, 1510, 606, -static_cast<int32_t>(AeLog2Tbl[2550] - AeLog2Tbl[1510])},
        {3000, 2500, 1024, 30, 1024, 2550, 1044, static_cast<int32_t>(AeLog2Tbl[2550] - AeLog2Tbl[2500])},
    };
    for (const auto &r : rows) {
        p_->u32CompTarget = r.target;
        p_->u32CurYx10 = r.cur;
        // Equal inner and outer thresholds make the band the same whether or not the engine counts
        // as stable.
        p_->u16ThdIn = p_->u16ThdOut = static_cast<uint16_t>(r.thd);
        p_->stSpeedCurve.u16NumPoints = 1;
        p_->stSpeedCurve.s32Value[0] = static_cast<int32_t>(r.ratio);
        EXPECT_EQ(r.delta, ops().pAE_CalSmoothExpo(p_)) << r.cur << "->" << r.target;
        EXPECT_EQ(r.speed, p_->u32SpeedRatio) << r.cur;
        EXPECT_EQ(r.pred, p_->u32PredY) << r.cur;
        EXPECT_EQ(r.energy_ratio, p_->u32DeltaEnergyRatio) << r.cur;
    }
}

// A target BV above the exposure table is cut to its first row.
TEST_F(AeEngine, TargetBvCutToTheTable) {
    // Static because the slot is a plain function pointer: only a lambda without captures converts
    // to one, and it can still reach a static variable.
    static int32_t seen_bv;
    ops().pAE_CalIntpApex = [](AeInstance *, int32_t bv, uint64_t, AeTblIdx *, AeApexExpo *next) -> int32_t {
        seen_bv = bv;
        *next = AeApexExpo{0, 0, 0, 0, bv};
        return 0;
    };
    // Rows run from the highest BV to the lowest, 16384 to one BV. The current BV starts 100 units
    // inside an end, so the correction for Y 2,000, and later for Y 10, would run past the table
    // if it were not cut.
    p_->stApexTbl.u16Rows = 2;
    p_->stApexTbl.astRow[0].s32BV = 5 * 16384;
    p_->stApexTbl.astRow[1].s32BV = -2 * 16384;
    p_->stCur.s32BV = 5 * 16384 - 100;
    p_->u32CompTarget = 470;
    p_->u32CurYx10 = 2000;  // too bright: the BV must rise
    AeApexExpo next{};
    ASSERT_EQ(0, ops().pAE_CalPvExpo(p_, &p_->stCur, &next));
    EXPECT_EQ(5 * 16384, seen_bv);
    p_->u32CurYx10 = 10;
    p_->stCur.s32BV = -2 * 16384 + 100;
    ASSERT_EQ(0, ops().pAE_CalPvExpo(p_, &p_->stCur, &next));
    EXPECT_EQ(-2 * 16384, seen_bv);
}

TEST_F(AeEngine, StrategyWeightOrOffsetsZeroPinTheBaseTarget) {
    Frame f(32, 32, 47);
    // Moves the pixels out of bin 23, where the constructor put them, and keeps the total at
    // 33,909. Bin 120 then holds about 11.5 % of them.
    f.hist[23] = 0;
    f.hist[10] = 30000;
    f.hist[120] = 3909;  // a bright part the bright-tone strategy reacts to
    // Run first so that the engine has taken in this histogram; the direct calls to
    // pAE_GetSceneTarget below work from it.
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
    AeStrategy &s = p_->stStgy;
    s.u32Type = AE_STRATEGY_BRIGHTTONE;
    s.stBtPcent.u16NumPoints = 1;
    s.stBtPcent.s32Value[0] = 50;
    s.stBtTarget.u16NumPoints = 1;
    s.stBtTarget.s32Value[0] = 1600;
    s.stUpperOffset.u16NumPoints = s.stLowerOffset.u16NumPoints = 1;
    s.stUpperOffset.s32Value[0] = s.stLowerOffset.s32Value[0] = 300;
    p_->u32BaseTarget = 470;
    p_->u32CurYx10 = 470;
    s.u32Weight = 1024;
    const uint32_t moved = ops().pAE_GetSceneTarget(p_);
    EXPECT_LT(moved, 470u);
    // The offset limits the pull: 470 - 300 = 170 is the lowest target the strategy may reach.
    EXPECT_GE(moved, 170u);
    s.u32Weight = 0;
    EXPECT_EQ(470u, ops().pAE_GetSceneTarget(p_));
    s.u32Weight = 1024;
    s.stUpperOffset.s32Value[0] = s.stLowerOffset.s32Value[0] = 0;
    EXPECT_EQ(470u, ops().pAE_GetSceneTarget(p_));
    // The offsets are still 0 here, so the dark-tone branch is pinned in the same way.
    s.u32Type = AE_STRATEGY_DARKTONE;
    EXPECT_EQ(470u, ops().pAE_GetSceneTarget(p_));
}

// The stabiliser compares the grid's own cells: on 16 x 16 a quarter is 64.
TEST_F(AeEngine, StabiliserOnTheGridInUse) {
    const struct {
        uint32_t side, changed;
        bool flagged;
    } rows[] = {{16, 64, false}, {16, 65, true}, {32, 256, false}, {32, 257, true}, {8, 17, true}};
    for (const auto &r : rows) {
        Frame f(r.side, r.side, 47);
        // Snapshot and check read the frame through pIn, so calling them without DoAe means
        // setting it by hand.
        p_->pIn = &f.in;
        p_->stStab.u16YThd = 2;
        p_->stStab.u16Percent = 25;
        AE_StabilizerSnapshot(p_);
        // Going from 47 to 60 is well over the threshold of 2. The share must be exceeded, not
        // just reached: 25 % of 256 cells is 64, so 64 changed cells pass and 65 raise the flag.
        for (uint32_t c = 0; c < r.changed; ++c) f.stats[c * 4 + 3] = 60;
        AE_StabilizerCheck(p_);
        EXPECT_EQ(r.changed, p_->stStab.u32ChangedCount) << r.side;
        EXPECT_EQ(r.flagged ? 1u : 0u, p_->stStab.u32Changed) << r.side << " " << r.changed;
    }
    // A grid of another size than the snapshot's is a changed scene.
    Frame other(20, 20, 47);
    p_->pIn = &other.in;
    AE_StabilizerCheck(p_);
    EXPECT_EQ(1u, p_->stStab.u32Changed);
    // The local frame is destroyed before TearDown runs, so the instance must not keep pointing at
    // it.
    p_->pIn = nullptr;
}

TEST_F(AeEngine, EvCompensationScalesTheTarget) {
    // One step of 1 lands on the curve point at 16384, which is +1 EV, and its value of 135 is a
    // percentage of the target.
    p_->s32EvCompValue = 1;
    p_->u32EvCompStep = 1;
    p_->stEvCompCurve.u16NumPoints = 3;
    const int32_t pos[3] = {-16384, 0, 16384}, val[3] = {50, 100, 135};
    for (int i = 0; i < 3; ++i) {
        p_->stEvCompCurve.s32Position[i] = pos[i];
        p_->stEvCompCurve.s32Value[i] = val[i];
    }
    Frame f(32, 32, 47);
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
    ASSERT_EQ(0, DoAe(p_, &f.in, &out_));
    // 470 x 135 / 100 is 634.5, and adding 50 before the division rounds it up to 635. The second
    // DoAe is the one checked, since the first frame only hands back the exposure in force.
    EXPECT_EQ((470u * 135 + 50) / 100, out_.u32TargetYx10);
}

}  // namespace
