/* A STUN socket: one UDP socket of the ICE agent bound for one STUN server.
 * It learns its server-reflexive (mapped) address with one Binding request,
 * reports its local addresses, sends the agent's datagrams (IPv4
 * destinations through the server's NAT64 prefix on IPv6 sockets) and hands
 * everything it receives that is not its own Binding response to the agent,
 * telling it the local address each datagram came to.
 * Worker thread only. */
#ifndef KOVA_STUN_SOCKET_H
#define KOVA_STUN_SOCKET_H

#include <uv.h>

#include "kova_p2p_timer.h"
#include "kova_stun_session.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kova_p2p_stun_sock kova_p2p_stun_sock;

typedef struct kova_p2p_stun_sock_config {
    uv_loop_t *loop;
    char username[64];
    char password[64];
    char host[64]; /* a literal (IPv4 sockets), or a name (IPv6 sockets) */
    uint32_t port;
    kova_p2p_sockaddr bind; /* "0.0.0.0" or "::", port 0 */
    /* Datagrams that are not the socket's own Binding responses; the bytes
     * are valid during the call only. */
    void (*on_rx)(kova_p2p_stun_sock *sock, const uint8_t *data, uint32_t len, const kova_p2p_sockaddr *src);
    /* 0, a STUN error code, 10004, or -1 when the server cannot be found. */
    void (*on_status)(kova_p2p_stun_sock *sock, int status);
    /* Timer seam: null uses libuv timers on loop. */
    const kova_p2p_timer_ops *timer_ops;
    void *timer_user;
} kova_p2p_stun_sock_config;

void kova_p2p_stun_sock_config_default(kova_p2p_stun_sock_config *cfg);
int kova_p2p_stun_sock_create(const kova_p2p_stun_sock_config *cfg, kova_p2p_stun_sock **out);
/* May be called from the socket's own callbacks. */
int kova_p2p_stun_sock_destroy(kova_p2p_stun_sock *sock);
int kova_p2p_stun_sock_sendto(kova_p2p_stun_sock *sock, const uint8_t *data, uint32_t len,
                              const kova_p2p_sockaddr *dst);
/* As sendto, from the local address `from` when it is one of the socket's
 * own family (an answer leaves from the address its request came to; a
 * check from its candidate's address); null or the wildcard: the kernel
 * picks the source by route. */
int kova_p2p_stun_sock_sendto_from(kova_p2p_stun_sock *sock, const uint8_t *data, uint32_t len,
                                   const kova_p2p_sockaddr *dst, const kova_p2p_sockaddr *from);
/* During on_rx only: the local address (with the socket's port) the
 * datagram being delivered was sent to; 0, or 1004 when unknown. */
int kova_p2p_stun_sock_get_rx_local(kova_p2p_stun_sock *sock, kova_p2p_sockaddr *out);
int kova_p2p_stun_sock_get_local_addrs(kova_p2p_stun_sock *sock, kova_p2p_sockaddr *addrs, int *count);
int kova_p2p_stun_sock_get_mapped_addr(kova_p2p_stun_sock *sock, kova_p2p_sockaddr *mapped, kova_p2p_sockaddr *base);
/* The address the UDP socket is bound to (wildcard or specific, with port). */
int kova_p2p_stun_sock_get_bound_addr(kova_p2p_stun_sock *sock, kova_p2p_sockaddr *out);
void kova_p2p_stun_sock_set_user_data(kova_p2p_stun_sock *sock, void *user);
void *kova_p2p_stun_sock_get_user_data(kova_p2p_stun_sock *sock);

#ifdef __cplusplus
}
#endif
#endif
