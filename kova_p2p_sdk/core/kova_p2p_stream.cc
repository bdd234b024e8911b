/* Browser sessions once the path is up: DTLS-SRTP key negotiation, the
 * streaming state (SRTP out with NACK answers, PCMU in, RTCP) and the
 * browser branch of the packet demultiplexer. Application sessions only
 * pass through the DTLS state and have their KCP clocked in STREAM. */
#include "kova_p2p_stream.h"

#include <board/board.h>
#include <mbedtls/ssl.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "kova_p2p_ctx.h"
#include "kova_p2p_lock.h"
#include "kova_p2p_log.h"
#include "kova_p2p_media.h"
#include <kova/byte_order.h>

using kova::load_be32;

#define STREAM_SRC "src/kova_rtc"

namespace {

using kova_p2p::Lock;

std::atomic<kova_p2p_rtc_key_frame_cb> g_key_frame_cb{nullptr};
std::atomic<kova_p2p_rtc_utc_offset_cb> g_utc_offset_cb{nullptr};

/* UTC now: the wall clock less the station's offset to UTC (its clock may
 * run in local time). */
uint64_t utc_now_ns() {
    kova_p2p_rtc_utc_offset_cb cb = g_utc_offset_cb.load();
    int64_t offset_ms = cb ? cb() : 0;
    return (uint64_t)((int64_t)board_wall_ns() - offset_ms * 1000000);
}

int ice_send(rtc_session_t *s, const uint8_t *data, int len) {
    if (!s->ice || !s->ice->send) return -1;
    int r = s->ice->send(s->ice, data, len);
    if (r >= 0) s->tx_bytes[RTC_TRANSPORT_ICE] += (uint64_t)len;
    return r;
}

int dtls_send(void *user, const uint8_t *data, size_t len) {
    auto *s = static_cast<rtc_session_t *>(user);
    ice_send(s, data, (int)len);
    return (int)len;
}

uint32_t video_ssrc(rtc_media_t *m) { return load_be32(m->rtp[RTC_RTP_VIDEO].hdr + 8); }

void count_sent(rtc_media_t *m, int is_video, int first, int len) {
    if (is_video) {
        m->video_send_bytes += (uint64_t)len;
        if (first) m->rtp_send_cnt++;
    } else {
        m->audio_send_bytes += (uint64_t)len;
    }
}

/* An original RTP packet in the sender report's counts. */
void count_rtp(rtc_media_t *m, int is_video, uint32_t payload_len) {
    if (is_video) {
        m->video_clock.packets++;
        m->video_clock.octets += payload_len;
        return;
    }
    Lock l(&m->audio_mutex);
    m->audio_clock.packets++;
    m->audio_clock.octets += payload_len;
}

/* ---- receiving ---- */

/* Error lines about received datagrams come from the peer's input: at most
 * one a second per session, with the count held back. */
#define RX_LOGE(m, ...)                                                                            \
    do {                                                                                           \
        uint32_t held_ = 0;                                                                        \
        if (kova_p2p_log_limit_pass(&(m)->rx_log, kova_p2p_misc_now_ms(), &held_)) {               \
            P2P_LOGE(STREAM_SRC, __VA_ARGS__);                                                     \
            if (held_) P2P_LOGE(STREAM_SRC, "%u more received packets refused, not logged\n", held_); \
        }                                                                                          \
    } while (0)

void receive_rtp(rtc_session_t *s, uint8_t *buf, int n) {
    rtc_media_t *m = s->media;
    if (n < 4) {
        RX_LOGE(m, "invalid rtp pkt, len = %d/%d\n", n, 4);
        return;
    }
    int pt = buf[1] & 0x7F;
    if (pt != 0) {
        RX_LOGE(m, "invalid rtp pt = %d\n", pt);
        return;
    }
    if (!m->srtp_created) return;
    int len = n;
    srtp_err_status_t st = srtp_unprotect(m->srtp_in, buf, &len);
    if (st != srtp_err_status_ok) {
        RX_LOGE(m, "srtp unprotect failed, ret = %d\n", (int)st);
        return;
    }
    const uint8_t *hdr = nullptr, *payload = nullptr;
    uint32_t plen = 0;
    int r = kova_p2p_rtp_decode_rtp(nullptr, buf, (uint32_t)len, &hdr, nullptr, &payload, &plen);
    if (r != 0) {
        RX_LOGE(m, "rtp decocde failed, ret = %d\n", r);
        return;
    }
    if (load_be32(hdr + 8) != s->remote_sdp.audio.ssrc) return;
    // Sound is taken only while the answer lets the station receive it: a
    // peer whose offer took its microphone away (our answer "sendonly")
    // and sends on is not played.
    if (s->params.is_webrtc && !(s->local_sdp.audio_direction & KOVA_P2P_SDP_DIR_RECVONLY)) return;
    kova_p2p_memory_pool *pool = m->audio_recv->pool;
    auto *p = static_cast<rtc_packet *>(kova_p2p_memory_pool_allocate(pool));
    if (!p) return;
    uint32_t room = kova_p2p_memory_pool_node_size(pool) - RTC_PACKET_OVERHEAD - KOVA_P2P_RTP_HDR_LEN;
    if (plen > room) {
        RX_LOGE(m, "invalid rtp len ? %u/%u\n", plen, room);
        kova_p2p_memory_pool_free(p);
        return;
    }
    memset(p, 0, sizeof *p);
    kova_p2p_link_init(&p->link);
    p->capacity = kova_p2p_memory_pool_node_size(pool);
    p->hdr_len = KOVA_P2P_RTP_HDR_LEN;
    memcpy(p->hdr, hdr, KOVA_P2P_RTP_HDR_LEN);
    memcpy(p->payload, payload, plen);
    p->payload_len = plen;
    p->total_len = KOVA_P2P_RTP_HDR_LEN + plen;
    if (kova_p2p_rtc_packet_list_push(m->audio_recv, p) != 0) {
        kova_p2p_memory_pool_free(p);
        return;
    }
    m->audio_recv_cnt++;
    m->audio_recv_bytes += plen;
    if (!m->first_recv_ms) m->first_recv_ms = kova_p2p_misc_now_ms();
}

void log_psfb(uint8_t fmt) {
    switch (fmt) {
    case 1: P2P_LOGD(STREAM_SRC, "Receive Picture Loss Indication\n"); break;
    case 2: P2P_LOGD(STREAM_SRC, "Receive Slice Loss Indication\n"); break;
    case 3: P2P_LOGD(STREAM_SRC, "Receive Reference Picture Selection Indication\n"); break;
    case 4: P2P_LOGD(STREAM_SRC, "Receive Full intra request\n"); break;
    case 5: P2P_LOGD(STREAM_SRC, "Receive Temporal-Spatial Trade-off Request\n"); break;
    case 6: P2P_LOGD(STREAM_SRC, "Receive Temporal-Spatial Trade-off Notificationt\n"); break;
    case 7: P2P_LOGD(STREAM_SRC, "Receive Video Back Channel Message\n"); break;
    case 15: P2P_LOGD(STREAM_SRC, "Receive Application layer FB\n"); break;
    default: P2P_LOGW(STREAM_SRC, "Unkown RTCP Payload-specific FB message, fmt=%u\n", fmt); break;
    }
}

/* Asks the encoder for a key frame, at most once a second per stream: a
 * receiver repeats its request until the key frame arrives, and each one
 * costs the encoder a large picture. The sender's own request (after
 * dropped frames) does not hold back the peer's once its key frame has
 * gone out: the peer asks for a later picture. */
void ask_key_frame(rtc_session_t *s, bool own, const char *why) {
    rtc_media_t *m = s->media;
    uint64_t now = kova_p2p_misc_now_ms();
    {
        Lock l(&m->key_mutex);
        bool answered = !own && m->key_request_own == 2;
        if (m->key_request_ms && now - m->key_request_ms < 1000 && !answered) return;
        m->key_request_ms = now;
        m->key_request_own = own ? 1 : 0;
    }
    kova_p2p_rtc_key_frame_cb cb = g_key_frame_cb.load();
    P2P_LOGI(STREAM_SRC, "rtc session %d: key frame asked for (%s)%s\n", s->handle, why, cb ? "" : ", nobody to ask");
    // The encoder is asked from the async task: the request goes down to
    // its driver, which a busy device may hold for seconds, and this pass
    // goes on reading and sending meanwhile.
    if (cb) ctx_post_key_frame_request(s->ctx, s->handle);
}

/* A PLI (fmt 1: the media SSRC names the stream) or FIR (fmt 4: each FCI
 * entry names one) for the video stream asks the encoder for a key frame. */
void key_frame_asked(rtc_session_t *s, uint8_t fmt, const uint8_t *p, uint32_t len) {
    rtc_media_t *m = s->media;
    if (m->video_off) return;
    uint32_t video = video_ssrc(m);
    bool ours = false;
    if (fmt == 1) ours = len >= 8 && load_be32(p + 4) == video;
    for (uint32_t off = 8; fmt == 4 && off + 8 <= len && !ours; off += 8) ours = load_be32(p + off) == video;
    if (!ours) return;
    ask_key_frame(s, false, fmt == 1 ? "the peer sent a PLI" : "the peer sent a FIR");
}

void receive_rtcp(rtc_session_t *s, uint8_t *buf, int n) {
    rtc_media_t *m = s->media;
    if (!m->srtp_created) return;
    int len = n;
    srtp_err_status_t st = srtp_unprotect_rtcp(m->srtp_in, buf, &len);
    if (st != srtp_err_status_ok) {
        RX_LOGE(m, "srtp unprotect failed, ret = %d\n", (int)st);
        return;
    }
    for (int off = 0; off < len;) {
        kova_p2p_rtcp_hdr h;
        kova_p2p_rtcp_payload pl;
        int r = kova_p2p_rtcp_parse(buf + off, (uint32_t)(len - off), &h, &pl, nullptr);
        if (r <= 0) {
            P2P_LOGE(STREAM_SRC, "Fail to parse rtcp\n");
            break;
        }
        off += r;
        switch (h.type) {
        case 200:
            P2P_LOGD(STREAM_SRC, "Receive Sender report RTCP packet\n");
            rtc_rtcp_log_report(h.type, h.count, pl.data, pl.len);
            break;
        case 201:
            P2P_LOGD(STREAM_SRC, "Receive Receiver report RTCP packet\n");
            rtc_rtcp_log_report(h.type, h.count, pl.data, pl.len);
            break;
        case 202: P2P_LOGD(STREAM_SRC, "Receive Source description RTCP packet\n"); break;
        case 203: P2P_LOGD(STREAM_SRC, "Receive Goodbye RTCP packet\n"); break;
        case 204: P2P_LOGD(STREAM_SRC, "Receive Application-defined RTCP packet\n"); break;
        case 205:
            if (h.count == 1) {
                P2P_LOGD(STREAM_SRC, "Receive Generic NACK\n");
                rtc_stream_handle_nack(s, pl.data, pl.len);
            } else {
                P2P_LOGW(STREAM_SRC, "Unkown RTCP Transport layer FB message, fmt=%u\n", h.count);
            }
            break;
        case 206:
            log_psfb(h.count);
            if (h.count == 1 || h.count == 4) key_frame_asked(s, h.count, pl.data, pl.len);
            break;
        default: P2P_LOGW(STREAM_SRC, "Unkown RTCP type %u\n", h.type); break;
        }
    }
}

void drain(rtc_session_t *s, kova_p2p_msg_queue *q, void (*fn)(rtc_session_t *, uint8_t *, int)) {
    uint8_t buf[2048 + SRTP_MAX_TRAILER_LEN];
    for (;;) {
        uint32_t topic = 0, len = 2048;
        int n = kova_p2p_msg_queue_try_get(q, &topic, buf, &len);
        if (n <= 0) break;
        fn(s, buf, n);
    }
}

/* ---- sending ---- */

/* Audio goes out only where the answer lets the station send it (a peer
 * that offered "sendonly" or "inactive" gets none); frames are taken off
 * the list either way. */
void send_audio(rtc_session_t *s) {
    rtc_media_t *m = s->media;
    bool send = !m->audio_off && (s->local_sdp.audio_direction & KOVA_P2P_SDP_DIR_SENDONLY) != 0;
    for (;;) {
        rtc_packet *p = nullptr;
        if (kova_p2p_rtc_packet_list_pop(m->audio_send, &p) != 0 || !p) break;
        if (!send) {
            kova_p2p_memory_pool_free(p);
            continue;
        }
        int r = rtc_send_rtp(s, 0, 0, p);
        if (r < 0) P2P_LOGE(STREAM_SRC, "send rtp packet failed, ret = %d\n", r);
        kova_p2p_memory_pool_free(p);
    }
}

void send_video(rtc_session_t *s) {
    rtc_media_t *m = s->media;
    if (m->video_off) return;  // nothing was taken, nothing is asked for
    kova_p2p_rtc_frame_list_t *list = m->video;
    // Unsent frames that were dropped leave the receiver without the
    // references of the pictures that follow: the list goes on at the next
    // key frame, and the encoder is asked for one so the picture comes
    // back at once.
    uint32_t dropped = kova_p2p_rtc_frame_list_check_limit(list, RTC_STREAM_MAX_FRAME_AGE_MS);
    if (dropped || kova_p2p_rtc_frame_list_waits_for_key(list)) ask_key_frame(s, true, "unsent frames dropped");
    bool rtx = s->local_sdp.rtx_flag == 2;
    // The pacing is a rate, not a count per wake: on a busy device the
    // passes come tens of milliseconds apart, and five frames a pass would
    // leave the sender behind until its frames grow old and are dropped.
    uint64_t now = kova_p2p_misc_now_ms();
    uint64_t ticks = m->last_video_pass_ms && now > m->last_video_pass_ms
                         ? (now - m->last_video_pass_ms) / RTC_STREAM_TICK_MS
                         : 1;
    m->last_video_pass_ms = now;
    uint64_t budget = (ticks ? ticks : 1) * RTC_STREAM_FRAMES_PER_TICK;
    if (budget > RTC_STREAM_FRAMES_PER_PASS_MAX) budget = RTC_STREAM_FRAMES_PER_PASS_MAX;
    for (uint64_t i = 0; i < budget; ++i) {
        packetized_frame *f = kova_p2p_rtc_frame_list_current(list);
        if (!f) return;
        if (!f->stamped) {
            f->rtp_ts = rtc_media_clock_picture(&m->video_clock, f->pts_us, rtc_media_now());
            f->stamped = 1;
            if (f->type == 2) {
                Lock l(&m->key_mutex);
                if (m->key_request_own == 1) m->key_request_own = 2;
            }
        }
        while (rtc_packet *p = kova_p2p_rtc_packetized_frame_current_packet(f)) {
            kova_p2p_rtp_set_timestamp(p->hdr, f->rtp_ts);
            int r = rtx ? rtc_send_rtp_rtx(s, 0, (int)f->type, p) : rtc_send_rtp(s, 0, (int)f->type, p);
            if (r < 0) {
                // The rest of the frame goes on the next tick.
                P2P_LOGE(STREAM_SRC, "send rtp packet failed, ret = %d\n", r);
                return;
            }
            kova_p2p_rtc_frame_list_set_packet(list, (uint32_t)p->extseq, p);
            kova_p2p_rtc_packetized_frame_next_packet(f);
        }
        kova_p2p_rtc_frame_list_next(list);
    }
}

/* RFC 3550 6.2: at least 5 s between reports (half of it before the
 * first), spread over 0.5 to 1.5 times that and divided by e - 3/2. */
uint64_t sr_interval_ms(bool first) {
    uint64_t tmin = first ? 2500 : 5000;
    uint64_t spread = 500 + kova_p2p_misc_rand_u32() % 1001;  // 0.5 .. 1.5, in thousandths
    return tmin * spread / 1218;                              // e - 3/2 = 1.21828
}

void send_sr(rtc_session_t *s, const rtc_media_clock &c, uint32_t ssrc, uint64_t mono_us, uint64_t wall_ns) {
    uint32_t ts = 0;
    if (rtc_media_clock_now(&c, mono_us, &ts) != 0) return;
    uint8_t buf[512];
    int len = rtc_media_clock_write_sr(&c, ssrc, wall_ns, ts, s->local_sdp.cname, buf,
                                       sizeof buf - SRTP_MAX_TRAILER_LEN);
    if (len < 0) return;
    if (srtp_protect_rtcp(s->media->srtp_out, buf, &len) != srtp_err_status_ok) {
        P2P_LOGW(STREAM_SRC, "rtc session %d: sender report not protected\n", s->handle);
        return;
    }
    ice_send(s, buf, len);
}

/* A sender report per stream that has sent, so that a receiver can place
 * audio and video on one time line. */
void send_reports_if_due(rtc_session_t *s, uint64_t now) {
    rtc_media_t *m = s->media;
    if (!m->srtp_created) return;
    if (!m->next_sr_ms) m->next_sr_ms = now + sr_interval_ms(true);
    if (now < m->next_sr_ms) return;
    m->next_sr_ms = now + sr_interval_ms(false);
    uint64_t mono = kova_p2p_misc_now_ms() * 1000, wall = utc_now_ns();
    if (!m->video_off) send_sr(s, m->video_clock, video_ssrc(m), mono, wall);
    if (m->audio_off) return;
    rtc_media_clock audio;
    {
        Lock l(&m->audio_mutex);
        audio = m->audio_clock;
    }
    send_sr(s, audio, s->local_sdp.audio.ssrc, mono, wall);
}

void report_if_due(rtc_session_t *s, uint64_t now) {
    rtc_media_t *m = s->media;
    if (now - m->last_report < RTC_STREAM_REPORT_MS) return;
    m->last_report = now;
    rtc_stream_send_report(s, now);
}

}  // namespace

