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

#include "mi_audio.h"
#include "mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_AI_DEV_NUM_MAX 6
#define MI_AI_CHN_NUM_MAX 8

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

/* ---- Voice quality ------------------------------------------------------------ */

/* The voice-quality record of a channel (428 bytes, a driver format): which
 * functions are on and their settings. The blocks of each function go to
 * the processing libraries unchanged. */
typedef struct MI_AI_VqeConfig {
    MI_U8 bHpfOpen;               /* 0 */
    MI_U8 bAecOpen;               /* 1 */
    MI_U8 bAnrOpen;               /* 2 */
    MI_U8 bAgcOpen;               /* 3 */
    MI_U8 bEqOpen;                /* 4 */
    MI_U8 au8Pad0[3];
    MI_U32 u32ChnNum;             /* 8: channels processed, 1 .. channels of the sound mode */
    MI_U32 u32WorkSampleRate;     /* 12: 8000, 16000 or 48000 */
    MI_U32 u32FrameSample;        /* 16: the stages use 128 */
    MI_U32 u32HpfMode;            /* 20: 0 or 1 */
    MI_U32 u32HpfFreq;            /* 24: 80, 120 or 150 Hz */
    MI_U8 u8AecFlag;              /* 28 */
    MI_U8 u8Pad1;
    MI_S16 s16AecValue;           /* 30 */
    MI_U32 au32AecBand[6];        /* 32: band limits, ascending */
    MI_U32 au32AecLevel[7];       /* 56: per-band levels */
    MI_U32 u32Reserved84;         /* 84 */
    MI_U32 u32AnrMode;            /* 88: 0-2 */
    MI_U32 u32AnrParam1;          /* 92 */
    MI_U32 u32AnrParam2;          /* 96 */
    MI_U32 u32AnrSpeed;           /* 100: 0 low, 1 middle, 2 high */
    MI_U32 u32AgcMode;            /* 104: 0-2 */
    MI_U32 au32AgcParam[6];       /* 108 */
    MI_S16 as16AgcLevelA[5];      /* 132 */
    MI_S16 as16AgcLevelB[5];      /* 142 */
    MI_S32 as32AgcParam[3];       /* 152 */
    MI_U32 u32EqMode;             /* 164: 0 or 1 */
    MI_S16 as16EqGain[129];       /* 168 */
    MI_U8 au8Pad2[2];
} MI_AI_VqeConfig;

/* Checks the record, builds the channel's resampling, noise and echo
 * stages (all channels in queue mode), tells the driver which audio-output
 * channel carries the echo reference and stores the record. The device and
 * channel must be enabled. A failure leaves nothing built. */
MI_S32 MI_AI_SetVqeAttr(MI_U32 u32AiDev, MI_U32 u32AiChn, MI_U32 u32AoDev, MI_U32 u32AoChn,
                        const MI_AI_VqeConfig *pstConfig);
/* The stored record (zeros when none). */
MI_S32 MI_AI_GetVqeAttr(MI_U32 u32Dev, MI_U32 u32Chn, MI_AI_VqeConfig *pstConfig);
/* Runs the built stages in the capture chain from the next frame on. */
MI_S32 MI_AI_EnableVqe(MI_U32 u32Dev, MI_U32 u32Chn);
/* On an enabled channel: stops and tears down the stages and forgets the
 * record. On a channel whose record is set but not enabled it changes
 * nothing (disabling the channel tears the stages down). */
MI_S32 MI_AI_DisableVqe(MI_U32 u32Dev, MI_U32 u32Chn);
MI_S32 MI_AI_SetVqeVolume(MI_U32 u32Dev, MI_U32 u32Chn, MI_S32 s32Volume);
MI_S32 MI_AI_GetVqeVolume(MI_U32 u32Dev, MI_U32 u32Chn, MI_S32 *ps32Volume);

/* Tells the driver which input channel carries the echo reference of a
 * channel; between enabling the device (mono) and enabling the channel. */
MI_S32 MI_AI_SetExtAecChn(MI_U32 u32Dev, MI_U32 u32Chn, MI_U32 u32AecChn);

/* ---- Resampling ------------------------------------------------------------- */

/* Converts the channel's output to u32OutRate (8000, 16000, 32000, 48000). */
MI_S32 MI_AI_EnableReSmp(MI_U32 u32Dev, MI_U32 u32Chn, MI_U32 u32OutRate);
MI_S32 MI_AI_DisableReSmp(MI_U32 u32Dev, MI_U32 u32Chn);

/* ---- Encoding (G.711, G.726) ------------------------------------------------- */

