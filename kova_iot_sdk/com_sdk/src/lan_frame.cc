// The LAN frame: bytes <-> records, nothing else.
#include <cstring>

#include "crc_calc.h"
#include "lan_protocol.h"
#include <kova/byte_order.h>

using kova::load_be32;
using kova::store_be32;

namespace {

// Builds big-endian frames and finds them again in a byte stream. The scanner hands back one frame
// per call and reports in `used` how many leading bytes the caller can drop before scanning again.
// No state is kept between calls, so unfinished bytes must stay in the caller's buffer. Nothing in
// a frame tells whether it carries a return code: both ends must agree on `with_rc`.
constexpr uint32_t kPrefix = 0x000055AAu;
constexpr uint32_t kSuffix = 0x0000AA55u;

const uint8_t kPrefixBytes[4] = {0x00, 0x00, 0x55, 0xAA};

}  // namespace

extern "C" size_t lan_frame_size(uint32_t len, int with_rc) {
    return LAN_FRAME_HEAD + (with_rc ? 4u : 0u) + static_cast<size_t>(len) + LAN_FRAME_TAIL;
}

extern "C" int lan_frame_encode(uint32_t seq, uint32_t type, int with_rc, uint32_t rc, const uint8_t *payload,
                                uint32_t len, uint8_t *out, size_t out_size) {
    if (!out || (len && !payload)) return -1;
    const size_t total = lan_frame_size(len, with_rc);
    if (total >= LAN_FRAME_LIMIT || total > out_size) return -1;
    store_be32(out, kPrefix);
    store_be32(out + 4, seq);
    store_be32(out + 8, type);
    // Counts what follows the header: a 5-byte payload with a return code gives 4 + 5 + 8 = 17.
    store_be32(out + 12, static_cast<uint32_t>(total - LAN_FRAME_HEAD));
    size_t off = LAN_FRAME_HEAD;
    if (with_rc) {
        store_be32(out + off, rc);
        off += 4;
    }
    if (len) std::memcpy(out + off, payload, len);
    off += len;
    // Computed last, as it covers the header, return code and payload already written.
    store_be32(out + off, crc32_calc(out, static_cast<uint16_t>(off)));
    store_be32(out + off + 4, kSuffix);
    return static_cast<int>(total);
}

extern "C" int lan_frame_scan(const uint8_t *buf, size_t len, int with_rc, lan_frame *f, size_t *used) {
    if (!buf || !f || !used) return LAN_SCAN_BAD;
    *used = 0;
    size_t p = 0;
    for (; p + 4 <= len; ++p)
        if (std::memcmp(buf + p, kPrefixBytes, 4) == 0) break;
    // With 10 bytes and no prefix, 7 are dropped and 3 kept.
    if (p + 4 > len) {
        // Keep a tail that may be the start of a prefix.
        *used = len > 3 ? len - 3 : 0;
        return LAN_SCAN_MORE;
    }
    if (len - p < LAN_FRAME_HEAD) {
        *used = p;
        return LAN_SCAN_MORE;
    }
    // The length is checked before any arithmetic on it: a small one would
    // underflow the payload length, a huge one wrap the frame size.
    const uint32_t flen = load_be32(buf + p + 12);
    // CRC and suffix take 8 bytes, a return code 4 more; an empty payload is valid.
    const uint32_t min = with_rc ? 12u : 8u;
    if (flen < min || flen >= LAN_FRAME_LIMIT - LAN_FRAME_HEAD) {
        *used = p + 1;
        return LAN_SCAN_BAD;
    }
    const size_t total = LAN_FRAME_HEAD + static_cast<size_t>(flen);
    if (len - p < total) {
        *used = p;
        return LAN_SCAN_MORE;
    }
    const uint8_t *fr = buf + p;
    // On a mismatch only one byte is skipped, so a real prefix inside the supposed frame is still
    // found.
    if (load_be32(fr + total - 4) != kSuffix) {
        *used = p + 1;
        return LAN_SCAN_BAD;
    }
    f->seq = load_be32(fr + 4);
    f->type = load_be32(fr + 8);
    size_t off = LAN_FRAME_HEAD;
    f->rc = 0;
    if (with_rc) {
        f->rc = load_be32(fr + off);
        off += 4;
    }
    // Points into `buf`, not a copy: use it before the buffer is moved or refilled.
    f->payload = fr + off;
    f->len = static_cast<uint32_t>(total - off - LAN_FRAME_TAIL);
    *used = p + total;
    return LAN_SCAN_FRAME;
}
