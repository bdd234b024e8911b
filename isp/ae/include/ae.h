/*
 * The built-in auto-exposure engine: one instance per video channel turns
 * a frame's block statistics and luminance histogram, with the exposure
 * that produced them, into the exposure for a following frame. All values
 * are integers: APEX values Q14 (16384 = 1 EV), Y x10 (0..2550), gains
 * 1024 = 1x, shutters in microseconds, F-numbers x10.
 *
 * The engine reaches its own steps only through its table of 94 methods
 * (AeOpsTable), so a method is replaced by writing its slot.
 */
#ifndef ISP_AE_H
#define ISP_AE_H

#include <stddef.h>
#include <stdint.h>

#include "isp_apex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AE_GRID_MAX 32 /* statistics cells per side */
#define AE_HIST_BINS 128
#define AE_LUT_POINTS 16

/* A tuning curve: output values by input positions (rising or falling),
 * read by piecewise-linear interpolation held at the ends. */
typedef struct AeIntpLut {
    uint16_t u16NumPoints;
    uint16_t u16Reserved;
    int32_t s32Value[AE_LUT_POINTS];
    int32_t s32Position[AE_LUT_POINTS];
} AeIntpLut;

/* One frame's input, built by the adaptor from the frame information. */
typedef struct AeFrameInput {
    uint32_t u32Size;               /* not read */
    const uint16_t *pu16Hist0;      /* 128 bins */
    const uint16_t *pu16Hist1;      /* not read */
    const void *pExtra;             /* not read */
    uint32_t u32GridCols;           /* statistics grid, 1..32 each */
    uint32_t u32GridRows;
    const uint8_t *pu8Stats;        /* cols x rows cells of R, G, B, Y */
    const uint8_t *pu8Stats2;       /* window 1's statistics, or NULL */
    uint16_t u16FNx10;
    uint16_t u16Reserved;
    uint32_t u32Shutter;            /* exposure in force (us) */
    uint32_t u32SensorGain;
    uint32_t u32IspGain;
    uint32_t u32ShutterShort;
    uint32_t u32SensorGainShort;
    uint32_t u32IspGainShort;
    uint32_t u32PrevYx10;           /* output word 9 of the previous call */
    uint32_t u32InfoX10;            /* not read */
    uint32_t au32Unused[2];         /* not read */
    uint8_t u8HdrMode;              /* 0 linear; 2 short shutter follows long by the HDR ratio */
    uint8_t au8Reserved[3];
    const uint32_t *pu32Private;    /* [0] run word (1 = process), [1] debug flags */
    uint32_t u32FrameRate;          /* x1000 when above 2,999 */
} AeFrameInput;

/* The engine's output: word k at byte 4k. */
typedef struct AeOutput {
    uint32_t u32Word0;
    uint32_t u32Change;             /* 1: apply the exposure */
    uint32_t u32Shutter, u32SensorGain, u32IspGain;
    uint32_t u32ShutterShort, u32SensorGainShort, u32IspGainShort;
    int32_t s32BV;                  /* x16384 */
    uint32_t u32CurYx10;            /* weighted mean Y of window 0 */
    uint32_t u32AvgYx10;            /* plain mean Y of window 0 */
    uint32_t u32CurY1x10;
    uint32_t u32AvgY1x10;
    uint32_t u32TargetYx10;
    uint32_t u32Stable;
    uint32_t u32AtLimit;
    uint32_t u32HdrRatioPoints;
    int32_t s32HdrRatioPosition[AE_LUT_POINTS]; /* words 17..32 */
    uint32_t u32DebandFps;          /* word 33: 0 */
    uint16_t u16FNx10;              /* word 34 */
    uint8_t u8HistMaxLevel;
    uint8_t u8Reserved;
    uint16_t u16GMRatio;            /* word 35: ratio of three frames ago + 1 */
    uint16_t u16Reserved;
} AeOutput;

