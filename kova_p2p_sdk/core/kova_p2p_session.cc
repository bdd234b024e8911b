/* Session record: creation, handles and references, the table-driven state
 * driver, transport states and send weights, close reasons, destruction. */
#include <cjson/cJSON.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "kova_p2p_ctx.h"
#include "kova_p2p_lock.h"
#include "kova_p2p_log.h"
#include "kova_p2p_media.h"
#include "kova_p2p_stream.h"

#define SES_SRC "src/kova_rtc"

namespace {

using kova_p2p::Lock;

struct Transition {
    int state, result, next;
};
const Transition kTable[] = {
    {P2P_CONNECT, 0, DTLS_SRTP_KEY_NEGO}, {P2P_CONNECT, 1, FAILED},     {P2P_CONNECT, 2, P2P_CONNECT},
    {DTLS_SRTP_KEY_NEGO, 0, STREAM},      {DTLS_SRTP_KEY_NEGO, 1, FAILED}, {DTLS_SRTP_KEY_NEGO, 2, DTLS_SRTP_KEY_NEGO},
    {STREAM, 1, FAILED},                  {STREAM, 2, STREAM},          {FAILED, 2, FAILED},
};

std::atomic<rtc_state_handler> g_handlers[4] = {{rtc_state_p2p_connect_handler},
                                                 {rtc_state_dtls_srtp_key_nego_handler},
                                                 {rtc_state_stream_handler},
                                                 {rtc_session_state_failed}};

// The driver's clock while a session connects, fails or carries browser
// media; a streaming application session sleeps until its channels have
// work due (rtc_session_arm_driver).
constexpr uint64_t kDriverMs = 5;
// The longest sleep of a streaming session with nothing due: events wake it
// sooner, this only bounds a missed one.
constexpr uint32_t kDriverIdleMaxMs = 1000;

void on_timer(uv_timer_t *t) {
    auto *s = static_cast<rtc_session_t *>(t->data);
    s->driver_idle = 0;
    uv_timer_start(t, on_timer, kDriverMs, kDriverMs);
    rtc_session_run_state_machine(s);
}
void on_timer_closed(uv_handle_t *h) { kova_p2p_misc_release_uv_handle(h); }

bool handle_in_use(kova_p2p_rtc_ctx_t *ctx, int32_t h) {
    for (kova_p2p_link *p = ctx->sessions.next; p != &ctx->sessions; p = p->next)
        if (KOVA_P2P_CONTAINER(p, rtc_session_t, link)->handle == h) return true;
    return false;
}

void send_disconnect(rtc_session_t *s) {
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddNumberToObject(msg, "close_reason_local", s->close_reason_local);
    cJSON_AddNumberToObject(msg, "close_reason", s->close_reason);
    rtc_session_build_and_send(s, "disconnect", msg);
}

/* Writes the text as one signalling record on the reserved channel, with
 * the header's path set to "relay", without waiting. */
void send_on_reserved_channel(rtc_session_t *s, const char *text) {
    cJSON *root = cJSON_Parse(text);
    cJSON *hdr = cJSON_FindObjectItem(root, "header");
    char *out = nullptr;
    if (cJSON_ItemIsObject(hdr)) {
        cJSON_DeleteItemFromObject(hdr, "path");
        cJSON_AddStringToObject(hdr, "path", "relay");
        out = cJSON_PrintUnformatted(root);
    }
    cJSON_Delete(root);
    if (!out) return;
    size_t l = strlen(out);
    int ret = -1;
    if (l <= 0xFFFF) {
        std::vector<uint8_t> rec(4 + ((l + 3) & ~(size_t)3), 0);
        rec[0] = 0;
        rec[1] = 1;
        rec[2] = (uint8_t)(l >> 8);
        rec[3] = (uint8_t)l;
        memcpy(rec.data() + 4, out, l);
        ret = rtc_session_channel_write(s, s->params.channel_count, rec.data(), (int)rec.size(), 0);
        if (ret >= 0 && ret != (int)rec.size()) ret = -ENOBUFS;
    }
    if (ret < 0) P2P_LOGE(SES_SRC, "rtc %d send signaling through relay failed, ret = %d\n", s->handle, ret);
    cJSON_free(out);
}

void unlink_if_closed(rtc_session_t *s) {
    if (s->local_close != 1) return;
    kova_p2p_rtc_ctx_t *ctx = s->ctx;
    Lock l(&ctx->sessions_mutex);
    if (s->linked) {
        kova_p2p_link_del(&s->link);
        kova_p2p_link_add_tail(&ctx->retired, &s->link);
        s->linked = 0;
        Lock m(&s->mutex);
        s->refcount--;
    }
    s->local_close = 2;
}

/* Frees a session that is no longer listed once nobody holds it. */
void destroy_if_unheld(rtc_session_t *s) {
    {
        Lock l(&s->ctx->sessions_mutex);
        if (s->linked) return;
        {
            Lock m(&s->mutex);
            if (s->refcount != 0) return;
        }
        kova_p2p_link_del(&s->link);  // off the retired list
    }
    rtc_session_destroy(s);
}

/* Both descriptions: ours with the session's ICE credentials and, for a
 * browser session, the DTLS role (ours active, the peer's passive). */
int init_descriptions(rtc_session_t *s) {
    const rtc_session_param_t &p = s->params;
    uint32_t web = p.is_webrtc;
    if (kova_p2p_sdp_init(&s->local_sdp, p.session_id, s->ctx->opts.local_id, nullptr, p.ice_ufrag, p.ice_pwd,
                          web ? KOVA_P2P_SDP_ROLE_ACTIVE : 0) != 0)
        return -1;
    return kova_p2p_sdp_init(&s->remote_sdp, nullptr, nullptr, nullptr, nullptr, nullptr,
                             web ? KOVA_P2P_SDP_ROLE_PASSIVE : 0);
}

/* A caller offers audio and video; both roles list PCMU, H264 and its
 * retransmission codec. */
int add_browser_media(rtc_session_t *s) {
    kova_p2p_sdp_t *l = &s->local_sdp;
    if (!s->params.is_callee &&
        (kova_p2p_sdp_add_media(l, "audio0", "audio") != 0 || kova_p2p_sdp_add_media(l, "video0", "video") != 0))
        return -1;
    if (kova_p2p_sdp_add_audio_codec(l, "PCMU", 0, kova_p2p_misc_rand_u32(), 8000, 1) != 0) return -1;
    if (kova_p2p_sdp_add_video_codec(l, "H264", 96, kova_p2p_misc_rand_u32(), 90000, "42001f") != 0) return -1;
    return kova_p2p_sdp_add_rtx(l, 96, 97, kova_p2p_misc_rand_u32(), 90000);
}

/* A caller offers the "kova" section; both roles list the data channels. */
int add_application(rtc_session_t *s) {
    kova_p2p_sdp_t *l = &s->local_sdp;
    if (!s->params.is_callee && kova_p2p_sdp_add_media(l, "kova0", "kova") != 0) return -1;
    return kova_p2p_sdp_add_application(l, "AES/KCP", 6001, s->ctx->opts.max_channel_number);
}

}  // namespace

