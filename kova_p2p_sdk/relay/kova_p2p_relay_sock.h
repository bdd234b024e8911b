/* Relay sockets: one TCP connection or one UDP association with one relay
 * server for one session. CONNECT -> REQUEST -> ACK -> STREAM, or FAILED,
 * driven by a 50 ms timer on the worker's loop and kicked by every event.
 * In STREAM a heartbeat goes out every second and the socket fails 10 s
 * after the server's last heartbeat. The TCP and UDP sockets share this
 * code and differ in their transport details. Worker thread only. */
#ifndef KOVA_P2P_RELAY_SOCK_H
#define KOVA_P2P_RELAY_SOCK_H

#include <stdint.h>
#include <uv.h>

#include "kova_p2p_pool.h"
#include "kova_p2p_relay_session.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct relay_sock_t relay_sock_t;
typedef relay_sock_t tcp_sock_t;
typedef relay_sock_t udp_sock_t;

typedef struct kova_p2p_relay_buf {
    const uint8_t *base;
    uint32_t len;
} kova_p2p_relay_buf;

enum { RELAY_SOCK_CONNECT = 0, RELAY_SOCK_REQUEST, RELAY_SOCK_ACK, RELAY_SOCK_STREAM, RELAY_SOCK_FAILED };

typedef struct kova_p2p_relay_sock_config {
    uv_loop_t *loop;
    void (*on_data)(relay_sock_t *sock, const kova_p2p_relay_buf *buf);
    void (*on_status)(relay_sock_t *sock, int status); /* 1 STREAM, -1 FAILED */
    uint32_t client_type;                              /* 1 when the device placed the call */
    char local_id[128];
    char remote_id[128];
    char session_id[64];
    uint32_t ipv6; /* 1: resolve host for IPv6; 0: host is an IPv4 literal */
    char username[64];
    char credential[64];
    char host[128];
    uint32_t port;
    kova_p2p_rng_fn f_rng; /* IVs and challenges; NULL: the transport's random bytes */
    void *p_rng;
} kova_p2p_relay_sock_config;
typedef kova_p2p_relay_sock_config kova_p2p_tcp_sock_config;
typedef kova_p2p_relay_sock_config kova_p2p_udp_sock_config;

typedef struct kova_p2p_relay_sock_stats {
    char server_text[128];
    uint64_t connect_time, response_time, complete_time; /* ms, 0 = not reached */
} kova_p2p_relay_sock_stats;

int kova_p2p_tcp_sock_create(const kova_p2p_relay_sock_config *cfg, tcp_sock_t **out);
int kova_p2p_tcp_sock_destroy(tcp_sock_t *sock);
int kova_p2p_tcp_sock_send(tcp_sock_t *sock, const uint8_t *data, uint32_t len);
int kova_p2p_tcp_sock_set_user_data(tcp_sock_t *sock, void *data);
void *kova_p2p_tcp_sock_get_user_data(tcp_sock_t *sock);
int kova_p2p_tcp_sock_get_stats(tcp_sock_t *sock, kova_p2p_relay_sock_stats *out);
int kova_p2p_tcp_sock_stop_read(tcp_sock_t *sock);
int kova_p2p_tcp_sock_resume_read(tcp_sock_t *sock);

int kova_p2p_udp_sock_create(const kova_p2p_relay_sock_config *cfg, udp_sock_t **out);
int kova_p2p_udp_sock_destroy(udp_sock_t *sock);
int kova_p2p_udp_sock_send(udp_sock_t *sock, const uint8_t *data, uint32_t len);
int kova_p2p_udp_sock_set_user_data(udp_sock_t *sock, void *data);
void *kova_p2p_udp_sock_get_user_data(udp_sock_t *sock);
int kova_p2p_udp_sock_get_stats(udp_sock_t *sock, kova_p2p_relay_sock_stats *out);
int kova_p2p_udp_sock_stop_read(udp_sock_t *sock);
int kova_p2p_udp_sock_resume_read(udp_sock_t *sock);

/* State of a socket (RELAY_SOCK_*). */
int kova_p2p_relay_sock_state(const relay_sock_t *sock);

#ifdef __cplusplus
}
#endif
#endif
