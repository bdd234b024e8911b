/* Data channels above KCP: AES-CBC pieces, the HMAC-SHA1 datagram trailer,
 * the transport choice for each datagram and the receive demultiplexer. */
#include <cerrno>
#include <cstring>
#include <ctime>

#include <cjson/cJSON.h>

#include "board/board.h"
#include "kova_p2p_ctx.h"
#include "kova_p2p_stream.h"
#include "kova_p2p_log.h"

#define CHAN_SRC "src/kova_rtc"

namespace {

/* Headroom and size of one piece's buffer: segment record and KCP header in
 * front, IV + ciphertext, room for the trailer behind. */
constexpr uint32_t kHeadroom = IKCP_MBUF_HEADROOM;
static_assert(sizeof(kova_p2p_mbuf) + sizeof(IKCPSEG) + IKCP_OVERHEAD + 16 + 1312 + RTC_TRAILER <= 1600,
              "one 1600-byte block holds a whole piece with its headers and trailer");
static_assert(sizeof(kova_p2p_mbuf) + sizeof(IKCPSEG) + 1376 <= 1600,
              "one 1600-byte block holds a received segment of a full MSS");

void set_once(std::atomic<uint64_t> &t) {
    uint64_t zero = 0;
    t.compare_exchange_strong(zero, kova_p2p_misc_now_ms());
}

bool ct_equal(const uint8_t *a, const uint8_t *b, size_t n) {
    uint8_t d = 0;
    for (size_t i = 0; i < n; ++i) d |= (uint8_t)(a[i] ^ b[i]);
    return d == 0;
}

int hmac_sha1(rtc_session_t *s, const uint8_t *data, size_t len, uint8_t out[20]) {
    if (!s->hmac_ready) return -1;
    if (mbedtls_md_hmac_starts(&s->hmac, s->aes_key, 16) != 0) return -1;
    if (mbedtls_md_hmac_update(&s->hmac, data, len) != 0) return -1;
    return mbedtls_md_hmac_finish(&s->hmac, out) == 0 ? 0 : -1;
}

const kova_p2p_rtc_aes_cb_t &aes_cb(rtc_session_t *s) { return s->ctx->opts.cb.aes; }

int encrypt_piece(rtc_session_t *s, rtc_channel_t *c, uint32_t len, const uint8_t iv[16], const uint8_t *in,
                  uint8_t *out) {
    uint8_t ivc[16];
    memcpy(ivc, iv, 16);  // the cipher may advance its IV in place; the drawn IV stays in the piece
    if (aes_cb(s).on_create) return aes_cb(s).on_encrypt(c->enc_handle, (int)len, ivc, in, out);
    return mbedtls_aes_crypt_cbc(&c->enc, MBEDTLS_AES_ENCRYPT, len, ivc, in, out);
}

}  // namespace

int rtc_channel_init(rtc_session_t *s, rtc_channel_t *c, uint32_t index, uint32_t conv, uint32_t snd, uint32_t rcv) {
    c->session = s;
    c->index = index;
    pthread_mutex_init(&c->mutex, nullptr);
    kova_p2p_cond_init(&c->cond);
    mbedtls_aes_init(&c->enc);
    mbedtls_aes_init(&c->dec);
    c->sndq = kova_p2p_mbuf_queue_create(snd, s->pool);
    c->rcvq = kova_p2p_mbuf_queue_create(rcv, s->pool);
    if (!c->sndq || !c->rcvq) return -1;
    c->kcp = ikcp_create(conv, c, c->sndq, c->rcvq);
    if (!c->kcp) return -1;
    ikcp_setoutput(c->kcp, rtc_channel_output);
    ikcp_wndsize(c->kcp, (int)(snd / 1600), (int)(rcv / 1600));
    ikcp_nodelay(c->kcp, 0, 10, 20, 1);
    ikcp_setmtu(c->kcp, 1400);
    ikcp_set_recv_hook(c->kcp, ctx_session_chan_process_pkt);
    return 0;
}

