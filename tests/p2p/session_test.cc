// Session records driven directly on a context without threads: the
// transition table with replaced handlers and clock, close reasons,
// references, handles and weights.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/timerfd.h>

#include <chrono>
#include <map>
#include <string>

#include "kova_p2p_ctx.h"
#include "test_board.h"

namespace {

kova_p2p_rtc_options_t options(uint32_t sessions = 4) {
    kova_p2p_rtc_options_t o{};
    snprintf(o.local_id, sizeof o.local_id, "dev1");
    o.max_channel_number = 2;
    o.max_session_number = sessions;
    return o;
}

rtc_session_param_t params(kova_p2p_rtc_ctx_t *ctx, uint32_t limit = 3000) {
    rtc_session_param_t p{};
    p.ctx = ctx;
    p.connect_limit_time_ms = limit;
    snprintf(p.remote_id, sizeof p.remote_id, "phone");
    snprintf(p.session_id, sizeof p.session_id, "sid");
    snprintf(p.aes_key, sizeof p.aes_key, "000102030405060708090a0b0c0d0e0f");
    snprintf(p.ice_token, sizeof p.ice_token, "[]");
    p.channel_count = 2;
    return p;
}

/* The connect state's ICE transport: one that connects only when a test
 * says so. */
int quiet_transport(rtc_session_t *, int, rtc_transport_t **out) {
    auto *t = static_cast<rtc_transport_t *>(kova_p2p_zmalloc(sizeof(rtc_transport_t)));
    t->send = [](rtc_transport_t *, const uint8_t *, int len) { return len; };
    t->destroy = [](rtc_transport_t *x) { kova_p2p_free(x); };
    *out = t;
    return 0;
}
const rtc_transport_factory_t kQuiet = {quiet_transport};

/* Scripted handler results, per state. */
std::map<int, std::vector<int>> g_script;
int scripted(rtc_session_t *s) {
    auto &v = g_script[s->state];
    if (v.empty()) return 2;
    int r = v.front();
    v.erase(v.begin());
    return r;
}

struct P2pSession : testing::Test {
    kova_test::FakeClock clock;
    kova_p2p_rtc_ctx_t *ctx = nullptr;
    void SetUp() override {
        kova_p2p_rtc_options_t o = options();
        ctx = ctx_new(&o);
        ASSERT_NE(ctx, nullptr);
        rtc_connect_set_transport_factory(&kQuiet);
    }
    void TearDown() override {
        rtc_connect_set_transport_factory(nullptr);
        for (int i = 0; i < 3; ++i) rtc_session_set_state_handler(i, nullptr);
        ctx_free(ctx);
    }
    rtc_session_t *make(uint32_t limit = 3000) {
        int st = -1;
        rtc_session_param_t p = params(ctx, limit);
        rtc_session_t *s = rtc_session_create(ctx, &p, &st);
        EXPECT_EQ(st, 0);
        rtc_session_add(ctx, s);
        return s;
    }
    // A session whose ICE path came up: driven into the stream state.
    rtc_session_t *make_streaming() {
        rtc_session_t *s = make();
        rtc_session_run_state_machine(s);
        rtc_session_on_transport_status(s, RTC_TRANSPORT_ICE, 1);
        rtc_session_run_state_machine(s);
        return s;
    }
    // The peer's window tell acknowledges everything sent; the session runs
    // 5 ms later.
    void acknowledge_all(rtc_session_t *s) {
        for (uint32_t i = 0; i < s->nchannels; ++i) {
            ikcpcb *k = s->channels[i].kcp;
            kcp_segment h{k->conv, IKCP_CMD_WINS, 0, 128, 0, 0, k->snd_nxt, 0};
            uint8_t d[IKCP_OVERHEAD];
            kcp_segment_encode(&h, d);
            ikcp_input(k, reinterpret_cast<const char *>(d), sizeof d, (uint32_t)kova_p2p_misc_now_ms());
        }
        clock.advance_ms(5);
        rtc_session_run_state_machine(s);
    }
    std::vector<rtc_result_t> results() {
        std::vector<rtc_result_t> v;
        while (!kova_p2p_link_empty(&ctx->results)) {
            kova_p2p_link *n = ctx->results.next;
            kova_p2p_link_del(n);
            auto *r = KOVA_P2P_CONTAINER(n, rtc_result_t, link);
            v.push_back(*r);
            kova_p2p_free(r);
        }
        return v;
    }
};

TEST_F(P2pSession, EveryRowOfTheTransitionTable) {
    for (int i = 0; i < 3; ++i) rtc_session_set_state_handler(i, scripted);
    struct Row {
        std::map<int, std::vector<int>> script;
        std::vector<int> states;  // state after each driver run
    } rows[] = {
        {{{P2P_CONNECT, {2}}}, {P2P_CONNECT}},
        {{{P2P_CONNECT, {1}}}, {FAILED}},
        {{{P2P_CONNECT, {0}}, {DTLS_SRTP_KEY_NEGO, {2}}}, {DTLS_SRTP_KEY_NEGO}},
        {{{P2P_CONNECT, {0}}, {DTLS_SRTP_KEY_NEGO, {1}}}, {FAILED}},
        {{{P2P_CONNECT, {0}}, {DTLS_SRTP_KEY_NEGO, {0}}, {STREAM, {2, 1}}}, {STREAM, FAILED}},
        {{{P2P_CONNECT, {2, 0}}, {DTLS_SRTP_KEY_NEGO, {2, 0}}, {STREAM, {2}}},
         {P2P_CONNECT, DTLS_SRTP_KEY_NEGO, STREAM}},
    };
    int n = 0;
    for (auto &r : rows) {
        g_script = r.script;
        rtc_session_t *s = make();
        for (size_t i = 0; i < r.states.size(); ++i) {
            rtc_session_run_state_machine(s);
            EXPECT_EQ(s->state, r.states[i]) << "row " << n << " step " << i;
        }
        auto res = results();
        bool streamed = std::find(r.states.begin(), r.states.end(), (int)STREAM) != r.states.end();
        bool failed = r.states.back() == FAILED;
        ASSERT_EQ(res.size(), (streamed || failed) ? 1u : 0u) << "row " << n;
        if (!res.empty()) {
            EXPECT_EQ(res[0].result, streamed ? 1 : -1) << "row " << n;
        }
        // Failed sessions stay listed and counted until closed.
        s->local_close = 1;
        s->state = FAILED;
        rtc_session_run_state_machine(s);
        results();
        n++;
    }
    EXPECT_EQ(ctx->session_count.load(), 0u);
}

TEST_F(P2pSession, ConnectTimesOutOnTheReplacedClock) {
    rtc_session_t *s = make(3000);
    rtc_session_run_state_machine(s);
    EXPECT_EQ(s->state, P2P_CONNECT);
    clock.advance_ms(2999);
    rtc_session_run_state_machine(s);
    EXPECT_EQ(s->state, P2P_CONNECT);
    clock.advance_ms(1);
    rtc_session_run_state_machine(s);
    EXPECT_EQ(s->state, FAILED);
    EXPECT_EQ(s->close_reason, 10);
    auto res = results();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].result, -1);
    EXPECT_EQ(res[0].incoming, 0u);
    EXPECT_STREQ(res[0].session_id, "sid");
    // The failed session is not destroyed until its handle is closed.
    clock.advance_ms(60000);
    rtc_session_run_state_machine(s);
    EXPECT_EQ(ctx->session_count.load(), 1u);
    EXPECT_EQ(rtc_session_find_by_handle(ctx, s->handle), s);
    rtc_session_release(s);
    cJSON *close = cJSON_Parse("{\"cmd\":\"close\",\"args\":{\"handle\":\"1\",\"reason\":42}}");
    ASSERT_EQ(s->handle, 1);
    EXPECT_EQ(ctx_process_control(ctx, close), 0);
    EXPECT_EQ(ctx_process_control(ctx, close), 0);  // a second close changes nothing
    cJSON_Delete(close);
    EXPECT_EQ(s->close_reason, 10);
    EXPECT_EQ(s->close_reason_local, 42);
    rtc_session_run_state_machine(s);
    EXPECT_EQ(ctx->session_count.load(), 0u);
}

