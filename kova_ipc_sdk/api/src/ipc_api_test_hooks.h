// Test-only hooks of the SDK public API.
#ifndef KOVA_IPC_API_TEST_HOOKS_H
#define KOVA_IPC_API_TEST_HOOKS_H

#include "ipc_api_backend.h"

/* Replaces the cloud-layer table (null: the real one). */
void ipc_api_test_set_backend(const ipc_api_backend *b);
/* Forgets the start record, the upgrade throttle and the direct-connect
 * flag. */
void ipc_api_test_reset(void);

#endif
