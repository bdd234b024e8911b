// The WebRTC session adapter: up to four WebRTC-type sessions of the
// transport, each fed by its own thread with ring-buffer H.264 and mu-law
// audio, the talk-back of one of them handed to the application, the
// peers' control messages from the module bus, and the transport's
// authentication check of new WebRTC sessions.
#include "kova_ipc_webrtc.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <cjson/cJSON.h>

#include "board/board.h"
#include "kova_ipc_p2p_common.h"
#include "kova_ipc_skill.h"
#include "kova_ipc_webrtc_test_hooks.h"
#include "kova_p2p_rtc.h"
#include "kova_ring_buffer.h"
#include "moto_mqtt.h"
#include "uni_log.h"
#include "uni_time.h"
#include "webrtc_codec.h"

namespace {

using namespace kova_webrtc;

constexpr size_t kThreadStack = 1024 * 1024;
constexpr uint32_t kTalkBufferLen = 1024;
constexpr int kCloseSessionEnd = 200;
constexpr uint32_t kSpeakerEventArg = 2;  // the talk-back events' argument from WebRTC sessions
constexpr uint32_t kLiveStopArgs[2] = {10, 2};
// A session holding the talk-back that has received no talk for this long
// gives it up to another session whose viewer talks (a viewer gone without
// a hang-up holds its session until the transport's consent check ends it).
constexpr uint64_t kTalkIdleMs = 1000;

// Step results of the audio and video steps.
constexpr int kStepSent = 0, kStepNoFrame = -1, kStepEnd = -2;

// One entry per WebRTC session. The identity fields (handle, session id)
// and the thread handle are written under the adapter's lock; the flags are
// written by the control handler and read by the session thread.
struct WebRtcSession {
    std::atomic<uint8_t> used{0};
    std::atomic<uint8_t> running{0};
    uint8_t channel = 0;
    std::atomic<uint8_t> video_started{0};
    std::atomic<uint8_t> audio_started{0};
    std::atomic<int32_t> resolution{1};
    std::atomic<int32_t> mic{0};
    // 1 while the session holds the talk-back.
    std::atomic<uint8_t> speaker{0};
    // The viewer switched its talk-back off (control message "speaker" 0):
    // its talk is not played until it switches it on again.
    std::atomic<uint8_t> talk_off{0};
    // Monotonic ms of the last talk packet received, or of taking the
    // talk-back.
    std::atomic<uint64_t> talk_at_ms{0};
    // Monotonic ms of the application's last refusal of the speaker to this
    // session (0: none): asked again a kTalkIdleMs later, not per packet.
    uint64_t refused_at_ms = 0;
    // The session's talk was dropped for another session's and that was
    // logged (once a session).
    bool drop_logged = false;
    std::atomic<int32_t> video{0};
    char session_id[64] = {};
    pthread_t thread{};
    bool joinable = false;
    int32_t handle = -1;
    std::atomic<uint32_t> key_frame_seen{0};
    // The encoder was asked for a key frame for the video that is about to
    // start (the session thread's own).
    bool start_asked = false;
    // The video channel whose codec was last refused, so that it is logged
    // once, not on every loop.
    int refused_channel = -1;
};

struct Adapter {
    std::atomic<uint8_t> private_mode{0};
    std::atomic<TransferRecvAudioCb> recv_audio{nullptr};
    std::atomic<TransferEventCb> event{nullptr};
    std::atomic<WebRtcKeyFrameRequest> key_frame_request{nullptr};
    std::mutex hooks_lock;
    WebRtcInitParam hooks{};
    StreamMediaInfo media{};
    WebRtcSession sessions[WEBRTC_MAX_SESSIONS];
    std::atomic<uint32_t> speaker_active{0};
    std::atomic<uint32_t> speaker_channel{0};
    // Guards the speaker fields, the entries' identity and their threads.
    std::mutex lock;
    std::atomic<bool> lock_made{false};
};

Adapter g;

// The transport's frame calls (tests put their own in place).
const WebRtcTransportOps kRealTransport = {kova_p2p_rtc_push_frame, kova_p2p_rtc_recv_frame, kova_p2p_rtc_close,
                                            kova_p2p_rtc_request_key_frame};
std::atomic<const WebRtcTransportOps *> g_transport{&kRealTransport};

int raise_event(TransferEvent ev, const uint32_t *args, size_t n) {
    TransferEventCb cb = g.event.load();
    if (!cb) return -1;
    uint32_t copy[2] = {};
    std::memcpy(copy, args, n * sizeof *args);
    return cb(ev, copy);
}

WebRtcInitParam hooks() {
    std::lock_guard<std::mutex> l(g.hooks_lock);
    return g.hooks;
}

// ---- Talk-back ownership ----------------------------------------------------

// Under g.lock. value 1 takes the talk-back for channel, any other value
// gives it back. 0, or -1 when refused.
int speaker_rule_locked(uint32_t channel, int value) {
    const uint32_t arg = kSpeakerEventArg;
    if (value == 1) {
        if (g.speaker_active) {
            PR_ERR("audio is start\xef\xbc\x8cstart failed\n");
            return -1;
        }
        const int r = raise_event(TRANS_SPEAKER_START, &arg, 1);
        if (r != 0) {
            PR_ERR("speak set failed! %d\n", r);
            return -1;
        }
        g.speaker_active = 1;
        g.speaker_channel = channel;
        PR_NOTICE("TRANS_SPEAKER_START channel:%u return %d\n", channel, r);
        return 0;
    }
    if (g.speaker_channel != channel) {
        PR_ERR("speaker channel not match [%u] [%u]\xef\xbc\x8c" "audio stop failed\n", g.speaker_channel.load(),
               channel);
        return -1;
    }
    const int r = raise_event(TRANS_SPEAKER_STOP, &arg, 1);
    if (r != 0) {
        PR_ERR("speak set failed! %d\n", r);
        return -1;
    }
    g.speaker_active = 0;
    PR_NOTICE("TRANS_SPEAKER_STOP channel:%u return %d\n", channel, r);
    return 0;
}

bool holds_talkback(const WebRtcSession &e) {
    return e.speaker == 1 && g.speaker_active == 1 && g.speaker_channel == e.channel;
}

// A session whose viewer sends talk takes the talk-back when it is free, or
// when its holder is ending or has received no talk for kTalkIdleMs: the
// speaker plays the viewer who talks. The speaker stays on across a
// hand-over. True when the session holds it.
bool take_talkback(WebRtcSession &e) {
    std::lock_guard<std::mutex> l(g.lock);
    if (e.talk_off || !e.running) return false;
    if (holds_talkback(e)) return true;
    const uint64_t now = board_monotonic_ms();
    if (!g.speaker_active) {
        if (e.refused_at_ms != 0 && now - e.refused_at_ms < kTalkIdleMs) return false;
        e.speaker = 1;
        if (speaker_rule_locked(e.channel, 1) == 0) {
            e.talk_at_ms = now;
            e.refused_at_ms = 0;
            return true;
        }
        e.speaker = 0;
        e.refused_at_ms = now;
        return false;
    }
    WebRtcSession &holder = g.sessions[g.speaker_channel % WEBRTC_MAX_SESSIONS];
    const bool ending = !holder.used || !holder.running || holder.speaker != 1;
    if (!ending && now - holder.talk_at_ms < kTalkIdleMs) {
        if (!e.drop_logged)
            PR_NOTICE("talk of channel %u dropped: channel %u talks\n", static_cast<uint32_t>(e.channel),
                      g.speaker_channel.load());
        e.drop_logged = true;
        return false;
    }
    PR_NOTICE("talk-back passes from channel %u (%s) to channel %u\n", g.speaker_channel.load(),
              ending ? "ending" : "silent", static_cast<uint32_t>(e.channel));
    holder.speaker = 0;
    g.speaker_channel = e.channel;
    e.speaker = 1;
    e.talk_at_ms = now;
    return true;
}

// ---- Media steps ------------------------------------------------------------

uint32_t video_codec_of(uint32_t channel) {
    std::lock_guard<std::mutex> l(g.lock);
    return g.media.video_codec[channel];
}

void audio_format(uint32_t *codec, uint32_t *rate) {
    std::lock_guard<std::mutex> l(g.lock);
    *codec = g.media.audio_codec[MEDIA_CHANNEL_AUDIO];
    *rate = g.media.audio_sample[MEDIA_CHANNEL_AUDIO];
}

int push(const WebRtcSession &e, uint8_t *data, uint32_t len, uint64_t pts, uint64_t ts, uint32_t type) {
    kova_p2p_rtc_frame_t f{};
    f.data = data;
    f.length = len;
    f.pts = pts;
    f.timestamp = ts;
    f.type = type;
    return g_transport.load()->push_frame(e.handle, &f);
}

int pack_video(WebRtcSession &e) {
    const uint32_t ch = e.resolution == 1 ? MEDIA_CHANNEL_SUB_VIDEO : MEDIA_CHANNEL_MAIN_VIDEO;
    // The transport packs and announces H.264 only: another codec's frames
    // would reach the peer as broken H.264.
    const uint32_t codec = video_codec_of(ch);
    if (codec != MEDIA_VIDEO_CODEC_H264) {
        if (e.refused_channel != static_cast<int>(ch)) {
            PR_ERR("video channel %u has codec %u, not H.264: no video for webrtc", ch, codec);
            e.refused_channel = static_cast<int>(ch);
        }
        return kStepNoFrame;
    }
    e.refused_channel = -1;
    const uint32_t user = RING_BUFFER_USER_WEBRTC_BASE + e.channel;
    RingBufferNode *node;
    if (!e.video_started) {
        // The viewer's video starts (or starts again on the other channel):
        // the encoder is asked for a key frame at once, so the first
        // picture does not wait for its next one when the buffer holds
        // none recent.
        const WebRtcTransportOps *t = g_transport.load();
        if (!e.start_asked && t->request_key_frame) t->request_key_frame(e.handle);
        e.start_asked = true;
        node = kova_ipc_ring_buffer_get_pre_video_frame(ch, user, 1);
        if (node) {
            e.start_asked = false;
            // Logged once the read succeeded: an empty channel is retried
            // every 10 ms.
            PR_NOTICE(ch == MEDIA_CHANNEL_SUB_VIDEO ? "get second video, channel(%u)" : "get first video, channel(%u)",
                      static_cast<uint32_t>(e.channel));
            e.video_started = 1;
        }
    } else {
        node = kova_ipc_ring_buffer_get_video_frame(ch, user, 0);
    }
    if (!node || !node->data || node->size == 0) return kStepNoFrame;
    const VideoClass c = classify_video(node->data, node->size, e.key_frame_seen != 0);
    if (c.verdict == VideoVerdict::kTooShort) {
        PR_ERR("data len too short %u", node->size);
        return kStepSent;
    }
    if (c.verdict == VideoVerdict::kBeforeSps) return kStepSent;
    if (!c.start_code_ok)
        PR_ERR("nalu header error, %d %d %d %d", node->data[0], node->data[1], node->data[2], node->data[3]);
    if (c.is_sps && !e.key_frame_seen) {
        PR_NOTICE("video get sps pps info...\n");
        e.key_frame_seen = 1;
    }
    const int r = push(e, node->data, node->size, node->pts, node->timestamp, c.push_type);
    if (r < 0) {
        PR_ERR("send video frame failed, ret = %d\n", r);
        return kStepEnd;
    }
    return kStepSent;
}

int pack_audio(WebRtcSession &e) {
    if (!e.key_frame_seen) return kStepSent;
    RingBufferNode *node =
        kova_ipc_ring_buffer_get_audio_frame(MEDIA_CHANNEL_AUDIO, RING_BUFFER_USER_WEBRTC_BASE + e.channel, 0);
    if (!node || !node->data || node->size == 0) return kStepNoFrame;
    if (!e.audio_started) {
        e.audio_started = 1;
        PR_NOTICE("get first audio, channel(%u)\n", static_cast<uint32_t>(e.channel));
        PR_NOTICE("first audio pts(%llu)\n", static_cast<unsigned long long>(node->pts));
    }
    uint32_t codec = 0, rate = 0;
    audio_format(&codec, &rate);
    uint8_t buf[kAudioBufferLen];
    uint32_t len = 0;
    switch (audio_to_ulaw(codec, rate, node->data, node->size, buf, sizeof buf, &len)) {
    case AudioVerdict::kOk:
        break;
    case AudioVerdict::kRateUnsupported:
        PR_ERR("sample not support(%u)", rate);
        return kStepNoFrame;
    case AudioVerdict::kTooLong:
        PR_ERR("audio frame of %u bytes does not fit %u bytes of mu-law, skipped", node->size, kAudioBufferLen);
        return kStepSent;
    case AudioVerdict::kBadInput:
        return kStepNoFrame;
    }
    const int r = push(e, buf, len, node->pts, node->timestamp, kPushAudio);
    if (r < 0) {
        PR_ERR("send audio frame failed, ret = %d\n", r);
        return kStepEnd;
    }
    return kStepSent;
}

// One talk-back packet: to the application when the session holds the
// talk-back (or takes it now), else dropped, so that talk never waits to
// be played late. The received length (0 when nothing was there).
int talk_receive(WebRtcSession &e) {
    uint8_t buf[kTalkBufferLen];
    kova_p2p_rtc_frame_t f{};
    f.data = buf;
    f.size = sizeof buf;
    const int r = g_transport.load()->recv_frame(e.handle, &f);
    if (r <= 0 || f.length == 0) return 0;
    if (!take_talkback(e)) return static_cast<int>(f.length);
    e.talk_at_ms = board_monotonic_ms();
    TransferRecvAudioCb cb = g.recv_audio.load();
    if (cb) {
        P2pTalkFrame t{};
        t.codec = MEDIA_AUDIO_CODEC_G711U;
        t.sample_rate = 8000;
        t.data_bits = 16;
        t.channels = 0;
        t.data = buf;
        t.length = f.length;
        cb(&t, 2);
    }
    return static_cast<int>(f.length);
}

// A short packet means the peer sends small frames: take the ones queued
// behind it in the same loop, so that the talk-back keeps up.
void talk_step(WebRtcSession &e) {
    const int n = talk_receive(e);
    int more = 0;
    if (n >= 1 && n <= 80)
        more = 3;
    else if (n >= 81 && n <= 160)
        more = 1;
    for (int i = 0; i < more; ++i) talk_receive(e);
}

// ---- Session thread ---------------------------------------------------------

void release_entry(WebRtcSession &e) {
    std::lock_guard<std::mutex> l(g.lock);
    e.running = 0;
    e.video_started = 0;
    e.audio_started = 0;
    e.resolution = 1;
    e.mic = 0;
    e.speaker = 0;
    e.talk_off = 0;
    e.talk_at_ms = 0;
    e.refused_at_ms = 0;
    e.drop_logged = false;
    e.video = 0;
    std::memset(e.session_id, 0, sizeof e.session_id);
    e.handle = -1;
    e.key_frame_seen = 0;
    e.refused_channel = -1;
    e.start_asked = false;
    // Last: from here creation may take the entry again (and joins this
    // thread first).
    e.used = 0;
}

void *session_proc(void *arg) {
    WebRtcSession &e = *static_cast<WebRtcSession *>(arg);
    const int handle = e.handle;
    char name[16];
    std::snprintf(name, sizeof name, "sess%d", handle);
    pthread_setname_np(pthread_self(), name);
    PR_NOTICE("begin___, (%d)\n", handle);
    const WebRtcInitParam h = hooks();
    if (h.start_check && h.start_check(h.arg) != 0) {
        PR_NOTICE("end___, no need to start webrtc server!\n");
        e.running = 0;
    } else if (e.running) {
        // A session stopped before it got here does not take the talk-back.
        {
            std::lock_guard<std::mutex> l(g.lock);
            e.speaker = 1;
            if (speaker_rule_locked(e.channel, 1) == 0)
                e.talk_at_ms = board_monotonic_ms();
            else
                e.speaker = 0;
        }
        // The sound starts at the newest frame, as the picture starts at
        // the newest key frame: the slot's reader may still stand where an
        // earlier session on it stopped.
        kova_ipc_ring_buffer_clean_user_state(MEDIA_CHANNEL_AUDIO, RING_BUFFER_USER_WEBRTC_BASE + e.channel);
    }
    while (e.running) {
        const int a = pack_audio(e);
        const int v = pack_video(e);
        if (a == kStepEnd || v == kStepEnd) break;
        talk_step(e);
        if (v == kStepNoFrame)
            board_sleep_ms(10);
        else
            board_sleep_us(10);
    }
    {
        std::lock_guard<std::mutex> l(g.lock);
        if (g.speaker_active && g.speaker_channel == e.channel) {
            const uint32_t a = kSpeakerEventArg;
            const int r = raise_event(TRANS_SPEAKER_STOP, &a, 1);
            g.speaker_active = 0;
            PR_NOTICE("rtc close,TRANS_SPEAKER_STOP return %d\n", r);
        }
    }
    g_transport.load()->close(handle, kCloseSessionEnd);
    if (h.end) h.end(h.arg);
    release_entry(e);
    raise_event(TRANS_LIVE_VIDEO_STOP, kLiveStopArgs, 2);
    PR_NOTICE("end___\n");
    return nullptr;
}

bool start_thread(WebRtcSession &e) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kThreadStack);
    const bool ok = pthread_create(&e.thread, &attr, session_proc, &e) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

