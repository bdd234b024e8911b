// Pixel routines: nearest and bicubic resize, I420 to colour planes, QR
// picture clean-up. Pure code over caller-owned buffers.
#include "kova_ipc_image.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "image_test_hooks.h"
#include "uni_log.h"

namespace {

// Allocation failures can be forced by the tests: the n-th allocation from
// now fails (0: none).
int g_fail_alloc_in = 0;

// Ties every buffer here to free(), because image_alloc uses malloc and
// kova_ipc_qrcode_image_enhance hands its result to a caller who must free() it. A default
// unique_ptr would call delete[] on malloc'd memory.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Buf = std::unique_ptr<T[], FreeDeleter>;

// A request for 0 bytes is raised to 1, so a null return means failure and nothing else. With the
// counter at 2, the first call lowers it to 1 and succeeds, the second reaches 0 and fails, and
// later calls go to malloc again.
void *image_alloc(size_t bytes) {
    if (g_fail_alloc_in > 0 && --g_fail_alloc_in == 0) return nullptr;
    return std::malloc(bytes == 0 ? 1 : bytes);
}

// Returns raw memory with no constructors run, so T must be a plain type such as Taps or uint8_t,
// and each element must be written before it is read.
template <typename T>
Buf<T> alloc_array(size_t n) {
    return Buf<T>(static_cast<T *>(image_alloc(n * sizeof(T))));
}

int clamp_index(int v, int hi) {
    if (v > hi) return hi;
    return v < 0 ? 0 : v;
}

uint8_t clamp_byte(int v) {
    if (v > 255) return 255;
    return v < 0 ? 0 : static_cast<uint8_t>(v);
}

bool even(int v) { return (v & 1) == 0; }

// Widens both factors before multiplying, so large images do not overflow int. It also serves as a
// row offset: plane(stride, row) is the index of the first pixel of that row.
size_t plane(int w, int h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

// Chroma planes of an I420 image of w x h: U at w*h, V at w*h*5/4.
const uint8_t *u_plane(const uint8_t *img, int w, int h) { return img + plane(w, h); }
// Even sides make w * h a multiple of 4, so the division is exact: for 640 x 360, U starts at
// 230400 and V at 288000.
const uint8_t *v_plane(const uint8_t *img, int w, int h) { return img + plane(w, h) * 5 / 4; }
uint8_t *u_plane(uint8_t *img, int w, int h) { return img + plane(w, h); }
uint8_t *v_plane(uint8_t *img, int w, int h) { return img + plane(w, h) * 5 / 4; }

// Nearest neighbour with one scale factor for both axes; the chroma planes
// at half size, read at the same scale.
void resize_nearest(const uint8_t *src, int sw, int sh, int dw, int dh, bool i420, uint8_t *dst) {
    // The factor comes from the widths alone. For 100 x 100 to 200 x 300, which passes the ratio
    // check, s is 2, so target row 199 reads source row 99 and rows 200 to 299 repeat it through
    // the clamp.
    const float s = static_cast<float>(dw) / static_cast<float>(sw);
    for (int y = 0; y < dh; ++y) {
        const int sy = clamp_index(static_cast<int>(static_cast<float>(y) / s), sh - 1);
        for (int x = 0; x < dw; ++x) {
            const int sx = clamp_index(static_cast<int>(static_cast<float>(x) / s), sw - 1);
            dst[plane(dw, y) + static_cast<size_t>(x)] = src[plane(sw, sy) + static_cast<size_t>(sx)];
        }
    }
    if (!i420) return;
    const uint8_t *su = u_plane(src, sw, sh), *sv = v_plane(src, sw, sh);
    uint8_t *du = u_plane(dst, dw, dh), *dv = v_plane(dst, dw, dh);
    for (int y = 0; y < dh / 2; ++y) {
        const int sy = clamp_index(static_cast<int>(static_cast<float>(y) / s), sh / 2 - 1);
        for (int x = 0; x < dw / 2; ++x) {
            const int sx = clamp_index(static_cast<int>(static_cast<float>(x) / s), sw / 2 - 1);
            // Chroma rows are half as wide as luma rows, hence the halved offset. It is exact
            // because the caller admits only even I420 sides.
            const size_t from = static_cast<size_t>(sx) + plane(sw, sy) / 2;
            const size_t to = static_cast<size_t>(x) + plane(dw, y) / 2;
            du[to] = su[from];
            dv[to] = sv[from];
        }
    }
}

// Cubic convolution kernel with a = -1.
double bicubic_weight(double t) {
    // At a distance of 0.5 the weight is 0.625 and at 1.5 it is -0.125, so a point midway between
    // two pixels gets -0.125, 0.625, 0.625, -0.125, which add up to 1.
    const double a = std::fabs(t);
    if (a < 1.0) return 1.0 - 2.0 * t * t + a * a * a;
    if (a < 2.0) return 4.0 - 8.0 * a + 5.0 * t * t - a * a * a;
    return 0.0;
}

// Base tap and the four weights (x256, truncated) of one target column or
// row. The base stays in 1 .. size-3, so taps base-1 .. base+2 stay inside.
struct Taps {
    int base;
    int w[4];
};

// Needs size >= 4, otherwise size - 3 drops below 1 and the taps leave the image. Example with
// size 8, pos 5 and scale 2: f is 2.5, the base 2, d 0.5, and the weights -32, 160, 160, -32 apply
// to source pixels 1 to 4.
Taps make_taps(int pos, float scale, int size) {
    const float f = static_cast<float>(pos) / scale;
    Taps t;
    if (f > static_cast<float>(size - 3))
        t.base = size - 3;
    else if (f > 1.0f)
        t.base = static_cast<int>(f);
    else
        t.base = 1;
    // f is not negative, so the cast rounds down and d lies in 0 to just below 1. The four
    // distances d + 1, d, d - 1 and d - 2 then stay within the kernel's reach of 2.
    const double d = static_cast<double>(f - static_cast<float>(static_cast<int>(f)));
    t.w[0] = static_cast<int>(bicubic_weight(d + 1.0) * 256.0);
    t.w[1] = static_cast<int>(bicubic_weight(d) * 256.0);
    t.w[2] = static_cast<int>(bicubic_weight(d - 1.0) * 256.0);
    t.w[3] = static_cast<int>(bicubic_weight(d - 2.0) * 256.0);
    return t;
}

// Sum of the 4 x 4 taps in integers, 16 fractional bits.
uint8_t bicubic_mix(const uint8_t *src, int stride, const Taps &cx, const Taps &ry) {
    // An int is wide enough: the absolute weights of one axis add up to at most 384, so the sum
    // stays within 255 * 384 * 384, about 37.6 million.
    int sum = 0;
    for (int j = 0; j < 4; ++j) {
        const uint8_t *row = src + plane(stride, ry.base - 1 + j) + (cx.base - 1);
        int line = 0;
        for (int i = 0; i < 4; ++i) line += cx.w[i] * row[i];
        sum += line * ry.w[j];
    }
    // Each axis contributes a factor of 256, hence the shift by 16. The negative outer weights can
    // push the result below 0 or above 255 next to sharp edges, so the clamp is needed.
    return clamp_byte(sum >> 16);
}

// Scales each axis by its own factor, unlike resize_nearest. The taps depend on the column or the
// row alone, so they are computed once per column and once per row instead of once per pixel. The
// caller must have refused source sides below 4.
int resize_bicubic(const uint8_t *src, int sw, int sh, int dw, int dh, bool i420, uint8_t *dst) {
    const float sx = static_cast<float>(dw) / static_cast<float>(sw);
    const float sy = static_cast<float>(dh) / static_cast<float>(sh);
    Buf<Taps> cols = alloc_array<Taps>(static_cast<size_t>(dw));
    Buf<Taps> rows = alloc_array<Taps>(static_cast<size_t>(dh));
    // If only one table was allocated, its Buf frees it on this return.
    if (!cols || !rows) {
        PR_ERR("no memory for the bicubic tables (%d x %d)", dw, dh);
        return OPRT_IMAGE_NULL;
    }
    for (int x = 0; x < dw; ++x) cols[x] = make_taps(x, sx, sw);
    for (int y = 0; y < dh; ++y) rows[y] = make_taps(y, sy, sh);
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) dst[plane(dw, y) + static_cast<size_t>(x)] = bicubic_mix(src, sw, cols[x], rows[y]);
    if (!i420) return 0;
    const uint8_t *su = u_plane(src, sw, sh), *sv = v_plane(src, sw, sh);
    uint8_t *du = u_plane(dst, dw, dh), *dv = v_plane(dst, dw, dh);
    for (int y = 0; y < dh / 2; ++y) {
        const int r = clamp_index(static_cast<int>(static_cast<float>(y) / sy), sh / 2 - 1);
        for (int x = 0; x < dw / 2; ++x) {
            const int c = clamp_index(static_cast<int>(static_cast<float>(x) / sx), sw / 2 - 1);
            const size_t from = static_cast<size_t>(c) + plane(sw / 2, r);
            const size_t to = static_cast<size_t>(x) + plane(dw / 2, y);
            du[to] = su[from];
            dv[to] = sv[from];
        }
    }
    return 0;
}

// Every pixel but the outermost rows and columns becomes 0 or 255.
void qr_binarize(uint8_t *img, int side, int threshold) {
    // A pixel equal to the threshold turns white. The border keeps its grey values, and a side
    // below 3 leaves the image unchanged.
    for (int r = 1; r < side - 1; ++r)
        for (int c = 1; c < side - 1; ++c) {
            uint8_t &p = img[plane(side, r) + static_cast<size_t>(c)];
            p = p < threshold ? 0 : 255;
        }
}

}  // namespace

