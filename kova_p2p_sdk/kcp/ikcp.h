/* KCP reliable channel: segments in message buffers (zero copy), batched
 * acknowledgements, and the pacing sampler with its windowed max/min filter.
 * ikcp.cc holds the retransmission and window logic, ikcp_codec.cc the
 * segment header codec, ikcp_trace.cc the trace text and files,
 * ikcp_pacing.cc the sampler.
 * Internal C++ header of the transport (its users are the channel layer and
 * the tests). */
#ifndef KOVA_IKCP_H
#define KOVA_IKCP_H

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdint.h>

#include <atomic>

#include "ikcp_codec.h"
#include "kova_p2p_pool.h"

#define IKCP_ASK_SEND 1
#define IKCP_ASK_TELL 2
/* The output callback may write this many bytes after the datagram it is
 * given (the channel layer appends its authentication trailer in place). */
#define IKCP_OUTPUT_TAIL 20

/* Classes of the trace text: a line goes to writelog when its class is set
 * in the block's logmask. */
enum : uint32_t {
    IKCP_LOG_OUTPUT = 1,       /* datagrams out; queued byte counts on send and read */
    IKCP_LOG_INPUT = 2,        /* datagrams and headers in; acknowledged and received bytes */
    IKCP_LOG_RECV = 8,         /* segments handed to the reader */
    IKCP_LOG_IN_DATA = 16,     /* data segments taken in */
    IKCP_LOG_IN_ACK = 32,      /* acknowledgements taken in */
    IKCP_LOG_IN_PROBE = 64,    /* window asks taken in */
    IKCP_LOG_IN_WINS = 128,    /* window tells taken in */
    IKCP_LOG_OUT_DATA = 256,   /* data segments sent */
    IKCP_LOG_OUT_ACK = 512,    /* acknowledgements sent */
    IKCP_LOG_OUT_PROBE = 1024, /* window asks and tells sent */
    IKCP_LOG_DROP = 4096,      /* segments refused or seen twice */
    IKCP_LOG_PACING = 8192,    /* pacing samples and rates */
    IKCP_LOG_RTT = 16384,      /* round-trip estimates */
    IKCP_LOG_CLOCK = 32768,    /* the clock each input runs at */
};

struct IKCPSEG {
    kova_p2p_link node;
    uint32_t conv, cmd, frg, wnd, ts, sn, una, len, resendts, rto, fastack, xmit;
    uint32_t flags; /* bit 0: lives in a message buffer; bit 1: wire header room before the payload */
    kova_p2p_mbuf *mbuf;
    uint32_t offset;
};
#define IKCP_SEG_MBUF 1u
#define IKCP_SEG_HDRROOM 2u

/* Headroom a message buffer needs in front of a message for ikcp_send_mbuf. */
#define IKCP_MBUF_HEADROOM ((uint32_t)(sizeof(IKCPSEG) + IKCP_OVERHEAD))

struct minmax_sample {
    uint32_t t;
    uint32_t v;
};
struct minmax {
    minmax_sample s[3];
};

struct kcp_pacing_t {
    minmax filter;
    uint32_t cycle_stamp;
    uint32_t cycle_index;
    uint32_t delivered_mark;
    uint32_t time_mark;
    uint32_t pacing_gain;
    uint32_t pacing_rate;
    uint32_t sample_count;
};

struct ikcpcb;
typedef int (*ikcp_output_fn)(const char *buf, int len, ikcpcb *kcp, void *user);
typedef void (*ikcp_writelog_fn)(const char *log, ikcpcb *kcp, void *user);
typedef int (*ikcp_recv_hook_fn)(void *user, int len, const uint8_t *in, uint8_t *out);

struct ikcpcb {
    uint32_t conv, mtu, mss;
    int32_t state;
    uint32_t snd_una, snd_nxt, rcv_nxt;
    uint32_t ssthresh;
    int32_t rx_rttval, rx_srtt, rx_rto, rx_minrto;
    uint32_t recover;
    uint32_t snd_wnd, rcv_wnd, rmt_wnd, cwnd;
    std::atomic<uint32_t> probe;
    uint32_t current, interval, ts_flush, xmit;
    uint32_t nrcv_buf;
    std::atomic<uint32_t> nsnd_buf, nrcv_que, nsnd_que;
    std::atomic<uint32_t> wait_snd_bytes, wait_rcv_bytes;
    uint32_t nodelay, updated;
    uint32_t ts_probe, probe_wait;
    uint32_t dead_link, incr;
    /* The link is dead (state -1) once a segment has gone out dead_link
     * times and the peer has answered nothing for dead_silence ms: since
     * ts_answered, the last time it acknowledged something, or the time we
     * began waiting for it. */
    uint32_t dead_silence, ts_answered;
    /* With keepalive (ms, 0 off): while nothing is in flight and the peer
     * has sent nothing for that long, a window ask goes out every keepalive
     * ms (any peer answers it); silence of dead_silence ms then marks the
     * link dead as well. ts_heard: the peer's last datagram. */
    uint32_t keepalive, ts_heard, ts_keepalive;
    uint32_t una_ack_time, una_ack_pending, una_ack_ts;
    pthread_mutex_t snd_lock;
    kova_p2p_link snd_queue;
    pthread_mutex_t rcv_lock;
    kova_p2p_link rcv_queue;
    kova_p2p_link snd_buf;
    kova_p2p_link rcv_buf;
    uint32_t *acklist;
    uint32_t ackcount;
    uint32_t ack_first_time;
    uint32_t ackblock;
    void *user;
    kova_p2p_mbuf_queue *sndq;
    kova_p2p_mbuf_queue *rcvq;
    char *buffer;
    int fastresend;
    int nocwnd, stream;
    uint32_t logmask;
    kcp_pacing_t *pacing;
    ikcp_output_fn output;
    ikcp_writelog_fn writelog;
    ikcp_recv_hook_fn recv_hook;
    /* counters for tests and statistics */
    uint64_t out_datagrams;
    uint64_t out_segments;
};

