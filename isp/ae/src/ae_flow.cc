// The AE engine's instance and per-frame flow: creation, DoAe, the
// processing step, the convergence and stability tests and the update gate.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ae_internal.h"
#include "cam_os_wrapper.h"
#include "isp_intp.h"

namespace {

// Creates an engine instance and runs it once per frame. DoAe takes in the exposure the frame was
// made with, applies pending parameters, runs flicker and statistics, derives BV and stability,
// and in the running state lets pAE_ProcessAE choose a target and the next exposure before the
// result is written out. Steps are called through the table in stOps, so AE_InitOpsTable has to
// run before any of them. Frames are linked by state in the instance: stCur is the exposure the
// engine reckons with, stNext the planned one, and u32ForceUpdate overrides both the update gate
// and the convergence test.
constexpr uint32_t kMaxY = 2550;

// AE_InitDefaults writes the same four points again later in creation, so a change made only here
// has no lasting effect.
void init_linearity_curve(AeIntpLut &c) {
    // Full weight on the new scene target whatever the non-linearity.
    const int32_t pos[4] = {0, 1024, 2048, 4096};
    c.u16NumPoints = 4;
    for (int i = 0; i < 4; ++i) {
        c.s32Value[i] = 1024;
        c.s32Position[i] = pos[i];
    }
}

// Both minimums come before the maximums, and the last four arguments share one type, so a swapped
// pair would compile unnoticed.
void copy_sensor_limits(AeExpoBlock &b, uint16_t min_shutter, uint16_t min_gain, uint32_t max_shutter,
                        uint32_t max_gain, uint32_t step, uint32_t max_isp) {
    b.u16HwMinShutter = min_shutter;
    b.u16HwMinSensorGain = min_gain;
    b.u32HwMaxShutter = max_shutter;
    b.u32HwMaxSensorGain = max_gain;
    b.u32HwShutterStep = step;
    b.u32HwMaxIspGain = max_isp;
}

void set_val(AeExpoVal &v, uint32_t shutter, uint32_t sensor, uint32_t isp, uint32_t fn) {
    v.u32Shutter = shutter;
    v.u32SensorGain = sensor;
    v.u32IspGain = isp;
    v.u32FNx10 = fn;
}

// TV of the shutter, SSV of the sensor gain, DSV 0, AV of the F-number.
void init_cur_apex(AeInstance *p, const AeExpoVal &v) {
    p->stCur.s32TV = AE_ShutterToTV(v.u32Shutter);
    p->stCur.s32SSV = AE_GainToSV(v.u32SensorGain);
    p->stCur.s32DSV = 0;
    p->stCur.s32AV = AE_FNToApex(v.u32FNx10);
    p->stCur.s32BV = p->stCur.s32TV + p->stCur.s32AV - p->stCur.s32SSV;
    // DoAe fills this in once a frame has been measured.
    p->u32LVx10 = 0;
}

// Has to run before the flicker code and state_start, which read the exposure in force, the frame
// rate and the debug word from here.
void take_exposure_in_force(AeInstance *p, const AeFrameInput *in) {
    AeExpoBlock &l = p->stLong, &s = p->stShort;
    set_val(l.stInForce, in->u32Shutter, in->u32SensorGain, in->u32IspGain, in->u16FNx10);
    l.u64InForceEnergy = AE_Energy(in->u32Shutter, in->u32SensorGain, in->u32IspGain, in->u16FNx10);
    // The short exposure has no F-number of its own: both share the lens.
    set_val(s.stInForce, in->u32ShutterShort, in->u32SensorGainShort, in->u32IspGainShort, in->u16FNx10);
    s.u64InForceEnergy = AE_Energy(in->u32ShutterShort, in->u32SensorGainShort, in->u32IspGainShort, in->u16FNx10);
    // Rates up to 2999 are taken as whole frames per second and scaled to thousandths: 30 becomes
    // 30000, while 29970 is kept.
    p->stFlicker.u32CurFps = in->u32FrameRate <= 2999 ? in->u32FrameRate * 1000 : in->u32FrameRate;
    p->u8HdrMode = in->u8HdrMode;
    // Without the private words the engine runs with debugging off; with them, two words are read.
    p->u32RunWord = in->pu32Private ? in->pu32Private[0] : 1;
    p->u16Debug = static_cast<uint16_t>(in->pu32Private ? in->pu32Private[1] : 0);
}

void run_flicker(AeInstance *p) {
    AeFlicker &f = p->stFlicker;
    if (!f.u32AutoEnable) {
        // u32DetectEnable keeps a detection going over several frames until it has decided, even
        // if the mode is no longer 0.
        if (f.u32Mode == 0 || f.u32DetectEnable) {
            AE_ChooseDebandFps(p);
            AE_FlickerFrequencyDetect(p);
        }
        f.u8AutoSwitch = 0;
        f.u32ScoreWord = 50;
    } else {
        // Bit 9 of the debug word replaces the run-time monitor with the shutter sweep.
        if (p->u16Debug & (1u << 9))
            AE_FlickerDesignMode(p);
        else
            AE_FlickerRunTimeMode(p);
        // Runs after the monitor because it acts only on the frame where a scoring period has just
        // closed.
        AE_FlickerAutoSwitch(p);
    }
    f.u32DebandFps = 0;
}

// The windows follow the grid when it is not the 32 x 32 one they are laid
// out for, or when it differs from the grid they were laid on.
void fit_windows(AeInstance *p, uint32_t cols, uint32_t rows) {
    const AeStatWindow &w0 = p->astWin[0];
    const bool same = w0.u32GridCols == cols && w0.u32GridRows == rows;
    // Any other grid size is laid out again on every frame, even when it has not changed.
    if (cols == AE_GRID_MAX && rows == AE_GRID_MAX && same) return;
    // Columns in the low 16 bits, rows in the high 16: 32 by 32 packs to 2097184.
    const uint32_t b0 = w0.u8WantCols | uint32_t{w0.u8WantRows} << 16;
    const uint32_t b1 = p->astWin[1].u8WantCols | uint32_t{p->astWin[1].u8WantRows} << 16;
    p->stOps.pAE_SetNthWin(p, 0, 1024, 1024, 0, 0, b0);
    // With RGB-IR on, window 1 gets the same size, offset and blocks as window 0.
    if (p->stRgbIr.u32Enable)
        p->stOps.pAE_SetNthWin(p, 1, 1024, 1024, 0, 0, b0);
    else
        p->stOps.pAE_SetNthWin(p, 1, 409, 409, 0, 0, b1);
}

// Slot 0's failures: up to three frames in a row are refused.
bool reliable(AeInstance *p, int32_t stats_result) {
    if (stats_result == 0) return true;
    if (++p->u32Unreliable <= 3) {
        CamOsPrintf("[%s] $$$$$$$$ Unreliable stat $$$$$$$$\n", "DoAe");
        return false;
    }
    // The fourth counted failure is let through and the count restarts, so lasting failures cannot
    // freeze the exposure for good.
    p->u32Unreliable = 0;
    return true;
}

// Leaves u32Change alone; callers set it before or after their own tests.
void write_output(AeInstance *p, AeOutput *o) {
    const AeExpoBlock &l = p->stLong, &s = p->stShort;
    o->u32Shutter = l.stVal.u32Shutter;
    o->u32SensorGain = l.stVal.u32SensorGain;
    o->u32IspGain = l.stVal.u32IspGain;
    o->u32ShutterShort = s.stVal.u32Shutter;
    o->u32SensorGainShort = s.stVal.u32SensorGain;
    o->u32IspGainShort = s.stVal.u32IspGain;
    o->s32BV = p->s32BV;
    o->u32CurYx10 = p->u32CurYx10;
    o->u32AvgYx10 = p->u32AvgYx10;
    o->u32CurY1x10 = p->u32CurY1x10;
    o->u32AvgY1x10 = p->u32AvgY1x10;
    o->u32TargetYx10 = p->u32CompTarget;
    o->u32Stable = p->u8Stable;
    o->u32AtLimit = p->u8AtLimit;
    const uint32_t n = std::min<uint32_t>(p->stHdrRatio.u16NumPoints, AE_LUT_POINTS);
    o->u32HdrRatioPoints = n;
    // All positions are copied, used or not; u32HdrRatioPoints tells how many count.
    for (uint32_t i = 0; i < AE_LUT_POINTS; ++i) o->s32HdrRatioPosition[i] = p->stHdrRatio.s32Position[i];
    o->u32DebandFps = 0;
    o->u16FNx10 = static_cast<uint16_t>(l.stVal.u32FNx10);
    o->u8HistMaxLevel = p->u8HistMaxLevel;
    // Reported one higher, so the neutral 512 goes out as 513. pAE_CalGMRatio stops at 65534 to
    // leave room for this.
    o->u16GMRatio = static_cast<uint16_t>(p->u16GMRatioOut + 1);
}

void init_output(AeInstance *p, AeOutput *o) {
    std::memset(o, 0, sizeof *o);
    o->u32Change = 1;
    // The first output asks for 25 ms at unit gains; the F-number set from the limits is passed
    // back in unchanged.
    set_val(p->stLong.stVal, 25000, 1024, 1024, p->stLong.stVal.u32FNx10);
    set_val(p->stShort.stVal, 8333, 1024, 1024, p->stShort.stVal.u32FNx10);
    write_output(p, o);
}

// Adopts the exposure the sensor is already running as the engine's own, so that processing starts
// from there on the next frame and not from the defaults.
void state_start(AeInstance *p) {
    AeExpoBlock &l = p->stLong;
    init_cur_apex(p, l.stInForce);
    l.stVal = l.stInForce;
    l.u64Energy = l.u64InForceEnergy;
    p->stOps.pAE_SetExposure(p, &p->stCur, &l);
    // DoAe has already computed both flags for this frame; they are withdrawn because no
    // processing has taken place yet.
    p->u8Stable = 0;
    p->u8AtLimit = 0;
    p->u32State = AE_SM_RUNNING;
}

void debug_output(const AeInstance *p, const AeOutput *o) {
    if (!(p->u16Debug & AE_DBG_OUTPUT)) return;
    if (p->u8HdrMode == 0) {
        CamOsPrintf("DoAE-->Change:%02u, CurYx10:%06u, CurY1x10:%06u, Targetx10:%06u, u4BVx16384:%06d, IspGain:%06u, "
                    "sensor gain:%06u, Shutter:%06u, step:%06u ns\n",
                    o->u32Change, o->u32CurYx10, o->u32CurY1x10, o->u32TargetYx10, o->s32BV, o->u32IspGain,
                    o->u32SensorGain, o->u32Shutter, p->stLong.u32HwShutterStep);
    } else {
        CamOsPrintf("DoAE-->Change:%02u, CurYx10:%06u, CurY1x10:%06u, Targetx10:%06u, u4BVx16384:%06d, IspGain:%06u, "
                    "sensor gain:%06u, Shutter:%06u, step:%06u ns, IspGainHDR:%06u, SensorGainHDR:%06u, "
                    "ShutterHDR:%06u, stepHDR:%06u ns\n",
                    o->u32Change, o->u32CurYx10, o->u32CurY1x10, o->u32TargetYx10, o->s32BV, o->u32IspGain,
                    o->u32SensorGain, o->u32Shutter, p->stLong.u32HwShutterStep, o->u32IspGainShort,
                    o->u32SensorGainShort, o->u32ShutterShort, p->stShort.u32HwShutterStep);
    }
}

// Must pass before anything indexes by the grid. The caller has already checked in for null.
bool grid_ok(const AeFrameInput *in) {
    return in->u32GridCols >= 1 && in->u32GridCols <= AE_GRID_MAX && in->u32GridRows >= 1 &&
           in->u32GridRows <= AE_GRID_MAX && in->pu8Stats;
}

}  // namespace