void rtc_channel_release(rtc_session_t *s, rtc_channel_t *c) {
    if (c->kcp) ikcp_release(c->kcp);
    c->kcp = nullptr;
    kova_p2p_mbuf_queue_destroy(c->sndq);
    kova_p2p_mbuf_queue_destroy(c->rcvq);
    c->sndq = c->rcvq = nullptr;
    pthread_mutex_destroy(&c->mutex);
    pthread_cond_destroy(&c->cond);
    if (c->crypto_ready && aes_cb(s).on_create) {
        if (c->enc_handle) aes_cb(s).on_destroy(c->enc_handle);
        if (c->dec_handle) aes_cb(s).on_destroy(c->dec_handle);
    }
    mbedtls_aes_free(&c->enc);
    mbedtls_aes_free(&c->dec);
}

int rtc_session_set_aes_key(rtc_session_t *s, const uint8_t key[16]) {
    memcpy(s->aes_key, key, 16);
    for (uint32_t i = 0; i < s->nchannels; ++i) {
        rtc_channel_t *c = &s->channels[i];
        if (c->crypto_ready) continue;
        if (aes_cb(s).on_create) {
            // An external context counts only with a success result and a handle.
            int r1 = aes_cb(s).on_create(&c->enc_handle, "cbc", "encrypt", key, 128);
            int r2 = aes_cb(s).on_create(&c->dec_handle, "cbc", "decrypt", key, 128);
            if (r1 < 0 || r2 < 0 || !c->enc_handle || !c->dec_handle) {
                P2P_LOGE(CHAN_SRC, "rtc %d channel %u: aes create failed\n", s->handle, i);
                if (c->enc_handle && r1 >= 0) aes_cb(s).on_destroy(c->enc_handle);
                if (c->dec_handle && r2 >= 0) aes_cb(s).on_destroy(c->dec_handle);
                c->enc_handle = c->dec_handle = nullptr;
                return -1;
            }
        } else {
            if (mbedtls_aes_setkey_enc(&c->enc, key, 128) != 0 || mbedtls_aes_setkey_dec(&c->dec, key, 128) != 0)
                return -1;
        }
        c->crypto_ready = 1;
    }
    return 0;
}

int rtc_session_channel_write(rtc_session_t *s, uint32_t channel, const void *data, int len, int timeout_ms) {
    rtc_channel_t *c = &s->channels[channel];
    uint64_t zero = 0;
    if (c->first_write.compare_exchange_strong(zero, kova_p2p_misc_now_ms()))
        P2P_LOGW(CHAN_SRC, "channel %u first write\n", channel);
    if (len < 1 || !data) return -ESRCH;
    const auto *src = static_cast<const uint8_t *>(data);
    int taken = 0;
    uint64_t deadline = 0;
    bool started = false;
    while (taken < len) {
        if (kova_p2p_mbuf_queue_is_closed(c->sndq)) {
            P2P_LOGE(CHAN_SRC, "rtc %d channel %u over\n", s->handle, channel);
            if (taken == 0) {
                P2P_LOGE(CHAN_SRC, "rtc %d channel %u send rc = %d\n", s->handle, channel, -EACCES);
                return -EACCES;
            }
            break;
        }
        if (kova_p2p_mbuf_queue_free_space(c->sndq) == 0) {
            if (timeout_ms == 0) break;
            if (timeout_ms > 0) {
                if (!started) {
                    started = true;
                    deadline = kova_p2p_misc_now_ms() + (uint64_t)timeout_ms;
                } else if (kova_p2p_misc_now_ms() >= deadline) {
                    break;
                }
            }
            board_sleep_ms(20);
            continue;
        }
        uint32_t n = (uint32_t)(len - taken);
        if (n > RTC_PIECE_MAX) n = RTC_PIECE_MAX;
        uint32_t pad = 16 - (n % 16);
        uint8_t plain[RTC_PIECE_MAX + 16];
        memcpy(plain, src + taken, n);
        memset(plain + n, (int)pad, pad);
        uint32_t body = 16 + n + pad;
        kova_p2p_mbuf *b = kova_p2p_mbuf_alloc(c->sndq, kHeadroom + body + RTC_TRAILER, kHeadroom);
        if (!b) break;
        kova_p2p_misc_rand_bytes(b->data, 16);
        if (!c->crypto_ready || encrypt_piece(s, c, n + pad, b->data, plain, b->data + 16) != 0) {
            // A failing cipher does not recover by retrying: the bytes taken
            // so far stand, and the caller learns of the failure.
            P2P_LOGE(CHAN_SRC, "aes encrypt failed, ret = %d\n", -1);
            kova_p2p_mbuf_free(b);
            if (taken == 0) return -EIO;
            break;
        }
        ikcp_send_mbuf(c->kcp, b, (int)body);
        taken += (int)n;
    }
    if (taken == 0) return -ESRCH;
    rtc_session_kick(s);
    c->write_bytes += (uint64_t)taken;
    P2P_LOGD(CHAN_SRC, "channel id %u, send rc = %d\n", channel, taken);
    return taken;
}

