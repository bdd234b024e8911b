/* Connection set-up (state P2P_CONNECT): the session's keys, its offer or
 * answer, the ICE agent and both relays started at once, signalling resent
 * while the peer is silent, and the first transport up wins. */
#include <board/board.h>
#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>

#include "kova_ice.h"
#include "kova_p2p_ctx.h"
#include "kova_p2p_log.h"
#include "kova_p2p_relay_tp.h"
#include "kova_p2p_stream.h"

// Takes a session from its first pass to a working path to the peer. The state handler runs again
// and again: its first pass settles the keys, sends the description and starts ICE and the two
// relays, and later passes look at the transport states and decide between connected, failed and
// still waiting. Transports are wrapped behind one table of functions, and their callbacks find
// the session through the user data stored in them. Remote candidates and credentials may arrive
// before the agent exists, so they wait in the remote description until it can take them.
#define CON_SRC "src/kova_rtc"

namespace {

/* ---- the three transports behind rtc_transport_t ---- */

struct IceTransport {
    // The functions below cast the session's rtc_transport_t pointer back to the wrapper, which
    // works only while this member sits at offset zero.
    rtc_transport_t t; /* first member: the session sees this */
    kova_p2p_ice_session *agent;
};

// One wrapper serves both relays; udp records which family of calls the handle belongs to and must
// match the call that created tp.
struct RelayTransport {
    rtc_transport_t t;
    relay_tp_t *tp;
    bool udp;
};

// The agent exists for a moment before create_ice stores the session in it, so callers test the
// result for null.
rtc_session_t *session_of_agent(kova_p2p_ice_session *a) {
    return static_cast<rtc_session_t *>(kova_p2p_ice_get_user_data(a));
}

void ice_on_state(kova_p2p_ice_session *a, int result) {
    rtc_session_t *s = session_of_agent(a);
    if (s) rtc_session_on_transport_status(s, RTC_TRANSPORT_ICE, result);
}

void ice_on_rx(kova_p2p_ice_session *a, const kova_p2p_ice_packet *pkt, const kova_p2p_sockaddr *) {
    rtc_session_t *s = session_of_agent(a);
    if (s && pkt) rtc_session_on_transport_packet(s, RTC_TRANSPORT_ICE, pkt->data, (int)pkt->length);
}

/* The NAT detector's results arrive as ICE events 2 (IPv4) and 10 (IPv6). */
void ice_on_nat(kova_p2p_ice_session *a, int family, int nat_type) {
    rtc_session_t *s = session_of_agent(a);
    if (!s) return;
    if (family == 2) s->nat_v4 = nat_type;
    else if (family == 10) s->nat_v6 = nat_type;
}

// A non-negative result of the agent is turned into the full length: the session sees either the
// whole packet or -1, never a partial send.
int ice_send(rtc_transport_t *t, const uint8_t *data, int len) {
    auto *it = reinterpret_cast<IceTransport *>(t);
    kova_p2p_ice_packet pkt{data, (uint32_t)len};
    return kova_p2p_ice_session_send(it->agent, &pkt) >= 0 ? len : -1;
}

int ice_stats(rtc_transport_t *t, kova_p2p_ice_stats *out) {
    kova_p2p_ice_get_stats(reinterpret_cast<IceTransport *>(t)->agent, out);
    return 0;
}

int relay_stats(rtc_transport_t *t, kova_p2p_relay_tp_stats *out) {
    auto *rt = reinterpret_cast<RelayTransport *>(t);
    return rt->udp ? kova_p2p_udp_session_get_stats(rt->tp, out) : kova_p2p_tcp_session_get_stats(rt->tp, out);
}

// The session's second pointer to the agent is cleared before the agent goes, because the
// credential and candidate code tests that pointer before using it. The comparison leaves the
// pointer alone if it already names another agent. The wrapper is freed last, since the agent is
// read from it.
void ice_destroy(rtc_transport_t *t) {
    auto *it = reinterpret_cast<IceTransport *>(t);
    rtc_session_t *s = session_of_agent(it->agent);
    if (s && s->ice_agent == it->agent) s->ice_agent = nullptr;
    kova_p2p_ice_session_destroy(it->agent);
    kova_p2p_free(it);
}

rtc_session_t *session_of_relay(relay_tp_t *tp) {
    return static_cast<rtc_session_t *>(kova_p2p_tcp_session_get_user_data(tp));
}

// The relay callbacks carry no transport kind, so a small function per kind adds it as a constant;
// create_relay installs the pair that fits.
void relay_status(relay_tp_t *tp, int status, int kind) {
    rtc_session_t *s = session_of_relay(tp);
    if (s) rtc_session_on_transport_status(s, kind, status);
}
void udp_on_status(relay_tp_t *tp, int status) { relay_status(tp, status, RTC_TRANSPORT_UDP); }
void tcp_on_status(relay_tp_t *tp, int status) { relay_status(tp, status, RTC_TRANSPORT_TCP); }

void relay_data(relay_tp_t *tp, const kova_p2p_relay_buf *buf, int kind) {
    rtc_session_t *s = session_of_relay(tp);
    if (s && buf) rtc_session_on_transport_packet(s, kind, buf->base, (int)buf->len);
}
void udp_on_data(relay_tp_t *tp, const kova_p2p_relay_buf *buf) { relay_data(tp, buf, RTC_TRANSPORT_UDP); }
void tcp_on_data(relay_tp_t *tp, const kova_p2p_relay_buf *buf) { relay_data(tp, buf, RTC_TRANSPORT_TCP); }

int relay_send(rtc_transport_t *t, const uint8_t *data, int len) {
    auto *rt = reinterpret_cast<RelayTransport *>(t);
    int r = rt->udp ? kova_p2p_udp_session_send(rt->tp, data, (uint32_t)len)
                    : kova_p2p_tcp_session_send(rt->tp, data, (uint32_t)len);
    return r >= 0 ? len : -1;
}

void relay_destroy(rtc_transport_t *t) {
    auto *rt = reinterpret_cast<RelayTransport *>(t);
    if (rt->udp) kova_p2p_udp_session_destroy(rt->tp);
    else kova_p2p_tcp_session_destroy(rt->tp);
    kova_p2p_free(rt);
}

/* The agent gets the same user fragment and password the description
 * carries, whole: a shortened one would fail every check's authentication. */
int create_ice(rtc_session_t *s, rtc_transport_t **out) {
    // Zeroed first, so that fields not set below, such as standard_roles for the phone app, stay
    // 0.
    kova_p2p_ice_config cfg{};
    cfg.on_candidate = rtc_on_local_candidate;
    cfg.on_state = ice_on_state;
    cfg.on_rx = ice_on_rx;
    cfg.on_nat = ice_on_nat;
    cfg.loop = &s->ctx->loop;
    // The two kinds of peer split the roles in opposite ways: a called station is controlled
    // towards a browser and controlling towards the phone app. Both ends must arrive at opposite
    // roles, or ICE runs into a role conflict.
    if (s->params.is_webrtc) {
        // A browser follows RFC 8445 and JSEP: the offerer controls.
        cfg.role = s->params.is_callee ? KOVA_P2P_ICE_CONTROLLED : KOVA_P2P_ICE_CONTROLLING;
        cfg.standard_roles = 1;
    } else {
        // The phone app gives the called side control.
        cfg.role = s->params.is_callee ? KOVA_P2P_ICE_CONTROLLING : KOVA_P2P_ICE_CONTROLLED;
    }
    cfg.nominate_wait_ms = 200;
    snprintf(cfg.ufrag, sizeof cfg.ufrag, "%.*s", (int)sizeof cfg.ufrag - 1, s->local_sdp.ice_ufrag);
    snprintf(cfg.password, sizeof cfg.password, "%.*s", (int)sizeof cfg.password - 1, s->local_sdp.ice_pwd);
    // The token is the JSON array text as it was printed from the connect token or from the peer's
    // offer.
    snprintf(cfg.servers, sizeof cfg.servers, "%s", s->params.ice_token);
    kova_p2p_ice_session *agent = nullptr;
    if (kova_p2p_ice_session_create(&cfg, &agent) != 0 || !agent) return -1;
    if (kova_p2p_ice_set_user_data(agent, s) != 0) {
        kova_p2p_ice_session_destroy(agent);
        // The two error values differ in weight: start_transport ends the session on -2, while -1
        // costs only this one transport.
        return -2;
    }
    auto *it = static_cast<IceTransport *>(kova_p2p_zmalloc(sizeof(IceTransport)));
    if (!it) {
        // No wrapper owns the agent yet, so it has to be destroyed here.
        kova_p2p_ice_session_destroy(agent);
        return -1;
    }
    it->t.send = ice_send;
    it->t.ice_stats = ice_stats;
    it->t.destroy = ice_destroy;
    it->t.user = s;
    it->agent = agent;
    // A borrowed pointer for handing over credentials and candidates; the wrapper stays the owner
    // and ice_destroy clears it.
    s->ice_agent = agent;
    *out = &it->t;
    return 0;
}

int create_relay(rtc_session_t *s, bool udp, rtc_transport_t **out) {
    kova_p2p_relay_tp_config cfg{};
    cfg.loop = &s->ctx->loop;
    cfg.on_status = udp ? udp_on_status : tcp_on_status;
    cfg.on_data = udp ? udp_on_data : tcp_on_data;
    cfg.callee = s->params.is_callee;
    snprintf(cfg.local_id, sizeof cfg.local_id, "%s", s->ctx->opts.local_id);
    snprintf(cfg.remote_id, sizeof cfg.remote_id, "%s", s->params.remote_id);
    snprintf(cfg.session_id, sizeof cfg.session_id, "%s", s->params.session_id);
    snprintf(cfg.token, sizeof cfg.token, "%s", udp ? s->params.udp_token : s->params.tcp_token);
    relay_tp_t *tp = nullptr;
    int r = udp ? kova_p2p_udp_session_create(&cfg, &tp) : kova_p2p_tcp_session_create(&cfg, &tp);
    if (r != 0 || !tp) return -1;
    r = udp ? kova_p2p_udp_session_set_user_data(tp, s) : kova_p2p_tcp_session_set_user_data(tp, s);
    // A null wrapper stands for two failures, and r keeps them apart below: non-zero means the
    // user data could not be set (-2), zero means there was no memory (-1).
    auto *rt = r == 0 ? static_cast<RelayTransport *>(kova_p2p_zmalloc(sizeof(RelayTransport))) : nullptr;
    if (!rt) {
        if (udp) kova_p2p_udp_session_destroy(tp);
        else kova_p2p_tcp_session_destroy(tp);
        return r == 0 ? -1 : -2;
    }
    rt->t.send = relay_send;
    rt->t.relay_stats = relay_stats;
    rt->t.destroy = relay_destroy;
    rt->t.user = s;
    rt->tp = tp;
    rt->udp = udp;
    *out = &rt->t;
    return 0;
}

// A kind that is neither ICE nor UDP is built as TCP.
int default_create(rtc_session_t *s, int kind, rtc_transport_t **out) {
    if (kind == RTC_TRANSPORT_ICE) return create_ice(s, out);
    return create_relay(s, kind == RTC_TRANSPORT_UDP, out);
}

const rtc_transport_factory_t kDefaultFactory = {default_create};
// Only the pointer is held, so an installed table must outlive its use. It is atomic because it
// can be exchanged while a worker reads it.
std::atomic<const rtc_transport_factory_t *> g_factory{&kDefaultFactory};

/* ---- set-up steps ---- */

/* The peer's key from its description. A key that is there must be 32
 * hexadecimal digits; a missing one keeps the all-zero key that phones of
 * the first generation rely on. */
int read_remote_key(rtc_session_t *s, uint8_t key[16]) {
    memset(key, 0, 16);
    if (!s->remote_sdp.aes_key[0]) {
        P2P_LOGI(CON_SRC, "rtc session %d: peer sent no aes key, using the zero key\n", s->handle);
        return 0;
    }
    // Checked before decoding, so that a malformed key ends the set-up instead of being taken for
    // a missing one.
    if (!kova_p2p_sdp_aes_key_is_valid(&s->remote_sdp)) {
        P2P_LOGE(CON_SRC, "rtc session %d: peer's aes key is not 32 hex digits\n", s->handle);
        return -1;
    }
    return kova_p2p_sdp_get_aes_key(&s->remote_sdp, key, 16);
}

/* Browser callee: the application decides whether this browser may in. */
int admit_browser(rtc_session_t *s) {
    // Without a callback no browser is admitted; with one, a result of 0 or more admits. The log
    // line gives only the length of the credentials, not their text.
    auto auth = s->ctx->opts.cb.auth;
    const char *lid = s->ctx->opts.local_id;
    const char *a = s->params.auth;
    if (!auth || auth(lid, (int)strlen(lid), a, (int)strlen(a)) < 0) {
        rtc_session_set_close_reason(s, 7);
        P2P_LOGE(CON_SRC, "rtc session %d auth failed(%zu bytes)\n", s->handle, strlen(a));
        return -1;
    }
    P2P_LOGI(CON_SRC, "rtc session %d auth success\n", s->handle);
    return 0;
}

int setup_crypto(rtc_session_t *s) {
    const rtc_session_param_t &p = s->params;
    if (p.is_webrtc) {
        // Admission comes before the DTLS set-up, so a refused browser costs no identity.
        if (p.is_callee && admit_browser(s) != 0) return -1;
        // The identity's fingerprint goes into the description before it is
        // written.
        if (rtc_dtls_init(s) != 0) {
            P2P_LOGE(CON_SRC, "rtc session %d init mbedtls failed\n", s->handle);
            return -1;
        }
        if (p.is_callee) {
            uint8_t key[16];
            if (read_remote_key(s, key) != 0) {
                P2P_LOGE(CON_SRC, "rtc session %d init mbedtls failed\n", s->handle);
                return -1;
            }
            memcpy(s->aes_key, key, 16);
        }
        return 0;
    }
    uint8_t key[16];
    // The caller keeps the key it already holds and the callee replaces it with the one from the
    // offer, so both ends use the offerer's key. Working on a copy leaves the session's key as it
    // was when reading fails.
    memcpy(key, s->aes_key, 16);
    if (p.is_callee && read_remote_key(s, key) != 0) {
        P2P_LOGE(CON_SRC, "rtc session %d init mbedtls failed\n", s->handle);
        return -1;
    }
    // Both conditions are needed: a session whose key was accepted but whose HMAC is not ready
    // must not go on.
    if (rtc_session_set_aes_key(s, key) != 0 || !s->hmac_ready) {
        P2P_LOGE(CON_SRC, "rtc session %d init mbedtls failed\n", s->handle);
        return -1;
    }
    return 0;
}

// The stored text is parsed again so that the token travels as a JSON value and not as a quoted
// string. An empty or unparsable text leaves the field out.
void add_token(cJSON *msg, const char *name, const char *text) {
    if (!text[0]) return;
    cJSON *j = cJSON_Parse(text);
    if (j) cJSON_AddItemToObject(msg, name, j);
}

// Indexed by transport kind, so the order must follow the RTC_TRANSPORT_ constants.
const char *const kKindNames[] = {"ice", "udp", "tcp"};

/* One transport from its token. A transport already attached (a test path)
 * is kept. 0, or -1 when the session must fail. */
int start_transport(rtc_session_t *s, int kind, const char *token) {
    rtc_transport_t *have = kind == RTC_TRANSPORT_ICE ? s->ice : kind == RTC_TRANSPORT_UDP ? s->udp : s->tcp;
    if (have) return 0;
    // The state goes to -1 before anything is tried, so a transport with no token or a failed
    // creation already counts as unavailable. The handler reads 0 as pending and a positive value
    // as up.
    int *state = kind == RTC_TRANSPORT_ICE ? &s->ice_state : kind == RTC_TRANSPORT_UDP ? &s->udp_state : &s->tcp_state;
    *state = -1;
    if (!token[0]) return 0;
    rtc_transport_t *t = nullptr;
    int r = g_factory.load()->create(s, kind, &t);
    if (r == -2) {
        P2P_LOGE(CON_SRC, kind == RTC_TRANSPORT_ICE ? "rtc session %d set ice user data failed\n"
                          : kind == RTC_TRANSPORT_UDP ? "rtc session %d set udp session user data failed\n"
                                                      : "rtc session %d set tcp session user data failed\n",
                 s->handle);
        return -1;
    }
    // Not fatal: another transport may still connect, and the handler gives up once none is
    // pending.
    if (r != 0 || !t) {
        P2P_LOGE(CON_SRC, "rtc session %d create %s session failed\n", s->handle, kKindNames[kind]);
        return 0;
    }
    rtc_session_attach_transport(s, kind, t);
    return 0;
}

// Entered is set first, so the set-up runs once even if it fails. Crypto precedes the description,
// which carries its results, and the description precedes the agent, so that local candidates are
// sent after it.
int first_call(rtc_session_t *s, uint64_t now) {
    s->entered = 1;
    s->state_start = now;
    s->state_limit = s->params.connect_limit_time_ms;
    if (setup_crypto(s) != 0) return -1;
    rtc_session_send_description(s);
    // An answer that serves no section leaves nothing to connect: the
    // session ends now (the peer has the answer, then the disconnect).
    if (s->params.is_webrtc && s->params.is_callee && kova_p2p_sdp_served_sections(&s->local_sdp) == 0) {
        P2P_LOGW(CON_SRC, "rtc session %d: the offer has no section the station can serve\n", s->handle);
        rtc_session_set_close_reason(s, 10);
        return -1;
    }
    if (start_transport(s, RTC_TRANSPORT_ICE, s->params.ice_token) != 0) return -1;
    // Candidates that came before the agent existed are handed over now.
    rtc_session_give_remote_candidates(s);
    if (start_transport(s, RTC_TRANSPORT_UDP, s->params.udp_token) != 0) return -1;
    return start_transport(s, RTC_TRANSPORT_TCP, s->params.tcp_token);
}

/* The peer's ICE credentials go to the agent once. */
void give_remote_credentials(rtc_session_t *s, uint64_t now) {
    kova_p2p_sdp_t *r = &s->remote_sdp;
    // Nothing happens until both parts are there. Emptying them afterwards marks them as handed
    // over, and t_remote_cred, which keeps the first time, stops the resending of signalling.
    if (!r->ice_ufrag[0] || !r->ice_pwd[0]) return;
    if (s->ice_agent) kova_p2p_ice_start_check(s->ice_agent, r->ice_ufrag, r->ice_pwd);
    r->ice_ufrag[0] = 0;
    r->ice_pwd[0] = 0;
    if (!s->t_remote_cred) s->t_remote_cred = now;
}

}  // namespace

