/* The transport context: options, the worker with its event loop and
 * loopback wake-up, the async and signalling-out threads, the result list. */
#include "kova_p2p_ctx.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <mbedtls/error.h>
#include <srtp2/srtp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "kova/sanitizers.h"
#include "kova_p2p_lock.h"
#include "kova_p2p_dtls_identity.h"
#include "kova_p2p_log.h"
#include "kova_p2p_random.h"
#include "kova_p2p_stream.h"

// Owns the transport's life from init to deinit and the four threads that serve it. The worker
// drains one queue of control and signalling messages and then runs the event loop; other threads
// hand it work by queueing an entry and sending a datagram to its loopback socket. Log texts and
// key frame requests go to the application on the async thread, and outgoing signalling leaves on
// one thread for the cloud and one for the LAN. Public calls hold a user count on the context, so
// that deinit can hide it first, stop the threads, wait for the callers and only then free it.
#define CTX_SRC "src/kova_rtc"

namespace {

using kova_p2p::Lock;

#if defined(KOVA_ASAN_BUILD) || defined(KOVA_TSAN_BUILD)
constexpr size_t kStack = 1024 * 1024;  // sanitizers need far deeper stacks
#else
// A buffer of 64 KB, as in signaling_out_loop, would take half of this, which is why such buffers
// must live on the heap.
constexpr size_t kStack = 128 * 1024;
#endif

void name_thread(const char *name) { prctl(PR_SET_NAME, name, 0, 0, 0); }  // truncated to 15 characters

// Empty on purpose: the expiry alone ends uv_run, so the worker looks at its quit flag and its
// queue at least every 200 ms even if a wake-up is lost.
void ctx_worker_timer_cb(uv_timer_t *) {}
// libuv uses a handle until its close callback runs, so its memory may be released only here.
void close_cb(uv_handle_t *h) { kova_p2p_misc_release_uv_handle(h); }

// One fixed buffer is enough, because the contents of the datagrams are ignored.
void pipe_alloc(uv_handle_t *h, size_t, uv_buf_t *buf) {
    auto *ctx = static_cast<kova_p2p_rtc_ctx_t *>(h->data);
    *buf = uv_buf_init(ctx->pipe_buf, sizeof ctx->pipe_buf);
}
// Only the arrival counts: it ends the loop's wait, and the next pass drains the queue. An error
// just sets a flag, and pipe_upkeep replaces the socket at the start of the next pass.
void pipe_recv(uv_udp_t *h, ssize_t nread, const uv_buf_t *, const struct sockaddr *, unsigned) {
    auto *ctx = static_cast<kova_p2p_rtc_ctx_t *>(h->data);
    if (nread > 0) ctx->wakeups++;
    if (nread < 0) {
        P2P_LOGE(CTX_SRC, "pipe socket recv eof or error, %d(%s)\n", (int)nread, uv_err_name((int)nread));
        ctx->pipe_broken = 1;
    }
}

void pipe_upkeep(kova_p2p_rtc_ctx_t *ctx) {
    if (ctx->pipe_broken && ctx->pipe) {
        uv_close(reinterpret_cast<uv_handle_t *>(ctx->pipe), close_cb);
        // The close finishes later inside the loop; dropping the pointer now lets a new socket be
        // made in this same pass.
        ctx->pipe = nullptr;
    }
    if (ctx->pipe) return;
    auto *p = static_cast<uv_udp_t *>(kova_p2p_zmalloc(sizeof(uv_udp_t)));
    // When a step fails the pipe stays null, so the next pass tries again.
    if (!p) return;
    if (uv_udp_init(&ctx->loop, p) != 0) {
        // Before a successful uv_udp_init the memory can be freed directly; after it, the handle
        // must go through uv_close.
        kova_p2p_free(p);
        return;
    }
    p->data = ctx;
    struct sockaddr_in a;
    // Port 0 lets the system choose a free port, which is read back below for the senders.
    uv_ip4_addr("127.0.0.1", 0, &a);
    if (uv_udp_bind(p, reinterpret_cast<const sockaddr *>(&a), 0) != 0 || uv_udp_recv_start(p, pipe_alloc, pipe_recv) != 0) {
        uv_close(reinterpret_cast<uv_handle_t *>(p), close_cb);
        return;
    }
    ctx->pipe = p;
    // Other threads read the address in ctx_worker_thread_wakeup, so it is written under the mutex
    // they take.
    Lock l(&ctx->pipe_mutex);
    int n = sizeof ctx->pipe_addr;
    uv_udp_getsockname(p, reinterpret_cast<sockaddr *>(&ctx->pipe_addr), &n);
    char ip[32];
    uv_ip4_name(&ctx->pipe_addr, ip, sizeof ip);
    P2P_LOGD(CTX_SRC, "pipe addr: %s:%d\n", ip, ntohs(ctx->pipe_addr.sin_port));
    ctx->pipe_broken = 0;
}

/* A text that is not JSON comes from outside: the line shows a short,
 * escaped excerpt, at most once a second, with the count held back. */
void log_not_json(const char *what, const char *text, size_t len) {
    static std::mutex mu;
    static kova_p2p_log_limit limit;
    uint32_t held = 0;
    {
        // The limiter is shared by the worker and the threads that hand in signalling. The lock
        // covers only the limiter, so logging does not hold it.
        std::lock_guard<std::mutex> l(mu);
        if (!kova_p2p_log_limit_pass(&limit, kova_p2p_misc_now_ms(), &held)) return;
    }
    char excerpt[300];
    kova_p2p_log_excerpt(text, len, 64, excerpt, sizeof excerpt);
    P2P_LOGE(CTX_SRC, "%s: not a json(%s)\n", what, excerpt);
    if (held) P2P_LOGE(CTX_SRC, "%u more texts that are not json, not logged\n", held);
}

// Empties the queue before the loop may block. Entries are parsed in the worker's own buffer,
// which has one byte more than the largest entry for the terminator, and an entry that is not JSON
// does not stop the ones after it.
void drain_worker_queue(kova_p2p_rtc_ctx_t *ctx) {
    for (;;) {
        uint32_t topic = 0;
        uint32_t len = KOVA_P2P_MSG_MAX;
        // The buffer holds the largest entry a queue accepts: every message
        // is taken whole.
        int n = kova_p2p_msg_queue_try_get(ctx->worker_q, &topic, ctx->incoming, &len);
        if (n <= 0) return;
        ctx->incoming[n] = 0;
        // Not the text: offers and connects carry ICE passwords and keys.
        P2P_LOGD(CTX_SRC, "ctx process incomming msg: topic(%u), %d bytes\n", topic, n);
        bool sig = topic == TOPIC_SIGNALING || topic == TOPIC_OFFER_AGAIN;
        if (!sig && topic != TOPIC_CONTROL) continue;
        cJSON *j = cJSON_ParseWithLength(ctx->incoming, (size_t)n);
        if (!j) {
            log_not_json(sig ? "invalid webrtc signaling" : "invalid control msg", ctx->incoming, (size_t)n);
            continue;
        }
        // The topic, set when the offer was handed in, tells whether its session id was already
        // registered.
        if (sig) ctx_process_signaling(ctx, j, topic == TOPIC_OFFER_AGAIN);
        else ctx_process_control(ctx, j);
        cJSON_Delete(j);
    }
}

void *ctx_worker_thread(void *arg) {
    auto *ctx = static_cast<kova_p2p_rtc_ctx_t *>(arg);
    name_thread("kova_p2p");
    while (!ctx->quit) ctx_worker_pass(ctx, UV_RUN_ONCE);
    return nullptr;
}

/* One fresh DTLS identity waits on the identity queue for the next browser
 * session, so that no handshake waits for key generation. */
void ctx_keep_identity_ready(kova_p2p_rtc_ctx_t *ctx) {
    // At most one identity is kept ready. If making one fails, the async thread tries again on its
    // next round.
    if (kova_p2p_msg_queue_size(ctx->identity_q) != 0) return;
    auto id = std::make_unique<kova_p2p_dtls_identity>();
    if (kova_p2p_dtls_identity_make(id.get()) == 0)
        kova_p2p_msg_queue_put(ctx->identity_q, TOPIC_IDENTITY, id.get(), sizeof *id);
}

void *ctx_async_task(void *arg) {
    auto *ctx = static_cast<kova_p2p_rtc_ctx_t *>(arg);
    name_thread("kova_p2p_async_task");
    char ver[160];
    int vl = snprintf(ver, sizeof ver, "{\"kova_p2p_sdk_version\":\"%s, %s %s\"}", "kova_p2p_sdk_v3.3.1", "Nov 20 2020",
                      "16:00:00");
    // The version goes through the queue like other log texts, so it reaches the log callback from
    // the async thread.
    kova_p2p_msg_queue_put(ctx->async_q, TOPIC_LOG, ver, (uint32_t)vl);
    // Every entry is taken whole: the queue takes none longer than this.
    std::vector<char> buf(KOVA_P2P_MSG_MAX + 1);
    while (!ctx->quit) {
        ctx_keep_identity_ready(ctx);
        uint32_t topic = 0, len = KOVA_P2P_MSG_MAX;
        // Deinit closes the queue, which ends the wait at once.
        int n = kova_p2p_msg_queue_timed_get(ctx->async_q, &topic, buf.data(), &len, 200);
        if (n < 0) break;
        if (n == 0) continue;
        buf[(size_t)n] = 0;
        ctx_run_async_entry(ctx, topic, buf.data(), n);
    }
    return nullptr;
}

// Each outgoing path has its own queue and thread, so a slow callback on one does not hold up the
// other. The loop ends when stop_threads closes the queue.
void signaling_out_loop(kova_p2p_rtc_ctx_t *ctx, kova_p2p_msg_queue *q, int path) {
    // Room for 65536 bytes and a terminator. Entries that fill the whole length are logged and not
    // sent.
    std::string buf(65537, '\0');
    for (;;) {
        uint32_t topic = 0, len = 65536;
        int n = kova_p2p_msg_queue_get(q, &topic, &buf[0], &len);
        if (n < 0) break;
        if (n >= 65536) {
            P2P_LOGE(CTX_SRC, path == 1 ? "mqtt msg too large: %d\n" : "lan msg too large: %d\n", n);
            // Pass over the rest of the over-long entry.
            while (kova_p2p_msg_queue_size(q) && (uint32_t)n == 65536) {
                len = 65536;
                n = kova_p2p_msg_queue_try_get(q, &topic, &buf[0], &len);
                if (n <= 0) break;
            }
            continue;
        }
        buf[(size_t)n] = 0;
        ctx_dispatch_signaling_out(ctx, buf.c_str(), path);
    }
    P2P_LOGF(CTX_SRC, path == 1 ? "mqtt task quit\n" : "lan task quit\n");
}

void *ctx_signaling_mqtt_task(void *arg) {
    name_thread("kova_p2p_mqtt_task");
    signaling_out_loop(static_cast<kova_p2p_rtc_ctx_t *>(arg), static_cast<kova_p2p_rtc_ctx_t *>(arg)->mqtt_q, 1);
    return nullptr;
}
void *ctx_signaling_lan_task(void *arg) {
    name_thread("kova_p2p_lan_task");
    signaling_out_loop(static_cast<kova_p2p_rtc_ctx_t *>(arg), static_cast<kova_p2p_rtc_ctx_t *>(arg)->lan_q, 2);
    return nullptr;
}

// How long a kick waits before its sessions run: a writer's burst of
// pieces is queued well within it, and a write never waits longer than the
// driver's old 5 ms clock made it wait.
constexpr long kKickGatherMs = 5;

void on_kick_timer(uv_poll_t *p, int status, int) {
    auto *ctx = static_cast<kova_p2p_rtc_ctx_t *>(p->data);
    uint64_t fired = 0;
    // Reading resets the expiry count; without it the descriptor would stay readable and the poll
    // would fire again at once. The value itself is not needed.
    if (status == 0) (void)!read(ctx->kick_fd, &fired, sizeof fired);
    // The sessions run even when the poll reports an error, so that kicked work is not lost.
    ctx_run_kicked_sessions(ctx);
}

// The kick timer: a non-blocking monotonic timerfd the worker's loop polls.
void open_kick_timer(kova_p2p_rtc_ctx_t *ctx) {
    ctx->kick_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (ctx->kick_fd < 0) return;
    ctx->kick_poll = static_cast<uv_poll_t *>(kova_p2p_zmalloc(sizeof(uv_poll_t)));
    if (ctx->kick_poll && uv_poll_init(&ctx->loop, ctx->kick_poll, ctx->kick_fd) == 0) {
        ctx->kick_poll->data = ctx;
        if (uv_poll_start(ctx->kick_poll, UV_READABLE, on_kick_timer) == 0) return;
        uv_close(reinterpret_cast<uv_handle_t *>(ctx->kick_poll), close_cb);
    } else {
        // The poll handle was not initialised, so the loop does not know it and it is freed
        // directly; the branch above has to use uv_close instead.
        kova_p2p_free(ctx->kick_poll);
    }
    ctx->kick_poll = nullptr;
    close(ctx->kick_fd);
    // A negative descriptor makes ctx_arm_kick fall back to waking the worker at once.
    ctx->kick_fd = -1;
}

void walk_close(uv_handle_t *h, void *) {
    // libuv does not allow a second close of a handle that is already closing.
    if (!uv_is_closing(h)) uv_close(h, close_cb);
}

}  // namespace

