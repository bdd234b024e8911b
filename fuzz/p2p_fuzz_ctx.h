// One transport context for a whole fuzzing run (making one per input costs
// more than the input's work), emptied after every input: results and
// queued messages, and (fuzz_ctx_empty) sessions and a pending local id, as
// ctx_free would take them, so no input sees what an earlier one left.
#ifndef KOVA_P2P_FUZZ_CTX_H
#define KOVA_P2P_FUZZ_CTX_H

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kova_p2p_ctx.h"
#include "kova_p2p_log.h"

// The wall clock the SDP writer stamps sessions with (each harness that
// includes this file is the only one in its program).
extern "C" uint64_t board_wall_ms(void) { return 1700000000000ull; }

inline kova_p2p_rtc_ctx_t *fuzz_ctx(uint32_t channels) {
    static kova_p2p_rtc_ctx_t *ctx = [channels] {
        kova_p2p_log_set_quiet(1);
        kova_p2p_log_set_level(KOVA_P2P_LOG_FATAL);
        kova_p2p_rtc_options_t o{};
        snprintf(o.local_id, sizeof o.local_id, "dev1");
        o.max_channel_number = channels;
        o.max_session_number = 3;
        o.video_bitrate_kbps = 1000;
        kova_p2p_rtc_ctx_t *c = ctx_new(&o);
        if (!c) abort();
        return c;
    }();
    return ctx;
}

// A listed session from the phone "phone", session "sid-1", with the key
// 00112233445566778899aabbccddeeff.
inline rtc_session_t *fuzz_session(kova_p2p_rtc_ctx_t *ctx) {
    rtc_session_param_t p{};
    p.ctx = ctx;
    p.connect_limit_time_ms = 5000;
    snprintf(p.remote_id, sizeof p.remote_id, "phone");
    snprintf(p.session_id, sizeof p.session_id, "sid-1");
    snprintf(p.aes_key, sizeof p.aes_key, "00112233445566778899aabbccddeeff");
    p.channel_count = ctx->opts.max_channel_number;
    int st = 0;
    rtc_session_t *s = rtc_session_create(ctx, &p, &st);
    if (!s) abort();
    rtc_session_add(ctx, s);
    return s;
}

// Results and queued messages go.
inline void fuzz_ctx_drain(kova_p2p_rtc_ctx_t *ctx) {
    while (!kova_p2p_link_empty(&ctx->results)) {
        kova_p2p_link *n = ctx->results.next;
        kova_p2p_link_del(n);
        kova_p2p_free(KOVA_P2P_CONTAINER(n, rtc_result_t, link));
    }
    static std::vector<char> buf(KOVA_P2P_MSG_MAX);
    for (kova_p2p_msg_queue *q : {ctx->worker_q, ctx->async_q, ctx->identity_q, ctx->mqtt_q, ctx->lan_q}) {
        for (;;) {
            uint32_t topic = 0, len = (uint32_t)buf.size();
            if (kova_p2p_msg_queue_try_get(q, &topic, buf.data(), &len) <= 0) break;
        }
    }
}

// Everything goes: sessions too, and a pending local id.
inline void fuzz_ctx_empty(kova_p2p_rtc_ctx_t *ctx) {
    fuzz_ctx_drain(ctx);
    ctx_destroy_sessions(ctx);
    if (ctx->session_count != 0) abort();  // a session was made but never listed
    ctx->pending_local_id[0] = 0;
    ctx->handle_counter = 0;
    uv_run(&ctx->loop, UV_RUN_NOWAIT);  // closes the sessions' timers
}

#endif
