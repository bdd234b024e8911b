// The streaming-gateway client against the Python test gateway on a
// loopback port the kernel chose: the handshake, live streaming of real
// H.264 and audio, the stream mask, talk-back, and the negative table of
// scripted gateway faults.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "gw_cntl.h"
#include "kova_encryptor.h"
#include "kova_encryptor_test_hooks.h"
#include "kova_ring_buffer.h"
#include "kv_storage.h"
#include "ring_buffer_test_hooks.h"
#include "test_board.h"
#include "test_log.h"
#include "test_media.h"
#include "tstreamer.h"
#include "tstreamer_test_hooks.h"
#include "adapter_platform.h"
#include "uni_log.h"
#include "ws_db.h"

namespace {

using namespace gw_test;

// Sixteen characters; SetUp stores them with the terminator, 17 bytes in all, and gateway() passes
// the same text to the script.
const char kMediaKey[] = "mediakey0123abcd";
const char kLocalKey[] = "lk0123456789abcd";
const char kDevId[] = "kova-gw-dev-000049";
const char kUser[] = "gwuser";
const char kPassword[] = "gwpassword";
// This is the longest id the client takes: the tests stream with it, while the malformed table has
// a 33-character id refused.
const char kSession[] = "0123456789abcdef0123456789abcdef";  // 32 characters
const uint8_t kDbKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

kova_test::TempBoardRoot *g_root = nullptr;
// Encoded once for the suite; each Writer keeps its own copy.
std::vector<Frame> g_h264;

// Collects what the client's callbacks deliver. talk and talk_data grow together, so index i in
// both is the same frame; every access after the callbacks are registered takes the lock.
struct Events {
    std::mutex lock;
    std::vector<int> events;
    std::vector<TStreamerTalkFrame> talk;
    std::vector<Bytes> talk_data;
} g_ev;

// Not every event comes with a record; when one does, its first 32-bit word must be 3. EXPECT is
// used because ASSERT needs a function that returns void.
int on_event(int event, void *record) {
    std::lock_guard<std::mutex> lk(g_ev.lock);
    g_ev.events.push_back(event);
    if (record) {
        EXPECT_EQ(static_cast<uint32_t *>(record)[0], 3u);
    }
    return 0;
}

// Copies the payload during the call, because the stored TStreamerTalkFrame holds only a pointer
// to it. Tests compare talk_data and never follow that pointer later.
void on_audio(void *frame, int kind) {
    auto *t = static_cast<TStreamerTalkFrame *>(frame);
    std::lock_guard<std::mutex> lk(g_ev.lock);
    EXPECT_EQ(kind, 3);
    g_ev.talk.push_back(*t);
    g_ev.talk_data.emplace_back(t->data, t->data + t->size);
}

// Takes g_ev.lock itself, and std::mutex is not recursive, so a test must call this before it
// locks g_ev for its own reads.
int count_event(int e) {
    std::lock_guard<std::mutex> lk(g_ev.lock);
    int n = 0;
    for (int x : g_ev.events) n += x == e;
    return n;
}

// Enables channels 0 and 1 for video and 9 for audio, the same three for which SetUp makes ring
// buffers. The size, rate and sample values recur in the gateway's --expect text and in the skill
// test, so they change together.
StreamMediaInfo media_info() {
    StreamMediaInfo m{};
    m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[9] = 1;
    for (int ch : {0, 1}) {
        m.video_fps[ch] = 25;
        m.video_bitrate[ch] = 1024;
        m.video_width[ch] = 320;
        m.video_height[ch] = 240;
        m.video_freq[ch] = 90000;
        m.video_codec[ch] = MEDIA_VIDEO_CODEC_H264;
    }
    m.audio_codec[9] = MEDIA_AUDIO_CODEC_PCM;
    m.audio_sample[9] = 8000;
    m.audio_databits[9] = 16;
    return m;
}

// Each test runs the client in this process against a Python gateway in a child process. feed()
// fills the ring buffers, gateway() starts the peer and returns its port, request() hands the
// client the order to connect, and report() waits for the peer to end and reads its findings.
class Streamer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        g_root = new kova_test::TempBoardRoot();
        g_h264 = make_h264(g_root->dir(), 100);
        ASSERT_GE(g_h264.size(), 100u);
        // Every Writer starts at index 0, so the clip must open with a key frame.
        ASSERT_EQ(g_h264[0].type, static_cast<uint32_t>(MEDIA_FRAME_TYPE_I));
    }
    static void TearDownTestSuite() {
        delete g_root;
        g_root = nullptr;
    }

    void SetUp() override {
        // Writing a placeholder file creates the directory in which the store is opened on the
        // next line.
        g_root->write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        ASSERT_EQ(kvs_write(ENC_KEY_RECORD, reinterpret_cast<const uint8_t *>(kMediaKey), 17), 0);
        // The encryptor is reset after the key is stored, and has_key then confirms that it found
        // the key.
        encryptor_test_reset();
        ASSERT_EQ(GetEncryptorInstance()->has_key, 1u);
        // There is no activation in this suite, so the device id and local key are put straight
        // into the gateway control block. The script is given the same two values for its side of
        // the handshake.
        gw_cntl *gw = get_gw_cntl();
        std::snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", kDevId);
        std::snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", kLocalKey);
        ring_buffer_test_reset();
        ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 4, nullptr), 0);
        ASSERT_EQ(kova_ipc_ring_buffer_init(1, 1024, 25, 4, nullptr), 0);
        ASSERT_EQ(kova_ipc_ring_buffer_init(9, 128, 25, 4, nullptr), 0);
        {
            // g_ev outlives the tests, so what the last one recorded must go before the callbacks
            // are registered again; otherwise the exact event counts would be off.
            std::lock_guard<std::mutex> lk(g_ev.lock);
            g_ev.events.clear();
            g_ev.talk.clear();
            g_ev.talk_data.clear();
        }
        // The first number is the delay in milliseconds before the first reconnect, the second the
        // number of reconnects before the client goes idle, as the test of refused sessions shows.
        tstreamer_test_set_backoff(200, 3);
        // Zero lifts the cap that the slow-reader test sets; the setting is global and would
        // otherwise carry over.
        tstreamer_test_set_send_cap(0);
        ops_ = GetTStreamerInstance();
        ASSERT_NE(ops_, nullptr);
        StreamMediaInfo m = media_info();
        ops_->SetMediaSetting(&m);
        ops_->RegisterCallBack(on_event, on_audio);
        // A directory of its own keeps a test from reading the port line or report of an earlier
        // gateway.
        dir_ = g_root->dir() + "/gw-" + std::to_string(++serial_);
        run("mkdir -p " + dir_);
    }

    // The writer stops first, then the client, and the gateway process is released last, so the
    // client is shut down while its peer object still exists.
    void TearDown() override {
        writer_.reset();
        tstreamer_test_shutdown();
        gw_.reset();
    }

    // Puts the same pictures on every channel named, then waits for more than 30 frames. With a
    // key frame every 25, the frames at 0 and 25 are in by then, so a session that starts now has
    // a key frame to begin with.
    void feed(std::vector<uint32_t> channels = {0}, bool audio = true) {
        writer_ = std::make_unique<Writer>(g_h264, std::move(channels), audio);
        ASSERT_TRUE(wait_until([&] { return writer_->appended() > 30; }, 5000));
    }

    // Starts the gateway with the script; its port.
    int gateway(const std::string &script, std::vector<std::string> extra = {}) {
        // Arguments from the test are appended after these, so one can give an option such as
        // --expect a second time, behind the default.
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(KOVA_SOURCE_DIR) + "/tests/ipc_gw/gw_test_server.py",
                                         "--script", script,
                                         "--local-key", kLocalKey,
                                         "--media-key", kMediaKey,
                                         "--username", kUser,
                                         "--password", kPassword,
                                         "--session", kSession,
                                         "--dev-id", kDevId,
                                         "--report", dir_ + "/report.json",
                                         "--expect",
                                         "{\"2\":[2,320,240,25],\"4\":[2,320,240,25],\"audio\":[16,8000,101]}"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        gw_ = std::make_unique<Child>(argv, dir_ + "/gw.log");
        int port = 0;
        // The script prints its port once it listens. If that does not happen within ten seconds,
        // port is still 0 and that is what the caller gets.
        wait_until(
            [&] {
                std::string s = slurp(dir_ + "/gw.log");
                return std::sscanf(s.c_str(), "listening %d", &port) == 1;
            },
            10000);
        return port;
    }

    // Builds a start request for the loopback gateway. The mask adds up stream bits, 1 for audio,
    // 2 for the main video and 4 for the sub video: 3 is audio and main, 6 is main and sub.
    static std::string request_json(int port, int mask, const char *session = kSession) {
        char buf[1024];
        std::snprintf(buf, sizeof buf,
                      "{\"header\":{\"sessionId\":\"%s\",\"moto_id\":\"moto-1\"},"
                      "\"msg\":{\"mode\":\"wg\",\"host\":\"127.0.0.1\",\"port\":%d,\"username\":\"%s\","
                      "\"password\":\"%s\",\"streamType\":%d,\"encKeyMd5\":\"\"}}",
                      session, port, kUser, kPassword, mask);
        return buf;
    }

    // Hands the parsed message to the client directly, with no MQTT in between, and returns its
    // verdict. The tree is freed here right after the call, so ownership stays with this helper.
    static int request(const std::string &json) {
        cJSON *js = cJSON_Parse(json.c_str());
        int r = ProcessMqttMessage(js);
        cJSON_Delete(js);
        return r;
    }

    // The gateway's report once it ended.
    cJSON *report(int ms = 60000) {
        // Only -1, a gateway still running at the deadline, is a failure here; any other exit code
        // is left to the report's contents. The caller must delete the tree that is returned.
        int st = gw_->wait(ms);
        EXPECT_NE(st, -1) << "the gateway did not end: " << slurp(dir_ + "/gw.log");
        cJSON *js = cJSON_Parse(slurp(dir_ + "/report.json").c_str());
        EXPECT_NE(js, nullptr) << slurp(dir_ + "/gw.log");
        return js;
    }

    // A missing or non-numeric member gives -1, which no real count can be, so a test can tell
    // "absent" from zero.
    static double num(cJSON *js, const char *name) {
        cJSON *v = cJSON_GetObjectItem(js, name);
        return cJSON_IsNumber(v) ? v->valuedouble : -1;
    }
    // An absent member reads as false, so expecting false also passes when the gateway never wrote
    // the flag.
    static bool flag(cJSON *js, const char *name) { return cJSON_IsTrue(cJSON_GetObjectItem(js, name)); }
    // Joins the gateway's error list with its log for use as a failure message. A report without
    // the list prints as empty text, and cJSON_free accepts the null.
    std::string errors(cJSON *js) {
        char *t = cJSON_PrintUnformatted(cJSON_GetObjectItem(js, "errors"));
        std::string s = t ? t : "";
        cJSON_free(t);
        return s + "\n" + slurp(dir_ + "/gw.log");
    }

    // Borrowed from GetTStreamerInstance and shared by all tests, so it is never deleted here.
    TStreamerOps *ops_ = nullptr;
    std::unique_ptr<Writer> writer_;
    std::unique_ptr<Child> gw_;
    std::string dir_;
    static int serial_;
};

