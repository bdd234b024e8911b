// Which IP families the host's interfaces carry, and the IP literal tests.
#include "kova_p2p_misc.h"

#include <arpa/inet.h>

#include <cstring>

#include "kova_p2p_ifaddrs.h"
#include "kova_p2p_log.h"

#define MISC_SRC "src/kova_misc"

extern "C" {

int kova_p2p_misc_check_ip_support(int *has_ipv4, int *has_ipv6) {
    P2P_LOGI(MISC_SRC, "try check system support of ipv4/ipv6\n");
    int v4 = 0, v6 = 0;
    kova_p2p_ifaddr list[KOVA_P2P_IFADDRS_MAX];
    int n = KOVA_P2P_IFADDRS_MAX;
    // An unreadable list is treated as an empty one: both flags become 0 and the call still
    // returns 0.
    if (kova_p2p_ifaddrs_list(list, &n) != 0) n = 0;
    for (int i = 0; i < n; ++i) {
        if (!kova_p2p_ifaddrs_is_global(&list[i].addr)) continue;
        if (list[i].addr.addr.sa_family == AF_INET) v4 = 1;
        else if (list[i].addr.addr.sa_family == AF_INET6) v6 = 1;
    }
    if (has_ipv4) *has_ipv4 = v4;
    if (has_ipv6) *has_ipv6 = v6;
    P2P_LOGI(MISC_SRC, "system has ipv4(%s), has ipv6(%s)\n", v4 ? "yes" : "no", v6 ? "yes" : "no");
    return 0;
}

static int is_family(const kova_p2p_str_t *s, int fam) {
    if (!s || !s->ptr) return 0;
    char buf[64];
    // The text has a length and need not be zero-terminated, hence the copy. Cutting at 63 is
    // harmless, as the longest IPv6 literal has 45 characters.
    uint32_t n = s->len > 63 ? 63 : s->len;
    memcpy(buf, s->ptr, n);
    buf[n] = 0;
    unsigned char out[16];
    return inet_pton(fam, buf, out) == 1;
}
int kova_p2p_misc_is_ipv4(const kova_p2p_str_t *s) { return is_family(s, AF_INET); }
int kova_p2p_misc_is_ipv6(const kova_p2p_str_t *s) { return is_family(s, AF_INET6); }
int kova_p2p_misc_is_ip(const kova_p2p_str_t *s) { return is_family(s, AF_INET) || is_family(s, AF_INET6); }

}  // extern "C"
