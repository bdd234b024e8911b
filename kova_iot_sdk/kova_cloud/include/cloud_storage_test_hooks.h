/* Test-only hooks of object storage. */
#ifndef KOVA_CLOUD_STORAGE_TEST_HOOKS_H
#define KOVA_CLOUD_STORAGE_TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

#include <mbedtls/x509_crt.h>

#include "kova/op_ret.h"

/* Empties the CA list and forgets the cached picture key. */
void cloud_storage_reset_for_test(void);
/* A loader cloud_load_ca asks for hosts without a storage CA (the test
 * cloud's own API host); null: none. */
void cloud_storage_set_fallback_ca(op_ret (*load)(mbedtls_x509_crt *chain, const char *host));

#ifdef __cplusplus
}
#endif

#endif