/* ---- DTLS-SRTP ---- */

int rtc_dtls_init(rtc_session_t *s) {
    rtc_media_t *m = s->media;
    if (!m) return -1;
    auto id = std::make_unique<kova_p2p_dtls_identity>();
    uint32_t topic = 0, len = sizeof *id;
    int n = kova_p2p_msg_queue_try_get(s->ctx->identity_q, &topic, id.get(), &len);
    // A fresh identity replaces the cache; a burst of sessions that finds
    // the queue empty shares the cached one.
    if (n == (int)sizeof *id) kova_p2p_dtls_identity_cache_set(id.get());
    else if (kova_p2p_dtls_identity_cache_get(id.get()) != 0) {
        P2P_LOGE(STREAM_SRC, "rtc session %d init dtls failed: no identity\n", s->handle);
        return -1;
    }
    kova_p2p_sdp_set_fingerprint(&s->local_sdp, id->fingerprint);
    // The callee answers a browser's offer and is the DTLS client unless
    // the offer took that role ("a=setup:active").
    int client = s->params.is_callee && s->local_sdp.dtls_role != KOVA_P2P_SDP_ROLE_PASSIVE;
    m->dtls = rtc_dtls_create(id.get(), client, &s->ctx->drbg, dtls_send, s, m->dtls_q);
    if (!m->dtls) return -1;
    m->dtls_inited = 1;
    return 0;
}

