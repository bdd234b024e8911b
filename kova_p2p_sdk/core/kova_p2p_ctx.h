/* The transport's context, session record, channels and the worker-side
 * calls between them. Internal header. */
#ifndef KOVA_P2P_CTX_H
#define KOVA_P2P_CTX_H

#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <netinet/in.h>
#include <pthread.h>
#include <uv.h>

#include <atomic>

#include "ikcp.h"
#include "kova_p2p_misc.h"
#include "kova_p2p_pool.h"
#include "kova_ice.h"
#include "kova_p2p_relay_tp.h"
#include "kova_p2p_rtc.h"
#include "kova_sdp.h"

struct cJSON;

/* TOPIC_OFFER_AGAIN: an offer for a session id registered already (a
 * repeat, or a new offer of a session that goes on). TOPIC_KEY_FRAME: a
 * session's request for a key frame, for the async task to hand on. */
enum {
    TOPIC_SIGNALING = 0,
    TOPIC_CONTROL = 1,
    TOPIC_LOG = 2,
    TOPIC_OFFER_AGAIN = 3,
    TOPIC_IDENTITY = 4,
    TOPIC_KEY_FRAME = 5
};

struct rtc_result_t {
    int32_t handle;
    int32_t result;
    uint32_t incoming;
    char session_id[64];
    kova_p2p_link link;
};

/* Registry of signalling session ids, oldest first, with the user string
 * given with the session's signalling. After an addition it holds at most
 * 19 ids, none older than ten minutes. */
#define CTX_SESSION_INFOS 20
#define CTX_SESSION_INFO_MAX_AGE_MS 600000u
struct ctx_session_info_t {
    uint64_t time;
    char session_id[64];
    char user_str[64];
};

struct kova_p2p_rtc_ctx_t {
    uv_loop_t loop;
    kova_p2p_rtc_options_t opts;
    kova_p2p_msg_queue *worker_q, *async_q, *identity_q, *mqtt_q, *lan_q;
    std::atomic<uint32_t> quit;
    pthread_t threads[4];
    int threads_started;
    uv_timer_t *loop_timer;
    char pending_local_id[80];
    kova_p2p_link results;
    pthread_mutex_t results_mutex;
    pthread_cond_t results_cond;
    kova_p2p_link sessions;
    /* Sessions closed and unlisted whose last reference has not been
     * dropped yet: the worker frees them on a later pass, or ctx_free does
     * when the worker has stopped before that pass. */
    kova_p2p_link retired;
    pthread_mutex_t sessions_mutex; /* guards sessions and retired */
    pthread_cond_t sessions_cond;
    uint32_t handle_counter;
    std::atomic<uint32_t> session_count;
    /* Sessions closed to make room for a new one, still counted above
     * until they are destroyed. */
    std::atomic<uint32_t> session_evicting;
    uv_udp_t *pipe;
    int wakeup_fd;
    char pipe_buf[2048];
    struct sockaddr_in pipe_addr;
    pthread_mutex_t pipe_mutex;
    std::atomic<uint32_t> pipe_broken;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    ctx_session_info_t session_infos[CTX_SESSION_INFOS];
    uint32_t session_info_count;
    pthread_mutex_t session_info_mutex;
    /* Public calls in progress, so that deinit frees nothing under them. */
    pthread_mutex_t users_mutex;
    pthread_cond_t users_cond;
    uint32_t users;
    std::atomic<uint32_t> stopping;
    char *incoming; /* worker's message buffer: a whole queue entry fits */
    uint32_t worker_passes;
    uint32_t wakeups; /* wake-up datagrams received */
    /* Set with a session's kicked flag, by the first kick of a round: the
     * worker looks for kicked sessions when the kick timer fires. */
    std::atomic<uint32_t> kicks;
    /* One-shot timer the first kick of a round arms: the kicked sessions
     * run when it fires, so that the rest of a writer's burst (a frame's
     * pieces, the audio after the video) leaves in the same run and the
     * worker wakes once for it. -1 when it could not be made: a kick then
     * wakes the worker at once. */
    int kick_fd;
    uv_poll_t *kick_poll;
    /* A kick that could not arm the timer: the woken pass runs it. */
    std::atomic<uint32_t> kick_now;
    /* Counts the connect breaks asked for. A connect carries the count it
     * saw when it began, a session the count it was made under: a break
     * ends every connect begun before it, whatever order the worker sees
     * the two in. */
    std::atomic<uint32_t> connect_breaks;
};

