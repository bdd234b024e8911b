// The station side of the live-view benchmark (see bench_station.h).
#include "bench_station.h"

#include "adapter_platform.h"
#include "cloud_emu_fixture.h"
#include "coturn.h"
#include "gw_cntl.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_p2p.h"
#include "kova_ipc_p2p_common.h"
#include "kova_ipc_p2p_test_hooks.h"
#include "kova_p2p_rtc.h"
#include "kova_ring_buffer.h"
#include "kova_tls.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "test_board.h"
#include "test_spawn.h"
#include "wf_basic_intf.h"
#include "ws_db.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace live_view {

using namespace cloud_emu_test;

namespace {

const uint8_t kDbKey[16] = {6, 2, 6, 2, 6, 2, 6, 2, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint32_t kMaxUsers = 6;          // as the station program starts the server
constexpr uint32_t kVideoKbps = 2048;      // the main stream's configured rate
constexpr uint32_t kAudioRate = 8000;
constexpr uint32_t kAudioBits = 16;
constexpr uint32_t kPcmBytes = kAudioRate / 25 * kAudioBits / 8;  // 40 ms
constexpr int kPhoneSeconds = 180;         // a phone ends by itself after this
constexpr int kConnectMs = 60000;

// The NAL units of an Annex-B stream, with their start codes.
std::vector<std::vector<uint8_t>> annexb_units(const std::string &b) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (end > starts[k] && b[end - 1] == 0) --end;
        std::vector<uint8_t> u{0, 0, 0, 1};
        u.insert(u.end(), b.begin() + static_cast<long>(starts[k]), b.begin() + static_cast<long>(end));
        units.push_back(std::move(u));
    }
    return units;
}

P2pTransferInitParam server_param(TransferEventCb ev, TransferRecvAudioCb audio, const FeedInfo &f) {
    P2pTransferInitParam p{};
    p.on_recv_audio_cb = audio;
    p.on_event_cb = ev;
    p.audio_codec = MEDIA_AUDIO_CODEC_G711U;
    p.audio_sample = kAudioRate;
    p.audio_databits = kAudioBits;
    p.max_client_num = kMaxUsers;
    StreamMediaInfo &m = p.media_info;
    m.channel_enable[0] = m.channel_enable[MEDIA_CHANNEL_AUDIO] = 1;
    m.video_codec[0] = MEDIA_VIDEO_CODEC_H264;
    m.video_bitrate[0] = kVideoKbps;
    m.video_fps[0] = f.fps;
    m.video_gop[0] = f.gop;
    m.video_width[0] = f.width;
    m.video_height[0] = f.height;
    m.audio_codec[MEDIA_CHANNEL_AUDIO] = MEDIA_AUDIO_CODEC_PCM;
    m.audio_fps[MEDIA_CHANNEL_AUDIO] = f.audio_fps;
    m.audio_sample[MEDIA_CHANNEL_AUDIO] = kAudioRate;
    m.audio_databits[MEDIA_CHANNEL_AUDIO] = kAudioBits;
    return p;
}

// The application's part: live start and stop need nothing more of it here
// (the capture side feeds the ring all the time, as the station does).
int on_event(TransferEvent, void *) { return 0; }
void on_audio(const P2pTalkFrame *, int) {}

}  // namespace

