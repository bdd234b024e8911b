// The P2P session server. The module alone (start-up checks, code
// conversions, the cipher wrappers) and, end to end, phone sessions made by
// p2p_phone (its own process, the transport's caller) over the test relay
// server, with the signalling carried by the local cloud as protocol 302
// ("cloud_emu send" towards the station, "cloud_emu watch" back).
#include "aes_codec.h"
#include "cloud_emu_fixture.h"
#include "gw_cntl.h"
#include "kova_ipc_mqt_proc.h"
#include <kova/byte_order.h>
#include "kova_ipc_p2p.h"
#include "kova_ipc_p2p_common.h"
#include "kova_ipc_p2p_test_hooks.h"
#include "kova_ipc_p2p_wire.h"
#include "kova_p2p_rtc.h"
#include "kova_ipc_webrtc_test_hooks.h"
#include "kova_tls.h"
#include "lan_protocol.h"
#include "lan_test_ports.h"
#include "kv_storage.h"
#include "log_capture.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "p2p_phone_fixture.h"
#include "test_board.h"
#include "test_threads.h"
#include "wf_basic_intf.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cloud_emu_test;
using namespace p2p_phone_test;

const uint8_t kDbKey[16] = {5, 0, 5, 0, 5, 0, 5, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// ---- The application's side -------------------------------------------------

struct Raised {
    int event;
    std::vector<uint32_t> args;
};
std::mutex g_ev_mu;
std::vector<Raised> g_events;
std::atomic<uint32_t> g_capability{0};

int arg_words(int ev) {
    switch (ev) {
    case TRANS_LIVE_VIDEO_START:
    case TRANS_LIVE_VIDEO_STOP:
        return 2;
    case TRANS_LIVE_VIDEO_CLARITY_SET:
        return 1;
    case TRANS_ABILITY_QUERY:
        return 2;
    default:
        return 1;
    }
}

int on_event(TransferEvent ev, void *args) {
    uint32_t *w = static_cast<uint32_t *>(args);
    if (ev == TRANS_ABILITY_QUERY) w[1] = g_capability;
    std::lock_guard<std::mutex> l(g_ev_mu);
    g_events.push_back({ev, std::vector<uint32_t>(w, w + arg_words(ev))});
    return 0;
}
void on_audio(const P2pTalkFrame *, int) {}

std::vector<Raised> events() {
    std::lock_guard<std::mutex> l(g_ev_mu);
    return g_events;
}
void clear_events() {
    std::lock_guard<std::mutex> l(g_ev_mu);
    g_events.clear();
}

P2pTransferInitParam init_param(uint32_t users) {
    P2pTransferInitParam p{};
    p.on_recv_audio_cb = on_audio;
    p.on_event_cb = on_event;
    p.audio_codec = MEDIA_AUDIO_CODEC_G711U;
    p.audio_sample = 8000;
    p.audio_databits = 16;
    p.audio_channel = 0;
    p.max_client_num = users;
    StreamMediaInfo &m = p.media_info;
    m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[MEDIA_CHANNEL_AUDIO] = 1;
    m.video_codec[0] = m.video_codec[1] = MEDIA_VIDEO_CODEC_H264;
    m.video_bitrate[0] = 1024;
    m.video_fps[0] = m.video_fps[1] = 25;
    m.audio_codec[MEDIA_CHANNEL_AUDIO] = MEDIA_AUDIO_CODEC_G711U;
    m.audio_sample[MEDIA_CHANNEL_AUDIO] = 8000;
    m.audio_databits[MEDIA_CHANNEL_AUDIO] = 16;
    return p;
}

void kv_put(const char *key, const std::string &value) {
    ASSERT_EQ(kvs_write(key, reinterpret_cast<const uint8_t *>(value.c_str()), static_cast<uint32_t>(value.size() + 1)),
              0);
}

// ---- The module on its own: the stored configuration names type 2 ----------

class P2pModule : public testing::Test {
protected:
    void SetUp() override {
        ipc_test::start_capture();
        root_.write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        gw_cntl *gw = get_gw_cntl();
        if (!gw->mutex) {
            ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
        }
        gw->gw_wsm.stat = 2;
        std::strcpy(gw->gw_if.id, "dev50module");
        std::strcpy(gw->gw_ai.lckey, "0123456789abcdef");
        kv_put(P2P_PWD_KEY, "ad1a2b3c");
        kv_put(P2P_TYPE_KEY, "4");
        kv_put(P2P_AUTH_INFO_KEY, R"({"p2pId":"KOVA-1,lic","crcKey":"c","initStr":"i","p2pKey":"k","type":2})");
    }
    void TearDown() override { kova_ipc_tranfser_quit(); }
    kova_test::TempBoardRoot root_;
};

TEST_F(P2pModule, InitRefusesBadRecordsAndASecondStartWithoutSecondAudioLock) {
    EXPECT_EQ(kova_ipc_tranfser_init(nullptr), -2);
    EXPECT_TRUE(ipc_test::logged("Input Is Null"));
    P2pTransferInitParam p = init_param(31);
    p.on_event_cb = nullptr;
    EXPECT_EQ(kova_ipc_tranfser_init(&p), -2);
    p = init_param(31);
    p.on_recv_audio_cb = nullptr;
    EXPECT_EQ(kova_ipc_tranfser_init(&p), -2);
    EXPECT_TRUE(ipc_test::logged("Input Is Illegal"));
    EXPECT_EQ(kova_ipc_tranfser_quit(), -1);
    EXPECT_EQ(kova_ipc_p2p_stream_close(), -1);
    EXPECT_EQ(kova_ipc_tranfser_secret_mode(1), -1);

    p = init_param(31);
    ASSERT_EQ(kova_ipc_tranfser_init(&p), 0);
    EXPECT_EQ(p2p_test_slot_count(), 30u);
    EXPECT_TRUE(ipc_test::logged("user set client count too big ,set to default"));
    // Type 2 has no bit 2: no transport, start-up still succeeds.
    EXPECT_EQ(p2p_test_transport_started(), 0);
    EXPECT_FALSE(ipc_test::logged("p2p v3 init"));
    EXPECT_EQ(kova_ipc_tranfser_init(&p), -1);
    EXPECT_TRUE(ipc_test::logged("The Transfer Module Is Inited"));
    EXPECT_EQ(kova_ipc_webrtc_audio_lock_count(), 1);
    EXPECT_EQ(kova_ipc_p2p_stream_close(), 0);
    EXPECT_EQ(kova_ipc_tranfser_secret_mode(0), 0);
    EXPECT_EQ(kova_ipc_tranfser_quit(), 0);
    EXPECT_EQ(kova_ipc_tranfser_quit(), -1);
    // After quit it starts again.
    ASSERT_EQ(kova_ipc_tranfser_init(&p), 0);
    EXPECT_EQ(kova_ipc_webrtc_audio_lock_count(), 1);
}

TEST_F(P2pModule, MediaDescriptionBecomesThePhonesCodesAndDefaultQuality) {
    struct Row {
        const char *name;
        uint32_t v_codec0, a_codec, a_rate, a_bits, a_ch;
        bool ch1;
        uint32_t live_mode;
        uint32_t want_v0, want_a, want_rate, want_bits, want_ch, want_quality;
    } rows[] = {
        {"two streams, H.264, G.711", 2, 105, 8000, 16, 0, true, 0, 18, 133, 0, 1, 0, 2},
        {"channel 0 only", 2, 105, 8000, 16, 0, false, 0, 18, 133, 0, 1, 0, 4},
        {"two streams, live mode 1", 2, 105, 8000, 16, 0, true, 1, 18, 133, 0, 1, 0, 4},
        {"H.265, AAC 16 kHz 8 bits stereo", 4, 103, 16000, 8, 1, true, 0, 20, 131, 3, 0, 1, 2},
        {"codec 3, 48 kHz", 3, 109, 48000, 16, 1, true, 0, 19, 137, 8, 1, 1, 2},
        {"unknown codes", 99, 100, 7000, 12, 5, true, 0, 18, 129, 0, 1, 0, 2},
        {"unlikely codes", 50, 150, 44000, 16, 0, true, 0, 18, 129, 7, 1, 0, 2},
    };
    for (const Row &r : rows) {
        P2pTransferInitParam p = init_param(6);
        p.media_info.channel_enable[1] = r.ch1 ? 1 : 0;
        p.media_info.video_codec[0] = r.v_codec0;
        p.media_info.audio_codec[MEDIA_CHANNEL_AUDIO] = r.a_codec;
        p.media_info.audio_sample[MEDIA_CHANNEL_AUDIO] = r.a_rate;
        p.media_info.audio_databits[MEDIA_CHANNEL_AUDIO] = r.a_bits;
        p.media_info.audio_channel[MEDIA_CHANNEL_AUDIO] = r.a_ch;
        p.audio_codec = r.a_codec;
        p.audio_sample = r.a_rate;
        p.audio_databits = r.a_bits;
        p.audio_channel = r.a_ch;
        p.def_live_mode = r.live_mode;
        ASSERT_EQ(kova_ipc_tranfser_init(&p), 0) << r.name;
        uint32_t v[8], a, rate, bits, ch;
        p2p_test_av_info(v, &a, &rate, &bits, &ch);
        EXPECT_EQ(v[0], r.want_v0) << r.name;
        EXPECT_EQ(v[1], r.ch1 ? 18u : 0u) << r.name;
        EXPECT_EQ(v[2], 0u) << r.name;
        EXPECT_EQ(a, r.want_a) << r.name;
        EXPECT_EQ(rate, r.want_rate) << r.name;
        EXPECT_EQ(bits, r.want_bits) << r.name;
        EXPECT_EQ(ch, r.want_ch) << r.name;
        uint32_t sa, srate, sbits, sch;
        p2p_test_speaker_codes(&sa, &srate, &sbits, &sch);
        EXPECT_EQ(sa, r.want_a) << r.name;
        EXPECT_EQ(srate, r.want_rate) << r.name;
        EXPECT_EQ(p2p_test_default_quality(), r.want_quality) << r.name;
        for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(p2p_test_slot_quality(i), r.want_quality) << r.name;
        ASSERT_EQ(kova_ipc_tranfser_quit(), 0);
    }
}

// Two phones on the LAN: signalling that names a session is taken only from
// the LAN client that first spoke for it, so phone A's client can neither
// disconnect nor re-offer phone B's session; B's client still can.
TEST_F(P2pModule, LanSignallingIsBoundToTheClientThatCarriesTheSession) {
    P2pTransferInitParam p = init_param(2);
    ASSERT_EQ(kova_ipc_tranfser_init(&p), 0);
    auto text = [](const char *from, const char *sid, const char *type) {
        return std::string("{\"header\":{\"from\":\"") + from + "\",\"to\":\"dev50module\",\"sessionid\":\"" + sid +
               "\",\"type\":\"" + type + "\",\"path\":\"lan\"},\"msg\":{}}";
    };
    // The module runs without a transport here: what passes reaches the
    // transport's call and is refused there, which the log says.
    const std::string dropped = "signalling for a session of another client dropped";
    const std::string passed = "kova_p2p_rtc_set_signaling error";
    const int a = 20, b = 21;
    struct Row {
        const char *name;
        int fd;
        const char *from, *sid, *type;
        bool passes;
    } rows[] = {
        {"B offers from its client", b, "phone-b", "sid-b", "offer", true},
        {"A offers from its client", a, "phone-a", "sid-a", "offer", true},
        {"A disconnects B's session", a, "phone-b", "sid-b", "disconnect", false},
        {"A re-offers B's session", a, "phone-b", "sid-b", "offer", false},
        {"A speaks for B's id under A's name", a, "phone-a", "sid-b", "disconnect", true},
        {"B sends a candidate", b, "phone-b", "sid-b", "candidate", true},
        {"B disconnects its session", b, "phone-b", "sid-b", "disconnect", true},
        {"B disconnects A's session", b, "phone-a", "sid-a", "disconnect", false},
    };
    for (const Row &r : rows) {
        const size_t d0 = count_of(ipc_test::log_text(), dropped), p0 = count_of(ipc_test::log_text(), passed);
        p2p_test_lan_signaling(r.fd, text(r.from, r.sid, r.type).c_str());
        EXPECT_EQ(count_of(ipc_test::log_text(), dropped), d0 + (r.passes ? 0 : 1)) << r.name;
        EXPECT_EQ(count_of(ipc_test::log_text(), passed), p0 + (r.passes ? 1 : 0)) << r.name;
    }
}

// A phone app on the station's LAN agent: camera signalling as type-32
// frames under the LAN key (the local key of an activated station).
class LanPhone {
public:
    LanPhone() : fd_(lan_test_connect()) {}
    ~LanPhone() { shut(); }
    void shut() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }
    bool say(const std::string &text) {
        uint8_t *enc = nullptr;
        uint32_t n = 0;
        if (aes128_ecb_encode(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()), &enc,
                              &n, reinterpret_cast<const uint8_t *>(get_gw_cntl()->gw_ai.lckey)) != 0)
            return false;
        std::vector<uint8_t> frame(lan_frame_size(n, 0));
        const int len = lan_frame_encode(++seq_, LAN_FR_IPC, 0, 0, enc, n, frame.data(), frame.size());
        aes_free_data(enc);
        return len > 0 && ::send(fd_, frame.data(), static_cast<size_t>(len), MSG_NOSIGNAL) == len;
    }