const char *rtc_session_state_name(int st) {
    static const char *const names[] = {"P2P_CONNECT", "DTLS_SRTP_KEY_NEGO", "STREAM", "FAILED"};
    return st >= 0 && st < 4 ? names[st] : "UNKNOWN";
}

rtc_state_handler rtc_session_set_state_handler(int state, rtc_state_handler h) {
    if (state < 0 || state > 3) return nullptr;
    static const rtc_state_handler defaults[4] = {rtc_state_p2p_connect_handler, rtc_state_dtls_srtp_key_nego_handler,
                                                  rtc_state_stream_handler, rtc_session_state_failed};
    return g_handlers[state].exchange(h ? h : defaults[state]);
}

void rtc_session_set_close_reason(rtc_session_t *s, int reason) {
    if (s->close_reason == 0) s->close_reason = reason;
}

void rtc_session_restart_timer(rtc_session_t *s) {
    if (!s->timer) return;
    s->driver_idle = 0;
    uv_timer_start(s->timer, on_timer, 0, kDriverMs);
}

void rtc_session_kick(rtc_session_t *s) {
    if (!s->driver_idle || s->kicked.exchange(1)) return;
    // The first kick of a round arms the context's kick timer; sessions
    // kicked before it fires run with it.
    if (!s->ctx->kicks.exchange(1)) ctx_arm_kick(s->ctx);
}