// ---- Control messages -------------------------------------------------------

int find_entry_locked(const std::string &session_id) {
    for (int i = 0; i < WEBRTC_MAX_SESSIONS; ++i) {
        WebRtcSession &e = g.sessions[i];
        if (!e.used) continue;
        PR_DEBUG("sessionId is %s\n", e.session_id);
        if (e.session_id[0] == '\0') {
            PR_ERR("sessionId is error\n");
            continue;
        }
        if (session_id == e.session_id) return i;
    }
    return -1;
}

int apply_control(const ControlMsg &m) {
    std::lock_guard<std::mutex> l(g.lock);
    const int i = find_entry_locked(m.session_id);
    PR_NOTICE("webRtc_set_callback:session_id:%s,ch:%d,%s is %d\n", m.session_id.c_str(), i, m.type.c_str(),
              m.cmd_value);
    if (i < 0) return -1;
    WebRtcSession &e = g.sessions[i];
    if (m.type == "resolution") {
        // The other channel must start again from a key frame.
        if (m.cmd_value != e.resolution) e.video_started = 0;
        e.resolution = m.cmd_value;
        return 0;
    }
    if (m.type == "mic") {
        e.mic = m.cmd_value;
        return 0;
    }
    if (m.type == "video") {
        e.video = m.cmd_value;
        return 0;
    }
    if (m.type == "speaker") {
        e.speaker = m.cmd_value == 1 ? 1 : 0;
        e.talk_off = m.cmd_value == 1 ? 0 : 1;
        const int r = speaker_rule_locked(e.channel, m.cmd_value);
        if (r == 0 && m.cmd_value == 1) e.talk_at_ms = board_monotonic_ms();
        return r;
    }
    return 0;
}