void rtc_dtls_derive_srtp(rtc_session_t *s, const uint8_t km[60], int is_client) {
    rtc_media_t *m = s->media;
    const kova_p2p_sdp_t *l = &s->local_sdp;
    rtc_dtls_split_srtp_keys(km, is_client, m->key_in, m->key_out);
    srtp_policy_t in{};
    srtp_crypto_policy_set_from_profile_for_rtp(&in.rtp, srtp_profile_aes128_cm_sha1_80);
    srtp_crypto_policy_set_from_profile_for_rtcp(&in.rtcp, srtp_profile_aes128_cm_sha1_80);
    in.ssrc.type = ssrc_any_inbound;
    in.key = m->key_in;
    in.window_size = 128;
    in.allow_repeat_tx = 0;
    // One outgoing stream per SSRC the station sends with; a refused
    // section may leave its SSRC 0, which no stream is made for.
    srtp_policy_t out[3]{};
    const uint32_t ssrcs[3] = {l->audio.ssrc, l->video.ssrc, l->rtx_ssrc};
    int n = 0;
    for (uint32_t ssrc : ssrcs) {
        if (!ssrc) continue;
        srtp_crypto_policy_set_from_profile_for_rtp(&out[n].rtp, srtp_profile_aes128_cm_sha1_80);
        srtp_crypto_policy_set_from_profile_for_rtcp(&out[n].rtcp, srtp_profile_aes128_cm_sha1_80);
        out[n].ssrc.type = ssrc_specific;
        out[n].ssrc.value = ssrc;
        out[n].key = m->key_out;
        out[n].window_size = 128;
        out[n].allow_repeat_tx = 0;
        if (n) out[n - 1].next = &out[n];
        n++;
    }
    srtp_err_status_t res = srtp_create(&m->srtp_in, &in);
    if (res == srtp_err_status_ok) {
        res = srtp_create(&m->srtp_out, n ? out : nullptr);
        if (res != srtp_err_status_ok) srtp_dealloc(m->srtp_in);
    }
    if (res != srtp_err_status_ok) P2P_LOGF(STREAM_SRC, "srtp_create failed, res = %d\n", (int)res);
    KOVA_P2P_ASSERT(STREAM_SRC, res == srtp_err_status_ok);
    m->srtp_created = 1;
    int ret = kova_p2p_rtp_session_init(&m->rtp[RTC_RTP_VIDEO], l->video.pt, l->video.ssrc);
    ret |= kova_p2p_rtp_session_init(&m->rtp[RTC_RTP_VIDEO_RTX], l->rtx_pt, l->rtx_ssrc);
    ret |= kova_p2p_rtp_session_init(&m->rtp[RTC_RTP_AUDIO], l->audio.pt, l->audio.ssrc);
    ret |= kova_p2p_rtp_session_init(&m->rtp[RTC_RTP_AUDIO_RTX], -1, l->audio_rtx_ssrc);
    KOVA_P2P_ASSERT(STREAM_SRC, ret == 0);
}

