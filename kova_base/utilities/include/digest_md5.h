/* MD5 (RFC 1321). */
#ifndef KOVA_DIGEST_MD5_H
#define KOVA_DIGEST_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t count[2]; /* bit count, low word first */
    uint32_t state[4]; /* A, B, C, D */
    uint8_t buffer[64];
} uni_md5_ctx;

void uni_md5_init(uni_md5_ctx *ctx);
void uni_md5_update(uni_md5_ctx *ctx, const uint8_t *data, uint32_t len);
void uni_md5_final(uni_md5_ctx *ctx, uint8_t digest[16]);

#ifdef __cplusplus
}
#endif

#endif
