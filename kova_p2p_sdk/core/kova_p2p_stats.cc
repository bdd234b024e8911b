/* Connection statistics: the connection log every session leaves when it
 * ends, and the report a streaming browser session sends every 5 s. */
#include <cjson/cJSON.h>

#include <cstring>
#include <ctime>

#include "kova_p2p_ctx.h"
#include "kova_p2p_log.h"
#include "kova_p2p_media.h"
#include "kova_p2p_stream.h"

// Turns the counters and timestamps of a session into JSON text. The connection log is built on
// one cJSON tree: identity fields first, then the "open", "handshake" and "close" sections, then
// it is printed and put on the context's async queue under TOPIC_LOG. The streaming report follows
// a separate path, out through the signaling channel. Relative times in the log count from
// t_create, those in the report from t_stream. Trees are deleted before the builders return, and
// the printed text belongs to the caller, who releases it with cJSON_free.
#define STATS_SRC "src/kova_rtc"

namespace {

/* Times are written relative to a base; a time never reached is -1. */
double rel(uint64_t t, uint64_t base) { return t ? (double)(int64_t)(t - base) : -1.0; }

// Matches by substring on a lowercased copy, so "turnPassword" is caught by "password" and a
// harmless "monkey" by "key". Array elements carry no name and give false.
bool is_secret_name(const char *name) {
    static const char *const kWords[] = {"username", "credential", "password", "passwd", "secret", "key", "token"};
    if (!name) return false;
    char low[64];
    size_t n = strlen(name);
    // Keeps one byte of the 64 for the terminator written after the loop.
    if (n >= sizeof low) n = sizeof low - 1;
    for (size_t i = 0; i < n; ++i) low[i] = (char)kova_p2p_misc_tolower(name[i]);
    low[n] = 0;
    for (const char *w : kWords)
        if (strstr(low, w)) return true;
    return false;
}

/* The log leaves the device: TURN and relay credentials in the tokens are
 * replaced, the rest of the token's shape is kept. */
void mask(cJSON *item) {
    // Siblings are walked through next and nested objects and arrays by recursion, so the password
    // in {"servers":[{"password":"x"}]} is reached. A null item makes the loop empty.
    for (cJSON *c = item ? item->child : nullptr; c; c = c->next) {
        if (cJSON_IsString(c) && is_secret_name(c->string)) cJSON_SetValuestring(c, "***");
        else if (cJSON_IsObject(c) || cJSON_IsArray(c)) mask(c);
    }
}

// cJSON's add functions return null for a null parent, so o may be the unchecked result of an
// earlier add. The bool lets callers chain adds with && or || and stop at the first failure.
bool add_num(cJSON *o, const char *k, double v) { return cJSON_AddNumberToObject(o, k, v) != nullptr; }

// Writes the same members whether or not the transport can give statistics: without them the times
// are -1, the server is "" and "handshakes" stays empty. The caller owns the result, which is null
// only when the object itself could not be created.
cJSON *relay_json(rtc_transport_t *t, uint64_t base) {
    cJSON *o = cJSON_CreateObject();
    if (!o) return nullptr;
    kova_p2p_relay_tp_stats st{};
    // The list head must point to itself before relay_stats is asked: the loop below ends when it
    // comes back to the head, and the clear at the end runs even if nothing filled the list.
    kova_p2p_link_init(&st.socks);
    bool have = t && t->relay_stats && t->relay_stats(t, &st) == 0;
    add_num(o, "connected", have ? rel(st.connected_time, base) : -1);
    cJSON_AddStringToObject(o, "server", have ? st.server_text : "");
    cJSON *arr = cJSON_AddArrayToObject(o, "handshakes");
    if (!arr) P2P_LOGE(STATS_SRC, "create JSON for tcp handshakes failed\n");
    // The list is circular with st.socks as its head, which is no entry itself. The links sit
    // inside the nodes, so the node is recovered from the link's address.
    for (kova_p2p_link *l = st.socks.next; have && arr && l != &st.socks; l = l->next) {
        auto *n = KOVA_P2P_CONTAINER(l, kova_p2p_relay_sock_stats_node, link);
        cJSON *h = cJSON_CreateObject();
        if (!h) {
            P2P_LOGE(STATS_SRC, "create JSON for tcp handshake failed\n");
            // Leaves the loop, not the function: entries already added are kept and the clear
            // below still runs.
            break;
        }
        // The first failed add skips the remaining fields of this entry.
        if (!cJSON_AddStringToObject(h, "server", n->stats.server_text) ||
            !add_num(h, "connected", rel(n->stats.connect_time, base)) ||
            !add_num(h, "response", rel(n->stats.response_time, base)) ||
            !add_num(h, "complete", rel(n->stats.complete_time, base)))
            P2P_LOGE(STATS_SRC, "create JSON for tcp handshake child item failed\n");
        // Attached even when a field is absent, so that the tree owns h and frees it with the
        // root.
        cJSON_AddItemToArray(arr, h);
    }
    // Comes after the last use of the nodes. cJSON has copied the strings, so the returned object
    // does not depend on st.
    kova_p2p_relay_tp_stats_clear(&st);
    return o;
}

// Follows the same pattern as relay_json, with 0 as the mode when there are no statistics. Nothing
// has to be cleared afterwards here.
cJSON *ice_json(rtc_transport_t *t, uint64_t base) {
    cJSON *o = cJSON_CreateObject();
    if (!o) return nullptr;
    kova_p2p_ice_stats st{};
    bool have = t && t->ice_stats && t->ice_stats(t, &st) == 0;
    add_num(o, "mode", have ? st.path_type : 0);
    add_num(o, "connected", have ? rel(st.nominated_time, base) : -1);
    add_num(o, "p2p", have ? rel(st.first_direct_time, base) : -1);
    add_num(o, "relay", have ? rel(st.first_relay_time, base) : -1);
    // nego is not checked: if it is null, the two adds below do nothing and the rest of the object
    // stands.
    cJSON *nego = cJSON_AddObjectToObject(o, "nego");
    cJSON_AddStringToObject(nego, "local", have ? st.local_addr : "");
    cJSON_AddStringToObject(nego, "remote", have ? st.remote_addr : "");
    return o;
}

// The time is subtracted in 32 bits and read as signed, so a clock wrap between base and candidate
// does no harm: base ending in 0xFFFFFFF0 and time 0x00000010 give 0x20, 32 ms. A candidate older
// than base comes out negative.
cJSON *rtc_candidates_json(uint64_t base, const kova_p2p_sdp_t *d) {
    cJSON *arr = cJSON_CreateArray();
    // A failed array skips the loop and is returned as null, which the caller tests before
    // attaching.
    for (uint32_t i = 0; arr && i < d->candidate_count; ++i) {
        cJSON *c = cJSON_CreateObject();
        if (!c) break;
        cJSON_AddStringToObject(c, "candidate", d->candidates[i].text);
        // Candidate times are kept on the 32-bit millisecond clock.
        add_num(c, "time", (double)(int32_t)(d->candidates[i].time - (uint32_t)base));
        cJSON_AddItemToArray(arr, c);
    }
    return arr;
}

// Failures here are logged and leave the section short or absent; the log is still sent with what
// could be added.
void add_open(rtc_session_t *s, cJSON *root) {
    const kova_p2p_rtc_options_t &o = s->ctx->opts;
    cJSON *open = cJSON_AddObjectToObject(root, "open");
    if (!open) {
        P2P_LOGE(STATS_SRC, "ctx_session_upload_log_connection_open error: create json item failed\n");
        return;
    }
    // An absolute value, unlike the other times in the log: it is the base they are relative to.
    add_num(open, "init_time", (double)s->t_create);
    const char *names[] = {"ice_token", "tcp_token", "udp_token"};
    const char *texts[] = {s->params.ice_token, s->params.tcp_token, s->params.udp_token};
    // A token that is empty or does not parse as JSON gives null and its member is left out.
    for (int i = 0; i < 3; ++i)
        if (cJSON *t = rtc_stats_masked_token(texts[i])) cJSON_AddItemToObject(open, names[i], t);
    add_num(open, "connect_limit_time_ms", s->params.connect_limit_time_ms);
    add_num(open, "video_bitrate_kbps", o.video_bitrate_kbps);
    add_num(open, "max_session_number", o.max_session_number);
    add_num(open, "max_channel_number", o.max_channel_number);
    // Bounds the loop below by KOVA_P2P_RTC_MAX_CHANNELS, while the option itself was reported
    // above as configured.
    uint32_t n = o.max_channel_number < KOVA_P2P_RTC_MAX_CHANNELS ? o.max_channel_number : KOVA_P2P_RTC_MAX_CHANNELS;
    cJSON *snd = cJSON_AddArrayToObject(open, "max_send_buffer_size");
    cJSON *rcv = cJSON_AddArrayToObject(open, "max_recv_buffer_size");
    if (!snd || !rcv) {
        P2P_LOGE(STATS_SRC, "ctx_session_upload_log_connection_open error: create channel buffer bytes object failed\n");
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        cJSON_AddItemToArray(snd, cJSON_CreateNumber(o.max_send_buffer_size[i]));
        cJSON_AddItemToArray(rcv, cJSON_CreateNumber(o.max_recv_buffer_size[i]));
    }
}

// Expects the session's counters and channel table to be still in place, since it reads them
// directly. As in add_open, a failure shortens the section without stopping the log.
void add_close(rtc_session_t *s, cJSON *root) {
    cJSON *close = cJSON_AddObjectToObject(root, "close");
    if (!close) {
        P2P_LOGE(STATS_SRC, "ctx_session_upload_log_connection_close error: create json object failed\n");
        return;
    }
    uint64_t base = s->t_create;
    add_num(close, "close_time_ms", rel(s->t_failed, base));
    add_num(close, "close_reason", s->close_reason);
    add_num(close, "close_reason_local", s->close_reason_local);
    add_num(close, "ipv4_nat_type", s->nat_v4);
    add_num(close, "ipv6_nat_type", s->nat_v6);
    cJSON *ci = cJSON_AddObjectToObject(close, "channel_info");
    if (!ci) {
        P2P_LOGE(STATS_SRC, "ctx_session_upload_log_connection_close error: create channel bytes object failed\n");
        return;
    }
    enum { kWrite, kRead, kSend, kRecv, kSockSend, kSockRecv, kFirstSend, kFirstWrite, kFirstRead, kFirstTry, kFirstData };
    // These names and the values in v below share one order: v[k] goes into the array named
    // kNames[k]. A new counter needs the same position in both, and the size 11 raised wherever it
    // appears.
    static const char *const kNames[] = {"write_bytes",         "read_bytes",          "send_bytes",
                                         "recv_bytes",          "socket_send_bytes",   "socket_recv_bytes",
                                         "first_send_time_ms",  "first_write_time_ms", "first_read_time_ms",
                                         "first_read_try_time_ms", "first_data_time_ms"};
    cJSON *arr[11];
    // The arrays are created before any channel is read, so that position i means channel i in
    // each of them.
    for (int k = 0; k < 11; ++k) {
        arr[k] = cJSON_AddArrayToObject(ci, kNames[k]);
        if (!arr[k]) {
            P2P_LOGE(STATS_SRC, "ctx_session_upload_log_connection_close error: create json item failed\n");
            return;
        }
    }
    for (uint32_t i = 0; i < s->nchannels && s->channels; ++i) {
        rtc_channel_t *c = &s->channels[i];
        // send_bytes is derived as bytes written less those still held in the send queue: 5000
        // written with 1200 held gives 3800. The values are unsigned, so the comparison below
        // yields 0 where a larger held count would wrap round.
        uint64_t held = c->sndq ? kova_p2p_mbuf_queue_accounted(c->sndq) : 0;
        uint64_t w = c->write_bytes;
        double v[11] = {(double)w,
                        (double)c->read_bytes,
                        (double)(w > held ? w - held : 0),
                        (double)c->recv_bytes,
                        (double)c->socket_send_bytes,
                        (double)c->socket_recv_bytes,
                        rel(c->first_send, base),
                        rel(c->first_write, base),
                        rel(c->first_read, base),
                        rel(c->first_read_try, base),
                        rel(c->first_data, base)};
        for (int k = 0; k < 11; ++k) cJSON_AddItemToArray(arr[k], cJSON_CreateNumber(v[k]));
    }
}

// Audio and video share the leading members; audio returns early because the RTP and NACK counters
// are kept for video only.
cJSON *out_media_json(rtc_media_t *m, bool video, uint64_t base) {
    cJSON *o = cJSON_CreateObject();
    if (!o) return nullptr;
    add_num(o, "frame_write_cnt", (double)(video ? m->video_frames_written : m->audio_frames_written));
    // Drops and delays are not measured.
    add_num(o, "frame_write_drop_cnt", 0);
    add_num(o, "frame_send_drop_cnt", 0);
    add_num(o, "frame_send_buf_delay_ms", 0);
    add_num(o, "frame_send_pacing_delay_ms", 0);
    add_num(o, "frame_write_bytes", (double)(video ? m->video_bytes_written : m->audio_bytes_written));
    // count_sent adds the length after SRTP protection, retransmissions included, so this can
    // exceed the bytes written.
    add_num(o, "frame_send_bytes", (double)(video ? m->video_send_bytes : m->audio_send_bytes));
    add_num(o, "frame_first_ms", rel(video ? m->first_video_ms : m->first_audio_ms, base));
    if (!video) return o;
    add_num(o, "rtp_send_cnt", (double)m->rtp_send_cnt);
    // Raised when a NACK finds a packet with its retransmission budget still at 3, so repeated
    // NACKs for a packet already resent are not counted again.
    add_num(o, "rtp_lost_cnt", (double)m->rtp_lost_cnt);
    add_num(o, "rtp_nack_success_cnt", (double)m->nack_success);
    add_num(o, "rtp_nack_failed_not_found_cnt", (double)m->nack_not_found);
    add_num(o, "rtp_nack_failed_time_limited_cnt", (double)m->nack_time_limited);
    add_num(o, "rtp_nack_failed_budget_limited_cnt", (double)m->nack_budget_limited);
    // The mean of the total below over rtp_lost_cnt, each delay running from a packet's sending to
    // its NACK: 40 ms and 60 ms give 100 / 2 = 50.
    add_num(o, "rtp_nack_rtt_ms", (double)m->nack_rtt_ms);
    add_num(o, "rtp_nack_rtt_total_ms", (double)m->nack_rtt_total);
    return o;
}

}  // namespace

