// The built-in engines on the host board: the 3A thread's results equal,
// frame for frame, those of the adaptor driven directly on the same scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "board/board_simdev.h"
#include "cus3a.h"
#include "cus3a_test_hooks.h"
#include "drvalgo_if.h"
#include "isp_api.h"
#include "isp_api_iq.h"
#include "awb.h"
#include "isp_board_3a.h"
#include "mi_vpe.h"
#include "test_board.h"
#include "test_process.h"

namespace {

using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()> &pred, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

struct Result {
    uint32_t ae[14], awb[6];
    bool operator==(const Result &o) const {
        return std::memcmp(ae, o.ae, sizeof ae) == 0 && std::memcmp(awb, o.awb, sizeof awb) == 0;
    }
};

class Sigma3ABoard : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KOVA_3A_NO_RT", "1", 1);
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    }
    void TearDown() override {
        while (Cus3A_TestRefCount() > 0) Cus3A_StopProcThread();
        board_simdev_reset();
    }
    static void scene() {
        ASSERT_EQ(0, board_simdev_isp_scene("grey:4.6439"));
        ASSERT_EQ(0, board_simdev_isp_illuminant(102400.0 / 773, 102400.0 / 3261));
    }
    kova_test::TempBoardRoot root_;
};

constexpr int kFrames = 24;

TEST_F(Sigma3ABoard, ThreadedEqualsDirectDrive) {
    scene();
    std::vector<Result> threaded;
    ASSERT_EQ(0, Cus3A_StartChannel(0, nullptr));
    // One frame event per pass, once the thread waits on its node: a pass
    // it has completed shows the node open.
    ASSERT_TRUE(wait_for([] { return Cus3A_TestLoopCount() > 0; }, 10000));
    for (int f = 0; f < kFrames; ++f) {
        const uint64_t ae = board_simdev_isp_calls(0x2E06, 1), awb = board_simdev_isp_calls(0x2E0A, 1);
        board_simdev_isp_frame(1);
        ASSERT_TRUE(wait_for([&] {
            return board_simdev_isp_calls(0x2E06, 1) > ae && board_simdev_isp_calls(0x2E0A, 1) > awb;
        }, 20000)) << f;
        ASSERT_EQ(ae + 1, board_simdev_isp_calls(0x2E06, 1)) << f;
        Result r{};
        ASSERT_EQ(56, board_simdev_isp_last_set(0x2E06, 0, r.ae, sizeof r.ae));
        ASSERT_EQ(24, board_simdev_isp_last_set(0x2E0A, 0, r.awb, sizeof r.awb));
        threaded.push_back(r);
    }
    Cus3A_StopChannel(0);
    EXPECT_EQ(0, Cus3A_TestThreadAlive());

    board_simdev_reset();
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    scene();
    isp_board::Direct3A d;
    ASSERT_TRUE(d.start());
    for (int f = 0; f < kFrames; ++f) {
        ASSERT_TRUE(d.frame());
        Result r{};
        std::memcpy(r.ae, d.ae_res.au32Word, sizeof r.ae);
        std::memcpy(r.awb, d.awb_res.au32Word, sizeof r.awb);
        EXPECT_TRUE(r == threaded[f]) << "frame " << f << ": AE " << r.ae[2] << "/" << threaded[f].ae[2] << " AWB "
                                      << r.awb[2] << "," << r.awb[4] << "/" << threaded[f].awb[2] << ","
                                      << threaded[f].awb[4];
    }
    d.stop();
    // The light was 3000 K: the last result balances it.
    EXPECT_EQ(1024u, threaded.back().awb[2]);
    EXPECT_EQ(3000u, threaded.back().awb[5]);
}

// The picture the engines settle on, as the encoder shows it and ffmpeg
// decodes it: luma (256 x 180, the board's statistics picture).
constexpr int kPicW = 256, kPicH = 180;

std::vector<uint8_t> settled_picture(const char *kind, double ev, const char *pix_fmt) {
    // The drawn scene shows as drawn at 10 ms, 1x, F2.0 at this BV.
    constexpr double kAsDrawnBV = 3.6438561897747247;
    char scene[32];
    std::snprintf(scene, sizeof scene, "%s:%.4f", kind, kAsDrawnBV + ev);
    if (board_simdev_isp_scene(scene) != 0) return {};
    isp_board::Direct3A d;
    if (!d.start()) return {};
    // About two seconds of frames: the exposure settles in one.
    for (int f = 0; f < 50; ++f)
        if (!d.frame()) return {};
    kova_test::TempDir dir("isp-picture");
    const std::string jpeg = dir.path("p.jpg"), raw = dir.path("p.raw");
    const bool ok = board_simdev_isp_picture_jpeg(jpeg.c_str()) == 0 &&
                    kova_test::run_status("ffmpeg -v error -y -i " + jpeg + " -f rawvideo -pix_fmt " + pix_fmt + " " +
                                          raw) == 0;
    d.stop();
    return ok ? kova_test::read_bytes(raw) : std::vector<uint8_t>{};
}

