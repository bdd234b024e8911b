// BMP loading: the header reader and pixel converter work on bytes; the
// file calls read the whole file and hand it over.
#include "loadbmp.h"

#include "app_log.h"
#include "board/board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Loads uncompressed 16-, 24- and 32-bit bitmaps into pixel memory that the caller owns. The path
// calls read the file into a vector and pass it to bmp_decode, which has check validate headers,
// format and extent, then converts row by row, turning the bottom-up file into a top-down image.
// Calls with Ex in their name and the canvas calls use the caller's pixel format; LoadBmp, and
// what is built on it, picks one from the file's depth. The wrappers turn the BMP_ERR codes into
// -1, mostly with a printed message.
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Bit widths {alpha, blue, green, red} of the 16-bit formats 0..4.
struct Widths {
    int a, b, g, r;
};
// Indexed directly by the format number, so a format must pass is16 before it is used here.
constexpr Widths kWidths[5] = {{0, 4, 4, 4}, {4, 4, 4, 4}, {0, 5, 5, 5}, {0, 5, 6, 5}, {1, 5, 5, 5}};

bool is16(int format) { return format >= 0 && format <= 4; }
bool is32(int format) { return format == 6 || format == 7; }

// Alpha bits all set at the top, then red, green and blue, each keeping
// its most significant bits.
uint16_t pack16(int format, uint8_t b, uint8_t g, uint8_t r) {
    const Widths &w = kWidths[format];
    // A width of 0 gives 0 and so no alpha bits. In format 3, red 255, green 128, blue 0 become
    // 31, 32 and 0, packed as 0xFC00; format 4 would also set bit 15.
    uint32_t v = ((1u << w.a) - 1u);
    v = (v << w.r) | (static_cast<uint32_t>(r) >> (8 - w.r));
    v = (v << w.g) | (static_cast<uint32_t>(g) >> (8 - w.g));
    v = (v << w.b) | (static_cast<uint32_t>(b) >> (8 - w.b));
    return static_cast<uint16_t>(v);
}

// Sizes worked out by check, valid only when it returned BMP_OK. Both bpp fields count bytes per
// pixel, not bits; row_bytes is a file row with its padding, stride an output row without any.
struct Layout {
    uint32_t width, height, in_bpp, row_bytes, out_bpp, stride;
    uint64_t offset;
};

