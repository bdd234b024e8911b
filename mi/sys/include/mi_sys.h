/*
 * Media interface, system module ("/dev/mi_sys"): start and stop of the
 * media system, binds between channel ports, output-port depths, media
 * memory and its mappings, pollable port descriptors and port buffers.
 * Every call returns the driver's MI_S32 (0 success), or -1 when the system
 * call failed.
 */
#ifndef MI_SYS_H
#define MI_SYS_H

#include "mi_common.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The description of one port buffer passed between a driver and user space
 * (136 bytes). The bytes not named here belong to the driver and are passed
 * on unchanged. The data address is a process address: 64 bits wide here. */
typedef struct MI_SYS_PortBufInfo {
    MI_U64 u64Pts;             /* offset 0: time stamp */
    MI_U8 au8Driver0[24];      /* offset 8 */
    MI_U64 u64DataAddr;        /* offset 32: address of the data in the process */
    MI_U8 au8Driver1[8];       /* offset 40 */
    MI_U32 u32Len;             /* offset 48: data length in bytes */
    MI_U8 au8Driver2[12];      /* offset 52 */
    MI_U32 u32Seq;             /* offset 64: consecutive buffers count up by one */
    MI_U8 au8Driver3[68];      /* offset 68 */
} MI_SYS_PortBufInfo;

/* The longest heap or buffer name a memory request carries. */
#define MI_SYS_HEAP_NAME_LEN 32
/* The name a private allocation without a name gets. */
#define MI_SYS_PRIV_ALLOC_DEFAULT_NAME "app-privAlloc"

MI_S32 MI_SYS_Init(void);
MI_S32 MI_SYS_Exit(void);

MI_S32 MI_SYS_BindChnPort(const MI_ChnPort *pstSrc, const MI_ChnPort *pstDst, MI_U32 u32SrcFrmrate,
                          MI_U32 u32DstFrmrate);
MI_S32 MI_SYS_BindChnPortEx(const MI_ChnPort *pstSrc, const MI_ChnPort *pstDst, MI_U32 u32SrcFrmrate,
                            MI_U32 u32DstFrmrate, MI_U32 u32BindType, MI_U32 u32BindParam);
MI_S32 MI_SYS_UnbindChnPort(const MI_ChnPort *pstSrc, const MI_ChnPort *pstDst);
MI_S32 MI_SYS_GetBindSource(const MI_ChnPort *pstDst, MI_ChnPort *pstSrc);

MI_S32 MI_SYS_GetInfoRecord(MI_U8 au8Info[128]);
MI_S32 MI_SYS_GetU64(MI_U64 *pu64Value);
MI_S32 MI_SYS_SetU64A(MI_U64 u64Value);
MI_S32 MI_SYS_SetU64B(MI_U64 u64Value);
MI_S32 MI_SYS_GetU64B(MI_U64 *pu64Value);

/* Maps size bytes of media memory at phy_addr into the process. The address
 * is stored to *ppVirtAddr whatever the result; callers use it only on 0. */
MI_S32 MI_SYS_Mmap(MI_PHY u64PhyAddr, MI_U32 u32Size, void **ppVirtAddr, MI_BOOL bCache);
MI_S32 MI_SYS_Munmap(void *pVirtAddr, MI_U32 u32Size);
MI_S32 MI_SYS_FlushCache(void *pVirtAddr, MI_U32 u32Size);

/* Media memory from a heap: "name" or "name#sub" (the part after '#' is
 * the sub-name); NULL for the default heap. */
MI_S32 MI_SYS_MMA_Alloc(const char *pszHeapName, MI_U32 u32Size, MI_PHY *pu64PhyAddr);
MI_S32 MI_SYS_MMA_Free(MI_PHY u64PhyAddr);
MI_S32 MI_SYS_PrivAlloc(MI_U32 u32A, MI_U32 u32B, MI_U32 u32C, const char *pszName, MI_U32 u32Size,
                        MI_PHY *pu64PhyAddr, MI_BOOL bFlag);
MI_S32 MI_SYS_PrivFree(MI_U32 u32A, MI_U32 u32B, MI_U32 u32C, MI_PHY u64PhyAddr);

MI_S32 MI_SYS_SetChnName(MI_U32 u32A, MI_U32 u32B, MI_U32 u32C, const char *pszName);
/* Copies min(64, u32BufLen) bytes of the name field to pszBuf whatever the
 * result. */
