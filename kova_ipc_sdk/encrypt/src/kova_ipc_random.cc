// The camera services' random source: one CTR-DRBG, seeded once from the
// system's entropy and reseeded by mbedTLS on its own schedule; a lock
// serialises the draws (the context is not safe to share without it).
#include "kova_ipc_random.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <mutex>

#include "uni_log.h"

namespace {

struct Drbg {
    std::mutex mu;
    bool seeded = false;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr;
    Drbg() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&ctr);
    }
    ~Drbg() {
        mbedtls_ctr_drbg_free(&ctr);
        mbedtls_entropy_free(&entropy);
    }
};

Drbg &drbg() {
    static Drbg d;
    return d;
}

const unsigned char kPersonal[] = "kova_ipc_random";

}  // namespace

extern "C" op_ret kova_ipc_random_bytes(uint8_t *buf, uint32_t len) {
    if (!buf) return OPRT_INVALID_PARM;
    Drbg &d = drbg();
    std::lock_guard<std::mutex> lk(d.mu);
    if (!d.seeded) {
        int rc = mbedtls_ctr_drbg_seed(&d.ctr, mbedtls_entropy_func, &d.entropy, kPersonal, sizeof kPersonal - 1);
        if (rc != 0) {
            PR_ERR("ctr_drbg seed Fail. %x", -rc);
            return OPRT_COM_ERROR;
        }
        d.seeded = true;
    }
    while (len > 0) {
        const uint32_t n = len > MBEDTLS_CTR_DRBG_MAX_REQUEST ? MBEDTLS_CTR_DRBG_MAX_REQUEST : len;
        if (mbedtls_ctr_drbg_random(&d.ctr, buf, n) != 0) return OPRT_COM_ERROR;
        buf += n;
        len -= n;
    }
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_random_hex(char *buf, uint32_t len) {
    static const char kHex[] = "0123456789abcdef";
    if (!buf) return OPRT_INVALID_PARM;
    uint8_t b[64];
    for (uint32_t i = 0; i < len;) {
        const uint32_t n = len - i < sizeof b ? len - i : static_cast<uint32_t>(sizeof b);
        op_ret r = kova_ipc_random_bytes(b, n);
        if (r != OPRT_OK) return r;
        for (uint32_t k = 0; k < n; ++k) buf[i++] = kHex[b[k] & 0x0F];
    }
    return OPRT_OK;
}
