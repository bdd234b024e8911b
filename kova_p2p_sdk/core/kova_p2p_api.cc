/* The transport's public calls. */
#include <cjson/cJSON.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kova_p2p_ctx.h"
#include "kova_p2p_log.h"
#include "kova_p2p_media.h"
#include "kova_p2p_stream.h"

// Bridges the C interface to the transport's worker and sessions. A call that needs the transport
// holds the context through CtxRef until it returns. Control requests such as connect, close and
// the two breaks go to the worker as JSON texts; connect and listen then block on the context's
// shared results list, each taking out just the entry that matches it. Calls on a session also
// hold a SessionRef, then work on its channels, or on its media when it is a WebRTC session. The
// two kinds of session do not mix: data calls refuse WebRTC sessions and frame calls refuse the
// others, both with -EAGAIN.
#define API_SRC "src/kova_rtc"

namespace {

/* The context for the length of one public call. */
class CtxRef {
public:
    // Holds null when no transport can be had, so every user tests the object before calling
    // get().
    CtxRef() : ctx_(ctx_acquire()) {}
    ~CtxRef() {
        if (ctx_) ctx_leave(ctx_);
    }
    // A copy would leave the context twice for one acquire.
    CtxRef(const CtxRef &) = delete;
    CtxRef &operator=(const CtxRef &) = delete;
    kova_p2p_rtc_ctx_t *get() const { return ctx_; }
    explicit operator bool() const { return ctx_ != nullptr; }

private:
    kova_p2p_rtc_ctx_t *ctx_;
};

/* A session looked up by handle, with a reference for the call's length. */
class SessionRef {
public:
    // Declare it after the CtxRef: locals are destroyed in reverse order, so the session is
    // released while the context is still held.
    SessionRef(kova_p2p_rtc_ctx_t *ctx, int handle) : s_(rtc_session_find_by_handle(ctx, handle)) {}
    ~SessionRef() { rtc_session_release(s_); }
    SessionRef(const SessionRef &) = delete;
    SessionRef &operator=(const SessionRef &) = delete;
    rtc_session_t *get() const { return s_; }
    rtc_session_t *operator->() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    rtc_session_t *s_;
};

/* Posts a control text to the worker and frees it; false when the text
 * did not reach the worker's queue (none made, too long, or stopping). */
bool post_text(kova_p2p_rtc_ctx_t *ctx, char *text) {
    if (!text) return false;
    // The length counts the terminating zero, so the text is queued as a complete C string.
    bool posted = ctx_post_control_msg(ctx, text, (int)strlen(text) + 1) > 0;
    cJSON_free(text);
    return posted;
}

/* Takes the first result that matches; waits while none does. Returns false
 * when the transport is stopping. */
template <typename Match>
bool take_result(kova_p2p_rtc_ctx_t *ctx, Match match, rtc_result_t *out) {
    // Both stopping and the list are looked at under the mutex, and the wait gives it up
    // atomically, so a result added under the same mutex cannot slip in between the scan and the
    // sleep.
    pthread_mutex_lock(&ctx->results_mutex);
    for (;;) {
        // Tested before the list, so once stopping is set even a result that is already there is
        // left in place.
        if (ctx->stopping) {
            pthread_mutex_unlock(&ctx->results_mutex);
            return false;
        }
        for (kova_p2p_link *p = ctx->results.next; p != &ctx->results; p = p->next) {
            auto *r = KOVA_P2P_CONTAINER(p, rtc_result_t, link);
            if (match(r)) {
                // Once unlinked, the entry belongs to this thread alone, which is why it can be
                // copied and freed after the mutex is given up.
                kova_p2p_link_del(p);
                pthread_mutex_unlock(&ctx->results_mutex);
                *out = *r;
                kova_p2p_free(r);
                return true;
            }
        }
        // Connect and listen callers sleep on the same condition, so a wakeup may be meant for
        // another one; the loop scans the whole list again each time.
        pthread_cond_wait(&ctx->results_cond, &ctx->results_mutex);
    }
}

// The handle travels as a decimal string but the reason as a number. Nothing is waited for, and
// whether the text was queued is not passed back.
void post_close(kova_p2p_rtc_ctx_t *ctx, int handle, int reason) {
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "cmd", "close");
    cJSON *args = cJSON_AddObjectToObject(root, "args");
    cJSON_AddStringToObject(args, "handle", std::to_string(handle).c_str());
    cJSON_AddNumberToObject(args, "reason", reason);
    post_text(ctx, cJSON_PrintUnformatted(root));
    cJSON_Delete(root);
}

}  // namespace

