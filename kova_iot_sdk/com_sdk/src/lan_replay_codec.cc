// The replay guard's record and the place of a command's time: pure.
#include "lan_replay_codec.h"

#include <cstring>
#include <memory>
#include <string>

namespace lan_replay {

namespace {

// Lowest byte first whatever the machine's own order, so 0x01020304 is stored as 04 03 02 01.
void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(uint8_t *p, uint64_t v) {
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Reads from the highest byte down, so that each shift makes room for the next lower one; the
// exact inverse of put_le32.
uint32_t get_le32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// 64-bit FNV-1a: xor first, then multiply. The constants and this order are part of the stored
// format; with either changed, records already stored no longer decode.
uint64_t fnv1a(const uint8_t *p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

uint64_t get_le64(const uint8_t *p) {
    return static_cast<uint64_t>(get_le32(p)) | static_cast<uint64_t>(get_le32(p + 4)) << 32;
}

// True for n = 0, so a table with every slot in use passes the checks on its unused rest.
bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace

// Returns the bytes written, or 0 when a count is out of range or the buffer is too small; the
// checks come first, so a refused call leaves out untouched.
size_t encode(const Record &r, uint8_t *out, size_t cap) {
    if (r.n > kFrames || r.m > kStamps) return 0;
    for (size_t i = 0; i < r.m; ++i)
        if (r.stamps[i].nblocks > kStampBlocks) return 0;
    // A generation number selects the longer layout (version 4); without one the shorter version 3
    // is written.
    const size_t size = r.have_gen ? kRecordMax : kRecordV3Size;
    if (!out || cap < size) return 0;
    // Slots not in use must be zero: the checksum covers them and decode refuses a record where
    // they are not.
    std::memset(out, 0, size);
    out[0] = r.have_gen ? 4 : 3;
    std::memcpy(out + 1, r.tag.data(), kTagLen);
    // One bit per optional time: newest and span without lost give 1 | 4 = 5. An unmarked time is
    // written as 0 below, whatever its field holds, because decode insists on it.
    out[9] = static_cast<uint8_t>((r.have_newest ? 1 : 0) | (r.have_lost ? 2 : 0) | (r.have_span ? 4 : 0));
    put_le32(out + 10, r.have_newest ? r.newest : 0);
    put_le32(out + 14, r.have_lost ? r.lost : 0);
    // Each count has one byte, so kFrames and kStamps must not exceed 255.
    out[18] = static_cast<uint8_t>(r.n);
    out[19] = static_cast<uint8_t>(r.m);
    for (size_t i = 0; i < r.n; ++i) std::memcpy(out + kRecordHead + i * kDigestLen, r.frames[i].data(), kDigestLen);
    // The stamps begin after all kFrames slots, not after the n in use, so every offset is fixed.
    uint8_t *stamps = out + kRecordHead + kFrames * kDigestLen;
    for (size_t i = 0; i < r.m; ++i) {
        const Stamp &s = r.stamps[i];
        uint8_t *p = stamps + i * kStampSize;
        std::memcpy(p, s.text.data(), kDigestLen);
        put_le32(p + kDigestLen, s.time);
        p[kDigestLen + 4] = static_cast<uint8_t>(s.nblocks);
        for (size_t k = 0; k < s.nblocks; ++k) std::memcpy(p + kStampHead + k * 16, s.blocks[k].data(), 16);
    }
    put_le32(out + kRecordSpan, r.have_span ? r.span_lo : 0);
    put_le32(out + kRecordSpan + 4, r.have_span ? r.span_hi : 0);
    // The generation lies where the shorter layout has its checksum; the checksum moves to the new
    // end.
    if (r.have_gen) put_le64(out + kRecordV3Size - kRecordCheck, r.gen);
    // Last, since it covers every byte before it.
    put_le64(out + size - kRecordCheck, fnv1a(out, size - kRecordCheck));
    return size;
}

// Strict inverse of encode. On false, r keeps what it held.
bool decode(const uint8_t *in, size_t len, Record &r) {
    if (!in || (len != kRecordMax && len != kRecordV3Size)) return false;
    // Length and version byte must agree; either one alone does not decide the layout.
    const bool v4 = len == kRecordMax && in[0] == 4;
    const bool v3 = len == kRecordV3Size && in[0] == 3;
    if ((!v4 && !v3) || in[9] > 7) return false;
    const uint64_t h = fnv1a(in, len - kRecordCheck);
    if (get_le32(in + len - 8) != static_cast<uint32_t>(h) || get_le32(in + len - 4) != static_cast<uint32_t>(h >> 32))
        return false;
    // A matching checksum does not bound the counts. They are tested before the subtractions
    // below, which would wrap around for a count above its limit.
    const size_t n = in[18], m = in[19];
    if (n > kFrames || m > kStamps) return false;
    // Unmarked times and slots not in use hold nothing.
    if ((!(in[9] & 1) && !all_zero(in + 10, 4)) || (!(in[9] & 2) && !all_zero(in + 14, 4)) ||
        (!(in[9] & 4) && !all_zero(in + kRecordSpan, 8)))
        return false;
    const uint8_t *frames = in + kRecordHead;
    if (!all_zero(frames + n * kDigestLen, (kFrames - n) * kDigestLen)) return false;
    const uint8_t *stamps = frames + kFrames * kDigestLen;
    if (!all_zero(stamps + m * kStampSize, (kStamps - m) * kStampSize)) return false;
    // Built aside on the heap, which spares the stack a second Record and leaves r alone if a
    // later stamp is refused.
    auto held = std::make_unique<Record>();
    Record &out = *held;
    std::memcpy(out.tag.data(), in + 1, kTagLen);
    out.have_newest = (in[9] & 1) != 0;
    out.newest = get_le32(in + 10);
    out.have_lost = (in[9] & 2) != 0;
    out.lost = get_le32(in + 14);
    out.have_span = (in[9] & 4) != 0;
    out.span_lo = get_le32(in + kRecordSpan);
    out.span_hi = get_le32(in + kRecordSpan + 4);
    out.have_gen = v4;
    out.gen = v4 ? get_le64(in + kRecordV3Size - kRecordCheck) : 0;
    out.n = n;
    for (size_t i = 0; i < n; ++i) std::memcpy(out.frames[i].data(), frames + i * kDigestLen, kDigestLen);
    out.m = m;
    for (size_t i = 0; i < m; ++i) {
        const uint8_t *p = stamps + i * kStampSize;
        Stamp &s = out.stamps[i];
        std::memcpy(s.text.data(), p, kDigestLen);
        s.time = get_le32(p + kDigestLen);
        s.nblocks = p[kDigestLen + 4];
        // Must precede the next line, where kStampBlocks - s.nblocks would wrap.
        if (s.nblocks > kStampBlocks) return false;
        if (!all_zero(p + kStampHead + s.nblocks * 16, (kStampBlocks - s.nblocks) * 16)) return false;
        for (size_t k = 0; k < s.nblocks; ++k) std::memcpy(s.blocks[k].data(), p + kStampHead + k * 16, 16);
    }
    r = out;
    return true;
}

// Two forms: tag and generation alone when frames is null (n is then ignored), or followed by a
// count byte and n digests. A non-null frames with n = 0 still writes the count byte.
size_t encode_mark(const std::array<uint8_t, kTagLen> &tag, uint64_t gen, uint8_t *out, size_t cap,
                   const Digest *frames, size_t n) {
    if (frames && n > kFrames) return 0;
    const size_t size = frames ? kMarkLen + 1 + n * kDigestLen : kMarkLen;
    if (!out || cap < size) return 0;
    std::memcpy(out, tag.data(), kTagLen);
    put_le64(out + kTagLen, gen);
    if (!frames) return size;
    out[kMarkLen] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) std::memcpy(out + kMarkLen + 1 + i * kDigestLen, frames[i].data(), kDigestLen);
    return size;
}

// The length tells the form: a tag alone (no generation, gen becomes 0), tag and generation, or
// these with digests. n and frames may be null, the other outputs not; frames needs room for
// kFrames digests, as the count is known only afterwards.
bool decode_mark(const uint8_t *in, size_t len, std::array<uint8_t, kTagLen> &tag, bool *have_gen, uint64_t *gen,
                 Digest *frames, size_t *n) {
    if (!in || len < kTagLen) return false;
    size_t count = 0;
    if (len > kMarkLen) {
        count = in[kMarkLen];
        if (count > kFrames || len != kMarkLen + 1 + count * kDigestLen) return false;
    } else if (len != kTagLen && len != kMarkLen) {
        return false;
    }
    std::memcpy(tag.data(), in, kTagLen);
    *have_gen = len >= kMarkLen;
    *gen = *have_gen ? get_le64(in + kTagLen) : 0;
    if (n) *n = count;
    if (frames)
        for (size_t i = 0; i < count; ++i) std::memcpy(frames[i].data(), in + kMarkLen + 1 + i * kDigestLen, kDigestLen);
    return true;
}

// Puts the checksum of all earlier bytes into the last eight; len must be at least that.
void seal(uint8_t *out, size_t len) {
    const uint64_t h = fnv1a(out, len - kRecordCheck);
    put_le32(out + len - 8, static_cast<uint32_t>(h));
    put_le32(out + len - 4, static_cast<uint32_t>(h >> 32));
}

// Reads the end of the buffer unchecked, so the caller tests len first, as decode_trial does.
bool sealed(const uint8_t *in, size_t len) {
    const uint64_t h = fnv1a(in, len - kRecordCheck);
    return get_le32(in + len - 8) == static_cast<uint32_t>(h) && get_le32(in + len - 4) == static_cast<uint32_t>(h >> 32);
}

// A failed entry with a count of 0 is refused here because decode_trial would reject the whole
// record for it.
size_t encode_trial(const Trial &t, uint8_t *out, size_t cap) {
    if (t.f > kFailed || !out || cap < kTrialMax) return 0;
    for (size_t i = 0; i < t.f; ++i)
        if (t.failures[i] == 0) return 0;
    std::memset(out, 0, kTrialMax);
    out[0] = 1;
    std::memcpy(out + 1, t.tag.data(), kTagLen);
    out[9] = t.pending ? 1 : 0;
    if (t.pending) std::memcpy(out + 10, t.digest.data(), kDigestLen);
    out[26] = static_cast<uint8_t>(t.f);
    for (size_t i = 0; i < t.f; ++i) {
        uint8_t *p = out + kTrialHead + i * (kDigestLen + 1);
        std::memcpy(p, t.failed[i].data(), kDigestLen);
        p[kDigestLen] = t.failures[i];
    }
    seal(out, kTrialMax);
    return kTrialMax;
}

bool decode_trial(const uint8_t *in, size_t len, Trial &t) {
    // The order matters: pointer and length are tested before any byte is read or summed.
    if (!in || len != kTrialMax || in[0] != 1 || in[9] > 1 || !sealed(in, len)) return false;
    const size_t f = in[26];
    if (f > kFailed) return false;
    if (!(in[9] & 1) && !all_zero(in + 10, kDigestLen)) return false;
    const uint8_t *slots = in + kTrialHead;
    if (!all_zero(slots + f * (kDigestLen + 1), (kFailed - f) * (kDigestLen + 1))) return false;
    Trial out;
    std::memcpy(out.tag.data(), in + 1, kTagLen);
    out.pending = (in[9] & 1) != 0;
    std::memcpy(out.digest.data(), in + 10, kDigestLen);
    out.f = f;
    for (size_t i = 0; i < f; ++i) {
        const uint8_t *p = slots + i * (kDigestLen + 1);
        if (p[kDigestLen] == 0) return false;
        std::memcpy(out.failed[i].data(), p, kDigestLen);
        out.failures[i] = p[kDigestLen];
    }
    t = out;
    return true;
}

// Finds each "t" key whose number is written exactly as t, and gives the digits' range, end
// exclusive. In {"t":1700000000} with that t, begin is 5 and end 15. This is a scan, not a parse:
// nested objects match too, and it stops at max, so with max 1 a second match goes unseen.
size_t time_spans(const char *text, size_t len, long long t, size_t *begin, size_t *end, size_t max) {
    if (!text || !begin || !end) return 0;
    const std::string want = std::to_string(t);
    size_t found = 0;
    for (size_t p = 0; p + 3 <= len && found < max; ++p) {
        if (text[p] != '"' || text[p + 1] != 't' || text[p + 2] != '"') continue;
        // A quote after a backslash belongs to a string's content and opens no key.
        if (p > 0 && text[p - 1] == '\\') continue;
        size_t q = p + 3;
        while (q < len && is_space(text[q])) ++q;
        // Without a colon "t" is a value, as in {"k":"t"}.
        if (q >= len || text[q] != ':') continue;
        ++q;
        while (q < len && is_space(text[q])) ++q;
        const size_t b = q;
        if (q < len && text[q] == '-') ++q;
        while (q < len && text[q] >= '0' && text[q] <= '9') ++q;
        // Compared as text: for t = 17, neither 170 nor 017 matches. The equal length also keeps
        // memcmp inside the text.
        if (q - b != want.size() || std::memcmp(text + b, want.data(), want.size()) != 0) continue;
        begin[found] = b;
        end[found] = q;
        ++found;
    }
    return found;
}

}  // namespace lan_replay
