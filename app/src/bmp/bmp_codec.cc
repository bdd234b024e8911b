// The BMP codec: headers and pixel conversion on bytes, nothing else.
#include "loadbmp.h"

#include <cstring>
#include <kova/byte_order.h>

using kova::load_le16;
using kova::load_le32;

namespace {

// Bit widths {alpha, blue, green, red} of the 16-bit formats 0..4.
struct Widths {
    // Each width is how many top bits of an 8-bit channel survive. pack16 shifts by 8 minus the
    // width, so the three colour widths must stay within 0 to 8.
    int a, b, g, r;
};
// Indexed by the format number, so the row order must follow BmpPixelFormat. No row adds up to
// more than 16 bits. Format 0 uses 12 and format 2 uses 15, which leaves their top bits zero.
constexpr Widths kWidths[5] = {{0, 4, 4, 4}, {4, 4, 4, 4}, {0, 5, 5, 5}, {0, 5, 6, 5}, {1, 5, 5, 5}};

// Also the bounds check for kWidths: pack16 indexes the table unchecked and relies on the format
// having passed here.
bool is16(int format) { return format >= 0 && format <= 4; }
// Number 5 belongs to neither group, so check and bmp_output_size refuse it like a number out of
// range.
bool is32(int format) { return format == 6 || format == 7; }

// Alpha bits all set at the top, then red, green and blue, each keeping
// its most significant bits.
uint16_t pack16(int format, uint8_t b, uint8_t g, uint8_t r) {
    // Worked example for format 3 (widths 0, 5, 6, 5) with b=0x10, g=0x20, r=0xFF: red gives 31,
    // then 31<<6 | 8 = 1992, then 1992<<5 | 2 = 0xF902.
    const Widths &w = kWidths[format];
    // A width of 0 gives 0 here and a width of 4 gives 15. The three shifts below then carry these
    // ones above the colour bits.
    uint32_t v = ((1u << w.a) - 1u);
    v = (v << w.r) | (static_cast<uint32_t>(r) >> (8 - w.r));
    v = (v << w.g) | (static_cast<uint32_t>(g) >> (8 - w.g));
    v = (v << w.b) | (static_cast<uint32_t>(b) >> (8 - w.b));
    return static_cast<uint16_t>(v);
}

// The geometry check works out for bmp_decode and convert_row. row_bytes is the padded row length
// in the file, stride the unpadded row length of the output. The values may be used only after
// check has returned BMP_OK.
struct Layout {
    uint32_t width, height, in_bpp, row_bytes, out_bpp, stride;
    uint64_t offset;
};

// Tests run from the headers to the pixel data and the first failure decides the result, so a
// compressed file with a negative height reports BMP_ERR_COMPRESSED. A null file pointer is caught
// by bmp_parse_headers.
int check(const uint8_t *file, size_t len, int format, Layout *lay) {
    BITMAPFILEHEADER fh;
    BITMAPINFO info;
    int r = bmp_parse_headers(file, len, &fh, &info);
    if (r != BMP_OK) return r;
    const BITMAPINFOHEADER &h = info.bmiHeader;
    const uint32_t bpp = h.biBitCount / 8u;
    // The remainder test is needed because the division rounds down: a depth of 20 would otherwise
    // pass as 2 bytes per pixel.
    if (h.biBitCount % 8 != 0 || bpp < 2 || bpp > 4) return BMP_ERR_DEPTH;
    if (h.biCompression != 0) return BMP_ERR_COMPRESSED;
    if (h.biHeight < 0) return BMP_ERR_TOP_DOWN;
    // These limits come before the size arithmetic below: with sides of at most 4096 and 4 bytes
    // per pixel, row_bytes and stride stay at or below 16384.
    if (h.biWidth < 1 || h.biWidth > BMP_MAX_SIDE || h.biHeight < 1 || h.biHeight > BMP_MAX_SIDE) return BMP_ERR_SIZE;
    if (!is16(format) && !is32(format)) return BMP_ERR_FORMAT;
    // A 16-bit file is copied as it is: only into 16-bit pixels.
    if (bpp == 2 && !is16(format)) return BMP_ERR_FORMAT;
    lay->width = static_cast<uint32_t>(h.biWidth);
    lay->height = static_cast<uint32_t>(h.biHeight);
    lay->in_bpp = bpp;
    // Stored rows are padded to a multiple of 4 bytes. A 24-bit row of 5 pixels has 15 bytes: 15 +
    // 3 = 18, and clearing the low two bits gives 16.
    lay->row_bytes = (lay->width * bpp + 3u) & ~3u;
    lay->out_bpp = is16(format) ? 2u : 4u;
    lay->stride = lay->width * lay->out_bpp;
    lay->offset = fh.bfOffBits;
    // Every row must lie inside the file; 64-bit sums cannot wrap here.
    if (lay->offset < BMP_FILE_HEADER_SIZE + 40u ||
        lay->offset + static_cast<uint64_t>(lay->row_bytes) * lay->height > len)
        return BMP_ERR_TRUNCATED;
    return BMP_OK;
}

// Converts one row without bounds checks: check has proved that the source row lies in the file,
// and bmp_decode that the output row fits the buffer.
void convert_row(const uint8_t *src, const Layout &lay, int format, uint8_t *dst) {
    for (uint32_t x = 0; x < lay.width; ++x) {
        const uint8_t *s = src + static_cast<size_t>(x) * lay.in_bpp;
        uint8_t *d = dst + static_cast<size_t>(x) * lay.out_bpp;
        // The two bytes are passed on without rearranging channels, so for a 16-bit file the
        // chosen format does not change the output.
        if (lay.in_bpp == 2) {
            d[0] = s[0];
            d[1] = s[1];
        } else if (is16(format)) {
            // 24- and 32-bit pixels alike: blue, green, red (the fourth byte
            // of a 32-bit pixel is not a colour).
            uint16_t v = pack16(format, s[0], s[1], s[2]);
            // Low byte first whatever the host's byte order: 0xF902 is stored as 02 F9.
            d[0] = static_cast<uint8_t>(v);
            d[1] = static_cast<uint8_t>(v >> 8);
        } else {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = 255;
        }
    }
}

}  // namespace