int rtc_state_dtls_srtp_key_nego_handler(rtc_session_t *s) {
    if (s->connect_break) {
        P2P_LOGE(STREAM_SRC, "rtc session %d connect break\n", s->handle);
        rtc_session_set_close_reason(s, 3);
        return 1;
    }
    if (!s->params.is_webrtc) {
        s->dtls_result = 1;
        return 0;
    }
    rtc_media_t *m = s->media;
    uint64_t now = kova_p2p_misc_now_ms();
    if (!s->entered) {
        s->entered = 1;
        s->state_start = now;
        s->state_limit = RTC_DTLS_LIMIT_MS;
    }
    if (m && m->dtls && s->dtls_result == 0) {
        rtc_dtls_set_remote_fingerprint(m->dtls, s->remote_sdp.fingerprint);
        uint64_t t0 = kova_p2p_misc_now_ms();
        int ret = rtc_dtls_step(m->dtls);
        uint64_t took = kova_p2p_misc_now_ms() - t0;
        if (took >= 11) P2P_LOGI(STREAM_SRC, "mbedtls_ssl_handshake: %llu ms\n", (unsigned long long)took);
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        } else if (ret == 0 && rtc_dtls_verified(m->dtls)) {
            uint8_t km[RTC_DTLS_KEYING_LEN];
            int e = rtc_dtls_export_srtp(m->dtls, km);
            if (e == 0) {
                rtc_dtls_derive_srtp(s, km, rtc_dtls_is_client(m->dtls));
                s->dtls_result = 1;
            } else {
                // Without SRTP keys there is nothing to stream with.
                P2P_LOGE(STREAM_SRC, "rtc session %d dtls: no srtp profile negotiated\n", s->handle);
                s->dtls_result = -1;
            }
            mbedtls_platform_zeroize(km, sizeof km);
        } else if (ret == 0) {
            s->dtls_result = -1;
        } else {
            P2P_LOGI(STREAM_SRC, "dtls handshake failed, ret = 0x%02x\n", -ret);
            s->dtls_result = -1;
        }
        if (rtc_dtls_mismatch(m->dtls)) rtc_session_set_close_reason(s, 9);
    } else if (!m || !m->dtls) {
        s->dtls_result = -1;
    }
    bool path_up = rtc_session_media_path_up(s);
    if (!s->local_close && !s->remote_close && path_up) {
        if (s->dtls_result == 1) return 0;
        if (s->dtls_result == 0 && now - s->state_start < s->state_limit) return 2;
        rtc_session_set_close_reason(s, 2);
        return 1;
    }
    return 1;
}