enum rtc_session_state { P2P_CONNECT = 0, DTLS_SRTP_KEY_NEGO = 1, STREAM = 2, FAILED = 3 };
enum { RTC_TRANSPORT_ICE = 0, RTC_TRANSPORT_UDP = 1, RTC_TRANSPORT_TCP = 2 };
#define RTC_RESERVED_CONV 0x010000F3u
#define RTC_PIECE_MAX 1300u
#define RTC_TRAILER 20u

struct rtc_session_param_t {
    kova_p2p_rtc_ctx_t *ctx;
    uint32_t connect_limit_time_ms;
    uint32_t lan_mode;
    uint32_t is_webrtc;
    uint32_t is_callee;
    char remote_id[64];
    char session_id[64];
    char sub_dev_id[64];
    char moto_id[64];
    char trace_id[256];
    char auth[128];
    char ice_ufrag[32];
    char ice_pwd[32];
    char aes_key[64];
    uint32_t channel_count;
    uint32_t stream_type;
    char ice_token[2048];
    char udp_token[2048];
    char tcp_token[2048];
};

/* A path datagrams leave on (the ICE path or a relay). */
struct rtc_transport_t {
    int (*send)(rtc_transport_t *t, const uint8_t *data, int len);
    /* Statistics for the connection log (may be null): a relay transport
     * fills (and hands over) relay, the ICE agent ice. 0 or -1. */
    int (*relay_stats)(rtc_transport_t *t, kova_p2p_relay_tp_stats *out);
    int (*ice_stats)(rtc_transport_t *t, kova_p2p_ice_stats *out);
    void (*destroy)(rtc_transport_t *t);
    void *user;
};

struct rtc_session_t;
struct rtc_media_t;

struct rtc_channel_t {
    rtc_session_t *session;
    kova_p2p_mbuf_queue *sndq;
    kova_p2p_mbuf_queue *rcvq;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    std::atomic<uint32_t> reader_waiting;
    ikcpcb *kcp;
    uint32_t index;
    uint32_t tcp_data_sent;
    uint32_t last_tcp_sn;
    std::atomic<uint64_t> write_bytes, read_bytes, send_bytes, recv_bytes, socket_send_bytes, socket_recv_bytes;
    std::atomic<uint64_t> first_send, first_write, first_read, first_read_try, first_data;
    mbedtls_aes_context enc, dec;
    void *enc_handle, *dec_handle;
    uint32_t crypto_ready;
};

struct rtc_session_t {
    int32_t handle;
    uint32_t refcount;
    pthread_mutex_t mutex;
    kova_p2p_rtc_ctx_t *ctx;
    kova_p2p_block_pool *pool;
    rtc_channel_t *channels;
    uint32_t nchannels;
    uv_timer_t *timer;
    /* The driver sleeps until its channels have work due: a write or a read
     * that opens the window must wake it (rtc_session_kick). */
    std::atomic<uint32_t> driver_idle;
    std::atomic<uint32_t> kicked;
    uint32_t kick_flush; /* worker: the next run sends what the kick queued */
    std::atomic<int> state;
    uint32_t entered;
    uint64_t state_start;
    uint32_t state_limit;
    rtc_session_param_t params;
    rtc_transport_t *udp, *ice, *tcp;
    int nat_v4, nat_v6;
    int ice_state, udp_state, tcp_state;
    int dtls_result;
    std::atomic<uint32_t> local_close;
    uint32_t evicted; /* closed to make room (counted in session_evicting) */
    uint32_t remote_close;
    uint32_t connect_break;
    uint32_t connect_gen; /* the context's break count the session was made under */
    kova_p2p_link link;
    uint32_t linked;
    uint32_t result_posted;
    struct cJSON *sig_out, *sig_in;
    uint32_t sig_in_dropped; /* incoming texts not recorded once the record was full */
    /* First time any signalling of the session arrived over MQTT, LAN, HTTP
     * and the reserved channel (0 = never). */
    uint64_t t_sig_path[4];
    uint32_t retrans_interval;
    uint64_t t_create, t_first_ice, t_first_udp, t_first_tcp, t_remote_online, t_stream, t_failed,
        t_last_retrans, t_connected;
    int close_reason;
    int close_reason_local;
    uint32_t update_count;
    uint64_t rx_bytes[3], tx_bytes[3];
    uint32_t w_ice, w_udp, w_tcp;
    uint8_t aes_key[16];
    mbedtls_md_context_t hmac;
    uint32_t hmac_ready;
    uint8_t reserved_buf[4095];
    uint32_t reserved_fill;
    uint32_t reserved_skip; /* bytes of an over-long record still to pass over */
    rtc_media_t *media;     /* browser session's media queues (kova_p2p_media.h) */
    /* Session descriptions: ours (written into the offer or answer) and the
     * peer's (its offer or answer and its candidate messages). */
    kova_p2p_sdp_t local_sdp, remote_sdp;
    uint32_t remote_cands_given; /* remote candidates handed to the ICE agent */
    uint64_t t_remote_cred;      /* the peer's ICE credentials reached the agent */
    struct kova_p2p_ice_session *ice_agent;
    char *offer_sdp;             /* callee: the peer's offer the session answers (heap) */
};

