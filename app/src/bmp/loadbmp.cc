// BMP files: read whole and handed to the codec (bmp_codec.cc).
#include "loadbmp.h"

#include "app_log.h"
#include "board/board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Must agree with the function of the same name in the codec: LoadBmpToCanvas sizes its rows with
// this one before the codec sees the format.
bool is16(int format) { return format >= 0 && format <= 4; }

// Reads a whole file (bounded by the largest BMP the loader accepts).
int read_file(const char *path, std::vector<uint8_t> &out) {
    // On failure out may hold part of the file, so callers use it only after a 0. An empty file
    // returns 0 with an empty vector and is refused later by the codec.
    FILE *f = board_fopen(path, "rb");
    if (!f) {
        printf("Open file faild:%s!\n", path);
        return -1;
    }
    // Room for 4096 x 4096 pixels of 4 bytes, plus 1024 and 16384 bytes to spare: 67126272 in
    // total.
    constexpr size_t kMax = 1024 + static_cast<size_t>(BMP_MAX_SIDE) * BMP_MAX_SIDE * 4 + BMP_MAX_SIDE * 4;
    out.clear();
    uint8_t buf[16384];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        // Tested before the block is appended, so the vector never holds more than kMax bytes
        // however long the file is.
        if (out.size() + n > kMax) {
            APP_ERR("%s: larger than any bitmap the overlay takes", path);
            fclose(f);
            return -1;
        }
        out.insert(out.end(), buf, buf + n);
    }
    // fread returns 0 both at the end of the file and on an error. The error flag tells them apart
    // and has to be read before fclose ends the stream.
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

// Reads at most 58 bytes, so a large picture can be measured without loading its pixels. Depth,
// compression and size are not judged here.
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
    uint8_t head[BMP_FILE_HEADER_SIZE + BMP_INFO_SIZE] = {};
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    // The count really read is passed, not the buffer size, so the zeros behind a short file are
    // not taken for header fields.
    int r = bmp_parse_headers(head, n, fh, info);
    if (r == BMP_ERR_MAGIC) printf("not bitmap file\n");
    else if (r != BMP_OK) APP_ERR("%s: %s", path, bmp_strerror(r));
    return r == BMP_OK ? 0 : -1;
}

// The result points into path and lives no longer than it does. A path ending in a dot gives an
// empty string, not NULL.
extern "C" const char *GetExtName(const char *path) {
    if (!path) return nullptr;
    const char *dot = std::strrchr(path, '.');
    return dot ? dot + 1 : nullptr;
}

// Does not look at the extension. A missing img or pixel buffer is found by bmp_decode, after the
// file has been read.
extern "C" int LoadBmpEx(const char *path, BmpImage *img, int format) {
    if (!path) {
        printf("OSD_LoadBMP: filename=NULL\n");
        return -1;
    }
    std::vector<uint8_t> file;
    if (read_file(path, file) != 0) return -1;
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
    // A null path is covered as well: GetExtName returns NULL for it.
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
    // The depth has to be known before decoding, because it selects the output format. bmp_decode
    // then parses the same bytes again for its own checks.
    if (bmp_parse_headers(file.data(), file.size(), &fh, &info) != BMP_OK) return -1;
    // 24- and 32-bit files keep their colour bytes with alpha 128.
    const int format = info.bmiHeader.biBitCount == 16 ? BMP_FMT_ARGB1555 : BMP_FMT_RGB888A;
    if (bmp_decode(file.data(), file.size(), format, img) != BMP_OK) return -1;
    // bmp_decode has written 255 into every fourth byte; this pass replaces it using the width,
    // height and stride that bmp_decode has just set. 16-bit pixels have no separate alpha byte
    // and are left alone.
    if (format == BMP_FMT_RGB888A) {
        auto *p = static_cast<uint8_t *>(img->data);
        for (uint32_t y = 0; y < img->height; ++y)
            for (uint32_t x = 0; x < img->width; ++x) p[static_cast<size_t>(y) * img->stride + x * 4 + 3] = 128;
    }
    return 0;
}

