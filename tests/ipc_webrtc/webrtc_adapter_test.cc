// The WebRTC session adapter with the real ring buffer and a recording
// stand-in for the transport's frame calls: session limits, private mode,
// which frames go out and as what, audio conversion, talk-back, the end of
// a session; and control messages sent by the local cloud as protocol 312,
// answered on the module bus's topic "/av/moto/<moto_id>/d/<devId>" of the
// emulator's mosquitto.
#include "cloud_emu_fixture.h"
#include "gw_cntl.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_p2p_common.h"
#include "kova_ipc_webrtc.h"
#include "kova_ipc_webrtc_test_hooks.h"
#include "kova_ring_buffer.h"
#include "kova_tls.h"
#include "log_capture.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "test_board.h"
#include "uni_time.h"
#include "wf_basic_intf.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace cloud_emu_test;
using Bytes = std::vector<uint8_t>;

const uint8_t kDbKey[16] = {5, 2, 5, 2, 5, 2, 5, 2, 1, 2, 3, 4, 5, 6, 7, 8};

// ---- The transport's side ---------------------------------------------------

struct Push {
    int handle;
    uint32_t type, length;
    uint8_t channel, mark;  // bytes 5 and 6 of a test video frame
    Bytes head;
};

std::mutex g_mu;
std::vector<Push> g_pushes;
std::map<int, int> g_push_result;
std::map<int, std::deque<Bytes>> g_talk;
std::vector<std::pair<int, int>> g_closes;

int fake_push(int handle, const kova_p2p_rtc_frame_t *f) {
    Push p{handle, f->type, f->length, 0, 0, Bytes(f->data, f->data + std::min<uint32_t>(f->length, 8))};
    if (f->type != 0 && f->length >= 7) {
        p.channel = f->data[5];
        p.mark = f->data[6];
    }
    std::lock_guard<std::mutex> l(g_mu);
    g_pushes.push_back(p);
    auto it = g_push_result.find(handle);
    return it == g_push_result.end() ? 0 : it->second;
}

int fake_recv(int handle, kova_p2p_rtc_frame_t *f) {
    std::lock_guard<std::mutex> l(g_mu);
    auto &q = g_talk[handle];
    if (q.empty()) return 0;
    const Bytes b = q.front();
    q.pop_front();
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(b.size()), f->size);
    std::memcpy(f->data, b.data(), n);
    f->length = n;
    return static_cast<int>(n);
}

int fake_close(int handle, int reason) {
    std::lock_guard<std::mutex> l(g_mu);
    g_closes.emplace_back(handle, reason);
    return 0;
}

// The sessions' key-frame requests, by handle.
std::vector<int> g_key_asks;

int fake_request_key_frame(int handle) {
    std::lock_guard<std::mutex> l(g_mu);
    g_key_asks.push_back(handle);
    return 0;
}

int key_asks_of(int handle) {
    std::lock_guard<std::mutex> l(g_mu);
    int n = 0;
    for (int h : g_key_asks) n += h == handle;
    return n;
}

const WebRtcTransportOps kFake = {fake_push, fake_recv, fake_close, fake_request_key_frame};

std::vector<Push> pushes_of(int handle) {
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<Push> v;
    for (const Push &p : g_pushes)
        if (p.handle == handle) v.push_back(p);
    return v;
}
std::vector<Push> video_of(int handle) {
    std::vector<Push> v;
    for (const Push &p : pushes_of(handle))
        if (p.type != 0) v.push_back(p);
    return v;
}
std::vector<Push> audio_of(int handle) {
    std::vector<Push> v;
    for (const Push &p : pushes_of(handle))
        if (p.type == 0) v.push_back(p);
    return v;
}
int closes_of(int handle, int reason) {
    std::lock_guard<std::mutex> l(g_mu);
    int n = 0;
    for (auto &c : g_closes) n += c.first == handle && c.second == reason;
    return n;
}

// ---- The application's side -------------------------------------------------

struct Raised {
    int event;
    std::vector<uint32_t> args;
};
std::vector<Raised> g_events;
std::atomic<int> g_speaker_answer{0};
std::vector<Bytes> g_heard;

int on_event(TransferEvent ev, void *args) {
    const uint32_t *w = static_cast<uint32_t *>(args);
    const int n = ev == TRANS_LIVE_VIDEO_STOP || ev == TRANS_LIVE_VIDEO_START ? 2 : 1;
    std::lock_guard<std::mutex> l(g_mu);
    g_events.push_back({ev, std::vector<uint32_t>(w, w + n)});
    return ev == TRANS_SPEAKER_START ? g_speaker_answer.load() : 0;
}

void on_audio(const P2pTalkFrame *f, int) {
    EXPECT_EQ(f->codec, static_cast<uint32_t>(MEDIA_AUDIO_CODEC_G711U));
    EXPECT_EQ(f->sample_rate, 8000u);
    std::lock_guard<std::mutex> l(g_mu);
    g_heard.emplace_back(f->data, f->data + f->length);
}

int count_events(int ev, std::vector<uint32_t> args) {
    std::lock_guard<std::mutex> l(g_mu);
    int n = 0;
    for (const Raised &r : g_events) n += r.event == ev && r.args == args;
    return n;
}

