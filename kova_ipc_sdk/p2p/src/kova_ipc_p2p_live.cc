// Live view and media sending of the P2P sessions: the live control command
// (6), each slot's video thread ("p2p_video") that takes live video and audio
// from the ring buffer, the loops that cut frames into RTP packets behind the
// private media header, the send path with its flow control, and the entry
// points for the application's playback frames.
//
// The media channels are byte streams: the phone finds each record (private
// header + RTP packet) by its length words. A record therefore goes whole or
// the session is closed; a frame that finds no room in the transport's queue
// within a bounded wait fails before any of its bytes are written to that
// record, and the ring buffer offers it again.
#include <cerrno>
#include <cstring>
#include <new>

#include <pthread.h>

#include "board/board.h"
#include "kova_ipc_p2p.h"
#include "kova_ipc_p2p_media.h"
#include "kova_ipc_p2p_server.h"
#include "kova_ipc_p2p_test_hooks.h"
#include "kova_p2p_rtc.h"
#include "kova_ring_buffer.h"
#include "uni_log.h"
#include <kova/byte_order.h>

using kova::store_le16;
using kova::store_le32;
using kova::store_le64;

// ---- The private media header ------------------------------------------------

namespace {
}  // namespace

size_t p2p_media_header_encode(const P2pMediaHeader &h, uint32_t rtp_len, uint8_t *out) {
    store_le32(out, h.req_id);
    store_le32(out + 4, 0);
    store_le64(out + 8, h.time_ms);
    store_le32(out + 16, h.ext ? 8 : 0);
    store_le32(out + 20, 0);
    size_t at = 24;
    if (h.ext) {
        store_le16(out + 24, h.kind);
        for (int i = 0; i < 3; ++i) store_le16(out + 26 + 2 * i, h.v[i]);
        at = 32;
    }
    store_le32(out + at, rtp_len);
    return at + 4;
}

void p2p_media_header_set_len(uint8_t *out, size_t header_len, uint32_t rtp_len) {
    store_le32(out + header_len - 4, rtp_len);
}

namespace kova_p2p_server {
namespace {

// ---- Transport calls (a test may put a recording stand-in here) ----------------

P2pLiveTransport g_real_tp{kova_p2p_rtc_check_buffer, kova_p2p_rtc_send, kova_p2p_rtc_close};
std::atomic<const P2pLiveTransport *> g_tp{&g_real_tp};
const P2pLiveTransport &tp() { return *g_tp.load(); }

// The transport's check reports the accounted bytes of a channel's send
// queue above 320,000. The sender waits while more than this lies above
// them: with the 512,000-byte queues of channels 1 and 3 that leaves room
// for about 38 pieces, so a record (two pieces at most) always fits once the
// check passes. Channel 2's smaller queue never reaches it; there the
// non-blocking write itself tells when the queue is full.
constexpr int kQueueThreshold = 131072;
// A record waits at most this long for room before its frame fails (the
// ring buffer offers the frame again).
constexpr uint64_t kRoomWaitMs = 2000;
// A record that has begun is finished within this time, or its session is
// closed: a half record would leave the phone's parser out of step.
constexpr uint64_t kFinishMs = 5000;
constexpr uint32_t kPollMs = 20;

bool valid_client(uint32_t client) { return g_mod && client < g_mod->max_sessions; }

// The ring-buffer user of a slot's live reader; none past the table.
bool live_user(uint32_t client, uint32_t *user) {
    if (RING_BUFFER_USER_P2P_LIVE_BASE + client >= RING_BUFFER_MAX_USERS) return false;
    *user = RING_BUFFER_USER_P2P_LIVE_BASE + client;
    return true;
}

// ---- Send path -----------------------------------------------------------------

// Writes the slot's current video (channel 1) or audio (channel 2) record.
// 0 sent (or nothing to send: no video is on); -1 the frame failed before
// this record began (no room in time, or the queue check failed: the frame
// is offered again); -2 bad arguments or a slot no longer open.
int send_rtp_data(uint32_t client, uint32_t channel) {
    if (!valid_client(client) || (channel != 1 && channel != 2)) {
        PR_ERR("input errorclient[%d]channel[%d]", client, channel);
        return -2;
    }
    P2pSession *s = &g_mod->sessions[client];
    const uint8_t *rec = channel == 1 ? s->video_rtp.get() : s->audio_rtp.get();
    const uint32_t len = channel == 1 ? s->video_rtp_len : s->audio_rtp_len;
    if (!rec || len == 0) return -2;
    const uint64_t start = board_monotonic_ms();
    uint32_t sent = 0, waits = 0;
    int handle = -1, queued = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> l(s->lock);
            if (sent == 0) {
                if (!(s->flags & (kFlagLiveVideo | kFlagPbVideo))) {
                    if (!s->open) PR_DEBUG("session[%d] cmd", s->handle);
                    return 0;
                }
                if (!s->open) return -2;
                handle = s->handle;
                if (tp().check_buffer(handle, channel, &queued, nullptr) != 0) return -1;
                if (queued <= kQueueThreshold) {
                    const int r = tp().send(handle, channel, rec, static_cast<int>(len), 0);
                    if (r == static_cast<int>(len)) return 0;
                    if (r > 0) sent = static_cast<uint32_t>(r);
                    else if (r != -ESRCH) return -1;  // the session is closing
                }
            } else {
                // The rest of a begun record goes whatever the flags say now.
                const int r = tp().send(handle, channel, rec + sent, static_cast<int>(len - sent), 0);
                if (r > 0) sent += static_cast<uint32_t>(r);
                else if (r != -ESRCH) return -1;
                if (sent == len) return 0;
            }
        }
        const uint64_t waited = board_monotonic_ms() - start;
        if (sent == 0 && waited >= kRoomWaitMs) {
            PR_WARN("session[%d] channel[%d] no room for %u bytes in %llu ms", handle, channel, len,
                    static_cast<unsigned long long>(waited));
            return -1;
        }
        if (sent > 0 && waited >= kFinishMs) {
            PR_ERR("Write data failed [%u][%u]", sent, len);
            PR_NOTICE("close session[%d] reason[%d]", handle, kCloseSessionEnd);
            tp().close(handle, kCloseSessionEnd);
            return -1;
        }
        if (++waits % 100 == 0)
            PR_WARN("Check_Buffer not enough buffer_size[%d] len[%d] session[%d] channel[%d]", queued, len, handle,
                    channel);
        board_sleep_ms(kPollMs);
    }
}

