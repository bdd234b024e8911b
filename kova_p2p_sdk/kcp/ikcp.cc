// KCP's retransmission and window logic: the send queue and buffer, the
// receive buffer and queue, acknowledgements, the round-trip estimate, the
// congestion window and the zero-window probe. The header codec is in
// ikcp_codec.cc, the trace text and files in ikcp_trace.cc.
#include "ikcp.h"

#include <cstdlib>
#include <cstring>

#include "ikcp_trace.h"
#include "kova_p2p_lock.h"
#include "kova_p2p_log.h"

#define KCP_SRC "src/ikcp"

namespace {

/* Allocation goes through two hooks that a build may point elsewhere; unset,
 * they fall back to the system allocator. */
void *(*g_malloc_hook)(size_t) = nullptr;
void (*g_free_hook)(void *) = nullptr;

void *ikcp_malloc(size_t size) { return g_malloc_hook ? g_malloc_hook(size) : malloc(size); }

using kova_p2p::Lock;

uint8_t *seg_data(IKCPSEG *s) { return reinterpret_cast<uint8_t *>(s + 1); }
/* Where the payload starts: after the wire header room on the send path. */
uint8_t *seg_payload(IKCPSEG *s) { return seg_data(s) + ((s->flags & IKCP_SEG_HDRROOM) ? IKCP_OVERHEAD : 0); }
IKCPSEG *seg_of(kova_p2p_link *n) { return KOVA_P2P_CONTAINER(n, IKCPSEG, node); }

/* The segment's header through the codec; returns the byte after it. */
char *encode_seg(char *p, const IKCPSEG *s) {
    kcp_segment h;
    h.conv = s->conv;
    h.cmd = (uint8_t)s->cmd;
    h.frg = (uint8_t)s->frg;
    h.wnd = (uint16_t)s->wnd;
    h.ts = s->ts;
    h.sn = s->sn;
    h.una = s->una;
    h.len = s->len;
    return reinterpret_cast<char *>(kcp_segment_encode(&h, reinterpret_cast<uint8_t *>(p)));
}

void ikcp_segment_delete(IKCPSEG *s) {
    if (s->flags & IKCP_SEG_MBUF) kova_p2p_mbuf_free(s->mbuf);
    else ikcp_free(s);
}

uint32_t wnd_unused(const ikcpcb *k) {
    uint32_t q = k->nrcv_que.load(std::memory_order_relaxed);
    return q < k->rcv_wnd ? k->rcv_wnd - q : 0;
}

int ikcp_output(ikcpcb *k, const void *data, int size) {
    KOVA_P2P_ASSERT(KCP_SRC, k);
    KOVA_P2P_ASSERT(KCP_SRC, k->output);
    if (size == 0) return 0;
    k->out_datagrams++;
    ikcp_log(k, IKCP_LOG_OUTPUT, "[RO] %ld bytes", (long)size);
    return k->output(static_cast<const char *>(data), size, k, k->user);
}

/* Sends what the shared output buffer holds up to ptr; returns its start. */
char *output_pending(ikcpcb *k, char *ptr) {
    if (ptr > k->buffer) ikcp_output(k, k->buffer, (int)(ptr - k->buffer));
    return k->buffer;
}

void shrink_buf(ikcpcb *k) {
    if (!kova_p2p_link_empty(&k->snd_buf)) k->snd_una = seg_of(k->snd_buf.next)->sn;
    else k->snd_una = k->snd_nxt;
}

void remove_snd_seg(ikcpcb *k, IKCPSEG *s) {
    kova_p2p_link_del(&s->node);
    k->wait_snd_bytes -= s->len;
    k->nsnd_buf--;
    ikcp_segment_delete(s);
}

/* ---- sending segments ---- */

/* A segment sent dead_link times while the peer has answered nothing for
 * dead_silence ms marks the link dead. Both are needed: the count alone
 * would end a live peer whose round trip grew for a moment (segments are
 * resent every RTO, without back-off), the time alone one that simply had
 * nothing to answer. */
void note_dead_link(ikcpcb *k, const IKCPSEG *s) {
    if (s->xmit >= k->dead_link && itimediff(k->current, k->ts_answered) >= (int32_t)k->dead_silence) k->state = -1;
}

/* One message-buffer segment as one datagram, header written in place. */
void ikcp_pkt_send(ikcpcb *k, IKCPSEG *s, int fast) {
    ikcp_trace_line(k, IKCP_TRACE_PKT_SEND, true, "%d, %d, %d\n", (int)s->sn, (s->xmit > 0 && !fast) ? 1 : 0,
                    (s->xmit > 0 && fast) ? 1 : 0);
    s->ts = k->current;
    s->wnd = wnd_unused(k);
    s->una = k->rcv_nxt;
    encode_seg(reinterpret_cast<char *>(seg_data(s)), s);
    s->xmit++;
    k->out_segments++;
    note_dead_link(k, s);
    ikcp_log(k, IKCP_LOG_OUT_DATA, "[RO] sn=%lu una=%lu ts=%lu wnd=%lu xmit=%lu", (unsigned long)s->sn,
             (unsigned long)s->una, (unsigned long)s->ts, (unsigned long)s->wnd, (unsigned long)s->xmit);
    ikcp_output(k, seg_data(s), (int)(s->len + IKCP_OVERHEAD));
}

/* A copied segment goes through the shared output buffer. */
char *copy_send(ikcpcb *k, IKCPSEG *s, char *ptr, int *count) {
    s->una = k->rcv_nxt;
    s->ts = k->current;
    s->wnd = wnd_unused(k);
    s->xmit++;
    if ((int)(ptr - k->buffer) + IKCP_OVERHEAD + (int)s->len > (int)k->mtu) {
        ikcp_output(k, k->buffer, (int)(ptr - k->buffer));
        ptr = k->buffer;
        (*count)++;
    }
    ptr = encode_seg(ptr, s);
    if (s->len) {
        memcpy(ptr, seg_payload(s), s->len);
        ptr += s->len;
    }
    k->out_segments++;
    note_dead_link(k, s);
    return ptr;
}

void send_segment(ikcpcb *k, IKCPSEG *s, char **ptr, int *count, int fast) {
    if (s->flags & IKCP_SEG_HDRROOM) {
        ikcp_pkt_send(k, s, fast);
        (*count)++;
    } else {
        *ptr = copy_send(k, s, *ptr, count);
    }
}

/* ---- acknowledgements ---- */

void ikcp_ack_push(ikcpcb *k, uint32_t sn, uint32_t ts) {
    // Sequence numbers compare through their signed difference everywhere,
    // so behaviour does not change when they wrap.
    if (itimediff(sn, k->rcv_nxt) < 0 && !k->una_ack_pending) {
        k->una_ack_pending = 1;
        k->una_ack_ts = ts;
        k->una_ack_time = k->current;
        return;
    }
    uint32_t need = k->ackcount + 1;
    if (need > k->ackblock) {
        uint32_t nb = 8;
        while (nb < need) nb <<= 1;
        auto *nl = static_cast<uint32_t *>(ikcp_malloc(sizeof(uint32_t) * 2 * nb));
        if (!nl) return;  // the peer resends the segment and earns its ACK then
        if (k->acklist) {
            memcpy(nl, k->acklist, sizeof(uint32_t) * 2 * k->ackcount);
            ikcp_free(k->acklist);
        }
        k->acklist = nl;
        k->ackblock = nb;
    }
    if (k->ackcount == 0) k->ack_first_time = k->current;
    k->acklist[k->ackcount * 2] = sn;
    k->acklist[k->ackcount * 2 + 1] = ts;
    k->ackcount++;
}

IKCPSEG make_ctl(const ikcpcb *k, uint32_t cmd) {
    IKCPSEG s{};
    s.conv = k->conv;
    s.cmd = cmd;
    s.wnd = wnd_unused(k);
    s.una = k->rcv_nxt;
    return s;
}

void ikcp_send_una_ack(ikcpcb *k, uint32_t ts) {
    IKCPSEG s = make_ctl(k, IKCP_CMD_ACK);
    s.sn = k->rcv_nxt - 1;
    s.ts = ts;
    ikcp_trace_line(k, IKCP_TRACE_ACK_SEND, true, "%d\n", (int)k->rcv_nxt);
    ikcp_log(k, IKCP_LOG_OUT_ACK, "[RO] [ACK] sn=%lu, una=%lu, wnd=%lu", (unsigned long)s.sn, (unsigned long)s.una,
             (unsigned long)s.wnd);
    char *p = encode_seg(k->buffer, &s);
    ikcp_output(k, k->buffer, (int)(p - k->buffer));
    k->una_ack_pending = 0;
}

void ikcp_flush_acks(ikcpcb *k) {
    char *ptr = k->buffer;
    bool appended = false;
    bool skipped = false;
    uint32_t last_ts = 0;
    IKCPSEG s = make_ctl(k, IKCP_CMD_ACK);
    for (uint32_t i = 0; i < k->ackcount; ++i) {
        uint32_t sn = k->acklist[i * 2], ts = k->acklist[i * 2 + 1];
        if ((int)(ptr - k->buffer) + IKCP_OVERHEAD > (int)k->mtu) {
            ikcp_output(k, k->buffer, (int)(ptr - k->buffer));
            ptr = k->buffer;
        }
        if (itimediff(sn, k->rcv_nxt) >= 0) {
            s.sn = sn;
            s.ts = ts;
            ikcp_trace_line(k, IKCP_TRACE_ACK_SEND, true, "%lld\n", -(long long)sn);
            ikcp_log(k, IKCP_LOG_OUT_ACK, "[RO] [ACK] sn=%lu, una=%lu, wnd=%lu", (unsigned long)sn,
                     (unsigned long)s.una, (unsigned long)s.wnd);
            ptr = encode_seg(ptr, &s);
            appended = true;
        } else {
            skipped = true;
            last_ts = ts;
        }
    }
    k->ackcount = 0;
    if (appended) {
        ikcp_output(k, k->buffer, (int)(ptr - k->buffer));
        k->una_ack_pending = 0;
    } else if (skipped) {
        // Every entry was already covered by rcv_nxt (an in-order stream):
        // the sender still has to learn the new una, so one una ACK goes out.
        ikcp_send_una_ack(k, last_ts);
    }
}

void ikcp_update_ack(ikcpcb *k, int32_t rtt) {
    if (k->rx_srtt == 0) {
        k->rx_srtt = rtt;
        k->rx_rttval = 2 * rtt;
    } else {
        int32_t delta = rtt - k->rx_srtt;
        int32_t m;
        if (delta >= 0) {
            m = delta - (k->rx_rttval >> 2);
        } else {
            m = -delta - (k->rx_rttval >> 2);
            if (m > 0) m >>= 3;
        }
        k->rx_rttval += m;
        k->rx_srtt = (7 * k->rx_srtt + rtt) / 8;
        if (k->rx_srtt < 1) k->rx_srtt = 1;
    }
    uint32_t var = (uint32_t)k->rx_rttval > k->interval ? (uint32_t)k->rx_rttval : k->interval;
    int64_t rto = (int64_t)k->rx_srtt + var;
    if (rto < k->rx_minrto) rto = k->rx_minrto;
    if (rto > 60000) rto = 60000;
    k->rx_rto = (int32_t)rto;
    ikcp_log(k, IKCP_LOG_RTT, "update ack kcp conv %d srtt %d rto %d ", (int)k->conv, k->rx_srtt, k->rx_rto);
}

/* ---- receiving data ---- */

/* Moves the segments that continue the stream from the receive buffer to
 * the reader's queue. True when one moved or the queue was empty. */
bool deliver_in_order(ikcpcb *k) {
    Lock l(&k->rcv_lock);
    bool moved = false;
    bool was_empty = kova_p2p_link_empty(&k->rcv_queue);
    while (!kova_p2p_link_empty(&k->rcv_buf)) {
        IKCPSEG *s = seg_of(k->rcv_buf.next);
        if (s->sn != k->rcv_nxt) break;
        kova_p2p_link_del(&s->node);
        kova_p2p_link_add_tail(&k->rcv_queue, &s->node);
        k->nrcv_buf--;
        k->nrcv_que++;
        k->wait_rcv_bytes += s->len;
        k->rcv_nxt++;
        moved = true;
    }
    return moved || was_empty;
}

/* Copies the payload into the segment, through the receive hook when there
 * is one. */
void fill_payload(ikcpcb *k, IKCPSEG *seg, const uint8_t *payload, uint32_t len) {
    if (k->recv_hook) {
        int r = k->recv_hook(k->user, (int)len, payload, seg_data(seg));
        // Anything but a length within the payload means the piece carries no
        // data: it is still delivered in order, as an empty message.
        uint32_t nl = (r >= 0 && (uint32_t)r <= len) ? (uint32_t)r : 0;
        kova_p2p_mbuf_trim(seg->mbuf, len - nl);
        seg->len = nl;
    } else if (len) {
        memcpy(seg_data(seg), payload, len);
    }
}

int ikcp_parse_data(ikcpcb *k, IKCPSEG *seg, const uint8_t *payload, uint32_t len) {
    uint32_t sn = seg->sn, ts = seg->ts;
    kova_p2p_link *p;
    for (p = k->rcv_buf.prev; p != &k->rcv_buf; p = p->prev) {
        IKCPSEG *s = seg_of(p);
        if (s->sn == sn) {
            ikcp_log(k, IKCP_LOG_DROP, "[RI] [REPEAT] sn=%lu nxt=%lu", (unsigned long)sn, (unsigned long)k->rcv_nxt);
            ikcp_trace_line(k, IKCP_TRACE_INVXMIT, false, "%d, %d, %d\n", (int)sn, 0, 1);
            ikcp_ack_push(k, sn, ts);
            ikcp_segment_delete(seg);
            return 0;
        }
        if (itimediff(sn, s->sn) > 0) break;
    }
    ikcp_log(k, IKCP_LOG_IN_DATA, "[RI] [DATA] a new pkt sn=%lu", (unsigned long)sn);
    ikcp_trace_line(k, IKCP_TRACE_PKT_RECV, true, "%d, %d\n", (int)sn, (int)seg->xmit);
    kova_p2p_link_add_after(p, &seg->node);
    seg->offset = 0;
    fill_payload(k, seg, payload, len);
    k->nrcv_buf++;
    // Once in the receive queue the segment may be read and freed by the
    // reader's thread: its length is taken here for the trace line.
    const uint32_t seg_len = seg->len;
    bool woke = deliver_in_order(k);
    ikcp_log(k, IKCP_LOG_INPUT, "kcp parse data kcp wait_rcv_bytes %d seg->len %d sn=%lu rcvnxt=%lu\n",
             (int)k->wait_rcv_bytes.load(), (int)seg_len, (unsigned long)sn, (unsigned long)k->rcv_nxt);
    ikcp_ack_push(k, sn, ts);
    return woke ? 1 : 0;
}

/* ---- input ---- */

/* What one input call learns across the segments of its datagram. */
struct InputRound {
    uint32_t prev_una;
    uint32_t prev_nsnd_buf;
    int result = 0;
    // Round-trip samples, in order of preference: the cumulative ACK of
    // segments sent once, the ACK of a segment sent once, an ACK whose una
    // lags behind its sn.
    bool has_a = false, has_b = false, has_c = false;
    int32_t sa = 0, sb = 0, sc = 0;
    bool seen_ack = false;
    uint32_t maxack = 0;
};

/* The cumulative acknowledgement: every segment before una is delivered. */
void input_una(ikcpcb *k, uint32_t una, InputRound *r) {
    bool first = true, all_once = true;
    int32_t rtt = 0;
    int removed = 0;
    while (!kova_p2p_link_empty(&k->snd_buf)) {
        IKCPSEG *s = seg_of(k->snd_buf.next);
        if (itimediff(s->sn, una) >= 0) break;
        if (first) rtt = itimediff(k->current, s->ts);
        first = false;
        if (s->xmit != 1) all_once = false;
        remove_snd_seg(k, s);
        removed++;
    }
    if (removed) ikcp_log(k, IKCP_LOG_INPUT, "kcp parse una kcp wait_snd_bytes %d\n", (int)k->wait_snd_bytes.load());
    if (removed && all_once && !r->has_a) {
        r->has_a = true;
        r->sa = rtt;
    }
    shrink_buf(k);
}

/* An ACK for a later segment resends an earlier one at once while its
 * transmit count is 1, 5, 9, ...; the copy is then given a whole
 * retransmission time-out (also before the first RTT sample, when the
 * smoothed RTT is still 0) before it counts as lost. */
void resend_skipped(ikcpcb *k, IKCPSEG *s) {
    if (s->xmit % 4 != 1) return;
    char *ptr = k->buffer;
    int cnt = 0;
    send_segment(k, s, &ptr, &cnt, 1);
    output_pending(k, ptr);
    s->resendts = k->current + (uint32_t)k->rx_rto;
}

/* Removes the acknowledged segment from the send buffer, resending the
 * earlier ones it skipped over. */
void ack_one(ikcpcb *k, uint32_t sn, InputRound *r) {
    kova_p2p_link *p = k->snd_buf.next;
    while (p != &k->snd_buf) {
        IKCPSEG *s = seg_of(p);
        kova_p2p_link *next = p->next;
        if (s->sn == sn) {
            if (s->xmit == 1 && !r->has_b) {
                r->has_b = true;
                r->sb = itimediff(k->current, s->ts);
            }
            remove_snd_seg(k, s);
            ikcp_log(k, IKCP_LOG_IN_ACK, "kcp parse ack kcp wait_snd_bytes %d\n", (int)k->wait_snd_bytes.load());
            return;
        }
        if (itimediff(sn, s->sn) < 0) return;
        resend_skipped(k, s);
        p = next;
    }
}

void input_ack(ikcpcb *k, const kcp_segment &h, InputRound *r) {
    ikcp_trace_line(k, IKCP_TRACE_ACK_RECV, true, "%d\n", (int)h.una);
    // A skipping ACK is traced as its sequence number negated (in 64 bits, so
    // numbers from 2^31 up negate too).
    if (h.una != h.sn + 1) ikcp_trace_line(k, IKCP_TRACE_ACK_RECV, true, "%lld\n", -(long long)h.sn);
    if (!r->has_c && h.una != h.sn + 1) {
        r->has_c = true;
        r->sc = itimediff(k->current, h.ts);
    }
    if (itimediff(h.sn, k->snd_una) < 0 || itimediff(h.sn, k->snd_nxt) >= 0) return;
    ack_one(k, h.sn, r);
    shrink_buf(k);
    if ((k->logmask & IKCP_LOG_IN_ACK) != 0)
        ikcp_log(k, IKCP_LOG_IN_DATA, "input ack: sn=%lu rtt=%ld rto=%ld", (unsigned long)h.sn,
                 (long)itimediff(k->current, h.ts), (long)k->rx_rto);
    if (!r->seen_ack || itimediff(h.sn, r->maxack) > 0) r->maxack = h.sn;
    r->seen_ack = true;
}

/* A data segment inside the receive window goes into a buffer of the
 * channel's receive queue; without room it is dropped (the peer resends). */
void take_push(ikcpcb *k, const kcp_segment &h, const uint8_t *payload, InputRound *r) {
    kova_p2p_mbuf *b = nullptr;
    if (k->rcvq && sizeof(IKCPSEG) + h.len <= kova_p2p_mbuf_area_size(k->rcvq))
        b = kova_p2p_mbuf_alloc(k->rcvq, (uint32_t)sizeof(IKCPSEG) + h.len, 0);
    if (!b) {
        ikcp_log(k, IKCP_LOG_DROP, "[RI] [DROP] there is no mem");
        return;
    }
    auto *s = reinterpret_cast<IKCPSEG *>(b->data);
    memset(s, 0, sizeof *s);
    kova_p2p_link_init(&s->node);
    s->conv = h.conv;
    s->cmd = h.cmd;
    s->frg = h.frg;
    s->wnd = h.wnd;
    s->ts = h.ts;
    s->sn = h.sn;
    s->una = h.una;
    s->len = h.len;
    s->flags = IKCP_SEG_MBUF;
    s->mbuf = b;
    r->result = ikcp_parse_data(k, s, payload, h.len);
}

void input_push(ikcpcb *k, const kcp_segment &h, const uint8_t *payload, InputRound *r) {
    ikcp_log(k, IKCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu nxt=%lu rcvwnd=%lu", (unsigned long)h.sn,
             (unsigned long)h.ts, (unsigned long)k->rcv_nxt, (unsigned long)k->rcv_wnd);
    if (itimediff(h.sn, k->rcv_nxt + k->rcv_wnd) >= 0) {
        ikcp_log(k, IKCP_LOG_DROP, "[RI] [DROP] outof rcvwin sn=%lu rcvwnd=%lu rcvnxt=%lu", (unsigned long)h.sn,
                 (unsigned long)k->rcv_wnd, (unsigned long)k->rcv_nxt);
        ikcp_trace_line(k, IKCP_TRACE_INVXMIT, false, "%d, %d, %d\n", (int)h.sn, 0, 10);
    } else if (itimediff(h.sn, k->rcv_nxt) < 0) {
        ikcp_log(k, IKCP_LOG_DROP, "[RI] [DROP] a late pkt sn=%lu rcvnxt=%lu", (unsigned long)h.sn,
                 (unsigned long)k->rcv_nxt);
        ikcp_trace_line(k, IKCP_TRACE_INVXMIT, false, "%d, %d, %d\n", (int)h.sn, 1, 0);
        ikcp_ack_push(k, h.sn, h.ts);
    } else {
        take_push(k, h, payload, r);
    }
}

void input_segment(ikcpcb *k, const kcp_segment &h, const uint8_t *payload, InputRound *r) {
    ikcp_log(k, IKCP_LOG_INPUT, "[RI] cmd=%lu sn=%lu una=%lu ts=%lu wnd=%lu", (unsigned long)h.cmd,
             (unsigned long)h.sn, (unsigned long)h.una, (unsigned long)h.ts, (unsigned long)h.wnd);
    k->rmt_wnd = h.wnd;
    input_una(k, h.una, r);
    switch (h.cmd) {
    case IKCP_CMD_ACK: input_ack(k, h, r); break;
    case IKCP_CMD_PUSH: input_push(k, h, payload, r); break;
    case IKCP_CMD_WASK:
        ikcp_log(k, IKCP_LOG_IN_PROBE, "input probe");
        k->probe |= IKCP_ASK_TELL;
        break;
    default: ikcp_log(k, IKCP_LOG_IN_WINS, "input wins: %lu", (unsigned long)h.wnd); break;
    }
}

/* The round-trip estimate takes the best sample of the datagram once ten
 * segments have been acknowledged. */
void update_rtt(ikcpcb *k, const InputRound &r) {
    if (itimediff(r.prev_una, 10) <= 0) return;
    int32_t rtt = r.has_a ? r.sa : r.has_b ? r.sb : r.has_c ? r.sc : -1;
    if ((r.has_a || r.has_b || r.has_c) && rtt >= 0) ikcp_update_ack(k, rtt);
}

/* Segments before the highest ACK of the datagram count one more skip. */
void count_fast_acks(ikcpcb *k, const InputRound &r) {
    if (!r.seen_ack || itimediff(k->snd_una, r.maxack) > 0 || itimediff(r.maxack, k->snd_nxt) >= 0) return;
    for (kova_p2p_link *p = k->snd_buf.next; p != &k->snd_buf; p = p->next) {
        IKCPSEG *s = seg_of(p);
        if (itimediff(s->sn, r.maxack) >= 0) break;
        s->fastack++;
    }
}

/* The congestion window grows by one step per segment that left the send
 * buffer: slow start below ssthresh, then congestion avoidance; never past
 * the peer's window. */
void grow_cwnd(ikcpcb *k, uint32_t prev_nsnd_buf) {
    uint32_t now_buf = k->nsnd_buf;
    if (now_buf >= prev_nsnd_buf) return;
    uint32_t steps = prev_nsnd_buf - now_buf;
    for (uint32_t i = 0; i < steps; ++i) {
        if (k->cwnd >= k->rmt_wnd) continue;
        uint32_t mss = k->mss;
        if (k->cwnd < k->ssthresh) {
            k->cwnd++;
            k->incr += mss;
        } else {
            uint32_t base = k->incr > mss ? k->incr : mss;
            k->incr = base + mss * mss / base + mss / 4;
            if (k->incr >= (k->cwnd + 1) * mss) k->cwnd++;
        }
        if (k->cwnd > k->rmt_wnd) {
            k->cwnd = k->rmt_wnd;
            k->incr = k->rmt_wnd * mss;
            return;
        }
    }
}

/* ---- flush ---- */

/* Batched ACKs and a pending una ACK leave once they are 100 ms old. */
void flush_due_acks(ikcpcb *k) {
    uint32_t current = k->current;
    if (k->ackcount > 0 && (uint32_t)(current - k->ack_first_time) > 100) ikcp_flush_acks(k);
    if (k->una_ack_pending && (uint32_t)(current - k->una_ack_time) > 100) ikcp_send_una_ack(k, k->una_ack_ts);
}

/* While the peer's window is zero, asks for it after 500 ms, then backs off
 * by half again up to 2 s. */
void schedule_window_probe(ikcpcb *k) {
    uint32_t current = k->current;
    if (k->rmt_wnd != 0) {
        k->ts_probe = 0;
        k->probe_wait = 0;
    } else if (k->probe_wait == 0) {
        k->probe_wait = 500;
        k->ts_probe = current + 500;
        k->probe |= IKCP_ASK_SEND;
    } else if (itimediff(current, k->ts_probe) >= 0) {
        if (k->probe_wait < 500) k->probe_wait = 750;
        else {
            uint32_t nw = k->probe_wait + k->probe_wait / 2;
            k->probe_wait = nw < 2000 ? nw : 2000;
        }
        k->ts_probe = current + k->probe_wait;
        k->probe |= IKCP_ASK_SEND;
    }
}

/* An idle link whose peer has been silent for the keep-alive interval asks
 * it for its window, once an interval; silent for dead_silence, it is dead. */
void schedule_keepalive(ikcpcb *k) {
    if (!k->keepalive || !kova_p2p_link_empty(&k->snd_buf)) return;
    uint32_t now = k->current;
    if (itimediff(now, k->ts_heard) < (int32_t)k->keepalive || itimediff(now, k->ts_keepalive) < (int32_t)k->keepalive)
        return;
    k->ts_keepalive = now;
    k->probe |= IKCP_ASK_SEND;
    if (itimediff(now, k->ts_heard) >= (int32_t)k->dead_silence) k->state = -1;
}

/* Writes the window ask and tell that are due into the output buffer. */
char *write_probes(ikcpcb *k, uint32_t wnd) {
    char *ptr = k->buffer;
    uint32_t probe = k->probe.exchange(0);
    IKCPSEG ctl = make_ctl(k, IKCP_CMD_WASK);
    ctl.wnd = wnd;
    if (probe & IKCP_ASK_SEND) {
        ikcp_log(k, IKCP_LOG_OUT_PROBE, "time to probe remote rcvwnd");
        ptr = encode_seg(ptr, &ctl);
    }
    if (probe & IKCP_ASK_TELL) {
        ikcp_log(k, IKCP_LOG_OUT_PROBE, "reponse to wnd ask rcvwnd=%lu", (unsigned long)wnd);
        ctl.cmd = IKCP_CMD_WINS;
        ptr = encode_seg(ptr, &ctl);
    }
    return ptr;
}

/* The window the sender may have in flight. */
uint32_t send_window(const ikcpcb *k) {
    uint32_t cwnd = k->snd_wnd < k->rmt_wnd ? k->snd_wnd : k->rmt_wnd;
    if (!k->nocwnd && k->cwnd < cwnd) cwnd = k->cwnd;
    return cwnd;
}

/* Moves queued messages into the send buffer while the window has room,
 * numbering them. */
void fill_send_buffer(ikcpcb *k, uint32_t cwnd, uint32_t wnd) {
    Lock l(&k->snd_lock);
    // Nothing was in flight: the wait for the peer's answer starts now.
    if (kova_p2p_link_empty(&k->snd_buf)) k->ts_answered = k->current;
    while (itimediff(k->snd_nxt, k->snd_una + cwnd) < 0 && !kova_p2p_link_empty(&k->snd_queue)) {
        IKCPSEG *s = seg_of(k->snd_queue.next);
        kova_p2p_link_del(&s->node);
        kova_p2p_link_add_tail(&k->snd_buf, &s->node);
        k->nsnd_que--;
        k->nsnd_buf++;
        k->wait_snd_bytes += s->len;
        s->conv = k->conv;
        s->cmd = IKCP_CMD_PUSH;
        s->wnd = wnd;
        s->ts = k->current;
        s->sn = k->snd_nxt++;
        s->una = k->rcv_nxt;
        s->resendts = k->current;
        s->rto = (uint32_t)k->rx_rto;
        s->fastack = 0;
        s->xmit = 0;
        ikcp_log(k, IKCP_LOG_OUTPUT, "kcp flush kcp wait_snd_bytes %d\n", (int)k->wait_snd_bytes.load());
    }
}

/* What one pass over the send buffer did. */
struct SendRound {
    int count = 0;   /* datagrams out */
    int change = 0;  /* fast resends */
    bool lost = false;
};

/* Whether a segment leaves in this pass: first sending, a fast resend after
 * enough skips, or a resend after its time-out. */
bool segment_due(ikcpcb *k, IKCPSEG *s, uint32_t resent, uint32_t rtomin, SendRound *r) {
    uint32_t current = k->current;
    if (s->xmit == 0) {
        s->rto = (uint32_t)k->rx_rto;
        s->resendts = current + s->rto + rtomin;
        return true;
    }
    if (itimediff(current, s->resendts) < 0) {
        if (s->fastack < resent) return false;
        s->resendts = current + s->rto;
        s->fastack = 0;
        r->change++;
        return true;
    }
    k->xmit++;
    r->lost = true;
    s->resendts = current + (uint32_t)k->rx_rto;
    return true;
}

/* Sends the segments that are due, at most 31 datagrams a pass. */
SendRound send_due_segments(ikcpcb *k, uint32_t resent) {
    SendRound r;
    uint32_t rtomin = k->nodelay == 0 ? (uint32_t)(k->rx_rto >> 1) : 0;
    char *ptr = k->buffer;
    for (kova_p2p_link *p = k->snd_buf.next; p != &k->snd_buf; p = p->next) {
        IKCPSEG *s = seg_of(p);
        if (segment_due(k, s, resent, rtomin, &r)) send_segment(k, s, &ptr, &r.count, 0);
        if (r.count > 30) break;
    }
    if (r.count > 0) k->una_ack_pending = 0;
    output_pending(k, ptr);
    return r;
}

/* Fast resends halve the window once per recovery; a time-out starts over
 * from one segment. */
void adjust_cwnd(ikcpcb *k, const SendRound &r, uint32_t cwnd, uint32_t resent) {
    if (r.change > 0 && itimediff(k->snd_una, k->recover) >= 0) {
        k->recover = k->snd_nxt;
        uint32_t inflight = k->snd_nxt - k->snd_una;
        k->ssthresh = inflight * 7 / 10;
        if (k->ssthresh < 2) k->ssthresh = 2;
        k->cwnd = k->ssthresh + resent;
        k->incr = k->cwnd * k->mss;
    }
    if (r.lost) {
        k->ssthresh = cwnd / 2 > 2 ? cwnd / 2 : 2;
        k->cwnd = 1;
        k->incr = k->mss;
        return;
    }
    if (k->cwnd == 0) {
        k->cwnd = 1;
        k->incr = k->mss;
    }
}

}  // namespace

