/*
 * BMP loading for the overlay icons: uncompressed 16-, 24- and 32-bit BMP
 * files into 16-bit or 32-bit pixel buffers.
 *
 * bmp_parse_headers and bmp_decode are the pure codec (bytes in, pixels
 * out, no files); the Load* calls read a file at a device path and hand its
 * bytes to the codec.
 */
#ifndef LOADBMP_H
#define LOADBMP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The file header as stored (14 bytes, little-endian). */
typedef struct BITMAPFILEHEADER {
    uint16_t bfType; /* "BM" = 0x4D42 */
    uint32_t bfSize;
    uint16_t bfReserved1;
    uint16_t bfReserved2;
    uint32_t bfOffBits; /* where the pixel rows start */
} BITMAPFILEHEADER;

typedef struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight; /* negative: rows stored top-down */
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct RGBQUAD {
    uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
} RGBQUAD;

/* The 44 bytes read after the file header. */
typedef struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO;

enum { BMP_FILE_HEADER_SIZE = 14, BMP_INFO_SIZE = 44, BMP_MAX_SIDE = 4096 };

/* Output pixel formats. */
enum BmpPixelFormat {
    BMP_FMT_RGB444 = 0,
    BMP_FMT_ARGB4444 = 1, /* alpha all ones */
    BMP_FMT_RGB555 = 2,
    BMP_FMT_RGB565 = 3,
    BMP_FMT_ARGB1555 = 4, /* alpha bit set */
    BMP_FMT_RGB888A = 6,  /* 32-bit: the file's three colour bytes, then 255 */
    BMP_FMT_RGB888A_2 = 7,
};

/* An image as the loader fills it. stride 0 on input means width x pixel
 * size; capacity is the size of the caller's buffer in bytes, and nothing
 * is written beyond it. */
typedef struct BmpImage {
    uint16_t width;
    uint16_t height;
    uint32_t stride;
    void *data;
    size_t capacity;
} BmpImage;

/* Codec results. */
enum BmpResult {
    BMP_OK = 0,
    BMP_ERR_SHORT = -1,      /* fewer bytes than the headers */
    BMP_ERR_MAGIC = -2,      /* not "BM" */
    BMP_ERR_DEPTH = -3,      /* not 16, 24 or 32 bits per pixel */
    BMP_ERR_COMPRESSED = -4, /* compression other than 0 */
    BMP_ERR_TOP_DOWN = -5,   /* negative height */
    BMP_ERR_SIZE = -6,       /* width or height outside 1..4096 */
    BMP_ERR_TRUNCATED = -7,  /* data offset or rows beyond the file */
    BMP_ERR_FORMAT = -8,     /* no such output format for this file */
    BMP_ERR_BUFFER = -9,     /* the caller's buffer or stride is too small */
    BMP_ERR_ARG = -10,
};

/* Reads both headers from the first bytes of a file. BMP_OK,
 * BMP_ERR_SHORT or BMP_ERR_MAGIC. */
int bmp_parse_headers(const uint8_t *file, size_t len, BITMAPFILEHEADER *fh, BITMAPINFO *info);

/* Checks the headers against the file's length and the output format and
 * converts the rows top-down into img (width, height and stride are set).
 * Nothing is written unless the whole image fits. */
int bmp_decode(const uint8_t *file, size_t len, int format, BmpImage *img);

/* Bytes the output needs for a file in format (0 when it cannot be loaded);
 * the caller sizes its buffer with it. */
size_t bmp_output_size(const BITMAPINFO *info, int format);

/* Text for a codec result. */
const char *bmp_strerror(int result);

/* ---- Files ---------------------------------------------------------------- */

/* 0 or -1. */
int ReadBmpHeaders(const char *path, BITMAPFILEHEADER *fh, BITMAPINFO *info);
/* The text after the last '.', or NULL. */
const char *GetExtName(const char *path);
/* Loads a ".bmp" file (lower case) converting into format. 0 or -1. */
int LoadImageEx(const char *path, BmpImage *img, int format);
int LoadBmpEx(const char *path, BmpImage *img, int format);

/* Loaders nothing in the station calls. LoadImage/LoadBmp keep the file's
 * depth: 16-bit files into 2-byte pixels, 24- and 32-bit files into 4-byte
 * pixels with alpha 128. */
int LoadImage(const char *path, BmpImage *img);
int LoadBmp(const char *path, BmpImage *img);
/* Into an existing canvas of the given size (stride in bytes). */
typedef struct BmpCanvas {
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    void *data;
} BmpCanvas;
int LoadCanvasEx(const char *path, BmpCanvas *canvas, int format);
int LoadBmpToCanvas(const char *path, BmpCanvas *canvas, int format);
/* Adapters: load, then copy the loaded size into a caller's bitmap record. */
typedef struct BmpBitmap {
    uint32_t width;
    uint32_t height;
    void *data;
    size_t capacity;
} BmpBitmap;
int LoadBitmapToBitmap(const char *path, BmpBitmap *bitmap);
int LoadBitmapToBitmapEx(const char *path, BmpBitmap *bitmap, int format);

#ifdef __cplusplus
}
#endif

#endif /* LOADBMP_H */