void ctx_deliver_log(kova_p2p_rtc_log_cb cb, const char *text, uint32_t len) {
    // A text below the limit goes out in one call and without a part mark.
    if (len < KOVA_P2P_RTC_LOG_CB_MAX) {
        cb(text, (int)len);
        return;
    }
    // The callback refuses long texts: the log goes in parts, each headed
    // with its number and the count, cut where no UTF-8 sequence is split.
    constexpr uint32_t kMarkRoom = 32;
    // A mark has at most 31 characters, so a part comes to at most the limit minus 2 bytes and
    // stays below what the callback accepts.
    constexpr uint32_t kPiece = KOVA_P2P_RTC_LOG_CB_MAX - 1 - kMarkRoom;
    // The cuts are worked out first, because each mark names the total number of parts.
    std::vector<std::pair<uint32_t, uint32_t>> parts;
    for (uint32_t at = 0; at < len;) {
        // If the cut falls on the third byte of a three-byte character, it moves back two places
        // and the whole character opens the next part. At least one byte is always taken, so
        // malformed text cannot stall the loop.
        uint32_t end = len - at <= kPiece ? len : at + kPiece;
        while (end < len && end > at + 1 && ((uint8_t)text[end] & 0xC0) == 0x80) --end;
        parts.emplace_back(at, end - at);
        at = end;
    }
    std::string piece;
    for (size_t i = 0; i < parts.size(); ++i) {
        char mark[kMarkRoom];
        snprintf(mark, sizeof mark, "[part %zu/%zu] ", i + 1, parts.size());
        piece.assign(mark);
        piece.append(text + parts[i].first, parts[i].second);
        cb(piece.data(), (int)piece.size());
    }
}

