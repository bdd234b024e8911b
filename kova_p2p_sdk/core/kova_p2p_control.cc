/* Control messages posted by the public calls, their handling on the worker,
 * and the connect token. Texts are built by the JSON library, so ids from
 * the network cannot break them. */
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kova_p2p_ctx.h"
#include "kova_p2p_lock.h"
#include "kova_p2p_log.h"

// Turns public calls into JSON messages and carries them out on the worker. The builders run on
// the caller's side and return a text for the worker's queue; the worker parses it and passes it
// to the dispatcher, which finds the sessions concerned and changes their flags, or creates a
// session for a connect. A connect token is first checked and completed, then wrapped into the
// message, and checked again when the message is processed. Outcomes return to waiting callers
// through the context's result list, matched by session id.
#define CTL_SRC "src/kova_rtc"

namespace {

using kova_p2p::Lock;

// Returns null for a missing field as well as for one of another type. The pointer leads into the
// JSON tree and dies with it.
const char *str_of(const cJSON *obj, const char *name) {
    cJSON *it = cJSON_FindObjectItem(obj, name);
    return cJSON_ItemIsString(it) ? it->valuestring : nullptr;
}

void copy_text(char *dst, size_t n, const char *src) { snprintf(dst, n, "%s", src ? src : ""); }

// All or nothing: a cut JSON text could not be parsed again. With n = 8 a text of 7 characters is
// copied, and one of 8 leaves dst empty, which later means that this transport has no token.
void print_into(char *dst, size_t n, const cJSON *item) {
    dst[0] = 0;
    if (!item) return;
    char *t = cJSON_PrintUnformatted(item);
    if (!t) return;
    if (strlen(t) < n) copy_text(dst, n, t);
    else P2P_LOGE(CTL_SRC, "server token too long: %zu\n", strlen(t));
    cJSON_free(t);
}

/* The rejected connect still answers its caller, so that the call returns. */
void reject_connect(kova_p2p_rtc_ctx_t *ctx, const cJSON *args) {
    const cJSON *token = cJSON_FindObjectItem(args, "token");
    const cJSON *session = cJSON_FindObjectItem(token, "session");
    const char *sid = str_of(session, "sessionId");
    // The session id is what ties the result to its caller, so without one no result is posted.
    if (sid) ctx_post_result(ctx, 0, -1, 0, sid);
}

// The flag is read by the connect handler on its next pass. The close reason is set only while the
// session is still being set up, so an established one keeps its own.
void break_connect(rtc_session_t *s) {
    s->connect_break = 1;
    if (s->state == P2P_CONNECT || s->state == DTLS_SRTP_KEY_NEGO) rtc_session_set_close_reason(s, 3);
}

// The checks run from the outer fields to the token's contents and then the number ranges, and a
// failure at each stage goes through reject_connect before returning -1.
int process_connect(kova_p2p_rtc_ctx_t *ctx, cJSON *args) {
    const char *remote_id = str_of(args, "remote_id");
    const char *trace_id = str_of(args, "trace_id");
    cJSON *token = cJSON_FindObjectItem(args, "token");
    cJSON *lan = cJSON_FindObjectItem(args, "lan_mode");
    cJSON *tmo = cJSON_FindObjectItem(args, "timeout_ms");
    if (!remote_id || !trace_id || !cJSON_ItemIsObject(token) || !cJSON_ItemIsNumber(lan) || !cJSON_ItemIsNumber(tmo)) {
        P2P_LOGE(CTL_SRC, "invalid control msg:connect: invalid args\n");
        reject_connect(ctx, args);
        return -1;
    }
    cJSON *session = cJSON_FindObjectItem(token, "session");
    cJSON *ices = cJSON_FindObjectItem(token, "ices");
    cJSON *udp = cJSON_FindObjectItem(token, "udpRelay");
    cJSON *tcp = cJSON_FindObjectItem(token, "tcpRelay");
    // All six must be present as strings, although uid and devId are only checked and not copied
    // below.
    const char *names[] = {"uid", "devId", "sessionId", "iceUfrag", "icePassword", "aesKey"};
    bool ok = cJSON_ItemIsObject(session);
    for (const char *n : names) ok = ok && str_of(session, n);
    // At least one way to connect has to be given.
    ok = ok && (cJSON_ItemIsArray(ices) || cJSON_ItemIsObject(udp) || cJSON_ItemIsObject(tcp));
    if (!ok) {
        P2P_LOGE(CTL_SRC, "format server tokens failed\n");
        reject_connect(ctx, args);
        return -1;
    }
    // Both numbers are range-checked before they are narrowed: lan_mode is 0 or
    // 1, the connect limit lies within what the public connect call allows.
    double lan_v = lan->valuedouble, tmo_v = tmo->valuedouble;
    // Written as negated ranges, so that a value for which no comparison holds is refused as well.
    if (!(lan_v == 0 || lan_v == 1) || !(tmo_v >= kConnectLimitMinMs && tmo_v <= kConnectLimitMaxMs)) {
        P2P_LOGE(CTL_SRC, "invalid control msg:connect: lan_mode or timeout_ms out of range\n");
        reject_connect(ctx, args);
        return -1;
    }
    // Zeroed, so is_callee and is_webrtc stay 0: a session made here is the offering side towards
    // the phone protocol.
    rtc_session_param_t p{};
    p.ctx = ctx;
    p.connect_limit_time_ms = (uint32_t)tmo_v;
    p.lan_mode = (uint32_t)lan_v;
    copy_text(p.remote_id, sizeof p.remote_id, remote_id);
    copy_text(p.session_id, sizeof p.session_id, str_of(session, "sessionId"));
    copy_text(p.trace_id, sizeof p.trace_id, trace_id);
    copy_text(p.ice_ufrag, sizeof p.ice_ufrag, str_of(session, "iceUfrag"));
    copy_text(p.ice_pwd, sizeof p.ice_pwd, str_of(session, "icePassword"));
    copy_text(p.aes_key, sizeof p.aes_key, str_of(session, "aesKey"));
    p.channel_count = ctx->opts.max_channel_number;
    if (cJSON_ItemIsArray(ices)) print_into(p.ice_token, sizeof p.ice_token, ices);
    // In LAN mode the relay tokens stay empty, and start_transport then leaves both relays
    // unavailable.
    if (p.lan_mode == 0) {
        if (cJSON_ItemIsObject(udp)) print_into(p.udp_token, sizeof p.udp_token, udp);
        if (cJSON_ItemIsObject(tcp)) print_into(p.tcp_token, sizeof p.tcp_token, tcp);
    }
    int status = 0;
    rtc_session_t *s = rtc_session_create(ctx, &p, &status);
    if (!s) {
        P2P_LOGE(CTL_SRC, "create rtc session failed\n");
        ctx_post_result(ctx, 0, -1, 0, p.session_id);
        return -1;
    }
    // A break asked for after this connect began and before its session was
    // made ends it here; one asked for later ends it through its message.
    cJSON *gen = cJSON_FindObjectItem(args, "break_gen");
    if (cJSON_ItemIsNumber(gen)) {
        s->connect_gen = (uint32_t)gen->valuedouble;
        // For example, a connect built at count 3 finds the count at 4 if a break came in between,
        // and its session is marked as broken before it joins the list.
        if (s->connect_gen != ctx->connect_breaks.load()) break_connect(s);
    }
    rtc_session_add(ctx, s);
    return 0;
}

int process_close(kova_p2p_rtc_ctx_t *ctx, cJSON *args) {
    const char *h = str_of(args, "handle");
    cJSON *reason = cJSON_FindObjectItem(args, "reason");
    if (!h || !cJSON_ItemIsNumber(reason)) {
        P2P_LOGE(CTL_SRC, "invalid control msg:close: invalid args\n");
        return -1;
    }
    rtc_session_t *s = rtc_session_find_by_handle(ctx, atoi(h));
    // A session that is already gone counts as closed, so this is no error.
    if (!s) return 0;
    // The first close decides the reason; a repeated one does not overwrite it.
    if (s->local_close == 0) {
        s->close_reason_local = reason->valueint;
        s->local_close = 1;
    }
    rtc_session_set_close_reason(s, 4);
    rtc_session_restart_timer(s);
    // Pairs with the lookup by handle above; s must not be used after it.
    rtc_session_release(s);
    return 0;
}

// Runs f with the session list locked. f must not unlink its session, because the next pointer is
// read after f returns.
template <typename F>
void for_each_session(kova_p2p_rtc_ctx_t *ctx, F f) {
    Lock l(&ctx->sessions_mutex);
    for (kova_p2p_link *p = ctx->sessions.next; p != &ctx->sessions; p = p->next)
        f(KOVA_P2P_CONTAINER(p, rtc_session_t, link));
}

}  // namespace