// The order of the tests decides which error is reported when several apply. Nothing is stored in
// *lay until the headers and format have passed.
int check(const uint8_t *file, size_t len, int format, Layout *lay) {
    BITMAPFILEHEADER fh;
    BITMAPINFO info;
    int r = bmp_parse_headers(file, len, &fh, &info);
    if (r != BMP_OK) return r;
    const BITMAPINFOHEADER &h = info.bmiHeader;
    const uint32_t bpp = h.biBitCount / 8u;
    // Palette files of 1, 4 or 8 bits end here, as do odd widths such as 17.
    if (h.biBitCount % 8 != 0 || bpp < 2 || bpp > 4) return BMP_ERR_DEPTH;
    // Any nonzero value is refused, including the one for explicit colour masks.
    if (h.biCompression != 0) return BMP_ERR_COMPRESSED;
    // Tested ahead of the size so that a top-down file gets its own error instead of a range
    // error.
    if (h.biHeight < 0) return BMP_ERR_TOP_DOWN;
    if (h.biWidth < 1 || h.biWidth > BMP_MAX_SIDE || h.biHeight < 1 || h.biHeight > BMP_MAX_SIDE) return BMP_ERR_SIZE;
    if (!is16(format) && !is32(format)) return BMP_ERR_FORMAT;
    // A 16-bit file is copied as it is: only into 16-bit pixels.
    if (bpp == 2 && !is16(format)) return BMP_ERR_FORMAT;
    lay->width = static_cast<uint32_t>(h.biWidth);
    lay->height = static_cast<uint32_t>(h.biHeight);
    lay->in_bpp = bpp;
    // File rows are padded to a multiple of 4 bytes: 3 pixels of 3 bytes are 9 bytes and take 12.
    // The side limit above keeps this and the stride within 32 bits.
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

void convert_row(const uint8_t *src, const Layout &lay, int format, uint8_t *dst) {
    for (uint32_t x = 0; x < lay.width; ++x) {
        const uint8_t *s = src + static_cast<size_t>(x) * lay.in_bpp;
        uint8_t *d = dst + static_cast<size_t>(x) * lay.out_bpp;
        if (lay.in_bpp == 2) {
            // The bits are not rearranged to suit the requested format, so the caller must ask for
            // the one the file already holds.
            d[0] = s[0];
            d[1] = s[1];
        } else if (is16(format)) {
            // 24- and 32-bit pixels alike: blue, green, red (the fourth byte
            // of a 32-bit pixel is not a colour).
            uint16_t v = pack16(format, s[0], s[1], s[2]);
            // Low byte first, whatever the byte order of the processor.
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

// Reads a whole file (bounded by the largest BMP the loader accepts).
int read_file(const char *path, std::vector<uint8_t> &out) {
    FILE *f = board_fopen(path, "rb");
    if (!f) {
        printf("Open file faild:%s!\n", path);
        return -1;
    }
    // The limit covers pixels of 4 bytes at the largest sides, with some room for headers and
    // padding. It is tested before each block is added, so an oversized file cannot fill the
    // memory.
    constexpr size_t kMax = 1024 + static_cast<size_t>(BMP_MAX_SIDE) * BMP_MAX_SIDE * 4 + BMP_MAX_SIDE * 4;
    out.clear();
    uint8_t buf[16384];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() + n > kMax) {
            APP_ERR("%s: larger than any bitmap the overlay takes", path);
            fclose(f);
            return -1;
        }
        out.insert(out.end(), buf, buf + n);
    }
    // The read loop ends alike on end of file and on error; the stream has to be asked before it
    // is closed.
    int bad = ferror(f);
    fclose(f);
    if (bad) {
        printf("fread (%d*%d)error!line:%d\n", 1, static_cast<int>(sizeof buf), __LINE__);
        perror("fread:");
        return -1;
    }
    return 0;
}

}  // namespace

// Fields are put together byte by byte, so neither struct padding nor alignment matters. Only the
// layout is read here; depth, size and compression are left to check. On an error both outputs are
// untouched.
extern "C" int bmp_parse_headers(const uint8_t *file, size_t len, BITMAPFILEHEADER *fh, BITMAPINFO *info) {
    if (!file || !fh || !info) return BMP_ERR_ARG;
    if (len < 2) return BMP_ERR_SHORT;
    // The letters "BM" read as a little-endian number. Two bytes suffice for this test, so a very
    // short file of another kind is reported as not a bitmap, not as too short.
    if (le16(file) != 0x4D42) return BMP_ERR_MAGIC;
    if (len < BMP_FILE_HEADER_SIZE + 40u) return BMP_ERR_SHORT;
    fh->bfType = le16(file);
    fh->bfSize = le32(file + 2);
    fh->bfReserved1 = le16(file + 6);
    fh->bfReserved2 = le16(file + 8);
    fh->bfOffBits = le32(file + 10);
    const uint8_t *p = file + BMP_FILE_HEADER_SIZE;
    BITMAPINFOHEADER &h = info->bmiHeader;
    h.biSize = le32(p);
    h.biWidth = static_cast<int32_t>(le32(p + 4));
    // Read as signed, because a negative height marks rows stored top-down.
    h.biHeight = static_cast<int32_t>(le32(p + 8));
    h.biPlanes = le16(p + 12);
    h.biBitCount = le16(p + 14);
    h.biCompression = le32(p + 16);
    h.biSizeImage = le32(p + 20);
    h.biXPelsPerMeter = static_cast<int32_t>(le32(p + 24));
    h.biYPelsPerMeter = static_cast<int32_t>(le32(p + 28));
    h.biClrUsed = le32(p + 32);
    h.biClrImportant = le32(p + 36);
    // The 44 bytes read include one palette entry, which a file of only
    // headers and a tiny picture may not have.
    std::memset(&info->bmiColors[0], 0, sizeof info->bmiColors[0]);
    if (len >= BMP_FILE_HEADER_SIZE + BMP_INFO_SIZE) {
        info->bmiColors[0].rgbBlue = p[40];
        info->bmiColors[0].rgbGreen = p[41];
        info->bmiColors[0].rgbRed = p[42];
        info->bmiColors[0].rgbReserved = p[43];
    }
    return BMP_OK;
}

// The bytes bmp_decode needs when the image's stride is 0: 640 by 480 in a 16-bit format gives
// 614400. A result of 0 means the size or format would be refused; depth and compression are not
// looked at.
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
    // A stride of 0 asks for rows without gaps; a larger one leaves the bytes between rows
    // unwritten.
    const uint32_t stride = img->stride ? img->stride : lay.stride;
    if (stride < lay.stride) return BMP_ERR_BUFFER;
    // The last row needs only its pixels, not the gap after it: 5 rows of 20 bytes at stride 64
    // need 4 * 64 + 20 = 276. The height is at least 1 here, so the subtraction cannot wrap.
    const uint64_t need = static_cast<uint64_t>(stride) * (lay.height - 1) + lay.stride;
    if (need > img->capacity) return BMP_ERR_BUFFER;
    auto *out = static_cast<uint8_t *>(img->data);
    // Rows are stored bottom-up.
    for (uint32_t y = 0; y < lay.height; ++y) {
        // Output row 0 comes from the last row in the file. check has already shown that every row
        // lies within len.
        const uint8_t *src = file + lay.offset + static_cast<uint64_t>(lay.height - 1 - y) * lay.row_bytes;
        convert_row(src, lay, format, out + static_cast<size_t>(y) * stride);
    }
    img->width = static_cast<uint16_t>(lay.width);
    img->height = static_cast<uint16_t>(lay.height);
    // Stored back because it may have been 0 on entry; LoadBmp steps through the rows with it.
    img->stride = stride;
    return BMP_OK;
}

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
    // Covers BMP_ERR_ARG and any number not listed.
    default: return "bad argument";
    }
}

