// The notification module's object storage: the detection configuration
// and its CA, one PUT to the detection path, picture encryption.
#ifndef KOVA_NOTIFY_STORAGE_H
#define KOVA_NOTIFY_STORAGE_H

#include "notify_backend.h"

#ifdef __cplusplus
extern "C" {
#endif


op_ret notify_storage_get_config(notify_storage *st);
op_ret notify_storage_require_ca(const char *host, uint32_t ca_type);
op_ret notify_storage_put(notify_storage *st, const char *name, const char *content_type, const uint8_t *data,
                          uint32_t size);
op_ret notify_storage_encrypt(const uint8_t *pic, uint32_t size, uint8_t **out, uint32_t *out_len, const char *key);

#ifdef __cplusplus
}
#endif

#endif
