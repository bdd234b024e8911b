// AES-128-CBC with PKCS#7 padding over libcrypto's EVP interface; the
// padding is made and checked here so that the error cases stay ours.
#include "openssl_aes.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "aes_codec.h"
#include "uni_log.h"

namespace {

// Encrypts and decrypts whole buffers in one call each. Both entry points share one helper that
// takes only whole blocks, so encryption pads before calling it and decryption strips the padding
// afterwards. They return 0 on success, -2 for a bad argument or cipher failure, and -1 for a bad
// ciphertext length or padding; *out_len is written only on success.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Runs len bytes (whole blocks) through AES-128-CBC without padding.
// Returns false when the key is refused or the cipher fails.
bool cbc(bool enc, const unsigned char *in, uint32_t len, unsigned char *out, const unsigned char *key,
         const unsigned char *iv) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, enc ? 1 : 0) != 1) return false;
    // With libcrypto's own padding left on, encryption would append an extra block and decryption
    // would hold back and check the last one.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0, tail = 0;
    if (len > 0 && EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) != 1) return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) return false;
    return static_cast<uint32_t>(n + tail) == len;
}

}  // namespace

extern "C" int OpensslAES_CBC128_encrypt(const unsigned char *in, uint32_t len, unsigned char *out,
                                         uint32_t *out_len, const unsigned char key[16], const unsigned char iv[16]) {
    if ((!in && len > 0) || !out || !out_len || !key || !iv || len > INT32_MAX - 16) {
        PR_ERR("parameter error \r\n");
        return -2;
    }
    // The input is copied first so that padding and encryption both work in place in out, which
    // needs room for the padded length: 16 bytes in give 32 out.
    if (len > 0) std::memmove(out, in, len);
    const int padded = aes_pkcs7_pad(out, len);
    if (!cbc(true, out, static_cast<uint32_t>(padded), out, key, iv)) {
        PR_ERR("Unable to set encryption key in AES...\n");
        return -2;
    }
    *out_len = static_cast<uint32_t>(padded);
    return 0;
}

extern "C" int OpensslAES_CBC128_decrypt(const unsigned char *in, uint32_t len, unsigned char *out,
                                         uint32_t *out_len, const unsigned char key[16], const unsigned char iv[16]) {
    if (!in || !out || !out_len || !key || !iv) {
        PR_ERR("parameter error \r\n");
        return -2;
    }
    // Padding adds at least one byte, so even an empty plaintext encrypts to 16 bytes.
    if (len == 0 || len % 16 != 0) {
        PR_ERR("have some error\r\n");
        return -1;
    }
    if (!cbc(false, in, len, out, key, iv)) {
        PR_ERR("Unable to set decryption key in AES...\n");
        return -2;
    }
    const int plain = aes_pkcs7_unpad_len(out, len);
    if (plain < 0) {
        PR_ERR("have some error\r\n");
        return -1;
    }
    *out_len = static_cast<uint32_t>(plain);
    return 0;
}