// Returns -1 for a malformed message and 0 otherwise, also for an unknown command. args must be an
// object even for commands that read nothing from it.
int ctx_process_control(kova_p2p_rtc_ctx_t *ctx, cJSON *msg) {
    const char *cmd = str_of(msg, "cmd");
    if (!cmd) {
        P2P_LOGD(CTL_SRC, "invalid control msg: invalid json, no cmd field\n");
        return -1;
    }
    cJSON *args = cJSON_FindObjectItem(msg, "args");
    if (!cJSON_ItemIsObject(args)) {
        P2P_LOGD(CTL_SRC, "invalid control msg: invalid json, no args field\n");
        return -1;
    }
    P2P_LOGI(CTL_SRC, "process control %s\n", cmd);
    if (strcmp(cmd, "connect") == 0) return process_connect(ctx, args);
    if (strcmp(cmd, "connect_break") == 0) {
        // With its count, only the sessions made under an older one: a
        // connect begun after this break (its session possibly made already)
        // goes on. Without, every session.
        const char *gen = str_of(args, "gen");
        // The count arrives as text because ctx_build_simple_msg writes string values only.
        uint32_t g = gen ? (uint32_t)strtoul(gen, nullptr, 10) : 0;
        for_each_session(ctx, [g, gen](rtc_session_t *s) {
            // The signed difference keeps the order right when the counter wraps: a session made
            // at 4294967295 against a break at 0 gives -1 and is broken, while equal counts give 0
            // and the session goes on.
            if (!gen || (int32_t)(s->connect_gen - g) < 0) break_connect(s);
        });
        return 0;
    }
    if (strcmp(cmd, "listen_break") == 0) {
        // The break travels as an ordinary entry of the result list, marked as incoming, with
        // handle -1 and no session id.
        ctx_post_result(ctx, -1, 0, 1, "");
        return 0;
    }
    if (strcmp(cmd, "retransmit_signaling") == 0) {
        const char *sid = str_of(args, "session_id"), *rid = str_of(args, "remote_id"), *path = str_of(args, "path");
        if (!sid || !rid || !path) {
            P2P_LOGE(CTL_SRC, "invalid control msg:retransmit_signaling: invalid args\n");
            return -1;
        }
        rtc_session_t *s = rtc_session_find(ctx, rid, sid);
        if (!s || s->state != P2P_CONNECT) return 0;
        uint64_t now = kova_p2p_misc_now_ms();
        // Requests closer than 500 ms to the last resend are dropped: after one at 10000, a
        // request at 10400 does nothing and one at 10500 passes. A time of 0 means that nothing
        // has been resent yet.
        if (s->t_last_retrans && now - s->t_last_retrans < 500) return 0;
        rtc_session_retransmit_signaling(s);
        return 0;
    }
    if (strcmp(cmd, "close") == 0) return process_close(ctx, args);
    if (strcmp(cmd, "set_remote_online") == 0) {
        const char *rid = str_of(args, "remote_id");
        if (!rid) {
            P2P_LOGE(CTL_SRC, "invalid control msg:set_remote_online: invalid args\n");
            return -1;
        }
        uint64_t now = kova_p2p_misc_now_ms();
        for_each_session(ctx, [&](rtc_session_t *s) {
            if (strcmp(s->params.remote_id, rid) != 0) return;
            // Halving brings the next resend forward. With an interval of 4000 and 2500 ms gone,
            // the new value of 2000 is already exceeded, so the connect handler resends on its
            // next pass.
            s->retrans_interval /= 2;
            s->t_remote_online = now;
        });
        return 0;
    }
    if (strcmp(cmd, "reset") == 0) {
        P2P_LOGI(CTL_SRC, "handling reset local id\n");
        const char *lid = str_of(args, "local_id");
        if (!lid) {
            P2P_LOGE(CTL_SRC, "invalid control msg:reset: invalid args\n");
            return -1;
        }
        for_each_session(ctx, [](rtc_session_t *s) {
            // A close already under way keeps its value.
            if (s->local_close == 0) s->local_close = 1;
            rtc_session_set_close_reason(s, 11);
            rtc_session_restart_timer(s);
        });
        // The new id only waits here: ctx_worker_pass takes it over once no session is left, since
        // the closing sessions still speak under the old one. A later reset replaces the waiting
        // id.
        copy_text(ctx->pending_local_id, sizeof ctx->pending_local_id, lid);
        return 0;
    }
    return 0;
}