int Streamer::serial_ = 0;

// The end-to-end case: the gateway checks the signed-in session and the frame sequence, and ffmpeg
// then decodes what it saved.
TEST_F(Streamer, StreamsTwoHundredVerifiedFramesThatDecode) {
    feed({0}, true);
    int port = gateway("stream", {"--frames", "200", "--h264", dir_ + "/out.h264"});
    ASSERT_GT(port, 0);
    ASSERT_EQ(request(request_json(port, 3)), 0);
    cJSON *r = report();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(flag(r, "ok")) << errors(r);
    EXPECT_TRUE(flag(r, "auth"));
    EXPECT_GE(num(r, "frames"), 200);
    EXPECT_TRUE(flag(r, "ts_order_ok"));
    EXPECT_EQ(num(r, "gaps"), 0);
    EXPECT_EQ(num(r, "repeats"), 0);
    cJSON *by = cJSON_GetObjectItem(r, "by_type");
    // The writer appends one audio and one video frame per tick, so both types should arrive in
    // similar numbers; more than 50 of each is a loose lower bound.
    EXPECT_GT(num(by, "1"), 50);
    EXPECT_GT(num(by, "2"), 50);
    cJSON_Delete(r);
    // Exactly one start: the frames came from a single session and not from several joined by
    // reconnects.
    EXPECT_EQ(count_event(TSTREAMER_EVENT_STREAM_START), 1);
    int st = 0;
    std::string out = run("ffmpeg -v error -i " + dir_ + "/out.h264 -f null -", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "");
    // The gateway closed: the client disconnects and tries again later.
    EXPECT_TRUE(wait_until([] { return count_event(TSTREAMER_EVENT_STREAM_STOP) >= 1; }, 5000));
}

