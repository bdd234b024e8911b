/*
 * The built-in auto-white-balance engine: one instance per video channel
 * estimates the scene's light from the 128 x 90 AWB block statistics
 * (8-bit R, G, B averages taken before white balance) and produces the
 * white-balance gains and the colour temperature.
 *
 * Units: colour ratios x = 100 R/G and y = 100 B/G; gains u16 with
 * 1024 = 1x (a gain g is the ratio 102,400 / g); temperatures in kelvin.
 * Every operation on an instance goes through its table of 75 methods
 * (AwbOpsTable); each returns 0, or -1 for a refused argument.
 */
#ifndef ISP_AWB_H
#define ISP_AWB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AWB_GRID_W 128
#define AWB_GRID_H 90
#define AWB_BLOCKS (AWB_GRID_W * AWB_GRID_H)
#define AWB_STATS_SIZE (AWB_BLOCKS * 3) /* R, G, B per block */
#define AWB_LIGHT_AREAS 10
#define AWB_HIGH_PRE_AREAS 19
#define AWB_SPECIAL_AREAS 8
#define AWB_USER_AREAS 4
#define AWB_LV_STEPS 18
#define AWB_ZONES 81
#define AWB_PRESETS 9
#define AWB_PARAM_BLOCK_SIZE 1086
#define AWB_GAIN_MAX 8191u
#define AWB_GAIN_MIN 256u

/* A light area: four points (x, y) in the ratio plane, p0..p3: p0 the top
 * of the left edge, p1 its bottom, p2 the bottom of the right edge, p3 its
 * top. */
typedef struct AwbArea {
    int32_t s32Pt[8]; /* x0, y0, x1, y1, x2, y2, x3, y3 */
} AwbArea;

/* One row of the colour-temperature curve. */
typedef struct AwbCtRow {
    uint16_t u16Ct;
    uint16_t u16RGain, u16GrGain, u16GbGain, u16BGain;
} AwbCtRow;

/* The exported default tables. */
extern const AwbArea AwbLightAreaTotal[AWB_LIGHT_AREAS];
extern const AwbArea AwbLightAreaHighPreTotal[AWB_HIGH_PRE_AREAS];
extern const AwbArea AwbSpecialArea[AWB_SPECIAL_AREAS];
extern const AwbArea AwbLightUserArea[AWB_USER_AREAS];
extern const uint8_t AwbLightUserParam[AWB_USER_AREAS][12];
extern const AwbCtRow AwbCtCurve[AWB_LIGHT_AREAS];
extern const uint16_t AwbLightGain[AWB_PRESETS][2];
extern const uint16_t AwbLvWeight[AWB_LIGHT_AREAS][AWB_LV_STEPS];
extern const uint16_t AwbDefaultGainPercent[AWB_LIGHT_AREAS][AWB_LV_STEPS];
extern const uint16_t AwbPreferenceRGain[AWB_LIGHT_AREAS][AWB_LV_STEPS];
extern const uint16_t AwbPreferenceBGain[AWB_LIGHT_AREAS][AWB_LV_STEPS];
extern const uint16_t AwbDynamicCTWeight[2][AWB_LIGHT_AREAS];
extern const uint16_t AwbPureColorCfg[8][12];
/* round(25,600 / g), entry 0 as entry 1. */
extern const uint32_t DivGTbl[256];
extern const uint8_t MapX_Tbl[AWB_GRID_W];
extern const uint8_t MapY_Tbl[AWB_GRID_H];

/* The adaptor's link words: [0] run word (automatic processing only while
 * it is 1), [4] the debug level (the ISP API 0x3001 word). */
#define AWB_LINK_WORDS 5
#define AWB_LINK_RUN 0
#define AWB_LINK_DEBUG 4

/* The creation block. */
typedef struct AwbCreateParam {
    uint16_t u16RGain, u16GGain, u16BGain; /* 1024 each: start from the 5000 K row */
    uint16_t u16Reserved;
    uint32_t *pu32Link; /* AWB_LINK_WORDS words */
} AwbCreateParam;