/* ---- context (kova_p2p_ctx.cc) ---- */
void ctx_clamp_options(kova_p2p_rtc_options_t *o);
/* Hands a log text to the log callback, in numbered parts when it is too
 * long for one call; nothing is left out. */
void ctx_deliver_log(kova_p2p_rtc_log_cb cb, const char *text, uint32_t len);
/* Queues session handle's request for a key frame for the async task,
 * which calls the key-frame callback: the callback goes down to the
 * encoder, which may be held up for seconds on a busy device, and the
 * worker that reads what the viewers send must not wait for it. */
void ctx_post_key_frame_request(kova_p2p_rtc_ctx_t *ctx, int handle);
/* Carries out one entry the async task took off its queue: a log text goes
 * to the log callback, a key-frame request to the key-frame callback. */
void ctx_run_async_entry(kova_p2p_rtc_ctx_t *ctx, uint32_t topic, const char *data, int len);
/* Queues a debug-log object for the log callback; 0, or -1 when it could
 * not be made or queued. */
int kova_p2p_debug_log(kova_p2p_rtc_ctx_t *ctx);
/* Bytes queued for the worker (more than 0), or 0 / -1 when the text was
 * refused (too long, or the queue closed). */
int ctx_post_control_msg(kova_p2p_rtc_ctx_t *ctx, const char *text, int len);
void ctx_worker_thread_wakeup(kova_p2p_rtc_ctx_t *ctx);
void ctx_post_result(kova_p2p_rtc_ctx_t *ctx, int handle, int result, uint32_t incoming, const char *session_id);
int ctx_post_signaling_out(kova_p2p_rtc_ctx_t *ctx, const char *text, int path);
int ctx_dispatch_signaling_out(kova_p2p_rtc_ctx_t *ctx, const char *text, int path);
void ctx_set_signaling(kova_p2p_rtc_ctx_t *ctx, const char *json, int len, const char *user_str);
/* Registers a signalling session id: 0, or -1 when it is registered already
 * or is longer than 63 characters. */
int ctx_add_session(kova_p2p_rtc_ctx_t *ctx, const char *session_id);
/* Path number of a header's "path" text: 1 mqtt (also for anything unknown), 2 lan, 3 http, 4 relay. */
int ctx_signaling_path_number(const char *path);
/* again: the text came as TOPIC_OFFER_AGAIN (an offer makes no new session). */
void ctx_process_signaling(kova_p2p_rtc_ctx_t *ctx, struct cJSON *msg, bool again = false);
/* The user string stored for the session id of a signalling text ("" when none). */
void ctx_get_user_string(kova_p2p_rtc_ctx_t *ctx, const char *json, int len, char *out, int out_size);
/* Context without threads (tests drive the worker's calls directly). */
kova_p2p_rtc_ctx_t *ctx_new(const kova_p2p_rtc_options_t *opts);
/* Destroys the listed sessions and the closed ones the worker did not get
 * to free (the worker has stopped). */
void ctx_destroy_sessions(kova_p2p_rtc_ctx_t *ctx);
void ctx_free(kova_p2p_rtc_ctx_t *ctx);
/* One pass of the worker: pipe upkeep, queue drain, local-id reset, one
 * loop run. mode is a uv_run mode. */
void ctx_worker_pass(kova_p2p_rtc_ctx_t *ctx, uv_run_mode mode);

/* ---- control messages (kova_p2p_control.cc) ---- */
/* The connect limit the public connect call clamps to; a connect message
 * outside it (or with a lan_mode other than 0 and 1) is refused. */