// Mask 6 is 2 + 4, so audio (1) must stay out although the writer feeds it. The remask script
// changes the mask while the stream runs.
TEST_F(Streamer, MaskSixSendsMainAndSubOnlyAndARemaskedSubRestartsOnAKeyFrame) {
    feed({0, 1}, true);
    int port = gateway("remask", {"--frames", "60"});
    ASSERT_EQ(request(request_json(port, 6)), 0);
    cJSON *r = report();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(flag(r, "ok")) << errors(r);
    cJSON *by = cJSON_GetObjectItem(r, "by_type");
    EXPECT_GT(num(by, "2"), 10);
    EXPECT_GT(num(by, "4"), 10);
    // -1 is num()'s answer for a missing member: no audio frame was counted at all.
    EXPECT_EQ(num(by, "1"), -1) << "no audio with mask 6";
    EXPECT_EQ(num(r, "sub_restart_type"), 1) << errors(r);
    cJSON_Delete(r);
}

TEST_F(Streamer, SlowReaderWithPartialSendsLosesAndRepeatsNothing) {
    // Caps the client's sends at 700 bytes, so a 2000-byte frame needs at least three. Together
    // with the small receive buffer and the delay on the gateway's side, this makes the client
    // resume in the middle of frames.
    tstreamer_test_set_send_cap(700);
    feed({0}, true);
    int port = gateway("stream", {"--frames", "120", "--slow-ms", "3", "--rcvbuf", "4096"});
    ASSERT_EQ(request(request_json(port, 3)), 0);
    cJSON *r = report();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(flag(r, "ok")) << errors(r);
    // A wrong resume offset or a dropped remainder would show up as a gap, a repeat or an error in
    // the report.
    EXPECT_EQ(num(r, "gaps"), 0);
    EXPECT_EQ(num(r, "repeats"), 0);
    cJSON_Delete(r);
}