// Queued and not called directly, so the application's callback runs on the async thread and not
// inside the caller.
void ctx_post_key_frame_request(kova_p2p_rtc_ctx_t *ctx, int handle) {
    int32_t h = handle;
    if (kova_p2p_msg_queue_put(ctx->async_q, TOPIC_KEY_FRAME, &h, sizeof h) <= 0)
        P2P_LOGW(CTX_SRC, "rtc session %d: key frame request not queued\n", handle);
}

void ctx_run_async_entry(kova_p2p_rtc_ctx_t *ctx, uint32_t topic, const char *data, int len) {
    // The size is checked before the copy, and memcpy is used because a byte buffer need not be
    // aligned for an int32_t.
    if (topic == TOPIC_KEY_FRAME && len == (int)sizeof(int32_t)) {
        int32_t h;
        memcpy(&h, data, sizeof h);
        rtc_stream_deliver_key_frame_request(h);
        return;
    }
    if (topic != TOPIC_LOG) return;
    // Only this debug line is cut to 512 bytes; the callback gets the whole text.
    P2P_LOGD(CTX_SRC, "ctx process async task: topic(%u), msg:%.*s\n", topic, len < 512 ? len : 512, data);
    if (ctx->opts.cb.log) ctx_deliver_log(ctx->opts.cb.log, data, (uint32_t)len);
}

// Brings the options into the ranges the rest relies on. A request of 100000 bytes stays as it is
// on channel 0 but becomes 512000 on channel 1, and 900000 becomes 819200 on both. Channels beyond
// the configured number get size 0.
void ctx_clamp_options(kova_p2p_rtc_options_t *o) {
    if (o->max_channel_number > 8) o->max_channel_number = 8;
    if (o->max_session_number > 1024) o->max_session_number = 1024;
    for (uint32_t i = 0; i < 8; ++i) {
        if (i < o->max_channel_number) {
            uint32_t floor = (i == 1 || i == 3) ? 512000u : 51200u;
            for (uint32_t *v : {&o->max_send_buffer_size[i], &o->max_recv_buffer_size[i]}) {
                if (*v < floor) *v = floor;
                if (*v > 819200u) *v = 819200u;
            }
        } else {
            o->max_send_buffer_size[i] = o->max_recv_buffer_size[i] = 0;
        }
    }
    if (o->video_bitrate_kbps < 600) o->video_bitrate_kbps = 600;
    if (o->video_bitrate_kbps > 4000) o->video_bitrate_kbps = 4000;
}

// Builds a context with everything but its threads, or returns null with all of it released again.
kova_p2p_rtc_ctx_t *ctx_new(const kova_p2p_rtc_options_t *opts) {
    if (opts->cb.aes.on_create && (!opts->cb.aes.on_destroy || !opts->cb.aes.on_encrypt || !opts->cb.aes.on_decrypt)) {
        // An incomplete AES set is a caller's error, not a reason to stop the process.
        P2P_LOGE(CTX_SRC, "kova p2p rtc init: incomplete aes callbacks\n");
        return nullptr;
    }
    auto *ctx = static_cast<kova_p2p_rtc_ctx_t *>(kova_p2p_zmalloc(sizeof(kova_p2p_rtc_ctx_t)));
    if (!ctx) return nullptr;
    ctx->incoming = static_cast<char *>(kova_p2p_zmalloc(KOVA_P2P_MSG_MAX + 1));
    if (!ctx->incoming || uv_loop_init(&ctx->loop) != 0) {
        // Lists, mutexes and loop are not set up at this point, so ctx_free cannot be used and the
        // two blocks are freed directly.
        kova_p2p_free(ctx->incoming);
        kova_p2p_free(ctx);
        return nullptr;
    }
    // Clamping works on this copy and leaves the caller's options untouched.
    ctx->opts = *opts;
    ctx_clamp_options(&ctx->opts);
    // The memory is zeroed, and 0 would pass for a real descriptor in the tests for a negative
    // one.
    ctx->wakeup_fd = -1;
    ctx->kick_fd = -1;
    pthread_mutex_init(&ctx->pipe_mutex, nullptr);
    ctx->worker_q = kova_p2p_msg_queue_create();
    ctx->async_q = kova_p2p_msg_queue_create();
    ctx->identity_q = kova_p2p_msg_queue_create();
    ctx->mqtt_q = kova_p2p_msg_queue_create();
    ctx->lan_q = kova_p2p_msg_queue_create();
    // The list heads must be linked to themselves before ctx_free can walk them, also on the
    // failure path below.
    kova_p2p_link_init(&ctx->results);
    kova_p2p_link_init(&ctx->sessions);
    kova_p2p_link_init(&ctx->retired);
    pthread_mutex_init(&ctx->results_mutex, nullptr);
    kova_p2p_cond_init(&ctx->results_cond);
    pthread_mutex_init(&ctx->sessions_mutex, nullptr);
    kova_p2p_cond_init(&ctx->sessions_cond);
    pthread_mutex_init(&ctx->users_mutex, nullptr);
    pthread_mutex_init(&ctx->session_info_mutex, nullptr);
    kova_p2p_cond_init(&ctx->users_cond);
    mbedtls_entropy_init(&ctx->entropy);
    mbedtls_ctr_drbg_init(&ctx->drbg);
    ctx->loop_timer = static_cast<uv_timer_t *>(kova_p2p_zmalloc(sizeof(uv_timer_t)));
    // The results are gathered into one flag, so that the rest is initialised in any case and
    // ctx_free can undo it.
    bool ok = ctx->worker_q && ctx->async_q && ctx->identity_q && ctx->mqtt_q && ctx->lan_q && ctx->loop_timer;
    if (ok) {
        uv_timer_init(&ctx->loop, ctx->loop_timer);
        ctx->loop_timer->data = ctx;
        // Fires first at once and then every 200 ms; see ctx_worker_timer_cb.
        uv_timer_start(ctx->loop_timer, ctx_worker_timer_cb, 0, 200);
        open_kick_timer(ctx);
    } else {
        // The timer never joined the loop, so closing the loop's handles would not release it.
        kova_p2p_free(ctx->loop_timer);
        ctx->loop_timer = nullptr;
    }
    int r = ok ? mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy, nullptr, 0) : 0;
    if (r != 0) {
        char err[128];
        mbedtls_strerror(r, err, sizeof err);
        P2P_LOGE(CTX_SRC, "drbg seed failed! mbedtls_ctr_drbg_seed returned %d:%s\n", r, err);
        ok = false;
    }
    if (!ok) {
        ctx_free(ctx);
        return nullptr;
    }
    // Installed only when nothing can fail any more; ctx_free removes it before it frees the
    // generator.
    kova_p2p_random_install_drbg(&ctx->drbg);
    return ctx;
}

