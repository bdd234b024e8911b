// The ITU-T G.726 ADPCM coder at 16, 24, 32 and 40 kbit/s on the 14-bit
// linear signal, block by block as the Recommendation computes it: every
// sum the Recommendation keeps in 16 bits (the signal estimate, the
// reconstructed signal, the partial signal estimate) wraps modulo 2^16
// here as well. A coder that saturates instead stays close on speech but
// leaves the reference decoder's track on the overload sequences.
//
// libg726.so codes 16-bit PCM with it; the conformance test drives it with
// the ITU sequences (companded input and output are the test's).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace g726 {

constexpr uint32_t kMagic = 0x47373236;  // "G726"

struct State {
    uint32_t magic;
    int32_t yl;      // slow quantiser scale factor
    int16_t yu;      // fast quantiser scale factor
    int16_t dms;     // short-term mean of F(I)
    int16_t dml;     // long-term mean of F(I)
    int16_t ap;      // speed control
    int16_t a[2];    // pole predictor coefficients
    int16_t b[6];    // zero predictor coefficients
    int16_t dq[6];   // quantised differences, floating format
    int16_t sr[2];   // reconstructed signal, floating format
    int8_t pk[2];    // signs of dqsez
    int8_t td;       // tone detected
    int8_t bits;     // code word size, 2-5
};

// Per rate: quantiser decision levels (log domain) and, per code word, the
// reconstruction level, the scale-factor multiplier and F(I).
struct Rate {
    int bits;
    int levels;
    const int16_t *qtab;
    const int16_t *dqln;
    const int *wi;
    const int16_t *fi;
};

constexpr int16_t kQ16[1] = {261};
constexpr int16_t kDqln16[4] = {116, 365, 365, 116};
constexpr int kWi16[4] = {-704, 14048, 14048, -704};
constexpr int16_t kFi16[4] = {0, 0xE00, 0xE00, 0};

constexpr int16_t kQ24[3] = {8, 218, 331};
constexpr int16_t kDqln24[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int kWi24[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr int16_t kFi24[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

constexpr int16_t kQ32[7] = {-124, 80, 178, 246, 300, 349, 400};
constexpr int16_t kDqln32[16] = {-2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};
constexpr int kWi32[16] = {-384, 576, 1312, 2048, 3584, 6336, 11360, 35904,
                           35904, 11360, 6336, 3584, 2048, 1312, 576, -384};
constexpr int16_t kFi32[16] = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00, 0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};

constexpr int16_t kQ40[15] = {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553};
constexpr int16_t kDqln40[32] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395, 429, 459, 488, 514, 539, 566,
                                 566,   539, 514, 488, 459, 429, 395, 358, 318, 274, 224, 169, 104, 28,  -66, -2048};
constexpr int kWi40[32] = {448,   448,   768,   1248,  1280,  1312,  1856,  3200,  4512,  5728, 7008,
                           8960,  11456, 14080, 16928, 22272, 22272, 16928, 14080, 11456, 8960, 7008,
                           5728,  4512,  3200,  1856,  1312,  1280,  1248,  768,   448,   448};
constexpr int16_t kFi40[32] = {0,     0,     0,     0,     0,     0x200, 0x200, 0x200, 0x200, 0x200, 0x400,
                               0x600, 0x800, 0xA00, 0xC00, 0xC00, 0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400,
                               0x200, 0x200, 0x200, 0x200, 0x200, 0,     0,     0,     0,     0};

constexpr Rate kRates[4] = {{2, 1, kQ16, kDqln16, kWi16, kFi16},
                            {3, 3, kQ24, kDqln24, kWi24, kFi24},
                            {4, 7, kQ32, kDqln32, kWi32, kFi32},
                            {5, 15, kQ40, kDqln40, kWi40, kFi40}};

inline const Rate *rate_of(const State *s) {
    return s && s->magic == kMagic && s->bits >= 2 && s->bits <= 5 ? &kRates[s->bits - 2] : nullptr;
}

// The value of the low 16 bits as a two's complement number.
inline int wrap16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(v) & 0xFFFFu)); }

// Index of the first power of two above val (0-15).
inline int quan_pow2(int val) {
    int i = 0;
    while (i < 15 && val >= (1 << i)) ++i;
    return i;
}