void *ikcp_zmalloc(size_t size) {
    void *p = ikcp_malloc(size);
    if (p) memset(p, 0, size);
    return p;
}

void ikcp_free(void *p) {
    if (g_free_hook) g_free_hook(p);
    else free(p);
}

ikcpcb *ikcp_create(uint32_t conv, void *user, kova_p2p_mbuf_queue *sndq, kova_p2p_mbuf_queue *rcvq) {
    auto *k = static_cast<ikcpcb *>(ikcp_zmalloc(sizeof(ikcpcb)));
    if (!k) return nullptr;
    k->probe.store(0);
    k->conv = conv;
    k->user = user;
    k->sndq = sndq;
    k->rcvq = rcvq;
    k->mtu = 1400;
    k->mss = k->mtu - IKCP_OVERHEAD;
    k->ssthresh = 2;
    k->rx_rto = 200;
    k->rx_minrto = 100;
    k->snd_wnd = k->rcv_wnd = k->rmt_wnd = k->cwnd = 200;
    k->interval = 100;
    k->ts_flush = 100;
    k->dead_link = 20;
    // A live peer acknowledges within its flush interval (at most 5 s, see
    // ikcp_nodelay) and a round trip: twice that interval. The relay, too,
    // gives its server 10 s after the last heartbeat.
    k->dead_silence = 10000;
    kova_p2p_link_init(&k->snd_queue);
    kova_p2p_link_init(&k->rcv_queue);
    kova_p2p_link_init(&k->snd_buf);
    kova_p2p_link_init(&k->rcv_buf);
    pthread_mutex_init(&k->snd_lock, nullptr);
    pthread_mutex_init(&k->rcv_lock, nullptr);
    k->buffer = static_cast<char *>(ikcp_malloc((k->mtu + IKCP_OVERHEAD) * 3));
    k->pacing = ikcp_pacing_init();
    if (!k->buffer || !k->pacing) {
        ikcp_free(k->buffer);
        ikcp_pacing_release(k->pacing);
        pthread_mutex_destroy(&k->snd_lock);
        pthread_mutex_destroy(&k->rcv_lock);
        ikcp_free(k);
        return nullptr;
    }
    return k;
}

