/*
 * Media interface, video input ("/dev/mi_vif"): the capture device and its
 * channel output ports.
 */
#ifndef MI_VIF_H
#define MI_VIF_H

#include "mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device attribute: twelve words (word 0 the interface mode, words 3 and 4
 * mode words, words 6-11 the timing block). */
typedef struct MI_VIF_DevAttr {
    MI_U32 au32Word[12];
} MI_VIF_DevAttr;

/* Channel-port attribute (32 bytes). */
typedef struct MI_VIF_ChnPortAttr {
    MI_U16 u16CapX, u16CapY, u16CapWidth, u16CapHeight;
    MI_U16 u16DestWidth, u16DestHeight;
    MI_U32 u32Mode;   /* 3 */
    MI_U32 u32Flag;   /* 0 or 1 */
    MI_U32 au32Value[2];
    MI_U32 u32Zero;
} MI_VIF_ChnPortAttr;

MI_S32 MI_VIF_SetDevAttr(MI_U32 u32Dev, const MI_VIF_DevAttr *pstAttr);
MI_S32 MI_VIF_GetDevAttr(MI_U32 u32Dev, MI_VIF_DevAttr *pstAttr);
MI_S32 MI_VIF_EnableDev(MI_U32 u32Dev);
MI_S32 MI_VIF_DisableDev(MI_U32 u32Dev);
MI_S32 MI_VIF_SetChnPortAttr(MI_U32 u32Chn, MI_U32 u32Port, const MI_VIF_ChnPortAttr *pstAttr);
MI_S32 MI_VIF_GetChnPortAttr(MI_U32 u32Chn, MI_U32 u32Port, MI_VIF_ChnPortAttr *pstAttr);
MI_S32 MI_VIF_EnableChnPort(MI_U32 u32Chn, MI_U32 u32Port);
MI_S32 MI_VIF_DisableChnPort(MI_U32 u32Chn, MI_U32 u32Port);
MI_S32 MI_VIF_Request08(MI_U32 u32Chn, MI_U32 u32Port, MI_U8 au8Record[28]);
MI_S32 MI_VIF_Request09(MI_U32 u32Value, MI_U8 u8Flag);

#ifdef __cplusplus
}
#endif

#endif /* MI_VIF_H */
