/* The transport address of all NAT-traversal code: an IPv4 or IPv6 socket
 * address, with the helpers that parse, compare, print and rewrite it (an
 * IPv6 address may carry an IPv4 one in its last four bytes through NAT64).
 * Pure functions: no sockets, no name resolution. */
#ifndef KOVA_P2P_SOCKADDR_H
#define KOVA_P2P_SOCKADDR_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef union kova_p2p_sockaddr {
    struct sockaddr addr; /* sa_family: AF_INET (2) or AF_INET6 (10) */
    struct sockaddr_in ipv4;
    struct sockaddr_in6 ipv6;
} kova_p2p_sockaddr;

/* Text and port: a text with '.' is taken as IPv4, else one with ':' as
 * IPv6. 0, or -1 (record unchanged) when the text is neither literal. */
int kova_p2p_sockaddr_parse(kova_p2p_sockaddr *a, const char *text, uint16_t port);
/* 0, or -1 for a family other than IPv4 and IPv6. */
int kova_p2p_sockaddr_from_sockaddr(kova_p2p_sockaddr *a, const struct sockaddr *sa);
/* Writes the socket address; its length, or 0 for an unset record. */
int kova_p2p_sockaddr_to_sockaddr(const kova_p2p_sockaddr *a, struct sockaddr_storage *out);
/* 1 for an IPv4 or IPv6 address that is not all zeros. */
int kova_p2p_sockaddr_has_addr(const kova_p2p_sockaddr *a);
/* 16, 28, or 0 for other families. */
int kova_p2p_sockaddr_get_len(const kova_p2p_sockaddr *a);
/* Host order; 65535 for other families. */
uint16_t kova_p2p_sockaddr_get_port(const kova_p2p_sockaddr *a);
void kova_p2p_sockaddr_set_port(kova_p2p_sockaddr *a, uint16_t port);
/* 0 when family, address and port are equal, else non-zero. */
int kova_p2p_sockaddr_cmp(const kova_p2p_sockaddr *a, const kova_p2p_sockaddr *b);
void kova_p2p_sockaddr_copy(kova_p2p_sockaddr *dst, const kova_p2p_sockaddr *src);
/* 1 when a is IPv6 and its last four bytes are the IPv4 address of v4. */
int kova_p2p_sockaddr_carries_ipv4(const kova_p2p_sockaddr *a, const kova_p2p_sockaddr *v4);
/* For an IPv4 destination and a known IPv6 address: that IPv6 address with
 * its last four bytes and port replaced by the destination's. 0 or -1. */
int kova_p2p_sockaddr_synthesize_nat64(kova_p2p_sockaddr *out, const kova_p2p_sockaddr *v4,
                                       const kova_p2p_sockaddr *v6);
#define KOVA_P2P_SOCKADDR_WITH_PORT 1
#define KOVA_P2P_SOCKADDR_V6_BRACKETS 2
/* Address text into buf; flag 1 appends ":port", flag 2 brackets IPv6.
 * Returns buf (the empty text for an unset record). */
char *kova_p2p_sockaddr_print(const kova_p2p_sockaddr *a, char *buf, size_t size, int flags);
/* Address text in a buffer of the calling thread, valid until its next call;
 * null on failure. */
const char *kova_p2p_sockaddr_ntop(const kova_p2p_sockaddr *a);

#ifdef __cplusplus
}
#endif
#endif
