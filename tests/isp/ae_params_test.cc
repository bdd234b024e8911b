// AE parameter interface, the pending set, the split methods, the IQ items
// and the flicker detection sequence, on an engine driven by hand-made
// frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ae.h"
#include "ae_internal.h"
#include "sigma3a_iq.h"

namespace {

struct Frame {
    std::vector<uint8_t> stats = std::vector<uint8_t>(AE_GRID_MAX * AE_GRID_MAX * 4, 47);
    uint16_t hist[AE_HIST_BINS] = {};
    uint32_t priv[2] = {1, 0};
    AeFrameInput in{};
    Frame() {
        hist[23] = 33909;
        in.pu16Hist0 = hist;
        in.u32GridCols = in.u32GridRows = AE_GRID_MAX;
        in.pu8Stats = stats.data();
        in.u16FNx10 = 20;
        in.u32Shutter = 10000;
        in.u32SensorGain = in.u32IspGain = 1024;
        in.u32ShutterShort = 10000;
        in.u32SensorGainShort = in.u32IspGainShort = 1024;
        in.pu32Private = priv;
        in.u32FrameRate = 25;
    }
    // Row i of the grid at level y.
    void row(uint32_t i, uint8_t y) {
        for (uint32_t c = 0; c < AE_GRID_MAX; ++c) stats[(i * AE_GRID_MAX + c) * 4 + 3] = y;
    }
};

AeSensorLimits sensor() {
    AeSensorLimits l{};
    l.u16MinShutter = 100;
    l.u16MinSensorGain = 1024;
    l.u32MaxShutter = 40000;
    l.u32MaxSensorGain = 32768;
    l.u32ShutterStep = 1000;
    l.u32MaxIspGain = 16384;
    l.u16MinShutterShort = 100;
    l.u16MinSensorGainShort = 1024;
    l.u32MaxShutterShort = 20000;
    l.u32MaxSensorGainShort = 32768;
    l.u32ShutterStepShort = 1000;
    l.u32FNx10 = 20;
    l.u32FrameRate = 25;
    return l;
}

class AeParams : public ::testing::Test {
protected:
    void SetUp() override { create(nullptr); }
    void TearDown() override { AE_DestroyInstance(p_); }
    void create(const void *iq) {
        if (p_) AE_DestroyInstance(p_);
        limits_ = sensor();
        p_ = AE_CreateInstance(iq, &limits_, &f_.in, &out_);
        ASSERT_NE(nullptr, p_);
    }
    AeOpsTable &ops() { return *AE_GetOpsTable(p_); }
    int32_t frame() { return DoAe(p_, &f_.in, &out_); }
    Frame f_;
    AeSensorLimits limits_{};
    AeOutput out_{};
    AeInstance *p_ = nullptr;
};

// Setters write the pending set: getters show the new values at once, the
// working values change together at the next frame.
TEST_F(AeParams, PendingSettersApplyTogetherAtTheNextFrame) {
    ASSERT_EQ(0, frame());
    ASSERT_EQ(0, ops().pAE_SetEVComp(p_, 1, 1));
    ASSERT_EQ(0, ops().pAE_SetConvergeThd(p_, 10, 20));
    ASSERT_EQ(0, ops().pAE_SetExpMode(p_, AE_MODE_MANUAL));
    int32_t v;
    uint32_t step, mode, in, out;
    ASSERT_EQ(0, ops().pAE_GetEVComp(p_, &v, &step));
    EXPECT_EQ(1, v);
    ASSERT_EQ(0, ops().pAE_GetExpMode(p_, &mode));
    EXPECT_EQ(AE_MODE_MANUAL, mode);
    // The working set is untouched until the frame starts.
    EXPECT_EQ(0, p_->s32EvCompValue);
    EXPECT_EQ(AE_MODE_AUTO, p_->u32ExpMode);
    ASSERT_EQ(0, ops().pAE_GetConvergeThd(p_, &in, &out));
    EXPECT_EQ(30u, in);
    ASSERT_EQ(0, frame());
    EXPECT_EQ(1, p_->s32EvCompValue);
    EXPECT_EQ(AE_MODE_MANUAL, p_->u32ExpMode);
    ASSERT_EQ(0, ops().pAE_GetConvergeThd(p_, &in, &out));
    EXPECT_EQ(10u, in);
    EXPECT_EQ(20u, out);
    EXPECT_EQ(0u, p_->stPend.u32Flag);
    // Applying forces a new exposure: the output asks for a change.
    EXPECT_EQ(1u, out_.u32Change);
}

TEST_F(AeParams, SettersNormaliseAndRefuse) {
    int32_t v;
    uint32_t a, b;
    ASSERT_EQ(0, ops().pAE_SetConvergeThd(p_, 0, 300));
    uint32_t pin, pout;
    ASSERT_EQ(0, frame());
    ASSERT_EQ(0, ops().pAE_GetConvergeThd(p_, &pin, &pout));
    EXPECT_EQ(1u, pin);
    EXPECT_EQ(255u, pout);
    ASSERT_EQ(0, ops().pAE_SetEVComp(p_, 3, 0));
    ASSERT_EQ(0, ops().pAE_GetEVComp(p_, &v, &a));
    EXPECT_EQ(1u, a);
    ASSERT_EQ(0, ops().pAE_SetEVComp(p_, 3, 50));
    ASSERT_EQ(0, ops().pAE_GetEVComp(p_, &v, &a));
    EXPECT_EQ(20u, a);
    ASSERT_EQ(0, ops().pAE_SetAEWinWgtType(p_, 7));
    ASSERT_EQ(0, ops().pAE_GetAEWinWgtType(p_, &a));
    EXPECT_EQ(2u, a);
    ASSERT_EQ(0, ops().pAE_SetFlickerMode(p_, 9));
    ASSERT_EQ(0, ops().pAE_GetFlickerMode(p_, &a));
    EXPECT_EQ(2u, a);
    AeFlickerExParam fx{7, 3, 200, {0, 0, 0}, 0, 5};
    ASSERT_EQ(0, ops().pAE_SetFlickerModeEX(p_, &fx));
    AeFlickerExParam got{};
    ASSERT_EQ(0, ops().pAE_GetFlickerModeEX(p_, &got));
    EXPECT_EQ(1u, got.u32AutoEnable);
    EXPECT_EQ(1u, got.u32OpType);
    EXPECT_EQ(100u, got.u8Sensitivity);
    EXPECT_EQ(1u, got.u32RefreshRate);
    EXPECT_EQ(0u, got.u32Mode);
    AeStabilizerParam st{5, 99, 300}, sg{};
    ASSERT_EQ(0, ops().pAE_SetStabilizerParam(p_, &st));
    ASSERT_EQ(0, ops().pAE_GetStabilizerParam(p_, &sg));
    EXPECT_EQ(1u, sg.u32Enable);
    EXPECT_EQ(20u, sg.u16YDiffThd);
    EXPECT_EQ(100u, sg.u16Percent);

    // Refusals: -1 and nothing changes.
    const uint32_t zx[4] = {0, 100, 200, 0}, y[4] = {100, 200, 300, 400}, big[4] = {100, 200, 2000, 400};
    const uint32_t x[4] = {0, 100, 200, 300};
    EXPECT_EQ(-1, ops().pAE_SetConvergeSpeed(p_, zx, y));
    EXPECT_EQ(-1, ops().pAE_SetConvergeSpeed(p_, x, big));
    ASSERT_EQ(0, ops().pAE_SetConvergeSpeed(p_, x, y));
    uint32_t gx[4], gy[4];
    ASSERT_EQ(0, ops().pAE_GetConvergeSpeed(p_, gx, gy));
    EXPECT_EQ(300u, gx[3]);
    EXPECT_EQ(400u, gy[3]);
    AeIntpLut lut{};
    EXPECT_EQ(-1, ops().pAE_SetTarget(p_, nullptr));
    EXPECT_EQ(-1, ops().pAE_SetTarget(p_, &lut));
    lut.u16NumPoints = 17;
    EXPECT_EQ(-1, ops().pAE_SetTarget(p_, &lut));
    EXPECT_EQ(-1, ops().pAE_SetAeHdrRatio(p_, &lut));
    lut.u16NumPoints = 1;
    lut.s32Value[0] = 500;
    EXPECT_EQ(0, ops().pAE_SetTarget(p_, &lut));
    AeStrategyParam s{};
    s.stUpperOffset.u16NumPoints = 1;
    EXPECT_EQ(-1, ops().pAE_SetAEStrategy(p_, &s));
    s.stLowerOffset.u16NumPoints = 17;
    EXPECT_EQ(-1, ops().pAE_SetAEStrategy(p_, &s));
    AeStrategyExParam sx{};
    sx.stBright.u16NumPoints = 1;
    EXPECT_EQ(-1, ops().pAE_SetAEStrategyEX(p_, &sx));
    uint8_t w[1024] = {};
    EXPECT_EQ(-1, ops().pAE_SetAEWinWgtTbl(p_, w, nullptr, w));
    EXPECT_EQ(-1, ops().pAE_SetNthWin(p_, 2, 1024, 1024, 0, 0, 32 | 32 << 16));
    // Reversed pairs.
    EXPECT_EQ(-1, ops().pAE_SetMinMaxShutterUS(p_, 20000, 1000));
    EXPECT_EQ(-1, ops().pAE_SetMinMaxAperture(p_, 16, 28));
    uint16_t mn;
    uint32_t mx;
    ASSERT_EQ(0, ops().pAE_GetMinMaxShutterUS(p_, &mn, &mx));
    EXPECT_EQ(100u, mn);
    EXPECT_EQ(40000u, mx);
    (void)b;
}

// Limit setters act at once and force an update; gains are held to 1x and
// to the sensor's maxima.
TEST_F(AeParams, LimitSettersActAtOnce) {
    ASSERT_EQ(0, frame());
    ASSERT_EQ(0, frame());
    ASSERT_EQ(0, ops().pAE_SetMaxGains(p_, 512, 65536));
    uint32_t isp, sens;
    ASSERT_EQ(0, ops().pAE_GetMaxGains(p_, &isp, &sens));
    EXPECT_EQ(1024u, isp);
    EXPECT_EQ(32768u, sens);
    EXPECT_EQ(1u, p_->u32ForceUpdate);
    ASSERT_EQ(0, ops().pAE_SetMinMaxShutterUS(p_, 200, 20000));
    EXPECT_EQ(20000u, p_->stLong.u32MaxShutter);
    ASSERT_EQ(0, frame());
    EXPECT_EQ(1u, out_.u32Change);
    EXPECT_LE(out_.u32Shutter, 20000u);
    EXPECT_EQ(1024u, out_.u32IspGain);
}

// A manual exposure outside the sensor is refused with -1 and the pending
// one stays; an accepted one reaches the output exactly.
TEST_F(AeParams, ManualExposure) {
    EXPECT_EQ(-1, ops().pAE_SetManualExpo(p_, 20, 1024, 1024, 50000));
    EXPECT_EQ(-1, ops().pAE_SetManualExpo(p_, 20, 512, 1024, 10000));
    EXPECT_EQ(-1, ops().pAE_SetManualExpoShort(p_, 20, 1024, 1024, 30000));
    uint16_t fn;
    uint32_t sg, dg, us;
    ASSERT_EQ(0, ops().pAE_GetManualExpo(p_, &fn, &sg, &dg, &us));
    EXPECT_EQ(10000u, us);
    ASSERT_EQ(0, ops().pAE_SetManualExpo(p_, 20, 4096, 2048, 12000));
    ASSERT_EQ(0, ops().pAE_SetExpMode(p_, AE_MODE_MANUAL));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, frame());
    ASSERT_EQ(0, ops().pAE_GetCurExpo(p_, &fn, &sg, &dg, &us));
    EXPECT_EQ(12000u, us);
    EXPECT_EQ(4096u, sg);
    EXPECT_EQ(2048u, dg);
    EXPECT_EQ(12000u, out_.u32Shutter);
    EXPECT_EQ(4096u, out_.u32SensorGain);
    EXPECT_EQ(2048u, out_.u32IspGain);
}

