/*
 * Custom 3A framework: per video-processing channel the AE, AWB and AF
 * algorithm interfaces, and the real-time thread "3A_Proc" that waits for
 * the image signal processor's frame events, reads each signalled channel's
 * statistics, runs its algorithms and writes their results back through the
 * ISP API.
 */
#ifndef CUS3A_H
#define CUS3A_H

#include <stdint.h>

#include "isp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CUS3A_MAX_CHANNELS 16
#define CUS3A_BANNER "Module misc_cus3a version: build_time.20200902123909"

/* An algorithm's interface; a null slot is skipped. */
typedef struct Cus3AAlgoInterface {
    void *pdata;
    int32_t (*init)(void *pdata, void *init_param);
    void (*release)(void *pdata);
    void (*run)(void *pdata, void *info, void *result);
    int32_t (*ctrl)(void *pdata, uint32_t api_id, Cus3ACtrlParam *param);
} Cus3AAlgoInterface;

/* Built-in state of AE or AWB on a channel. */
#define CUS3A_STATE_OFF 0u      /* not wanted */
#define CUS3A_STATE_WANTED 1u   /* wanted, but a custom interface is attached */
#define CUS3A_STATE_BUILTIN 2u  /* the built-in interface is attached */

typedef struct Cus3AChInfo {
    uint8_t bAeEnable, bAwbEnable, bAfEnable, u8Pad; /* also the 0x2E08 block */
    Cus3AAlgoInterface stAe, stAwb, stAf;
    uint8_t bAeInitialised, au8Pad[3];
    uint32_t u32AeState, u32AwbState;
} Cus3AChInfo;

/* The AE init record: word 0 = 108, words 1-8 and 10-26 from the sensor
 * information (0x2E04), word 9 = 0. */
typedef struct Cus3AAeInitParam {
    uint32_t au32Word[27];
} Cus3AAeInitParam;

/* The AE frame input. The 65-byte frame information (0x2E05) is kept as
 * read: its own fields at their byte offsets (grid columns/rows at 12/16,
 * exposure in force at 24-47, HDR mode 52, u16 F-number x10 at 53, frame
 * rate at 57, word 61). The buffers the framework fetched ride beside it. */
typedef struct Cus3AAeInfo {
    uint32_t u32Size; /* 65 */
    const uint8_t *pu8Hist0;   /* 256 bytes, 0x2E02 */
    const uint8_t *pu8Hist1;   /* 256 bytes, 0x2E03 */
    const uint8_t *pu8AeStats; /* 46,080 bytes after the 0x2E01 head */
    const uint8_t *pu8Extra;   /* 512 bytes, 0x2E1E */
    uint8_t au8FrameInfo[ISP_CUS3A_AE_FRAME_INFO_SIZE];
} Cus3AAeInfo;

/* The AE result (56 bytes, 14 words): word 0 = 56, word 1 change flag,
 * words 2-7 long and short exposure (shutter, sensor gain, ISP gain). */
typedef struct Cus3AAeResult {
    uint32_t au32Word[14];
} Cus3AAeResult;

/* The AWB frame input: the 41-byte AWB information (0x2E09) as read (WB
 * gains at 12-23, second-statistics flag at 28, BV x16384 at 33, speed
 * divisor at 37) and the statistics it points at. */
typedef struct Cus3AAwbInfo {
    uint32_t u32Size; /* 41 */
    const uint8_t *pu8AwbStats;  /* 34,560 bytes after the 0x2E07 head */
    const uint8_t *pu8AwbStats2; /* 0x2E19 after its head, or NULL */
    uint8_t au8Info[ISP_CUS3A_AWB_INFO_SIZE];
} Cus3AAwbInfo;

/* The AWB result (24 bytes): size, change flag, R, G, B gains, colour
 * temperature. */
typedef struct Cus3AAwbResult {
    uint32_t au32Word[6];
} Cus3AAwbResult;

/* Channel hooks of the video-processing module (MI_VPE_RegisterCus3AHooks). */
int Cus3A_StartChannel(uint32_t u32Channel, uint32_t *pu32Attr);
int Cus3A_StopChannel(uint32_t u32Channel);

/* The thread, reference-counted. */
int32_t Cus3A_StartProcThread(void);
void Cus3A_StopProcThread(void);

/* Built-in algorithm switches: 0, or -1 (bad channel or state). */
int32_t Cus3A_EnableDefaultAe(uint32_t u32Channel, int32_t bOn);
int32_t Cus3A_EnableDefaultAwb(uint32_t u32Channel, int32_t bOn);

/* Custom algorithms: each sends the enabled bytes; -1 when that fails or the
 * channel is out of the table. */
int32_t Cus3A_RegisterInterfaces(uint32_t u32Channel, const Cus3AAlgoInterface *pAe,
                                 const Cus3AAlgoInterface *pAwb, const Cus3AAlgoInterface *pAf);
int32_t Cus3A_RegisterAeInterface(uint32_t u32Channel, const Cus3AAlgoInterface *pAe);
int32_t Cus3A_RegisterAwbInterface(uint32_t u32Channel, const Cus3AAlgoInterface *pAwb);
int32_t Cus3A_RegisterAfInterface(uint32_t u32Channel, const Cus3AAlgoInterface *pAf);

/* Control forwarding: 0 after the ctrl ran (its outcome in the block's
 * header result; a ctrl that returns non-zero with a result of 0 leaves
 * -1 there), -1 when the algorithm is not enabled or has no ctrl. */
int32_t Cus3A_AeCtrl(uint32_t u32Channel, uint32_t u32ApiId, Cus3ACtrlParam *pParam);
int32_t Cus3A_AwbCtrl(uint32_t u32Channel, uint32_t u32ApiId, Cus3ACtrlParam *pParam);
int32_t Cus3A_AfCtrl(uint32_t u32Channel, uint32_t u32ApiId, Cus3ACtrlParam *pParam);

/* The ISP API hooks installed per channel. */
uint32_t Cus3A_SetIspApiData(IspApiHeader *pstHeader, void *pData, uint32_t u32Channel);
uint32_t Cus3A_GetIspApiData(IspApiHeader *pstHeader, void *pData, uint32_t u32Channel);

/* Waits up to timeout_ms for a frame event (the returned channel mask) and
 * echoes one API-event word. A node that hangs up or fails is closed (its
 * descriptor set to -1) and the rest of the time-out is waited out. */
uint32_t Cus3A_WaitFrameEvent(int *pFrameFd, int *pApiFd, int32_t timeout_ms);
int32_t Cus3AOpenIspFrameSync(int *pFrameFd, int *pApiFd);
int32_t Cus3ACloseIspFrameSync(int *pFrameFd, int *pApiFd);

/* Media memory for statistics (no caller in this system). */
void *pAllocDmaBuffer(void *unused, uint32_t u32Size, uint64_t *pu64Phys, uint64_t *pu64Miu, int32_t bCached);
int32_t FreeDmaBuffer(void *unused, uint64_t u64Miu, void *pVirt, uint32_t u32Size);

/* Block-mean resample of a 4-byte-per-block grid into a smaller one. 0, or
 * -1 when the destination is larger in either dimension or a size is 0. */
int32_t Cus3A_ResampleStatsGrid(const uint8_t *pSrc, uint8_t *pDst, int32_t srcW, int32_t srcH, int32_t dstW,
                                int32_t dstH);

#ifdef __cplusplus
}
#endif

#endif