extern "C" void kova_image_test_fail_alloc(int nth) { g_fail_alloc_in = nth < 0 ? 0 : nth; }

// Each pixel (r, c) becomes the AND of the 3 x 3 block whose top-left corner
// it is, the centre left out. A block reads only rows >= r and columns >= c,
// which no earlier block has written, so src may equal dst.
extern "C" void kova_image_qr_erode(const uint8_t *src, uint8_t *dst, int side) {
    // The bound keeps r + 2 and c + 2 within the image. The first row and column and the last two
    // of each are not written, and a side below 4 changes nothing. On a binarised picture one
    // black neighbour is enough to make the pixel black, so dark areas grow up and to the left.
    for (int r = 1; r <= side - 3; ++r)
        for (int c = 1; c <= side - 3; ++c) {
            const uint8_t *b = src + plane(side, r) + static_cast<size_t>(c);
            const size_t s = static_cast<size_t>(side);
            uint8_t v = 255;
            v &= b[0] & b[1] & b[2];
            v &= b[s] & b[s + 2];
            // For r = side - 3 this is the outermost row, which qr_binarize leaves grey, so
            // results there may be other than 0 or 255.
            v &= b[2 * s] & b[2 * s + 1] & b[2 * s + 2];
            dst[plane(side, r) + static_cast<size_t>(c)] = v;
        }
}

