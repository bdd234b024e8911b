// The P2P session server's playback, download and talk-back commands: the
// playback queries (command 3), playback control (7), talk-back control (8)
// and download control (11) of the command channel; and the talk-back
// receiver, one thread for the module, that takes the phone's audio from
// channel 2 of the session holding the talk-back and hands it to the
// application. The messages sent on the station's own initiative are in
// kova_ipc_p2p_download.cc and kova_ipc_p2p_finish.cc.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "board/board.h"
#include "kova_ipc_p2p_pb_wire.h"
#include "kova_ipc_p2p_server.h"
#include "kova_p2p_rtc.h"
#include "kova_ring_buffer.h"
#include "uni_log.h"
#include <kova/byte_order.h>

namespace kova_p2p_server {
namespace {

// How many ms the phone's clock may gain on the station's, counted from the first packet, before
// deliver_talk drops a packet.
constexpr uint32_t kTalkAheadMs = 5000;
// A talk-back packet declaring more than the buffer is skipped when its
// length is plausible; beyond this the header is taken as garbage.
constexpr uint32_t kTalkSkipMax = 1024 * 1024;

// Live video and audio stop before a playback starts or resumes.
void stop_live(P2pSession *s, int handle, uint32_t client) {
    // The flags are copied under the lock and the events raised after its release, so the
    // application isn't called with s->lock held. A slot that isn't streaming is left alone,
    // whatever its flags say.
    uint32_t flags, state;
    {
        std::lock_guard<std::mutex> l(s->lock);
        flags = s->flags;
        state = s->state;
    }
    if (state != kSlotStreaming) return;
    if (flags & kFlagLiveVideo) {
        PR_NOTICE("session[%d]video running force close", handle);
        PR_NOTICE("session[%d] [%d] send video stop to dev", handle, client);
        uint32_t a[2] = {client, 1};
        raise_event(TRANS_LIVE_VIDEO_STOP, a);
        std::lock_guard<std::mutex> l(s->lock);
        s->flags &= ~kFlagLiveVideo;
    }
    if (flags & kFlagLiveAudio) {
        PR_NOTICE("session[%d] [%d] send audio stop to dev", handle, client);
        uint32_t a[1] = {client};
        raise_event(TRANS_LIVE_AUDIO_STOP, a);
        std::lock_guard<std::mutex> l(s->lock);
        s->flags &= ~kFlagLiveAudio;
    }
}

// Gives null instead of throwing when memory runs out. The bytes are uninitialised, so callers
// that need zeroes clear them.
std::unique_ptr<uint8_t[]> try_alloc(size_t n) { return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]); }

void log_day_list(const uint8_t *list, uint32_t n) {
    // Entries start at byte 4, after the count; w picks a 32-bit word inside entry i.
    auto at = [&](uint32_t i, int w) {
        const uint8_t *p = list + 4 + P2P_DAY_ENTRY_LEN * i + 4 * w;
        return kova::load_le32(p);
    };
    if (n < 8) {
        for (uint32_t i = 0; i < n; ++i) PR_DEBUG("pb by day [%d][%u~%u]", i, at(i, 1), at(i, 2));
        return;
    }
    uint32_t i = 0;
    // Eight entries share a line while more than eight remain, and the rest get a line each: 20
    // entries make two full lines and four single ones, 16 make one full line and eight single
    // ones.
    for (; n - i > 8; i += 8)
        PR_DEBUG("pb by day [%u~%u] [%u~%u] [%u~%u] [%u~%u] [%u~%u] [%u~%u] [%u~%u] [%u~%u]", at(i, 1), at(i, 2),
                 at(i + 1, 1), at(i + 1, 2), at(i + 2, 1), at(i + 2, 2), at(i + 3, 1), at(i + 3, 2), at(i + 4, 1),
                 at(i + 4, 2), at(i + 5, 1), at(i + 5, 2), at(i + 6, 1), at(i + 6, 2), at(i + 7, 1), at(i + 7, 2));
    for (; i < n; ++i) PR_DEBUG("pb by day [%u~%u]", at(i, 1), at(i, 2));
}

// ---- Talk-back -----------------------------------------------------------------

