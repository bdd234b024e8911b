// Splitting an H.264 Annex-B frame into its NAL units.
#include "app_nal_units.h"

namespace video {

std::vector<NalUnit> SplitNalUnits(const uint8_t *d, size_t n) {
    std::vector<NalUnit> out;
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0) continue;
        size_t code = 0;
        if (d[i + 2] == 1)
            code = 3;
        else if (i + 4 <= n && d[i + 2] == 0 && d[i + 3] == 1)
            code = 4;
        if (code == 0) continue;
        if (!out.empty()) out.back().length = i - out.back().offset;
        if (i + code >= n) break;  // a start code with nothing behind it
        out.push_back({i, n - i, d[i + code] & 0x1Fu});
        i += code - 1;
    }
    return out;
}

}  // namespace video
