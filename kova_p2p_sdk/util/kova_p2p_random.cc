/*
 * Draws random bytes from an installed CTR-DRBG, or from the system entropy source when there is
 * none or it fails. One mutex guards both the pointer and the generator's state. As drawing holds
 * that mutex too, no caller is still inside the generator once its removal has returned, and its
 * owner can then free it.
 */
#include "kova_p2p_random.h"

#include <mbedtls/ctr_drbg.h>
#include <pthread.h>

#include "kova_p2p_lock.h"
#include "kova_p2p_log.h"
#include "kova_p2p_misc.h"

#define RANDOM_SRC "src/kova_misc"

namespace {
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
mbedtls_ctr_drbg_context *g_drbg = nullptr;
}  // namespace

extern "C" {

void kova_p2p_random_install_drbg(mbedtls_ctr_drbg_context *drbg) {
    kova_p2p::Lock l(&g_mutex);
    g_drbg = drbg;
}

void kova_p2p_random_remove_drbg(mbedtls_ctr_drbg_context *drbg) {
    kova_p2p::Lock l(&g_mutex);
    // A late removal by an old owner leaves a newer generator in place.
    if (g_drbg == drbg) g_drbg = nullptr;
}

void kova_p2p_random_bytes(void *buf, size_t n) {
    if (!buf || n == 0) return;
    {
        // The generator is shared by every thread of the transport: one
        // caller at a time.
        kova_p2p::Lock l(&g_mutex);
        // mbedtls also refuses requests above its configured maximum size; these are then filled
        // from the start by the system source.
        if (g_drbg && mbedtls_ctr_drbg_random(g_drbg, static_cast<unsigned char *>(buf), n) == 0) return;
        if (g_drbg) P2P_LOGW(RANDOM_SRC, "drbg failed, using the system entropy source\n");
    }
    kova_p2p_misc_rand_bytes(buf, n);
}

uint32_t kova_p2p_random_u32(void) {
    uint32_t v;
    kova_p2p_random_bytes(&v, sizeof v);
    return v;
}

}  // extern "C"