extern "C" int ReadBmpHeaders(const char *path, BITMAPFILEHEADER *fh, BITMAPINFO *info) {
    if (!path) {
        printf("OSD_LoadBMP: filename=NULL\n");
        return -1;
    }
    FILE *f = board_fopen(path, "rb");
    if (!f) {
        printf("Open file faild:%s!\n", path);
        return -1;
    }
    // Sized for one palette entry more than the parser demands. A shorter file is no error by
    // itself: the count read goes to the parser, which decides.
    uint8_t head[BMP_FILE_HEADER_SIZE + BMP_INFO_SIZE] = {};
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    int r = bmp_parse_headers(head, n, fh, info);
    if (r == BMP_ERR_MAGIC) printf("not bitmap file\n");
    else if (r != BMP_OK) APP_ERR("%s: %s", path, bmp_strerror(r));
    return r == BMP_OK ? 0 : -1;
}

extern "C" const char *GetExtName(const char *path) {
    if (!path) return nullptr;
    // The last dot of the whole path counts, even one in a directory name: "/a.d/file" gives
    // "d/file", which the callers then refuse. The result points into path and lives only as long
    // as it does.
    const char *dot = std::strrchr(path, '.');
    return dot ? dot + 1 : nullptr;
}

extern "C" int LoadBmpEx(const char *path, BmpImage *img, int format) {
    if (!path) {
        printf("OSD_LoadBMP: filename=NULL\n");
        return -1;
    }
    std::vector<uint8_t> file;
    if (read_file(path, file) != 0) return -1;
    // A missing image or data pointer is reported from here as a bad argument, after the file has
    // been read.
    int r = bmp_decode(file.data(), file.size(), format, img);
    if (r == BMP_ERR_FORMAT) {
        printf("file(%s), line(%d), no such format!\n", "src/Media/loadbmp.c", __LINE__);
        return -1;
    }
    if (r != BMP_OK) {
        printf("%s\n", bmp_strerror(r));
        return -1;
    }
    return 0;
}

extern "C" int LoadImageEx(const char *path, BmpImage *img, int format) {
    const char *ext = GetExtName(path);
    if (!ext) {
        printf("LoadImageEx error!\n");
        return -1;
    }
    // The comparison keeps case: "BMP" is not taken.
    if (std::strcmp(ext, "bmp") != 0) {
        printf("not supported image file!\n");
        return -1;
    }
    if (LoadBmpEx(path, img, format) != 0) {
        printf("OSD_LoadBMP error!\n");
        return -1;
    }
    return 0;
}

extern "C" int LoadBmp(const char *path, BmpImage *img) {
    if (!path || !img || !img->data) return -1;
    std::vector<uint8_t> file;
    if (read_file(path, file) != 0) return -1;
    BITMAPFILEHEADER fh;
    BITMAPINFO info;
    // Parsed once here just to learn the depth; bmp_decode parses again and makes the full checks,
    // so an unsupported depth is refused there.
    if (bmp_parse_headers(file.data(), file.size(), &fh, &info) != BMP_OK) return -1;
    // 24- and 32-bit files keep their colour bytes with alpha 128.
    const int format = info.bmiHeader.biBitCount == 16 ? BMP_FMT_ARGB1555 : BMP_FMT_RGB888A;
    if (bmp_decode(file.data(), file.size(), format, img) != BMP_OK) return -1;
    // convert_row wrote 255 into every fourth byte. This pass replaces it, and must follow the
    // decoding because it uses the width, height and stride set there.
    if (format == BMP_FMT_RGB888A) {
        auto *p = static_cast<uint8_t *>(img->data);
        for (uint32_t y = 0; y < img->height; ++y)
            for (uint32_t x = 0; x < img->width; ++x) p[static_cast<size_t>(y) * img->stride + x * 4 + 3] = 128;
    }
    return 0;
}