/* The encoder attribute (16 bytes, handed to the driver as is). */
typedef struct MI_AI_AencAttr {
    MI_U32 eAencType;   /* 0 G.711 A-law, 1 G.711 mu-law, 2 G.726 */
    MI_U32 u32Word1;    /* the driver's */
    MI_U32 u32Word2;    /* the driver's */
    MI_U32 eG726Mode;   /* 0 16, 1 24, 2 32, 3 40 kbit/s */
} MI_AI_AencAttr;

/* From MI_AI_EnableAenc on the channel delivers code bytes instead of PCM:
 * one byte per sample (G.711), or 2-5 bits per sample packed with the first
 * code word in the least significant bits (G.726). */
MI_S32 MI_AI_SetAencAttr(MI_U32 u32Dev, MI_U32 u32Chn, const MI_AI_AencAttr *pstAttr);
MI_S32 MI_AI_GetAencAttr(MI_U32 u32Dev, MI_U32 u32Chn, MI_AI_AencAttr *pstAttr);
MI_S32 MI_AI_EnableAenc(MI_U32 u32Dev, MI_U32 u32Chn);
MI_S32 MI_AI_DisableAenc(MI_U32 u32Dev, MI_U32 u32Chn);

/* ---- Acoustic event detection -------------------------------------------------- */

/* The event-detection attribute (20 bytes, handed to the driver as is). */
typedef struct MI_AI_AedAttr {
    MI_U8 bEnableNr;           /* the library's option flag */
    MI_U8 au8Pad[3];
    MI_U32 eSensitivity;       /* 0 low, 1 middle, 2 high */
    MI_S32 s32OperatingPoint;  /* -10 .. 10 */
    MI_S32 s32VadThresholdDb;  /* -80 .. 0 */
    MI_S32 s32LsdThresholdDb;  /* -80 .. 0 */
} MI_AI_AedAttr;

/* The results of the frames analysed during the channel's last GetFrame. */
typedef struct MI_AI_AedResult {
    MI_U8 bAcousticEventDetected;
    MI_U8 bLoudSoundDetected;
} MI_AI_AedResult;

MI_S32 MI_AI_SetAedAttr(MI_U32 u32Dev, MI_U32 u32Chn, const MI_AI_AedAttr *pstAttr);
MI_S32 MI_AI_GetAedAttr(MI_U32 u32Dev, MI_U32 u32Chn, MI_AI_AedAttr *pstAttr);
MI_S32 MI_AI_EnableAed(MI_U32 u32Dev, MI_U32 u32Chn);
/* Stops detection and forgets the attribute. */
MI_S32 MI_AI_DisableAed(MI_U32 u32Dev, MI_U32 u32Chn);
MI_S32 MI_AI_GetAedResult(MI_U32 u32Dev, MI_U32 u32Chn, MI_AI_AedResult *pstResult);

/* ---- Sound-source localisation (stereo devices) ------------------------------------ */

typedef struct MI_AI_SslInitAttr {
    MI_U32 u32MicDistance;  /* cm, not 0 */
    MI_U8 bBfMode;          /* 1: the localisation steers the beam former */
    MI_U8 au8Pad[3];
} MI_AI_SslInitAttr;

typedef struct MI_AI_SslConfigAttr {
    MI_U32 u32Word0;               /* the library's: energy floor, dB below full scale (0: 60) */
    MI_U32 u32Word1;               /* the library's: unused */
    MI_U32 u32DirectionFrameNum;   /* 128-sample frames per estimate, a non-zero multiple of 50 */
} MI_AI_SslConfigAttr;

MI_S32 MI_AI_SetSslInitAttr(MI_U32 u32Dev, MI_U32 u32Chn, const MI_AI_SslInitAttr *pstAttr);
MI_S32 MI_AI_GetSslInitAttr(MI_U32 u32Dev, MI_U32 u32Chn, MI_AI_SslInitAttr *pstAttr);
MI_S32 MI_AI_SetSslConfigAttr(MI_U32 u32Dev, MI_U32 u32Chn, const MI_AI_SslConfigAttr *pstAttr);
MI_S32 MI_AI_GetSslConfigAttr(MI_U32 u32Dev, MI_U32 u32Chn, MI_AI_SslConfigAttr *pstAttr);
MI_S32 MI_AI_EnableSsl(MI_U32 u32Dev, MI_U32 u32Chn);
/* Stops localisation and forgets both attributes. */
MI_S32 MI_AI_DisableSsl(MI_U32 u32Dev, MI_U32 u32Chn);
/* The last direction in degrees (-90 .. 90, positive towards the left
 * microphone; 0 before the first estimate). */
