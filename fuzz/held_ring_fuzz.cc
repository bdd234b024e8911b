// The record of a ring kept through a restart, on arbitrary bytes: a
// record that decodes encodes back to the same bytes; one that does not
// leaves the output untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "held_ring_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace kova_notify;
    HeldRingRecord r;
    r.time = 7;
    const HeldRingError e = decode_held_ring(data, size, &r);
    if (e != HeldRingError::kNone) {
        if (r.time != 7 || !r.picture.empty() || held_ring_error_text(e)[0] == '?') abort();
        return 0;
    }
    if (r.kind > 1 || r.picture_type > 2 || r.picture.size() > kHeldRingPictureMax) abort();
    if (encode_held_ring(r) != std::vector<uint8_t>(data, data + size)) abort();
    return 0;
}