StreamMediaInfo media(uint32_t audio_codec, uint32_t rate) {
    StreamMediaInfo m{};
    m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[MEDIA_CHANNEL_AUDIO] = 1;
    m.video_codec[0] = m.video_codec[1] = MEDIA_VIDEO_CODEC_H264;
    m.video_bitrate[0] = m.video_bitrate[1] = 1024;
    m.video_fps[0] = m.video_fps[1] = 25;
    m.audio_codec[MEDIA_CHANNEL_AUDIO] = audio_codec;
    m.audio_sample[MEDIA_CHANNEL_AUDIO] = rate;
    m.audio_databits[MEDIA_CHANNEL_AUDIO] = 16;
    return m;
}

// A video frame: start code, NAL header, then the ring channel and a mark
// the test recognises.
Bytes video(uint8_t nal_header, uint8_t channel, uint8_t mark, size_t size = 64) {
    Bytes b{0, 0, 0, 1, nal_header, channel, mark};
    b.resize(size, 0x11);
    return b;
}

uint64_t g_pts = 1000000;
void append(uint32_t ring_channel, const Bytes &data, uint32_t type) {
    g_pts += 40000;
    ASSERT_EQ(kova_ipc_ring_buffer_append_data(ring_channel, data.data(), static_cast<uint32_t>(data.size()), type,
                                               g_pts),
              0);
}
void append_key(uint8_t channel, uint8_t mark) { append(channel, video(0x67, channel, mark), MEDIA_FRAME_TYPE_I); }
void append_audio(size_t len, uint8_t level = 0x10) { append(MEDIA_CHANNEL_AUDIO, Bytes(len, level), MEDIA_FRAME_TYPE_AUDIO); }

// ---- Fixture ----------------------------------------------------------------

class WebrtcAdapter : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ipc_test::start_capture();
        root_ = new kova_test::TempBoardRoot();
        emu_ = new Emulator("kova-webrtc-uuid-0052", "authkeywebrtc052", "webrtc52");
        g_emu = emu_;
        ASSERT_TRUE(emu_->start()) << slurp(emu_->dir() + "/serve.log");
        g_ca_pem = slurp(emu_->act().ca);
        root_->write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        static HwlWfOps ops{};
        ops.wk_mode_get = h_mode;
        ops.get_station_status = h_station;
        wf_set_hwl_ops(&ops);
        kova_tls_set_ca_cache(load_emu_ca, replace_emu_ca);
        cJSON *ports = cJSON_Parse(slurp(emu_->state() + "/ports.json").c_str());
        const std::string api = json_str(ports, "url");
        cJSON_Delete(ports);
        bind_activated_gateway(emu_->act());
        gw_cntl *gw = get_gw_cntl();
        set_text(gw->gw_ai.hs_url, api);
        ASSERT_EQ(wd_gw_actv_if_write(&gw->gw_ai), 0);
        dev_ = emu_->act().dev_id;
        mqc_set_camera_hooks(iot_permit_mqtt_connect_cb, iot_register_extra_mqt_cb);
        ASSERT_EQ(mqc_app_init(nullptr), 0);
        ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000)) << ipc_test::log_text();
        for (uint32_t ch : {0u, 1u}) ASSERT_EQ(kova_ipc_ring_buffer_init(ch, 1024, 25, 4, nullptr), 0);
        ASSERT_EQ(kova_ipc_ring_buffer_init(MEDIA_CHANNEL_AUDIO, 64, 25, 4, nullptr), 0);
        webrtc_test_set_transport(&kFake);
        const StreamMediaInfo m = media(MEDIA_AUDIO_CODEC_G711U, 8000);
        ASSERT_EQ(kova_ipc_webrtc_audio_init(on_audio, on_event, &m), 0);
    }
    static void TearDownTestSuite() {
        kova_ipc_webrtc_stop();
        EXPECT_TRUE(webrtc_test_wait_idle(10000));
        webrtc_test_set_transport(nullptr);
        mqc_test_release();
        kova_tls_set_ca_cache(nullptr, nullptr);
        if (emu_) emu_->stop();
        delete emu_;
        g_emu = nullptr;
        delete root_;
    }
    void TearDown() override {
        kova_ipc_webrtc_stop();
        EXPECT_TRUE(webrtc_test_wait_idle(10000));
        kova_ipc_webrtc_private_mode(0);
        g_speaker_answer = 0;
        const StreamMediaInfo m = media(MEDIA_AUDIO_CODEC_G711U, 8000);
        kova_ipc_webrtc_audio_init(on_audio, on_event, &m);
    }
    static bool pushed(int handle, size_t video_n, int ms = 20000) {
        return wait_until([&] { return video_of(handle).size() >= video_n; }, ms);
    }

    static inline kova_test::TempBoardRoot *root_ = nullptr;
    static inline Emulator *emu_ = nullptr;
    static inline std::string dev_;
};

