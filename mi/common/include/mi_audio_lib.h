/*
 * Media interface: the audio algorithm libraries loaded at run time, their
 * call contracts and the loader shared by audio input and audio output.
 *
 * Eight shared libraries do the audio signal processing. Each is found by
 * its bare file name and must export every symbol of its list; a library
 * that lacks one is dropped whole. The tables below hold the library handle
 * and the entry points in lookup order (a null entry means "not loaded").
 *
 * Contracts every library keeps (callers rely on them):
 *  - handles are the caller's: a buffer-size call gives the bytes of an
 *    instance (0 fails), the caller allocates them and an init call builds
 *    the instance inside that buffer and returns its handle (null fails).
 *    Instance state lives only there (plus what the free call releases), so
 *    an instance survives the library being closed and opened again; the
 *    libraries keep no global state.
 *  - APC, AEC and event-detection setters return 0 on success;
 *    IaaSsl_Config and IaaBf_Config non-zero on success (a success value,
 *    not a handle: the handle is what init or reset returned).
 *  - IaaSsl_Run returns 0, or in beam-former mode the frame's angle
 *    (MI_SSL_DIRECTION_FAILED on failure in both).
 *  - IaaSrc_Run returns the output samples per channel for 256 input
 *    samples per channel (deterministic: two converters fed equal input
 *    return equal counts).
 *  - APC and AEC run in place on 128-sample frames (samples interleaved by
 *    channel).
 *  - G711Encoder takes its input first, G711Decoder its output first; law
 *    0 is A-law, 1 is mu-law.
 *  - g726_encode returns the bytes written, g726_decode the samples
 *    written (0 or less fails); the G.726 state is a caller-zeroed block
 *    of MI_G726_STATE_BYTES.
 *  - MI_AED_GetResult and MI_AED_GetLsdResult are non-zero on an event;
 *    IaaSsl_Get_Direction gives an angle, MI_SSL_DIRECTION_FAILED or
 *    MI_SSL_DIRECTION_NONE.
 */
#ifndef MI_AUDIO_LIB_H
#define MI_AUDIO_LIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records handed to the libraries --------------------------------------- */

/* Echo canceller start record: frame samples (128), near-end channels,
 * far-end channels, sample rate (8000 or 16000). */
typedef struct MI_AecInitRecord {
    uint32_t u32FrameSamples;
    uint32_t u32NearChannels;
    uint32_t u32FarChannels;
    uint32_t u32SampleRate;
} MI_AecInitRecord;

/* Echo canceller configuration block (60 bytes). */
typedef struct MI_AecConfigBlock {
    uint32_t u32Flag;       /* the record's AEC flag byte */
    uint16_t u16Value;      /* the record's AEC value */
    uint8_t au8Unset[2];    /* zero */
    uint32_t au32Band[6];   /* band limits, ascending */
    uint32_t au32Level[7];  /* per-band suppression levels */
} MI_AecConfigBlock;

/* Resampler start record: input rate in kHz, conversion mode (0-11),
 * channels, 256, 256. */
typedef struct MI_SrcInitRecord {
    uint32_t u32InRateKHz;
    uint32_t u32Mode;
    uint32_t u32Channels;
    uint32_t u32InSamples;
    uint32_t u32OutSamples;
} MI_SrcInitRecord;

/* Our meaning of the fields the callers pass on unchanged (the host
 * board's libraries refuse records outside these ranges):
 *  - APC blocks (null, or first word 0, when the function is off):
 *    ANR {1, mode 0-2, suppression dB 0-60 (0: 15 + 10 x mode), unused,
 *    speed 0-2}; EQ {1, mode 0-1 (0 flat), 129 s16 gains in dB for the
 *    bins k x rate / 256, 2 pad bytes}; HPF {1, mode 0-1, cut-off code 0
 *    80 Hz, 1 120 Hz, 2 150 Hz, 3 no filter}; AGC {1, mode 0-2, target dB
 *    below full scale 1-31 (0: 12), most gain dB 0-60 (0: 30), the rest
 *    unused}. The five-word switch record is not looked at.
 *  - AED: the option flag is unused; sensitivity 0-2 needs 8, 4 or 2
 *    active 32 ms frames in a row for an event; the operating point moves
 *    the voice threshold by 1 dB a step; a frame is loud above the
 *    loud-sound threshold (RMS, dB below full scale).
 *  - SSL: start record {128, rate, microphone distance in cm 1-200,
 *    beam-former mode}; configuration {energy floor in dB below full scale
 *    (0: 60), unused, direction frame count}; angles in degrees -90..90,
 *    positive towards the left microphone (channel 0).
 *  - BF: start record {128, rate, microphone distance in cm, 2};
 *    configuration {unused, unused, noise suppression 0-15 (3 dB a step,
 *    0 off), noise estimation 0-1, float gain 0.0-1.0}. */
#define MI_G726_STATE_BYTES 76
#define MI_SSL_DIRECTION_FAILED (-32767)
#define MI_SSL_DIRECTION_NONE (-112)