TEST_F(P2pSession, ConnectedTransportLeadsToStreamAndKcpClocking) {
    rtc_session_t *s = make_streaming();
    EXPECT_EQ(s->state, STREAM);
    auto res = results();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].result, 1);
    EXPECT_EQ(res[0].handle, s->handle);
    clock.advance_ms(5);
    rtc_session_run_state_machine(s);
    EXPECT_EQ(s->channels[0].kcp->updated, 1u);
    // The peer's "disconnect" ends the stream with reason 5.
    s->remote_close = 1;
    rtc_session_run_state_machine(s);
    EXPECT_EQ(s->state, FAILED);
    EXPECT_EQ(s->close_reason, 5);
    EXPECT_TRUE(results().empty());  // exactly one result per session
    EXPECT_EQ(kova_p2p_mbuf_queue_is_closed(s->channels[1].sndq), -1);
    // The offer went first; the last text out is the goodbye.
    std::string out;
    for (;;) {
        std::string buf(8192, '\0');
        uint32_t len = 8192;
        if (kova_p2p_msg_queue_try_get(ctx->mqtt_q, nullptr, &buf[0], &len) <= 0) break;
        out.assign(buf.data(), len);
    }
    cJSON *d = cJSON_Parse(out.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(d, "header"), "type")->valuestring, "disconnect");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(d, "msg"), "close_reason")->valueint, 5);
    cJSON_Delete(d);
}

