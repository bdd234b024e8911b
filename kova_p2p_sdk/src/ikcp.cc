/*
 * Turns messages into numbered segments and gets them across a datagram transport in order, with
 * acknowledgements, resends, flow and congestion windows. A sender fills snd_queue; ikcp_flush,
 * driven by ikcp_update, numbers the segments, moves them to snd_buf and transmits, and they stay
 * there until ikcp_input sees them acknowledged. Received data is sorted in rcv_buf and passes to
 * rcv_queue once it is in sequence, where the recv calls take it. snd_queue and rcv_queue have a
 * lock each because other threads use them; snd_buf, rcv_buf, the ACK list and the shared output
 * buffer have none, so input and update must not run concurrently.
 */
#include "ikcp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "board/board.h"

#include "kova_p2p_lock.h"
#include "kova_p2p_log.h"
#include "kova_p2p_misc.h"

#define KCP_SRC "src/ikcp"

namespace {

/* Allocation goes through two hooks that a build may point elsewhere; unset,
 * they fall back to the system allocator. */
void *(*g_malloc_hook)(size_t) = nullptr;
// Set both hooks or neither, and before the first allocation: memory taken from one allocator
// would otherwise be handed back to the other.
void (*g_free_hook)(void *) = nullptr;

void *ikcp_malloc(size_t size) { return g_malloc_hook ? g_malloc_hook(size) : malloc(size); }
void ikcp_free(void *p) {
    if (g_free_hook) g_free_hook(p);
    else free(p);
}
// Callers depend on the zeroing: a new segment starts with offset, flags, xmit and frg at 0, and a
// new conversation with empty counters.
void *ikcp_zmalloc(size_t size) {
    void *p = ikcp_malloc(size);
    if (p) memset(p, 0, size);
    return p;
}

using kova_p2p::Lock;

/* ---- trace files of the debugging conversation ---- */

/* Only this conversation id traces; no channel uses it. */
constexpr uint32_t kTraceConv = 0xFFFFFFFFu;

// The values index g_trace, so the order here must match the order of the table's rows.
// TRACE_KINDS is the row count and not an event.
enum TraceKind { TRACE_INVXMIT, TRACE_PKT_RECV, TRACE_PKT_SEND, TRACE_ACK_RECV, TRACE_ACK_SEND, TRACE_KINDS };

struct TraceFile {
    const char *event;
    const char *header;
    FILE *fp;
    bool tried;
};

// Held from the lazy open through the flush, so that two threads neither open an event's file
// twice nor mix their lines.
pthread_mutex_t g_trace_mutex = PTHREAD_MUTEX_INITIALIZER;
TraceFile g_trace[TRACE_KINDS] = {
    {"ikcp_invxmit", "no,late,advance", nullptr, false},
    {"ikcp_pkt_recv", "time,no,times", nullptr, false},
    {"ikcp_pkt_send", "time,no,num,fast", nullptr, false},
    {"ikcp_ack_recv", "time,no", nullptr, false},
    {"ikcp_ack_send", "time,no", nullptr, false},
};

/* Appends one line to the event's file; a timed line starts with the
 * real-time clock as seconds.nanoseconds. */
void trace_line(const ikcpcb *k, TraceKind kind, bool timed, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void trace_line(const ikcpcb *k, TraceKind kind, bool timed, const char *fmt, ...) {
    if (k->conv != kTraceConv) return;
    pthread_mutex_lock(&g_trace_mutex);
    TraceFile &f = g_trace[kind];
    if (!f.tried) {
        // One attempt per event kind: a file that cannot be opened leaves
        // its event untraced for the life of the process.
        f.tried = true;
        f.fp = ikcp_trace_open(f.event, f.header);
    }
    if (f.fp) {
        if (timed) {
            uint64_t ns = board_wall_ns();
            fprintf(f.fp, "%lu.%09lu, ", (unsigned long)(ns / 1000000000ull), (unsigned long)(ns % 1000000000ull));
        }
        va_list ap;
        va_start(ap, fmt);
        vfprintf(f.fp, fmt, ap);
        va_end(ap);
        fflush(f.fp);
    }
    pthread_mutex_unlock(&g_trace_mutex);
}

// The payload area begins directly behind the segment record, in the same allocation. On the send
// path of message buffers the first IKCP_OVERHEAD bytes there are kept for the wire header, which
// seg_payload steps over.
uint8_t *seg_data(IKCPSEG *s) { return reinterpret_cast<uint8_t *>(s + 1); }
/* Where the payload starts: after the wire header room on the send path. */
uint8_t *seg_payload(IKCPSEG *s) { return seg_data(s) + ((s->flags & IKCP_SEG_HDRROOM) ? IKCP_OVERHEAD : 0); }
IKCPSEG *seg_of(kova_p2p_link *n) { return KOVA_P2P_CONTAINER(n, IKCPSEG, node); }

char *encode8(char *p, uint8_t v) {
    *p = (char)v;
    return p + 1;
}
// Integers go on the wire low byte first whatever the host's byte order: 0x1234 becomes 34 12, and
// encode32 turns 0x12345678 into 78 56 34 12. The decoders below go through unsigned bytes, since
// a plain char of 0x80 or more could sign-extend and spoil the higher bits.
char *encode16(char *p, uint16_t v) {
    p[0] = (char)(v & 0xFF);
    p[1] = (char)(v >> 8);
    return p + 2;
}
char *encode32(char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (char)((v >> (8 * i)) & 0xFF);
    return p + 4;
}
uint32_t decode32(const char *p) {
    const auto *u = reinterpret_cast<const uint8_t *>(p);
    return (uint32_t)u[0] | ((uint32_t)u[1] << 8) | ((uint32_t)u[2] << 16) | ((uint32_t)u[3] << 24);
}
uint16_t decode16(const char *p) {
    const auto *u = reinterpret_cast<const uint8_t *>(p);
    return (uint16_t)(u[0] | (u[1] << 8));
}

// Writes the 24-byte header: conv at 0, cmd at 4, frg at 5, wnd at 6, ts at 8, sn at 12, una at
// 16, len at 20. The order must stay in step with ikcp_decode_segment and the single-field
// readers. Returns the position behind the header, where a payload or the next segment goes.
char *encode_seg(char *p, const IKCPSEG *s) {
    p = encode32(p, s->conv);
    p = encode8(p, (uint8_t)s->cmd);
    p = encode8(p, (uint8_t)s->frg);
    p = encode16(p, (uint16_t)s->wnd);
    p = encode32(p, s->ts);
    p = encode32(p, s->sn);
    p = encode32(p, s->una);
    p = encode32(p, s->len);
    return p;
}

// A segment flagged IKCP_SEG_MBUF lives inside its own message buffer, so freeing that buffer
// frees the record too and s must not be touched afterwards. The others are plain allocations of
// record and payload together.
void ikcp_segment_delete(IKCPSEG *s) {
    if (s->flags & IKCP_SEG_MBUF) kova_p2p_mbuf_free(s->mbuf);
    else ikcp_free(s);
}

// The window to advertise: room left in the receive queue, 0 when it is full or overfull. The
// counter is atomic, so the send side reads it without rcv_lock while a reader takes segments out.
// Segments waiting in rcv_buf for a gap to close are not counted.
uint32_t wnd_unused(const ikcpcb *k) {
    uint32_t q = k->nrcv_que.load(std::memory_order_relaxed);
    return q < k->rcv_wnd ? k->rcv_wnd - q : 0;
}

// Single exit for datagrams. The output callback has to be set before the first update or input,
// because even input may transmit, through its early resends. An empty buffer is accepted and
// sends nothing.
int ikcp_output(ikcpcb *k, const void *data, int size) {
    KOVA_P2P_ASSERT(KCP_SRC, k);
    KOVA_P2P_ASSERT(KCP_SRC, k->output);
    if (size == 0) return 0;
    k->out_datagrams++;
    ikcp_log(k, 1, "[RO] %ld bytes", (long)size);
    return k->output(static_cast<const char *>(data), size, k, k->user);
}

// Recomputes the oldest unacknowledged number after removals. snd_buf is kept in sequence order,
// so its head is the oldest; with nothing in flight una catches up with snd_nxt.
void shrink_buf(ikcpcb *k) {
    if (!kova_p2p_link_empty(&k->snd_buf)) k->snd_una = seg_of(k->snd_buf.next)->sn;
    else k->snd_una = k->snd_nxt;
}

// The length is subtracted before the delete, as s is gone afterwards. Callers walking snd_buf
// must have saved the next link, and must call shrink_buf once they are done.
void remove_snd_seg(ikcpcb *k, IKCPSEG *s) {
    kova_p2p_link_del(&s->node);
    k->wait_snd_bytes -= s->len;
    k->nsnd_buf--;
    ikcp_segment_delete(s);
}

/* One message-buffer segment as one datagram, header written in place. */
void ikcp_pkt_send(ikcpcb *k, IKCPSEG *s, int fast) {
    // Traced before xmit is raised: a first transmission shows 0 and 0, a resend shows 1 in one of
    // the two columns, depending on fast.
    trace_line(k, TRACE_PKT_SEND, true, "%d, %d, %d\n", (int)s->sn,
               (s->xmit > 0 && !fast) ? 1 : 0, (s->xmit > 0 && fast) ? 1 : 0);
    // ts, wnd and una are refreshed at each transmission, so a resend carries the newest
    // acknowledgement and its ts gives the time of the latest sending for the RTT measurement.
    s->ts = k->current;
    s->wnd = wnd_unused(k);
    s->una = k->rcv_nxt;
    encode_seg(reinterpret_cast<char *>(seg_data(s)), s);
    s->xmit++;
    k->out_segments++;
    ikcp_log(k, 256, "[RO] sn=%lu una=%lu ts=%lu wnd=%lu xmit=%lu", (unsigned long)s->sn,
             (unsigned long)s->una, (unsigned long)s->ts, (unsigned long)s->wnd, (unsigned long)s->xmit);
    ikcp_output(k, seg_data(s), (int)(s->len + IKCP_OVERHEAD));
}

/* A copied segment goes through the shared output buffer. */
char *copy_send(ikcpcb *k, IKCPSEG *s, char *ptr, int *count) {
    s->una = k->rcv_nxt;
    s->ts = k->current;
    s->wnd = wnd_unused(k);
    s->xmit++;
    // Several small segments share a datagram up to mtu. When the next one would not fit, the
    // gathered bytes go out first and filling starts over. The last partly filled datagram is left
    // to the caller, which sends whatever lies between k->buffer and the returned pointer.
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
    // With the default dead_link of 20, the twentieth transmission of one segment marks the
    // conversation as broken.
    if (s->xmit >= k->dead_link) k->state = -1;
    return ptr;
}

// Message-buffer segments go out at once as datagrams of their own and leave the shared buffer
// untouched; copied ones are gathered at *ptr. count rises by one per datagram that actually left,
// so copied segments still waiting in the buffer are not in it.
void send_segment(ikcpcb *k, IKCPSEG *s, char **ptr, int *count, int fast) {
    if (s->flags & IKCP_SEG_HDRROOM) {
        ikcp_pkt_send(k, s, fast);
        (*count)++;
    } else {
        *ptr = copy_send(k, s, *ptr, count);
    }
}

// Notes that a received segment needs an acknowledgement; the sending waits for ikcp_flush.
// Numbers below rcv_nxt need no ACK of their own, since una covers them, so the first one only
// sets a pending mark. Later ones, and those beyond a gap, go into the list. ikcp_parse_data calls
// this after advancing rcv_nxt, so an in-order segment takes the short way.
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
    // An entry is a pair of sn and ts. Capacity goes up in powers of two from 8: the ninth entry
    // moves the list to 16. The old list is released only after the copy, so a failed allocation
    // loses just the new entry.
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
    // The time of the first entry starts the delay after which ikcp_flush sends the whole list.
    if (k->ackcount == 0) k->ack_first_time = k->current;
    k->acklist[k->ackcount * 2] = sn;
    k->acklist[k->ackcount * 2 + 1] = ts;
    k->ackcount++;
}

// Starts a payload-free segment with the current window and una; callers fill in sn and ts, which
// stay 0 for window messages.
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
    // sn is always una - 1 in this kind of ACK. ikcp_input recognises it by una == sn + 1 and then
    // does not take an RTT from the echoed ts, which may stem from an older segment than the one
    // named here.
    s.sn = k->rcv_nxt - 1;
    s.ts = ts;
    trace_line(k, TRACE_ACK_SEND, true, "%d\n", (int)k->rcv_nxt);
    ikcp_log(k, 512, "[RO] [ACK] sn=%lu, una=%lu, wnd=%lu", (unsigned long)s.sn, (unsigned long)s.una,
             (unsigned long)s.wnd);
    char *p = encode_seg(k->buffer, &s);
    ikcp_output(k, k->buffer, (int)(p - k->buffer));
    k->una_ack_pending = 0;
}

