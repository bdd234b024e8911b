// The playback's fragment ends and the download's frames and end, sent to
// the phone from SD storage's threads. (Apart from the commands so that a
// test can stand in for these calls.)
#include <cstring>

#include "board/board.h"
#include "kova_ipc_p2p_pb_wire.h"
#include "kova_ipc_p2p_server.h"
#include "kova_p2p_rtc.h"
#include "uni_log.h"

namespace kova_p2p_server {
namespace {

// Waiting bytes above which a download piece waits for the phone to read.
constexpr int kDlQueueLimit = 131072;
// A download piece waits at most this long for room on channel 3; a
// stalled phone then fails the frame instead of holding the SD thread.
constexpr uint32_t kDlWaitMs = 10000;

// The download failure message: the stored download start, sub-command 0.
void send_dl_failure(P2pSession *s, const P2pCmdHeader &dl_header) {
    PR_ERR("send failed to app");
    send_stored(s, dl_header, 0, {0, 0, 2});
}

// Waits (bounded) until channel 3 has room. 0, -1 the queue check failed
// (the session is gone), -2 the phone did not read in time.
int wait_dl_room(int handle) {
    for (uint32_t waited = 0;; waited += 100) {
        int queued = 0;
        if (kova_p2p_rtc_check_buffer(handle, 3, &queued, nullptr) != 0) {
            PR_ERR("Check_Buffer failed session[%d]", handle);
            return -1;
        }
        if (queued <= kDlQueueLimit) return 0;
        if (waited >= kDlWaitMs) {
            PR_ERR("session[%d] download stalled: %d bytes waiting after %u ms", handle, queued, waited);
            return -2;
        }
        if (waited % 1000 == 0) PR_DEBUG("buffer[%d] size too big", queued);
        board_sleep_ms(100);
    }
}

// Waits until the phone has acknowledged everything queued on channel 3
// (channels are separate streams: "finished" on channel 0 would otherwise
// overtake the download's tail). Bounded by progress: the wait ends when
// nothing more was acknowledged for kDlWaitMs. It holds no lock: the
// phone's next commands and the session's end go on meanwhile, and it ends
// as soon as the download it waits for is replaced, stopped or its session
// ended (gen moved on). 0 all acknowledged, -1 the session is gone, -2 the
// phone stopped acknowledging, -3 the download is over.
int wait_dl_acked(P2pSession *s, int handle, uint32_t gen) {
    int last = -1;
    for (uint32_t still = 0;; still += 50) {
        if (s->dl_gen.load() != gen) return -3;
        const int pending = kova_p2p_rtc_check_send_pending(handle, 3);
        if (pending < 0) {
            PR_ERR("Check_Buffer failed session[%d]", handle);
            return -1;
        }
        if (pending == 0) return 0;
        if (last < 0) PR_NOTICE("session[%d] download sent; waits for the phone to take %d segments", handle, pending);
        if (pending != last) {
            last = pending;
            still = 0;
        } else if (still >= kDlWaitMs) {
            PR_ERR("session[%d] download tail not acknowledged: %d segments after %u ms", handle, pending, still);
            return -2;
        }
        board_sleep_ms(50);
    }
}

// The module started and the client a slot of it: 0 with the slot, or -1
// (not started) / -2 (no such client).
int module_slot(uint32_t client, P2pSession **slot) {
    if (!g_mod || !g_mod->inited) {
        PR_ERR("The Transfer Module Is Not Inited");
        return -1;
    }
    *slot = slot_of(client);
    if (!*slot) {
        PR_ERR("client num [%d]", client);
        return -2;
    }
    return 0;
}

// The checks shared by the download calls (dl_lock held): 0 or the error.
int dl_checks(P2pSession *s, uint32_t client, SlotView *v) {
    *v = view(s);
    if (v->state == kSlotFree) {
        PR_ERR("sesion running status[%d]", v->state);
        return -1;
    }
    if (!s->dl_buffer) {
        PR_ERR("client [%d] download not start", client);
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace kova_p2p_server

using namespace kova_p2p_server;

extern "C" int kova_ipc_playback_send_fragment_end(uint32_t client, const PbFragmentEnd *fragment) {
    P2pSession *s = nullptr;
    if (const int e = module_slot(client, &s)) return e;
    if (!fragment) return -2;
    uint32_t state, flags, req;
    int handle;
    P2pCmdHeader pb;
    {
        std::lock_guard<std::mutex> l(s->lock);
        state = s->state;
        flags = s->flags;
        handle = s->handle;
        pb = s->pb_header;
        req = s->video_req_id;
    }
    PR_NOTICE("client[%d] fragment end [%u-%u][%d-%d]", client, fragment->start_time, fragment->end_time, state,
              flags);
    if (state == kSlotFree || !(flags & kFlagPbVideo)) {
        PR_ERR("sesion running status[%d] cur cmd[%d]", state, flags);
        return -2;
    }
    PR_NOTICE("pb finish session[%d] client[%d] pbIndex[%d] reqId[%u]", handle, client, client, req);
    send_stored(s, pb, 6, {client, 6, fragment->start_time, fragment->end_time, 0});
    return 0;
}

extern "C" int kova_ipc_4_app_download_data(uint32_t client, const MediaFrameHeader *head, const uint8_t *data) {
    if (!head || (!data && head->size)) {
        PR_ERR("input pram error");
        return -2;
    }
    P2pSession *s = nullptr;
    if (const int e = module_slot(client, &s)) return e;
    std::lock_guard<std::mutex> dl(s->dl_lock);
    SlotView v;
    if (const int e = dl_checks(s, client, &v)) return e;
    const uint64_t total = static_cast<uint64_t>(head->size) + P2P_DL_FRAME_HEADER_LEN;
    if (total > s->dl_buffer_size) {
        // Never written past the buffer: the frame is refused and the phone
        // learns that the download failed.
        PR_ERR("frame size[%u] above the download buffer[%u]", head->size, s->dl_buffer_size);
        send_dl_failure(s, s->dl_header);
        return -1;
    }
    uint8_t *b = s->dl_buffer.get();
    p2p_dl_frame_header_encode(head, s->dl_req_id, b);
    if (head->size) std::memcpy(b + P2P_DL_FRAME_HEADER_LEN, data, head->size);
    const uint32_t t = static_cast<uint32_t>(total);
    const uint32_t pieces = (t + P2P_DL_PIECE_LEN - 1) / P2P_DL_PIECE_LEN;
    PR_DEBUG("frame type[%d] size[%d] totol len[%d] spilt[%d]", head->type, head->size, t, pieces);
    for (uint32_t i = 0; i < pieces; ++i) {
        const uint32_t off = i * P2P_DL_PIECE_LEN;
        const uint32_t n = i + 1 < pieces ? P2P_DL_PIECE_LEN : t - off;
        int r = -1;
        if (view(s).open) {
            const int room = wait_dl_room(v.handle);
            if (room == 0) r = kova_p2p_rtc_send(v.handle, 3, b + off, static_cast<int>(n), static_cast<int>(kDlWaitMs));
        }
        if (r == static_cast<int>(n)) {
            if (i + 1 == pieces) ++s->dl_records;
            continue;
        }
        PR_ERR("Write data failed [%d][%d]", r, n);
        if (i > 0 || r > 0) {
            // Part of the record is on the channel: the phone's stream of
            // records cannot be resumed, so the session ends.
            PR_ERR("session[%d] download record cut, closing", v.handle);
            close_session(v.handle, kCloseSessionEnd);
        }
        send_dl_failure(s, s->dl_header);
        return -1;
    }
    return 0;
}

extern "C" int kova_ipc_4_app_download_status(uint32_t client, int status) {
    P2pSession *s = nullptr;
    if (const int e = module_slot(client, &s)) return e;
    std::unique_lock<std::mutex> dl(s->dl_lock);
    SlotView v;
    if (const int e = dl_checks(s, client, &v)) return e;
    if (status == SS_DL_STATUS_COMPLETE) {
        // "Finished" only for what the phone has: after the last frame has
        // been acknowledged. The words the phones know stay first; the
        // number of frames sent follows, for the phone to check the whole.
        // The wait is made without the download lock, for this download
        // only: a new download, a stop or the session's end ends it, and
        // then nothing is sent (the phone moved on, or is gone).
        const uint32_t gen = s->dl_gen.load();
        ++s->dl_waiters;
        dl.unlock();
        const int acked = wait_dl_acked(s, v.handle, gen);
        dl.lock();
        if (s->dl_gen.load() != gen) {
            PR_NOTICE("session[%d] download over before its tail was acknowledged", v.handle);
            dl.unlock();
            --s->dl_waiters;
            return 0;
        }
        if (acked != 0) {
            send_dl_failure(s, s->dl_header);
        } else {
            PR_NOTICE("send finish to app");
            seq_int(40, 0);
            send_stored(s, s->dl_header, 1, {0, 1, 3, s->dl_records});
        }
        {
            std::lock_guard<std::mutex> l(s->lock);
            s->dl_state = 0;
        }
        dl.unlock();
        // The last touch of the slot: the session's end waits for it.
        --s->dl_waiters;
        return 0;
    }
    if (status == SS_DL_STATUS_FAILED) {
        // SD storage could not read a slice: without this the phone would
        // wait for the rest for ever.
        send_dl_failure(s, s->dl_header);
    } else {
        return 0;
    }
    std::lock_guard<std::mutex> l(s->lock);
    s->dl_state = 0;
    return 0;
}