// The kick timer (a timerfd) is a single shot of at most 5 ms that is
// either still pending or has fired and waits to be read.
bool kick_timer_armed_or_fired(int fd) {
    itimerspec t{};
    if (timerfd_gettime(fd, &t) != 0) return false;
    EXPECT_EQ(t.it_interval.tv_sec, 0);
    EXPECT_EQ(t.it_interval.tv_nsec, 0);
    EXPECT_EQ(t.it_value.tv_sec, 0);
    EXPECT_LE(t.it_value.tv_nsec, 5000000);
    if (t.it_value.tv_sec != 0 || t.it_value.tv_nsec != 0) return true;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// A streaming session with nothing due sleeps (no 5 ms repeat) until its
// keep-alive ask; a write
// from another thread kicks it: the kick arms the context's kick timer, and
// when that fires (within the driver's 5 ms clock, with no wake-up
// datagram) the session runs and sends everything written meanwhile. Data
// in flight wakes it by its resend time.
TEST_F(P2pSession, StreamingDriverSleepsUntilWorkIsDue) {
    rtc_session_t *s = make_streaming();
    ASSERT_EQ(s->state, STREAM);
    clock.advance_ms(5);
    rtc_session_run_state_machine(s);
    // The offer on the reserved channel is in flight: the driver sleeps
    // until its resend time.
    EXPECT_EQ(uv_timer_get_repeat(s->timer), 0u);
    EXPECT_GT(uv_timer_get_due_in(s->timer), 5u);
    EXPECT_LT(uv_timer_get_due_in(s->timer), 999u);
    acknowledge_all(s);
    EXPECT_EQ(s->driver_idle.load(), 1u);
    EXPECT_EQ(uv_timer_get_repeat(s->timer), 0u);
    // Nothing due but the ask to a silent peer, 500 ms after it was last
    // heard.
    EXPECT_GT(uv_timer_get_due_in(s->timer), 5u);
    EXPECT_LE(uv_timer_get_due_in(s->timer), 500u) << "the keep-alive ask is due";

    ASSERT_GE(ctx->kick_fd, 0);
    ctx_worker_pass(ctx, UV_RUN_NOWAIT);  // binds the wake-up pipe
    uv_timer_stop(ctx->loop_timer);       // only the kick can end the next run
    const uint32_t wakeups = ctx->wakeups;
    EXPECT_FALSE(kick_timer_armed_or_fired(ctx->kick_fd)) << "nothing written yet";
    const auto written = std::chrono::steady_clock::now();
    ASSERT_EQ(rtc_session_channel_write(s, 0, "x", 1, 0), 1);
    EXPECT_EQ(s->kicked.load(), 1u);
    EXPECT_EQ(ctx->kicks.load(), 1u);
    // The kick timer is a single shot due within 5 ms of the write; by the
    // time it is read it may still be pending or have fired already.
    EXPECT_TRUE(kick_timer_armed_or_fired(ctx->kick_fd));
    ASSERT_EQ(rtc_session_channel_write(s, 0, "y", 1, 0), 1);  // one kick is enough
    EXPECT_EQ(s->kicked.load(), 1u);
    EXPECT_EQ(s->channels[0].kcp->nsnd_buf.load(), 0u) << "nothing leaves before the kick timer";

    // The kicked run sends at once, before KCP's next flush time.
    clock.advance_ms(1);
    ctx_worker_pass(ctx, UV_RUN_ONCE);  // sleeps until the kick timer, then runs the session
    EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(5));
    EXPECT_EQ(ctx->wakeups, wakeups) << "no wake-up datagram";
    EXPECT_EQ(s->kicked.load(), 0u);
    EXPECT_EQ(ctx->kicks.load(), 0u);
    EXPECT_EQ(s->channels[0].kcp->nsnd_buf.load(), 2u) << "both pieces left in one run";
    EXPECT_EQ(uv_timer_get_repeat(s->timer), 0u);
    EXPECT_GT(uv_timer_get_due_in(s->timer), 5u);
}

