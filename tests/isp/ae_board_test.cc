// The AE engine against the host board's sensor: the board's statistics
// give back the scene's BV through the engine's APEX arithmetic (open
// loop), and DoAe drives a grey scene from far too dark or too bright into
// the target band through the board's exposure latency (closed loop).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ae.h"
#include "ae_internal.h"
#include "ae_test_slots.h"
#include "board/board_simdev.h"
#include "isp_api.h"
#include "isp_board_frame.h"
#include "test_board.h"

namespace {

using isp_board::BoardFrame;

AeSensorLimits board_limits() {
    AeSensorLimits l{};
    EXPECT_TRUE(isp_board::board_limits(l));
    return l;
}

int send_exposure(uint32_t change, uint32_t shutter, uint32_t sensor, uint32_t isp) {
    uint32_t r[14] = {56, change, shutter, sensor, isp, shutter, sensor, isp};
    IspApiHeader h = {20, sizeof r, 0x2E06, 0, 0};
    return MI_ISP_DispatchApiSet(&h, r);
}

class AeBoard : public ::testing::Test {
protected:
    void SetUp() override {
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    }
    void TearDown() override {
        if (p_) AE_DestroyInstance(p_);
        board_simdev_reset();
    }
    void create() {
        ASSERT_EQ(0, board_simdev_isp_frame(0));
        ASSERT_TRUE(first_.fetch());
        limits_ = board_limits();
        p_ = AE_CreateInstance(nullptr, &limits_, &first_.in, &out_);
        ASSERT_NE(nullptr, p_);
        ae_test::install_slots(p_);
    }
    kova_test::TempBoardRoot root_;
    BoardFrame first_;
    AeSensorLimits limits_{};
    AeOutput out_{};
    AeInstance *p_ = nullptr;
};

TEST_F(AeBoard, SceneControlsRefuseWhatTheyCannotRead) {
    EXPECT_EQ(-1, board_simdev_isp_scene("sky:5"));
    EXPECT_EQ(-1, board_simdev_isp_scene("grey:"));
    EXPECT_EQ(-1, board_simdev_isp_scene("grey:5x"));
    EXPECT_EQ(-1, board_simdev_isp_scene("grey:99"));
    EXPECT_EQ(-1, board_simdev_isp_latency(4));
    EXPECT_EQ(0, board_simdev_isp_scene("grey:-1.5"));
    EXPECT_EQ(0, board_simdev_isp_scene("bars"));
    EXPECT_EQ(0, board_simdev_isp_latency(3));
    // The environment names the scene a fresh board starts with.
    ASSERT_EQ(0, setenv("KOVA_SIMDEV_SCENE", "grey:6", 1));
    board_simdev_reset();
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    ASSERT_EQ(0, unsetenv("KOVA_SIMDEV_SCENE"));
    ASSERT_EQ(0, send_exposure(1, 3906, 1024, 1024));
    ASSERT_EQ(0, board_simdev_isp_frame(0));
    BoardFrame f;
    ASSERT_TRUE(f.fetch());
    EXPECT_EQ(940u, f.mean_y());
    // NULL goes back to the environment: now the default drawn scene.
    ASSERT_EQ(0, board_simdev_isp_scene(nullptr));
    ASSERT_EQ(0, board_simdev_isp_frame(0));
    ASSERT_TRUE(f.fetch());
    EXPECT_NE(940u, f.mean_y());
}

// The sensor's line time (ns) is its shutter step; mains flicker bands
// the rows unless the shutter is whole flicker periods.
TEST_F(AeBoard, SensorTimingAndFlicker) {
    EXPECT_EQ(-1, board_simdev_isp_sensor(24, 0, 0));
    EXPECT_EQ(-1, board_simdev_isp_sensor(25, 55, 0.2));
    EXPECT_EQ(-1, board_simdev_isp_sensor(25, 50, 1.5));
    const struct {
        uint32_t fps, line_ns, max_shutter;
    } modes[] = {{25, 35556, 40000}, {30, 29630, 33333}};
    for (const auto &m : modes) {
        ASSERT_EQ(0, board_simdev_isp_sensor(m.fps, 0, 0));
        const AeSensorLimits l = board_limits();
        EXPECT_EQ(m.line_ns, l.u32ShutterStep);
        EXPECT_EQ(m.max_shutter, l.u32MaxShutter);
        EXPECT_EQ(m.fps, l.u32FrameRate);
    }
    ASSERT_EQ(0, board_simdev_isp_scene("grey:3"));
    const struct {
        uint32_t fps, mains, shutter;
        bool banded;
    } rows[] = {{25, 50, 20000, false}, {25, 60, 16666, false}, {25, 60, 20000, true},
                {30, 50, 15000, true},  {25, 0, 15000, false}};
    for (const auto &r : rows) {
        ASSERT_EQ(0, board_simdev_isp_sensor(r.fps, r.mains, 0.3));
        ASSERT_EQ(0, send_exposure(1, r.shutter, 1024, 1024));
        ASSERT_EQ(0, board_simdev_isp_frame(0));
        const double b = board_simdev_isp_banding();
        if (r.banded)
            EXPECT_GT(b, 0.05) << r.mains << " Hz, " << r.shutter << " us";
        else
            EXPECT_LT(b, 0.001) << r.mains << " Hz, " << r.shutter << " us";
        // Rows of the statistics follow the light.
        BoardFrame f;
        ASSERT_TRUE(f.fetch());
        uint32_t lo = 255, hi = 0;
        for (uint32_t row = 0; row < 32; ++row) {
            uint32_t s = 0;
            for (uint32_t c = 0; c < 32; ++c) s += f.stats[8 + (row * 32 + c) * 4 + 3];
            lo = std::min(lo, s / 32);
            hi = std::max(hi, s / 32);
        }
        EXPECT_EQ(r.banded, hi - lo >= 2) << r.mains << " Hz, " << r.shutter << " us";
    }
}

// An 18 % grey at BV 5 reads Y 47 under an exposure of APEX BV 5 (SV 5:
// 1x; AV 2: F2.0; TV 8: 3,906 us), and the histogram counts 33,909 pixels.
TEST_F(AeBoard, GreyCardReadsFortySevenWhereApexSaysSo) {
    ASSERT_EQ(0, board_simdev_isp_scene("grey:5"));
    ASSERT_EQ(0, send_exposure(1, 3906, 1024, 1024));
    ASSERT_EQ(0, board_simdev_isp_frame(0));
    BoardFrame f;
    ASSERT_TRUE(f.fetch());
    EXPECT_EQ(32u, f.in.u32GridCols);
    EXPECT_EQ(32u, f.in.u32GridRows);
    EXPECT_EQ(3906u, f.in.u32Shutter);
    EXPECT_EQ(470u, f.mean_y());
    uint32_t total = 0;
    for (uint16_t b : f.hist) total += b;
    EXPECT_EQ(33909u, total);
    EXPECT_EQ(33909u, f.hist[47 >> 1]);
    // Twice the light, twice the Y; far above, clipped at 255.
    ASSERT_EQ(0, board_simdev_isp_scene("grey:6"));
    ASSERT_EQ(0, board_simdev_isp_frame(0));
    ASSERT_TRUE(f.fetch());
    EXPECT_EQ(940u, f.mean_y());
    ASSERT_EQ(0, board_simdev_isp_scene("grey:12"));
    ASSERT_EQ(0, board_simdev_isp_frame(0));
    ASSERT_TRUE(f.fetch());
    EXPECT_EQ(2550u, f.mean_y());
    EXPECT_EQ(33909u, f.hist[127]);
}

// The exposure sent during frame n makes frame n + 1 + latency, and the
// frame information names the exposure that made each frame.
TEST_F(AeBoard, ExposureLatency) {
    ASSERT_EQ(0, board_simdev_isp_scene("grey:5"));
    for (uint32_t lat = 0; lat <= 3; ++lat) {
        ASSERT_EQ(0, board_simdev_isp_latency(lat));
        ASSERT_EQ(0, send_exposure(1, 1000, 1024, 1024));
        for (int i = 0; i < 5; ++i) ASSERT_EQ(0, board_simdev_isp_frame(0));
        ASSERT_EQ(0, send_exposure(1, 2000 + lat, 1024, 1024));
        BoardFrame f;
        for (uint32_t k = 1; k <= 4; ++k) {
            ASSERT_EQ(0, board_simdev_isp_frame(0));
            ASSERT_TRUE(f.fetch());
            const bool applied = k >= 1 + lat;
            EXPECT_EQ(applied ? 2000 + lat : 1000u, f.in.u32Shutter) << "latency " << lat << " frame " << k;
            // Y follows the exposure in force: 470 x shutter / 3,906.
            EXPECT_NEAR(470.0 * f.in.u32Shutter / 3906, f.mean_y(), 10.0);
        }
    }
}

// The engine's BV of the exposure in force and the measured Y is the
// scene's BV within 1/16 EV wherever Y is 20 to 200.
TEST_F(AeBoard, OpenLoopBvMatchesTheScene) {
    create();
    const double scenes[] = {-1.0, 3.3, 5.0, 8.7};
    const struct {
        uint32_t shutter, sensor, isp;
    } expos[] = {{100, 1024, 1024},   {250, 1024, 1024},   {700, 1024, 1024},    {1000, 2048, 1024},
                 {2500, 1024, 1024},  {4000, 1536, 1024},  {8000, 1024, 2048},   {12000, 1024, 1024},
                 {20000, 4096, 1024}, {40000, 1024, 1024}, {40000, 16384, 1024}, {40000, 16384, 4096}};
    int checked = 0;
    for (double bv : scenes) {
        char s[32];
        std::snprintf(s, sizeof s, "grey:%.2f", bv);
        ASSERT_EQ(0, board_simdev_isp_scene(s));
        for (const auto &e : expos) {
            ASSERT_EQ(0, send_exposure(1, e.shutter, e.sensor, e.isp));
            ASSERT_EQ(0, board_simdev_isp_frame(0));
            BoardFrame f;
            ASSERT_TRUE(f.fetch());
            const uint32_t y = f.mean_y();
            if (y < 200 || y > 2000) continue;
            const uint32_t total = static_cast<uint32_t>(uint64_t{e.sensor} * e.isp / 1024);
            const int32_t tv = AE_ShutterToTV(f.in.u32Shutter), ssv = AE_GainToSV(e.sensor);
            const int32_t dsv = AE_GainToSV(total) - ssv, av = AE_FNToApex(f.in.u16FNx10);
            const int32_t got = AE_GetOpsTable(p_)->pAE_GetBV(p_, tv, ssv, dsv, av, 0, y);
            EXPECT_NEAR(bv * 16384, got, 1024) << "scene " << bv << " shutter " << e.shutter << " gain " << total
                                               << " Y " << y;
            ++checked;
        }
    }
    EXPECT_GE(checked, 12);
}

struct LoopResult {
    int entered = -1;     // first frame in the band
    bool stayed = true;   // in the band from then on
    int crossings = 0;    // the band overshot from one side to the other
    double overshoot_ev = 0;
    std::string trace;
};

// Closed loop: DoAe on every board frame, its result sent when it asks for
// a change. The band is the engine's: target 470 +- 30, widened by 30 in
// scenes of BV 9 and above.
LoopResult run_loop(AeInstance *p, AeOutput &out, int frames, int64_t thr) {
    LoopResult r;
    int side = 0;
    std::ostringstream tr;
    for (int n = 0; n < frames; ++n) {
        EXPECT_EQ(0, board_simdev_isp_frame(0));
        BoardFrame f;
        EXPECT_TRUE(f.fetch());
        const int64_t y = f.mean_y(), t = 470;
        tr << n << ":" << y << "/" << f.in.u32Shutter << "/" << out.u32Change << (n % 10 == 9 ? "\n" : " ");
        const bool in_band = y >= t - thr && y <= t + thr;
        if (in_band && r.entered < 0) r.entered = n;
        if (!in_band && r.entered >= 0) r.stayed = false;
        if (!in_band) {
            const int s = y > t ? 1 : -1;
            if (side != 0 && s != side) {
                ++r.crossings;
                r.overshoot_ev = std::max(r.overshoot_ev, std::fabs(std::log2(std::max<double>(y, 1) / t)));
            }
            side = s;
        }
        f.in.u32PrevYx10 = out.u32CurYx10;
        EXPECT_EQ(0, DoAe(p, &f.in, &out));
        if (out.u32Change) {
            EXPECT_EQ(0, send_exposure(1, out.u32Shutter, out.u32SensorGain, out.u32IspGain));
        }
    }
    r.trace = tr.str();
    return r;
}

TEST_F(AeBoard, ClosedLoopConvergesFromSixEvOff) {
    // At the start exposure (10 ms, 1x, F2.0) an 18 % grey at BV 3.644 is
    // on target: 6 EV less is far too dark, 6 EV more clips.
    const double on_target = std::log2(100.0) + 2 - 5;
    for (double off : {-6.0, 6.0}) {
        for (uint32_t lat = 0; lat <= 3; ++lat) {
            board_simdev_reset();
            ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
            char s[32];
            std::snprintf(s, sizeof s, "grey:%.4f", on_target + off);
            ASSERT_EQ(0, board_simdev_isp_scene(s));
            ASSERT_EQ(0, board_simdev_isp_latency(lat));
            if (p_) AE_DestroyInstance(p_);
            p_ = nullptr;
            create();
            // Slow in the dark, where a step of Y is many EV, faster when bright.
            const int32_t sy[4] = {0, 200, 470, 2550}, sr[4] = {30, 120, 200, 300};
            ae_test::tune(p_, sy, sr);
            const LoopResult r = run_loop(p_, out_, 100, on_target + off >= 9 ? 60 : 30);
            std::printf("off %+.0f EV, latency %u: in the band at frame %d, stayed %d, crossings %d, overshoot %.2f EV\n",
                        off, lat, r.entered, r.stayed ? 1 : 0, r.crossings, r.overshoot_ev);
            if (lat <= 2) {
                EXPECT_GE(r.entered, 0) << r.trace;
                EXPECT_LE(r.entered, 60) << r.trace;
                EXPECT_TRUE(r.stayed) << r.trace;
                EXPECT_LE(r.crossings, 2) << r.trace;
                EXPECT_EQ(0u, out_.u32Change) << r.trace;
            }
        }
    }
}

// Mains frequency detection on the drawn scene: 50 and 60 Hz mains at 25
// and 30 fps (bands that roll and bands that stand still), whatever frame
// the sensor applies an exposure at, are told apart, and the exposure then
// leaves no bands.
TEST_F(AeBoard, MainsFrequencyDetectedAtEverySensorLatency) {
    for (uint32_t fps : {25u, 30u})
        for (uint32_t mains : {50u, 60u})
            for (uint32_t lat = 0; lat <= 3; ++lat) {
                board_simdev_reset();
                ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
                ASSERT_EQ(0, board_simdev_isp_scene("bars"));
                ASSERT_EQ(0, board_simdev_isp_sensor(fps, mains, 0.3));
                ASSERT_EQ(0, board_simdev_isp_latency(lat));
                if (p_) AE_DestroyInstance(p_);
                // The engine on its own methods (de-banding included).
                ASSERT_EQ(0, board_simdev_isp_frame(0));
                ASSERT_TRUE(first_.fetch());
                limits_ = board_limits();
                p_ = AE_CreateInstance(nullptr, &limits_, &first_.in, &out_);
                ASSERT_NE(nullptr, p_);
                ASSERT_EQ(0, AE_GetOpsTable(p_)->pAE_SetFlickerMode(p_, 0));
                const LoopResult r = run_loop(p_, out_, 48, 30);
                uint32_t type = 9, mode = 9;
                ASSERT_EQ(0, AE_GetOpsTable(p_)->pAE_GetFlicker(p_, &type));
                ASSERT_EQ(0, AE_GetOpsTable(p_)->pAE_GetFlickerMode(p_, &mode));
                const std::string what = std::to_string(mains) + " Hz at " + std::to_string(fps) + " fps, latency " +
                                         std::to_string(lat);
                EXPECT_EQ(2u, mode) << what << "\n" << r.trace;
                EXPECT_EQ(mains == 60 ? 1u : 0u, type) << what << "\n" << r.trace;
                EXPECT_LT(board_simdev_isp_banding(), 0.01) << what;
            }
}

// The engine on its own methods and defaults, without an IQ file.
TEST_F(AeBoard, DefaultEngineConvergesOnItsOwn) {
    const double on_target = std::log2(100.0) + 2 - 5;
    for (double off : {-6.0, 6.0}) {
        for (uint32_t lat = 0; lat <= 2; ++lat) {
            board_simdev_reset();
            ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
            char s[32];
            std::snprintf(s, sizeof s, "grey:%.4f", on_target + off);
            ASSERT_EQ(0, board_simdev_isp_scene(s));
            ASSERT_EQ(0, board_simdev_isp_latency(lat));
            if (p_) AE_DestroyInstance(p_);
            p_ = nullptr;
            ASSERT_EQ(0, board_simdev_isp_frame(0));
            ASSERT_TRUE(first_.fetch());
            limits_ = board_limits();
            p_ = AE_CreateInstance(nullptr, &limits_, &first_.in, &out_);
            ASSERT_NE(nullptr, p_);
            // The band widens from 30 to 60 once stable: judge by the wider.
            const LoopResult r = run_loop(p_, out_, 100, on_target + off >= 9 ? 90 : 60);
            std::printf("defaults, off %+.0f EV, latency %u: in the band at frame %d, stayed %d, crossings %d\n", off,
                        lat, r.entered, r.stayed ? 1 : 0, r.crossings);
            EXPECT_GE(r.entered, 0) << r.trace;
            EXPECT_LE(r.entered, 60) << r.trace;
            EXPECT_TRUE(r.stayed) << r.trace;
            EXPECT_LE(r.crossings, 2) << r.trace;
        }
    }
}

}  // namespace