// Returns null for null, empty or unparsable text; otherwise the caller owns the tree.
cJSON *rtc_stats_masked_token(const char *text) {
    if (!text || !text[0]) return nullptr;
    cJSON *t = cJSON_Parse(text);
    if (t) mask(t);
    return t;
}

void ctx_session_upload_log_connection_handshake(rtc_session_t *s, cJSON *hs) {
    uint64_t base = s->t_create;
    cJSON *time = cJSON_AddObjectToObject(hs, "time");
    // With time null this add gives null too, so the one check below can follow both.
    cJSON *sig = cJSON_AddObjectToObject(time, "signaling");
    if (!time || !sig) {
        P2P_LOGE(STATS_SRC, "ctx_session_upload_log_connection_handshak error: create json item failed\n");
        return;
    }
    add_num(sig, "mqtt", rel(s->t_sig_path[RTC_SIG_PATH_MQTT - 1], base));
    add_num(sig, "http", rel(s->t_sig_path[RTC_SIG_PATH_HTTP - 1], base));
    add_num(sig, "lan", rel(s->t_sig_path[RTC_SIG_PATH_LAN - 1], base));
    add_num(sig, "relay", rel(s->t_sig_path[RTC_SIG_PATH_RELAY - 1], base));
    add_num(time, "answer", rel(s->t_remote_cred, base));
    // t_stream is set on the first pass of the streaming state, which follows the DTLS state.
    // Application sessions pass through both, so they get a value here without a handshake.
    add_num(time, "dtls_handshake", rel(s->t_stream, base));
    add_num(time, "connected", rel(s->t_connected, base));
    add_num(time, "remote_online", rel(s->t_remote_online, base));
    if (cJSON *t = relay_json(s->tcp, base)) cJSON_AddItemToObject(hs, "tcp", t);
    if (cJSON *u = relay_json(s->udp, base)) cJSON_AddItemToObject(hs, "udp", u);
    if (cJSON *i = ice_json(s->ice, base)) cJSON_AddItemToObject(hs, "ice", i);
    if (cJSON *l = rtc_candidates_json(base, &s->local_sdp)) cJSON_AddItemToObject(hs, "local_candidates", l);
    if (cJSON *r = rtc_candidates_json(base, &s->remote_sdp)) cJSON_AddItemToObject(hs, "remote_candidates", r);
}