// Multiplies a predictor coefficient by a signal in floating format.
inline int fmult(int an, int srn) {
    int anmag = an > 0 ? an : ((-an) & 0x1FFF);
    int anexp = quan_pow2(anmag) - 6;
    int anmant = anmag == 0 ? 32 : (anexp >= 0 ? anmag >> anexp : anmag << -anexp);
    int wanexp = anexp + ((srn >> 6) & 0xF) - 13;
    int wanmant = (anmant * (srn & 077) + 0x30) >> 4;
    int retval = wanexp >= 0 ? ((wanmant << wanexp) & 0x7FFF) : (wanmant >> -wanexp);
    return (an ^ srn) < 0 ? -retval : retval;
}

inline int step_size(const State &s) {
    if (s.ap >= 256) return s.yu;
    int y = s.yl >> 6;
    int dif = s.yu - y;
    int al = s.ap >> 2;
    if (dif > 0) y += (dif * al) >> 6;
    else if (dif < 0) y += (dif * al + 0x3F) >> 6;
    return y;
}

// The code word of difference d at scale y.
inline int quantize(int d, int y, const Rate &r) {
    int dqm = std::abs(d);
    int exp = quan_pow2(dqm >> 1);
    int mant = ((dqm << 7) >> exp) & 0x7F;
    int dln = (exp << 7) + mant - (y >> 2);
    int i = 0;
    while (i < r.levels && dln >= r.qtab[i]) ++i;
    int top = (r.levels << 1) + 1;
    if (d < 0) return top - i;
    // At 16 kbit/s the smallest positive magnitude has its own code (0);
    // the other rates keep code 0 unused and send the all-ones word.
    if (i == 0) return r.bits == 2 ? 0 : top;
    return i;
}

// The quantised difference from its log magnitude and sign, in sign and
// magnitude form (bit 15 the sign, as a negative int).
inline int reconstruct(bool sign, int dqln, int y) {
    int dql = dqln + (y >> 2);
    if (dql < 0) return sign ? -0x8000 : 0;
    int dex = (dql >> 7) & 15;
    int dqt = 128 + (dql & 127);
    int dq = (dqt << 7) >> (14 - dex);
    return sign ? dq - 0x8000 : dq;
}

inline int16_t to_float(int mag, bool negative) {
    int exp = quan_pow2(mag);
    int v = (exp << 6) + ((mag << 6) >> exp);
    return static_cast<int16_t>(negative ? v - 0x400 : v);
}

inline void update_predictor(State &s, int dq, int dqsez, int pk0, int *a2p_out) {
    int pks1 = pk0 ^ s.pk[0];
    int a2p = s.a[1] - (s.a[1] >> 7);
    if (dqsez != 0) {
        int fa1 = pks1 ? s.a[0] : -s.a[0];
        if (fa1 < -8191) a2p -= 0x100;
        else if (fa1 > 8191) a2p += 0xFF;
        else a2p += fa1 >> 5;
        if (pk0 ^ s.pk[1]) {
            if (a2p <= -12160) a2p = -12288;
            else if (a2p >= 12416) a2p = 12288;
            else a2p -= 0x80;
        } else {
            if (a2p <= -12416) a2p = -12288;
            else if (a2p >= 12160) a2p = 12288;
            else a2p += 0x80;
        }
    }
    s.a[1] = static_cast<int16_t>(a2p);
    int a1 = s.a[0] - (s.a[0] >> 8);
    if (dqsez != 0) a1 += pks1 == 0 ? 192 : -192;
    int a1ul = 15360 - a2p;
    if (a1 < -a1ul) a1 = -a1ul;
    else if (a1 > a1ul) a1 = a1ul;
    s.a[0] = static_cast<int16_t>(a1);
    // The zero predictor leaks 2^-8 a sample, and 2^-9 at 40 kbit/s.
    const int leak = s.bits == 5 ? 9 : 8;
    for (int i = 0; i < 6; ++i) {
        int b = s.b[i] - (s.b[i] >> leak);
        if (dq & 0x7FFF) b += (dq ^ s.dq[i]) >= 0 ? 128 : -128;
        s.b[i] = static_cast<int16_t>(b);
    }
    *a2p_out = a2p;
}

// The reconstructed signal in floating format; sr is a 16-bit two's
// complement value, so -32768 has the magnitude 0.
inline int16_t sr_to_float(int sr) {
    if (sr == 0) return 0x20;
    if (sr > 0) return to_float(sr, false);
    if (sr > -32768) return to_float(-sr, true);
    return static_cast<int16_t>(0xFC20);
}