// Sends an individual ACK for each listed segment that still lies at or beyond a gap. Entries that
// rcv_nxt has passed since they were listed are left out, because the una in any ACK covers them.
// Example: with 7, 8 and 5 listed and rcv_nxt now 7, only 7 and 8 are written, both with una 7.
void ikcp_flush_acks(ikcpcb *k) {
    char *ptr = k->buffer;
    bool appended = false;
    bool skipped = false;
    uint32_t last_ts = 0;
    IKCPSEG s = make_ctl(k, IKCP_CMD_ACK);
    for (uint32_t i = 0; i < k->ackcount; ++i) {
        uint32_t sn = k->acklist[i * 2], ts = k->acklist[i * 2 + 1];
        // At the default mtu of 1400, 58 headers of 24 bytes (1392 bytes) fill a datagram; the
        // 59th starts a new one.
        if ((int)(ptr - k->buffer) + IKCP_OVERHEAD > (int)k->mtu) {
            ikcp_output(k, k->buffer, (int)(ptr - k->buffer));
            ptr = k->buffer;
        }
        if (itimediff(sn, k->rcv_nxt) >= 0) {
            s.sn = sn;
            s.ts = ts;
            // Negative numbers in the trace are individual ACKs, positive ones the cumulative una.
            trace_line(k, TRACE_ACK_SEND, true, "%d\n", -(int)sn);
            ikcp_log(k, 512, "[RO] [ACK] sn=%lu, una=%lu, wnd=%lu", (unsigned long)sn, (unsigned long)s.una,
                     (unsigned long)s.wnd);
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
        // The ACKs just sent carried una, so the separate una ACK has become superfluous.
        k->una_ack_pending = 0;
    } else if (skipped) {
        // Every entry was already covered by rcv_nxt (an in-order stream):
        // the sender still has to learn the new una, so one una ACK goes out.
        ikcp_send_una_ack(k, last_ts);
    }
}

// Feeds one RTT sample into the smoothed RTT and its variation and derives the resend timeout,
// held between rx_minrto and 60000 ms. Example with interval 100: a first sample of 50 gives srtt
// 50, variation 100, rto 150. A second of 90 has delta 40, so the variation grows by 40 - 25 = 15
// to 115, srtt becomes (350 + 90) / 8 = 55 and rto 170.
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
            // A sample below the average widens the variation by only an eighth of the excess: a
            // path that gets faster is no reason for a longer timeout.
            if (m > 0) m >>= 3;
        }
        k->rx_rttval += m;
        k->rx_srtt = (7 * k->rx_srtt + rtt) / 8;
        if (k->rx_srtt < 1) k->rx_srtt = 1;
    }
    // The margin over srtt is at least one flush interval, because resends only happen at flushes
    // and ACKs are not seen at a finer pace.
    uint32_t var = (uint32_t)k->rx_rttval > k->interval ? (uint32_t)k->rx_rttval : k->interval;
    int64_t rto = (int64_t)k->rx_srtt + var;
    if (rto < k->rx_minrto) rto = k->rx_minrto;
    if (rto > 60000) rto = 60000;
    k->rx_rto = (int32_t)rto;
    ikcp_log(k, 16384, "update ack kcp conv %d srtt %d rto %d ", (int)k->conv, k->rx_srtt, k->rx_rto);
}