// Waits (bounded) until the channel's queue has room for a record, before
// the record is packed: 0 room; 1 no video is on (nothing to send); -1 no
// room in time or the queue check failed; -2 the slot is no longer open.
int wait_room(uint32_t client, uint32_t channel) {
    P2pSession *s = &g_mod->sessions[client];
    const uint64_t start = board_monotonic_ms();
    for (uint32_t waits = 1;; ++waits) {
        int queued = 0, handle;
        {
            std::lock_guard<std::mutex> l(s->lock);
            if (!(s->flags & (kFlagLiveVideo | kFlagPbVideo))) return 1;
            if (!s->open) return -2;
            handle = s->handle;
            if (tp().check_buffer(handle, channel, &queued, nullptr) != 0) return -1;
            if (queued <= kQueueThreshold) return 0;
        }
        const uint64_t waited = board_monotonic_ms() - start;
        if (waited >= kRoomWaitMs) {
            PR_WARN("session[%d] channel[%d] no room for a record in %llu ms", handle, channel,
                    static_cast<unsigned long long>(waited));
            return -1;
        }
        if (waits % 100 == 0)
            PR_WARN("Check_Buffer not enough buffer_size[%d] session[%d] channel[%d]", queued, handle, channel);
        board_sleep_ms(kPollMs);
    }
}

// Where a frame that failed for want of room goes on when it is offered
// again: the NAL unit (its offset in the frame) and the packet within it.
// The failed packet was never packed, so the phone sees neither a repeated
// unit nor a gap in the sequence numbers.
struct FrameResume {
    bool valid = false;
    uint32_t seq = 0, nal_pos = 0, pkt = 0;
};

// ---- Private header of a slot's frame ------------------------------------------

// Built once per frame under the slot's lock (request ids and quality change
// with commands).
P2pMediaHeader video_header(P2pSession *s) {
    P2pMediaHeader h;
    std::lock_guard<std::mutex> l(s->lock);
    h.req_id = s->video_req_id;
    h.time_ms = s->video_time;
    if (s->key_frame) {
        const uint32_t ch = ring_channel_of(s->quality);
        h.ext = true;
        h.kind = P2P_MEDIA_KIND_VIDEO_KEY;
        h.v[0] = static_cast<uint16_t>(g_mod->av.width[ch]);
        h.v[1] = static_cast<uint16_t>(g_mod->av.height[ch]);
        h.v[2] = static_cast<uint16_t>(g_mod->av.fps[ch]);
    }
    return h;
}

P2pMediaHeader audio_header(P2pSession *s) {
    P2pMediaHeader h;
    std::lock_guard<std::mutex> l(s->lock);
    h.req_id = s->audio_req_id;
    h.time_ms = s->audio_time;
    h.ext = true;
    h.kind = P2P_MEDIA_KIND_AUDIO;
    h.v[0] = static_cast<uint16_t>(g_mod->av.audio_sample);
    h.v[1] = static_cast<uint16_t>(g_mod->av.audio_channel);
    h.v[2] = static_cast<uint16_t>(g_mod->av.audio_databits);
    return h;
}

// ---- Video frame loops ---------------------------------------------------------

using PackFn = int (*)(const P2pNalUnit *, uint32_t, uint32_t, uint8_t *, uint32_t *, uint32_t, uint64_t, uint32_t);
using CountFn = uint32_t (*)(uint32_t);

