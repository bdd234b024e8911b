// The station's side of the WebRTC interop runs: the real MQTT session with
// the local cloud, the P2P session server with the transport and the WebRTC
// adapter, and a ring buffer fed at 25 frames a second from an H.264 clip
// (ring channels 0 and 1) and with a mu-law tone (channel 9). The browser's
// offer reaches it as protocol 302 through the cloud; its talk-back reaches
// the received-audio callback, which counts bytes and loud frames.
//
// usage: webrtc_station --root DIR --api URL --activation JSON --clip FILE
//                       [--secret 1] [--speaker FILE.wav]
// --speaker: the talk-back as the speaker plays it, decoded to 16-bit PCM at
// 8 kHz, in a WAV whose lengths are brought up to date with every frame.
// Standard output: JSON lines {"event":"ready"|"counters",...}; standard
// input: "counters", "quit". The SDK's log goes to standard error.
#include "gw_cntl.h"
#include "kova_g711.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_p2p.h"
#include "kova_ipc_p2p_common.h"
#include "kova_ipc_webrtc.h"
#include "kova_ring_buffer.h"
#include "kova_tls.h"
#include "adapter_platform.h"
#include "board/board.h"
#include "board/board_host.h"
#include "uni_time.h"
#include "cloud_frame.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "kova_p2p_rtc.h"
#include "uni_log.h"
#include "wf_basic_intf.h"
#include "ws_db.h"
#include "ring_feed.h"

#include <cjson/cJSON.h>
#include <unistd.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kDbKey[16] = {5, 2, 5, 2, 5, 2, 5, 2, 9, 9, 9, 9, 5, 6, 7, 8};
std::string g_ca_pem;
std::mutex g_out_mu;
std::atomic<uint64_t> g_talk_bytes{0}, g_talk_frames{0}, g_talk_loud{0};
std::atomic<uint32_t> g_frames_fed{0};
// The application's key-frame requests (a viewer's PLI or FIR), and one
// not yet served by the feed.
std::atomic<uint32_t> g_key_requests{0};
std::atomic<bool> g_key_pending{false};
std::mutex g_ev_mu;
std::vector<std::string> g_events;
// The speaker's WAV (--speaker), written from the received-audio callback.
FILE *g_speaker = nullptr;
uint32_t g_speaker_bytes = 0;

// The JSON lines go to the original standard output; everything else the
// process prints (the SDK's log among it) goes to standard error.
FILE *g_json = nullptr;

void out(const std::string &line) {
    std::lock_guard<std::mutex> l(g_out_mu);
    std::fputs((line + "\n").c_str(), g_json);
    std::fflush(g_json);
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

std::string json_str(const cJSON *js, const char *name) {
    const cJSON *m = cJSON_GetObjectItem(js, name);
    return cJSON_IsString(m) ? m->valuestring : "";
}

template <size_t N>
void set_text(char (&dst)[N], const std::string &src) {
    std::memset(dst, 0, N);
    std::strncpy(dst, src.c_str(), N - 1);
}

op_ret load_ca(mbedtls_x509_crt *chain, const char *) {
    return mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char *>(g_ca_pem.c_str()),
                                  g_ca_pem.size() + 1) == 0
               ? OPRT_OK
               : OPRT_COM_ERROR;
}
op_ret keep_ca(const char *) { return OPRT_OK; }
int h_mode(int *m) { return *m = WWM_STATION, 0; }
int h_station(int *s) { return *s = WSS_GOT_IP, 0; }

// ---- The speaker's WAV -----------------------------------------------------