/* ---- Entry points ------------------------------------------------------------ */

typedef unsigned int (*IaaAec_GetBufferSize_fn)(void);
typedef void *(*IaaAec_Init_fn)(char *buf, const MI_AecInitRecord *init);
typedef int (*IaaAec_Config_fn)(void *handle, const MI_AecConfigBlock *cfg);
typedef int (*IaaAec_Reset_fn)(void *handle);
typedef int (*IaaAec_Free_fn)(void *handle);
typedef int (*IaaAec_Run_fn)(void *handle, int16_t *mic_inout, int16_t *ref);
typedef const char *(*IaaAec_GetLibVersion_fn)(void);

/* APC (noise reduction, AGC, EQ, HPF): sw[5] function switches, init[3]
 * = 128, channels, rate. Config takes the ANR, EQ, HPF, two reserved and
 * the AGC records, each null when its function is off. */
typedef unsigned int (*IaaApc_GetBufferSize_fn)(const uint32_t *sw);
typedef void *(*IaaApc_Init_fn)(char *buf, const uint32_t *init, const uint32_t *sw);
typedef int (*IaaApc_Config_fn)(void *handle, const void *anr, const void *eq, const void *hpf, const void *r1,
                                const void *r2, const void *agc);
typedef int (*IaaApc_Run_fn)(void *handle, int16_t *inout);
typedef int (*IaaApc_Free_fn)(void *handle);
typedef const char *(*IaaApc_GetLibVersion_fn)(void);
typedef int (*IaaApc_GetVadOut_fn)(void *handle);
typedef int (*IaaApc_GetConfig_fn)(void *handle, void *out);

typedef unsigned int (*IaaSrc_GetBufferSize_fn)(int mode);
typedef void *(*IaaSrc_Init_fn)(char *buf, const MI_SrcInitRecord *init);
typedef int (*IaaSrc_Run_fn)(void *handle, int16_t *in, int16_t *out, int samples);
typedef int (*IaaSrc_Release_fn)(void *handle);

typedef int (*G711Encoder_fn)(const int16_t *pcm, uint8_t *code, int samples, int law);
typedef int (*G711Decoder_fn)(int16_t *pcm, const uint8_t *code, int bytes, int law);
typedef int (*G711Covert_fn)(uint8_t *out, const uint8_t *in, int bytes, int from_law);

typedef int (*g726_init_fn)(void *state, int bitrate);
typedef int (*g726_decode_fn)(void *state, int16_t *pcm, const uint8_t *in, int bytes);
typedef int (*g726_encode_fn)(void *state, uint8_t *out, const int16_t *pcm, int samples);

typedef void *(*MI_AED_Init_fn)(const uint32_t *rec, const uint32_t *frame_len);
typedef int (*MI_AED_Uninit_fn)(void *handle);
typedef int (*MI_AED_Run_fn)(void *handle, int16_t *pcm);
typedef int (*MI_AED_GetResult_fn)(void *handle);
typedef int (*MI_AED_SetValue_fn)(void *handle, int value);
typedef int (*MI_AED_RunLsd_fn)(void *handle, int16_t *pcm, int reserved);
typedef int (*MI_AED_GetLsdResult_fn)(void *handle);

typedef unsigned int (*IaaSsl_GetBufferSize_fn)(void);
typedef void *(*IaaSsl_Init_fn)(char *buf, const uint32_t *init);
typedef void *(*IaaSsl_Config_fn)(void *handle, const uint32_t *cfg);
typedef int (*IaaSsl_Get_Config_fn)(void *handle, uint32_t *cfg);
typedef int (*IaaSsl_Run_fn)(void *handle, int16_t *stereo);
typedef int (*IaaSsl_Get_Direction_fn)(void *handle);
typedef void *(*IaaSsl_Reset_fn)(char *buf, const uint32_t *init);
typedef int (*IaaSsl_Free_fn)(void *handle);

typedef unsigned int (*IaaBf_GetBufferSize_fn)(void);
typedef void *(*IaaBf_Init_fn)(char *buf, const uint32_t *init);
typedef int (*IaaBf_Config_fn)(void *handle, const void *cfg);
typedef int (*IaaBf_Get_Config_fn)(void *handle, void *cfg);
typedef int (*IaaBf_Run_fn)(void *handle, int16_t *inout, int *angle);
typedef void *(*IaaBf_Reset_fn)(char *buf, const uint32_t *init);
typedef int (*IaaBf_Free_fn)(void *handle);

/* ---- Tables (handle, then the entry points in lookup order) --------------- */

typedef struct MI_AecLib {
    void *pHandle;
    IaaAec_GetBufferSize_fn IaaAec_GetBufferSize;
    IaaAec_Init_fn IaaAec_Init;
    IaaAec_Config_fn IaaAec_Config;
    IaaAec_Reset_fn IaaAec_Reset;
    IaaAec_Free_fn IaaAec_Free;
    IaaAec_Run_fn IaaAec_Run;
    IaaAec_GetLibVersion_fn IaaAec_GetLibVersion;
} MI_AecLib;