void ikcp_release(ikcpcb *k) {
    KOVA_P2P_ASSERT(KCP_SRC, k);
    kova_p2p_link *lists[] = {&k->snd_queue, &k->rcv_queue, &k->snd_buf, &k->rcv_buf};
    for (kova_p2p_link *h : lists) {
        while (!kova_p2p_link_empty(h)) {
            IKCPSEG *s = seg_of(h->next);
            kova_p2p_link_del(&s->node);
            ikcp_segment_delete(s);
        }
    }
    ikcp_free(k->buffer);
    ikcp_free(k->acklist);
    ikcp_pacing_release(k->pacing);
    pthread_mutex_destroy(&k->snd_lock);
    pthread_mutex_destroy(&k->rcv_lock);
    ikcp_free(k);
}

void ikcp_setoutput(ikcpcb *k, ikcp_output_fn output) { k->output = output; }

/* Segments already queued or in flight were cut to the old MTU and are sent
 * whole from the output buffer, so a smaller MTU is refused (-3, nothing
 * changed) until they have all gone. */
int ikcp_setmtu(ikcpcb *k, int mtu) {
    if (mtu < 50) return -1;
    if ((uint32_t)mtu < k->mtu) {
        Lock l(&k->snd_lock);
        if (k->nsnd_que.load() + k->nsnd_buf.load() > 0) return -3;
    }
    char *nb = static_cast<char *>(ikcp_malloc((size_t)(mtu + IKCP_OVERHEAD) * 3));
    if (!nb) return -2;
    k->mtu = (uint32_t)mtu;
    k->mss = k->mtu - IKCP_OVERHEAD;
    ikcp_free(k->buffer);
    k->buffer = nb;
    return 0;
}

