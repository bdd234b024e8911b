// The AWB engine's instance and the routines its files share.
#ifndef ISP_AWB_INTERNAL_H
#define ISP_AWB_INTERNAL_H

#include <cstdint>

#include "awb.h"

enum AwbState : uint32_t {
    AWB_ST_INIT = 0,
    AWB_ST_AUTO = 1,
    AWB_ST_MANUAL = 2,
    AWB_ST_HOLD = 3,
    AWB_ST_LOCKED = 4,
    AWB_ST_RESUME = 5,
};

struct AwbAreaSums {
    uint32_t u32Count;
    uint64_t u64WeightSum;
    uint64_t u64R, u64G, u64B; // weighted
    uint64_t u64Final;         // final weight
    uint16_t u16RGain, u16BGain;
};

struct AwbInstance {
    AwbOpsTable stOps;
    // Mode and state.
    uint32_t u32State;
    uint32_t u32CtrlMode;
    uint32_t u32PrevCtrlMode;
    uint32_t u32Manual;
    uint32_t u32ManualModeWord;
    uint32_t u32Lock;
    uint32_t u32AlgType;
    uint32_t u32Debug;
    uint32_t u32Preset;
    uint32_t u32SceneFlag;
    // Gains.
    uint16_t au16CreateGain[3];
    uint32_t u32CurR, u32CurB;       // smoothed estimate
    uint32_t u32TargetR, u32TargetB;
    uint32_t u32ApplyR, u32ApplyB;
    uint16_t au16OutGain[4];         // R, Gr, Gb, B
    uint32_t u32Ct, u32TargetCt;
    uint8_t u8FactorR, u8FactorB;
    uint16_t au16ManualGain[4];
    uint16_t u16RefR, u16RefB, u16RefCt;
    uint16_t au16CtLimit[4];         // max R, min R, max B, min B
    // Thresholds and sampling.
    uint16_t u16Upper, u16Lower;
    uint16_t u16StepX, u16StepY;     // the walk's own steps
    uint16_t au16ReportStep[2];
    uint8_t u8First, u8Last, u8NumAreas;
    uint16_t u16MinCount;
    uint8_t u8Conv, u8ConvOut;
    uint8_t u8Speed;
    uint32_t u32Stable;
    uint32_t u32Unstable;
    uint32_t u32StableRuns;
    uint32_t u32Fresh;
    uint32_t u32FirstFrameFlag;
    uint32_t u32FirstFrame;
    uint32_t u32Frame;
    uint32_t u32JumpFrames;
    uint16_t u16LvThd;
    uint16_t u16StepHi, u16StepLo;   // items 236, 237
    uint8_t u8Setting233, u8ThirdRatio;
    uint16_t u16MaxUserSize;
    uint32_t u32LvX10;
    // Per area.
    AwbAreaSums astArea[AWB_LIGHT_AREAS];
    AwbAreaSums astUser[AWB_USER_AREAS];
    uint64_t u64SumR, u64SumG, u64SumB;
    uint32_t u32SumN;
    uint32_t u32Valid, u32NoFound;
    uint32_t au32HpCount[AWB_HIGH_PRE_AREAS];
    // Tables.
    AwbArea astLight[AWB_LIGHT_AREAS], astLightCali[AWB_LIGHT_AREAS], astLightGolden[AWB_LIGHT_AREAS];
    AwbArea astHighPre[AWB_HIGH_PRE_AREAS];
    AwbArea astSpecial[AWB_SPECIAL_AREAS], astSpecialCali[AWB_SPECIAL_AREAS], astSpecialGolden[AWB_SPECIAL_AREAS];
    AwbArea astUserArea[AWB_USER_AREAS];
    AwbUserAreaRec stUserRec;
    uint32_t u32UserEnable;
    AwbCtRow astCt[AWB_LIGHT_AREAS];
    uint16_t au16LightGain[AWB_PRESETS][2];
    uint16_t au16LvWeight[AWB_LIGHT_AREAS][AWB_LV_STEPS];
    uint16_t au16DefPercent[AWB_LIGHT_AREAS][AWB_LV_STEPS];
    uint16_t au16PrefR[AWB_LIGHT_AREAS][AWB_LV_STEPS];
    uint16_t au16PrefB[AWB_LIGHT_AREAS][AWB_LV_STEPS];
    uint16_t au16DynWeight[2][AWB_LIGHT_AREAS];
    uint16_t au16PureCfg[8][12];
    uint16_t au16WpWeight[AWB_LIGHT_AREAS];
    uint32_t au32ZoneWeight[AWB_ZONES];
    uint32_t u32MinZoneWeight;
    uint32_t au32DynCur[AWB_LIGHT_AREAS], au32DynTarget[AWB_LIGHT_AREAS];
    uint8_t au8ParamBlock[AWB_PARAM_BLOCK_SIZE];
    // Calibration.
    uint32_t u32CaliMode;
    uint16_t au16Cali[8];
    uint16_t au16CaliRef[4];        // item 214's four pairs
    // Pure colour.
    uint32_t u32PureOn;
    uint32_t u32PureFrames;
    uint32_t u32PureFlag;
    // Multi light source.
    AwbMultiLsAttr stMls;
    uint32_t u32MlsNew;
    uint32_t u32Dominant, u32DomCandidate, u32DomRuns;
    int32_t s32TarR, s32TarB, s32CurR, s32CurB;
    uint32_t u32PeakFirst, u32PeakSecond, u32MultiLs;
    // Links. The frame input is set only while a frame is processed.
    const AwbFrameInput *pIn;
    AwbOutput *pOut;
    const void *pIq;
    uint32_t *pu32Link;
    // The last frame's statistics, copied: the caller's buffers live only
    // for the frame, while reports (0x2C04, 0x2C05) and the calibration
    // read them at any time afterwards.
    uint8_t au8LastStats[AWB_STATS_SIZE];
    const uint8_t *pu8LastStats;     // au8LastStats once a frame had statistics
};

void AWB_InitOpsTable(AwbInstance *p);
void AWB_LoadDefaultParams(AwbInstance *p);
void AWB_InitGains(AwbInstance *p);
void AWB_ApplyGains(AwbInstance *p);
void AWB_BuildHighPreAreas(AwbInstance *p);
int32_t pAWB_ProcessAWB(AwbInstance *p);
int32_t pAWB_CheckStable(AwbInstance *p);
int32_t pAWB_GrayWorld(AwbInstance *p);
int32_t pAWB_CalcCaliLightArea(AwbInstance *p);
int32_t pAWB_LoadIqParams(AwbInstance *p);
int32_t pAWB_SaveIqParams(AwbInstance *p);
uint32_t pAWB_GetWeight(const uint16_t row[AWB_LV_STEPS], uint32_t lvx10, const char *who);
void AWB_RecomputeCtFromAreas(AwbInstance *p, const AwbArea *areas, int corner_b);
void AWB_RecordMinZoneWeight(AwbInstance *p);
uint16_t AWB_GainOfRatio(int32_t r);
// Gains of weighted sums: ((g + w/2) * 1024) / (c + w/2), 64-bit.
uint32_t AWB_SumGain(uint64_t g, uint64_t c, uint64_t w);

#endif