// Sends one NAL unit as its packets on channel 1, from packet `first` on;
// *failed = the packet that failed.
int send_nal(P2pSession *s, uint32_t client, PackFn pack, CountFn count, const P2pMediaHeader &hdr, uint32_t first,
             uint32_t *failed) {
    const uint32_t n = count(s->nal.len);
    if (n == 0) {
        PR_ERR("pack h264 error");
        return -2;
    }
    uint8_t *buf = s->video_rtp.get();
    const size_t hlen = p2p_media_header_encode(hdr, 0, buf);
    for (uint32_t k = first; k < n; ++k) {
        *failed = k;
        const int room = wait_room(client, 1);
        if (room == 1) return 0;
        if (room != 0) return room;
        const uint32_t mode = n == 1 ? KOVA_IPC_RTP_SINGLE
                              : k == 0 ? KOVA_IPC_RTP_FU_START
                              : k == n - 1 ? KOVA_IPC_RTP_FU_END
                                           : KOVA_IPC_RTP_FU_MIDDLE;
        uint32_t plen = 0;
        const int r = pack(&s->nal, k * KOVA_IPC_RTP_FRAG_PAYLOAD, mode, buf + hlen, &plen,
                           static_cast<uint32_t>(kRtpBufferLen - hlen), s->video_pts, client);
        if (r != 0 || plen == 0) {
            PR_ERR("pack h264 error");
            return r != 0 ? r : -2;
        }
        p2p_media_header_set_len(buf, hlen, plen);
        s->video_rtp_len = static_cast<uint32_t>(hlen + plen);
        const int sr = send_rtp_data(client, 1);
        if (sr != 0) return sr;
    }
    return 0;
}

// One video frame: its NAL units, each as RTP packets. 0, or the first
// failure (-1: the frame may be offered again).
int pack_video_and_send(const uint8_t *data, uint32_t size, uint32_t client, bool h265,
                        FrameResume *resume = nullptr) {
    if (!valid_client(client)) {
        PR_ERR("client num [%d]", client);
        return -2;
    }
    if (size > kova_ipc_rtp_frame_max()) {
        PR_ERR("frame len too big[%d]", size);
        return -2;
    }
    if (!data) {
        PR_ERR("input error");
        return -2;
    }
    P2pSession *s = &g_mod->sessions[client];
    if (!s->video_data || !s->video_rtp) return -2;
    const P2pMediaHeader hdr = video_header(s);
    std::memcpy(s->video_data.get(), data, size);
    s->video_data_len = size;
    const PackFn pack = h265 ? kova_ipc_pack_h265_rtp_pack : kova_ipc_pack_h264_rtp_pack;
    const CountFn count = h265 ? kova_ipc_h265_rtp_packet_count : kova_ipc_h264_rtp_packet_count;
    uint8_t *frame = s->video_data.get();
    uint32_t pos = 0, first = 0;
    if (resume && resume->valid && resume->nal_pos < size) {
        pos = resume->nal_pos;
        first = resume->pkt;
    }
    if (resume) resume->valid = false;
    int64_t left = static_cast<int64_t>(size) - pos;
    while (left > 0) {
        int nal_len = 0;
        const int off = kova_ipc_get_nal_offset(frame + pos, static_cast<int>(left), &nal_len);
        if (off < 0) {
            PR_ERR("video_frame_data not support");
            return -2;
        }
        if (kova_ipc_get_annexb_nalu(&s->nal, frame + pos + off, nal_len) != 0) {
            PR_ERR("get_annexb_nalu error offset [%d] nalLen[%d] data_len[%d]", pos + off, nal_len, size);
            return -2;
        }
        uint32_t failed = 0;
        const int r = send_nal(s, client, pack, count, hdr, first, &failed);
        if (r == -1 && resume) *resume = {true, resume->seq, pos, failed};
        if (r != 0) return r;
        first = 0;
        pos += static_cast<uint32_t>(off + nal_len);
        left -= off + nal_len;
        if (left < 0) {
            PR_ERR("unlikely error");
            return -2;
        }
    }
    return 0;
}

// ---- Audio loops -----------------------------------------------------------------

// Sends the slot's audio record once its RTP packet is packed.
int send_audio_packet(P2pSession *s, uint32_t client, size_t hlen, uint32_t plen) {
    p2p_media_header_set_len(s->audio_rtp.get(), hlen, plen);
    s->audio_rtp_len = static_cast<uint32_t>(hlen + plen);
    return send_rtp_data(client, 2);
}

