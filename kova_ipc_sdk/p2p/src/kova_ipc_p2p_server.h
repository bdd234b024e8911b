// The P2P session server's state, shared by its module part (start, quit,
// watchdog, secret mode, transport callbacks) and its session part
// (listener, login, command channel, session end).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kova_ipc_p2p.h"
#include "kova_ipc_p2p_common.h"
#include "kova_ipc_p2p_wire.h"
#include "kova_ipc_rtp.h"
#include "log_seq.h"

namespace kova_p2p_server {

// A thread of the session server, on a 1 MiB stack. Like std::thread it
// throws std::system_error when it cannot be started, and must be joined
// before it goes.
class StackThread {
public:
    static constexpr size_t kStack = 1024 * 1024;
    StackThread() = default;
    template <class F, class... A>
    explicit StackThread(F &&f, A &&...a) {
        auto fn = std::make_unique<std::function<void()>>(std::bind(std::forward<F>(f), std::forward<A>(a)...));
        pthread_attr_t attr;
        int r = pthread_attr_init(&attr);
        if (r == 0) {
            r = pthread_attr_setstacksize(&attr, kStack);
            if (r == 0) r = pthread_create(&thread_, &attr, &StackThread::run, fn.get());
            pthread_attr_destroy(&attr);
        }
        if (r != 0) throw std::system_error(r, std::generic_category(), "thread start");
        fn.release();
        started_ = true;
    }
    StackThread(StackThread &&o) noexcept : thread_(o.thread_), started_(o.started_) { o.started_ = false; }
    StackThread &operator=(StackThread &&o) noexcept {
        if (started_) std::terminate();
        thread_ = o.thread_;
        started_ = o.started_;
        o.started_ = false;
        return *this;
    }
    StackThread(const StackThread &) = delete;
    StackThread &operator=(const StackThread &) = delete;
    ~StackThread() {
        if (started_) std::terminate();
    }
    bool joinable() const { return started_; }
    void join() {
        if (!started_) throw std::system_error(EINVAL, std::generic_category(), "thread join");
        pthread_join(thread_, nullptr);
        started_ = false;
    }

private:
    static void *run(void *p) {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()> *>(p));
        (*fn)();
        return nullptr;
    }
    pthread_t thread_{};
    bool started_ = false;
};

constexpr uint32_t kSlotFree = 0, kSlotConnected = 1, kSlotStreaming = 2;
constexpr uint32_t kFlagLiveVideo = 1u << 0, kFlagLiveAudio = 1u << 1, kFlagPbVideo = 1u << 2,
                   kFlagPbAudio = 1u << 3, kFlagPbPaused = 1u << 4;
constexpr uint32_t kRtpBufferLen = 1378;
constexpr uint32_t kWatchdogLimit = 120;

// Transport close reasons.
enum CloseReason : int {
    kCloseSecret = 2,
    kCloseThreads = 3,
    kCloseNoSlot = 4,
    kCloseLogin = 5,
    kCloseSessionEnd = 6,
    kCloseWebrtc = 7,
    kCloseWatchdog = 8,
    kCloseStreams = 9,
    kCloseQuit = 10,
    kCloseSecretSet = 11,
};

