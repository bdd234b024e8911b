// Placeholder: the notification module's object storage: the detection configuration
// and its CA, one PUT to the detection path, picture encryption.
#ifndef KOVA_PENDING_NOTIFY_H
#define KOVA_PENDING_NOTIFY_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the module reads of the detection storage configuration. */
typedef struct {
    char provider[128];
    char ak[128];
    char sk[128];
    char bucket[128];
    char endpoint[128];
    char region[128];
    char object_key[256]; /* "<detect path>/<name>" of the object uploaded last */
    char token[2048];
    uint32_t msg_type; /* bit 0 pictures, bit 1 audio, bit 2 video */
} notify_storage;


op_ret notify_storage_get_config(notify_storage *st);
op_ret notify_storage_require_ca(const char *host, uint32_t ca_type);
op_ret notify_storage_put(notify_storage *st, const char *name, const char *content_type, const uint8_t *data,
                          uint32_t size);
op_ret notify_storage_encrypt(const uint8_t *pic, uint32_t size, uint8_t **out, uint32_t *out_len, const char *key);

#ifdef __cplusplus
}
#endif

#endif