// An AAC buffer: every ADTS frame in it, one AU per packet. The last send
// result (0 when nothing was sent); -1 a frame running past the buffer.
int pack_aac_and_send(const uint8_t *data, uint32_t len, uint32_t client) {
    if (!data || !valid_client(client)) {
        PR_ERR("data[%p] client num [%d]", static_cast<const void *>(data), client);
        return -2;
    }
    P2pSession *s = &g_mod->sessions[client];
    if (!s->audio_rtp) return -2;
    PR_TRACE("aac audio len[%d]", len);
    const P2pMediaHeader hdr = audio_header(s);
    uint8_t *buf = s->audio_rtp.get();
    const size_t hlen = p2p_media_header_encode(hdr, 0, buf);
    int result = 0;
    uint32_t pos = 0;
    while (pos + 7 <= len) {
        AdtsInfo info{};
        if (kova_ipc_parse_adts_header(data + pos, &info) != 0) {
            ++pos;
            continue;
        }
        const uint32_t head = kova_ipc_adts_header_len(&info);
        const uint32_t frame = info.aac_frame_length;
        // A length shorter than its own header is not a frame: move on by
        // one byte, as for any other non-header.
        if (frame < head || pos + head > len) {
            ++pos;
            continue;
        }
        if (pos + frame > len) {
            PR_ERR("calc len error parse index[%d]aac_len[%d]len[%d]", pos, frame, len);
            return -1;
        }
        const uint32_t payload = frame - head;
        if (payload > KOVA_IPC_AAC_PAYLOAD_MAX) {
            PR_ERR("aac data too big [%d] [%d]", payload, frame);
        } else {
            uint32_t plen = 0;
            if (kova_ipc_pack_aac_rtp(data + pos + head, payload, &plen, buf + hlen, client) == 0 && plen > 0)
                result = send_audio_packet(s, client, hlen, plen);
        }
        pos += frame;
    }
    return result;
}

// One G.711 or PCM buffer as one packet.
int pack_g711_and_send(const uint8_t *data, uint32_t len, uint32_t codec, uint32_t client) {
    if (!data || !valid_client(client)) {
        PR_ERR("data[%p] client num [%d]", static_cast<const void *>(data), client);
        return -2;
    }
    // The packet buffer holds the 36-byte header, the 12-byte RTP header
    // and at most this many payload bytes.
    if (len > KOVA_IPC_PCM_PAYLOAD_MAX) {
        PR_ERR("data too big %d", len);
        return -2;
    }
    P2pSession *s = &g_mod->sessions[client];
    if (!s->audio_rtp) return -2;
    const P2pMediaHeader hdr = audio_header(s);
    uint8_t *buf = s->audio_rtp.get();
    const size_t hlen = p2p_media_header_encode(hdr, 0, buf);
    uint32_t plen = 0;
    if (kova_ipc_pack_pcm_rtp(data, len, codec, &plen, buf + hlen, static_cast<uint32_t>(kRtpBufferLen - hlen),
                              s->audio_pts, client) != 0 ||
        plen == 0) {
        PR_ERR("kova_ipc_pack_pcm_rtp failed");
        return -1;
    }
    return send_audio_packet(s, client, hlen, plen);
}

// An audio buffer by its P2P codec code; -1 for a code nothing packs.
int send_audio_by_code(uint32_t code, const uint8_t *data, uint32_t len, uint32_t client, bool *packed) {
    *packed = true;
    if (code == 131) return pack_aac_and_send(data, len, client);
    if (code == 129 || code == 133 || code == 134) return pack_g711_and_send(data, len, code, client);
    *packed = false;
    return -1;
}

// ---- Buffers ---------------------------------------------------------------------

template <typename T>
bool alloc_if_missing(std::unique_ptr<T[]> &p, size_t n) {
    if (!p) p.reset(new (std::nothrow) T[n]);
    return p != nullptr;
}

// Video buffers of a slot, under its lock.
bool video_buffers_locked(P2pSession *s, int handle) {
    if (!alloc_if_missing(s->video_data, kova_ipc_rtp_frame_max())) {
        PR_ERR("session[%d] pVideoData malloc failed", handle);
        return false;
    }
    if (!alloc_if_missing(s->video_rtp, kRtpBufferLen)) {
        PR_ERR("session[%d] rtpBuff malloc failed", handle);
        s->video_data.reset();
        return false;
    }
    return true;
}

bool audio_buffers_locked(P2pSession *s, int handle) {
    if (!alloc_if_missing(s->audio_rtp, kRtpBufferLen) || !alloc_if_missing(s->audio_aux, kRtpBufferLen)) {
        PR_ERR("session[%d] rtpBuff malloc failed", handle);
        s->audio_rtp.reset();
        s->audio_aux.reset();
        return false;
    }
    return true;
}

// ---- Live control ------------------------------------------------------------------

