/* Browser-session media queues and the frame calls on them. */
#include "kova_p2p_media.h"

#include <board/board.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "kova_p2p_ctx.h"
#include "kova_p2p_lock.h"
#include "kova_p2p_log.h"
#include "kova_p2p_stream.h"

#define MEDIA_SRC "src/kova_rtc"

namespace {

using kova_p2p::Lock;

/* Drops are logged at most once a second, with the count of the drops
 * that were not logged, so a stalled stream cannot flood the log. */
void log_drop(rtc_media_t *m, const char *what) {
    uint64_t now = kova_p2p_misc_now_ms();
    uint32_t unlogged;
    {
        Lock l(&m->drop_mutex);
        if (m->drop_log_ms != 0 && now - m->drop_log_ms < 1000) {
            m->drops_unlogged++;
            return;
        }
        m->drop_log_ms = now ? now : 1;
        unlogged = m->drops_unlogged;
        m->drops_unlogged = 0;
    }
    P2P_LOGW(MEDIA_SRC, "%s", what);
    if (unlogged) P2P_LOGW(MEDIA_SRC, "push frame: %u more frames dropped in the last second\n", unlogged);
}

void count_written(rtc_media_t *m, uint32_t len, bool video) {
    m->frames_written++;
    m->bytes_written += len;
    (video ? m->video_frames_written : m->audio_frames_written)++;
    (video ? m->video_bytes_written : m->audio_bytes_written) += len;
}

int push_video(rtc_media_t *m, const kova_p2p_rtc_frame_t *frame) {
    Lock l(&m->video_mutex);
    if (m->wait_key && frame->type != 2) {
        log_drop(m, "push frame: waiting for a key frame, frame dropped\n");
        return (int)frame->length;
    }
    if (frame->type == 2 && m->first_video_ms == 0) m->first_video_ms = kova_p2p_misc_now_ms();
    count_written(m, frame->length, true);
    packetized_frame *f = kova_p2p_rtc_packetize_frame(m->video->packet_pool, frame);
    if (!f) {
        // The frames after this one refer to it: the list goes on at the
        // next key frame, which the sender asks the encoder for.
        m->wait_key = 1;
        kova_p2p_rtc_frame_list_skip_to_key(m->video);
        P2P_LOGW(MEDIA_SRC, "packetize frame failed\n");
        return 0;
    }
    m->wait_key = 0;
    if (kova_p2p_rtc_frame_list_push(m->video, f) != 0) {
        kova_p2p_rtc_packetized_frame_destroy(nullptr, f);
        return -EACCES;
    }
    return 0;
}

/* The RTP timestamp of the frame on the audio clock, which counts samples
 * (PCMU: one byte is one sample) and leaves a gap only where capture did;
 * *spurt: the frame starts a talk spurt (the RTP marker). */
uint32_t audio_timestamp(rtc_media_t *m, const kova_p2p_rtc_frame_t *frame, int *spurt) {
    Lock l(&m->audio_mutex);
    if (!m->audio_started) {
        m->audio_started = 1;
        m->first_audio_ms = kova_p2p_misc_now_ms();
    }
    return rtc_media_clock_samples(&m->audio_clock, frame->pts, frame->length, rtc_media_now(), spurt);
}

/* The longest audio payload a send packet carries: the node holds the
 * packet record, the RTP header, the payload and room for the SRTP tag
 * that the send path writes behind it. */
uint32_t audio_payload_room(kova_p2p_memory_pool *pool) {
    uint32_t node = kova_p2p_memory_pool_node_size(pool);
    uint32_t fixed = (uint32_t)offsetof(rtc_packet, payload) + RTC_SRTP_TRAILER_ROOM;
    return node > fixed ? node - fixed : 0;
}

int push_audio(rtc_media_t *m, const kova_p2p_rtc_frame_t *frame) {
    kova_p2p_memory_pool *pool = m->audio_send->pool;
    // A frame the send path cannot carry is refused, not taken and lost:
    // the caller learns it and the audio clock does not move.
    if (frame->length > audio_payload_room(pool)) {
        log_drop(m, "push frame: audio frame too long, refused\n");
        return -EMSGSIZE;
    }
    // An empty frame makes an RTP packet without payload, which SRTP
    // refuses to protect: nothing to send, so it is refused here.
    if (frame->length == 0) {
        log_drop(m, "push frame: empty audio frame, refused\n");
        return -EINVAL;
    }
    count_written(m, frame->length, false);
    // A dropped frame still takes its time on the clock, so the frames
    // after it keep their true timing at the receiver.
    int spurt = 0;
    const uint32_t ts = audio_timestamp(m, frame, &spurt);
    auto *p = static_cast<rtc_packet *>(kova_p2p_memory_pool_allocate(pool));
    if (!p) {
        log_drop(m, "allocate audio frame packet failed\n");
        return 0;
    }
    memset(p, 0, sizeof *p);
    kova_p2p_link_init(&p->link);
    p->capacity = kova_p2p_memory_pool_node_size(pool);
    p->hdr_len = KOVA_P2P_RTP_HDR_LEN;
    p->payload_len = frame->length;
    p->total_len = KOVA_P2P_RTP_HDR_LEN + frame->length;
    p->marker = (uint32_t)spurt;
    p->retransmit = 3;
    kova_p2p_rtp_set_timestamp(p->hdr, ts);
    if (frame->length) memcpy(p->payload, frame->data, frame->length);
    if (kova_p2p_rtc_packet_list_push(m->audio_send, p) != 0) {
        kova_p2p_memory_pool_free(p);
        return -EACCES;
    }
    return 0;
}

}  // namespace

