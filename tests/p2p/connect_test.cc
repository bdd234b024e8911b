// The connect state on fake transports and the replaced clock: signalling
// resends and their end, the first transport up, failures, admission of
// browsers, the peer's AES key, and callee sessions made from offers.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova_ice.h"
#include "kova_p2p_ctx.h"
#include "kova_p2p_dtls_identity.h"
#include "test_board.h"

namespace {

/* What the fake factory makes, per transport kind: 0 a transport that
 * waits, -1 none (creation failed), -2 one that cannot take the session. */
int g_make[3] = {0, 0, 0};
std::vector<int> g_made;

int fake_create(rtc_session_t *, int kind, rtc_transport_t **out) {
    if (g_make[kind] != 0) return g_make[kind];
    auto *t = static_cast<rtc_transport_t *>(kova_p2p_zmalloc(sizeof(rtc_transport_t)));
    t->send = [](rtc_transport_t *, const uint8_t *, int len) { return len; };
    t->destroy = [](rtc_transport_t *x) { kova_p2p_free(x); };
    *out = t;
    g_made.push_back(kind);
    return 0;
}
const rtc_transport_factory_t kFake = {fake_create};

int g_auth_result = 0;
int auth_cb(const char *, int, const char *, int) { return g_auth_result; }

std::vector<std::string> drain(kova_p2p_msg_queue *q) {
    std::vector<std::string> v;
    std::vector<char> buf(65536);
    for (;;) {
        uint32_t topic = 0, len = (uint32_t)buf.size();
        if (kova_p2p_msg_queue_try_get(q, &topic, buf.data(), &len) <= 0) break;
        v.emplace_back(buf.data(), len);
    }
    return v;
}

std::string type_of(const std::string &text) {
    cJSON *j = cJSON_Parse(text.c_str());
    cJSON *t = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "header"), "type");
    std::string r = cJSON_IsString(t) ? t->valuestring : "";
    cJSON_Delete(j);
    return r;
}

std::string sdp_of(const std::string &text) {
    cJSON *j = cJSON_Parse(text.c_str());
    cJSON *t = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "msg"), "sdp");
    std::string r = cJSON_IsString(t) ? t->valuestring : "";
    cJSON_Delete(j);
    return r;
}

/* A signalling text from the phone to dev1. */
std::string message(const std::string &type, const std::string &sid, cJSON *msg, const char *path = nullptr) {
    cJSON *root = cJSON_CreateObject();
    cJSON *h = cJSON_AddObjectToObject(root, "header");
    cJSON_AddStringToObject(h, "from", "phone");
    cJSON_AddStringToObject(h, "to", "dev1");
    cJSON_AddStringToObject(h, "sessionid", sid.c_str());
    cJSON_AddStringToObject(h, "type", type.c_str());
    if (path) cJSON_AddStringToObject(h, "path", path);
    cJSON_AddItemToObject(root, "msg", msg);
    char *t = cJSON_PrintUnformatted(root);
    std::string r = t;
    cJSON_free(t);
    cJSON_Delete(root);
    return r;
}

/* An application description with the given key line (none when null). */
std::string app_sdp(const char *key_line) {
    std::string s =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE kova0\r\n"
        "a=msid-semantic: WMS sid\r\nm=application 9 kova 6001\r\nc=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:PhUf\r\na=ice-pwd:phonepasswordphonepass12\r\n";
    if (key_line) s += std::string(key_line) + "\r\n";
    return s + "a=mid:kova0\r\na=rtpmap:6001 AES/KCP 3\r\n";
}

cJSON *offer_body(const std::string &sdp, const char *mode = nullptr) {
    cJSON *m = cJSON_CreateObject();
    cJSON_AddStringToObject(m, "sdp", sdp.c_str());
    cJSON_AddItemToObject(m, "token", cJSON_Parse("[{\"urls\":\"stun:127.0.0.1:9\"}]"));
    if (mode) cJSON_AddStringToObject(m, "mode", mode);
    cJSON_AddStringToObject(m, "auth", "let-me-in");
    return m;
}

