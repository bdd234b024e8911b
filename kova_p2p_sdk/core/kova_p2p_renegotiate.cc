/* A peer's offer in a session that has one already. A browser session has one
 * transport and the media it serves were fixed by the first answer: a new
 * offer that keeps both (a microphone added or removed, a direction
 * changed) is answered, with the peer's new sources taken; one that would
 * need a new transport (an ICE restart, another fingerprint or DTLS role),
 * other sections or other codecs ends the session with close reason 13 in
 * its "disconnect", which tells the peer to start a new session. An offer
 * with the SDP already answered is a repeat: its answer is sent again; one
 * older than the offer answered (its origin's version lower) is dropped, so
 * a late copy takes nothing back. */
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "kova_p2p_ctx.h"
#include "kova_p2p_log.h"
#include "kova_sdp.h"

#define RENEG_SRC "src/kova_rtc"

namespace {

constexpr int kCloseOfferRefused = 13;
constexpr uint64_t kRepeatGapMs = 500;

/* The index of the last answer the session sent; -1 when none. */
int last_answer(const rtc_session_t *s) {
    int last = -1, n = cJSON_GetArraySize(s->sig_out);
    for (int i = 0; i < n; ++i) {
        cJSON *type = cJSON_GetObjectItem(cJSON_GetArrayItem(s->sig_out, i), "type");
        if (cJSON_IsString(type) && strcmp(type->valuestring, "answer") == 0) last = i;
    }
    return last;
}

/* While connecting, everything sent so far (the answer and our
 * candidates); later the answer alone, or nothing for an application
 * session, whose peer resends its offer only to be answered. An answer
 * to an earlier offer of the session is not sent again. */
void repeat(rtc_session_t *s) {
    uint64_t now = kova_p2p_misc_now_ms();
    if (s->t_last_retrans && now - s->t_last_retrans < kRepeatGapMs) return;
    bool all = s->state == P2P_CONNECT;
    if (!all && !s->params.is_webrtc) return;
    P2P_LOGD(RENEG_SRC, "rtc session %d: offer repeated, what answered it sent again\n", s->handle);
    s->t_last_retrans = now;
    int last = last_answer(s), n = cJSON_GetArraySize(s->sig_out);
    for (int i = 0; i < n; ++i) {
        cJSON *item = cJSON_GetArrayItem(s->sig_out, i);
        cJSON *type = cJSON_GetObjectItem(item, "type"), *c = cJSON_GetObjectItem(item, "content");
        bool answer = cJSON_IsString(type) && strcmp(type->valuestring, "answer") == 0;
        if (i != last && (answer || !all)) continue;
        if (cJSON_IsString(c)) rtc_session_send_signaling(s, c->valuestring, 1);
    }
}

void refuse(rtc_session_t *s, const char *why) {
    P2P_LOGE(RENEG_SRC, "rtc session %d: new offer refused, %s: the session ends\n", s->handle, why);
    rtc_session_set_close_reason(s, kCloseOfferRefused);
    if (s->local_close == 0) s->local_close = 1;
    rtc_session_restart_timer(s);
}

void keep_offer(rtc_session_t *s, const char *sdp) {
    size_t n = strlen(sdp) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (!copy) return;
    memcpy(copy, sdp, n);
    free(s->offer_sdp);
    s->offer_sdp = copy;
}

void renegotiate(rtc_session_t *s, const char *sdp) {
    auto first = std::make_unique<kova_p2p_sdp_t>();
    auto again = std::make_unique<kova_p2p_sdp_t>();
    for (kova_p2p_sdp_t *r : {first.get(), again.get()})
        kova_p2p_sdp_init(r, nullptr, nullptr, nullptr, nullptr, nullptr, KOVA_P2P_SDP_ROLE_PASSIVE);
    kova_p2p_sdp_parse(first.get(), s->offer_sdp);
    kova_p2p_sdp_parse(again.get(), sdp);
    // An offer older than the one answered (a late copy of an earlier one)
    // would take the session back: it is not answered.
    if (again->version < first->version) {
        P2P_LOGW(RENEG_SRC, "rtc session %d: offer of version %llu after %llu, dropped\n", s->handle,
                 (unsigned long long)again->version, (unsigned long long)first->version);
        return;
    }
    if (!kova_p2p_sdp_same_transport(first.get(), again.get()))
        return refuse(s, "its ICE credentials, fingerprint or sections are not those of the first");
    auto local = std::make_unique<kova_p2p_sdp_t>(s->local_sdp);
    kova_p2p_sdp_reset_answer(local.get());
    kova_p2p_sdp_negotiate(local.get(), again.get(), "offer");
    // The DTLS association stays: an offer saying "actpass" keeps our role.
    if (local->dtls_role != s->local_sdp.dtls_role) {
        if (again->dtls_role != 0) return refuse(s, "it asks for the other DTLS role");
        local->dtls_role = s->local_sdp.dtls_role;
    }
    if (!kova_p2p_sdp_same_service(&s->local_sdp, local.get()))
        return refuse(s, "it changes the sections or codecs served");
    local->version = s->local_sdp.version + 1;
    s->local_sdp = *local;
    // The peer's new terms and sources; its transport (credentials already
    // handed to the agent, candidates) stays as it was.
    kova_p2p_sdp_t *r = &s->remote_sdp;
    memcpy(again->candidates, r->candidates, sizeof r->candidates);
    again->candidate_count = r->candidate_count;
    memcpy(again->ice_ufrag, r->ice_ufrag, sizeof r->ice_ufrag);
    memcpy(again->ice_pwd, r->ice_pwd, sizeof r->ice_pwd);
    memcpy(again->fingerprint, r->fingerprint, sizeof r->fingerprint);
    again->dtls_role = r->dtls_role;
    *r = *again;
    keep_offer(s, sdp);
    static const char *const kDirections[] = {"inactive", "sendonly", "recvonly", "sendrecv"};
    P2P_LOGI(RENEG_SRC, "rtc session %d: new offer answered, audio %s, video %s\n", s->handle,
             s->local_sdp.audio.name[0] ? kDirections[s->local_sdp.audio_direction & 3] : "refused",
             s->local_sdp.video.name[0] ? kDirections[s->local_sdp.video_direction & 3] : "refused");
    // An answer not sent yet goes out with the session's first run. The
    // answers to earlier offers are forgotten: signalling resent while
    // connecting carries the newest alone, and many offers keep one.
    if (last_answer(s) < 0) return;
    for (int i = cJSON_GetArraySize(s->sig_out) - 1; i >= 0; --i) {
        cJSON *type = cJSON_GetObjectItem(cJSON_GetArrayItem(s->sig_out, i), "type");
        if (cJSON_IsString(type) && strcmp(type->valuestring, "answer") == 0) cJSON_DeleteItemFromArray(s->sig_out, i);
    }
    rtc_session_send_description(s);
}

}  // namespace

bool rtc_session_take_offer(rtc_session_t *s, const char *sdp, bool first) {
    bool browser = s->params.is_callee && s->params.is_webrtc;
    if (first) {
        if (browser) keep_offer(s, sdp);
        return false;
    }
    if (!browser || !s->offer_sdp || strcmp(s->offer_sdp, sdp) == 0) repeat(s);
    else renegotiate(s, sdp);
    return true;
}