// The phones' signalling goes to the station through one relay process
// (signal_relay.py): no process is started from this one per message, so
// that neither the starts nor the copy-on-write faults that follow a fork
// count as the station's.
class Relay {
public:
    bool start(const std::string &state, const std::string &dev, const std::string &err_file) {
        // posix_spawn, not fork: see Phone.
        const kova_test::Spawned sp = kova_test::spawn_piped(
            {kPy, "-B", kSrc + "/bench/live_view/signal_relay.py", kSrc, state, dev}, false, err_file);
        pid_ = sp.pid;
        to_ = sp.in;
        return pid_ > 0;
    }
    void send(const std::string &text) {
        std::lock_guard<std::mutex> l(mu_);
        const std::string line = text + "\n";
        (void)!::write(to_, line.data(), line.size());
    }
    // The end of its input ends it; by its pid after a bounded wait.
    void stop() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
        if (pid_ <= 0) return;
        if (!wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    ~Relay() { stop(); }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    std::mutex mu_;
};

struct Station::Peers {
    std::unique_ptr<kova_test::TempBoardRoot> root;
    std::unique_ptr<Emulator> emu;
    std::unique_ptr<kova_test::Coturn> coturn;
    std::unique_ptr<Child> watch;
    Relay relay;
};

Station::Station(std::string phone_binary, std::string dir)
    : phone_binary_(std::move(phone_binary)), dir_(std::move(dir)), peers_(std::make_unique<Peers>()) {}

Station::~Station() { stop(); }

bool Station::make_clip(std::string *error) {
    // A moving picture with grain, so that x264 needs the whole rate; no
    // B-frames (a camera's encoder sends pictures in order); parameter sets
    // before every key frame.
    const std::string file = dir_ + "/clip.h264";
    const uint32_t frames = feed_.fps * 8;
    int status = 0;
    const std::string log = run(
        "/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(feed_.width) + "x" +
            std::to_string(feed_.height) + ":rate=" + std::to_string(feed_.fps) +
            " -vf noise=alls=30:allf=t -frames:v " + std::to_string(frames) +
            " -c:v libx264 -preset veryfast -profile:v main -bf 0 -pix_fmt yuv420p -b:v 2000k -maxrate 2000k "
            "-bufsize 1000k -x264-params keyint=" + std::to_string(feed_.gop) + ":min-keyint=" +
            std::to_string(feed_.gop) + ":scenecut=0:repeat-headers=1 -bsf:v h264_mp4toannexb -f h264 " + file,
        &status);
    if (status != 0) {
        *error = "ffmpeg: " + log;
        return false;
    }
    // Access units: parameter sets and SEI go with the slice that follows.
    Frame cur;
    size_t bytes = 0;
    for (std::vector<uint8_t> &u : annexb_units(slurp(file))) {
        const uint8_t type = u.size() > 4 ? u[4] & 0x1F : 0;
        cur.data.insert(cur.data.end(), u.begin(), u.end());
        if (type == 5) cur.key = true;
        if (type == 1 || type == 5) {
            bytes += cur.data.size();
            clip_.push_back(std::move(cur));
            cur = Frame{};
        }
    }
    if (clip_.empty() || !clip_[0].key || clip_.size() % feed_.gop != 0) {
        *error = "the clip does not hold whole groups of pictures from a key frame";
        return false;
    }
    feed_.frames = static_cast<uint32_t>(clip_.size());
    feed_.video_kbps = static_cast<double>(bytes) * 8 * feed_.fps / static_cast<double>(clip_.size()) / 1000;
    feed_.audio_kbps = kAudioRate * kAudioBits / 1000.0;
    return true;
}

bool Station::start(std::string *error) {
    adapter_platform_init();
    if (!make_clip(error)) return false;
    peers_->root = std::make_unique<kova_test::TempBoardRoot>();
    peers_->emu = std::make_unique<Emulator>("kova-lvb-uuid-0062", "authkeylvb000062", "live_view");
    g_emu = peers_->emu.get();
    if (!g_emu->start()) {
        *error = "cloud emulator: " + slurp(g_emu->dir() + "/serve.log");
        return false;
    }
    g_ca_pem = slurp(g_emu->act().ca);
    peers_->coturn = std::make_unique<kova_test::Coturn>();
    if (!peers_->coturn->start()) {
        *error = "coturn did not start: " + peers_->coturn->log();
        return false;
    }
    stun_port_ = peers_->coturn->port();

    peers_->root->write("/DeviceInfo/kova/.keep", "");
    if (ws_db_init("/DeviceInfo/kova/", kDbKey, 16) != 0) {
        *error = "key-value store";
        return false;
    }
    station_wifi::install();
    kova_tls_set_ca_cache(load_emu_ca, replace_emu_ca);
    cJSON *ports = cJSON_Parse(slurp(g_emu->state() + "/ports.json").c_str());
    const std::string api = json_str(ports, "url");
    cJSON_Delete(ports);
    bind_activated_gateway(g_emu->act());
    gw_cntl *gw = get_gw_cntl();
    set_text(gw->gw_ai.hs_url, api);
    wd_gw_actv_if_write(&gw->gw_ai);
    dev_ = g_emu->act().dev_id;
    local_key_ = g_emu->act().local_key;

    // The station's signalling, as the cloud saw it, goes to the phone it
    // names. The watch writes into a pipe, so that the router sleeps in its
    // read instead of polling a file (its wake-ups would count as the
    // station's).
    const std::string out = dir_ + "/p2p_watch.fifo", ready = dir_ + "/p2p_watch.ready";
    if (::mkfifo(out.c_str(), 0600) != 0) {
        *error = "mkfifo " + out;
        return false;
    }
    router_ = std::thread([this, out] { route_loop(out); });
    if (!peers_->relay.start(g_emu->state(), dev_, dir_ + "/signal_relay.err")) {
        *error = "signal relay";
        return false;
    }
    peers_->watch = std::make_unique<Child>(std::vector<std::string>{kPy, "-B", kEmu, "--state", g_emu->state(),
                                                                     "watch", dev_, "--timeout", "600",
                                                                     "--ready-file", ready},
                                            out);
    if (!wait_until([&] { return ::access(ready.c_str(), F_OK) == 0; }, 60000)) {
        *error = "the emulator's watch did not start: " + slurp(out);
        return false;
    }

    mqc_set_camera_hooks(iot_permit_mqtt_connect_cb, iot_register_extra_mqt_cb);
    mqtt_ = true;
    if (mqc_app_init(nullptr) != 0 || !wait_until([] { return get_mqc_conn_stat() == 1; }, 60000)) {
        *error = "the station's MQTT session did not come up: " + g_emu->mosquitto_log();
        return false;
    }
    // As the station program sizes them: the video rate and frame rate for
    // the main stream, the PCM rate for audio; the default depth.
    if (kova_ipc_ring_buffer_init(0, kVideoKbps, feed_.fps, 0, nullptr) != 0 ||
        kova_ipc_ring_buffer_init(MEDIA_CHANNEL_AUDIO, kAudioBits * kAudioRate / 1024, 25, 0, nullptr) != 0) {
        *error = "ring buffer";
        return false;
    }
    feeder_ = std::thread([this] { feed_loop(); });

    P2pTransferInitParam p = server_param(on_event, on_audio, feed_);
    if (kova_ipc_tranfser_init(&p) != 0 || p2p_test_transport_started() != 1) {
        *error = "the session server did not start";
        return false;
    }
    server_ = true;
    char pw[P2P_PASSWD_LEN + 1] = {};
    if (kova_ipc_p2p_get_pw(pw) != 0) {
        *error = "no P2P password";
        return false;
    }
    password_ = pw;
    return true;
}

// The capture side: every 40 ms the next picture of the clip (repeated from
// its first key frame) and 40 ms of a 1 kHz tone, whether anyone watches or
// not.
void Station::feed_loop() {
    std::vector<uint8_t> pcm(kPcmBytes);
    uint64_t samples = 0, pts = 1000000;
    size_t at = 0;
    auto next = Clock::now();
    while (!stop_feed_) {
        next += std::chrono::microseconds(1000000 / feed_.fps);
        std::this_thread::sleep_until(next);
        pts += 1000000 / feed_.fps;
        const Frame &f = clip_[at++ % clip_.size()];
        kova_ipc_ring_buffer_append_data(0, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                         f.key ? MEDIA_FRAME_TYPE_I : MEDIA_FRAME_TYPE_P, pts);
        for (size_t i = 0; i < kPcmBytes / 2; ++i, ++samples) {
            const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(samples) /
                                                                kAudioRate));
            pcm[2 * i] = static_cast<uint8_t>(v);
            pcm[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
        }
        kova_ipc_ring_buffer_append_data(MEDIA_CHANNEL_AUDIO, pcm.data(), kPcmBytes, MEDIA_FRAME_TYPE_AUDIO, pts);
    }
}

