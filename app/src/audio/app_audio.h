/*
 * The station's sound: the microphone (8000 Hz, 16-bit, mono) captured,
 * echo cancelled and cleaned into 40 ms frames for ring-buffer channel 9,
 * raw PCM and AAC for a running recording; the speaker playing talk-back,
 * ring tones and decoded AAC; the AAC encoder and decoder wrappers.
 */
#ifndef APP_AUDIO_H
#define APP_AUDIO_H

#include <stdint.h>

#include "compat_aac.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One audio frame: 320 samples, 640 bytes, 40 ms. */
#define AUDIO_FRAME_SAMPLES 320
#define AUDIO_FRAME_BYTES 640
#define RING_TONE_COUNT 10

/* Sets up audio input and output device 0 and starts the capture thread
 * AiGetFrameThread. A failing media-interface call prints its line and the
 * set-up goes on. 0. */
int AudioInit(void);

/* Queues len bytes of PCM on the speaker (output device 0, channel 0),
 * waiting at most 100 ms for room. 0, or the media interface's code. */
int SendFrameToAo(const uint8_t *pcm, uint32_t len);

/* Microphone level for the video profile type (6 while it is non-zero,
 * else 8); only once the audio is set up. */
void SetMicLevelForProfile(void);

/* Speaker volume: -46 dB when quiet is non-zero, else -40 dB. */
void SetSpeakerVolume(uint8_t quiet);

/* The AAC encoder of the recordings (8000 Hz, mono, AAC LC with ADTS
 * headers). InitAACEncoder: 0, or -1 when one is open already or it cannot
 * be opened. */
int InitAACEncoder(void);
void CloseAACEncoder(void);
/* Encodes len bytes of PCM (len / 2 samples); the AAC bytes written to out
 * (0 while the encoder fills its delay, -1 on error). */
int EncodeAAC(faacEncHandle encoder, const uint8_t *pcm, uint32_t len, uint8_t *out, uint32_t out_size);

/* Plays ring tone index (0..9; others do nothing) at the output volume
 * given (dB), stopping a tone that plays. 0, or -1 for an index that names
 * no tone or a thread that cannot start. */
int PlayRingTone(uint32_t index, uint8_t volume);
/* Stops the tone and waits for its thread. */
void StopRingTone(void);
/* 1 while a tone plays. */
uint8_t IsRingTonePlaying(void);

/* The AAC decoder (FAAD2) of the ring tones. AACDecoderInit opens it;
 * AACDecoderDeInit initialises it from the first frame and, with
 * start_thread non-zero, starts AACDecodeThread over the AacFrameMsg queue;
 * AACDecoderClose closes both. */
void AACDecoderInit(void);
void AACDecoderDeInit(const uint8_t *first_frame, uint16_t len, uint8_t start_thread);
void AACDecoderClose(void);
/* Decodes one ADTS frame into out (mono PCM; of a stereo frame the left
 * channel), its byte count in *out_len. 0, or -1 when nothing decoded.
 * out_size bounds what is written. */
int AACDecodeOneFrameSync(const uint8_t *frame, uint16_t len, uint8_t *out, uint32_t out_size, uint16_t *out_len);
/* Queues a copy of one AAC frame for AACDecodeThread. 0, or -1 when the
 * queue is not open or the frame cannot be queued. */
int PostAacFrame(const uint8_t *frame, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* APP_AUDIO_H */
