// The record of a doorbell press kept on storage until it rang, apart from
// I/O. Little-endian:
//   "KHRG" | version 1 | kind (0 doorbell, 1 ac_doorbell) |
//   picture type (0 none, 1 jpeg, 2 png: the announced one) |
//   press time u32 (UTC) | picture length u32 (0: none) | picture |
//   CRC-32 of all bytes before it, u32
// A picture needs its type.
#ifndef KOVA_HELD_RING_CODEC_H
#define KOVA_HELD_RING_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace kova_notify {

struct HeldRingRecord {
    uint32_t time = 0;          // the press (UTC)
    uint8_t kind = 0;           // 0 doorbell, 1 ac_doorbell
    uint8_t picture_type = 0;   // 0 none, 1 jpeg, 2 png
    std::vector<uint8_t> picture;
};

// Largest picture a record keeps.
constexpr uint32_t kHeldRingPictureMax = 1024u * 1024u;
constexpr size_t kHeldRingOverhead = 4 + 1 + 1 + 1 + 4 + 4 + 4;

enum class HeldRingError { kNone, kTruncated, kMagic, kVersion, kLength, kChecksum, kField };
const char *held_ring_error_text(HeldRingError e);

// The record's bytes; empty when a field is out of range (kind above 1,
// picture type above 2, a picture without its type, a picture above the
// largest).
std::vector<uint8_t> encode_held_ring(const HeldRingRecord &r);
// The record the bytes hold, the whole of them; out is written only when
// they are sound.
HeldRingError decode_held_ring(const uint8_t *data, size_t size, HeldRingRecord *out);

}  // namespace kova_notify

#endif
