// The streaming-gateway client: one instance and its "streamer" thread.
//
// The thread owns the socket, the buffers and the session it serves. Other
// threads (the MQTT client through the module bus, API callers) only post a
// request into a record under the request lock; the thread copies it when
// it serves it, so no session text is ever read while it is being written.
#include "tstreamer.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cloud_api.h"
#include "gw_cntl.h"
#include "gw_frame.h"
#include "kova_encryptor.h"
#include "kova_ipc_random.h"
#include "kova_ipc_skill.h"
#include "kova_ring_buffer.h"
#include "mem_pool.h"
#include "moto_mqtt.h"
#include "tstreamer_test_hooks.h"
#include "uni_log.h"
#include "uni_network.h"
#include "uni_thread.h"
#include "uni_time.h"

namespace {

constexpr const char *kModuleName = "wg";
constexpr uint32_t kMotoProtocol = 312;
constexpr uint32_t kUser = RING_BUFFER_USER_STREAMER;
constexpr uint32_t kDefaultMaxFrame = 307200;
// Empty 100 ms select slices are added up to this total, so 100 silent slices in a row lead to one
// debug line. The connection is not closed for it.
constexpr uint32_t kSelectTimeoutMs = 10000;
constexpr uint32_t kSelectSliceMs = 100;
// Upper bound of complete frames handled in one readable round, so that a gateway sending without
// pause cannot keep the thread from its writes and from posted requests.
constexpr int kRecvFramesPerRound = 8;
constexpr size_t kAuthTextMax = 256;
// Field sizes of the request (terminator not counted).
constexpr size_t kHostMax = 255;
constexpr size_t kCredMax = 32;
constexpr size_t kMotoIdMax = 143;
constexpr size_t kKeyMd5Max = 32;

constexpr int kErrServerClosed = -703;
constexpr int kErrSend = -909;

// One slot, not a queue: a later post overwrites an earlier one that the thread has not served
// yet. A stop posted over a waiting new request therefore cancels that request too.
enum Request : uint32_t { kNone = 0, kNew = 1, kStop = 2 };

// Handshake progress inside the waiting status: which gateway command may
// come next.
enum AuthStage { kAwaitC1, kAwaitC3, kAuthDone };

// One gateway session as the cloud asked for it. It is passed by value from pending to cur, so the
// thread works on its own strings while the next request is written into pending.
struct Session {
    std::string host;
    uint32_t port = 0;
    std::string username;
    std::string password;
    std::string session_id;
    std::string enc_key_md5;
    uint32_t mask = 0;
};

// Stream types in visiting order: audio, main, sub, third.
constexpr uint32_t kTypes[4] = {TSTREAMER_STREAM_AUDIO, TSTREAMER_STREAM_MAIN, TSTREAMER_STREAM_SUB,
                                TSTREAMER_STREAM_THIRD};
// Parallel to kTypes: the same index gives the stream bit and its ring-buffer channel. The clean
// and failed arrays of Instance use this index too, so the orders must be changed together.
constexpr uint32_t kChannels[4] = {RING_BUFFER_FIRST_AUDIO_CHANNEL, 0, 1, 2};

struct Instance {
    TStreamerOps ops{};
    // Written by the streamer thread only; atomic so that others can read it without the lock. A
    // session runs CONNECT, CONNECTED, WAITING (C1 expected), VERIFIED, WAITING (C3 expected),
    // STREAMING. DISCONNECT leads back to IDLE, where the next request is taken up.
    std::atomic<uint32_t> status{TSTREAMER_IDLE};
    std::atomic<uint32_t> paused{0};
    std::atomic<bool> quit{false};

    // Guarded by lock: the posted request, the session being served (its id
    // for stop requests), reply id, callbacks and the media description.
    std::mutex lock;
    uint32_t request = kNone;
    Session pending;
    // Copy of the served session's id for the stop check in ProcessMqttMessage, because cur
    // belongs to the thread and may not be read from outside. Empty means that no session is being
    // served.
    std::string active_session;
    std::string moto_id;
    std::string enc_key_md5;
    tstreamer_event_cb event_cb = nullptr;
    tstreamer_audio_cb audio_cb = nullptr;
    StreamMediaInfo media{};

    // Thread end, for the test shutdown.
    std::mutex end_lock;
    std::condition_variable end_cv;
    bool ended = false;
    thrd_handle thread = nullptr;

