// The P2P session server's sessions: the listener takes incoming sessions,
// checks the phone's login and gives each a slot with a video thread and a
// command thread; the command thread reads framed commands on channel 0,
// answers them, and frees the slot when its session ends.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <pthread.h>

#include "board/board.h"
#include "kova_ipc_p2p_server.h"
#include "kova_ipc_p2p_test_hooks.h"
#include "kova_ipc_webrtc.h"
#include "kova_p2p_rtc.h"
#include "kova_ring_buffer.h"
#include "uni_log.h"
#include <kova/byte_order.h>

namespace kova_p2p_server {
namespace {

// Sleeps ms in short steps while the listener shall run.
void listener_pause(uint32_t ms) {
    for (uint32_t t = 0; t < ms && g_mod->listen_run == 1; t += 100) board_sleep_ms(100);
}

// Tests hold a session's end at its start (a busy machine's slow end).
std::mutex g_end_mu;
std::condition_variable g_end_cv;
bool g_end_hold = false;
uint32_t g_ends_held = 0;

void end_gate() {
    std::unique_lock<std::mutex> l(g_end_mu);
    if (!g_end_hold) return;
    ++g_ends_held;
    g_end_cv.wait_for(l, std::chrono::seconds(60), [] { return !g_end_hold; });
    --g_ends_held;
}

// Tests hold the slot waiter from handing out slots (a busy machine that
// has not run it yet).
std::atomic<bool> g_waiter_hold{false};

bool is_client_close(int r) { return r == -1 || r == -EIO || r == -EAGAIN || r == -12 || r == -EACCES || r == -14; }

// Byte-wise compare of two fixed fields that does not stop at the first
// difference.
bool same_secret(const char *a, const char *b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// The received digest as a whole NUL-terminated text, zero-padded.
void normalise(char (&field)[P2P_LOGIN_DIGEST_LEN]) {
    const size_t n = strnlen(field, sizeof field);
    std::memset(field + n, 0, sizeof field - n);
}

bool check_login(int handle) {
    PR_NOTICE("listen ok session[%d]", handle);
    uint8_t buf[P2P_LOGIN_RECORD_LEN];
    uint32_t total = 0;
    for (int i = 0; i < 100 && total < sizeof buf && g_mod->listen_run == 1; ++i) {
        int len = static_cast<int>(sizeof buf - total);
        const int r = kova_p2p_rtc_recv(handle, 0, buf + total, &len, 100);
        if (r == -12 || r == -EACCES || r == -14) {
            PR_ERR("session[%d] was close by client ret[%d]", handle, r);
            return false;
        }
        if (r == 0 && len > 0) total += static_cast<uint32_t>(len);
    }
    if (total < sizeof buf) {
        PR_ERR("get userinfo timeout session[%d]", handle);
        return false;
    }
    P2pLoginRecord rec{};
    p2p_login_decode(buf, sizeof buf, &rec);
    if (rec.mark != P2P_WIRE_MARK) {
        PR_ERR("session[%d] read data error mark[0x%x]", handle, rec.mark);
        return false;
    }
    const p2p_auth_rec &a = g_mod->auth;
    if (a.passwd[0] == '\0' || a.user[0] == '\0') {
        PR_ERR("session[%d] no password known, login refused", handle);
        return false;
    }
    PR_DEBUG("compare passwd");
    PR_DEBUG("get ipc auth gw_local_key[%s]p2p_passwd[%s]", masked(a.local_key).c_str(), masked(a.passwd).c_str());
    char want[P2P_LOGIN_DIGEST_LEN] = {};
    p2p_login_digest(a.passwd, a.local_key, want);
    normalise(rec.digest);
    PR_DEBUG("Client Auth %s %s <-> %s %s ", rec.user, masked(rec.digest).c_str(), a.user,
             masked(a.passwd).c_str());
    PR_DEBUG("localkey:%s final:%s", masked(a.local_key).c_str(), masked(want).c_str());
    if (std::strcmp(rec.user, a.user) != 0 || !same_secret(rec.digest, want, sizeof want)) {
        PR_ERR("auth failed");
        return false;
    }
    PR_NOTICE("auth success");
    return true;
}

}  // namespace

// ---- Answers -----------------------------------------------------------------

// How long an answer may wait for room on channel 0.
constexpr int kAnswerWaitMs = 10000;
using AnswerSend = int (*)(int handle, uint32_t channel, const void *data, int len, int timeout_ms);
std::atomic<AnswerSend> g_answer_send{kova_p2p_rtc_send};

void pack_resp(P2pSession *s, const P2pCmdHeader *cmd, const void *body, uint32_t len) {
    if (!s || !cmd || !body) {
        PR_ERR("param error");
        return;
    }
    std::vector<uint8_t> out(P2P_CMD_HEADER_LEN + len);
    P2pCmdHeader h = *cmd;
    h.answer = 1;
    h.body_len = len;
    p2p_cmd_header_encode(&h, out.data());
    std::memcpy(out.data() + P2P_CMD_HEADER_LEN, body, len);
    int handle;
    {
        std::lock_guard<std::mutex> l(s->lock);
        if (!s->open) return;
        handle = s->handle;
    }
    // Messages also come from the application's and SD storage's threads:
    // one whole message at a time on the channel. A phone that keeps its
    // session but stops reading channel 0 must not hold those threads: the
    // wait is bounded, and a message that could not go out whole in time
    // ends the session (the phone's command stream cannot resume after a
    // cut message).
    std::lock_guard<std::mutex> l0(s->ch0_lock);
    const int r = g_answer_send.load()(handle, 0, out.data(), static_cast<int>(out.size()), kAnswerWaitMs);
    if (r == static_cast<int>(out.size())) return;
    PR_ERR("p2p Write failed ret = %d", r);
    if (r == -ESRCH || r >= 0) {
        PR_ERR("session[%d] channel 0 not read for %d ms, closing", handle, kAnswerWaitMs);
        close_session(handle, kCloseSessionEnd);
    }
}

void answer_words(P2pSession *s, const P2pCmdHeader *cmd, std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> body;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(w >> (8 * i)));
    pack_resp(s, cmd, body.data(), static_cast<uint32_t>(body.size()));
}

int raise_event(TransferEvent ev, void *args) {
    TransferEventCb cb = g_event_cb.load();
    return cb ? cb(ev, args) : -1;
}

namespace {

void dispatch(P2pSession *s, const P2pCmdHeader &h, const uint8_t *body, uint32_t len) {
    if (!g_event_cb.load()) {
        PR_ERR("event call back not init");
        return;
    }
    uint32_t w[P2P_CMD_BODY_MAX / 4 + 1] = {};
    const uint32_t words = len / 4;
    for (uint32_t i = 0; i < words; ++i) w[i] = kova::load_le32(body + 4 * i);
    switch (h.cmd) {
    case 0:
        break;
    case 1:
        w[1] = 0;
        raise_event(TRANS_ABILITY_QUERY, w);
        answer_words(s, &h, {w[0], w[1]});
        break;
    case 2:
        answer_words(s, &h, {w[0], 1, g_mod->spk_codec, g_mod->spk_sample, g_mod->spk_databits, g_mod->spk_channel});
        break;
    case 3:
        pb_query_cmd(s, h, w);
        break;
    case 4:
        answer_words(s, &h, {w[0], 2});
        break;
    case 5: {
        uint32_t q;
        {
            std::lock_guard<std::mutex> l(s->lock);
            q = s->quality;
        }
        answer_words(s, &h, {w[0], 6, q});
        break;
    }
    case 6:
        live_control(s, h, w);
        break;
    case 7:
        pb_ctrl_cmd(s, h, w);
        break;
    case 8:
        speaker_cmd(s, h, w);
        break;
    case 11:
        download_cmd(s, h, w);
        break;
    case 9: {
        seq_int(25, static_cast<int32_t>(w[1]));
        if (!quality_is_made(w[1])) {
            // A quality whose video this station does not make would leave the
            // phone without a picture: refused, the slot keeps its quality.
            PR_ERR("session[%d] quality[%u] not made by this device, refused", s->handle, w[1]);
            answer_words(s, &h, {w[0], 2});
            break;
        }
        uint32_t clarity[1] = {w[1] == 4 ? 1u : 0u};
        raise_event(TRANS_LIVE_VIDEO_CLARITY_SET, clarity);
        {
            std::lock_guard<std::mutex> l(s->lock);
            s->video_req_id = h.req_id;
            s->quality = w[1];
        }
        answer_words(s, &h, {w[0], 3});
        break;
    }
    case 10:
        answer_words(s, &h, {0x00010001u});
        break;
    default:
        PR_ERR("CTRL CMD ERROR[%d]", h.cmd);
        answer_words(s, &h, {0, 0});
        break;
    }
}

}  // namespace

// ---- Session end -----------------------------------------------------------------

uint32_t ring_channel_of(uint32_t quality) {
    if (quality == 1) return 2;
    if (quality == 2) return 1;
    return 0;
}

bool quality_is_made(uint32_t quality) { return (g_mod->video_channels >> ring_channel_of(quality)) & 1u; }

namespace {

void all_stop(P2pSession *s, int handle) {
    if (!g_event_cb.load()) return;
    uint32_t flags, client, quality, dl_state;
    {
        std::lock_guard<std::mutex> l(s->lock);
        flags = s->flags;
        client = s->client;
        quality = s->quality;
        dl_state = s->dl_state;
    }
    if (flags & kFlagLiveVideo) {
        PR_NOTICE("session[%d] [%d] send video stop to dev", handle, client);
        uint32_t a[2] = {client, 1};
        raise_event(TRANS_LIVE_VIDEO_STOP, a);
        // Slots past the ring buffer's P2P users never had a reader.
        if (RING_BUFFER_USER_P2P_LIVE_BASE + client < RING_BUFFER_MAX_USERS)
            kova_ipc_ring_buffer_clean_user_state(ring_channel_of(quality), RING_BUFFER_USER_P2P_LIVE_BASE + client);
    }
    if (flags & kFlagLiveAudio) {
        PR_NOTICE("session[%d] [%d] send audio stop to dev", handle, client);
        uint32_t a[1] = {client};
        raise_event(TRANS_LIVE_AUDIO_STOP, a);
    }
    if (flags & (kFlagPbVideo | kFlagPbPaused)) {
        uint32_t a[1] = {client};
        raise_event(TRANS_PLAYBACK_STOP, a);
    }
    if (flags & kFlagPbAudio) {
        uint32_t a[1] = {client};
        raise_event(TRANS_PLAYBACK_MUTE, a);
    }
    if (dl_state) {
        uint32_t a[1] = {client};
        raise_event(TRANS_DOWNLOAD_STOP, a);
    }
    PR_DEBUG("session[%d] cmd[%x]\n", handle, flags);
}

}  // namespace

void wait_concurr_idle(P2pSession *s, int handle) {
    int zeros = 0, i = 0;
    for (; i < 300 && zeros < 2; ++i) {
        zeros = s->sending == 0 ? zeros + 1 : 0;
        if (zeros >= 2) break;
        if (i % 100 == 99) PR_DEBUG("session[%d] wait ...", handle);
        board_sleep_ms(30);
    }
    PR_DEBUG("session[%d] concurr idle[%d][%d]", handle, zeros, i);
}

namespace {

void session_end(P2pSession *s, int handle) {
    end_gate();
    PR_NOTICE("session[%d]exit", handle);
    PR_NOTICE("close session[%d]", handle);
    seq_int(41, handle);
    {
        std::lock_guard<std::mutex> l(s->lock);
        if (s->open) close_session(handle, kCloseSessionEnd);
    }
    all_stop(s, handle);
    {
        std::lock_guard<std::mutex> l(s->lock);
        s->state = kSlotConnected;
        s->flags = 0;
    }
    speaker_stop(s, true);
    {
        std::lock_guard<std::mutex> l(s->lock);
        s->state = kSlotConnected;
        s->flags = 0;
        s->video_run = 2;
    }
    kova_ipc_ring_buffer_wake_readers();
    if (s->video_thread.joinable()) s->video_thread.join();
    wait_concurr_idle(s, handle);
    // A "finished" waiting for the phone's acknowledgement gives up, and has
    // left the slot before it is cleared (bounded: it looks every 50 ms).
    ++s->dl_gen;
    for (int i = 0; i < 200 && s->dl_waiters.load() != 0; ++i) board_sleep_ms(10);
    {
        // The download lock comes first: a download frame holds it while it
        // looks at the slot.
        std::lock_guard<std::mutex> dl(s->dl_lock);
        std::lock_guard<std::mutex> l(s->lock);
        s->dl_buffer.reset();
        s->dl_req_id = s->dl_buffer_size = 0;
        s->dl_header = P2pCmdHeader{};
        s->video_rtp.reset();
        s->audio_rtp.reset();
        s->video_data.reset();
        s->audio_aux.reset();
        s->video_data_len = s->video_rtp_len = s->audio_rtp_len = 0;
        s->video_req_id = s->audio_req_id = 0;
        s->pb_header = P2pCmdHeader{};
        s->key_frame = 0;
        s->video_pts = s->video_time = s->audio_pts = s->audio_time = 0;
        s->iframe_count = 0;
        s->audio_count = 0;
        s->video_run = 0;
        s->open = 0;
        s->dl_state = 0;
        s->cmd_run = 0;
        slot_defaults(*s, s->client);
        PR_NOTICE("init over session[%d]", handle);
        // The slot is free from here; the listener joins this thread before
        // it hands the slot on.
        s->state = kSlotFree;
    }
    seq_err_int(42, handle);
    g_mod->online--;
    s->cmd_alive = 0;
}

void session_proc(P2pSession *s) {
    int handle;
    {
        std::lock_guard<std::mutex> l(s->lock);
        handle = s->handle;
        s->state = kSlotConnected;
    }
    PR_NOTICE("New Thread To proc New Session:%d", handle);
    s->cmd_alive = 1;
    uint8_t buf[P2P_CMD_BUFFER_LEN] = {};
    uint32_t have = 0;
    P2pCmdHeader h{};
    for (uint32_t pass = 1; s->cmd_run == 1; ++pass) {
        if (pass % 100 == 0) PR_DEBUG("session [%d] alive", handle);
        bool open;
        {
            std::lock_guard<std::mutex> l(s->lock);
            open = s->open;
        }
        if (!open) {
            board_sleep_ms(100);
            continue;
        }
        const uint32_t want = have < P2P_CMD_HEADER_LEN ? P2P_CMD_HEADER_LEN - have
                                                        : P2P_CMD_HEADER_LEN + h.body_len - have;
        int len = static_cast<int>(want);
        const int r = kova_p2p_rtc_recv(handle, 0, buf + have, &len, 100);
        if (is_client_close(r)) {
            PR_NOTICE("session[%d] was close by client ret[%d]", handle, r);
            break;
        }
        if (r < 0) {
            if (r != -ESRCH) PR_ERR("session[%d] ###### error ret = [%d]", handle, r);
            continue;
        }
        if (len < 0 || static_cast<uint32_t>(len) > want) {
            PR_ERR("session[%d] read data error", handle);
            break;
        }
        const bool had_header = have >= P2P_CMD_HEADER_LEN;
        have += static_cast<uint32_t>(len);
        if (have < P2P_CMD_HEADER_LEN) continue;
        if (!had_header) {
            p2p_cmd_header_decode(buf, have, &h);
            if (h.mark != P2P_WIRE_MARK) PR_ERR("session[%d] read data error mark[0x%x]", handle, h.mark);
            // The body must fit the command buffer; a longer one cannot be
            // skipped reliably, so the session ends.
            if (h.body_len > P2P_CMD_BODY_MAX) {
                PR_ERR("session[%d] body too long[%u]", handle, h.body_len);
                break;
            }
        }
        if (have < P2P_CMD_HEADER_LEN + h.body_len) continue;
        dispatch(s, h, buf + P2P_CMD_HEADER_LEN, h.body_len);
        std::memset(buf, 0, sizeof buf);
        have = 0;
        h = P2pCmdHeader{};
    }
    session_end(s, handle);
}

// ---- Slots -------------------------------------------------------------------------

// Tests run a function each time a slot has been looked at and found taken
// (a session that ends in that moment).
std::atomic<void (*)(uint32_t)> g_slot_looked{nullptr};

void slot_looked(uint32_t slot) {
    if (void (*f)(uint32_t) = g_slot_looked.load()) f(slot);
}

int idle_slot() {
    PR_DEBUG("__p2p_get_idle_session begin\n");
    for (uint32_t i = 0; i < g_mod->max_sessions; ++i) {
        {
            std::lock_guard<std::mutex> l(g_mod->sessions[i].lock);
            if (g_mod->sessions[i].state == kSlotFree) return static_cast<int>(i);
        }
        slot_looked(i);
    }
    PR_DEBUG("__p2p_get_idle_session end\n");
    return -1;
}

// The longest a slot takes to end once its phone is gone: its threads
// stop, the sends under way (9 s at most) and the download's last
// acknowledgement (2 s) are waited for.
constexpr uint64_t kSlotEndMaxMs = 15000;

// How many slots the waiting sessions can be given: those free now (the
// waiter has yet to hand them on) and those whose sessions have ended (the
// phone hung up or vanished) while their command threads have yet to free
// them. Each slot is looked at once, so one freed while they are counted
// counts once, as ending or as free.
uint32_t slots_to_hand_on() {
    uint32_t n = 0;
    for (uint32_t i = 0; i < g_mod->max_sessions; ++i) {
        P2pSession &s = g_mod->sessions[i];
        int handle;
        {
            std::lock_guard<std::mutex> l(s.lock);
            if (s.state == kSlotFree) {
                ++n;
                continue;
            }
            if (!s.open || s.handle <= 0) continue;
            handle = s.handle;
        }
        slot_looked(i);
        // A handle closed since (its slot freed meanwhile) reads as closed.
        if (kova_p2p_rtc_check_session(handle) != 0) ++n;
    }
    return n;
}

// Waiting sessions whose phones have gone (the owner closed the app while
// it waited) are closed and leave the queue: they need no slot, and the
// phones behind them or after them get theirs. claim_lock is held.
void drop_gone_waits() {
    for (auto it = g_mod->slot_waits.begin(); it != g_mod->slot_waits.end();) {
        if (kova_p2p_rtc_check_session(it->first) == 0) {
            ++it;
            continue;
        }
        PR_NOTICE("session[%d] went while it waited for a slot", it->first);
        close_session(it->first, kCloseSessionEnd);
        it = g_mod->slot_waits.erase(it);
    }
}

void refuse_no_slot(int handle) {
    PR_DEBUG("kova_p2p_rtc_close begin\n");
    close_session(handle, kCloseNoSlot);
    PR_ERR("no value able session please check process\n");
    seq_err_int(18, handle);
}

// Starts the session in the free slot idx; claim_lock is held.
void start_session(int handle, int idx) {
    P2pSession *s = &g_mod->sessions[idx];
    // The slot's previous command thread has freed it and is ending.
    if (s->cmd_thread.joinable()) s->cmd_thread.join();
    std::unique_lock<std::mutex> l(s->lock);
    s->handle = handle;
    s->open = 1;
    s->owner_gen++;
    s->video_run = 1;
    try {
        s->video_thread = StackThread(video_send_proc, s);
    } catch (const std::system_error &) {
        PR_ERR("create p2p video send task failed session[%d]idx[%d]", handle, idx);
        close_session(handle, kCloseThreads);
        PR_ERR("force close session[%d]ret[%d]", handle, 0);
        s->video_run = 0;
        s->open = 0;
        s->handle = -1;
        l.unlock();
        seq_err_int(19, handle);
        return;
    }
    PR_DEBUG("__p2p_video_send_proc create session[%d]idx[%d]", handle, idx);
    s->cmd_run = 1;
    try {
        s->cmd_thread = StackThread(session_proc, s);
    } catch (const std::system_error &) {
        PR_ERR("session[%d] proc_task start failed", handle);
        s->video_run = 2;
        s->cmd_run = 2;
        close_session(handle, kCloseThreads);
        PR_ERR("force close session[%d]ret[%d]", handle, 0);
        s->open = 0;
        s->handle = -1;
        l.unlock();
        s->video_thread.join();
        seq_err_int(20, handle);
        return;
    }
    g_mod->online++;
    PR_NOTICE("create p2p sessions. cur online session num = %d", g_mod->online.load());
    s->state = kSlotConnected;
}

// The slot waiter: each waiting session in turn gets the first slot freed,
// until its deadline or until no slot is ending any more.
void wait_for_slots() {
    pthread_setname_np(pthread_self(), "p2p_slot_wait");
    std::unique_lock<std::mutex> l(g_mod->claim_lock);
    while (g_mod->listen_run == 1) {
        if (g_mod->slot_waits.empty()) {
            g_mod->slot_wait_wake.wait_for(l, std::chrono::milliseconds(200));
            continue;
        }
        if (g_waiter_hold.load()) {
            l.unlock();
            board_sleep_ms(20);
            l.lock();
            continue;
        }
        drop_gone_waits();
        if (g_mod->slot_waits.empty()) continue;
        const auto [handle, deadline] = g_mod->slot_waits.front();
        // Secret mode came on while it waited: it is closed as the listener
        // closes a new session then.
        if (g_mod->secret_mode == 1) {
            g_mod->slot_waits.pop_front();
            PR_NOTICE("cur in secret mode exit");
            close_session(handle, kCloseSecret);
            continue;
        }
        const int idx = idle_slot();
        if (idx >= 0) {
            g_mod->slot_waits.pop_front();
            start_session(handle, idx);
            continue;
        }
        // No slot free when looked for, but one may have been freed since:
        // the session is refused only when none is free or ending now.
        if (board_monotonic_ms() >= deadline || slots_to_hand_on() == 0) {
            g_mod->slot_waits.pop_front();
            PR_ERR("session[%d] found no slot freed in time", handle);
            refuse_no_slot(handle);
            continue;
        }
        l.unlock();
        board_sleep_ms(20);
        l.lock();
    }
    for (const auto &w : g_mod->slot_waits) close_session(w.first, kCloseQuit);
    g_mod->slot_waits.clear();
}

// A session that passed its login gets a free slot at once. When all are
// taken but some have ended (a phone that hung up and comes back at once,
// as an owner who reopens the app does, finds its old session still
// ending), it waits for the slot one leaves, behind the sessions already
// waiting and on the slot waiter's thread, not the listener's. Otherwise it
// is refused.
void accept_session(int handle) {
    {
        std::lock_guard<std::mutex> l(g_mod->claim_lock);
        // Secret mode came on while the phone logged in: it is closed as the
        // listener closes a new session then (the mode is set under this
        // lock, so a session started here is one the mode's change closes).
        if (g_mod->secret_mode == 1) {
            PR_NOTICE("cur in secret mode exit");
            close_session(handle, kCloseSecret);
            return;
        }
        // Waiting sessions whose phones have gone take no slot.
        drop_gone_waits();
        if (g_mod->slot_waits.empty()) {
            const int idx = idle_slot();
            if (idx >= 0) {
                start_session(handle, idx);
                return;
            }
        }
        // The waiting sessions take the slots that are free (the waiter has
        // yet to hand them on) and those still ending, in turn: this one
        // waits when one is left for it.
        if (slots_to_hand_on() > g_mod->slot_waits.size()) {
            bool waiter = g_mod->slot_waiter.joinable();
            if (!waiter) {
                try {
                    g_mod->slot_waiter = StackThread(wait_for_slots);
                    waiter = true;
                } catch (const std::system_error &) {
                    PR_ERR("create p2p slot wait task failed");
                }
            }
            if (waiter) {
                PR_NOTICE("session[%d] waits for an ending session's slot", handle);
                g_mod->slot_waits.emplace_back(handle, board_monotonic_ms() + kSlotEndMaxMs);
                g_mod->slot_wait_wake.notify_all();
                return;
            }
        }
    }
    refuse_no_slot(handle);
    listener_pause(3000);
}

// The password goes to the cloud again on a thread of its own (the
// listener goes on to the next phone at once); its success ends further
// re-sends.
void resend_password() {
    PR_NOTICE("resend p2p passwd to service");
    // The last re-send has left (it cleared the flag as its last step).
    if (g_mod->pw_resend.joinable()) g_mod->pw_resend.join();
    g_mod->pw_resending = true;
    const std::string pw = g_mod->auth.passwd;
    try {
        g_mod->pw_resend = StackThread([pw] {
            pthread_setname_np(pthread_self(), "p2p_pw_resend");
            if (kova_ipc_p2p_update_pw(pw.c_str()) == OPRT_OK) g_mod->login_ok_or_resent = true;
            g_mod->pw_resending = false;
        });
    } catch (const std::system_error &) {
        PR_ERR("create p2p passwd resend task failed");
        g_mod->pw_resending = false;
    }
}

}  // namespace

void listen_sessions() {
    g_mod->login_ok_or_resent = false;
    while (g_mod->listen_run == 1) {
        std::printf("mqtt p2p LISTEN session........\n");
        std::fflush(stdout);
        seq_str(16, "v3 listen");
        const int handle = kova_p2p_rtc_listen();
        if (g_mod->listen_run != 1) {
            if (handle >= 0) close_session(handle, kCloseQuit);
            break;
        }
        if (handle < 0) {
            PR_ERR("listen failed session[%d] \n", handle);
            listener_pause(1000);
            continue;
        }
        kova_p2p_rtc_session_info_t info{};
        if (kova_p2p_rtc_get_session_info(handle, &info) == 0 && info.is_webrtc == 1) {
            info.session_id[sizeof info.session_id - 1] = '\0';
            if (kova_ipc_webrtc_create_session(handle, info.session_id) < 0) {
                close_session(handle, kCloseWebrtc);
            } else {
                uint32_t a[2] = {10, 2};
                raise_event(TRANS_LIVE_VIDEO_START, a);
            }
            continue;
        }
        if (g_mod->secret_mode == 1) {
            PR_NOTICE("cur in secret mode exit");
            close_session(handle, kCloseSecret);
            continue;
        }
        if (!check_login(handle)) {
            PR_ERR("check userinfo error");
            close_session(handle, g_mod->listen_run == 1 ? kCloseLogin : kCloseQuit);
            PR_ERR("Close session[%d] \n", handle);
            seq_err_int(17, handle);
            if (!g_mod->login_ok_or_resent && !g_mod->pw_resending && g_mod->listen_run == 1) resend_password();
            continue;
        }
        g_mod->login_ok_or_resent = true;
        accept_session(handle);
    }
}

void stop_listener() {
    if (!g_mod->listener.joinable()) return;
    g_mod->listen_run = 2;
    kova_p2p_rtc_break_listen();
    g_mod->listener.join();
    {
        std::lock_guard<std::mutex> l(g_mod->claim_lock);
        g_mod->slot_wait_wake.notify_all();
    }
    if (g_mod->slot_waiter.joinable()) g_mod->slot_waiter.join();
    // A re-send under way ends by the cloud call's own time limits.
    if (g_mod->pw_resend.joinable()) g_mod->pw_resend.join();
}

void join_sessions() {
    for (uint32_t i = 0; i < g_mod->max_sessions; ++i) {
        P2pSession &s = g_mod->sessions[i];
        for (int n = 1; s.cmd_alive == 1; ++n) {
            if (n % 100 == 0) PR_DEBUG("wait for proc task exit...");
            board_sleep_ms(30);
        }
        if (s.cmd_thread.joinable()) s.cmd_thread.join();
    }
}

}  // namespace kova_p2p_server