// First in the suite: channel 1 holds no frame yet, so the session's first
// read finds nothing before the frames below.
TEST_F(WebrtcAdapter, VideoWaitsForAnSpsAndAudioForTheVideoThenGoesOutTyped) {
    ASSERT_EQ(kova_ipc_webrtc_create_session(201, "sess-201"), 0);
    append_audio(320);
    append(1, video(0x65, 1, 1), MEDIA_FRAME_TYPE_I);  // an IDR without its SPS
    append(1, video(0x41, 1, 2), MEDIA_FRAME_TYPE_P);
    ASSERT_TRUE(wait_until([] { return ipc_test::logged("get second video, channel(0)"); }));
    append_key(1, 3);
    ASSERT_TRUE(pushed(201, 1));
    append(1, video(0x41, 1, 4), MEDIA_FRAME_TYPE_P);
    append(1, video(0x65, 1, 5), MEDIA_FRAME_TYPE_P);
    append(1, video(0x68, 1, 6), MEDIA_FRAME_TYPE_P);
    append(1, Bytes{0, 0, 1}, MEDIA_FRAME_TYPE_P);  // too short to hold a NAL header
    append(1, video(0x06, 1, 7), MEDIA_FRAME_TYPE_P);
    ASSERT_TRUE(pushed(201, 5));
    const std::vector<Push> v = video_of(201);
    const std::vector<std::pair<uint8_t, uint32_t>> want = {{3, 2}, {4, 1}, {5, 2}, {6, 2}, {7, 1}};
    ASSERT_EQ(v.size(), want.size());
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].mark, want[i].first) << i;
        EXPECT_EQ(v[i].type, want[i].second) << i;
        EXPECT_EQ(v[i].channel, 1) << "resolution 1 reads ring channel 1";
    }
    EXPECT_TRUE(ipc_test::logged("data len too short 3"));
    // Audio only once the SPS went out.
    for (int i = 0; i < 3; ++i) append_audio(320);
    ASSERT_TRUE(wait_until([] { return audio_of(201).size() >= 3; }));
    const std::vector<Push> all = pushes_of(201);
    EXPECT_NE(all.front().type, 0u) << "the first push is the SPS frame";
    for (const Push &a : audio_of(201)) EXPECT_EQ(a.length, 320u);
    // The first session took the talk-back.
    EXPECT_EQ(count_events(TRANS_SPEAKER_START, {2}), 1);
}

TEST_F(WebrtcAdapter, AFifthSessionIsRefusedAndStopEndsEveryOne) {
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_events.clear();
    }
    const size_t refused = count_of(ipc_test::log_text(), "start failed");
    for (int h = 301; h <= 304; ++h) ASSERT_EQ(kova_ipc_webrtc_create_session(h, ("s" + std::to_string(h)).c_str()), 0);
    EXPECT_EQ(kova_ipc_webrtc_create_session(305, "s305"), -1);
    int n = -1;
    EXPECT_EQ(kova_ipc_webrtc_alive_cnt(&n), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(kova_ipc_webrtc_alive_cnt(nullptr), -2);
    // One talk-back: the others were refused it.
    ASSERT_TRUE(wait_until([&] { return count_of(ipc_test::log_text(), "start failed") == refused + 3; }));
    EXPECT_EQ(count_events(TRANS_SPEAKER_START, {2}), 1);
    kova_ipc_webrtc_stop();
    ASSERT_TRUE(webrtc_test_wait_idle(10000));
    for (int h = 301; h <= 304; ++h) EXPECT_EQ(closes_of(h, 200), 1) << h;
    EXPECT_EQ(closes_of(305, 200), 0);
    EXPECT_EQ(count_events(TRANS_LIVE_VIDEO_STOP, {10, 2}), 4);
    EXPECT_EQ(count_events(TRANS_SPEAKER_STOP, {2}), 1);
    // The entries are free again.
    for (int h = 306; h <= 309; ++h) EXPECT_EQ(kova_ipc_webrtc_create_session(h, "again"), 0);
}

TEST_F(WebrtcAdapter, PrivateModeRefusesNewSessionsAndStopsRunningOnes) {
    ASSERT_EQ(kova_ipc_webrtc_create_session(401, "p1"), 0);
    ASSERT_EQ(kova_ipc_webrtc_create_session(402, "p2"), 0);
    kova_ipc_webrtc_private_mode(1);
    ASSERT_TRUE(webrtc_test_wait_idle(10000));
    EXPECT_EQ(closes_of(401, 200), 1);
    EXPECT_EQ(closes_of(402, 200), 1);
    EXPECT_EQ(kova_ipc_webrtc_create_session(403, "p3"), -1);
    EXPECT_TRUE(ipc_test::logged("end___,id: 403, in private mode!"));
    kova_ipc_webrtc_private_mode(0);
    EXPECT_EQ(kova_ipc_webrtc_create_session(404, "p4"), 0);
    // A stop right after creation is not lost to the starting thread.
    kova_ipc_webrtc_stop();
    EXPECT_TRUE(webrtc_test_wait_idle(10000));
    EXPECT_EQ(closes_of(404, 200), 1);
}

TEST_F(WebrtcAdapter, AFailingPushEndsTheSession) {
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_push_result[501] = -13;
    }
    ASSERT_EQ(kova_ipc_webrtc_create_session(501, "f1"), 0);
    append_key(1, 50);
    ASSERT_TRUE(wait_until([] { return closes_of(501, 200) == 1; }));
    EXPECT_TRUE(webrtc_test_wait_idle(10000));
    EXPECT_TRUE(ipc_test::logged("send video frame failed, ret = -13"));
}