typedef struct MI_ApcLib {
    void *pHandle;
    IaaApc_GetBufferSize_fn IaaApc_GetBufferSize;
    IaaApc_Init_fn IaaApc_Init;
    IaaApc_Config_fn IaaApc_Config;
    IaaApc_Run_fn IaaApc_Run;
    IaaApc_Free_fn IaaApc_Free;
    IaaApc_GetLibVersion_fn IaaApc_GetLibVersion;
    IaaApc_GetVadOut_fn IaaApc_GetVadOut;
    IaaApc_GetConfig_fn IaaApc_GetConfig;
} MI_ApcLib;

typedef struct MI_SrcLib {
    void *pHandle;
    IaaSrc_GetBufferSize_fn IaaSrc_GetBufferSize;
    IaaSrc_Init_fn IaaSrc_Init;
    IaaSrc_Run_fn IaaSrc_Run;
    IaaSrc_Release_fn IaaSrc_Release;
} MI_SrcLib;

typedef struct MI_G711Lib {
    void *pHandle;
    G711Encoder_fn G711Encoder;
    G711Decoder_fn G711Decoder;
    G711Covert_fn G711Covert;
} MI_G711Lib;

typedef struct MI_G726Lib {
    void *pHandle;
    g726_init_fn g726_init;
    g726_decode_fn g726_decode;
    g726_encode_fn g726_encode;
} MI_G726Lib;

typedef struct MI_AedLib {
    void *pHandle;
    MI_AED_Init_fn MI_AED_Init;
    MI_AED_Uninit_fn MI_AED_Uninit;
    MI_AED_Run_fn MI_AED_Run;
    MI_AED_GetResult_fn MI_AED_GetResult;
    MI_AED_SetValue_fn MI_AED_SetSensitivity;
    MI_AED_SetValue_fn MI_AED_SetOperatingPoint;
    MI_AED_SetValue_fn MI_AED_SetVadThreshold;
    MI_AED_RunLsd_fn MI_AED_RunLsd;
    MI_AED_SetValue_fn MI_AED_SetLsdThreshold;
    MI_AED_GetLsdResult_fn MI_AED_GetLsdResult;
} MI_AedLib;

typedef struct MI_SslLib {
    void *pHandle;
    IaaSsl_GetBufferSize_fn IaaSsl_GetBufferSize;
    IaaSsl_Init_fn IaaSsl_Init;
    IaaSsl_Config_fn IaaSsl_Config;
    IaaSsl_Get_Config_fn IaaSsl_Get_Config;
    IaaSsl_Run_fn IaaSsl_Run;
    IaaSsl_Get_Direction_fn IaaSsl_Get_Direction;
    IaaSsl_Reset_fn IaaSsl_Reset;
    IaaSsl_Free_fn IaaSsl_Free;
} MI_SslLib;

typedef struct MI_BfLib {
    void *pHandle;
    IaaBf_GetBufferSize_fn IaaBf_GetBufferSize;
    IaaBf_Init_fn IaaBf_Init;
    IaaBf_Config_fn IaaBf_Config;
    IaaBf_Get_Config_fn IaaBf_Get_Config;
    IaaBf_Run_fn IaaBf_Run;
    IaaBf_Reset_fn IaaBf_Reset;
    IaaBf_Free_fn IaaBf_Free;
} MI_BfLib;

/* ---- Loader ------------------------------------------------------------------ */

typedef enum {
    MI_AUDIO_LIB_AEC = 0,
    MI_AUDIO_LIB_APC,
    MI_AUDIO_LIB_SRC,
    MI_AUDIO_LIB_G711,
    MI_AUDIO_LIB_G726,
    MI_AUDIO_LIB_AED,
    MI_AUDIO_LIB_SSL,
    MI_AUDIO_LIB_BF,
    MI_AUDIO_LIB_COUNT
} MI_AudioLibId_e;

/* The library's file name ("libAEC_LINUX.so"), its symbol count and its
 * i-th symbol name; NULL / 0 for an unknown id or index. */
const char *_MI_AudioLibFileName(MI_AudioLibId_e id);
unsigned _MI_AudioLibSymbolCount(MI_AudioLibId_e id);
const char *_MI_AudioLibSymbolName(MI_AudioLibId_e id, unsigned i);

/* Loads library id into table (one of the MI_*Lib records above, matching
 * id). caller names the loading function in the messages:
 *   " <caller>: Can not load <file>!"           (result 0, table cleared)
 *   " <caller>: dlsym <symbol> failed, <error>"  (result 0, library closed,
 *                                                 table cleared)
 *   " <caller>: success"                         (result 1)
 * The table's earlier contents are not looked at: close a loaded table
 * first. */
int _MI_AudioLibOpen(MI_AudioLibId_e id, void *table, const char *caller);
/* Closes the library of table (when loaded) and clears every entry. */
void _MI_AudioLibClose(MI_AudioLibId_e id, void *table);

#ifdef __cplusplus
}
#endif

#endif /* MI_AUDIO_LIB_H */
