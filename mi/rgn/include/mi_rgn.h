/*
 * Media interface, overlay regions ("/dev/mi_rgn"): regions under caller
 * handles (0 to 1023), their bitmaps, their display on channel ports, and
 * direct access to a region's canvas through a mapping.
 */
#ifndef MI_RGN_H
#define MI_RGN_H

#include "mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef MI_U32 MI_RGN_HANDLE;
#define MI_RGN_MAX_HANDLE 1024

typedef struct MI_RGN_Attr {
    MI_U32 eType;      /* the application sends 0 */
    MI_U32 ePixelFmt;  /* 1 = ARGB4444 */
    MI_U32 u32Width;
    MI_U32 u32Height;
} MI_RGN_Attr;

typedef struct MI_RGN_Bitmap {
    MI_U32 ePixelFmt;
    MI_U32 u32Width;
    MI_U32 u32Height;
    const void *pData; /* the pixels, in the process */
} MI_RGN_Bitmap;

/* Display attribute: ten words; the application sends 1 (shown), x, y,
 * the layer 100, then zeros. */
typedef struct MI_RGN_ChnPortParam {
    MI_U32 bShow;
    MI_U32 u32X;
    MI_U32 u32Y;
    MI_U32 u32Layer;
    MI_U32 au32Rest[6];
} MI_RGN_ChnPortParam;

/* A region's canvas as the caller sees it. */
typedef struct MI_RGN_CanvasInfo {
    MI_PHY phyAddr;
    void *virtAddr;
    MI_U32 u32Width;
    MI_U32 u32Height;
    MI_U32 u32Stride; /* bytes per line */
    MI_U32 ePixelFmt;
    MI_U32 u32Reserved;
} MI_RGN_CanvasInfo;

MI_S32 MI_RGN_Init(const void *pstPaletteTable);
MI_S32 MI_RGN_Deinit(void);
MI_S32 _MI_RGN_Init(const void *pstPaletteTable);
MI_S32 _MI_RGN_Deinit(void);
MI_S32 _MI_RGN_InitModule(void *arg);
MI_S32 _MI_RGN_ExitModule(void);
MI_S32 MI_RGN_Create(MI_RGN_HANDLE hHandle, const MI_RGN_Attr *pstAttr);
MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE hHandle);
MI_S32 MI_RGN_GetAttr(MI_RGN_HANDLE hHandle, MI_RGN_Attr *pstAttr);
MI_S32 MI_RGN_SetBitmap(MI_RGN_HANDLE hHandle, const MI_RGN_Bitmap *pstBitmap);
MI_S32 MI_RGN_AttachToChnPort(MI_RGN_HANDLE hHandle, const MI_ChnPort *pstPort,
                              const MI_RGN_ChnPortParam *pstParam);
MI_S32 MI_RGN_DetachFromChnPort(MI_RGN_HANDLE hHandle, const MI_ChnPort *pstPort);
MI_S32 MI_RGN_SetDisplayAttr(MI_RGN_HANDLE hHandle, const MI_ChnPort *pstPort,
                             const MI_RGN_ChnPortParam *pstParam);
MI_S32 MI_RGN_GetDisplayAttr(MI_RGN_HANDLE hHandle, const MI_ChnPort *pstPort, MI_RGN_ChnPortParam *pstParam);
MI_S32 MI_RGN_GetCanvas(MI_RGN_HANDLE hHandle, MI_RGN_CanvasInfo *pstCanvas);
MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE hHandle);
MI_S32 MI_RGN_Request0C(const MI_ChnPort *pstPort, const MI_U8 au8RecA[8], const MI_U8 au8RecB[8]);

#ifdef __cplusplus
}
#endif

#endif /* MI_RGN_H */