void rtc_session_send_description(rtc_session_t *s) {
    const char *type = s->params.is_callee ? "answer" : "offer";
    // Static storage keeps 4 KB off the worker's small stack, and one buffer per thread needs no
    // lock.
    static thread_local char text[4096];
    // Every description of the session carries the origin of its first.
    if (!s->local_sdp.origin) s->local_sdp.origin = board_wall_ms() / 1000;
    if (kova_p2p_sdp_write(&s->local_sdp, type, text, sizeof text) < 0) {
        P2P_LOGE(CON_SRC, "rtc session %d write %s failed\n", s->handle, type);
        return;
    }
    cJSON *msg = cJSON_CreateObject();
    if (!msg || !cJSON_AddStringToObject(msg, "sdp", text)) {
        cJSON_Delete(msg);
        P2P_LOGE(CON_SRC, "rtc session %d build %s failed\n", s->handle, type);
        return;
    }
    // The tokens go along because a called peer builds its transports from those in the offer.
    add_token(msg, "token", s->params.ice_token);
    add_token(msg, "udp_token", s->params.udp_token);
    add_token(msg, "tcp_token", s->params.tcp_token);
    rtc_session_build_and_send(s, type, msg);
}

// Returns the table in use before, so that a caller can put it back; null restores the default.
// Transports already created keep their own functions.
const rtc_transport_factory_t *rtc_connect_set_transport_factory(const rtc_transport_factory_t *f) {
    return g_factory.exchange(f ? f : &kDefaultFactory);
}

