/* The host's interface addresses, as the address probe and the STUN sockets
 * see them: one function, replaceable in tests. */
#ifndef KOVA_P2P_IFADDRS_H
#define KOVA_P2P_IFADDRS_H

#include "kova_p2p_sockaddr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KOVA_P2P_IFADDRS_MAX 32

typedef struct kova_p2p_ifaddr {
    char name[32];
    kova_p2p_sockaddr addr; /* port 0 */
} kova_p2p_ifaddr;

/* Fills up to *count entries in interface order and sets *count; 0, or -1
 * when the list cannot be read. */
int kova_p2p_ifaddrs_list(kova_p2p_ifaddr *out, int *count);
/* 1 when the address is neither loopback, unspecified nor link-local. */
int kova_p2p_ifaddrs_is_global(const kova_p2p_sockaddr *a);

#ifdef __cplusplus
}
#endif
#endif
