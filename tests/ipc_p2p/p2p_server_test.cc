// The P2P session server. The module alone (start-up checks, code
// conversions, the cipher wrappers) and, end to end, phone sessions made by
// p2p_phone (its own process, the transport's caller) over the test relay
// server, with the signalling carried by the local cloud as protocol 302
// ("cloud_emu send" towards the station, "cloud_emu watch" back).
#include "cloud_emu_fixture.h"
#include "gw_cntl.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_p2p.h"
#include "kova_ipc_p2p_common.h"
#include "kova_ipc_p2p_test_hooks.h"
#include "kova_ipc_p2p_wire.h"
#include "kova_ipc_webrtc_test_hooks.h"
#include "kova_tls.h"
#include "kv_storage.h"
#include "log_capture.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "pending_p2p_stream.h"
#include "test_board.h"
#include "wf_basic_intf.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <fcntl.h>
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

const char kRelayUser[] = "user";
const char kRelayCred[] = "credential-1";
constexpr int kRelaySessions = 24;

std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// One p2p_phone process, driven through its standard input and output.
class Phone {
public:
    Phone(const std::string &id, const std::string &dev, const std::string &token) : id_(id), dev_(dev) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // A phone never outlives a test that crashed.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const std::string err = g_emu->dir() + "/" + id + ".err";
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(e, 2);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(P2P_PHONE, P2P_PHONE, "--id", id.c_str(), "--connect", dev.c_str(), token.c_str(), "--seconds",
                    "300", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        reader_ = std::thread([this] { read_lines(); });
        forwarder_ = std::thread([this] { forward(); });
    }
    ~Phone() {
        send("quit");
        for (int i = 0; i < 300 && pid_ > 0; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
            cv_.notify_all();
        }
        ::close(to_);
        reader_.join();
        forwarder_.join();
        ::close(from_);
    }
    const std::string &id() const { return id_; }
    void send(const std::string &line) {
        std::lock_guard<std::mutex> l(write_mu_);
        const std::string s = line + "\n";
        (void)!::write(to_, s.data(), s.size());
    }
    // The first output line from index `from` on of the given event.
    cJSON *wait(const std::string &event, size_t from = 0, int ms = 30000) {
        std::unique_lock<std::mutex> l(mu_);
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t i = from; i < lines_.size(); ++i)
                if (json_str(lines_[i].get(), "event") == event) return lines_[i].get();
            if (eof_ || cv_.wait_until(l, end) == std::cv_status::timeout) return nullptr;
        }
    }
    size_t mark() {
        std::lock_guard<std::mutex> l(mu_);
        return lines_.size();
    }
    bool connected(int ms = 60000) {
        cJSON *c = wait("connect", 0, ms);
        return c && cJSON_GetNumberValue(cJSON_GetObjectItem(c, "handle")) > 0;
    }
    // Sends a command line and returns the next answer (nullptr: none).
    cJSON *ask(const std::string &line, int ms = 10000) {
        const size_t m = mark();
        send(line);
        return wait("answer", m, ms);
    }

private:
    using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
    void read_lines() {
        std::string pending;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                cJSON *js = cJSON_Parse(pending.substr(0, nl).c_str());
                pending.erase(0, nl + 1);
                if (!js) continue;
                std::lock_guard<std::mutex> l(mu_);
                if (json_str(js, "out") == "mqtt") outgoing_.push_back(json_str(js, "text"));
                lines_.emplace_back(js, cJSON_Delete);
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> l(mu_);
        eof_ = true;
        cv_.notify_all();
    }
    // The phone's signalling goes to the station through the cloud.
    void forward() {
        for (;;) {
            std::string text;
            {
                std::unique_lock<std::mutex> l(mu_);
                cv_.wait(l, [&] { return stop_ || !outgoing_.empty(); });
                if (outgoing_.empty()) return;
                text = outgoing_.front();
                outgoing_.pop_front();
            }
            g_emu->emu("send " + dev_ + " 302 " + shell_quote(text));
        }
    }
    std::string id_, dev_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::mutex mu_, write_mu_;
    std::condition_variable cv_;
    std::vector<Json> lines_;
    std::deque<std::string> outgoing_;
    bool eof_ = false, stop_ = false;
    std::thread reader_, forwarder_;
};

std::vector<uint32_t> words(cJSON *answer) {
    std::vector<uint32_t> v;
    cJSON *w = cJSON_GetObjectItem(answer, "words");
    for (cJSON *e = w ? w->child : nullptr; e; e = e->next) v.push_back(static_cast<uint32_t>(e->valuedouble));
    return v;
}
double num(cJSON *js, const char *name) { return cJSON_GetNumberValue(cJSON_GetObjectItem(js, name)); }

