/* Base64 with the standard alphabet and '=' padding. */
#ifndef KOVA_BASE64_CODEC_H
#define KOVA_BASE64_CODEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const char base64char[];

/* Writes the Base64 text of len bytes and a terminating NUL into dst, which
 * needs 4 * ceil(len / 3) + 1 bytes. Returns dst. */
char *uni_base64_encode(const uint8_t *src, char *dst, uint32_t len);

/* Decodes a NUL-terminated text of whole four-character groups into dst and
 * returns the decoded length. dst needs 3 * strlen(text) / 4 bytes at most.
 * Returns -1 (and the content of dst is undefined) for text whose length is
 * not a multiple of four, characters outside the alphabet, or misplaced
 * padding. */
int uni_base64_decode(const char *text, uint8_t *dst);

#ifdef __cplusplus
}
#endif

#endif