inline void update(State &s, int y, int wi, int fi, int dq, int sr, int dqsez) {
    int pk0 = dqsez < 0 ? 1 : 0;
    int mag = dq & 0x7FFF;
    // Transition detector: a large difference after a tone resets the
    // predictor.
    int ylint = s.yl >> 15;
    int ylfrac = (s.yl >> 10) & 0x1F;
    int thr1 = (32 + ylfrac) << ylint;
    int thr2 = ylint > 9 ? 31 << 10 : thr1;
    int dqthr = (thr2 + (thr2 >> 1)) >> 1;
    bool tr = s.td != 0 && mag > dqthr;

    int yu = y + ((wi - y) >> 5);
    if (yu < 544) yu = 544;
    else if (yu > 5120) yu = 5120;
    s.yu = static_cast<int16_t>(yu);
    s.yl += yu + ((-s.yl) >> 6);

    int a2p = s.a[1];
    if (tr) {
        s.a[0] = s.a[1] = 0;
        std::memset(s.b, 0, sizeof s.b);
    } else {
        update_predictor(s, dq, dqsez, pk0, &a2p);
    }
    for (int i = 5; i > 0; --i) s.dq[i] = s.dq[i - 1];
    if (mag == 0) s.dq[0] = static_cast<int16_t>(dq >= 0 ? 0x20 : 0xFC20);
    else s.dq[0] = to_float(mag, dq < 0);
    s.sr[1] = s.sr[0];
    s.sr[0] = sr_to_float(sr);
    s.pk[1] = s.pk[0];
    s.pk[0] = static_cast<int8_t>(pk0);
    s.td = static_cast<int8_t>(!tr && a2p < -11776);

    s.dms = static_cast<int16_t>(s.dms + ((fi - s.dms) >> 5));
    s.dml = static_cast<int16_t>(s.dml + (((fi << 2) - s.dml) >> 7));
    if (tr) s.ap = 256;
    else if (y < 1536 || s.td || std::abs((s.dms << 2) - s.dml) >= (s.dml >> 3))
        s.ap = static_cast<int16_t>(s.ap + ((0x200 - s.ap) >> 4));
    else
        s.ap = static_cast<int16_t>(s.ap + ((-s.ap) >> 4));
}

// The signal estimate, its zero-predictor part and the step size before a
// sample. The partial sums are 16-bit values, as the Recommendation keeps
// them.
struct Estimate {
    int se, sez, y;
};

inline Estimate estimate(const State &s) {
    int sezi = 0;
    for (int i = 0; i < 6; ++i) sezi += fmult(s.b[i] >> 2, s.dq[i]);
    sezi = wrap16(sezi);
    int sei = wrap16(sezi + fmult(s.a[1] >> 2, s.sr[1]) + fmult(s.a[0] >> 2, s.sr[0]));
    return {sei >> 1, sezi >> 1, step_size(s)};
}

// One code word through the decoder half (shared by both directions);
// returns the reconstructed signal, a 16-bit two's complement value.
inline int decode_step(State &s, const Rate &r, int code, const Estimate &e) {
    int sign_bit = 1 << (r.bits - 1);
    int dq = reconstruct((code & sign_bit) != 0, r.dqln[code], e.y);
    int dqi = dq < 0 ? -(dq & 0x7FFF) : dq;
    int sr = wrap16(e.se + dqi);
    int dqsez = wrap16(dqi + e.sez);
    update(s, e.y, r.wi[code], r.fi[code], dq, sr, dqsez);
    return sr;
}

inline void init(State &s, int bits) {
    std::memset(&s, 0, sizeof s);
    s.magic = kMagic;
    s.bits = static_cast<int8_t>(bits);
    s.yl = 34816;
    s.yu = 544;
    for (int16_t &v : s.sr) v = 32;
    for (int16_t &v : s.dq) v = 32;
}

// Codes one 14-bit linear sample.
inline int encode(State &s, const Rate &r, int sl) {
    Estimate e = estimate(s);
    int code = quantize(sl - e.se, e.y, r);
    decode_step(s, r, code, e);
    return code;
}

// Decodes one code word: the reconstructed signal with the estimate it was
// built on (a companded output adjusts its code word by it).
struct Decoded {
    int sr;
    Estimate e;
};

inline Decoded decode(State &s, const Rate &r, int code) {
    Estimate e = estimate(s);
    return {decode_step(s, r, code, e), e};
}

}  // namespace g726
