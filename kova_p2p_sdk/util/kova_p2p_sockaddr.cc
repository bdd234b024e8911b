/*
 * Keeps an IPv4 or IPv6 endpoint in one union and lets the address family decide which member is
 * read. A zeroed record has neither family and counts as unset, which the functions answer with a
 * neutral result such as 0, 65535 or empty text. Ports stay in network order inside the record and
 * are converted only where a number enters or leaves.
 */
#include "kova_p2p_sockaddr.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "kova_p2p_log.h"

#define SOCKADDR_SRC "src/kova_stun_message"

extern "C" {

int kova_p2p_sockaddr_parse(kova_p2p_sockaddr *a, const char *text, uint16_t port) {
    if (!a || !text) return -1;
    kova_p2p_sockaddr t;
    memset(&t, 0, sizeof t);
    if (strchr(text, '.') && inet_pton(AF_INET, text, &t.ipv4.sin_addr) == 1) {
        t.ipv4.sin_family = AF_INET;
        t.ipv4.sin_port = htons(port);
    } else if (strchr(text, ':') && inet_pton(AF_INET6, text, &t.ipv6.sin6_addr) == 1) {
        t.ipv6.sin6_family = AF_INET6;
        t.ipv6.sin6_port = htons(port);
    } else {
        return -1;
    }
    *a = t;
    return 0;
}

// Unlike parsing, this clears the record first, so an unsupported family leaves it unset. sa must
// point to a full socket address of its family, as that many bytes are copied.
int kova_p2p_sockaddr_from_sockaddr(kova_p2p_sockaddr *a, const struct sockaddr *sa) {
    if (!a || !sa) return -1;
    memset(a, 0, sizeof *a);
    if (sa->sa_family == AF_INET) {
        memcpy(&a->ipv4, sa, sizeof a->ipv4);
    } else if (sa->sa_family == AF_INET6) {
        memcpy(&a->ipv6, sa, sizeof a->ipv6);
    } else {
        return -1;
    }
    return 0;
}

int kova_p2p_sockaddr_to_sockaddr(const kova_p2p_sockaddr *a, struct sockaddr_storage *out) {
    if (!a || !out) return 0;
    memset(out, 0, sizeof *out);
    int len = kova_p2p_sockaddr_get_len(a);
    memcpy(out, a, (size_t)len);
    return len;
}

int kova_p2p_sockaddr_has_addr(const kova_p2p_sockaddr *a) {
    if (!a) return 0;
    if (a->addr.sa_family == AF_INET) return a->ipv4.sin_addr.s_addr != 0;
    if (a->addr.sa_family == AF_INET6) {
        static const uint8_t zero[16] = {0};
        return memcmp(&a->ipv6.sin6_addr, zero, 16) != 0;
    }
    return 0;
}

int kova_p2p_sockaddr_get_len(const kova_p2p_sockaddr *a) {
    if (!a) return 0;
    if (a->addr.sa_family == AF_INET) return (int)sizeof(struct sockaddr_in);
    if (a->addr.sa_family == AF_INET6) return (int)sizeof(struct sockaddr_in6);
    return 0;
}

// 65535 is also a valid port, so check the family where the two cases must be told apart.
uint16_t kova_p2p_sockaddr_get_port(const kova_p2p_sockaddr *a) {
    if (!a) return 65535;
    if (a->addr.sa_family == AF_INET) return ntohs(a->ipv4.sin_port);
    if (a->addr.sa_family == AF_INET6) return ntohs(a->ipv6.sin6_port);
    return 65535;
}

// An unset record stays unchanged, so the family has to be in place before the port.
void kova_p2p_sockaddr_set_port(kova_p2p_sockaddr *a, uint16_t port) {
    if (!a) return;
    if (a->addr.sa_family == AF_INET) a->ipv4.sin_port = htons(port);
    else if (a->addr.sa_family == AF_INET6) a->ipv6.sin6_port = htons(port);
}

// A test for equality, not an order to sort by. The IPv6 scope id and flow label are ignored, and
// two unset records count as different.
int kova_p2p_sockaddr_cmp(const kova_p2p_sockaddr *a, const kova_p2p_sockaddr *b) {
    if (!a || !b) return -1;
    if (a->addr.sa_family != b->addr.sa_family) return 1;
    if (a->addr.sa_family == AF_INET)
        return !(a->ipv4.sin_addr.s_addr == b->ipv4.sin_addr.s_addr && a->ipv4.sin_port == b->ipv4.sin_port);
    if (a->addr.sa_family == AF_INET6)
        return !(memcmp(&a->ipv6.sin6_addr, &b->ipv6.sin6_addr, 16) == 0 && a->ipv6.sin6_port == b->ipv6.sin6_port);
    return 1;
}

void kova_p2p_sockaddr_copy(kova_p2p_sockaddr *dst, const kova_p2p_sockaddr *src) {
    if (dst && src && dst != src) memcpy(dst, src, sizeof *dst);
}

int kova_p2p_sockaddr_carries_ipv4(const kova_p2p_sockaddr *a, const kova_p2p_sockaddr *v4) {
    if (!a || !v4 || a->addr.sa_family != AF_INET6 || v4->addr.sa_family != AF_INET) return 0;
    return memcmp(a->ipv6.sin6_addr.s6_addr + 12, &v4->ipv4.sin_addr.s_addr, 4) == 0;
}

int kova_p2p_sockaddr_synthesize_nat64(kova_p2p_sockaddr *out, const kova_p2p_sockaddr *v4,
                                       const kova_p2p_sockaddr *v6) {
    if (!out || !v4 || !v6 || v4->addr.sa_family != AF_INET || v6->addr.sa_family != AF_INET6) return -1;
    // Working on a copy lets out be the same record as v4 or v6.
    kova_p2p_sockaddr t = *v6;
    memcpy(t.ipv6.sin6_addr.s6_addr + 12, &v4->ipv4.sin_addr.s_addr, 4);
    t.ipv6.sin6_port = v4->ipv4.sin_port;
    *out = t;
    return 0;
}

// With both flags the result looks like "[2001:db8::1]:443". With the port flag alone an IPv6
// address runs into its port, so use both for text that is to be parsed again. Text longer than
// size is cut off but still terminated.
char *kova_p2p_sockaddr_print(const kova_p2p_sockaddr *a, char *buf, size_t size, int flags) {
    if (!buf || size == 0) return buf;
    buf[0] = 0;
    if (!a) return buf;
    char text[INET6_ADDRSTRLEN] = "";
    int v6 = a->addr.sa_family == AF_INET6;
    if (a->addr.sa_family == AF_INET) inet_ntop(AF_INET, &a->ipv4.sin_addr, text, sizeof text);
    else if (v6) inet_ntop(AF_INET6, &a->ipv6.sin6_addr, text, sizeof text);
    else return buf;
    const char *open = v6 && (flags & KOVA_P2P_SOCKADDR_V6_BRACKETS) ? "[" : "";
    const char *close = *open ? "]" : "";
    // Room for the longest case, ":65535" and its terminator, which is 7 bytes.
    char port[8] = "";
    if (flags & KOVA_P2P_SOCKADDR_WITH_PORT) snprintf(port, sizeof port, ":%d", kova_p2p_sockaddr_get_port(a));
    snprintf(buf, size, "%s%s%s%s", open, text, close, port);
    return buf;
}

const char *kova_p2p_sockaddr_ntop(const kova_p2p_sockaddr *a) {
    // Two calls in one log statement would print the same address twice, since the second
    // overwrites the first one's text.
    static thread_local char buf[100];
    const void *src = nullptr;
    int fam = a ? a->addr.sa_family : AF_UNSPEC;
    if (fam == AF_INET) src = &a->ipv4.sin_addr;
    else if (fam == AF_INET6) src = &a->ipv6.sin6_addr;
    if (!src || !inet_ntop(fam, src, buf, sizeof buf)) {
        P2P_LOGE(SOCKADDR_SRC, "uv_inet_ntop failed\n");
        return nullptr;
    }
    return buf;
}

}  // extern "C"