// Returns 0 when a path is up, 1 when the set-up has failed and 2 while it waits. The order of the
// tests matters: a requested break wins over a transport that is up, and a path that is up wins
// over a close or the time limit.
int rtc_state_p2p_connect_handler(rtc_session_t *s) {
    uint64_t now = kova_p2p_misc_now_ms();
    if (!s->entered && first_call(s, now) != 0) return 1;
    if (s->connect_break) {
        P2P_LOGE(CON_SRC, "rtc session %d connect break\n", s->handle);
        return 1;
    }
    give_remote_credentials(s, now);
    if (s->ice_state > 0) {
        s->t_connected = now;
        return 0;
    }
    // The interval is measured from the start of the state, not from the last resend. Starting at
    // 1000, signalling is resent at about 1000, 2000, 4000 and 8000 ms.
    if (s->ice_state == 0 && !s->t_remote_cred && now - s->state_start >= s->retrans_interval) {
        rtc_session_retransmit_signaling(s);
        s->retrans_interval *= 2;
        // set_remote_online halves the interval, possibly down to 0; without this floor, doubling
        // 0 would resend on each pass.
        if (s->retrans_interval < 1000) s->retrans_interval = 1000;
    }
    if (rtc_session_media_path_up(s)) {
        s->t_connected = now;
        return 0;
    }
    if (s->local_close || s->remote_close) {
        P2P_LOGE(CON_SRC, "rtc session %d close: %u,%u\n", s->handle, s->local_close.load(), s->remote_close);
        return 1;
    }
    if (now - s->state_start >= s->state_limit) {
        rtc_session_set_close_reason(s, 10);
        P2P_LOGE(CON_SRC, "rtc session %d connect timeout\n", s->handle);
        return 1;
    }
    // Waits only while some transport may still come up; otherwise the session fails now instead
    // of at the time limit.
    if (rtc_session_media_path_pending(s)) return 2;
    rtc_session_set_close_reason(s, 10);
    P2P_LOGE(CON_SRC, "rtc session %d connect failed\n", s->handle);
    return 1;
}