/* ---- demultiplexer ---- */

void rtc_media_on_packet(rtc_session_t *s, const uint8_t *data, int len) {
    rtc_media_t *m = s->media;
    if (!m || len <= 0) return;
    if (data[0] >= 20 && data[0] <= 63) {
        if (kova_p2p_msg_queue_size(m->dtls_q) < RTC_MEDIA_QUEUE_BYTES &&
            kova_p2p_msg_queue_put(m->dtls_q, 0, data, (uint32_t)len) > 0) {
            P2P_LOGD(STREAM_SRC, "on dtls msg: len = %d\n", len);
            rtc_session_restart_timer(s);
        } else {
            P2P_LOGW(STREAM_SRC, "recv dtls packet but rtc state = %d\n", s->state.load());
        }
        return;
    }
    // The streaming state reads one datagram of at most 2,048 bytes at a
    // time: a longer one is none of ours.
    if (len > 2048) {
        P2P_LOGD(STREAM_SRC, "recv oversized media packet, len = %d\n", len);
        return;
    }
    kova_p2p_msg_queue *q = kova_p2p_rtcp_is_rtcp(data, (uint32_t)len) ? m->rtcp_q : m->rtp_q;
    if (kova_p2p_msg_queue_size(q) < RTC_MEDIA_QUEUE_BYTES) kova_p2p_msg_queue_put(q, 0, data, (uint32_t)len);
}