/* One frame's input, built by the adaptor. */
typedef struct AwbFrameInput {
    uint32_t u32Size;           /* 72 */
    uint32_t u32Frame;          /* AWB frame counter after this frame's increment */
    int32_t s32BV;              /* x16384 */
    uint32_t u32SpeedWord;      /* the speed divisor is 300 / max(1, this) */
    uint8_t u8Zero16, u8Zero17;
    uint8_t u8Second;           /* 1: second statistics present */
    uint8_t u8Reserved;
    uint32_t u32One0, u32One1;  /* 1, 1 */
    uint32_t u32Width, u32Height;
    uint16_t u16GridW, u16GridH;
    uint16_t u16StepHiX, u16StepHiY; /* reported above the LV threshold */
    uint16_t u16StepLoX, u16StepLoY; /* reported at or below it */
    const uint8_t *pu8Stats;    /* AWB_STATS_SIZE bytes */
    const uint8_t *pu8Stats2;   /* or NULL */
    uint32_t *pu32Link;         /* AWB_LINK_WORDS words */
} AwbFrameInput;

/* The output record the engine writes for the adaptor. */
typedef struct AwbOutput {
    uint32_t u32Size;
    uint32_t u32One0, u32One1, u32Width, u32Height;
    uint16_t u16GridW, u16GridH;
    uint16_t u16StepX, u16StepY;       /* pair chosen for this frame */
    uint16_t u16Step2X, u16Step2Y;     /* the input's other pair */
    uint8_t u8SpeedDiv;
    uint8_t u8Reserved;
    uint16_t u16R, u16Gr, u16Gb, u16B; /* applied gains */
    uint16_t u16Ct;
    uint16_t u16Reserved;
    uint32_t u32Change;
    uint16_t au16Matrix[9];
} AwbOutput;

/* The 84-byte light-area record (0x2C03): used indexes, then per area the
 * rectangle's left x, top y, width and height. */
typedef struct AwbLightAreaRec {
    uint16_t u16First, u16Last;
    uint16_t au16Rect[AWB_LIGHT_AREAS][4];
} AwbLightAreaRec;

/* One user area (12 bytes) and the 52-byte user-area record (0x1803). */
typedef struct AwbUserAreaParam {
    uint16_t u16RGain, u16BGain;
    uint16_t u16Reserved;
    uint8_t u8Size;
    uint8_t u8Off;    /* set by the engine for an area it switched off */
    uint32_t u32Weight;
} AwbUserAreaParam;
typedef struct AwbUserAreaRec {
    uint32_t u32Enable;
    AwbUserAreaParam astArea[AWB_USER_AREAS];
} AwbUserAreaRec;

/* Unit calibration: type at byte 8, then golden R1, B1, R2, B2 and unit
 * R1, B1, R2, B2 gains. */
typedef struct AwbUnitCali {
    uint32_t au32Head[2];
    uint32_t u32Type;
    uint16_t au16Val[8];
} AwbUnitCali;

/* Multi light-source settings (the 44-byte 0x1804 record). */
typedef struct AwbMultiLsAttr {
    uint32_t u32PeakOn;
    uint8_t u8PeakRatio;   /* 1..10 */
    uint8_t u8Scale;       /* percent, at most 100 */
    uint16_t au16Neg[9];   /* at most 8191 */
    uint16_t au16Pos[9];
} AwbMultiLsAttr;

typedef struct AwbInstance AwbInstance;

