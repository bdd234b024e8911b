// SHA-1 with big-endian words, and HMAC over it with a 64-byte block.
#include "digest_sha1.h"

#include <cstring>

namespace {

// Valid for n from 1 to 31; the calls below use 1, 5 and 30.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Folds one block into the state, reading its words high byte first on any host.
void transform(uint32_t st[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(block[i * 4]) << 24) | (uint32_t(block[i * 4 + 1]) << 16) |
               (uint32_t(block[i * 4 + 2]) << 8) | uint32_t(block[i * 4 + 3]);
    // Stretches the 16 message words to 80, each built from four earlier ones, so this loop must
    // run upwards.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        // The function and constant change every 20 steps. The second and fourth phases share f
        // and differ only in k.
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // t has to be computed from all five old values before they shift down by one place.
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
}

}  // namespace

extern "C" void uni_sha1_init(uni_sha1_ctx *ctx) {
    if (ctx == nullptr) return;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xC3D2E1F0;
    ctx->count[0] = ctx->count[1] = 0;
    ctx->buffered = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

extern "C" void uni_sha1_update(uni_sha1_ctx *ctx, const uint8_t *data, uint32_t len) {
    if (ctx == nullptr || (data == nullptr && len != 0)) return;
    // The bit count is 64 bits wide in two words: the low word takes len * 8 with a carry on wrap,
    // and the high word takes the top three bits of len.
    uint32_t bits_lo = len << 3;
    ctx->count[0] += bits_lo;
    if (ctx->count[0] < bits_lo) ctx->count[1]++;
    ctx->count[1] += len >> 29;
    uint32_t i = 0;
    // Waiting bytes come before the new data, so the partial block is completed first. With 10
    // waiting and 20 new, the buffer holds 30 and the call returns without hashing.
    if (ctx->buffered > 0) {
        uint32_t take = 64 - ctx->buffered;
        if (take > len) take = len;
        std::memcpy(ctx->buffer + ctx->buffered, data, take);
        ctx->buffered += take;
        i = take;
        if (ctx->buffered < 64) return;
        transform(ctx->state, ctx->buffer);
        ctx->buffered = 0;
    }
    for (; i + 64 <= len; i += 64) transform(ctx->state, data + i);
    if (i < len) {
        std::memcpy(ctx->buffer, data + i, len - i);
        ctx->buffered = len - i;
    }
}

extern "C" void uni_sha1_final(uint8_t digest[20], uni_sha1_ctx *ctx) {
    if (ctx == nullptr || digest == nullptr) return;
    uint8_t bits[8];
    // Saves the length before the padding changes it, high word first, the reverse of the MD5
    // order.
    for (int i = 0; i < 4; ++i) {
        bits[i] = uint8_t(ctx->count[1] >> (24 - 8 * i));
        bits[i + 4] = uint8_t(ctx->count[0] >> (24 - 8 * i));
    }
    // Pads to 56 bytes modulo 64: 10 waiting bytes take 46, and 60 take 60. The 8 length bytes
    // then fill the block and trigger the last transform.
    uint32_t pad = ctx->buffered < 56 ? 56 - ctx->buffered : 120 - ctx->buffered;
    static const uint8_t kPad[64] = {0x80};
    uni_sha1_update(ctx, kPad, pad);
    uni_sha1_update(ctx, bits, 8);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k) digest[i * 4 + k] = uint8_t(ctx->state[i] >> (24 - 8 * k));
    // Wipes the context, so it must be initialised again before reuse.
    std::memset(ctx, 0, sizeof *ctx);
}

// Hashes the inner-padded key followed by the data, then the outer-padded key followed by that
// result. Invalid arguments return silently with digest untouched. digest is written last, so it
// may overlap key or data.
extern "C" void uni_hmac_sha1(uint8_t digest[20], const uint8_t *key, uint32_t key_len, const uint8_t *data,
                              uint32_t data_len) {
    if (digest == nullptr || (key == nullptr && key_len != 0) || (data == nullptr && data_len != 0)) return;
    // Shorter keys are filled up with zeros to the block size; a hashed key occupies the first 20
    // bytes and leaves 44 zeros.
    uint8_t k[64] = {0};
    // Keys longer than the block are hashed first (RFC 2104).
    if (key_len > 64) {
        uni_sha1_ctx c;
        uni_sha1_init(&c);
        uni_sha1_update(&c, key, key_len);
        uni_sha1_final(k, &c);
    } else if (key_len > 0) {
        std::memcpy(k, key, key_len);
    }
    uint8_t ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
        ipad[i] = k[i] ^ 0x36;
        opad[i] = k[i] ^ 0x5c;
    }
    uint8_t inner[20];
    uni_sha1_ctx c;
    uni_sha1_init(&c);
    uni_sha1_update(&c, ipad, 64);
    uni_sha1_update(&c, data, data_len);
    uni_sha1_final(inner, &c);
    // uni_sha1_final cleared the context, so the outer hash needs a fresh start.
    uni_sha1_init(&c);
    uni_sha1_update(&c, opad, 64);
    uni_sha1_update(&c, inner, 20);
    uni_sha1_final(digest, &c);
}
