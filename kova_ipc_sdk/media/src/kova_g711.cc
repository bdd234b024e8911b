// G.711 by table look-up. The four tables are computed at compile time from
// the segment rules of the standard, so no constant blob has to be trusted.
#include "kova_g711.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

// A-law: 13-bit magnitude, segment 0 and 1 share the step; code bits are
// inverted at even positions (XOR 0x55); the sign bit is set for
// non-negative samples.
constexpr uint8_t alaw_code_for_magnitude(int m) {
    int t = m >> 3;  // 13-bit magnitude
    int seg = 0;
    int limit = 32;
    while (seg < 7 && t >= limit) {
        ++seg;
        limit <<= 1;
    }
    int quant = seg < 2 ? (t >> 1) & 0x0F : (t >> seg) & 0x0F;
    return static_cast<uint8_t>(((seg << 4) | quant | 0x80) ^ 0x55);
}

// mu-law: biased magnitude (bias 132, clipped at 32635), all bits inverted.
constexpr uint8_t ulaw_code_for_magnitude(int m) {
    int v = (m > 32635 ? 32635 : m) + 132;
    int seg = 0;
    while (seg < 7 && v >= (256 << seg)) ++seg;
    int quant = (v >> (seg + 3)) & 0x0F;
    return static_cast<uint8_t>(~((seg << 4) | quant));
}

constexpr int16_t alaw_value(uint8_t code) {
    int c = code ^ 0x55;
    int seg = (c >> 4) & 0x07;
    int t = (c & 0x0F) << 4;
    if (seg == 0) {
        t += 8;
    } else {
        t += 0x108;
        t <<= seg - 1;
    }
    return static_cast<int16_t>((c & 0x80) ? t : -t);
}

constexpr int16_t ulaw_value(uint8_t code) {
    int u = static_cast<uint8_t>(~code);
    int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// Indexed by magnitude / 16: every A-law decision level is a multiple of 16.
constexpr std::array<uint8_t, 2048> make_alaw_encode() {
    std::array<uint8_t, 2048> t{};
    for (int i = 0; i < 2048; ++i) t[i] = alaw_code_for_magnitude(i * 16);
    return t;
}

// Indexed by (magnitude - 4) / 8: mu-law decision levels sit at 4 + 8k.
constexpr std::array<uint8_t, 4096> make_ulaw_encode() {
    std::array<uint8_t, 4096> t{};
    for (int i = 0; i < 4096; ++i) t[i] = ulaw_code_for_magnitude(4 + i * 8);
    return t;
}

template <int16_t (*F)(uint8_t)>
constexpr std::array<int16_t, 256> make_decode() {
    std::array<int16_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = F(static_cast<uint8_t>(i));
    return t;
}

constexpr std::array<uint8_t, 2048> kAlawEncode = make_alaw_encode();
constexpr std::array<uint8_t, 4096> kUlawEncode = make_ulaw_encode();
constexpr std::array<int16_t, 256> kAlawDecode = make_decode<alaw_value>();
constexpr std::array<int16_t, 256> kUlawDecode = make_decode<ulaw_value>();

static_assert(kAlawEncode[0] == 0xD5, "A-law silence");
static_assert(kUlawEncode[0] == 0xFE && kUlawEncode[4095] == 0x80, "mu-law table ends");
static_assert(kAlawDecode[0x00] == -5504 && kUlawDecode[0x00] == -32124, "decode table starts");

inline uint8_t encode_sample(int32_t law, int16_t s) {
    uint8_t mask = s >= 0 ? 0xFF : 0x7F;
    int m = s >= 0 ? s : (s == -32768 ? 32767 : -s);
    if (law == KOVA_G711_ALAW) return kAlawEncode[m / 16] & mask;
    if (m > 3) return kUlawEncode[(m - 4) / 8] & mask;
    return mask;
}

int encode_strided(const char *name, int line, int32_t law, const int16_t *in, int32_t count, int stride,
                   uint8_t *out, uint32_t *out_len) {
    if (in == nullptr || out == nullptr || out_len == nullptr) {
        std::printf("%s %d error\n", name, line);
        return -1;
    }
    if (count < 0) count = 0;
    for (int32_t i = 0; i < count; ++i) out[i] = encode_sample(law, in[static_cast<size_t>(i) * stride]);
    *out_len = static_cast<uint32_t>(count);
    return 0;
}

}  // namespace

extern "C" int kova_g711_encode(int32_t law, const int16_t *in, int32_t in_len, uint8_t *out, uint32_t *out_len) {
    return encode_strided(__func__, __LINE__, law, in, in_len / 2, 1, out, out_len);
}

extern "C" int kova_g711_encode_16K(int32_t law, const int16_t *in, int32_t in_len, uint8_t *out,
                                    uint32_t *out_len) {
    return encode_strided(__func__, __LINE__, law, in, in_len / 4, 2, out, out_len);
}

extern "C" int kova_g711_decode(uint32_t law, const uint8_t *in, int32_t count, int16_t *out, uint32_t *out_len) {
    if (in == nullptr || out == nullptr || out_len == nullptr) return -1;
    if (count < 0) count = 0;
    const std::array<int16_t, 256> &table = law == KOVA_G711_ALAW ? kAlawDecode : kUlawDecode;
    for (int32_t i = 0; i < count; ++i) out[i] = table[in[i]];
    *out_len = static_cast<uint32_t>(count) * 2;
    return 0;
}