bool video_start(P2pSession *s, const P2pCmdHeader &h, const uint32_t *w) {
    uint32_t client, flags, quality;
    int handle;
    {
        std::lock_guard<std::mutex> l(s->lock);
        s->video_req_id = h.req_id;
        if (w[0] != 0) {
            PR_NOTICE("session [%d] recv chn[%d]", s->handle, w[0]);
            s->quality = w[0];
        }
        client = s->client;
        flags = s->flags;
        quality = s->quality;
        handle = s->handle;
    }
    uint32_t user = 0;
    if (flags & kFlagLiveVideo) {
        PR_ERR("param error or video started");
        return false;
    }
    if (!g_event_cb.load()) {
        PR_ERR("session[%d] event cb not enable", handle);
        return false;
    }
    // Slots past the ring buffer's P2P users have no reader of their own.
    if (!live_user(client, &user)) {
        PR_ERR("session[%d] no ring buffer user for client[%d]", handle, client);
        return false;
    }
    kova_ipc_ring_buffer_clean_user_state(ring_channel_of(quality), user);
    if (flags & kFlagPbPaused) {
        PR_NOTICE("session[%d] [%d] pb pause", handle, client);
    } else if (flags & kFlagPbVideo) {
        PR_NOTICE("session[%d] [%d] pb already start,force pause", handle, client);
        uint32_t a[1] = {client};
        raise_event(TRANS_PLAYBACK_PAUSE, a);
        std::lock_guard<std::mutex> l(s->lock);
        s->flags = (s->flags & ~kFlagPbVideo) | kFlagPbPaused;
    }
    if (flags & kFlagPbAudio) {
        uint32_t a[1] = {client};
        raise_event(TRANS_PLAYBACK_MUTE, a);
        std::lock_guard<std::mutex> l(s->lock);
        s->flags &= ~kFlagPbAudio;
    }
    wait_concurr_idle(s, handle);
    {
        std::lock_guard<std::mutex> vl(s->video_send_lock);
        std::lock_guard<std::mutex> l(s->lock);
        if (!video_buffers_locked(s, handle)) return false;
        std::memset(s->video_rtp.get(), 0, kRtpBufferLen);
    }
    PR_NOTICE("session[%d] [%d] send video start to dev", handle, client);
    uint32_t a[2] = {client, 1};
    raise_event(TRANS_LIVE_VIDEO_START, a);
    {
        std::lock_guard<std::mutex> l(s->lock);
        s->state = kSlotStreaming;
        s->flags |= kFlagLiveVideo;
    }
    PR_NOTICE("session video start[%d]", handle);
    return true;
}

bool video_stop(P2pSession *s, uint32_t op) {
    const SlotView v = view(s);
    const uint32_t client = v.client, flags = v.flags;
    const int handle = v.handle;
    if (!(flags & kFlagLiveVideo)) {
        PR_ERR("param error or session cmd[%d]", op);
        return false;
    }
    if (g_event_cb.load()) {
        PR_NOTICE("session[%d] [%d] send video stop to dev", handle, client);
        uint32_t a[2] = {client, 1};
        raise_event(TRANS_LIVE_VIDEO_STOP, a);
    }
    {
        std::lock_guard<std::mutex> l(s->lock);
        s->state = kSlotConnected;
        s->flags &= ~kFlagLiveVideo;
    }
    PR_NOTICE("session[%d] video stop", handle);
    return true;
}

void audio_start(P2pSession *s, const P2pCmdHeader &h) {
    uint32_t client, flags;
    int handle;
    {
        std::lock_guard<std::mutex> l(s->lock);
        s->audio_req_id = h.req_id;
        client = s->client;
        flags = s->flags;
        handle = s->handle;
    }
    if (flags & kFlagLiveAudio) {
        PR_ERR("param error or audio started");
        return;
    }
    if (g_event_cb.load()) {
        PR_NOTICE("session[%d] [%d] send audio start to dev", handle, client);
        uint32_t a[1] = {client};
        raise_event(TRANS_LIVE_AUDIO_START, a);
    }
    uint32_t user = 0;
    if (live_user(client, &user)) kova_ipc_ring_buffer_clean_user_state(MEDIA_CHANNEL_AUDIO, user);
    std::lock_guard<std::mutex> al(s->audio_send_lock);
    std::lock_guard<std::mutex> l(s->lock);
    if (!audio_buffers_locked(s, handle)) return;
    std::memset(s->audio_rtp.get(), 0, kRtpBufferLen);
    s->flags |= kFlagLiveAudio;
}

void audio_stop(P2pSession *s) {
    const SlotView v = view(s);
    const uint32_t client = v.client, flags = v.flags;
    const int handle = v.handle;
    if (!(flags & kFlagLiveAudio)) {
        PR_ERR("param error or audio not start");
        return;
    }
    if (g_event_cb.load()) {
        PR_NOTICE("session[%d] [%d] send audio stop to dev", handle, client);
        uint32_t a[1] = {client};
        raise_event(TRANS_LIVE_AUDIO_STOP, a);
    }
    std::lock_guard<std::mutex> l(s->lock);
    if (!(s->flags & kFlagLiveAudio)) PR_DEBUG("session[%d] cur cmd[%d]", handle, s->flags);
    s->flags &= ~kFlagLiveAudio;
}

// ---- The video thread ----------------------------------------------------------------