extern "C" {

int32_t AE_LutAt(const AeIntpLut *lut, int32_t x, int32_t dflt) {
    // A missing or empty curve yields the caller's default, so callers need no check of their own.
    if (!lut || lut->u16NumPoints == 0) return dflt;
    const int32_t n = std::min<int32_t>(lut->u16NumPoints, AE_LUT_POINTS);
    return Intp_Table(n, lut->s32Value, lut->s32Position, x);
}

// Light gathered, as shutter times both gains over the squared F-number: 10000 us at 1024 and 1024
// with F1.6 gives 40960000. An F-number of 0 counts as F1.0, which avoids a division by zero.
uint64_t AE_Energy(uint32_t shutter, uint32_t sensor, uint32_t isp, uint32_t fn_x10) {
    // Three 32-bit factors need more than 64 bits before the division.
    const unsigned __int128 fn = fn_x10 ? fn_x10 : 10;
    const unsigned __int128 e = static_cast<unsigned __int128>(shutter) * sensor * isp / (fn * fn);
    // Saturates, since a wrapped value would make a huge exposure look small.
    return e > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(e);
}

int Compare(const void *a, const void *b) { return compare(a, b); }

AeOpsTable *AE_GetOpsTable(AeInstance *p) { return p ? &p->stOps : nullptr; }

// Returns null when limits or out is missing, or when memory or window allocation fails. The iq
// and limits pointers are kept, not copied, so both must outlive the instance; init may be null.
AeInstance *AE_CreateInstance(const void *iq, const AeSensorLimits *limits, const AeFrameInput *init, AeOutput *out) {
    if (!limits || !out) return nullptr;
    // Zeroed memory is relied on: counters, flags and the debug word start at 0 without being set.
    auto *p = static_cast<AeInstance *>(std::calloc(1, sizeof(AeInstance)));
    if (!p) return nullptr;
    p->pIq = iq;
    p->pLimits = limits;
    p->pIn = init;
    p->pOut = out;
    // Comes before any step that is called through p->stOps, such as the window layout below.
    AE_InitOpsTable(p);
    init_linearity_curve(p->stLinearityCurve);
    p->u32BaseTarget = p->u32Target = p->u32CompTarget = 470;
    for (uint16_t &g : p->au16GMRatio) g = 512;
    p->u16GMRatioOut = 512;
    p->stLong.stVal.u32FNx10 = p->stShort.stVal.u32FNx10 = limits->u32FNx10;
    // The sensor's limits come first: the tables are checked against them.
    copy_sensor_limits(p->stLong, limits->u16MinShutter, limits->u16MinSensorGain, limits->u32MaxShutter,
                       limits->u32MaxSensorGain, limits->u32ShutterStep, limits->u32MaxIspGain);
    copy_sensor_limits(p->stShort, limits->u16MinShutterShort, limits->u16MinSensorGainShort,
                       limits->u32MaxShutterShort, limits->u32MaxSensorGainShort, limits->u32ShutterStepShort,
                       limits->u32MaxIspGain);
    if (AE_AllocWindows(p) != 0) {
        AE_DestroyInstance(p);
        return nullptr;
    }
    AE_InitDefaults(p);
    for (AeStatWindow &w : p->astWin) {
        if (w.u8WantCols == 0) w.u8WantCols = AE_GRID_MAX;
        if (w.u8WantRows == 0) w.u8WantRows = AE_GRID_MAX;
    }
    const uint32_t b0 = p->astWin[0].u8WantCols | uint32_t{p->astWin[0].u8WantRows} << 16;
    const uint32_t b1 = p->astWin[1].u8WantCols | uint32_t{p->astWin[1].u8WantRows} << 16;
    // Laid out only now because the store may have changed the block counts during
    // AE_InitDefaults.
    p->stOps.pAE_SetNthWin(p, 0, 1024, 1024, 0, 0, b0);
    p->stOps.pAE_SetNthWin(p, 1, 409, 409, 0, 0, b1);
    // A real starting exposure replaces the current one that AE_InitDefaults made up; a zero
    // shutter means there is none.
    if (init && init->u32Shutter) {
        AeExpoVal v{};
        set_val(v, init->u32Shutter, init->u32SensorGain, init->u32IspGain, init->u16FNx10);
        init_cur_apex(p, v);
    }
    p->u32ForceUpdate = 1;
    init_output(p, out);
    p->pIn = nullptr;  // the caller's record, like each frame's, is not kept
    return p;
}

int32_t AE_DestroyInstance(AeInstance *p) {
    if (!p) return 0;
    AE_FreeWindows(p);
    std::free(p);
    return 0;
}

// Returns 0 for a handled frame and -1 for a null argument, a refused grid or refused statistics.
// In the last case out is not written, the frame is not counted and a forced update stays pending.
int32_t DoAe(AeInstance *p, const AeFrameInput *in, AeOutput *out) {
    if (!p || !in || !out) return -1;
    // The driver's grid is not trusted: the arrays hold at most 32 x 32.
    if (!grid_ok(in)) {
        if (in->pu8Stats)
            CamOsPrintf("[%s] statistics grid %ux%u refused\n", "DoAe", in->u32GridCols, in->u32GridRows);
        else
            CamOsPrintf("[%s] frame without statistics refused\n", "DoAe");
        out->u32Change = 0;
        return -1;
    }
    // The frame's input lives only for this call: the setters between
    // frames must not read it.
    struct FrameInHand {
        AeInstance *p;
        // Being a destructor, this also covers the early return on unreliable statistics.
        ~FrameInHand() { p->pIn = nullptr; }
    } const in_hand{p};
    p->pIn = in;
    p->pOut = out;
    // The windows have to match the grid before the statistics are gathered.
    fit_windows(p, in->u32GridCols, in->u32GridRows);
    take_exposure_in_force(p, in);
    AE_ApplyPendingParams(p);
    run_flicker(p);
    // The result is judged only in the running state; BV and stability are worked out either way.
    const int32_t stats = p->stOps.pAE_GatherStats(p);
    const AeApexExpo &c = p->stCur;
    p->s32BV = p->stOps.pAE_GetBV(p, c.s32TV, c.s32SSV, c.s32DSV, c.s32AV, c.s32BV, p->u32AvgYx10);
    // The old base target is the fallback, so an empty curve leaves it as it is.
    p->u32BaseTarget = static_cast<uint32_t>(AE_LutAt(&p->stTargetCurve, p->s32BV, static_cast<int32_t>(p->u32BaseTarget)));
    p->u32LVx10 = AE_BVToLV(p->s32BV);
    // pAE_IsConverged still sees the previous frame's u8Stable while this is evaluated; that is
    // what gives the band its hysteresis.
    p->u8Stable = static_cast<uint8_t>(p->stOps.pAE_IsStable(p) ? 1 : 0);
    if (p->stStab.u32Enable) AE_StabilizerCheck(p);
    // The start frame only takes the exposure in force: a change asked for
    // before it (a setter, the defaults) is still owed to the next frame.
    const bool starting = p->u32State == AE_SM_START;
    switch (p->u32State) {
    case AE_SM_START: state_start(p); break;
    // Resuming costs one frame without processing.
    case AE_SM_RESUMING: p->u32State = AE_SM_RUNNING; break;
    case AE_SM_RUNNING:
        if (!reliable(p, stats)) return -1;
        // Any run word other than 1 holds the exposure while measuring and output carry on.
        if (p->u32RunWord == 1) p->stOps.pAE_ProcessAE(p);
        break;
    default: break;
    }
    p->u32FrameCount++;
    // Without HDR the short exposure mirrors the long one, so its output fields stay meaningful.
    if (p->u8HdrMode == 0) p->stShort.stVal = p->stLong.stVal;
    // Tested again after processing, because the compensated target may have moved in this frame.
    out->u32Change = (p->stOps.pAE_IsConverged(p) && !p->u32ForceUpdate) ? 0 : 1;
    write_output(p, out);
    debug_output(p, out);
    if (!starting) p->u32ForceUpdate = 0;
    return 0;
}

// The bv argument is ignored: BV is worked out afresh from the exposure terms, the measured Y and
// the IQ offset.
int32_t pAE_GetBV(AeInstance *p, int32_t tv, int32_t ssv, int32_t dsv, int32_t av, int32_t, uint32_t y) {
    const AeApexExpo e = {tv, ssv, dsv, av, 0};
    return AE_ApexBV(&e, y, p->s32BVOffset);
}

// The y argument is ignored in favour of the instance's own average.
uint32_t pAE_GetLV(AeInstance *p, int32_t tv, int32_t ssv, int32_t dsv, int32_t av, int32_t bv, uint32_t) {
    return AE_BVToLV(p->stOps.pAE_GetBV(p, tv, ssv, dsv, av, bv, p->u32AvgYx10));
}

// Settles the target first, then asks whether an update is due, then whether the picture is
// already converged, and only after that computes a new exposure. The target is thus refreshed
// even on frames that keep the exposure.
int32_t pAE_ProcessAE(AeInstance *p) {
    const AeOpsTable &ops = p->stOps;
    p->u32Linearity = ops.pAE_CheckLinearity(p, &p->stPrev, &p->stCur, p->pIn ? p->pIn->u32PrevYx10 : 0, p->u32CurYx10);
    if (p->stStgyEx.u32Switch == 1) {
        ops.pAE_GetFinalTarget(p);
    } else {
        // Weight of the new scene target, out of 1024. With 256, a scene target of 600 and an old
        // target of 470, the result is 503; a weight of 1024 takes the scene target alone.
        const int64_t w = std::clamp<int32_t>(AE_LutAt(&p->stLinearityCurve, static_cast<int32_t>(p->u32Linearity), 1024), 0, 1024);
        const int64_t s = ops.pAE_GetSceneTarget(p);
        p->u32Target = static_cast<uint32_t>((w * s + (1024 - w) * p->u32Target + 512) / 1024);
    }
    // Runs before compensation, so the ratio reflects the scene target and not the user's EV
    // setting.
    ops.pAE_CalGMRatio(p);
    p->u32CompTarget = p->u32Target;
    // Starts from u32Target each time, so the compensation does not build up over frames.
    if (p->s32EvCompValue != 0) {
        const int64_t step = std::max<uint32_t>(p->u32EvCompStep, 1);
        // Value over step in EV: a value of 1 with a step of 3 is 5461, a third of 16384.
        const int32_t ev = static_cast<int32_t>(int64_t{p->s32EvCompValue} * 16384 / step);
        const int64_t pct = AE_LutAt(&p->stEvCompCurve, ev, 100);
        // A target of 470 at 135 percent becomes 635; the cap is a Y of 255.
        p->u32CompTarget = static_cast<uint32_t>(std::clamp<int64_t>((int64_t{p->u32Target} * pct + 50) / 100, 0, kMaxY));
    }
    if (!ops.pAE_IsUpdateDue(p)) {
        // Counts the frames held back; pAE_IsUpdateDue lets a small change through once there are
        // enough.
        p->stGate.u32SinceConverged++;
        return 0;
    }
    if (ops.pAE_IsConverged(p) && !p->u32ForceUpdate) {
        p->stPrev = p->stCur;
        // The reference brightness from which the update gate measures later changes.
        p->stGate.u32ConvergedY = p->u32CurYx10;
        p->stGate.u32SinceConverged = 0;
        if (!p->u8Converged) {
            p->u8Converged = 1;
            p->u32ConvergedFrames = 0;
        }
        // True on the third converged pass, and once per convergence because the count moves on.
        if (p->u32ConvergedFrames == 2) AE_StabilizerSnapshot(p);
        p->u32ConvergedFrames++;
        return 0;
    }
    ops.pAE_CalPvExpo(p, &p->stCur, &p->stNext);
    ops.pAE_SetExposure(p, &p->stNext, &p->stLong);
    if (p->u8HdrMode != 0) {
        ops.pAE_CalPvExpoShort(p, &p->stNextShort);
        // In this mode the short exposure copies the long gains and differs only in shutter, so
        // the long values must already be set.
        if (p->u32ExpMode != AE_MODE_MANUAL && p->u8HdrMode == 2) {
            AeExpoVal &sv = p->stShort.stVal;
            const AeExpoVal &lv = p->stLong.stVal;
            sv.u32SensorGain = lv.u32SensorGain;
            sv.u32IspGain = lv.u32IspGain;
            // Total gain with 1024 as 1x: 4096 and 2048 give 8192.
            const int64_t total = int64_t{lv.u32SensorGain} * lv.u32IspGain / 1024;
            // Held to at least 1 because it divides the shutter next. A ratio of 10240 turns 20000
            // us into 2000.
            const int64_t ratio = std::max<int32_t>(AE_LutAt(&p->stHdrRatio, static_cast<int32_t>(total), 1024), 1);
            sv.u32Shutter = static_cast<uint32_t>(int64_t{lv.u32Shutter} * 1024 / ratio);
        }
        ops.pAE_SetExposure(p, &p->stNextShort, &p->stShort);
    }
    if (p->u16Debug & AE_DBG_EXPO)
        CamOsPrintf("[%s] Cur:%d/%d/%d/%d/%d, Next:%d/%d/%d/%d/%d\n", "pAE_ProcessAE", p->stCur.s32TV, p->stCur.s32SSV,
                    p->stCur.s32DSV, p->stCur.s32AV, p->stCur.s32BV, p->stNext.s32TV, p->stNext.s32SSV,
                    p->stNext.s32DSV, p->stNext.s32AV, p->stNext.s32BV);
    // From here on the planned exposure counts as current; the next frame's BV is worked out from
    // it.
    p->stCur = p->stNext;
    p->u8Converged = 0;
    return 0;
}

int32_t pAE_CalGMRatio(AeInstance *p) {
    uint16_t ratio = 512;
    AeStrategyEx &x = p->stStgyEx;
    if (x.u32Switch == 1) {
        const int64_t t = p->u32Target, base = p->u32BaseTarget;
        const int64_t up = std::max<uint32_t>(x.u32MaxUp, 1), down = std::max<uint32_t>(x.u32MaxDown, 1);
        int64_t r = 512;
        // 512 is neutral and a rise of MaxUp adds another 512. From a base of 470, a target of 570
        // with MaxUp 200 gives 768. Half the divisor is added for rounding.
        if (t > base) r = 512 + ((t - base) * 512 + up / 2) / up;
        if (t < base) r = 512 - ((base - t) * 512 + down / 2) / down;
        ratio = static_cast<uint16_t>(std::clamp<int64_t>(r, 0, 65534));
        if (p->u16Debug & AE_DBG_HISTSTGY)
            CamOsPrintf("[GMRatio, SceneTarget, Target, MaxUp, MaxDown] = [%lu, %lu, %lu, %lu, %lu]\n",
                        static_cast<unsigned long>(ratio), static_cast<unsigned long>(p->u32BaseTarget),
                        static_cast<unsigned long>(p->u32Target), static_cast<unsigned long>(x.u32MaxUp),
                        static_cast<unsigned long>(x.u32MaxDown));
    } else {
        // Cleared so that figures from an earlier run of the extended strategy do not linger.
        p->stWork.u32Upper = p->stWork.u32Lower = 0;
        x.u32BtCntPerMille = x.u32DtCntPerMille = 0;
    }
    // A delay line: the output is the ratio from three calls ago. The shift must begin at the
    // oldest entry, or the newest would overwrite them all.
    p->au16GMRatio[3] = p->au16GMRatio[2];
    p->au16GMRatio[2] = p->au16GMRatio[1];
    p->au16GMRatio[1] = p->au16GMRatio[0];
    p->au16GMRatio[0] = ratio;
    p->u16GMRatioOut = p->au16GMRatio[3];
    return 0;
}

int32_t pAE_IsConverged(AeInstance *p) {
    // From 9 EV of BV upwards the band is 30 wider on each side.
    const int64_t margin = p->s32BV >= 9 * 16384 ? 30 : 0;
    // Narrow to enter, wide to leave. With a target of 470 and thresholds 30 and 60, stability is
    // gained within 440 to 500 and kept within 410 to 530.
    const int64_t thr = p->u8Stable != 1 ? p->u16ThdIn : p->u16ThdOut;
    const int64_t t = p->u32CompTarget, y = p->u32CurYx10;
    // The lower bound is at least 1, so a black frame does not fall within the band.
    const int64_t upper = std::min<int64_t>(t + thr + margin, kMaxY), lower = std::max<int64_t>(t - thr - margin, 1);
    bool conv = lower <= y && y <= upper;
    // Once stable, the stabilizer holds the exposure outside the band until it sees the scene
    // change.
    if (!conv && p->u8Stable == 1 && p->stStab.u32Enable && !p->stStab.u32Changed) conv = true;
    const AeRgbIr &ir = p->stRgbIr;
    if (conv && ir.u32Enable) {
        const int64_t m = p->u8Stable == 1 ? 100 : 50, bright = p->u16BrightBlkY, max_y = ir.u16MaxYWithIR;
        // Infrared compensation can only withdraw convergence. When the brightest block is off its
        // limit, the ratio must have settled at its minimum; a dark block matters only while the
        // ratio is 9499 or less.
        if (bright > max_y + m || (bright < max_y - m && ir.u16Ratio <= 9499))
            conv = ir.u16Ratio == ir.u16PrevRatio && ir.u16Ratio == ir.u16MinCompRatio;
    }
    return conv ? 1 : 0;
}

int32_t pAE_IsExpoAtLimit(AeInstance *p) {
    const AeApexExpTbl &t = p->stApexTbl;
    const uint32_t n = std::min<uint32_t>(t.u16Rows, AE_LUT_POINTS);
    if (n == 0) return 0;
    const AeApexExpo &a = p->stPrev, &b = p->stCur;
    // Compares the total gain, so moving gain between sensor and ISP does not count as a change of
    // exposure.
    if (a.s32SSV + a.s32DSV != b.s32SSV + b.s32DSV || a.s32TV != b.s32TV || a.s32AV != b.s32AV) return 0;
    // 16 is about a thousandth of an EV; the 64-bit difference cannot overflow.
    const auto near = [&](int32_t bv) { return std::abs(int64_t{b.s32BV} - bv) <= 16; };
    return near(t.astRow[n - 1].s32BV) || near(t.astRow[0].s32BV) ? 1 : 0;
}

int32_t pAE_IsStable(AeInstance *p) {
    p->u8AtLimit = static_cast<uint8_t>(p->stOps.pAE_IsExpoAtLimit(p) ? 1 : 0);
    // At the end of the table the exposure has nowhere further to go, so it counts as stable even
    // off target.
    return p->stOps.pAE_IsConverged(p) || p->u8AtLimit ? 1 : 0;
}

int32_t pAE_IsUpdateDue(AeInstance *p) {
    AeUpdateGate &g = p->stGate;
    const bool bright = p->u32CurYx10 >= g.u32ConvergedY;
    const uint32_t diff = bright ? g.u32BrightDiff : g.u32DarkDiff;
    const uint32_t frames = bright ? g.u32BrightFrames : g.u32DarkFrames;
    // A forced update or a disabled gate skips the brightness comparison and is due at once.
    if (p->u32ForceUpdate != 1 && g.u32Enable) {
        const int64_t d = std::abs(int64_t{p->u32CurYx10} - g.u32ConvergedY);
        // A small change has to wait for more than the set number of frames; a large one falls
        // through.
        if (d < diff) return g.u32SinceConverged > frames ? 1 : 0;
    }
    // Puts the count past both limits, 10 for limits of 8 and 9, so the gate stays open until
    // convergence resets it to 0.
    g.u32SinceConverged = std::max(g.u32BrightFrames, g.u32DarkFrames) + 1;
    return 1;
}

int32_t pAE_Pause(AeInstance *p) {
    // DoAe has no case for this state, so it still measures and writes output but computes no new
    // exposure.
    p->u32State = AE_SM_PAUSING;
    return 0;
}

int32_t pAE_Resume(AeInstance *p) {
    // A pending pause resumes with the current exposure, while a completed one starts over from
    // the exposure in force. In other states the call does nothing.
    if (p->u32State == AE_SM_PAUSING) p->u32State = AE_SM_RESUMING;
    if (p->u32State == AE_SM_PAUSED) p->u32State = AE_SM_START;
    return 0;
}

int32_t pAE_GetSMState(AeInstance *p) { return static_cast<int32_t>(p->u32State); }

void AE_InitOpsTable(AeInstance *p) {
    AeOpsTable &o = p->stOps;
    // Runs first, so the assignments below win wherever both set a slot.
    AE_FillParamSlots(&o);
    o.pAE_GatherStats = pAE_GatherStats;
    o.pAE_GetBV = pAE_GetBV;
    o.pAE_GetLV = pAE_GetLV;
    o.pAE_ProcessAE = pAE_ProcessAE;
    o.pAE_GetFinalTarget = pAE_GetFinalTarget;
    o.pAE_CalHistBTDT = pAE_CalHistBTDT;
    o.pAE_CalBTDTCntPcnt = pAE_CalBTDTCntPcnt;
    o.pAE_CalGMRatio = pAE_CalGMRatio;
    o.pAE_GetSceneTarget = pAE_GetSceneTarget;
    o.pAE_GetSceneDynamicRange = pAE_GetSceneDynamicRange;
    o.pAE_GetToneBalanceTarget = pAE_GetToneBalanceTarget;
    o.pAE_GetStrategyBTDT = pAE_GetStrategyBTDT;
    o.pAE_CalHistogram = pAE_CalHistogram;
    o.pAE_GetBlockPcentY = pAE_GetBlockPcentY;
    o.pAE_CalPvExpo = pAE_CalPvExpo;
    o.pAE_CalPvExpoShort = pAE_CalPvExpoShort;
    o.pAE_CalSmoothExpo = pAE_CalSmoothExpo;
    o.pAE_IsConverged = pAE_IsConverged;
    o.pAE_IsExpoAtLimit = pAE_IsExpoAtLimit;
    o.pAE_IsStable = pAE_IsStable;
    o.pAE_CheckLinearity = pAE_CheckLinearity;
    o.pAE_IsUpdateDue = pAE_IsUpdateDue;
    o.pAE_SetNthWin = pAE_SetNthWin;
    o.pAE_CalIntpApex = pAE_CalIntpApex;
    o.pAE_CalIntpApexShort = pAE_CalIntpApexShort;
    o.pAE_CalApexTblIdx = pAE_CalApexTblIdx;
    o.pAE_CalApexTblIdxShort = pAE_CalApexTblIdxShort;
    o.pAE_CheckTblAperture = pAE_CheckTblAperture;
    o.pAE_GetTblAV = pAE_GetTblAV;
    o.pAE_LimitMinMax = pAE_LimitMinMax;
    o.pAE_GetApexTblSize = pAE_GetApexTblSize;
    o.pAE_GetApexShortTblSize = pAE_GetApexShortTblSize;
    o.pAE_SetPlainExpTbl = pAE_SetPlainExpTbl;
    o.pAE_SetPlainShortExpTbl = pAE_SetPlainShortExpTbl;
    o.pAE_GetPlainExpTbl = pAE_GetPlainExpTbl;
    o.pAE_GetPlainShortExpTbl = pAE_GetPlainShortExpTbl;
    o.pAE_DoDeBanding = pAE_DoDeBanding;
    o.pAE_SetExposure = pAE_SetExposure;
    o.pAE_Pause = pAE_Pause;
    o.pAE_Resume = pAE_Resume;
    o.pAE_GetSMState = pAE_GetSMState;
}

}  // extern "C"
