// Signalling on a context without threads: the hand-over with its session-id
// registry and repeated offers, incoming processing and its record cap, and
// the paths outgoing texts leave on.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova_p2p_ctx.h"
#include "p2p_log_capture.h"
#include "test_board.h"

namespace {

struct Queued {
    uint32_t topic;
    std::string text;
};

std::vector<Queued> drain(kova_p2p_msg_queue *q) {
    std::vector<Queued> v;
    std::vector<char> buf(65536);
    for (;;) {
        uint32_t topic = 0, len = (uint32_t)buf.size();
        if (kova_p2p_msg_queue_try_get(q, &topic, buf.data(), &len) <= 0) break;
        v.push_back({topic, std::string(buf.data(), len)});
    }
    return v;
}

std::string sig(const std::string &type, const std::string &sid, const std::string &from = "phone",
                const std::string &extra_header = "", const std::string &msg = "{}") {
    return "{\"header\":{\"from\":\"" + from + "\",\"to\":\"dev1\",\"sessionid\":\"" + sid + "\",\"type\":\"" + type +
           "\"" + extra_header + "},\"msg\":" + msg + "}";
}

void set(kova_p2p_rtc_ctx_t *ctx, const std::string &t, const char *user = nullptr) {
    ctx_set_signaling(ctx, t.data(), (int)t.size(), user);
}

struct P2pSignaling : testing::Test {
    kova_test::FakeClock clock;
    kova_p2p_rtc_ctx_t *ctx = nullptr;
    void SetUp() override {
        kova_p2p_rtc_options_t o{};
        snprintf(o.local_id, sizeof o.local_id, "dev1");
        o.max_channel_number = 2;
        o.max_session_number = 8;
        ctx = ctx_new(&o);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ctx_free(ctx); }
    rtc_session_t *make(uint32_t callee, uint32_t webrtc, const char *sid = "sid") {
        rtc_session_param_t p{};
        p.ctx = ctx;
        p.connect_limit_time_ms = 3000;
        p.is_callee = callee;
        p.is_webrtc = webrtc;
        snprintf(p.remote_id, sizeof p.remote_id, "phone");
        snprintf(p.session_id, sizeof p.session_id, "%s", sid);
        snprintf(p.aes_key, sizeof p.aes_key, "000102030405060708090a0b0c0d0e0f");
        p.channel_count = 2;
        int st = -1;
        rtc_session_t *s = rtc_session_create(ctx, &p, &st);
        EXPECT_EQ(st, 0);
        if (s) rtc_session_add(ctx, s);
        return s;
    }
    void process(const std::string &t) {
        cJSON *m = cJSON_Parse(t.c_str());
        ASSERT_NE(m, nullptr) << t;
        ctx_process_signaling(ctx, m);
        cJSON_Delete(m);
    }
};

TEST_F(P2pSignaling, MalformedTextsQueueNothing) {
    const std::string long_id(64, 'x');
    const std::string bad[] = {
        "not json",
        "[1,2]",
        "{\"msg\":{}}",
        "{\"header\":[],\"msg\":{}}",
        "{\"header\":{\"from\":\"a\",\"type\":\"offer\"}}",
        "{\"header\":{\"sessionid\":5,\"from\":\"a\",\"type\":\"offer\"}}",
        "{\"header\":{\"sessionid\":\"s\",\"type\":\"offer\"}}",
        "{\"header\":{\"sessionid\":\"s\",\"from\":\"a\",\"type\":null}}",
        sig("offer", long_id),
    };
    for (const auto &t : bad) {
        set(ctx, t, "user");
        EXPECT_TRUE(drain(ctx->worker_q).empty()) << t;
    }
    EXPECT_EQ(ctx->session_info_count, 0u);
}

// A text that is not JSON is logged as a short excerpt with its control
// and escape characters written out, at most once a second.
TEST_F(P2pSignaling, TextsThatAreNotJsonLogABoundedEscapedExcerptOnceASecond) {
    kova_test::P2pLogCapture cap;
    clock.advance_ms(1000);
    std::string junk = "\x1b[2J\x1b]0;title\x07\\";
    junk += std::string(200000 - junk.size(), 'A');
    set(ctx, junk);
    set(ctx, junk);
    auto excerpt = [&] {
        std::string t = cap.text();
        size_t at = t.find("not a json(");
        if (at == std::string::npos) return std::string();
        return t.substr(at, t.find('\n', at) - at);
    };
    std::string line = excerpt();
    EXPECT_EQ(cap.count("not a json("), 1u);
    EXPECT_LT(line.size(), 300u);
    for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << (int)c;
    EXPECT_NE(line.find("\\x1B[2J\\x1B]0;title\\x07\\x5C"), std::string::npos) << line;
    EXPECT_NE(line.find("(200000 bytes)"), std::string::npos) << line;
    clock.advance_ms(1000);
    set(ctx, "{\"header\":");
    EXPECT_EQ(cap.count("not a json("), 2u);
    // The second line is followed by the count of the one held back.
    std::string t = cap.text();
    std::string after = t.substr(t.rfind("not a json("));
    EXPECT_NE(after.find(" 1 more texts that are not json"), std::string::npos) << after;
}

// An offer for a registered session id is queued for the worker apart
// (it makes no new session there: its answer is resent, or it is taken as
// the session's new offer).
TEST_F(P2pSignaling, AnOfferForARegisteredSessionIsQueuedAsOneAgain) {
    const std::string offer = sig("offer", "S1", "ph\\\"one", ",\"path\":\"lan\"");
    set(ctx, offer, "u-1");
    auto q = drain(ctx->worker_q);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].topic, (uint32_t)TOPIC_SIGNALING);
    EXPECT_EQ(q[0].text, offer);
    set(ctx, offer);
    q = drain(ctx->worker_q);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].topic, (uint32_t)TOPIC_OFFER_AGAIN);
    EXPECT_EQ(q[0].text, offer);
    // Other types of a registered session are queued every time.
    for (int i = 0; i < 2; ++i) set(ctx, sig("candidate", "S1"));
    EXPECT_EQ(drain(ctx->worker_q).size(), 2u);
    // The user string given with the offer is found by any text of the session.
    char out[8];
    const std::string cand = sig("candidate", "S1");
    ctx_get_user_string(ctx, cand.data(), (int)cand.size(), out, sizeof out);
    EXPECT_STREQ(out, "u-1");
    ctx_get_user_string(ctx, "{}", 2, out, sizeof out);
    EXPECT_STREQ(out, "");
}