char *ctx_session_build_log_connection(rtc_session_t *s) {
    const kova_p2p_rtc_options_t &o = s->ctx->opts;
    cJSON *root = cJSON_CreateObject();
    bool ok = root && cJSON_AddStringToObject(root, "type", "connection") &&
              cJSON_AddStringToObject(root, "connection_type", s->params.is_webrtc ? "webrtc" : "kcp") &&
              cJSON_AddStringToObject(root, "session_id", s->params.session_id) &&
              cJSON_AddStringToObject(root, "trace_id", s->params.trace_id) &&
              cJSON_AddStringToObject(root, "moto_id", s->params.moto_id) &&
              add_num(root, "session_handle", s->handle) &&
              cJSON_AddStringToObject(root, "role", s->params.is_callee ? "callee" : "caller") &&
              cJSON_AddStringToObject(root, "local_id", o.local_id) &&
              cJSON_AddStringToObject(root, "remote_id", s->params.remote_id) &&
              cJSON_AddStringToObject(root, "sub_dev_id", s->params.sub_dev_id) &&
              cJSON_AddStringToObject(root, "sdk_version", "kova_p2p_sdk_v3.3.1");
    // The identity fields are required: one failed add gives up the log, whereas the sections
    // after it may be incomplete. cJSON_Delete accepts a null root.
    if (!ok) {
        P2P_LOGE(STATS_SRC, "ctx_session_upload_log_connection error: create json object failed\n");
        cJSON_Delete(root);
        return nullptr;
    }
    add_open(s, root);
    if (cJSON *hs = cJSON_AddObjectToObject(root, "handshake")) ctx_session_upload_log_connection_handshake(s, hs);
    else P2P_LOGE(STATS_SRC, "ctx_session_upload_log_connection_handshak error: create json item failed\n");
    add_close(s, root);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) P2P_LOGE(STATS_SRC, "ctx_session_upload_log_connection_open error: print json failed\n");
    return text;
}

