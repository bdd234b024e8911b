// Object storage's own calls shared between its source files.
#ifndef KOVA_CLOUD_STORAGE_PRIV_H
#define KOVA_CLOUD_STORAGE_PRIV_H

#include <stdint.h>

#include "kova/op_ret.h"

// Checks the header and the cipher text of an encrypted picture and
// decrypts it with a 16-character key into a malloc'd buffer.
op_ret cloud_pic_decrypt_with_key(const uint8_t *enc, uint32_t size, const char *key, uint8_t **out,
                                  uint32_t *out_len);

#endif
