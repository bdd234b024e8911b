// The application's start of cloud storage: its media description and the
// crypto callbacks (software AES-128-CBC).
#include "kova_cloud_storage.h"
#include "media_feed.h"
#include "openssl_aes.h"

namespace {

int cs_encrypt_init() { return 0; }
// Rejects a negative length before the cast, which would turn -1 into 4294967295. n starts at 0,
// so *out_len is defined even if the cipher fails without setting it.
int cs_encrypt(const uint8_t *in, int in_len, uint8_t *out, int *out_len, const uint8_t *key, uint8_t *iv) {
    if (in == nullptr || in_len < 0 || out_len == nullptr) return -1;
    uint32_t n = 0;
    const int r = OpensslAES_CBC128_encrypt(in, static_cast<uint32_t>(in_len), out, &n, key, iv);
    *out_len = static_cast<int>(n);
    return r;
}
int cs_encrypt_uninit() { return 0; }

}  // namespace

extern "C" int InitCloudStorage(void) {
    // Zero-initialised, so a callback not assigned below is null rather than garbage.
    CloudStorageCryptoCbs cbs{};
    cbs.encrypt_init = cs_encrypt_init;
    cbs.encrypt = cs_encrypt;
    cbs.encrypt_uninit = cs_encrypt_uninit;
    kova_ipc_cloud_storage_init(&g_stream_media_info, &cbs);
    return 0;
}