/* The method table; slot numbers in the comments (12 and 68 are empty). */
typedef struct AwbOpsTable {
    int32_t (*pAWB_SetLock)(AwbInstance *, uint32_t);                      /* 1 */
    int32_t (*pAWB_GetLock)(AwbInstance *, uint32_t *);
    int32_t (*pAWB_SetManualMode)(AwbInstance *, uint32_t);
    int32_t (*pAWB_GetManualMode)(AwbInstance *, uint32_t *);
    int32_t (*pAWB_SetManual)(AwbInstance *, uint32_t);                    /* 5 */
    int32_t (*pAWB_GetAlgType)(AwbInstance *, uint32_t *);
    int32_t (*pAWB_SetAlgType)(AwbInstance *, uint32_t);
    int32_t (*pAWB_SetPresetLight)(AwbInstance *, uint32_t);
    int32_t (*pAWB_SetSceneFlag)(AwbInstance *, uint32_t);
    int32_t (*pAWB_SetSpeed)(AwbInstance *, uint32_t);                     /* 10 */
    int32_t (*pAWB_GetSpeed)(AwbInstance *, uint8_t *);
    void *pSlot12;
    int32_t (*pAWB_CheckStable)(AwbInstance *);                            /* 1 stable, 0 not */
    int32_t (*pAWB_GetStable)(AwbInstance *, uint8_t *);
    int32_t (*pAWB_SetControlMode)(AwbInstance *, uint32_t);               /* 15 */
    int32_t (*pAWB_GetControlMode)(AwbInstance *, uint16_t *);
    int32_t (*pAWB_GetLockStatus)(AwbInstance *);                          /* 1 when state 5 */
    int32_t (*pAWB_GetLockSupport)(AwbInstance *);
    int32_t (*pAWB_SetPureColorCheck)(AwbInstance *, uint32_t);
    int32_t (*pAWB_Lock)(AwbInstance *);                                   /* 20 */
    int32_t (*pAWB_Unlock)(AwbInstance *);
    int32_t (*pAWB_Reset)(AwbInstance *);
    int32_t (*pAWB_Hold)(AwbInstance *);
    int32_t (*pAWB_GetState)(AwbInstance *, uint32_t *);
    int32_t (*pAWB_ProcessAWB)(AwbInstance *);                             /* 25 */
    int32_t (*pAWB_GrayWorld)(AwbInstance *);
    int32_t (*pAWB_CalcCaliLightArea)(AwbInstance *);
    int32_t (*pAWB_SetManualGain)(AwbInstance *, uint16_t r, uint16_t b);
    int32_t (*pAWB_GetApplyGain)(AwbInstance *, uint16_t *r, uint16_t *g, uint16_t *b);
    int32_t (*pAWB_Nop30)(AwbInstance *);                                  /* 30 */
    int32_t (*pAWB_GetConvergeThd)(AwbInstance *, uint8_t *conv, uint8_t *conv_out);
    int32_t (*pAWB_SetConvergeThd)(AwbInstance *, uint8_t conv, uint8_t conv_out);
    int32_t (*pAWB_SetOutputGain)(AwbInstance *, uint16_t r, uint16_t gr, uint16_t gb, uint16_t b);
    int32_t (*pAWB_GetParamBlock)(AwbInstance *, uint8_t blk[AWB_PARAM_BLOCK_SIZE]);
    int32_t (*pAWB_SetParamBlock)(AwbInstance *, const uint8_t blk[AWB_PARAM_BLOCK_SIZE]); /* 35 */
    int32_t (*pAWB_GetManualWbGain)(AwbInstance *, uint16_t g[4]);
    int32_t (*pAWB_SetManualWbGain)(AwbInstance *, const uint16_t g[4]);
    int32_t (*pAWB_GetColorTemp)(AwbInstance *, uint16_t *);
    int32_t (*pAWB_GetGainFactor)(AwbInstance *, uint8_t *r, uint8_t *b);
    int32_t (*pAWB_SetGainFactor)(AwbInstance *, uint8_t r, uint8_t b);    /* 40 */
    int32_t (*pAWB_GetCurGain)(AwbInstance *, uint16_t g[4]);
    int32_t (*pAWB_GetUserArea)(AwbInstance *, AwbUserAreaRec *);
    int32_t (*pAWB_SetUserArea)(AwbInstance *, const AwbUserAreaRec *);
    int32_t (*pAWB_GetUserAreaEnable)(AwbInstance *, uint32_t *);
    int32_t (*pAWB_SetUserAreaEnable)(AwbInstance *, uint32_t);            /* 45 */
    int32_t (*pAWB_GetCtLimit)(AwbInstance *, uint16_t lim[4]);
    int32_t (*pAWB_SetCtLimit)(AwbInstance *, uint16_t max_r, uint16_t min_r, uint16_t max_b, uint16_t min_b);
    int32_t (*pAWB_GetCtWeight)(AwbInstance *, uint16_t ct, uint32_t lv, uint16_t *w);
    int32_t (*pAWB_SetCtWeight)(AwbInstance *, uint16_t ct, uint32_t lv, uint16_t w);
    int32_t (*pAWB_GetLightArea)(AwbInstance *, AwbLightAreaRec *);        /* 50 */
    int32_t (*pAWB_SetLightArea)(AwbInstance *, const AwbLightAreaRec *);
    int32_t (*pAWB_GetCaliLightArea)(AwbInstance *, AwbLightAreaRec *);
    int32_t (*pAWB_CalcGrayWorldGain)(AwbInstance *, uint16_t *r, uint16_t *b);
    int32_t (*pAWB_SetCaliPoint)(AwbInstance *, uint32_t point, AwbUnitCali *);
    int32_t (*pAWB_ApplyUnitCalibration)(AwbInstance *, const AwbUnitCali *); /* 55 */
    int32_t (*pAWB_CheckUnitCalibration)(AwbInstance *, const AwbUnitCali *);
    int32_t (*pAWB_GetBlockRatios)(AwbInstance *, uint16_t *rg, uint16_t *bg, uint16_t *w, uint16_t *h);
    int32_t (*pAWB_GetLvColorTempWeight)(AwbInstance *, uint32_t lv, uint16_t w[AWB_LIGHT_AREAS]);
    int32_t (*pAWB_SetLvColorTempWeight)(AwbInstance *, uint32_t lv, const uint16_t w[AWB_LIGHT_AREAS]);
    int32_t (*pAWB_GetPreferRRatio)(AwbInstance *, uint32_t lv, uint16_t w[AWB_LIGHT_AREAS]); /* 60 */
    int32_t (*pAWB_SetPreferRRatio)(AwbInstance *, uint32_t lv, const uint16_t w[AWB_LIGHT_AREAS]);
    int32_t (*pAWB_GetPreferBRatio)(AwbInstance *, uint32_t lv, uint16_t w[AWB_LIGHT_AREAS]);
    int32_t (*pAWB_SetPreferBRatio)(AwbInstance *, uint32_t lv, const uint16_t w[AWB_LIGHT_AREAS]);
    int32_t (*pAWB_GetWpWeight)(AwbInstance *, uint16_t w[AWB_LIGHT_AREAS]);
    int32_t (*pAWB_SetWpWeight)(AwbInstance *, const uint16_t w[AWB_LIGHT_AREAS]); /* 65 */
    int32_t (*pAWB_GetZoneWeight)(AwbInstance *, uint32_t w[AWB_ZONES]);
    int32_t (*pAWB_SetZoneWeight)(AwbInstance *, const uint32_t w[AWB_ZONES]);
    void *pSlot68;
    int32_t (*pAWB_Nop69)(AwbInstance *);
    int32_t (*pAWB_Nop70)(AwbInstance *);                                  /* 70 */
    int32_t (*pAWB_Nop71)(AwbInstance *);
    int32_t (*pAWB_LoadIqParams)(AwbInstance *);
    int32_t (*pAWB_SaveIqParams)(AwbInstance *);
    int32_t (*pAWB_UpdateDebugLevel)(AwbInstance *);
    int32_t (*pAWB_UpdateDebugLevel2)(AwbInstance *);                      /* 75 */
} AwbOpsTable;

