// Random bytes and random text from the system's entropy source.
#include "kova_p2p_misc.h"

#include <cstdlib>

#include "board/board.h"
#include "kova_p2p_log.h"

#define MISC_SRC "src/kova_misc"

extern "C" {

void kova_p2p_misc_rand_bytes(void *buf, size_t n) {
    if (n && board_random(buf, n) != 0) {
        // getrandom does not fail for small requests once the pool is up;
        // should it, the process cannot make keys at all.
        KOVA_P2P_ASSERT(MISC_SRC, !"board_random failed");
    }
}

uint32_t kova_p2p_misc_rand_u32(void) {
    uint32_t v;
    kova_p2p_misc_rand_bytes(&v, sizeof v);
    return v;
}

/* Uniform characters from an alphabet (rejection sampling keeps every
 * character equally likely). */
static void rand_from(char *buf, size_t n, const char *alphabet, unsigned size) {
    if (!buf || n == 0) return;
    unsigned limit = 256 - 256 % size;
    size_t i = 0;
    uint8_t pool[64];
    while (i + 1 < n) {
        kova_p2p_misc_rand_bytes(pool, sizeof pool);
        for (size_t k = 0; k < sizeof pool && i + 1 < n; ++k)
            if (pool[k] < limit) buf[i++] = alphabet[pool[k] % size];
    }
    buf[n - 1] = 0;
}

void kova_p2p_misc_rand_alnum(char *buf, size_t n) {
    rand_from(buf, n, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 62);
}
void kova_p2p_misc_rand_digits(char *buf, size_t n) { rand_from(buf, n, "0123456789", 10); }
void kova_p2p_misc_rand_hex(char *buf, size_t n) { rand_from(buf, n, "0123456789abcdef", 16); }

}  // extern "C"