// Takes ownership of seg: it is either linked into rcv_buf or, as a duplicate, deleted. Returns 1
// when data became readable or the receive queue was empty beforehand, otherwise 0.
int ikcp_parse_data(ikcpcb *k, IKCPSEG *seg, const uint8_t *payload, uint32_t len) {
    uint32_t sn = seg->sn, ts = seg->ts;
    kova_p2p_link *p;
    // Searched from the tail, as most arrivals are the newest. p stops at the last segment with a
    // smaller number, or at the list head, and the new one goes right behind it. A number already
    // present is acknowledged again, since the peer evidently sent it twice.
    for (p = k->rcv_buf.prev; p != &k->rcv_buf; p = p->prev) {
        IKCPSEG *s = seg_of(p);
        if (s->sn == sn) {
            ikcp_log(k, 4096, "[RI] [REPEAT] sn=%lu nxt=%lu", (unsigned long)sn, (unsigned long)k->rcv_nxt);
            trace_line(k, TRACE_INVXMIT, false, "%d, %d, %d\n", (int)sn, 0, 1);
            ikcp_ack_push(k, sn, ts);
            ikcp_segment_delete(seg);
            return 0;
        }
        if (itimediff(sn, s->sn) > 0) break;
    }
    ikcp_log(k, 16, "[RI] [DATA] a new pkt sn=%lu", (unsigned long)sn);
    trace_line(k, TRACE_PKT_RECV, true, "%d, %d\n", (int)sn, (int)seg->xmit);
    kova_p2p_link_add_after(p, &seg->node);
    seg->offset = 0;
    if (k->recv_hook) {
        // The hook writes its result straight into the segment and runs before rcv_lock is taken.
        // The room there is len bytes, so its output must not exceed its input. The buffer is then
        // trimmed to the length it returned.
        int r = k->recv_hook(k->user, (int)len, payload, seg_data(seg));
        // Anything but a length within the payload means the piece carries no
        // data: it is still delivered in order, as an empty message.
        uint32_t nl = (r >= 0 && (uint32_t)r <= len) ? (uint32_t)r : 0;
        kova_p2p_mbuf_trim(seg->mbuf, len - nl);
        seg->len = nl;
    } else {
        if (len) memcpy(seg_data(seg), payload, len);
    }
    k->nrcv_buf++;
    // Once in the receive queue the segment may be read and freed by the
    // reader's thread: its length is taken here for the trace line.
    const uint32_t seg_len = seg->len;
    bool moved = false, was_empty;
    {
        Lock l(&k->rcv_lock);
        was_empty = kova_p2p_link_empty(&k->rcv_queue);
        // Moves the unbroken run from rcv_nxt on. With rcv_nxt 5 and 6, 7, 9 waiting, the arrival
        // of 5 releases 5, 6 and 7; 9 stays until 8 comes. The lock is needed for rcv_queue, which
        // readers share.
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
    }
    ikcp_log(k, 2, "kcp parse data kcp wait_rcv_bytes %d seg->len %d sn=%lu rcvnxt=%lu\n",
             (int)k->wait_rcv_bytes.load(), (int)seg_len, (unsigned long)sn, (unsigned long)k->rcv_nxt);
    ikcp_ack_push(k, sn, ts);
    return (moved || was_empty) ? 1 : 0;
}

}  // namespace