// The priority modes hold their component at the manual value (clamped to
// the table) and keep the BV the table gave.
TEST_F(AeParams, PrioritySplitsHoldTheirComponent) {
    AePlainExpTbl t{};
    t.u16NumPoints = 3;
    t.astPoint[0] = {20, 0, 100, 1024, 1024};
    t.astPoint[1] = {20, 0, 40000, 1024, 1024};
    t.astPoint[2] = {20, 0, 40000, 32768 * 4, 32768};
    ASSERT_EQ(0, ops().pAE_SetPlainExpTbl(p_, &t));
    const int32_t ev = 16384;
    AeApexExpo e{AE_ShutterToTV(10000), AE_GainToSV(2048), 0, AE_FNToApex(20), 0};
    e.s32BV = e.s32TV + e.s32AV - e.s32SSV;
    const int32_t bv = e.s32BV;
    // Time priority at 5 ms: one EV more TV, one EV more SV.
    p_->stManual.s32TV = AE_ShutterToTV(5000);
    AeApexExpo tv = e;
    ASSERT_EQ(0, ops().pAE_CalApexTV(p_, 0, 1, &tv, &p_->stLong));
    EXPECT_EQ(AE_ShutterToTV(5000), tv.s32TV);
    EXPECT_NEAR(e.s32SSV + ev, tv.s32SSV + tv.s32DSV, 2);
    EXPECT_NEAR(bv, tv.s32BV, 2);
    // A manual shutter beyond the table is cut to it and written back.
    p_->stManual.s32TV = AE_ShutterToTV(80000);
    tv = e;
    ASSERT_EQ(0, ops().pAE_CalApexTV(p_, 0, 1, &tv, &p_->stLong));
    EXPECT_EQ(AE_ShutterToTV(40000), p_->stManual.s32TV);
    // Sensitivity priority at 4x: TV takes the change.
    p_->stManual.s32SSV = AE_GainToSV(4096);
    p_->stManual.s32DSV = 0;
    AeApexExpo sv = e;
    ASSERT_EQ(0, ops().pAE_CalApexSV2(p_, 0, 1, &sv, &p_->stLong));
    EXPECT_EQ(AE_GainToSV(4096), sv.s32SSV);
    EXPECT_NEAR(e.s32TV + ev, sv.s32TV, 2);
    EXPECT_NEAR(bv, sv.s32BV, 2);
    // Aperture priority on a fixed lens: nothing to move, BV kept.
    p_->stManual.s32AV = AE_FNToApex(56);
    AeApexExpo av = e;
    ASSERT_EQ(0, ops().pAE_CalApexAV2(p_, 0, 1, &av, &p_->stLong));
    EXPECT_EQ(AE_FNToApex(20), av.s32AV);
    EXPECT_EQ(AE_FNToApex(20), p_->stManual.s32AV);
    EXPECT_EQ(bv, av.s32BV);
    // Automatic with one aperture: only BV is recomputed.
    AeApexExpo au = e;
    au.s32BV = 0;
    ASSERT_EQ(0, ops().pAE_CalApexAuto2(p_, 1, 0, &au, &p_->stLong));
    EXPECT_EQ(bv, au.s32BV);
}