    // ---- owned by the thread ----
    Session cur;
    std::string dev_id;
    std::string local_key;
    std::string dev_random;
    std::string gw_sign;
    std::string gw_random;
    AuthStage stage = kAwaitC1;
    int fd = -1;
    std::vector<uint8_t> send_buf;
    size_t send_off = 0;
    // Bytes of send_buf still to go out. While it is not zero the buffer must be neither refilled
    // nor resized; on_writable builds the next command or frame only at zero.
    size_t send_left = 0;
    int send_type_idx = -1;  // media type of the pending frame, -1 command
    // Holds one whole frame, header first. Its fixed size is the reason why a header has to pass
    // check_recv_header before recv_need is raised by the length it announces.
    std::vector<uint8_t> recv_buf = std::vector<uint8_t>(gw::kHeaderSize + gw::kMaxRecvBody);
    size_t recv_got = 0;
    // Target for recv_got: the header size first, then header plus body. These counters live here
    // and not in on_readable, so a frame that arrives in pieces is continued in a later round.
    size_t recv_need = gw::kHeaderSize;
    bool recv_body = false;
    gw::Header recv_hdr{};
    uint32_t mask = 0;
    // Per type: reset the reader position of this user before the next read. Set for all types
    // when a session starts and for a type that is switched off, cleared once a frame has been
    // built.
    bool clean[4] = {false, false, false, false};
    bool failed[4] = {false, false, false, false};
    int next_idx = 0;
    // Highest timestamp put into the send buffer in this session; prepare_stream measures against
    // it whether a type lags behind.
    uint64_t newest_ts = 0;
    TStreamerTalkFrame talk{};
    uint32_t failures = 0;       // reconnects since the last good session
    uint32_t connect_at = 0;     // tick before which no reconnect starts
    uint32_t select_waited = 0;  // ms without socket activity
};

// Serialises creation and the test shutdown, so that two first callers cannot each build an
// instance and start a thread.
std::mutex g_create_lock;
std::atomic<Instance *> g_inst{nullptr};
std::atomic<uint32_t> g_backoff_base_ms{1000};
std::atomic<uint32_t> g_backoff_tries{5};
std::atomic<uint32_t> g_send_cap{0};
constexpr uint32_t kBackoffMaxMs = 60000;

// ---- small helpers -----------------------------------------------------

std::string masked(const std::string &secret) {
    return secret.size() > 2 ? secret.substr(0, 2) + "**************" : std::string("**");
}

// Looks at all bytes before it answers, so the time taken does not tell how many leading bytes
// matched. Texts of different length are refused at once.
bool ct_equal(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// The callback is copied under the lock but called without it: it runs on the streamer thread and
// may call operations that take the same non-recursive mutex, which would otherwise block for
// ever.
void raise_event(Instance &in, int event) {
    tstreamer_event_cb cb;
    {
        std::lock_guard<std::mutex> lk(in.lock);
        cb = in.event_cb;
    }
    if (cb == nullptr) return;
    uint32_t record[1] = {TSTREAMER_EVENT_CHANNEL};
    cb(event, record);
}

// ---- connection ----------------------------------------------------------

void reset_link(Instance &in) {
    in.send_off = in.send_left = 0;
    in.send_type_idx = -1;
    in.recv_got = 0;
    in.recv_need = gw::kHeaderSize;
    in.recv_body = false;
    in.stage = kAwaitC1;
    in.select_waited = 0;
}

// Closes the socket, forgets the session and tells the listener to stop both speaker and stream.
// The status turns idle last, so op_stop_streaming, which waits for idle, does not return before
// these callbacks have finished.
void disconnect(Instance &in) {
    PR_INFO("disconnect");
    if (in.fd >= 0) close(in.fd);
    in.fd = -1;
    reset_link(in);
    bool has_cb;
    {
        std::lock_guard<std::mutex> lk(in.lock);
        has_cb = in.event_cb != nullptr;
        in.active_session.clear();
    }
    if (has_cb) {
        PR_INFO("stop speaker...");
        raise_event(in, TSTREAMER_EVENT_SPEAKER_STOP);
        raise_event(in, TSTREAMER_EVENT_STREAM_STOP);
    }
    in.status = TSTREAMER_IDLE;
}

// After an error of the connection: reconnect with a growing delay, and go
// idle after a few failed sessions (a gateway that keeps refusing us is not
// hammered; the next cloud request starts afresh).
void fail_and_reconnect(Instance &in) {
    disconnect(in);
    uint32_t tries = g_backoff_tries.load();
    // With the defaults of 1000 ms and 5 tries the delays are 1000, 2000, 4000, 8000 and 16000 ms.
    // The sixth failure in a row finds failures at 5 and leaves the status idle, as disconnect has
    // set it. Only a completed handshake or a new request resets the count earlier.
    if (in.failures >= tries) {
        PR_ERR("gateway failed %u times, waiting for the next request", in.failures);
        in.failures = 0;
        return;
    }
    uint32_t delay = g_backoff_base_ms.load();
    // The test against kBackoffMaxMs stops the doubling before the value can overflow; the last
    // step may overshoot the limit and is cut by the min below.
    for (uint32_t i = 0; i < in.failures && delay < kBackoffMaxMs; ++i) delay *= 2;
    delay = std::min(delay, kBackoffMaxMs);
    ++in.failures;
    in.connect_at = uni_system_get_tick() + delay;
    PR_NOTICE("reconnect in %u ms (attempt %u)", delay, in.failures);
    {
        std::lock_guard<std::mutex> lk(in.lock);
        // disconnect has just cleared the id. It is put back because the session goes on during
        // the delay, and a stop message from the cloud must still find it.
        in.active_session = in.cur.session_id;
    }
    in.status = TSTREAMER_CONNECT;
}

void do_connect(Instance &in) {
    // The signed difference stays right when the 32-bit tick wraps: with a tick of 0xFFFFFFF0 and
    // connect_at at 0x10 it is -32, so the wait goes on. The sleep is short, not the whole delay,
    // so that the main loop can serve a stop or a new request meanwhile.
    if (static_cast<int32_t>(uni_system_get_tick() - in.connect_at) < 0) {
        uni_system_sleep(20);
        return;
    }
    Encryptor *enc = GetEncryptorInstance();
    // A mismatch is logged and the connection is tried all the same. A session without an MD5
    // skips the check.
    if (!in.cur.enc_key_md5.empty() && enc->CheckAndUpdateEncKey(in.cur.enc_key_md5.c_str()) != 0)
        PR_ERR("media key does not match the gateway's, streaming may fail");
    PR_INFO("connect to %s:%u", in.cur.host.c_str(), in.cur.port);
    int fd = -1;
    int r = unw_tcp_connect_host(&fd, in.cur.host.c_str(), static_cast<uint16_t>(in.cur.port), 3, 10000);
    if (r != 0 || fd < 0) {
        PR_ERR("fail to connect to server, ret %d", r);
        if (fd >= 0) close(fd);
        // A failed connect does not enter the growing delay of fail_and_reconnect: the session is
        // given up and the thread waits for the next request.
        std::lock_guard<std::mutex> lk(in.lock);
        in.active_session.clear();
        in.status = TSTREAMER_IDLE;
        return;
    }
    // Non-blocking from here on: on_readable and flush call until the socket reports that it would
    // block. On a blocking socket they would hang there, and no stop request could be served.
    unw_set_block(fd, 0);
    in.fd = fd;
    reset_link(in);
    in.status = TSTREAMER_CONNECTED;
    PR_INFO("connect success, ready to start auth");
}

// ---- sending -------------------------------------------------------------

// Sends what is pending. 0 when all is out or the socket is full, else the
// error.
int flush(Instance &in) {
    while (in.send_left > 0) {
        uint32_t n = static_cast<uint32_t>(in.send_left);
        uint32_t cap = g_send_cap.load();
        // A cap of zero means no limit. With a cap, each call sends one piece and returns, and the
        // rest leaves in later writable rounds through send_off and send_left.
        if (cap != 0) n = std::min(n, cap);
        int r = unw_send(in.fd, in.send_buf.data() + in.send_off, n);
        if (r > 0) {
            in.send_off += static_cast<size_t>(r);
            in.send_left -= static_cast<size_t>(r);
            if (cap != 0) return 0;  // one piece per writable round
            continue;
        }
        int code = unw_get_errno();
        // A full socket or an interrupted call is no error. The remainder stays pending and
        // io_round asks for writability again because send_left is not zero.
        if (r < 0 && (code == UNW_EAGAIN || code == UNW_EINTR || code == UNW_EWOULDBLOCK)) return 0;
        if (in.send_type_idx >= 0) {
            PR_ERR("channel[%d] send data fail ret %d", in.send_type_idx, r);
            in.failed[in.send_type_idx] = true;
        }
        return kErrSend;
    }
    return 0;
}

// Builds a command over the start of send_buf, so nothing may be pending when it is called. On
// failure the send state is untouched and the callers keep their status, which makes on_writable
// try again in a later round.
bool queue_command(Instance &in, uint32_t cmd, const std::string &json) {
    Encryptor *enc = GetEncryptorInstance();
    long n = gw::build_command(in.send_buf.data(), in.send_buf.size(), cmd, in.cur.session_id.c_str(), json,
                               enc->Encrypt, in.local_key.c_str());
    if (n < 0) {
        PR_ERR("encrypt fail for cmd %u: %ld", cmd, n);
        return false;
    }
    PR_DEBUG("auth message size=%d+%d+%d+%d", (int)gw::kHeaderSize, (int)gw::kCmdFixed,
             (int)(n - gw::kCmdData - gw::kSignLen), (int)gw::kSignLen);
    in.send_off = 0;
    in.send_left = static_cast<size_t>(n);
    in.send_type_idx = -1;
    return true;
}

// Opens the handshake with a fresh random text. It is kept in dev_random because on_cmd1 needs it
// to check the gateway's signature; a new one for each connection keeps an old answer from
// matching.
void send_auth_request(Instance &in) {
    char rnd[33] = {0};
    kova_ipc_random_hex(rnd, 32);
    in.dev_random = rnd;
    std::string json = "{\"devId\":\"" + in.dev_id + "\",\"authorization\":\"random=" + in.dev_random + "\"}";
    if (!queue_command(in, 0, json)) return;
    in.stage = kAwaitC1;
    in.status = TSTREAMER_WAITING;
}

// Answers the gateway's challenge. The signed text contains the signature and random value that
// on_cmd1 stored, so it may run only in the verified status. The stage then moves on to C3, after
// which a second C1 is dropped.
void send_auth_completion(Instance &in) {
    std::string text =
        in.cur.username + ":" + in.cur.session_id + ":" + in.dev_id + ":" + in.gw_sign + ":" + in.gw_random;
    std::string sig = gw::hmac_hex(in.cur.password, text);
    std::string json = "{\"devId\":\"" + in.dev_id + "\",\"statuscode\":200,\"authorization\":\"signature=" + sig +
                       "\"}";
    if (!queue_command(in, 2, json)) return;
    in.stage = kAwaitC3;
    in.status = TSTREAMER_WAITING;
}

// The next media frame into the send buffer; false when none is ready.
bool prepare_stream(Instance &in) {
    // Copied once per call, so the fields of a frame come from one consistent description and the
    // lock is not held while the frame is encrypted.
    StreamMediaInfo media;
    {
        std::lock_guard<std::mutex> lk(in.lock);
        media = in.media;
    }
    Encryptor *enc = GetEncryptorInstance();
    for (int k = 0; k < 4; ++k) {
        // The search starts at next_idx and wraps around. With next_idx at 2 the order is sub,
        // third, audio, main; types missing from the mask are skipped.
        int idx = (in.next_idx + k) % 4;
        uint32_t type = kTypes[idx];
        if ((in.mask & type) == 0) continue;
        uint32_t ch = kChannels[idx];
        if (in.clean[idx]) kova_ipc_ring_buffer_clean_user_state(ch, kUser);
        RingBufferNode *node = type == TSTREAMER_STREAM_AUDIO
                                   ? kova_ipc_ring_buffer_get_audio_frame(ch, kUser, in.failed[idx] ? 1 : 0)
                                   : kova_ipc_ring_buffer_get_video_frame(ch, kUser, in.failed[idx] ? 1 : 0);
        if (node == nullptr) continue;
        bool audio = type == TSTREAMER_STREAM_AUDIO;
        if ((audio && node->type != MEDIA_FRAME_TYPE_AUDIO) ||
            (!audio && node->type != MEDIA_FRAME_TYPE_P && node->type != MEDIA_FRAME_TYPE_I)) {
            PR_ERR("node type wrong");
            uni_system_sleep(20);
            continue;
        }
        // The buffer grows to the largest frame seen: a frame is never cut.
        size_t need = gw::video_frame_size(node->size);
        // Resizing may move the storage. That is allowed here because on_writable calls this
        // function only when no bytes are pending.
        if (in.send_buf.size() < need) in.send_buf.resize(need);
        long n;
        if (audio) {
            gw::AudioFields f{type, node->seq_no, media.audio_databits[ch], media.audio_sample[ch],
                              media.audio_codec[ch], node->timestamp, node->pts};
            n = gw::build_audio(in.send_buf.data(), in.send_buf.size(), f, node->data, node->size, enc->Encrypt,
                                in.local_key.c_str());
        } else {
            gw::VideoFields f{type,
                              node->seq_no,
                              node->type,
                              media.video_codec[ch],
                              media.video_width[ch],
                              media.video_height[ch],
                              media.video_fps[ch],
                              node->timestamp,
                              node->pts};
            n = gw::build_video(in.send_buf.data(), in.send_buf.size(), f, node->data, node->size, enc->Encrypt,
                                in.local_key.c_str());
        }
        if (n < 0) {
            PR_ERR("encrypt fail");
            continue;
        }
        // Cleared only after the frame was built. A visit that found no frame or failed to encrypt
        // leaves the flag set, and the reader position is reset again on the next visit.
        in.clean[idx] = false;
        in.failed[idx] = false;
        in.send_off = 0;
        in.send_left = static_cast<size_t>(n);
        in.send_type_idx = idx;
        // Streams go out roughly in timestamp order: a type that is behind
        // is served again until it catches up.
        if (node->timestamp > in.newest_ts) {
            in.newest_ts = node->timestamp;
            in.next_idx = (idx + 1) % 4;
        } else {
            in.next_idx = idx;
        }
        return true;
    }
    return false;
}

// One writable round. 0, or an error of the connection.
int on_writable(Instance &in, bool *worked) {
    // New output is chosen by status only when the previous one has left completely, so a command
    // or frame is never mixed into another. In the waiting status nothing is chosen: the gateway
    // has to speak first.
    if (in.send_left == 0) {
        switch (in.status.load()) {
        case TSTREAMER_CONNECTED: send_auth_request(in); break;
        case TSTREAMER_VERIFIED: send_auth_completion(in); break;
        case TSTREAMER_STREAMING:
            if (!in.paused.load()) prepare_stream(in);
            break;
        default: break;
        }
    }
    if (in.send_left == 0) return 0;
    size_t before = in.send_left;
    int r = flush(in);
    // Progress is measured in bytes. A round that moved none lets io_round sleep for a moment.
    if (in.send_left != before) *worked = true;
    return r;
}

// ---- receiving -----------------------------------------------------------

void on_cmd1(Instance &in, cJSON *root) {
    cJSON *a = cJSON_GetObjectItem(root, "authorization");
    if (!cJSON_IsString(a)) {
        PR_ERR("no authorization exist for response method");
        return;
    }
    std::string text = a->valuestring;
    if (text.size() > kAuthTextMax) {
        PR_ERR("auth string too long (%u)", (unsigned)text.size());
        return;
    }
    PR_DEBUG("auth string[%s]", text.c_str());
    std::string sig, rnd;
    if (gw::parse_authorization(text, &sig, &rnd) != 0) {
        PR_ERR("unexpected format authinfo [%s]", text.c_str());
        return;
    }
    std::string to_sign = in.cur.username + ":" + in.cur.session_id + ":" + in.dev_id + ":" + in.dev_random;
    std::string want = gw::hmac_hex(in.cur.password, to_sign);
    if (!ct_equal(want, sig)) {
        // Only a prefix of the expected value: the log must not let anyone
        // answer this challenge.
        PR_ERR("sign not match [%s][%s]", masked(want).c_str(), sig.c_str());
        return;
    }
    PR_INFO("check server sign PASS");
    // Both values go into the text signed by send_auth_completion. The new status makes io_round
    // ask for writability, and on_writable then sends that answer.
    in.gw_sign = sig;
    in.gw_random = rnd;
    in.status = TSTREAMER_VERIFIED;
}

// 0, or -1 when the connection must end.
int on_cmd3(Instance &in, cJSON *root) {
    cJSON *c = cJSON_GetObjectItem(root, "statuscode");
    if (!cJSON_IsNumber(c)) {
        PR_ERR("no statuscode exist for complete method");
        return 0;
    }
    // A refusal by the gateway ends the connection: -1 travels through on_command and on_readable
    // to io_round, which calls fail_and_reconnect.
    if (c->valueint != 200) {
        PR_ERR("auth %d fail", c->valueint);
        return -1;
    }
    PR_INFO("auth complete, 200 OK");
    in.stage = kAuthDone;
    in.status = TSTREAMER_STREAMING;
    // From here the session counts as good, so the next connection error starts again with the
    // shortest delay.
    in.failures = 0;
    // The reader positions may date from an earlier session. Resetting them all, together with the
    // timestamp and the visiting order, keeps the old state out of the new session.
    for (bool &f : in.clean) f = true;
    for (bool &f : in.failed) f = false;
    in.newest_ts = 0;
    in.next_idx = 0;
    raise_event(in, TSTREAMER_EVENT_STREAM_START);
    return 0;
}

// The stream types of a mask whose ring-buffer channel the media
// description does not enable.
uint32_t unmade_types(const Instance &in, uint32_t mask) {
    uint32_t unmade = 0;
    for (int i = 0; i < 4; ++i)
        if ((mask & kTypes[i]) && !in.media.channel_enable[kChannels[i]]) unmade |= kTypes[i];
    return unmade;
}

void on_cmd5(Instance &in, cJSON *root) {
    cJSON *t = cJSON_GetObjectItem(root, "streamType");
    // The range is checked on the double, before the integer is used. Zero is valid and stops all
    // media while the session stays up.
    if (!cJSON_IsNumber(t) || t->valuedouble < 0 || t->valuedouble > 15) {
        PR_ERR("no valid streamType in cmd 5");
        return;
    }
    uint32_t unmade;
    {
        std::lock_guard<std::mutex> lk(in.lock);
        unmade = unmade_types(in, static_cast<uint32_t>(t->valueint));
    }
    if (unmade) {
        PR_ERR("streamType %d asks for streams this device does not make (%u), cmd 5 refused", t->valueint, unmade);
        return;
    }
    // Replaces the mask of the original request for the rest of the session, reconnects included,
    // because in.mask is loaded from the request only in serve_requests. A refused command leaves
    // the previous mask in force.
    in.mask = static_cast<uint32_t>(t->valueint);
    PR_INFO("set streamType to %u", in.mask);
    // A type switched off starts clean when it is switched on again.
    for (int i = 0; i < 4; ++i)
        if ((in.mask & kTypes[i]) == 0) in.clean[i] = true;
}

void set_talk_u32(cJSON *obj, const char *name, uint32_t *out) {
    cJSON *v = cJSON_GetObjectItem(obj, name);
    // The range is tested before the cast, since converting a double that does not fit is
    // undefined. A missing or unfit member leaves the value of an earlier command in place.
    if (cJSON_IsNumber(v) && v->valuedouble >= 0 && v->valuedouble <= UINT32_MAX)
        *out = static_cast<uint32_t>(v->valuedouble);
}

void on_cmd6(Instance &in, cJSON *root) {
    cJSON *s = cJSON_GetObjectItem(root, "sessionId");
    if (!cJSON_IsString(s)) {
        PR_ERR("no sessionId exist");
        return;
    }
    if (std::strncmp(s->valuestring, in.cur.session_id.c_str(), gw::kSessionLen) != 0) {
        PR_ERR("sessionId error");
        return;
    }
    cJSON *codec = cJSON_GetObjectItem(root, "audioCodec");
    if (cJSON_IsObject(codec)) {
        set_talk_u32(codec, "codecType", &in.talk.codec);
        set_talk_u32(codec, "sample", &in.talk.sample_rate);
        set_talk_u32(codec, "dateBit", &in.talk.data_bits);
        set_talk_u32(codec, "channels", &in.talk.channels);
    }
    cJSON *st = cJSON_GetObjectItem(root, "status");
    // Only a numeric status of 0 stops the speaker. A missing status or one of another type starts
    // it.
    if (cJSON_IsNumber(st) && st->valuedouble == 0) {
        raise_event(in, TSTREAMER_EVENT_SPEAKER_STOP);
    } else {
        PR_INFO("set speaker...");
        raise_event(in, TSTREAMER_EVENT_SPEAKER_START);
    }
}

// The commands allowed in the current state; others are dropped, so that a
// gateway can neither skip the challenge nor steer a session it has not
// completed.
bool cmd_allowed(const Instance &in, uint32_t id) {
    uint32_t st = in.status.load();
    switch (id) {
    case 1: return st == TSTREAMER_WAITING && in.stage == kAwaitC1;
    case 3: return st == TSTREAMER_WAITING && in.stage == kAwaitC3;
    case 5:
    case 6: return st == TSTREAMER_STREAMING;
    default: return true;
    }
}

// Opens, filters and dispatches one command frame. Frames that fail the signature, do not parse or
// come at the wrong time are dropped and the connection goes on; an unknown id or a refused login
// returns -1 and ends it.
int on_command(Instance &in) {
    gw::Command cmd;
    Encryptor *enc = GetEncryptorInstance();
    int r = gw::open_command(in.recv_buf.data(), in.recv_hdr, enc->Decrypt, in.local_key.c_str(), &cmd);
    if (r == gw::kErrSign) {
        PR_ERR("Signature error!");
        return 0;
    }
    if (r != gw::kOk) {
        PR_ERR("cmd frame refused: %d", r);
        return 0;
    }
    PR_DEBUG("receive cmd frame id %u", cmd.id);
    if (cmd.id == 4) return 0;
    if (cmd.id != 1 && cmd.id != 3 && cmd.id != 5 && cmd.id != 6) {
        PR_ERR("unknow cmd ID: %u", cmd.id);
        return -1;
    }
    if (!cmd_allowed(in, cmd.id)) {
        PR_ERR("cmd %u not expected in status %u, dropped", cmd.id, in.status.load());
        return 0;
    }
    cJSON *root = cJSON_Parse(cmd.json.c_str());
    if (!cJSON_IsObject(root)) {
        PR_ERR("json parse fail. Rev:%s", cmd.json.c_str());
        // cJSON_Delete accepts null, so this covers both a failed parse and valid JSON that is not
        // an object.
        cJSON_Delete(root);
        return 0;
    }
    int ret = 0;
    switch (cmd.id) {
    case 1: on_cmd1(in, root); break;
    case 3: ret = on_cmd3(in, root); break;
    case 5: on_cmd5(in, root); break;
    case 6: on_cmd6(in, root); break;
    default: break;
    }
    cJSON_Delete(root);
    return ret;
}

void on_audio(Instance &in) {
    if (in.status.load() != TSTREAMER_STREAMING) {
        PR_ERR("Not auth ready for receive audio data");
        return;
    }
    Encryptor *enc = GetEncryptorInstance();
    // Holds the decrypted audio for this call only. The talk frame passed to the callback points
    // into it, so the callback must copy what it wants to keep.
    std::vector<uint8_t> plain(in.recv_hdr.length);
    uint32_t n = 0;
    gw::AudioFields f{};
    int r = gw::open_audio(in.recv_buf.data(), in.recv_hdr, enc->Decrypt, in.local_key.c_str(), &f, plain.data(),
                           &n);
    if (r == gw::kErrSign) {
        PR_ERR("Signature error!");
        return;
    }
    if (r != gw::kOk) {
        PR_ERR("talk-back frame refused: %d", r);
        return;
    }
    tstreamer_audio_cb cb;
    {
        std::lock_guard<std::mutex> lk(in.lock);
        cb = in.audio_cb;
    }
    if (cb == nullptr) return;
    TStreamerTalkFrame t = in.talk;
    t.data = plain.data();
    t.size = n;
    cb(&t, 3);
}

// Reads what the socket holds, frame by frame. 0, or a receive error.
int on_readable(Instance &in, bool *worked) {
    for (int frames = 0; frames < kRecvFramesPerRound;) {
        int n = unw_recv(in.fd, in.recv_buf.data() + in.recv_got, static_cast<uint32_t>(in.recv_need - in.recv_got));
        if (n == 0) {
            PR_ERR("service stopped by server!");
            return kErrServerClosed;
        }
        if (n < 0) {
            int code = unw_get_errno();
            if (code == UNW_EAGAIN || code == UNW_EINTR || code == UNW_EWOULDBLOCK) return 0;
            return n;
        }
        *worked = true;
        in.recv_got += static_cast<size_t>(n);
        if (in.recv_got < in.recv_need) continue;
        if (!in.recv_body) {
            // The length is checked before any body byte is read.
            in.recv_hdr = gw::unpack_header(in.recv_buf.data());
            int r = gw::check_recv_header(in.recv_hdr);
            if (r == gw::kErrType) {
                PR_ERR("receive unknown frame type %u", in.recv_hdr.type);
                return r;
            }
            if (r != gw::kOk) {
                PR_ERR("frame len error!!!! type %u len %u", in.recv_hdr.type, in.recv_hdr.length);
                return r;
            }
            in.recv_body = true;
            in.recv_need = gw::kHeaderSize + in.recv_hdr.length;
            continue;
        }
        ++frames;
        int r = 0;
        if (in.recv_hdr.type == gw::kTypeCommand) r = on_command(in);
        else if (in.recv_hdr.type == gw::kTypeAudio) on_audio(in);
        // The handlers read recv_buf and recv_hdr, so the state goes back to header reading only
        // after they are done, but before a result can leave the function.
        in.recv_got = 0;
        in.recv_need = gw::kHeaderSize;
        in.recv_body = false;
        if (r != 0) return r;
        if (in.fd < 0) return 0;
    }
    return 0;
}

// ---- the thread ----------------------------------------------------------

void serve_requests(Instance &in) {
    std::lock_guard<std::mutex> lk(in.lock);
    uint32_t st = in.status.load();
    // Pause acts like a stop in each round: it ends the session and throws away a waiting request.
    // The status and the request change under one lock, so op_stop_streaming cannot see an empty
    // request slot together with the old idle status.
    if (in.paused.load() || in.request == kStop) {
        if (st != TSTREAMER_IDLE) in.status = TSTREAMER_DISCONNECT;
        in.request = kNone;
        return;
    }
    if (in.request != kNew) return;
    // A new request is taken only when idle. If a session is still running, the first round sets
    // DISCONNECT and leaves the request posted, disconnect then closes the old session, and a
    // later round comes back here and starts the new one.
    if (st == TSTREAMER_IDLE) {
        in.cur = in.pending;
        in.mask = in.cur.mask;
        in.active_session = in.cur.session_id;
        in.failures = 0;
        in.connect_at = uni_system_get_tick();
        in.request = kNone;
        in.status = TSTREAMER_CONNECT;
    } else if (st != TSTREAMER_DISCONNECT) {
        in.status = TSTREAMER_DISCONNECT;  // the request is served once idle
    }
}

void io_round(Instance &in) {
    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_SET(in.fd, &rd);
    uint32_t st = in.status.load();
    // A socket is writable almost all the time, so asking for it with nothing to send would make
    // select return at once and the loop spin. While streaming it is always asked for, since
    // frames may turn up at any moment.
    bool want_write = in.send_left > 0 || st == TSTREAMER_CONNECTED || st == TSTREAMER_VERIFIED ||
                      (st == TSTREAMER_STREAMING && !in.paused.load());
    if (want_write) FD_SET(in.fd, &wr);
    // The short slice bounds how long a stop, a pause or a new request waits behind a silent
    // socket.
    int r = unw_select(in.fd + 1, &rd, &wr, nullptr, kSelectSliceMs);
    if (r < 0) {
        PR_ERR("Select failed,errno:%d", unw_get_errno());
        fail_and_reconnect(in);
        uni_system_sleep(100);
        return;
    }
    if (r == 0) {
        in.select_waited += kSelectSliceMs;
        if (in.select_waited >= kSelectTimeoutMs) {
            PR_DEBUG("select timeout");
            in.select_waited = 0;
        }
        return;
    }
    in.select_waited = 0;
    bool worked = false;
    // Reading comes first, so a command that changes the stream mask takes effect before the next
    // frame is chosen.
    if (FD_ISSET(in.fd, &rd)) {
        int e = on_readable(in, &worked);
        if (e != 0) {
            PR_ERR("recv failed: ret(%d) status(%u)", e, in.status.load());
            fail_and_reconnect(in);
            uni_system_sleep(100);
            return;
        }
        if (in.fd < 0) return;
    }
    if (FD_ISSET(in.fd, &wr)) {
        int e = on_writable(in, &worked);
        if (e != 0) {
            PR_ERR("send failed: ret(%d) status(%u)", e, in.status.load());
            fail_and_reconnect(in);
            return;
        }
    }
    // Nothing moved: give the producers time instead of spinning.
    if (!worked) uni_system_sleep(20);
}

bool wait_gw_ready(Instance &in) {
    while (!in.quit.load()) {
        gw_cntl *gw = get_gw_cntl();
        if (gw != nullptr && gw->gw_if.id[0] != '\0' && gw->gw_ai.lckey[0] != '\0') {
            // strnlen keeps the copy inside the array even if the text fills it without a
            // terminator. Id and key are copied once, before the main loop, and used by this
            // thread from then on.
            in.dev_id.assign(gw->gw_if.id, strnlen(gw->gw_if.id, sizeof gw->gw_if.id));
            in.local_key.assign(gw->gw_ai.lckey, strnlen(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey));
            PR_INFO("local key %s", masked(in.local_key).c_str());
            return true;
        }
        PR_DEBUG("wait gw init ...");
        uni_system_sleep(200);
    }
    return false;
}

void thread_main(void *arg) {
    Instance &in = *static_cast<Instance *>(arg);
    PR_INFO("ThreadStreaming thread start");
    if (wait_gw_ready(in)) {
        // Requests are not served until the message bus is initialised; it is retried every two
        // seconds and given up only on shutdown.
        MotoMqttInstance *bus = GetMotoInstance();
        while (!in.quit.load() && bus->init() != 0) uni_system_sleep(2000);
    }
    while (!in.quit.load()) {
        serve_requests(in);
        switch (in.status.load()) {
        case TSTREAMER_IDLE: uni_system_sleep(100); break;
        case TSTREAMER_DISCONNECT: disconnect(in); break;
        case TSTREAMER_CONNECT: do_connect(in); break;
        // The remaining statuses all have an open socket, which io_round relies on when it puts fd
        // into the select sets.
        default: io_round(in); break;
        }
    }
    if (in.fd >= 0) close(in.fd);
    in.fd = -1;
    std::lock_guard<std::mutex> lk(in.end_lock);
    in.ended = true;
    // Notified while end_lock is held, so the waiting shutdown cannot wake up and delete the
    // instance, condition variable included, while this call is still using it.
    in.end_cv.notify_all();
}

// ---- operations ----------------------------------------------------------

void op_set_media_setting(const StreamMediaInfo *info) {
    if (info == nullptr || g_inst == nullptr) return;
    std::lock_guard<std::mutex> lk(g_inst.load()->lock);
    g_inst.load()->media = *info;
}

void op_fill_cloud_gw_skills() {
    if (g_inst == nullptr) return;
    StreamMediaInfo m;
    {
        std::lock_guard<std::mutex> lk(g_inst.load()->lock);
        // Copied so that the skill calls and the formatting below run without the lock.
        m = g_inst.load()->media;
    }
    uint32_t on = 1;
    kova_ipc_skill_enable(IPC_SKILL_CLOUD_GW, &on);
    char text[IPC_SKILL_EXTRA_MAX + 1];
    // Escaped: the skills travel inside another JSON string.
    std::snprintf(text, sizeof text,
                  "\\\"videos\\\":[{\\\"streamType\\\":2,\\\"codecType\\\":%u,\\\"sampleRate\\\":%u,"
                  "\\\"profileId\\\":\\\"\\\",\\\"width\\\":%u,\\\"height\\\":%u},{\\\"streamType\\\":4,"
                  "\\\"codecType\\\":%u,\\\"sampleRate\\\":%u,\\\"width\\\":%u,\\\"height\\\":%u}],"
                  "\\\"audios\\\":[{\\\"codecType\\\":%u,\\\"sampleRate\\\":%u,\\\"dataBit\\\":%u,"
                  "\\\"channels\\\":1}]",
                  m.video_codec[0], m.video_freq[0], m.video_width[0], m.video_height[0], m.video_codec[1],
                  m.video_freq[1], m.video_width[1], m.video_height[1], m.audio_codec[9], m.audio_sample[9],
                  m.audio_databits[9]);
    kova_ipc_skill_enable(IPC_SKILL_EXTRA, text);
    PR_INFO("CLOUD GW skill info:%s", text);
}

void op_set_server_address(const char *host, uint32_t port) {
    if (host == nullptr || g_inst == nullptr) return;
    std::lock_guard<std::mutex> lk(g_inst.load()->lock);
    // A host longer than 255 characters is cut here, whereas a host in a cloud message of that
    // length is refused.
    g_inst.load()->pending.host.assign(host, strnlen(host, kHostMax));
    g_inst.load()->pending.port = port;
}

// Starts nothing by itself: sessions come from the requests that ProcessMqttMessage posts. The
// result only tells whether the thread is idle or already busy.
int op_start_streaming() {
    if (g_inst == nullptr) return OPRT_COM_ERROR;
    uint32_t st = g_inst.load()->status.load();
    if (st != TSTREAMER_IDLE) {
        PR_ERR("already streaming %u", st);
        return OPRT_TSTREAMER_BUSY;
    }
    return 0;
}

// Posts a stop and polls for up to 300 times 10 ms, about three seconds. It must not be called
// from an event or audio callback: these run on the streamer thread, which could not serve the
// stop while it waits here.
int op_stop_streaming() {
    if (g_inst == nullptr) return OPRT_COM_ERROR;
    {
        std::lock_guard<std::mutex> lk(g_inst.load()->lock);
        g_inst.load()->request = kStop;
    }
    // The thread closes the socket it owns; the caller waits for it.
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard<std::mutex> lk(g_inst.load()->lock);
            // Both conditions are needed. An idle status alone could be seen before the thread has
            // looked at the request, and an empty request slot alone while the socket is still
            // open.
            if (g_inst.load()->request == kNone && g_inst.load()->status.load() == TSTREAMER_IDLE) return 0;
        }
        uni_system_sleep(10);
    }
    PR_ERR("streamer did not stop in time");
    return OPRT_COM_ERROR;
}

