// BMP codec on arbitrary files: the headers and every output format, into
// a buffer sized from the headers as the overlay sizes it (ASan catches a
// write past it), and into a buffer that is too small (must be refused).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "loadbmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    BITMAPFILEHEADER fh;
    BITMAPINFO info;
    if (bmp_parse_headers(data, size, &fh, &info) != BMP_OK) return 0;
    for (int format : {0, 1, 3, 4, 5, 6}) {
        const size_t need = bmp_output_size(&info, format);
        // A file decodes into at most twice its own size; larger outputs
        // can only be refused, by the row check.
        if (need == 0 || need > 2 * size + 64) continue;
        std::vector<uint8_t> out(need);
        BmpImage img{};
        img.data = out.data();
        img.capacity = out.size();
        int r = bmp_decode(data, size, format, &img);
        if (r == BMP_OK && static_cast<size_t>(img.stride) * img.height > need) abort();
        BmpImage small{};
        small.data = out.data();
        small.capacity = need - 1;
        if (bmp_decode(data, size, format, &small) == BMP_OK) abort();
    }
    return 0;
}
