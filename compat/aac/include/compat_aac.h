/*
 * AAC encoder calls: open, get and set the configuration, encode, close.
 *
 * The audio capture encodes its 8000 Hz mono PCM into AAC LC frames with
 * ADTS headers for the MP4 recording. These are the calls it makes, with
 * the configuration fields it sets, over libavcodec's AAC encoder.
 *
 * Supported: AAC LC (object type LOW), 16-bit native-endian input, raw or
 * ADTS output, MPEG-4 or MPEG-2 in the ADTS header, the sample rates of the
 * AAC sampling-frequency table, 1 or 2 channels. A handle is not safe for
 * concurrent use (the capture guards it with its encoder mutex).
 */
#ifndef COMPAT_AAC_H
#define COMPAT_AAC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *faacEncHandle;

/* mpegVersion */
#define MPEG4 0
#define MPEG2 1
/* aacObjectType */
#define LOW 2
/* inputFormat */
#define FAAC_INPUT_16BIT 1
/* outputFormat: 0 raw AAC frames, 1 frames with a 7-byte ADTS header. */

typedef struct faacEncConfiguration {
    unsigned int mpegVersion;   /* MPEG4 or MPEG2: the ADTS header's ID bit */
    unsigned int aacObjectType; /* LOW */
    unsigned int allowMidside;  /* mid/side stereo coding allowed */
    unsigned int useTns;        /* temporal noise shaping */
    unsigned long bitRate;      /* bits per second per channel; 0: quality mode */
    unsigned int bandWidth;     /* cut-off frequency in Hz; 0: the encoder's */
    unsigned long quantqual;    /* quality in quality mode, 100 = normal */
    unsigned int outputFormat;  /* 0 raw, 1 ADTS */
    unsigned int inputFormat;   /* FAAC_INPUT_16BIT */
} faacEncConfiguration, *faacEncConfigurationPtr;

/* Opens an encoder. *inputSamples gets the samples (all channels) one call
 * should hand in (1024 per channel), *maxOutputBytes the largest frame one
 * call can give, ADTS header included. NULL for an unsupported rate or
 * channel count, or when no AAC encoder is available. */
faacEncHandle faacEncOpen(unsigned long sampleRate, unsigned int numChannels, unsigned long *inputSamples,
                          unsigned long *maxOutputBytes);

/* The encoder's configuration, to be changed and handed back with
 * faacEncSetConfiguration. */
faacEncConfigurationPtr faacEncGetCurrentConfiguration(faacEncHandle hEncoder);

/* 1 when taken, 0 when refused (unsupported values, or encoding started). */
int faacEncSetConfiguration(faacEncHandle hEncoder, faacEncConfigurationPtr config);

/* Encodes samplesInput samples (interleaved; with FAAC_INPUT_16BIT the
 * buffer holds int16_t values) and writes at most one frame to
 * outputBuffer. Returns the bytes written, 0 while the encoder still fills
 * its delay, -1 on error (a frame larger than bufferSize stays queued for
 * the next call). samplesInput 0 flushes: each such call gives one of the
 * remaining frames until 0. */
int faacEncEncode(faacEncHandle hEncoder, int32_t *inputBuffer, unsigned int samplesInput,
                  unsigned char *outputBuffer, unsigned int bufferSize);

/* The AudioSpecificConfig (2 bytes; 0x15 0x88 for LC, 8000 Hz, mono) in a
 * malloc'd buffer the caller frees. 0, or -1. */
int faacEncGetDecoderSpecificInfo(faacEncHandle hEncoder, unsigned char **ppBuffer,
                                  unsigned long *pSizeOfDecoderSpecificInfo);

/* Frees the encoder. 0, or -1 for a NULL handle. */
int faacEncClose(faacEncHandle hEncoder);

#ifdef __cplusplus
}
#endif

#endif /* COMPAT_AAC_H */