TEST_F(WebrtcAdapter, SixteenKilohertzPcmGoesOutAsAQuarterOfTheBytesAndLongMuLawIsRefused) {
    StreamMediaInfo m = media(MEDIA_AUDIO_CODEC_PCM, 16000);
    ASSERT_EQ(kova_ipc_webrtc_audio_init(on_audio, on_event, &m), 0);
    // The session's sound starts at the newest frame: one of this format.
    append_audio(1280);
    ASSERT_EQ(kova_ipc_webrtc_create_session(601, "a16"), 0);
    append_key(1, 60);
    ASSERT_TRUE(pushed(601, 1));
    // Frames go in until three came out (bounded): a loaded machine may
    // start the session's audio reader after the first ones.
    ASSERT_TRUE(wait_until([] {
        append_audio(1280);
        return audio_of(601).size() >= 3;
    }));
    for (const Push &a : audio_of(601)) EXPECT_EQ(a.length, 320u);
    kova_ipc_webrtc_stop();
    ASSERT_TRUE(webrtc_test_wait_idle(10000));

    m = media(MEDIA_AUDIO_CODEC_G711U, 8000);
    ASSERT_EQ(kova_ipc_webrtc_audio_init(on_audio, on_event, &m), 0);
    ASSERT_EQ(kova_ipc_webrtc_create_session(602, "a8"), 0);
    append_key(1, 61);
    ASSERT_TRUE(pushed(602, 1));
    auto sent = [](uint32_t length) {
        size_t n = 0;
        for (const Push &a : audio_of(602)) n += a.length == length;
        return n;
    };
    // The session's sound starts at the newest frame when its reader first
    // looks: the long frame goes in once the sound has started, so that it
    // is read, not passed over.
    ASSERT_TRUE(wait_until([&] {
        append_audio(320);
        return sent(320) >= 1;
    }));
    append_audio(1700);
    append_audio(1600);
    ASSERT_TRUE(wait_until([&] { return sent(1600) == 1; }));
    EXPECT_TRUE(wait_until([] { return ipc_test::logged("audio frame of 1700 bytes does not fit"); }));
    // Frames of the first session still in the ring may come first (1280
    // bytes); the long frame never leaves.
    EXPECT_EQ(sent(1700), 0u);
    EXPECT_EQ(audio_of(602).size(), sent(1600) + sent(1280) + sent(320));
}

TEST_F(WebrtcAdapter, AnH265ChannelSendsNoVideo) {
    StreamMediaInfo m = media(MEDIA_AUDIO_CODEC_G711U, 8000);
    m.video_codec[1] = MEDIA_VIDEO_CODEC_H265;
    ASSERT_EQ(kova_ipc_webrtc_audio_init(on_audio, on_event, &m), 0);
    ASSERT_EQ(kova_ipc_webrtc_create_session(651, "h265"), 0);
    append_key(1, 65);
    ASSERT_TRUE(wait_until([] { return ipc_test::logged("video channel 1 has codec 4, not H.264"); }));
    append_key(1, 66);
    append_audio(320);
    // Bounded look: nothing may come out while the session runs.
    EXPECT_FALSE(wait_until([] { return !pushes_of(651).empty(); }, 500));
    EXPECT_EQ(ipc_test::log_text().find("video channel 1 has codec 4") ,
              ipc_test::log_text().rfind("video channel 1 has codec 4"))
        << "logged once";
}

// A viewer's microphone as the transport hands it over: a 160-byte packet
// of one byte value every 20 ms while it talks.
class Talker {
public:
    Talker(int handle, uint8_t value) : handle_(handle), value_(value), thread_([this] { run(); }) {}
    ~Talker() {
        stop_ = true;
        thread_.join();
    }
    void talk(bool on) { on_ = on; }

private:
    void run() {
        while (!stop_) {
            if (on_) {
                std::lock_guard<std::mutex> l(g_mu);
                g_talk[handle_].push_back(Bytes(160, value_));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const int handle_;
    const uint8_t value_;
    std::atomic<bool> on_{true}, stop_{false};
    std::thread thread_;
};

size_t heard_of(uint8_t value) {
    std::lock_guard<std::mutex> l(g_mu);
    size_t n = 0;
    for (const Bytes &b : g_heard) n += !b.empty() && b[0] == value;
    return n;
}

size_t talk_waiting(int handle) {
    std::lock_guard<std::mutex> l(g_mu);
    return g_talk[handle].size();
}

TEST_F(WebrtcAdapter, TalkBackReachesTheApplicationOnlyFromTheHolder) {
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_heard.clear();
        for (int i = 0; i < 8; ++i) g_talk[701].push_back(Bytes(80, static_cast<uint8_t>(0x20 + i)));
        g_talk[701].push_back(Bytes(160, 0x30));
    }
    ASSERT_EQ(kova_ipc_webrtc_create_session(701, "t1"), 0);
    // The first session thread to run takes the talk-back: the second
    // session comes once the first is heard, which goes on talking.
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> l(g_mu);
        return g_heard.size() >= 9;
    }));
    Talker first(701, 0x31);
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_talk[702].push_back(Bytes(160, 0x99));
    }
    ASSERT_EQ(kova_ipc_webrtc_create_session(702, "t2"), 0);
    // The second viewer's talk is taken off the transport and dropped while
    // the holder talks.
    ASSERT_TRUE(wait_until([] { return talk_waiting(702) == 0; }));
    const size_t before = heard_of(0x31);
    ASSERT_TRUE(wait_until([&] { return heard_of(0x31) > before; }));
    kova_ipc_webrtc_stop();
    ASSERT_TRUE(webrtc_test_wait_idle(10000));
    EXPECT_EQ(heard_of(0x99), 0u) << "only the session holding the talk-back is heard";
    EXPECT_TRUE(ipc_test::logged("talk of channel 1 dropped: channel 0 talks"));
    std::lock_guard<std::mutex> l(g_mu);
    ASSERT_GE(g_heard.size(), 9u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g_heard[i], Bytes(80, static_cast<uint8_t>(0x20 + i)));
    EXPECT_EQ(g_heard[8], Bytes(160, 0x30));
}