// Takes no lock, so it may run only when no other thread uses the lists. Each session is unlinked
// and marked so before it is destroyed, and retired sessions go the same way as listed ones.
void ctx_destroy_sessions(kova_p2p_rtc_ctx_t *ctx) {
    for (kova_p2p_link *list : {&ctx->sessions, &ctx->retired}) {
        while (!kova_p2p_link_empty(list)) {
            auto *s = KOVA_P2P_CONTAINER(list->next, rtc_session_t, link);
            kova_p2p_link_del(&s->link);
            s->linked = 0;
            rtc_session_destroy(s);
        }
    }
}

void ctx_free(kova_p2p_rtc_ctx_t *ctx) {
    if (!ctx) return;
    // The generator is taken out of use before its memory is released.
    kova_p2p_random_remove_drbg(&ctx->drbg);
    mbedtls_ctr_drbg_free(&ctx->drbg);
    mbedtls_entropy_free(&ctx->entropy);
    while (!kova_p2p_link_empty(&ctx->results)) {
        kova_p2p_link *n = ctx->results.next;
        kova_p2p_link_del(n);
        kova_p2p_free(KOVA_P2P_CONTAINER(n, rtc_result_t, link));
    }
    // Sessions go before the queues and the loop, since their transports were created on that
    // loop.
    ctx_destroy_sessions(ctx);
    kova_p2p_msg_queue *qs[] = {ctx->worker_q, ctx->async_q, ctx->identity_q, ctx->mqtt_q, ctx->lan_q};
    for (auto *q : qs)
        if (q) kova_p2p_msg_queue_destroy(q);
    if (ctx->wakeup_fd >= 0) close(ctx->wakeup_fd);
    // Close every handle and run the loop until it lets go of them all.
    uv_walk(&ctx->loop, walk_close, nullptr);
    for (int i = 0; i < 100 && uv_loop_close(&ctx->loop) == UV_EBUSY; ++i) uv_run(&ctx->loop, UV_RUN_NOWAIT);
    // Closed only now, after the poll handle that watched it.
    if (ctx->kick_fd >= 0) close(ctx->kick_fd);
    pthread_mutex_destroy(&ctx->pipe_mutex);
    pthread_mutex_destroy(&ctx->results_mutex);
    pthread_cond_destroy(&ctx->results_cond);
    pthread_mutex_destroy(&ctx->sessions_mutex);
    pthread_cond_destroy(&ctx->sessions_cond);
    pthread_mutex_destroy(&ctx->users_mutex);
    pthread_mutex_destroy(&ctx->session_info_mutex);
    pthread_cond_destroy(&ctx->users_cond);
    kova_p2p_free(ctx->incoming);
    kova_p2p_free(ctx);
}

// One round of the worker. The pipe comes first so that senders have an address, and the queue is
// drained before the loop may block; a message posted after the drain sends a datagram that ends
// the wait.
void ctx_worker_pass(kova_p2p_rtc_ctx_t *ctx, uv_run_mode mode) {
    pipe_upkeep(ctx);
    drain_worker_queue(ctx);
    // Kicks wait for their timer; those that could not arm it woke this pass.
    if (ctx->kick_now.exchange(0)) ctx_run_kicked_sessions(ctx);
    // The id changes only with no session left, because incoming signalling is checked against it
    // and a running session would be cut off from its peer.
    if (ctx->pending_local_id[0] && ctx->session_count == 0) {
        snprintf(ctx->opts.local_id, sizeof ctx->opts.local_id, "%s", ctx->pending_local_id);
        ctx->pending_local_id[0] = 0;
    }
    ctx->worker_passes++;
    // With nothing active in the loop, uv_run returns at once; the pause keeps the worker from
    // spinning.
    if (uv_run(&ctx->loop, mode) == 0 && !uv_loop_alive(&ctx->loop) && mode == UV_RUN_ONCE) board_sleep_ms(100);
}

void ctx_arm_kick(kova_p2p_rtc_ctx_t *ctx) {
    itimerspec t{};
    // 5 ms become 5000000 ns. The interval field stays zero, so the timer fires once for each
    // arming.
    t.it_value.tv_nsec = kKickGatherMs * 1000000L;
    if (ctx->kick_fd >= 0 && timerfd_settime(ctx->kick_fd, 0, &t, nullptr) == 0) return;
    // The flag is set before the wake-up, so that the pass it causes finds it.
    ctx->kick_now = 1;
    ctx_worker_thread_wakeup(ctx);
}

void ctx_worker_thread_wakeup(kova_p2p_rtc_ctx_t *ctx) {
    // Called from different threads: the mutex covers both the sending socket, which is made on
    // first use, and the address written by the worker.
    Lock l(&ctx->pipe_mutex);
    if (ctx->wakeup_fd < 0) {
        ctx->wakeup_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (ctx->wakeup_fd < 0) {
            P2P_LOGE(CTX_SRC, "ctx_worker_thread_wakeup: create socket failed\n");
            return;
        }
        P2P_LOGD(CTX_SRC, "ctx_worker_thread_wakeup: create pipe ofd = %ld\n", (long)ctx->wakeup_fd);
    }
    if (ctx->pipe_addr.sin_port == 0) return;  // the worker has not bound its pipe yet; it drains on its first pass
    char z = 0;
    // EAGAIN is no failure here: the buffer is full of wake-ups the worker has yet to read. After
    // another error the socket is dropped and the next call makes a new one.
    if (sendto(ctx->wakeup_fd, &z, 1, 0, reinterpret_cast<const sockaddr *>(&ctx->pipe_addr), sizeof ctx->pipe_addr) < 0 &&
        errno != EAGAIN) {
        P2P_LOGE(CTX_SRC, "send to pipe failed, errno (%d), errstr (%s)\n", errno, strerror(errno));
        close(ctx->wakeup_fd);
        ctx->wakeup_fd = -1;
    }
}

int ctx_post_control_msg(kova_p2p_rtc_ctx_t *ctx, const char *text, int len) {
    // A negative length is treated like a refused entry and gives 0. The worker is woken only
    // after the entry is in the queue, so it finds it.
    int r = len < 0 ? 0 : kova_p2p_msg_queue_put(ctx->worker_q, TOPIC_CONTROL, text, (uint32_t)len);
    if (r > 0) ctx_worker_thread_wakeup(ctx);
    return r;
}

void ctx_post_result(kova_p2p_rtc_ctx_t *ctx, int handle, int result, uint32_t incoming, const char *session_id) {
    auto *r = static_cast<rtc_result_t *>(kova_p2p_zmalloc(sizeof(rtc_result_t)));
    if (!r) return;
    r->handle = handle;
    r->result = result;
    r->incoming = incoming;
    snprintf(r->session_id, sizeof r->session_id, "%s", session_id ? session_id : "");
    // The entry is filled in before the lock is taken, so the list is held only for the linking.
    Lock l(&ctx->results_mutex);
    kova_p2p_link_add_tail(&ctx->results, &r->link);
    // Several callers may wait here for different results, so all are woken and each looks for its
    // own.
    pthread_cond_broadcast(&ctx->results_cond);
}

