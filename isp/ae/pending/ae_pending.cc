// Placeholders for the AE exposure tables, the exposure split and
// de-banding, flicker detection, the parameter interface and the defaults,
// which a later change brings. Each logs "not there yet" once and keeps the
// exposure as it is: the tables are empty, the split leaves the exposure
// untouched, setters and getters fail.
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "ae_internal.h"

namespace {

void not_there(const char *what) {
    static std::mutex mu;
    // Being static, the record is shared by the whole process. A second AeInstance that calls the
    // same stub prints nothing more.
    static std::map<std::string, bool> said;
    // The lock covers the lookup, the update and the print, so two threads that arrive together
    // with the same name still give one line.
    std::lock_guard<std::mutex> lk(mu);
    // Indexing inserts a false entry for a name not seen before. The first "pAE_SetTarget"
    // therefore falls through and prints, and the second finds true and leaves. Keys compare by
    // text, not by pointer.
    if (said[what]) return;
    said[what] = true;
    printf("%s: not there yet\n", what);
}

// slot 21
int32_t pending_CalApexAuto2(AeInstance *p, uint32_t lower, uint32_t upper, AeApexExpo *a3, AeExpoBlock *a4) {
    // pAE_CalPvExpo comes here in AE_MODE_AUTO, right after pAE_CalIntpApex has filled the next
    // exposure, so a3 already holds usable values that must survive.
    not_there("pAE_CalApexAuto2");
    (void)p;
    (void)lower;
    (void)upper;
    (void)a3;
    (void)a4;
    // pAE_CalPvExpo ignores this result. What matters is that a3 and a4 are unchanged: the block's
    // linear values are then refreshed from a3 only if pAE_CheckTblAperture returns nonzero.
    return 0;
}

// slot 22
int32_t pending_CalApexAV2(AeInstance *p, uint32_t lower, uint32_t upper, AeApexExpo *a3, AeExpoBlock *a4) {
    not_there("pAE_CalApexAV2");
    (void)p;
    (void)lower;
    (void)upper;
    (void)a3;
    (void)a4;
    // In AV mode the caller converts a3 into the block straight afterwards, so the interpolated
    // exposure is what reaches the limits and de-banding.
    return 0;
}

// slot 23
int32_t pending_CalApexSV2(AeInstance *p, uint32_t lower, uint32_t upper, AeApexExpo *a3, AeExpoBlock *a4) {
    not_there("pAE_CalApexSV2");
    (void)p;
    (void)lower;
    (void)upper;
    (void)a3;
    (void)a4;
    // As in AV mode, conversion follows without a condition, so leaving a4 unwritten here does not
    // leave its linear values stale.
    return 0;
}

// slot 24
int32_t pending_CalApexTV(AeInstance *p, uint32_t lower, uint32_t upper, AeApexExpo *a3, AeExpoBlock *a4) {
    not_there("pAE_CalApexTV");
    (void)p;
    (void)lower;
    (void)upper;
    (void)a3;
    (void)a4;
    // The shutter priority of TV mode has no effect yet: the interpolated row is used as it
    // stands, whatever lower and upper say.
    return 0;
}

// slot 38
int32_t pending_SetEVComp(AeInstance *p, int32_t value, uint32_t step) {
    not_there("pAE_SetEVComp");
    (void)p;
    (void)value;
    (void)step;
    // The value is dropped, so s32EvCompValue, which pAE_CalPvExpo prints in its debug line, is
    // not changed by this call.
    return -1;
}

// slot 39
int32_t pending_GetEVComp(AeInstance *p, int32_t *value, uint32_t *step) {
    not_there("pAE_GetEVComp");
    (void)p;
    (void)value;
    (void)step;
    // Neither output is written on this path. A caller has to test the result before reading them,
    // or set them beforehand.
    return -1;
}

// slot 40
int32_t pending_SetExpMode(AeInstance *p, uint32_t mode) {
    not_there("pAE_SetExpMode");
    (void)p;
    (void)mode;
    // u32ExpMode, the field both exposure functions switch on, keeps its earlier value, so a
    // refused mode change does not alter the control path.
    return -1;
}

// slot 41
int32_t pending_GetExpMode(AeInstance *p, uint32_t *mode) {
    not_there("pAE_GetExpMode");
    (void)p;
    (void)mode;
    return -1;
}

// slot 42
int32_t pending_SetManualExpo(AeInstance *p, uint16_t fn, uint32_t sensor, uint32_t isp, uint32_t shutter) {
    not_there("pAE_SetManualExpo");
    (void)p;
    (void)fn;
    (void)sensor;
    (void)isp;
    (void)shutter;
    // Neither stManual nor stManualVal is updated. If the manual branch of pAE_CalPvExpo runs, it
    // uses whatever those two fields already held.
    return -1;
}

// slot 43
int32_t pending_GetManualExpo(AeInstance *p, uint16_t *fn, uint32_t *sensor, uint32_t *isp, uint32_t *shutter) {
    not_there("pAE_GetManualExpo");
    (void)p;
    (void)fn;
    (void)sensor;
    (void)isp;
    (void)shutter;
    // All four outputs stay as the caller left them, including the 16-bit fn, which is narrower
    // than the other three.
    return -1;
}

// slot 44
int32_t pending_SetManualExpoShort(AeInstance *p, uint16_t fn, uint32_t sensor, uint32_t isp, uint32_t shutter) {
    not_there("pAE_SetManualExpoShort");
    (void)p;
    (void)fn;
    (void)sensor;
    (void)isp;
    (void)shutter;
    // The short exposure has its own fields, stManualShort and stManualShortVal, and they too are
    // left alone.
    return -1;
}

// slot 45
int32_t pending_GetManualExpoShort(AeInstance *p, uint16_t *fn, uint32_t *sensor, uint32_t *isp, uint32_t *shutter) {
    not_there("pAE_GetManualExpoShort");
    (void)p;
    (void)fn;
    (void)sensor;
    (void)isp;
    (void)shutter;
    return -1;
}

// slot 49
int32_t pending_SetTarget(AeInstance *p, const AeIntpLut *a1) {
    not_there("pAE_SetTarget");
    (void)p;
    (void)a1;
    // The table behind a1 is neither read nor remembered, so the caller may reuse or free it as
    // soon as this returns.
    return -1;
}

// slot 50
int32_t pending_GetTarget(AeInstance *p, AeIntpLut *a1) {
    not_there("pAE_GetTarget");
    (void)p;
    (void)a1;
    return -1;
}

// slot 51
int32_t pending_SetConvergeThd(AeInstance *p, uint32_t in, uint32_t out) {
    not_there("pAE_SetConvergeThd");
    (void)p;
    (void)in;
    (void)out;
    // u16ThdIn and u16ThdOut stay as they were. The larger of the two sets the smallest step in
    // speed(), so convergence behaves as before the call.
    return -1;
}

// slot 52
int32_t pending_GetConvergeThd(AeInstance *p, uint32_t *in, uint32_t *out) {
    not_there("pAE_GetConvergeThd");
    (void)p;
    (void)in;
    (void)out;
    return -1;
}

// slot 53
int32_t pending_SetConvergeSpeed(AeInstance *p, const uint32_t x[4], const uint32_t y[4]) {
    not_there("pAE_SetConvergeSpeed");
    (void)p;
    (void)x;
    (void)y;
    // The arrays arrive as plain pointers, so the compiler does not enforce the length of 4.
    // stSpeedCurve, which speed() reads, is not rebuilt.
    return -1;
}

// slot 54
int32_t pending_GetConvergeSpeed(AeInstance *p, uint32_t x[4], uint32_t y[4]) {
    not_there("pAE_GetConvergeSpeed");
    (void)p;
    (void)x;
    (void)y;
    return -1;
}

// slot 55
int32_t pending_SetMinMaxShutterUS(AeInstance *p, uint16_t min, uint32_t max) {
    not_there("pAE_SetMinMaxShutterUS");
    (void)p;
    (void)min;
    (void)max;
    // The two limits differ in width: min is 16-bit and max is 32-bit. The slot's function type
    // has to agree with that, or the assignment in AE_FillPendingSlots will not compile.
    return -1;
}

// slot 56
int32_t pending_GetMinMaxShutterUS(AeInstance *p, uint16_t *min, uint32_t *max) {
    not_there("pAE_GetMinMaxShutterUS");
    (void)p;
    (void)min;
    (void)max;
    return -1;
}

// slot 57
int32_t pending_SetMinMaxAperture(AeInstance *p, uint32_t min_aperture, uint32_t max_aperture) {
    not_there("pAE_SetMinMaxAperture");
    (void)p;
    (void)min_aperture;
    (void)max_aperture;
    return -1;
}

// slot 58
int32_t pending_GetMinMaxAperture(AeInstance *p, uint16_t *min_aperture, uint16_t *max_aperture) {
    not_there("pAE_GetMinMaxAperture");
    (void)p;
    (void)min_aperture;
    (void)max_aperture;
    // The outputs here are 16-bit although the matching setter takes 32-bit values, so callers
    // must pass uint16_t storage.
    return -1;
}

// slot 59
int32_t pending_SetMaxGains(AeInstance *p, uint32_t isp, uint32_t sensor) {
    not_there("pAE_SetMaxGains");
    (void)p;
    (void)isp;
    (void)sensor;
    // The ISP gain comes first here, while the manual exposure functions take the sensor gain
    // first. Both are uint32_t, so the compiler cannot catch a swap.
    return -1;
}

// slot 60
int32_t pending_GetMaxGains(AeInstance *p, uint32_t *isp, uint32_t *sensor) {
    not_there("pAE_GetMaxGains");
    (void)p;
    (void)isp;
    (void)sensor;
    return -1;
}

// slot 61
int32_t pending_SetMinGains(AeInstance *p, uint32_t isp, uint32_t sensor) {
    not_there("pAE_SetMinGains");
    (void)p;
    (void)isp;
    (void)sensor;
    return -1;
}

// slot 62
int32_t pending_GetMinGains(AeInstance *p, uint16_t *isp, uint16_t *sensor) {
    not_there("pAE_GetMinGains");
    (void)p;
    (void)isp;
    (void)sensor;
    // These outputs are uint16_t, unlike the uint32_t ones of pending_GetMaxGains, so the two
    // getters cannot share variables.
    return -1;
}

// slot 67
int32_t pending_SetAEWinWgtType(AeInstance *p, uint32_t type) {
    not_there("pAE_SetAEWinWgtType");
    (void)p;
    (void)type;
    return -1;
}

// slot 68
int32_t pending_GetAEWinWgtType(AeInstance *p, uint32_t *type) {
    not_there("pAE_GetAEWinWgtType");
    (void)p;
    (void)type;
    return -1;
}

// slot 69
int32_t pending_SetAEWinWgtTbl(AeInstance *p, const uint8_t *t0, const uint8_t *t1, const uint8_t *t2) {
    not_there("pAE_SetAEWinWgtTbl");
    (void)p;
    (void)t0;
    (void)t1;
    (void)t2;
    // None of the three tables is read, so the window weights in use do not depend on what is
    // passed here.
    return -1;
}

// slot 70
int32_t pending_GetAEWinWgtTbl(AeInstance *p, uint8_t *t0, uint8_t *t1, uint8_t *t2) {
    not_there("pAE_GetAEWinWgtTbl");
    (void)p;
    (void)t0;
    (void)t1;
    (void)t2;
    return -1;
}

// slot 71
int32_t pending_SetFlicker(AeInstance *p, uint32_t type) {
    not_there("pAE_SetFlicker");
    (void)p;
    (void)type;
    // The flicker type is discarded, and stFlicker, whose detection switch the exposure functions
    // test, is not modified.
    return -1;
}

// slot 72
int32_t pending_GetFlicker(AeInstance *p, uint32_t *type) {
    not_there("pAE_GetFlicker");
    (void)p;
    (void)type;
    return -1;
}

// slot 73
int32_t pending_SetFlickerMode(AeInstance *p, uint32_t mode) {
    not_there("pAE_SetFlickerMode");
    (void)p;
    (void)mode;
    return -1;
}

// slot 74
int32_t pending_GetFlickerMode(AeInstance *p, uint32_t *mode) {
    not_there("pAE_GetFlickerMode");
    (void)p;
    (void)mode;
    return -1;
}

// slot 75
int32_t pending_SetFlickerModeEX(AeInstance *p, const AeFlickerExParam *a1) {
    not_there("pAE_SetFlickerModeEX");
    (void)p;
    (void)a1;
    // The parameter block is not dereferenced, so its contents have no effect on the outcome.
    return -1;
}

// slot 76
int32_t pending_GetFlickerModeEX(AeInstance *p, AeFlickerExParam *a1) {
    not_there("pAE_GetFlickerModeEX");
    (void)p;
    (void)a1;
    return -1;
}

// slot 77
int32_t pending_SetAEStrategy(AeInstance *p, const AeStrategyParam *a1) {
    not_there("pAE_SetAEStrategy");
    (void)p;
    (void)a1;
    return -1;
}

// slot 78
int32_t pending_GetAEStrategy(AeInstance *p, AeStrategyParam *a1) {
    not_there("pAE_GetAEStrategy");
    (void)p;
    (void)a1;
    return -1;
}

// slot 79
int32_t pending_SetAEStrategyEX(AeInstance *p, const AeStrategyExParam *a1) {
    not_there("pAE_SetAEStrategyEX");
    (void)p;
    (void)a1;
    return -1;
}

// slot 80
int32_t pending_GetAEStrategyEX(AeInstance *p, AeStrategyExParam *a1) {
    not_there("pAE_GetAEStrategyEX");
    (void)p;
    (void)a1;
    return -1;
}

// slot 81
int32_t pending_SetRGBIRAE(AeInstance *p, const AeRgbIrParam *a1) {
    not_there("pAE_SetRGBIRAE");
    (void)p;
    (void)a1;
    // stRgbIr stays as it is. Its u32Enable therefore goes on deciding whether pAE_CalPvExpo uses
    // the RGB-IR smoothing or the normal one.
    return -1;
}

// slot 82
int32_t pending_GetRGBIRAE(AeInstance *p, AeRgbIrParam *a1) {
    not_there("pAE_GetRGBIRAE");
    (void)p;
    (void)a1;
    return -1;
}

// slot 83
int32_t pending_SetAeHdrRatio(AeInstance *p, const AeIntpLut *a1) {
    not_there("pAE_SetAeHdrRatio");
    (void)p;
    (void)a1;
    // stHdrRatio is not replaced, so pAE_CalPvExpoShort goes on deriving the short exposure from
    // the curve already there.
    return -1;
}

// slot 84
int32_t pending_GetAeHdrRatio(AeInstance *p, AeIntpLut *a1) {
    not_there("pAE_GetAeHdrRatio");
    (void)p;
    (void)a1;
    return -1;
}

// slot 85
int32_t pending_SetStabilizerParam(AeInstance *p, const AeStabilizerParam *a1) {
    not_there("pAE_SetStabilizerParam");
    (void)p;
    (void)a1;
    return -1;
}

// slot 86
int32_t pending_GetStabilizerParam(AeInstance *p, AeStabilizerParam *a1) {
    not_there("pAE_GetStabilizerParam");
    (void)p;
    (void)a1;
    return -1;
}

// slot 87
uint32_t pending_GetLumY(AeInstance *p) {
    not_there("pAE_GetLumY");
    (void)p;
    // The result is unsigned and is itself the reading, with no separate status. A -1 would turn
    // into 4294967295, so 0 is returned instead.
    return 0;
}

// slot 88
uint32_t pending_GetAvgY(AeInstance *p) {
    not_there("pAE_GetAvgY");
    (void)p;
    return 0;
}

// slot 89
int32_t pending_GetHist(AeInstance *p, uint32_t hist[AE_HIST_BINS]) {
    not_there("pAE_GetHist");
    (void)p;
    (void)hist;
    // No bin is written: all AE_HIST_BINS entries keep the caller's old contents, which are not a
    // histogram of the current frame.
    return -1;
}

// slot 90
int32_t pending_GetCurBV(AeInstance *p) {
    not_there("pAE_GetCurBV");
    (void)p;
    return -1;
}

// slot 91
uint32_t pending_GetCurLV(AeInstance *p) {
    not_there("pAE_GetCurLV");
    (void)p;
    // Unsigned like the luma readings, so this also answers 0 and not -1.
    return 0;
}

// slot 92
int32_t pending_GetCurExpo(AeInstance *p, uint16_t *fn, uint32_t *sensor, uint32_t *isp, uint32_t *shutter) {
    not_there("pAE_GetCurExpo");
    (void)p;
    (void)fn;
    (void)sensor;
    (void)isp;
    (void)shutter;
    // The exposure in force can still be found in the instance, but nothing is copied out here, so
    // the four outputs must not be used after this result.
    return -1;
}

// slot 93
int32_t pending_GetCurShortExpo(AeInstance *p, uint16_t *fn, uint32_t *sensor, uint32_t *isp, uint32_t *shutter) {
    not_there("pAE_GetCurShortExpo");
    (void)p;
    (void)fn;
    (void)sensor;
    (void)isp;
    (void)shutter;
    return -1;
}

}  // namespace