MI_S32 MI_SYS_GetChnName(MI_U32 u32A, MI_U32 u32B, MI_U32 u32C, char *pszBuf, MI_U32 u32BufLen);

MI_S32 MI_SYS_GetInputPortBuf(const MI_ChnPort *pstPort, const MI_U8 au8Request[40],
                              MI_SYS_PortBufInfo *pstInfo, MI_U32 *pu32Handle, MI_U32 u32Value);
MI_S32 MI_SYS_PutInputPortBuf(MI_U32 u32Handle, const MI_SYS_PortBufInfo *pstInfo, MI_BOOL bFlag);
/* Takes the oldest buffer of an output port; info and handle are stored
 * whatever the result. */
MI_S32 MI_SYS_GetOutputPortBuf(const MI_ChnPort *pstPort, MI_SYS_PortBufInfo *pstInfo,
                               MI_U32 *pu32Handle);
MI_S32 MI_SYS_PutOutputPortBuf(MI_U32 u32Handle);

MI_S32 MI_SYS_SetChnOutputPortDepth(const MI_ChnPort *pstPort, MI_U32 u32UserFrameDepth,
                                    MI_U32 u32BufQueueDepth);
MI_S32 MI_SYS_GetChnOutputPortDepth(const MI_ChnPort *pstPort, MI_U32 *pu32UserFrameDepth,
                                    MI_U32 *pu32BufQueueDepth);

/* A descriptor that becomes readable for select() while the port has a
 * buffer. One per port and process; released with MI_SYS_CloseFd. */
MI_S32 MI_SYS_GetFd(const MI_ChnPort *pstPort, MI_S32 *ps32Fd);
MI_S32 MI_SYS_CloseFd(MI_S32 s32Fd);

/* Requests whose meaning is the driver's; only their payloads are fixed. */
MI_S32 MI_SYS_Request0C(MI_U32 u32Value, MI_U64 *pu64Out);
MI_S32 MI_SYS_Request0D(MI_U32 u32Value, MI_U16 u16A, MI_U16 u16B);
MI_S32 MI_SYS_Request0E(MI_U32 u32Value, MI_U16 *pu16Out);
MI_S32 MI_SYS_Request1B(MI_U32 u32Value, const MI_ChnPort *pstPort);
MI_S32 MI_SYS_Request20(MI_U32 u32A, MI_U32 u32B);
MI_S32 MI_SYS_Request22(void);
MI_S32 MI_SYS_Request23(MI_U32 u32Value);
/* A tagged record of 15 words: word 0 the type (0 to 3), then per type the
 * values, a word and a name at fixed word positions. */
typedef struct MI_SYS_TaggedRecord {
    MI_U32 au32Word[15];
} MI_SYS_TaggedRecord;
MI_S32 MI_SYS_Request25(const MI_SYS_TaggedRecord *pstRecord);
MI_S32 MI_SYS_Request26(MI_U32 u32A, MI_U32 u32B, MI_U32 u32C, MI_U32 u32D);
MI_S32 MI_SYS_Request27(MI_U32 u32A, MI_U32 u32B, MI_U32 u32C, MI_U32 u32D, MI_U32 u32E);
MI_S32 MI_SYS_Request28(const MI_U8 au8RecA[104], MI_U32 u32Value, const MI_U8 au8RecB[8]);
MI_S32 MI_SYS_Request29(const MI_U8 au8RecA[104], const MI_U8 au8RecB[8], const MI_U8 au8RecC[104],
                        const MI_U8 au8RecD[8]);
MI_S32 MI_SYS_Request2C(const MI_ChnPort *pstPort, MI_BOOL bFlag, MI_U32 u32Value);
MI_S32 MI_SYS_Request2D(MI_U32 u32Value, MI_U32 *pu32Out);

/* Raw picture files (paths in device form). */
FILE *open_yuv_file(const char *path, int write);
void close_yuv_file(FILE *fp);
void rewind_yuv_file(FILE *fp);
/* 1 when the position is the end of the file, else 0; the position is
 * left where it was. */
int is_in_yuv_file_end(FILE *fp);

#ifdef __cplusplus
}
#endif

#endif /* MI_SYS_H */