// Ends when the watch ends (its end of the pipe closes).
void Station::route_loop(const std::string &fifo) {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t done = 0;
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = text.find('\n', done)) != std::string::npos;) {
            cJSON *js = cJSON_Parse(text.substr(done, nl - done).c_str());
            done = nl + 1;
            cJSON *m = cJSON_GetObjectItem(js, "message");
            if (num(m, "protocol") == PRO_RTC_SIGNALLING) {
                cJSON *data = cJSON_GetObjectItem(m, "data");
                const std::string to = json_str(cJSON_GetObjectItem(data, "header"), "to");
                char *t = cJSON_PrintUnformatted(data);
                std::lock_guard<std::mutex> l(phones_mu_);
                for (auto &p : phones_)
                    if (p->id() == to) p->send(t);
                cJSON_free(t);
            }
            cJSON_Delete(js);
        }
    }
    ::close(fd);
}

std::string Station::token(int n) const {
    char sid[32];
    std::snprintf(sid, sizeof sid, "lvb-live-%02d", n);
    cJSON *t = cJSON_CreateObject();
    cJSON *s = cJSON_AddObjectToObject(t, "session");
    cJSON_AddStringToObject(s, "uid", "u");
    cJSON_AddStringToObject(s, "devId", dev_.c_str());
    cJSON_AddStringToObject(s, "sessionId", sid);
    cJSON_AddStringToObject(s, "iceUfrag", "CallerUfrag12");
    cJSON_AddStringToObject(s, "icePassword", "callerpasswordcallerpass");
    cJSON_AddStringToObject(s, "aesKey", "8f1e2d3c4b5a69788796a5b4c3d2e1f0");
    cJSON *ices = cJSON_AddArrayToObject(t, "ices");
    cJSON *stun = cJSON_CreateObject();
    cJSON_AddStringToObject(stun, "urls", ("stun:127.0.0.1:" + std::to_string(stun_port_)).c_str());
    cJSON_AddItemToArray(ices, stun);
    char *text = cJSON_PrintUnformatted(t);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(t);
    return out;
}