int ikcp_nodelay(ikcpcb *k, int nodelay, int interval, int resend, int nc) {
    if (nodelay >= 0) {
        k->nodelay = (uint32_t)nodelay;
        k->rx_minrto = nodelay ? 30 : 100;
    }
    if (interval >= 0) {
        if (interval > 5000) interval = 5000;
        if (interval < 10) interval = 10;
        k->interval = (uint32_t)interval;
    }
    if (resend >= 0) k->fastresend = resend;
    if (nc >= 0) k->nocwnd = nc;
    return 0;
}

int ikcp_wndsize(ikcpcb *k, int sndwnd, int rcvwnd) {
    if (!k) return 0;
    if (sndwnd > 0) k->snd_wnd = (uint32_t)sndwnd;
    if (rcvwnd > 0) k->rcv_wnd = (uint32_t)rcvwnd;
    return 0;
}

void ikcp_set_recv_hook(ikcpcb *k, ikcp_recv_hook_fn hook) { k->recv_hook = hook; }

int ikcp_send_mbuf(ikcpcb *k, kova_p2p_mbuf *b, int len) {
    // The buffer always belongs to KCP after this call, also on failure.
    if (k->stream || len < 0 || (uint32_t)len > b->len || (uint32_t)len > k->mss) {
        kova_p2p_mbuf_free(b);
        return -1;
    }
    uint8_t *rec = kova_p2p_mbuf_prepend(b, IKCP_MBUF_HEADROOM);
    if (!rec) {
        kova_p2p_mbuf_free(b);
        return -1;
    }
    auto *s = reinterpret_cast<IKCPSEG *>(rec);
    memset(s, 0, sizeof *s);
    kova_p2p_link_init(&s->node);
    s->len = (uint32_t)len;
    s->flags = IKCP_SEG_MBUF | IKCP_SEG_HDRROOM;
    s->mbuf = b;
    Lock l(&k->snd_lock);
    kova_p2p_link_add_tail(&k->snd_queue, &s->node);
    k->nsnd_que++;
    return 0;
}

