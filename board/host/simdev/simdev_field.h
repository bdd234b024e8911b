// Host board: the fixed-width fields of the records the simulated device
// nodes exchange with their callers, addressed by record and offset. The
// records are little-endian, as the device's kernel modules read them.
#ifndef SIMDEV_FIELD_H
#define SIMDEV_FIELD_H

#include <kova/byte_order.h>

#include <cstddef>
#include <cstdint>

namespace simdev {

inline uint32_t rd32(const void *rec, size_t off) { return kova::load_le32(static_cast<const uint8_t *>(rec) + off); }
inline uint64_t rd64(const void *rec, size_t off) { return kova::load_le64(static_cast<const uint8_t *>(rec) + off); }
inline void wr32(void *rec, size_t off, uint32_t v) { kova::store_le32(static_cast<uint8_t *>(rec) + off, v); }
inline void wr64(void *rec, size_t off, uint64_t v) { kova::store_le64(static_cast<uint8_t *>(rec) + off, v); }

}  // namespace simdev

#endif