// A window set between frames lays itself on the last frame's grid
// without reading that frame's input, which its caller has freed.
TEST_F(AeParams, WindowSetBetweenFramesKeepsTheLastGrid) {
    {
        auto in = std::make_unique<AeFrameInput>(f_.in);
        in->u32GridCols = in->u32GridRows = 16;
        ASSERT_EQ(0, DoAe(p_, in.get(), &out_));
    }
    ASSERT_EQ(0, ops().pAE_SetNthWin(p_, 0, 1024, 1024, 0, 0, (32u << 16) | 32u));
    EXPECT_EQ(16u, p_->astWin[0].u32GridCols);
    EXPECT_EQ(16u, p_->astWin[0].u32GridRows);
    EXPECT_EQ(16u, p_->astWin[0].u8Cols) << "one block per cell of the smaller grid";
}

// Flicker mode 0 starts detection: nine calls of delay, then the 60 Hz
// trial, then the 50 Hz one. Each trial's frame is the first whose frame
// information reports a shutter of that trial's period in force, however
// late the sensor applies it; the decision then sets mode 2 and the type
// and clears the detection-enable word. Without banding: 50 Hz.
TEST_F(AeParams, DetectionTakesEachTrialWhenItsShutterIsInForce) {
    AeFlicker &fl = p_->stFlicker;
    EXPECT_EQ(1u, fl.u32Mode);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, frame());
    EXPECT_EQ(0u, fl.u32DetectEnable);  // mode 1: nothing runs
    ASSERT_EQ(0, ops().pAE_SetFlickerMode(p_, 0));
    for (int call = 1; call <= 9; ++call) {
        ASSERT_EQ(0, frame());
        EXPECT_EQ(0u, fl.u32DetectEnable) << call;
    }
    ASSERT_EQ(0, frame());
    EXPECT_EQ(1u, fl.u32DetectEnable);
    EXPECT_EQ(1u, fl.u32Type) << "60 Hz tried first";
    ASSERT_EQ(1u, out_.u32Change);
    const uint32_t trial60 = out_.u32Shutter;
    EXPECT_EQ(0u, trial60 % 8333) << trial60;
    // Frames still made with the shutter before the trial: no step, and
    // the trial is asked for again after a few.
    bool again = false;
    for (int k = 0; k < 5; ++k) {
        ASSERT_EQ(0, frame());
        EXPECT_EQ(1u, fl.u32Type) << k;
        again |= out_.u32Change == 1 && out_.u32Shutter == trial60;
    }
    EXPECT_TRUE(again);
    // The trial's shutter in force: the 50 Hz trial follows.
    f_.in.u32Shutter = trial60;
    ASSERT_EQ(0, frame());
    EXPECT_EQ(0u, fl.u32Type) << "then 50 Hz";
    EXPECT_EQ(1u, fl.u32DetectEnable);
    const uint32_t trial50 = out_.u32Shutter;
    EXPECT_EQ(0u, trial50 % 10000) << trial50;
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(0, frame());
        EXPECT_EQ(1u, fl.u32DetectEnable) << k;
    }
    f_.in.u32Shutter = trial50;
    ASSERT_EQ(0, frame());
    EXPECT_EQ(0u, fl.u32DetectEnable);
    EXPECT_EQ(2u, fl.u32Mode);
    EXPECT_EQ(0u, fl.u32Type);
    uint32_t m, t;
    ASSERT_EQ(0, ops().pAE_GetFlickerMode(p_, &m));
    ASSERT_EQ(0, ops().pAE_GetFlicker(p_, &t));
    EXPECT_EQ(2u, m);
    EXPECT_EQ(0u, t);
}