void ctx_run_kicked_sessions(kova_p2p_rtc_ctx_t *ctx) {
    if (!ctx->kicks.exchange(0)) return;
    Lock l(&ctx->sessions_mutex);
    for (kova_p2p_link *p = ctx->sessions.next; p != &ctx->sessions; p = p->next) {
        auto *s = KOVA_P2P_CONTAINER(p, rtc_session_t, link);
        if (!s->kicked.exchange(0)) continue;
        s->kick_flush = 1;
        rtc_session_restart_timer(s);
    }
}

void rtc_session_arm_driver(rtc_session_t *s, uint32_t now) {
    if (!s->timer) return;
    // Marked idle before the queues are looked at: a writer that queues
    // after the look sees the mark and kicks.
    s->driver_idle = 1;
    uint32_t due = kDriverIdleMaxMs;
    for (uint32_t i = 0; i < s->nchannels; ++i) {
        uint32_t d = ikcp_due_in(s->channels[i].kcp, now);
        if (d < due) due = d;
    }
    // A run this soon flushes (it is never before KCP's flush clock) and
    // takes what a writer queues meanwhile: no kick needed.
    if (due <= kDriverMs) s->driver_idle = 0;
    uv_timer_start(s->timer, on_timer, due, 0);
}

void rtc_session_flush_kicked(rtc_session_t *s) {
    if (!s->kick_flush) return;
    s->kick_flush = 0;
    for (uint32_t i = 0; i < s->nchannels; ++i)
        if (s->channels[i].kcp->nsnd_que > 0) ikcp_flush(s->channels[i].kcp);
}

// How long an incoming phone session may go without sending a byte of data
// (its login comes first) before a new phone may take its place: a live
// phone connects and logs in within this.
constexpr uint64_t kHalfOpenGraceMs = 5000;
// The youngest a silent session may be to give way to a new phone.
constexpr uint64_t kHalfOpenMinMs = 1000;

// The table is full: every incoming phone session whose peer has sent no
// data within kHalfOpenGraceMs is closed (all of them, so that none of them
// still holds the application's login check ahead of the new phone), and
// the new one takes a place. When none is that old, the oldest one whose
// peer has sent nothing yet gives way, once it is kHalfOpenMinMs old: a
// burst of offers whose phones are gone keeps no new phone out, and a phone
// that logged in is never taken.
// False when there was none.
bool evict_half_open(kova_p2p_rtc_ctx_t *ctx) {
    const uint64_t now = kova_p2p_misc_now_ms();
    Lock l(&ctx->sessions_mutex);
    std::vector<rtc_session_t *> silent;
    for (kova_p2p_link *q = ctx->sessions.next; q != &ctx->sessions; q = q->next) {
        auto *s = KOVA_P2P_CONTAINER(q, rtc_session_t, link);
        if (!s->params.is_callee || s->params.is_webrtc || s->evicted || s->local_close || s->remote_close ||
            s->state == FAILED || !s->channels)
            continue;
        bool sent_data = false;
        for (uint32_t i = 0; i + 1 < s->nchannels && !sent_data; ++i) sent_data = s->channels[i].kcp->rcv_nxt != 0;
        if (!sent_data) silent.push_back(s);
    }
    if (silent.empty()) return false;
    std::vector<rtc_session_t *> go;
    for (rtc_session_t *s : silent)
        if (now - s->t_create >= kHalfOpenGraceMs) go.push_back(s);
    if (go.empty()) {
        rtc_session_t *oldest = *std::min_element(silent.begin(), silent.end(), [](const rtc_session_t *x, const rtc_session_t *y) {
            return x->t_create < y->t_create;
        });
        // One that came in the same moment as the new one is no more gone
        // than the new one: the new one is refused.
        if (now - oldest->t_create < kHalfOpenMinMs) return false;
        go.push_back(oldest);
    }
    for (rtc_session_t *s : go) {
        P2P_LOGW(SES_SRC, "rtc session %d: peer sent nothing in %llu ms, closed for a new one\n", s->handle,
                 (unsigned long long)(now - s->t_create));
        s->evicted = 1;
        ctx->session_evicting++;
        s->local_close = 1;
        rtc_session_set_close_reason(s, 4);
        rtc_session_restart_timer(s);
    }
    return true;
}