// The transport's report that a viewer lost its picture: a session of ours
// passes it on to the application's encoders.
void on_peer_key_frame(int handle) {
    bool ours = false;
    {
        std::lock_guard<std::mutex> l(g.lock);
        for (const WebRtcSession &e : g.sessions) ours = ours || (e.used && e.handle == handle);
    }
    WebRtcKeyFrameRequest request = g.key_frame_request.load();
    PR_DEBUG("webrtc session %d asks for a key frame%s", handle, ours ? "" : " (not ours)");
    if (ours && request) request();
}

}  // namespace

// ---- Public calls -----------------------------------------------------------

extern "C" void kova_ipc_webrtc_set_key_frame_request(WebRtcKeyFrameRequest request) {
    g.key_frame_request.store(request);
}

namespace {

// The station's clock less UTC, to the millisecond, as the time service
// keeps it: the device clock is set in whole seconds at whatever phase of
// UTC's second, so the zone alone would put every report's time off by
// that phase.
int64_t device_zone_offset_ms() { return uni_time_get_device_offset_ms(); }

}  // namespace

extern "C" int kova_ipc_webrtc_audio_init(TransferRecvAudioCb recv_audio, TransferEventCb event,
                                          const StreamMediaInfo *media) {
    g.recv_audio = recv_audio;
    g.event = event;
    {
        std::lock_guard<std::mutex> l(g.lock);
        if (media)
            g.media = *media;
        else
            g.media = StreamMediaInfo{};
    }
    kova_p2p_rtc_set_key_frame_cb(on_peer_key_frame);
    // The station's clock runs in local time; what the transport sends is UTC.
    kova_p2p_rtc_set_utc_offset_cb(device_zone_offset_ms);
    const op_ret r = GetMotoInstance()->module_regist(WEBRTC_MODULE_NAME, kova_ipc_webrtc_parse);
    if (r != OPRT_OK) {
        PR_ERR("webrtc module regist failed %d", r);
        return r;
    }
    g.lock_made = true;
    return 0;
}