/* ---- sending ---- */

int rtc_send_rtp(rtc_session_t *s, int retransmission, int is_video, rtc_packet *p) {
    rtc_media_t *m = s->media;
    uint64_t now = kova_p2p_misc_now_ms();
    if (retransmission) {
        p->sent_time = now;
        ice_send(s, p->hdr, (int)p->total_len);
        count_sent(m, is_video, 0, (int)p->total_len);
        return (int)p->total_len;
    }
    if (!m->srtp_created) return -1;
    uint32_t ts = kova_p2p_rtp_get_timestamp(p->hdr);
    kova_p2p_rtp_session *ctx = &m->rtp[is_video ? RTC_RTP_VIDEO : RTC_RTP_AUDIO];
    uint32_t hl = 0;
    kova_p2p_rtp_encode_rtp(ctx, -1, (int)p->marker, p->payload_len, 0, p->hdr, &hl);
    kova_p2p_rtp_set_timestamp(p->hdr, ts);
    p->extseq = kova_p2p_rtp_get_seq(p->hdr);
    int len = (int)(KOVA_P2P_RTP_HDR_LEN + p->payload_len);
    // libsrtp writes its tag behind the packet without knowing the
    // buffer's size: the room is checked before, not after.
    uint32_t room = p->capacity - RTC_PACKET_OVERHEAD;
    if ((uint32_t)len + RTC_SRTP_TRAILER_ROOM > room) {
        P2P_LOGE(STREAM_SRC, "send frame: srtp result len too big, rtp_len = %d\n", len);
        return -1;
    }
    srtp_err_status_t st = srtp_protect(m->srtp_out, p->hdr, &len);
    if (st != srtp_err_status_ok) {
        P2P_LOGE(STREAM_SRC, "send frame: srtp failed, stat = %d\n", (int)st);
        return -1;
    }
    p->total_len = (uint32_t)len;
    p->sent_time = now;
    ice_send(s, p->hdr, len);
    count_sent(m, is_video, 1, len);
    count_rtp(m, is_video, p->payload_len);
    return len;
}