// Sessions that have ended and wait only for the application to close
// them: the peer hung up, or the session failed. They hold no place: a
// phone that hangs up and calls again at once (an owner who closes the app
// and opens it again) is not refused for its own old session.
uint32_t ended_sessions(kova_p2p_rtc_ctx_t *ctx) {
    Lock l(&ctx->sessions_mutex);
    uint32_t n = 0;
    for (kova_p2p_link *q = ctx->sessions.next; q != &ctx->sessions; q = q->next) {
        auto *s = KOVA_P2P_CONTAINER(q, rtc_session_t, link);
        if (!s->evicted && (s->remote_close || s->state == FAILED)) ++n;
    }
    return n;
}

rtc_session_t *rtc_session_create(kova_p2p_rtc_ctx_t *ctx, const rtc_session_param_t *p, int *status) {
    if (status) *status = 0;
    bool full = ctx->session_count - ctx->session_evicting - ended_sessions(ctx) >= ctx->opts.max_session_number;
    if (full && p->is_callee) full = !evict_half_open(ctx);
    if (full) {
        P2P_LOGE(SES_SRC, "incoming connection refused: %u/%u, sessionid: %s\n", ctx->session_count.load(),
                 ctx->opts.max_session_number, p->session_id);
        if (status) *status = 12;
        return nullptr;
    }
    if (ctx->pending_local_id[0]) {
        P2P_LOGE(SES_SRC, "incoming connection refused: reseting local id\n");
        return nullptr;
    }
    auto *s = static_cast<rtc_session_t *>(kova_p2p_zmalloc(sizeof(rtc_session_t)));
    if (!s) return nullptr;
    ctx->session_count++;
    s->ctx = ctx;
    s->params = *p;
    s->params.ctx = ctx;
    s->connect_gen = ctx->connect_breaks.load();
    s->state = P2P_CONNECT;
    pthread_mutex_init(&s->mutex, nullptr);
    kova_p2p_link_init(&s->link);
    s->t_create = kova_p2p_misc_now_ms();
    s->retrans_interval = 1500;
    s->ice_state = s->udp_state = s->tcp_state = -1;
    s->sig_out = cJSON_CreateArray();
    s->sig_in = cJSON_CreateArray();
    mbedtls_md_init(&s->hmac);
    s->timer = static_cast<uv_timer_t *>(kova_p2p_zmalloc(sizeof(uv_timer_t)));
    bool ok = s->sig_out && s->sig_in && s->timer && uv_timer_init(&ctx->loop, s->timer) == 0;
    if (s->timer && !ok) {
        kova_p2p_free(s->timer);
        s->timer = nullptr;
    }
    if (ok) s->timer->data = s;
    if (ok) ok = init_descriptions(s) == 0;
    if (ok && p->is_webrtc) ok = rtc_media_create(s, ctx->opts.video_bitrate_kbps) == 0 && add_browser_media(s) == 0;
    if (ok && !p->is_webrtc) {
        s->pool = kova_p2p_block_pool_create(1600, 100);
        s->nchannels = p->channel_count + 1;
        s->channels = static_cast<rtc_channel_t *>(kova_p2p_zmalloc(sizeof(rtc_channel_t) * s->nchannels));
        ok = s->pool && s->channels;
        for (uint32_t i = 0; ok && i < s->nchannels; ++i) {
            bool reserved = i == p->channel_count;
            uint32_t snd = reserved ? 102400 : ctx->opts.max_send_buffer_size[i];
            uint32_t rcv = reserved ? 102400 : ctx->opts.max_recv_buffer_size[i];
            ok = rtc_channel_init(s, &s->channels[i], i, reserved ? RTC_RESERVED_CONV : i, snd, rcv) == 0;
        }
        // An idle peer is asked to answer on channel 0 (every phone has it):
        // twenty asks within the 10 s a silent peer is given, so that a live
        // one on a lossy link answers one of them.
        if (ok) ikcp_keepalive(s->channels[0].kcp, 500);
        ok = ok && mbedtls_md_setup(&s->hmac, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1) == 0;
        s->hmac_ready = ok;
        if (ok && !p->is_callee) {
            uint8_t key[16];
            for (int i = 0; i < 16; ++i)
                key[i] = (uint8_t)((kova_p2p_misc_hex_value(p->aes_key[2 * i]) << 4) |
                                   kova_p2p_misc_hex_value(p->aes_key[2 * i + 1]));
            ok = rtc_session_set_aes_key(s, key) == 0 && kova_p2p_sdp_set_aes_key(&s->local_sdp, key, 16) == 0;
        }
        ok = ok && add_application(s) == 0;
    }
    if (!ok) {
        P2P_LOGE(SES_SRC, "create rtc session failed: resources\n");
        rtc_session_destroy(s);
        return nullptr;
    }
    uv_timer_start(s->timer, on_timer, 0, kDriverMs);
    return s;
}