// Limited-range BT.601 luma of an RGB colour.
int luma(int r, int g, int b) { return (66 * r + 129 * g + 25 * b + 128) / 256 + 16; }

// Plateaus of the bars: the median of each column below the counter's
// band (the moving box covers an eighth of the rows), then runs of at
// least half a bar's width within 2 code values.
std::vector<int> bar_levels(const std::vector<uint8_t> &y) {
    std::vector<int> cols(kPicW);
    for (int x = 0; x < kPicW; ++x) {
        std::vector<uint8_t> c;
        for (int r = 12; r < kPicH; ++r) c.push_back(y[static_cast<size_t>(r) * kPicW + x]);
        std::nth_element(c.begin(), c.begin() + c.size() / 2, c.end());
        cols[x] = c[c.size() / 2];
    }
    std::vector<int> levels;
    for (int x = 0; x < kPicW;) {
        int e = x;
        while (e < kPicW && std::abs(cols[e] - cols[x]) <= 2) ++e;
        if (e - x >= kPicW / 16) levels.push_back(cols[x + (e - x) / 2]);
        x = e;
    }
    return levels;
}

// From 2 EV under and over the light that shows the scene as drawn, the
// engines settle on a picture of the drawn levels: each bar within 8 code
// values of its drawn luma, an 18 % grey card at 118 +- 10.
TEST_F(Sigma3ABoard, SettledPictureShowsTheSceneAsDrawn) {
    // The scene's bars: R, G, B at 160 or 16, and a dark grey of 40.
    const int hi = 160, lo = 16;
    const int drawn[8] = {luma(hi, hi, hi), luma(hi, hi, lo), luma(lo, hi, hi), luma(lo, hi, lo),
                          luma(hi, lo, hi), luma(hi, lo, lo), luma(lo, lo, hi), luma(40, 40, 40)};
    for (double ev : {-2.0, 2.0}) {
        const std::vector<uint8_t> y = settled_picture("bars", ev, "gray");
        ASSERT_EQ(size_t{kPicW} * kPicH, y.size()) << ev;
        const std::vector<int> seen = bar_levels(y);
        for (int want : drawn) {
            int best = 999;
            for (int v : seen) best = std::abs(v - want) < std::abs(best - want) ? v : best;
            EXPECT_NEAR(want, best, 8) << "bar drawn at " << want << ", " << ev << " EV";
        }
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
        const std::vector<uint8_t> rgb = settled_picture("grey", ev, "rgb24");
        ASSERT_EQ(size_t{kPicW} * kPicH * 3, rgb.size()) << ev;
        double g = 0;
        for (size_t i = 1; i < rgb.size(); i += 3) g += rgb[i];
        EXPECT_NEAR(118.0, g / (kPicW * kPicH), 10.0) << "grey card, " << ev << " EV";
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    }
}

// The light of a colour temperature as the grey card's raw ratios (100 R/G,
// 100 B/G): the CT curve's rows, and between rows a straight line in
// reciprocal temperature.
bool light_of(double ct, double &x, double &y) {
    for (uint32_t i = 0; i + 1 < AWB_LIGHT_AREAS; ++i) {
        const AwbCtRow &hot = AwbCtCurve[i], &cold = AwbCtCurve[i + 1];
        if (ct > hot.u16Ct || ct < cold.u16Ct) continue;
        const double t = (1e6 / ct - 1e6 / hot.u16Ct) / (1e6 / cold.u16Ct - 1e6 / hot.u16Ct);
        x = 100 / (hot.u16RGain + t * (cold.u16RGain - hot.u16RGain)) * 1024;
        y = 100 / (hot.u16BGain + t * (cold.u16BGain - hot.u16BGain)) * 1024;
        return true;
    }
    return false;
}

