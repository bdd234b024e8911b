// AE flicker: the banding score of the statistics rows, the one-shot 50/60
// Hz detection, the run-time monitor with its automatic switch, and the
// design-mode shutter sweep.
//
// The run-time score sees only rolling bands: it works on the difference of
// the row sums between two frames, so bands that stand still (30 fps under
// 60 Hz, 25 fps under 50 Hz) score 0. The frequency detection compares the
// frames of its two trials instead, which shows standing bands too.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ae_internal.h"
#include "cam_os_wrapper.h"
#include "isp_intp.h"

namespace {

constexpr uint32_t kDbgTrace = 1u << 8, kDbgRows = 1u << 14;
constexpr uint32_t kDetectDelay = 10, kNoScore = 99999;

const char *hz_name(uint32_t mode5060) { return mode5060 == 1 ? "50HZ" : "60HZ"; }

void row_sums(AeInstance *p, uint32_t rows, uint32_t cols) {
    AeFlicker &f = p->stFlicker;
    const uint8_t *s = p->pIn ? p->pIn->pu8Stats : nullptr;
    for (uint32_t i = 0; i < rows; ++i) {
        uint32_t sum = 0;
        for (uint32_t c = 0; s && c < cols; ++c) sum += s[(i * cols + c) * 4 + 3];
        f.au32RowSum[i] = sum;
    }
}

void print_rows(const AeInstance *p, uint32_t rows, uint32_t half) {
    const AeFlicker &f = p->stFlicker;
    CamOsPrintf("[%s] FlickerDetectACC[0] = \n", "AE_FlickerScore");
    for (uint32_t i = 0; i < rows; ++i) CamOsPrintf(" %lu,", static_cast<unsigned long>(f.au32RowSum[i]));
    CamOsPrintf("[%s] FlickerDetectAmp diff mode = \n", "AE_FlickerScore");
    for (uint32_t i = 0; i < rows; ++i)
        CamOsPrintf("diff[%02d] = %-6d\n", static_cast<int>(i),
                    static_cast<int>(f.au32RowSum[i]) - static_cast<int>(f.au32PrevRowSum[i]));
    CamOsPrintf("[%s] FlickerDetectAmp = \n", "AE_FlickerScore");
    for (uint32_t k = 0; k < half; ++k) CamOsPrintf(" %lu,", static_cast<unsigned long>(std::abs(f.as32Amp[k])));
    CamOsPrintf("[%s] FlickerDetectACC[1] = \n", "AE_FlickerScore");
    for (uint32_t i = 0; i < rows; ++i) CamOsPrintf(" %lu,", static_cast<unsigned long>(f.au32PrevRowSum[i]));
}

// Linear map of v from [x0, x1] onto [y0, y1], held at the ends.
int32_t map(int32_t v, int32_t x0, int32_t x1, int32_t y0, int32_t y1) { return Intp_Linear(x0, x1, y0, y1, v); }

void close_period(AeFlicker &f, uint32_t shutter) {
    const uint32_t n = std::max<uint32_t>(f.u32RefreshRate, 2) - 1;
    const int32_t lo = f.u16ScoreMin, thr = f.u16ScoreThd, hi = f.u16ScoreMax;
    const int32_t avg = std::clamp<int32_t>(static_cast<int32_t>((f.u32ScoreSum + (n - 1) / 2) / n), lo, hi);
    f.u32ScoreAvg = static_cast<uint32_t>(avg);
    const int32_t m = avg < thr ? map(avg, lo, thr, -50, 0) : map(avg, thr, hi, 0, 50);
    f.u32ScoreWord = static_cast<uint32_t>(std::clamp(100 - (m + 50), 0, 100));
    f.u8Score = 1;
    f.u32ShutterSnap = shutter;
}

void clear_monitor(AeFlicker &f) {
    f.u32FrameCount = 0;
    f.u32ScoreSum = 0;
    f.u8Wait = 0;
    f.u8Score = 0;
}

// One frame of the scoring periods shared by the run-time and design modes;
// true when a period closed this frame.
bool score_frame(AeInstance *p) {
    AeFlicker &f = p->stFlicker;
    if (!p->u8Stable) {
        clear_monitor(f);
        return false;
    }
    const uint32_t score = AE_FlickerScore(p);
    const uint32_t r = std::max<uint32_t>(f.u32RefreshRate, 1);
    f.u32FrameCount++;
    if (!f.u8Wait) {
        if (f.u32FrameCount % r > 2) {
            f.u32FrameCount = 0;
            f.u8Score = 0;
            f.u8Wait = 1;
        }
        return false;
    }
    const uint32_t phase = f.u32FrameCount % r;
    if (phase == 1) {
        f.u32ScoreSum = 0;
    } else if (phase >= 2) {
        f.u32ScoreSum += score;
    } else {
        close_period(f, p->stLong.stInForce.u32Shutter);
        return true;
    }
    return false;
}

void restore_design(AeInstance *p, const char *how) {
    AeFlicker &f = p->stFlicker;
    const AeOpsTable &o = p->stOps;
    o.pAE_SetManualExpo(p, f.u16SavedFn, f.u32SavedSensor, f.u32SavedIsp, f.u32SavedShutter);
    o.pAE_SetExpMode(p, f.u32SavedExpMode);
    static const char *const kModes[] = {"AUTO", "AV", "SV", "TV", "Manual"};
    CamOsPrintf("[%s] [%s] - Flicker Frame Counts = %6d, Sampling Counts = %3d, Exposure Mode = %7s - End", "Design Mode",
                how, static_cast<int>(f.u32FrameCount), static_cast<int>(f.u32SampleCount),
                kModes[std::min<uint32_t>(f.u32SavedExpMode, 4)]);
    f.u8Sampling = 0;
}

constexpr uint32_t kTrialResend = 4, kTrialGiveUp = 24;
constexpr uint32_t kPeriod50Us = 10000, kPeriod60Us = 8333;

// Whether a shutter is a whole number of periods, within a sensor line.
bool whole_periods(uint32_t shutter, uint32_t period, uint32_t line_us) {
    if (shutter + line_us < period) return false;
    const uint32_t rest = shutter % period;
    return rest <= line_us || period - rest <= line_us;
}

// Whether the frame was made under the trial's shutter: whole periods of
// its mains and not of the other's.
bool trial_in_force(const AeInstance *p, uint32_t shutter, bool sixty) {
    const uint32_t line = std::max<uint32_t>(2, (p->stLong.u32HwShutterStep + 999) / 1000);
    const uint32_t mine = sixty ? kPeriod60Us : kPeriod50Us, other = sixty ? kPeriod50Us : kPeriod60Us;
    return whole_periods(shutter, mine, line) && !whole_periods(shutter, other, line);
}

void start_trial(AeInstance *p, uint32_t type, uint32_t step) {
    AeFlicker &f = p->stFlicker;
    f.u32Type = type;
    f.u32DetectStep = step;
    f.u32DetectWait = 0;
    p->u32ForceUpdate = 1;
}

// The frame's row sums of Y; the number of rows.
uint32_t frame_rows(const AeInstance *p, uint32_t out[AE_GRID_MAX]) {
    const AeFrameInput *in = p->pIn;
    if (!in || !in->pu8Stats) return 0;
    const uint32_t rows = std::min<uint32_t>(in->u32GridRows, AE_GRID_MAX);
    const uint32_t cols = std::min<uint32_t>(in->u32GridCols, AE_GRID_MAX);
    for (uint32_t i = 0; i < rows; ++i) {
        uint32_t sum = 0;
        for (uint32_t c = 0; c < cols; ++c) sum += in->pu8Stats[(i * cols + c) * 4 + 3];
        out[i] = sum;
    }
    return rows;
}

// Strength of the bands of light flickering at hz in the rows' ratio: the
// rows span about one frame time, so the flicker makes hz / fps cycles
// over them.
double band_strength(const double *ratio, uint32_t n, double hz, double fps) {
    const double step = 2 * M_PI * hz / fps / n;
    double re = 0, im = 0;
    for (uint32_t i = 0; i < n; ++i) re += ratio[i] * std::cos(step * i), im += ratio[i] * std::sin(step * i);
    return re * re + im * im;
}

// 50 or 60: the mains whose flicker the bands of the two trials show.
uint32_t mains_of_bands(const AeInstance *p, const uint32_t *a, const uint32_t *b, uint32_t n) {
    uint64_t sa = 0, sb = 0;
    for (uint32_t i = 0; i < n; ++i) sa += a[i], sb += b[i];
    if (n < 4 || sa == 0 || sb == 0) return 50;
    double ratio[AE_GRID_MAX];
    for (uint32_t i = 0; i < n; ++i) {
        const double ra = static_cast<double>(a[i]) * n / sa, rb = static_cast<double>(b[i]) * n / sb;
        ratio[i] = rb > 0 ? ra / rb - 1 : 0;
    }
    const double fps = std::max<uint32_t>(p->stFlicker.u32CurFps, 1000) / 1000.0;
    const double s50 = band_strength(ratio, n, 100, fps), s60 = band_strength(ratio, n, 120, fps);
    if (p->u16Debug & kDbgTrace)
        CamOsPrintf("[%s] band strength 50 Hz = %.4f, 60 Hz = %.4f\n", "AE_FlickerFrequencyDetect", s50, s60);
    return s60 > s50 ? 60 : 50;
}

void decide(AeInstance *p, uint32_t hz) {
    AeFlicker &f = p->stFlicker;
    const bool fifty = hz == 50;
    f.u32Mode = p->stPend.u32FlickerMode = 2;
    f.u32Type = p->stPend.u32FlickerType = fifty ? 0 : 1;
    p->u32ForceUpdate = 1;
    CamOsPrintf("[%s] HZ = %d\n", "AE_FlickerFrequencyDetect", fifty ? 50 : 60);
    f.u32Min50 = f.u32Min60 = kNoScore;
    f.u32DetectStep = 1;
    f.u32DetectWait = 0;
    f.u32DetectEnable = 0;
}

}  // namespace