void rtc_session_add(kova_p2p_rtc_ctx_t *ctx, rtc_session_t *s) {
    // A repeated offer of this session is then recognised as one.
    ctx_add_session(ctx, s->params.session_id);
    Lock l(&ctx->sessions_mutex);
    kova_p2p_link_add_tail(&ctx->sessions, &s->link);
    s->linked = 1;
    // Handles stay positive and are never given to two live sessions.
    uint32_t h = ctx->handle_counter;
    do {
        h = (h >= (uint32_t)INT32_MAX) ? 1 : h + 1;
    } while (handle_in_use(ctx, (int32_t)h));
    ctx->handle_counter = h;
    s->handle = (int32_t)h;
    Lock m(&s->mutex);
    s->refcount++;
}

rtc_session_t *rtc_session_find_by_handle(kova_p2p_rtc_ctx_t *ctx, int handle) {
    Lock l(&ctx->sessions_mutex);
    for (kova_p2p_link *p = ctx->sessions.next; p != &ctx->sessions; p = p->next) {
        auto *s = KOVA_P2P_CONTAINER(p, rtc_session_t, link);
        if (s->handle == handle) {
            Lock m(&s->mutex);
            s->refcount++;
            return s;
        }
    }
    return nullptr;
}

void rtc_session_release(rtc_session_t *s) {
    if (!s) return;
    Lock m(&s->mutex);
    s->refcount--;
}

rtc_session_t *rtc_session_find(kova_p2p_rtc_ctx_t *ctx, const char *remote_id, const char *session_id) {
    Lock l(&ctx->sessions_mutex);
    for (kova_p2p_link *p = ctx->sessions.next; p != &ctx->sessions; p = p->next) {
        auto *s = KOVA_P2P_CONTAINER(p, rtc_session_t, link);
        if (strcmp(s->params.remote_id, remote_id) == 0 && strcmp(s->params.session_id, session_id) == 0) return s;
    }
    return nullptr;
}

void rtc_session_post_result(kova_p2p_rtc_ctx_t *ctx, rtc_session_t *s) {
    if (s->result_posted) return;
    ctx_post_result(ctx, s->handle, s->state == STREAM ? 1 : -1, s->params.is_callee, s->params.session_id);
    s->result_posted = 1;
}