struct P2pConnect : testing::Test {
    kova_test::FakeClock clock;
    kova_p2p_rtc_ctx_t *ctx = nullptr;
    void SetUp() override { start(nullptr); }
    void start(kova_p2p_rtc_auth_cb auth, uint32_t sessions = 8) {
        if (ctx) ctx_free(ctx);
        kova_p2p_rtc_options_t o{};
        snprintf(o.local_id, sizeof o.local_id, "dev1");
        o.max_channel_number = 2;
        o.max_session_number = sessions;
        o.cb.auth = auth;
        ctx = ctx_new(&o);
        ASSERT_NE(ctx, nullptr);
        rtc_connect_set_transport_factory(&kFake);
        g_make[0] = g_make[1] = g_make[2] = 0;
        g_made.clear();
    }
    void TearDown() override {
        rtc_connect_set_transport_factory(nullptr);
        ctx_free(ctx);
    }
    rtc_session_t *caller(const char *ice, const char *udp, const char *tcp, uint32_t limit = 15000) {
        rtc_session_param_t p{};
        p.ctx = ctx;
        p.connect_limit_time_ms = limit;
        snprintf(p.remote_id, sizeof p.remote_id, "phone");
        snprintf(p.session_id, sizeof p.session_id, "sid");
        snprintf(p.ice_ufrag, sizeof p.ice_ufrag, "CallerUfragLongerThanSeven");
        snprintf(p.ice_pwd, sizeof p.ice_pwd, "callerpasswordcallerpass");
        snprintf(p.aes_key, sizeof p.aes_key, "000102030405060708090a0b0c0d0e0f");
        snprintf(p.ice_token, sizeof p.ice_token, "%s", ice);
        snprintf(p.udp_token, sizeof p.udp_token, "%s", udp);
        snprintf(p.tcp_token, sizeof p.tcp_token, "%s", tcp);
        p.channel_count = 2;
        int st = -1;
        rtc_session_t *s = rtc_session_create(ctx, &p, &st);
        if (s) rtc_session_add(ctx, s);
        return s;
    }
    void process(const std::string &t) {
        cJSON *m = cJSON_Parse(t.c_str());
        ASSERT_NE(m, nullptr) << t;
        ctx_process_signaling(ctx, m);
        cJSON_Delete(m);
    }
    rtc_session_t *only_session() {
        if (kova_p2p_link_empty(&ctx->sessions)) return nullptr;
        return KOVA_P2P_CONTAINER(ctx->sessions.next, rtc_session_t, link);
    }
    /* Runs the driver every 100 ms up to `until` ms after now; returns
     * the ms offsets at which the offer went out again (MQTT only). */
    std::vector<uint64_t> resends(rtc_session_t *s, uint64_t until, uint64_t online_at = 0) {
        std::vector<uint64_t> at;
        for (uint64_t t = 0; t <= until && s->state == P2P_CONNECT; t += 100) {
            if (online_at && t == online_at) {
                cJSON *m = cJSON_Parse("{\"cmd\":\"set_remote_online\",\"args\":{\"remote_id\":\"phone\"}}");
                ctx_process_control(ctx, m);
                cJSON_Delete(m);
            }
            rtc_session_run_state_machine(s);
            auto mq = drain(ctx->mqtt_q);
            auto lq = drain(ctx->lan_q);
            bool offer = false;
            for (auto &m : mq) offer |= type_of(m) == "offer";
            if (t > 0 && offer) {
                EXPECT_TRUE(lq.empty()) << "resends leave on MQTT only";
                at.push_back(t);
            }
            if (s->state == P2P_CONNECT) clock.advance_ms(100);
        }
        return at;
    }
};

TEST_F(P2pConnect, CallerResendsItsOfferUntilTheLimit) {
    rtc_session_t *s = caller("[]", "", "");
    rtc_session_run_state_machine(s);
    // The offer leaves on LAN, then MQTT, carrying the whole ICE user fragment.
    auto lan = drain(ctx->lan_q), mqtt = drain(ctx->mqtt_q);
    ASSERT_EQ(lan.size(), 1u);
    ASSERT_EQ(mqtt.size(), 1u);
    EXPECT_EQ(type_of(mqtt[0]), "offer");
    std::string sdp = sdp_of(mqtt[0]);
    EXPECT_NE(sdp.find("a=ice-ufrag:CallerUfragLongerThanSeven\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=aes-key:000102030405060708090a0b0c0d0e0f\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=application 9 kova 6001"), std::string::npos) << sdp;
    EXPECT_NE(mqtt[0].find("\"token\":[]"), std::string::npos) << mqtt[0];
    ASSERT_EQ(g_made, std::vector<int>{RTC_TRANSPORT_ICE});
    std::vector<uint64_t> want = {1500, 3000, 6000, 12000};
    EXPECT_EQ(resends(s, 16000), want);
    EXPECT_EQ(s->state, FAILED);
    EXPECT_EQ(s->close_reason, 10);
}

TEST_F(P2pConnect, RemoteOnlineBringsTheNextResendForward) {
    rtc_session_t *s = caller("[]", "", "");
    // After the resend at 1.5 s the interval is 3 s; halved at 2 s, the
    // next resend is due at once, then 3 s and 6 s after the start.
    std::vector<uint64_t> want = {1500, 2000, 3000, 6000};
    EXPECT_EQ(resends(s, 7000, 2000), want);
}