private:
    int fd_ = -1;
    uint32_t seq_ = 0;
};

// Over the LAN agent's port: bindings live as long as their client's
// connection, and another client's traffic never pushes one out. Made-up
// messages from one client leave a phone's binding in place, so it can
// neither disconnect nor re-offer the phone's session; a phone that comes
// back on a new connection speaks for its session again, and the client
// that got the old connection's descriptor does not.
TEST_F(P2pModule, LanBindingsLiveWithTheirConnectionAndNoOtherClientEvictsThem) {
    P2pTransferInitParam p = init_param(2);
    ASSERT_EQ(kova_ipc_tranfser_init(&p), 0);
    ASSERT_TRUE(lan_test_ports().ok());
    ASSERT_EQ(lan_pro_cntl_init(0), 0);
    p2p_test_lan_attach(true);
    auto text = [](const std::string &from, const std::string &sid, const char *type) {
        return "{\"header\":{\"from\":\"" + from + "\",\"to\":\"dev50module\",\"sessionid\":\"" + sid +
               "\",\"type\":\"" + type + "\",\"path\":\"lan\"},\"msg\":{}}";
    };
    // Without a transport what passes is refused by the transport's call,
    // which the log says.
    const std::string dropped = "signalling for a session of another client dropped";
    const std::string passed = "kova_p2p_rtc_set_signaling error";
    auto counts = [&] {
        const std::string log = ipc_test::log_text();
        return std::make_pair(count_of(log, dropped), count_of(log, passed));
    };
    // Says a message and tells what became of it.
    auto say = [&](LanPhone &c, const std::string &from, const std::string &sid, const char *type) -> std::string {
        const auto before = counts();
        if (!c.say(text(from, sid, type))) return "not sent";
        std::pair<size_t, size_t> now;
        if (!wait_until([&] {
                now = counts();
                return now.first + now.second > before.first + before.second;
            }))
            return "not handled";
        return now.first > before.first ? "dropped" : "passed";
    };
    LanPhone a;
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(say(a, "phone-c", "sid-c", "offer"), "passed");
    {
        LanPhone b;
        ASSERT_TRUE(b.ok());
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(say(b, "made-up-" + std::to_string(i), "sid-" + std::to_string(i), "offer"), "passed") << i;
        EXPECT_EQ(say(b, "phone-c", "sid-c", "disconnect"), "dropped");
        EXPECT_EQ(say(b, "phone-c", "sid-c", "offer"), "dropped");
        EXPECT_EQ(say(a, "phone-c", "sid-c", "candidate"), "passed");
    }
    a.shut();
    ASSERT_TRUE(wait_until([] { return lan_agent_client_count_for_test() == 0; }));
    LanPhone next, back;  // the next client gets the freed descriptor
    ASSERT_TRUE(next.ok() && back.ok());
    EXPECT_EQ(say(back, "phone-c", "sid-c", "candidate"), "passed") << "the phone on a new connection";
    EXPECT_EQ(say(next, "phone-c", "sid-c", "disconnect"), "dropped");
    lan_agent_uninit_for_test();
    p2p_test_lan_attach(false);
    // Its thread logs its end after the agent is gone: not into a process
    // that is ending.
    EXPECT_TRUE(wait_until([] { return kova_test::thread_named("lpc_task") < 0; }));
}