bool is_session_closed(int r) { return r == -EAGAIN || r == -ENOMEM || r == -EACCES || r == -EFAULT; }

// Delivers one talk-back packet (the receiver's thread).
void deliver_talk(const P2pTalkHeader &th, uint8_t *data) {
    // Loaded once, so the pointer tested for null is the one called at the end.
    TransferRecvAudioCb cb = g_recv_audio_cb.load();
    if (!cb) return;
    int handle;
    uint32_t count;
    {
        // spk_lock covers the holder check and the time base but is released before the callback,
        // so a slow application doesn't block speaker_cmd or speaker_stop on it.
        std::lock_guard<std::mutex> l(g_mod->spk_lock);
        if (!g_mod->spk_active || th.req_id != g_mod->spk_req_id) return;  // a stale or foreign packet
        handle = g_mod->spk_handle;
        const uint32_t now = static_cast<uint32_t>(board_monotonic_ms());
        // The first packet after a start sets both time bases; speaker_cmd brings this about by
        // zeroing spk_count.
        if (g_mod->spk_count == 0) {
            g_mod->spk_first_time = th.time_ms;
            g_mod->spk_first_local = now;
        } else {
            // Unsigned 32-bit differences: the phone's clock may wrap.
            const uint32_t ahead = th.time_ms - g_mod->spk_first_time;
            const uint32_t local = now - g_mod->spk_first_local;
            // With a first packet at phone time 1000, one stamped 9000 that arrives 2000 ms later
            // is 8000 ahead, more than 2000 + 5000, and is dropped. Across a wrap the difference
            // holds: 704 - 4294967000 gives 1000. A packet stamped before the first one gives a
            // huge difference and is normally dropped too.
            if (ahead > local + kTalkAheadMs) {
                PR_WARN("session[%d] speak data overdua time[%u~%u] time[%u~%u]", handle, g_mod->spk_first_time,
                        th.time_ms, g_mod->spk_first_local, now);
                return;
            }
        }
        count = ++g_mod->spk_count;
    }
    P2pTalkFrame f{};
    f.codec = p2p_talk_codec(th.codec);
    f.sample_rate = p2p_talk_rate(th.rate_code);
    f.data_bits = p2p_talk_bits(th.bits_code);
    f.channels = p2p_talk_channels(th.chan_code);
    // Borrowed from speaker_task's buffer, which the next read overwrites, so the application must
    // copy whatever it keeps after the callback returns.
    f.data = data;
    f.length = th.length;
    // Logs packets 1, 101, 201 and so on; dropped packets aren't counted.
    if (count % 100 == 1) {
        PR_DEBUG("session[%d] recv speaker codec[%d][%d] cnt[%d] len[%d]", handle, f.codec, th.codec, count,
                 th.length);
        char rec[32];
        std::snprintf(rec, sizeof rec, "spk|%u|%d", count, handle);
        seq_str(35, rec);
    }
    cb(&f, 1);
}

// Position of the first byte from which the mark could start (1..n), so that
// a stream out of step finds the next header.
uint32_t mark_resync(const uint8_t *b, uint32_t n) {
    static const uint8_t m[4] = {0x78, 0x56, 0x34, 0x12};
    // Starts at 1 because the mark has just failed at 0; the result is thus at least 1 and the
    // caller always discards something.
    for (uint32_t k = 1; k < n; ++k) {
        uint32_t i = 0;
        while (k + i < n && i < 4 && b[k + i] == m[i]) ++i;
        // A match cut short by the end of the data counts as well: if the last two of 32 bytes are
        // 78 56, the result is 30 and both bytes are kept for the next read.
        if (k + i == n || i == 4) return k;
    }
    return n;
}

}  // namespace

P2pSession *slot_of(uint32_t client) {
    // A client number is an index into the session table. Callers get null while the module is not
    // set up or when the number is out of range.
    if (!g_mod || !g_mod->inited || !g_mod->sessions) return nullptr;
    return client < g_mod->max_sessions ? &g_mod->sessions[client] : nullptr;
}

// A message built on a stored command header with another sub-command.
void send_stored(P2pSession *s, P2pCmdHeader h, uint16_t sub, std::initializer_list<uint32_t> words) {
    // h is a copy, so the stored header keeps its own sub-command.
    h.sub_cmd = sub;
    answer_words(s, &h, words);
}