void ctx_session_upload_log_connection(rtc_session_t *s) {
    char *text = ctx_session_build_log_connection(s);
    if (!text) return;
    // A full async queue drops the log rather than hold the worker.
    if (kova_p2p_msg_queue_size(s->ctx->async_q) < 102400)
        kova_p2p_msg_queue_put(s->ctx->async_q, TOPIC_LOG, text, (uint32_t)strlen(text));
    // Runs whether the text was queued or dropped.
    cJSON_free(text);
}

// Returns 0 only when the line was queued, -1 for a null context or a failure on the way.
int kova_p2p_debug_log(kova_p2p_rtc_ctx_t *ctx) {
    if (!ctx) return -1;
    // The monotonic seconds read as a time of day, as the device's other
    // debug lines show them.
    uint64_t ns = kova_p2p_misc_now_ms() * 1000000u;
    // Whole seconds go through localtime_r and the remainder becomes nine decimals: 3,661,250 ms
    // gives 3661 s and ".250000000", shown as 01:01:01.250000000 where local time is UTC.
    time_t secs = (time_t)(ns / 1000000000u);
    struct tm tmv;
    char when[48];
    if (!localtime_r(&secs, &tmv)) return -1;
    size_t n = strftime(when, sizeof when, "%H:%M:%S", &tmv);
    snprintf(when + n, sizeof when - n, ".%09lu ", (unsigned long)(ns % 1000000000u));
    cJSON *root = cJSON_CreateObject();
    bool made = root && cJSON_AddStringToObject(root, "type", "debug_log") &&
                cJSON_AddStringToObject(root, "time", when) && cJSON_AddStringToObject(root, "error", "err occur");
    char *text = made ? cJSON_PrintUnformatted(root) : nullptr;
    cJSON_Delete(root);
    if (!text) return -1;
    int r = kova_p2p_msg_queue_put(ctx->async_q, TOPIC_LOG, text, (uint32_t)strlen(text)) > 0 ? 0 : -1;
    cJSON_free(text);
    return r;
}