int ikcp_send(ikcpcb *k, const char *data, int len) {
    KOVA_P2P_ASSERT(KCP_SRC, k->mss > 0);
    if (len < 0) return -1;
    int count = (len <= (int)k->mss) ? 1 : (int)((len + k->mss - 1) / k->mss);
    if (count >= 200) return -2;
    if (count == 0) count = 1;
    for (int i = 0; i < count; ++i) {
        int size = len > (int)k->mss ? (int)k->mss : len;
        auto *s = static_cast<IKCPSEG *>(ikcp_zmalloc(sizeof(IKCPSEG) + (size_t)size));
        if (!s) return -2;
        kova_p2p_link_init(&s->node);
        if (data && size > 0) memcpy(seg_data(s), data, (size_t)size);
        s->len = (uint32_t)size;
        s->frg = k->stream ? 0 : (uint32_t)(count - i - 1);
        {
            Lock l(&k->snd_lock);
            kova_p2p_link_add_tail(&k->snd_queue, &s->node);
            k->nsnd_que++;
        }
        if (data) data += size;
        len -= size;
    }
    return 0;
}

int ikcp_input(ikcpcb *k, const char *data, long size, uint32_t current) {
    k->current = current;
    InputRound r;
    r.prev_una = k->snd_una;
    r.prev_nsnd_buf = k->nsnd_buf;
    if (!data || size < IKCP_OVERHEAD) return -1;
    ikcp_log(k, IKCP_LOG_CLOCK, "kcpinput conv %d current update %d", (int)k->conv, (int)current);
    ikcp_log(k, IKCP_LOG_INPUT, "[RI] %d bytes", (int)size);
    const auto *p = reinterpret_cast<const uint8_t *>(data);
    size_t left = (size_t)size;
    kcp_segment h;
    const uint8_t *payload = nullptr;
    int step;
    while ((step = kcp_datagram_next(&p, &left, k->conv, &h, &payload)) == 1) {
        input_segment(k, h, payload, &r);
        k->ts_heard = current;
    }
    // A refused header ends the datagram; what came before it stands.
    if (step < 0) return step;
    if (k->snd_una != r.prev_una || k->nsnd_buf < r.prev_nsnd_buf) k->ts_answered = current;
    update_rtt(k, r);
    count_fast_acks(k, r);
    grow_cwnd(k, r.prev_nsnd_buf);
    return r.result;
}