struct ThreadCounters {
    uint32_t no_video = 0, video_failed = 0, no_audio = 0, audio_failed = 0;
    int video_retry = 0, audio_retry = 0;
    FrameResume resume;
};

// What one read of a pass came to.
enum PassResult { kPassNone, kPassSent, kPassFailed };

// The longest a pass without frames waits for the writers. A frame ends the
// wait at once, and so does the session's end (it wakes the readers); a
// command's change to the slot is seen at the next frame. The limit only
// bounds the wait on a channel whose frames have stopped, and is longer than
// the gap between two frames, so that a steady stream wakes the thread only
// for its frames.
constexpr uint32_t kFrameWaitMs = 200;
// The pause between passes that send one frame after another (a reader
// catching up) and after a failed send.
constexpr uint32_t kPassPauseMs = 5;

PassResult live_video_pass(P2pSession *s, uint32_t index, uint32_t quality, int handle, ThreadCounters &c) {
    uint32_t user = 0;
    if (!live_user(index, &user)) return kPassNone;
    RingBufferNode *node = kova_ipc_ring_buffer_get_video_frame(ring_channel_of(quality), user, c.video_retry);
    if (!node) {
        if (++c.no_video % 1000 == 0) PR_DEBUG("no video data count = [%d]\n", c.no_video);
        return kPassNone;
    }
    std::lock_guard<std::mutex> vl(s->video_send_lock);
    s->sending = 1;
    const bool key = node->type == MEDIA_FRAME_TYPE_I;
    {
        std::lock_guard<std::mutex> l(s->lock);
        s->video_pts = node->pts ? node->pts : node->timestamp * 1000;
        s->video_time = node->timestamp;
        s->key_frame = key ? 1 : 0;
    }
    const bool h265 = g_mod->av.video_codec[ring_channel_of(quality)] == 20;
    // The ring buffer offers a failed frame again, unless its reader was
    // moved on meanwhile: go on where that frame stopped.
    if (!c.video_retry || c.resume.seq != node->seq_no) c.resume.valid = false;
    c.resume.seq = node->seq_no;
    const int r = pack_video_and_send(node->data, node->size, index, h265, &c.resume);
    if (r == 0 && key) {
        const uint32_t n = ++s->iframe_count;
        if (n % 30 == 1) {
            PR_NOTICE("session[%d] I Frame Send ok len[%d] pts[%llu] count[%u]timestamp[%llu]", handle, node->size,
                      static_cast<unsigned long long>(node->pts), n,
                      static_cast<unsigned long long>(node->timestamp));
            seq_int(32, handle);
        }
    }
    if (r == -1) {
        c.video_retry = 1;
        if (++c.video_failed % 50 == 0) PR_WARN("video send failed count = [%d]\n", c.video_failed);
    } else {
        c.video_retry = 0;
    }
    s->sending = 0;
    return r == -1 ? kPassFailed : kPassSent;
}

PassResult live_audio_pass(P2pSession *s, uint32_t index, int handle, ThreadCounters &c) {
    uint32_t user = 0;
    if (!live_user(index, &user)) return kPassNone;
    RingBufferNode *node = kova_ipc_ring_buffer_get_audio_frame(MEDIA_CHANNEL_AUDIO, user, c.audio_retry);
    if (!node) {
        if (++c.no_audio % 1000 == 0) PR_DEBUG("no audio data count = [%d]\n", c.no_audio);
        return kPassNone;
    }
    std::lock_guard<std::mutex> al(s->audio_send_lock);
    {
        std::lock_guard<std::mutex> l(s->lock);
        s->audio_pts = node->pts ? node->pts : node->timestamp * 1000;
        s->audio_time = node->timestamp;
    }
    s->sending = 1;
    const uint32_t code = g_mod->av.audio_codec;
    bool packed = false;
    int r = send_audio_by_code(code, node->data, node->size, index, &packed);
    if (!packed) r = 0;  // a codec nothing packs: nothing is sent
    s->sending = 0;
    if (r != 0) {
        c.audio_retry = 1;
        if (++c.audio_failed % 50 == 0) PR_WARN("audio send failed count = [%d]", c.audio_failed);
        return kPassFailed;
    }
    c.audio_retry = 0;
    if (s->audio_count % 100 == 0) {
        PR_DEBUG("session[%d] audio Frame Send type[%d] count[%u]", handle, code, s->audio_count);
        seq_int(33, handle);
    }
    s->audio_count++;
    return kPassSent;
}

}  // namespace