// A kick that cannot arm the kick timer wakes the worker at once, and the
// woken pass runs the session.
TEST_F(P2pSession, AKickWithoutItsTimerWakesTheWorkerAtOnce) {
    rtc_session_t *s = make_streaming();
    clock.advance_ms(5);
    rtc_session_run_state_machine(s);
    acknowledge_all(s);
    ASSERT_EQ(s->driver_idle.load(), 1u);
    ctx_worker_pass(ctx, UV_RUN_NOWAIT);  // binds the wake-up pipe
    uv_timer_stop(ctx->loop_timer);
    // The kick timer is gone (closed by the kernel's refusal, say).
    const int fd = ctx->kick_fd;
    uv_poll_stop(ctx->kick_poll);
    ctx->kick_fd = -1;
    ASSERT_EQ(rtc_session_channel_write(s, 0, "x", 1, 0), 1);
    EXPECT_EQ(ctx->kick_now.load(), 1u);
    clock.advance_ms(1);
    for (int i = 0; i < 100 && s->channels[0].kcp->nsnd_buf.load() == 0; ++i) ctx_worker_pass(ctx, UV_RUN_ONCE);
    EXPECT_EQ(ctx->wakeups, 1u) << "woken by the datagram";
    EXPECT_EQ(s->kicked.load(), 0u);
    EXPECT_EQ(s->channels[0].kcp->nsnd_buf.load(), 1u) << "the piece left";
    ctx->kick_fd = fd;
}

TEST_F(P2pSession, CloseReasonsFromControlMessages) {
    struct Row {
        const char *msg;
        int start_state;
        int reason;
    } rows[] = {
        {"{\"cmd\":\"connect_break\",\"args\":{}}", P2P_CONNECT, 3},
        {"{\"cmd\":\"connect_break\",\"args\":{}}", DTLS_SRTP_KEY_NEGO, 3},
        {"{\"cmd\":\"close\",\"args\":{\"handle\":\"%d\",\"reason\":7}}", STREAM, 4},
        {"{\"cmd\":\"reset\",\"args\":{\"local_id\":\"dev2\"}}", STREAM, 11},
    };
    for (auto &r : rows) {
        rtc_session_t *s = make();
        rtc_session_t *held = rtc_session_find_by_handle(ctx, s->handle);
        s->state = r.start_state;
        s->entered = 1;
        char text[256];
        snprintf(text, sizeof text, r.msg, s->handle);
        cJSON *m = cJSON_Parse(text);
        EXPECT_EQ(ctx_process_control(ctx, m), 0);
        cJSON_Delete(m);
        rtc_session_run_state_machine(s);
        EXPECT_EQ(s->state, FAILED) << text;
        EXPECT_EQ(s->close_reason, r.reason) << text;
        if (!s->local_close) s->local_close = 1;
        rtc_session_release(held);
        rtc_session_run_state_machine(s);
        results();
    }
    EXPECT_EQ(ctx->session_count.load(), 0u);
    // The reset id took effect once no session was left; new sessions were refused meanwhile.
    EXPECT_STREQ(ctx->pending_local_id, "dev2");
    int st = -1;
    rtc_session_param_t p = params(ctx);
    EXPECT_EQ(rtc_session_create(ctx, &p, &st), nullptr);
    EXPECT_EQ(st, 0);
    ctx_worker_pass(ctx, UV_RUN_NOWAIT);
    EXPECT_STREQ(ctx->opts.local_id, "dev2");
    EXPECT_EQ(ctx->pending_local_id[0], 0);
}