void put_le(uint8_t *p, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 44-byte header of 16-bit mono PCM at 8 kHz holding data_bytes.
void speaker_header(uint32_t data_bytes) {
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0};
    put_le(h + 4, 36 + data_bytes, 4);
    put_le(h + 24, 8000, 4);
    put_le(h + 28, 16000, 4);
    put_le(h + 32, 2, 2);
    put_le(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    put_le(h + 40, data_bytes, 4);
    std::fseek(g_speaker, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, g_speaker);
    std::fseek(g_speaker, 0, SEEK_END);
}

void speaker_append(const int16_t *pcm, uint32_t samples) {
    uint8_t buf[2];
    for (uint32_t i = 0; i < samples; ++i) {
        put_le(buf, static_cast<uint16_t>(pcm[i]), 2);
        std::fwrite(buf, 1, 2, g_speaker);
    }
    g_speaker_bytes += samples * 2;
    speaker_header(g_speaker_bytes);
    std::fflush(g_speaker);
}

// ---- The application's callbacks --------------------------------------------

int on_event(TransferEvent ev, void *args) {
    const uint32_t *w = static_cast<uint32_t *>(args);
    std::lock_guard<std::mutex> l(g_ev_mu);
    g_events.push_back(std::to_string(static_cast<int>(ev)) + ":" + std::to_string(w ? w[0] : 0));
    return 0;
}

void on_audio(const P2pTalkFrame *f, int) {
    if (!f || !f->data || f->length == 0) return;
    std::vector<int16_t> pcm(f->length);
    uint32_t n = 0;
    kova_g711_decode(KOVA_G711_ULAW, f->data, static_cast<int32_t>(f->length), pcm.data(), &n);
    double sum = 0;
    for (int16_t s : pcm) sum += static_cast<double>(s) * s;
    g_talk_bytes += f->length;
    g_talk_frames++;
    if (std::sqrt(sum / pcm.size()) > 300) g_talk_loud++;
    if (g_speaker) speaker_append(pcm.data(), n / 2);  // n counts bytes
}

// ---- The capture side -------------------------------------------------------

// 25 video frames and 25 audio frames (40 ms of a 440 Hz tone as mu-law) a
// second, each stamped with the wall time it was due at (a camera's capture
// time), also when the feed appends late in a burst.
ring_feed::Plan feed_plan(std::vector<ring_feed::Frame> frames) {
    ring_feed::Plan plan;
    plan.video[0] = frames;
    plan.video[1] = std::move(frames);
    plan.audio = [](uint64_t at) {
        const std::vector<int16_t> tone = ring_feed::tone(440, 6000, at);
        Bytes ulaw(tone.size());
        uint32_t len = 0;
        kova_g711_encode(KOVA_G711_ULAW, tone.data(), static_cast<int32_t>(tone.size() * 2), ulaw.data(), &len);
        ulaw.resize(len);
        return ulaw;
    };
    plan.captured = [](uint64_t late_ms) { return uni_time_get_frame_ms() - late_ms; };
    plan.fed_audio = [](const Bytes &) { g_frames_fed++; };
    plan.restart = [] { return g_key_pending.exchange(false); };
    return plan;
}

std::string counters() {
    cJSON *js = cJSON_CreateObject();
    cJSON_AddStringToObject(js, "event", "counters");
    cJSON_AddNumberToObject(js, "talkback_bytes", static_cast<double>(g_talk_bytes.load()));
    cJSON_AddNumberToObject(js, "talkback_frames", static_cast<double>(g_talk_frames.load()));
    cJSON_AddNumberToObject(js, "talkback_loud", static_cast<double>(g_talk_loud.load()));
    cJSON_AddNumberToObject(js, "frames_fed", g_frames_fed.load());
    cJSON_AddNumberToObject(js, "key_requests", g_key_requests.load());
    int sessions = 0;
    kova_ipc_webrtc_alive_cnt(&sessions);
    cJSON_AddNumberToObject(js, "webrtc_sessions", sessions);
    cJSON *ev = cJSON_AddArrayToObject(js, "events");
    {
        std::lock_guard<std::mutex> l(g_ev_mu);
        for (const std::string &e : g_events) cJSON_AddItemToArray(ev, cJSON_CreateString(e.c_str()));
    }
    char *t = cJSON_PrintUnformatted(js);
    std::string s = t;
    cJSON_free(t);
    cJSON_Delete(js);
    return s;
}

int fail(const std::string &why) {
    out("{\"event\":\"error\",\"what\":\"" + why + "\"}");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string root, api, activation, clip, speaker;
    bool secret = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--root") root = v;
        else if (k == "--api") api = v;
        else if (k == "--activation") activation = v;
        else if (k == "--clip") clip = v;
        else if (k == "--secret") secret = v == "1";
        else if (k == "--speaker") speaker = v;
    }
    if (root.empty() || api.empty() || activation.empty() || clip.empty()) {
        std::fprintf(stderr, "usage: webrtc_station --root DIR --api URL --activation JSON --clip FILE [--secret 1] "
                     "[--speaker FILE.wav]\n");
        return 2;
    }
    if (!speaker.empty()) {
        g_speaker = std::fopen(speaker.c_str(), "w+b");
        if (!g_speaker) {
            std::perror(speaker.c_str());
            return 2;
        }
        speaker_header(0);
    }
    g_json = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    adapter_platform_init();
    uni_log_set_level(LOG_LEVEL_DEBUG);
    board_host_lay_root(root.c_str());
    board_set_root(root.c_str());

    cJSON *act = cJSON_Parse(activation.c_str());
    if (!act) return fail("activation is not JSON");
    g_ca_pem = slurp(json_str(act, "ca"));
    if (ws_db_init("/DeviceInfo/kova/", kDbKey, 16) != 0) return fail("store");
    static HwlWfOps ops{};
    ops.wk_mode_get = h_mode;
    ops.get_station_status = h_station;
    wf_set_hwl_ops(&ops);
    kova_tls_set_ca_cache(load_ca, keep_ca);
    gw_cntl *gw = get_gw_cntl();
    if (!gw->mutex && CreateMutexAndInit(&gw->mutex) != 0) return fail("mutex");
    gw->gw_wsm.stat = 2;
    gw->gw_wsm.nc_tp = 3;
    gw->ext_stat = GW_EXT_NORMAL;
    set_text(gw->gw_if.id, json_str(act, "devId"));
    set_text(gw->gw_if.pv, "2.2");
    set_text(gw->gw_if.lpv, "3.3");
    set_text(gw->gw_ai.key, json_str(act, "secKey"));
    set_text(gw->gw_ai.lckey, json_str(act, "localKey"));
    set_text(gw->gw_ai.mq_url, json_str(act, "mqttUrl"));
    set_text(gw->gw_ai.hs_url, api);
    cJSON_Delete(act);
    cloud_frame_bind_gw(gw->gw_if.pv, gw->gw_if.lpv, gw->gw_ai.lckey);
    if (wd_gw_actv_if_write(&gw->gw_ai) != 0) return fail("activation record");

    mqc_set_camera_hooks(iot_permit_mqtt_connect_cb, iot_register_extra_mqt_cb);
    if (mqc_app_init(nullptr) != 0) return fail("mqtt");
    for (int i = 0; i < 600 && get_mqc_conn_stat() != 1; ++i) board_sleep_ms(100);
    if (get_mqc_conn_stat() != 1) return fail("mqtt session not up");

    const std::string c = slurp(clip);
    std::vector<ring_feed::Frame> frames = ring_feed::access_units(Bytes(c.begin(), c.end()));
    if (frames.empty()) return fail("empty clip");
    // As long as the station's capture keeps: a viewer who comes back finds
    // the seconds it missed still there.
    if (!ring_feed::init_rings(1024, 64, 0)) return fail("ring");
    ring_feed::Feeder feeder;
    feeder.start(feed_plan(std::move(frames)));

    // The application's key-frame request: the clip starts again at its key frame.
    kova_ipc_webrtc_set_key_frame_request([] {
        g_key_requests++;
        g_key_pending = true;
    });
    P2pTransferInitParam p{};
    p.on_recv_audio_cb = on_audio;
    p.on_event_cb = on_event;
    p.audio_codec = MEDIA_AUDIO_CODEC_G711U;
    p.audio_sample = 8000;
    p.audio_databits = 16;
    p.max_client_num = 4;
    StreamMediaInfo &m = p.media_info;
    m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[MEDIA_CHANNEL_AUDIO] = 1;
    m.video_codec[0] = m.video_codec[1] = MEDIA_VIDEO_CODEC_H264;
    m.video_bitrate[0] = m.video_bitrate[1] = 1024;
    m.video_fps[0] = m.video_fps[1] = 25;
    m.video_gop[0] = m.video_gop[1] = 25;
    m.video_width[0] = m.video_width[1] = 640;
    m.video_height[0] = m.video_height[1] = 360;
    m.audio_codec[MEDIA_CHANNEL_AUDIO] = MEDIA_AUDIO_CODEC_G711U;
    m.audio_sample[MEDIA_CHANNEL_AUDIO] = 8000;
    m.audio_databits[MEDIA_CHANNEL_AUDIO] = 16;
    const int r = kova_ipc_tranfser_init(&p);
    if (r != 0) {
        feeder.stop();
        return fail("p2p start " + std::to_string(r));
    }
    // Secret mode shuts phone-app sessions out; browser sessions still come in.
    if (secret && kova_ipc_tranfser_secret_mode(1) != 0) return fail("secret mode");
    char pw[P2P_PASSWD_LEN + 1] = {};
    kova_ipc_p2p_get_pw(pw);
    out(std::string("{\"event\":\"ready\",\"devId\":\"") + gw->gw_if.id + "\"}");

    for (std::string line; std::getline(std::cin, line);) {
        if (line == "counters") out(counters());
        if (line == "quit") break;
    }
    kova_ipc_tranfser_quit();
    feeder.stop();
    out(counters());
    mqc_test_release();
    kova_p2p_rtc_deinit();
    // Threads of the cloud layer may still be winding down: end here, without
    // running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(0);
}
