// Building driver payloads inside the media-interface modules (C++ only):
// a zeroed byte buffer written at fixed offsets, and the port a null
// pointer stands for.
#ifndef MI_PAYLOAD_H
#define MI_PAYLOAD_H

#include "mi_common.h"

#include <kova/byte_order.h>

#include <cstddef>
#include <cstring>

namespace mi_payload {

// A payload of at most N bytes, zeroed; fields are written at their
// offsets, so the layout does not depend on the compiler's padding; the
// driver reads them little-endian.
template <size_t N>
struct Buf {
    MI_U8 b[N] = {};
    void u32(size_t off, MI_U32 v) { kova::store_le32(b + off, v); }
    void u64(size_t off, MI_U64 v) { kova::store_le64(b + off, v); }
    // A null source leaves the bytes zero.
    void put(size_t off, const void *src, size_t n) {
        if (src) std::memcpy(b + off, src, n);
    }
};

inline MI_ChnPort port_or_zero(const MI_ChnPort *p) { return p ? *p : MI_ChnPort{}; }

}  // namespace mi_payload

#endif