TEST_F(P2pSession, ReferencesKeepAClosedSessionAlive) {
    rtc_session_t *s = make();
    rtc_session_t *held = rtc_session_find_by_handle(ctx, s->handle);
    ASSERT_EQ(held, s);
    s->local_close = 1;
    s->state = FAILED;
    rtc_session_run_state_machine(s);
    EXPECT_EQ(s->local_close.load(), 2u);
    EXPECT_EQ(rtc_session_find_by_handle(ctx, s->handle), nullptr);  // unlinked
    EXPECT_EQ(ctx->session_count.load(), 1u);                      // still alive
    rtc_session_release(held);
    rtc_session_run_state_machine(s);
    EXPECT_EQ(ctx->session_count.load(), 0u);
    results();
}

/* A transport that counts its destruction, which happens with its session's. */
int g_transports_destroyed = 0;
rtc_transport_t *counting_transport() {
    auto *t = static_cast<rtc_transport_t *>(kova_p2p_zmalloc(sizeof(rtc_transport_t)));
    t->send = [](rtc_transport_t *, const uint8_t *, int len) { return len; };
    t->destroy = [](rtc_transport_t *x) {
        g_transports_destroyed++;
        kova_p2p_free(x);
    };
    return t;
}

// A session that fails while a caller holds it leaves the session list; when
// the transport stops before its timer runs again, the context still frees it
// with its block pool and its "disconnect" record.
TEST_F(P2pSession, StopWhileAHeldSessionFailsFreesIt) {
    g_transports_destroyed = 0;
    rtc_session_t *s = make();
    rtc_session_attach_transport(s, RTC_TRANSPORT_UDP, counting_transport());
    rtc_session_t *held = rtc_session_find_by_handle(ctx, s->handle);
    ASSERT_EQ(held, s);
    s->local_close = 1;
    rtc_session_run_state_machine(s);
    EXPECT_EQ(s->state, FAILED);
    EXPECT_EQ(s->local_close.load(), 2u);
    EXPECT_EQ(cJSON_GetArraySize(s->sig_out), 2);  // the offer and the "disconnect"
    EXPECT_EQ(rtc_session_find_by_handle(ctx, s->handle), nullptr);
    rtc_session_release(held);  // the caller lets go; the worker has stopped
    results();
    ctx_free(ctx);
    ctx = nullptr;
    EXPECT_EQ(g_transports_destroyed, 1);
}

TEST_F(P2pSession, SessionLimitAndHandles) {
    kova_p2p_rtc_options_t o = options(2);
    kova_p2p_rtc_ctx_t *c2 = ctx_new(&o);
    int st = -1;
    rtc_session_param_t p = params(c2);
    rtc_session_t *a = rtc_session_create(c2, &p, &st);
    rtc_session_t *b = rtc_session_create(c2, &p, &st);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(rtc_session_create(c2, &p, &st), nullptr);
    EXPECT_EQ(st, 12);
    c2->handle_counter = INT32_MAX - 1;
    rtc_session_add(c2, a);
    EXPECT_EQ(a->handle, INT32_MAX);
    c2->handle_counter = 0;
    a->handle = 1;  // a live handle is skipped after the wrap
    rtc_session_add(c2, b);
    EXPECT_EQ(b->handle, 2);
    ctx_free(c2);
}

