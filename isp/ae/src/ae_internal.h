// The AE engine's instance and the methods behind its table.
#ifndef AE_INTERNAL_H
#define AE_INTERNAL_H

#include <stdint.h>

#include "ae.h"

#ifdef __cplusplus
extern "C" {
#endif

/* States of the engine. */
#define AE_SM_START 0u
#define AE_SM_RUNNING 1u
#define AE_SM_RESUMING 2u
#define AE_SM_PAUSING 3u
#define AE_SM_PAUSED 4u

/* Exposure modes. */
#define AE_MODE_AUTO 0u
#define AE_MODE_AV 1u
#define AE_MODE_SV 2u
#define AE_MODE_TV 3u
#define AE_MODE_MANUAL 4u

/* Strategy types. */
#define AE_STRATEGY_BRIGHTTONE 0u
#define AE_STRATEGY_DARKTONE 1u
#define AE_STRATEGY_AUTO 2u

/* Debug-flag bits (the word of ISP API 0x3000). */
#define AE_DBG_EXPO (1u << 1)
#define AE_DBG_TARGET (1u << 2)
#define AE_DBG_PARAM (1u << 5)
#define AE_DBG_OUTPUT (1u << 6)
#define AE_DBG_HISTSTGY (1u << 11)

/* The histogram percentile query of slot 12 (seventeen words). */
struct AeHistQuery {
    uint32_t u32ResultYx10;
    uint32_t u32ResultYx40;
    uint32_t u32PeakYx10;
    uint32_t u32PeakCount;
    uint32_t u32CoveredPerMille;
    uint32_t u32Mode;        /* 0 percentile, 1 range */
    uint32_t u32Direction;   /* 0 from the bright end, 1 from the dark end */
    uint32_t u32Exclude;
    uint32_t u32PerMille;
    uint32_t u32ExcludePerMille;
    uint32_t u32RangeLowYx10;
    uint32_t u32RangeHighYx10;
    uint32_t u32StopYx10;
    uint32_t u32YRange;      /* 256 */
    uint32_t u32Bins;        /* 128 */
    uint32_t u32Total;
    const uint32_t *pu32Hist;
};

/* The row search record of the exposure tables. */
struct AeTblIdx {
    uint8_t u8Upper, u8Lower, au8Reserved[2];
    int32_t s32BV;
};

/* One statistics window: the block grid over the statistics cells, and its
 * arrays (always 32 x 32, whatever the block counts). */
typedef struct AeStatWindow {
    uint8_t u8Cols, u8Rows;             /* blocks in use */
    uint8_t u8WantCols, u8WantRows;     /* blocks asked for */
    uint8_t u8Left, u8Top, u8Right, u8Bottom;
    uint8_t au8ColEdge[AE_GRID_MAX + 1];
    uint8_t au8RowEdge[AE_GRID_MAX + 1];
    uint32_t u32WScale, u32HScale, u32XOff, u32YOff; /* as last set */
    uint32_t u32GridCols, u32GridRows;  /* the grid the edges were laid on */
    uint32_t u32WeightedYx10;
    uint32_t u32MeanYx10;
    uint32_t *pu32Count;
    uint32_t *pu32Sum;
    uint32_t *pu32MeanYx10;
    int32_t *ps32Sorted;
} AeStatWindow;

/* The exposure of the long or the short side: the values in force or
 * next, the energy, the user's and the sensor's limits. */
struct AeExpoBlock {
    AeExpoVal stVal;                    /* the exposure computed last (output) */
    AeExpoVal stInForce;                /* the exposure that made this frame */
    uint64_t u64InForceEnergy;
    uint64_t u64Energy;
    uint64_t u64TargetEnergy;
    uint16_t u16MinAperture, u16MaxAperture; /* largest / smallest F-number x10 */
    uint16_t u16MinIspGain, u16MinSensorGain, u16MinShutter;
    uint32_t u32MaxIspGain, u32MaxSensorGain, u32MaxShutter;
    uint16_t u16HwMinShutter, u16HwMinSensorGain;
    uint32_t u32HwMaxShutter, u32HwMaxSensorGain, u32HwShutterStep, u32HwMaxIspGain;
    uint8_t u8Limited;
};

typedef struct AeApexExpTbl {
    uint16_t u16Rows, u16Reserved;
    AeApexExpo astRow[AE_LUT_POINTS];
    AeApexExpo stFirst, stLast;
} AeApexExpTbl;

/* The bright-tone, dark-tone and tone-balance tuning. */
typedef struct AeStrategy {
    uint32_t u32Type;
    uint32_t u32Weight;
    AeIntpLut stUpperOffset, stLowerOffset;          /* Yx10 by BV */
    uint32_t u32BtStrength, u32BtSensitivity;
    uint32_t u32DtStrength, u32DtSensitivity;
    uint32_t u32TbStrength, u32TbSensitivity;
    AeIntpLut stBtPcent;                             /* per mille by BV */
    AeIntpLut stBtTarget;                            /* Yx10 by dynamic range */
    AeIntpLut stDtPcent;                             /* by BV */
    AeIntpLut stDtTarget;                            /* by BV */
    AeIntpLut stDrBrightPcent, stDrDarkPcent;        /* by BV */
    uint32_t u32DrBrightWeight, u32DrDarkWeight;     /* 0..1024 */
    uint8_t u8ToneBalance;                           /* 1: AUTO uses slot 10 */
    AeIntpLut stTbBrightPcent, stTbBrightWeight, stTbBrightTarget, stTbBrightProb;
    AeIntpLut stTbMidPcent, stTbMidTarget;
    AeIntpLut stTbDarkPcent, stTbDarkTarget;
    uint32_t u32TbDarkWeight;
    AeIntpLut stTbCeilPcent, stTbCeilTarget;         /* mid/dark ceiling, by BV */
} AeStrategy;

/* Working values of the target step (traces and getters). */
typedef struct AeTargetWork {
    uint32_t u32DynamicRange;                /* Q14 */
    uint32_t u32DrBrightY, u32DrDarkY;
    uint32_t u32DrBrightPcent, u32DrDarkPcent, u32DrBrightBlkY, u32DrDarkBlkY;
    uint32_t u32StgyPcent, u32StgyTargetY, u32StgyHistY, u32StgyTarget;
    uint32_t u32TbBrightFinal, u32TbMidFinal, u32TbDarkFinal, u32TbCeiling, u32TbTarget;
    uint32_t u32TbBvProb;
    uint32_t u32SceneTarget;
    uint32_t u32Upper, u32Lower;
} AeTargetWork;

/* The histogram strategy of the extended parameters. */
typedef struct AeStrategyEx {
    uint32_t u32Switch, u32TargetSource, u32Priority;
    AeIntpLut stBtThdY, stBtPcent, stBtTarget, stLowerOffset; /* by BV */
    AeIntpLut stDtThdY, stDtPcent, stDtTarget, stUpperOffset;
    uint32_t u32MaxUp, u32MaxDown;
    /* working values */
    uint16_t u16BtY, u16DtY;
    uint8_t u8BtBin, u8DtBin;
    uint32_t u32BtCntPerMille, u32DtCntPerMille;
    uint32_t u32BtTarget, u32DtTarget;
} AeStrategyEx;

#define AE_FLICKER_PERIODS 16

typedef struct AeFlicker {
    uint32_t u32Type;        /* 0 50 Hz, 1 60 Hz */
    uint32_t u32Mode;        /* 0 detect, 1 no de-banding, 2 de-band by the type */
    uint32_t u32DetectEnable;
    uint32_t u32AutoEnable, u32OpType, u32Sensitivity, u32RefreshRate, u32Mode5060;
    uint8_t u8Wait, u8Score, u8AutoSwitch;
    uint8_t u8Trace, u8Run, u8Sampling;
    uint32_t u32ScoreWord;
    uint32_t u32FrameCount, u32SampleCount, u32ValidTimes;
    uint32_t u32CurFps;      /* x1000 */
    uint32_t u32DebandFps;   /* x1000 */
    uint32_t u32DebandGainTarget; /* 0: de-banding compensates in sensor gain, else ISP gain */
    uint16_t u16ScoreMin, u16ScoreThd, u16ScoreMax;
    uint32_t u32ScoreSum, u32ScoreAvg;
    uint32_t u32ShutterSnap;
    uint32_t u32ResetMode5060;
    /* design mode */
    uint32_t u32SweepShutter, u32SavedExpMode;
    uint16_t u16SavedFn;
    uint32_t u32SavedSensor, u32SavedIsp, u32SavedShutter;
    /* frequency detection: kept per instance, so channels do not share one sequence */
    uint32_t u32DetectStep, u32DetectDelay;
    uint32_t u32Min60, u32Min50;
    uint32_t u32DetectWait;  /* frames waited for the trial's shutter to be in force */
    uint32_t u32TrialRows;   /* rows of the 60 Hz trial's frame */
    uint32_t au32TrialRow[AE_GRID_MAX];
    /* banding score */
    uint32_t u32HaveRows;
    uint32_t au32RowSum[AE_GRID_MAX], au32PrevRowSum[AE_GRID_MAX];
    int32_t as32Amp[AE_FLICKER_PERIODS];
} AeFlicker;

/* A manual exposure as given: F-number x10, gains, shutter. */
typedef struct AeManualVal {
    uint16_t u16FNx10;
    uint32_t u32SensorGain, u32IspGain, u32Shutter;
} AeManualVal;

/* The parameters setters write between frames; AE_ApplyPendingParams
 * takes them at the start of the next frame. */
typedef struct AePendingSet {
    uint32_t u32Flag;
    int32_t s32EvCompValue;
    uint32_t u32EvCompStep;
    uint32_t u32ExpMode;
    uint16_t u16ThdIn, u16ThdOut;
    AeIntpLut stSpeedCurve;
    AeStrategyParam stStgy;
    AeStrategyExParam stStgyEx;
    uint32_t u32FlickerType, u32FlickerMode;
    AeFlickerExParam stFlickerEx;
    AeManualVal stManualVal, stManualShortVal;
    AeApexExpo stManual, stManualShort;
    uint32_t u32WinWgtType;
    uint8_t au8WinWgt[3][AE_GRID_MAX * AE_GRID_MAX];
    AeRgbIrParam stRgbIr;
    AeStabilizerParam stStab;
} AePendingSet;

typedef struct AeStabilizer {
    uint32_t u32Enable;
    uint16_t u16YThd, u16Percent;
    uint32_t u32ChangedCount;
    uint32_t u32Changed;
    uint32_t u32SnapCols, u32SnapRows;
    uint8_t au8Snapshot[AE_GRID_MAX * AE_GRID_MAX * 4];
} AeStabilizer;

typedef struct AeRgbIr {
    uint32_t u32Enable;
    uint16_t u16MaxYWithIR, u16MinCompRatio;
    uint16_t u16Ratio, u16PrevRatio;
} AeRgbIr;

/* The update gate of slot 36. */
typedef struct AeUpdateGate {
    uint32_t u32Enable;
    uint32_t u32ConvergedY;
    uint32_t u32BrightDiff, u32BrightFrames, u32DarkDiff, u32DarkFrames;
    uint32_t u32SinceConverged;
} AeUpdateGate;

struct AeInstance {
    AeOpsTable stOps;                   /* first: the table is the seam */
    /* state */
    uint32_t u32State;
    uint32_t u32ExpMode;
    uint32_t u32FrameCount;
    uint32_t u32ForceUpdate;
    uint16_t u16Debug;
    uint32_t u32RunWord;
    uint32_t u32Unreliable;
    /* targets */
    uint32_t u32BaseTarget;
    AeIntpLut stTargetCurve;            /* Yx10 by BV */
    uint32_t u32Target;                 /* after the linearity blend */
    uint32_t u32CompTarget;             /* after EV compensation: the target in force */
    AeIntpLut stEvCompCurve;            /* per cent by EV (Q14) */
    int32_t s32EvCompValue;
    uint32_t u32EvCompStep;
    uint16_t u16ThdIn, u16ThdOut;
    AeIntpLut stSpeedCurve;             /* ratio by current Y */
    AeIntpLut stLinearityCurve;         /* weight by linearity */
    uint32_t u32SpeedRatio;
    uint32_t u32PredY;
    int32_t s32SmoothDeltaEv;
    uint32_t u32DeltaEnergyRatio;
    uint32_t u32Linearity;
    AeFlicker stFlicker;
    AeApexExpTbl stApexTbl, stApexShortTbl;
    AePlainExpTbl stPlainTbl, stPlainShortTbl;         /* active */
    AePlainExpTbl stPendPlainTbl, stPendPlainShortTbl; /* pending (getters) */
    AeTblIdx stIdx, stIdxShort;
    uint8_t u8Stable, u8AtLimit;
    uint32_t u32ConvergedFrames;
    uint8_t u8Converged;
    /* measured */
    uint32_t u32CurYx10, u32CurY1x10, u32AvgYx10, u32AvgY1x10;
    int32_t s32BV;
    uint32_t u32LVx10;
    int32_t s32BVOffset;
    uint16_t u16BrightBlkY;
    /* exposures */
    AeApexExpo stPrev, stCur, stNext, stNextShort, stManual, stManualShort;
    AeExpoBlock stLong, stShort;
    AeManualVal stManualVal, stManualShortVal;
    AePendingSet stPend;
    AeIntpLut stHdrRatio;               /* ratio x1024 by total gain */
    uint8_t u8HdrMode;
    uint8_t u8GainSplit;                /* 1: the ISP part of the gain is kept */
    /* statistics */
    uint8_t u8HistMaxLevel;
    uint32_t u32WinWgtType;
    uint8_t au8WinWgt[3][AE_GRID_MAX * AE_GRID_MAX];
    AeStatWindow astWin[2];
    uint32_t au32Hist[AE_HIST_BINS];
    uint32_t u32HistTotal;
    AeStrategy stStgy;
    AeTargetWork stWork;
    uint16_t au16GMRatio[4];
    uint16_t u16GMRatioOut;
    AeStrategyEx stStgyEx;
    AeStabilizer stStab;
    AeRgbIr stRgbIr;
    AeUpdateGate stGate;
    /* pointers, last */
    const void *pIq;
    const AeSensorLimits *pLimits;
    const AeFrameInput *pIn;
    AeOutput *pOut;
};

/* Built-in methods. */
int32_t pAE_GatherStats(AeInstance *p);
int32_t pAE_GetBV(AeInstance *p, int32_t tv, int32_t ssv, int32_t dsv, int32_t av, int32_t bv, uint32_t y);
uint32_t pAE_GetLV(AeInstance *p, int32_t tv, int32_t ssv, int32_t dsv, int32_t av, int32_t bv, uint32_t y);
int32_t pAE_ProcessAE(AeInstance *p);
int32_t pAE_GetFinalTarget(AeInstance *p);
int32_t pAE_CalHistBTDT(AeInstance *p);
int32_t pAE_CalBTDTCntPcnt(AeInstance *p);
int32_t pAE_CalGMRatio(AeInstance *p);
uint32_t pAE_GetSceneTarget(AeInstance *p);
int32_t pAE_GetSceneDynamicRange(AeInstance *p);
int32_t pAE_GetToneBalanceTarget(AeInstance *p);
uint32_t pAE_GetStrategyBTDT(AeInstance *p);
int32_t pAE_CalHistogram(AeInstance *p, AeHistQuery *q);
uint32_t pAE_GetBlockPcentY(AeInstance *p, uint32_t window, uint32_t brightest, uint32_t per_mille);
int32_t pAE_CalPvExpo(AeInstance *p, const AeApexExpo *cur, AeApexExpo *next);
int32_t pAE_CalPvExpoShort(AeInstance *p, AeApexExpo *next_short);
int32_t pAE_CalSmoothExpo(AeInstance *p);
int32_t pAE_CalSmoothExpoRGBIR(AeInstance *p);
int32_t pAE_IsConverged(AeInstance *p);
int32_t pAE_IsExpoAtLimit(AeInstance *p);
int32_t pAE_IsStable(AeInstance *p);
uint32_t pAE_CheckLinearity(AeInstance *p, const AeApexExpo *prev, const AeApexExpo *cur, uint32_t prev_y,
                            uint32_t cur_y);
int32_t pAE_IsUpdateDue(AeInstance *p);
int32_t pAE_SetNthWin(AeInstance *p, uint32_t win, uint32_t w_scale, uint32_t h_scale, uint32_t x_off,
                      uint32_t y_off, uint32_t blocks);
int32_t pAE_SetPlainExpTbl(AeInstance *p, AePlainExpTbl *t);
int32_t pAE_SetPlainShortExpTbl(AeInstance *p, AePlainExpTbl *t);
int32_t pAE_GetPlainExpTbl(AeInstance *p, AePlainExpTbl *t);
int32_t pAE_GetPlainShortExpTbl(AeInstance *p, AePlainExpTbl *t);
int32_t AE_ConversionExpoTbl(AeApexExpTbl *apex, const AePlainExpTbl *plain);
int32_t pAE_CalApexTblIdx(AeInstance *p, AeTblIdx *idx);
int32_t pAE_CalApexTblIdxShort(AeInstance *p, AeTblIdx *idx);
int32_t pAE_CalIntpApex(AeInstance *p, int32_t bv, uint64_t energy, AeTblIdx *idx, AeApexExpo *next);
int32_t pAE_CalIntpApexShort(AeInstance *p, int32_t bv, uint64_t energy, AeTblIdx *idx, AeApexExpo *next);
int32_t pAE_LimitMinMax(AeInstance *p, AeApexExpo *e, AeExpoBlock *b);
uint32_t pAE_GetApexTblSize(AeInstance *p);
uint32_t pAE_GetApexShortTblSize(AeInstance *p);
int32_t pAE_CheckTblAperture(AeInstance *p);
int32_t pAE_GetTblAV(AeInstance *p, int32_t av, uint32_t mode, uint32_t count);
int32_t pAE_DoDeBanding(AeInstance *p, AeApexExpo *e, AeExpoBlock *b);
int32_t pAE_SetExposure(AeInstance *p, const AeApexExpo *e, AeExpoBlock *b);
uint32_t AE_AdjustRGBIRIspGain(AeInstance *p, uint32_t isp);
int32_t pAE_Pause(AeInstance *p);
int32_t pAE_Resume(AeInstance *p);
int32_t pAE_GetSMState(AeInstance *p);

/* Statistics helpers. */
void AE_CalHistInfo(AeInstance *p);
void AE_StabilizerCheck(AeInstance *p);
void AE_StabilizerSnapshot(AeInstance *p);
int32_t AE_AllocWindows(AeInstance *p);
void AE_FreeWindows(AeInstance *p);

/* Curve value at x; a curve without points gives dflt. */
int32_t AE_LutAt(const AeIntpLut *lut, int32_t x, int32_t dflt);

/* Exposure energy: shutter x sensor gain x ISP gain / F-number squared. */
uint64_t AE_Energy(uint32_t shutter, uint32_t sensor, uint32_t isp, uint32_t fn_x10);

/* Fills every slot with the engine's own method. */
void AE_InitOpsTable(AeInstance *p);

/* Defaults and IQ items (ae_defaults.cc), pending set (ae_params.cc), flicker (ae_flicker.cc). */
void AE_InitDefaults(AeInstance *p);
void AE_LoadIqParams(AeInstance *p);
void AE_ApplyPendingParams(AeInstance *p);
void AE_FlickerFrequencyDetect(AeInstance *p);
void AE_FlickerRunTimeMode(AeInstance *p);
void AE_FlickerDesignMode(AeInstance *p);
void AE_FlickerAutoSwitch(AeInstance *p);
void AE_ChooseDebandFps(AeInstance *p);
int32_t AE_CalApexSVforHDRShort(AeInstance *p, AeApexExpo *next_short, AeExpoBlock *blk);
int32_t AE_CalApexTVforHDRShort(AeInstance *p, AeApexExpo *next_short, AeExpoBlock *blk);
/* The parameter interface (ae_params.cc) and the split methods (ae_split.cc). */
void AE_FillParamSlots(AeOpsTable *ops);
int32_t pAE_CalApexAuto2(AeInstance *p, uint32_t lower, uint32_t upper, AeApexExpo *e, AeExpoBlock *b);
int32_t pAE_CalApexAV2(AeInstance *p, uint32_t lower, uint32_t upper, AeApexExpo *e, AeExpoBlock *b);
int32_t pAE_CalApexSV2(AeInstance *p, uint32_t lower, uint32_t upper, AeApexExpo *e, AeExpoBlock *b);
int32_t pAE_CalApexTV(AeInstance *p, uint32_t lower, uint32_t upper, AeApexExpo *e, AeExpoBlock *b);
/* Copies the working parameters into the pending set (creation). */
void AE_CopyWorkingToPending(AeInstance *p);
/* The banding score of the current frame's statistics rows. */
uint32_t AE_FlickerScore(AeInstance *p);

#ifdef __cplusplus
}
#endif

#endif