void rtc_session_run_state_machine(rtc_session_t *s) {
    for (;;) {
        int st = s->state;
        int r = g_handlers[st].load()(s);
        int next = st;
        bool found = false;
        for (const Transition &t : kTable) {
            if (t.state == st && t.result == r) {
                next = t.next;
                found = true;
                break;
            }
        }
        if (!found) {
            // A handler outside the table stays in its state.
            P2P_LOGE(SES_SRC, "rtc session %d: no transition for %s/%d\n", s->handle, rtc_session_state_name(st), r);
            break;
        }
        if (next != st) {
            P2P_LOGI(SES_SRC, "rtc session %d state change: %s -> %s\n", s->handle, rtc_session_state_name(st),
                     rtc_session_state_name(next));
            s->state = next;
            s->state_start = kova_p2p_misc_now_ms();
            if (next == STREAM) {
                s->t_stream = s->state_start;
                rtc_session_post_result(s->ctx, s);
            }
        }
        if (r == 2) break;
        s->entered = 0;
    }
    destroy_if_unheld(s);
}

int rtc_session_remote_closed(rtc_session_t *s) { return s->remote_close != 0; }

void rtc_session_hand_remote_credentials(rtc_session_t *s) {
    kova_p2p_sdp_t *r = &s->remote_sdp;
    if (!r->ice_ufrag[0] || !r->ice_pwd[0]) return;
    if (s->ice_agent) kova_p2p_ice_start_check(s->ice_agent, r->ice_ufrag, r->ice_pwd);
    r->ice_ufrag[0] = 0;
    r->ice_pwd[0] = 0;
    if (!s->t_remote_cred) s->t_remote_cred = kova_p2p_misc_now_ms();
}

void rtc_session_close_channels(rtc_session_t *s) {
    rtc_media_close(s);
    for (uint32_t i = 0; i < s->nchannels; ++i) {
        rtc_channel_t *c = &s->channels[i];
        if (c->sndq) kova_p2p_mbuf_queue_close(c->sndq);
        if (c->rcvq) kova_p2p_mbuf_queue_close(c->rcvq);
        pthread_mutex_lock(&c->mutex);
        pthread_cond_broadcast(&c->cond);
        pthread_mutex_unlock(&c->mutex);
    }
}

int rtc_session_state_failed(rtc_session_t *s) {
    if (!s->entered) {
        s->entered = 1;
        s->t_failed = kova_p2p_misc_now_ms();
        rtc_session_post_result(s->ctx, s);
        send_disconnect(s);
        // No driver tick follows: the disconnect leaves on the reserved
        // channel now, before the channels close.
        rtc_session_flush_reserved(s);
        rtc_session_close_channels(s);
        P2P_LOGI(SES_SRC, "rtc session %d failed, close reason %d, local reason %d\n", s->handle, s->close_reason,
                 s->close_reason_local);
        ctx_session_upload_log_connection(s);
    }
    unlink_if_closed(s);
    return 2;
}

bool rtc_session_media_path_up(const rtc_session_t *s) {
    // A peer that stopped acknowledging is gone whatever path carried it:
    // the relay server's heartbeats and ICE keep-alives do not speak for it.
    if (!s->params.is_webrtc)
        for (uint32_t i = 0; i < s->nchannels; ++i)
            if (s->channels[i].kcp && ikcp_link_dead(s->channels[i].kcp)) return false;
    if (s->ice_state >= 1) return true;
    return !s->params.is_webrtc && (s->udp_state > 0 || s->tcp_state > 0);
}

bool rtc_session_media_path_pending(const rtc_session_t *s) {
    if (s->ice_state >= 0) return true;
    return !s->params.is_webrtc && (s->udp_state >= 0 || s->tcp_state >= 0);
}

void rtc_session_update_weights(rtc_session_t *s) {
    int I = s->ice_state, U = s->udp_state, T = s->tcp_state;
    bool iu = I > 0, uu = U > 0, tu = T > 0;
    uint32_t wi = 0, wu = 0, wt = 0;
    if (I == 2) wi = 100;
    else if (U == 2) wi = iu ? 100 : 0, wu = 100;
    else if (T == 2) wi = iu ? 100 : 0, wu = uu ? 10 : 0, wt = 100;
    else if (I == 1) wi = 100, wu = uu ? 10 : 0, wt = tu ? 10 : 0;
    else if (U == 1) wu = 100, wt = tu ? 10 : 0;
    else if (T == 1) wt = 100;
    s->w_ice = wi;
    s->w_udp = wu;
    s->w_tcp = wt;
    s->update_count++;
    P2P_LOGI(SES_SRC, "rtc %d transport update %u: %d %d %d, %u %u %u\n", s->handle, s->update_count, I, U, T, wi, wu,
             wt);
}