// ---- Command answers on channel 0, through a stand-in for the send --------

struct AnswerWire {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> sent;  // whole answers taken
    std::vector<int> timeouts;               // the time limit of every send
    int mode = 0;                            // 0 takes all, 1 takes nothing in time, 2 takes half
};
AnswerWire *g_answers = nullptr;
int answer_send(int, uint32_t channel, const void *data, int len, int timeout_ms) {
    std::lock_guard<std::mutex> l(g_answers->mu);
    g_answers->timeouts.push_back(timeout_ms);
    if (channel != 0) return -EIO;
    if (g_answers->mode == 1) return -ESRCH;
    const int n = g_answers->mode == 2 ? len / 2 : len;
    const auto *p = static_cast<const uint8_t *>(data);
    g_answers->sent.emplace_back(p, p + n);
    return n;
}
// The second word of the last answer's body.
uint32_t last_answer_word1(AnswerWire &w) {
    std::lock_guard<std::mutex> l(w.mu);
    if (w.sent.empty() || w.sent.back().size() < P2P_CMD_HEADER_LEN + 8) return UINT32_MAX;
    const uint8_t *b = w.sent.back().data() + P2P_CMD_HEADER_LEN + 4;
    return kova::load_le32(b);
}

class P2pAnswers : public P2pModule {
protected:
    void SetUp() override {
        P2pModule::SetUp();
        g_answers = &wire_;
        p2p_test_set_answer_send(answer_send);
        P2pTransferInitParam p = init_param(2);
        ASSERT_EQ(kova_ipc_tranfser_init(&p), 0);
        clear_events();
        p2p_test_open_slot(0, kHandle, 1);
    }
    void TearDown() override {
        p2p_test_close_slot(0);
        P2pModule::TearDown();
        p2p_test_set_answer_send(nullptr);
        g_answers = nullptr;
    }
    static constexpr int kHandle = 77;
    AnswerWire wire_;
};

// A phone that keeps its session but does not read channel 0 holds no thread
// for ever: each answer waits a bounded time, and one that cannot go out
// whole ends the session.
TEST_F(P2pAnswers, AnAnswerThatCannotGoOutWholeInTimeClosesTheSession) {
    struct Row {
        const char *name;
        int mode;
        bool closes;
    } rows[] = {{"taken whole", 0, false}, {"nothing taken in time", 1, true}, {"half taken", 2, true}};
    const std::string closed = "close session[" + std::to_string(kHandle) + "] reason[6]";
    for (const Row &r : rows) {
        wire_.mode = r.mode;
        const size_t before = count_of(ipc_test::log_text(), closed);
        const uint32_t words[1] = {7};
        ASSERT_EQ(p2p_test_command(0, 10, 1, words, 1), 0);  // version query
        {
            std::lock_guard<std::mutex> l(wire_.mu);
            ASSERT_FALSE(wire_.timeouts.empty()) << r.name;
            EXPECT_GE(wire_.timeouts.back(), 0) << r.name << ": a send without a time limit";
        }
        EXPECT_EQ(count_of(ipc_test::log_text(), closed), before + (r.closes ? 1 : 0)) << r.name;
    }
}

// A quality whose video the station does not make (quality 1 reads the third
// ring channel, which no media description here enables) is refused when the
// phone asks for it, and the slot keeps a quality that has video.
TEST_F(P2pAnswers, QualitiesWithoutVideoAreRefusedAtTheRequest) {
    const uint32_t start = p2p_test_slot_quality(0);
    struct Row {
        const char *name;
        uint32_t cmd, w0, w1;
        uint32_t want_word1, want_quality, want_state;
    } rows[] = {
        {"set quality 1", 9, 0, 1, 2, start, 1},
        {"set quality 4", 9, 0, 4, 3, 4, 1},
        {"video start on quality 1", 6, 1, 0, 2, 4, 1},
        {"video start on quality 2", 6, 2, 0, 1, 2, 2},
    };
    for (const Row &r : rows) {
        const uint32_t words[2] = {r.w0, r.w1};
        ASSERT_EQ(p2p_test_command(0, r.cmd, 5, words, 2), 0) << r.name;
        EXPECT_EQ(last_answer_word1(wire_), r.want_word1) << r.name;
        EXPECT_EQ(p2p_test_slot_quality(0), r.want_quality) << r.name;
        EXPECT_EQ(p2p_test_slot_state(0), r.want_state) << r.name;
    }
    // Only the accepted requests reached the application.
    int clarity = 0, starts = 0;
    for (const Raised &e : events()) {
        clarity += e.event == TRANS_LIVE_VIDEO_CLARITY_SET;
        starts += e.event == TRANS_LIVE_VIDEO_START;
    }
    EXPECT_EQ(clarity, 1);
    EXPECT_EQ(starts, 1);
}