rtc_media_moment rtc_media_now() {
    // The two clocks read with nothing in between: a reading that took
    // longer than a millisecond (the thread was preempted) is taken again.
    rtc_media_moment at{};
    for (int i = 0; i < 3; ++i) {
        const uint64_t before = board_monotonic_us();
        at.wall_us = board_wall_ns() / 1000u;
        const uint64_t after = board_monotonic_us();
        at.mono_us = before + (after - before) / 2;
        if (after - before <= 1000) break;
    }
    return at;
}

rtc_video_sizing rtc_media_video_sizing(uint32_t bitrate_kbps) {
    rtc_video_sizing z{};
    z.per_second = (bitrate_kbps * 1024) / 9600;
    z.most = (uint32_t)((float)z.per_second * 3.0f);
    z.min_free = (int32_t)((float)z.per_second * 1.5f);
    return z;
}

int rtc_media_create(rtc_session_t *s, uint32_t bitrate_kbps) {
    auto *m = new (std::nothrow) rtc_media_t();
    if (!m) return -1;
    s->media = m;
    pthread_mutex_init(&m->video_mutex, nullptr);
    pthread_mutex_init(&m->audio_mutex, nullptr);
    pthread_mutex_init(&m->drop_mutex, nullptr);
    pthread_mutex_init(&m->key_mutex, nullptr);
    // Video waits for its first key frame.
    m->wait_key = 1;
    rtc_media_clock_init(&m->audio_clock, 8000, kova_p2p_misc_rand_u32());
    rtc_media_clock_init(&m->video_clock, 90000, kova_p2p_misc_rand_u32());
    kova_p2p_rtp_session_init(&m->rtp[RTC_RTP_AUDIO], 0, 0);
    kova_p2p_rtp_session_init(&m->rtp[RTC_RTP_AUDIO_RTX], 0, 0);
    kova_p2p_rtp_session_init(&m->rtp[RTC_RTP_VIDEO], 96, 0);
    kova_p2p_rtp_session_init(&m->rtp[RTC_RTP_VIDEO_RTX], 97, 0);
    m->audio_recv = kova_p2p_rtc_packet_list_create(RTC_AUDIO_RECV_PACKETS, RTC_AUDIO_RECV_SIZE);
    m->audio_send = kova_p2p_rtc_packet_list_create(RTC_AUDIO_SEND_PACKETS, RTC_AUDIO_SEND_SIZE);
    rtc_video_sizing z = rtc_media_video_sizing(bitrate_kbps);
    P2P_LOGD(MEDIA_SRC, "bitrate %ukbps, packet num 1s:%u, max packet num:%u\n", bitrate_kbps, z.per_second, z.most);
    m->video = kova_p2p_rtc_frame_list_create(RTC_VIDEO_FRAMES, z.most, z.min_free, RTC_MEDIA_PACKET_SIZE);
    m->dtls_q = kova_p2p_msg_queue_create();
    m->rtp_q = kova_p2p_msg_queue_create();
    m->rtcp_q = kova_p2p_msg_queue_create();
    return m->audio_recv && m->audio_send && m->video && m->dtls_q && m->rtp_q && m->rtcp_q ? 0 : -1;
}