static int *state_of(rtc_session_t *s, int kind) {
    return kind == RTC_TRANSPORT_ICE ? &s->ice_state : kind == RTC_TRANSPORT_UDP ? &s->udp_state : &s->tcp_state;
}
static const char *kind_name(int kind) {
    return kind == RTC_TRANSPORT_ICE ? "ice" : kind == RTC_TRANSPORT_UDP ? "udp" : "tcp";
}

void rtc_session_on_transport_status(rtc_session_t *s, int kind, int status) {
    P2P_LOGI(SES_SRC, "rtc session %d on %s status: %d, cost: %llu\n", s->handle, kind_name(kind), status,
             (unsigned long long)(kova_p2p_misc_now_ms() - s->t_create));
    int *st = state_of(s, kind);
    if (status < 0 || status > *st) {
        *st = status < 0 ? -1 : status;
        rtc_session_update_weights(s);
    }
    rtc_session_restart_timer(s);
}

void rtc_session_on_transport_packet(rtc_session_t *s, int kind, const uint8_t *data, int len) {
    s->rx_bytes[kind] += (uint64_t)len;
    int *st = state_of(s, kind);
    if (*st == 1) {
        *st = 2;
        rtc_session_update_weights(s);
        uint64_t now = kova_p2p_misc_now_ms();
        (kind == RTC_TRANSPORT_ICE ? s->t_first_ice : kind == RTC_TRANSPORT_UDP ? s->t_first_udp : s->t_first_tcp) = now;
        P2P_LOGI(SES_SRC, "rtc %d on %s data, cost: %llu\n", s->handle, kind_name(kind),
                 (unsigned long long)(now - s->t_create));
    }
    rtc_session_on_packet(s, data, len);
}

void rtc_session_attach_transport(rtc_session_t *s, int kind, rtc_transport_t *t) {
    rtc_transport_t **slot = kind == RTC_TRANSPORT_ICE ? &s->ice : kind == RTC_TRANSPORT_UDP ? &s->udp : &s->tcp;
    if (*slot && (*slot)->destroy) (*slot)->destroy(*slot);
    *slot = t;
    int *st = state_of(s, kind);
    if (t && *st < 0) *st = 0;
}

void rtc_session_destroy(rtc_session_t *s) {
    if (!s) return;
    P2P_LOGI(SES_SRC, "destroy rtc session %d\n", s->handle);
    for (uint32_t i = 0; s->channels && i < s->nchannels; ++i) rtc_channel_release(s, &s->channels[i]);
    kova_p2p_free(s->channels);
    kova_p2p_block_pool_destroy(s->pool);
    rtc_media_destroy(s);
    rtc_transport_t *ts[] = {s->ice, s->tcp, s->udp};
    for (rtc_transport_t *t : ts)
        if (t && t->destroy) t->destroy(t);
    cJSON_Delete(s->sig_out);
    cJSON_Delete(s->sig_in);
    free(s->offer_sdp);
    kova_p2p_sdp_release(&s->local_sdp);
    kova_p2p_sdp_release(&s->remote_sdp);
    if (s->timer) uv_close(reinterpret_cast<uv_handle_t *>(s->timer), on_timer_closed);
    mbedtls_md_free(&s->hmac);
    pthread_mutex_destroy(&s->mutex);
    if (s->evicted) s->ctx->session_evicting--;
    s->ctx->session_count--;
    kova_p2p_free(s);
}

/* ---- signalling ---- */

void rtc_session_note_signaling_path(rtc_session_t *s, int path) {
    if (path < RTC_SIG_PATH_MQTT || path > RTC_SIG_PATH_RELAY) return;
    if (!s->t_sig_path[path - 1]) s->t_sig_path[path - 1] = kova_p2p_misc_now_ms();
}

