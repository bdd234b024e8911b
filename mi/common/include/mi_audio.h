/*
 * Media interface: the records audio input and audio output share, the
 * device attribute and the audio frame.
 */
#ifndef MI_AUDIO_H
#define MI_AUDIO_H

#include "mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_AUDIO_SOUND_MODE_MONO 0
#define MI_AUDIO_SOUND_MODE_STEREO 1
#define MI_AUDIO_SOUND_MODE_QUEUE 2

/* The public attribute of an audio device (44 bytes, handed to the driver
 * as is). */
typedef struct MI_AudioDevAttr {
    MI_U32 u32SampleRate;   /* Hz; each module checks its own rates */
    MI_U32 u32BitWidth;     /* 0: 2-byte samples (the only width taken) */
    MI_U32 u32I2sMode;      /* 0-3, checked on the I2S devices */
    MI_U32 u32SoundMode;    /* MI_AUDIO_SOUND_MODE_* */
    MI_U32 u32FrmNum;       /* the driver's */
    MI_U32 u32PtNumPerFrm;  /* samples per channel per frame, 1 .. rate */
    MI_U32 u32Word6;        /* the driver's */
    MI_U32 u32ChnCnt;       /* channels of the device */
    MI_U8 au8Word8[8];      /* the driver's */
    MI_U32 u32Word10;       /* the driver's */
} MI_AudioDevAttr;

/* One audio frame, captured by the input or handed to the output. Data
 * addresses are process addresses (pointers). */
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

#ifdef __cplusplus
}
#endif

#endif /* MI_AUDIO_H */
