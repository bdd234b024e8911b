/* Random bytes and hexadecimal texts for the camera services' keys, IVs and
 * passwords: one process-wide CTR-DRBG seeded from the system's entropy.
 * Nothing here touches the C library's rand(). */
#ifndef KOVA_IPC_RANDOM_H
#define KOVA_IPC_RANDOM_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* len random bytes into buf; -1 when the generator cannot be seeded. */
op_ret kova_ipc_random_bytes(uint8_t *buf, uint32_t len);
/* len characters of "0123456789abcdef" into buf (no NUL added). */
op_ret kova_ipc_random_hex(char *buf, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
