// The station side of phone-session tests (see p2p_station_peer.h).
#include "p2p_station_peer.h"

#include "cloud_emu_fixture.h"
#include "../p2p/coturn.h"
#include "gw_cntl.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_p2p_common.h"
#include "kova_ipc_p2p_test_hooks.h"
#include "kova_p2p_rtc.h"
#include "kova_ring_buffer.h"
#include "kova_tls.h"
#include "kv_storage.h"
#include "log_capture.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "test_board.h"
#include "wf_basic_intf.h"
#include "ws_db.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>

namespace station_peer {

using namespace cloud_emu_test;

namespace {

const uint8_t kDbKey[16] = {5, 0, 5, 0, 5, 0, 5, 0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint32_t kFps = 25;
constexpr uint32_t kPcmBytes = 640;  // 40 ms of 8 kHz 16-bit mono

Station *g_station = nullptr;
kova_test::TempBoardRoot *g_root = nullptr;
Emulator *g_emulator = nullptr;
Child *g_watch = nullptr;
kova_test::Coturn *g_coturn = nullptr;

std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Bytes read_file(const std::string &path) {
    const std::string s = slurp(path);
    return Bytes(s.begin(), s.end());
}

P2pTransferInitParam init_param(uint32_t users, TransferEventCb ev, TransferRecvAudioCb audio) {
    P2pTransferInitParam p{};
    p.on_recv_audio_cb = audio;
    p.on_event_cb = ev;
    p.audio_codec = MEDIA_AUDIO_CODEC_G711U;
    p.audio_sample = 8000;
    p.audio_databits = 16;
    p.max_client_num = users;
    StreamMediaInfo &m = p.media_info;
    m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[MEDIA_CHANNEL_AUDIO] = 1;
    m.video_codec[0] = m.video_codec[1] = MEDIA_VIDEO_CODEC_H264;
    m.video_bitrate[0] = 2048;
    m.video_bitrate[1] = 1024;
    m.video_fps[0] = m.video_fps[1] = kFps;
    m.video_gop[0] = m.video_gop[1] = kFps;
    m.video_width[0] = 1280;
    m.video_height[0] = 720;
    m.video_width[1] = 640;
    m.video_height[1] = 360;
    m.audio_codec[MEDIA_CHANNEL_AUDIO] = MEDIA_AUDIO_CODEC_PCM;
    m.audio_sample[MEDIA_CHANNEL_AUDIO] = 8000;
    m.audio_databits[MEDIA_CHANNEL_AUDIO] = 16;
    return p;
}

}  // namespace

// ---- Helpers ------------------------------------------------------------------

std::vector<Bytes> nal_units(const Bytes &b) {
    std::vector<Bytes> v;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && b[end - 1] == 0) --end;
                v.emplace_back(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos) v.emplace_back(b.begin() + static_cast<long>(start), b.end());
    return v;
}

std::vector<uint32_t> words(cJSON *answer) {
    std::vector<uint32_t> v;
    cJSON *w = cJSON_GetObjectItem(answer, "words");
    for (cJSON *e = w ? w->child : nullptr; e; e = e->next) v.push_back(static_cast<uint32_t>(e->valuedouble));
    return v;
}
double num(cJSON *js, const char *name) { return cJSON_GetNumberValue(cJSON_GetObjectItem(js, name)); }

// ---- Phone ----------------------------------------------------------------------

Phone::Phone(const std::string &id, const std::string &dev, const std::string &token, const std::string &dir)
    : id_(id), dev_(dev) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const std::string err = dir + "/" + id + ".err";
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(e, 2);
        ::close(in[1]);
        ::close(out[0]);
        ::execl(P2P_PHONE, P2P_PHONE, "--id", id.c_str(), "--connect", dev.c_str(), token.c_str(), "--seconds", "300",
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
    forwarder_ = std::thread([this] { forward(); });
}

Phone::~Phone() {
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

void Phone::send(const std::string &line) {
    std::lock_guard<std::mutex> l(write_mu_);
    const std::string s = line + "\n";
    (void)!::write(to_, s.data(), s.size());
}

cJSON *Phone::wait(const std::string &event, size_t from, int ms) {
    std::unique_lock<std::mutex> l(mu_);
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        for (size_t i = from; i < lines_.size(); ++i)
            if (json_str(lines_[i].get(), "event") == event) return lines_[i].get();
        if (eof_ || cv_.wait_until(l, end) == std::cv_status::timeout) return nullptr;
    }
}

size_t Phone::mark() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_.size();
}

