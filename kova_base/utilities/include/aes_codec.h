/* AES-128 ECB and CBC with PKCS#7 padding, allocating wrappers, and the
 * cipher-context calls over an optional hardware operation table. */
#ifndef KOVA_AES_CODEC_H
#define KOVA_AES_CODEC_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends p = 16 - len % 16 bytes of value p; buf needs len + 16 bytes.
 * Returns len + p. */
int aes_pkcs7_pad(uint8_t *buf, uint32_t len);
/* The length without its PKCS#7 padding, or -1 when buf is null or the
 * padding is not well formed (1..16 bytes, all of the same value, not
 * longer than the data). */
int aes_pkcs7_unpad_len(const uint8_t *buf, uint32_t len);

op_ret aes128_ecb_encode_raw(const uint8_t *in, uint32_t len, uint8_t *out, const uint8_t key[16]);
op_ret aes128_ecb_decode_raw(const uint8_t *in, uint32_t len, uint8_t *out, const uint8_t key[16]);
/* *out is a new buffer from Malloc of len rounded up past the next 16 (PKCS#7). */
op_ret aes128_ecb_encode(const uint8_t *in, uint32_t len, uint8_t **out, uint32_t *out_len, const uint8_t key[16]);
/* *out is a new buffer of len + 1 bytes, NUL at [len], padding left in place. */
op_ret aes128_ecb_decode(const uint8_t *in, uint32_t len, uint8_t **out, uint32_t *out_len, const uint8_t key[16]);

/* The IV is updated in place so that consecutive calls continue one chain. */
op_ret aes128_cbc_encode_raw(const uint8_t *in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t *out);
op_ret aes128_cbc_decode_raw(const uint8_t *in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t *out);
op_ret aes128_cbc_decode(const uint8_t *in, uint32_t len, const uint8_t key[16], uint8_t iv[16], uint8_t **out,
                         uint32_t *out_len);
op_ret aes192_cbc_encode_raw(const uint8_t *in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t *out);
op_ret aes192_cbc_decode_raw(const uint8_t *in, uint32_t len, const uint8_t key[24], uint8_t iv[16], uint8_t *out);

op_ret aes_free_data(uint8_t *buf);

/* Cipher operations of a hardware engine. Nothing installs one on this
 * board, so the context calls below report -1 and the software cipher
 * serves. */
typedef struct {
    uint32_t direction; /* 0 encrypt, 1 decrypt */
    uint32_t mode;      /* 1 CBC */
} aes_hw_attr;

typedef struct {
    int (*create)(void **instance, const aes_hw_attr *attr, int flag);
    int (*destroy)(void *instance);
    int (*set_key)(void *instance, const uint8_t *key, uint32_t key_bits);
    void *unused1;
    void *unused2;
    int (*crypt)(void *instance, uint8_t *iv, uint32_t iv_bits, const uint8_t *in, uint32_t len, uint8_t *out);
} aes_hw_ops;

typedef struct {
    int ready;
    aes_hw_ops ops;
    void *instance;
} aes_hw_ctx;

op_ret aes_hw_get_ops(aes_hw_ops *ops);
op_ret aes_hw_ctx_init(aes_hw_ctx *ctx, const uint8_t key[16]);
op_ret aes_hw_ctx_setkey(aes_hw_ctx *ctx, const uint8_t key[16]);
op_ret aes_hw_ctx_cbc_encrypt(aes_hw_ctx *ctx, uint8_t iv[16], int unused, const uint8_t *in, uint32_t len,
                              uint8_t *out, uint32_t *out_size);
op_ret aes_hw_ctx_destroy(aes_hw_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