// One slot of the session table. The lock guards everything below it.
struct P2pSession {
    std::mutex lock;
    int32_t handle = -1;
    StackThread cmd_thread;
    std::atomic<uint32_t> cmd_run{0};
    std::atomic<uint32_t> cmd_alive{0};
    uint32_t state = kSlotFree;
    uint32_t flags = 0;
    std::unique_ptr<uint8_t[]> video_data;
    uint32_t video_data_len = 0;
    std::unique_ptr<uint8_t[]> video_rtp;
    uint32_t video_rtp_len = 0;
    uint32_t video_req_id = 0;
    std::unique_ptr<uint8_t[]> audio_rtp;
    uint32_t audio_rtp_len = 0;
    uint32_t audio_req_id = 0;
    std::unique_ptr<uint8_t[]> audio_aux;
    std::atomic<uint32_t> sending{0};
    uint32_t client = 0;
    P2pCmdHeader pb_header{};
    uint32_t key_frame = 0;
    uint64_t video_pts = 0, video_time = 0;
    std::atomic<uint32_t> iframe_count{0};
    uint64_t audio_pts = 0, audio_time = 0;
    uint32_t audio_count = 0;
    uint32_t quality = 0;
    StackThread video_thread;
    std::atomic<uint32_t> video_run{0};
    std::atomic<uint32_t> video_alive{0};
    uint32_t open = 0;
    uint32_t dl_req_id = 0;
    uint32_t dl_state = 0;
    std::unique_ptr<uint8_t[]> dl_buffer;
    uint32_t dl_buffer_size = 0;
    // Frames of the running download that went whole onto channel 3.
    uint32_t dl_records = 0;
    // Bumped when a download starts, is stopped by the phone, or its
    // session ends: a "finished" waiting, without dl_lock, for the phone's
    // acknowledgement belongs to the download it began with, and gives up
    // once the number moved on.
    std::atomic<uint32_t> dl_gen{0};
    // Threads in such a wait; the session's end lets them leave first.
    std::atomic<uint32_t> dl_waiters{0};
    P2pCmdHeader dl_header{};
    // Bumped each time the slot is given to a session, so that the watchdog
    // never carries one session's count over to the next.
    uint32_t owner_gen = 0;
    // Live sending: the NAL unit being packed, and one sender at a time on
    // the video buffers (video_data, nal, video_rtp) and on the audio ones
    // (audio_rtp): the video thread, the application's playback threads and
    // the live audio entry point may all send for one slot.
    P2pNalUnit nal{};
    std::mutex video_send_lock;
    std::mutex audio_send_lock;

    // ---- Playback, download and talk-back ----
    // Serialises whole messages on channel 0: the command thread's answers
    // and the playback and download messages sent from other threads.
    std::mutex ch0_lock;
    // Guards dl_req_id, dl_header, dl_buffer, dl_buffer_size and dl_records for the
    // download frames sent from SD storage's thread (held for a frame's
    // pieces; the waits inside are bounded).
    std::mutex dl_lock;
};

// The P2P codes of the media description.
struct P2pAvInfo {
    uint32_t video_codec[8], fps[8], gop[8], bitrate[8], width[8], height[8];
    uint32_t audio_codec, audio_sample, audio_databits, audio_channel;
};

struct WatchdogPair {
    uint32_t last_count = 0, unchanged = 0, owner_gen = 0;
};

struct Module {
    char did[30] = {}, api_license[30] = {}, init_string[128] = {};
    p2p_auth_rec auth{};
    uint32_t max_sessions = 0;
    std::atomic<uint32_t> inited{0};
    StackThread listener;
    std::atomic<uint32_t> listen_run{0};
    // New sessions waiting for the slot of a session that has ended: a
    // thread of their own waits for it, so that the listener takes the
    // next phone meanwhile. claim_lock orders the taking of slots.
    std::mutex claim_lock;
    std::condition_variable slot_wait_wake;
    std::deque<std::pair<int, uint64_t>> slot_waits;  // handle, deadline (monotonic ms)
    StackThread slot_waiter;
    // The password's re-send after a refused login is a cloud call: it runs
    // on a thread of its own, so that a cloud that answers slowly or not at
    // all holds up no phone's login. At most one runs at a time.
    StackThread pw_resend;
    std::atomic<bool> pw_resending{false};
    // Since the listener started, a login has passed or a re-send succeeded.
    std::atomic<bool> login_ok_or_resent{false};
    StackThread watchdog;
    std::atomic<uint32_t> watchdog_run{0};
    StackThread speaker;
    std::atomic<uint32_t> speaker_run{0};
    uint32_t spk_codec = 0, spk_sample = 0, spk_databits = 0, spk_channel = 0;
    std::atomic<uint32_t> online{0};
    uint32_t two_stream = 0, def_live_mode = 0;
    // Bit c: the media description enables ring-buffer video channel c.
    uint32_t video_channels = 0;
    P2pAvInfo av{};
    std::atomic<uint32_t> secret_mode{0};
    log_seq *seq = nullptr;
    std::unique_ptr<P2pSession[]> sessions;
    std::mutex watchdog_lock;
    std::unique_ptr<WatchdogPair[]> pairs;
    uint32_t default_quality = 4;