// A viewer who comes back gets the sound of now: the session slot's ring
// reader starts at the newest frame, not where the slot's last session
// stopped reading.
TEST_F(WebrtcAdapter, ARejoinOnTheSameSlotStartsItsSoundAtThePresent) {
    ASSERT_EQ(kova_ipc_webrtc_create_session(1201, "first-join"), 0);
    append_key(1, 120);
    ASSERT_TRUE(pushed(1201, 1));
    ASSERT_TRUE(wait_until([] {
        append_audio(320, 0x41);
        return !audio_of(1201).empty();
    }));
    kova_ipc_webrtc_stop();
    ASSERT_TRUE(webrtc_test_wait_idle(10000));
    // A second and a half of sound while nobody watches.
    for (int i = 0; i < 38; ++i) append_audio(320, 0x42);
    ASSERT_EQ(kova_ipc_webrtc_create_session(1202, "rejoin"), 0);
    append_key(1, 121);
    ASSERT_TRUE(pushed(1202, 1));
    ASSERT_TRUE(wait_until([] {
        append_audio(320, 0x43);
        return !audio_of(1202).empty() && audio_of(1202).back().head[0] == 0x43;
    }));
    size_t old = 0;
    for (const Push &p : audio_of(1202)) old += p.head[0] != 0x43;
    EXPECT_LE(old, 1u) << "the rejoin starts at the newest frame, not " << old << " frames back";
}

TEST_F(WebrtcAdapter, ATalkBackRefusedByTheApplicationIsNotHeld) {
    g_speaker_answer = -1;
    ASSERT_EQ(kova_ipc_webrtc_create_session(751, "r1"), 0);
    ASSERT_TRUE(wait_until([] { return ipc_test::logged("speak set failed! -1"); }));
    uint32_t active = 9, channel = 9;
    webrtc_test_speaker(&active, &channel);
    EXPECT_EQ(active, 0u);
    WebRtcTestFlags f{};
    webrtc_test_session_flags(0, &f);
    EXPECT_EQ(f.speaker, 0);
    // The viewer talks: the application is asked again a second later, not
    // for every packet, and nothing is heard while it refuses; once it
    // accepts, the talk is heard.
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_heard.clear();
    }
    const size_t refused = count_of(ipc_test::log_text(), "speak set failed! -1");
    Talker t(751, 0x75);
    ASSERT_TRUE(wait_until([&] { return count_of(ipc_test::log_text(), "speak set failed! -1") > refused; }));
    const size_t asked = count_of(ipc_test::log_text(), "speak set failed! -1");
    EXPECT_FALSE(wait_until([&] { return count_of(ipc_test::log_text(), "speak set failed! -1") > asked; }, 500));
    EXPECT_EQ(heard_of(0x75), 0u);
    g_speaker_answer = 0;
    ASSERT_TRUE(wait_until([] { return heard_of(0x75) >= 5; }, 10000));
    webrtc_test_speaker(&active, &channel);
    EXPECT_EQ(active, 1u);
}

// ---- Control messages through the cloud -------------------------------------

class AnswerWatch {
public:
    AnswerWatch(const std::string &moto_id, const std::string &dev) {
        out_ = g_emu->dir() + "/moto_" + moto_id + ".out";
        const std::string ready = out_ + ".ready";
        child_ = std::make_unique<Child>(std::vector<std::string>{kPy, "-B", kEmu, "--state", g_emu->state(), "watch",
                                                                  dev, "--timeout", "200", "--ready-file", ready,
                                                                  "--topic", "/av/moto/" + moto_id + "/d/" + dev},
                                         out_);
        ok_ = wait_until([&] { return ::access(ready.c_str(), F_OK) == 0; }, 60000);
    }
    bool ok() const { return ok_; }
    // The resCode of the answer with this tid; nullopt-like INT32_MIN when
    // none came within ms.
    int res_code(const std::string &tid, int ms = 20000) const {
        int code = INT32_MIN;
        wait_until([&] {
            std::istringstream in(slurp(out_));
            for (std::string line; std::getline(in, line);) {
                cJSON *js = cJSON_Parse(line.c_str());
                cJSON *m = cJSON_GetObjectItem(js, "message");
                cJSON *data = cJSON_GetObjectItem(m, "data");
                cJSON *h = cJSON_GetObjectItem(data, "header");
                if (cJSON_GetNumberValue(cJSON_GetObjectItem(m, "protocol")) == WEBRTC_ANSWER_PROTOCOL &&
                    json_str(h, "tid") == tid) {
                    EXPECT_EQ(json_str(h, "from"), "station-side");
                    EXPECT_EQ(json_str(h, "to"), "browser-7");
                    code = static_cast<int>(cJSON_GetNumberValue(
                        cJSON_GetObjectItem(cJSON_GetObjectItem(data, "msg"), "resCode")));
                }
                cJSON_Delete(js);
            }
            return code != INT32_MIN;
        }, ms);
        return code;
    }
    std::string text() const { return slurp(out_); }

private:
    std::string out_;
    bool ok_ = false;
    std::unique_ptr<Child> child_;
};