TEST_F(P2pSession, WeightTable) {
    rtc_session_t *s = make();
    struct Row {
        int i, u, t;
        uint32_t wi, wu, wt;
    } rows[] = {
        {2, 1, 1, 100, 0, 0},   {1, 2, -1, 100, 100, 0}, {-1, 2, 1, 0, 100, 0},   {1, 1, 2, 100, 10, 100},
        {0, -1, 2, 0, 0, 100},  {1, 1, 0, 100, 10, 0},   {1, -1, 1, 100, 0, 10},  {-1, 1, 1, 0, 100, 10},
        {-1, 0, 1, 0, 0, 100},  {0, 0, 0, 0, 0, 0},      {-1, -1, -1, 0, 0, 0},
    };
    for (auto &r : rows) {
        s->ice_state = r.i;
        s->udp_state = r.u;
        s->tcp_state = r.t;
        rtc_session_update_weights(s);
        EXPECT_EQ(s->w_ice, r.wi) << r.i << r.u << r.t;
        EXPECT_EQ(s->w_udp, r.wu) << r.i << r.u << r.t;
        EXPECT_EQ(s->w_tcp, r.wt) << r.i << r.u << r.t;
    }
    // 0 -> 1 -> 2; a later status 1 does not lower it; a negative one always counts.
    s->ice_state = 0;
    rtc_session_on_transport_status(s, RTC_TRANSPORT_ICE, 1);
    rtc_session_on_transport_packet(s, RTC_TRANSPORT_ICE, (const uint8_t *)"", 0);
    EXPECT_EQ(s->ice_state, 2);
    rtc_session_on_transport_status(s, RTC_TRANSPORT_ICE, 1);
    EXPECT_EQ(s->ice_state, 2);
    rtc_session_on_transport_status(s, RTC_TRANSPORT_ICE, -3);
    EXPECT_EQ(s->ice_state, -1);
}

TEST_F(P2pSession, ControlMessagesCheckTheirArguments) {
    const char *bad[] = {"{\"args\":{}}", "{\"cmd\":1,\"args\":{}}", "{\"cmd\":\"close\"}",
                         "{\"cmd\":\"close\",\"args\":{\"handle\":1,\"reason\":1}}",
                         "{\"cmd\":\"set_remote_online\",\"args\":{}}", "{\"cmd\":\"reset\",\"args\":{\"local_id\":5}}",
                         "{\"cmd\":\"retransmit_signaling\",\"args\":{\"session_id\":\"a\"}}",
                         "{\"cmd\":\"connect\",\"args\":{\"remote_id\":\"r\"}}"};
    for (const char *t : bad) {
        cJSON *m = cJSON_Parse(t);
        EXPECT_EQ(ctx_process_control(ctx, m), -1) << t;
        cJSON_Delete(m);
    }
    EXPECT_EQ(ctx->session_count.load(), 0u);
    rtc_session_t *s = make();
    cJSON *m = cJSON_Parse("{\"cmd\":\"set_remote_online\",\"args\":{\"remote_id\":\"phone\"}}");
    EXPECT_EQ(ctx_process_control(ctx, m), 0);
    cJSON_Delete(m);
    EXPECT_EQ(s->retrans_interval, 750u);
    EXPECT_GT(s->t_remote_online, 0u);
    cJSON *unknown = cJSON_Parse("{\"cmd\":\"dance\",\"args\":{}}");
    EXPECT_EQ(ctx_process_control(ctx, unknown), 0);
    cJSON_Delete(unknown);
    cJSON *lb = cJSON_Parse("{\"cmd\":\"listen_break\",\"args\":{}}");
    EXPECT_EQ(ctx_process_control(ctx, lb), 0);
    cJSON_Delete(lb);
    auto res = results();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].handle, -1);
    EXPECT_EQ(res[0].incoming, 1u);
}

TEST_F(P2pSession, ConnectMessageCreatesACallerSessionAndRejectionsAnswer) {
    cJSON *tok = ctx_parse_connect_token("{\"ices\":[]}", 11, 0);
    ASSERT_NE(tok, nullptr);
    char *text = ctx_build_connect_msg("pho\"ne\\", tok, "tr\"ace", 5000, 0);
    cJSON_Delete(tok);
    cJSON *m = cJSON_Parse(text);
    ASSERT_NE(m, nullptr);  // quotes and backslashes in ids keep the text valid JSON
    cJSON_free(text);
    EXPECT_EQ(ctx_process_control(ctx, m), 0);
    cJSON_Delete(m);
    ASSERT_EQ(ctx->session_count.load(), 1u);
    rtc_session_t *s = KOVA_P2P_CONTAINER(ctx->sessions.next, rtc_session_t, link);
    EXPECT_STREQ(s->params.remote_id, "pho\"ne\\");
    EXPECT_STREQ(s->params.ice_token, "[]");
    EXPECT_EQ(strlen(s->params.session_id), 32u);
    EXPECT_EQ(s->params.connect_limit_time_ms, 5000u);
    // Without any server list the connect is refused and its caller answered.
    cJSON *t2 = ctx_parse_connect_token("{}", 2, 0);
    char *t2s = ctx_build_connect_msg("r", t2, "t", 1000, 0);
    cJSON_Delete(t2);
    cJSON *m2 = cJSON_Parse(t2s);
    cJSON_free(t2s);
    EXPECT_EQ(ctx_process_control(ctx, m2), -1);
    cJSON_Delete(m2);
    auto res = results();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].result, -1);
    EXPECT_EQ(strlen(res[0].session_id), 32u);
}