FILE *ikcp_trace_open(const char *event, const char *header) {
    uint64_t ns = board_wall_ns();
    time_t secs = (time_t)(ns / 1000000000ull);
    struct tm tmv;
    char stamp[16] = "00-00-00";
    // The name holds only the time of day, for example ikcp_ack_send.13-05-09.txt. Append mode
    // keeps what an equally named file already contains, and the header line is written again. If
    // the local time cannot be had, the stamp stays 00-00-00.
    if (localtime_r(&secs, &tmv)) strftime(stamp, sizeof stamp, "%H-%M-%S", &tmv);
    char path[256];
    snprintf(path, sizeof path, "/mnt/sdcard/%s.%s.txt", event, stamp);
    FILE *fp = board_fopen(path, "a+");
    if (!fp) return nullptr;
    fprintf(fp, "%s\n", header);
    fflush(fp);
    return fp;
}

void ikcp_log(ikcpcb *kcp, uint32_t mask, const char *fmt, ...) {
    // Nothing is formatted unless a log function is set and the mask shares a bit with logmask,
    // which keeps the many calls on the data path cheap. Longer messages are cut at 1023
    // characters.
    if (!kcp || !(mask & kcp->logmask) || !kcp->writelog) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    kcp->writelog(buf, kcp, kcp->user);
}

// The two buffer queues are borrowed: ikcp_release does not free them, so they must outlive the
// conversation. Returns null when any allocation fails, after undoing the others. An output
// callback must still be set before use.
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
    // Placeholder only: the first ikcp_update sets ts_flush to its own clock.
    k->ts_flush = 100;
    k->dead_link = 20;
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

// Frees the segments of all four lists without taking the locks, and then destroys the locks. No
// other thread may still be sending, reading or updating on k.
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

int ikcp_setmtu(ikcpcb *k, int mtu) {
    if (mtu < 50) return -1;
    char *nb = static_cast<char *>(ikcp_malloc((size_t)(mtu + IKCP_OVERHEAD) * 3));
    // The new buffer is obtained before anything changes, so after -2 the conversation carries on
    // with its former mtu and buffer.
    if (!nb) return -2;
    k->mtu = (uint32_t)mtu;
    k->mss = k->mtu - IKCP_OVERHEAD;
    ikcp_free(k->buffer);
    k->buffer = nb;
    return 0;
}

// A negative argument leaves its setting as it was. A non-zero nodelay lowers the minimum timeout
// from 100 to 30 ms and drops the extra half timeout that ikcp_flush grants first transmissions.
// resend is the number of skips that triggers a resend, 0 turning that off; nc other than 0
// ignores the congestion window.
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

// The hook gets the wire payload and the place to store it, and returns the stored length. A
// negative or too large result turns the piece into an empty one that still takes its place in the
// sequence.
void ikcp_set_recv_hook(ikcpcb *k, ikcp_recv_hook_fn hook) { k->recv_hook = hook; }