void rtc_session_send_signaling(rtc_session_t *s, const char *text, int retransmit) {
    if (!text) return;
    if (!retransmit && !s->params.is_webrtc && s->channels) send_on_reserved_channel(s, text);
    if (!s->params.is_callee) {
        if (!retransmit) ctx_post_signaling_out(s->ctx, text, RTC_SIG_PATH_LAN);
        ctx_post_signaling_out(s->ctx, text, RTC_SIG_PATH_MQTT);
        return;
    }
    // A callee answers where the peer's signalling came from; a peer heard
    // only on the reserved channel is answered there alone.
    if (s->t_sig_path[RTC_SIG_PATH_MQTT - 1] || s->t_sig_path[RTC_SIG_PATH_HTTP - 1])
        ctx_post_signaling_out(s->ctx, text, RTC_SIG_PATH_MQTT);
    if (s->t_sig_path[RTC_SIG_PATH_LAN - 1]) ctx_post_signaling_out(s->ctx, text, RTC_SIG_PATH_LAN);
}

void rtc_session_retransmit_signaling(rtc_session_t *s) {
    uint64_t now = kova_p2p_misc_now_ms();
    P2P_LOGD(SES_SRC, "rtc session %d retransmit signaling, time: %llu\n", s->handle, (unsigned long long)now);
    s->t_last_retrans = now;
    int n = cJSON_GetArraySize(s->sig_out);
    for (int i = 0; i < n; ++i) {
        cJSON *c = cJSON_FindObjectItem(cJSON_GetArrayItem(s->sig_out, i), "content");
        if (cJSON_ItemIsString(c)) rtc_session_send_signaling(s, c->valuestring, 1);
    }
}

void rtc_session_record_signaling(rtc_session_t *s, const char *dir, const char *type, const char *text) {
    bool in = strcmp(dir, "incoming") == 0;
    cJSON *arr = in ? s->sig_in : s->sig_out;
    if (!arr) return;
    if (in && cJSON_GetArraySize(arr) >= RTC_SIG_IN_MAX) {
        // A peer flooding the session is not let grow its record.
        s->sig_in_dropped++;
        P2P_LOGW(SES_SRC, "rtc %d incoming signaling not recorded (%u dropped)\n", s->handle, s->sig_in_dropped);
        return;
    }
    cJSON *item = cJSON_CreateObject();
    if (!item || !cJSON_AddStringToObject(item, "type", type) ||
        !cJSON_AddNumberToObject(item, "time", (double)kova_p2p_misc_now_ms()) ||
        !cJSON_AddStringToObject(item, "content", text)) {
        P2P_LOGE(SES_SRC, "record signaling failed: create json failed\n");
        cJSON_Delete(item);
        return;
    }
    cJSON_AddItemToArray(arr, item);
}

void rtc_session_build_and_send(rtc_session_t *s, const char *type, cJSON *msg) {
    cJSON *root = cJSON_CreateObject();
    cJSON *hdr = cJSON_AddObjectToObject(root, "header");
    cJSON_AddStringToObject(hdr, "from", s->ctx->opts.local_id);
    cJSON_AddStringToObject(hdr, "to", s->params.remote_id);
    cJSON_AddStringToObject(hdr, "sub_dev_id", s->params.sub_dev_id);
    cJSON_AddStringToObject(hdr, "sessionid", s->params.session_id);
    cJSON_AddStringToObject(hdr, "moto_id", s->params.moto_id);
    cJSON_AddStringToObject(hdr, "type", type);
    cJSON_AddStringToObject(hdr, "trace_id", s->params.trace_id);
    if (msg) cJSON_AddItemToObject(root, "msg", msg);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) {
        P2P_LOGE(SES_SRC, "rtc %d build signaling %s failed\n", s->handle, type);
        return;
    }
    rtc_session_send_signaling(s, text, 0);
    rtc_session_record_signaling(s, "outgoing", type, text);
    cJSON_free(text);
}