std::string control(const std::string &type, const std::string &sid, int value, const std::string &tid,
                    const std::string &mode = "webrtc") {
    cJSON *root = cJSON_CreateObject();
    cJSON *h = cJSON_AddObjectToObject(root, "header");
    cJSON_AddStringToObject(h, "type", type.c_str());
    cJSON_AddStringToObject(h, "from", "browser-7");
    cJSON_AddStringToObject(h, "to", "station-side");
    cJSON_AddStringToObject(h, "sessionId", sid.c_str());
    cJSON_AddStringToObject(h, "moto_id", "moto52");
    cJSON_AddStringToObject(h, "tid", tid.c_str());
    cJSON_AddStringToObject(h, "sub_dev_id", "");
    cJSON *m = cJSON_AddObjectToObject(root, "msg");
    cJSON_AddNumberToObject(m, "cmdValue", value);
    cJSON_AddStringToObject(m, "mode", mode.c_str());
    char *t = cJSON_PrintUnformatted(root);
    std::string s = t;
    cJSON_free(t);
    cJSON_Delete(root);
    return s;
}

std::string shell_quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

TEST_F(WebrtcAdapter, ControlMessagesFromTheCloudAreAnsweredOnTheModuleTopic) {
    AnswerWatch watch("moto52", dev_);
    ASSERT_TRUE(watch.ok());
    ASSERT_EQ(kova_ipc_webrtc_create_session(801, "ctl-a"), 0);  // entry 0, takes the talk-back
    ASSERT_TRUE(wait_until([] {
        uint32_t active = 0, channel = 9;
        webrtc_test_speaker(&active, &channel);
        return active == 1 && channel == 0;
    }));
    ASSERT_EQ(kova_ipc_webrtc_create_session(802, "ctl-b"), 0);  // entry 1
    append_key(1, 80);
    ASSERT_TRUE(pushed(801, 1));
    const int starts = count_events(TRANS_SPEAKER_START, {2});
    const int stops = count_events(TRANS_SPEAKER_STOP, {2});

    struct Row {
        const char *what, *type, *sid;
        int value, res;
    };
    const Row rows[] = {
        {"mic is stored", "mic", "ctl-a", 1, 0},
        {"video is stored", "video", "ctl-a", 0, 0},
        {"speaker while another session holds it", "speaker", "ctl-b", 1, -1},
        {"speaker off by a session that does not hold it", "speaker", "ctl-b", 0, -1},
        {"speaker off by the holder", "speaker", "ctl-a", 0, 0},
        {"speaker now free", "speaker", "ctl-b", 1, 0},
        {"unknown session", "mic", "nobody", 1, -1},
        {"unknown type", "zoom", "ctl-a", 3, 0},
        {"resolution 0: the main channel", "resolution", "ctl-a", 0, 0},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string tid = "tid-" + std::to_string(++n);
        g_emu->emu("send " + dev_ + " 312 " + shell_quoted(control(r.type, r.sid, r.value, tid)));
        EXPECT_EQ(watch.res_code(tid), r.res) << watch.text();
    }
    WebRtcTestFlags f{};
    webrtc_test_session_flags(0, &f);
    EXPECT_EQ(f.mic, 1);
    EXPECT_EQ(f.video, 0);
    EXPECT_EQ(f.resolution, 0);
    uint32_t active = 0, channel = 9;
    webrtc_test_speaker(&active, &channel);
    EXPECT_EQ(active, 1u);
    EXPECT_EQ(channel, 1u);
    EXPECT_EQ(count_events(TRANS_SPEAKER_START, {2}), starts + 1);
    EXPECT_EQ(count_events(TRANS_SPEAKER_STOP, {2}), stops + 1);

    // Session a now reads ring channel 0 and starts there at a key frame: a
    // plain frame appended first is never its first frame from channel 0.
    append(0, video(0x41, 0, 81), MEDIA_FRAME_TYPE_P);
    append_key(0, 82);
    append(0, video(0x41, 0, 83), MEDIA_FRAME_TYPE_P);
    ASSERT_TRUE(wait_until([] {
        for (const Push &p : video_of(801))
            if (p.channel == 0 && p.mark == 83) return true;
        return false;
    }));
    std::vector<Push> main;
    for (const Push &p : video_of(801))
        if (p.channel == 0) main.push_back(p);
    ASSERT_GE(main.size(), 2u);
    EXPECT_EQ(main[0].mark, 82);
    EXPECT_EQ(main[0].type, 2u);
    EXPECT_EQ(main[1].mark, 83);

    // Messages for another module, or missing a member, get no answer.
    g_emu->emu("send " + dev_ + " 312 " + shell_quoted(control("mic", "ctl-a", 1, "tid-wg", "wg")));
    std::string broken = control("mic", "ctl-a", 1, "tid-broken");
    broken.replace(broken.find("\"tid\""), 5, "\"tix\"");
    g_emu->emu("send " + dev_ + " 312 " + shell_quoted(broken));
    g_emu->emu("send " + dev_ + " 312 " + shell_quoted(control("mic", "ctl-b", 1, "tid-last")));
    EXPECT_EQ(watch.res_code("tid-last"), 0);
    EXPECT_EQ(watch.res_code("tid-wg", 0), INT32_MIN);
    EXPECT_EQ(watch.text().find("tid-broken"), std::string::npos);
}