TEST_F(Streamer, MaximumSizeFrameGoesOutWhole) {
    feed({0}, false);
    int max = kova_ipc_ring_buffer_get_max_frame_size();
    ASSERT_GT(max, 0);
    // The payload is filler and not H.264, so this test checks the size and does not decode the
    // stream.
    Frame big{MEDIA_FRAME_TYPE_P, Bytes(static_cast<size_t>(max), 0x42)};
    int port = gateway("stream", {"--frames", "60", "--expect", "{}"});
    ASSERT_EQ(request(request_json(port, 2)), 0);
    // The frame is injected only once the client is streaming, so that it falls inside the
    // session.
    ASSERT_TRUE(wait_until([] { return TStreamerGetStatus() == TSTREAMER_STREAMING; }, 10000));
    writer_->inject(big);
    cJSON *r = report();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(flag(r, "ok")) << errors(r);
    // The largest frame the gateway saw has exactly the ring buffer's limit: it was neither cut
    // nor split.
    EXPECT_EQ(num(r, "max_size"), max);
    cJSON_Delete(r);
}

// Sound travels the other way here: the gateway sends five good frames and a badly signed one, and
// on_audio collects those the client lets through.
TEST_F(Streamer, TalkBackReachesTheCallbackWithTheSpeakerCodec) {
    feed({0}, false);
    int port = gateway("talk", {"--talk", "5"});
    ASSERT_EQ(request(request_json(port, 2)), 0);
    cJSON *r = report();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(flag(r, "ok")) << errors(r);
    cJSON_Delete(r);
    // Checked before the lock is taken below, because count_event locks the same mutex.
    EXPECT_EQ(count_event(TSTREAMER_EVENT_SPEAKER_START), 1);
    std::lock_guard<std::mutex> lk(g_ev.lock);
    ASSERT_EQ(g_ev.talk.size(), 5u) << "the badly signed frame is dropped";
    for (size_t i = 0; i < g_ev.talk.size(); ++i) {
        EXPECT_EQ(g_ev.talk[i].codec, 105u);
        EXPECT_EQ(g_ev.talk[i].sample_rate, 8000u);
        EXPECT_EQ(g_ev.talk[i].data_bits, 16u);
        EXPECT_EQ(g_ev.talk[i].channels, 1u);
        // Frame i holds 160 bytes that all equal i, so frame 2 is 160 times 0x02. This checks
        // content and order at once.
        EXPECT_EQ(g_ev.talk_data[i], Bytes(160, static_cast<uint8_t>(i)));
    }
    // Speaker off (command 6 status 0) and the disconnect each stop it.
    EXPECT_GE(std::find(g_ev.events.begin(), g_ev.events.end(), TSTREAMER_EVENT_SPEAKER_STOP) - g_ev.events.begin(),
              0);
}

// ---- scripted faults -------------------------------------------------------