#define AWB_OPS_SLOTS 75

/* Creates an instance: iq is the IQ item store (DbgItemsStore) or NULL for
 * the defaults. NULL when create or out is NULL. */
AwbInstance *AWB_CreateInstance(const void *iq, const AwbCreateParam *create, AwbOutput *out);
void AWB_DestroyInstance(AwbInstance *p);
/* One AWB run: 0, or -1 for a null argument. */
int32_t AWB_ProcessFrame(AwbInstance *p, const AwbFrameInput *in, AwbOutput *out);
AwbOpsTable *AWB_GetOpsTable(AwbInstance *p);

/* Read-outs the control interface needs beside the methods. */
typedef struct AwbStatus {
    uint8_t u8Dominant;      /* dominant light area */
    uint8_t u8PeakFirst, u8PeakSecond;
    uint8_t u8Reserved;
    uint32_t u32MultiLs;     /* 1: a multi light source was found */
} AwbStatus;
void AWB_GetStatus(const AwbInstance *p, AwbStatus *out);
/* The raw statistics of the last frame (AWB_STATS_SIZE bytes), or NULL. */
const uint8_t *AWB_GetLastStats(const AwbInstance *p);
/* Multi light-source settings. */
void AWB_GetMultiLsAttr(const AwbInstance *p, AwbMultiLsAttr *out);
void AWB_SetMultiLsAttr(AwbInstance *p, const AwbMultiLsAttr *in);
/* Marks the instance as freshly loaded: the next run does not take its
 * estimate as stable. */
void AWB_MarkFreshlyLoaded(AwbInstance *p);

/* Output gains R, G, B from applied R and B gains (G 1024), each within
 * [1024, 8191]. */
void AWB_ApplyGainsPure(uint32_t r, uint32_t b, uint16_t *outR, uint16_t *outG, uint16_t *outB);
/* Whether (x, y) lies in the area (edges and corners inclusive). */
int AWB_InArea(const AwbArea *a, int32_t x, int32_t y);
/* LVx10 of a BV x16384, 0..200. */
uint32_t AWB_LvX10(int32_t bv);

#ifdef __cplusplus
}
#endif

#endif