void Station::forward(const std::string &signalling) { peers_->relay.send(signalling); }

bool Station::log_in(Phone *p) {
    const uint32_t before = p2p_test_online();
    p->send("login " + std::string(P2P_LOGIN_USER) + " " + password_ + " " + local_key_);
    return wait_until([&] { return p2p_test_online() == before + 1; }, kConnectMs);
}

Phone *Station::add_phone(std::string *error) {
    const int n = ++next_;
    const std::string id = "phone-" + std::to_string(n);
    auto p = std::make_unique<Phone>(phone_binary_, id, dev_, token(n), kPhoneSeconds, dir_ + "/" + id + ".err",
                                     [this](const std::string &s) { forward(s); });
    Phone *raw = p.get();
    {
        std::lock_guard<std::mutex> l(phones_mu_);
        phones_.push_back(std::move(p));
    }
    if (raw->pid() <= 0) {
        *error = id + ": could not start " + phone_binary_;
        return nullptr;
    }
    if (!raw->connected(kConnectMs)) {
        *error = id + " did not connect: " + slurp(dir_ + "/" + id + ".err").substr(0, 2000);
        return nullptr;
    }
    if (!log_in(raw)) {
        *error = id + " was not logged in";
        return nullptr;
    }
    return raw;
}

void Station::drop_phones() {
    std::vector<std::unique_ptr<Phone>> gone;
    {
        std::lock_guard<std::mutex> l(phones_mu_);
        gone.swap(phones_);
    }
    gone.clear();
}

void Station::stop() {
    drop_phones();
    if (server_) kova_ipc_tranfser_quit();
    stop_feed_ = true;
    if (feeder_.joinable()) feeder_.join();
    if (server_) kova_p2p_rtc_deinit();
    server_ = false;
    if (mqtt_) {
        mqc_test_release();
        kova_tls_set_ca_cache(nullptr, nullptr);
        mqtt_ = false;
    }
    // The watch's end closes the pipe: the router's read ends. A router
    // still waiting for the watch to open it is released by opening the
    // writing end once.
    peers_->relay.stop();
    peers_->watch.reset();
    if (router_.joinable()) {
        const int w = ::open((dir_ + "/p2p_watch.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
        router_.join();
    }
    if (peers_->coturn) peers_->coturn->stop();
    peers_->coturn.reset();
    if (peers_->emu) peers_->emu->stop();
    peers_->emu.reset();
    g_emu = nullptr;
    peers_->root.reset();
}

}  // namespace live_view