bool Phone::connected(int ms) {
    cJSON *c = wait("connect", 0, ms);
    return c && num(c, "handle") > 0;
}

cJSON *Phone::ask(const std::string &line, int ms) {
    const size_t m = mark();
    send(line);
    return wait("answer", m, ms);
}

cJSON *Phone::stats() {
    const size_t m = mark();
    send("stats");
    return wait("stats", m, 10000);
}

void Phone::read_lines() {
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
void Phone::forward() {
    for (;;) {
        std::string text;
        {
            std::unique_lock<std::mutex> l(mu_);
            cv_.wait(l, [&] { return stop_ || !outgoing_.empty(); });
            if (outgoing_.empty()) return;
            text = outgoing_.front();
            outgoing_.pop_front();
        }
        g_emulator->emu("send " + dev_ + " 302 " + shell_quote(text));
    }
}

// ---- Station ----------------------------------------------------------------------

Station *Station::get() {
    if (!g_station) {
        g_station = new Station();
        g_station->start();
    }
    return g_station;
}

bool Station::make_clip(const std::string &size, std::vector<Frame> *out) {
    // A moving test picture with a frame counter, a key frame (with its
    // parameter sets) every second, one slice per picture.
    const std::string file = dir_ + "/clip_" + size + ".h264";
    int status = 0;
    const std::string log =
        run("/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v 100 -c:v libx264 "
            "-profile:v baseline -pix_fmt yuv420p -x264-params keyint=25:min-keyint=25:scenecut=0:repeat-headers=1 "
            "-bsf:v h264_mp4toannexb -f h264 " + file,
            &status);
    if (status != 0) {
        error_ = "ffmpeg: " + log;
        return false;
    }
    // Access units: parameter sets and SEI go with the slice that follows.
    Frame cur;
    for (const Bytes &u : nal_units(read_file(file))) {
        const uint8_t type = u.empty() ? 0 : u[0] & 0x1F;
        cur.data.insert(cur.data.end(), {0, 0, 0, 1});
        cur.data.insert(cur.data.end(), u.begin(), u.end());
        if (type == 5) cur.key = true;
        if (type == 1 || type == 5) {
            out->push_back(std::move(cur));
            cur = Frame{};
        }
    }
    if (out->empty() || !(*out)[0].key) {
        error_ = "clip " + size + " does not begin with a key frame";
        return false;
    }
    return true;
}

bool Station::start() {
    ipc_test::start_capture();
    g_root = new kova_test::TempBoardRoot();
    g_emulator = new Emulator("kova-live-uuid-0051", "authkeylive00051", "live51");
    g_emu = g_emulator;
    if (!g_emulator->start()) {
        error_ = "cloud emulator: " + slurp(g_emulator->dir() + "/serve.log");
        return false;
    }
    dir_ = g_emulator->dir();
    g_ca_pem = slurp(g_emulator->act().ca);
    if (!make_clip("1280x720", &clip_[0]) || !make_clip("640x360", &clip_[1])) return false;
    g_coturn = new kova_test::Coturn();
    if (!g_coturn->start()) {
        error_ = "coturn did not start";
        return false;
    }
    stun_port_ = g_coturn->port();
    g_root->write("/DeviceInfo/kova/.keep", "");
    if (ws_db_init("/DeviceInfo/kova/", kDbKey, 16) != 0) {
        error_ = "store";
        return false;
    }
    static HwlWfOps ops{};
    ops.wk_mode_get = h_mode;
    ops.get_station_status = h_station;
    wf_set_hwl_ops(&ops);
    kova_tls_set_ca_cache(load_emu_ca, replace_emu_ca);
    cJSON *ports = cJSON_Parse(slurp(g_emulator->state() + "/ports.json").c_str());
    const std::string api = json_str(ports, "url");
    cJSON_Delete(ports);
    bind_activated_gateway(g_emulator->act());
    gw_cntl *gw = get_gw_cntl();
    set_text(gw->gw_ai.hs_url, api);
    wd_gw_actv_if_write(&gw->gw_ai);
    dev_ = g_emulator->act().dev_id;
    // The station's signalling, as the cloud saw it, goes to the phone it
    // names.
    const std::string out = dir_ + "/p2p_watch.out", ready = dir_ + "/p2p_watch.ready";
    g_watch = new Child({kPy, "-B", kEmu, "--state", g_emulator->state(), "watch", dev_, "--timeout", "3000",
                         "--ready-file", ready},
                        out);
    if (!wait_until([&] { return ::access(ready.c_str(), F_OK) == 0; }, 60000)) {
        error_ = "cloud watch";
        return false;
    }
    router_fd_ = ::open(out.c_str(), O_RDONLY);
    router_ = std::thread([this] { route(); });
    mqc_set_camera_hooks(iot_permit_mqtt_connect_cb, iot_register_extra_mqt_cb);
    if (mqc_app_init(nullptr) != 0 || !wait_until([] { return get_mqc_conn_stat() == 1; }, 60000)) {
        error_ = "MQTT: " + ipc_test::log_text();
        return false;
    }
    for (uint32_t ch : {0u, 1u})
        if (kova_ipc_ring_buffer_init(ch, 2048, kFps, 4, nullptr) != 0) error_ = "ring";
    if (kova_ipc_ring_buffer_init(MEDIA_CHANNEL_AUDIO, 128, kFps, 4, nullptr) != 0) error_ = "ring";
    feeder_ = std::thread([this] { feed(); });
    return error_.empty();
}

void Station::route() {
    size_t done = 0;
    std::string text;
    while (!stop_router_) {
        char buf[8192];
        for (ssize_t n; (n = ::read(router_fd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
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
                for (auto &p : phones_)
                    if (p->id() == to) p->send(t);
                cJSON_free(t);
            }
            cJSON_Delete(js);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

// The capture side: while live video is on, both video channels get the
// next picture every 40 ms (the clip repeats from its first key frame) and
// the audio channel 40 ms of a 1 kHz tone.
void Station::feed() {
    size_t at = 0;
    uint64_t pts = 1000000, samples = 0;
    auto next = Clock::now();
    while (!stop_feed_) {
        next += std::chrono::milliseconds(1000 / kFps);
        std::this_thread::sleep_until(next);
        if (!live_) {
            at = 0;
            continue;
        }
        pts += 1000000 / kFps;
        for (uint32_t ch : {0u, 1u}) {
            const Frame &f = clip_[ch][at % clip_[ch].size()];
            kova_ipc_ring_buffer_append_data(ch, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                             f.key ? MEDIA_FRAME_TYPE_I : MEDIA_FRAME_TYPE_P, pts);
            std::lock_guard<std::mutex> l(mu_);
            fed_[ch].push_back(f);
        }
        Bytes pcm(kPcmBytes);
        for (size_t i = 0; i < kPcmBytes / 2; ++i, ++samples) {
            const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(samples) / 8000));
            pcm[2 * i] = static_cast<uint8_t>(v);
            pcm[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
        }
        kova_ipc_ring_buffer_append_data(MEDIA_CHANNEL_AUDIO, pcm.data(), kPcmBytes, MEDIA_FRAME_TYPE_AUDIO, pts);
        {
            std::lock_guard<std::mutex> l(mu_);
            fed_audio_.push_back(std::move(pcm));
        }
        ++at;
    }
}

int Station::on_event(TransferEvent ev, void *args) {
    auto *w = static_cast<uint32_t *>(args);
    Station *s = g_station;
    EventHook hook;
    {
        std::lock_guard<std::mutex> l(s->mu_);
        const int n = (ev == TRANS_LIVE_VIDEO_START || ev == TRANS_LIVE_VIDEO_STOP) ? 2 : 1;
        s->events_.emplace_back(ev, std::vector<uint32_t>(w, w + n));
        auto it = s->hooks_.find(ev);
        if (it != s->hooks_.end()) hook = it->second;
    }
    if (ev == TRANS_LIVE_VIDEO_START) s->live_ = true;
    if (ev == TRANS_LIVE_VIDEO_STOP) s->live_ = false;
    return hook ? hook(w) : 0;
}

void Station::on_audio(const P2pTalkFrame *, int) {}

bool Station::start_server(uint32_t users) {
    {
        std::lock_guard<std::mutex> l(mu_);
        events_.clear();
    }
    live_ = false;
    P2pTransferInitParam p = init_param(users, on_event, on_audio);
    if (kova_ipc_tranfser_init(&p) != 0 || p2p_test_transport_started() != 1) return false;
    char pw[P2P_PASSWD_LEN + 1] = {};
    if (kova_ipc_p2p_get_pw(pw) != 0) return false;
    password_ = pw;
    return true;
}

void Station::stop_server() {
    {
        std::lock_guard<std::mutex> l(phones_mu_);
        phones_.clear();
    }
    kova_ipc_tranfser_quit();
    live_ = false;
}

std::string Station::token(int n) const {
    char sid[32];
    std::snprintf(sid, sizeof sid, "l51-live-%02d", n);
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

Phone *Station::phone() {
    const int n = ++next_;
    auto p = std::make_unique<Phone>("phone-" + std::to_string(n), dev_, token(n), dir_);
    Phone *raw = p.get();
    {
        std::lock_guard<std::mutex> l(phones_mu_);
        phones_.push_back(std::move(p));
    }
    if (!raw->connected()) {
        ADD_FAILURE() << "phone " << n << " did not connect\n" << slurp(dir_ + "/phone-" + std::to_string(n) + ".err").substr(0, 3000);
        return nullptr;
    }
    return raw;
}

void Station::drop(Phone *p) {
    std::unique_ptr<Phone> gone;
    {
        std::lock_guard<std::mutex> l(phones_mu_);
        for (auto it = phones_.begin(); it != phones_.end(); ++it)
            if (it->get() == p) {
                gone = std::move(*it);
                phones_.erase(it);
                break;
            }
    }
}

std::string Station::login_line() const {
    return "login " + std::string(P2P_LOGIN_USER) + " " + password_ + " " + g_emulator->act().local_key;
}

bool Station::log_in(Phone *p) {
    const uint32_t before = p2p_test_online();
    p->send(login_line());
    return wait_until([&] { return p2p_test_online() == before + 1; }, 60000);
}

void Station::set_hook(TransferEvent ev, EventHook hook) {
    std::lock_guard<std::mutex> l(mu_);
    hooks_[ev] = std::move(hook);
}

std::vector<std::pair<int, std::vector<uint32_t>>> Station::events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
}

std::vector<Frame> Station::fed_video(uint32_t ch) {
    std::lock_guard<std::mutex> l(mu_);
    return fed_[ch];
}

std::vector<Bytes> Station::fed_audio() {
    std::lock_guard<std::mutex> l(mu_);
    return fed_audio_;
}

void Station::clear_fed() {
    std::lock_guard<std::mutex> l(mu_);
    fed_[0].clear();
    fed_[1].clear();
    fed_audio_.clear();
}

void Station::shutdown() {
    Station *s = g_station;
    if (!s) return;
    s->stop_server();
    s->stop_feed_ = true;
    if (s->feeder_.joinable()) s->feeder_.join();
    kova_p2p_rtc_deinit();
    mqc_test_release();
    kova_tls_set_ca_cache(nullptr, nullptr);
    s->stop_router_ = true;
    if (s->router_.joinable()) s->router_.join();
    if (s->router_fd_ >= 0) ::close(s->router_fd_);
    delete g_watch;
    g_watch = nullptr;
    delete g_coturn;
    g_coturn = nullptr;
    if (g_emulator) g_emulator->stop();
    delete g_emulator;
    g_emulator = nullptr;
    g_emu = nullptr;
    delete g_root;
    g_root = nullptr;
    delete s;
    g_station = nullptr;
}

}  // namespace station_peer
