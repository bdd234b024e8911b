// libFuzzer target for the data-channel datagram path: what arrives on a
// transport goes through the channel demultiplexer, the HMAC trailer check,
// KCP input with the AES-CBC piece decryption, and for the reserved
// channel the signalling record stream; the channels are then read.
//
// Byte 0: bit 0 signs each datagram with the session's trailer (so it gets
// past the check), bit 1 encrypts each segment's payload with the session
// key first (so pieces decrypt and unpad). Then records: a 16-bit
// little-endian length, a clock step in ms, that many bytes (a datagram
// without its trailer). With bit 1 a record is one KCP header and the
// plain payload, whose length field the harness sets.
//
// One session serves the whole run; after each input its channels are
// released and made again as the session made them.
//
// Invariants: a read returns no more than asked; once the channels are
// released every buffer is back in the session's pool.
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "p2p_fuzz_ctx.h"
#include <kova/byte_order.h>

using kova::store_le32;

namespace {

int drop(rtc_transport_t *, const uint8_t *, int len) { return len; }

// KCP header + plain payload -> KCP header + IV + AES-CBC(payload, PKCS#7).
std::vector<uint8_t> encrypt_piece(const uint8_t *rec, size_t len, const uint8_t key[16]) {
    std::vector<uint8_t> out(rec, rec + len);
    if (len < IKCP_OVERHEAD) return out;
    size_t plain = len - IKCP_OVERHEAD;
    size_t pad = 16 - plain % 16;
    std::vector<uint8_t> in(rec + IKCP_OVERHEAD, rec + len);
    in.insert(in.end(), pad, (uint8_t)pad);
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = (uint8_t)(len + i);
    out.resize(IKCP_OVERHEAD + 16 + in.size());
    memcpy(&out[IKCP_OVERHEAD], iv, 16);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, in.size(), iv, in.data(), &out[IKCP_OVERHEAD + 16]);
    mbedtls_aes_free(&aes);
    store_le32(&out[20], (uint32_t)(16 + in.size()));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t cfg = data[0];
    ++data;
    --size;

    static rtc_session_t *s = [] {
        rtc_session_t *x = fuzz_session(fuzz_ctx(4));
        static rtc_transport_t ice{drop, nullptr, nullptr};
        rtc_session_attach_transport(x, RTC_TRANSPORT_ICE, &ice);
        rtc_session_on_transport_status(x, RTC_TRANSPORT_ICE, 1);
        return x;
    }();

    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1);

    uint32_t now = 1000;
    std::vector<uint8_t> d;
    char buf[700];
    while (size >= 3) {
        size_t len = (size_t)(data[0] | (data[1] << 8));
        uint32_t step = data[2];
        data += 3;
        size -= 3;
        if (len > size) len = size;
        if (cfg & 2) d = encrypt_piece(data, len, s->aes_key);
        else d.assign(data, data + len);
        data += len;
        size -= len;
        if (cfg & 1) {
            size_t n = d.size();
            d.resize(n + RTC_TRAILER);
            mbedtls_md_hmac_starts(&md, s->aes_key, 16);
            mbedtls_md_hmac_update(&md, d.data(), n);
            mbedtls_md_hmac_finish(&md, &d[n]);
        }
        rtc_session_on_transport_packet(s, RTC_TRANSPORT_ICE, d.data(), (int)d.size());
        now += step;
        if (step & 1) rtc_session_update_channels(s, now);
        if (step & 2) {
            for (uint32_t c = 0; c + 1 < s->nchannels; ++c) {
                int want = 1 + (int)(step % sizeof buf);
                int got = want;
                if (rtc_session_channel_read(s, c, buf, &got, 0) == 0 && (got <= 0 || got > want)) abort();
            }
        }
    }
    mbedtls_md_free(&md);

    // Every buffer goes back to the pool when the channels are released.
    // The session then gets fresh channels, as it had when it was made (its
    // pool is kept, so later inputs do not pay for new slabs).
    for (uint32_t i = 0; i < s->nchannels; ++i) rtc_channel_release(s, &s->channels[i]);
    if (kova_p2p_block_pool_used(s->pool) != 0) abort();
    const kova_p2p_rtc_options_t &o = s->ctx->opts;
    for (uint32_t i = 0; i < s->nchannels; ++i) {
        rtc_channel_t *c = &s->channels[i];
        c->~rtc_channel_t();
        new (c) rtc_channel_t();
        bool reserved = i + 1 == s->nchannels;
        if (rtc_channel_init(s, c, i, reserved ? RTC_RESERVED_CONV : i, reserved ? 102400 : o.max_send_buffer_size[i],
                             reserved ? 102400 : o.max_recv_buffer_size[i]) != 0)
            abort();
    }
    if (rtc_session_set_aes_key(s, s->aes_key) != 0) abort();
    s->reserved_fill = s->reserved_skip = 0;
    fuzz_ctx_drain(s->ctx);  // signalling the reserved channel passed on
    return 0;
}