extern "C" int LoadImage(const char *path, BmpImage *img) {
    const char *ext = GetExtName(path);
    if (!ext) {
        printf("GetExtName error!\n");
        return -1;
    }
    if (std::strcmp(ext, "bmp") != 0) {
        printf("not supported image file!\n");
        return -1;
    }
    return LoadBmp(path, img);
}

// Draws into the top left corner of the canvas and leaves the pixels outside the picture as they
// were. The headers are read first so that a misfit gets its own message; the file is then opened
// again for the pixels.
extern "C" int LoadBmpToCanvas(const char *path, BmpCanvas *canvas, int format) {
    if (!canvas || !canvas->data) return -1;
    BITMAPFILEHEADER fh;
    BITMAPINFO info;
    if (ReadBmpHeaders(path, &fh, &info) != 0) return -1;
    const BITMAPINFOHEADER &h = info.bmiHeader;
    // The width is still unchecked here, so the product is taken in 64 bits. Negative sizes and
    // unknown formats pass these tests and are refused by bmp_decode.
    const uint64_t stride = static_cast<uint64_t>(h.biWidth < 0 ? 0 : h.biWidth) * (is16(format) ? 2u : 4u);
    if (stride > canvas->stride) {
        printf("Bitmap's stride(%d) is bigger than canvas's stide(%d). Load bitmap error!\n", static_cast<int>(stride),
               static_cast<int>(canvas->stride));
        return -1;
    }
    if (h.biHeight > 0 && static_cast<uint32_t>(h.biHeight) > canvas->height) {
        printf("Bitmap's height(%d) is bigger than canvas's height(%d). Load bitmap error!\n", h.biHeight,
               static_cast<int>(canvas->height));
        return -1;
    }
    // Not implied by the stride test: a canvas whose rows have padding can take more bytes than
    // its visible width.
    if (h.biWidth > 0 && static_cast<uint32_t>(h.biWidth) > canvas->width) {
        printf("Bitmap's width(%d) is bigger than canvas's width(%d). Load bitmap error!\n", h.biWidth,
               static_cast<int>(canvas->width));
        return -1;
    }
    BmpImage img{};
    // Using the canvas stride puts each picture row at the start of a canvas row.
    img.stride = canvas->stride;
    img.data = canvas->data;
    img.capacity = static_cast<size_t>(canvas->stride) * canvas->height;
    return LoadBmpEx(path, &img, format);
}

extern "C" int LoadCanvasEx(const char *path, BmpCanvas *canvas, int format) {
    const char *ext = GetExtName(path);
    // The order matters: a null extension must stop the chain before strcmp sees it.
    if (!ext || std::strcmp(ext, "bmp") != 0 || LoadBmpToCanvas(path, canvas, format) != 0) {
        printf("LoadCanvasEx error!\n");
        return -1;
    }
    return 0;
}

namespace {
// img is taken by reference, so the size is read after the load in the same call has filled it in.
// On failure the bitmap's width and height stay as they were.
int to_bitmap(int r, const BmpImage &img, BmpBitmap *bitmap) {
    if (r != 0) {
        printf("load bmp error!\n");
        return -1;
    }
    bitmap->width = img.width;
    bitmap->height = img.height;
    return 0;
}
}  // namespace

// The pixel size follows the file, 2 bytes for 16-bit files and 4 for others, so the capacity must
// allow for that whatever format was passed.
extern "C" int LoadBitmapToBitmap(const char *path, BmpBitmap *bitmap, int format) {
    (void)format;
    if (!bitmap) return -1;
    BmpImage img{};
    img.data = bitmap->data;
    img.capacity = bitmap->capacity;
    return to_bitmap(LoadImage(path, &img), img, bitmap);
}

extern "C" int LoadBitmapToBitmapEx(const char *path, BmpBitmap *bitmap, int format) {
    if (!bitmap) return -1;
    // The stride stays 0, so rows are packed without gaps; the bitmap receives no stride back.
    BmpImage img{};
    img.data = bitmap->data;
    img.capacity = bitmap->capacity;
    return to_bitmap(LoadImageEx(path, &img, format), img, bitmap);
}
