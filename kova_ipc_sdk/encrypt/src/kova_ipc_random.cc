// The camera services' random source: the process-wide CTR-DRBG the TLS
// sessions draw from, seeded once from the system's entropy.
#include "kova_ipc_random.h"

#include "kova_tls.h"

extern "C" op_ret kova_ipc_random_bytes(uint8_t *buf, uint32_t len) {
    if (!buf) return OPRT_INVALID_PARM;
    return kova_tls_random(buf, len) == OPRT_OK ? OPRT_OK : OPRT_COM_ERROR;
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