class P2pLive : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ipc_test::start_capture();
        root_ = new kova_test::TempBoardRoot();
        emu_ = new Emulator("kova-p2p-uuid-0050", "authkeyp2p000050", "p2p50");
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
        start_watch();
        start_relay();
        mqc_set_camera_hooks(iot_permit_mqtt_connect_cb, iot_register_extra_mqt_cb);
        ASSERT_EQ(mqc_app_init(nullptr), 0);
        ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000)) << ipc_test::log_text();
    }
    static void TearDownTestSuite() {
        kova_ipc_tranfser_quit();
        kova_p2p_rtc_deinit();
        mqc_test_release();
        kova_tls_set_ca_cache(nullptr, nullptr);
        stop_router_ = true;
        if (router_.joinable()) router_.join();
        if (router_fd_ >= 0) ::close(router_fd_);
        router_fd_ = -1;
        delete watch_;
        delete relay_;
        if (emu_) emu_->stop();
        delete emu_;
        g_emu = nullptr;
        delete root_;
    }

    static void start_watch() {
        const std::string out = emu_->dir() + "/p2p_watch.out", ready = emu_->dir() + "/p2p_watch.ready";
        watch_ = new Child({kPy, "-B", kEmu, "--state", emu_->state(), "watch", dev_, "--timeout", "390",
                            "--ready-file", ready},
                           out);
        ASSERT_TRUE(wait_until([&] { return ::access(ready.c_str(), F_OK) == 0; }, 60000));
        // Opened here and closed after the join: descriptors are made and
        // freed on the main thread only, so the router never races the
        // station's own opens and closes for a descriptor number.
        router_fd_ = ::open(out.c_str(), O_RDONLY);
        ASSERT_GE(router_fd_, 0);
        router_ = std::thread([] { route(router_fd_); });
    }
    // The station's signalling, as the cloud saw it, goes to the phone it
    // names.
    static void route(int fd) {
        size_t done = 0;
        std::string text;
        while (!stop_router_) {
            char buf[8192];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = text.find('\n', done)) != std::string::npos) {
                cJSON *js = cJSON_Parse(text.substr(done, nl - done).c_str());
                done = nl + 1;
                cJSON *m = cJSON_GetObjectItem(js, "message");
                if (num(m, "protocol") == PRO_RTC_SIGNALLING) {
                    cJSON *data = cJSON_GetObjectItem(m, "data");
                    const std::string to = json_str(cJSON_GetObjectItem(data, "header"), "to");
                    char *t = cJSON_PrintUnformatted(data);
                    std::lock_guard<std::mutex> l(phones_mu_);
                    for (Phone *p : phones_)
                        if (p->id() == to) p->send(t);
                    cJSON_free(t);
                }
                cJSON_Delete(js);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
    static void start_relay() {
        std::vector<std::string> argv{kPy, "-B", kSrc + "/tools/relay/relay_server.py", "serve", "--no-ipv6"};
        for (int i = 1; i <= kRelaySessions; ++i) {
            argv.push_back("--session");
            argv.push_back(sid(i) + "," + kRelayUser + "," + kRelayCred);
        }
        const std::string out = emu_->dir() + "/relay.out";
        relay_ = new Child(argv, out);
        ASSERT_TRUE(wait_until([&] { return slurp(out).find("udp4") != std::string::npos; }, 30000)) << slurp(out);
        cJSON *ports = cJSON_Parse(slurp(out).c_str());
        relay_port_ = static_cast<int>(num(ports, "udp4"));
        cJSON_Delete(ports);
        ASSERT_GT(relay_port_, 0);
    }
    static std::string sid(int n) {
        char b[16];
        std::snprintf(b, sizeof b, "p50-sess-%02d", n);
        return b;
    }
    static std::string token(int n) {
        cJSON *t = cJSON_CreateObject();
        cJSON *s = cJSON_AddObjectToObject(t, "session");
        cJSON_AddStringToObject(s, "uid", "u");
        cJSON_AddStringToObject(s, "devId", dev_.c_str());
        cJSON_AddStringToObject(s, "sessionId", sid(n).c_str());
        cJSON_AddStringToObject(s, "iceUfrag", "CallerUfrag12");
        cJSON_AddStringToObject(s, "icePassword", "callerpasswordcallerpass");
        cJSON_AddStringToObject(s, "aesKey", "8f1e2d3c4b5a69788796a5b4c3d2e1f0");
        cJSON *r = cJSON_AddObjectToObject(t, "udpRelay");
        cJSON_AddStringToObject(r, "domain", "relay.localhost");
        cJSON_AddStringToObject(r, "sessionId", sid(n).c_str());
        cJSON_AddStringToObject(r, "username", kRelayUser);
        cJSON_AddStringToObject(r, "credential", kRelayCred);
        cJSON *urls = cJSON_AddArrayToObject(r, "urls");
        cJSON_AddItemToArray(urls, cJSON_CreateString(("udp4:127.0.0.1:" + std::to_string(relay_port_)).c_str()));
        char *text = cJSON_PrintUnformatted(t);
        std::string out = text;
        cJSON_free(text);
        cJSON_Delete(t);
        return out;
    }

    void SetUp() override {
        clear_events();
        P2pTransferInitParam p = init_param(users_);
        ASSERT_EQ(kova_ipc_tranfser_init(&p), 0);
        ASSERT_EQ(p2p_test_transport_started(), 1);
        char pw[P2P_PASSWD_LEN + 1] = {};
        ASSERT_EQ(kova_ipc_p2p_get_pw(pw), 0);
        password_ = pw;
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> l(phones_mu_);
            phones_.clear();
        }
        owned_.clear();
        kova_ipc_tranfser_quit();
    }

    // A new phone, connected; false when the transport did not connect.
    Phone *phone() {
        const int n = ++next_;
        auto p = std::make_unique<Phone>("phone-" + std::to_string(n), dev_, token(n));
        Phone *raw = p.get();
        {
            std::lock_guard<std::mutex> l(phones_mu_);
            phones_.push_back(raw);
        }
        owned_.push_back(std::move(p));
        EXPECT_TRUE(raw->connected()) << "phone " << n << " did not connect\n" << ipc_test::log_text().substr(0, 4000);
        return raw;
    }
    void drop(Phone *p) {
        {
            std::lock_guard<std::mutex> l(phones_mu_);
            phones_.erase(std::find(phones_.begin(), phones_.end(), p));
        }
        for (auto it = owned_.begin(); it != owned_.end(); ++it)
            if (it->get() == p) {
                owned_.erase(it);
                break;
            }
    }
    std::string login_line(const std::string &extra = "") const {
        return "login " + std::string(P2P_LOGIN_USER) + " " + password_ + " " + emu_->act().local_key + " " + extra;
    }
    // Logs in and waits until the station gave the session a slot.
    bool log_in(Phone *p) {
        const uint32_t before = p2p_test_online();
        p->send(login_line());
        return wait_until([&] { return p2p_test_online() == before + 1; }, 60000);
    }
    static size_t closes(int reason) { return count_of(ipc_test::log_text(), "reason[" + std::to_string(reason) + "]"); }
    static bool closed_with(int reason, size_t before, int ms = 60000) {
        return wait_until([&] { return closes(reason) > before; }, ms);
    }
    static std::vector<std::string> calls(const std::string &api) {
        std::vector<std::string> v;
        std::istringstream in(slurp(emu_->state() + "/calls.jsonl"));
        for (std::string line; std::getline(in, line);) {
            cJSON *js = cJSON_Parse(line.c_str());
            if (json_str(js, "a") == api) v.push_back(line);
            cJSON_Delete(js);
        }
        return v;
    }

    static inline kova_test::TempBoardRoot *root_ = nullptr;
    static inline Emulator *emu_ = nullptr;
    static inline Child *watch_ = nullptr, *relay_ = nullptr;
    static inline std::thread router_;
    static inline int router_fd_ = -1;
    static inline std::atomic<bool> stop_router_{false};
    static inline std::string dev_;
    static inline int relay_port_ = 0;
    static inline std::mutex phones_mu_;
    static inline std::vector<Phone *> phones_;
    static inline int next_ = 0;
    std::vector<std::unique_ptr<Phone>> owned_;
    std::string password_;
    uint32_t users_ = 2;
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
        {"playback not there yet", "cmd 9 7 0 1 0", 7, P2P_WIRE_MARK, {1, 2}},
        {"talk-back not there yet", "cmd 10 8 0 1 0", 8, P2P_WIRE_MARK, {1, 2}},
        {"download not there yet", "cmd 11 11 0 1 0", 11, P2P_WIRE_MARK, {1, 2}},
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
                                                                  {TRANS_LIVE_VIDEO_CLARITY_SET, {1}}};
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
    c->send(login_line());
    ASSERT_TRUE(closed_with(4, before));
    const auto full_at = Clock::now();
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
    Phone *p = phone();
    // The listener waits for this phone's login when quit comes.
    ASSERT_TRUE(wait_until([] { return ipc_test::logged("listen ok session"); }, 60000));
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