// The talk-back follows the viewer who talks: a viewer gone without a
// hang-up (its session runs on until the transport ends it) holds the
// speaker only until it has been silent a while; a viewer who talks while
// another holds it and talks is not heard; one who switched the talk-back
// off does not take it back by talking; the speaker stays on throughout.
TEST_F(WebrtcAdapter, TalkBackPassesToTheViewerWhoTalks) {
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_heard.clear();
        g_events.clear();
    }
    ASSERT_EQ(kova_ipc_webrtc_create_session(1101, "talk-a"), 0);
    ASSERT_TRUE(wait_until([] {
        uint32_t active = 0, channel = 9;
        webrtc_test_speaker(&active, &channel);
        return active == 1 && channel == 0;
    }));
    auto a = std::make_unique<Talker>(1101, 0xA1);
    ASSERT_TRUE(wait_until([] { return heard_of(0xA1) >= 5; }));
    // The first viewer is gone without a hang-up; a second joins and talks.
    a->talk(false);
    ASSERT_EQ(kova_ipc_webrtc_create_session(1102, "talk-b"), 0);
    Talker b(1102, 0xB1);
    ASSERT_TRUE(wait_until([] { return heard_of(0xB1) >= 5; }, 10000)) << ipc_test::log_text();
    uint32_t active = 0, channel = 9;
    webrtc_test_speaker(&active, &channel);
    EXPECT_EQ(active, 1u);
    EXPECT_EQ(channel, 1u);
    WebRtcTestFlags f{};
    webrtc_test_session_flags(0, &f);
    EXPECT_EQ(f.running, 1) << "the silent session runs on";
    EXPECT_EQ(f.speaker, 0);

    // The first comes back talking while the second talks: not heard.
    a->talk(true);
    const size_t a_before = heard_of(0xA1);
    EXPECT_FALSE(wait_until([&] { return heard_of(0xA1) > a_before; }, 500));
    // The second falls silent: the first is heard again.
    b.talk(false);
    ASSERT_TRUE(wait_until([&] { return heard_of(0xA1) >= a_before + 5; }, 10000));
    webrtc_test_speaker(&active, &channel);
    EXPECT_EQ(channel, 0u);

    // The first switches its talk-back off: the speaker is free and its
    // talk does not take it back; the second's talk does.
    g_emu->emu("send " + dev_ + " 312 " + shell_quoted(control("speaker", "talk-a", 0, "tid-off")));
    ASSERT_TRUE(wait_until([] {
        uint32_t act = 9, ch = 9;
        webrtc_test_speaker(&act, &ch);
        return act == 0;
    }));
    const size_t a_off = heard_of(0xA1);
    EXPECT_FALSE(wait_until([&] { return heard_of(0xA1) > a_off + 1; }, 500));
    webrtc_test_speaker(&active, &channel);
    EXPECT_EQ(active, 0u);
    b.talk(true);
    const size_t b_before = heard_of(0xB1);
    ASSERT_TRUE(wait_until([&] { return heard_of(0xB1) >= b_before + 5; }, 10000));
    EXPECT_LE(heard_of(0xA1), a_off + 1);
    a.reset();
    kova_ipc_webrtc_stop();
    ASSERT_TRUE(webrtc_test_wait_idle(10000));
    EXPECT_EQ(count_events(TRANS_SPEAKER_START, {2}), 2) << "at the first session's start, and for the second";
    EXPECT_EQ(count_events(TRANS_SPEAKER_STOP, {2}), 2) << "switched off by the first, and at the end";
}

// ---- Authentication of the transport's WebRTC sessions ----------------------

std::atomic<int> g_key_requests{0};

// A viewer's PLI or FIR on one of the adapter's sessions reaches the
// application's key-frame request; one on a handle it does not hold, or
// with no request installed, reaches nothing.
TEST_F(WebrtcAdapter, AViewersKeyFrameRequestReachesTheApplication) {
    g_key_requests = 0;
    kova_ipc_webrtc_set_key_frame_request([] { g_key_requests++; });
    ASSERT_EQ(kova_ipc_webrtc_create_session(951, "key"), 0);
    webrtc_test_peer_key_frame(951);
    EXPECT_EQ(g_key_requests.load(), 1);
    webrtc_test_peer_key_frame(952);
    EXPECT_EQ(g_key_requests.load(), 1);
    kova_ipc_webrtc_set_key_frame_request(nullptr);
    webrtc_test_peer_key_frame(951);
    EXPECT_EQ(g_key_requests.load(), 1);
}

