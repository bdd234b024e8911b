// MD5 as RFC 1321 defines it, little-endian words, 64-byte blocks.
#include "digest_md5.h"

#include <cstring>

namespace {

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Left-rotation amounts per step: each round of 16 steps repeats its own four values.
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must lie between 1 and 31, since a shift by 32 is undefined; the values in kS do.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Folds one block into the state. The words are assembled by shifts, so neither the host's byte
// order nor the alignment of block matters.
void transform(uint32_t st[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[i * 4]) | (uint32_t(block[i * 4 + 1]) << 8) | (uint32_t(block[i * 4 + 2]) << 16) |
               (uint32_t(block[i * 4 + 3]) << 24);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    // Each round has its own mixing function f and its own order g of reading the words. Step 16
    // reads word 1 and step 17 word 6; step 32 starts at word 5 and step 48 at word 0.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The old d is kept because it becomes the next a, while the new b still needs the old a.
        // Reordering these assignments changes the digest.
        uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kT[i] + x[g], kS[i]);
        a = tmp;
    }
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
}

}  // namespace

// Has to run before the first update, and again before a context is reused after uni_md5_final.
extern "C" void uni_md5_init(uni_md5_ctx *ctx) {
    if (ctx == nullptr) return;
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

extern "C" void uni_md5_update(uni_md5_ctx *ctx, const uint8_t *data, uint32_t len) {
    if (ctx == nullptr || (data == nullptr && len != 0)) return;
    // The bytes waiting in buffer follow from the bit count, so this must be read before count is
    // advanced.
    uint32_t have = (ctx->count[0] >> 3) & 63;
    uint32_t bits_lo = len << 3;
    ctx->count[0] += bits_lo;
    // A sum smaller than what was added means that the low word wrapped. The three bits lost in
    // len << 3 are added to the high word next.
    if (ctx->count[0] < bits_lo) ctx->count[1]++;
    ctx->count[1] += len >> 29;
    uint32_t i = 0;
    uint32_t space = 64 - have;
    // With 60 bytes waiting and 100 new ones, 4 complete the buffer, 64 are hashed straight from
    // data, and the last 32 are stored at the start of buffer.
    if (len >= space) {
        std::memcpy(ctx->buffer + have, data, space);
        transform(ctx->state, ctx->buffer);
        for (i = space; i + 64 <= len; i += 64) transform(ctx->state, data + i);
        have = 0;
    }
    if (len > i) std::memcpy(ctx->buffer + have, data + i, len - i);
}

extern "C" void uni_md5_final(uni_md5_ctx *ctx, uint8_t digest[16]) {
    if (ctx == nullptr || digest == nullptr) return;
    uint8_t bits[8];
    // The length is saved before padding, because the updates below advance count too.
    for (int i = 0; i < 4; ++i) {
        bits[i] = uint8_t(ctx->count[0] >> (8 * i));
        bits[i + 4] = uint8_t(ctx->count[1] >> (8 * i));
    }
    uint32_t have = (ctx->count[0] >> 3) & 63;
    // Brings the fill to 56 so that the 8 length bytes end the block exactly: 55 waiting bytes
    // need 1 byte of padding, 56 need 64, and 60 need 60.
    uint32_t pad = have < 56 ? 56 - have : 120 - have;
    static const uint8_t kPad[64] = {0x80};
    uni_md5_update(ctx, kPad, pad);
    uni_md5_update(ctx, bits, 8);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) digest[i * 4 + k] = uint8_t(ctx->state[i] >> (8 * k));
    // Clears the message remains and the state; the context needs uni_md5_init before further use.
    std::memset(ctx, 0, sizeof *ctx);
}