int ctx_post_signaling_out(kova_p2p_rtc_ctx_t *ctx, const char *text, int path) {
    // Paths 1 and 3 share the cloud queue. Other numbers, such as 4 for a session's own channel,
    // have no queue and give -1.
    kova_p2p_msg_queue *q = path == 2 ? ctx->lan_q : (path == 1 || path == 3) ? ctx->mqtt_q : nullptr;
    if (!q) return -1;
    // With a backlog of this size a new text is dropped, and the result is still 0.
    if (kova_p2p_msg_queue_size(q) >= 102400) return 0;
    kova_p2p_msg_queue_put(q, 0, text, (uint32_t)strlen(text));
    return 0;
}

int ctx_dispatch_signaling_out(kova_p2p_rtc_ctx_t *ctx, const char *text, int path) {
    cJSON *root = cJSON_Parse(text);
    cJSON *hdr = cJSON_FindObjectItem(root, "header");
    if (!cJSON_ItemIsObject(hdr)) {
        cJSON_Delete(root);
        return -1;
    }
    // Deleted before it is added, so that the header holds exactly one path, the one really used.
    cJSON_DeleteItemFromObject(hdr, "path");
    cJSON_AddStringToObject(hdr, "path", path == 1 ? "mqtt" : "lan");
    char *out = cJSON_PrintUnformatted(root);
    cJSON *to = cJSON_FindObjectItem(hdr, "to");
    cJSON *moto = cJSON_FindObjectItem(hdr, "moto_id");
    // These point into the tree, which therefore has to live until the callbacks have returned.
    const char *to_s = cJSON_ItemIsString(to) ? to->valuestring : "";
    const char *moto_s = cJSON_ItemIsString(moto) ? moto->valuestring : "";
    if (out) {
        int len = (int)strlen(out);
        const kova_p2p_rtc_cb_t &cb = ctx->opts.cb;
        // On the cloud path a moto_id takes precedence over the peer's id. A text without a
        // suitable target is given to no callback.
        if (path == 1 && moto_s[0]) {
            if (cb.moto_signaling) cb.moto_signaling(moto_s, out, len);
        } else if (path == 1 && to_s[0]) {
            if (cb.signaling) cb.signaling(to_s, out, len);
        } else if (path == 2 && to_s[0]) {
            if (cb.lan_signaling) cb.lan_signaling(to_s, out, len);
        }
        cJSON_free(out);
    }
    cJSON_Delete(root);
    return 0;
}

namespace {
/* Registry entry with the session id (first 64 characters), under the mutex. */
ctx_session_info_t *find_session_info(kova_p2p_rtc_ctx_t *ctx, const char *sid) {
    for (uint32_t i = 0; i < ctx->session_info_count; ++i)
        if (strncmp(ctx->session_infos[i].session_id, sid, 64) == 0) return &ctx->session_infos[i];
    return nullptr;
}

void drop_oldest_session_info(kova_p2p_rtc_ctx_t *ctx) {
    P2P_LOGT(CTX_SRC, "ctx_del_session: session id: %s\n", ctx->session_infos[0].session_id);
    // New entries are appended, so entry 0 is the oldest. The caller holds the mutex and makes
    // sure that the list is not empty.
    memmove(&ctx->session_infos[0], &ctx->session_infos[1],
            sizeof(ctx_session_info_t) * (ctx->session_info_count - 1));
    ctx->session_info_count--;
}
}  // namespace

// A missing or unknown name counts as path 1, the cloud.
int ctx_signaling_path_number(const char *path) {
    if (path && strcmp(path, "lan") == 0) return 2;
    if (path && strcmp(path, "http") == 0) return 3;
    if (path && strcmp(path, "relay") == 0) return 4;
    return 1;
}

// Returns 0 for an id seen for the first time and -1 for one that is known or too long;
// ctx_set_signaling uses this to tell new offers from repeated ones. Search and insertion share
// one lock, so of two equal offers arriving together only one counts as new.
int ctx_add_session(kova_p2p_rtc_ctx_t *ctx, const char *session_id) {
    if (!session_id || strlen(session_id) > 63) {
        // A longer id could not be told apart from another one sharing its
        // first 64 characters.
        P2P_LOGE(CTX_SRC, "ctx_add_session: session id too long\n");
        return -1;
    }
    Lock l(&ctx->session_info_mutex);
    if (find_session_info(ctx, session_id)) return -1;
    // The list is full only transiently: pruning below keeps 19 at most.
    if (ctx->session_info_count == CTX_SESSION_INFOS) drop_oldest_session_info(ctx);
    ctx_session_info_t *e = &ctx->session_infos[ctx->session_info_count++];
    memset(e, 0, sizeof *e);
    snprintf(e->session_id, sizeof e->session_id, "%s", session_id);
    e->time = kova_p2p_misc_now_ms();
    P2P_LOGT(CTX_SRC, "ctx_add_session: session id: %s\n", session_id);
    uint64_t now = e->time;
    // Drops entries from the old end until the list is below its capacity and its first entry is
    // young enough. A dropped id is forgotten, so an offer that carries it later counts as new.
    // The entry just added has age 0 and is not dropped for its age.
    while (ctx->session_info_count > 0 &&
           (ctx->session_info_count >= CTX_SESSION_INFOS ||
            now - ctx->session_infos[0].time >= CTX_SESSION_INFO_MAX_AGE_MS))
        drop_oldest_session_info(ctx);
    return 0;
}

// Runs on the caller's thread and checks only what it needs to register the session and pick a
// topic; the worker does the rest.
void ctx_set_signaling(kova_p2p_rtc_ctx_t *ctx, const char *json, int len, const char *user_str) {
    if (!json || len <= 0) return;
    cJSON *root = cJSON_ParseWithLength(json, (size_t)len);
    std::string sid;
    if (!cJSON_ItemIsObject(root)) {
        log_not_json("set signaling", json, (size_t)len);
    } else {
        cJSON *hdr = cJSON_FindObjectItem(root, "header");
        cJSON *jsid = cJSON_FindObjectItem(hdr, "sessionid");
        cJSON *from = cJSON_FindObjectItem(hdr, "from");
        cJSON *type = cJSON_FindObjectItem(hdr, "type");
        if (!cJSON_ItemIsObject(hdr) || !cJSON_ItemIsString(jsid) || !cJSON_ItemIsString(from) ||
            !cJSON_ItemIsString(type)) {
            P2P_LOGE(CTX_SRC, "set signaling: invalid json\n");
        } else if (strlen(jsid->valuestring) > 63) {
            P2P_LOGE(CTX_SRC, "set signaling: session id too long\n");
        } else {
            sid = jsid->valuestring;
            // An offer for a registered session id makes no new session: the
            // worker resends its answer or takes it as a new offer.
            uint32_t topic = TOPIC_SIGNALING;
            if (strcmp(type->valuestring, "offer") == 0 && ctx_add_session(ctx, sid.c_str()) != 0)
                topic = TOPIC_OFFER_AGAIN;
            if (kova_p2p_msg_queue_put(ctx->worker_q, topic, json, (uint32_t)len) == 0)
                P2P_LOGE(CTX_SRC, "set signaling: text of %d bytes refused\n", len);
        }
    }
    cJSON_Delete(root);
    // sid stays empty when the header was rejected, so a string is never stored for such a
    // message. The registry has to know the id already, which an offer has just ensured; for other
    // types the entry may be gone.
    if (user_str && !sid.empty()) {
        P2P_LOGT(CTX_SRC, "ctx_set_user_string: session id: %s, user str: %s\n", sid.c_str(), user_str);
        Lock l(&ctx->session_info_mutex);
        ctx_session_info_t *e = find_session_info(ctx, sid.c_str());
        if (e) snprintf(e->user_str, sizeof e->user_str, "%s", user_str);
    }
}

