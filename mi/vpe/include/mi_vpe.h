/*
 * Media interface, video processing ("/dev/mi_vpe"): channels and output
 * ports between video input and the encoders, and the carriage of ISP API
 * calls to the image signal processor.
 */
#ifndef MI_VPE_H
#define MI_VPE_H

#include "mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MI_VPE_ChannelAttr {
    MI_U32 au32Word[27]; /* 108 bytes: words 0-1 the maximum width and height (u16 each) */
} MI_VPE_ChannelAttr;

typedef struct MI_VPE_ChannelPara {
    MI_U32 au32Word[7]; /* 28 bytes */
} MI_VPE_ChannelPara;

typedef struct MI_VPE_PortMode {
    MI_U16 u16Width;
    MI_U16 u16Height;
    MI_U32 u32Word1;
    MI_U32 ePixelFormat;
    MI_U32 u32Word3;
} MI_VPE_PortMode;

typedef struct MI_VPE_Crop {
    MI_U16 u16X;
    MI_U16 u16Y;
    MI_U16 u16Width;
    MI_U16 u16Height;
} MI_VPE_Crop;

/* The header of one ISP API call (20 bytes): header size (20), data size,
 * API id, channel, result. The data block travels beside it. */
#ifndef ISP_API_HEADER_DEFINED
#define ISP_API_HEADER_DEFINED
typedef struct IspApiHeader {
    MI_U32 u32HeadSize;
    MI_U32 u32DataLen;
    MI_U32 u32CtrlID;
    MI_U32 u32Channel;
    MI_S32 s32Ret;
} IspApiHeader;
#endif

/* Items of MI_VPE_QueryChnItems: at most six. */
#define MI_VPE_MAX_QUERY_ITEMS 6
typedef struct MI_VPE_QueryItems {
    const MI_U8 (*pau8Item)[8];
    MI_U32 u32Count;
} MI_VPE_QueryItems;

/* The 3A side of image processing, entered from here: the start hook runs
 * right after a channel's create request (whatever it returned) with the
 * channel attribute's words 1 and 3; the stop hook runs before a channel's
 * destroy request. Their results are not used. The image-processing side
 * registers them once at start-up; without them no 3A side runs. */
typedef struct MI_VPE_Cus3AHooks {
    int (*pfnStartChannel)(MI_U32 u32Chn, MI_U32 *pu32Words);
    int (*pfnStopChannel)(MI_U32 u32Chn);
} MI_VPE_Cus3AHooks;

/* Copies the table (either entry may be NULL); NULL removes both hooks.
 * Returns 0. */
MI_S32 MI_VPE_RegisterCus3AHooks(const MI_VPE_Cus3AHooks *pstHooks);

MI_S32 MI_VPE_CreateChn(MI_U32 u32Chn, const MI_VPE_ChannelAttr *pstAttr);
MI_S32 MI_VPE_DestroyChn(MI_U32 u32Chn);
MI_S32 MI_VPE_GetChnAttr(MI_U32 u32Chn, MI_VPE_ChannelAttr *pstAttr);
MI_S32 MI_VPE_SetChnAttr(MI_U32 u32Chn, const MI_VPE_ChannelAttr *pstAttr);
MI_S32 MI_VPE_StartChn(MI_U32 u32Chn);
MI_S32 MI_VPE_StopChn(MI_U32 u32Chn);
MI_S32 MI_VPE_SetChnParam(MI_U32 u32Chn, const MI_VPE_ChannelPara *pstPara);
MI_S32 MI_VPE_GetChnParam(MI_U32 u32Chn, MI_VPE_ChannelPara *pstPara);
MI_S32 MI_VPE_SetChnParam08(MI_U32 u32Chn, const MI_U8 au8Record[8]);
MI_S32 MI_VPE_GetChnParam09(MI_U32 u32Chn, MI_U8 au8Record[8]);
MI_S32 MI_VPE_QueryChnItems(MI_U32 u32Chn, const MI_VPE_QueryItems *pstItems, MI_U32 *pu32Results, MI_U32 u32Value);
MI_S32 MI_VPE_SetChnMode(MI_U32 u32Chn, MI_U32 u32Mode);
MI_S32 MI_VPE_GetChnMode(MI_U32 u32Chn, MI_U32 *pu32Mode);
MI_S32 MI_VPE_EnablePort(MI_U32 u32Chn, MI_U32 u32Port);
MI_S32 MI_VPE_DisablePort(MI_U32 u32Chn, MI_U32 u32Port);
MI_S32 MI_VPE_SetPortMode(MI_U32 u32Chn, MI_U32 u32Port, const MI_VPE_PortMode *pstMode);
MI_S32 MI_VPE_GetPortMode(MI_U32 u32Chn, MI_U32 u32Port, MI_VPE_PortMode *pstMode);
MI_S32 MI_VPE_SetPortCrop(MI_U32 u32Chn, MI_U32 u32Port, const MI_VPE_Crop *pstCrop);
MI_S32 MI_VPE_GetPortCrop(MI_U32 u32Chn, MI_U32 u32Port, MI_VPE_Crop *pstCrop);
MI_S32 MI_VPE_SetPortParam13(MI_U32 u32Chn, MI_U32 u32Port, const MI_U8 au8Record[8]);
MI_S32 MI_VPE_GetPortParam14(MI_U32 u32Chn, MI_U32 u32Port, MI_U8 au8Record[8]);
MI_S32 MI_VPE_SetIspApiParam(const IspApiHeader *pstHeader, void *pData);
MI_S32 MI_VPE_GetIspApiParam(const IspApiHeader *pstHeader, void *pData);
MI_S32 MI_VPE_SetChnParam17(MI_U32 u32Chn, MI_U32 u32Value);
/* The buffer's process address is stored whatever the result. */
MI_S32 MI_VPE_AllocDataBuf(MI_U32 u32Size, void **ppAddr);
MI_S32 MI_VPE_FreeDataBuf(void *pAddr);
MI_S32 MI_VPE_LoadChnData(MI_U32 u32Chn, const void *pData, MI_U32 u32Size);
MI_S32 MI_VPE_ChnRequest1A(MI_U32 u32Chn);
MI_S32 MI_VPE_ChnRequest1B(MI_U32 u32Chn);

#ifdef __cplusplus
}
#endif

#endif /* MI_VPE_H */