// The longest sleep of a read without a time limit between looks at the
// channel (a closed queue is seen within it).
constexpr uint32_t kReadStepMs = 100;

int rtc_session_channel_read(rtc_session_t *s, uint32_t channel, void *buf, int *len, int timeout_ms) {
    rtc_channel_t *c = &s->channels[channel];
    set_once(c->first_read_try);
    uint64_t deadline = 0;
    bool started = false;
    int got = 0;
    for (;;) {
        if (kova_p2p_mbuf_queue_is_closed(c->rcvq)) return -EACCES;
        got = ikcp_recv_mbufwithdata(c->kcp, static_cast<char *>(buf), (uint32_t)*len);
        if (got > 0) break;
        if (timeout_ms >= 0) {
            if (!started) {
                started = true;
                deadline = kova_p2p_misc_now_ms() + (uint64_t)timeout_ms;
            }
            if (kova_p2p_misc_now_ms() >= deadline) {
                *len = 0;
                return -ESRCH;
            }
        }
        // Sleep until the worker signals new data, or the time is up. The
        // flag is set before KCP's queue is looked at again: data put there
        // before the flag is seen here, data put there after it is signalled.
        uint32_t wait_ms = kReadStepMs;
        if (timeout_ms >= 0) {
            const uint64_t now = kova_p2p_misc_now_ms();
            wait_ms = deadline > now ? (uint32_t)(deadline - now) : 0;
        }
        pthread_mutex_lock(&c->mutex);
        c->reader_waiting = 1;
        if (wait_ms > 0 && ikcp_wait_rcv_bytes(c->kcp) <= 0 && !kova_p2p_mbuf_queue_is_closed(c->rcvq))
            kova_p2p_cond_wait_ms(&c->cond, &c->mutex, wait_ms);
        c->reader_waiting = 0;
        pthread_mutex_unlock(&c->mutex);
    }
    // A read that opened a full window owes the peer a window tell.
    if (c->kcp->probe != 0) rtc_session_kick(s);
    set_once(c->first_read);
    c->read_bytes += (uint64_t)got;
    *len = got;
    return 0;
}

int ctx_session_chan_process_pkt(void *user, int len, const uint8_t *in, uint8_t *out) {
    auto *c = static_cast<rtc_channel_t *>(user);
    rtc_session_t *s = c->session;
    int l = len - 16;
    if (l <= 0 || l % 16 != 0 || !c->crypto_ready) return -1;
    uint8_t iv[16];
    memcpy(iv, in, 16);
    int r;
    if (aes_cb(s).on_create) r = aes_cb(s).on_decrypt(c->dec_handle, l, iv, in + 16, out);
    else r = mbedtls_aes_crypt_cbc(&c->dec, MBEDTLS_AES_DECRYPT, (size_t)l, iv, in + 16, out);
    if (r != 0) return -1;
    // PKCS#7: 1 to 16 bytes, all of the same value.
    uint32_t p = out[l - 1];
    if (p == 0 || p > 16 || (int)p >= l) return 0;
    for (uint32_t i = 1; i <= p; ++i)
        if (out[l - i] != p) return 0;
    c->recv_bytes += (uint64_t)(l - (int)p);
    return l - (int)p;
}

namespace {

// 1..99, for the choice of paths of one datagram: a generator of the
// sending thread, seeded once from the system's source, instead of a system
// call per datagram (the choice needs no secrecy).
thread_local uint32_t path_state = 0;

uint32_t path_draw() {
    uint32_t &x = path_state;
    while (x == 0) x = kova_p2p_misc_rand_u32();
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % 99 + 1;
}

}  // namespace

void rtc_channel_seed_path_draw(uint32_t seed) { path_state = seed; }