TEST_F(P2pConnect, TheAnswersCredentialsEndTheResends) {
    rtc_session_t *s = caller("[]", "", "");
    rtc_session_run_state_machine(s);
    clock.advance_ms(1000);
    process(message("answer", "sid", offer_body(app_sdp("a=aes-key:000102030405060708090a0b0c0d0e0f"))));
    EXPECT_TRUE(resends(s, 13900).empty());
    EXPECT_GT(s->t_remote_cred, 0u);
    EXPECT_EQ(s->remote_sdp.ice_ufrag[0], 0);  // handed over once
    EXPECT_EQ(s->state, P2P_CONNECT);
    clock.advance_ms(1000);
    rtc_session_run_state_machine(s);
    EXPECT_EQ(s->state, FAILED);
    EXPECT_EQ(s->close_reason, 10);
}

TEST_F(P2pConnect, FirstTransportUpWins) {
    struct Row {
        const char *name;
        const char *ice, *udp, *tcp;
        int kind;  // the transport that connects
        std::vector<int> made;
    } rows[] = {
        {"ice", "[]", "{}", "{}", RTC_TRANSPORT_ICE, {0, 1, 2}},
        {"udp relay", "[]", "{}", "{}", RTC_TRANSPORT_UDP, {0, 1, 2}},
        {"tcp relay only", "", "", "{}", RTC_TRANSPORT_TCP, {2}},
    };
    for (auto &r : rows) {
        g_made.clear();
        rtc_session_t *s = caller(r.ice, r.udp, r.tcp);
        ASSERT_NE(s, nullptr);
        rtc_session_run_state_machine(s);
        EXPECT_EQ(g_made, r.made) << r.name;
        drain(ctx->mqtt_q);
        drain(ctx->lan_q);
        // A session without ICE never resends: nobody waits for an answer.
        if (r.kind == RTC_TRANSPORT_TCP) {
            EXPECT_TRUE(resends(s, 5000).empty()) << r.name;
        }
        rtc_session_on_transport_status(s, r.kind, 1);
        rtc_session_run_state_machine(s);
        EXPECT_EQ(s->state, STREAM) << r.name;
        EXPECT_GT(s->t_connected, 0u) << r.name;
        s->local_close = 1;
        rtc_session_run_state_machine(s);  // fails, leaves the list and is freed
    }
    EXPECT_EQ(ctx->session_count.load(), 0u);
}

TEST_F(P2pConnect, NothingUsableFailsAtOnce) {
    struct Row {
        const char *name;
        const char *ice, *udp, *tcp;
        int make;
        int close_reason;
    } rows[] = {
        {"no tokens", "", "", "", 0, 10},
        {"every creation fails", "[]", "{}", "{}", -1, 10},
        {"a transport refuses the session", "[]", "{}", "{}", -2, 0},
    };
    for (auto &r : rows) {
        g_make[0] = g_make[1] = g_make[2] = r.make;
        rtc_session_t *s = caller(r.ice, r.udp, r.tcp);
        ASSERT_NE(s, nullptr);
        rtc_session_run_state_machine(s);
        EXPECT_EQ(s->state, FAILED) << r.name;
        EXPECT_EQ(s->close_reason, r.close_reason) << r.name;
        s->local_close = 1;
        rtc_session_run_state_machine(s);
    }
    // One transport that cannot be made does not fail the session.
    g_make[0] = -1;
    g_make[1] = g_make[2] = 0;
    rtc_session_t *s = caller("[]", "{}", "");
    rtc_session_run_state_machine(s);
    EXPECT_EQ(s->state, P2P_CONNECT);
    EXPECT_EQ(s->ice_state, -1);
    EXPECT_EQ(s->udp_state, 0);
}

TEST_F(P2pConnect, BrowserCalleesNeedTheApplicationsConsent) {
    struct Row {
        bool with_cb;
        int result;
        int state;
    } rows[] = {{false, 0, FAILED}, {true, -1, FAILED}, {true, -5, FAILED}, {true, 0, P2P_CONNECT}, {true, 3, P2P_CONNECT}};
    // An admitted browser session sets up its DTLS endpoint with the
    // cached identity.
    kova_p2p_dtls_identity id;
    ASSERT_EQ(0, kova_p2p_dtls_identity_make(&id));
    kova_p2p_dtls_identity_cache_set(&id);
    int n = 0;
    for (auto &r : rows) {
        start(r.with_cb ? auth_cb : nullptr);
        g_auth_result = r.result;
        process(message("offer", "b" + std::to_string(n), offer_body(app_sdp(nullptr), "webrtc")));
        rtc_session_t *s = only_session();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->params.is_webrtc, 1u);
        rtc_session_run_state_machine(s);
        EXPECT_EQ(s->state, r.state) << n;
        EXPECT_EQ(s->close_reason, r.state == FAILED ? 7 : 0) << n;
        n++;
    }
}