// Sets a flag only. Once the thread has seen it, the running session is closed, and resuming does
// not bring it back: a new cloud request is needed.
void op_pause_streaming() {
    if (g_inst) g_inst.load()->paused = 1;
}

void op_resume_streaming() {
    if (g_inst) g_inst.load()->paused = 0;
}

// Null switches a callback off. Since callbacks are copied before they are called, the old one may
// still be running, or about to run, when this returns.
void op_register_callback(tstreamer_event_cb ev, tstreamer_audio_cb au) {
    if (g_inst == nullptr) return;
    std::lock_guard<std::mutex> lk(g_inst.load()->lock);
    g_inst.load()->event_cb = ev;
    g_inst.load()->audio_cb = au;
}

int op_send_moto_message(const char *json) {
    if (g_inst == nullptr || json == nullptr) return OPRT_INVALID_PARM;
    std::string id;
    {
        std::lock_guard<std::mutex> lk(g_inst.load()->lock);
        // The id comes from the latest message that carried one and is empty before that. Copying
        // it keeps the publish outside the lock, so a slow publish does not hold up the streamer
        // thread.
        id = g_inst.load()->moto_id;
    }
    return MotoPublishMqttMsg(id.c_str(), kMotoProtocol, json);
}

void on_module_message(cJSON *msg) { ProcessMqttMessage(msg); }