int rtc_channel_output(const char *buf, int len, ikcpcb *kcp, void *user) {
    auto *c = static_cast<rtc_channel_t *>(user);
    rtc_session_t *s = c->session;
    auto *d = reinterpret_cast<uint8_t *>(const_cast<char *>(buf));
    if (hmac_sha1(s, d, (size_t)len, d + len) != 0) return 0;
    int total = len + (int)RTC_TRAILER;
    uint64_t zero = 0;
    if (c->first_send.compare_exchange_strong(zero, kova_p2p_misc_now_ms()))
        P2P_LOGW(CHAN_SRC, "channel %u first send\n", c->index);
    uint32_t r = path_draw();
    uint32_t conv = ikcp_getconv(d);
    uint32_t cmd = ikcp_getcmd(d);
    bool reserved = conv == RTC_RESERVED_CONV;
    // The reserved channel's data rides on the relays while one is up; a
    // session without one carries it over ICE, or it would never leave.
    bool relay_up = (s->udp && s->udp_state > 0) || (s->tcp && s->tcp_state > 0);
    if (s->ice && r <= s->w_ice && !(reserved && cmd == IKCP_CMD_PUSH && relay_up)) {
        s->ice->send(s->ice, d, total);
        s->tx_bytes[RTC_TRANSPORT_ICE] += (uint64_t)total;
    }
    bool to_udp = s->udp && (reserved || r <= s->w_udp);
    bool to_tcp = s->tcp && (reserved || r <= s->w_tcp);
    if (to_udp) {
        s->udp->send(s->udp, d, total);
        s->tx_bytes[RTC_TRANSPORT_UDP] += (uint64_t)total;
    }
    if (to_tcp) {
        bool send = true;
        if (cmd == IKCP_CMD_PUSH) {
            uint32_t sn = ikcp_getsn(d);
            // The TCP relay is reliable: KCP's retransmissions are not repeated on it.
            send = !c->tcp_data_sent || itimediff(sn, c->last_tcp_sn) > 0;
            if (send) {
                c->tcp_data_sent = 1;
                c->last_tcp_sn = sn;
            }
        }
        if (send) {
            s->tcp->send(s->tcp, d, total);
            s->tx_bytes[RTC_TRANSPORT_TCP] += (uint64_t)total;
        }
    }
    c->socket_send_bytes += (uint64_t)total;
    (void)kcp;
    return len;
}

void rtc_channel_kcp_writelog(const char *log, ikcpcb *kcp, void *user) {
    (void)user;
    P2P_LOGI(CHAN_SRC, "kcp conv %d, log %s\n", (int)kcp->conv, log);
}

int rtc_channel_trailer_ok(rtc_session_t *s, const uint8_t *data, int len) {
    if (len < (int)RTC_TRAILER) return 0;
    uint8_t mac[20];
    if (hmac_sha1(s, data, (size_t)(len - (int)RTC_TRAILER), mac) != 0) return 0;
    return ct_equal(mac, data + len - RTC_TRAILER, RTC_TRAILER) ? 1 : 0;
}

/* A signalling text that came on a session's reserved channel speaks for
 * that session only: one naming another peer or session (a disconnect or a
 * re-offer aimed at someone else's session) is dropped. */
static bool names_this_session(const rtc_session_t *s, const char *text, uint32_t len) {
    cJSON *root = cJSON_ParseWithLength(text, len);
    cJSON *hdr = cJSON_FindObjectItem(root, "header");
    cJSON *from = cJSON_FindObjectItem(hdr, "from");
    cJSON *sid = cJSON_FindObjectItem(hdr, "sessionid");
    bool ours = cJSON_ItemIsString(from) && cJSON_ItemIsString(sid) &&
                strcmp(from->valuestring, s->params.remote_id) == 0 &&
                strcmp(sid->valuestring, s->params.session_id) == 0;
    cJSON_Delete(root);
    return ours;
}

