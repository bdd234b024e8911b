/* SHA-1 (FIPS 180-1) and HMAC-SHA1 (RFC 2104). */
#ifndef KOVA_DIGEST_SHA1_H
#define KOVA_DIGEST_SHA1_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t state[5]; /* H0..H4 */
    uint32_t count[2]; /* bit count, low word first */
    uint8_t buffer[64];
    uint32_t buffered; /* bytes waiting in buffer */
} uni_sha1_ctx;

void uni_sha1_init(uni_sha1_ctx *ctx);
void uni_sha1_update(uni_sha1_ctx *ctx, const uint8_t *data, uint32_t len);
/* The digest comes first. */
void uni_sha1_final(uint8_t digest[20], uni_sha1_ctx *ctx);

void uni_hmac_sha1(uint8_t digest[20], const uint8_t *key, uint32_t key_len, const uint8_t *data,
                   uint32_t data_len);

#ifdef __cplusplus
}
#endif

#endif