ikcpcb *ikcp_create(uint32_t conv, void *user, kova_p2p_mbuf_queue *sndq, kova_p2p_mbuf_queue *rcvq);
void ikcp_release(ikcpcb *kcp);
void ikcp_setoutput(ikcpcb *kcp, ikcp_output_fn output);
/* 0, or -1 below 50 bytes, -2 out of memory, -3 smaller than now while
 * segments are queued or in flight (nothing changed). */
int ikcp_setmtu(ikcpcb *kcp, int mtu);
int ikcp_nodelay(ikcpcb *kcp, int nodelay, int interval, int resend, int nc);
int ikcp_wndsize(ikcpcb *kcp, int sndwnd, int rcvwnd);
void ikcp_set_recv_hook(ikcpcb *kcp, ikcp_recv_hook_fn hook);
int ikcp_send_mbuf(ikcpcb *kcp, kova_p2p_mbuf *mbuf, int len);
int ikcp_send(ikcpcb *kcp, const char *data, int len);
int ikcp_input(ikcpcb *kcp, const char *data, long size, uint32_t current);
void ikcp_update(ikcpcb *kcp, uint32_t current);
/* Milliseconds from current until ikcp_update has work to do (0: now):
 * the flush clock while messages wait for the window or a window probe is
 * due, the resend time of the earliest segment in flight, the age at which
 * batched ACKs leave. IKCP_DUE_NONE when nothing waits: a later send or
 * input brings work again. Called on the thread that runs ikcp_update. */
#define IKCP_DUE_NONE 0xFFFFFFFFu
uint32_t ikcp_due_in(ikcpcb *kcp, uint32_t current);
void ikcp_flush(ikcpcb *kcp);
int ikcp_recv_mbufwithdata(ikcpcb *kcp, char *buf, uint32_t len);
kova_p2p_mbuf *ikcp_recv_mbuf(ikcpcb *kcp);
int ikcp_recv(ikcpcb *kcp, char *buf, int len);
int ikcp_peeksize(const ikcpcb *kcp);
uint32_t ikcp_waitsnd(const ikcpcb *kcp);
/* 1 when the peer stopped answering (see dead_link), else 0. Called on the
 * thread that runs ikcp_update and ikcp_input. */
int ikcp_link_dead(const ikcpcb *kcp);
/* Asks an idle, silent peer to answer every interval_ms (0: never). */
void ikcp_keepalive(ikcpcb *kcp, uint32_t interval_ms);
int ikcp_wait_snd_bytes(const ikcpcb *kcp);
int ikcp_wait_rcv_bytes(const ikcpcb *kcp);
/* Reads the header at the start of a datagram of at least 24 bytes. */
kcp_segment ikcp_decode_segment(const void *ptr);
uint32_t ikcp_getconv(const void *ptr);
uint32_t ikcp_getcmd(const void *ptr);
uint32_t ikcp_getsn(const void *ptr);
/* Opens the trace file of one event kind of the debugging conversation
 * (0xFFFFFFFF) and writes its header line; null when it cannot be opened. */
FILE *ikcp_trace_open(const char *event, const char *header);
void ikcp_log(ikcpcb *kcp, uint32_t mask, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

static inline int32_t itimediff(uint32_t later, uint32_t earlier) { return (int32_t)(later - earlier); }

/* Allocation of the KCP sources. */
void *ikcp_zmalloc(size_t size);
void ikcp_free(void *p);

/* Pacing sampler and windowed filter. */
kcp_pacing_t *ikcp_pacing_init(void);
void ikcp_pacing_release(kcp_pacing_t *p);
void ikcp_pacing_sample(ikcpcb *kcp);
uint32_t minmax_running_max(minmax *m, uint32_t win, uint32_t t, uint32_t v);
uint32_t minmax_running_min(minmax *m, uint32_t win, uint32_t t, uint32_t v);
uint32_t minmax_subwin_update(minmax *m, uint32_t win, const minmax_sample *val);

#endif