// Queues the first len bytes of b without copying. There is no splitting here, so len must fit one
// segment and frg stays 0, making each buffer a message of its own.
int ikcp_send_mbuf(ikcpcb *k, kova_p2p_mbuf *b, int len) {
    // The buffer always belongs to KCP after this call, also on failure.
    if (k->stream || len < 0 || (uint32_t)len > b->len || (uint32_t)len > k->mss) {
        kova_p2p_mbuf_free(b);
        return -1;
    }
    // The headroom in front of the payload takes the segment record followed by the space for the
    // wire header, so a transmission is one contiguous block that needs no copy.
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

// Copies data into as many segments as it needs. Example with mss 1376: 3000 bytes give (3000 +
// 1375) / 1376 = 3 segments of 1376, 1376 and 248 bytes with frg 2, 1, 0. A message of 200 or more
// pieces is refused with -2, a length of 0 queues one empty segment, and null data queues zero
// bytes of the given length.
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
        // frg tells the reader how many pieces follow, and 0 ends a message. In stream mode there
        // are no message borders, so each piece stands alone.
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

// Processes one datagram, which may hold several segments, each with its acknowledgement fields.
// Returns -1 for a short datagram or a foreign conv, -2 for a length beyond the datagram, -3 for
// an unknown command. Segments before the bad one have taken effect by then, but the RTT and
// window steps after the loop are skipped.
int ikcp_input(ikcpcb *k, const char *data, long size, uint32_t current) {
    k->current = current;
    uint32_t prev_una = k->snd_una;
    uint32_t prev_nsnd_buf = k->nsnd_buf;
    int result = 0;
    // Three RTT candidates, each filled at most once per datagram: a from a cumulative
    // acknowledgement, b from an ACK naming a segment still in flight, c from the echoed ts.
    bool has_a = false, has_b = false, has_c = false, seen_ack = false;
    int32_t sa = 0, sb = 0, sc = 0;
    uint32_t maxack = 0;
    if (!data || size < IKCP_OVERHEAD) return -1;
    ikcp_log(k, 32768, "kcpinput conv %d current update %d", (int)k->conv, (int)current);
    ikcp_log(k, 2, "[RI] %d bytes", (int)size);
    while (size >= IKCP_OVERHEAD) {
        const kcp_segment h = ikcp_decode_segment(data);
        uint32_t conv = h.conv, cmd = h.cmd, frg = h.frg, wnd = h.wnd;
        uint32_t ts = h.ts, sn = h.sn, una = h.una, len = h.len;
        data += IKCP_OVERHEAD;
        size -= IKCP_OVERHEAD;
        if (conv != k->conv) return -1;
        if ((long)len > size) return -2;
        if (cmd < IKCP_CMD_PUSH || cmd > IKCP_CMD_WINS) return -3;
        ikcp_log(k, 2, "[RI] cmd=%lu sn=%lu una=%lu ts=%lu wnd=%lu", (unsigned long)cmd, (unsigned long)sn,
                 (unsigned long)una, (unsigned long)ts, (unsigned long)wnd);
        k->rmt_wnd = wnd;
        // Cumulative acknowledgement.
        bool first = true, all_once = true;
        int32_t rtt = 0;
        int removed = 0;
        while (!kova_p2p_link_empty(&k->snd_buf)) {
            IKCPSEG *s = seg_of(k->snd_buf.next);
            if (itimediff(s->sn, una) >= 0) break;
            if (first) rtt = itimediff(current, s->ts);
            first = false;
            // A segment sent more than once gives no sample, as its acknowledgement could belong
            // to any of the transmissions. One such segment spoils the whole removed run for the
            // estimate.
            if (s->xmit != 1) all_once = false;
            remove_snd_seg(k, s);
            removed++;
        }
        if (removed) ikcp_log(k, 2, "kcp parse una kcp wait_snd_bytes %d\n", (int)k->wait_snd_bytes.load());
        if (removed && all_once && !has_a) {
            has_a = true;
            sa = rtt;
        }
        shrink_buf(k);
        if (cmd == IKCP_CMD_ACK) {
            trace_line(k, TRACE_ACK_RECV, true, "%d\n", (int)una);
            if (una != sn + 1) trace_line(k, TRACE_ACK_RECV, true, "%d\n", -(int)sn);
            // Holds only for individual ACKs, whose sn is at or beyond una. A una ACK has una ==
            // sn + 1 and is passed over.
            if (!has_c && una != sn + 1) {
                has_c = true;
                sc = itimediff(current, ts);
            }
            // Numbers outside snd_una..snd_nxt - 1 are already acknowledged or were never sent,
            // and are ignored.
            if (itimediff(sn, k->snd_una) >= 0 && itimediff(sn, k->snd_nxt) < 0) {
                kova_p2p_link *p = k->snd_buf.next;
                while (p != &k->snd_buf) {
                    IKCPSEG *s = seg_of(p);
                    kova_p2p_link *next = p->next;
                    if (s->sn == sn) {
                        if (s->xmit == 1 && !has_b) {
                            has_b = true;
                            sb = itimediff(current, s->ts);
                        }
                        remove_snd_seg(k, s);
                        ikcp_log(k, 32, "kcp parse ack kcp wait_snd_bytes %d\n", (int)k->wait_snd_bytes.load());
                        break;
                    }
                    if (itimediff(sn, s->sn) < 0) break;
                    // An ACK for a later segment resends an earlier one at
                    // once while its transmit count is 1, 5, 9, ...
                    if (s->xmit % 4 == 1) {
                        char *ptr = k->buffer;
                        int cnt = 0;
                        send_segment(k, s, &ptr, &cnt, 1);
                        if (ptr > k->buffer) ikcp_output(k, k->buffer, (int)(ptr - k->buffer));
                        s->resendts = current + (uint32_t)k->rx_srtt;
                    }
                    p = next;
                }
                shrink_buf(k);
                if ((k->logmask & 32) != 0)
                    ikcp_log(k, 16, "input ack: sn=%lu rtt=%ld rto=%ld", (unsigned long)sn,
                             (long)itimediff(current, ts), (long)k->rx_rto);
                if (!seen_ack || itimediff(sn, maxack) > 0) maxack = sn;
                seen_ack = true;
            }
        } else if (cmd == IKCP_CMD_PUSH) {
            ikcp_log(k, 16, "input psh: sn=%lu ts=%lu nxt=%lu rcvwnd=%lu", (unsigned long)sn, (unsigned long)ts,
                     (unsigned long)k->rcv_nxt, (unsigned long)k->rcv_wnd);
            // With rcv_nxt 100 and rcv_wnd 200, numbers 100 to 299 are accepted. Those beyond are
            // dropped without an ACK, so the peer keeps them and tries again.
            if (itimediff(sn, k->rcv_nxt + k->rcv_wnd) >= 0) {
                ikcp_log(k, 4096, "[RI] [DROP] outof rcvwin sn=%lu rcvwnd=%lu rcvnxt=%lu", (unsigned long)sn,
                         (unsigned long)k->rcv_wnd, (unsigned long)k->rcv_nxt);
                trace_line(k, TRACE_INVXMIT, false, "%d, %d, %d\n", (int)sn, 0, 10);
            } else if (itimediff(sn, k->rcv_nxt) < 0) {
                ikcp_log(k, 4096, "[RI] [DROP] a late pkt sn=%lu rcvnxt=%lu", (unsigned long)sn,
                         (unsigned long)k->rcv_nxt);
                trace_line(k, TRACE_INVXMIT, false, "%d, %d, %d\n", (int)sn, 1, 0);
                // Acknowledged although dropped: the peer repeats the segment because it has not
                // yet seen the ACK, and would go on doing so.
                ikcp_ack_push(k, sn, ts);
            } else {
                kova_p2p_mbuf *b = nullptr;
                // Record and payload must fit one buffer of the receive queue. Without a buffer
                // the segment is dropped unacknowledged, and the peer's resend gives it another
                // chance.
                if (k->rcvq && sizeof(IKCPSEG) + len <= kova_p2p_mbuf_area_size(k->rcvq))
                    b = kova_p2p_mbuf_alloc(k->rcvq, (uint32_t)sizeof(IKCPSEG) + len, 0);
                if (!b) {
                    ikcp_log(k, 4096, "[RI] [DROP] there is no mem");
                } else {
                    auto *s = reinterpret_cast<IKCPSEG *>(b->data);
                    memset(s, 0, sizeof *s);
                    kova_p2p_link_init(&s->node);
                    s->conv = conv;
                    s->cmd = cmd;
                    s->frg = frg;
                    s->wnd = wnd;
                    s->ts = ts;
                    s->sn = sn;
                    s->una = una;
                    s->len = len;
                    s->flags = IKCP_SEG_MBUF;
                    s->mbuf = b;
                    result = ikcp_parse_data(k, s, reinterpret_cast<const uint8_t *>(data), len);
                }
            }
        } else if (cmd == IKCP_CMD_WASK) {
            ikcp_log(k, 64, "input probe");
            k->probe |= IKCP_ASK_TELL;
        } else {
            ikcp_log(k, 128, "input wins: %lu", (unsigned long)wnd);
        }
        // Skips the payload of any command, so the next header is found even behind a type that
        // uses none.
        data += len;
        size -= (long)len;
    }
    if (itimediff(prev_una, 10) > 0) {
        // Order of preference: the cumulative sample, then the named segment, then the echoed ts.
        // Negative times, as from a clock that stepped, are not used.
        int32_t r = has_a ? sa : has_b ? sb : has_c ? sc : -1;
        if ((has_a || has_b || has_c) && r >= 0) ikcp_update_ack(k, r);
    }
    if (seen_ack && itimediff(k->snd_una, maxack) <= 0 && itimediff(maxack, k->snd_nxt) < 0) {
        for (kova_p2p_link *p = k->snd_buf.next; p != &k->snd_buf; p = p->next) {
            IKCPSEG *s = seg_of(p);
            if (itimediff(s->sn, maxack) >= 0) break;
            // Counts one skip per datagram, whatever number of ACKs it held, for each segment
            // older than the newest acknowledged one. ikcp_flush resends at fastresend skips.
            s->fastack++;
        }
    }
    uint32_t now_buf = k->nsnd_buf;
    if (now_buf < prev_nsnd_buf) {
        uint32_t steps = prev_nsnd_buf - now_buf;
        // One growth step per segment that left snd_buf. Below ssthresh cwnd rises by one each
        // time; above it incr collects bytes. Example with mss 1376, cwnd 10 and incr 13760: the
        // steps give 14241, 14717 and 15189, and the third passes 11 x 1376 = 15136, so cwnd
        // becomes 11. The peer's window is the ceiling.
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
                break;
            }
        }
    }
    return result;
}