cJSON *ctx_parse_connect_token(const char *token, int token_len, int lan_mode) {
    // Parsed by length, so the token needs no terminator. The tree returned belongs to the caller.
    cJSON *t = (token && token_len > 0) ? cJSON_ParseWithLength(token, (size_t)token_len) : nullptr;
    if (!cJSON_ItemIsObject(t)) {
        P2P_LOGE(CTL_SRC, "connect failed: invalid token\n");
        cJSON_Delete(t);
        return nullptr;
    }
    cJSON *session = cJSON_FindObjectItem(t, "session");
    bool lan = lan_mode != 0;
    if (!session) {
        session = cJSON_AddObjectToObject(t, "session");
        cJSON_AddStringToObject(session, "uid", "");
        cJSON_AddStringToObject(session, "devId", "");
        // These values only fix the lengths, 32, 24, 4 and 32; setting lan makes the loop below
        // replace each of them with random characters.
        cJSON_AddStringToObject(session, "sessionId", std::string(32, 'x').c_str());
        cJSON_AddStringToObject(session, "icePassword", std::string(24, 'x').c_str());
        cJSON_AddStringToObject(session, "iceUfrag", std::string(4, 'x').c_str());
        cJSON_AddStringToObject(session, "aesKey", std::string(32, 'x').c_str());
        lan = true;
    }
    const char *names[] = {"sessionId", "icePassword", "iceUfrag", "aesKey"};
    bool ok = cJSON_ItemIsObject(session);
    for (const char *n : names) ok = ok && str_of(session, n);
    if (!ok) {
        P2P_LOGE(CTL_SRC, "connect failed: invalid token\n");
        cJSON_Delete(t);
        return nullptr;
    }
    // Also replaces values that came with the token, keeping the length of each.
    if (lan) {
        // Fresh local values: the key as hexadecimal digits, so that all of
        // its 128 bits are random; the others as letters and digits.
        for (const char *n : names) {
            cJSON *it = cJSON_FindObjectItem(session, n);
            size_t len = strlen(it->valuestring);
            // One place more than the text, because the generators write a terminator too: a
            // fragment of 4 characters uses a buffer of 5, and resize then drops the terminator.
            // The new text is as long as the old one.
            std::string v(len + 1, '\0');
            if (strcmp(n, "aesKey") == 0) kova_p2p_misc_rand_hex(&v[0], len + 1);
            else kova_p2p_misc_rand_alnum(&v[0], len + 1);
            v.resize(len);
            cJSON_SetValuestring(it, v.c_str());
        }
    }
    return t;
}

