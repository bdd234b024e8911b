/* Test-only view into a relay socket: its state, the four statuses and the
 * counts of records sent. Included by the tests (and the socket itself). */
#ifndef KOVA_P2P_RELAY_SOCK_TEST_HOOKS_H
#define KOVA_P2P_RELAY_SOCK_TEST_HOOKS_H

#include <stdint.h>

#include "kova_p2p_relay_sock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kova_p2p_relay_sock_peek_t {
    int state;
    int connect_status, response_status, complete_status, keepalive_status;
    uint32_t requests_sent, acks_sent, heartbeats_sent;
    uint32_t pending_write;
} kova_p2p_relay_sock_peek_t;

void kova_p2p_relay_sock_peek(const relay_sock_t *sock, kova_p2p_relay_sock_peek_t *out);

#ifdef __cplusplus
}
#endif
#endif