extern "C" int kova_ipc_webrtc_create_session(int handle, const char *session_id) {
    PR_NOTICE("begin___, id: %d\n", handle);
    if (g.private_mode) {
        PR_NOTICE("end___,id: %d, in private mode!", handle);
        return -1;
    }
    if (!session_id) return -1;
    WebRtcSession *e = nullptr;
    pthread_t old{};
    bool join_old = false;
    {
        std::lock_guard<std::mutex> l(g.lock);
        for (int i = 0; i < WEBRTC_MAX_SESSIONS && !e; ++i) {
            if (g.sessions[i].used) continue;
            e = &g.sessions[i];
            e->used = 1;
            e->running = 1;  // set here, so that a stop right after creation is not lost
            e->resolution = 1;
            e->channel = static_cast<uint8_t>(i);
            e->handle = handle;
            std::snprintf(e->session_id, sizeof e->session_id, "%s", session_id);
            join_old = e->joinable;
            old = e->thread;
            e->joinable = false;
        }
    }
    if (!e) {
        PR_ERR("no free webrtc session for %d", handle);
        return -1;
    }
    // The entry's previous thread has released it and is about to return.
    if (join_old) pthread_join(old, nullptr);
    if (!start_thread(*e)) {
        PR_ERR("create webrtc session thread failed");
        release_entry(*e);
        return -1;
    }
    {
        std::lock_guard<std::mutex> l(g.lock);
        e->joinable = true;
    }
    PR_NOTICE("end___, index: %d, channel: %d ,sessionid:%s\n", static_cast<int>(e->channel),
              static_cast<int>(e->channel), session_id);
    return 0;
}