// One round of sending: overdue ACKs, window messages, newly admitted segments, resends, then the
// congestion reaction. Does nothing until ikcp_update has run once, as there is no valid clock
// before.
void ikcp_flush(ikcpcb *k) {
    if (!k->updated) return;
    uint32_t current = k->current;
    // ACKs wait a little over 100 ms, so that many can share a datagram and outgoing data can
    // carry the una instead.
    if (k->ackcount > 0 && (uint32_t)(current - k->ack_first_time) > 100) ikcp_flush_acks(k);
    if (k->una_ack_pending && (uint32_t)(current - k->una_ack_time) > 100) ikcp_send_una_ack(k, k->una_ack_ts);
    uint32_t wnd = wnd_unused(k);
    // A peer window of 0 stops new segments from leaving the queue, so the peer is asked for its
    // window at growing distances: after 500, 750, 1125, 1687 and then each 2000 ms. Any non-zero
    // window resets this.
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
    char *ptr = k->buffer;
    // Read and cleared in one atomic step: a reader thread may set IKCP_ASK_TELL at any time, and
    // a separate read and clear could lose it.
    uint32_t probe = k->probe.exchange(0);
    IKCPSEG ctl = make_ctl(k, IKCP_CMD_WASK);
    ctl.wnd = wnd;
    if (probe & IKCP_ASK_SEND) {
        ikcp_log(k, 1024, "time to probe remote rcvwnd");
        ptr = encode_seg(ptr, &ctl);
    }
    if (probe & IKCP_ASK_TELL) {
        ikcp_log(k, 1024, "reponse to wnd ask rcvwnd=%lu", (unsigned long)wnd);
        ctl.cmd = IKCP_CMD_WINS;
        ptr = encode_seg(ptr, &ctl);
    }
    uint32_t cwnd = k->snd_wnd < k->rmt_wnd ? k->snd_wnd : k->rmt_wnd;
    if (!k->nocwnd && k->cwnd < cwnd) cwnd = k->cwnd;
    {
        Lock l(&k->snd_lock);
        // Admits segments while the number in flight is below the smallest window. With snd_una 40
        // and a window of 32, the numbers 40 to 71 may be out. sn is assigned here and not on
        // queueing, so it follows the queue's order, and wait_snd_bytes counts a segment from this
        // point on.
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
            s->ts = current;
            s->sn = k->snd_nxt++;
            s->una = k->rcv_nxt;
            s->resendts = current;
            s->rto = (uint32_t)k->rx_rto;
            s->fastack = 0;
            s->xmit = 0;
            ikcp_log(k, 1, "kcp flush kcp wait_snd_bytes %d\n", (int)k->wait_snd_bytes.load());
        }
    }
    uint32_t resent = k->fastresend > 0 ? (uint32_t)k->fastresend : 0xFFFFFFFFu;
    // Half a timeout of extra patience for first transmissions unless nodelay is set: at an rto of
    // 200, the first resend comes after 300 ms.
    uint32_t rtomin = k->nodelay == 0 ? (uint32_t)(k->rx_rto >> 1) : 0;
    // Window messages leave before the data, so the loop below begins with an empty shared buffer.
    if (ptr > k->buffer) {
        ikcp_output(k, k->buffer, (int)(ptr - k->buffer));
        ptr = k->buffer;
    }
    int count = 0, change = 0, lost = 0;
    for (kova_p2p_link *p = k->snd_buf.next; p != &k->snd_buf; p = p->next) {
        IKCPSEG *s = seg_of(p);
        bool send = false;
        // Three reasons to send: never sent, skipped often enough by ACKs before its time is up,
        // or timed out. A timeout is rescheduled with the current rx_rto and does not grow from
        // one attempt to the next.
        if (s->xmit == 0) {
            s->rto = (uint32_t)k->rx_rto;
            s->resendts = current + s->rto + rtomin;
            send = true;
        } else if (itimediff(current, s->resendts) < 0) {
            if (s->fastack >= resent) {
                s->resendts = current + s->rto;
                s->fastack = 0;
                change++;
                send = true;
            }
        } else {
            k->xmit++;
            lost = 1;
            s->resendts = current + (uint32_t)k->rx_rto;
            send = true;
        }
        if (send) send_segment(k, s, &ptr, &count, 0);
        // Limits the burst: after the 31st datagram the rest waits for a later flush, and segments
        // not reached keep xmit 0 and count as new then.
        if (count > 30) break;
    }
    // Each data segment carried the current una, which makes the pending una ACK unnecessary.
    if (count > 0) k->una_ack_pending = 0;
    if (ptr > k->buffer) ikcp_output(k, k->buffer, (int)(ptr - k->buffer));
    // One reduction per window of data: recover holds the snd_nxt of the last one, and further
    // skips do not count until all of that is acknowledged. Example: 100 in flight and resent 2
    // give ssthresh 70 and cwnd 72.
    if (change > 0 && itimediff(k->snd_una, k->recover) >= 0) {
        k->recover = k->snd_nxt;
        uint32_t inflight = k->snd_nxt - k->snd_una;
        k->ssthresh = inflight * 7 / 10;
        if (k->ssthresh < 2) k->ssthresh = 2;
        k->cwnd = k->ssthresh + resent;
        k->incr = k->cwnd * k->mss;
    }
    // A timeout is taken as the stronger sign of congestion and overrides the step above: ssthresh
    // becomes half the window used in this round, at least 2, and cwnd starts again from 1.
    if (lost) {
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

// To be called regularly with a ms clock; it flushes when an interval has passed. The clock may
// wrap, as times are compared by signed difference.
void ikcp_update(ikcpcb *k, uint32_t current) {
    k->current = current;
    if (!k->updated) {
        k->updated = 1;
        k->ts_flush = current;
    }
    int32_t slap = itimediff(current, k->ts_flush);
    // After a clock jump of 10 seconds or more in either direction the schedule restarts now,
    // instead of stalling or catching up.
    if (slap >= 10000 || slap < -10000) {
        k->ts_flush = current;
        slap = 0;
    }
    if (slap >= 0) {
        k->ts_flush += k->interval;
        // A late call skips the missed rounds: with interval 100 and a flush due at 1000, a call
        // at 1030 plans 1100, and one at 1250 plans 1350.
        if (itimediff(current, k->ts_flush) >= 0) k->ts_flush = current + k->interval;
        ikcp_flush(k);
    }
}

// Reads as from a byte stream: at most one segment per call, without regard to frg. Returns 0 when
// there is nothing to read.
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
        // Too small a buffer takes the front and leaves the rest queued. Of 1000 bytes read with a
        // buffer of 600, the first call returns 600 and leaves offset 600 and len 400; the next
        // returns 400.
        if (len < s->len) {
            memcpy(buf, seg_payload(s) + s->offset, len);
            s->offset += len;
            s->len -= len;
            k->wait_rcv_bytes -= len;
            ikcp_log(k, 8, "recv sn=%lu", (unsigned long)s->sn);
            ikcp_log(k, 1, "kcp recv kcp wait_rcv_bytes %d\n", (int)k->wait_rcv_bytes.load());
            return (int)len;
        }
        // The queue was full and the advertised window 0, so the peer may have stopped; taking
        // this segment reopens the window and the next flush says so.
        if (k->nrcv_que >= k->rcv_wnd) k->probe |= IKCP_ASK_TELL;
        k->wait_rcv_bytes -= s->len;
        kova_p2p_link_del(&s->node);
        k->nrcv_que--;
        n = s->len;
        ikcp_log(k, 8, "recv sn=%lu", (unsigned long)s->sn);
        ikcp_log(k, 1, "kcp recv kcp wait_rcv_bytes %d\n", (int)k->wait_rcv_bytes.load());
    }
    // Once unlinked, the segment belongs to this thread alone, so copying and freeing need no lock
    // and do not hold up the input side.
    memcpy(buf, seg_payload(s) + s->offset, n);
    ikcp_segment_delete(s);
    return (int)n;
}