TEST_F(P2pSignaling, RegistryKeepsNineteenIdsForTenMinutes) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ctx_add_session(ctx, ("id" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(ctx->session_info_count, 19u);
    EXPECT_STREQ(ctx->session_infos[0].session_id, "id1");
    EXPECT_EQ(ctx_add_session(ctx, "id5"), -1);
    // The oldest one went: its offer is new again.
    set(ctx, sig("offer", "id0"));
    auto q = drain(ctx->worker_q);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].topic, 0u);
    EXPECT_EQ(ctx_add_session(ctx, std::string(64, 'a').c_str()), -1);
    // Ten minutes on, the next addition prunes every id as old as that.
    clock.advance_ms(599999);
    EXPECT_EQ(ctx_add_session(ctx, "fresh"), 0);
    EXPECT_EQ(ctx->session_info_count, 19u);
    clock.advance_ms(1);
    EXPECT_EQ(ctx_add_session(ctx, "fresher"), 0);
    ASSERT_EQ(ctx->session_info_count, 2u);
    EXPECT_STREQ(ctx->session_infos[0].session_id, "fresh");
    // A session made by connect registers its id too.
    make(0, 0, "conn-1");
    EXPECT_EQ(ctx_add_session(ctx, "conn-1"), -1);
}

TEST_F(P2pSignaling, OutgoingPathsFollowTheSessionsRole) {
    struct Row {
        const char *name;
        uint32_t callee;
        std::vector<int> arrived;  // paths signalling came by
        std::vector<uint32_t> first_mqtt_lan, again_mqtt_lan;
    } rows[] = {
        {"caller", 0, {}, {1, 1}, {1, 0}},
        {"callee over mqtt", 1, {RTC_SIG_PATH_MQTT}, {1, 0}, {1, 0}},
        {"callee over http", 1, {RTC_SIG_PATH_HTTP}, {1, 0}, {1, 0}},
        {"callee over lan", 1, {RTC_SIG_PATH_LAN}, {0, 1}, {0, 1}},
        {"callee over both", 1, {RTC_SIG_PATH_LAN, RTC_SIG_PATH_MQTT}, {1, 1}, {1, 1}},
        {"callee over relay", 1, {RTC_SIG_PATH_RELAY}, {0, 0}, {0, 0}},
    };
    for (auto &r : rows) {
        rtc_session_t *s = make(r.callee, 1, r.name);
        for (int p : r.arrived) rtc_session_note_signaling_path(s, p);
        cJSON *msg = cJSON_CreateObject();
        cJSON_AddStringToObject(msg, "candidate", "");
        rtc_session_build_and_send(s, "candidate", msg);
        auto m = drain(ctx->mqtt_q), l = drain(ctx->lan_q);
        EXPECT_EQ(m.size(), r.first_mqtt_lan[0]) << r.name;
        EXPECT_EQ(l.size(), r.first_mqtt_lan[1]) << r.name;
        ASSERT_EQ(cJSON_GetArraySize(s->sig_out), 1) << r.name;
        if (!m.empty()) {
            cJSON *t = cJSON_Parse(m[0].text.c_str());
            cJSON *h = cJSON_GetObjectItem(t, "header");
            EXPECT_STREQ(cJSON_GetObjectItem(h, "from")->valuestring, "dev1");
            EXPECT_STREQ(cJSON_GetObjectItem(h, "to")->valuestring, "phone");
            EXPECT_STREQ(cJSON_GetObjectItem(h, "type")->valuestring, "candidate");
            EXPECT_STREQ(cJSON_GetObjectItem(h, "sessionid")->valuestring, r.name);
            cJSON_Delete(t);
        }
        rtc_session_retransmit_signaling(s);
        EXPECT_EQ(drain(ctx->mqtt_q).size(), r.again_mqtt_lan[0]) << r.name;
        EXPECT_EQ(drain(ctx->lan_q).size(), r.again_mqtt_lan[1]) << r.name;
    }
}