// Under the shipped tuning, a grey card comes out within 5 % of neutral
// from warm lamp light (2800 K) to shade and overcast sky (10000 K).
TEST_F(Sigma3ABoard, GreyStaysNeutralFromLampLightToShade) {
    for (double ct : {2800.0, 3000.0, 3500.0, 4000.0, 5000.0, 5500.0, 6500.0, 7000.0, 8000.0, 9000.0, 9500.0, 10000.0}) {
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
        double x = 0, y = 0;
        ASSERT_TRUE(light_of(ct, x, y)) << ct;
        ASSERT_EQ(0, board_simdev_isp_scene("grey:3.6439"));
        ASSERT_EQ(0, board_simdev_isp_illuminant(x, y));
        isp_board::Direct3A d;
        ASSERT_TRUE(d.start());
        // The gains in force: the board's start (the 5000 K balance), then
        // each result that asks for a change.
        double r = 1277, g = 1024, b = 2242;
        for (int f = 0; f < 45; ++f) {
            ASSERT_TRUE(d.frame()) << ct;
            const uint32_t *w = d.awb_res.au32Word;
            if (w[1] == 1) r = w[2], g = w[3], b = w[4];
        }
        d.stop();
        EXPECT_NEAR(1.0, x / 100 * r / g, 0.05) << "R/G of grey at " << ct << " K";
        EXPECT_NEAR(1.0, y / 100 * b / g, 0.05) << "B/G of grey at " << ct << " K";
    }
}

// The statistics reports of the AWB engine outlive the frame they came
// from: after the thread's frames, both read the last frame's statistics,
// which the thread's own buffers no longer hold.
TEST_F(Sigma3ABoard, AwbStatisticsReportsAfterThreadedFramesReadTheLastFrame) {
    ASSERT_EQ(0, board_simdev_isp_scene("bars"));
    ASSERT_EQ(0, Cus3A_StartChannel(0, nullptr));
    ASSERT_TRUE(wait_for([] { return Cus3A_TestLoopCount() > 0; }, 10000));
    // The engine runs on every third AWB step: four AWB steps give it two.
    // AWB is switched on just after the thread starts, so a frame that comes
    // before it is served by AE alone: a step is waited for frame by frame.
    for (int f = 0; f < 4; ++f) {
        const uint64_t awb = board_simdev_isp_calls(0x2E0A, 1);
        bool stepped = false;
        for (int tries = 0; tries < 10 && !stepped; ++tries) {
            board_simdev_isp_frame(1);
            stepped = wait_for([&] { return board_simdev_isp_calls(0x2E0A, 1) > awb; }, 2000);
        }
        ASSERT_TRUE(stepped) << f;
    }
    std::vector<uint8_t> whole(ISP_CUS3A_AWB_STATS_SIZE);
    ASSERT_EQ(0, MI_ISP_CUS3A_GetAwbStats(0, whole.data()));
    std::vector<uint8_t> body(ISP_AWB_STATS_BODY_SIZE, 0xEE);
    ASSERT_EQ(0, MI_ISP_AWB_GetApi2C05(0, body.data()));
    EXPECT_EQ(0, std::memcmp(whole.data() + 8, body.data(), body.size()));
    auto ct = std::make_unique<AwbCtStatsRecord>();
    std::memset(ct.get(), 0, sizeof *ct);
    ASSERT_EQ(0, MI_ISP_AWB_GetApi2C04(0, ct.get()));
    ASSERT_GT(ct->u16W, 0);
    int ratios = 0;
    for (uint32_t i = 0; i < uint32_t{ct->u16W} * ct->u16H; ++i) ratios += ct->au16RG[i] != 0;
    EXPECT_GT(ratios, 0) << "the bars have grey blocks";
    Cus3A_StopChannel(0);
}

// The channel's life on the video-processing side drives the 3A thread:
// destroying the channel joins it.
TEST_F(Sigma3ABoard, DestroyingTheChannelJoinsTheThread) {
    scene();
    const MI_VPE_Cus3AHooks hooks{Cus3A_StartChannel, Cus3A_StopChannel};
    ASSERT_EQ(0, MI_VPE_RegisterCus3AHooks(&hooks));
    MI_VPE_ChannelAttr attr{};
    (void)MI_VPE_CreateChn(0, &attr);  // the 3A side starts whatever the driver said
    EXPECT_EQ(1, Cus3A_TestThreadAlive());
    EXPECT_EQ(1, Cus3A_TestRefCount());
    const uint64_t loops = Cus3A_TestLoopCount();
    board_simdev_isp_frame(1);
    EXPECT_TRUE(wait_for([&] { return Cus3A_TestLoopCount() > loops; }, 20000));
    (void)MI_VPE_DestroyChn(0);
    EXPECT_EQ(0, Cus3A_TestThreadAlive()) << "joined before the destroy returns";
    EXPECT_EQ(0, Cus3A_TestRefCount());
    EXPECT_EQ(0, MI_VPE_RegisterCus3AHooks(nullptr));
}

}  // namespace