void video_send_proc(P2pSession *s) {
    pthread_setname_np(pthread_self(), "p2p_video");
    const uint32_t index = static_cast<uint32_t>(s - g_mod->sessions.get());
    int handle;
    {
        std::lock_guard<std::mutex> l(s->lock);
        handle = s->handle;
    }
    PR_NOTICE("cur send audio type[%d], into p2p video send, index %d", g_mod->av.audio_codec, index);
    s->video_alive = 1;
    seq_int(31, handle);
    ThreadCounters c;
    bool sent_before = false;
    for (uint32_t pass = 1; s->video_run == 1; ++pass) {
        uint32_t state, flags, quality;
        {
            std::lock_guard<std::mutex> l(s->lock);
            state = s->state;
            flags = s->flags;
            quality = s->quality;
        }
        if (pass % 1000 == 0) PR_DEBUG("video send proc alive [%d][%d] stat[%d]cmd[%d]", index, handle, state, flags);
        if (state != kSlotStreaming) {
            board_sleep_ms(20);
            continue;
        }
        if (!(flags & (kFlagLiveVideo | kFlagLiveAudio))) {
            sent_before = false;
            board_sleep_ms(30);
            continue;
        }
        // Taken before the reads: a frame appended after them ends the wait.
        const uint32_t mark = kova_ipc_ring_buffer_append_mark();
        uint32_t channels = 0;
        PassResult v = kPassNone, a = kPassNone;
        if (flags & kFlagLiveVideo) {
            v = live_video_pass(s, index, quality, handle, c);
            channels |= 1u << ring_channel_of(quality);
        }
        if (flags & kFlagLiveAudio) {
            a = live_audio_pass(s, index, handle, c);
            channels |= 1u << MEDIA_CHANNEL_AUDIO;
        }
        const bool sent = v == kPassSent || a == kPassSent;
        if (v == kPassFailed || a == kPassFailed || (sent && sent_before)) {
            // A full send queue, or frames waiting one after another: the
            // thread paces itself.
            board_sleep_ms(kPassPauseMs);
        } else if (!sent) {
            // Nothing to send: sleep until the writers append.
            kova_ipc_ring_buffer_wait_append(channels, mark, kFrameWaitMs);
        }
        sent_before = sent;
    }
    s->video_alive = 0;
    seq_int(34, handle);
}

void live_control(P2pSession *s, const P2pCmdHeader &h, const uint32_t *w) {
    if (w[1] == 0 && w[0] != 0 && !quality_is_made(w[0])) {
        // A video start on a quality whose video this station does not make
        // is refused at the request, and the slot keeps its quality.
        answer_words(s, &h, {w[0], 2});
        seq_int(22, static_cast<int32_t>(w[1]));
        PR_ERR("session[%d] quality[%u] not made by this device", s->handle, w[0]);
        PR_ERR("CTRL VIDEO START failed");
        return;
    }
    answer_words(s, &h, {w[0], 1});
    seq_int(22, static_cast<int32_t>(w[1]));
    switch (w[1]) {
    case 0:
        if (!video_start(s, h, w)) PR_ERR("CTRL VIDEO START failed");
        break;
    case 3:
        if (!video_stop(s, w[1])) PR_ERR("CTRL VIDEO STOP failed");
        break;
    case 4:
        audio_start(s, h);
        break;
    case 5:
        audio_stop(s);
        break;
    default:
        PR_ERR("CTRL ERROR chn[%d] op[%d]", w[0], w[1]);
        break;
    }
}

bool alloc_video_buffers(P2pSession *s) {
    std::lock_guard<std::mutex> vl(s->video_send_lock);
    std::lock_guard<std::mutex> l(s->lock);
    return video_buffers_locked(s, s->handle);
}

bool alloc_audio_buffers(P2pSession *s) {
    std::lock_guard<std::mutex> al(s->audio_send_lock);
    std::lock_guard<std::mutex> l(s->lock);
    return audio_buffers_locked(s, s->handle);
}

}  // namespace kova_p2p_server

// ---- Frames from the application -----------------------------------------------------

using namespace kova_p2p_server;

