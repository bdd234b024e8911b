/*
 * Media interface, video encoder ("/dev/mi_venc"): channels, stream
 * retrieval through the mapped stream buffer, parameter records, custom maps
 * and histogram information. Every call returns an MI_S32.
 */
#ifndef MI_VENC_H
#define MI_VENC_H

#include "mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_VENC_MAX_CHN_NUM 16
#define MI_VENC_MAX_NALU 8
/* Codec types of the channel attribute and of the pack flags. */
#define MI_VENC_CODEC_H264 2
#define MI_VENC_CODEC_H265 3
#define MI_VENC_CODEC_JPEG 4

/* The channel attribute: 19 words (76 bytes). Word 0 the codec type, words
 * 1-9 the codec's words, word 10 the rate-control mode, words 11-17 its
 * words, word 18 a word of the driver's. */
typedef struct MI_VENC_ChnAttr {
    MI_U32 au32Word[19];
} MI_VENC_ChnAttr;

typedef struct MI_VENC_PackInfo {
    MI_U32 u32PackType;
    MI_U32 u32PackOffset;
    MI_U32 u32PackLength;
    MI_U32 u32SliceId; /* of the first entry: the pack's number in its frame */
} MI_VENC_PackInfo;

typedef struct MI_VENC_Pack {
    MI_PHY phyAddr;
    MI_U8 *pu8Addr;  /* the data inside the channel's mapping */
    MI_U32 u32Len;
    MI_U64 u64PTS;
    MI_U8 bFrameEnd; /* 1 last pack of the frame; bit 1: the driver's extra field was set */
    MI_U32 u32DataType; /* NAL type of the first pack */
    MI_U32 u32Offset;
    MI_U32 u32DataNum;  /* entries of astPackInfo used (first pack) */
    MI_VENC_PackInfo astPackInfo[MI_VENC_MAX_NALU];
} MI_VENC_Pack;

typedef struct MI_VENC_Stream {
    MI_VENC_Pack *pstPack;
    MI_U32 u32PackCount; /* capacity of pstPack; not rewritten */
    MI_U32 u32Seq;
    MI_U8 *pu8HeldBuf;   /* non-null while a frame is held */
    MI_U32 au32CodecInfo[14]; /* word 9: H.265 reference type; word 11: H.264 reference type */
} MI_VENC_Stream;

/* Fixed values written into a stream's sequence word on failures. */
#define MI_VENC_SEQ_NO_PACKS 665
#define MI_VENC_SEQ_NO_HANDLE 684
#define MI_VENC_SEQ_NOT_STARTED 931

typedef struct MI_VENC_ChnStat {
    MI_U32 au32Word[10]; /* word 4: packs ready */
} MI_VENC_ChnStat;

/* ---- Channels and streams ---------------------------------------------------- */

MI_S32 MI_VENC_CreateChn(MI_U32 u32Chn, const MI_VENC_ChnAttr *pstAttr);
MI_S32 MI_VENC_DestroyChn(MI_U32 u32Chn);
MI_S32 MI_VENC_StartRecvFrames(MI_U32 u32Chn);
MI_S32 MI_VENC_RestartRecvFrames(MI_U32 u32Chn);
MI_S32 MI_VENC_StopRecvFrames(MI_U32 u32Chn);
MI_S32 MI_VENC_GetChnDevid(MI_U32 u32Chn, MI_U32 *pu32DevId);
MI_S32 MI_VENC_QueryChnStat(MI_U32 u32Chn, MI_VENC_ChnStat *pstStat);
/* timeout in ms, -1 waits without limit. */
MI_S32 MI_VENC_GetStream(MI_U32 u32Chn, MI_VENC_Stream *pstStream, MI_S32 s32TimeoutMs);
MI_S32 MI_VENC_ReleaseStream(MI_U32 u32Chn, MI_VENC_Stream *pstStream);
/* A descriptor readable while the channel has encoded data, or -1. */
MI_S32 MI_VENC_GetFd(MI_U32 u32Chn);
MI_S32 MI_VENC_RequestIdr(MI_U32 u32Chn, MI_U8 bInstant);
MI_S32 _MI_VENC_ParseNalu(MI_U32 u32CodecType, MI_VENC_Stream *pstStream, MI_U8 *pu8Data);
MI_S32 _MI_VENC_InitModule(void *arg);
MI_S32 _MI_VENC_ExitModule(void);

/* ---- Parameter records ------------------------------------------------------------ */