TEST_F(P2pSession, ConnectMessageNumbersOutOfRangeAreRefused) {
    // Negative, huge, fractional and non-finite numbers are refused before
    // they are narrowed, and the caller is still answered.
    const char *numbers[][2] = {{"-1", "5000"},  {"2", "5000"},   {"4294967296", "5000"}, {"0.5", "5000"},
                                {"1e300", "5000"}, {"0", "-5"},   {"0", "1e300"},       {"0", "4294967295"},
                                {"0", "999"},     {"0", "30001"}, {"-1e300", "-1e300"}};
    for (auto &n : numbers) {
        std::string t = std::string("{\"cmd\":\"connect\",\"args\":{\"remote_id\":\"r\",\"trace_id\":\"t\",") +
                        "\"lan_mode\":" + n[0] + ",\"timeout_ms\":" + n[1] +
                        ",\"token\":{\"session\":{\"uid\":\"u\",\"devId\":\"d\",\"sessionId\":\"s1\","
                        "\"iceUfrag\":\"f\",\"icePassword\":\"p\",\"aesKey\":\"k\"},\"ices\":[]}}}";
        cJSON *m = cJSON_Parse(t.c_str());
        ASSERT_NE(m, nullptr) << t;
        EXPECT_EQ(ctx_process_control(ctx, m), -1) << t;
        cJSON_Delete(m);
        auto res = results();
        ASSERT_EQ(res.size(), 1u) << t;
        EXPECT_EQ(res[0].result, -1);
        EXPECT_STREQ(res[0].session_id, "s1");
    }
    EXPECT_EQ(ctx->session_count.load(), 0u);
}

TEST(P2pToken, NormalisationRules) {
    EXPECT_EQ(ctx_parse_connect_token("[1]", 3, 0), nullptr);
    EXPECT_EQ(ctx_parse_connect_token("nope", 4, 0), nullptr);
    EXPECT_EQ(ctx_parse_connect_token("{\"session\":{\"sessionId\":1}}", 27, 0), nullptr);
    const char *given =
        "{\"session\":{\"uid\":\"u\",\"devId\":\"d\",\"sessionId\":\"S1\",\"iceUfrag\":\"uf\",\"icePassword\":\"pw\","
        "\"aesKey\":\"00112233445566778899aabbccddeeff\"},\"ices\":[]}";
    cJSON *t = ctx_parse_connect_token(given, (int)strlen(given), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(t, "session"), "sessionId")->valuestring, "S1");
    cJSON_Delete(t);
    t = ctx_parse_connect_token(given, (int)strlen(given), 1);
    cJSON *s = cJSON_GetObjectItem(t, "session");
    EXPECT_STRNE(cJSON_GetObjectItem(s, "sessionId")->valuestring, "S1");
    EXPECT_EQ(strlen(cJSON_GetObjectItem(s, "sessionId")->valuestring), 2u);
    const char *key = cJSON_GetObjectItem(s, "aesKey")->valuestring;
    EXPECT_EQ(strlen(key), 32u);
    for (const char *k = key; *k; ++k) EXPECT_TRUE(isxdigit((unsigned char)*k));
    cJSON_Delete(t);
    t = ctx_parse_connect_token("{\"ices\":[]}", 11, 0);
    s = cJSON_GetObjectItem(t, "session");
    EXPECT_EQ(strlen(cJSON_GetObjectItem(s, "iceUfrag")->valuestring), 4u);
    EXPECT_EQ(strlen(cJSON_GetObjectItem(s, "icePassword")->valuestring), 24u);
    EXPECT_NE(std::string(cJSON_GetObjectItem(s, "sessionId")->valuestring), std::string(32, 'x'));
    cJSON_Delete(t);
}

}  // namespace
