/*
 * Media interface, audio output ("/dev/mi_ao"): devices and their public
 * attribute, two channels per device, and the playback path. Each frame
 * given to MI_AO_SendFrame runs through the channel's enabled stages
 * (decoder, resampler, voice quality), each fed by a byte queue, and the
 * result is pushed in chunks into the channel's DMA buffer in the driver,
 * with flow control against the buffer's free space. Every call returns an
 * MI_S32 (0 success); a refused driver request returns the driver's code,
 * a failed system call -1.
 *
 * Calling order: MI_AO_SetPubAttr (or MI_AO_GetPubAttr first),
 * MI_AO_Enable, MI_AO_EnableChn, optional stage set-up, then
 * MI_AO_SendFrame repeatedly; shutdown in reverse (stage disables,
 * MI_AO_DisableChn, MI_AO_Disable). A device index outside the driver's
 * device count, a channel other than 0 or 1 and null record pointers are
 * caller bugs that stop the process with the C library's assertion.
 */
#ifndef MI_AO_H
#define MI_AO_H

#include "mi_audio.h"
#include "mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_AO_DEV_NUM_MAX 4
#define MI_AO_CHN_NUM_MAX 2
/* Bytes of every stage queue and work buffer, and the largest frame. */
#define MI_AO_QUEUE_BYTES 51200

/* The channel's DMA buffer in the driver: total and free bytes, and the
 * bytes still queued for playing (0 when drained). */
typedef struct MI_AO_ChnState {
    MI_U32 u32ChnTotalNum;
    MI_U32 u32ChnFreeNum;
    MI_U32 u32ChnBusyNum;
} MI_AO_ChnState;

MI_S32 MI_AO_SetPubAttr(MI_U32 AoDevId, const MI_AudioDevAttr *pstAttr);
MI_S32 MI_AO_GetPubAttr(MI_U32 AoDevId, MI_AudioDevAttr *pstAttr);
/* Enables the device and loads its four algorithm libraries (one that
 * cannot be loaded leaves its stage without entry points). */
MI_S32 MI_AO_Enable(MI_U32 AoDevId);
/* 0xA0052012 while a channel is enabled. */
MI_S32 MI_AO_Disable(MI_U32 AoDevId);
MI_S32 MI_AO_EnableChn(MI_U32 AoDevId, MI_U32 AoChn);
MI_S32 MI_AO_DisableChn(MI_U32 AoDevId, MI_U32 AoChn);

/* Plays u32Len bytes (1 .. MI_AO_QUEUE_BYTES) at pstData->apVirAddr[0];
 * the frame's bit width and sound mode are overwritten with the device's.
 * s32MilliSec bounds the wait for room in the DMA buffer (-1 without limit,
 * 0 one look): 0xA005200D when the frame does not fit in time or a stage
 * queue would overflow. Once the frame is taken the call returns 0 even when
 * part of it waits in the output queue for the next frame. Frames sent to
 * one channel from several threads run one after the other. */
MI_S32 MI_AO_SendFrame(MI_U32 AoDevId, MI_U32 AoChn, MI_AudioFrame *pstData, MI_S32 s32MilliSec);
MI_S32 MI_AO_QueryChnStat(MI_U32 AoDevId, MI_U32 AoChn, MI_AO_ChnState *pstStatus);
MI_S32 MI_AO_PauseChn(MI_U32 AoDevId, MI_U32 AoChn);
MI_S32 MI_AO_ResumeChn(MI_U32 AoDevId, MI_U32 AoChn);
/* Empties the DMA buffer and the channel's four queues. */
MI_S32 MI_AO_ClearChnBuf(MI_U32 AoDevId, MI_U32 AoChn);

/* ---- Decoding and resampling ------------------------------------------------ */

#define MI_AO_ADEC_G711A 0
#define MI_AO_ADEC_G711U 1
#define MI_AO_ADEC_G726 2

/* The decoder attribute (16 bytes, handed to the driver as is). */
typedef struct MI_AO_AdecConfig {
    MI_U32 eAdecType;  /* MI_AO_ADEC_* */
    MI_U32 u32Word1;   /* the driver's */
    MI_U32 u32Word2;   /* the driver's */
    MI_U32 eG726Mode;  /* 0 16, 1 24, 2 32, 3 40 kbit/s */
} MI_AO_AdecConfig;

/* Frames are then 16-bit PCM at eInSampleRate (8000, 16000, 32000, 48000),
 * converted to the device's rate. */