int rtc_send_rtp_rtx(rtc_session_t *s, int retransmission, int is_video, rtc_packet *p) {
    rtc_media_t *m = s->media;
    if (!m->srtp_created) return -1;
    uint8_t buf[RTC_RTP_MAX + SRTP_MAX_TRAILER_LEN];
    uint32_t extra = retransmission ? 2u : 0u;
    int len = (int)(KOVA_P2P_RTP_HDR_LEN + extra + p->payload_len);
    if ((uint32_t)len + SRTP_MAX_TRAILER_LEN > sizeof buf) {
        P2P_LOGE(STREAM_SRC, "send frame: srtp result len too big, rtp_len = %d\n", len);
        return -1;
    }
    uint32_t ts = kova_p2p_rtp_get_timestamp(p->hdr);
    kova_p2p_rtp_session *ctx = &m->rtp[retransmission ? RTC_RTP_VIDEO_RTX : RTC_RTP_VIDEO];
    uint32_t hl = 0;
    kova_p2p_rtp_encode_rtp(ctx, -1, (int)p->marker, p->payload_len + extra, 0, buf, &hl);
    kova_p2p_rtp_set_timestamp(buf, ts);
    if (retransmission) {
        // RFC 4588: the original sequence number leads the payload.
        buf[KOVA_P2P_RTP_HDR_LEN] = (uint8_t)(p->extseq >> 8);
        buf[KOVA_P2P_RTP_HDR_LEN + 1] = (uint8_t)p->extseq;
    } else {
        memcpy(p->hdr, buf, KOVA_P2P_RTP_HDR_LEN);
        p->extseq = kova_p2p_rtp_get_seq(buf);
    }
    memcpy(buf + KOVA_P2P_RTP_HDR_LEN + extra, p->payload, p->payload_len);
    srtp_err_status_t st = srtp_protect(m->srtp_out, buf, &len);
    if (st != srtp_err_status_ok) {
        P2P_LOGE(STREAM_SRC, "send frame: srtp failed, stat = %d\n", (int)st);
        return -1;
    }
    if ((uint32_t)len > RTC_RTP_MAX) {
        P2P_LOGE(STREAM_SRC, "send frame: srtp result len too big, rtp_len = %d\n", len);
        return -1;
    }
    p->sent_time = kova_p2p_misc_now_ms();
    ice_send(s, buf, len);
    count_sent(m, is_video, !retransmission, len);
    if (!retransmission) count_rtp(m, is_video, p->payload_len);
    return len;
}

void rtc_rtcp_log_report(uint8_t type, uint8_t count, const uint8_t *data, uint32_t length) {
    uint32_t need = 4 + (uint32_t)count * 24 + (type == 200 ? 20 : 0);
    if (!data || length < need) {
        P2P_LOGE(STREAM_SRC, "No enough space for sender report\n");
        return;
    }
    P2P_LOGD(STREAM_SRC, "sender_ssrc: %x\n", load_be32(data));
    const uint8_t *b = data + 4;
    if (type == 200) {
        P2P_LOGD(STREAM_SRC, "sender report %u.%u %u %d %d\n", load_be32(data + 4), load_be32(data + 8), load_be32(data + 12),
                 (int)load_be32(data + 16), (int)load_be32(data + 20));
        b += 20;
    }
    for (uint32_t i = 0; i < count; ++i, b += 24)
        P2P_LOGD(STREAM_SRC, "receiver report: %x %u %u %u %u %u %u\n", load_be32(b), load_be32(b + 4), load_be32(b + 4),
                 load_be32(b + 8), load_be32(b + 12), load_be32(b + 16), load_be32(b + 20));
}