// A text member no longer than max; false when absent, not a text or too
// long.
bool text_member(cJSON *obj, const char *name, size_t max, std::string *out) {
    cJSON *v = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsString(v) || std::strlen(v->valuestring) > max) return false;
    *out = v->valuestring;
    return true;
}

bool number_member(cJSON *obj, const char *name, double lo, double hi, uint32_t *out) {
    cJSON *v = cJSON_GetObjectItem(obj, name);
    // Checked before the cast, so the value fits into 32 bits for the limits used here. A fraction
    // is cut off: 80.5 gives 80.
    if (!cJSON_IsNumber(v) || v->valuedouble < lo || v->valuedouble > hi) return false;
    *out = static_cast<uint32_t>(v->valuedouble);
    return true;
}

}  // namespace

// Creates the instance on the first call and returns the same table afterwards. The pointer lies
// inside the instance, so it stays valid until the test shutdown deletes it.
extern "C" TStreamerOps *GetTStreamerInstance(void) {
    std::lock_guard<std::mutex> lk(g_create_lock);
    if (g_inst != nullptr) return &g_inst.load()->ops;
    PR_INFO("tstream init start");
    auto *in = new (std::nothrow) Instance();
    if (in == nullptr) {
        PR_ERR("fail to malloc buffer for streaming");
        return nullptr;
    }
    int max_frame = kova_ipc_ring_buffer_get_max_frame_size();
    // A size of zero or below from the ring buffer falls back to the default. This is only the
    // starting size, as prepare_stream enlarges the buffer for bigger frames.
    size_t frame = max_frame > 0 ? static_cast<size_t>(max_frame) : kDefaultMaxFrame;
    in->send_buf.resize(frame + gw::kSendOverhead);
    in->ops = TStreamerOps{op_set_media_setting, op_fill_cloud_gw_skills, op_set_server_address,
                           op_start_streaming,   op_stop_streaming,       op_pause_streaming,
                           op_resume_streaming,  op_register_callback,    op_send_moto_message};
    GetEncryptorInstance();
    GetMotoInstance();
    if (MotoModuleRegist(kModuleName, on_module_message) != 0) PR_ERR("module %s not registered", kModuleName);
    // Published before the thread starts, so callbacks and messages find the instance from its
    // first moment. If the thread cannot be created, the pointer is taken back before the instance
    // is deleted.
    g_inst = in;
    thrd_param param{1024 * 1024, 0, "streamer"};
    op_ret r = CreateAndStart(&in->thread, nullptr, nullptr, thread_main, in, &param);
    if (r != OPRT_OK) {
        PR_ERR("streamer thread create failed %d", r);
        g_inst = nullptr;
        delete in;
        return nullptr;
    }
    PR_INFO("tstream init done");
    return &in->ops;
}