extern "C" {

uint32_t kova_p2p_rtc_get_api_version(void) { return KOVA_P2P_RTC_API_VERSION; }
int kova_p2p_rtc_get_skill(void) { return 3; }

int kova_p2p_rtc_connect(const char *remote_id, const char *token, int token_len, const char *trace_id,
                         int lan_mode, int timeout_ms) {
    // Checked ahead of the context, so a bad mode gives -EINVAL even while the transport is down.
    if (lan_mode != 0 && lan_mode != 1) {
        P2P_LOGE(API_SRC, "connect: lan_mode %d is neither 0 nor 1\n", lan_mode);
        return -EINVAL;
    }
    CtxRef ctx;
    if (!ctx) {
        P2P_LOGE(API_SRC, "p2p sdk not inited\n");
        return -1;
    }
    // A break asked for from here on ends this connect, wherever it is.
    uint32_t break_gen = ctx.get()->connect_breaks.load();
    P2P_LOGI(API_SRC, "try connect to %s, token len = %d\n", remote_id ? remote_id : "", token_len);
    cJSON *tok = ctx_parse_connect_token(token, token_len, lan_mode);
    if (!tok) return -EIO;
    // The answer is matched on the session id the worker keeps: a longer
    // one could never be answered.
    char sid[sizeof(rtc_result_t{}.session_id)] = {0};
    cJSON *session = cJSON_FindObjectItem(tok, "session");
    cJSON *sidj = cJSON_FindObjectItem(session, "sessionId");
    const char *sidv = cJSON_ItemIsString(sidj) ? sidj->valuestring : "";
    if (strlen(sidv) >= sizeof sid) {
        P2P_LOGE(API_SRC, "connect to %s: session id longer than %zu characters\n", remote_id ? remote_id : "",
                 sizeof sid - 1);
        cJSON_Delete(tok);
        return -EINVAL;
    }
    // sidv points into the parsed token, so the id has to be copied before tok is deleted below.
    snprintf(sid, sizeof sid, "%s", sidv);
    // Zero and negative limits are raised to the minimum too, so they do not mean "no wait" or
    // "wait forever" here as they can in send and recv.
    if (timeout_ms < kConnectLimitMinMs) timeout_ms = kConnectLimitMinMs;
    if (timeout_ms > kConnectLimitMaxMs) timeout_ms = kConnectLimitMaxMs;
    char *text = ctx_build_connect_msg(remote_id, tok, trace_id, timeout_ms, lan_mode, break_gen);
    cJSON_Delete(tok);
    // A text that could not be built fails here as well, since post_text returns false for null.
    if (!post_text(ctx.get(), text)) {
        if (ctx.get()->stopping) {
            // deinit closed the queue under this call: released as a waiting call is
            P2P_LOGE(API_SRC, "connect to %s: the transport is stopping\n", remote_id ? remote_id : "");
            return -1;
        }
        P2P_LOGE(API_SRC, "connect to %s: connect message not taken by the worker\n", remote_id ? remote_id : "");
        return -E2BIG;
    }
    rtc_result_t r{};
    // This wait has no time limit of its own. timeout_ms went out in the connect message, so the
    // call returns when a result with this session id arrives or the transport stops.
    bool got = take_result(
        ctx.get(), [&](const rtc_result_t *x) { return x->incoming == 0 && strncmp(x->session_id, sid, 64) == 0; }, &r);
    if (!got) return -1;
    if (r.result == -1) {
        // A failed connect may still have a session behind it. The caller gets an error and never
        // learns the handle, so it must be closed here.
        if (r.handle > 0) post_close(ctx.get(), r.handle, 0);
        P2P_LOGE(API_SRC, "connect to %s timeout\n", remote_id ? remote_id : "");
        return -ESRCH;
    }
    P2P_LOGI(API_SRC, "connect to %s result %d\n", remote_id ? remote_id : "", r.handle);
    return r.handle;
}

// Blocks with no time limit until a session comes in, a break arrives or the transport stops.
int kova_p2p_rtc_listen(void) {
    CtxRef ctx;
    if (!ctx) {
        P2P_LOGE(API_SRC, "p2p sdk not inited\n");
        return -1;
    }
    P2P_LOGI(API_SRC, "try listen\n");
    for (;;) {
        rtc_result_t r{};
        if (!take_result(ctx.get(), [](const rtc_result_t *x) { return x->incoming == 1; }, &r)) return -1;
        // An incoming entry with a negative handle is no session but the sign to end the listen.
        // It is tested before the result, so that no close is posted for it.
        if (r.handle < 0) {
            P2P_LOGI(API_SRC, "listen break\n");
            return -EBUSY;
        }
        if (r.result == -1) {
            P2P_LOGI(API_SRC, "accept failed session\n");
            // The application never sees this handle, so the session is closed on its behalf and
            // the wait goes on.
            post_close(ctx.get(), r.handle, 0);
            continue;
        }
        P2P_LOGI(API_SRC, "listen result %d\n", r.handle);
        return r.handle;
    }
}

// Returns 0 once the context is held; the outcome of the post is not reported.
static int post_simple(const char *cmd, const char *k, const char *v) {
    CtxRef ctx;
    if (!ctx) {
        P2P_LOGE(API_SRC, "p2p sdk not inited\n");
        return -1;
    }
    post_text(ctx.get(), ctx_build_simple_msg(cmd, k, v, nullptr, nullptr, nullptr, nullptr));
    return 0;
}

int kova_p2p_rtc_break_listen(void) { return post_simple("listen_break", nullptr, nullptr); }

int kova_p2p_rtc_break_connect(void) {
    CtxRef ctx;
    if (!ctx) {
        P2P_LOGE(API_SRC, "p2p sdk not inited\n");
        return -1;
    }
    P2P_LOGI(API_SRC, "connect break\n");
    // Counted before it is posted: a connect that began before this call
    // and reaches the worker after the break message is still ended.
    uint32_t gen = ctx.get()->connect_breaks.fetch_add(1) + 1;
    post_text(ctx.get(), ctx_build_simple_msg("connect_break", "gen", std::to_string(gen).c_str(), nullptr, nullptr,
                                              nullptr, nullptr));
    return 0;
}

int kova_p2p_rtc_close(int handle, int reason) {
    CtxRef ctx;
    if (!ctx) {
        P2P_LOGE(API_SRC, "close session %d:p2p sdk not inited\n", handle);
        return -1;
    }
    post_close(ctx.get(), handle, reason);
    return 0;
}

int kova_p2p_rtc_set_signaling(int source, const char *json, int len) {
    (void)source;
    CtxRef ctx;
    if (!ctx) {
        P2P_LOGE(API_SRC, "set signaling: sdk not init\n");
        return -1;
    }
    ctx_set_signaling(ctx.get(), json, len, nullptr);
    // The wakeup comes after the hand-over; the other way round, the worker could look too early
    // and go back to sleep.
    ctx_worker_thread_wakeup(ctx.get());
    return 0;
}

int kova_p2p_rtc_set_signaling_v2(int source, const char *json, int len, const char *user_str) {
    (void)source;
    CtxRef ctx;
    if (!ctx) {
        P2P_LOGE(API_SRC, "set signaling v2: sdk not init\n");
        return -1;
    }
    ctx_set_signaling(ctx.get(), json, len, user_str);
    ctx_worker_thread_wakeup(ctx.get());
    return 0;
}

int kova_p2p_rtc_get_signaling_user_string(int source, const char *json, int len, char *out, int out_size) {
    (void)source;
    CtxRef ctx;
    if (!ctx) {
        P2P_LOGE(API_SRC, "kova_p2p_rtc_get_signaling_user_string: not init\n");
        return -1;
    }
    ctx_get_user_string(ctx.get(), json, len, out, out_size);
    return 0;
}

int kova_p2p_rtc_reset_local_id(const char *local_id) { return post_simple("reset", "local_id", local_id); }
int kova_p2p_rtc_set_remote_online(const char *remote_id) {
    return post_simple("set_remote_online", "remote_id", remote_id);
}

int kova_p2p_rtc_get_session_info(int handle, kova_p2p_rtc_session_info_t *info) {
    CtxRef ctx;
    if (!ctx) return -1;
    SessionRef s(ctx.get(), handle);
    // The handle is judged before the pointer: an unknown session gives -EAGAIN even if info is
    // null.
    if (!s) return -EAGAIN;
    if (!info) return -EIO;
    memset(info, 0, sizeof *info);
    info->handle = s->handle;
    info->is_webrtc = s->params.is_webrtc ? 1 : 0;
    // The codec fields are constants, the same for every session and not read from it.
    snprintf(info->audio_codec, sizeof info->audio_codec, "PCMU");
    info->audio_sample_rate = 8000;
    info->audio_channels = 1;
    snprintf(info->video_codec, sizeof info->video_codec, "H264");
    info->video_clock_rate = 90000;
    // The trace id is cut to at most 127 characters.
    snprintf(info->trace_id, sizeof info->trace_id, "%.127s", s->params.trace_id);
    snprintf(info->session_id, sizeof info->session_id, "%s", s->params.session_id);
    snprintf(info->sub_dev_id, sizeof info->sub_dev_id, "%s", s->params.sub_dev_id);
    info->stream_type = s->params.stream_type;
    return 0;
}

int kova_p2p_rtc_check_session(int handle) {
    CtxRef ctx;
    if (!ctx) return -1;
    SessionRef s(ctx.get(), handle);
    if (!s) return -EAGAIN;
    if (s->params.is_webrtc) return rtc_media_recv_closed(s.get()) ? -EACCES : 0;
    // For a data session, channel 0's receive queue stands for the whole session.
    return kova_p2p_mbuf_queue_is_closed(s->channels[0].rcvq) ? -EACCES : 0;
}

// Shared gate of the data calls. The pointer it hands out is borrowed and lasts only as long as
// the caller's SessionRef. The word in what only chooses the log line; "pending" logs nothing.
static int data_call(int handle, uint32_t channel, bool reserved, const char *what, rtc_session_t **out,
                     SessionRef &s) {
    if (!s) return -EAGAIN;
    if (s->params.is_webrtc) return -EAGAIN;
    uint32_t n = s->params.channel_count;
    // The reserved channel sits right behind the ordinary ones. With a channel_count of 4, callers
    // may name 0 to 3, and 4 is refused because it is the reserved slot, reached only through the
    // two reserved calls.
    if (!reserved && channel >= n) {
        if (strcmp(what, "send") == 0) P2P_LOGE(API_SRC, "rtc %d send: invalid channel number: %u/%u\n", handle, channel, n);
        else if (strcmp(what, "recv") == 0) P2P_LOGE(API_SRC, "recv: invalid channel number: %u/%u\n", channel, n);
        else if (strcmp(what, "check") == 0)
            P2P_LOGE(API_SRC, "check buffer: invalid channel number: %u/%u\n", channel, n);
        return -EIO;
    }
    *out = s.get();
    return 0;
}

int kova_p2p_rtc_send(int handle, uint32_t channel, const void *data, int len, int timeout_ms) {
    CtxRef ctx;
    if (!ctx) return -1;
    SessionRef s(ctx.get(), handle);
    rtc_session_t *ss = nullptr;
    int rc = data_call(handle, channel, false, "send", &ss, s);
    if (rc) return rc;
    // Returns the number of bytes taken, which can be less than len when the time runs out or the
    // queue closes midway. With the send queue full, a timeout of 0 does not wait and a negative
    // one waits without limit.
    return rtc_session_channel_write(ss, channel, data, len, timeout_ms);
}

int kova_p2p_rtc_send_reserved_channel(int handle, const void *data, int len, int timeout_ms) {
    CtxRef ctx;
    if (!ctx) return -1;
    SessionRef s(ctx.get(), handle);
    rtc_session_t *ss = nullptr;
    int rc = data_call(handle, 0, true, "send", &ss, s);
    if (rc) return rc;
    // channel_count itself is the index of the reserved channel.
    return rtc_session_channel_write(ss, ss->params.channel_count, data, len, timeout_ms);
}

int kova_p2p_rtc_recv(int handle, uint32_t channel, void *buf, int *len, int timeout_ms) {
    CtxRef ctx;
    if (!ctx) return -1;
    SessionRef s(ctx.get(), handle);
    rtc_session_t *ss = nullptr;
    int rc = data_call(handle, channel, false, "recv", &ss, s);
    if (rc) return rc;
    // The read casts *len to unsigned, so a negative size would pass for a huge buffer.
    if (!buf || !len || *len <= 0) return -EIO;
    // On entry *len is the buffer's size, on success the bytes read, and the return value is 0
    // rather than a count. A timeout gives -ESRCH with *len set to 0; a closed queue gives
    // -EACCES.
    return rtc_session_channel_read(ss, channel, buf, len, timeout_ms);
}

int kova_p2p_rtc_recv_reserved_channel(int handle, void *buf, int *len, int timeout_ms) {
    CtxRef ctx;
    if (!ctx) return -1;
    SessionRef s(ctx.get(), handle);
    rtc_session_t *ss = nullptr;
    int rc = data_call(handle, 0, true, "recv", &ss, s);
    if (rc) return rc;
    if (!buf || !len || *len <= 0) return -EIO;
    return rtc_session_channel_read(ss, ss->params.channel_count, buf, len, timeout_ms);
}

int kova_p2p_rtc_check_buffer(int handle, uint32_t channel, int *send_q, int *recv_q) {
    CtxRef ctx;
    if (!ctx) return -1;
    SessionRef s(ctx.get(), handle);
    rtc_session_t *ss = nullptr;
    int rc = data_call(handle, channel, false, "check", &ss, s);
    if (rc) return rc;
    // Either pointer may be null when only one direction is of interest.
    if (send_q) *send_q = (int)kova_p2p_mbuf_queue_above_320k(ss->channels[channel].sndq);
    if (recv_q) *recv_q = (int)kova_p2p_mbuf_queue_above_320k(ss->channels[channel].rcvq);
    return 0;
}

int kova_p2p_rtc_check_send_pending(int handle, uint32_t channel) {
    CtxRef ctx;
    if (!ctx) return -1;
    SessionRef s(ctx.get(), handle);
    rtc_session_t *ss = nullptr;
    int rc = data_call(handle, channel, false, "pending", &ss, s);
    if (rc) return rc;
    // KCP counts segments here, not bytes. Errors are negative, so a count of 0 or more is not
    // mistaken for one.
    return (int)ikcp_waitsnd(ss->channels[channel].kcp);
}

int kova_p2p_rtc_push_frame(int handle, const kova_p2p_rtc_frame_t *frame) {
    CtxRef ctx;
    if (!ctx) return -1;
    SessionRef s(ctx.get(), handle);
    // The reverse of data_call's test: a data session is refused with the same code as an unknown
    // handle.
    if (!s || !s->params.is_webrtc) return -EAGAIN;
    return rtc_media_push_frame(s.get(), frame);
}

int kova_p2p_rtc_request_key_frame(int handle) {
    CtxRef ctx;
    if (!ctx) return -1;
    SessionRef s(ctx.get(), handle);
    if (!s || !s->params.is_webrtc) return -EAGAIN;
    return rtc_stream_viewer_starts(s.get());
}

int kova_p2p_rtc_recv_frame(int handle, kova_p2p_rtc_frame_t *frame) {
    CtxRef ctx;
    if (!ctx) return -1;
    SessionRef s(ctx.get(), handle);
    if (!s || !s->params.is_webrtc) return -EAGAIN;
    return rtc_media_recv_frame(s.get(), frame);
}

}  // extern "C"
