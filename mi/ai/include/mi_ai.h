/*
 * Media interface, audio input ("/dev/mi_ai"): devices and their public
 * attribute, channels, and frame capture through the channel's processing
 * chain. Every call returns an MI_S32 (0 success); a refused driver
 * request returns the driver's code, a failed system call -1.
 *
 * Calling order: MI_AI_SetPubAttr (or MI_AI_GetPubAttr) before anything
 * else, then MI_AI_Enable, then MI_AI_EnableChn per channel; teardown is
 * MI_AI_DisableChn for every channel, then MI_AI_Disable. Device and
 * channel indices outside the device count or the attribute's channel
 * count, and null record pointers, are caller bugs that stop the process
 * ("ASSERT FAIL"); when the driver cannot tell its device count every call
 * with a device argument returns 0xA0042010 instead.
 */
#ifndef MI_AI_H
#define MI_AI_H

#include "mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_AI_DEV_NUM_MAX 6
#define MI_AI_CHN_NUM_MAX 8

#define MI_AUDIO_SOUND_MODE_MONO 0
#define MI_AUDIO_SOUND_MODE_STEREO 1
#define MI_AUDIO_SOUND_MODE_QUEUE 2

/* The public attribute of an audio device (44 bytes, handed to the driver
 * as is). */
typedef struct MI_AudioDevAttr {
    MI_U32 u32SampleRate;   /* 8000, 16000, 32000 or 48000 */
    MI_U32 u32BitWidth;     /* 0: 2-byte samples (the only width taken) */
    MI_U32 u32I2sMode;      /* 0-3, checked on devices 2, 4 and 5 */
    MI_U32 u32SoundMode;    /* MI_AUDIO_SOUND_MODE_* */
    MI_U32 u32FrmNum;       /* the driver's */
    MI_U32 u32PtNumPerFrm;  /* samples per channel per frame, 1 .. rate */
    MI_U32 u32Word6;        /* the driver's */
    MI_U32 u32ChnCnt;       /* channels of the device, 1-8 */
    MI_U8 au8Word8[8];      /* the driver's */
    MI_U32 u32Word10;       /* the driver's */
} MI_AudioDevAttr;

/* One captured frame. Data addresses are process addresses (pointers). */
typedef struct MI_AudioFrame {
    MI_U32 eBitwidth;            /* the device attribute's bit width */
    MI_U32 eSoundmode;           /* the device attribute's sound mode */
    void *apVirAddr[8];          /* per channel: processed data, or the captured microphone data */
    MI_U32 au32Reserved0[8];
    MI_U64 u64TimeStamp;         /* of the captured buffer */
    MI_U32 u32Seq;               /* sequence number of the captured buffer */
    MI_U32 u32Len;               /* bytes at apVirAddr, all channels together */
    MI_U32 au32Reserved1[2];
    void *apSrcPcmVirAddr[8];    /* per channel: the captured microphone data */
    MI_U32 au32Reserved2[8];
    MI_U32 u32SrcPcmLen;         /* bytes of captured microphone data */
    MI_U32 u32Reserved3;
} MI_AudioFrame;

/* The echo reference (the speaker's loop-back) of a captured frame:
 * apVirAddr points at the reference blocks, u32Len is their length; valid
 * is 1 when the fields are filled (0 on device 2, which has no loop-back). */
typedef struct MI_AudioEchoFrame {
    MI_AudioFrame stRefFrame;
    MI_BOOL bValid;
} MI_AudioEchoFrame;

MI_S32 MI_AI_SetPubAttr(MI_U32 u32Dev, const MI_AudioDevAttr *pstAttr);
MI_S32 MI_AI_GetPubAttr(MI_U32 u32Dev, MI_AudioDevAttr *pstAttr);
MI_S32 MI_AI_Enable(MI_U32 u32Dev);
MI_S32 MI_AI_Disable(MI_U32 u32Dev);
MI_S32 MI_AI_EnableChn(MI_U32 u32Dev, MI_U32 u32Chn);
MI_S32 MI_AI_DisableChn(MI_U32 u32Dev, MI_U32 u32Chn);

/* Waits for the channel's next captured buffer (timeout ms: -1 without
 * limit, 0 not at all), runs the channel's enabled stages and describes the
 * result in *pstFrm (and the echo reference in *pstEchoFrm when given). On
 * 0 the buffer is held until MI_AI_ReleaseFrame; processed data stays valid
 * until the channel's next GetFrame. */
MI_S32 MI_AI_GetFrame(MI_U32 u32Dev, MI_U32 u32Chn, MI_AudioFrame *pstFrm, MI_AudioEchoFrame *pstEchoFrm,
                      MI_S32 s32MilliSec);
/* Gives the held buffer back (nothing is sent when none is held). */
MI_S32 MI_AI_ReleaseFrame(MI_U32 u32Dev, MI_U32 u32Chn, MI_AudioFrame *pstFrm, MI_AudioEchoFrame *pstEchoFrm);

/* The driver's device count (0 while the driver cannot tell it). */
MI_U8 _MI_AI_GetDevNumOfChip(void);
/* 1 when some device is enabled. */
MI_U8 MI_AI_USER_CHECK_DEV_ENABLE(void);
/* Reads the attribute back when none is set, enables the device when
 * needed, then the channel; the first failing call's result. */
MI_S32 _MI_AI_EnsureChnEnabled(MI_U32 u32Dev, MI_U32 u32Chn);

#ifdef __cplusplus
}
#endif

#endif /* MI_AI_H */