TEST_F(P2pSignaling, DisconnectAndRetransmitControlUseTheSessionsPaths) {
    rtc_session_t *s = make(1, 1);
    rtc_session_note_signaling_path(s, RTC_SIG_PATH_LAN);
    s->close_reason = 4;
    // Entering the failed state, a callee heard over LAN says goodbye over LAN only.
    s->state = FAILED;
    s->entered = 0;
    rtc_session_state_failed(s);
    auto l = drain(ctx->lan_q);
    EXPECT_TRUE(drain(ctx->mqtt_q).empty());
    bool disconnect = false;
    for (auto &q : l) disconnect |= q.text.find("\"type\":\"disconnect\"") != std::string::npos;
    EXPECT_TRUE(disconnect);

    rtc_session_t *c = make(0, 1, "sid2");
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddStringToObject(msg, "candidate", "x");
    rtc_session_build_and_send(c, "candidate", msg);
    drain(ctx->mqtt_q);
    drain(ctx->lan_q);
    cJSON *ctl = cJSON_Parse(
        "{\"cmd\":\"retransmit_signaling\",\"args\":{\"session_id\":\"sid2\",\"remote_id\":\"phone\",\"path\":\"mqtt\"}}");
    EXPECT_EQ(ctx_process_control(ctx, ctl), 0);
    EXPECT_EQ(drain(ctx->mqtt_q).size(), 1u);
    EXPECT_TRUE(drain(ctx->lan_q).empty());
    // Within 500 ms a second request resends nothing.
    clock.advance_ms(499);
    EXPECT_EQ(ctx_process_control(ctx, ctl), 0);
    EXPECT_TRUE(drain(ctx->mqtt_q).empty());
    clock.advance_ms(1);
    EXPECT_EQ(ctx_process_control(ctx, ctl), 0);
    EXPECT_EQ(drain(ctx->mqtt_q).size(), 1u);
    cJSON_Delete(ctl);
}

