/*
 * The algorithm control interface: ISP API control calls of the AE range
 * (0x1400-0x17FF) and of the AWB ids (0x1800-0x1BFF, 0x240F, 0x2C03-0x2C06)
 * turned into calls of the built-in engines' methods. Each call carries the
 * id, the size its caller declared and the data block; the size is checked
 * against the id's structure (drvalgo_if_ids.h) before anything is read.
 * The records below are the data blocks, byte-exact and little-endian.
 */
#ifndef DRVALGO_IF_H
#define DRVALGO_IF_H

#include <stdint.h>

#include "ae.h"
#include "awb.h"
#include "drvalgo_if_ids.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0x1401: luminance, average and the 128-bin histogram. */
typedef struct AeLumaRecord {
    uint32_t u32LumY, u32AvgY;
    uint32_t au32Hist[AE_HIST_BINS];
} AeLumaRecord;

/* 0x1405 and 0x1412: an exposure. */
typedef struct AeExpoRecord {
    uint16_t u16FNx10, u16Pad;
    uint32_t u32SensorGain, u32IspGain, u32ShutterUs;
} AeExpoRecord;

/* 0x1402: exposure information. */
typedef struct AeExpoInfoRecord {
    uint32_t u32Stable, u32Converged;
    AeExpoRecord stLong, stShort;
    AeLumaRecord stLuma;
    uint32_t u32LV;
    int32_t s32BV;
    uint32_t u32SMState;
} AeExpoInfoRecord;

/* 0x1403. */
typedef struct AeEvCompRecord {
    int32_t s32Value;
    uint32_t u32Step;
} AeEvCompRecord;

/* 0x1408: convergence thresholds and the speed curve. */
typedef struct AeConvRecord {
    uint32_t u32InThd, u32OutThd;
    uint32_t au32SpeedX[4], au32SpeedY[4];
} AeConvRecord;

/* 0x1409: limits. */
typedef struct AeLimitRecord {
    uint32_t u32MinShutterUs, u32MaxShutterUs;
    uint32_t u32MinFNx10, u32MaxFNx10;
    uint32_t u32MinIspGain, u32MinSensorGain;
    uint32_t u32MaxIspGain, u32MaxSensorGain;
} AeLimitRecord;

/* 0x140A / 0x140B: a count word and 16 points. */
typedef struct AeExpTblRecord {
    uint32_t u32NumPoints;
    AePlainExpPoint astPoint[AE_LUT_POINTS];
} AeExpTblRecord;

/* 0x140D: weighting type and the three 32 x 32 tables. */
typedef struct AeWinWgtRecord {
    uint32_t u32Type;
    uint8_t au8Table[3][AE_GRID_MAX * AE_GRID_MAX];
} AeWinWgtRecord;

/* 0x1414: stable flag, current Y x10, mean Y x10 (u16). */
typedef struct AeStateRecord {
    uint32_t u32Stable;
    uint32_t u32LumY;
    uint16_t u16AvgY, u16Pad;
} AeStateRecord;

/* 0x1417: F-number x10, Y x10, mean Y x10, LV x10, stable, converged, at
 * limit. */
typedef struct AeShortStateRecord {
    uint16_t au16Value[7];
} AeShortStateRecord;

/* 0x1801: AWB query. */
typedef struct AwbQueryRecord {
    uint32_t u32Stable;
    uint16_t u16R, u16Gr, u16Gb, u16B;
    uint16_t u16Ct;
    uint8_t u8Dominant, u8Pad;
    uint32_t u32MultiLs;
    uint8_t u8PeakFirst, u8PeakSecond;
    uint16_t u16Pad;
} AwbQueryRecord;

/* 0x1802: the AWB attributes. */
typedef struct AwbAttrRecord {
    uint32_t u32Lock;
    uint32_t u32ManualMode;
    uint16_t au16ManualGain[4];
    uint8_t u8Speed, u8Conv, u8ConvOut, u8Unused19;
    uint32_t u32AlgType;
    uint32_t u32UserAreaEnable;
    uint8_t u8FactorR, u8FactorB;
    uint16_t au16CtLimit[4]; /* max R, min R, max B, min B */
    uint16_t au16LvWeight[AWB_LV_STEPS][AWB_LIGHT_AREAS];
    uint16_t au16PreferR[AWB_LV_STEPS][AWB_LIGHT_AREAS];
    uint16_t au16PreferB[AWB_LV_STEPS][AWB_LIGHT_AREAS];
    uint16_t au16WpWeight[AWB_LIGHT_AREAS];
    uint16_t u16Unused1138;
    uint32_t au32ZoneWeight[AWB_ZONES];
} AwbAttrRecord;

/* 0x2C04: colour-temperature statistics. */
#define AWB_CT_STATS_W 64
typedef struct AwbCtStatsRecord {
    uint16_t u16W, u16H;
    uint16_t au16RG[AWB_CT_STATS_W * AWB_GRID_H];
    uint16_t au16BG[AWB_CT_STATS_W * AWB_GRID_H];
} AwbCtStatsRecord;

/* 0x2C06: the calibrated light areas (left x, top y, width, height). */
typedef struct AwbCaliAreaRecord {
    uint16_t au16Rect[AWB_LIGHT_AREAS][4];
} AwbCaliAreaRecord;

/* The unit-calibration blob's versions. */
#define AWB_CALI_V3_MIN_SIZE 72u
#define AWB_CALI_V4_MIN_SIZE 64u

/* (control id, AE engine or NULL, AWB engine or NULL, 0, 0, declared size,
 * data) -> a DRVALGO_RES_* code, or the method's own result (0, or
 * 0xFFFFFFFF when it refused). */
uint32_t DrvAlgo_IF_Set(uint32_t u32Id, AeInstance *pAe, AwbInstance *pAwb, uint32_t u32Rsv0, uint32_t u32Rsv1,
                        uint32_t u32Size, void *pData);
uint32_t DrvAlgo_IF_Get(uint32_t u32Id, AeInstance *pAe, AwbInstance *pAwb, uint32_t u32Rsv0, uint32_t u32Rsv1,
                        uint32_t u32Size, void *pData);

#ifdef __cplusplus
}
#endif

#endif