/* The sensor's limits, given at creation. */
typedef struct AeSensorLimits {
    uint16_t u16MinShutter;
    uint16_t u16MinSensorGain;
    uint32_t u32MaxShutter;
    uint32_t u32MaxSensorGain;
    uint32_t u32ShutterStep;        /* ns */
    uint32_t u32MaxIspGain;
    uint16_t u16MinShutterShort;
    uint16_t u16MinSensorGainShort;
    uint32_t u32MaxShutterShort;
    uint32_t u32MaxSensorGainShort;
    uint32_t u32ShutterStepShort;
    uint32_t u32FNx10;
    uint32_t u32FrameRate;
} AeSensorLimits;

/* One point of a plain exposure table. */
typedef struct AePlainExpPoint {
    uint16_t u16FNx10;
    uint16_t u16Reserved;
    uint32_t u32Shutter;            /* us */
    uint32_t u32TotalGain;          /* 1024 = 1x */
    uint32_t u32SensorGain;
} AePlainExpPoint;

/* A plain exposure table (408 bytes): points from the brightest scene
 * (shortest exposure) to the darkest. The limits and energies are derived
 * and written by the engine. */
struct AePlainExpTbl {
    uint16_t u16NumPoints;          /* 1..16 */
    uint16_t u16MinIspGain;
    uint16_t u16MinSensorGain;
    uint16_t u16MinShutter;
    uint32_t u32MaxIspGain;
    uint32_t u32MaxSensorGain;
    uint32_t u32MaxShutter;
    AePlainExpPoint astPoint[AE_LUT_POINTS];
    uint32_t u32Reserved;
    uint64_t au64Energy[AE_LUT_POINTS]; /* shutter x total gain x 1024 / F-number squared */
};

/* The bright-tone / dark-tone strategy (296 bytes). */
struct AeStrategyParam {
    uint32_t u32Type;               /* 0 BRIGHTTONE, 1 DARKTONE, 2 AUTO */
    uint32_t u32Weight;             /* 0..1024 */
    AeIntpLut stUpperOffset;        /* Yx10 by BV, at least one point */
    AeIntpLut stLowerOffset;
    uint32_t u32BtStrength, u32BtSensitivity;
    uint32_t u32DtStrength, u32DtSensitivity;
    uint32_t u32TbStrength, u32TbSensitivity;
};

/* One group of the histogram strategy: columns over BV positions. */
typedef struct AeStrategyExGroup {
    uint16_t u16NumPoints;          /* 1..16 */
    uint16_t u16Reserved;
    int32_t s32BV[AE_LUT_POINTS];
    int32_t s32ThdY[AE_LUT_POINTS];     /* 8-bit scale */
    int32_t s32PerMille[AE_LUT_POINTS];
    int32_t s32TargetY[AE_LUT_POINTS];  /* x10 */
    int32_t s32Offset[AE_LUT_POINTS];   /* bright: lower offset; dark: upper offset (Yx10) */
} AeStrategyExGroup;

/* The histogram strategy (660 bytes). */
struct AeStrategyExParam {
    uint32_t u32Switch;             /* 1: the histogram tone target */
    uint32_t u32TargetSource;       /* 1: targets from percentile Y */
    uint32_t u32Priority;           /* 1: dark tone first */
    AeStrategyExGroup stBright, stDark;
};

/* Flicker detection settings (20 bytes). */
struct AeFlickerExParam {
    uint32_t u32AutoEnable;         /* non-zero: on */
    uint32_t u32OpType;             /* 0 AUTO, else MANUAL */
    uint8_t u8Sensitivity;          /* 0..100 */
    uint8_t au8Reserved[3];
    uint32_t u32RefreshRate;        /* frames, 1..1024 */
    uint32_t u32Mode;               /* 1 50 Hz, else 60 Hz */
};

struct AeRgbIrParam {
    uint32_t u32Enable;
    uint16_t u16MaxYWithIR;         /* Yx10 */
    uint16_t u16MinIspGainCompRatio; /* 10000 = 1.0 */
};

struct AeStabilizerParam {
    uint32_t u32Enable;
    uint16_t u16YDiffThd;           /* at most 20 */
    uint16_t u16Percent;            /* at most 100 */
};

typedef struct AeInstance AeInstance;
typedef struct AeHistQuery AeHistQuery;
typedef struct AeExpoBlock AeExpoBlock;
typedef struct AeTblIdx AeTblIdx;