enum { kConnectLimitMinMs = 1000, kConnectLimitMaxMs = 30000 };
int ctx_process_control(kova_p2p_rtc_ctx_t *ctx, struct cJSON *msg);
struct cJSON *ctx_parse_connect_token(const char *token, int token_len, int lan_mode);
/* break_gen: the context's connect break count when the connect began. */
char *ctx_build_connect_msg(const char *remote_id, struct cJSON *token, const char *trace_id, int timeout_ms,
                            int lan_mode, uint32_t break_gen = 0);
char *ctx_build_simple_msg(const char *cmd, const char *k1, const char *v1, const char *k2, const char *v2,
                           const char *k3, const char *v3);

/* ---- sessions (kova_p2p_session.cc) ---- */
typedef int (*rtc_state_handler)(rtc_session_t *s);
rtc_state_handler rtc_session_set_state_handler(int state, rtc_state_handler h);
rtc_session_t *rtc_session_create(kova_p2p_rtc_ctx_t *ctx, const rtc_session_param_t *p, int *status);
void rtc_session_add(kova_p2p_rtc_ctx_t *ctx, rtc_session_t *s);
rtc_session_t *rtc_session_find_by_handle(kova_p2p_rtc_ctx_t *ctx, int handle);
void rtc_session_release(rtc_session_t *s);
rtc_session_t *rtc_session_find(kova_p2p_rtc_ctx_t *ctx, const char *remote_id, const char *session_id);
void rtc_session_run_state_machine(rtc_session_t *s);
void rtc_session_destroy(rtc_session_t *s);
void rtc_session_post_result(kova_p2p_rtc_ctx_t *ctx, rtc_session_t *s);
void rtc_session_set_close_reason(rtc_session_t *s, int reason);
void rtc_session_restart_timer(rtc_session_t *s);
/* Any thread: new work for a sleeping driver; the worker runs the session
 * when the context's kick timer fires, within the driver's 5 ms clock. */
void rtc_session_kick(rtc_session_t *s);
/* Writer threads: the kicked sessions run within the driver's clock. */
void ctx_arm_kick(kova_p2p_rtc_ctx_t *ctx);
/* Worker: restarts the drivers of the sessions kicked since the last call. */
void ctx_run_kicked_sessions(kova_p2p_rtc_ctx_t *ctx);
/* Worker, streaming application session: arms the driver for the earliest
 * work its channels have due instead of its 5 ms clock. */
void rtc_session_arm_driver(rtc_session_t *s, uint32_t now);
/* Worker, after the channels' update: a run started by a kick sends the
 * queued data now rather than at KCP's next flush time. */
void rtc_session_flush_kicked(rtc_session_t *s);
void rtc_session_on_transport_status(rtc_session_t *s, int kind, int status);
void rtc_session_on_transport_packet(rtc_session_t *s, int kind, const uint8_t *data, int len);
void rtc_session_attach_transport(rtc_session_t *s, int kind, rtc_transport_t *t);
void rtc_session_update_weights(rtc_session_t *s);
const char *rtc_session_state_name(int state);
/* Connection set-up (kova_p2p_connect.cc): crypto, offer or answer, the
 * ICE agent and both relays at once, signalling resends, first path up. */
int rtc_state_p2p_connect_handler(rtc_session_t *s);
/* Hands the peer's ICE credentials from the remote description to the ICE
 * agent once, and notes when. */
void rtc_session_hand_remote_credentials(rtc_session_t *s);
int rtc_session_state_failed(rtc_session_t *s);
void rtc_session_close_channels(rtc_session_t *s);
int rtc_session_remote_closed(rtc_session_t *s);
/* A path that can carry the session's media is up: ICE, or for an
 * application session also a relay (a browser cannot use the relays). */
bool rtc_session_media_path_up(const rtc_session_t *s);
/* A path that may still come up: as above, with paths still connecting. */
bool rtc_session_media_path_pending(const rtc_session_t *s);

