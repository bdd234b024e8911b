/* Relay transports: from a relay token (a JSON object listing relay server
 * URLs and this session's credentials) open one relay socket per usable
 * server at once, keep the first that completes its handshake, close the
 * rest, and carry the session's datagrams through it. The TCP and UDP
 * transports are twins over one implementation. Worker thread only. */
#ifndef KOVA_P2P_RELAY_TP_H
#define KOVA_P2P_RELAY_TP_H

#include <stdint.h>
#include <uv.h>

#include "kova_p2p_pool.h"
#include "kova_p2p_relay_sock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct relay_tp_t relay_tp_t;
typedef relay_tp_t tcp_tp_t;
typedef relay_tp_t udp_tp_t;

enum { RELAY_TP_HANDSHAKE = 0, RELAY_TP_CONNECTED = 1, RELAY_TP_FAILED = 2 };

typedef struct kova_p2p_relay_tp_config {
    uv_loop_t *loop;
    void (*on_status)(relay_tp_t *tp, int status); /* 1 a server is selected, -1 failed */
    void (*on_data)(relay_tp_t *tp, const kova_p2p_relay_buf *buf);
    uint32_t callee; /* 1 when the device answers the peer's call */
    char local_id[128];
    char remote_id[128];
    char session_id[128];
    char token[2048];
    kova_p2p_rng_fn f_rng; /* IVs and challenges; NULL: the transport's random bytes */
    void *p_rng;
} kova_p2p_relay_tp_config;
typedef kova_p2p_relay_tp_config kova_p2p_tcp_session_config;
typedef kova_p2p_relay_tp_config kova_p2p_udp_session_config;

/* One socket's statistics in a transport's list (freed by the reader with
 * kova_p2p_relay_tp_stats_clear). */
typedef struct kova_p2p_relay_sock_stats_node {
    kova_p2p_link link;
    kova_p2p_relay_sock_stats stats;
} kova_p2p_relay_sock_stats_node;

typedef struct kova_p2p_relay_tp_stats {
    uint64_t connected_time;
    char server_text[128];
    kova_p2p_link socks; /* kova_p2p_relay_sock_stats_node; initialise before the first call */
} kova_p2p_relay_tp_stats;

int kova_p2p_tcp_session_create(const kova_p2p_relay_tp_config *cfg, tcp_tp_t **out);
int kova_p2p_tcp_session_destroy(tcp_tp_t *tp);
int kova_p2p_tcp_session_send(tcp_tp_t *tp, const uint8_t *data, uint32_t len);
int kova_p2p_tcp_session_set_user_data(tcp_tp_t *tp, void *data);
void *kova_p2p_tcp_session_get_user_data(tcp_tp_t *tp);
int kova_p2p_tcp_session_get_stats(tcp_tp_t *tp, kova_p2p_relay_tp_stats *out);

int kova_p2p_udp_session_create(const kova_p2p_relay_tp_config *cfg, udp_tp_t **out);
int kova_p2p_udp_session_destroy(udp_tp_t *tp);
int kova_p2p_udp_session_send(udp_tp_t *tp, const uint8_t *data, uint32_t len);
int kova_p2p_udp_session_set_user_data(udp_tp_t *tp, void *data);
void *kova_p2p_udp_session_get_user_data(udp_tp_t *tp);
int kova_p2p_udp_session_get_stats(udp_tp_t *tp, kova_p2p_relay_tp_stats *out);

void kova_p2p_relay_tp_stats_clear(kova_p2p_relay_tp_stats *stats);
/* State of a transport (RELAY_TP_*) and the number of server entries. */
int kova_p2p_relay_tp_state(const relay_tp_t *tp);
int kova_p2p_relay_tp_server_count(const relay_tp_t *tp);

#ifdef __cplusplus
}
#endif
#endif