// The score sums, per band period, the row differences of two frames with
// alternating signs: a uniform change scores 0, rolling bands do not.
TEST_F(AeParams, BandingScore) {
    p_->pIn = &f_.in;
    EXPECT_EQ(0u, AE_FlickerScore(p_));  // no previous frame
    for (uint32_t i = 0; i < 32; ++i) f_.row(i, 60);
    EXPECT_EQ(0u, AE_FlickerScore(p_));
    for (uint32_t i = 0; i < 32; ++i) f_.row(i, i % 4 < 2 ? 70 : 50);
    EXPECT_GT(AE_FlickerScore(p_), 1000u);
    // The row arrays are bounded: a grid taller than 32 rows reads 32.
    f_.in.u32GridRows = 200;
    EXPECT_EQ(0u, AE_FlickerScore(p_));
}

// Run-time monitor and switch: seven periods in a row scoring at or below
// the sensitivity switch the assumed frequency, and only then.
TEST_F(AeParams, AutoSwitchAfterSevenPeriods) {
    AeFlickerExParam fx{1, 0, 25, {0, 0, 0}, 10, 0};
    ASSERT_EQ(0, ops().pAE_SetFlickerModeEX(p_, &fx));
    int switched_at = -1;
    for (int n = 0; n < 200 && switched_at < 0; ++n) {
        // Strong bands rolling by half a period each frame.
        for (uint32_t i = 0; i < 32; ++i) f_.row(i, ((i + 2 * (n % 2)) % 4) < 2 ? 80 : 20);
        ASSERT_EQ(0, frame());
        p_->u8Stable = 1;
        if (p_->stFlicker.u32Mode5060 == 1) switched_at = n;
    }
    ASSERT_GT(switched_at, 0);
    // Wait (3 frames) then seven periods of ten.
    EXPECT_NEAR(3 + 7 * 10, switched_at, 3);
    EXPECT_EQ(0u, p_->stFlicker.u32Type);
    EXPECT_EQ(100u, p_->stFlicker.u32ScoreWord);
    AeFlickerExParam got{};
    ASSERT_EQ(0, ops().pAE_GetFlickerModeEX(p_, &got));
    EXPECT_EQ(1u, got.u32Mode);
}

