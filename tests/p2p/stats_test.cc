// Golden shapes of the connection log and the streaming report: member
// order, -1 for times never reached, one channel_info entry per channel and
// the reserved one, masked credentials, and no log for a refused session.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova_p2p_ctx.h"
#include "kova_p2p_media.h"
#include "kova_p2p_stream.h"
#include "test_board.h"

namespace {

// Checks two JSON outputs of a session against literal member lists and values. The connection log
// is reached through the context: a test makes a session, sets its state by hand, runs the state
// machine once and pops the text from the async queue. The streaming report is built by a direct
// call and needs no queue. Both are parsed with cJSON and read through three small helpers for
// member names, dotted paths and numbers. A fake clock, moved only by the tests between steps,
// lets times be compared exactly.
std::vector<std::string> keys(const cJSON *o) {
    std::vector<std::string> v;
    // cJSON links members in the order of the text, so comparing the resulting vectors checks
    // order as well as names. A null object gives an empty list, just as an object without members
    // does.
    for (const cJSON *c = o ? o->child : nullptr; c; c = c->next) v.push_back(c->string ? c->string : "");
    return v;
}

// Follows a dotted path one member at a time: "open.udp_token.username" takes three lookups. A
// missing member turns o null, which ends the loop and is returned. Lookups go by name only, so
// array elements have to be fetched with cJSON_GetArrayItem and can then serve as a new starting
// point.
const cJSON *at(const cJSON *o, const char *path) {
    std::string p = path;
    size_t i = 0;
    while (o && i <= p.size()) {
        size_t j = p.find('.', i);
        if (j == std::string::npos) j = p.size();
        o = cJSON_GetObjectItemCaseSensitive(o, p.substr(i, j - i).c_str());
        // After the last part j is p.size(), so i becomes one more than that and the loop ends.
        i = j + 1;
    }
    return o;
}

double num(const cJSON *o, const char *path) {
    const cJSON *n = at(o, path);
    EXPECT_TRUE(cJSON_IsNumber(n)) << path;
    return n ? n->valuedouble : -999;
}

// Each test gets its own fixture and so its own context. The clock is a member, hence constructed
// before SetUp creates the context and destroyed after TearDown frees it.
struct P2pStats : testing::Test {
    kova_test::FakeClock clock;
    kova_p2p_rtc_ctx_t *ctx = nullptr;
    void SetUp() override {
        kova_p2p_rtc_options_t o{};
        snprintf(o.local_id, sizeof o.local_id, "dev1");
        o.max_channel_number = 4;
        // One session fills the context, which lets a second make() be refused.
        o.max_session_number = 1;
        o.video_bitrate_kbps = 800;
        // Every channel gets its own sizes, so a value logged under the wrong index or direction
        // shows: channel 3 has 100003 for sending and 200003 for receiving.
        for (int i = 0; i < 4; ++i) {
            o.max_send_buffer_size[i] = 100000 + i;
            o.max_recv_buffer_size[i] = 200000 + i;
        }
        ctx = ctx_new(&o);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ctx_free(ctx); }
    // Creates a session and, if that succeeds, adds it to the context; returns null when creation
    // is refused. The webrtc flag also picks the role, so an application session is the caller and
    // a browser session the callee.
    rtc_session_t *make(bool webrtc, int *status = nullptr) {
        rtc_session_param_t p{};
        p.ctx = ctx;
        p.connect_limit_time_ms = 5000;
        p.is_webrtc = webrtc;
        p.is_callee = webrtc;
        p.channel_count = 4;
        snprintf(p.remote_id, sizeof p.remote_id, "phone1");
        snprintf(p.session_id, sizeof p.session_id, "sid9");
        snprintf(p.trace_id, sizeof p.trace_id, "trace9");
        snprintf(p.aes_key, sizeof p.aes_key, "009e604a6e419cd6a010ed980eea3d8a");
        snprintf(p.ice_token, sizeof p.ice_token, "%s",
                 "[{\"urls\":\"stun:198.18.0.1:3478\"},{\"urls\":\"turn:198.18.0.1:3478\",\"username\":\"turnuser\","
                 "\"credential\":\"turnpass\"}]");
        snprintf(p.udp_token, sizeof p.udp_token, "%s",
                 "{\"urls\":[\"udp://198.18.0.2:443\"],\"sessionId\":\"r1\",\"username\":\"relayuser\","
                 "\"credential\":\"relaypass\"}");
        // A token that is not JSON must not stop the session from being created. The "open" member
        // list expected below has no entry for it.
        snprintf(p.tcp_token, sizeof p.tcp_token, "not json");
        // Starts at -1 so that a status seen by the caller was written by rtc_session_create.
        int st = -1;
        rtc_session_t *s = rtc_session_create(ctx, &p, &st);
        if (status) *status = st;
        if (s) rtc_session_add(ctx, s);
        return s;
    }
    // Takes one message off the queue without waiting, or returns an empty string when there is
    // none. The message is removed, so a second call shows whether another one was queued.
    std::string take_log() {
        std::string buf(16384, '\0');
        uint32_t topic = 0, len = (uint32_t)buf.size();
        int n = kova_p2p_msg_queue_try_get(ctx->async_q, &topic, &buf[0], &len);
        if (n <= 0) return "";
        EXPECT_EQ(topic, (uint32_t)TOPIC_LOG);
        // Cuts the buffer to the bytes received; otherwise the text would carry the rest of the
        // 16384 zero bytes.
        buf.resize((size_t)n);
        return buf;
    }
};

TEST_F(P2pStats, ConnectionLogOfAnApplicationSessionThatNeverConnected) {
    rtc_session_t *s = make(false);
    ASSERT_NE(s, nullptr);
    // Only the LAN path gets a time, 7 ms after creation; the other signaling paths stay
    // unreached. The array is indexed by the path constant less one.
    s->t_sig_path[RTC_SIG_PATH_LAN - 1] = s->t_create + 7;
    clock.advance_ms(5000);
    // It timed out connecting.
    rtc_session_set_close_reason(s, 10);
    s->state = FAILED;
    // State and entered are set together, as the stream tests also do when they put a session into
    // a state by hand, so that the next run handles FAILED as just entered.
    s->entered = 0;
    rtc_session_run_state_machine(s);
    std::string text = take_log();
    cJSON *log = cJSON_Parse(text.c_str());
    ASSERT_NE(log, nullptr) << text;
    EXPECT_EQ(keys(log), (std::vector<std::string>{"type", "connection_type", "session_id", "trace_id", "moto_id",
                                                   "session_handle", "role", "local_id", "remote_id", "sub_dev_id",
                                                   "sdk_version", "open", "handshake", "close"}));
    EXPECT_STREQ(at(log, "connection_type")->valuestring, "kcp");
    EXPECT_STREQ(at(log, "role")->valuestring, "caller");
    EXPECT_STREQ(at(log, "sdk_version")->valuestring, "kova_p2p_sdk_v3.3.1");
    EXPECT_EQ(keys(at(log, "open")),
              (std::vector<std::string>{"init_time", "ice_token", "udp_token", "connect_limit_time_ms",
                                        "video_bitrate_kbps", "max_session_number", "max_channel_number",
                                        "max_send_buffer_size", "max_recv_buffer_size"}));
    // This is the creation time itself, while the handshake and close times below are counted from
    // it.
    EXPECT_EQ(num(log, "open.init_time"), (double)s->t_create);
    EXPECT_EQ(cJSON_GetArraySize(at(log, "open.max_send_buffer_size")), 4);
    EXPECT_EQ(cJSON_GetArrayItem(at(log, "open.max_recv_buffer_size"), 3)->valuedouble, ctx->opts.max_recv_buffer_size[3]);
    // Credentials never leave the device.
    EXPECT_EQ(text.find("turnpass"), std::string::npos);
    EXPECT_EQ(text.find("turnuser"), std::string::npos);
    EXPECT_EQ(text.find("relaypass"), std::string::npos);
    // Entry 1 is the TURN server, the one with credentials. Masking replaces the value but keeps
    // the member, and urls stays readable. The searches of the whole text above cover a leak under
    // any other name.
    EXPECT_STREQ(at(cJSON_GetArrayItem(at(log, "open.ice_token"), 1), "credential")->valuestring, "***");
    EXPECT_STREQ(at(cJSON_GetArrayItem(at(log, "open.ice_token"), 1), "urls")->valuestring, "turn:198.18.0.1:3478");
    EXPECT_STREQ(at(log, "open.udp_token.username")->valuestring, "***");

    EXPECT_EQ(keys(at(log, "handshake")), (std::vector<std::string>{"time", "tcp", "udp", "ice", "local_candidates",
                                                                     "remote_candidates"}));
    EXPECT_EQ(keys(at(log, "handshake.time")),
              (std::vector<std::string>{"signaling", "answer", "dtls_handshake", "connected", "remote_online"}));
    EXPECT_EQ(keys(at(log, "handshake.time.signaling")), (std::vector<std::string>{"mqtt", "http", "lan", "relay"}));
    // (t_create + 7) - t_create = 7.
    EXPECT_EQ(num(log, "handshake.time.signaling.lan"), 7);
    EXPECT_EQ(num(log, "handshake.time.signaling.mqtt"), -1);
    EXPECT_EQ(num(log, "handshake.time.connected"), -1);
    EXPECT_EQ(num(log, "handshake.time.dtls_handshake"), -1);
    EXPECT_EQ(keys(at(log, "handshake.tcp")), (std::vector<std::string>{"connected", "server", "handshakes"}));
    EXPECT_EQ(keys(at(log, "handshake.ice")), (std::vector<std::string>{"mode", "connected", "p2p", "relay", "nego"}));
    EXPECT_EQ(keys(at(log, "handshake.ice.nego")), (std::vector<std::string>{"local", "remote"}));

    EXPECT_EQ(keys(at(log, "close")), (std::vector<std::string>{"close_time_ms", "close_reason", "close_reason_local",
                                                                 "ipv4_nat_type", "ipv6_nat_type", "channel_info"}));
    // The clock was advanced by 5000 ms between creation and the failing run.
    EXPECT_EQ(num(log, "close.close_time_ms"), 5000);
    EXPECT_EQ(num(log, "close.close_reason"), 10);
    const cJSON *ci = at(log, "close.channel_info");
    EXPECT_EQ(keys(ci), (std::vector<std::string>{"write_bytes", "read_bytes", "send_bytes", "recv_bytes",
                                                  "socket_send_bytes", "socket_recv_bytes", "first_send_time_ms",
                                                  "first_write_time_ms", "first_read_time_ms",
                                                  "first_read_try_time_ms", "first_data_time_ms"}));
    // The session asked for 4 channels, and the reserved one makes 5 entries in every array; index
    // 4 below is the last of them.
    for (const cJSON *a = ci->child; a; a = a->next) EXPECT_EQ(cJSON_GetArraySize(a), 5) << a->string;
    EXPECT_EQ(cJSON_GetArrayItem(at(ci, "first_data_time_ms"), 4)->valuedouble, -1);
    cJSON_Delete(log);
    // The session had to outlive the first run because its t_create is compared above. With
    // local_close set, this run ends it, so s must not be used afterwards.
    s->local_close = 1;
    rtc_session_run_state_machine(s);
}

TEST_F(P2pStats, BrowserSessionLogHasEmptyChannelInfoAndNoLogForARefusal) {
    rtc_session_t *s = make(true);
    ASSERT_NE(s, nullptr);
    int status = -1;
    EXPECT_EQ(make(true, &status), nullptr);  // the session limit is 1
    EXPECT_EQ(status, 12);
    // The refused attempt queued nothing, and neither has the live session so far.
    EXPECT_EQ(take_log(), "");
    // With local_close set before the run, the session fails, writes its log and is freed in one
    // pass. From here on only the parsed log may be read.
    s->local_close = 1;
    s->state = FAILED;
    rtc_session_run_state_machine(s);
    std::string text = take_log();
    cJSON *log = cJSON_Parse(text.c_str());
    ASSERT_NE(log, nullptr);
    EXPECT_STREQ(at(log, "connection_type")->valuestring, "webrtc");
    EXPECT_STREQ(at(log, "role")->valuestring, "callee");
    const cJSON *ci = at(log, "close.channel_info");
    ASSERT_NE(ci, nullptr);
    for (const cJSON *a = ci->child; a; a = a->next) EXPECT_EQ(cJSON_GetArraySize(a), 0);
    EXPECT_EQ(take_log(), "");  // one log per session
    cJSON_Delete(log);
}

TEST_F(P2pStats, ReportShape) {
    rtc_session_t *s = make(true);
    ASSERT_NE(s, nullptr);
    // The session is not run into STREAM here, so its start is set by hand. The frame pushed 40 ms
    // later gives frame_first_ms 40, and another 1000 ms makes connection_time_ms 1040.
    s->t_stream = kova_p2p_misc_now_ms();
    uint8_t pcm[160] = {0};
    // The last field, type 0, marks audio: the frame is counted as 1 write of 160 bytes under
    // out.audio and leaves out.video at 0.
    kova_p2p_rtc_frame_t f{pcm, sizeof pcm, sizeof pcm, 0, 0, 0};
    clock.advance_ms(40);
    ASSERT_EQ(rtc_media_push_frame(s, &f), 0);
    clock.advance_ms(1000);
    char *text = rtc_stream_build_report(s, kova_p2p_misc_now_ms());
    ASSERT_NE(text, nullptr);
    cJSON *r = cJSON_Parse(text);
    // The caller owns the report text. It can go right after parsing because the cJSON tree holds
    // its own copies of the strings.
    cJSON_free(text);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keys(at(r, "header")),
              (std::vector<std::string>{"from", "to", "sub_dev_id", "sessionid", "moto_id", "type", "trace_id"}));
    EXPECT_STREQ(at(r, "header.type")->valuestring, "report");
    EXPECT_STREQ(at(r, "msg.type")->valuestring, "kova_sdk_webrtc");
    EXPECT_EQ(keys(at(r, "msg.info")), (std::vector<std::string>{"out", "in", "misc"}));
    EXPECT_EQ(keys(at(r, "msg.info.out")), (std::vector<std::string>{"audio", "video"}));
    std::vector<std::string> audio_out = {"frame_write_cnt",          "frame_write_drop_cnt",
                                          "frame_send_drop_cnt",      "frame_send_buf_delay_ms",
                                          "frame_send_pacing_delay_ms", "frame_write_bytes",
                                          "frame_send_bytes",         "frame_first_ms"};
    // Video has all the audio members first, in the same order, followed by the RTP and NACK
    // counters.
    std::vector<std::string> video_out = audio_out;
    for (const char *k : {"rtp_send_cnt", "rtp_lost_cnt", "rtp_nack_success_cnt", "rtp_nack_failed_not_found_cnt",
                          "rtp_nack_failed_time_limited_cnt", "rtp_nack_failed_budget_limited_cnt", "rtp_nack_rtt_ms",
                          "rtp_nack_rtt_total_ms"})
        video_out.push_back(k);
    EXPECT_EQ(keys(at(r, "msg.info.out.audio")), audio_out);
    EXPECT_EQ(keys(at(r, "msg.info.out.video")), video_out);
    EXPECT_EQ(keys(at(r, "msg.info.in.audio")), (std::vector<std::string>{"frame_read_cnt", "frame_recv_cnt",
                                                                          "frame_read_bytes", "frame_recv_bytes",
                                                                          "frame_first_ms"}));
    EXPECT_EQ(keys(at(r, "msg.info.in.video")), std::vector<std::string>{});
    EXPECT_EQ(num(r, "msg.info.out.audio.frame_write_cnt"), 1);
    EXPECT_EQ(num(r, "msg.info.out.audio.frame_write_bytes"), 160);
    EXPECT_EQ(num(r, "msg.info.out.audio.frame_first_ms"), 40);
    EXPECT_EQ(num(r, "msg.info.out.video.frame_write_cnt"), 0);
    // -1 keeps "no frame yet" apart from a first frame at 0 ms.
    EXPECT_EQ(num(r, "msg.info.out.video.frame_first_ms"), -1);
    EXPECT_EQ(num(r, "msg.info.in.audio.frame_first_ms"), -1);  // nothing heard
    EXPECT_EQ(num(r, "msg.info.misc.connection_time_ms"), 1040);
    cJSON_Delete(r);
    s->local_close = 1;
    s->state = FAILED;
    rtc_session_run_state_machine(s);
}

