/* The key-value calls every SDK component uses: a lock and code mapping over
 * the encrypted key-value file, skipping writes that change nothing. */
#ifndef KOVA_KV_STORAGE_H
#define KOVA_KV_STORAGE_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_KVS_KEY_ABSENT (-901)

op_ret kvs_init(const char *path, const uint8_t *key, uint32_t key_len);
void kvs_uninit(void);
op_ret kvs_read(const char *key, uint8_t **value, uint32_t *len);
op_ret kvs_fuzzy_read(const char *prefix, uint32_t *index, uint8_t **value, uint32_t *len);
op_ret kvs_free_data(uint8_t *value);
/* Comparing with the stored value and writing are one locked step. */
op_ret kvs_write(const char *key, const uint8_t *value, uint32_t len);
op_ret kvs_delete(const char *key);
op_ret kvs_fuzzy_delete(const char *prefix);
op_ret kvs_format(void);

#ifdef __cplusplus
}
#endif

#endif