class AeIq : public AeParams {
protected:
    void SetUp() override {}
    // Builds an IQ store from iqgen's output for a profile and variant.
    bool load(const std::string &profile, const std::string &variant = "") {
        const std::string path = ::testing::TempDir() + "ae_iq_" + profile + variant + ".bin";
        std::string cmd = std::string(IQGEN_PATH) + " --profile " + profile + " -o " + path;
        if (!variant.empty()) cmd += " --variant " + variant;
        if (std::system(cmd.c_str()) != 0) return false;
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) return false;
        std::vector<uint8_t> b(SIGMA3A_IQ_FILE_MAX);
        const size_t n = std::fread(b.data(), 1, b.size(), f);
        std::fclose(f);
        std::remove(path.c_str());
        return Sigma3A_ParseIqData(&store_, b.data(), n) == 0;
    }
    void TearDown() override {
        AeParams::TearDown();
        p_ = nullptr;
        Sigma3A_ReleaseIqData(&store_);
    }
    DbgItemsStore *store_ = nullptr;
};

TEST_F(AeIq, CreationTakesTheItems) {
    ASSERT_TRUE(load("backlight"));
    create(store_);
    uint32_t in, out;
    ASSERT_EQ(0, ops().pAE_GetConvergeThd(p_, &in, &out));
    EXPECT_EQ(30u, in);
    EXPECT_EQ(60u, out);
    AeStrategyParam s{};
    ASSERT_EQ(0, ops().pAE_GetAEStrategy(p_, &s));
    EXPECT_EQ(50u, s.u32Weight);
    ASSERT_EQ(2u, s.stUpperOffset.u16NumPoints);
    EXPECT_EQ(120, s.stUpperOffset.s32Value[1]);
    EXPECT_EQ(1000, s.stUpperOffset.s32Position[1]);
    // The file's table (6 points, F1.8) is in force.
    EXPECT_EQ(6u, ops().pAE_GetApexTblSize(p_));
    uint32_t mode;
    ASSERT_EQ(0, ops().pAE_GetFlickerMode(p_, &mode));
    EXPECT_EQ(1u, mode);
    // Getters start from the values in force.
    uint32_t x[4], y[4];
    ASSERT_EQ(0, ops().pAE_GetConvergeSpeed(p_, x, y));
    EXPECT_EQ(30u, y[0]);
    EXPECT_EQ(2550u, x[3]);
}