// The fields are loaded one by one because the file is packed while the struct may have padding:
// bfSize sits at byte 2 of the file. On failure neither output is written.
extern "C" int bmp_parse_headers(const uint8_t *file, size_t len, BITMAPFILEHEADER *fh, BITMAPINFO *info) {
    if (!file || !fh || !info) return BMP_ERR_ARG;
    if (len < 2) return BMP_ERR_SHORT;
    // Tested before the full length, so that a 10-byte file of another type reports BMP_ERR_MAGIC
    // and one starting with "BM" reports BMP_ERR_SHORT.
    if (load_le16(file) != 0x4D42) return BMP_ERR_MAGIC;
    if (len < BMP_FILE_HEADER_SIZE + 40u) return BMP_ERR_SHORT;
    fh->bfType = load_le16(file);
    fh->bfSize = load_le32(file + 2);
    fh->bfReserved1 = load_le16(file + 6);
    fh->bfReserved2 = load_le16(file + 8);
    fh->bfOffBits = load_le32(file + 10);
    const uint8_t *p = file + BMP_FILE_HEADER_SIZE;
    BITMAPINFOHEADER &h = info->bmiHeader;
    h.biSize = load_le32(p);
    h.biWidth = static_cast<int32_t>(load_le32(p + 4));
    h.biHeight = static_cast<int32_t>(load_le32(p + 8));
    h.biPlanes = load_le16(p + 12);
    h.biBitCount = load_le16(p + 14);
    h.biCompression = load_le32(p + 16);
    h.biSizeImage = load_le32(p + 20);
    h.biXPelsPerMeter = static_cast<int32_t>(load_le32(p + 24));
    h.biYPelsPerMeter = static_cast<int32_t>(load_le32(p + 28));
    h.biClrUsed = load_le32(p + 32);
    h.biClrImportant = load_le32(p + 36);
    // The 44 bytes read include one palette entry, which a file of only
    // headers and a tiny picture may not have.
    std::memset(&info->bmiColors[0], 0, sizeof info->bmiColors[0]);
    // Needs 58 bytes, whereas the headers alone need 54. In between, the palette entry stays zero
    // and the result is still BMP_OK.
    if (len >= BMP_FILE_HEADER_SIZE + BMP_INFO_SIZE) {
        info->bmiColors[0].rgbBlue = p[40];
        info->bmiColors[0].rgbGreen = p[41];
        info->bmiColors[0].rgbRed = p[42];
        info->bmiColors[0].rgbReserved = p[43];
    }
    return BMP_OK;
}