extern "C" int kova_ipc_image_resize(const uint8_t *src, int src_w, int src_h, int dst_w, int dst_h, int i420,
                                     int mode, uint8_t *dst) {
    if (src == nullptr || dst == nullptr) {
        PR_ERR("null image (src %p dst %p)", static_cast<const void *>(src), static_cast<void *>(dst));
        return OPRT_IMAGE_NULL;
    }
    // Must come before the ratio check, which divides by dst_w and dst_h.
    if (src_w < 1 || src_h < 1 || dst_w < 1 || dst_h < 1) {
        PR_ERR("bad size %dx%d -> %dx%d", src_w, src_h, dst_w, dst_h);
        return OPRT_IMAGE_BAD_SIZE;
    }
    // 1280x720 to 640x360 gives 2 and 2 and passes; to 640x480 it gives 1 and 2 and is refused.
    if (src_h / dst_h != src_w / dst_w) {
        PR_ERR("unequal ratios %d and %d", src_h / dst_h, src_w / dst_w);
        return OPRT_IMAGE_BAD_RATIO;
    }
    if (mode < KOVA_IMAGE_NEAREST || mode > KOVA_IMAGE_BICUBIC) {
        PR_ERR("bad mode %d", mode);
        return OPRT_IMAGE_BAD_PARAM;
    }
    if (i420 && !(even(src_w) && even(src_h) && even(dst_w) && even(dst_h))) {
        PR_ERR("odd I420 size %dx%d -> %dx%d", src_w, src_h, dst_w, dst_h);
        return OPRT_IMAGE_BAD_SIZE;
    }
    // Nearest neighbour returns before the 4 x 4 check, so it accepts sources down to 1 x 1.
    if (mode == KOVA_IMAGE_NEAREST) {
        resize_nearest(src, src_w, src_h, dst_w, dst_h, i420 != 0, dst);
        return 0;
    }
    if (src_w < 4 || src_h < 4) {
        PR_ERR("bicubic needs a source of 4 x 4 at least, got %dx%d", src_w, src_h);
        return OPRT_IMAGE_BAD_SIZE;
    }
    return resize_bicubic(src, src_w, src_h, dst_w, dst_h, i420 != 0, dst);
}

