// The station side of phone-session tests (see p2p_station_peer.h).
#include "p2p_station_peer.h"

#include "../p2p/coturn.h"
#include "kova_ipc_p2p_test_hooks.h"
#include "kova_ring_buffer.h"

#include <cstring>
#include <map>

namespace station_peer {

using namespace cloud_emu_test;

namespace {

using ring_feed::kFps;

// get() creates the station and start() the other three. shutdown() deletes all four and sets the
// pointers back to null, so a later get() builds a fresh set.
Station *g_station = nullptr;
kova_test::TempBoardRoot *g_root = nullptr;
Emulator *g_emulator = nullptr;
kova_test::Coturn *g_coturn = nullptr;

// Channels 0 and 1 are declared as H.264 at 1280x720 and 640x360, the sizes start() passes to
// make_clip(), so change both places together. A GOP of kFps frames means one key frame a second,
// as in the clips.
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

// ---- Station ----------------------------------------------------------------------

Station *Station::get() {
    // g_station is set before start() runs because on_event() finds its station through that
    // pointer. The result of start() is not checked here: a failure is left in error_, and later
    // calls return the same station without trying again.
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
    // 100 frames at 25 a second make a 4 second clip, with key frames at 0, 25, 50 and 75.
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
    *out = ring_feed::access_units(kova_test::read_bytes(file));
    // The feed loops back to frame 0, so that frame has to be one a decoder can start from.
    if (out->empty() || !(*out)[0].key) {
        error_ = "clip " + size + " does not begin with a key frame";
        return false;
    }
    return true;
}

// The order matters: the emulator supplies the directory for the clips and the device id, and
// coturn the port that token() hands to phones. A failing step puts its reason in error_, and what
// was already created stays until shutdown().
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
    if (!make_clip("1280x720", &clip_[0]) || !make_clip("640x360", &clip_[1])) return false;
    g_coturn = new kova_test::Coturn();
    if (!g_coturn->start()) {
        error_ = "coturn did not start";
        return false;
    }
    stun_port_ = g_coturn->port();
    // This helper and bring_station_online() return an error text, where empty means success.
    error_ = p2p_phone_test::link_station_to_cloud(*g_emulator, *g_root);
    if (!error_.empty()) return false;
    dev_ = g_emulator->act().dev_id;
    if (!phones_.start(*g_emulator, dev_, 3000)) {
        error_ = "cloud watch";
        return false;
    }
    error_ = p2p_phone_test::bring_station_online();
    if (!error_.empty()) return false;
    if (!ring_feed::init_rings(2048, 128)) error_ = "ring";
    // The capture side: while live video is on, both video channels get the
    // next picture every 40 ms (the clip repeats from its first key frame)
    // and the audio channel 40 ms of a 1 kHz tone as 16-bit PCM.
    ring_feed::Plan feed;
    feed.video[0] = clip_[0];
    feed.video[1] = clip_[1];
    feed.audio = [](uint64_t at) {
        Bytes pcm;
        for (int16_t v : ring_feed::tone(1000, 8000, at)) {
            // Samples go out low byte first: -2 is 0xFFFE and becomes FE, FF. The cast to unsigned
            // keeps the shift free of sign extension.
            pcm.push_back(static_cast<uint8_t>(v));
            pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        }
        return pcm;
    };
    feed.on = [this] { return live_.load(); };
    // Fed pictures and audio are kept so that tests can compare them with what a phone received.
    // They pile up until clear_fed().
    feed.fed_video = [this](uint32_t ch, const Frame &f) {
        std::lock_guard<std::mutex> l(mu_);
        fed_[ch].push_back(f);
    };
    feed.fed_audio = [this](const Bytes &pcm) {
        std::lock_guard<std::mutex> l(mu_);
        fed_audio_.push_back(pcm);
    };
    feeder_.start(std::move(feed));
    return error_.empty();
}

// args is read as 32-bit words: two for live video start and stop, one for any other event. The
// hook is copied under the lock but called after its release, so it may itself call events() or
// set_hook() without deadlock. Its result is returned to the library, or 0 if there is no hook.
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
    // Cleared before the init call, so a start event from the new server is not overwritten. Hooks
    // and fed frames carry over from the previous run.
    live_ = false;
    P2pTransferInitParam p = init_param(users, on_event, on_audio);
    if (kova_ipc_tranfser_init(&p) != 0 || p2p_test_transport_started() != 1) return false;
    // The extra zeroed byte keeps the string terminated even when the password fills all
    // P2P_PASSWD_LEN bytes.
    char pw[P2P_PASSWD_LEN + 1] = {};
    if (kova_ipc_p2p_get_pw(pw) != 0) return false;
    password_ = pw;
    return true;
}

void Station::stop_server() {
    phones_.clear();
    kova_ipc_tranfser_quit();
    // Reset after the quit, so the feed goes quiet even if no stop event arrived.
    live_ = false;
}

std::string Station::token(int n) const {
    char sid[32];
    // The number is padded to two digits: 7 gives l51-live-07, while 100 gives l51-live-100.
    std::snprintf(sid, sizeof sid, "l51-live-%02d", n);
    return p2p_phone_test::session_token(dev_, sid, [this](cJSON *t) {
        cJSON *ices = cJSON_AddArrayToObject(t, "ices");
        cJSON *stun = cJSON_CreateObject();
        cJSON_AddStringToObject(stun, "urls", ("stun:127.0.0.1:" + std::to_string(stun_port_)).c_str());
        // The array takes ownership of stun, which is then freed with the whole token tree.
        cJSON_AddItemToArray(ices, stun);
    });
}

Phone *Station::phone() {
    // A new number for each call keeps names, session ids and .err files apart. On failure the
    // test is marked failed and null returned, so callers must check the result.
    const int n = ++next_;
    Phone *p = phones_.add("phone-" + std::to_string(n), token(n));
    if (!p->connected()) {
        ADD_FAILURE() << "phone " << n << " did not connect\n"
                      << slurp(dir_ + "/phone-" + std::to_string(n) + ".err").substr(0, 3000);
        return nullptr;
    }
    return p;
}

void Station::drop(Phone *p) { phones_.drop(p); }

// Needs a successful start_server() first, which fetches password_, and a running emulator for the
// local key.
std::string Station::login_line() const {
    return "login " + std::string(P2P_LOGIN_USER) + " " + password_ + " " + g_emulator->act().local_key;
}

bool Station::log_in(Phone *p) { return p2p_phone_test::log_in(p, login_line()); }

void Station::set_hook(TransferEvent ev, EventHook hook) {
    // A second hook for the same event replaces the first, and an empty one brings back the
    // default result of 0.
    std::lock_guard<std::mutex> l(mu_);
    hooks_[ev] = std::move(hook);
}

std::vector<std::pair<int, std::vector<uint32_t>>> Station::events() {
    // The copy is made under the lock, so the caller's list stays fixed while new events arrive.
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

// The feeder stops before the station is deleted because its callbacks hold this. g_station is
// cleared last, since on_event() uses it without a null check.
void Station::shutdown() {
    Station *s = g_station;
    if (!s) return;
    s->stop_server();
    s->feeder_.stop();
    p2p_phone_test::unlink_station();
    s->phones_.stop();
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