// A browser's offer with no section the station can serve (no codec in
// common) is answered, each section refused with port 0, and the session
// ends at once with a disconnect instead of waiting out its limit.
TEST_F(P2pConnect, AnOfferWithNothingToServeEndsTheSessionAtOnce) {
    kova_p2p_dtls_identity id;
    ASSERT_EQ(0, kova_p2p_dtls_identity_make(&id));
    kova_p2p_dtls_identity_cache_set(&id);
    start(auth_cb);
    g_auth_result = 0;
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 8\r\na=mid:a\r\n"
        "a=ice-ufrag:PhUf\r\na=ice-pwd:phonepasswordphonepass12\r\na=rtpmap:8 PCMA/8000\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 120\r\na=mid:v\r\na=recvonly\r\na=rtpmap:120 VP8/90000\r\n";
    process(message("offer", "n1", offer_body(sdp, "webrtc")));
    rtc_session_t *s = only_session();
    ASSERT_NE(s, nullptr);
    rtc_session_run_state_machine(s);
    EXPECT_EQ(s->state, FAILED);
    EXPECT_EQ(s->close_reason, 10);
    std::vector<std::string> sent = drain(ctx->mqtt_q);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(type_of(sent[0]), "answer");
    std::string answer = sdp_of(sent[0]);
    EXPECT_NE(answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 8\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("m=video 0 UDP/TLS/RTP/SAVPF 120\r\n"), std::string::npos) << answer;
    EXPECT_EQ(type_of(sent[1]), "disconnect");
    s->local_close = 1;
    rtc_session_run_state_machine(s);
}

// A browser session leaves connect only when ICE is up: a relay that comes
// up first (a browser cannot use it) neither takes it on nor fails it.
TEST_F(P2pConnect, BrowserSessionsWaitForIceWhileARelayIsUp) {
    kova_p2p_dtls_identity id;
    ASSERT_EQ(0, kova_p2p_dtls_identity_make(&id));
    kova_p2p_dtls_identity_cache_set(&id);
    int n = 0;
    for (int relay : {RTC_TRANSPORT_UDP, RTC_TRANSPORT_TCP}) {
        start(auth_cb);
        g_auth_result = 0;
        cJSON *body = offer_body(app_sdp(nullptr), "webrtc");
        cJSON_AddItemToObject(body, "udp_token", cJSON_Parse("{\"host\":\"127.0.0.1\"}"));
        cJSON_AddItemToObject(body, "tcp_token", cJSON_Parse("{\"host\":\"127.0.0.1\"}"));
        process(message("offer", "w" + std::to_string(n++), body));
        rtc_session_t *s = only_session();
        ASSERT_NE(s, nullptr);
        rtc_session_run_state_machine(s);
        ASSERT_EQ(s->state, P2P_CONNECT) << relay;
        rtc_session_on_transport_status(s, relay, 1);
        for (int i = 0; i < 3; ++i) {
            clock.advance_ms(100);
            rtc_session_run_state_machine(s);
        }
        EXPECT_EQ(s->state, P2P_CONNECT) << relay;
        EXPECT_EQ(s->t_connected, 0u) << relay;
        rtc_session_on_transport_status(s, RTC_TRANSPORT_ICE, 1);
        rtc_session_run_state_machine(s);
        EXPECT_NE(s->state, P2P_CONNECT) << relay;
        EXPECT_NE(s->state, FAILED) << relay;
        EXPECT_GT(s->t_connected, 0u) << relay;
        s->local_close = 1;
        rtc_session_run_state_machine(s);
    }
}

