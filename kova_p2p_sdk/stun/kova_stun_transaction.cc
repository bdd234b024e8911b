/*
 * Drives one STUN request to its end: the first transmission arms a timer, each expiry either
 * sends the same bytes again or gives up, and a final response ends the wait early. Timeout and
 * response both set the completed flag before they call the owner, so the owner hears of the end
 * once. An object serves a single request and is not reused. The bytes leave through the owner's
 * send callback; nothing here knows about sockets.
 */
#include "kova_stun_transaction.h"

#include "kova_p2p_log.h"

#define STUN_TSX_SRC "src/kova_stun_transaction"

struct kova_p2p_stun_tsx {
    kova_p2p_timers timers;
    kova_p2p_stun_tsx_cb cb;
    void *owner;
    uint32_t completed;
    uint32_t retransmit;
    uint16_t rto;
    uint16_t count;
    uint32_t interval;
    kova_p2p_timer *timer;
    // Borrowed from the owner, not copied; non-null also marks the transaction as used, so a
    // second send_msg is refused.
    const uint8_t *data;
    uint32_t len;
};

namespace {

void kova_p2p_tsx_transmit_msg(kova_p2p_stun_tsx *t) {
    t->count++;
    P2P_LOGD(STUN_TSX_SRC, "kova_p2p_tsx_transmit_msg start to send msg! retransmit count = %d\n", t->count);
    // Picks the wait that follows this transmission. With rto 20 the waits are 20, 40 and so on up
    // to 2560, then 5000 three times, then 1600 after the twelfth: 21700 ms in all. Without
    // retransmission the only wait is 16 times rto, here 320 ms.
    if (!t->retransmit) t->interval = t->rto * 16u > KOVA_P2P_STUN_TSX_MAX_WAIT ? KOVA_P2P_STUN_TSX_MAX_WAIT : t->rto * 16u;
    else if (t->count == 1) t->interval = t->rto;
    else if (t->count == KOVA_P2P_STUN_TSX_MAX_SEND) t->interval = KOVA_P2P_STUN_TSX_LAST_WAIT;
    else t->interval = t->interval * 2 > KOVA_P2P_STUN_TSX_MAX_WAIT ? KOVA_P2P_STUN_TSX_MAX_WAIT : t->interval * 2;
    // Armed before the send, so t is not touched after the owner's callback has run.
    t->timers.ops->start(t->timer, t->interval, 0);
    t->cb.send(t->owner, t->data, t->len);
}

void on_timer_timeout(void *arg) {
    auto *t = static_cast<kova_p2p_stun_tsx *>(arg);
    if (t->completed) return;
    P2P_LOGD(STUN_TSX_SRC, "on_timer_timeout!\n");
    if (t->retransmit && t->count < KOVA_P2P_STUN_TSX_MAX_SEND) {
        kova_p2p_tsx_transmit_msg(t);
        return;
    }
    t->completed = 1;
    // The owner may destroy this transaction inside: nothing touches it after.
    t->cb.on_complete(t->owner, KOVA_P2P_ESTUNTIMEDOUT, nullptr, nullptr);
}

}  // namespace

kova_p2p_stun_tsx *kova_p2p_stun_tsx_create(const kova_p2p_timers *timers, uint32_t rto, int retransmit,
                                            const kova_p2p_stun_tsx_cb *cb, void *owner) {
    if (!timers || !cb) return nullptr;
    auto *t = static_cast<kova_p2p_stun_tsx *>(kova_p2p_zmalloc(sizeof(kova_p2p_stun_tsx)));
    if (!t) return nullptr;
    t->timers = *timers;
    t->cb = *cb;
    t->owner = owner;
    t->retransmit = retransmit ? 1 : 0;
    // The cap also makes the value fit the 16-bit field.
    t->rto = (uint16_t)(rto < KOVA_P2P_STUN_TSX_MAX_WAIT ? rto : KOVA_P2P_STUN_TSX_MAX_WAIT);
    t->timer = kova_p2p_timers_create(&t->timers, on_timer_timeout, t);
    if (!t->timer) {
        kova_p2p_free(t);
        return nullptr;
    }
    return t;
}

void kova_p2p_stun_tsx_destroy(kova_p2p_stun_tsx *t) {
    if (!t) return;
    t->timers.ops->destroy(t->timer);
    kova_p2p_free(t);
}

int kova_p2p_stun_tsx_send_msg(kova_p2p_stun_tsx *t, const uint8_t *data, uint32_t len) {
    if (!t || !data || !len) return KOVA_P2P_EINVAL;
    if (t->data) return KOVA_P2P_EFAIL;
    t->data = data;
    t->len = len;
    kova_p2p_tsx_transmit_msg(t);
    return 0;
}

int kova_p2p_stun_tsx_on_rx_response(kova_p2p_stun_tsx *t, const kova_p2p_stun_msg *resp,
                                     const kova_p2p_sockaddr *src) {
    if (!t || !resp) return KOVA_P2P_EINVAL;
    if (!KOVA_P2P_STUN_IS_RESPONSE(resp->type)) return KOVA_P2P_EINSTUNMSGTYPE;
    int status = 0;
    auto *ec = reinterpret_cast<const kova_p2p_stun_errcode_attr *>(
        kova_p2p_stun_msg_find_attr(resp, KOVA_P2P_STUN_ATTR_ERROR_CODE, 0));
    if (KOVA_P2P_STUN_IS_ERROR(resp->type)) {
        // An error response without ERROR-CODE is no success.
        if (!ec) status = KOVA_P2P_EINSTUNMSG;
        else if (ec->err_code <= 200) return 0;  // provisional
        else status = (int)ec->err_code;
    }
    // A late or repeated response is accepted without a second report.
    if (t->completed) return 0;
    t->completed = 1;
    t->timers.ops->stop(t->timer);
    t->cb.on_complete(t->owner, status, resp, src);
    return 0;
}