void ctx_get_user_string(kova_p2p_rtc_ctx_t *ctx, const char *json, int len, char *out, int out_size) {
    if (!out || out_size <= 0) return;
    // Set first, so that each failure below leaves the caller with an empty, terminated string.
    out[0] = 0;
    P2P_LOGT(CTX_SRC, "try to get signaling user string, (%p:%d)\n", (const void *)json, len);
    cJSON *root = (json && len > 0) ? cJSON_ParseWithLength(json, (size_t)len) : nullptr;
    cJSON *hdr = cJSON_FindObjectItem(root, "header");
    cJSON *sid = cJSON_FindObjectItem(hdr, "sessionid");
    if (!root) {
        P2P_LOGE(CTX_SRC, "kova_p2p_rtc_get_signaling_user_string: not json\n");
    } else if (!cJSON_ItemIsObject(hdr)) {
        P2P_LOGE(CTX_SRC, "kova_p2p_rtc_get_signaling_user_string: no header\n");
    } else if (!cJSON_ItemIsString(sid)) {
        P2P_LOGE(CTX_SRC, "kova_p2p_rtc_get_signaling_user_string: no sessionid\n");
    } else {
        P2P_LOGT(CTX_SRC, "ctx_get_user_string: session id: %s\n", sid->valuestring);
        Lock l(&ctx->session_info_mutex);
        ctx_session_info_t *e = find_session_info(ctx, sid->valuestring);
        if (e)
            snprintf(out, (size_t)out_size, "%s", e->user_str);
        else
            P2P_LOGE(CTX_SRC, "kova_p2p_rtc_get_signaling_user_string: get user str failed\n");
    }
    cJSON_Delete(root);
    if (!out[0]) {
        P2P_LOGT(CTX_SRC, "try to get signaling user string done: user_str: %s\n", out);
        P2P_LOGT(CTX_SRC, "(out signaling: %.*s)\n", json ? len : 0, json ? json : "");
    }
    P2P_LOGT(CTX_SRC, "try to get signaling user string done: %s\n", out);
}

namespace {

// Never returns null, so the result can go straight into string functions. It points into the tree
// and is valid as long as that is.
const char *text_or_empty(const cJSON *obj, const char *name) {
    cJSON *it = cJSON_FindObjectItem(obj, name);
    return cJSON_ItemIsString(it) ? it->valuestring : "";
}

/* A token of the offer printed back into the creation parameters; false
 * when it is there but does not fit. */
bool take_token(const cJSON *body, const char *name, bool array, char *dst, size_t size) {
    cJSON *it = cJSON_FindObjectItem(body, name);
    dst[0] = 0;
    // A missing token, or one of the wrong type, is no error: the result is true and dst stays
    // empty.
    if (array ? !cJSON_ItemIsArray(it) : !cJSON_ItemIsObject(it)) return true;
    char *t = cJSON_PrintUnformatted(it);
    // The terminator needs a place too, so the text must be shorter than size. One that is too
    // long is refused whole, since part of a JSON text would be useless.
    bool fits = t && strlen(t) < size;
    if (fits) snprintf(dst, size, "%s", t);
    cJSON_free(t);
    return fits;
}

/* The peer is told why its offer made no session, on the path it came by;
 * an offer that came over a session's own channel has no path to answer on. */
void answer_refused_offer(kova_p2p_rtc_ctx_t *ctx, const cJSON *hdr, int path, int status) {
    if (path == RTC_SIG_PATH_RELAY) return;
    cJSON *root = cJSON_CreateObject();
    cJSON *h = cJSON_AddObjectToObject(root, "header");
    cJSON_AddStringToObject(h, "from", ctx->opts.local_id);
    // The answer goes back to the sender, so the offer's from becomes its to; the other ids are
    // repeated for the peer to match.
    cJSON_AddStringToObject(h, "to", text_or_empty(hdr, "from"));
    cJSON_AddStringToObject(h, "sub_dev_id", text_or_empty(hdr, "sub_dev_id"));
    cJSON_AddStringToObject(h, "sessionid", text_or_empty(hdr, "sessionid"));
    cJSON_AddStringToObject(h, "moto_id", text_or_empty(hdr, "moto_id"));
    cJSON_AddStringToObject(h, "type", "disconnect");
    cJSON_AddStringToObject(h, "trace_id", text_or_empty(hdr, "trace_id"));
    cJSON *m = cJSON_AddObjectToObject(root, "msg");
    cJSON_AddNumberToObject(m, "close_reason_local", 0);
    cJSON_AddNumberToObject(m, "close_reason", status);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (text) ctx_post_signaling_out(ctx, text, path);
    cJSON_free(text);
}

/* A callee session for the peer's offer, added to the list; null when the
 * offer is unusable or refused. */
rtc_session_t *ctx_create_callee(kova_p2p_rtc_ctx_t *ctx, const cJSON *hdr, const cJSON *body, int path) {
    rtc_session_param_t p{};
    p.ctx = ctx;
    p.connect_limit_time_ms = 15000;
    p.is_callee = 1;
    p.is_webrtc = strcmp(text_or_empty(body, "mode"), "webrtc") == 0;
    // The four destinations hold 64 bytes each, which is what the limit of 63 characters and the
    // size given to snprintf rely on.
    const char *ids[][2] = {{"from", p.remote_id}, {"sessionid", p.session_id}, {"sub_dev_id", p.sub_dev_id},
                            {"moto_id", p.moto_id}};
    for (auto &id : ids) {
        // Ids are compared whole: a longer one could not be kept apart.
        if (strlen(text_or_empty(hdr, id[0])) > 63) {
            P2P_LOGE(CTX_SRC, "invalid signaling: invalid header\n");
            return nullptr;
        }
        snprintf(const_cast<char *>(id[1]), 64, "%s", text_or_empty(hdr, id[0]));
    }
    snprintf(p.trace_id, sizeof p.trace_id, "%s", text_or_empty(hdr, "trace_id"));
    snprintf(p.auth, sizeof p.auth, "%s", text_or_empty(body, "auth"));
    // The size includes the terminator, so these are 4 and 24 characters, the same lengths a
    // generated connect token uses.
    kova_p2p_misc_rand_alnum(p.ice_ufrag, 5);
    kova_p2p_misc_rand_alnum(p.ice_pwd, 25);
    p.channel_count = ctx->opts.max_channel_number;
    cJSON *st = cJSON_FindObjectItem(body, "stream_type");
    // Checked before narrowing, because converting a double outside the range of uint32_t is
    // undefined; 4294967296 is 2 to the power of 32. An unusable value becomes 0.
    p.stream_type = cJSON_ItemIsNumber(st) && st->valuedouble > 0 && st->valuedouble < 4294967296.0
                        ? (uint32_t)st->valuedouble : 0;
    bool fits = take_token(body, "token", true, p.ice_token, sizeof p.ice_token) &&
                take_token(body, "udp_token", false, p.udp_token, sizeof p.udp_token) &&
                take_token(body, "tcp_token", false, p.tcp_token, sizeof p.tcp_token);
    // One token that does not fit refuses the whole offer, as does an offer without a single
    // token.
    if (!fits || (!p.ice_token[0] && !p.udp_token[0] && !p.tcp_token[0])) {
        P2P_LOGE(CTX_SRC, "invalid signaling: invalid json, no token field\n");
        return nullptr;
    }
    // Checked before the session is made, because ctx_process_signaling reads the description only
    // afterwards.
    if (!cJSON_ItemIsString(cJSON_FindObjectItem(body, "sdp"))) {
        P2P_LOGE(CTX_SRC, "invalid signaling: type: sdp\n");
        return nullptr;
    }
    int status = 0;
    rtc_session_t *s = rtc_session_create(ctx, &p, &status);
    if (!s) {
        P2P_LOGE(CTX_SRC, "create session failed\n");
        // Only a refusal by rtc_session_create is answered; offers that are malformed are logged
        // and dropped.
        answer_refused_offer(ctx, hdr, path, status);
        return nullptr;
    }
    rtc_session_add(ctx, s);
    return s;
}

}  // namespace