void ikcp_flush(ikcpcb *k) {
    if (!k->updated) return;
    flush_due_acks(k);
    uint32_t wnd = wnd_unused(k);
    schedule_window_probe(k);
    schedule_keepalive(k);
    char *ptr = write_probes(k, wnd);
    uint32_t cwnd = send_window(k);
    fill_send_buffer(k, cwnd, wnd);
    output_pending(k, ptr);
    uint32_t resent = k->fastresend > 0 ? (uint32_t)k->fastresend : 0xFFFFFFFFu;
    SendRound r = send_due_segments(k, resent);
    adjust_cwnd(k, r, cwnd, resent);
}

void ikcp_update(ikcpcb *k, uint32_t current) {
    k->current = current;
    if (!k->updated) {
        k->updated = 1;
        k->ts_flush = current;
        k->ts_heard = k->ts_keepalive = k->ts_answered = current;
    }
    int32_t slap = itimediff(current, k->ts_flush);
    if (slap >= 10000 || slap < -10000) {
        k->ts_flush = current;
        slap = 0;
    }
    if (slap >= 0) {
        k->ts_flush += k->interval;
        if (itimediff(current, k->ts_flush) >= 0) k->ts_flush = current + k->interval;
        ikcp_flush(k);
    }
}

namespace {

/* When a segment in flight next leaves: at the next flush while it has not
 * left yet or has earned a fast resend, else at its resend time. */
uint32_t segment_due_at(const ikcpcb *k, const IKCPSEG *s) {
    if (s->xmit == 0) return k->ts_flush;
    if (k->fastresend > 0 && s->fastack >= (uint32_t)k->fastresend) return k->ts_flush;
    return s->resendts;
}

void take_earlier(uint32_t *due, bool *any, uint32_t t) {
    if (!*any || itimediff(t, *due) < 0) *due = t;
    *any = true;
}

}  // namespace

