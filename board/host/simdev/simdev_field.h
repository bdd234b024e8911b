// Host board: unaligned reads and writes of the fixed-width fields in the
// records the simulated device nodes exchange with their callers.
#ifndef SIMDEV_FIELD_H
#define SIMDEV_FIELD_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace simdev {

inline uint32_t rd32(const void *p, size_t off) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(p) + off, 4);
    return v;
}
inline uint64_t rd64(const void *p, size_t off) {
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(p) + off, 8);
    return v;
}
inline void wr32(void *p, size_t off, uint32_t v) { std::memcpy(static_cast<uint8_t *>(p) + off, &v, 4); }
inline void wr64(void *p, size_t off, uint64_t v) { std::memcpy(static_cast<uint8_t *>(p) + off, &v, 8); }

}  // namespace simdev

#endif