extern "C" void kova_ipc_webrtc_parse(cJSON *message) {
    ControlMsg m;
    switch (parse_control(message, &m)) {
    case ControlParse::kOk:
        break;
    case ControlParse::kNull:
        PR_ERR("null mqtt message");
        return;
    case ControlParse::kNoHeaderOrMsg:
        PR_ERR("No header or msg in message");
        return;
    case ControlParse::kMemberMissing:
        PR_ERR("webrtc control message without a needed member");
        return;
    }
    const int res = apply_control(m);
    const std::string answer = control_answer(m, res);
    if (answer.empty()) {
        PR_ERR("webrtc answer not built");
        return;
    }
    const op_ret r = MotoPublishMqttMsg(m.moto_id.c_str(), WEBRTC_ANSWER_PROTOCOL, answer.c_str());
    if (r != OPRT_OK) PR_ERR("webrtc answer to %s not published %d", m.moto_id.c_str(), r);
}

extern "C" void kova_ipc_webrtc_private_mode(uint8_t value) {
    g.private_mode = value;
    if (value) kova_ipc_webrtc_stop();
}

extern "C" void kova_ipc_webrtc_stop(void) {
    PR_NOTICE("begin___\n");
    std::lock_guard<std::mutex> l(g.lock);
    for (WebRtcSession &e : g.sessions)
        if (e.used && e.running) e.running = 0;
    PR_NOTICE("end___\n");
}