// A software stand-in for the platform's cipher table (mbedTLS CBC).
struct SoftAes {
    mbedtls_aes_context ctx;
    int dir;
};
std::atomic<int> g_soft_live{0};
std::atomic<bool> g_fail_key{false};
int soft_create(void **inst, const aes_hw_attr *attr, int) {
    auto *a = new SoftAes;
    mbedtls_aes_init(&a->ctx);
    a->dir = static_cast<int>(attr->direction);
    *inst = a;
    ++g_soft_live;
    return attr->mode == 1 ? 0 : -1;
}
int soft_destroy(void *inst) {
    auto *a = static_cast<SoftAes *>(inst);
    mbedtls_aes_free(&a->ctx);
    delete a;
    --g_soft_live;
    return 0;
}
int soft_set_key(void *inst, const uint8_t *key, uint32_t bits) {
    auto *a = static_cast<SoftAes *>(inst);
    if (g_fail_key) return -1;
    return a->dir == 0 ? mbedtls_aes_setkey_enc(&a->ctx, key, bits) : mbedtls_aes_setkey_dec(&a->ctx, key, bits);
}
int soft_crypt(void *inst, uint8_t *iv, uint32_t, const uint8_t *in, uint32_t len, uint8_t *out) {
    auto *a = static_cast<SoftAes *>(inst);
    return mbedtls_aes_crypt_cbc(&a->ctx, a->dir == 0 ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, len, iv, in, out);
}

std::vector<uint8_t> unhex(const std::string &h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

TEST(P2pCipher, WrappersRunTheTableInBothDirections) {
    aes_hw_ops ops{};
    ops.create = soft_create;
    ops.destroy = soft_destroy;
    ops.set_key = soft_set_key;
    ops.crypt = soft_crypt;
    p2p_test_set_aes_ops(&ops);
    const kova_p2p_rtc_aes_cb_t cb = p2p_test_aes_callbacks();
    // NIST SP 800-38A F.2.1, first two blocks.
    const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = unhex("000102030405060708090a0b0c0d0e0f");
    const auto plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const auto cipher = unhex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    struct Row {
        const char *op;
        const std::vector<uint8_t> &in, &want;
    } rows[] = {{"encrypt", plain, cipher}, {"enc", plain, cipher}, {"decrypt", cipher, plain}, {"x", cipher, plain}};
    for (const Row &r : rows) {
        void *h = nullptr;
        ASSERT_EQ(cb.on_create(&h, "cbc", r.op, key.data(), 128), 0) << r.op;
        std::vector<uint8_t> out(r.in.size());
        ASSERT_EQ(cb.on_encrypt(h, static_cast<int>(r.in.size()), iv.data(), r.in.data(), out.data()), 0) << r.op;
        EXPECT_EQ(out, r.want) << r.op;
        EXPECT_EQ(cb.on_destroy(h), 0);
    }
    // A failing key setting releases the instance.
    g_fail_key = true;
    void *h = nullptr;
    EXPECT_EQ(cb.on_create(&h, "cbc", "encrypt", key.data(), 128), -1);
    g_fail_key = false;
    EXPECT_EQ(g_soft_live, 0);
    // An absent operation fails.
    ops.crypt = nullptr;
    ASSERT_EQ(cb.on_create(&h, "cbc", "encrypt", key.data(), 128), 0);
    std::vector<uint8_t> out(16);
    EXPECT_EQ(cb.on_encrypt(h, 16, iv.data(), plain.data(), out.data()), -1);
    cb.on_destroy(h);
    aes_hw_ops none{};
    p2p_test_set_aes_ops(&none);
    EXPECT_EQ(cb.on_create(&h, "cbc", "encrypt", key.data(), 128), -1);
    EXPECT_EQ(cb.on_destroy(nullptr), -1);
    p2p_test_set_aes_ops(nullptr);
}

// ---- Sessions with p2p_phone over the transport -----------------------------

class P2pLive : public p2p_phone_test::P2pPhoneTest {
protected:
    P2pTransferInitParam station_param() override {
        clear_events();
        return init_param(users_);
    }
    // Logs two phones in, then hangs up the first `dropped` of them with
    // their sessions' ends held, as on a busy machine: their slots stay
    // taken until the ends are let go. True once the ends are held.
    bool two_in_then_hang_up(Phone *in[2], int dropped) {
        for (int i = 0; i < 2; ++i) {
            in[i] = phone();
            if (!log_in(in[i])) return false;
        }
        p2p_test_hold_session_end(true);
        for (int i = 0; i < dropped; ++i) drop(in[i]);
        return wait_until([&] { return p2p_test_session_ends_held() == static_cast<uint32_t>(dropped); }, 60000);
    }
};

TEST_F(P2pLive, LoginIsCheckedAndTheFirstRefusalResendsThePassword) {
    const char kPwApi[] = "kova.device.ipc.password.update";
    const size_t pw_calls = calls(kPwApi).size();
    struct Row {
        const char *name;
        std::string line;  // empty: the phone stays silent
    } rows[] = {
        {"silence", ""},
        {"wrong mark", login_line("mark=12345679")},
        {"wrong user", "login admim " + password_ + " " + emu_->act().local_key},
        {"upper-case digest", login_line("upper")},
        {"wrong password", "login admin ad000000 " + emu_->act().local_key},
    };
    for (const Row &r : rows) {
        const size_t before = closes(5);
        Phone *p = phone();
        if (!r.line.empty()) p->send(r.line);
        EXPECT_TRUE(closed_with(5, before, 30000)) << r.name;
        EXPECT_TRUE(p->wait("closed", 0, 60000)) << r.name;
        EXPECT_EQ(p2p_test_online(), 0u) << r.name;
        drop(p);
        if (r.line.empty()) {
            // The first refusal re-registers the password, once.
            EXPECT_TRUE(wait_until([&] { return calls(kPwApi).size() == pw_calls + 1; }, 10000));
        }
    }
    EXPECT_EQ(calls(kPwApi).size(), pw_calls + 1);
    EXPECT_EQ(count_of(ipc_test::log_text(), "resend p2p passwd to service"), 1u);
    // Secrets stay out of the log.
    EXPECT_FALSE(ipc_test::logged(password_)) << "password in the log";
    EXPECT_FALSE(ipc_test::logged(emu_->act().local_key)) << "local key in the log";
    char want[33];
    p2p_login_digest(password_.c_str(), emu_->act().local_key.c_str(), want);
    EXPECT_FALSE(ipc_test::logged(want)) << "digest in the log";

    // A login in three pieces is accepted.
    Phone *p = phone();
    const uint32_t online = p2p_test_online();
    p->send(login_line("pieces=30,40"));
    EXPECT_TRUE(wait_until([&] { return p2p_test_online() == online + 1; }, 60000));
    EXPECT_EQ(p2p_test_slot_state(0), 1u);
    EXPECT_TRUE(ipc_test::logged("auth success"));
}

// The password's re-send after a refused login is a cloud call: while the
// cloud takes it and does not answer, the next phone logs in (the listener
// does not wait for the call).
TEST_F(P2pLive, AResendTheCloudDoesNotAnswerHoldsUpNoLogin) {
    cJSON *ports = cJSON_Parse(slurp(emu_->state() + "/ports.json").c_str());
    const pid_t cloud = static_cast<pid_t>(num(ports, "pid"));
    cJSON_Delete(ports);
    ASSERT_GT(cloud, 0);
    // The cloud's servers stop answering (its broker, a process of its own,
    // goes on carrying the phones' signalling).
    ASSERT_EQ(::kill(cloud, SIGSTOP), 0);
    struct Thaw {
        pid_t pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw{cloud};
    const char *given = "create p2p sessions. cur online", *failed = "passwd update failed";
    // Counted from here: the log holds the lines of the cases run before in
    // this process.
    const char *resend = "resend p2p passwd to service";
    const size_t slots = count_of(ipc_test::log_text(), given), fails = count_of(ipc_test::log_text(), failed),
                 resends = count_of(ipc_test::log_text(), resend);
    Phone *wrong = phone();
    Phone *right = phone();
    wrong->send("login admin ad000000 " + emu_->act().local_key);
    right->send(login_line());
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string log = ipc_test::log_text();
            return count_of(log, given) > slots || count_of(log, failed) > fails;
        },
        60000));
    const std::string log = ipc_test::log_text();
    EXPECT_EQ(count_of(log, resend), resends + 1);
    EXPECT_EQ(count_of(log, given), slots + 1);
    EXPECT_EQ(count_of(log, failed), fails) << "the login waited for the password's re-send";
    EXPECT_TRUE(right->ask("cmd 40 10 0")) << "the logged-in phone's session does not answer";
}

