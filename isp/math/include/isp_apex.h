/*
 * APEX units of the AE engine: TV, SV (sensor SSV and ISP DSV), AV and BV in
 * Q14 (16384 = 1 EV), from physical values through one base-2 log table and
 * back. Y is the 8-bit statistics luminance x10, gains 1024 = 1x, shutters in
 * microseconds, F-numbers x10.
 */
#ifndef ISP_APEX_H
#define ISP_APEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AE_LOG2_TBL_SIZE 2561
#define AE_Q14_ONE 16384

/* Entry i = round(log2(i) * 16384), entry 0 = 0. */
extern const uint32_t *const AeLog2Tbl;

/* An exposure in APEX units (Q14). */
typedef struct AeApexExpo {
    int32_t s32TV;
    int32_t s32SSV;
    int32_t s32DSV;
    int32_t s32AV;
    int32_t s32BV;
} AeApexExpo;

/* The values sent to the sensor and the ISP, each beside its previous one. */
typedef struct AeExpoVal {
    uint32_t u32SensorGain, u32PrevSensorGain;
    uint32_t u32IspGain, u32PrevIspGain;
    uint32_t u32Shutter, u32PrevShutter;
    uint32_t u32FNx10, u32PrevFNx10;
} AeExpoVal;

/* A stored exposure: F-number x10, shutter, ISO, LV x10, and its APEX form. */
typedef struct AeExpoRec {
    uint16_t u16FNx10;
    uint32_t u32Shutter;
    uint32_t u32Iso;
    uint32_t u32LVx10;
    AeApexExpo stApex;
} AeExpoRec;

uint32_t AE_Log2TblInverse(int64_t v);
int32_t AE_ShutterToTV(uint32_t us);
uint32_t AE_TVToShutter(int32_t tv);
int32_t AE_GainToSV(uint32_t gain);
int32_t AE_IsoToSV(uint32_t iso);
uint32_t AE_SVToGain(int32_t sv);
int32_t AE_FNToApex(uint32_t fn_x10);
uint32_t AE_ApexToFN(int32_t av);

/* BV = TV + AV - (SSV + DSV) + L(Y) - log2(470) + offset; Y x10 (0 counts as 1). */
int32_t AE_ApexBV(const AeApexExpo *e, uint32_t y_x10, int32_t bv_offset);
/* LV x10 of a BV: 10 (BV + 5) rounded half up, clamped to 0..200. */
uint32_t AE_BVToLV(int32_t bv);

/* The sensor gain, ISP gain, shutter and F-number of an APEX exposure. */
void AE_ApexToExpoVal(int32_t tv, int32_t ssv, int32_t dsv, int32_t av, AeExpoVal *out);

void AE_ExpoRecToApex(AeExpoRec *rec);
void AE_ApexToExpoRec(AeExpoRec *rec);

#ifdef __cplusplus
}
#endif

#endif