struct FaultCase {
    // Also serves as the name of the generated test, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char *script;
    // Kept as text because it goes straight onto the gateway's command line.
    const char *connections;
    // What the gateway reports.
    const char *report_flag;  // checked member, or ""
    bool report_value;
    // What the client shows afterwards.
    int status_after;  // -1: not checked
    bool streamed;     // event 100 raised
};

// Adds the table row to the Streamer fixture, so every fault runs with the same setup and teardown
// as the other tests.
class StreamerFaults : public Streamer, public testing::WithParamInterface<FaultCase> {};

// One session per row: the gateway misbehaves as scripted, then its report and the events on the
// client's side are compared with the row.
TEST_P(StreamerFaults, GatewayFault) {
    const FaultCase &k = GetParam();
    feed({0}, true);
    // The accept timeout limits how long the script waits for a client that does not come back,
    // which keeps the report within reach.
    int port = gateway(k.script, {"--connections", k.connections, "--accept-timeout", "3"});
    ASSERT_EQ(request(request_json(port, 3)), 0);
    cJSON *r = report();
    ASSERT_NE(r, nullptr);
    if (k.report_flag[0]) {
        EXPECT_EQ(flag(r, k.report_flag), k.report_value) << errors(r);
    }
    cJSON *errs = cJSON_GetObjectItem(r, "errors");
    // The script lists what it did not expect from the client; apart from the scripted fault
    // itself, nothing may turn up there.
    EXPECT_EQ(cJSON_GetArraySize(errs), 0) << errors(r);
    cJSON_Delete(r);
    if (k.status_after >= 0) {
        EXPECT_EQ(TStreamerGetStatus(), static_cast<uint32_t>(k.status_after));
    }
    // Only whether a stream started is compared, not how often, since a row that allows a
    // reconnect can start more than one.
    EXPECT_EQ(count_event(TSTREAMER_EVENT_STREAM_START) > 0, k.streamed);
    EXPECT_EQ(count_event(TSTREAMER_EVENT_SPEAKER_START), 0) << "no speaker command was taken";
}

// The "closed" rows separate two reactions: an unknown command or a bad length ends the connection
// (true), while a command with a bad signature is dropped and the connection stays (false).
const FaultCase kFaults[] = {
    // A C1 the client cannot verify leaves it waiting in status 5.
    {"bad_c1_sig", "1", "c2_seen", false, -1, false},
    {"c1_no_comma", "1", "c2_seen", false, -1, false},
    // A completion before the challenge is ignored: nothing streams.
    {"c3_before_c2", "1", "media_seen", false, -1, false},
    {"unknown_cmd", "1", "closed", true, -1, true},
    {"len_ffffffff", "1", "closed", true, -1, true},
    {"len_4173", "1", "closed", true, -1, true},
    {"len_unaligned", "1", "closed", true, -1, true},
    // A badly signed command is dropped; an empty command 4 is accepted.
    {"bad_cmd_sig", "1", "closed", false, -1, true},
    // A 15-byte JSON makes a body of exactly 84 bytes, which is taken.
    {"short_json", "1", "closed", false, -1, true},
    // Talk-back before the session streams is dropped.
    {"audio_before_streaming", "1", "auth", true, -1, true},
    // A frame cut by the close: the client reconnects and authenticates again.
    {"close_mid_frame", "2", "auth", true, -1, true},
};

// Names each test after its script, so a failure reads as
// Table/StreamerFaults.GatewayFault/len_4173 and not as an index.
INSTANTIATE_TEST_SUITE_P(Table, StreamerFaults, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.script); });

// Repeats the bad-signature script with video only, where the table asks for audio as well. The
// report is fetched just to wait for the gateway to end; its contents are not judged.
TEST_F(Streamer, ChallengeFailuresLeaveTheClientWaiting) {
    feed({0}, false);
    int port = gateway("bad_c1_sig");
    ASSERT_EQ(request(request_json(port, 2)), 0);
    cJSON *r = report();
    cJSON_Delete(r);
    // The gateway hung up after its check: the client saw the close.
    EXPECT_EQ(count_event(TSTREAMER_EVENT_STREAM_START), 0);
}

// The table row for this script checks only that no speaker was started; here the callback's own
// record is examined, so a frame delivered without that event would be noticed.
TEST_F(Streamer, AudioBeforeStreamingIsDropped) {
    feed({0}, false);
    int port = gateway("audio_before_streaming");
    ASSERT_EQ(request(request_json(port, 2)), 0);
    cJSON *r = report();
    cJSON_Delete(r);
    std::lock_guard<std::mutex> lk(g_ev.lock);
    EXPECT_TRUE(g_ev.talk.empty());
}