// Hostile items behind a valid sum: refused, the defaults stay.
TEST_F(AeIq, HostileItemsKeepTheDefaults) {
    for (const char *v : {"plain40", "gain0", "fno0", "curve200"}) {
        ASSERT_TRUE(load("default", v)) << v;
        create(store_);
        EXPECT_GE(ops().pAE_GetApexTblSize(p_), 1u) << v;
        AeIntpLut t{};
        ASSERT_EQ(0, ops().pAE_GetTarget(p_, &t));
        EXPECT_GE(t.u16NumPoints, 1u) << v;
        EXPECT_LE(t.u16NumPoints, 16u) << v;
        Sigma3A_ReleaseIqData(&store_);
    }
}

// Curves from the smallest to the largest 32-bit value over the whole
// range of positions are read without overflow, frame after frame.
TEST_F(AeIq, CurvesAtTheEndsOfTheRangeRunWithoutOverflow) {
    ASSERT_TRUE(load("default", "extremes"));
    create(store_);
    for (uint8_t y : {2, 47, 200, 255}) {
        std::fill(f_.stats.begin(), f_.stats.end(), y);
        for (int n = 0; n < 4; ++n) ASSERT_EQ(0, frame()) << int{y};
        EXPECT_LE(out_.u32Shutter, limits_.u32MaxShutter);
    }
}