// Returns null without media or when a required part could not be created.
char *rtc_stream_build_report(rtc_session_t *s, uint64_t now) {
    rtc_media_t *m = s->media;
    if (!m) return nullptr;
    uint64_t base = s->t_stream;
    cJSON *info = cJSON_CreateObject();
    cJSON *out = cJSON_AddObjectToObject(info, "out");
    cJSON *a = out_media_json(m, false, base), *v = out_media_json(m, true, base);
    // Each part is either attached or deleted here, so info owns what remains. After this, a and v
    // are only compared with null.
    if (out && a) cJSON_AddItemToObject(out, "audio", a);
    else cJSON_Delete(a);
    if (out && v) cJSON_AddItemToObject(out, "video", v);
    else cJSON_Delete(v);
    // in needs no check of its own: if it is null, r is null as well, and the test below catches
    // that.
    cJSON *in = cJSON_AddObjectToObject(info, "in");
    cJSON *r = cJSON_AddObjectToObject(in, "audio");
    if (r) {
        add_num(r, "frame_read_cnt", (double)m->frames_read);
        add_num(r, "frame_recv_cnt", (double)m->audio_recv_cnt);
        add_num(r, "frame_read_bytes", (double)m->bytes_read);
        add_num(r, "frame_recv_bytes", (double)m->audio_recv_bytes);
        add_num(r, "frame_first_ms", rel(m->first_recv_ms, base));
    }
    // Stays empty: receive_rtp takes payload type 0 only, which is audio.
    cJSON_AddObjectToObject(in, "video");
    cJSON *misc = cJSON_AddObjectToObject(info, "misc");
    // Unsigned subtraction, so now must not lie before t_stream.
    if (misc) add_num(misc, "connection_time_ms", (double)(now - base));
    if (!info || !out || !a || !v || !r || !misc) {
        P2P_LOGE(STATS_SRC, "invalid report info\n");
        cJSON_Delete(info);
        return nullptr;
    }
    cJSON *root = cJSON_CreateObject();
    cJSON *hdr = cJSON_AddObjectToObject(root, "header");
    bool ok = hdr && cJSON_AddStringToObject(hdr, "from", s->ctx->opts.local_id) &&
              cJSON_AddStringToObject(hdr, "to", s->params.remote_id) &&
              cJSON_AddStringToObject(hdr, "sub_dev_id", s->params.sub_dev_id) &&
              cJSON_AddStringToObject(hdr, "sessionid", s->params.session_id) &&
              cJSON_AddStringToObject(hdr, "moto_id", s->params.moto_id) &&
              cJSON_AddStringToObject(hdr, "type", "report") &&
              cJSON_AddStringToObject(hdr, "trace_id", s->params.trace_id);
    cJSON *msg = ok ? cJSON_AddObjectToObject(root, "msg") : nullptr;
    ok = msg && cJSON_AddStringToObject(msg, "type", "kova_sdk_webrtc");
    // Hands info over to the message or frees it, so that deleting root afterwards is enough on
    // both paths.
    if (ok) cJSON_AddItemToObject(msg, "info", info);
    else cJSON_Delete(info);
    char *text = ok ? cJSON_PrintUnformatted(root) : nullptr;
    cJSON_Delete(root);
    if (!text) P2P_LOGE(STATS_SRC, "report failed\n");
    return text;
}

// report_if_due moves last_report before calling this, so a report that fails to build is not
// retried until the next interval.
void rtc_stream_send_report(rtc_session_t *s, uint64_t now) {
    char *text = rtc_stream_build_report(s, now);
    if (!text) return;
    ctx_post_signaling_out(s->ctx, text, RTC_SIG_PATH_MQTT);
    cJSON_free(text);
}