// Hands the oldest segment's buffer to the caller, who must free it. Works without a copy, because
// received segments are always built inside message buffers. Null means an empty queue; a buffer
// of length 0 is a piece that carried no data.
kova_p2p_mbuf *ikcp_recv_mbuf(ikcpcb *k) {
    KOVA_P2P_ASSERT(KCP_SRC, k);
    Lock l(&k->rcv_lock);
    if (kova_p2p_link_empty(&k->rcv_queue)) return nullptr;
    IKCPSEG *s = seg_of(k->rcv_queue.next);
    kova_p2p_link_del(&s->node);
    k->nrcv_que--;
    k->wait_rcv_bytes -= s->len;
    ikcp_log(k, 8, "recv sn=%lu", (unsigned long)s->sn);
    ikcp_log(k, 1, "kcp recv kcp2 wait_rcv_bytes %d\n", (int)k->wait_rcv_bytes.load());
    kova_p2p_mbuf *b = s->mbuf;
    uint32_t off = s->offset, len = s->len;
    // Cuts off the record and the bytes already read, so that the buffer's data starts at the
    // unread payload. The record lies in that cut part, hence offset and len are copied out first.
    kova_p2p_mbuf_consume(b, (uint32_t)sizeof(IKCPSEG) + off);
    b->len = len;
    return b;
}

// Size of the next whole message, or -1 if there is none or pieces are missing. The first piece's
// frg tells how many follow: with frg 2, three segments must be queued.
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

// Reads one whole message and joins its pieces. A negative len only looks: -500 copies up to 500
// bytes and leaves the message queued. Returns -1 for an empty queue, -2 for an incomplete
// message, -3 for too small a buffer. Only one thread may read, as the size is determined before
// the lock is taken for the copy.
int ikcp_recv(ikcpcb *k, char *buf, int len) {
    KOVA_P2P_ASSERT(KCP_SRC, k);
    bool peek = len < 0;
    if (peek) len = -len;
    // Must come before the lock below: ikcp_peeksize takes rcv_lock itself and the mutex is not
    // recursive.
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
    // Announces the window only when this read took the queue from full to not full; a mere look
    // changes nothing.
    if (recover && k->nrcv_que < k->rcv_wnd) k->probe |= IKCP_ASK_TELL;
    return n;
}

// Segments not yet acknowledged, sent or still queued. ikcp_wait_snd_bytes, in contrast, leaves
// out the queued ones, as their bytes are counted only once ikcp_flush admits them. The counters
// are atomic, so no lock is needed.
uint32_t ikcp_waitsnd(const ikcpcb *k) { return k->nsnd_buf.load() + k->nsnd_que.load(); }
int ikcp_wait_snd_bytes(const ikcpcb *k) { return (int)k->wait_snd_bytes.load(); }
int ikcp_wait_rcv_bytes(const ikcpcb *k) { return (int)k->wait_rcv_bytes.load(); }
// Reads a header at any alignment and checks nothing: the caller must have 24 readable bytes and
// must judge conv, cmd and len itself.
kcp_segment ikcp_decode_segment(const void *ptr) {
    const auto *p = static_cast<const char *>(ptr);
    kcp_segment h;
    h.conv = decode32(p);
    h.cmd = (uint8_t)p[4];
    h.frg = (uint8_t)p[5];
    h.wnd = decode16(p + 6);
    h.ts = decode32(p + 8);
    h.sn = decode32(p + 12);
    h.una = decode32(p + 16);
    h.len = decode32(p + 20);
    return h;
}
// These three look at a single field without decoding the rest; the caller must have at least 4, 5
// and 16 bytes.
uint32_t ikcp_getconv(const void *p) { return decode32(static_cast<const char *>(p)); }
uint32_t ikcp_getcmd(const void *p) { return (uint8_t) static_cast<const char *>(p)[4]; }
uint32_t ikcp_getsn(const void *p) { return decode32(static_cast<const char *>(p) + 12); }