// Each row pairs a token with its masked form. Together they show that masking reaches into arrays
// and nested objects, covers username, credential, Password and aesKey, and leaves other members
// and a token without secrets as they were.
TEST_F(P2pStats, MaskedTokens) {
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"[{\"urls\":\"turn:h\",\"username\":\"u\",\"credential\":\"c\"}]",
         "[{\"urls\":\"turn:h\",\"username\":\"***\",\"credential\":\"***\"}]"},
        {"{\"udp_token\":{\"Password\":\"p\",\"aesKey\":\"k\",\"domain\":\"d\"}}",
         "{\"udp_token\":{\"Password\":\"***\",\"aesKey\":\"***\",\"domain\":\"d\"}}"},
        {"[{\"urls\":[\"stun:h\"]}]", "[{\"urls\":[\"stun:h\"]}]"},
    };
    for (auto &r : rows) {
        cJSON *t = rtc_stats_masked_token(r.in);
        ASSERT_NE(t, nullptr) << r.in;
        // Printed without whitespace to match the expected strings byte for byte. The text and the
        // tree are separate allocations, each with its own release call.
        char *p = cJSON_PrintUnformatted(t);
        EXPECT_STREQ(p, r.out);
        cJSON_free(p);
        cJSON_Delete(t);
    }
    EXPECT_EQ(rtc_stats_masked_token(""), nullptr);
    // Text that does not parse gives null, not an empty object.
    EXPECT_EQ(rtc_stats_masked_token("{not json"), nullptr);
}

}  // namespace
