// The notification module's object storage: the detection configuration,
// its CA, PUTs to the detection path and picture encryption, over the
// object-storage upload.
#include "notify_storage.h"

#include <cstring>

#include "cloud_storage.h"

namespace {

// The detection configuration; used only under the notification lock.
cloud_storage_cfg g_cfg;

// Both array sizes are deduced from the arguments, so a pointer or a field too narrow for its
// source fails to compile instead of overrunning at run time.
template <size_t N, size_t M>
void copy(char (&dst)[N], const char (&src)[M]) {
    static_assert(N >= M, "field narrower than the configuration's");
    std::memcpy(dst, src, M);
    // The last copied byte is overwritten, so a source that fills all M bytes without a NUL loses
    // its final character: 8 such bytes arrive as 7 and the terminator.
    dst[M - 1] = '\0';
}

}  // namespace

// Fetches into g_cfg, which notify_storage_put later uploads with, then mirrors it into st. A
// failed fetch returns before st is touched; object_key is left as it was.
extern "C" op_ret notify_storage_get_config(notify_storage *st) {
    if (st == nullptr) return OPRT_INVALID_PARM;
    const op_ret r = cloud_get_detect_storage_config(&g_cfg);
    if (r != OPRT_OK) return r;
    copy(st->provider, g_cfg.provider);
    copy(st->ak, g_cfg.ak);
    copy(st->sk, g_cfg.sk);
    copy(st->bucket, g_cfg.bucket);
    copy(st->endpoint, g_cfg.endpoint);
    copy(st->region, g_cfg.region);
    copy(st->token, g_cfg.token);
    st->msg_type = g_cfg.msg_type;
    return OPRT_OK;
}

extern "C" op_ret notify_storage_require_ca(const char *host, uint32_t ca_type) {
    return cloud_require_new_ca(host, ca_type);
}

// The upload reads g_cfg, not st, so editing st's credentials or bucket has no effect here; st
// only receives the object key.
extern "C" op_ret notify_storage_put(notify_storage *st, const char *name, const char *content_type,
                                     const uint8_t *data, uint32_t size) {
    if (st == nullptr) return OPRT_INVALID_PARM;
    const op_ret r = cloud_put_data_to_file(&g_cfg, "https", CLOUD_PATH_DETECT, name, content_type, data, size);
    // Copied on failure too, so the returned result, not the key, tells whether the upload
    // succeeded.
    copy(st->object_key, g_cfg.object_key);
    return r;
}

extern "C" op_ret notify_storage_encrypt(const uint8_t *pic, uint32_t size, uint8_t **out, uint32_t *out_len,
                                         const char *key) {
    return cloud_encrypt_pic_with_random_iv(pic, size, out, out_len, key);
}