/* ---- signalling of a session (kova_p2p_session.cc) ---- */
enum { RTC_SIG_PATH_MQTT = 1, RTC_SIG_PATH_LAN = 2, RTC_SIG_PATH_HTTP = 3, RTC_SIG_PATH_RELAY = 4 };
/* Incoming texts a session records; later ones are dropped with a log line. */
#define RTC_SIG_IN_MAX 64
void rtc_session_send_signaling(rtc_session_t *s, const char *text, int retransmit);
void rtc_session_retransmit_signaling(rtc_session_t *s);
void rtc_session_record_signaling(rtc_session_t *s, const char *dir, const char *type, const char *text);
/* Notes that signalling of the session arrived over a path (1-4). */
void rtc_session_note_signaling_path(rtc_session_t *s, int path);
/* Fills the header from the session, sends the message (first sending) and
 * records it as outgoing. msg is taken over. */
void rtc_session_build_and_send(rtc_session_t *s, const char *type, struct cJSON *msg);
/* The ICE agent's candidate callback: lists a local candidate and sends it
 * as a "candidate" message ("" = gathering complete). */
void rtc_on_local_candidate(struct kova_p2p_ice_session *agent, int status, const char *text);
/* A peer's candidate line into the remote description and, when the session
 * has an ICE agent, to the agent. -1 when the list is full (dropped). */
int rtc_session_add_remote_candidate(rtc_session_t *s, const char *text);
/* Hands the agent the remote candidates it has not had yet. */
void rtc_session_give_remote_candidates(rtc_session_t *s);
/* Writes our description (offer of a caller, answer of a callee) and sends it. */
void rtc_session_send_description(rtc_session_t *s);
/* An offer of the peer (its SDP text) for a session. The offer that made
 * the session (first) is kept, to be negotiated by the caller: false.
 * Otherwise true: an offer with the SDP already answered, or any further
 * offer of an application session, has what was sent resent (while
 * connecting; a browser session's answer also later), at most once per
 * 500 ms; a browser session's new offer is answered when it keeps the
 * transport and what is served (only directions and the peer's sources
 * change), else the session ends with close reason 13; one of an origin
 * version older than the offer answered (a late copy) is dropped
 * (kova_p2p_renegotiate.cc). */
bool rtc_session_take_offer(rtc_session_t *s, const char *sdp, bool first);

/* ---- transports of the connect state (kova_p2p_connect.cc) ---- */
/* How the connect state makes the three transports: the ICE agent and the
 * relays by default; tests install fake ones. create returns 0 with *out,
 * -1 when the transport cannot be made, -2 when it cannot be given the
 * session (that fails the session). */
struct rtc_transport_factory_t {
    int (*create)(rtc_session_t *s, int kind, rtc_transport_t **out);
};
/* Installs a factory (null: the default); returns the previous one. */
const rtc_transport_factory_t *rtc_connect_set_transport_factory(const rtc_transport_factory_t *f);

/* ---- channels (kova_p2p_channel.cc) ---- */
int rtc_channel_init(rtc_session_t *s, rtc_channel_t *c, uint32_t index, uint32_t conv, uint32_t snd, uint32_t rcv);
void rtc_channel_release(rtc_session_t *s, rtc_channel_t *c);
int rtc_session_set_aes_key(rtc_session_t *s, const uint8_t key[16]);
int rtc_session_channel_write(rtc_session_t *s, uint32_t channel, const void *data, int len, int timeout_ms);
int rtc_session_channel_read(rtc_session_t *s, uint32_t channel, void *buf, int *len, int timeout_ms);
int rtc_channel_output(const char *buf, int len, ikcpcb *kcp, void *user);
/* Seeds the calling thread's choice of paths (0: from the system's source
 * at the next datagram), so that a test can know each datagram's path. */
void rtc_channel_seed_path_draw(uint32_t seed);
/* KCP trace sink of a channel: one INFO line per trace text (not installed). */
void rtc_channel_kcp_writelog(const char *log, ikcpcb *kcp, void *user);
int ctx_session_chan_process_pkt(void *user, int len, const uint8_t *in, uint8_t *out);
void rtc_session_on_packet(rtc_session_t *s, const uint8_t *data, int len);
/* Sends what the reserved channel holds now, without waiting for the
 * next driver tick (a failing session's last signalling). */
void rtc_session_flush_reserved(rtc_session_t *s);
void rtc_session_update_channels(rtc_session_t *s, uint32_t now);
int rtc_channel_trailer_ok(rtc_session_t *s, const uint8_t *data, int len);

#endif

/* Public calls hold the context while they run (deinit waits for them). */
kova_p2p_rtc_ctx_t *ctx_acquire(void);
void ctx_leave(kova_p2p_rtc_ctx_t *ctx);