MI_S32 MI_VENC_ModRequest00(const MI_U32 au32Record[3]);
MI_S32 MI_VENC_ModRequest01(MI_U32 u32Value);
MI_S32 MI_VENC_ChnRequest04(MI_U32 u32Chn);
MI_S32 MI_VENC_SetChnParam06(MI_U32 u32Chn, const MI_U32 *pu32Record);
MI_S32 MI_VENC_SetChnAttr(MI_U32 u32Chn, const MI_VENC_ChnAttr *pstAttr);
MI_S32 MI_VENC_GetChnAttr(MI_U32 u32Chn, MI_VENC_ChnAttr *pstAttr);
/* The data address travels as a 64-bit word on the host. */
MI_S32 MI_VENC_SendChnData(MI_U32 u32Chn, const void *pData, MI_U32 u32Len);
MI_S32 MI_VENC_SetChnParam0E(MI_U32 u32Chn, MI_U32 u32Value);
MI_S32 MI_VENC_GetChnParam0F(MI_U32 u32Chn, MI_U32 *pu32Record);
MI_S32 MI_VENC_SetChnFlag11(MI_U32 u32Chn, MI_U8 u8Flag);
MI_S32 MI_VENC_SetChnIndexedParam16(MI_U32 u32Chn, const MI_U32 au32Record[7]);
MI_S32 MI_VENC_GetChnIndexedParam17(MI_U32 u32Chn, MI_U32 u32Index, MI_U32 au32Record[7]);

/* Setter/getter pairs: (channel, record of n words). */
#define MI_VENC_PARAM_PAIR(set, get)                                 \
    MI_S32 set(MI_U32 u32Chn, const MI_U32 *pu32Record);             \
    MI_S32 get(MI_U32 u32Chn, MI_U32 *pu32Record);
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam12, MI_VENC_GetChnParam13)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam18, MI_VENC_GetChnParam19)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam1A, MI_VENC_GetChnParam1B)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam1C, MI_VENC_GetChnParam1D)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam1E, MI_VENC_GetChnParam1F)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam20, MI_VENC_GetChnParam21)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam22, MI_VENC_GetChnParam23)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam24, MI_VENC_GetChnParam25)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam26, MI_VENC_GetChnParam27)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam28, MI_VENC_GetChnParam29)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam2A, MI_VENC_GetChnParam2B)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam2C, MI_VENC_GetChnParam2D)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam2E, MI_VENC_GetChnParam2F)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam30, MI_VENC_GetChnParam31)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam32, MI_VENC_GetChnParam33)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam36, MI_VENC_GetChnParam37)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam38, MI_VENC_GetChnParam39)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam3B, MI_VENC_GetChnParam3A)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam3C, MI_VENC_GetChnParam3D)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam3E, MI_VENC_GetChnParam3F)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam40, MI_VENC_GetChnParam41)
MI_VENC_PARAM_PAIR(MI_VENC_SetChnParam51, MI_VENC_GetChnParam52)
#undef MI_VENC_PARAM_PAIR
MI_S32 MI_VENC_SetInputBindFlag(MI_U32 u32Chn, const MI_U32 *pu32Record);
MI_S32 MI_VENC_SetChnParam50(MI_U32 u32Chn, const MI_U32 au32Record[10]);

/* The JPEG parameter record (136 bytes): word 0 the quality factor. */
typedef struct MI_VENC_ParamJpeg {
    MI_U32 au32Word[34];
} MI_VENC_ParamJpeg;
MI_S32 MI_VENC_SetJpegParam(MI_U32 u32Chn, const MI_VENC_ParamJpeg *pstParam);
MI_S32 MI_VENC_GetJpegParam(MI_U32 u32Chn, MI_VENC_ParamJpeg *pstParam);

/* ---- Custom maps and histogram information ------------------------------------ */

MI_S32 MI_VENC_AllocCustomMap(MI_U32 u32Chn, MI_PHY *pu64PhyAddr, void **ppVirAddr);
MI_S32 MI_VENC_ApplyCustomMap(MI_U32 u32Chn, MI_PHY u64PhyAddr);
MI_S32 MI_VENC_SetHistoStaticInfoCfg(MI_U32 u32Chn, const MI_U8 au8Cfg[4]);
MI_S32 MI_VENC_GetLastHistoStaticInfo(MI_U32 u32Chn, void **ppInfo);

#ifdef __cplusplus
}
#endif

#endif /* MI_VENC_H */