extern "C" int kova_ipc_webrtc_init(const WebRtcInitParam *param) {
    {
        std::lock_guard<std::mutex> l(g.hooks_lock);
        g.hooks = param ? *param : WebRtcInitParam{};
    }
    const uint32_t value = 3;
    kova_ipc_skill_enable(IPC_SKILL_WEBRTC, &value);
    return 0;
}

extern "C" int kova_ipc_webrtc_alive_cnt(int *count) {
    if (!count) {
        PR_ERR("input param error");
        return -2;
    }
    int n = 0;
    for (const WebRtcSession &e : g.sessions) n += e.used ? 1 : 0;
    *count = n;
    return 0;
}

extern "C" int kova_p2p_rtc_auth(const char *id, int id_len, const char *auth, int auth_len) {
    if (!id || id_len < 0 || !auth || auth_len < 0) return -1;
    p2p_auth_rec rec{};
    if (kova_ipc_get_p2p_auth(&rec) != OPRT_OK) return -1;
    std::string key = std::string(rec.passwd, strnlen(rec.passwd, sizeof rec.passwd)) + ":" +
                      std::string(rec.local_key, strnlen(rec.local_key, sizeof rec.local_key));
    // The key is a secret: only its first characters reach the log.
    PR_DEBUG("(%.2s******)", key.c_str());
    char expected[kAuthTextLen + 1] = {};
    const int r = auth_value(reinterpret_cast<const uint8_t *>(key.data()), key.size(),
                             reinterpret_cast<const uint8_t *>(id), static_cast<size_t>(id_len), expected);
    std::fill(key.begin(), key.end(), '\0');
    std::memset(&rec, 0, sizeof rec);
    if (r != 0) {
        PR_ERR("mbedtls_md_setup returned -0x%04x\n", static_cast<unsigned>(-r));
        return -1;
    }
    const int ret = auth_matches(expected, kAuthTextLen, auth, static_cast<size_t>(auth_len)) ? 0 : -1;
    std::memset(expected, 0, sizeof expected);
    std::printf("ret: %d\n", ret);
    std::fflush(stdout);
    return ret;
}