extern "C" uint32_t TStreamerGetStatus(void) { return g_inst ? g_inst.load()->status.load() : TSTREAMER_IDLE; }

// Checks a cloud message and posts it as a stop or a new session; the streamer thread does the
// work later. Zero therefore means accepted or ignored, not connected. While paused, messages are
// dropped with zero.
extern "C" int ProcessMqttMessage(cJSON *msg) {
    Instance *in = g_inst;
    if (in == nullptr) return OPRT_COM_ERROR;
    if (in->paused.load()) {
        PR_NOTICE("streamer is paused!");
        return 0;
    }
    if (msg == nullptr) {
        PR_ERR("null mqtt message");
        return OPRT_INVALID_PARM;
    }
    cJSON *header = cJSON_GetObjectItem(msg, "header");
    cJSON *body = cJSON_GetObjectItem(msg, "msg");
    if (!cJSON_IsObject(header) || !cJSON_IsObject(body)) {
        PR_ERR("No header or msg in message");
        return OPRT_INVALID_PARM;
    }
    cJSON *type = cJSON_GetObjectItem(header, "type");
    std::string sid;
    bool has_sid = text_member(header, "sessionId", kCredMax, &sid);
    // Held to the end: the stop check compares ids that the thread changes, unmade_types reads the
    // media description, and pending must be complete when request announces it.
    std::lock_guard<std::mutex> lk(in->lock);
    if (cJSON_IsString(type) && std::strcmp(type->valuestring, "stop") == 0) {
        // The test for an empty id keeps a stop with an empty sessionId from matching when no
        // session is active.
        bool active = !in->active_session.empty() && sid == in->active_session;
        bool waiting = in->request == kNew && sid == in->pending.session_id;
        if (has_sid && (active || waiting)) {
            PR_INFO("receive session stop request: %s", sid.c_str());
            in->request = kStop;
        } else {
            PR_NOTICE("receive invalid stop, ignore: %s", has_sid ? sid.c_str() : "");
        }
        return 0;
    }
    std::string moto_id, key_md5;
    // Id and key MD5 are remembered even if the rest of the message is refused below. A later
    // request without encKeyMd5 is served with the last one received.
    if (text_member(header, "moto_id", kMotoIdMax, &moto_id)) in->moto_id = moto_id;
    if (text_member(body, "encKeyMd5", kKeyMd5Max, &key_md5)) {
        in->enc_key_md5 = key_md5;
        PR_DEBUG("get encKeyMd5:%s", key_md5.c_str());
    }
    Session s;
    bool ok = has_sid && !sid.empty() && text_member(body, "host", kHostMax, &s.host) && !s.host.empty() &&
              number_member(body, "port", 1, 65535, &s.port) &&
              text_member(body, "username", kCredMax, &s.username) &&
              number_member(body, "streamType", 0, 15, &s.mask);
    cJSON *pw = cJSON_GetObjectItem(body, "password");
    // The password may be absent and is then empty. If present it must be a text of at most 32
    // characters, otherwise the whole request is refused.
    if (pw != nullptr && !text_member(body, "password", kCredMax, &s.password)) ok = false;
    if (ok && unmade_types(*in, s.mask)) {
        // A stream whose ring-buffer channel the station never fills would
        // be read for ever and deliver nothing: the request is refused.
        PR_ERR("stream type %u asks for streams this device does not make (%u)", s.mask, unmade_types(*in, s.mask));
        return OPRT_INVALID_PARM;
    }
    if (!ok) {
        // The refused request is logged for diagnosis with its password
        // (and any other secret member) masked.
        char *text = cJSON_PrintUnformatted(msg);
        char *shown = text ? cloud_mask_secrets(text) : nullptr;
        PR_ERR("mqtt message format error");
        PR_ERR("%s", shown ? shown : "");
        Free(shown);
        cJSON_free(text);
        return OPRT_INVALID_PARM;
    }
    // The debug host that wrote the stream to a local file is not served:
    // a remote request must not fill the device's memory.
    if (s.host == "local") {
        PR_ERR("host local refused");
        return OPRT_INVALID_PARM;
    }
    s.session_id = sid;
    s.enc_key_md5 = in->enc_key_md5;
    PR_INFO("address %s:%u, auth %s:%s, sessionID %s, stream type %u", s.host.c_str(), s.port, s.username.c_str(),
            masked(s.password).c_str(), sid.c_str(), s.mask);
    // The newest request wins: one still waiting is overwritten. The data goes in before the
    // request flag, both under the lock, so the thread copies a complete session.
    in->pending = s;
    in->request = kNew;
    PR_INFO("new mqtt request pending");
    return 0;
}

// Waits for the thread's end before freeing anything, since the thread uses the instance up to its
// last line. A running session is closed without stop events. No other thread may be inside an
// operation at this point, because they all work on the same instance.
extern "C" void tstreamer_test_shutdown(void) {
    std::lock_guard<std::mutex> lk(g_create_lock);
    Instance *in = g_inst;
    if (in == nullptr) return;
    in->quit = true;
    {
        std::unique_lock<std::mutex> e(in->end_lock);
        in->end_cv.wait(e, [in] { return in->ended; });
    }
    DeleteThrdHandle(in->thread);
    g_inst = nullptr;
    delete in;
}

// A max_tries of 0 sends the first connection error straight to idle, and a base of 0 makes all
// reconnects immediate, as doubling zero stays zero.
extern "C" void tstreamer_test_set_backoff(uint32_t base_ms, uint32_t max_tries) {
    g_backoff_base_ms = base_ms;
    g_backoff_tries = max_tries;
}

// Zero lifts the cap again. The value is read on each send, so it also affects a frame that is
// already partly sent.
extern "C" void tstreamer_test_set_send_cap(uint32_t max_bytes) { g_send_cap = max_bytes; }