void rtc_media_close(rtc_session_t *s) {
    rtc_media_t *m = s->media;
    if (!m) return;
    kova_p2p_rtc_packet_list_set_close(m->audio_recv);
    kova_p2p_rtc_packet_list_set_close(m->audio_send);
    kova_p2p_rtc_frame_list_set_close(m->video);
}

void rtc_media_destroy(rtc_session_t *s) {
    rtc_media_t *m = s->media;
    if (!m) return;
    kova_p2p_rtc_packet_list_destroy(m->audio_recv);
    kova_p2p_rtc_packet_list_destroy(m->audio_send);
    kova_p2p_rtc_frame_list_destroy(m->video);
    rtc_dtls_destroy(m->dtls);
    if (m->srtp_created) {
        srtp_dealloc(m->srtp_in);
        srtp_dealloc(m->srtp_out);
    }
    kova_p2p_msg_queue *qs[] = {m->dtls_q, m->rtp_q, m->rtcp_q};
    for (kova_p2p_msg_queue *q : qs)
        if (q) kova_p2p_msg_queue_destroy(q);
    pthread_mutex_destroy(&m->video_mutex);
    pthread_mutex_destroy(&m->audio_mutex);
    pthread_mutex_destroy(&m->drop_mutex);
    pthread_mutex_destroy(&m->key_mutex);
    delete m;
    s->media = nullptr;
}

int rtc_media_recv_closed(rtc_session_t *s) {
    return !s->media || kova_p2p_rtc_packet_list_is_closed(s->media->audio_recv) != 0;
}

int rtc_media_push_frame(rtc_session_t *s, const kova_p2p_rtc_frame_t *frame) {
    rtc_media_t *m = s->media;
    if (!m) return -EACCES;
    if (!frame || (frame->length && !frame->data)) return -EINVAL;
    // A kind the peer refused: taken, and gone without a word (the caller
    // feeds every kind; the other one may be watched).
    if ((frame->type == 0 && m->audio_off) || ((frame->type == 1 || frame->type == 2) && m->video_off)) return 0;
    P2P_LOGT(MEDIA_SRC, "user try to push a frame, type = %u, len = %u, pts: %llu\n", frame->type, frame->length,
             (unsigned long long)frame->pts);
    // A closing session says so at once, also to a caller that is still
    // waiting for a key frame.
    if (frame->type == 0) {
        if (kova_p2p_rtc_packet_list_is_closed(m->audio_send)) return -EACCES;
        return push_audio(m, frame);
    }
    if (frame->type == 1 || frame->type == 2) {
        if (kova_p2p_rtc_frame_list_is_closed(m->video)) return -EACCES;
        return push_video(m, frame);
    }
    P2P_LOGE(MEDIA_SRC, "push frame: unknown frame type %u\n", frame->type);
    return -EINVAL;
}

int rtc_media_recv_frame(rtc_session_t *s, kova_p2p_rtc_frame_t *frame) {
    if (!frame || !frame->data || frame->size == 0) return 0;
    rtc_media_t *m = s->media;
    if (!m) return -EACCES;
    rtc_packet *p = nullptr;
    if (kova_p2p_rtc_packet_list_pop(m->audio_recv, &p) != 0) return -EACCES;
    if (!p) return 0;
    uint32_t n = p->payload_len < frame->size ? p->payload_len : frame->size;
    uint32_t held = p->capacity - (uint32_t)offsetof(rtc_packet, payload);
    if (n > held) n = held;
    memcpy(frame->data, p->payload, n);
    frame->length = n;
    frame->pts = kova_p2p_rtp_get_timestamp(p->hdr) / 8;
    frame->timestamp = frame->pts;
    frame->type = 0;
    kova_p2p_memory_pool_free(p);
    m->frames_read++;
    m->bytes_read += n;
    return (int)n;
}