// Takes no format: LoadBmp picks it from the file's depth, so the buffer must have room for 2 or 4
// bytes per pixel accordingly.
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

// Compares the picture with the canvas from the headers alone, then opens the file a second time
// to load it.
extern "C" int LoadBmpToCanvas(const char *path, BmpCanvas *canvas, int format) {
    if (!canvas || !canvas->data) return -1;
    BITMAPFILEHEADER fh;
    BITMAPINFO info;
    if (ReadBmpHeaders(path, &fh, &info) != 0) return -1;
    const BITMAPINFOHEADER &h = info.bmiHeader;
    // A negative width counts as 0 so that the cast cannot turn it into a huge number; the codec
    // refuses such a file later. A format that is not 16-bit counts as 4 bytes per pixel, so 100
    // pixels take 200 or 400 bytes.
    const uint64_t stride = static_cast<uint64_t>(h.biWidth < 0 ? 0 : h.biWidth) * (is16(format) ? 2u : 4u);
    if (stride > canvas->stride) {
        printf("Bitmap's stride(%d) is bigger than canvas's stide(%d). Load bitmap error!\n", static_cast<int>(stride),
               static_cast<int>(canvas->stride));
        return -1;
    }
    // A height of zero or below passes here and is refused by the codec when the file is decoded.
    if (h.biHeight > 0 && static_cast<uint32_t>(h.biHeight) > canvas->height) {
        printf("Bitmap's height(%d) is bigger than canvas's height(%d). Load bitmap error!\n", h.biHeight,
               static_cast<int>(canvas->height));
        return -1;
    }
    if (h.biWidth > 0 && static_cast<uint32_t>(h.biWidth) > canvas->width) {
        printf("Bitmap's width(%d) is bigger than canvas's width(%d). Load bitmap error!\n", h.biWidth,
               static_cast<int>(canvas->width));
        return -1;
    }
    BmpImage img{};
    // With the canvas's own stride each picture row starts on a canvas row. A smaller picture
    // fills the top left corner and the rest of the canvas keeps its contents.
    img.stride = canvas->stride;
    img.data = canvas->data;
    img.capacity = static_cast<size_t>(canvas->stride) * canvas->height;
    return LoadBmpEx(path, &img, format);
}

extern "C" int LoadCanvasEx(const char *path, BmpCanvas *canvas, int format) {
    const char *ext = GetExtName(path);
    // The order matters: strcmp needs a non-null extension, and the file is not opened unless the
    // extension matches.
    if (!ext || std::strcmp(ext, "bmp") != 0 || LoadBmpToCanvas(path, canvas, format) != 0) {
        printf("LoadCanvasEx error!\n");
        return -1;
    }
    return 0;
}

namespace {
// Takes img by reference so that the size is read after the load, which runs as another argument
// of the same call. On failure the caller's width and height stay unchanged.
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

extern "C" int LoadBitmapToBitmap(const char *path, BmpBitmap *bitmap) {
    if (!bitmap) return -1;
    // The zeroed stride asks for rows without padding. BmpBitmap has no stride field, so its users
    // have to assume width times pixel size.
    BmpImage img{};
    img.data = bitmap->data;
    img.capacity = bitmap->capacity;
    return to_bitmap(LoadImage(path, &img), img, bitmap);
}

// Differs from LoadBitmapToBitmap in that the caller chooses the pixel format, and 32-bit output
// keeps alpha 255 instead of 128.
extern "C" int LoadBitmapToBitmapEx(const char *path, BmpBitmap *bitmap, int format) {
    if (!bitmap) return -1;
    BmpImage img{};
    img.data = bitmap->data;
    img.capacity = bitmap->capacity;
    return to_bitmap(LoadImageEx(path, &img, format), img, bitmap);
}