// ---- Test hooks -------------------------------------------------------------

int kova_ipc_webrtc_audio_lock_count(void) { return g.lock_made ? 1 : 0; }

bool webrtc_test_wait_idle(uint32_t timeout_ms) {
    const uint64_t end = board_monotonic_ms() + timeout_ms;
    for (;;) {
        int n = 0;
        kova_ipc_webrtc_alive_cnt(&n);
        if (n == 0) break;
        if (board_monotonic_ms() > end) return false;
        board_sleep_ms(5);
    }
    for (WebRtcSession &e : g.sessions) {
        pthread_t t{};
        bool join = false;
        {
            std::lock_guard<std::mutex> l(g.lock);
            if (e.joinable && !e.used) {
                t = e.thread;
                join = true;
                e.joinable = false;
            }
        }
        if (join) pthread_join(t, nullptr);
    }
    return true;
}

void webrtc_test_session_flags(int index, WebRtcTestFlags *out) {
    const WebRtcSession &e = g.sessions[index];
    out->used = e.used;
    out->running = e.running;
    out->video_started = e.video_started;
    out->resolution = e.resolution;
    out->mic = e.mic;
    out->speaker = e.speaker;
    out->video = e.video;
    out->key_frame_seen = e.key_frame_seen;
}

void webrtc_test_speaker(uint32_t *active, uint32_t *channel) {
    *active = g.speaker_active;
    *channel = g.speaker_channel;
}

uint8_t webrtc_test_private_mode() { return g.private_mode; }

void webrtc_test_set_transport(const WebRtcTransportOps *ops) { g_transport = ops ? ops : &kRealTransport; }

void webrtc_test_peer_key_frame(int handle) { on_peer_key_frame(handle); }

int64_t webrtc_test_utc_offset_ms() { return device_zone_offset_ms(); }