extern "C" int kova_ipc_i420_to_rgb(const uint8_t *y, const uint8_t *u, const uint8_t *v, int w, int h,
                                    uint8_t *out1, uint8_t *out2, uint8_t *out3) {
    if (!y || !u || !v || !out1 || !out2 || !out3) {
        PR_ERR("null plane");
        return OPRT_IMAGE_NULL;
    }
    if (w < 1 || h < 1 || !even(w) || !even(h)) {
        PR_ERR("bad I420 size %dx%d", w, h);
        return OPRT_IMAGE_BAD_SIZE;
    }
    // Adding 0.5 before the truncating cast rounds positive values to the nearest integer; values
    // out of range are then clamped.
    const auto level = [](double v) { return clamp_byte(static_cast<int>(v + 0.5)); };
    for (int r = 0; r < h; ++r) {
        // Each 2 x 2 block of pixels shares one chroma sample, so rows 0 and 1 both read chroma
        // row 0.
        const size_t crow = plane(w / 2, r / 2);
        for (int c = 0; c < w; ++c) {
            const size_t at = plane(w, r) + static_cast<size_t>(c);
            const double yy = y[at];
            // Chroma is stored around 128, so a sample of 128 adds no colour. With Y 100, U 128
            // and V 178, cr is 50 and the outputs are blue 100, green 64 and red 170.
            const double cb = u[crow + static_cast<size_t>(c / 2)] - 128.0;
            const double cr = v[crow + static_cast<size_t>(c / 2)] - 128.0;
            out1[at] = level(yy + 1.772 * cb);
            out2[at] = level(yy - 0.34414 * cb - 0.71414 * cr);
            out3[at] = level(yy + 1.402 * cr);
        }
    }
    return 0;
}

// Crops, then copies or enlarges, binarises and erodes. The three outputs are written only on
// success, so after an error the caller has nothing to free; the work buffers release themselves
// on every return.
extern "C" int kova_ipc_qrcode_image_enhance(const uint8_t *img, int w, int h, uint8_t **out, int *out_w,
                                             int *out_h, int threshold, int enlarge) {
    if (img == nullptr || out == nullptr || out_w == nullptr || out_h == nullptr) {
        PR_ERR("null image or output");
        return OPRT_IMAGE_NULL;
    }
    if (w < 1 || h < 1) {
        PR_ERR("bad size %dx%d", w, h);
        return OPRT_IMAGE_BAD_SIZE;
    }
    if (threshold < 100 || threshold > 150 || enlarge < 0 || enlarge > 1) {
        PR_ERR("bad threshold %d or enlarge flag %d", threshold, enlarge);
        return OPRT_IMAGE_BAD_PARAM;
    }
    if (w < h) {
        PR_ERR("image %dx%d narrower than high: no centred square", w, h);
        return OPRT_IMAGE_BAD_SIZE;
    }
    const int side = h;
    const int out_side = enlarge ? 2 * side : side;
    Buf<uint8_t> crop = alloc_array<uint8_t>(plane(side, side));
    if (!crop) {
        PR_ERR("no memory for the crop");
        return OPRT_IMAGE_NULL;
    }
    // A 640 x 360 image gives 140, so columns 140 to 499 are kept. An odd difference rounds down.
    const size_t left = static_cast<size_t>((w - side) / 2);
    for (int r = 0; r < side; ++r)
        std::memcpy(&crop[plane(side, r)], img + plane(w, r) + left, static_cast<size_t>(side));
    Buf<uint8_t> res = alloc_array<uint8_t>(plane(out_side, out_side));
    if (!res) {
        PR_ERR("no memory for the %dx%d result", out_side, out_side);
        return OPRT_IMAGE_NULL;
    }
    if (enlarge) {
        const int r = kova_ipc_image_resize(crop.get(), side, side, out_side, out_side, 0, KOVA_IMAGE_BICUBIC,
                                            res.get());
        // This is where a square below 4 pixels is refused, with the resize's own code passed on.
        if (r != 0) return r;
    } else {
        std::memcpy(res.get(), crop.get(), plane(side, side));
    }
    // Binarising has to come first: the erosion ANDs bits, which gives no useful minimum on grey
    // values (200 & 100 is 64).
    qr_binarize(res.get(), out_side, threshold);
    kova_image_qr_erode(res.get(), res.get(), out_side);
    *out = res.release();
    *out_w = out_side;
    *out_h = out_side;
    return 0;
}