// The ICE agent the session starts takes its role from who offered: a
// browser's offer makes the station the controlled side with a tie-breaker of
// 64 random bits (RFC 8445, JSEP); the phone app's sessions give the called
// side control and keep the all-ones high word.
TEST_F(P2pConnect, IceRolesFollowTheOffererForBrowsersAndStayForPhones) {
    kova_p2p_dtls_identity id;
    ASSERT_EQ(0, kova_p2p_dtls_identity_make(&id));
    kova_p2p_dtls_identity_cache_set(&id);
    struct Row {
        const char *mode;  // null: a phone's offer; "caller": a phone session the station calls
        uint32_t role;
        bool standard;
    } rows[] = {{"webrtc", KOVA_P2P_ICE_CONTROLLED, true},
                {nullptr, KOVA_P2P_ICE_CONTROLLING, false},
                {"caller", KOVA_P2P_ICE_CONTROLLED, false}};
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mode ? r.mode : "phone");
        start(auth_cb);
        rtc_connect_set_transport_factory(nullptr);  // the real ICE agent
        g_auth_result = 0;
        rtc_session_t *s = nullptr;
        if (r.mode && strcmp(r.mode, "caller") == 0) {
            s = caller("[{\"urls\":\"stun:127.0.0.1:9\"}]", "", "");
        } else {
            process(message("offer", "i" + std::to_string(n), offer_body(app_sdp(nullptr), r.mode)));
            s = only_session();
        }
        n++;
        ASSERT_NE(s, nullptr);
        rtc_session_run_state_machine(s);
        ASSERT_EQ(s->state, P2P_CONNECT);
        ASSERT_NE(s->ice_agent, nullptr);
        EXPECT_EQ(kova_p2p_ice_get_role(s->ice_agent), r.role);
        uint64_t tb = kova_p2p_ice_get_tie_breaker(s->ice_agent);
        if (r.standard) EXPECT_NE(tb >> 32, 0xFFFFFFFFu) << std::hex << tb;
        else EXPECT_EQ(tb >> 32, 0xFFFFFFFFu) << std::hex << tb;
        s->local_close = 1;
        rtc_session_run_state_machine(s);
    }
}

TEST_F(P2pConnect, TheOfferersKeyMustBeWholeOrAbsent) {
    const uint8_t zero[16] = {0};
    const uint8_t given[16] = {0x8f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                               0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    struct Row {
        const char *line;
        int state;
        const uint8_t *key;
    } rows[] = {
        {"a=aes-key:8f1e2d3c4b5a69788796a5b4c3d2e1f0", P2P_CONNECT, given},
        {"a=aes-key:8F1E2D3C4B5A69788796A5B4C3D2E1F0", P2P_CONNECT, given},
        {nullptr, P2P_CONNECT, zero},
        {"a=aes-key:8f1e2d3c4b5a69788796a5b4c3d2e1f", FAILED, nullptr},
        {"a=aes-key:8f1e2d3c4b5a69788796a5b4c3d2e1f0aa", FAILED, nullptr},
        {"a=aes-key:8f1e2d3c4b5a69788796a5b4c3d2e1zz", FAILED, nullptr},
    };
    int n = 0;
    for (auto &r : rows) {
        start(nullptr);
        process(message("offer", "k" + std::to_string(n), offer_body(app_sdp(r.line))));
        rtc_session_t *s = only_session();
        ASSERT_NE(s, nullptr);
        rtc_session_run_state_machine(s);
        EXPECT_EQ(s->state, r.state) << n;
        if (r.key) {
            EXPECT_EQ(memcmp(s->aes_key, r.key, 16), 0) << n;
            // The answer repeats the offer's section and key.
            auto out = drain(ctx->mqtt_q);
            ASSERT_FALSE(out.empty()) << n;
            EXPECT_EQ(type_of(out[0]), "answer");
            std::string sdp = sdp_of(out[0]);
            EXPECT_NE(sdp.find("a=mid:kova0\r\n"), std::string::npos) << sdp;
            EXPECT_NE(sdp.find("a=ice-ufrag:" + std::string(s->params.ice_ufrag) + "\r\n"), std::string::npos);
        }
        n++;
    }
}

TEST_F(P2pConnect, OffersMakeCalleeSessions) {
    cJSON *body = offer_body(app_sdp("a=aes-key:000102030405060708090a0b0c0d0e0f"));
    cJSON_AddNumberToObject(body, "stream_type", 2);
    cJSON_AddItemToObject(body, "udp_token", cJSON_Parse("{\"urls\":[]}"));
    process(message("offer", "S1", body, "lan"));
    rtc_session_t *s = only_session();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->params.is_callee, 1u);
    EXPECT_EQ(s->params.is_webrtc, 0u);
    EXPECT_EQ(s->params.connect_limit_time_ms, 15000u);
    EXPECT_EQ(s->params.stream_type, 2u);
    EXPECT_EQ(strlen(s->params.ice_ufrag), 4u);
    EXPECT_EQ(strlen(s->params.ice_pwd), 24u);
    EXPECT_STREQ(s->params.udp_token, "{\"urls\":[]}");
    EXPECT_STREQ(s->params.tcp_token, "");
    EXPECT_STREQ(s->params.auth, "let-me-in");
    rtc_session_run_state_machine(s);
    // Heard over LAN only, it answers over LAN only, with the tokens.
    EXPECT_TRUE(drain(ctx->mqtt_q).empty());
    auto lan = drain(ctx->lan_q);
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(type_of(lan[0]), "answer");
    EXPECT_NE(lan[0].find("\"udp_token\":{\"urls\":[]}"), std::string::npos) << lan[0];

    // Offers that make no session.
    std::vector<std::string> bad = {
        message("offer", "S2", cJSON_Parse("{\"sdp\":\"v=0\"}")),                           // no token
        message("offer", "S3", cJSON_Parse("{\"token\":[]}")),                              // no sdp
        message("offer", "S4", cJSON_Parse("{\"sdp\":\"v=0\",\"token\":{}}")),             // token not a list
        message("offer", std::string(64, 's'), offer_body(app_sdp(nullptr))),              // id too long
    };
    for (auto &t : bad) process(t);
    EXPECT_EQ(ctx->session_count.load(), 1u);
    EXPECT_TRUE(drain(ctx->mqtt_q).empty());
    EXPECT_TRUE(drain(ctx->lan_q).empty());
}