SlotView view(P2pSession *s) {
    // Takes all fields under one lock, so they belong together; they may be out of date as soon as
    // the lock is released.
    std::lock_guard<std::mutex> l(s->lock);
    return {s->state, s->open, s->handle, s->client, s->flags};
}

// ---- Command 3: playback queries --------------------------------------------------

void pb_query_cmd(P2pSession *s, const P2pCmdHeader &h, const uint32_t *w) {
    const uint32_t client = s->client;
    if (h.sub_cmd == 0) {
        // days starts at 0, which is the answer if the handler leaves it alone. Year and month are
        // read back from r, so the handler's changes to them reach the phone.
        P2pMonthQueryRecord r{client, w[1], w[2], 0};
        raise_event(TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY, &r);
        answer_words(s, &h, {client, r.year, r.month, r.days});
        return;
    }
    if (h.sub_cmd != 1) {
        PR_ERR("recv cmd [%d] error", h.cmd);
        return;
    }
    // The handler passes ownership of the list to this function, which releases it with std::free
    // on every path below the null check; it therefore has to come from malloc.
    P2pDayQueryRecord r{client, w[1], w[2], w[3], nullptr};
    raise_event(TRANS_PLAYBACK_QUERY_DAY_TS, &r);
    if (!r.list) {
        seq_str(21, "pb query");
        answer_words(s, &h, {client, 2});
        return;
    }
    const uint32_t n = static_cast<uint32_t>(p2p_day_list_count(r.list));
    const size_t len = p2p_day_answer_len(n);
    std::vector<uint8_t> out;
    // pack_resp is given the length as 32 bits, so a longer answer is treated like a failed
    // allocation.
    bool ok = len <= UINT32_MAX;
    if (ok) {
        try {
            out.resize(len);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    // The encoder returns 0 when it can't write the answer, which never equals len, so this one
    // test covers its failures too.
    if (!ok || p2p_day_answer_encode(client, r.year, r.month, r.day, r.list, out.data(), out.size()) != len) {
        PR_ERR("malloc failed[%d][%d]", client, n);
        std::free(r.list);
        answer_words(s, &h, {client, 2});
        return;
    }
    log_day_list(r.list, n);
    std::free(r.list);
    pack_resp(s, &h, out.data(), static_cast<uint32_t>(out.size()));
}

// ---- Command 7: playback control ---------------------------------------------------

void pb_ctrl_cmd(P2pSession *s, const P2pCmdHeader &h, const uint32_t *w) {
    const uint32_t client = s->client, op = w[1];
    // Result 1 goes out before op is examined, so an op that is refused or unsupported further
    // down has already been answered.
    answer_words(s, &h, {w[0], 1});
    seq_int(23, static_cast<int32_t>(op));
    int handle;
    uint32_t flags;
    {
        std::lock_guard<std::mutex> l(s->lock);
        handle = s->handle;
        flags = s->flags;
    }
    switch (op) {
    case 0: {
        uint32_t rec[4] = {client, w[2], w[3], w[4]};
        {
            // A start stores the whole command header; a resume (op 2) renews only the request id.
            std::lock_guard<std::mutex> l(s->lock);
            s->video_req_id = h.req_id;
            s->pb_header = h;
        }
        // Both calls run without s->lock: stop_live takes it itself, and std::mutex can't be
        // locked twice by one thread. They come before the buffers and flags are switched to
        // playback.
        stop_live(s, handle, client);
        wait_concurr_idle(s, handle);
        {
            std::lock_guard<std::mutex> l(s->lock);
            // The buffers stay with the session, so a later start reuses them instead of
            // allocating again.
            if (!s->video_data) {
                s->video_data = try_alloc(kova_ipc_rtp_frame_max());
                if (!s->video_data) PR_ERR("session[%d] pVideoData malloc failed", handle);
            }
            if (!s->video_rtp) {
                s->video_rtp = try_alloc(kRtpBufferLen);
                if (!s->video_rtp) PR_ERR("session[%d] rtpBuff malloc failed", handle);
            }
            if (s->video_data && s->video_rtp) {
                // Starting over a playback whose video bit is still set leaves the RTP buffer and
                // its length as they are; otherwise leftovers of an earlier stream are cleared.
                if (!(s->flags & kFlagPbVideo)) {
                    std::memset(s->video_rtp.get(), 0, kRtpBufferLen);
                    s->video_rtp_len = 0;
                }
                // State and video bit are set before the start event, so the session is already
                // marked as playing while the application handles it.
                s->state = kSlotStreaming;
                s->flags &= ~kFlagPbPaused;
                s->flags |= kFlagPbVideo;
            }
        }
        raise_event(TRANS_PLAYBACK_START_TS, rec);
        bool paused;
        {
            // Read afresh, because the copy in flags was taken before the live stop and the start
            // event.
            std::lock_guard<std::mutex> l(s->lock);
            paused = s->flags & kFlagPbPaused;
        }
        if (paused) {
            uint32_t a[1] = {client};
            raise_event(TRANS_PLAYBACK_RESUME, a);
            std::lock_guard<std::mutex> l(s->lock);
            s->flags &= ~kFlagPbPaused;
        }
        break;
    }
    case 1:
        // The video bit stays set through a pause; only the paused bit is added, and the state
        // stays streaming.
        if (flags & kFlagPbVideo) {
            uint32_t a[1] = {client};
            raise_event(TRANS_PLAYBACK_PAUSE, a);
            std::lock_guard<std::mutex> l(s->lock);
            s->flags |= kFlagPbPaused;
        } else {
            PR_ERR("cur session cmd[%d]", flags);
        }
        break;
    case 2: {
        {
            std::lock_guard<std::mutex> l(s->lock);
            // Taken over before the checks, so the request id changes even when the resume is then
            // refused.
            s->video_req_id = h.req_id;
        }
        // Op 3 sets the paused bit too, so a stopped playback can be resumed here. Without that
        // bit there is nothing to resume.
        if (!(flags & kFlagPbPaused)) {
            PR_ERR("cur session cmd[%d] not in pause", flags);
            break;
        }
        if (!g_event_cb.load()) {
            PR_ERR("session[%d] event cb not enable", handle);
            break;
        }
        stop_live(s, handle, client);
        wait_concurr_idle(s, handle);
        uint32_t a[1] = {client};
        raise_event(TRANS_PLAYBACK_RESUME, a);
        std::lock_guard<std::mutex> l(s->lock);
        s->state = kSlotStreaming;
        s->flags &= ~kFlagPbPaused;
        // A stop or a live start took the playback's video bit: the resumed
        // frames must be sent again.
        if (s->video_data && s->video_rtp) s->flags |= kFlagPbVideo;
        break;
    }
    case 3:
        if (flags & kFlagPbVideo) {
            // A pause for the application: the playback stop comes only at
            // the session end.
            uint32_t a[1] = {client};
            raise_event(TRANS_PLAYBACK_PAUSE, a);
            std::lock_guard<std::mutex> l(s->lock);
            // Once the state is connected, stop_live returns early for this session until op 0, op
            // 2 or a live start makes it streaming again.
            s->state = kSlotConnected;
            s->flags &= ~(kFlagPbVideo | kFlagPbAudio);
            s->flags |= kFlagPbPaused;
        } else {
            PR_ERR("session[%d] cur cmd[%d]", handle, flags);
        }
        break;
    case 4: {
        {
            std::lock_guard<std::mutex> l(s->lock);
            // Count and request id are renewed even if the audio is already open; the RTP buffer
            // is then left untouched.
            s->audio_count = 0;
            s->audio_req_id = h.req_id;
            if (s->flags & kFlagPbAudio) {
                PR_NOTICE("session[%d] audio already open", handle);
            } else {
                if (!s->audio_rtp) s->audio_rtp = try_alloc(kRtpBufferLen);
                if (!s->audio_aux) s->audio_aux = try_alloc(kRtpBufferLen);
                // The two buffers are kept or dropped as a pair, so the audio bit is never set
                // here with just one of them present.
                if (!s->audio_rtp || !s->audio_aux) {
                    PR_ERR("session[%d] rtpBuff malloc failed", handle);
                    s->audio_rtp.reset();
                    s->audio_aux.reset();
                } else {
                    std::memset(s->audio_rtp.get(), 0, kRtpBufferLen);
                    s->audio_rtp_len = 0;
                    s->flags |= kFlagPbAudio;
                }
            }
        }
        uint32_t a[1] = {client};
        raise_event(TRANS_PLAYBACK_UNMUTE, a);
        break;
    }
    case 5: {
        uint32_t a[1] = {client};
        raise_event(TRANS_PLAYBACK_MUTE, a);
        std::lock_guard<std::mutex> l(s->lock);
        s->flags &= ~kFlagPbAudio;
        PR_NOTICE("session pb audio stop[%d]", handle);
        break;
    }
    default:
        PR_ERR("CTRL chn[%d] op[%d] cur not support", w[0], op);
        break;
    }
}

// ---- Command 8: talk-back control ---------------------------------------------------

void speaker_cmd(P2pSession *s, const P2pCmdHeader &h, const uint32_t *w) {
    const uint32_t op = w[1];
    // A start gets two answers: 1 here for receipt, then 3 or 2 once the outcome is known. A stop
    // gets only this one.
    answer_words(s, &h, {w[0], 1});
    seq_int(24, static_cast<int32_t>(op));
    if (op == 1) {
        speaker_stop(s);
        return;
    }
    if (op != 0) {
        PR_ERR("cmd [%d] error", op);
        return;
    }
    const SlotView v = view(s);
    bool refused = false;
    {
        std::lock_guard<std::mutex> l(g_mod->spk_lock);
        if (!g_event_cb.load() || g_mod->spk_active || g_mod->spk_starting) {
            PR_ERR("speaker already start cb[%p] session[%d]", reinterpret_cast<void *>(g_event_cb.load()),
                   g_mod->spk_handle);
            refused = true;
        } else {
            // Held while the application is asked, so that a second start
            // meanwhile is refused.
            g_mod->spk_starting = 1;
        }
    }
    if (refused) {
        answer_words(s, &h, {w[0], 2});
        return;
    }
    uint32_t a[1] = {1};
    // Asked without spk_lock, so the receiver can go on meanwhile. spk_starting has to be cleared
    // on both outcomes, or every later start would be refused.
    const int r = raise_event(TRANS_SPEAKER_START, a);
    PR_NOTICE("TRANS_SPEAKER_START return %d\n", r);
    {
        std::lock_guard<std::mutex> l(g_mod->spk_lock);
        g_mod->spk_starting = 0;
        // The talk-back is taken only when the application returns 0. From then on deliver_talk
        // accepts only packets that carry this request id, and the zero count makes it set a new
        // time base.
        if (r == 0) {
            g_mod->spk_active = 1;
            g_mod->spk_handle = v.handle;
            g_mod->spk_open = v.open;
            g_mod->spk_count = 0;
            g_mod->spk_req_id = h.req_id;
        }
    }
    answer_words(s, &h, {w[0], r == 0 ? 3u : 2u});
}

int speaker_stop(P2pSession *s, bool session_end) {
    // Returns -2 for a null session, -1 if no talk-back is active or another session holds it, 99
    // without a callback, and otherwise the callback's own result.
    if (!s) {
        PR_ERR("param error");
        return -2;
    }
    const SlotView v = view(s);
    {
        std::lock_guard<std::mutex> l(g_mod->spk_lock);
        if (!g_mod->spk_active) {
            PR_DEBUG("speaker not start");
            return -1;
        }
        if (g_mod->spk_handle != v.handle) {
            PR_ERR("speaker session not match [%d] [%d]", g_mod->spk_handle, v.handle);
            return -1;
        }
    }
    TransferEventCb cb = g_event_cb.load();
    if (!cb) return 99;
    uint32_t a[1] = {1};
    const int r = cb(TRANS_SPEAKER_STOP, a);
    // A session that ends gives the talk-back up whatever the application
    // answered: nobody could stop it later.
    if (r == 0 || session_end) {
        std::lock_guard<std::mutex> l(g_mod->spk_lock);
        // spk_lock was free during the callback, so the holder is compared again; a talk-back
        // taken by another session in between must not be cleared.
        if (g_mod->spk_handle == v.handle) {
            g_mod->spk_active = 0;
            g_mod->spk_handle = -1;
            g_mod->spk_open = 0;
        }
    }
    PR_NOTICE("TRANS_SPEAKER_Stop return %d\n", r);
    return r;
}

void speaker_task() {
    std::vector<uint8_t> buf(P2P_TALK_BUFFER_LEN);
    // kHeader collects a full header, kData its payload, kSkip discards an oversized payload. held
    // counts the bytes of the current header or payload already in buf, so a part may arrive over
    // several reads; skip counts the bytes left to discard.
    enum { kHeader, kData, kSkip } phase = kHeader;
    uint32_t held = 0, skip = 0;
    int reading = -1;
    P2pTalkHeader th{};
    while (g_mod->speaker_run == 1) {
        int handle;
        uint32_t active, open;
        {
            std::lock_guard<std::mutex> l(g_mod->spk_lock);
            active = g_mod->spk_active;
            handle = g_mod->spk_handle;
            open = g_mod->spk_open;
        }
        if (!active || handle != reading) {
            // A new holder starts with a header; no holder, nothing to read.
            phase = kHeader;
            held = 0;
            reading = active ? handle : -1;
            if (!active) {
                // Sleeps up to 300 ms in steps of 100, so a cleared speaker_run is noticed within
                // about one step.
                for (int i = 0; i < 3 && g_mod->speaker_run == 1; ++i) board_sleep_ms(100);
                continue;
            }
        }
        if (!open) {
            // The holder's session is closed: its session end releases the
            // talk-back and tells the application.
            board_sleep_ms(50);
            continue;
        }
        uint32_t want;
        uint8_t *to;
        if (phase == kHeader) {
            want = P2P_TALK_HEADER_LEN - held;
            to = buf.data() + held;
        } else if (phase == kData) {
            want = th.length - held;
            to = buf.data() + held;
        } else {
            // Discarded data is read in pieces no larger than the buffer, each overwriting the
            // last.
            want = skip < P2P_TALK_BUFFER_LEN ? skip : P2P_TALK_BUFFER_LEN;
            to = buf.data();
        }
        // len goes in as the room available and comes back as the number of bytes read.
        int len = static_cast<int>(want);
        const int r = kova_p2p_rtc_recv(handle, 2, to, &len, 200);
        if (is_session_closed(r)) {
            PR_NOTICE(" session closed[%d] exit speaker task pthreadId[%d]", handle, 0);
            std::lock_guard<std::mutex> l(g_mod->spk_lock);
            // The holder may have changed during the read, so spk_open is cleared only if it still
            // belongs to this handle.
            if (g_mod->spk_handle == handle) g_mod->spk_open = 0;
            phase = kHeader;
            held = 0;
            continue;
        }
        if (r < 0) {
            // -ESRCH is retried at once and without a log line; other errors pause for 20 ms so
            // that a lasting one doesn't spin. held is unchanged, so a part begun earlier is
            // continued.
            if (r != -ESRCH) {
                PR_ERR(" read data failed ret[%d] session[%d] wholeData[%d]readsize[%d]tmpsize[%d]curRead[%d]", r,
                       handle, th.length, held, want, len);
                board_sleep_ms(20);
            }
            continue;
        }
        // An empty read changes nothing. A count above want is ignored, since it would push held
        // past its target and make the next unsigned want wrap.
        if (len <= 0 || static_cast<uint32_t>(len) > want) continue;
        if (phase == kSkip) {
            skip -= static_cast<uint32_t>(len);
            if (skip == 0) phase = kHeader;
            continue;
        }
        held += static_cast<uint32_t>(len);
        if (phase == kHeader) {
            if (held < P2P_TALK_HEADER_LEN) continue;
            p2p_talk_header_decode(buf.data(), held, &th);
            if (th.mark != P2P_WIRE_MARK) {
                PR_ERR("session[%d],data error pthreadId[%d]", handle, 0);
                // Keep what may be the start of the next header.
                const uint32_t k = mark_resync(buf.data(), held);
                std::memmove(buf.data(), buf.data() + k, held - k);
                held -= k;
                continue;
            }
            // The fields are now in th, so the payload may overwrite the header from the start of
            // buf.
            held = 0;
            if (th.length > P2P_TALK_DATA_MAX) {
                PR_ERR("app send speaker data size error[%d]", th.length);
                // Its data is passed over when the length is believable.
                if (th.length <= kTalkSkipMax) {
                    skip = th.length;
                    phase = kSkip;
                }
                continue;
            }
            // With no payload the next bytes are another header; entering kData would ask for a
            // read of 0 bytes.
            if (th.length == 0) continue;
            phase = kData;
            continue;
        }
        if (held < th.length) continue;
        deliver_talk(th, buf.data());
        phase = kHeader;
        held = 0;
    }
}

// ---- Command 11: download control ---------------------------------------------------

void download_cmd(P2pSession *s, const P2pCmdHeader &h, const uint32_t *w) {
    const uint32_t client = s->client, op = w[1];
    const SlotView v = view(s);
    PR_NOTICE("CTRL AUDIO session[%d]chn[%d] op[%d]", v.handle, w[0], op);
    if (op == 0) {
        // The last word of the answer: 3 when the download was started, 2 when its buffer couldn't
        // be allocated.
        uint32_t result = 3;
        bool running;
        {
            std::lock_guard<std::mutex> l(s->lock);
            running = s->dl_state != 0;
        }
        if (running) {
            // A download of this phone still runs, or its end waits for the
            // phone: it stops before the new one takes the request, so that
            // neither its frames nor its end come under the new request, and
            // the application is free to start the new one.
            ++s->dl_gen;
            {
                std::lock_guard<std::mutex> l(s->lock);
                s->dl_state = 0;
            }
            PR_NOTICE("session[%d] download replaced: the running one stops", v.handle);
            uint32_t a[1] = {client};
            raise_event(TRANS_DOWNLOAD_STOP, a);
        }
        {
            // The buffer is there before the application starts sending.
            std::lock_guard<std::mutex> dl(s->dl_lock);
            ++s->dl_gen;
            PR_NOTICE("update reqId[%d]", h.req_id);
            s->dl_header = h;
            s->dl_req_id = h.req_id;
            s->dl_records = 0;
            if (s->dl_buffer) {
                PR_ERR("unlikely error");
                s->dl_buffer.reset();
                s->dl_buffer_size = 0;
            }
            // Room for the largest frame and its header.
            const uint32_t size = kova_ipc_rtp_frame_max() + P2P_DL_FRAME_HEADER_LEN;
            s->dl_buffer = try_alloc(size);
            if (s->dl_buffer) {
                s->dl_buffer_size = size;
            } else {
                PR_ERR("malloc failed");
                result = 2;
            }
        }
        // dl_state becomes 1 only with a buffer in place, and before the application hears of the
        // start. After a failed allocation the application isn't told at all.
        if (result == 3) {
            {
                std::lock_guard<std::mutex> l(s->lock);
                s->dl_state = 1;
            }
            uint32_t a[3] = {client, w[2], w[3]};
            raise_event(TRANS_DOWNLOAD_START, a);
        }
        const P2pAvInfo &av = g_mod->av;
        answer_words(s, &h,
                     {w[0], av.video_codec[0], av.fps[0], av.width[0], av.height[0], av.audio_codec, av.audio_sample,
                      av.audio_channel, av.audio_databits, 0, result});
        return;
    }
    if (op >= 1 && op <= 4) {
        // Ops 1 and 4 end the download; 2 and 3 leave dl_state as it is.
        if (op == 1 || op == 4) {
            // A "finished" still waiting for this download's tail is not sent.
            ++s->dl_gen;
            std::lock_guard<std::mutex> l(s->lock);
            s->dl_state = 0;
        }
        uint32_t a[1] = {client};
        // Relies on four consecutive event values beginning at TRANS_DOWNLOAD_STOP: op 1 is that
        // event, op 3 the one two places on. Reordering the enum would send wrong events.
        raise_event(static_cast<TransferEvent>(TRANS_DOWNLOAD_STOP + op - 1), a);
        answer_words(s, &h, {w[0], op, 3});
        return;
    }
    // Any other op is logged and gets no answer, unlike in commands 7 and 8, which answer before
    // looking at it.
    PR_ERR("not support op[%d]", op);
}

}  // namespace kova_p2p_server
