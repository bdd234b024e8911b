/* A STUN client transaction: transmits one encoded request on its schedule
 * (RTO, doubling up to 5 s, twelve transmissions, 21.7 s in all with the
 * default RTO) and completes once, with a response's status or 10004. */
#ifndef KOVA_STUN_TRANSACTION_H
#define KOVA_STUN_TRANSACTION_H

#include "kova_p2p_timer.h"
#include "kova_stun_message.h"

typedef struct kova_p2p_stun_tsx kova_p2p_stun_tsx;

typedef struct kova_p2p_stun_tsx_cb {
    /* Called once; the transaction may be destroyed inside. */
    void (*on_complete)(void *owner, int status, const kova_p2p_stun_msg *resp, const kova_p2p_sockaddr *src);
    void (*send)(void *owner, const uint8_t *data, uint32_t len);
} kova_p2p_stun_tsx_cb;

#define KOVA_P2P_STUN_TSX_MAX_SEND 12
#define KOVA_P2P_STUN_TSX_MAX_WAIT 5000
#define KOVA_P2P_STUN_TSX_LAST_WAIT 1600

kova_p2p_stun_tsx *kova_p2p_stun_tsx_create(const kova_p2p_timers *timers, uint32_t rto, int retransmit,
                                            const kova_p2p_stun_tsx_cb *cb, void *owner);
void kova_p2p_stun_tsx_destroy(kova_p2p_stun_tsx *tsx);
/* The encoded request stays the owner's until the transaction ends. */
int kova_p2p_stun_tsx_send_msg(kova_p2p_stun_tsx *tsx, const uint8_t *data, uint32_t len);
int kova_p2p_stun_tsx_on_rx_response(kova_p2p_stun_tsx *tsx, const kova_p2p_stun_msg *resp,
                                     const kova_p2p_sockaddr *src);

#endif