// Handles one signalling message on the worker. It checks the header and the addressee, finds the
// session by peer and session id or creates one for a first offer, records the text, and then acts
// on it unless it is a repeat or an offer the session has answered itself.
void ctx_process_signaling(kova_p2p_rtc_ctx_t *ctx, cJSON *msg, bool again) {
    cJSON *hdr = cJSON_FindObjectItem(msg, "header");
    if (!cJSON_ItemIsObject(hdr)) {
        P2P_LOGE(CTX_SRC, "invalid signaling: invalid json, no header field\n");
        return;
    }
    cJSON *from = cJSON_FindObjectItem(hdr, "from"), *to = cJSON_FindObjectItem(hdr, "to");
    cJSON *sid = cJSON_FindObjectItem(hdr, "sessionid"), *type = cJSON_FindObjectItem(hdr, "type");
    if (!cJSON_ItemIsString(from) || !cJSON_ItemIsString(to) || !cJSON_ItemIsString(sid) ||
        !cJSON_ItemIsString(type)) {
        P2P_LOGE(CTX_SRC, "invalid signaling: invalid header\n");
        return;
    }
    if (strlen(sid->valuestring) > 63 || strlen(from->valuestring) > 63) {
        P2P_LOGE(CTX_SRC, "invalid signaling: invalid header\n");
        return;
    }
    cJSON *jpath = cJSON_FindObjectItem(hdr, "path");
    int path = ctx_signaling_path_number(cJSON_ItemIsString(jpath) ? jpath->valuestring : nullptr);
    // Also drops messages for a new id that is still waiting for the old sessions to end.
    if (strcmp(to->valuestring, ctx->opts.local_id) != 0) {
        P2P_LOGE(CTX_SRC, "invalid signaling: invalid local id\n");
        return;
    }
    cJSON *body = cJSON_FindObjectItem(msg, "msg");
    if (!cJSON_ItemIsObject(body)) {
        P2P_LOGE(CTX_SRC, "invalid signaling: invalid json, no msg field\n");
        return;
    }
    const char *t = type->valuestring;
    P2P_LOGD(CTX_SRC, "process signaling %s\n", t);
    rtc_session_t *s = rtc_session_find(ctx, from->valuestring, sid->valuestring);
    bool offer = strcmp(t, "offer") == 0, created = false;
    if (!s) {
        if (!offer) {
            P2P_LOGI(CTX_SRC, "can not find rtc session\n");
            return;
        }
        // The id was registered before and no session has it now.
        if (again) {
            // Its session has ended: the offer is not taken again.
            P2P_LOGI(CTX_SRC, "got repeated offer, drop\n");
            return;
        }
        s = ctx_create_callee(ctx, hdr, body, path);
        if (!s) return;
        created = true;
    }
    rtc_session_note_signaling_path(s, path);
    cJSON *offer_sdp = offer ? cJSON_FindObjectItem(body, "sdp") : nullptr;
    // A later offer of the session (also one given word for word again) is
    // answered by the session; the first is negotiated below.
    bool later = offer && cJSON_ItemIsString(offer_sdp) && rtc_session_take_offer(s, offer_sdp->valuestring, created);
    // Printing the parsed tree evens out white space, so two copies of a message compare equal
    // even if they were laid out differently.
    char *text = cJSON_PrintUnformatted(msg);
    bool dup = false;
    if (text) {
        // The same message may arrive by more than one path or be resent by the peer; a text
        // already recorded is not acted on twice.
        int n = cJSON_GetArraySize(s->sig_in);
        for (int i = 0; i < n && !dup; ++i) {
            cJSON *c = cJSON_FindObjectItem(cJSON_GetArrayItem(s->sig_in, i), "content");
            dup = cJSON_ItemIsString(c) && strcmp(c->valuestring, text) == 0;
        }
        if (!dup) rtc_session_record_signaling(s, "incoming", t, text);
        cJSON_free(text);
    }
    if (!dup && !later) {
        if (strcmp(t, "candidate") == 0) {
            cJSON *cand = cJSON_FindObjectItem(body, "candidate");
            if (!cJSON_ItemIsString(cand)) P2P_LOGE(CTX_SRC, "invalid signaling: type: candidate\n");
            else rtc_session_add_remote_candidate(s, cand->valuestring);
        } else if (strcmp(t, "offer") == 0 || strcmp(t, "answer") == 0) {
            cJSON *sdp = cJSON_FindObjectItem(body, "sdp");
            if (!cJSON_ItemIsString(sdp)) {
                P2P_LOGE(CTX_SRC, "invalid signaling: type: sdp\n");
            } else {
                // The order matters: the remote description must be filled in before it is
                // negotiated against the local one, and the browser sections are taken from the
                // result.
                kova_p2p_sdp_parse(&s->remote_sdp, sdp->valuestring);
                kova_p2p_sdp_negotiate(&s->local_sdp, &s->remote_sdp, t);
                if (s->params.is_webrtc) rtc_stream_take_sections(s);
                // A session just created has no agent yet; its candidates then wait and first_call
                // hands them over.
                rtc_session_give_remote_candidates(s);
                rtc_session_restart_timer(s);
            }
        } else if (strcmp(t, "disconnect") == 0) {
            s->remote_close = 1;
            rtc_session_set_close_reason(s, 5);
            // Restarts the timer, so that the session sees the close soon and not only when its
            // timer would next expire.
            rtc_session_restart_timer(s);
        } else {
            P2P_LOGE(CTX_SRC, "invalid signaling msg type\n");
        }
    }
}