namespace {

// The checks common to the playback entry points: 0, or the result.
int check_playback(int client, const void *frame, const uint8_t *data, const char *what) {
    if (!g_mod || g_mod->inited != 1) {
        PR_ERR("The Transfer Module Is Not Inited");
        return -1;
    }
    if (client < 0 || static_cast<uint32_t>(client) >= g_mod->max_sessions) {
        PR_ERR("client num [%d]", client);
        return -2;
    }
    if (!frame || !data) {
        PR_ERR("%s", what);
        return -2;
    }
    P2pSession &s = g_mod->sessions[client];
    std::lock_guard<std::mutex> l(s.lock);
    if (s.state == kSlotFree) {
        PR_ERR("sesion running status[%d]", s.state);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int kova_ipc_playback_send_video_frame(int client, const P2pVideoFrame *frame) {
    int r = check_playback(client, frame, frame ? frame->data : nullptr, "pb input video frame invalid");
    if (r != 0) return r;
    P2pSession *s = &g_mod->sessions[client];
    {
        std::lock_guard<std::mutex> l(s->lock);
        if (s->state != kSlotStreaming) return -6;
        // Paused or stopped: nothing to send.
        if (!(s->flags & kFlagPbVideo)) return 0;
    }
    if (!alloc_video_buffers(s)) return -1;
    std::lock_guard<std::mutex> vl(s->video_send_lock);
    const bool key = frame->frame_type == MEDIA_FRAME_TYPE_I;
    {
        // Playback hands the frame's times in milliseconds: the RTP
        // timestamps of played-back video count milliseconds, as the phone
        // apps expect.
        std::lock_guard<std::mutex> l(s->lock);
        s->video_pts = frame->pts ? frame->pts : frame->timestamp * 1000;
        s->video_time = frame->timestamp;
        s->key_frame = key ? 1 : 0;
    }
    uint32_t count = 0;
    if (key) count = ++s->iframe_count;
    s->sending = 1;
    r = pack_video_and_send(frame->data, frame->size, static_cast<uint32_t>(client),
                            frame->codec == MEDIA_VIDEO_CODEC_H265);
    if (r != 0) PR_ERR("pb video send error");
    if (key && count % 30 == 0) PR_DEBUG("pb video send cnt[%u]", count);
    s->sending = 0;
    return r;
}

namespace {
int send_audio_frame(P2pSession *s, uint32_t client, const P2pAudioFrame *frame) {
    std::lock_guard<std::mutex> al(s->audio_send_lock);
    {
        std::lock_guard<std::mutex> l(s->lock);
        s->audio_pts = frame->pts ? frame->pts : frame->timestamp * 1000;
        s->audio_time = frame->timestamp;
    }
    bool packed = false;
    const uint32_t code = audio_codec_code(frame->codec);
    const int r = send_audio_by_code(code, frame->data, frame->size, client, &packed);
    if (r == 0) {
        if (s->audio_count % 100 == 0)
            PR_DEBUG("session[%d] audio Frame Send type[%d] count[%u]", s->handle, code, s->audio_count);
        s->audio_count++;
    }
    return r;
}
}  // namespace

extern "C" int kova_ipc_playback_send_audio_frame(int client, const P2pAudioFrame *frame) {
    const int r = check_playback(client, frame, frame ? frame->data : nullptr, "pb input video frame invalid");
    if (r != 0) return r;
    P2pSession *s = &g_mod->sessions[client];
    {
        std::lock_guard<std::mutex> l(s->lock);
        if (s->state != kSlotStreaming) return -6;
        if (!(s->flags & kFlagPbAudio)) return 0;
    }
    if (!alloc_audio_buffers(s)) return -1;
    return send_audio_frame(s, static_cast<uint32_t>(client), frame);
}

extern "C" int kova_ipc_live_send_audio_frame(const P2pAudioFrame *frame) {
    if (!g_mod || g_mod->inited != 1) {
        PR_ERR("The Transfer Module Is Not Inited");
        return -1;
    }
    if (!frame || !frame->data) {
        PR_ERR("live input audio frame invalid");
        return -2;
    }
    int r = 0;
    for (uint32_t i = 0; i < g_mod->max_sessions; ++i) {
        P2pSession *s = &g_mod->sessions[i];
        {
            std::lock_guard<std::mutex> l(s->lock);
            if (s->state != kSlotStreaming || !(s->flags & kFlagLiveAudio) || !s->audio_rtp) continue;
        }
        r = send_audio_frame(s, i, frame);
    }
    return r;
}

// ---- Test access -------------------------------------------------------------------------

void p2p_test_set_live_transport(const P2pLiveTransport *t) { g_tp = t ? t : &g_real_tp; }

int p2p_test_live_command(uint32_t slot, uint32_t req_id, uint32_t w0, uint32_t op) {
    if (!valid_client(slot)) return -1;
    P2pCmdHeader h{P2P_WIRE_MARK, req_id, 0, 6, 0, 8};
    const uint32_t w[2] = {w0, op};
    live_control(&g_mod->sessions[slot], h, w);
    return 0;
}

void p2p_test_open_slot(uint32_t slot, int handle, uint32_t state) {
    P2pSession &s = g_mod->sessions[slot];
    std::lock_guard<std::mutex> l(s.lock);
    s.handle = handle;
    s.open = 1;
    s.state = state;
}

void p2p_test_close_slot(uint32_t slot) {
    if (!valid_client(slot)) return;
    P2pSession &s = g_mod->sessions[slot];
    {
        std::lock_guard<std::mutex> l(s.lock);
        s.state = kSlotConnected;
        s.flags = 0;
        s.video_run = 2;
    }
    kova_ipc_ring_buffer_wake_readers();
    if (s.video_thread.joinable()) s.video_thread.join();
    std::lock_guard<std::mutex> l(s.lock);
    s.open = 0;
    s.state = kSlotFree;
    s.handle = -1;
    s.video_rtp.reset();
    s.audio_rtp.reset();
    s.video_data.reset();
    s.audio_aux.reset();
}

void p2p_test_start_video_thread(uint32_t slot) {
    P2pSession &s = g_mod->sessions[slot];
    s.video_run = 1;
    s.video_thread = StackThread(video_send_proc, &s);
}