    // ---- Talk-back (the speaker), guarded by spk_lock ----
    std::mutex spk_lock;
    uint32_t spk_active = 0;    // a session holds the talk-back
    uint32_t spk_starting = 0;  // a start is asking the application
    int32_t spk_handle = -1;    // the holder's transport handle
    uint32_t spk_open = 0;      // the holder's session is open
    uint32_t spk_req_id = 0;    // request id of the talk-back start
    uint32_t spk_count = 0;     // packets delivered
    uint32_t spk_first_time = 0, spk_first_local = 0;  // ms, of the first packet
};

extern Module *g_mod;
extern std::atomic<TransferEventCb> g_event_cb;
extern std::atomic<TransferRecvAudioCb> g_recv_audio_cb;

// Code conversions to the phone's numbering.
uint32_t video_codec_code(uint32_t codec);
uint32_t audio_codec_code(uint32_t codec);
uint32_t sample_rate_code(uint32_t hz);
uint32_t data_bits_code(uint32_t bits);
uint32_t channel_code(uint32_t ch);

// Log-sequence records of "p2p_mod".
void seq_int(uint8_t no, int32_t v);
void seq_str(uint8_t no, const char *s);
void seq_err_int(uint8_t no, int32_t v);
void seq_err_str(uint8_t no, const char *s);

// A transport close with its reason in the log.
void close_session(int handle, int reason);
// Closes every occupied slot's session with reason.
void close_all(int reason);
// Restores a freed slot's defaults (client, quality).
void slot_defaults(P2pSession &s, uint32_t index);

// Session part.
void listen_sessions();
void stop_listener();
void join_sessions();

// Answers on channel 0: the command's header with the answer flag, then the
// body (nothing is sent when the slot is not open).
void pack_resp(P2pSession *s, const P2pCmdHeader *cmd, const void *body, uint32_t len);
void answer_words(P2pSession *s, const P2pCmdHeader *cmd, std::initializer_list<uint32_t> words);
// The application's event callback: its result, or -1 when there is none.
int raise_event(TransferEvent ev, void *args);
// Waits (at most about 9 s) until the slot's media sending is idle.
void wait_concurr_idle(P2pSession *s, int handle);
// The ring-buffer video channel a quality reads.
// Whether this station makes the video a quality reads: its ring-buffer
// channel is enabled in the media description.
bool quality_is_made(uint32_t quality);
uint32_t ring_channel_of(uint32_t quality);

// Live sending.
// Command 6 (live control): answers and carries out the operation in w[1].
void live_control(P2pSession *s, const P2pCmdHeader &h, const uint32_t *w);
// A slot's video thread ("p2p_video"): runs while video_run is 1.
void video_send_proc(P2pSession *s);

// Playback, download and talk-back part (kova_ipc_p2p_playback.cc).
// Commands 3 (queries), 7 (playback), 8 (talk-back) and 11 (download); w
// holds the body's words, zero beyond the body.
void pb_query_cmd(P2pSession *s, const P2pCmdHeader &h, const uint32_t *w);
void pb_ctrl_cmd(P2pSession *s, const P2pCmdHeader &h, const uint32_t *w);
void speaker_cmd(P2pSession *s, const P2pCmdHeader &h, const uint32_t *w);
void download_cmd(P2pSession *s, const P2pCmdHeader &h, const uint32_t *w);
// Stops the talk-back when this slot's session holds it: the application's
// result, 99 without a callback, -1 none active or another holder, -2 null.
// At the session end the talk-back is released whatever the result.
int speaker_stop(P2pSession *s, bool session_end = false);
// The talk-back receiver thread's body: runs while speaker_run is 1.
void speaker_task();
// The slot of a client; nullptr when not initialised or beyond the table.
P2pSession *slot_of(uint32_t client);
// A message on a stored command header with another sub-command.
void send_stored(P2pSession *s, P2pCmdHeader h, uint16_t sub, std::initializer_list<uint32_t> words);
// A slot's state, open flag and handle, read under its lock.
struct SlotView {
    uint32_t state = 0, open = 0;
    int handle = -1;
    uint32_t client = 0, flags = 0;
};
SlotView view(P2pSession *s);

// Masks a secret for the log: its first two characters and stars.
std::string masked(const char *secret);

}  // namespace kova_p2p_server