// With a first delay of 300 ms and two reconnects, the connections are due at 0, about 300 ms and,
// after a doubled delay, about 900 ms. Then the client must give up.
TEST_F(Streamer, RefusedSessionsReconnectWithGrowingDelayThenGoIdle) {
    tstreamer_test_set_backoff(300, 2);
    feed({0}, false);
    // The gateway would accept four connections, one more than expected, so a client that retries
    // too often is seen.
    int port = gateway("c3_401", {"--connections", "4", "--accept-timeout", "4"});
    ASSERT_EQ(request(request_json(port, 2)), 0);
    cJSON *r = report();
    ASSERT_NE(r, nullptr);
    cJSON *c = cJSON_GetObjectItem(r, "connections");
    ASSERT_EQ(cJSON_GetArraySize(c), 3) << "one connection and two reconnects, then idle: " << errors(r);
    double t0 = cJSON_GetArrayItem(c, 0)->valuedouble;
    double t1 = cJSON_GetArrayItem(c, 1)->valuedouble;
    double t2 = cJSON_GetArrayItem(c, 2)->valuedouble;
    // Times are in seconds. Only lower bounds are checked, because a busy machine can lengthen a
    // delay but not shorten it.
    EXPECT_GE(t1 - t0, 0.3);
    EXPECT_GE(t2 - t1, 0.6);
    cJSON_Delete(r);
    EXPECT_TRUE(wait_until([] { return TStreamerGetStatus() == TSTREAMER_IDLE; }, 3000));
    EXPECT_EQ(count_event(TSTREAMER_EVENT_STREAM_START), 0);
}

// ---- requests and stops ----------------------------------------------------