MI_S32 MI_AO_EnableReSmp(MI_U32 AoDevId, MI_U32 AoChn, MI_U32 eInSampleRate);
MI_S32 MI_AO_DisableReSmp(MI_U32 AoDevId, MI_U32 AoChn);
MI_S32 MI_AO_SetAdecAttr(MI_U32 AoDevId, MI_U32 AoChn, const MI_AO_AdecConfig *pstAdecConfig);
MI_S32 MI_AO_GetAdecAttr(MI_U32 AoDevId, MI_U32 AoChn, MI_AO_AdecConfig *pstAdecConfig);
/* Frames are then G.711 bytes or G.726 codes (packed as the input's
 * encoder packs them); G.726 is decoded in whole 60-byte groups, the rest
 * waits. An unknown G.726 mode gives the bare value 0x121. */
MI_S32 MI_AO_EnableAdec(MI_U32 AoDevId, MI_U32 AoChn);
MI_S32 MI_AO_DisableAdec(MI_U32 AoDevId, MI_U32 AoChn);

/* ---- Volume, mute, gains and other controls -------------------------------- */

/* Gain parameter of a channel (8 bytes, handed to the driver as is). */
typedef struct MI_AO_ChnParam {
    MI_U8 bGainEnable;
    MI_U8 u8Pad;
    MI_S16 s16Gain;     /* dB, -60 .. 30 when enabled */
    MI_U8 au8Word1[4];  /* the driver's */
} MI_AO_ChnParam;

/* Volumes and gains in dB, -60 .. 30. */
MI_S32 MI_AO_SetVolume(MI_U32 AoDevId, MI_S32 s32VolumeDb);
MI_S32 MI_AO_GetVolume(MI_U32 AoDevId, MI_S32 *ps32VolumeDb);
MI_S32 MI_AO_SetMute(MI_U32 AoDevId, MI_BOOL bEnable);
MI_S32 MI_AO_GetMute(MI_U32 AoDevId, MI_BOOL *pbEnable);
MI_S32 MI_AO_SetSrcGain(MI_U32 AoDevId, MI_S32 s32GainDb);
MI_S32 MI_AO_SetChnParam(MI_U32 AoDevId, MI_U32 AoChn, const MI_AO_ChnParam *pstChnParam);
MI_S32 MI_AO_GetChnParam(MI_U32 AoDevId, MI_U32 AoChn, MI_AO_ChnParam *pstChnParam);
/* Clears the driver's attribute of a disabled device (0xA0052009 while it
 * is enabled); the module keeps its copy. */
MI_S32 MI_AO_ClrPubAttr(MI_U32 AoDevId);
/* Not supported by this chip: 0xA0052008. */
MI_S32 MI_AO_GetAoStartPts(MI_U32 AoDevId, void *pArg);
MI_S32 MI_AO_ReadAoData(void *pArg0, void *pArg1, void *pArg2);
MI_S32 MI_AO_LseekAoData(void *pArg);
/* The two module requests without payload; the driver's result. */
MI_S32 MI_AO_ModRequest14(void);
MI_S32 MI_AO_ModRequest15(void);

/* ---- Voice quality ------------------------------------------------------------ */

/* The voice-quality record of a channel (360 bytes, handed to the driver as
 * is). The function blocks go to the processing library unchanged. */
typedef struct MI_AO_VqeConfig {
    MI_U8 bHpfOpen;            /* 0 */
    MI_U8 bAnrOpen;            /* 1 */
    MI_U8 bAgcOpen;            /* 2 */
    MI_U8 bEqOpen;             /* 3 */
    MI_U32 u32WorkSampleRate;  /* 4: the device's rate */
    MI_U32 u32Word2;           /* 8: not read */
    MI_U32 u32HpfMode;         /* 12 */
    MI_U32 u32HpfFreq;         /* 16: 80, 120 or 150 Hz */
    MI_U32 au32Anr[3];         /* 20: noise-reduction mode and two parameters */
    MI_U32 u32AnrSpeed;        /* 32: 0, 1 or 2 */
    MI_U8 au8Agc[60];          /* 36: gain-control parameters */
    MI_U32 u32EqMode;          /* 96 */
    MI_S16 as16EqGain[129];    /* 100 */
    MI_U8 au8Pad[2];           /* 358: not read */
} MI_AO_VqeConfig;

MI_S32 MI_AO_SetVqeAttr(MI_U32 AoDevId, MI_U32 AoChn, const MI_AO_VqeConfig *pstVqeConfig);
MI_S32 MI_AO_GetVqeAttr(MI_U32 AoDevId, MI_U32 AoChn, MI_AO_VqeConfig *pstVqeConfig);
/* Processes the played signal in 128-sample blocks (device rates 8000,
 * 16000 and 48000 only). */
MI_S32 MI_AO_EnableVqe(MI_U32 AoDevId, MI_U32 AoChn);
MI_S32 MI_AO_DisableVqe(MI_U32 AoDevId, MI_U32 AoChn);

#ifdef __cplusplus
}
#endif

#endif /* MI_AO_H */
