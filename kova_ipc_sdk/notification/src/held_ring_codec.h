// The record of a doorbell press kept on storage until it rang, apart from
// I/O. Little-endian:
//   "KHRG" | version 1 | kind (0 doorbell, 1 ac_doorbell) |
//   picture type (0 none, 1 jpeg, 2 png: the announced one) |
//   press time u32 (UTC; 0: taken while the clock was not known) |
//   picture length u32 (0: none) | picture |
//   CRC-32 of all bytes before it, u32
// A picture needs its type. A press on a clock not known yet (counting from
// 1970 since its start) has no time worth keeping: its time is written as 0,
// which no known clock reads. Records of known times are as they always
// were, and a reader that knows nothing of the 0 still reads such a record
// (and rings it with a 1970 time, as it would have rung the uptime one).
#ifndef KOVA_HELD_RING_CODEC_H
#define KOVA_HELD_RING_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace kova_notify {

struct HeldRingRecord {
    uint32_t time = 0;          // the press (UTC); 0 when time_unknown
    bool time_unknown = false;  // pressed while the clock was not known: no time kept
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
