// Object-storage upload for notifications: not built yet. Nothing is
// uploaded; every call fails as an unreachable storage would.
#include "pending_notify.h"
#include "uni_log.h"

// Leaves *st unwritten on failure, so a caller must not read its fields afterwards.
extern "C" op_ret notify_storage_get_config(notify_storage *st) {
    if (st == nullptr) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: no detection storage configuration (cloud_get_detect_storage_config)");
    return OPRT_COM_ERROR;
}

// Only a null host is a bad parameter; the CA type is ignored.
extern "C" op_ret notify_storage_require_ca(const char *host, uint32_t) {
    if (host == nullptr) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: no storage CA (cloud_require_new_ca)");
    return OPRT_COM_ERROR;
}

// Null data or a zero size is not rejected: with st and name set, the call still returns -5.
extern "C" op_ret notify_storage_put(notify_storage *st, const char *name, const char *, const uint8_t *, uint32_t) {
    if (st == nullptr || name == nullptr) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: nothing uploaded (cloud_put_data_to_file)");
    return -5;
}

// Neither *out nor the length is written on failure, so the caller gets no buffer to free.
extern "C" op_ret notify_storage_encrypt(const uint8_t *pic, uint32_t size, uint8_t **out, uint32_t *, const char *) {
    if (pic == nullptr || size == 0 || out == nullptr) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: no picture encryption (cloud_encrypt_pic_with_random_iv)");
    return OPRT_COM_ERROR;
}
