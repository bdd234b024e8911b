// The pixel routines: limits and refusals, resize against a plain-Python
// reference, the colour conversion against Pillow, and the QR clean-up.
#include "image_test_hooks.h"
#include "kova_ipc_image.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Both script paths go unquoted into the shell command that python() builds, so the directory in
// IMAGE_REF_DIR must hold no spaces or shell characters.
const std::string kRef = std::string(IMAGE_REF_DIR) + "/image_ref.py";
const std::string kPil = std::string(IMAGE_REF_DIR) + "/pil_ycbcr.py";

// The seed alone decides the content: mt19937 yields the same sequence on every run, so a failing
// case can be repeated. The cast keeps the low 8 bits of each 32-bit draw.
Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// I420 is a full luma plane plus two chroma planes of a quarter each, so 16x10 takes 160 * 3 / 2 =
// 240 bytes. Both sides must be positive: a negative one would wrap to a huge size_t.
size_t image_size(int w, int h, bool i420) {
    const size_t n = static_cast<size_t>(w) * h;
    return i420 ? n * 3 / 2 : n;
}

// Runs a Python helper with input on stdin; its stdout.
Bytes python(const std::string &args, const Bytes &in) {
    // mkstemp writes the chosen name over the XXXXXX, so the templates have to be writable arrays.
    char in_path[] = "/tmp/ipc-image-in-XXXXXX";
    char out_path[] = "/tmp/ipc-image-out-XXXXXX";
    const int fi = ::mkstemp(in_path), fo = ::mkstemp(out_path);
    // ASSERT_* returns without a value and cannot be used in a function that returns Bytes. After
    // a failure the helper therefore runs on, and callers check the size of the result before they
    // index it.
    EXPECT_GE(fi, 0);
    EXPECT_GE(fo, 0);
    EXPECT_EQ(::write(fi, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    ::close(fi);
    ::close(fo);
    // -B keeps Python from writing bytecode files beside the scripts. The redirections make the
    // two temporary files the helper's stdin and stdout.
    const std::string cmd = "/usr/bin/python3 -B " + args + " <" + in_path + " >" + out_path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Bytes out = kova_test::read_bytes(out_path);
    ::unlink(in_path);
    ::unlink(out_path);
    return out;
}

// ---- Limits -----------------------------------------------------------------

struct ResizeCase {
    // i420 and mode are plain ints handed on unchanged, so a row can hold a mode outside the valid
    // ones, such as 2 or -1. want is the expected return code, 0 for success.
    int sw, sh, dw, dh, i420, mode, want;
};

TEST(ImageResize, LimitsAndRefusals) {
    // On the ratio rows, 1280/640 = 2 but 720/480 = 1 in integer division, so that shape is
    // refused. 320/640 and 240/360 are both 0 and count as equal.
    const ResizeCase cases[] = {
        {1280, 720, 640, 360, 1, 0, 0},
        {1280, 720, 640, 360, 0, 1, 0},
        {1280, 720, 640, 480, 0, 0, OPRT_IMAGE_BAD_RATIO},
        {1280, 720, 640, 360, 0, 2, OPRT_IMAGE_BAD_PARAM},
        {1280, 720, 640, 360, 0, -1, OPRT_IMAGE_BAD_PARAM},
        {0, 720, 640, 360, 0, 0, OPRT_IMAGE_BAD_SIZE},
        {1280, 720, 640, 0, 0, 0, OPRT_IMAGE_BAD_SIZE},
        {1280, -4, 640, 360, 0, 0, OPRT_IMAGE_BAD_SIZE},
        // Bicubic taps reach one before and two past the base: sides below 4
        // would read outside the source.
        {3, 3, 6, 6, 0, 1, OPRT_IMAGE_BAD_SIZE},
        {8, 3, 16, 6, 0, 1, OPRT_IMAGE_BAD_SIZE},
        {3, 8, 6, 16, 0, 1, OPRT_IMAGE_BAD_SIZE},
        {3, 3, 6, 6, 0, 0, 0},
        {1, 1, 5, 5, 0, 0, 0},
        // Odd I420 sides have no chroma sample for their last row or column.
        {15, 10, 30, 20, 1, 0, OPRT_IMAGE_BAD_SIZE},
        {16, 10, 31, 20, 1, 1, OPRT_IMAGE_BAD_SIZE},
        {16, 9, 32, 18, 1, 0, OPRT_IMAGE_BAD_SIZE},
        {15, 9, 30, 18, 0, 1, 0},
        // The integer ratio check lets enlargements of any aspect through.
        {320, 240, 640, 360, 0, 1, 0},
    };
    for (const ResizeCase &c : cases) {
        // Rows with a zero or negative side still need real buffers. Raising the side to 1 gives
        // 1280x-4 a source of 1280 bytes instead of a wrapped allocation size.
        const Bytes src = random_bytes(image_size(std::max(c.sw, 1), std::max(c.sh, 1), c.i420), 7);
        // The extra last byte is a guard: it holds 0xA5 and lies just past the target, so it must
        // survive refused and successful calls alike.
        Bytes dst(image_size(std::max(c.dw, 1), std::max(c.dh, 1), c.i420) + 1, 0xA5);
        EXPECT_EQ(kova_ipc_image_resize(src.data(), c.sw, c.sh, c.dw, c.dh, c.i420, c.mode, dst.data()), c.want)
            << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " i420 " << c.i420 << " mode " << c.mode;
        EXPECT_EQ(dst.back(), 0xA5) << "wrote past the target";
    }
    uint8_t px[16] = {};
    EXPECT_EQ(kova_ipc_image_resize(nullptr, 4, 4, 4, 4, 0, 0, px), OPRT_IMAGE_NULL);
    EXPECT_EQ(kova_ipc_image_resize(px, 4, 4, 4, 4, 0, 0, nullptr), OPRT_IMAGE_NULL);
}

// At equal sizes every sample falls exactly on a source pixel, so its neighbours must add nothing
// and the pixel must come back unchanged.
TEST(ImageResize, BicubicOneToOneKeepsTheInterior) {
    for (const auto &wh : {std::pair<int, int>{4, 4}, {37, 23}, {64, 48}}) {
        const int w = wh.first, h = wh.second;
        const Bytes src = random_bytes(image_size(w, h, false), 11);
        Bytes dst(src.size());
        ASSERT_EQ(kova_ipc_image_resize(src.data(), w, h, w, h, 0, KOVA_IMAGE_BICUBIC, dst.data()), 0);
        // The taps run from x - 1 to x + 2, so only 1 to w - 3 has all four inside the image. At
        // width 4 that leaves x = 1 alone, using columns 0 to 3.
        for (int y = 1; y <= h - 3; ++y)
            for (int x = 1; x <= w - 3; ++x) ASSERT_EQ(dst[y * w + x], src[y * w + x]) << w << "x" << h << " at " << x << "," << y;
    }
}

TEST(ImageResize, FailedTableAllocationIsReported) {
    const Bytes src = random_bytes(64, 3);
    Bytes dst(256);
    for (int nth : {1, 2}) {
        // Each pass makes a different allocation of the resize fail, the first and then the
        // second. The check below is an EXPECT so that the reset to 0 still runs after a mismatch
        // and later tests do not inherit the failure.
        kova_image_test_fail_alloc(nth);
        EXPECT_EQ(kova_ipc_image_resize(src.data(), 8, 8, 16, 16, 0, KOVA_IMAGE_BICUBIC, dst.data()), OPRT_IMAGE_NULL);
        kova_image_test_fail_alloc(0);
    }
}

// ---- Against the Python reference -----------------------------------------------

TEST(ImageResize, EqualsThePythonReference) {
    // Source side divided by target side gives the same integer for width and height in each row,
    // or the ratio check would refuse it: 641/330 and 359/180 are both 1. The 4x4 to 4x4 rows also
    // cover the border pixels that the one-to-one test leaves out.
    const ResizeCase cases[] = {
        {4, 4, 4, 4, 0, 0, 0},     {4, 4, 4, 4, 0, 1, 0},     {4, 4, 9, 7, 0, 1, 0},     {4, 4, 9, 7, 0, 0, 0},
        {17, 13, 5, 4, 0, 1, 0},   {17, 13, 5, 4, 0, 0, 0},   {100, 60, 33, 20, 0, 1, 0}, {100, 60, 250, 150, 0, 1, 0},
        {641, 359, 213, 119, 0, 0, 0}, {641, 359, 213, 119, 0, 1, 0}, {641, 359, 330, 180, 0, 0, 0},
        {4, 4, 8, 8, 1, 0, 0},     {4, 4, 8, 8, 1, 1, 0},     {640, 358, 320, 178, 1, 0, 0},
        {640, 358, 320, 178, 1, 1, 0}, {642, 358, 214, 118, 1, 1, 0}, {96, 64, 130, 90, 1, 0, 0},
    };
    unsigned seed = 100;
    for (const ResizeCase &c : cases) {
        // Raising the seed gives each row its own content, starting at 101.
        const Bytes src = random_bytes(image_size(c.sw, c.sh, c.i420), ++seed);
        Bytes dst(image_size(c.dw, c.dh, c.i420));
        ASSERT_EQ(kova_ipc_image_resize(src.data(), c.sw, c.sh, c.dw, c.dh, c.i420, c.mode, dst.data()), 0)
            << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        std::ostringstream args;
        // The order of these arguments is the script's command line, with i420 passed as 0 or 1.
        args << kRef << " resize " << (c.mode ? "bicubic" : "nearest") << " " << c.sw << " " << c.sh << " " << c.dw
             << " " << c.dh << " " << c.i420;
        const Bytes want = python(args.str(), src);
        // The sizes must agree before the loop below indexes want by dst's length.
        ASSERT_EQ(want.size(), dst.size()) << args.str();
        // Counting the differing bytes gives one failure message per row instead of one per byte.
        // The match must be exact, with no tolerance.
        size_t diff = 0;
        for (size_t i = 0; i < dst.size(); ++i) diff += dst[i] != want[i];
        EXPECT_EQ(diff, 0u) << args.str();
    }
}

// ---- Colour ----------------------------------------------------------------------------

struct Planes {
    // The planes are in the order in which the converter takes its outputs: blue, green, red.
    Bytes b, g, r;
    explicit Planes(size_t n) : b(n), g(n), r(n) {}
};

TEST(ImageColour, KnownValues) {
    // -1: not checked. Values are v + 0.5 truncated and clamped.
    struct Case {
        // The expected values are ints so that -1 lies outside the byte range and can mean "skip".
        uint8_t y, u, v;
        int b, g, r;
    } cases[] = {
        {255, 128, 128, 255, 255, 255},
        {0, 128, 255, -1, -1, 178},  // 0 + 1.402 x 127 + 0.5
        {0, 128, 128, 0, 0, 0},
        {128, 255, 128, 255, 84, 128},  // 128 + 1.772 x 127 clamped; 128 - 0.34414 x 127 + 0.5
        {10, 0, 128, 0, 54, 10},        // 10 - 226.8 clamped; 10 + 44.05 + 0.5
    };
    for (const Case &c : cases) {
        const int w = 4, h = 2;
        // A 4x2 picture has 8 luma samples and 2 of each chroma. Each plane holds a single value,
        // so all 8 pixels must come out alike, whichever chroma sample they use.
        Bytes y(w * h, c.y), u(w * h / 4, c.u), v(w * h / 4, c.v);
        Planes o(w * h);
        ASSERT_EQ(kova_ipc_i420_to_rgb(y.data(), u.data(), v.data(), w, h, o.b.data(), o.g.data(), o.r.data()), 0);
        for (int i = 0; i < w * h; ++i) {
            if (c.b >= 0) {
                EXPECT_EQ(o.b[i], c.b) << int(c.y) << "," << int(c.u) << "," << int(c.v);
            }
            if (c.g >= 0) {
                EXPECT_EQ(o.g[i], c.g) << int(c.y) << "," << int(c.u) << "," << int(c.v);
            }
            if (c.r >= 0) {
                EXPECT_EQ(o.r[i], c.r) << int(c.y) << "," << int(c.u) << "," << int(c.v);
            }
        }
    }
}

TEST(ImageColour, RefusesNullAndOddSizes) {
    // One 64-byte buffer serves as every plane, since each of these calls must be refused. The
    // null checks try the first and the last pointer of the list.
    Bytes p(64);
    uint8_t *d = p.data();
    EXPECT_EQ(kova_ipc_i420_to_rgb(nullptr, d, d, 4, 4, d, d, d), OPRT_IMAGE_NULL);
    EXPECT_EQ(kova_ipc_i420_to_rgb(d, d, d, 4, 4, d, d, nullptr), OPRT_IMAGE_NULL);
    EXPECT_EQ(kova_ipc_i420_to_rgb(d, d, d, 0, 4, d, d, d), OPRT_IMAGE_BAD_SIZE);
    EXPECT_EQ(kova_ipc_i420_to_rgb(d, d, d, 3, 4, d, d, d), OPRT_IMAGE_BAD_SIZE);
    EXPECT_EQ(kova_ipc_i420_to_rgb(d, d, d, 4, 5, d, d, d), OPRT_IMAGE_BAD_SIZE);
}

TEST(ImageColour, WithinOneOfPillow) {
    for (const auto &wh : {std::pair<int, int>{2, 2}, {64, 36}, {130, 74}}) {
        const int w = wh.first, h = wh.second;
        const Bytes img = random_bytes(image_size(w, h, true), static_cast<unsigned>(w * 31 + h));
        const size_t n = static_cast<size_t>(w) * h;
        Planes o(n);
        // U starts after the n luma bytes and V a quarter of n later. For 64x36, n is 2304, U is
        // at 2304, V at 2880, and the image ends at 3456.
        ASSERT_EQ(kova_ipc_i420_to_rgb(img.data(), img.data() + n, img.data() + n * 5 / 4, w, h, o.b.data(),
                                       o.g.data(), o.r.data()),
                  0);
        const Bytes pil = python(kPil + " " + std::to_string(w) + " " + std::to_string(h), img);
        ASSERT_EQ(pil.size(), 3 * n);
        for (size_t i = 0; i < n; ++i) {
            // The helper's output is planar: n red bytes, then n green, then n blue. The bytes are
            // promoted to int before the subtraction, so a negative difference reaches abs intact.
            ASSERT_LE(std::abs(o.r[i] - pil[i]), 1) << "red at " << i;
            ASSERT_LE(std::abs(o.g[i] - pil[n + i]), 1) << "green at " << i;
            ASSERT_LE(std::abs(o.b[i] - pil[2 * n + i]), 1) << "blue at " << i;
        }
    }
}

// ---- QR clean-up -----------------------------------------------------------------------

TEST(ImageQr, ParameterLimits) {
    // This is the largest size in the table; the smaller cases read only the front of the same
    // buffer.
    const Bytes img = random_bytes(320 * 240, 5);
    struct Case {
        int w, h, threshold, enlarge, want;
    } cases[] = {
        {320, 240, 99, 0, OPRT_IMAGE_BAD_PARAM},  {320, 240, 151, 0, OPRT_IMAGE_BAD_PARAM},
        {320, 240, 120, 2, OPRT_IMAGE_BAD_PARAM}, {320, 240, 120, -1, OPRT_IMAGE_BAD_PARAM},
        {0, 240, 120, 0, OPRT_IMAGE_BAD_SIZE},    {320, 0, 120, 0, OPRT_IMAGE_BAD_SIZE},
        // Narrower than high: the centred square would start left of the image.
        {200, 240, 120, 0, OPRT_IMAGE_BAD_SIZE},
        // Enlarging a square below 4 pixels is a bicubic resize the taps cannot serve.
        {320, 3, 120, 1, OPRT_IMAGE_BAD_SIZE},
        {320, 240, 100, 0, 0},                    {320, 240, 150, 1, 0},
        {240, 240, 120, 0, 0},                    {320, 3, 120, 0, 0},
    };
    for (const Case &c : cases) {
        // These starting values show what the call wrote: a refusal must leave out null, and a
        // success must replace the -1 sizes.
        uint8_t *out = nullptr;
        int ow = -1, oh = -1;
        EXPECT_EQ(kova_ipc_qrcode_image_enhance(img.data(), c.w, c.h, &out, &ow, &oh, c.threshold, c.enlarge), c.want)
            << c.w << "x" << c.h << " threshold " << c.threshold << " enlarge " << c.enlarge;
        if (c.want == 0) {
            EXPECT_NE(out, nullptr);
            // The result is a square whose side is the image height, doubled when enlarging: 240
            // or 480 for 320x240.
            EXPECT_EQ(ow, c.enlarge ? 2 * c.h : c.h);
            EXPECT_EQ(oh, ow);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        // The caller owns the result and releases it with free. After a refusal out is null, for
        // which free does nothing.
        std::free(out);
    }
    uint8_t *out = nullptr;
    int ow = 0, oh = 0;
    EXPECT_EQ(kova_ipc_qrcode_image_enhance(nullptr, 320, 240, &out, &ow, &oh, 120, 0), OPRT_IMAGE_NULL);
    // With enlarging on, each of the first three allocations is made to fail in turn. None may
    // leave the caller a pointer to a partial result.
    for (int nth : {1, 2, 3}) {
        kova_image_test_fail_alloc(nth);
        EXPECT_EQ(kova_ipc_qrcode_image_enhance(img.data(), 320, 240, &out, &ow, &oh, 120, 1), OPRT_IMAGE_NULL) << nth;
        EXPECT_EQ(out, nullptr);
        kova_image_test_fail_alloc(0);
    }
}

TEST(ImageQr, EnlargedResultAndItsBorder) {
    const int w = 320, h = 240, side = 480;
    const Bytes img = random_bytes(w * h, 9);
    uint8_t *out = nullptr;
    int ow = 0, oh = 0;
    ASSERT_EQ(kova_ipc_qrcode_image_enhance(img.data(), w, h, &out, &ow, &oh, 128, 1), 0);
    ASSERT_EQ(ow, 480);
    ASSERT_EQ(oh, 480);
    // The same steps by hand: crop, bicubic 2x, binarise inside the border.
    Bytes crop(h * h);
    // The square is centred: (320 - 240) / 2 = 40, so each row copies columns 40 to 279.
    for (int r = 0; r < h; ++r) std::memcpy(&crop[r * h], &img[r * w + (w - h) / 2], h);
    Bytes big(side * side);
    ASSERT_EQ(kova_ipc_image_resize(crop.data(), h, h, side, side, 0, KOVA_IMAGE_BICUBIC, big.data()), 0);
    // Starting from a copy of the resized picture keeps the outermost ring grey, because the loop
    // below binarises from 1 to side - 2 only.
    Bytes bin = big;
    for (int r = 1; r < side - 1; ++r)
        for (int c = 1; c < side - 1; ++c) bin[r * side + c] = big[r * side + c] < 128 ? 0 : 255;
    // Row and column 0 and the last two rows and columns are not eroded: they
    // stay as binarised (the outermost ones as resized).
    for (int i = 0; i < side; ++i)
        for (int edge : {0, side - 2, side - 1}) {
            ASSERT_EQ(out[edge * side + i], bin[edge * side + i]) << "row " << edge << " col " << i;
            ASSERT_EQ(out[i * side + edge], bin[i * side + edge]) << "col " << edge << " row " << i;
        }
    Bytes want(side * side);
    // Erosion must run on the binarised picture, not on the resized one. Only rows and columns 1
    // to 477 of its result are compared, as the edges were checked against bin above.
    kova_image_qr_erode(bin.data(), want.data(), side);
    for (int r = 1; r <= side - 3; ++r)
        for (int c = 1; c <= side - 3; ++c) ASSERT_EQ(out[r * side + c], want[r * side + c]);
    std::free(out);
}

TEST(ImageQr, ErosionInPlaceEqualsSeparateTargetAndReference) {
    // Side 3 leaves no pixel to erode, as the range 1 to side - 3 is empty. Side 4 leaves just the
    // one at (1, 1).
    for (int side : {3, 4, 5, 17, 64}) {
        Bytes img = random_bytes(side * side, static_cast<unsigned>(side));
        // Three of four byte values have a low bit set and turn white. Of the rest, those from
        // 0x80 up become 0 and the others stay: 0x05 gives 255, 0x84 gives 0, 0x7C stays 124.
        for (auto &p : img) p = (p & 3) ? 255 : (p & 0x80 ? 0 : p);  // mostly white, some dark and grey
        // The separate target starts as a copy of the source, so that edge pixels the erosion
        // leaves alone hold the same values as in the in-place run.
        Bytes sep = img;
        kova_image_qr_erode(img.data(), sep.data(), side);
        Bytes inplace = img;
        // With source and target the same buffer, pixels already eroded must not influence those
        // still to come, or the result would differ from sep.
        kova_image_qr_erode(inplace.data(), inplace.data(), side);
        EXPECT_EQ(inplace, sep) << side;
        EXPECT_EQ(python(kRef + " erode " + std::to_string(side), img), sep) << side;
    }
}

}  // namespace