/* ---- start and stop ---- */

namespace {
/* g_init_mutex guards only g_ctx and is held for moments; g_life_mutex puts
 * init and deinit one after the other. A public call made from one of the
 * transport's own callbacks while deinit joins that thread therefore finds
 * the transport gone instead of waiting for deinit, which waits for it. */
pthread_mutex_t g_init_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_life_mutex = PTHREAD_MUTEX_INITIALIZER;
kova_p2p_rtc_ctx_t *g_ctx = nullptr;
// Outlives the context, so a later init skips the library's start. It is guarded by g_life_mutex.
bool g_srtp_up = false;

// Quit is set before the waits are ended, so a thread that wakes up sees it. Closed queues release
// the async and signalling threads, while the worker sits in its event loop and needs the
// datagram. Only threads counted in threads_started are joined, so this also serves an init that
// failed half-way.
void stop_threads(kova_p2p_rtc_ctx_t *ctx) {
    ctx->quit = 1;
    kova_p2p_msg_queue *qs[] = {ctx->identity_q, ctx->async_q, ctx->worker_q, ctx->mqtt_q, ctx->lan_q};
    for (auto *q : qs) kova_p2p_msg_queue_close(q);
    ctx_worker_thread_wakeup(ctx);
    for (int i = ctx->threads_started - 1; i >= 0; --i) pthread_join(ctx->threads[i], nullptr);
    ctx->threads_started = 0;
}
}  // namespace

kova_p2p_rtc_ctx_t *ctx_acquire(void) {
    Lock l(&g_init_mutex);
    kova_p2p_rtc_ctx_t *ctx = g_ctx;
    if (ctx) {
        // The count is raised while g_init_mutex is still held, so deinit cannot take the context
        // away between the look and the count. A non-null result must be matched by one ctx_leave.
        Lock u(&ctx->users_mutex);
        ctx->users++;
    }
    return ctx;
}

void ctx_leave(kova_p2p_rtc_ctx_t *ctx) {
    Lock u(&ctx->users_mutex);
    // The last one out wakes deinit, which waits for the count to reach 0.
    if (--ctx->users == 0) pthread_cond_broadcast(&ctx->users_cond);
}

extern "C" int kova_p2p_rtc_is_inited(void) {
    Lock l(&g_init_mutex);
    return g_ctx != nullptr;
}

extern "C" int kova_p2p_rtc_init(const kova_p2p_rtc_options_t *opts) {
    Lock life(&g_life_mutex);
    // A second init succeeds without effect, and its options are ignored.
    if (kova_p2p_rtc_is_inited()) return 0;
    if (!opts) return -1;
    kova_p2p_log_set_level(KOVA_P2P_LOG_INFO);
    printf("kova p2p rtc sdk version: 0x%x, %s %s\n", KOVA_P2P_RTC_API_VERSION, "Nov 20 2020", "16:00:00");
    kova_p2p_rtc_ctx_t *ctx = ctx_new(opts);
    if (!ctx) return -1;
    // The SRTP library is initialised once for the process: its start runs
    // the cipher self-tests, which need not be repeated on every start.
    if (!g_srtp_up && srtp_init() != srtp_err_status_ok) {
        P2P_LOGE(CTX_SRC, "kova p2p rtc init: srtp_init\n");
        ctx_free(ctx);
        return -1;
    }
    g_srtp_up = true;
    {
        auto id = std::make_unique<kova_p2p_dtls_identity>();
        // Made before the threads start, so an identity is cached from the beginning. A failure is
        // only logged and does not stop the init.
        if (kova_p2p_dtls_identity_make(id.get()) == 0) kova_p2p_dtls_identity_cache_set(id.get());
        else P2P_LOGE(CTX_SRC, "kova p2p rtc init: make dtls identity failed\n");
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        P2P_LOGE(CTX_SRC, "pthread_attr_init failed, errno = %d, errstr = %s\n", errno, strerror(errno));
        ctx_free(ctx);
        return -1;
    }
    // A failure here is not fatal: the threads then start with the default stack size.
    if (pthread_attr_setstacksize(&attr, kStack) != 0)
        P2P_LOGE(CTX_SRC, "pthread_attr_setstacksize failed, errno = %d, errstr = %s\n", errno, strerror(errno));
    void *(*fns[4])(void *) = {ctx_worker_thread, ctx_async_task, ctx_signaling_mqtt_task, ctx_signaling_lan_task};
    const char *fails[4] = {"create worker thread failed, errno = %d, errstr = %s\n",
                            "create async worker thread failed, errno = %d, errstr = %s\n",
                            "create signaling mqtt worker thread failed, errno = %d, errstr = %s\n",
                            "create signaling lan thread failed, errno = %d, errstr = %s\n"};
    for (int i = 0; i < 4; ++i) {
        int r = pthread_create(&ctx->threads[i], &attr, fns[i], ctx);
        if (r != 0) {
            // pthread_create returns its error code and does not set errno, so r is what gets
            // printed.
            P2P_LOGE(CTX_SRC, fails[i], r, strerror(r));
            pthread_attr_destroy(&attr);
            // Threads already running use the context, so they are joined before it is freed.
            stop_threads(ctx);
            ctx_free(ctx);
            return -1;
        }
        // Raised after each success, so that stop_threads joins exactly the threads that exist.
        ctx->threads_started = i + 1;
    }
    pthread_attr_destroy(&attr);
    Lock l(&g_init_mutex);
    // Published last, so a public call cannot find a context whose threads are not running.
    g_ctx = ctx;
    return 0;
}

// Hides the context, joins the threads, wakes the callers still inside and frees it once they have
// left. Without a context it returns 0.
extern "C" int kova_p2p_rtc_deinit(void) {
    printf("deinit\n");
    Lock life(&g_life_mutex);
    kova_p2p_rtc_ctx_t *ctx;
    {
        // New calls see "not initialised" from here on.
        Lock l(&g_init_mutex);
        ctx = g_ctx;
        g_ctx = nullptr;
    }
    if (!ctx) return 0;
    ctx->stopping = 1;
    stop_threads(ctx);
    // Wake every caller still inside: waiters on the result list give up,
    // blocked channel readers and writers see their channels closed.
    {
        // The lock is needed although the threads are gone, because public callers may still be
        // using the list.
        Lock s(&ctx->sessions_mutex);
        for (kova_p2p_link *p = ctx->sessions.next; p != &ctx->sessions; p = p->next)
            rtc_session_close_channels(KOVA_P2P_CONTAINER(p, rtc_session_t, link));
    }
    {
        // Broadcasting under the mutex means that a waiter between its test and its wait cannot
        // miss it.
        Lock r(&ctx->results_mutex);
        pthread_cond_broadcast(&ctx->results_cond);
    }
    {
        Lock u(&ctx->users_mutex);
        while (ctx->users) pthread_cond_wait(&ctx->users_cond, &ctx->users_mutex);
    }
    // With the threads joined and the user count at 0, nothing else can reach the context.
    ctx_free(ctx);
    return 0;
}
