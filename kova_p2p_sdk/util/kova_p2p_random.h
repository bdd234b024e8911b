/* Random values peers must not be able to guess (STUN transaction ids, the
 * STUN socket's binding id, tie-breakers, serials): drawn from the running
 * transport context's CTR-DRBG, or from the system's entropy source while no
 * context runs (tools, tests). Any thread. */
#ifndef KOVA_P2P_RANDOM_H
#define KOVA_P2P_RANDOM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbedtls_ctr_drbg_context;

void kova_p2p_random_bytes(void *buf, size_t n);
uint32_t kova_p2p_random_u32(void);
/* The context installs its seeded generator at start and removes it (only
 * if it is still the installed one) before freeing it. */
void kova_p2p_random_install_drbg(struct mbedtls_ctr_drbg_context *drbg);
void kova_p2p_random_remove_drbg(struct mbedtls_ctr_drbg_context *drbg);

#ifdef __cplusplus
}
#endif
#endif