uint32_t ikcp_due_in(ikcpcb *k, uint32_t current) {
    if (!k->updated) return 0;
    uint32_t due = 0;
    bool any = false;
    if (k->nsnd_que > 0 || k->probe != 0) take_earlier(&due, &any, k->ts_flush);
    for (kova_p2p_link *p = k->snd_buf.next; p != &k->snd_buf; p = p->next)
        take_earlier(&due, &any, segment_due_at(k, seg_of(p)));
    if (k->ackcount > 0) take_earlier(&due, &any, k->ack_first_time + 101);
    if (k->una_ack_pending) take_earlier(&due, &any, k->una_ack_time + 101);
    if (k->keepalive && kova_p2p_link_empty(&k->snd_buf)) {
        uint32_t from = itimediff(k->ts_heard, k->ts_keepalive) > 0 ? k->ts_heard : k->ts_keepalive;
        take_earlier(&due, &any, from + k->keepalive);
    }
    if (!any) return IKCP_DUE_NONE;
    // An update flushes only once its flush clock is reached.
    if (itimediff(k->ts_flush, due) > 0) due = k->ts_flush;
    int32_t in = itimediff(due, current);
    return in > 0 ? (uint32_t)in : 0;
}

int ikcp_recv_mbufwithdata(ikcpcb *k, char *buf, uint32_t len) {
    KOVA_P2P_ASSERT(KCP_SRC, k);
    IKCPSEG *s = nullptr;
    uint32_t n = 0;
    {
        Lock l(&k->rcv_lock);
        // Pieces that carried no data are passed over.
        while (!kova_p2p_link_empty(&k->rcv_queue)) {
            s = seg_of(k->rcv_queue.next);
            if (s->len) break;
            kova_p2p_link_del(&s->node);
            k->nrcv_que--;
            ikcp_segment_delete(s);
            s = nullptr;
        }
        if (!s) return 0;
        if (len < s->len) {
            memcpy(buf, seg_payload(s) + s->offset, len);
            s->offset += len;
            s->len -= len;
            k->wait_rcv_bytes -= len;
            ikcp_log(k, IKCP_LOG_RECV, "recv sn=%lu", (unsigned long)s->sn);
            ikcp_log(k, IKCP_LOG_OUTPUT, "kcp recv kcp wait_rcv_bytes %d\n", (int)k->wait_rcv_bytes.load());
            return (int)len;
        }
        if (k->nrcv_que >= k->rcv_wnd) k->probe |= IKCP_ASK_TELL;
        k->wait_rcv_bytes -= s->len;
        kova_p2p_link_del(&s->node);
        k->nrcv_que--;
        n = s->len;
        ikcp_log(k, IKCP_LOG_RECV, "recv sn=%lu", (unsigned long)s->sn);
        ikcp_log(k, IKCP_LOG_OUTPUT, "kcp recv kcp wait_rcv_bytes %d\n", (int)k->wait_rcv_bytes.load());
    }
    memcpy(buf, seg_payload(s) + s->offset, n);
    ikcp_segment_delete(s);
    return (int)n;
}