TEST_F(P2pSignaling, ApplicationSessionsSendOnTheReservedChannelFirst) {
    rtc_session_t *s = make(0, 0);
    rtc_channel_t *r = &s->channels[s->params.channel_count];
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddStringToObject(msg, "candidate", "abc");
    rtc_session_build_and_send(s, "candidate", msg);
    EXPECT_GT(r->first_write.load(), 0u);
    uint32_t room = kova_p2p_mbuf_queue_free_space(r->sndq);
    rtc_session_t *other = make(0, 0, "sid-b");
    EXPECT_LT(room, kova_p2p_mbuf_queue_free_space(other->channels[other->params.channel_count].sndq));
    // The copy on the reserved channel carries the relay path; the others do not.
    auto m = drain(ctx->mqtt_q);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text.find("\"path\""), std::string::npos);
    // Retransmissions stay off the reserved channel.
    rtc_session_retransmit_signaling(s);
    EXPECT_EQ(kova_p2p_mbuf_queue_free_space(r->sndq), room);
}

TEST_F(P2pSignaling, OutQueuesStopTakingTextsAt100KiB) {
    const std::string text(1000, 'x');
    for (int path : {RTC_SIG_PATH_MQTT, RTC_SIG_PATH_LAN}) {
        kova_p2p_msg_queue *q = path == RTC_SIG_PATH_LAN ? ctx->lan_q : ctx->mqtt_q;
        for (int i = 0; i < 150; ++i) EXPECT_EQ(ctx_post_signaling_out(ctx, text.c_str(), path), 0);
        // Texts are taken while less than 102,400 bytes wait, then dropped quietly.
        EXPECT_EQ(kova_p2p_msg_queue_size(q), 103000u) << path;
        EXPECT_EQ(drain(q).size(), 103u) << path;
    }
    EXPECT_EQ(ctx_post_signaling_out(ctx, text.c_str(), RTC_SIG_PATH_RELAY), -1);
    EXPECT_EQ(ctx_post_signaling_out(ctx, text.c_str(), 0), -1);
    EXPECT_TRUE(drain(ctx->mqtt_q).empty());
}

TEST_F(P2pSignaling, IncomingMessagesAreCheckedRecordedOnceAndCapped) {
    rtc_session_t *s = make(0, 1);
    struct Row {
        std::string text;
    } dropped[] = {
        {"{\"msg\":{}}"},
        {"{\"header\":{\"from\":\"phone\",\"sessionid\":\"sid\",\"type\":\"candidate\"},\"msg\":{}}"},
        {sig("candidate", "sid", "phone").replace(sig("candidate", "sid").find("dev1"), 4, "dev2")},
        {"{\"header\":{\"from\":\"phone\",\"to\":\"dev1\",\"sessionid\":\"sid\",\"type\":\"candidate\"}}"},
        {sig("candidate", "other")},
    };
    for (auto &r : dropped) process(r.text);
    EXPECT_EQ(cJSON_GetArraySize(s->sig_in), 0);
    EXPECT_EQ(s->t_sig_path[0], 0u);

    const std::string c0 = sig("candidate", "sid", "phone", ",\"path\":\"lan\"", "{\"candidate\":\"c0\"}");
    process(c0);
    process(c0);  // the same text again is not recorded twice
    EXPECT_EQ(cJSON_GetArraySize(s->sig_in), 1);
    EXPECT_GT(s->t_sig_path[RTC_SIG_PATH_LAN - 1], 0u);
    EXPECT_EQ(s->t_sig_path[RTC_SIG_PATH_MQTT - 1], 0u);
    for (int i = 1; i < 80; ++i)
        process(sig("candidate", "sid", "phone", "", "{\"candidate\":\"c" + std::to_string(i) + "\"}"));
    EXPECT_EQ(cJSON_GetArraySize(s->sig_in), RTC_SIG_IN_MAX);
    EXPECT_EQ(s->sig_in_dropped, 80u - RTC_SIG_IN_MAX);
    EXPECT_GT(s->t_sig_path[RTC_SIG_PATH_MQTT - 1], 0u);  // no "path" means MQTT

    process(sig("disconnect", "sid", "phone", "", "{\"close_reason\":1}"));
    EXPECT_EQ(s->remote_close, 1u);
    EXPECT_EQ(s->close_reason, 5);
}

}  // namespace
