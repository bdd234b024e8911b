/*
 * Turns recording names into times and back, and reads H.264 data at byte level. The name parsers
 * share one clock parser that accepts only in-range digits, and EndClock writes the same six-digit
 * form, so a name built from its text parses again. The picture-size reader walks a sequence
 * parameter set field by field through a bit reader whose failure flag sticks, and the sample
 * converter swaps length prefixes for start codes. The parsers and converters return false on bad
 * input and fill their main result only once it has been checked in full.
 */
#include "record_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <kova/byte_order.h>

namespace record {

namespace {

constexpr uint32_t kDaySeconds = 24 * 3600;

bool digits(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Does no checking of its own: callers run digits() over the same characters first.
int number(const char *p, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

// The part of name before ext, when name ends with ext; its length in *n.
const char *stem(const char *name, const char *ext, size_t *n) {
    if (!name || !ext) return nullptr;
    const size_t len = std::strlen(name), elen = std::strlen(ext);
    // The length test comes first so that name + len - elen can't point before the name. The stem
    // isn't terminated on its own, so callers must go by *n.
    if (len < elen || std::strcmp(name + len - elen, ext) != 0) return nullptr;
    *n = len - elen;
    return name;
}

}  // namespace

bool ParseDayName(const char *name, DayName *out) {
    if (!name || std::strlen(name) != 8 || !digits(name, 8)) return false;
    DayName d;
    d.year = number(name, 4);
    d.month = number(name + 4, 2);
    d.day = number(name + 6, 2);
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) return false;
    *out = d;
    return true;
}

// Needs a non-null p but no terminator after the clock: digits() stops at the first other
// character, so a shorter string ends the scan at its NUL.
bool ParseClock(const char *p, uint32_t *seconds) {
    if (!digits(p, 6)) return false;
    const int h = number(p, 2), m = number(p + 2, 2), s = number(p + 4, 2);
    if (h > 23 || m > 59 || s > 59) return false;
    *seconds = static_cast<uint32_t>(h * 3600 + m * 60 + s);
    return true;
}

std::string EndClock(uint32_t start, double seconds) {
    // at most a day: a longer span names the same clock as its remainder
    const double capped = seconds > 0 ? std::min(seconds, double(kDaySeconds)) : 0.0;
    // A started second counts as whole: 23:59:50 (86390) plus 12.3 s gives 86390 + 13 = 86403,
    // which wraps to 3 and is written "000003".
    const uint32_t end = (start + static_cast<uint32_t>(std::ceil(capped))) % kDaySeconds;
    char text[16];
    std::snprintf(text, sizeof text, "%02u%02u%02u", end / 3600, end / 60 % 60, end % 60);
    return text;
}

bool ParseRecordingName(const char *name, const char *ext, RecordingTimes *out) {
    size_t n = 0;
    const char *p = stem(name, ext, &n);
    // exactly "HHMMSS_HHMMSS" before the extension
    if (!p || n != 13 || p[6] != '_') return false;
    RecordingTimes t;
    if (!ParseClock(p, &t.start) || !ParseClock(p + 7, &t.end)) return false;
    // An end clock below the start means the recording ran past midnight, so 235950_000010 gives
    // 86390 and 86410. Equal clocks stay a span of zero.
    if (t.end < t.start) t.end += kDaySeconds;
    *out = t;
    return true;
}

// With recording set, a two-clock name is finished and a lone clock is unfinished; without it,
// only a lone clock is accepted and counts as finished. *finished is written only when the result
// is true.
bool ParseFileStart(const char *name, const char *ext, bool recording, uint32_t *start, bool *finished) {
    size_t n = 0;
    const char *p = stem(name, ext, &n);
    if (!p) return false;
    if (recording) {
        RecordingTimes t;
        if (ParseRecordingName(name, ext, &t)) {
            *start = t.start;
            *finished = true;
            return true;
        }
    }
    if (n != 6 || !ParseClock(p, start)) return false;
    *finished = !recording;
    return true;
}

namespace {

// Exp-Golomb reader over an RBSP (emulation-prevention bytes skipped).
class BitReader {
public:
    BitReader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    // Once a read runs past the end this stays false and later bits read as 0, so a caller may
    // read several fields and check once.
    bool ok() const { return ok_; }
    uint32_t bit() {
        if (byte_ >= n_) {
            ok_ = false;
            return 0;
        }
        // 00 00 03: the 03 is not part of the payload
        if (bit_ == 0 && byte_ >= 2 && p_[byte_] == 3 && p_[byte_ - 1] == 0 && p_[byte_ - 2] == 0 && !skipped_) {
            skipped_ = true;
            ++byte_;
            return bit();
        }
        const uint32_t b = (p_[byte_] >> (7 - bit_)) & 1u;
        if (++bit_ == 8) {
            bit_ = 0;
            ++byte_;
            skipped_ = false;
        }
        return b;
    }
    uint32_t bits(int count) {
        uint32_t v = 0;
        while (count-- > 0) v = (v << 1) | bit();
        return v;
    }
    // Counts zeros up to the first 1, then reads that many bits: 00101 has two zeros and the
    // suffix 01, giving 3 + 1 = 4. The limit of 31 zeros keeps the result within 32 bits.
    uint32_t ue() {
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        return static_cast<uint32_t>(((uint64_t{1} << zeros) - 1) + bits(zeros));
    }
    int32_t se() {
        const uint32_t k = ue();
        // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
        return (k & 1u) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    const uint8_t *p_;
    size_t n_, byte_ = 0;
    int bit_ = 0;
    bool ok_ = true, skipped_ = false;
};

// Reads past one scaling list; false when a delta lies outside -128..127.
bool skip_scaling_list(BitReader *r, int size) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < size && r->ok(); ++j) {
        if (next != 0) {
            const int32_t delta = r->se();
            if (delta < -128 || delta > 127) return false;
            // Adding 256 keeps the remainder non-negative. A result of 0 ends the deltas: a first
            // delta of -8 gives (8 - 8 + 256) % 256 = 0, and the remaining entries read no bits.
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

bool has_chroma_fields(uint32_t profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Expects the NAL header byte first, with no start code or length before it. The fields have
// variable lengths, so even unused ones must be read in order, or every later field would be
// misplaced.
bool SpsPictureSize(const uint8_t *sps, size_t n, PictureSize *out) {
    if (!sps || n < 4 || (sps[0] & 0x1F) != 7) return false;
    BitReader r(sps + 1, n - 1);
    const uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    uint32_t chroma_format = 1;
    if (has_chroma_fields(profile)) {
        chroma_format = r.ue();
        if (chroma_format > 3) return false;
        if (chroma_format == 3) r.bit();  // separate colour planes
        r.ue();
        r.ue();   // bit depths
        r.bit();  // qpprime_y_zero_transform_bypass
        if (r.bit()) {
            const int lists = chroma_format == 3 ? 12 : 8;
            // The first six lists have 16 entries and the rest 64; a list whose flag is 0 has no
            // data to skip.
            for (int i = 0; i < lists && r.ok(); ++i)
                if (r.bit() && !skip_scaling_list(&r, i < 6 ? 16 : 64)) return false;
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();
    } else if (poc_type == 1) {
        r.bit();
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        // Bounds the loop below, whose count comes from the stream.
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
    } else if (poc_type != 2) {
        return false;
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_allowed
    const uint32_t mbs_w = r.ue() + 1;
    const uint32_t map_units_h = r.ue() + 1;
    const uint32_t frame_mbs_only = r.bit();
    if (!frame_mbs_only) r.bit();  // mb_adaptive_frame_field
    r.bit();                       // direct_8x8_inference
    uint32_t crop[4] = {0, 0, 0, 0};
    if (r.bit())
        for (uint32_t &c : crop) c = r.ue();
    // The size limits keep the 32-bit products below from overflowing.
    if (!r.ok() || mbs_w > 1024 || map_units_h > 1024) return false;
    // Without frame_mbs_only a map unit covers two macroblock rows, hence the factor of 2.
    const uint32_t w = mbs_w * 16, h = map_units_h * 16 * (2 - frame_mbs_only);
    // crop units: chroma sample steps (4:2:0 halves both ways)
    const uint32_t cx = chroma_format == 0 || chroma_format == 3 ? 1 : 2;
    const uint32_t cy = (chroma_format == 1 ? 2 : 1) * (2 - frame_mbs_only);
    const uint64_t crop_w = uint64_t{cx} * (uint64_t{crop[0]} + crop[1]);
    // Summed in 64 bits because each offset can nearly fill 32. For 1920x1080 in 4:2:0 frames, 68
    // units give 1088 rows, and a bottom crop of 4 takes off 2 * 4 = 8.
    const uint64_t crop_h = uint64_t{cy} * (uint64_t{crop[2]} + crop[3]);
    if (crop_w >= w || crop_h >= h) return false;
    out->width = w - static_cast<uint32_t>(crop_w);
    out->height = h - static_cast<uint32_t>(crop_h);
    return true;
}

bool SampleToAnnexB(const uint8_t *in, size_t n, std::vector<uint8_t> *out) {
    std::vector<uint8_t> o;
    // Prefix and start code are both four bytes, so the output is exactly as long as the input.
    o.reserve(n);
    size_t at = 0;
    while (at < n) {
        if (n - at < 4) return false;
        const uint32_t len = kova::load_be32(in + at);
        at += 4;
        // Compared with what is left rather than by adding to at, so a huge length can't wrap
        // round.
        if (len == 0 || len > n - at) return false;
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        o.insert(o.end(), kStart, kStart + 4);
        o.insert(o.end(), in + at, in + at + len);
        at += len;
    }
    if (o.empty()) return false;
    // Swapped in only at the end, so *out keeps its old content when a sample is empty or
    // malformed.
    out->swap(o);
    return true;
}

}  // namespace record