kova_p2p_mbuf *ikcp_recv_mbuf(ikcpcb *k) {
    KOVA_P2P_ASSERT(KCP_SRC, k);
    Lock l(&k->rcv_lock);
    if (kova_p2p_link_empty(&k->rcv_queue)) return nullptr;
    IKCPSEG *s = seg_of(k->rcv_queue.next);
    kova_p2p_link_del(&s->node);
    k->nrcv_que--;
    k->wait_rcv_bytes -= s->len;
    ikcp_log(k, IKCP_LOG_RECV, "recv sn=%lu", (unsigned long)s->sn);
    ikcp_log(k, IKCP_LOG_OUTPUT, "kcp recv kcp2 wait_rcv_bytes %d\n", (int)k->wait_rcv_bytes.load());
    kova_p2p_mbuf *b = s->mbuf;
    uint32_t off = s->offset, len = s->len;
    kova_p2p_mbuf_consume(b, (uint32_t)sizeof(IKCPSEG) + off);
    b->len = len;
    return b;
}

int ikcp_peeksize(const ikcpcb *k) {
    KOVA_P2P_ASSERT(KCP_SRC, k);
    auto *kk = const_cast<ikcpcb *>(k);
    Lock l(&kk->rcv_lock);
    if (kova_p2p_link_empty(&kk->rcv_queue)) return -1;
    IKCPSEG *s = seg_of(kk->rcv_queue.next);
    if (s->frg == 0) return (int)s->len;
    if (kk->nrcv_que < s->frg + 1) return -1;
    int length = 0;
    for (kova_p2p_link *p = kk->rcv_queue.next; p != &kk->rcv_queue; p = p->next) {
        IKCPSEG *x = seg_of(p);
        length += (int)x->len;
        if (x->frg == 0) break;
    }
    return length;
}

int ikcp_recv(ikcpcb *k, char *buf, int len) {
    KOVA_P2P_ASSERT(KCP_SRC, k);
    bool peek = len < 0;
    if (peek) len = -len;
    int peeksize = ikcp_peeksize(k);
    if (kova_p2p_link_empty(&k->rcv_queue)) return -1;
    if (peeksize < 0) return -2;
    if (peeksize > len) return -3;
    Lock l(&k->rcv_lock);
    bool recover = k->nrcv_que >= k->rcv_wnd;
    int n = 0;
    for (kova_p2p_link *p = k->rcv_queue.next; p != &k->rcv_queue;) {
        IKCPSEG *s = seg_of(p);
        p = p->next;
        memcpy(buf + n, seg_payload(s) + s->offset, s->len);
        n += (int)s->len;
        uint32_t frg = s->frg;
        if (!peek) {
            k->wait_rcv_bytes -= s->len;
            kova_p2p_link_del(&s->node);
            k->nrcv_que--;
            ikcp_segment_delete(s);
        }
        if (frg == 0) break;
    }
    if (recover && k->nrcv_que < k->rcv_wnd) k->probe |= IKCP_ASK_TELL;
    return n;
}

int ikcp_link_dead(const ikcpcb *k) { return k->state < 0 ? 1 : 0; }

void ikcp_keepalive(ikcpcb *k, uint32_t interval_ms) { k->keepalive = interval_ms; }

uint32_t ikcp_waitsnd(const ikcpcb *k) { return k->nsnd_buf.load() + k->nsnd_que.load(); }
int ikcp_wait_snd_bytes(const ikcpcb *k) { return (int)k->wait_snd_bytes.load(); }
int ikcp_wait_rcv_bytes(const ikcpcb *k) { return (int)k->wait_rcv_bytes.load(); }
kcp_segment ikcp_decode_segment(const void *ptr) { return kcp_segment_decode(static_cast<const uint8_t *>(ptr)); }
uint32_t ikcp_getconv(const void *p) { return kcp_segment_conv(static_cast<const uint8_t *>(p)); }
uint32_t ikcp_getcmd(const void *p) { return kcp_segment_cmd(static_cast<const uint8_t *>(p)); }
uint32_t ikcp_getsn(const void *p) { return kcp_segment_sn(static_cast<const uint8_t *>(p)); }
