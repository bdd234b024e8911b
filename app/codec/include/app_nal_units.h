// Splitting an H.264 Annex-B frame into its NAL units. Pure: bytes in,
// records out.
#ifndef APP_NAL_UNITS_H
#define APP_NAL_UNITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace video {

// One NAL unit of an Annex-B frame: from its start code (3 or 4 bytes) to
// the next start code or the end, and its H.264 NAL type.
struct NalUnit {
    size_t offset, length;
    uint32_t type;
};
std::vector<NalUnit> SplitNalUnits(const uint8_t *data, size_t size);

}  // namespace video

#endif
