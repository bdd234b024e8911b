/*
 * G.711 A-law and mu-law conversion between 16-bit linear PCM (machine
 * order, one channel) and code bytes. law 0 selects A-law, any other value
 * mu-law. Each call returns 0, or -1 when the input or output is null.
 */
#ifndef KOVA_G711_H
#define KOVA_G711_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVA_G711_ALAW 0
#define KOVA_G711_ULAW 1

/* Encodes in_len / 2 samples (an odd last byte is ignored) into as many code
 * bytes at out and stores that count in *out_len. */
int kova_g711_encode(int32_t law, const int16_t *in, int32_t in_len, uint8_t *out, uint32_t *out_len);

/* 16 kHz to 8 kHz: encodes samples 0, 2, 4, ... (in_len / 4 of them) and
 * stores in_len / 4 in *out_len. No low-pass filter is applied. */
int kova_g711_encode_16K(int32_t law, const int16_t *in, int32_t in_len, uint8_t *out, uint32_t *out_len);

/* Decodes count code bytes into count samples at out (room for 2 x count
 * bytes) and stores the output length in bytes in *out_len. */
int kova_g711_decode(uint32_t law, const uint8_t *in, int32_t count, int16_t *out, uint32_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