TEST_F(P2pLive, CommandsAreFramedAnsweredAndRaisedAsEvents) {
    Phone *p = phone();
    ASSERT_TRUE(log_in(p));
    g_capability = 0x55;
    struct Row {
        const char *name;
        std::string line;
        int cmd;
        uint32_t mark;
        std::vector<uint32_t> want;
    } rows[] = {
        {"version, header in 8+7+5", "cmd 1 10 0 pieces=8,7", 10, P2P_WIRE_MARK, {0x00010001u}},
        {"talk-back format, split body", "cmd 2 2 0 pieces=20,2 7", 2, P2P_WIRE_MARK, {7, 1, 133, 0, 1, 0}},
        {"wrong mark still executed", "cmd 3 10 0 mark=87654321", 10, 0x87654321u, {0x00010001u}},
        {"capability", "cmd 4 1 0 9 1", 1, P2P_WIRE_MARK, {9, 0x55}},
        {"set quality 4", "cmd 5 9 0 3 4", 9, P2P_WIRE_MARK, {3, 3}},
        {"quality query", "cmd 6 5 0 3", 5, P2P_WIRE_MARK, {3, 6, 4}},
        {"reserved 4", "cmd 7 4 0 5", 4, P2P_WIRE_MARK, {5, 2}},
        {"live control, an operation that is none", "cmd 8 6 0 1 1", 6, P2P_WIRE_MARK, {1, 1}},
        {"playback op 9: accepted, not carried out", "cmd 9 7 0 1 9", 7, P2P_WIRE_MARK, {1, 1}},
        {"talk-back op 9: accepted, not carried out", "cmd 10 8 0 1 9", 8, P2P_WIRE_MARK, {1, 1}},
        {"download stop", "cmd 11 11 0 1 1", 11, P2P_WIRE_MARK, {1, 1, 3}},
        {"unknown 12", "cmd 12 12 0 1", 12, P2P_WIRE_MARK, {0, 0}},
        {"a full 236-byte body", "cmd 13 12 0 len=236 " + std::string(59 * 2, ' ').replace(0, 1, "1"), 12,
         P2P_WIRE_MARK, {0, 0}},
    };
    for (const Row &r : rows) {
        std::string line = r.line;
        if (std::string(r.name) == "a full 236-byte body") {
            line = "cmd 13 12 0";
            for (int i = 0; i < 59; ++i) line += " " + std::to_string(i);
        }
        cJSON *a = p->ask(line);
        ASSERT_TRUE(a) << r.name;
        EXPECT_EQ(num(a, "cmd"), r.cmd) << r.name;
        EXPECT_EQ(static_cast<uint32_t>(num(a, "mark")), r.mark) << r.name;
        EXPECT_EQ(num(a, "flag"), 1) << r.name;
        EXPECT_EQ(num(a, "len"), 4.0 * r.want.size()) << r.name;
        EXPECT_EQ(words(a), r.want) << r.name;
    }
    EXPECT_TRUE(ipc_test::logged("read data error mark[0x87654321]"));
    EXPECT_TRUE(ipc_test::logged("CTRL CMD ERROR[12]"));
    EXPECT_EQ(p2p_test_slot_quality(0), 4u);
    // Command 0 gets no answer: the next answer is the version's.
    const size_t m = p->mark();
    p->send("cmd 20 0 0");
    p->send("cmd 21 10 0");
    cJSON *a = p->wait("answer", m);
    ASSERT_TRUE(a);
    EXPECT_EQ(num(a, "req"), 21);
    const std::vector<Raised> ev = events();
    std::vector<std::pair<int, std::vector<uint32_t>>> got;
    for (const Raised &e : ev) got.emplace_back(e.event, e.args);
    const std::vector<std::pair<int, std::vector<uint32_t>>> want{{TRANS_ABILITY_QUERY, {9, 0x55}},
                                                                  {TRANS_LIVE_VIDEO_CLARITY_SET, {1}},
                                                                  {TRANS_DOWNLOAD_STOP, {0}}};
    EXPECT_EQ(got, want);

    // Bodies that cannot fit the command buffer end the session (close 6).
    for (const char *len : {"len=237", "len=0xFFFFFFFF"}) {
        Phone *q = phone();
        ASSERT_TRUE(log_in(q)) << len;
        const size_t before = closes(6);
        q->send(std::string("cmd 30 1 0 ") + len + " 1 2 3");
        EXPECT_TRUE(closed_with(6, before)) << len;
        EXPECT_TRUE(q->wait("closed", 0, 60000)) << len;
        EXPECT_TRUE(ipc_test::logged("body too long")) << len;
        drop(q);
    }
    // The first session still works.
    a = p->ask("cmd 40 10 0");
    ASSERT_TRUE(a);
    EXPECT_EQ(words(a), std::vector<uint32_t>{0x00010001u});
}