extern "C" {

uint32_t AE_FlickerScore(AeInstance *p) {
    AeFlicker &f = p->stFlicker;
    const AeFrameInput *in = p->pIn;
    if (!in || !in->pu8Stats) return 0;
    // The row arrays hold the largest grid the engine takes.
    const uint32_t rows = std::min<uint32_t>(in->u32GridRows, AE_GRID_MAX);
    const uint32_t cols = std::min<uint32_t>(in->u32GridCols, AE_GRID_MAX);
    const uint32_t half = std::min<uint32_t>(rows / 2, AE_FLICKER_PERIODS);
    row_sums(p, rows, cols);
    uint32_t score = 0;
    for (uint32_t k = 1; k <= half; ++k) {
        int64_t a = 0;
        const uint32_t limit = rows / (2 * k) * (2 * k);
        for (uint32_t i = 0; i < limit; ++i) {
            const int64_t d = f.u32HaveRows ? int64_t{f.au32RowSum[i]} - f.au32PrevRowSum[i] : 0;
            a += (i / k) % 2 == 0 ? d : -d;
        }
        f.as32Amp[k - 1] = static_cast<int32_t>(a);
        score += static_cast<uint32_t>(std::llabs(a));
    }
    if (p->u16Debug & kDbgRows) print_rows(p, rows, half);
    std::copy(f.au32RowSum, f.au32RowSum + rows, f.au32PrevRowSum);
    f.u32HaveRows = 1;
    return score;
}

void AE_ChooseDebandFps(AeInstance *p) {
    AeFlicker &f = p->stFlicker;
    f.u32DebandFps = f.u32CurFps >= 41250 ? 55000 : (f.u32CurFps >= 20625 ? 27500 : 13750);
}

// Tries 60 Hz, then 50 Hz. The exposure holds still meanwhile, and its
// shutter avoids the multiples both periods share, so that under either
// mains one trial leaves no bands and the other does. A trial's frame is
// taken only once the frame information reports a shutter of that trial's
// period in force, whatever the sensor's latency. The ratio of the two
// frames' row sums then holds the bands of the trial that has them, and
// their spacing tells the mains: the light flickers at twice its
// frequency, which the sensor's rows sample at the frame rate times the
// rows per frame.
void AE_FlickerFrequencyDetect(AeInstance *p) {
    AeFlicker &f = p->stFlicker;
    const bool trace = (p->u16Debug & kDbgTrace) != 0;
    if (trace)
        CamOsPrintf("[%s] Frame Counts (Current/Delay) = (%2d,%2d), FPS - (Current,Deband) = (%6d,%6d)\n",
                    "AE_FlickerFrequencyDetect", static_cast<int>(f.u32DetectStep), static_cast<int>(f.u32DetectDelay),
                    static_cast<int>(f.u32CurFps), static_cast<int>(f.u32DebandFps));
    if (f.u32DetectDelay < kDetectDelay) {
        f.u32DetectDelay++;
        return;
    }
    const uint32_t shutter = p->stLong.stInForce.u32Shutter;
    switch (f.u32DetectStep) {
    case 2:
        if (!trial_in_force(p, shutter, true)) break;
        f.u32TrialRows = frame_rows(p, f.au32TrialRow);
        start_trial(p, 0, 3);
        return;
    case 3: {
        if (!trial_in_force(p, shutter, false)) break;
        uint32_t rows50[AE_GRID_MAX];
        const uint32_t n = frame_rows(p, rows50);
        decide(p, n == f.u32TrialRows ? mains_of_bands(p, f.au32TrialRow, rows50, n) : 50);
        return;
    }
    default:
        f.u32DetectEnable = 1;
        start_trial(p, 1, 2);
        return;
    }
    // The trial's shutter is not in force yet: it is asked for again now
    // and then (an update the engine held back), and the detection starts
    // over when it never comes.
    if (++f.u32DetectWait % kTrialResend == 0) p->u32ForceUpdate = 1;
    if (f.u32DetectWait > kTrialGiveUp) f.u32DetectStep = 1;
}

void AE_FlickerRunTimeMode(AeInstance *p) {
    AeFlicker &f = p->stFlicker;
    if (!f.u8Run) {
        clear_monitor(f);
        f.u32ValidTimes = 0;
        if (f.u32Mode5060 != f.u32ResetMode5060) {
            f.u32Mode5060 = f.u32ResetMode5060;
            p->u32ForceUpdate = 1;
            CamOsPrintf("[%s] Reset - Change mode : Flicker Type = %11s, Wait Flag = %d, Score Flag = %d\n",
                        "RunTime Mode", f.u32Mode5060 == 1 ? "DETECT_50HZ" : "DETECT_60HZ", f.u8Wait, f.u8Score);
        }
        return;
    }
    if (score_frame(p) && f.u8Trace)
        CamOsPrintf("[RunTime Mode] Frame Counts = %6d, Current (Shutter/FPS) = (%6d,%5d) Flicker Type = %s, "
                    "%s-Score = %4d(%d), (Avg,Thr) = (%4d,%4d)\n",
                    static_cast<int>(f.u32FrameCount), static_cast<int>(f.u32ShutterSnap),
                    static_cast<int>(f.u32CurFps), f.u32Type == 1 ? "60HZ" : "50HZ", hz_name(f.u32Mode5060),
                    static_cast<int>(f.u32ScoreWord), f.u8Score, static_cast<int>(f.u32ScoreAvg),
                    static_cast<int>(f.u16ScoreThd));
}

void AE_FlickerDesignMode(AeInstance *p) {
    AeFlicker &f = p->stFlicker;
    const AeOpsTable &o = p->stOps;
    if (!f.u8Sampling) {
        clear_monitor(f);
        f.u32SampleCount = 0;
        f.u8Sampling = 1;
        f.u32SavedExpMode = p->u32ExpMode;
        o.pAE_SetExpMode(p, AE_MODE_MANUAL);
        o.pAE_GetManualExpo(p, &f.u16SavedFn, &f.u32SavedSensor, &f.u32SavedIsp, &f.u32SavedShutter);
        f.u32SweepShutter = f.u32SavedShutter;
        static const char *const kModes[] = {"AUTO", "AV", "SV", "TV", "Manual"};
        CamOsPrintf("[%s] Flicker Frame Counts = %d, Sampling Counts = %d, Exposure Mode = %s - Start\n", "Design Mode",
                    static_cast<int>(f.u32FrameCount), static_cast<int>(f.u32SampleCount),
                    kModes[std::min<uint32_t>(f.u32SavedExpMode, 4)]);
        return;
    }
    if (!f.u8Run) {
        restore_design(p, "Interrupt");
        return;
    }
    if (p->stLong.stInForce.u32Shutter > 100000) {
        restore_design(p, "Finish   ");
        return;
    }
    if (!score_frame(p)) return;
    f.u32SweepShutter += 1000;
    o.pAE_SetManualExpo(p, f.u16SavedFn, f.u32SavedSensor, f.u32SavedIsp, f.u32SweepShutter);
    f.u32SampleCount++;
    if (f.u8Trace)
        CamOsPrintf("[Design Mode] Sample Counts = %3d, Sample Avg = %5d, Banding = %4s, %s-Score = %4d(%d), Shutter = "
                    "%6d, Current FPS = %6d, Flag = %d\n",
                    static_cast<int>(f.u32SampleCount), static_cast<int>(f.u32ScoreAvg),
                    f.u32ScoreWord <= f.u32Sensitivity ? "Yes" : "No", f.u32Mode5060 == 1 ? "50Hz" : "60Hz",
                    static_cast<int>(f.u32ScoreWord), f.u8Score, static_cast<int>(f.u32ShutterSnap),
                    static_cast<int>(f.u32CurFps), f.u8Score);
}

// After seven scoring periods in a row at or below the sensitivity, the
// assumed mains frequency is the other one.
void AE_FlickerAutoSwitch(AeInstance *p) {
    AeFlicker &f = p->stFlicker;
    const uint32_t r = std::max<uint32_t>(f.u32RefreshRate, 1);
    if (!f.u32AutoEnable || f.u32OpType != 0 || !f.u8Score || f.u32FrameCount % r != 0) return;
    const int32_t sens = map(static_cast<int32_t>(f.u32Sensitivity), 0, 100, 0, 100);
    if (static_cast<int32_t>(f.u32ScoreWord) > sens) {
        f.u32ValidTimes = 0;
        return;
    }
    if (f.u32ValidTimes < 6) {
        f.u32ValidTimes++;
        CamOsPrintf("[%s] Auto switch [Running] - ValidTimes = %4d, Score = %3d, Sensitivity = %3d\n",
                    "AE_FlickerAutoSwitch", static_cast<int>(f.u32ValidTimes), static_cast<int>(f.u32ScoreWord), sens);
        return;
    }
    f.u32Mode5060 = f.u32Mode5060 == 1 ? 0 : 1;
    f.u32ScoreWord = 100;
    f.u8Wait = 0;
    f.u8Score = 0;
    f.u32FrameCount = 0;
    f.u32ValidTimes = 0;
    f.u32Type = f.u32Mode5060 == 1 ? 0 : 1;
    p->u32ForceUpdate = 1;
    AeFlickerExParam &x = p->stPend.stFlickerEx;
    x.u32AutoEnable = f.u32AutoEnable;
    x.u32OpType = f.u32OpType;
    x.u8Sensitivity = static_cast<uint8_t>(f.u32Sensitivity);
    x.u32RefreshRate = f.u32RefreshRate;
    x.u32Mode = f.u32Mode5060;
}

}  // extern "C"
