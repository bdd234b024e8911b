// The P2P session server's module: start-up of the module and of the
// transport, quit, closing all streams, the secret (privacy) mode, the
// session watchdog and the callbacks handed to the transport.
#include "kova_ipc_p2p.h"

#include <cjson/cJSON.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <new>
#include <system_error>

#include "aes_codec.h"
#include "board/board.h"
#include "gw_cntl.h"
#include "ipc_cloud_api.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_p2p_server.h"
#include "kova_ipc_p2p_test_hooks.h"
#include "kova_ipc_webrtc.h"
#include "kova_iot_api.h"
#include "kova_p2p_rtc.h"
#include "lan_protocol.h"
#include "log_serv.h"
#include "kova_ipc_skill.h"
#include "mem_pool.h"
#include "moto_mqtt.h"
#include "mqc_app.h"
#include "tstreamer.h"
#include "uni_log.h"
#include "uni_msg_queue.h"

namespace kova_p2p_server {

// Set early in start-up, well before inited, because the helpers that start-up calls read it. A
// non-null pointer therefore does not mean a usable module; the public calls test inited as well.
Module *g_mod = nullptr;
// Owns the module record while the module is initialised (g_mod aliases it).
std::unique_ptr<Module> g_mod_owner;
std::atomic<TransferEventCb> g_event_cb{nullptr};
std::atomic<TransferRecvAudioCb> g_recv_audio_cb{nullptr};

namespace {

// Guards start-up and quit against each other (the module record itself).
std::mutex g_life_lock;
// While set, the watchdog thread keeps running but skips its passes, so a test can run them one by
// one through p2p_test_watchdog_pass.
std::atomic<bool> g_hold_watchdog{false};
std::atomic<int> g_transport_started{0};
// When not null, used in place of g_aes_ops. The pointer is kept as given, so the table behind it
// must outlive its use.
std::atomic<const aes_hw_ops *> g_aes_override{nullptr};
aes_hw_ops g_aes_ops{};


void name_thread(const char *name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// ---- Code conversions -------------------------------------------------------

uint32_t video_codec_code(uint32_t codec) {
    // Codes 1 to 4 become 17 to 20. The other values are logged and get 18, the code of input 2,
    // so the caller cannot tell a fallback from a real match.
    if (codec >= 1 && codec <= 4) return codec + 16;
    if (codec >= 5 && codec <= 98)
        PR_WARN("un likely");
    else
        PR_WARN("video type error[%d]", codec);
    return 18;
}

// Codes 101 to 109 become 129 to 137, so 105 and 106 give the 133 and 134 that the PCM packer
// looks for. The rest are logged and fall back to 129, the code of 101.
uint32_t audio_codec_code(uint32_t codec) {
    if (codec >= 101 && codec <= 109) return codec + 28;
    if (codec < 101 || codec > 198)
        PR_WARN("video type error[%d]", codec);
    else
        PR_WARN("un likely");
    return 129;
}

// The code is the position in the table, so 16000 gives 3 and the order of the entries must not
// change. An unlisted rate is logged and gets 0, the same as 8000.
uint32_t sample_rate_code(uint32_t hz) {
    static const uint32_t rates[] = {8000, 11000, 12000, 16000, 22000, 24000, 32000, 44000, 48000};
    for (uint32_t i = 0; i < sizeof rates / sizeof rates[0]; ++i)
        if (rates[i] == hz) return i;
    PR_WARN("not support type[%d]", hz);
    return 0;
}

uint32_t data_bits_code(uint32_t bits) { return bits == 8 ? 0 : 1; }
uint32_t channel_code(uint32_t ch) { return ch == 1 ? 1 : 0; }

// ---- Log sequence -----------------------------------------------------------

namespace {
// Common end of the four seq_ helpers. Without a module or a log the record is dropped, so they
// may be called at any stage of start-up. With error set, the sequence is reset after the insert
// and the next record begins a new one; the callers also use this to finish a sequence that went
// well, as at the end of start-up.
void seq_put(uint8_t no, uint8_t type, int32_t v, const char *s, bool error) {
    if (!g_mod || !g_mod->seq) return;
    log_seq_rec r{};
    r.seq = no;
    r.type = type;
    if (type == LS_TP_STR && s)
        std::snprintf(r.val.str, sizeof r.val.str, "%s", s);
    else
        r.val.i = v;
    if (error) {
        insert_error_log_seq(g_mod->seq, &r);
        reset_log_seq(g_mod->seq);
    } else {
        insert_log_seq(g_mod->seq, &r);
    }
}

// Turns the sequence into text and posts it to the online log service. The text belongs to this
// function and is freed on both paths, posted or not; the posted length includes the terminating
// zero.
void p2p_err_log_seq_cb(log_seq *ls, uint32_t, uint8_t) {
    char *text = nullptr;
    if (make_log_seq_string(ls, &text) != OPRT_OK || !text) {
        PR_ERR("err log is NULL");
        return;
    }
    // Before the online log service has started there is no one to post to.
    const uint16_t id = log_serv_get_err_log_msg_id();
    if (id != 0) cmmod_post_msg_copy(id, text, static_cast<uint32_t>(strlen(text) + 1));
    Free(text);
}
}  // namespace

void seq_int(uint8_t no, int32_t v) { seq_put(no, LS_TP_INT, v, nullptr, false); }
void seq_str(uint8_t no, const char *s) { seq_put(no, LS_TP_STR, 0, s, false); }
void seq_err_int(uint8_t no, int32_t v) { seq_put(no, LS_TP_INT, v, nullptr, true); }
void seq_err_str(uint8_t no, const char *s) { seq_put(no, LS_TP_STR, 0, s, true); }

// Gives one asterisk for each character, so a log line shows whether a value is present and how
// long it is. Null gives an empty string.
std::string masked(const char *secret) {
    const std::string s = secret ? secret : "";
    return std::string(s.size(), '*');
}

// Asks the transport to close the handle and leaves the slot untouched: its state and handle still
// stand when this returns.
void close_session(int handle, int reason) {
    PR_NOTICE("close session[%d] reason[%d]", handle, reason);
    kova_p2p_rtc_close(handle, reason);
}

// Takes each slot's lock in turn, so the caller must not hold one: std::mutex is not recursive. A
// slot that is taken but not open is logged and gets no close. The sessions may still be ending
// when this returns; quit waits for them with join_sessions.
void close_all(int reason) {
    if (!g_mod || !g_mod->sessions) return;
    for (uint32_t i = 0; i < g_mod->max_sessions; ++i) {
        P2pSession &s = g_mod->sessions[i];
        std::lock_guard<std::mutex> l(s.lock);
        if (s.state == kSlotFree) continue;
        PR_NOTICE("user close session[%d]", s.handle);
        if (s.open) close_session(s.handle, reason);
    }
}

// Reads default_quality from the module, so that must be set before the slots are prepared. Handle
// -1 stands for no session.
void slot_defaults(P2pSession &s, uint32_t index) {
    s.client = index;
    s.quality = g_mod->default_quality;
    s.handle = -1;
}

// ---- Transport callbacks ------------------------------------------------------

namespace {

// The message goes out under the gateway's own id; the addressee in to is checked but not passed
// on.
int signaling_cb(const char *to, const char *json, int len) {
    if (!to || !json || len <= 0) {
        PR_ERR("input error");
        return -1;
    }
    if (mqc_p2p_data_rept_v41(get_gw_cntl()->gw_if.id, json, static_cast<uint32_t>(len)) != OPRT_OK) {
        PR_ERR("mqc_p2p_data_rept_v41 error");
        return -1;
    }
    return 0;
}

int moto_signaling_cb(const char *moto_id, const char *json, int) {
    if (!moto_id || !json) {
        PR_ERR("input error");
        return -1;
    }
    return GetMotoInstance()->publish_msg(moto_id, PRO_RTC_SIGNALLING, json);
}

int lan_signaling_cb(const char *to, const char *json, int len) {
    if (!to || !json || len <= 0) {
        PR_ERR("input error");
        return -1;
    }
    PR_DEBUG("__Step");
    return lan_ipc_tcp_send(json, static_cast<uint32_t>(len));
}

int log_cb(const char *json, int len) {
    if (!json || len < 0) {
        PR_ERR("input error");
        return -1;
    }
    std::string text(json, static_cast<size_t>(len));
    // The cut text keeps MAX - 7 characters (sizeof kCut counts the terminating zero) and gains
    // the 6 of the mark, which makes MAX - 1 and leaves room for a terminator.
    if (len >= KOVA_P2P_RTC_LOG_CB_MAX) {
        // The transport hands long logs over in parts; a longer text from
        // elsewhere is cut with a mark rather than lost.
        PR_ERR("len is too larger");
        static const char kCut[] = " [cut]";
        text.resize(KOVA_P2P_RTC_LOG_CB_MAX - sizeof kCut);
        text += kCut;
    }
    // The text is passed as an argument to "%s" so that percent signs in a log are not read as
    // format directives.
    return httpc_ipc_log_report(__FILE__, __LINE__, __func__, 2, "%s", text.c_str());
}

const aes_hw_ops &aes_ops() {
    const aes_hw_ops *o = g_aes_override.load();
    return o ? *o : g_aes_ops;
}

// Makes one cipher instance for one direction, with a 128-bit key. *ctx is written on success
// alone, and an instance whose key is refused is destroyed here, so a failed call leaves the
// caller nothing to release.
int aes_create(void **ctx, const char *, const char *op, const uint8_t *key, int) {
    const aes_hw_ops &ops = aes_ops();
    if (!ctx || !key || !ops.create || !ops.set_key) return -1;
    aes_hw_attr attr{};
    // "encrypt" or any beginning of it selects encryption.
    const size_t n = op ? strlen(op) : 0;
    // "enc" and "encrypt" give 0. "decrypt", an empty string and null give 1.
    attr.direction = (n > 0 && std::strncmp(op, "encrypt", n) == 0 && n <= 7) ? 0 : 1;
    attr.mode = 1;
    void *inst = nullptr;
    if (ops.create(&inst, &attr, 0) != 0 || !inst) return -1;
    if (ops.set_key(inst, key, 128) != 0) {
        if (ops.destroy) ops.destroy(inst);
        return -1;
    }
    *ctx = inst;
    return 0;
}

int aes_destroy(void *ctx) {
    const aes_hw_ops &ops = aes_ops();
    return ops.destroy ? ops.destroy(ctx) : -1;
}

// Serves as both the encrypt and the decrypt callback, since the direction was fixed in
// aes_create. The operation gets a copy of the 16 IV bytes, so the caller's IV stays unchanged
// even if the operation advances it.
int aes_crypt(void *ctx, int len, const uint8_t *iv, const uint8_t *in, uint8_t *out) {
    const aes_hw_ops &ops = aes_ops();
    if (!ops.crypt || !iv || len < 0) return -1;
    uint8_t v[16];
    std::memcpy(v, iv, 16);
    return ops.crypt(ctx, v, 128, in, static_cast<uint32_t>(len), out);
}

int gw_p2p_mqtt_data_cb(const char *, const char *text, uint32_t len) {
    if (kova_p2p_rtc_set_signaling(0, text, static_cast<int>(len)) != 0) {
        PR_ERR("kova_p2p_rtc_set_signaling error");
        return -1;
    }
    return 0;
}

// LAN signalling speaks for the LAN client that carries it: the first
// message naming a session (peer and session id) binds that session to its
// client, and messages naming it from any other client are dropped, so one
// phone cannot disconnect or re-offer another phone's session. A binding
// lasts as long as its client's connection: the agent's close of a client
// removes its bindings before the descriptor can be given to the next one.
// A client keeps at most kLanBindingsPerClient of them; past that its own
// oldest goes, never another client's.
constexpr size_t kLanBindingsPerClient = 16;
struct LanBinding {
    std::string session;  // peer + "\n" + session id
    int fd;
};
std::mutex g_lan_mu;
std::deque<LanBinding> g_lan_bound;  // oldest first

// Returns whether the client on fd may send this message, and binds a session not seen before to
// it. Text that does not parse or lacks either field passes without a binding; the cJSON calls
// accept the null pointers this produces.
bool lan_client_may_speak(int fd, const char *text, uint32_t len) {
    cJSON *root = cJSON_ParseWithLength(text, len);
    cJSON *hdr = cJSON_GetObjectItem(root, "header");
    cJSON *from = cJSON_GetObjectItem(hdr, "from");
    cJSON *sid = cJSON_GetObjectItem(hdr, "sessionid");
    if (!cJSON_IsString(from) || !cJSON_IsString(sid)) {
        cJSON_Delete(root);
        return true;  // the transport refuses it
    }
    // Built before the tree is deleted, because both strings belong to it. The newline keeps peer
    // "ab" with id "c" apart from peer "a" with id "bc".
    const std::string key = std::string(from->valuestring) + "\n" + sid->valuestring;
    cJSON_Delete(root);
    std::lock_guard<std::mutex> l(g_lan_mu);
    size_t own = 0;
    auto oldest_own = g_lan_bound.end();
    // One walk does two jobs: it looks for the session and counts this client's own bindings. New
    // ones are pushed at the back, so the first own entry met is the oldest. A known session ends
    // the walk at once and adds nothing.
    for (auto it = g_lan_bound.begin(); it != g_lan_bound.end(); ++it) {
        if (it->session == key) return it->fd == fd;
        if (it->fd != fd) continue;
        if (own++ == 0) oldest_own = it;
    }
    // At 16 own bindings the oldest goes and the new one makes 16 again. oldest_own is a real
    // entry here, because own is above zero.
    if (own >= kLanBindingsPerClient) g_lan_bound.erase(oldest_own);
    g_lan_bound.push_back({key, fd});
    return true;
}

// The LAN agent closes a client: its bindings go with it.
void lan_client_closed(int fd) {
    std::lock_guard<std::mutex> l(g_lan_mu);
    // Erasing from a deque invalidates iterators, so the walk goes on from the one erase returns.
    for (auto it = g_lan_bound.begin(); it != g_lan_bound.end();) it = it->fd == fd ? g_lan_bound.erase(it) : it + 1;
}

// The binding lock is released before the message goes to the transport. The first argument 1
// marks the LAN path; the MQTT callback passes 0.
void lan_p2p_frm_data_cb(int fd, const char *, const char *text, uint32_t len) {
    if (!text || !lan_client_may_speak(fd, text, len)) {
        PR_ERR("lan client[%d]: signalling for a session of another client dropped", fd);
        return;
    }
    if (kova_p2p_rtc_set_signaling(1, text, static_cast<int>(len)) != 0) PR_ERR("kova_p2p_rtc_set_signaling error");
}

// Registers the signalling receivers, fills the options, starts the transport and then the
// listener thread. Returns -1 without a gateway record, -2 when the transport fails and -3 when
// the thread cannot start. It reads max_sessions and the video bitrate from g_mod, so init_module
// must have filled them first.
int p2p_v3_login_init() {
    const uint32_t v = kova_p2p_rtc_get_api_version();
    std::printf("P2P API Version: %d.%d.%d.%d\n", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    std::fflush(stdout);
    gw_cntl *gw = get_gw_cntl();
    if (!gw) {
        PR_ERR("unlikely error");
        return -1;
    }
    kova_p2p_rtc_options_t opts{};
    // opts starts zeroed and at most its size less one byte is copied, so local_id stays
    // terminated even when the gateway id fills its field.
    std::memcpy(opts.local_id, gw->gw_if.id, std::min(sizeof opts.local_id - 1, sizeof gw->gw_if.id));
    kova_ipc_set_rtc_msg_cb(gw_p2p_mqtt_data_cb);
    lan_ipc_frm_register_cb(lan_p2p_frm_data_cb);
    lan_client_close_set_cb(lan_client_closed);
    GetMotoInstance()->init();
    opts.cb.signaling = signaling_cb;
    opts.cb.moto_signaling = moto_signaling_cb;
    opts.cb.lan_signaling = lan_signaling_cb;
    opts.cb.log = log_cb;
    opts.cb.auth = kova_p2p_rtc_auth;
    // The board's table is read only when no override is set. Without both create and destroy the
    // AES callbacks stay null.
    if (!g_aes_override.load()) aes_hw_get_ops(&g_aes_ops);
    if (aes_ops().create && aes_ops().destroy) {
        opts.cb.aes = {aes_create, aes_destroy, aes_crypt, aes_crypt};
    } else {
        PR_NOTICE("no encrypt");
    }
    opts.max_channel_number = P2P_CHANNELS;
    opts.max_session_number = g_mod->max_sessions;
    const uint32_t send_sizes[P2P_CHANNELS] = {4096, 132422, 132422, 132422};
    const uint32_t recv_sizes[P2P_CHANNELS] = {4096, 1024, 32768, 1024};
    for (int i = 0; i < P2P_CHANNELS; ++i) {
        opts.max_send_buffer_size[i] = send_sizes[i];
        opts.max_recv_buffer_size[i] = recv_sizes[i];
    }
    opts.video_bitrate_kbps = g_mod->av.bitrate[0];
    if (kova_p2p_rtc_init(&opts) != 0) {
        PR_ERR("mqtt p2p init failed");
        return -2;
    }
    // Set before the thread starts, so that the thread finds it on its first look; taken back if
    // the thread cannot be created.
    g_mod->listen_run = 1;
    try {
        g_mod->listener = StackThread([] {
            name_thread("p2p_mqtt");
            listen_sessions();
        });
    } catch (const std::system_error &) {
        g_mod->listen_run = 0;
        PR_ERR("create mqtt p2p listen task failed");
        return -3;
    }
    PR_NOTICE("_mqtt_p2p_listen_sessions create");
    const uint32_t skill = static_cast<uint32_t>(kova_p2p_rtc_get_skill());
    kova_ipc_skill_enable(IPC_SKILL_P2P, &skill);
    // Reached only when both the transport and the listener are up, so the failure returns above
    // leave it unset.
    g_transport_started = 1;
    return 0;
}

// ---- Watchdog -------------------------------------------------------------------

void watchdog_pass() {
    // Held for the whole pass, because the thread and the test hook can both get here and share
    // the pairs. The order is this lock first, then a slot's lock.
    std::lock_guard<std::mutex> wl(g_mod->watchdog_lock);
    for (uint32_t i = 0; i < g_mod->max_sessions; ++i) {
        P2pSession &s = g_mod->sessions[i];
        WatchdogPair &p = g_mod->pairs[i];
        std::unique_lock<std::mutex> l(s.lock);
        if (s.state == kSlotFree) continue;
        // A changed owner_gen means the slot has a new session since the last pass. Its history
        // starts afresh, so it does not inherit the idle count of the one before.
        if (p.owner_gen != s.owner_gen) p = WatchdogPair{0, 0, s.owner_gen};
        const uint32_t count = s.iframe_count.load();
        const int handle = s.handle;
        if (count == p.last_count) {
            // A session whose key frame count stands still for kWatchdogLimit passes in a row is
            // closed. The thread's passes are about ten seconds apart, so a limit of 3, for
            // example, would mean some 30 seconds. One change of the count starts the run again.
            if (++p.unchanged >= kWatchdogLimit) {
                PR_WARN("session[%d] staticCnt[%u]must close", handle, p.unchanged);
                if (s.open) close_session(handle, kCloseWatchdog);
                // Starting over keeps the close from being repeated on each later pass while the
                // session is still ending.
                p.last_count = 0;
                p.unchanged = 0;
                // The log is written without the slot lock, so the slot may change meanwhile. That
                // is why handle and count were copied above and are used from here on.
                l.unlock();
                seq_err_int(52, handle);
                l.lock();
            }
        } else {
            p.last_count = count;
            p.unchanged = 0;
        }
        PR_DEBUG("session[%d] detech staticCnt[%d]lstCnt[%d]vIFrameCnt[%d]", handle, p.unchanged, p.last_count,
                 count);
        char rec[17];
        std::snprintf(rec, sizeof rec, "|%d|%04d|%04d", handle, p.last_count, count);
        l.unlock();
        // Each slot has its own record number: slot 0 writes 61, slot 3 writes 64.
        seq_str(static_cast<uint8_t>(61 + i), rec);
    }
}

void watchdog_proc() {
    name_thread("p2p_detech");
    PR_NOTICE("Begin to session detech");
    while (g_mod->watchdog_run == 1) {
        if (!g_hold_watchdog) watchdog_pass();
        // The ten seconds between passes are slept in 100 ms slices with a look at the flag before
        // each, so stopping the thread takes about one slice and not the whole interval.
        for (int i = 0; i < 100; ++i) {
            if (g_mod->watchdog_run != 1) {
                PR_NOTICE("task exit");
                return;
            }
            board_sleep_ms(100);
        }
        PR_DEBUG("session detect run");
    }
}

// The flag is set before the join, or the join would not end. The joinable tests let this run
// after a partial start-up, where one or both threads do not exist. Do not call it while holding a
// lock that a pass needs.
void stop_module_threads() {
    if (g_mod->watchdog.joinable()) {
        g_mod->watchdog_run = 2;
        g_mod->watchdog.join();
    }
    if (g_mod->speaker.joinable()) {
        g_mod->speaker_run = 2;
        g_mod->speaker.join();
    }
}

// A start-up that cannot finish: the threads it started end before the
// module record goes.
int abandon_start(std::unique_ptr<Module> mod, int result) {
    // The threads read g_mod directly, so it is cleared after they have ended and the record is
    // freed last. The listener stops before the sessions are closed, so no new one can come in
    // between.
    stop_module_threads();
    stop_listener();
    close_all(kCloseQuit);
    join_sessions();
    delete_log_seq(g_mod->seq);
    g_mod = nullptr;
    mod.reset();
    return result;
}

// The streaming gateway raises the same events and hands talk-back audio
// the same way as a phone session; its records differ only in type.
std::atomic<TransferEventCb> g_gw_event_cb{nullptr};
std::atomic<TransferRecvAudioCb> g_gw_audio_cb{nullptr};

// Without a registered callback the gateway gets -1.
int gateway_event(int event, void *record) {
    TransferEventCb cb = g_gw_event_cb;
    return cb ? cb(static_cast<TransferEvent>(event), record) : -1;
}

void gateway_audio(void *frame, int kind) {
    TransferRecvAudioCb cb = g_gw_audio_cb;
    if (!cb || !frame) return;
    const auto *f = static_cast<const TStreamerTalkFrame *>(frame);
    // The record lives on the stack and points at the gateway's audio bytes without copying them,
    // so the receiver must not keep the record's address after it returns.
    const P2pTalkFrame t{f->codec, f->sample_rate, f->data_bits, f->channels, f->data, f->size};
    cb(&t, kind);
}

void setup_gateway(const StreamMediaInfo *media, TransferEventCb event, TransferRecvAudioCb audio) {
    TStreamerOps *gw = GetTStreamerInstance();
    if (!gw) {
        PR_ERR("streaming gateway not available");
        return;
    }
    // Stored before RegisterCallBack, so an event raised during registration already finds its
    // receiver.
    g_gw_event_cb = event;
    g_gw_audio_cb = audio;
    gw->SetMediaSetting(media);
    gw->RegisterCallBack(gateway_event, gateway_audio);
    gw->FillCloudGwSkills();
}

void pause_gateway(bool pause) {
    if (TStreamerOps *gw = GetTStreamerInstance()) pause ? gw->PauseStreaming() : gw->ResumeStreaming();
}

// Runs under g_life_lock. On success the record passes to g_mod_owner; on a failure g_mod is null
// again and the record is freed. Failures before the first thread starts clean up in place, later
// ones go through abandon_start.
int init_module(const P2pTransferInitParam *p) {
    // Waits at most 1000 * 30 ms, about 30 seconds, for activation and then carries on either way.
    // Other calls that need g_life_lock wait just as long.
    for (int i = 0; i < 1000 && kova_iot_get_gw_active() != 2; ++i) board_sleep_ms(30);
    if (kova_iot_get_gw_active() == 2) PR_NOTICE("gw actived");
    setup_gateway(&p->media_info, p->on_event_cb, p->on_recv_audio_cb);

    auto mod = std::make_unique<Module>();
    g_mod = mod.get();
    if (create_log_seq("p2p_mod", p2p_err_log_seq_cb, &g_mod->seq) != OPRT_OK) {
        PR_ERR("p2p log seq <http> fail..%d", -1);
        // Start-up goes on without a log; seq_put drops the records when there is none.
        g_mod->seq = nullptr;
    }
    uint32_t max = p->max_client_num;
    PR_NOTICE("p2p max_client_num[%d]", max);
    PR_NOTICE("p2p init media info:");
    // The count ends up between 1 and P2P_MAX_SESSIONS: too many is cut to the maximum and 0
    // becomes 1.
    if (max > P2P_MAX_SESSIONS) {
        PR_WARN("user set client count too big ,set to default");
        max = P2P_MAX_SESSIONS;
    }
    if (max == 0) max = 1;
    g_mod->max_sessions = max;

    const StreamMediaInfo &m = p->media_info;
    for (int c = 0; c < MEDIA_VIDEO_CHANNEL_COUNT; ++c) {
        if (!m.channel_enable[c]) continue;
        // One bit for each enabled video channel: channels 0 and 2 give 1 + 4 = 5. Disabled
        // channels are left out here and in av.
        g_mod->video_channels |= 1u << c;
        P2pAvInfo &av = g_mod->av;
        av.video_codec[c] = video_codec_code(m.video_codec[c]);
        av.fps[c] = m.video_fps[c];
        av.gop[c] = m.video_gop[c];
        av.bitrate[c] = m.video_bitrate[c];
        av.width[c] = m.video_width[c];
        av.height[c] = m.video_height[c];
    }
    for (int c = 0; c < MEDIA_VIDEO_CHANNEL_COUNT; ++c) {
        const P2pAvInfo &av = g_mod->av;
        PR_DEBUG("video codec[%d] fps[%d] gop[%d]", av.video_codec[c], av.fps[c], av.gop[c]);
        PR_DEBUG("height[%d] width[%d] bitrate[%d]", av.height[c], av.width[c], av.bitrate[c]);
    }
    g_mod->av.audio_codec = audio_codec_code(m.audio_codec[MEDIA_CHANNEL_AUDIO]);
    g_mod->av.audio_sample = sample_rate_code(m.audio_sample[MEDIA_CHANNEL_AUDIO]);
    g_mod->av.audio_databits = data_bits_code(m.audio_databits[MEDIA_CHANNEL_AUDIO]);
    g_mod->av.audio_channel = channel_code(m.audio_channel[MEDIA_CHANNEL_AUDIO]);
    PR_DEBUG("audio codec[%d] sample[%d]", g_mod->av.audio_codec, g_mod->av.audio_sample);
    PR_DEBUG("databits[%d] channel[%d]", g_mod->av.audio_databits, g_mod->av.audio_channel);

    g_mod->two_stream = (m.channel_enable[0] == 1 && m.channel_enable[1] == 1) ? 1 : 0;
    g_mod->def_live_mode = p->def_live_mode;
    g_mod->spk_codec = audio_codec_code(p->audio_codec);
    g_mod->spk_sample = sample_rate_code(p->audio_sample);
    g_mod->spk_databits = data_bits_code(p->audio_databits);
    g_mod->spk_channel = channel_code(p->audio_channel);
    PR_NOTICE("need speaker audio codec[%d] sample[%d] databits[%d] channel[%d] defLiveMode[%d]", g_mod->spk_codec,
              g_mod->spk_sample, g_mod->spk_databits, g_mod->spk_channel, g_mod->def_live_mode);
    // Quality 2 needs both of the first two streams and live mode 0; otherwise it is 4. It has to
    // be settled before slot_defaults copies it into the slots.
    g_mod->default_quality = (g_mod->two_stream && g_mod->def_live_mode == 0) ? 2 : 4;

    try {
        g_mod->sessions = std::make_unique<P2pSession[]>(max);
        g_mod->pairs = std::make_unique<WatchdogPair[]>(max);
    } catch (const std::bad_alloc &) {
        // If the second allocation is the one that fails, the first has already succeeded.
        // Dropping it gives the check below one state to test for either case.
        g_mod->sessions.reset();
    }
    if (!g_mod->sessions || !g_mod->pairs) {
        PR_ERR("malloc failed");
        delete_log_seq(g_mod->seq);
        // Cleared before the return, because mod frees the record as it goes out of scope and the
        // pointer would dangle.
        g_mod = nullptr;
        return -3;
    }
    for (uint32_t i = 0; i < max; ++i) slot_defaults(g_mod->sessions[i], i);

    // A failed read leaves the record empty, and the login check refuses
    // every phone rather than comparing against an empty password.
    if (kova_ipc_get_p2p_auth(&g_mod->auth) != OPRT_OK) PR_ERR("no p2p password: phone logins will be refused");
    kova_ipc_check_p2p_auth_update();
    P2pAuthParam ap{};
    op_ret r = OPRT_COM_ERROR;
    // Up to three tries, with 100 ms after each failure. No thread runs yet, so giving up needs no
    // more than deleting the log and clearing the pointer.
    for (int i = 0; i < 3; ++i) {
        r = kova_ipc_p2p_get_auth_param(&ap);
        if (r == OPRT_OK) break;
        board_sleep_ms(100);
    }
    if (r != OPRT_OK) {
        seq_str(1, "auth failed");
        PR_ERR("get p2p auth info failed");
        delete_log_seq(g_mod->seq);
        g_mod = nullptr;
        return r;
    }
    // The id field holds two values split by a comma: "abc,xyz" gives did "abc" and a license of
    // "xyz:" followed by crc_key. Longer results are cut to their fields by snprintf. Without a
    // comma the three fields are not written.
    if (const char *comma = std::strchr(ap.p2p_id, ',')) {
        std::snprintf(g_mod->did, sizeof g_mod->did, "%.*s", static_cast<int>(comma - ap.p2p_id), ap.p2p_id);
        const std::string lic = std::string(comma + 1) + ":" + ap.crc_key;
        std::snprintf(g_mod->api_license, sizeof g_mod->api_license, "%s", lic.c_str());
        const std::string init = std::string(ap.init_str) + ":" + ap.p2p_key;
        std::snprintf(g_mod->init_string, sizeof g_mod->init_string, "%s", init.c_str());
        PR_DEBUG("p2p did[%s] apiLicense[%s] initString[%s]", g_mod->did, masked(g_mod->api_license).c_str(),
                 masked(g_mod->init_string).c_str());
    }
    PR_NOTICE("support p2p type = %d", ap.type);
    seq_int(2, static_cast<int32_t>(ap.type));
    // Tests one bit, so type 5 starts this transport and type 3 does not. A failure is logged but
    // does not stop start-up: the speaker and the watchdog still come up.
    if (ap.type & 4) {
        if (p2p_v3_login_init() == 0) {
            PR_NOTICE("p2p v3 init ok");
            seq_int(4, 0);
        } else {
            PR_ERR("p2p v3 init failed");
            seq_err_int(4, -1);
        }
    }
    g_mod->speaker_run = 1;
    try {
        g_mod->speaker = StackThread([] {
            name_thread("p2p_spk");
            speaker_task();
        });
    } catch (const std::system_error &) {
        PR_ERR("speaker start failed");
        seq_err_int(5, -1);
        g_mod->speaker_run = 2;
        // Ownership moves along, because abandon_start must end the threads before the record is
        // freed.
        return abandon_start(std::move(mod), -1);
    }
    g_mod->watchdog_run = 1;
    try {
        g_mod->watchdog = StackThread(watchdog_proc);
    } catch (const std::system_error &) {
        PR_ERR("create p2p session detech task failed");
        seq_err_int(6, -1);
        return abandon_start(std::move(mod), OPRT_THRD_CR_FAILED);
    }
    PR_NOTICE("__p2p_session_detech create");
    // Without this handover the record would be freed on return, under the running threads. inited
    // follows it, so the module counts as started only once its owner is in place.
    g_mod_owner = std::move(mod);
    g_mod->inited = 1;
    seq_err_int(7, 0);
    return 0;
}

}  // namespace
}  // namespace kova_p2p_server

using namespace kova_p2p_server;

// Returns -2 for a null parameter block or a missing callback and -1 when the module already runs;
// otherwise the result of init_module. Both callbacks are required.
extern "C" int kova_ipc_tranfser_init(const P2pTransferInitParam *p) {
    if (!p) {
        PR_ERR("Input Is Null\n");
        return -2;
    }
    if (!p->on_recv_audio_cb || !p->on_event_cb) {
        PR_ERR("Input Is Illegal\n");
        return -2;
    }
    // Stored before init_module starts the threads, so they are in place for the first session.
    g_event_cb = p->on_event_cb;
    g_recv_audio_cb = p->on_recv_audio_cb;
    const uint32_t webrtc_skill = 51;
    kova_ipc_skill_enable(IPC_SKILL_WEBRTC, &webrtc_skill);
    kova_ipc_webrtc_audio_init(p->on_recv_audio_cb, p->on_event_cb, &p->media_info);
    std::lock_guard<std::mutex> l(g_life_lock);
    if (g_mod && g_mod->inited) {
        PR_ERR("The Transfer Module Is Inited\n");
        return -1;
    }
    return init_module(p);
}

// Ends the module in the reverse of its dependencies: helper threads, listener, sessions, log,
// record. The transport itself is not shut down here; kova_ipc_p2p_media_deinit does that.
extern "C" int kova_ipc_tranfser_quit(void) {
    std::lock_guard<std::mutex> l(g_life_lock);
    if (!g_mod || !g_mod->inited) {
        PR_ERR("The Transfer Module Is Not Inited");
        return -1;
    }
    PR_NOTICE("step");
    stop_module_threads();
    // The listener first: no new session may take a slot while they end.
    stop_listener();
    close_all(kCloseQuit);
    // close_all merely asks for the closes. The sessions must have ended before the log and the
    // record they use go away.
    join_sessions();
    seq_err_str(45, "p2p_quit");
    delete_log_seq(g_mod->seq);
    g_mod->seq = nullptr;
    g_mod->inited = 0;
    // Cleared before the owner frees the record, so that the alias does not point at freed memory.
    g_mod = nullptr;
    g_mod_owner.reset();
    g_transport_started = 0;
    PR_NOTICE("step");
    return 0;
}

// Closes the sessions that are open now. The module and its listener stay up, so phones can
// connect again afterwards.
extern "C" int kova_ipc_p2p_stream_close(void) {
    std::lock_guard<std::mutex> l(g_life_lock);
    if (!g_mod || !g_mod->inited) {
        PR_ERR("The Transfer Module not Inited\n");
        return -1;
    }
    PR_NOTICE("step");
    close_all(kCloseStreams);
    PR_NOTICE("step");
    seq_err_str(44, "p2p_close");
    return 0;
}

extern "C" int kova_ipc_tranfser_secret_mode(uint32_t mode) {
    std::lock_guard<std::mutex> l(g_life_lock);
    if (!g_mod || !g_mod->inited) return -1;
    PR_NOTICE("set secret mode [%d]", mode);
    {
        // Under the lock slots are handed out under: a phone that logged in
        // or waited for a slot is either let in before and closed below, or
        // sees the mode.
        std::lock_guard<std::mutex> cl(g_mod->claim_lock);
        // The claim lock covers just this store and is released before close_all takes the slot
        // locks.
        g_mod->secret_mode = mode;
    }
    // Runs for each value of mode, so switching the mode off also ends the sessions open at that
    // time.
    close_all(kCloseSecretSet);
    PR_NOTICE("set secret mode over");
    seq_err_int(43, static_cast<int32_t>(mode));
    return 0;
}

// Returns 1 for a slot in any state but free, so a phone still on its way in counts too. A number
// without a slot gives 0.
extern "C" int kova_ipc_p2p_client_connected(uint32_t client) {
    std::lock_guard<std::mutex> l(g_life_lock);
    P2pSession *s = slot_of(client);
    if (!s) return 0;
    std::lock_guard<std::mutex> sl(s->lock);
    return s->state != kSlotFree ? 1 : 0;
}

extern "C" void kova_ipc_p2p_media_pause(void) {
    kova_ipc_webrtc_private_mode(1);
    pause_gateway(true);
    // The result is ignored, so pausing before start-up or after quit still silences the other two
    // paths.
    kova_ipc_p2p_stream_close();
}

// Lifts the pause on WebRTC and the gateway. The phone sessions closed by the pause are not
// reopened.
extern "C" void kova_ipc_p2p_media_resume(void) {
    kova_ipc_webrtc_private_mode(0);
    pause_gateway(false);
}

extern "C" void kova_ipc_p2p_media_deinit(void) {
    kova_ipc_p2p_media_pause();
    // The pause above only asks the sessions to close; two seconds pass before the transport goes
    // down under them.
    board_sleep_ms(2000);
    kova_p2p_rtc_deinit();
}

// ---- Test hooks ---------------------------------------------------------------

void p2p_test_watchdog_pass() {
    // The life lock keeps quit from freeing the record during the pass.
    std::lock_guard<std::mutex> l(g_life_lock);
    if (g_mod) watchdog_pass();
}
void p2p_test_hold_watchdog(bool hold) { g_hold_watchdog = hold; }
void p2p_test_set_aes_ops(const aes_hw_ops *ops) { g_aes_override = ops; }
kova_p2p_rtc_aes_cb_t p2p_test_aes_callbacks() { return {aes_create, aes_destroy, aes_crypt, aes_crypt}; }
uint32_t p2p_test_slot_count() { return g_mod ? g_mod->max_sessions : 0; }
uint32_t p2p_test_default_quality() { return g_mod ? g_mod->default_quality : 0; }
// This hook and the slot hooks below test neither g_mod nor the index: the module must be started
// and i below the slot count.
uint32_t p2p_test_slot_quality(uint32_t i) {
    std::lock_guard<std::mutex> l(g_mod->sessions[i].lock);
    return g_mod->sessions[i].quality;
}
uint32_t p2p_test_slot_state(uint32_t i) {
    std::lock_guard<std::mutex> l(g_mod->sessions[i].lock);
    return g_mod->sessions[i].state;
}
int p2p_test_slot_handle(uint32_t i) {
    std::lock_guard<std::mutex> l(g_mod->sessions[i].lock);
    return g_mod->sessions[i].state ? g_mod->sessions[i].handle : -1;
}
uint32_t p2p_test_online() { return g_mod ? g_mod->online.load() : 0; }
void p2p_test_av_info(uint32_t video_codec[8], uint32_t *audio_codec, uint32_t *sample, uint32_t *bits,
                      uint32_t *channel) {
    // Copies the module's whole array, so video_codec must have room for all of it.
    std::memcpy(video_codec, g_mod->av.video_codec, sizeof g_mod->av.video_codec);
    *audio_codec = g_mod->av.audio_codec;
    *sample = g_mod->av.audio_sample;
    *bits = g_mod->av.audio_databits;
    *channel = g_mod->av.audio_channel;
}
void p2p_test_speaker_codes(uint32_t *codec, uint32_t *sample, uint32_t *bits, uint32_t *channel) {
    *codec = g_mod->spk_codec;
    *sample = g_mod->spk_sample;
    *bits = g_mod->spk_databits;
    *channel = g_mod->spk_channel;
}
int p2p_test_transport_started() { return g_transport_started; }
void p2p_test_set_slot_media(uint32_t i, uint32_t flags, uint32_t iframes, uint32_t dl_state) {
    std::lock_guard<std::mutex> l(g_mod->sessions[i].lock);
    g_mod->sessions[i].flags = flags;
    g_mod->sessions[i].iframe_count = iframes;
    g_mod->sessions[i].dl_state = dl_state;
}
// Changes the state alone. Handle and open flag stay as they were, so on a slot that was not open
// close_all logs the session but sends no close.
void p2p_test_occupy_slot(uint32_t i, bool busy) {
    std::lock_guard<std::mutex> l(g_mod->sessions[i].lock);
    g_mod->sessions[i].state = busy ? kSlotConnected : kSlotFree;
}

void p2p_test_lan_signaling(int fd, const char *text) {
    kova_p2p_server::lan_p2p_frm_data_cb(fd, "", text, text ? static_cast<uint32_t>(std::strlen(text)) : 0);
}
// Removes the receiver first and puts it back if asked, so calling it twice with the same value is
// harmless. Bindings already made stay in g_lan_bound.
void p2p_test_lan_attach(bool on) {
    lan_ipc_frm_unregister_cb();
    if (on) lan_ipc_frm_register_cb(kova_p2p_server::lan_p2p_frm_data_cb);
    lan_client_close_set_cb(on ? kova_p2p_server::lan_client_closed : nullptr);
}