// Sized for rows without padding, which is what bmp_decode writes when stride is 0: 100 x 50 in
// format 3 needs 10000 bytes. Depth and compression are not looked at, so a nonzero size does not
// promise that the file decodes.
extern "C" size_t bmp_output_size(const BITMAPINFO *info, int format) {
    if (!info) return 0;
    const BITMAPINFOHEADER &h = info->bmiHeader;
    if (h.biWidth < 1 || h.biWidth > BMP_MAX_SIDE || h.biHeight < 1 || h.biHeight > BMP_MAX_SIDE) return 0;
    if (!is16(format) && !is32(format)) return 0;
    return static_cast<size_t>(h.biWidth) * static_cast<size_t>(h.biHeight) * (is16(format) ? 2u : 4u);
}

extern "C" int bmp_decode(const uint8_t *file, size_t len, int format, BmpImage *img) {
    if (!img || !img->data) return BMP_ERR_ARG;
    Layout lay;
    int r = check(file, len, format, &lay);
    if (r != BMP_OK) return r;
    // A caller's larger stride is kept; the bytes between the end of a pixel row and the next row
    // are left as they were.
    const uint32_t stride = img->stride ? img->stride : lay.stride;
    if (stride < lay.stride) return BMP_ERR_BUFFER;
    // The last row needs no padding after it: 10 x 4 pixels of 4 bytes with stride 64 need 64 * 3
    // + 40 = 232 bytes, not 256. The height is at least 1 here, so the subtraction cannot wrap.
    const uint64_t need = static_cast<uint64_t>(stride) * (lay.height - 1) + lay.stride;
    if (need > img->capacity) return BMP_ERR_BUFFER;
    auto *out = static_cast<uint8_t *>(img->data);
    // Rows are stored bottom-up.
    for (uint32_t y = 0; y < lay.height; ++y) {
        // Output row 0 comes from the last stored row: with height 3, row_bytes 12 and offset 54
        // it starts at 54 + 2 * 12 = 78.
        const uint8_t *src = file + lay.offset + static_cast<uint64_t>(lay.height - 1 - y) * lay.row_bytes;
        convert_row(src, lay, format, out + static_cast<size_t>(y) * stride);
    }
    // The casts lose nothing, as both sides are at most 4096. These fields change on success
    // alone, so after an error the caller's values stand.
    img->width = static_cast<uint16_t>(lay.width);
    img->height = static_cast<uint16_t>(lay.height);
    img->stride = stride;
    return BMP_OK;
}

// The texts are string literals and must not be freed. BMP_ERR_ARG and unknown codes share the
// default text.
extern "C" const char *bmp_strerror(int result) {
    switch (result) {
    case BMP_OK: return "ok";
    case BMP_ERR_SHORT: return "shorter than the headers";
    case BMP_ERR_MAGIC: return "not bitmap file";
    case BMP_ERR_DEPTH: return "bitmap format not supported!";
    case BMP_ERR_COMPRESSED: return "not support compressed bitmap file!";
    case BMP_ERR_TOP_DOWN: return "bmpInfo.bmiHeader.biHeight < 0";
    case BMP_ERR_SIZE: return "width or height outside 1..4096";
    case BMP_ERR_TRUNCATED: return "pixel rows beyond the end of the file";
    case BMP_ERR_FORMAT: return "no such format!";
    case BMP_ERR_BUFFER: return "image buffer too small";
    default: return "bad argument";
    }
}