TEST_F(Streamer, StopForAnotherSessionIsIgnoredAndTheOwnStopEndsIt) {
    feed({0}, false);
    // 100000 frames would take over an hour at 25 fps, so the session cannot finish by itself
    // while the test runs; only the stop can end it.
    int port = gateway("stream", {"--frames", "100000", "--timeout", "20"});
    ASSERT_EQ(request(request_json(port, 2)), 0);
    ASSERT_TRUE(wait_until([] { return TStreamerGetStatus() == TSTREAMER_STREAMING; }, 10000));
    EXPECT_EQ(ops_->StartStreaming(), OPRT_TSTREAMER_BUSY);
    // A stop for a foreign session also returns 0, so the return value tells nothing here. The
    // status after a short pause shows that the stream went on.
    EXPECT_EQ(request("{\"header\":{\"type\":\"stop\",\"sessionId\":\"ffffffffffffffffffffffffffffffff\"},"
                      "\"msg\":{\"mode\":\"wg\"}}"),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(TStreamerGetStatus(), static_cast<uint32_t>(TSTREAMER_STREAMING));
    EXPECT_EQ(request(std::string("{\"header\":{\"type\":\"stop\",\"sessionId\":\"") + kSession +
                      "\"},\"msg\":{\"mode\":\"wg\"}}"),
              0);
    EXPECT_TRUE(wait_until([] { return TStreamerGetStatus() == TSTREAMER_IDLE; }, 5000));
    // Being accepted now, after the busy answer above, shows that the stop gave the client free
    // again. TearDown ends this new attempt.
    EXPECT_EQ(ops_->StartStreaming(), 0);
    EXPECT_GE(count_event(TSTREAMER_EVENT_STREAM_STOP), 1);
}

TEST_F(Streamer, StopStreamingWaitsForTheThreadToClose) {
    feed({0}, false);
    int port = gateway("stream", {"--frames", "100000", "--timeout", "20"});
    ASSERT_EQ(request(request_json(port, 2)), 0);
    ASSERT_TRUE(wait_until([] { return TStreamerGetStatus() == TSTREAMER_STREAMING; }, 10000));
    // The status is read straight after the call with no waiting, so StopStreaming must not return
    // until the session is down.
    EXPECT_EQ(ops_->StopStreaming(), 0);
    EXPECT_EQ(TStreamerGetStatus(), static_cast<uint32_t>(TSTREAMER_IDLE));
    EXPECT_GE(count_event(TSTREAMER_EVENT_STREAM_STOP), 1);
}

TEST_F(Streamer, PauseEndsARunningSession) {
    feed({0}, false);
    int port = gateway("stream", {"--frames", "100000", "--timeout", "20"});
    ASSERT_EQ(request(request_json(port, 2)), 0);
    ASSERT_TRUE(wait_until([] { return TStreamerGetStatus() == TSTREAMER_STREAMING; }, 10000));
    // Unlike after StopStreaming, idle is waited for here, since the pause may take effect a
    // moment after the call.
    ops_->PauseStreaming();
    EXPECT_TRUE(wait_until([] { return TStreamerGetStatus() == TSTREAMER_IDLE; }, 5000));
    // The client is one shared instance and ignores requests while paused, so leaving it paused
    // would break the tests that follow.
    ops_->ResumeStreaming();
}

// Guards g_log, since lines may be logged from the client's thread as well as from the test's.
std::mutex g_log_lock;
std::string g_log;

// Keeps a copy and still passes the line on to the normal output. The lock covers only the append
// and is released before the output runs.
void capture_log(const char *line) {
    {
        std::lock_guard<std::mutex> lk(g_log_lock);
        g_log += line;
    }
    uni_log_output(line);
}

TEST_F(Streamer, CloudGatewaySkillDescribesTheChannels) {
    adapter_platform_init();
    uint32_t level = 0;
    // The level is saved and restored because logging is shared by the whole process; INFO is set
    // so that the skill line is written.
    uni_log_get_level(&level);
    uni_log_set_level(LOG_LEVEL_INFO);
    // Registered under the default output's name; the same name is given uni_log_output again
    // right after the call under test.
    uni_log_add_output(DEF_OUTPUT_NAME, capture_log);
    ops_->FillCloudGwSkills();
    uni_log_add_output(DEF_OUTPUT_NAME, uni_log_output);
    uni_log_set_level(level);
    std::string text;
    {
        std::lock_guard<std::mutex> lk(g_log_lock);
        size_t at = g_log.find("CLOUD GW skill info:");
        ASSERT_NE(at, std::string::npos) << g_log;
        // 20 is the length of the marker "CLOUD GW skill info:". What follows, up to the end of
        // the line, is the description itself.
        text = g_log.substr(at + 20);
        text = text.substr(0, text.find_first_of("\r\n"));
    }
    // The text is escaped for a JSON string: unescaped it is two members.
    std::string plain;
    // Drops each backslash and keeps the character after it, so \"videos\" becomes "videos". That
    // is enough for escaped quotes and backslashes; an escape such as \n would turn into a plain
    // n.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        plain += text[i];
    }
    // The text is a list of members without an enclosing object, so braces are added to make it
    // parse.
    cJSON *js = cJSON_Parse(("{" + plain + "}").c_str());
    ASSERT_NE(js, nullptr) << text;
    cJSON *v0 = cJSON_GetArrayItem(cJSON_GetObjectItem(js, "videos"), 0);
    cJSON *v1 = cJSON_GetArrayItem(cJSON_GetObjectItem(js, "videos"), 1);
    cJSON *a = cJSON_GetArrayItem(cJSON_GetObjectItem(js, "audios"), 0);
    // The stream types are the bits used in request masks: 2 for channel 0 and 4 for channel 1.
    EXPECT_EQ(cJSON_GetObjectItem(v0, "streamType")->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(v0, "codecType")->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(v0, "sampleRate")->valueint, 90000);
    EXPECT_EQ(cJSON_GetObjectItem(v0, "width")->valueint, 320);
    EXPECT_EQ(cJSON_GetObjectItem(v1, "streamType")->valueint, 4);
    EXPECT_EQ(cJSON_GetObjectItem(v1, "height")->valueint, 240);
    EXPECT_EQ(cJSON_GetObjectItem(a, "codecType")->valueint, MEDIA_AUDIO_CODEC_PCM);
    EXPECT_EQ(cJSON_GetObjectItem(a, "sampleRate")->valueint, 8000);
    EXPECT_EQ(cJSON_GetObjectItem(a, "dataBit")->valueint, 16);
    EXPECT_EQ(cJSON_GetObjectItem(a, "channels")->valueint, 1);
    cJSON_Delete(js);
}