typedef struct AePlainExpTbl AePlainExpTbl;
typedef struct AeStrategyParam AeStrategyParam;
typedef struct AeStrategyExParam AeStrategyExParam;
typedef struct AeFlickerExParam AeFlickerExParam;
typedef struct AeRgbIrParam AeRgbIrParam;
typedef struct AeStabilizerParam AeStabilizerParam;

/* The method table; slot numbers in the comments. */
typedef struct AeOpsTable {
    int32_t (*pAE_GatherStats)(AeInstance *);                                                       /* 0 */
    int32_t (*pAE_GetBV)(AeInstance *, int32_t tv, int32_t ssv, int32_t dsv, int32_t av, int32_t bv, uint32_t y);
    uint32_t (*pAE_GetLV)(AeInstance *, int32_t tv, int32_t ssv, int32_t dsv, int32_t av, int32_t bv, uint32_t y);
    int32_t (*pAE_ProcessAE)(AeInstance *);
    int32_t (*pAE_GetFinalTarget)(AeInstance *);
    int32_t (*pAE_CalHistBTDT)(AeInstance *);                                                       /* 5 */
    int32_t (*pAE_CalBTDTCntPcnt)(AeInstance *);
    int32_t (*pAE_CalGMRatio)(AeInstance *);
    uint32_t (*pAE_GetSceneTarget)(AeInstance *);
    int32_t (*pAE_GetSceneDynamicRange)(AeInstance *);
    int32_t (*pAE_GetToneBalanceTarget)(AeInstance *);                                              /* 10 */
    uint32_t (*pAE_GetStrategyBTDT)(AeInstance *);
    int32_t (*pAE_CalHistogram)(AeInstance *, AeHistQuery *);
    uint32_t (*pAE_GetBlockPcentY)(AeInstance *, uint32_t window, uint32_t brightest, uint32_t per_mille);
    int32_t (*pAE_CalPvExpo)(AeInstance *, const AeApexExpo *cur, AeApexExpo *next);
    int32_t (*pAE_CalPvExpoShort)(AeInstance *, AeApexExpo *next_short);                           /* 15 */
    int32_t (*pAE_CalSmoothExpo)(AeInstance *);
    int32_t (*pAE_CalIntpApex)(AeInstance *, int32_t bv, uint64_t energy, AeTblIdx *, AeApexExpo *next);
    int32_t (*pAE_CalIntpApexShort)(AeInstance *, int32_t bv, uint64_t energy, AeTblIdx *, AeApexExpo *next);
    int32_t (*pAE_CalApexTblIdx)(AeInstance *, AeTblIdx *);
    int32_t (*pAE_CalApexTblIdxShort)(AeInstance *, AeTblIdx *);                                   /* 20 */
    int32_t (*pAE_CalApexAuto2)(AeInstance *, uint32_t lower, uint32_t upper, AeApexExpo *, AeExpoBlock *);
    int32_t (*pAE_CalApexAV2)(AeInstance *, uint32_t lower, uint32_t upper, AeApexExpo *, AeExpoBlock *);
    int32_t (*pAE_CalApexSV2)(AeInstance *, uint32_t lower, uint32_t upper, AeApexExpo *, AeExpoBlock *);
    int32_t (*pAE_CalApexTV)(AeInstance *, uint32_t lower, uint32_t upper, AeApexExpo *, AeExpoBlock *);
    int32_t (*pAE_DoDeBanding)(AeInstance *, AeApexExpo *, AeExpoBlock *);                         /* 25 */
    int32_t (*pAE_CheckTblAperture)(AeInstance *);
    int32_t (*pAE_GetTblAV)(AeInstance *, int32_t av, uint32_t mode, uint32_t count);
    int32_t (*pAE_LimitMinMax)(AeInstance *, AeApexExpo *, AeExpoBlock *);
    int32_t (*pAE_SetExposure)(AeInstance *, const AeApexExpo *, AeExpoBlock *);
    uint32_t (*pAE_GetApexTblSize)(AeInstance *);                                                   /* 30 */
    uint32_t (*pAE_GetApexShortTblSize)(AeInstance *);
    int32_t (*pAE_IsConverged)(AeInstance *);
    int32_t (*pAE_IsExpoAtLimit)(AeInstance *);
    int32_t (*pAE_IsStable)(AeInstance *);
    uint32_t (*pAE_CheckLinearity)(AeInstance *, const AeApexExpo *prev, const AeApexExpo *cur, uint32_t prev_y,
                                   uint32_t cur_y);                                                 /* 35 */
    int32_t (*pAE_IsUpdateDue)(AeInstance *);
    /* 37..93: the parameter interface. */
    int32_t (*pAE_SetNthWin)(AeInstance *, uint32_t win, uint32_t w_scale, uint32_t h_scale, uint32_t x_off,
                             uint32_t y_off, uint32_t blocks);
    int32_t (*pAE_SetEVComp)(AeInstance *, int32_t value, uint32_t step);
    int32_t (*pAE_GetEVComp)(AeInstance *, int32_t *value, uint32_t *step);
    int32_t (*pAE_SetExpMode)(AeInstance *, uint32_t mode);                                         /* 40 */
    int32_t (*pAE_GetExpMode)(AeInstance *, uint32_t *mode);
    int32_t (*pAE_SetManualExpo)(AeInstance *, uint16_t fn, uint32_t sensor, uint32_t isp, uint32_t shutter);
    int32_t (*pAE_GetManualExpo)(AeInstance *, uint16_t *fn, uint32_t *sensor, uint32_t *isp, uint32_t *shutter);
    int32_t (*pAE_SetManualExpoShort)(AeInstance *, uint16_t fn, uint32_t sensor, uint32_t isp, uint32_t shutter);
    int32_t (*pAE_GetManualExpoShort)(AeInstance *, uint16_t *fn, uint32_t *sensor, uint32_t *isp,
                                      uint32_t *shutter);                                           /* 45 */
    int32_t (*pAE_Pause)(AeInstance *);
    int32_t (*pAE_Resume)(AeInstance *);
    int32_t (*pAE_GetSMState)(AeInstance *);
    int32_t (*pAE_SetTarget)(AeInstance *, const AeIntpLut *);
    int32_t (*pAE_GetTarget)(AeInstance *, AeIntpLut *);                                            /* 50 */
    int32_t (*pAE_SetConvergeThd)(AeInstance *, uint32_t in, uint32_t out);
    int32_t (*pAE_GetConvergeThd)(AeInstance *, uint32_t *in, uint32_t *out);
    int32_t (*pAE_SetConvergeSpeed)(AeInstance *, const uint32_t x[4], const uint32_t y[4]);
    int32_t (*pAE_GetConvergeSpeed)(AeInstance *, uint32_t x[4], uint32_t y[4]);
    int32_t (*pAE_SetMinMaxShutterUS)(AeInstance *, uint16_t min, uint32_t max);                    /* 55 */
    int32_t (*pAE_GetMinMaxShutterUS)(AeInstance *, uint16_t *min, uint32_t *max);
    int32_t (*pAE_SetMinMaxAperture)(AeInstance *, uint32_t min_aperture, uint32_t max_aperture);
    int32_t (*pAE_GetMinMaxAperture)(AeInstance *, uint16_t *min_aperture, uint16_t *max_aperture);
    int32_t (*pAE_SetMaxGains)(AeInstance *, uint32_t isp, uint32_t sensor);
    int32_t (*pAE_GetMaxGains)(AeInstance *, uint32_t *isp, uint32_t *sensor);                     /* 60 */
    int32_t (*pAE_SetMinGains)(AeInstance *, uint32_t isp, uint32_t sensor);
    int32_t (*pAE_GetMinGains)(AeInstance *, uint16_t *isp, uint16_t *sensor);
    int32_t (*pAE_SetPlainExpTbl)(AeInstance *, AePlainExpTbl *);
    int32_t (*pAE_SetPlainShortExpTbl)(AeInstance *, AePlainExpTbl *);
    int32_t (*pAE_GetPlainExpTbl)(AeInstance *, AePlainExpTbl *);                                   /* 65 */
    int32_t (*pAE_GetPlainShortExpTbl)(AeInstance *, AePlainExpTbl *);
    int32_t (*pAE_SetAEWinWgtType)(AeInstance *, uint32_t type);
    int32_t (*pAE_GetAEWinWgtType)(AeInstance *, uint32_t *type);
    int32_t (*pAE_SetAEWinWgtTbl)(AeInstance *, const uint8_t *t0, const uint8_t *t1, const uint8_t *t2);
    int32_t (*pAE_GetAEWinWgtTbl)(AeInstance *, uint8_t *t0, uint8_t *t1, uint8_t *t2);            /* 70 */
    int32_t (*pAE_SetFlicker)(AeInstance *, uint32_t type);
    int32_t (*pAE_GetFlicker)(AeInstance *, uint32_t *type);
    int32_t (*pAE_SetFlickerMode)(AeInstance *, uint32_t mode);
    int32_t (*pAE_GetFlickerMode)(AeInstance *, uint32_t *mode);
    int32_t (*pAE_SetFlickerModeEX)(AeInstance *, const AeFlickerExParam *);                        /* 75 */
    int32_t (*pAE_GetFlickerModeEX)(AeInstance *, AeFlickerExParam *);
    int32_t (*pAE_SetAEStrategy)(AeInstance *, const AeStrategyParam *);
    int32_t (*pAE_GetAEStrategy)(AeInstance *, AeStrategyParam *);
    int32_t (*pAE_SetAEStrategyEX)(AeInstance *, const AeStrategyExParam *);
    int32_t (*pAE_GetAEStrategyEX)(AeInstance *, AeStrategyExParam *);                              /* 80 */
    int32_t (*pAE_SetRGBIRAE)(AeInstance *, const AeRgbIrParam *);
    int32_t (*pAE_GetRGBIRAE)(AeInstance *, AeRgbIrParam *);
    int32_t (*pAE_SetAeHdrRatio)(AeInstance *, const AeIntpLut *);
    int32_t (*pAE_GetAeHdrRatio)(AeInstance *, AeIntpLut *);
    int32_t (*pAE_SetStabilizerParam)(AeInstance *, const AeStabilizerParam *);                     /* 85 */
    int32_t (*pAE_GetStabilizerParam)(AeInstance *, AeStabilizerParam *);
    uint32_t (*pAE_GetLumY)(AeInstance *);
    uint32_t (*pAE_GetAvgY)(AeInstance *);
    int32_t (*pAE_GetHist)(AeInstance *, uint32_t hist[AE_HIST_BINS]);
    int32_t (*pAE_GetCurBV)(AeInstance *);                                                          /* 90 */
    uint32_t (*pAE_GetCurLV)(AeInstance *);
    int32_t (*pAE_GetCurExpo)(AeInstance *, uint16_t *fn, uint32_t *sensor, uint32_t *isp, uint32_t *shutter);
    int32_t (*pAE_GetCurShortExpo)(AeInstance *, uint16_t *fn, uint32_t *sensor, uint32_t *isp, uint32_t *shutter);
} AeOpsTable;

#define AE_OPS_SLOTS 94

/* Creates an instance: iq is the IQ item store or NULL; init is the first
 * frame input (its grid sizes the windows); the output is initialised to
 * change 1 and the start exposure. NULL when limits or output is NULL. */
AeInstance *AE_CreateInstance(const void *iq, const AeSensorLimits *limits, const AeFrameInput *init, AeOutput *out);
/* One frame: 0, or -1 when the frame was refused (statistics unreliable,
 * a grid outside 1..32 x 1..32, no statistics) with the output kept and
 * change 0. */
int32_t DoAe(AeInstance *p, const AeFrameInput *in, AeOutput *out);
int32_t AE_DestroyInstance(AeInstance *p);
/* The instance's method table. */
AeOpsTable *AE_GetOpsTable(AeInstance *p);
/* Sort order of two int32_t: -1, 0 or 1. */
int Compare(const void *a, const void *b);

#ifdef __cplusplus
}
#endif

#endif