/* ---- candidates ---- */

void rtc_on_local_candidate(kova_p2p_ice_session *agent, int status, const char *text) {
    P2P_LOGD(CON_SRC, "on local ice candidate: status[%d] %s\n", status, text ? text : "(null)");
    rtc_session_t *s = session_of_agent(agent);
    if (!s || status != 0 || !text) return;
    // An empty text is still sent to the peer but not stored as a candidate.
    if (text[0]) kova_p2p_sdp_add_candidate(&s->local_sdp, text);
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddStringToObject(msg, "candidate", text);
    rtc_session_build_and_send(s, "candidate", msg);
    rtc_session_restart_timer(s);
}

int rtc_session_add_remote_candidate(rtc_session_t *s, const char *text) {
    if (kova_p2p_sdp_add_candidate(&s->remote_sdp, text) != 0) {
        P2P_LOGW(CON_SRC, "rtc session %d remote candidate dropped: list full\n", s->handle);
        return -1;
    }
    rtc_session_give_remote_candidates(s);
    return 0;
}

void rtc_session_give_remote_candidates(rtc_session_t *s) {
    if (!s->ice_agent) return;
    // remote_cands_given is a cursor into the list: with 3 held and 1 given, entries 1 and 2 go
    // out and it ends at 3. It moves before the call, so a refused candidate is not offered again.
    // Without an agent it stays put and the candidates wait.
    while (s->remote_cands_given < s->remote_sdp.candidate_count) {
        const char *t = s->remote_sdp.candidates[s->remote_cands_given++].text;
        if (kova_p2p_ice_add_remote_candidate(s->ice_agent, t) != 0)
            P2P_LOGW(CON_SRC, "rtc session %d remote candidate refused: %.200s\n", s->handle, t);
    }
}