/* ---- pacing sampler ---- */

static const uint32_t kGainCycle[8] = {320, 192, 256, 256, 256, 256, 256, 256};

kcp_pacing_t *ikcp_pacing_init(void) {
    auto *p = static_cast<kcp_pacing_t *>(ikcp_zmalloc(sizeof(kcp_pacing_t)));
    if (!p) return nullptr;
    // A random start keeps conversations begun together from raising their gain at the same
    // moment.
    p->cycle_index = kova_p2p_misc_rand_u32() % 8;
    // A defined gain until the sampler sets one.
    p->pacing_gain = 256;
    p->pacing_rate = 800;
    return p;
}

void ikcp_pacing_release(kcp_pacing_t *p) { ikcp_free(p); }

// Estimates how fast segments are acknowledged and derives pacing_rate from it. Bandwidth is
// segments per ms in 1/2^24 units: 128 segments in 512 ms give 4194304. The gain is in 1/256
// units, so 256 means 1 and 320 means 1.25; for that bandwidth the rates are 247 and 309.
void ikcp_pacing_sample(ikcpcb *k) {
    kcp_pacing_t *p = k->pacing;
    if (!p) return;
    uint32_t rto = (uint32_t)k->rx_rto;
    // The first call only sets the starting point, since a rate needs two.
    if (p->time_mark == 0) {
        p->time_mark = k->current;
        p->delivered_mark = k->snd_una;
        return;
    }
    int32_t delivered = itimediff(k->snd_una, p->delivered_mark);
    int32_t elapsed = itimediff(k->current, p->time_mark);
    if (delivered <= 0) {
        ikcp_log(k, 8192, "kcp pacing drop this sample for sampling not start current %d last_stamp %d ",
                 (int)k->current, (int)p->time_mark);
    } else if (elapsed > (int32_t)(16 * rto)) {
        int64_t bw = ((int64_t)delivered << 24) / elapsed;
        ikcp_log(k, 8192, "kcp pacing drop this sample and delivered = %d delta = %d bw = %d ", delivered,
                 elapsed, (int)bw);
        p->time_mark = k->current;
        p->delivered_mark = k->snd_una;
    } else if (elapsed > (int32_t)(4 * rto)) {
        int64_t bw64 = ((int64_t)delivered << 24) / elapsed;
        uint32_t bw = (uint32_t)bw64;
        ikcp_log(k, 8192, "kcp pacing cal delivered = %d delta = %d bw = %d", delivered, elapsed, (int)bw);
        p->sample_count++;
        uint32_t max = p->filter.s[0].v;
        uint32_t diff = bw > max ? bw - max : max - bw;
        if (diff * 256u > max * 32u && ((uint64_t)990 * diff) / (1ull << 24) >= 11) {
            minmax_running_max(&p->filter, 48 * rto, k->current, bw);
            p->time_mark = k->current;
            p->delivered_mark = k->snd_una;
        } else {
            // A sample close to the known maximum enters as the mean of the two. The marks stay,
            // so the next sample covers this stretch too, and the gain returns to neutral.
            minmax_running_max(&p->filter, 48 * rto, k->current, (max + bw) / 2);
            p->pacing_gain = 256;
        }
    }
    // Moves to the next gain every two timeouts. Of eight steps, one sends above the estimate to
    // look for more room, the next below it to drain what that piled up, and six at the estimate.
    if (itimediff(k->current, p->cycle_stamp) > (int32_t)(2 * rto)) {
        p->cycle_stamp = k->current;
        p->cycle_index = (p->cycle_index + 1) % 8;
        p->pacing_gain = kGainCycle[p->cycle_index];
    }
    // The initial rate of 800 holds until the fifth sample; from then on the result is never below
    // 100.
    if (p->sample_count > 4) {
        uint64_t max = p->filter.s[0].v;
        uint64_t rate = (990ull * ((p->pacing_gain * max) / 256)) >> 24;
        if (rate < 100) rate = 100;
        p->pacing_rate = (uint32_t)rate;
        if (p->pacing_gain == 256) ikcp_log(k, 8192, "set kcp %d rate=%d ", (int)k->conv, (int)p->pacing_rate);
    }
}

uint32_t minmax_subwin_update(minmax *m, uint32_t win, const minmax_sample *val) {
    uint32_t dt = val->t - m->s[0].t;
    if (dt > win) {
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = *val;
        if (val->t - m->s[0].t > win) {
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = *val;
        }
    } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
        m->s[2] = m->s[1] = *val;
    } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
        m->s[2] = *val;
    }
    return m->s[0].v;
}

// Maximum over the last win time units. Example with win 1000 and samples 50 at 0, 40 at 300, 30
// at 600 and 20 at 1100: the last finds 50 expired, so 40 moves up and is returned. A value equal
// to the best also replaces it, as it lasts longer. A zeroed filter is a valid start, since any
// first value resets it.
uint32_t minmax_running_max(minmax *m, uint32_t win, uint32_t t, uint32_t v) {
    minmax_sample val = {t, v};
    if (v >= m->s[0].v || t - m->s[2].t > win) {
        m->s[0] = m->s[1] = m->s[2] = val;
        return v;
    }
    if (v >= m->s[1].v) m->s[2] = m->s[1] = val;
    else if (v >= m->s[2].v) m->s[2] = val;
    return minmax_subwin_update(m, win, &val);
}

// The same with the comparisons reversed; the ageing step is shared, because it looks only at
// times.
uint32_t minmax_running_min(minmax *m, uint32_t win, uint32_t t, uint32_t v) {
    minmax_sample val = {t, v};
    if (v <= m->s[0].v || t - m->s[2].t > win) {
        m->s[0] = m->s[1] = m->s[2] = val;
        return v;
    }
    if (v <= m->s[1].v) m->s[2] = m->s[1] = val;
    else if (v <= m->s[2].v) m->s[2] = val;
    return minmax_subwin_update(m, win, &val);
}
