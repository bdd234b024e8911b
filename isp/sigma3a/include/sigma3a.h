/*
 * The built-in 3A adaptor: the built-in AE and AWB engines as the two
 * algorithm interfaces the custom 3A framework attaches to every channel.
 * It owns one state block per channel, loads the IQ file for both engines,
 * turns the framework's per-frame records into the engines' inputs and
 * their outputs into the AE and AWB results, and answers the control ids
 * the channel's ISP API hooks route to it.
 */
#ifndef SIGMA3A_H
#define SIGMA3A_H

#include <stdint.h>

#include "ae.h"
#include "awb.h"
#include "cus3a.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIGMA3A_CHANNELS 16
#define SIGMA3A_API_AE_DEBUG 0x3000u  /* the AE engine's debug-flags word */
#define SIGMA3A_API_AWB_DEBUG 0x3001u /* the AWB engine's debug level */

/* One channel's private block, shared by its AE and AWB interface. */
typedef struct Sigma3AChState {
    AeInstance *pAe;
    AeOutput stAeOut;
    uint32_t au32AeLink[2];           /* run word (1), the 0x3000 word */
    AwbInstance *pAwb;
    AwbOutput stAwbOut;
    uint32_t au32AwbLink[AWB_LINK_WORDS]; /* run word (1), ..., the 0x3001 word */
    uint32_t u32AeFrames, u32AwbFrames;
    /* The creation blocks, which the AE engine keeps reading. */
    AeSensorLimits stAeLimits;
    AeFrameInput stAeCreate;
} Sigma3AChState;

/* Fill an interface with the channel's block and the built-in routines. */
int32_t Sigma3A_FillAeInterface(uint32_t u32Channel, Cus3AAlgoInterface *pIf);
int32_t Sigma3A_FillAwbInterface(uint32_t u32Channel, Cus3AAlgoInterface *pIf);

int32_t SigmaAeInit(void *pdata, void *init_param);
void SigmaAeRelease(void *pdata);
void SigmaAeRun(void *pdata, void *info, void *result);
int32_t SigmaAeCtrl(void *pdata, uint32_t u32ApiId, Cus3ACtrlParam *pParam);
int32_t SigmaAwbInit(void *pdata, void *init_param);
void SigmaAwbRelease(void *pdata);
void SigmaAwbRun(void *pdata, void *info, void *result);
int32_t SigmaAwbCtrl(void *pdata, uint32_t u32ApiId, Cus3ACtrlParam *pParam);

/* Sends the default AF windows of channel 0 (no caller in this system). */
int32_t Sigma3A_InitDefaultAfWindows(void);

#ifdef __cplusplus
}
#endif

#endif