/* Whole signalling records out of the reserved channel's byte stream. */
static void drain_reserved(rtc_session_t *s, rtc_channel_t *c) {
    for (;;) {
        uint32_t room = (uint32_t)sizeof s->reserved_buf - s->reserved_fill;
        if (room == 0) break;
        int n = ikcp_recv_mbufwithdata(c->kcp, reinterpret_cast<char *>(s->reserved_buf + s->reserved_fill), room);
        if (n <= 0) break;
        s->reserved_fill += (uint32_t)n;
        for (;;) {
            if (s->reserved_skip) {
                uint32_t k = s->reserved_skip < s->reserved_fill ? s->reserved_skip : s->reserved_fill;
                memmove(s->reserved_buf, s->reserved_buf + k, s->reserved_fill - k);
                s->reserved_fill -= k;
                s->reserved_skip -= k;
                if (s->reserved_skip) break;
            }
            if (s->reserved_fill < 4) break;
            uint32_t type = ((uint32_t)s->reserved_buf[0] << 8) | s->reserved_buf[1];
            uint32_t l = ((uint32_t)s->reserved_buf[2] << 8) | s->reserved_buf[3];
            uint32_t whole = 4 + ((l + 3) & ~3u);
            if (whole > sizeof s->reserved_buf) {
                // A record that can never fit is passed over as it streams in,
                // so the records behind it are not held up.
                P2P_LOGW(CHAN_SRC, "rtc %d reserved record too long: %u\n", s->handle, l);
                s->reserved_skip = whole;
                continue;
            }
            if (s->reserved_fill < whole) break;
            if (type == 1 && l < 16384) {
                char text[sizeof s->reserved_buf + 1];
                memcpy(text, s->reserved_buf + 4, l);
                text[l] = 0;
                if (names_this_session(s, text, l))
                    ctx_set_signaling(s->ctx, text, (int)l, nullptr);
                else
                    P2P_LOGW(CHAN_SRC, "rtc %d reserved channel: signalling for another session dropped\n", s->handle);
            }
            memmove(s->reserved_buf, s->reserved_buf + whole, s->reserved_fill - whole);
            s->reserved_fill -= whole;
        }
    }
}

void rtc_session_on_packet(rtc_session_t *s, const uint8_t *data, int len) {
    if (s->params.is_webrtc) {
        rtc_media_on_packet(s, data, len);
        return;
    }
    if (len < IKCP_OVERHEAD + (int)RTC_TRAILER) {
        P2P_LOGD(CHAN_SRC, "recv invalid packet, len = %d\n", len);
        return;
    }
    uint32_t conv = ikcp_getconv(data);
    rtc_channel_t *c;
    uint32_t cc = s->params.channel_count;
    if (conv == RTC_RESERVED_CONV) c = &s->channels[cc];
    else if (conv < cc) c = &s->channels[conv];
    else {
        P2P_LOGD(CHAN_SRC, "recv invalid kcp packet, channel id = %u(%u)\n", conv, cc);
        return;
    }
    c->socket_recv_bytes += (uint64_t)len;
    if (!rtc_channel_trailer_ok(s, data, len)) {
        P2P_LOGD(CHAN_SRC, "invalid md code\n");
        return;
    }
    uint64_t zero = 0;
    if (c->first_data.compare_exchange_strong(zero, kova_p2p_misc_now_ms()))
        P2P_LOGW(CHAN_SRC, "channel %u get first data\n", c->index);
    int r = ikcp_input(c->kcp, reinterpret_cast<const char *>(data), len - (int)RTC_TRAILER,
                       (uint32_t)kova_p2p_misc_now_ms());
    // A datagram can bring data with a later segment that delivers nothing:
    // a waiting reader is woken whenever its queue holds data.
    if (c->reader_waiting && (r > 0 || ikcp_wait_rcv_bytes(c->kcp) > 0)) {
        pthread_mutex_lock(&c->mutex);
        pthread_cond_signal(&c->cond);
        pthread_mutex_unlock(&c->mutex);
    }
    if (c->index == cc) drain_reserved(s, c);
    // What came in may be due an ACK or free a window: a sleeping driver
    // looks again.
    if (s->driver_idle) rtc_session_restart_timer(s);
}

void rtc_session_flush_reserved(rtc_session_t *s) {
    if (!s->channels || s->params.is_webrtc || s->nchannels == 0) return;
    ikcp_flush(s->channels[s->nchannels - 1].kcp);
}

void rtc_session_update_channels(rtc_session_t *s, uint32_t now) {
    for (uint32_t i = 0; i < s->nchannels; ++i) ikcp_update(s->channels[i].kcp, now);
}
