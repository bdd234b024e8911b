// AES framing over the mbedTLS block cipher: PKCS#7 to whole blocks, work
// in place, decoded buffers NUL-terminated so JSON texts parse directly.
#include "aes_codec.h"

#include <mbedtls/aes.h>

#include <cstring>

#include "mem_pool.h"
#include "uni_log.h"

namespace {

// AES block size in bytes. It is also the largest PKCS#7 pad, so it bounds the growth in the
// encoders and the pad value accepted when unpadding.
constexpr uint32_t kBlock = 16;

// mbedtls_aes_context with its init/free pair tied to a scope.
class AesKey {
public:
    AesKey() { mbedtls_aes_init(&ctx_); }
    ~AesKey() { mbedtls_aes_free(&ctx_); }
    // A copy would leave two destructors calling the library's free on the same context contents,
    // so copying is ruled out.
    AesKey(const AesKey &) = delete;
    AesKey &operator=(const AesKey &) = delete;
    bool set_enc(const uint8_t *key, unsigned bits) { return mbedtls_aes_setkey_enc(&ctx_, key, bits) == 0; }
    bool set_dec(const uint8_t *key, unsigned bits) { return mbedtls_aes_setkey_dec(&ctx_, key, bits) == 0; }
    mbedtls_aes_context *get() { return &ctx_; }

private:
    mbedtls_aes_context ctx_;
};

// Shared argument check for the unpadded calls. Lengths such as 16 or 32 pass, while 0 and 20 are
// refused. out is untyped so that both a plain buffer and the address of an output pointer can be
// tested.
bool whole_blocks(const uint8_t *in, uint32_t len, const void *out, const void *key) {
    return in != nullptr && out != nullptr && key != nullptr && len != 0 && len % kBlock == 0;
}

// Runs the blocks one by one without chaining, so equal input blocks give equal output blocks. in
// and out may be the same buffer, which the allocating encode and decode below rely on.
op_ret ecb(const uint8_t *in, uint32_t len, uint8_t *out, const uint8_t *key, int mode) {
    if (!whole_blocks(in, len, out, key)) return OPRT_INVALID_PARM;
    AesKey k;
    // Encryption and decryption need different key schedules, so mode must choose the schedule
    // here as well as the direction of each block call.
    bool ok = mode == MBEDTLS_AES_ENCRYPT ? k.set_enc(key, 128) : k.set_dec(key, 128);
    if (!ok) return OPRT_COM_ERROR;
    for (uint32_t i = 0; i < len; i += kBlock) {
        if (mbedtls_aes_crypt_ecb(k.get(), mode, in + i, out + i) != 0) return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

// Serves both 128-bit and 192-bit keys, and key must hold bits / 8 bytes. Because iv is
// overwritten, a caller that starts an unrelated message must load a new iv first.
op_ret cbc(const uint8_t *in, uint32_t len, const uint8_t *key, unsigned bits, uint8_t *iv, uint8_t *out, int mode) {
    if (!whole_blocks(in, len, out, key) || iv == nullptr) return OPRT_INVALID_PARM;
    AesKey k;
    bool ok = mode == MBEDTLS_AES_ENCRYPT ? k.set_enc(key, bits) : k.set_dec(key, bits);
    if (!ok) return OPRT_COM_ERROR;
    // mbedTLS leaves the last cipher block in iv, which chains the next call.
    if (mbedtls_aes_crypt_cbc(k.get(), mode, len, iv, in, out) != 0) return OPRT_COM_ERROR;
    return OPRT_OK;
}

// Allocates len + 1 bytes, decrypts a copy in place and terminates it.
template <typename Fn>
op_ret decode_alloc(const uint8_t *in, uint32_t len, uint8_t **out, uint32_t *out_len, Fn &&decrypt) {
    // len has passed whole_blocks in both callers, so it is at most 0xFFFFFFF0 and the extra byte
    // cannot wrap even where size_t has 32 bits.
    auto *buf = static_cast<uint8_t *>(Malloc(size_t(len) + 1));
    if (buf == nullptr) {
        PR_ERR("malloc %u fails", len + 1);
        *out = nullptr;
        return OPRT_MALLOC_FAILED;
    }
    // Decrypting the copy leaves the caller's input as it was.
    std::memcpy(buf, in, len);
    op_ret rc = decrypt(buf);
    // On failure the caller gets a null pointer and nothing to release; *out_len is not written.
    if (rc != OPRT_OK) {
        Free(buf);
        *out = nullptr;
        return rc;
    }
    // The terminator lies beyond the reported length. PKCS#7 bytes are not removed here: 32 bytes
    // in are reported as 32 bytes out, and aes_pkcs7_unpad_len gives the length of the text.
    buf[len] = '\0';
    *out = buf;
    if (out_len != nullptr) *out_len = len;
    return OPRT_OK;
}

// Zero-initialised, so each function pointer is null and aes_hw_ctx_init ends with OPRT_COM_ERROR.
aes_hw_ops g_hw_ops{};  // no engine on this board

}  // namespace

// Pads in place, so buf needs room for up to 16 bytes after len. A length of 20 gets 12 bytes of
// value 12 and becomes 32; a length of 16 gets a full extra block and also becomes 32, so there is
// always a pad to read back.
extern "C" int aes_pkcs7_pad(uint8_t *buf, uint32_t len) {
    if (buf == nullptr) return -1;
    uint32_t p = kBlock - len % kBlock;
    std::memset(buf + len, int(p), p);
    return int(len + p);
}

// Only computes the unpadded length and leaves buf alone. With len 32 and a last byte of 12, the
// twelve bytes from index 20 on must all be 12, and the result is 20. Empty input or a malformed
// pad gives -1.
extern "C" int aes_pkcs7_unpad_len(const uint8_t *buf, uint32_t len) {
    if (buf == nullptr || len == 0) return -1;
    uint32_t p = buf[len - 1];
    // The test against len keeps len - p from wrapping below zero, which would start the loop at a
    // wild index.
    if (p < 1 || p > kBlock || p > len) return -1;
    for (uint32_t i = len - p; i < len; ++i)
        if (buf[i] != p) return -1;
    return int(len - p);
}

// Adds no padding: len must already be a non-zero multiple of 16, and out must hold len bytes.
extern "C" op_ret aes128_ecb_encode_raw(const uint8_t *in, uint32_t len, uint8_t *out, const uint8_t key[16]) {
    return ecb(in, len, out, key, MBEDTLS_AES_ENCRYPT);
}

extern "C" op_ret aes128_ecb_decode_raw(const uint8_t *in, uint32_t len, uint8_t *out, const uint8_t key[16]) {
    return ecb(in, len, out, key, MBEDTLS_AES_DECRYPT);
}

// Pads a private copy and encrypts it in place, so 20 bytes of input yield 32. The caller owns
// *out on success and releases it with aes_free_data. Unlike in the decoders, out_len is required.
extern "C" op_ret aes128_ecb_encode(const uint8_t *in, uint32_t len, uint8_t **out, uint32_t *out_len,
                                    const uint8_t key[16]) {
    if (in == nullptr || out == nullptr || out_len == nullptr || key == nullptr || len == 0) return OPRT_INVALID_PARM;
    // Keeps the sum of len and the largest pad within 32 bits, so neither the allocation size nor
    // the padded length can wrap.
    if (len > UINT32_MAX - kBlock) return OPRT_INVALID_PARM;
    auto *buf = static_cast<uint8_t *>(Malloc(size_t(len) + kBlock));
    if (buf == nullptr) {
        PR_ERR("malloc %u fails", len + kBlock);
        *out = nullptr;
        return OPRT_MALLOC_FAILED;
    }
    std::memcpy(buf, in, len);
    uint32_t padded = uint32_t(aes_pkcs7_pad(buf, len));
    op_ret rc = ecb(buf, padded, buf, key, MBEDTLS_AES_ENCRYPT);
    if (rc != OPRT_OK) {
        Free(buf);
        *out = nullptr;
        return rc;
    }
    *out = buf;
    *out_len = padded;
    return OPRT_OK;
}

// The result is as long as the input with the pad bytes still in it, plus a NUL that is not
// counted. out_len may be null. The buffer is released with aes_free_data.
extern "C" op_ret aes128_ecb_decode(const uint8_t *in, uint32_t len, uint8_t **out, uint32_t *out_len,
                                    const uint8_t key[16]) {
    if (!whole_blocks(in, len, out, key)) return OPRT_INVALID_PARM;
    return decode_alloc(in, len, out, out_len,
                        [&](uint8_t *buf) { return ecb(buf, len, buf, key, MBEDTLS_AES_DECRYPT); });
}

extern "C" op_ret aes128_cbc_encode_raw(const uint8_t *in, uint32_t len, const uint8_t key[16], uint8_t iv[16],
                                        uint8_t *out) {
    return cbc(in, len, key, 128, iv, out, MBEDTLS_AES_ENCRYPT);
}

extern "C" op_ret aes128_cbc_decode_raw(const uint8_t *in, uint32_t len, const uint8_t key[16], uint8_t iv[16],
                                        uint8_t *out) {
    return cbc(in, len, key, 128, iv, out, MBEDTLS_AES_DECRYPT);
}

// Allocating form of the CBC decode. iv is checked here, before the allocation, and is advanced by
// the decryption just as in the raw call.
extern "C" op_ret aes128_cbc_decode(const uint8_t *in, uint32_t len, const uint8_t key[16], uint8_t iv[16],
                                    uint8_t **out, uint32_t *out_len) {
    if (!whole_blocks(in, len, out, key) || iv == nullptr) return OPRT_INVALID_PARM;
    return decode_alloc(in, len, out, out_len,
                        [&](uint8_t *buf) { return cbc(buf, len, key, 128, iv, buf, MBEDTLS_AES_DECRYPT); });
}

// Same path as the 128-bit calls, but key must supply 24 bytes.
extern "C" op_ret aes192_cbc_encode_raw(const uint8_t *in, uint32_t len, const uint8_t key[24], uint8_t iv[16],
                                        uint8_t *out) {
    return cbc(in, len, key, 192, iv, out, MBEDTLS_AES_ENCRYPT);
}

extern "C" op_ret aes192_cbc_decode_raw(const uint8_t *in, uint32_t len, const uint8_t key[24], uint8_t iv[16],
                                        uint8_t *out) {
    return cbc(in, len, key, 192, iv, out, MBEDTLS_AES_DECRYPT);
}

// Buffers from the allocating calls come from Malloc, so they must go back through its partner
// Free and not through another allocator.
extern "C" op_ret aes_free_data(uint8_t *buf) {
    if (buf == nullptr) return OPRT_INVALID_PARM;
    Free(buf);
    return OPRT_OK;
}

// Hands out a copy of the table, so changing it does not affect later contexts. Its members can be
// null and need a test before use.
extern "C" op_ret aes_hw_get_ops(aes_hw_ops *ops) {
    if (ops == nullptr) return OPRT_INVALID_PARM;
    *ops = g_hw_ops;
    return OPRT_OK;
}

// The fields are reset before the first step that can fail, so after such a failure
// aes_hw_ctx_destroy finds a null instance and does nothing with it. ready becomes 1 only once the
// key is set.
extern "C" op_ret aes_hw_ctx_init(aes_hw_ctx *ctx, const uint8_t key[16]) {
    if (ctx == nullptr || key == nullptr) return OPRT_INVALID_PARM;
    ctx->ready = 0;
    ctx->instance = nullptr;
    ctx->ops = g_hw_ops;
    if (ctx->ops.create == nullptr) return OPRT_COM_ERROR;
    aes_hw_attr attr{0, 1};
    if (ctx->ops.create(&ctx->instance, &attr, 0) != 0) return OPRT_COM_ERROR;
    // The instance exists by now, so a key failure has to destroy it. Clearing the pointer
    // afterwards prevents a second destroy later.
    if (ctx->ops.set_key == nullptr || ctx->ops.set_key(ctx->instance, key, 128) != 0) {
        if (ctx->ops.destroy != nullptr) ctx->ops.destroy(ctx->instance);
        ctx->instance = nullptr;
        return OPRT_COM_ERROR;
    }
    ctx->ready = 1;
    return OPRT_OK;
}

// Changes the key of an existing instance. The context must have been through aes_hw_ctx_init,
// since the function table is read from it.
extern "C" op_ret aes_hw_ctx_setkey(aes_hw_ctx *ctx, const uint8_t key[16]) {
    if (ctx == nullptr || key == nullptr) return OPRT_INVALID_PARM;
    if (ctx->ops.set_key == nullptr) return OPRT_COM_ERROR;
    return ctx->ops.set_key(ctx->instance, key, 128) == 0 ? OPRT_OK : OPRT_COM_ERROR;
}

// *out_size is the capacity of out on entry and the padded length on success: 20 bytes of input
// need a capacity of at least 32. The unnamed int parameter is ignored.
extern "C" op_ret aes_hw_ctx_cbc_encrypt(aes_hw_ctx *ctx, uint8_t iv[16], int, const uint8_t *in, uint32_t len,
                                         uint8_t *out, uint32_t *out_size) {
    if (ctx == nullptr || iv == nullptr || in == nullptr || out == nullptr || out_size == nullptr)
        return OPRT_INVALID_PARM;
    if (ctx->ops.crypt == nullptr) return OPRT_COM_ERROR;
    // The padded size is checked before anything is copied to out.
    uint64_t padded = uint64_t(len) + kBlock - len % kBlock;
    // The sum was made in 64 bits because a len near the 32-bit limit would otherwise wrap to a
    // small number and pass this test.
    if (padded > *out_size) return OPRT_COM_ERROR;
    // memmove allows in and out to overlap or be the same buffer; the padding and the encryption
    // then work on out alone.
    std::memmove(out, in, len);
    aes_pkcs7_pad(out, len);
    if (ctx->ops.crypt(ctx->instance, iv, 128, out, uint32_t(padded), out) != 0) return OPRT_COM_ERROR;
    *out_size = uint32_t(padded);
    return OPRT_OK;
}

// Can be called again on the same context, because the instance pointer is cleared after the first
// call.
extern "C" op_ret aes_hw_ctx_destroy(aes_hw_ctx *ctx) {
    if (ctx == nullptr) return OPRT_INVALID_PARM;
    if (ctx->ops.destroy != nullptr && ctx->instance != nullptr) ctx->ops.destroy(ctx->instance);
    ctx->instance = nullptr;
    ctx->ready = 0;
    return OPRT_OK;
}