extern "C" {

// With no return value, the log line is the only sign that this was called. The instance parameter
// is unnamed because it is not used.
void AE_LoadIqParams(AeInstance *) { not_there("AE_LoadIqParams"); }
void AE_ApplyPendingParams(AeInstance *) { not_there("AE_ApplyPendingParams"); }
void AE_FlickerFrequencyDetect(AeInstance *) { not_there("AE_FlickerFrequencyDetect"); }
void AE_FlickerRunTimeMode(AeInstance *) { not_there("AE_FlickerRunTimeMode"); }
void AE_FlickerDesignMode(AeInstance *) { not_there("AE_FlickerDesignMode"); }
void AE_FlickerAutoSwitch(AeInstance *) { not_there("AE_FlickerAutoSwitch"); }
void AE_ChooseDebandFps(AeInstance *) { not_there("AE_ChooseDebandFps"); }
// pAE_CalPvExpoShort calls this in SV mode, and in AUTO and AV mode when u8HdrMode is 2. It
// ignores the 0, and the short exposure stays as interpolated.
int32_t AE_CalApexSVforHDRShort(AeInstance *, AeApexExpo *, AeExpoBlock *) {
    not_there("AE_CalApexSVforHDRShort");
    return 0;
}
// Reached from pAE_CalPvExpoShort in TV mode only, which converts the untouched apex values into
// the block afterwards.
int32_t AE_CalApexTVforHDRShort(AeInstance *, AeApexExpo *, AeExpoBlock *) {
    not_there("AE_CalApexTVforHDRShort");
    return 0;
}

// Writes its slots without looking at what they hold, so a real function installed earlier in one
// of them is lost. Install real ones after this call, or remove their line here. Slots not named
// here, such as pAE_CalIntpApex and pAE_LimitMinMax, must be filled elsewhere before the exposure
// functions run. ops must not be null.
void AE_FillPendingSlots(AeOpsTable *ops) {
    ops->pAE_CalApexAuto2 = pending_CalApexAuto2;
    ops->pAE_CalApexAV2 = pending_CalApexAV2;
    ops->pAE_CalApexSV2 = pending_CalApexSV2;
    ops->pAE_CalApexTV = pending_CalApexTV;
    ops->pAE_SetEVComp = pending_SetEVComp;
    ops->pAE_GetEVComp = pending_GetEVComp;
    ops->pAE_SetExpMode = pending_SetExpMode;
    ops->pAE_GetExpMode = pending_GetExpMode;
    ops->pAE_SetManualExpo = pending_SetManualExpo;
    ops->pAE_GetManualExpo = pending_GetManualExpo;
    ops->pAE_SetManualExpoShort = pending_SetManualExpoShort;
    ops->pAE_GetManualExpoShort = pending_GetManualExpoShort;
    ops->pAE_SetTarget = pending_SetTarget;
    ops->pAE_GetTarget = pending_GetTarget;
    ops->pAE_SetConvergeThd = pending_SetConvergeThd;
    ops->pAE_GetConvergeThd = pending_GetConvergeThd;
    ops->pAE_SetConvergeSpeed = pending_SetConvergeSpeed;
    ops->pAE_GetConvergeSpeed = pending_GetConvergeSpeed;
    ops->pAE_SetMinMaxShutterUS = pending_SetMinMaxShutterUS;
    ops->pAE_GetMinMaxShutterUS = pending_GetMinMaxShutterUS;
    ops->pAE_SetMinMaxAperture = pending_SetMinMaxAperture;
    ops->pAE_GetMinMaxAperture = pending_GetMinMaxAperture;
    ops->pAE_SetMaxGains = pending_SetMaxGains;
    ops->pAE_GetMaxGains = pending_GetMaxGains;
    ops->pAE_SetMinGains = pending_SetMinGains;
    ops->pAE_GetMinGains = pending_GetMinGains;
    ops->pAE_SetAEWinWgtType = pending_SetAEWinWgtType;
    ops->pAE_GetAEWinWgtType = pending_GetAEWinWgtType;
    ops->pAE_SetAEWinWgtTbl = pending_SetAEWinWgtTbl;
    ops->pAE_GetAEWinWgtTbl = pending_GetAEWinWgtTbl;
    ops->pAE_SetFlicker = pending_SetFlicker;
    ops->pAE_GetFlicker = pending_GetFlicker;
    ops->pAE_SetFlickerMode = pending_SetFlickerMode;
    ops->pAE_GetFlickerMode = pending_GetFlickerMode;
    ops->pAE_SetFlickerModeEX = pending_SetFlickerModeEX;
    ops->pAE_GetFlickerModeEX = pending_GetFlickerModeEX;
    ops->pAE_SetAEStrategy = pending_SetAEStrategy;
    ops->pAE_GetAEStrategy = pending_GetAEStrategy;
    ops->pAE_SetAEStrategyEX = pending_SetAEStrategyEX;
    ops->pAE_GetAEStrategyEX = pending_GetAEStrategyEX;
    ops->pAE_SetRGBIRAE = pending_SetRGBIRAE;
    ops->pAE_GetRGBIRAE = pending_GetRGBIRAE;
    ops->pAE_SetAeHdrRatio = pending_SetAeHdrRatio;
    ops->pAE_GetAeHdrRatio = pending_GetAeHdrRatio;
    ops->pAE_SetStabilizerParam = pending_SetStabilizerParam;
    ops->pAE_GetStabilizerParam = pending_GetStabilizerParam;
    ops->pAE_GetLumY = pending_GetLumY;
    ops->pAE_GetAvgY = pending_GetAvgY;
    ops->pAE_GetHist = pending_GetHist;
    ops->pAE_GetCurBV = pending_GetCurBV;
    ops->pAE_GetCurLV = pending_GetCurLV;
    ops->pAE_GetCurExpo = pending_GetCurExpo;
    ops->pAE_GetCurShortExpo = pending_GetCurShortExpo;
}

}  // extern "C"