char *ctx_build_connect_msg(const char *remote_id, cJSON *token, const char *trace_id, int timeout_ms, int lan_mode,
                            uint32_t break_gen) {
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "cmd", "connect");
    cJSON *args = cJSON_AddObjectToObject(root, "args");
    cJSON_AddStringToObject(args, "remote_id", remote_id ? remote_id : "");
    // Added by reference, so deleting root leaves the token tree with the caller.
    cJSON_AddItemReferenceToObject(args, "token", token);
    cJSON_AddStringToObject(args, "trace_id", trace_id ? trace_id : "");
    cJSON_AddNumberToObject(args, "timeout_ms", timeout_ms);
    cJSON_AddNumberToObject(args, "lan_mode", lan_mode);
    // The count of breaks at the time of the call; process_connect compares it with the current
    // one.
    cJSON_AddNumberToObject(args, "break_gen", break_gen);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

// A null key leaves its pair out and a null value becomes an empty string. Since the values are
// strings, a message with a numeric field, such as the reason of a close, cannot be built here.
char *ctx_build_simple_msg(const char *cmd, const char *k1, const char *v1, const char *k2, const char *v2,
                           const char *k3, const char *v3) {
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "cmd", cmd);
    cJSON *args = cJSON_AddObjectToObject(root, "args");
    if (k1) cJSON_AddStringToObject(args, k1, v1 ? v1 : "");
    if (k2) cJSON_AddStringToObject(args, k2, v2 ? v2 : "");
    if (k3) cJSON_AddStringToObject(args, k3, v3 ? v3 : "");
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}