void rtc_stream_handle_nack(rtc_session_t *s, const uint8_t *payload, uint32_t len) {
    rtc_media_t *m = s->media;
    uint32_t room = kova_p2p_rtcp_nack_list_room(len);
    if (room == 0) return;
    std::vector<uint16_t> lost(room);
    kova_p2p_rtcp_ssrc_pair pair{};
    int n = kova_p2p_rtcp_parse_nack(payload, len, &pair, lost.data());
    if (n <= 0 || pair.media_ssrc != video_ssrc(m)) return;
    uint64_t now = kova_p2p_misc_now_ms();
    bool rtx = s->local_sdp.rtx_flag == 2;
    for (int i = 0; i < n; ++i) {
        uint16_t seq = lost[i];
        rtc_packet *p = nullptr;
        if (kova_p2p_rtc_frame_list_get_packet(m->video, seq, &p) != 0 || !p) {
            P2P_LOGD(STREAM_SRC, "rtc session %d handle nack %d failed: pkt not found\n", s->handle, seq);
            m->nack_not_found++;
            continue;
        }
        uint64_t delay = now - p->sent_time;
        if (p->retransmit == 3) {
            m->rtp_lost_cnt++;
            m->nack_rtt_total += delay;
            m->nack_rtt_ms = m->nack_rtt_total / m->rtp_lost_cnt;
        }
        if (p->retransmit < 1) {
            P2P_LOGD(STREAM_SRC, "rtc session %d handle nack %d failed: rtx budget limited\n", s->handle, seq);
            m->nack_budget_limited++;
            continue;
        }
        if (delay < p->rtx_interval) {
            P2P_LOGD(STREAM_SRC, "rtc session %d handle nack %d failed: rtx time limited\n", s->handle, seq);
            m->nack_time_limited++;
            continue;
        }
        p->retransmit--;
        if (p->rtx_interval == 0) {
            uint64_t iv = delay * 8 / 10;
            p->rtx_interval = (uint32_t)(iv < 50 ? 50 : iv > 300 ? 300 : iv);
        }
        if (rtx) rtc_send_rtp_rtx(s, 1, 1, p);
        else rtc_send_rtp(s, 1, 1, p);
        P2P_LOGD(STREAM_SRC, "rtc session %d handle nack %d : budget = %d\n", s->handle, seq, (int)p->retransmit);
        m->nack_success++;
    }
}

void kova_p2p_rtc_set_key_frame_cb(kova_p2p_rtc_key_frame_cb cb) { g_key_frame_cb.store(cb); }

void rtc_stream_deliver_key_frame_request(int handle) {
    kova_p2p_rtc_key_frame_cb cb = g_key_frame_cb.load();
    if (cb) cb(handle);
}

void kova_p2p_rtc_set_utc_offset_cb(kova_p2p_rtc_utc_offset_cb cb) { g_utc_offset_cb.store(cb); }

int rtc_stream_viewer_starts(rtc_session_t *s) {
    if (!s->media) return -EAGAIN;
    if (!s->media->video_off) ask_key_frame(s, true, "a viewer's stream starts");
    return 0;
}

void rtc_stream_take_sections(rtc_session_t *s) {
    rtc_media_t *m = s->media;
    if (!m) return;
    m->video_off = s->local_sdp.video.name[0] ? 0 : 1;
    m->audio_off = s->local_sdp.audio.name[0] ? 0 : 1;
    if (m->video_off || m->audio_off)
        P2P_LOGI(STREAM_SRC, "rtc session %d: %s refused, nothing sent on it\n", s->handle,
                 m->video_off && m->audio_off ? "audio and video" : m->video_off ? "video" : "audio");
}

/* ---- the state ---- */

int rtc_state_stream_handler(rtc_session_t *s) {
    uint64_t now = kova_p2p_misc_now_ms();
    if (!s->entered) {
        rtc_session_post_result(s->ctx, s);
        s->entered = 1;
        s->state_start = now;
        s->t_stream = now;
        if (s->media) s->media->last_report = now;
    }
    rtc_session_hand_remote_credentials(s);
    // DTLS records after the handshake: the peer's close ends the session,
    // and a repeated last flight of the peer is answered.
    if (s->media && s->media->dtls && rtc_dtls_read(s->media->dtls) == 1) {
        P2P_LOGI(STREAM_SRC, "rtc %d dtls closed by the peer\n", s->handle);
        s->remote_close = 1;
    }
    if (s->local_close || s->remote_close) {
        P2P_LOGI(STREAM_SRC, "rtc %d closed by remote or local, local:%u remote:%u\n", s->handle,
                 s->local_close.load(), s->remote_close);
        if (s->remote_close) rtc_session_set_close_reason(s, 5);
        return 1;
    }
    if (!rtc_session_media_path_up(s)) {
        P2P_LOGE(STREAM_SRC, "rtc %d keepalive failed\n", s->handle);
        rtc_session_set_close_reason(s, 6);
        return 1;
    }
    if (!s->params.is_webrtc) {
        rtc_session_update_channels(s, (uint32_t)now);
        rtc_session_flush_kicked(s);
        rtc_session_arm_driver(s, (uint32_t)now);
        return 2;
    }
    if (!s->media) return 2;
    // What the viewer sent is taken before what goes out: its talk, and its
    // NACKs and key-frame requests answered ahead of the new frames.
    drain(s, s->media->rtp_q, receive_rtp);
    drain(s, s->media->rtcp_q, receive_rtcp);
    send_audio(s);
    send_video(s);
    send_reports_if_due(s, now);
    report_if_due(s, now);
    return 2;
}