void p2p_test_set_answer_send(int (*send)(int handle, uint32_t channel, const void *data, int len, int timeout_ms)) {
    kova_p2p_server::g_answer_send = send ? send : kova_p2p_rtc_send;
}

int p2p_test_command(uint32_t slot, uint32_t cmd, uint32_t req_id, const uint32_t *words, uint32_t count) {
    using namespace kova_p2p_server;
    if (!g_mod || slot >= g_mod->max_sessions || count > P2P_CMD_BODY_MAX / 4) return -1;
    std::vector<uint8_t> body;
    for (uint32_t i = 0; i < count; ++i)
        for (int b = 0; b < 4; ++b) body.push_back(static_cast<uint8_t>(words[i] >> (8 * b)));
    P2pCmdHeader h{P2P_WIRE_MARK, req_id, 0, static_cast<uint16_t>(cmd), 0, static_cast<uint32_t>(body.size())};
    dispatch(&g_mod->sessions[slot], h, body.data(), static_cast<uint32_t>(body.size()));
    return 0;
}

void p2p_test_hold_session_end(bool hold) {
    using namespace kova_p2p_server;
    {
        std::lock_guard<std::mutex> l(g_end_mu);
        g_end_hold = hold;
    }
    g_end_cv.notify_all();
}

void p2p_test_hold_slot_waiter(bool hold) {
    using namespace kova_p2p_server;
    // Set under the lock the waiter holds from looking at the hold to
    // handing a slot on: on return it hands none on until released.
    if (!g_mod) {
        g_waiter_hold = hold;
        return;
    }
    std::lock_guard<std::mutex> l(g_mod->claim_lock);
    g_waiter_hold = hold;
}

void p2p_test_on_slot_looked(void (*fn)(uint32_t slot)) { kova_p2p_server::g_slot_looked = fn; }

uint32_t p2p_test_session_ends_held() {
    using namespace kova_p2p_server;
    std::lock_guard<std::mutex> l(g_end_mu);
    return g_ends_held;
}