// A table beyond the real sensor (30 ms shutter on a 20 ms sensor) is
// refused at creation; the default table spanning the sensor runs.
TEST_F(AeIq, TableBeyondTheSensorFallsBackToTheDefault) {
    ASSERT_TRUE(load("flicker"));
    f_ = Frame();
    limits_ = sensor();
    limits_.u32MaxShutter = 20000;
    p_ = AE_CreateInstance(store_, &limits_, &f_.in, &out_);
    ASSERT_NE(nullptr, p_);
    AePlainExpTbl t{};
    ASSERT_EQ(0, ops().pAE_GetPlainExpTbl(p_, &t));
    EXPECT_EQ(3u, t.u16NumPoints);
    EXPECT_EQ(20000u, t.astPoint[1].u32Shutter);
}

}  // namespace

namespace {

// Design mode (debug bit 9): the exposure goes manual and its shutter grows
// by 1 ms a scoring period; an interruption restores mode and exposure.
TEST_F(AeParams, DesignModeSweepsAndRestores) {
    AeFlickerExParam fx{1, 1, 25, {0, 0, 0}, 10, 0};
    ASSERT_EQ(0, ops().pAE_SetFlickerModeEX(p_, &fx));
    ASSERT_EQ(0, ops().pAE_SetManualExpo(p_, 20, 1024, 1024, 5000));
    ASSERT_EQ(0, frame());
    f_.priv[1] = 1u << 9;
    uint32_t mode = 0;
    for (int n = 0; n < 40; ++n) {
        ASSERT_EQ(0, frame());
        p_->u8Stable = 1;
    }
    ASSERT_EQ(0, ops().pAE_GetExpMode(p_, &mode));
    EXPECT_EQ(AE_MODE_MANUAL, mode);
    uint16_t fn;
    uint32_t sg, dg, us;
    ASSERT_EQ(0, ops().pAE_GetManualExpo(p_, &fn, &sg, &dg, &us));
    EXPECT_GE(us, 7000u);
    EXPECT_LE(us, 9000u);
    p_->stFlicker.u8Run = 0;
    ASSERT_EQ(0, frame());
    ASSERT_EQ(0, ops().pAE_GetExpMode(p_, &mode));
    EXPECT_EQ(AE_MODE_AUTO, mode);
    ASSERT_EQ(0, ops().pAE_GetManualExpo(p_, &fn, &sg, &dg, &us));
    EXPECT_EQ(5000u, us);
}

}  // namespace
