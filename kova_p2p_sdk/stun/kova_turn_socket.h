/* A TURN client socket (RFC 5766 over UDP): one allocation with long-term
 * credentials, kept alive with Refresh, CreatePermission and keep-alive
 * timers; the agent's datagrams go to peers as Send indications and come
 * back as Data indications (no channels). Worker thread only. */
#ifndef KOVA_TURN_SOCKET_H
#define KOVA_TURN_SOCKET_H

#include <uv.h>

#include "kova_p2p_timer.h"
#include "kova_stun_session.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kova_p2p_turn_sock kova_p2p_turn_sock;

#define KOVA_P2P_TURN_MAX_PEERS 32
/* Peers per CreatePermission: 32 attributes less SOFTWARE, USERNAME, REALM,
 * NONCE, MESSAGE-INTEGRITY and FINGERPRINT. */
#define KOVA_P2P_TURN_PEERS_PER_REQUEST 26

typedef struct kova_p2p_turn_sock_config {
    uv_loop_t *loop;
    uint32_t refresh_ms;    /* 480,000 */
    uint32_t permission_ms; /* 280,000 */
    uint32_t keepalive_ms;  /* 15,000 */
    kova_p2p_sockaddr bind; /* "0.0.0.0" or "::", port 0 */
    void (*on_rx)(kova_p2p_turn_sock *sock, const uint8_t *data, uint32_t len, const kova_p2p_sockaddr *peer);
    /* 0 when the allocation is made; 1001 when the socket fails. */
    void (*on_status)(kova_p2p_turn_sock *sock, int status);
    char username[64];
    char password[64];
    char host[64];
    uint32_t port;
    /* From the server's challenge; empty at first. */
    char realm[KOVA_P2P_STUN_MAX_TEXT + 1];
    char nonce[KOVA_P2P_STUN_MAX_TEXT + 1];
    /* Timer seam: null uses libuv timers on loop. */
    const kova_p2p_timer_ops *timer_ops;
    void *timer_user;
} kova_p2p_turn_sock_config;

void kova_p2p_turn_sock_config_default(kova_p2p_turn_sock_config *cfg);
int kova_p2p_turn_sock_create(const kova_p2p_turn_sock_config *cfg, kova_p2p_turn_sock **out);
/* Deallocates first. May be called from the socket's own callbacks. */
int kova_p2p_turn_sock_destroy(kova_p2p_turn_sock *sock);
int kova_p2p_turn_sock_deallocate(kova_p2p_turn_sock *sock);
int kova_p2p_turn_sock_create_permission(kova_p2p_turn_sock *sock, uint32_t count, const kova_p2p_sockaddr *peers);
int kova_p2p_turn_sock_sendto(kova_p2p_turn_sock *sock, const uint8_t *data, uint32_t len,
                              const kova_p2p_sockaddr *peer);
int kova_p2p_turn_sock_get_relayed_addr(kova_p2p_turn_sock *sock, kova_p2p_sockaddr *out);
void kova_p2p_turn_sock_set_user_data(kova_p2p_turn_sock *sock, void *user);
void *kova_p2p_turn_sock_get_user_data(kova_p2p_turn_sock *sock);

#ifdef __cplusplus
}
#endif
#endif