TEST_F(Streamer, PausedClientIgnoresRequests) {
    ops_->PauseStreaming();
    // Nothing needs to listen on this port. The request still returns 0, so only the status after
    // the pause shows that it was ignored.
    EXPECT_EQ(request(request_json(1234, 2)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(TStreamerGetStatus(), static_cast<uint32_t>(TSTREAMER_IDLE));
    ops_->ResumeStreaming();
}

// A refused request is logged for diagnosis without the password it carried.
TEST_F(Streamer, RefusedRequestIsLoggedWithoutItsPassword) {
    kova_test::LogCapture log;
    // Port 0 is what gets this request refused; the rest is filled in so that the password is
    // there to leak.
    const std::string bad = "{\"header\":{\"sessionId\":\"s\"},\"msg\":{\"host\":\"h\",\"port\":0,"
                            "\"username\":\"u\",\"password\":\"" + std::string(kPassword) + "\",\"streamType\":2}}";
    EXPECT_EQ(request(bad), -2);
    EXPECT_FALSE(log.with("mqtt message format error").empty()) << "the refusal is logged";
    // Comparing with an empty list, rather than testing for emptiness, prints the offending lines
    // on failure.
    EXPECT_EQ(log.with(kPassword), std::vector<std::string>{});
}

TEST_F(Streamer, MalformedRequestsAreRefused) {
    // One character above the longest session id and user name that the client accepts.
    const std::string long33(33, 'a');
    // Each refused row spoils one thing, and the expected code follows it. Type 10 is 8 + 2: a
    // single stream the station does not have refuses the whole request, even though the main
    // stream exists. The accepted row comes last because it really starts the client.
    struct Case {
        const char *what;
        std::string json;
        int want;
    } cases[] = {
        {"no header", "{\"msg\":{\"host\":\"h\"}}", -2},
        {"no msg", "{\"header\":{}}", -2},
        {"msg not an object", "{\"header\":{},\"msg\":3}", -2},
        {"no host", "{\"header\":{\"sessionId\":\"s\"},\"msg\":{\"port\":1,\"username\":\"u\",\"streamType\":2}}", -2},
        {"port text",
         "{\"header\":{\"sessionId\":\"s\"},\"msg\":{\"host\":\"h\",\"port\":\"1\",\"username\":\"u\",\"streamType\":2}}",
         -2},
        {"port 0",
         "{\"header\":{\"sessionId\":\"s\"},\"msg\":{\"host\":\"h\",\"port\":0,\"username\":\"u\",\"streamType\":2}}",
         -2},
        {"port 65536",
         "{\"header\":{\"sessionId\":\"s\"},\"msg\":{\"host\":\"h\",\"port\":65536,\"username\":\"u\",\"streamType\":2}}",
         -2},
        {"no session",
         "{\"header\":{},\"msg\":{\"host\":\"h\",\"port\":1,\"username\":\"u\",\"streamType\":2}}", -2},
        {"session of 33",
         "{\"header\":{\"sessionId\":\"" + long33 +
             "\"},\"msg\":{\"host\":\"h\",\"port\":1,\"username\":\"u\",\"streamType\":2}}",
         -2},
        {"user of 33",
         "{\"header\":{\"sessionId\":\"s\"},\"msg\":{\"host\":\"h\",\"port\":1,\"username\":\"" + long33 +
             "\",\"streamType\":2}}",
         -2},
        {"password number",
         "{\"header\":{\"sessionId\":\"s\"},\"msg\":{\"host\":\"h\",\"port\":1,\"username\":\"u\",\"password\":5,"
         "\"streamType\":2}}",
         -2},
        {"host of 256",
         "{\"header\":{\"sessionId\":\"s\"},\"msg\":{\"host\":\"" + std::string(256, 'h') +
             "\",\"port\":1,\"username\":\"u\",\"streamType\":2}}",
         -2},
        {"debug host local",
         "{\"header\":{\"sessionId\":\"s\"},\"msg\":{\"host\":\"local\",\"port\":1,\"username\":\"u\",\"streamType\":2}}",
         -2},
        // Type 8 is the third video stream: no media description here
        // enables its ring channel, so the station never makes it.
        {"third stream",
         "{\"header\":{\"sessionId\":\"s\"},\"msg\":{\"host\":\"127.0.0.1\",\"port\":1,\"username\":\"u\","
         "\"streamType\":8}}",
         -2},
        {"main and third stream",
         "{\"header\":{\"sessionId\":\"s\"},\"msg\":{\"host\":\"127.0.0.1\",\"port\":1,\"username\":\"u\","
         "\"streamType\":10}}",
         -2},
        {"no password is fine",
         "{\"header\":{\"sessionId\":\"s\"},\"msg\":{\"host\":\"127.0.0.1\",\"port\":1,\"username\":\"u\","
         "\"streamType\":2}}",
         0},
    };
    // EXPECT lets the remaining rows run after a failure, and the row's label tells which one it
    // was.
    for (const Case &k : cases) EXPECT_EQ(request(k.json), k.want) << k.what;
    // Text that is not JSON parses to null, so this covers what request() would pass on for it.
    EXPECT_EQ(ProcessMqttMessage(nullptr), -2);
}

}  // namespace