TEST_F(P2pConnect, RefusedOffersAreAnsweredOnTheirPath) {
    start(nullptr, 1);
    process(message("offer", "A", offer_body(app_sdp(nullptr))));
    ASSERT_EQ(ctx->session_count.load(), 1u);
    struct Row {
        const char *path;
        size_t mqtt, lan;
    } rows[] = {{nullptr, 1, 0}, {"lan", 0, 1}, {"http", 1, 0}, {"relay", 0, 0}};
    int n = 0;
    for (auto &r : rows) {
        process(message("offer", "R" + std::to_string(n++), offer_body(app_sdp(nullptr)), r.path));
        auto m = drain(ctx->mqtt_q), l = drain(ctx->lan_q);
        EXPECT_EQ(m.size(), r.mqtt) << (r.path ? r.path : "mqtt");
        EXPECT_EQ(l.size(), r.lan) << (r.path ? r.path : "mqtt");
        for (auto &t : m.empty() ? l : m) {
            EXPECT_EQ(type_of(t), "disconnect");
            EXPECT_NE(t.find("\"close_reason\":12"), std::string::npos) << t;
            EXPECT_NE(t.find("\"to\":\"phone\""), std::string::npos) << t;
        }
    }
    EXPECT_EQ(ctx->session_count.load(), 1u);
}

/* A browser's bundled offer: PCMU audio, H.264 (or VP8) video it receives. */
struct BrowserOffer {
    std::string ufrag = "BrUf", setup = "actpass", audio_dir = "recvonly", audio_ssrc, video = "96 H264/90000";
    std::string video_ufrag = "BrUf";  // a bundled section's own (unused) credentials
    bool extra_audio = false;
    unsigned version = 1;  // the origin's
    std::string text() const {
        std::string common = "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:browserpasswordbrowser12\r\n"
                             "a=fingerprint:sha-256 AA:BB\r\na=setup:" + setup + "\r\n";
        std::string video_common = common;
        video_common.replace(12, ufrag.size(), video_ufrag);
        std::string s = "v=0\r\no=- 7 " + std::to_string(version) + " IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1" +
                        std::string(extra_audio ? " 2" : "") + "\r\n";
        s += "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n" + common + "a=mid:0\r\na=" + audio_dir + "\r\na=rtpmap:0 PCMU/8000\r\n";
        if (!audio_ssrc.empty()) s += "a=ssrc:" + audio_ssrc + " cname:br\r\n";
        std::string pt = video.substr(0, video.find(' '));
        s += "m=video 9 UDP/TLS/RTP/SAVPF " + pt + "\r\n" + video_common + "a=mid:1\r\na=recvonly\r\na=rtpmap:" + video + "\r\n";
        if (video.find("H264") != std::string::npos)
            s += "a=fmtp:" + pt + " packetization-mode=1;profile-level-id=42e01f\r\n";
        if (extra_audio)
            s += "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n" + common + "a=mid:2\r\na=sendonly\r\na=rtpmap:0 PCMU/8000\r\n"
                 "a=ssrc:99 cname:br\r\n";
        return s;
    }
};