TEST_F(P2pLive, FullTableSessionEndAndWatchdog) {
    Phone *a = phone();
    ASSERT_TRUE(log_in(a));
    // The other slot is held: the next phone finds the table full, is closed
    // with 4 and the listener pauses 3 s before it listens again.
    p2p_test_occupy_slot(1, true);
    size_t before = closes(4);
    Phone *c = phone();
    // The pause starts after the refusal, so no earlier than the login sent.
    const auto full_at = Clock::now();
    c->send(login_line());
    ASSERT_TRUE(closed_with(4, before));
    EXPECT_TRUE(wait_until([] { return ipc_test::logged("no value able session please check process"); }, 30000));
    EXPECT_TRUE(c->wait("closed", 0, 60000));
    drop(c);
    p2p_test_occupy_slot(1, false);
    Phone *b = phone();
    ASSERT_TRUE(log_in(b));
    EXPECT_GE(Clock::now() - full_at, std::chrono::seconds(3));
    drop(b);
    ASSERT_TRUE(wait_until([] { return p2p_test_online() == 1; }, 60000));

    // Session end raises the stops its flags call for and frees the slot.
    p2p_test_set_slot_media(0, 0x1F, 3, 1);
    clear_events();
    drop(a);
    ASSERT_TRUE(wait_until([] { return p2p_test_slot_state(0) == 0; }, 60000));
    std::vector<std::pair<int, std::vector<uint32_t>>> got;
    for (const Raised &e : events()) got.emplace_back(e.event, e.args);
    const std::vector<std::pair<int, std::vector<uint32_t>>> want{
        {TRANS_LIVE_VIDEO_STOP, {0, 1}}, {TRANS_LIVE_AUDIO_STOP, {0}}, {TRANS_PLAYBACK_STOP, {0}},
        {TRANS_PLAYBACK_MUTE, {0}}, {TRANS_DOWNLOAD_STOP, {0}}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(p2p_test_online(), 0u);
    EXPECT_EQ(p2p_test_slot_quality(0), p2p_test_default_quality());

    // Watchdog: a session whose key frames do not move is closed on the
    // 120th pass; counts never carry over to the slot's next session.
    p2p_test_hold_watchdog(true);
    Phone *d = phone();
    ASSERT_TRUE(log_in(d));
    ASSERT_EQ(p2p_test_slot_state(0), 1u);
    for (int i = 0; i < 100; ++i) p2p_test_watchdog_pass();
    drop(d);
    ASSERT_TRUE(wait_until([] { return p2p_test_slot_state(0) == 0; }, 60000));
    Phone *e = phone();
    ASSERT_TRUE(log_in(e));
    ASSERT_EQ(p2p_test_slot_state(0), 1u);
    before = closes(8);
    for (int i = 0; i < 119; ++i) p2p_test_watchdog_pass();
    EXPECT_EQ(closes(8), before);
    // A key frame sent resets the count.
    p2p_test_set_slot_media(0, 0, 1, 0);
    for (int i = 0; i < 120; ++i) p2p_test_watchdog_pass();
    EXPECT_EQ(closes(8), before);
    p2p_test_watchdog_pass();
    EXPECT_TRUE(closed_with(8, before));
    EXPECT_EQ(closes(8), before + 1);
    EXPECT_TRUE(e->wait("closed", 0, 60000));
    EXPECT_TRUE(wait_until([] { return p2p_test_slot_state(0) == 0; }, 60000));
    p2p_test_hold_watchdog(false);
}

// Both phones hang up and two phones call at once, while the ended
// sessions' slots are still being freed (their ends held, as a busy machine
// is slow to run them): neither new phone is refused for a session that
// has ended; each gets in once the slot it waits for is free. Twice.
TEST_F(P2pLive, PhonesThatHangUpLeaveTheirPlacesToTheNextAtOnce) {
    // The transport's own lines (its sessions and refusals) are read here.
    const std::string p2p_log = emu_->dir() + "/hang_up_p2p.log";
    FILE *fp = std::fopen(p2p_log.c_str(), "w");
    ASSERT_TRUE(fp);
    setvbuf(fp, nullptr, _IOLBF, 0);
    kova_p2p_rtc_set_log_file(fp, [] { return 2; });
    struct Release {
        FILE *fp;
        ~Release() {
            p2p_test_hold_session_end(false);
            kova_p2p_rtc_set_log_file(nullptr, nullptr);
            std::fclose(fp);
        }
    } release{fp};
    auto transport_log = [&] { return slurp(p2p_log); };
    // Each logs in as soon as it is connected, as an app does: the station
    // gives up a session whose login has not come within 10 s.
    Phone *now[2];
    for (Phone *&p : now) {
        p = phone();
        ASSERT_TRUE(log_in(p));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(p2p_test_online(), 2u);
        const size_t refused = count_of(transport_log(), "incoming connection refused");
        p2p_test_hold_session_end(true);
        for (Phone *p : now) drop(p);
        ASSERT_TRUE(wait_until([] { return p2p_test_session_ends_held() == 2; }, 60000));
        // Two phones call at once: both sessions come up at the station
        // beside the ended ones (a phone's own connect may complete at the
        // relay before the station has its offer).
        const size_t up = count_of(transport_log(), "on udp status: 1");
        for (Phone *&p : now) {
            const int n = ++next_;
            p = phones_.add("again-" + std::to_string(n), token(n));
        }
        ASSERT_TRUE(wait_until(
            [&] {
                const std::string log = transport_log();
                return count_of(log, "on udp status: 1") >= up + 2 || count_of(log, "incoming connection refused") > refused;
            },
            60000));
        EXPECT_EQ(count_of(transport_log(), "incoming connection refused"), refused);
        for (Phone *p : now) EXPECT_TRUE(p->connected()) << p->id();
        EXPECT_EQ(p2p_test_session_ends_held(), 2u) << "the old slots were freed before the new phones came";
        // The old slots are freed; both new phones log in on them (the
        // old sessions count as online until their slots are free: the new
        // ones are counted by the slots they were given).
        const char *given = "create p2p sessions. cur online";
        const size_t auth = count_of(ipc_test::log_text(), "auth success");
        const size_t slots_given = count_of(ipc_test::log_text(), given);
        p2p_test_hold_session_end(false);
        for (Phone *p : now) p->send(login_line());
        ASSERT_TRUE(wait_until(
            [&] {
                const std::string log = ipc_test::log_text();
                return count_of(log, "auth success") == auth + 2 && count_of(log, given) == slots_given + 2 &&
                       p2p_test_online() == 2;
            },
            60000));
        for (Phone *p : now) EXPECT_FALSE(p->wait("closed", 0, 1)) << p->id();
    }
}

// A phone waiting for the slot of a session that is still ending holds up
// no other phone: while both old sessions' ends are held, the listener
// takes the next phone at once (here one with a wrong password, closed
// then and there), the waiting phone is not given up, and it gets in once
// a slot is free.
// The slot waiter stands still once the phone waits: a second phone may
// take longer to dial on a busy machine than a waiting phone's bound, and
// that bound is not what this case is about.
TEST_F(P2pLive, APhoneWaitingForAnEndingSlotHoldsUpNoOther) {
    struct Release {
        ~Release() {
            p2p_test_hold_slot_waiter(false);
            p2p_test_hold_session_end(false);
        }
    } release;
    Phone *old[2];
    ASSERT_TRUE(two_in_then_hang_up(old, 2));
    const size_t no_slot = closes(4), taken = count_of(ipc_test::log_text(), "create p2p sessions. cur online");
    const char *waits = "waits for an ending session's slot";
    const size_t waited = count_of(ipc_test::log_text(), waits);
    Phone *waiting = phone();
    waiting->send(login_line());
    ASSERT_TRUE(wait_until([&] { return count_of(ipc_test::log_text(), waits) == waited + 1; }, 60000));
    p2p_test_hold_slot_waiter(true);
    const size_t bad_login = closes(5);
    Phone *wrong = phone();
    wrong->send("login admin ad000000 " + emu_->act().local_key);
    ASSERT_TRUE(closed_with(5, bad_login));
    EXPECT_TRUE(wrong->wait("closed", 0, 60000));
    EXPECT_EQ(p2p_test_session_ends_held(), 2u) << "the wrong phone was taken only after an old slot was freed";
    EXPECT_EQ(closes(4), no_slot) << "the waiting phone was given up";
    EXPECT_FALSE(waiting->wait("closed", 0, 1));
    p2p_test_hold_session_end(false);
    ASSERT_TRUE(wait_until([] { return p2p_test_online() == 0; }, 60000)) << "the old slots were not freed";
    p2p_test_hold_slot_waiter(false);
    ASSERT_TRUE(wait_until(
        [&] { return count_of(ipc_test::log_text(), "create p2p sessions. cur online") > taken && p2p_test_online() == 1; },
        60000));
    EXPECT_EQ(closes(4), no_slot);
    EXPECT_FALSE(waiting->wait("closed", 0, 1));
    const cJSON *a = waiting->ask("cmd 40 10 0");
    EXPECT_TRUE(a) << "the waiting phone's session does not answer";
}

// A phone that logs in behind a waiting one, while the slots the old
// sessions leave are free but not yet handed on (the slot waiter has not
// run), waits too: the free slots and the ending ones are counted against
// the phones already waiting, and both phones get in.
TEST_F(P2pLive, APhoneBehindAWaitingOneWaitsWhileTheSlotsAreHandedOn) {
    struct Release {
        ~Release() {
            p2p_test_hold_slot_waiter(false);
            p2p_test_hold_session_end(false);
        }
    } release;
    Phone *old[2];
    ASSERT_TRUE(two_in_then_hang_up(old, 2));
    const size_t no_slot = closes(4);
    const char *waits = "waits for an ending session's slot";
    const size_t waited = count_of(ipc_test::log_text(), waits);
    Phone *first = phone();
    first->send(login_line());
    ASSERT_TRUE(wait_until([&] { return count_of(ipc_test::log_text(), waits) == waited + 1; }, 60000));
    p2p_test_hold_slot_waiter(true);
    p2p_test_hold_session_end(false);
    ASSERT_TRUE(wait_until([] { return p2p_test_online() == 0; }, 60000)) << "the old slots were not freed";
    Phone *second = phone();
    second->send(login_line());
    ASSERT_TRUE(wait_until(
        [&] { return count_of(ipc_test::log_text(), waits) == waited + 2 || closes(4) > no_slot; }, 60000));
    EXPECT_EQ(closes(4), no_slot) << "the second phone was refused while two slots were free";
    p2p_test_hold_slot_waiter(false);
    ASSERT_TRUE(wait_until([] { return p2p_test_online() == 2; }, 60000));
    for (Phone *p : {first, second}) {
        EXPECT_FALSE(p->wait("closed", 0, 1)) << p->id();
        EXPECT_TRUE(p->ask("cmd 40 10 0")) << p->id() << "'s session does not answer";
    }
}

// A phone that vanishes while it waits for a slot (its owner closed the
// app) keeps none: a phone that logs in after it is gone waits in its place
// instead of being refused, and gets the slot.
TEST_F(P2pLive, APhoneThatVanishesWhileItWaitsLeavesItsTurnToTheNext) {
    struct Release {
        ~Release() { p2p_test_hold_session_end(false); }
    } release;
    Phone *in[2];
    ASSERT_TRUE(two_in_then_hang_up(in, 1));
    const size_t no_slot = closes(4);
    const std::string waits = "waits for an ending session's slot";
    const size_t waited = count_of(ipc_test::log_text(), waits);
    Phone *gone = phone();
    gone->send(login_line());
    ASSERT_TRUE(wait_until([&] { return count_of(ipc_test::log_text(), waits) == waited + 1; }, 60000));
    const std::string log = ipc_test::log_text();
    const size_t at = log.rfind("session[", log.rfind(waits));
    ASSERT_NE(at, std::string::npos);
    const int handle = std::atoi(log.c_str() + at + 8);
    drop(gone);
    ASSERT_TRUE(wait_until([&] { return kova_p2p_rtc_check_session(handle) != 0; }, 60000))
        << "the station did not see phone " << handle << " go";
    Phone *next = phone();
    next->send(login_line());
    ASSERT_TRUE(wait_until(
        [&] { return count_of(ipc_test::log_text(), waits) == waited + 2 || closes(4) > no_slot; }, 60000));
    EXPECT_EQ(closes(4), no_slot) << "the next phone was refused for the one gone";
    p2p_test_hold_session_end(false);
    ASSERT_TRUE(wait_until([] { return p2p_test_online() == 2; }, 60000) || closes(4) > no_slot);
    EXPECT_EQ(closes(4), no_slot);
    EXPECT_FALSE(next->wait("closed", 0, 1));
    EXPECT_TRUE(next->ask("cmd 40 10 0")) << "the next phone's session does not answer";
    EXPECT_TRUE(in[1]->ask("cmd 40 10 0")) << "the phone that stayed lost its session";
}

// A slot freed in the very moment the slots are looked at counts once, as
// free or as ending: neither the listener, counting for a phone behind one
// already waiting, nor the slot waiter, looking for a slot for the phone it
// serves, refuses a phone then.
struct SlotFreedRow {
    const char *what;
    int dropped;  // of the two phones in, how many hang up
    bool behind;  // a second phone logs in behind the waiting one
};

class P2pSlotFreedWhileLooked : public P2pLive, public ::testing::WithParamInterface<SlotFreedRow> {
protected:
    // Run by the station when it has found slot 0 taken: on the thread the
    // row is about (the slot waiter's or the listener's), the held session
    // ends are let go and slot 0 is free before the station looks on.
    static void free_slot_0(uint32_t slot) {
        char name[16] = {0};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (slot != 0 || (std::strcmp(name, "p2p_slot_wait") == 0) != in_waiter_.load()) return;
        if (!free_on_look_.exchange(false)) return;
        p2p_test_hold_session_end(false);
        freed_ = wait_until([] { return p2p_test_slot_state(0) == 0; }, 30000);
        looked_ = true;
    }
    static inline std::atomic<bool> free_on_look_{false};
    static inline std::atomic<bool> freed_{false};
    static inline std::atomic<bool> looked_{false};
    static inline std::atomic<bool> in_waiter_{false};
};

TEST_P(P2pSlotFreedWhileLooked, NoPhoneIsRefused) {
    const SlotFreedRow &r = GetParam();
    SCOPED_TRACE(r.what);
    struct Release {
        ~Release() {
            free_on_look_ = false;
            p2p_test_on_slot_looked(nullptr);
            p2p_test_hold_slot_waiter(false);
            p2p_test_hold_session_end(false);
        }
    } release;
    freed_ = looked_ = false;
    in_waiter_ = !r.behind;
    Phone *in[2];
    ASSERT_TRUE(two_in_then_hang_up(in, r.dropped));  // the first takes slot 0
    const size_t no_slot = closes(4);
    const char *waits = "waits for an ending session's slot";
    const size_t waited = count_of(ipc_test::log_text(), waits);
    std::vector<Phone *> waiting = {phone()};
    waiting[0]->send(login_line());
    ASSERT_TRUE(wait_until([&] { return count_of(ipc_test::log_text(), waits) == waited + 1; }, 60000));
    p2p_test_on_slot_looked(free_slot_0);
    if (r.behind) p2p_test_hold_slot_waiter(true);
    free_on_look_ = true;
    if (r.behind) {
        waiting.push_back(phone());
        waiting[1]->send(login_line());
        ASSERT_TRUE(wait_until(
            [&] { return count_of(ipc_test::log_text(), waits) == waited + 2 || closes(4) > no_slot; }, 60000));
    }
    ASSERT_TRUE(wait_until([] { return looked_.load(); }, 60000)) << "slot 0 was never looked at";
    EXPECT_TRUE(freed_.load()) << "slot 0 was not freed";
    p2p_test_hold_slot_waiter(false);
    ASSERT_TRUE(wait_until([] { return p2p_test_online() == 2; }, 60000) || closes(4) > no_slot);
    EXPECT_EQ(closes(4), no_slot) << "a phone was refused while a slot was freed";
    EXPECT_EQ(p2p_test_online(), 2u);
    for (Phone *p : waiting) {
        EXPECT_FALSE(p->wait("closed", 0, 1)) << p->id();
        EXPECT_TRUE(p->ask("cmd 40 10 0")) << p->id() << "'s session does not answer";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Slots, P2pSlotFreedWhileLooked,
    ::testing::Values(SlotFreedRow{"the listener counts for a phone behind a waiting one", 2, true},
                      SlotFreedRow{"the slot waiter looks for the waiting phone", 1, false}),
    [](const ::testing::TestParamInfo<SlotFreedRow> &i) { return i.param.behind ? "Listener" : "Waiter"; });

// Six slots, as the station has.
class P2pSixSlots : public P2pLive {
protected:
    P2pSixSlots() { users_ = 6; }
};

// A burst of phones killed 0.3 s after their offer (never logged in; the
// relay server answers the station for them, so their sessions come up)
// fills the table: the owner's phone still gets in within seconds, in place
// of sessions that never sent a byte.
TEST_F(P2pSixSlots, HalfOpenOffersDoNotKeepTheOwnerOut) {
    std::vector<Phone *> burst;
    for (int i = 0; i < 7; ++i) {
        const int n = ++next_;
        burst.push_back(phones_.add("half-" + std::to_string(n), token(n)));
    }
    for (Phone *p : burst) ASSERT_TRUE(p->offered());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (Phone *p : burst) p->kill_now();
    const auto t0 = Clock::now();
    const std::string owner_refused = "incoming connection refused: 6/6, sessionid: " + sid(next_ + 1);
    Phone *owner = phone();
    ASSERT_TRUE(log_in(owner));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("owner in after %.1f s\n", took);
    EXPECT_FALSE(ipc_test::logged(owner_refused));
    // Those still young when the owner came end by the keep-alive (10 s);
    // a slow machine adds its cloud and connect times.
    EXPECT_LT(took, 60.0);
    // It stays: a session that logged in is never taken for another.
    ASSERT_TRUE(owner->ask("cmd 40 10 0"));
    Phone *next = phone();
    ASSERT_TRUE(log_in(next));
    EXPECT_EQ(p2p_test_online(), 2u);
    EXPECT_TRUE(owner->ask("cmd 41 10 0"));
}

// Secret mode that comes on while a phone is logging in (its connection is
// up, its login not yet sent) keeps that phone out too: it is closed with 2
// once it has logged in, and no session runs for it.
TEST_F(P2pLive, SecretModeThatComesOnWhileAPhoneLogsInKeepsItOut) {
    struct Release {
        ~Release() { kova_ipc_tranfser_secret_mode(0); }
    } release;
    const std::string listened = "listen ok session[";
    const size_t heard = count_of(ipc_test::log_text(), listened);
    Phone *p = phone();
    ASSERT_TRUE(wait_until([&] { return count_of(ipc_test::log_text(), listened) > heard; }, 60000));
    const size_t secret = closes(2);
    ASSERT_EQ(kova_ipc_tranfser_secret_mode(1), 0);
    p->send(login_line());
    ASSERT_TRUE(wait_until([&] { return closes(2) > secret || p2p_test_online() > 0; }, 60000));
    EXPECT_GT(closes(2), secret) << "the phone was let in in secret mode";
    EXPECT_TRUE(p->wait("closed", 0, 60000));
    EXPECT_EQ(p2p_test_online(), 0u);
}

TEST_F(P2pLive, SecretModeAndQuitWithLiveSessions) {
    Phone *b = phone();
    ASSERT_TRUE(log_in(b));
    // Secret mode closes the running sessions with 11 and refuses new ones
    // with 2.
    size_t before = closes(11);
    ASSERT_EQ(kova_ipc_tranfser_secret_mode(1), 0);
    EXPECT_TRUE(closed_with(11, before));
    EXPECT_TRUE(b->wait("closed", 0, 60000));
    EXPECT_TRUE(wait_until([] { return p2p_test_online() == 0; }, 60000));
    drop(b);
    before = closes(2);
    Phone *f = phone();
    EXPECT_TRUE(closed_with(2, before));
    EXPECT_TRUE(f->wait("closed", 0, 60000));
    drop(f);
    ASSERT_EQ(kova_ipc_tranfser_secret_mode(0), 0);
    Phone *g = phone();
    ASSERT_TRUE(log_in(g));
    Phone *h = phone();
    ASSERT_TRUE(log_in(h));

    // Quit with two live sessions and the listener blocked in its listen.
    before = closes(10);
    ASSERT_EQ(kova_ipc_tranfser_quit(), 0);
    EXPECT_EQ(closes(10), before + 2);
    EXPECT_TRUE(g->wait("closed", 0, 60000));
    EXPECT_TRUE(h->wait("closed", 0, 60000));
    EXPECT_EQ(kova_ipc_tranfser_quit(), -1);
}

TEST_F(P2pLive, QuitWhileAPhoneIsLoggingInAndStartAgain) {
    // The listener waits for this phone's login when quit comes (counted
    // from here: the log holds the lines of the cases run before in this
    // process).
    const size_t listening = count_of(ipc_test::log_text(), "listen ok session");
    Phone *p = phone();
    ASSERT_TRUE(wait_until([&] { return count_of(ipc_test::log_text(), "listen ok session") > listening; }, 60000));
    ASSERT_EQ(kova_ipc_tranfser_quit(), 0);
    EXPECT_TRUE(p->wait("closed", 0, 60000));
    drop(p);
    P2pTransferInitParam prm = init_param(2);
    ASSERT_EQ(kova_ipc_tranfser_init(&prm), 0);
    Phone *q = phone();
    ASSERT_TRUE(log_in(q));
    cJSON *a = q->ask("cmd 1 10 0");
    ASSERT_TRUE(a);
    EXPECT_EQ(words(a), std::vector<uint32_t>{0x00010001u});
}

TEST_F(P2pLive, TransportStartPrintsTheApiVersion) {
    ASSERT_EQ(kova_ipc_tranfser_quit(), 0);
    // Standard output goes to a file for the start (descriptors only: other
    // threads keep using stdio meanwhile).
    const std::string file = emu_->dir() + "/stdout.txt";
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    P2pTransferInitParam prm = init_param(2);
    const int r = kova_ipc_tranfser_init(&prm);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(fd);
    ::close(saved);
    ASSERT_EQ(r, 0);
    const std::string out = slurp(file);
    EXPECT_NE(out.find("P2P API Version: 244.3.3.1\n"), std::string::npos) << out;
    EXPECT_TRUE(ipc_test::logged("p2p v3 init ok"));
}

}  // namespace