MI_S32 MI_AI_GetSslDoa(MI_U32 u32Dev, MI_U32 u32Chn, MI_S32 *ps32SslDoa);

/* ---- Beam forming (stereo devices) ------------------------------------------------ */

typedef struct MI_AI_BfInitAttr {
    MI_U32 u32MicDistance;  /* cm, not 0 */
    MI_U32 u32ChanCnt;      /* 2 */
} MI_AI_BfInitAttr;

typedef struct MI_AI_BfConfigAttr {
    MI_U32 u32Word0;              /* the library's: unused */
    MI_U32 u32Word1;              /* the library's: unused */
    MI_U32 u32NoiseSupressionMode; /* 0-15: 0 off, else 3 dB of denoising a step */
    MI_U32 u32NoiseEstimation;    /* 0 or 1 */
    float fOutputGain;            /* 0.0 .. 1.0 */
} MI_AI_BfConfigAttr;

/* Beam forming turns the stereo capture into one channel steered by the
 * fixed angle (MI_AI_SetBfAngle), else the localisation in beam-former
 * mode, else straight ahead. */
MI_S32 MI_AI_SetBfInitAttr(MI_U32 u32Dev, MI_U32 u32Chn, const MI_AI_BfInitAttr *pstAttr);
MI_S32 MI_AI_GetBfInitAttr(MI_U32 u32Dev, MI_U32 u32Chn, MI_AI_BfInitAttr *pstAttr);
MI_S32 MI_AI_SetBfConfigAttr(MI_U32 u32Dev, MI_U32 u32Chn, const MI_AI_BfConfigAttr *pstAttr);
MI_S32 MI_AI_GetBfConfigAttr(MI_U32 u32Dev, MI_U32 u32Chn, MI_AI_BfConfigAttr *pstAttr);
MI_S32 MI_AI_EnableBf(MI_U32 u32Dev, MI_U32 u32Chn);
/* Stops beam forming and forgets both attributes and the fixed angle. */
MI_S32 MI_AI_DisableBf(MI_U32 u32Dev, MI_U32 u32Chn);
/* Fixes the beam's angle (-180 .. 180 degrees) until MI_AI_DisableBf. */
MI_S32 MI_AI_SetBfAngle(MI_U32 u32Dev, MI_U32 u32Chn, MI_S32 s32BfAngle);

/* ---- Channel parameters, mute, save-to-file ------------------------------------- */

/* Gains of a channel (12 bytes, passed to the driver). */
typedef struct MI_AI_ChnParam {
    MI_U8 u8GainSet;      /* 1: set the gains */
    MI_U8 u8Pad;
    MI_S16 s16FrontGain;  /* analog gain: 0-21 on devices 0 and 4, 0-7 on device 3 */
    MI_S16 s16RearGain;   /* dB, -60 .. 30 */
    MI_U8 au8Driver[6];
} MI_AI_ChnParam;

/* Recording of the echo canceller's and noise stage's signals to files
 * (264 bytes): "aecAiIn<chn>.pcm", "aecAoIn<chn>.pcm", "vqeIn<chn>.pcm",
 * "vqeOut<chn>.pcm" in szFilePath. */
typedef struct MI_AI_SaveFileCfg {
    MI_U8 bCfg;              /* 1 on, 0 off */
    char szFilePath[259];    /* NUL-terminated directory */
    MI_U32 u32FileSizeKB;    /* stop after this many KiB; 0: no limit */
} MI_AI_SaveFileCfg;

MI_S32 MI_AI_SetChnParam(MI_U32 u32Dev, MI_U32 u32Chn, const MI_AI_ChnParam *pstParam);
MI_S32 MI_AI_GetChnParam(MI_U32 u32Dev, MI_U32 u32Chn, MI_AI_ChnParam *pstParam);
/* 1: the channel's captured samples are replaced by silence. */
MI_S32 MI_AI_SetMute(MI_U32 u32Dev, MI_U32 u32Chn, MI_BOOL bMute);
MI_S32 MI_AI_GetMute(MI_U32 u32Dev, MI_U32 u32Chn, MI_BOOL *pbMute);
/* Clears the device's attribute in the driver (the device must be
 * disabled). */
MI_S32 MI_AI_ClrPubAttr(MI_U32 u32Dev);
/* Switches recording on or off; needs voice quality enabled. */
MI_S32 MI_AI_SaveFile(MI_U32 u32Dev, MI_U32 u32Chn, const MI_AI_SaveFileCfg *pstCfg);
MI_S32 MI_AI_ModRequest0A(void);
MI_S32 MI_AI_ModRequest0B(void);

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