// A viewer's video that starts asks the transport for a key frame once (the
// transport keeps it to once a second with the peer's requests), and again
// when it starts over on the other channel after a "resolution" message.
TEST_F(WebrtcAdapter, AViewersStartAsksForAKeyFrame) {
    append_key(1, 90);
    ASSERT_EQ(kova_ipc_webrtc_create_session(961, "join"), 0);
    ASSERT_TRUE(pushed(961, 1));
    EXPECT_EQ(key_asks_of(961), 1);
    append(1, video(0x41, 1, 91), MEDIA_FRAME_TYPE_P);
    append(1, video(0x41, 1, 92), MEDIA_FRAME_TYPE_P);
    ASSERT_TRUE(pushed(961, 3));
    EXPECT_EQ(key_asks_of(961), 1);
    g_emu->emu("send " + dev_ + " 312 " + shell_quoted(control("resolution", "join", 0, "tid-join")));
    ASSERT_TRUE(wait_until([] {
        WebRtcTestFlags f{};
        webrtc_test_session_flags(0, &f);
        return f.resolution == 0;
    }));
    append_key(0, 93);
    ASSERT_TRUE(wait_until([] {
        for (const Push &p : video_of(961))
            if (p.channel == 0 && p.mark == 93) return true;
        return false;
    }));
    EXPECT_EQ(key_asks_of(961), 2);
}

// The cloud's time sets the device clock to local time in whole seconds,
// at whatever phase of the second the station's UTC (the SDK clock) is in;
// in every zone, a quarter-hour one too, the offset the transport's sender
// reports take UTC by is the device clock's to the millisecond, so their
// UTC is the station's.
TEST_F(WebrtcAdapter, SenderReportsTakeTheDeviceClocksOffsetToUtcExactly) {
    struct Restore {
        ~Restore() {
            uni_time_set_device_ms(uint64_t{uni_time_get_posix()} * 1000);
            __get_time_zone("+00:00");
        }
    } restore;
    ASSERT_EQ(uni_time_set_posix(static_cast<uint32_t>(::time(nullptr)), 1), OPRT_OK);
    const struct {
        const char *zone;
        int64_t zone_s;
    } rows[] = {{"+08:00", 8 * 3600}, {"-05:00", -5 * 3600}, {"+05:45", 5 * 3600 + 45 * 60}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.zone);
        ASSERT_EQ(__get_time_zone(r.zone), OPRT_OK);
        // Well inside a second of UTC, as the cloud's answers come.
        ASSERT_TRUE(wait_until([] {
            const uint64_t phase = uni_time_get_posix_ms() % 1000;
            return phase >= 300 && phase <= 700;
        }, 3000));
        ASSERT_EQ(uni_time_set_device_ms((uni_time_get_posix() + r.zone_s) * 1000), OPRT_OK);
        const int64_t before = static_cast<int64_t>(uni_time_get_posix_ms());
        const int64_t utc = static_cast<int64_t>(board_wall_ms()) - webrtc_test_utc_offset_ms();
        const int64_t after = static_cast<int64_t>(uni_time_get_posix_ms());
        EXPECT_GE(utc + 1, before) << "the reports' UTC " << utc << " ms, the station's " << before << " ms";
        EXPECT_LE(utc, after + 1) << "the reports' UTC " << utc << " ms, the station's " << after << " ms";
    }
}

TEST_F(WebrtcAdapter, AuthAcceptsTheHmacOfTheDeviceIdOnly) {
    char pw[P2P_PASSWD_LEN + 1] = {};
    ASSERT_EQ(kova_ipc_p2p_get_pw(pw), 0);
    const std::string key = std::string(pw) + ":" + emu_->act().local_key;
    const std::string want =
        run("printf %s '" + dev_ + "' | openssl dgst -sha256 -hmac '" + key + "' -binary | base64");
    const std::string good = want.substr(0, 44);
    ASSERT_EQ(good.size(), 44u);
    EXPECT_EQ(kova_p2p_rtc_auth(dev_.c_str(), static_cast<int>(dev_.size()), good.c_str(), 44), 0);
    const std::string other_id = dev_ + "x";
    const std::vector<std::pair<std::string, std::string>> bad = {
        {dev_, good.substr(0, 43)},
        {dev_, good + "="},
        {dev_, std::string(44, 'A')},
        {dev_, ""},
        {other_id, good},
    };
    for (const auto &b : bad)
        EXPECT_EQ(kova_p2p_rtc_auth(b.first.c_str(), static_cast<int>(b.first.size()), b.second.c_str(),
                                    static_cast<int>(b.second.size())),
                  -1)
            << b.second;
    EXPECT_EQ(kova_p2p_rtc_auth(nullptr, 0, good.c_str(), 44), -1);
    EXPECT_EQ(kova_p2p_rtc_auth(dev_.c_str(), static_cast<int>(dev_.size()), nullptr, 44), -1);
    // Neither the key nor a value is logged.
    const std::string log = ipc_test::log_text();
    EXPECT_EQ(log.find(key), std::string::npos);
    EXPECT_EQ(log.find(good), std::string::npos);
}

}  // namespace