// A browser's second offer in its session: the same SDP again has the
// answer sent again; one that adds a microphone (sendrecv, a source) is
// answered sendrecv with the origin's version raised and the peer's source
// taken, also with a section more (refused); one that needs another
// transport or other codecs ends the session with close reason 13 in its
// disconnect. Each is one step past the first answer, as the peer acts;
// further rows first give offers between (the microphone added and taken
// away by turns): an offer older than the one answered (a late copy) is not
// answered and takes nothing back, one of the same version with other
// content (a peer whose version is in seconds) is answered, and however
// many offers came, the session keeps and resends one answer, the newest.
TEST_F(P2pConnect, ABrowsersNewOfferIsAnsweredOrEndsTheSessionWithAReason) {
    kova_p2p_dtls_identity id;
    ASSERT_EQ(0, kova_p2p_dtls_identity_make(&id));
    kova_p2p_dtls_identity_cache_set(&id);
    enum Outcome { kAnswered, kEnded, kIgnored };
    // Offers between, k = 1..n: the microphone added on odd k, away on even.
    auto toggle = [](BrowserOffer &o, int k) {
        o.audio_dir = k % 2 ? "sendrecv" : "recvonly";
        o.audio_ssrc = k % 2 ? "4321" : "";
    };
    struct Row {
        const char *name;
        int between;            // offers given before the row's, each answered
        void (*change)(BrowserOffer &);
        Outcome outcome;
        const char *audio_line; // the audio direction of the answer the session keeps
        uint32_t ssrc;          // the peer's audio source taken
        const char *from = "phone";  // the offer's sender
    } rows[] = {
        {"the same offer", 0, [](BrowserOffer &) {}, kAnswered, "a=sendonly", 0},
        {"a microphone added", 0, [](BrowserOffer &o) { o.audio_dir = "sendrecv", o.audio_ssrc = "4321"; }, kAnswered,
         "a=sendrecv", 4321},
        {"a bundled section's own credentials changed", 0, [](BrowserOffer &o) { o.video_ufrag = "VidUf"; },
         kAnswered, "a=sendonly", 0},
        {"a microphone in a section more", 0, [](BrowserOffer &o) { o.extra_audio = true; }, kAnswered,
         "a=sendonly", 0},
        {"an ICE restart", 0, [](BrowserOffer &o) { o.ufrag = "NewUf"; }, kEnded, nullptr, 0},
        {"another video codec", 0, [](BrowserOffer &o) { o.video = "120 VP8/90000"; }, kEnded, nullptr, 0},
        {"the other DTLS role", 0, [](BrowserOffer &o) { o.setup = "active"; }, kEnded, nullptr, 0},
        {"the first offer again after a newer one", 1, [](BrowserOffer &) {}, kIgnored, "a=sendrecv", 4321},
        {"an older version with other content", 1, [](BrowserOffer &o) { o.video_ufrag = "VidUf"; }, kIgnored,
         "a=sendrecv", 4321},
        {"the microphone away in the same version", 1,
         [](BrowserOffer &o) { o.version = 2; }, kAnswered, "a=sendonly", 0},
        {"the microphone away, then back", 2,
         [](BrowserOffer &o) { o.audio_dir = "sendrecv", o.audio_ssrc = "5555", o.version = 4; }, kAnswered,
         "a=sendrecv", 5555},
        {"another peer's offer in the session's id", 0,
         [](BrowserOffer &o) { o.audio_dir = "sendrecv", o.audio_ssrc = "7777", o.version = 5; }, kIgnored,
         "a=sendonly", 0, "intruder"},
        {"a flood of new offers", 100,
         [](BrowserOffer &o) { o.audio_dir = "sendrecv", o.audio_ssrc = "6666", o.version = 102; }, kAnswered,
         "a=sendrecv", 6666},
    };
    auto give = [&](const std::string &text) {
        cJSON *m = cJSON_Parse(text.c_str());
        ctx_process_signaling(ctx, m, true);
        cJSON_Delete(m);
    };
    // The first audio section of a description (the one served).
    auto audio_of = [](const std::string &sdp) {
        size_t at = sdp.find("m=audio");
        return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find("m=", at + 2) - at);
    };
    auto answers_kept = [](rtc_session_t *s) {
        std::vector<std::string> out;
        for (int i = 0; i < cJSON_GetArraySize(s->sig_out); ++i) {
            cJSON *item = cJSON_GetArrayItem(s->sig_out, i);
            cJSON *type = cJSON_GetObjectItem(item, "type"), *c = cJSON_GetObjectItem(item, "content");
            if (cJSON_IsString(type) && std::string(type->valuestring) == "answer" && cJSON_IsString(c))
                out.push_back(sdp_of(c->valuestring));
        }
        return out;
    };
    int n = 0;
    for (auto &r : rows) {
        start(auth_cb);
        g_auth_result = 0;
        std::string sid = "re" + std::to_string(n++);
        BrowserOffer first;
        process(message("offer", sid, offer_body(first.text(), "webrtc")));
        rtc_session_t *s = only_session();
        ASSERT_NE(s, nullptr) << r.name;
        rtc_session_run_state_machine(s);
        auto sent = drain(ctx->mqtt_q);
        ASSERT_FALSE(sent.empty()) << r.name;
        ASSERT_EQ(type_of(sent[0]), "answer") << r.name;
        std::string answer1 = sdp_of(sent[0]);
        EXPECT_NE(audio_of(answer1).find("a=sendonly"), std::string::npos) << answer1;
        for (int k = 1; k <= r.between; ++k) {
            BrowserOffer between = first;
            toggle(between, k);
            between.version = 1 + k;
            give(message("offer", sid, offer_body(between.text(), "webrtc")));
            sent = drain(ctx->mqtt_q);
            ASSERT_EQ(sent.size(), 1u) << r.name << " " << k;
            EXPECT_EQ(type_of(sent[0]), "answer") << r.name << " " << k;
        }
        clock.advance_ms(1000);
        BrowserOffer again = first;
        r.change(again);
        std::string text = message("offer", sid, offer_body(again.text(), "webrtc"));
        const std::string phone = "\"from\":\"phone\"";
        text.replace(text.find(phone), phone.size(), std::string("\"from\":\"") + r.from + "\"");
        give(text);
        rtc_session_run_state_machine(s);
        sent = drain(ctx->mqtt_q);
        std::string answer2, disconnect;
        for (auto &t : sent) {
            if (type_of(t) == "answer") answer2 = sdp_of(t);
            if (type_of(t) == "disconnect") disconnect = t;
        }
        if (r.outcome == kEnded) {
            // The session ended (and was freed) with its disconnect.
            EXPECT_TRUE(answer2.empty()) << r.name << ": " << answer2;
            EXPECT_EQ(only_session(), nullptr) << r.name;
            EXPECT_NE(disconnect.find("\"close_reason\":13"), std::string::npos) << r.name << ": " << disconnect;
            continue;
        }
        EXPECT_TRUE(disconnect.empty()) << r.name << ": " << disconnect;
        EXPECT_EQ(s->close_reason, 0) << r.name;
        if (r.ssrc) {
            EXPECT_EQ(s->remote_sdp.audio.ssrc, r.ssrc) << r.name;
        }
        // One answer is kept, the newest, and signalling resent while
        // connecting carries it alone.
        auto kept = answers_kept(s);
        EXPECT_EQ(kept.size(), 1u) << r.name;
        if (kept.empty()) continue;
        EXPECT_NE(audio_of(kept.back()).find(r.audio_line), std::string::npos) << r.name << ": " << kept.back();
        EXPECT_LE(cJSON_GetArraySize(s->sig_out), 1 + (int)KOVA_P2P_SDP_MAX_CANDIDATES) << r.name;
        rtc_session_retransmit_signaling(s);
        int resent = 0;
        for (auto &t : drain(ctx->mqtt_q)) {
            if (type_of(t) != "answer") continue;
            ++resent;
            EXPECT_EQ(sdp_of(t), kept.back()) << r.name;
        }
        EXPECT_EQ(resent, 1) << r.name;
        if (r.outcome == kIgnored) {
            EXPECT_TRUE(answer2.empty()) << r.name << ": " << answer2;
        } else {
            ASSERT_FALSE(answer2.empty()) << r.name;
            EXPECT_EQ(answer2, kept.back()) << r.name;
            std::string origin1 = answer1.substr(answer1.find("o=- "), answer1.find(" IN IP4") - answer1.find("o=- "));
            std::string origin2 = answer2.substr(answer2.find("o=- "), answer2.find(" IN IP4") - answer2.find("o=- "));
            bool same = again.text() == first.text();
            // The same offer has the same answer; a new one the next version.
            EXPECT_EQ(origin2,
                      same ? origin1 : origin1.substr(0, origin1.rfind(' ')) + " " + std::to_string(2 + r.between))
                << r.name;
            EXPECT_NE(answer2.find("a=setup:active"), std::string::npos) << r.name;
            if (again.extra_audio) {
                EXPECT_NE(answer2.find("m=audio 0 "), std::string::npos) << answer2;
            }
            // Given word for word again, the new offer has its answer again.
            clock.advance_ms(1000);
            give(text);
            sent = drain(ctx->mqtt_q);
            ASSERT_FALSE(sent.empty()) << r.name;
            EXPECT_EQ(sdp_of(sent[0]), answer2) << r.name;
        }
        s->local_close = 1;
        rtc_session_run_state_machine(s);
    }
}

TEST_F(P2pConnect, ACandidateFloodIsCapped) {
    rtc_session_t *s = caller("[]", "", "");
    rtc_session_run_state_machine(s);
    for (int i = 0; i < 200; ++i) {
        cJSON *m = cJSON_CreateObject();
        std::string c = "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 198.18.0.1 " +
                         std::to_string(1000 + i) + " typ host";
        cJSON_AddStringToObject(m, "candidate", c.c_str());
        process(message("candidate", "sid", m));
    }
    EXPECT_EQ(s->remote_sdp.candidate_count, (uint32_t)KOVA_P2P_SDP_MAX_CANDIDATES);
    EXPECT_EQ(cJSON_GetArraySize(s->sig_in), RTC_SIG_IN_MAX);
}

}  // namespace
