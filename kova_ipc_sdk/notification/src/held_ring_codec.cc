/*
 * Turns a held doorbell press into one self-checking byte string and back. Both directions apply
 * the same field limits, so the encoder returns nothing for a record the decoder would refuse. The
 * encoder appends the fields in order and closes with a checksum over them. The decoder reads them
 * at fixed offsets and touches the caller's record only after the last check has passed.
 */
#include "held_ring_codec.h"

#include <cstring>

#include "crc_calc.h"

namespace kova_notify {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'H', 'R', 'G'};
constexpr uint8_t kVersion = 1;

void put_u32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The casts come before the shifts: a byte of 0x80 or more, promoted to int, would overflow when
// shifted by 24.
uint32_t get_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t crc_of(const uint8_t *data, size_t size) { return crc32_final(crc32_update(crc32_init(), data, size)); }

// A type without a picture passes, since a ring can announce a picture that is not there yet.
bool fields_sound(uint8_t kind, uint8_t type, size_t picture) {
    return kind <= 1 && type <= 2 && (type != 0 || picture == 0) && picture <= kHeldRingPictureMax;
}

}  // namespace

const char *held_ring_error_text(HeldRingError e) {
    switch (e) {
    case HeldRingError::kNone: return "sound";
    case HeldRingError::kTruncated: return "truncated";
    case HeldRingError::kMagic: return "not a ring record";
    case HeldRingError::kVersion: return "unknown version";
    case HeldRingError::kLength: return "picture length does not match";
    case HeldRingError::kChecksum: return "checksum mismatch";
    case HeldRingError::kField: return "field out of range";
    }
    return "?";
}

std::vector<uint8_t> encode_held_ring(const HeldRingRecord &r) {
    std::vector<uint8_t> out;
    if (!fields_sound(r.kind, r.picture_type, r.picture.size())) return out;
    out.reserve(kHeldRingOverhead + r.picture.size());
    out.insert(out.end(), kMagic, kMagic + 4);
    out.push_back(kVersion);
    out.push_back(r.kind);
    out.push_back(r.picture_type);
    put_u32(out, r.time_unknown ? 0 : r.time);
    put_u32(out, static_cast<uint32_t>(r.picture.size()));
    out.insert(out.end(), r.picture.begin(), r.picture.end());
    // The sum is taken before its own four bytes are appended: a 3-byte picture gives 22 bytes,
    // the first 18 covered.
    put_u32(out, crc_of(out.data(), out.size()));
    return out;
}

HeldRingError decode_held_ring(const uint8_t *data, size_t size, HeldRingRecord *out) {
    if (data == nullptr || size < kHeldRingOverhead) {
        // The magic is checked first where there is enough of it: a stray
        // short file is "not a record", a cut record "truncated".
        if (data != nullptr && size >= 4 && std::memcmp(data, kMagic, 4) != 0) return HeldRingError::kMagic;
        return HeldRingError::kTruncated;
    }
    if (std::memcmp(data, kMagic, 4) != 0) return HeldRingError::kMagic;
    if (data[4] != kVersion) return HeldRingError::kVersion;
    const uint32_t length = get_u32(data + 11);
    // The size check above keeps this subtraction from wrapping. Of 30 bytes, 11 are left for the
    // picture: a length of 20 reads as truncated, one of 5 as a mismatch.
    if (length > kHeldRingPictureMax || length != size - kHeldRingOverhead)
        return length > size - kHeldRingOverhead ? HeldRingError::kTruncated : HeldRingError::kLength;
    if (crc_of(data, size - 4) != get_u32(data + size - 4)) return HeldRingError::kChecksum;
    // kova_ipc_notify_keep_rings indexes a three-entry table with the type, so this bound must
    // hold.
    if (!fields_sound(data[5], data[6], length)) return HeldRingError::kField;
    out->kind = data[5];
    out->picture_type = data[6];
    out->time = get_u32(data + 7);
    out->time_unknown = out->time == 0;
    out->picture.assign(data + 15, data + 15 + length);
    return HeldRingError::kNone;
}

}  // namespace kova_notify
