// The BMP loader: conversions against pixels Python computed, the row order,
// and refusals of files the overlay cannot take (clear error, nothing
// written outside the caller's buffer).
#include "loadbmp.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <kova/byte_order.h>

namespace {

// Reads the whole file through stream iterators; the {} is the end-of-stream iterator. A file that
// cannot be opened gives an empty vector and no error, so a missing vector shows up later, when
// the decode of no bytes is not BMP_OK.
std::vector<uint8_t> read_host(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}


// A w x h file of depth bpp, every pixel (b, g, r) = (1, 2, 3).
std::vector<uint8_t> make_bmp(int w, int h, int bpp) {
    // BMP rows are padded to a multiple of 4 bytes: 2 pixels at 24 bpp take 6 bytes and are stored
    // as 8, while 3 pixels take 9 and are stored as 12.
    const size_t row = (static_cast<size_t>(w) * (bpp / 8) + 3) & ~size_t{3};
    // The pixels start at 54, after a 14-byte file header and a 40-byte info header. Fields not
    // set below stay 0, among them the compression field at offset 30, where 0 means uncompressed.
    std::vector<uint8_t> b(54 + row * h, 0);
    b[0] = 'B';
    b[1] = 'M';
    kova::store_le32(b.data() + 2, static_cast<uint32_t>(b.size()));
    kova::store_le32(b.data() + 10, 54);
    kova::store_le32(b.data() + 14, 40);
    kova::store_le32(b.data() + 18, static_cast<uint32_t>(w));
    kova::store_le32(b.data() + 22, static_cast<uint32_t>(h));
    kova::store_le16(b.data() + 26, 1);
    kova::store_le16(b.data() + 28, static_cast<uint16_t>(bpp));
    // The 1, 2, 3 pattern runs on through the row padding, so a row starts with 1 only if the
    // stored rows before it add up to a multiple of 3 bytes. That holds for the 12-byte rows of
    // widths 3 and 4 at 24 bpp; with 8-byte rows the second row starts with 3.
    for (size_t i = 54; i < b.size(); ++i) b[i] = static_cast<uint8_t>(1 + (i - 54) % 3);
    return b;
}

// Points img at the storage of out, so out must outlive img and must not be resized while img is
// used. The stride is left as the caller set it; a zeroed BmpImage leaves the choice to
// bmp_decode.
int decode(const std::vector<uint8_t> &file, int format, std::vector<uint8_t> &out, BmpImage *img) {
    img->data = out.data();
    img->capacity = out.size();
    return bmp_decode(file.data(), file.size(), format, img);
}

// Each line of expected.txt names a file, a format, a pixel position and the pixel's value in hex.
// The file is decoded afresh for each line and that one pixel compared.
TEST(BmpLoader, ConvertsAsPythonPacks) {
    std::ifstream exp(std::string(BMP_VECTORS) + "/expected.txt");
    ASSERT_TRUE(exp.good());
    std::map<std::string, std::vector<uint8_t>> files;
    std::string line;
    int checked = 0;
    while (std::getline(exp, line)) {
        std::istringstream is(line);
        std::string name;
        int format, x, y;
        std::string hex;
        is >> name >> format >> x >> y >> hex;
        // Many lines may name the same file, so its bytes are read once and kept by name.
        if (!files.count(name)) files[name] = read_host(std::string(BMP_VECTORS) + "/" + name);
        const std::vector<uint8_t> &file = files[name];
        std::vector<uint8_t> out(4096, 0xEE);
        BmpImage img{};
        ASSERT_EQ(BMP_OK, decode(file, format, out, &img)) << line;
        const uint32_t px = format < 6 ? 2 : 4;
        // With no stride asked for, output rows are packed tight, without the 4-byte padding of
        // the file: 3 pixels of 2 bytes give a stride of 6.
        EXPECT_EQ(img.stride, img.width * px);
        uint32_t v = 0;
        // Puts the pixel together from its bytes, lowest first, so the result does not depend on
        // the byte order of the host.
        for (uint32_t i = 0; i < px; ++i) v |= static_cast<uint32_t>(out[y * img.stride + x * px + i]) << (8 * i);
        EXPECT_EQ(std::stoul(hex, nullptr, 16), v) << line;
        // Nothing is written past the image.
        EXPECT_EQ(0xEE, out[static_cast<size_t>(img.stride) * img.height]) << line;
        ++checked;
    }
    // Without this an empty expected.txt would pass, having compared nothing.
    EXPECT_GT(checked, 0);
}

// Red at full strength shows where each format keeps its bits: 0xF800 is the top five of 5-6-5,
// 0xFC00 has one set bit above five red ones, and 0xFF00 has four set bits above four red ones,
// which 0x0F00 leaves clear.
TEST(BmpLoader, PureRedInTheIconFormats) {
    struct Row {
        int bpp, format;
        uint16_t want;
    } rows[] = {{24, 1, 0xFF00}, {24, 3, 0xF800}, {32, 1, 0xFF00}, {32, 3, 0xF800}, {24, 4, 0xFC00}, {24, 0, 0x0F00}};
    for (const Row &r : rows) {
        std::vector<uint8_t> f = make_bmp(3, 2, r.bpp);
        // Steps pixel by pixel through both 12-byte rows. At 24 bpp the fourth step of a row falls
        // on its 3 padding bytes, so the next row still starts on a step. At 32 bpp the fourth
        // byte of a pixel keeps its fill value, 1 for the first pixel of either row, yet 0xFF00 is
        // wanted: the top four bits do not come from the file.
        for (size_t i = 54; i < f.size(); i += r.bpp / 8)
            if (i + 2 < f.size()) {
                f[i] = 0;
                f[i + 1] = 0;
                f[i + 2] = 255;
            }
        std::vector<uint8_t> out(12);
        BmpImage img{};
        ASSERT_EQ(BMP_OK, decode(f, r.format, out, &img)) << r.bpp << " " << r.format;
        EXPECT_EQ(r.want, out[0] | (out[1] << 8)) << r.bpp << " " << r.format;
    }
}

// Two 2-byte pixels fill a 4-byte row, so there is no padding, and the output must match the file
// byte for byte.
TEST(BmpLoader, SixteenBitFilesAreCopied) {
    std::vector<uint8_t> f = make_bmp(2, 1, 16);
    kova::store_le16(f.data() + 54, 0x1234);
    kova::store_le16(f.data() + 56, 0xABCD);
    std::vector<uint8_t> out(4);
    BmpImage img{};
    ASSERT_EQ(BMP_OK, decode(f, BMP_FMT_ARGB4444, out, &img));
    EXPECT_EQ((std::vector<uint8_t>{0x34, 0x12, 0xCD, 0xAB}), out);
}

// Each row makes one change to a good 4 x 4, 24 bpp file of 54 + 4 * 12 = 102 bytes, or asks for
// another format. Some rows also fix the order of the checks: a height of 4096 would overflow the
// buffer too, but must be reported as truncated. The offset 0xFFFFFFF0 plus 48 bytes of pixels
// would wrap to 32 in 32-bit arithmetic and seem to fit.
TEST(BmpLoader, RefusesWhatItCannotLoad) {
    struct Row {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> change;
        int format;
        int want;
    } rows[] = {
        {"8 bits per pixel", [](auto &b) { kova::store_le16(b.data() + 28, 8); }, 1, BMP_ERR_DEPTH},
        {"1 bit per pixel", [](auto &b) { kova::store_le16(b.data() + 28, 1); }, 1, BMP_ERR_DEPTH},
        {"12 bits per pixel", [](auto &b) { kova::store_le16(b.data() + 28, 12); }, 1, BMP_ERR_DEPTH},
        {"compressed", [](auto &b) { kova::store_le32(b.data() + 30, 1); }, 1, BMP_ERR_COMPRESSED},
        {"bit fields", [](auto &b) { kova::store_le32(b.data() + 30, 3); }, 1, BMP_ERR_COMPRESSED},
        {"negative height", [](auto &b) { kova::store_le32(b.data() + 22, static_cast<uint32_t>(-4)); }, 1, BMP_ERR_TOP_DOWN},
        {"zero width", [](auto &b) { kova::store_le32(b.data() + 18, 0); }, 1, BMP_ERR_SIZE},
        {"negative width", [](auto &b) { kova::store_le32(b.data() + 18, static_cast<uint32_t>(-4)); }, 1, BMP_ERR_SIZE},
        {"zero height", [](auto &b) { kova::store_le32(b.data() + 22, 0); }, 1, BMP_ERR_SIZE},
        {"width 4097", [](auto &b) { kova::store_le32(b.data() + 18, 4097); }, 1, BMP_ERR_SIZE},
        {"huge height", [](auto &b) { kova::store_le32(b.data() + 22, 0x7FFFFFFF); }, 1, BMP_ERR_SIZE},
        {"rows beyond the file", [](auto &b) { kova::store_le32(b.data() + 22, 4096); }, 1, BMP_ERR_TRUNCATED},
        {"offset past the end", [](auto &b) { kova::store_le32(b.data() + 10, 0xFFFFFFF0u); }, 1, BMP_ERR_TRUNCATED},
        {"offset inside the headers", [](auto &b) { kova::store_le32(b.data() + 10, 20); }, 1, BMP_ERR_TRUNCATED},
        {"last row cut", [](auto &b) { b.resize(b.size() - 1); }, 1, BMP_ERR_TRUNCATED},
        {"wrong magic", [](auto &b) { b[1] = 'A'; }, 1, BMP_ERR_MAGIC},
        {"headers cut", [](auto &b) { b.resize(40); }, 1, BMP_ERR_SHORT},
        {"empty", [](auto &b) { b.clear(); }, 1, BMP_ERR_SHORT},
        {"no format 5", [](auto &) {}, 5, BMP_ERR_FORMAT},
        {"no format 8", [](auto &) {}, 8, BMP_ERR_FORMAT},
        {"negative format", [](auto &) {}, -1, BMP_ERR_FORMAT},
        {"16-bit file into 32-bit pixels", [](auto &b) { kova::store_le16(b.data() + 28, 16); }, 6, BMP_ERR_FORMAT},
        {"buffer too small", [](auto &) {}, 6, BMP_ERR_BUFFER},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> f = make_bmp(4, 4, 24);
        r.change(f);
        std::vector<uint8_t> out(4 * 4 * 2 + 16, 0xEE);  // 16-bit size: too small for 32-bit pixels
        BmpImage img{};
        img.data = out.data();
        // The loader is told of 32 bytes while out has 48, so the last 16 show a write past the
        // capacity. Format 6 needs 4 * 4 * 4 = 64.
        img.capacity = 4 * 4 * 2;
        EXPECT_EQ(r.want, bmp_decode(f.data(), f.size(), r.format, &img)) << r.what;
        EXPECT_EQ(std::vector<uint8_t>(out.size(), 0xEE), out) << r.what << ": nothing written";
        EXPECT_STRNE("", bmp_strerror(r.want));
    }
}

TEST(BmpLoader, CallerStrideAndCapacity) {
    std::vector<uint8_t> f = make_bmp(3, 2, 24);
    std::vector<uint8_t> out(64, 0);
    BmpImage img{};
    img.stride = 8;  // wider than 3 x 2 bytes
    img.data = out.data();
    // The last row needs only its pixels, not a full stride: 8 + 3 * 2 = 14 bytes are enough, and
    // the 13 tried below are one too few.
    img.capacity = 8 + 6;
    ASSERT_EQ(BMP_OK, bmp_decode(f.data(), f.size(), 1, &img));
    EXPECT_EQ(8u, img.stride);
    img.stride = 4;  // narrower than a row
    EXPECT_EQ(BMP_ERR_BUFFER, bmp_decode(f.data(), f.size(), 1, &img));
    // Back to a stride that fits, so that the next refusal can only come from the capacity.
    img.stride = 8;
    img.capacity = 13;
    EXPECT_EQ(BMP_ERR_BUFFER, bmp_decode(f.data(), f.size(), 1, &img));
}

class BmpFiles : public ::testing::Test {
protected:
    kova_test::TempBoardRoot root_;
    void put(const std::string &dev, const std::vector<uint8_t> &b) {
        // Built from a range, the string keeps the zero bytes that a BMP header is full of.
        root_.write(dev, std::string(b.begin(), b.end()));
    }
};

// The same good bytes are stored under four names, so where one loads and another is refused, the
// name alone decides.
TEST_F(BmpFiles, ExtensionAndFileRules) {
    const std::vector<uint8_t> f = make_bmp(2, 2, 24);
    put("/tmp/a.bmp", f);
    put("/tmp/A.BMP", f);
    put("/tmp/noext", f);
    put("/tmp/pic.png", f);
    std::vector<uint16_t> out(4);
    BmpImage img{};
    img.data = out.data();
    // Exactly 2 x 2 pixels of 2 bytes: 8 bytes.
    img.capacity = sizeof(uint16_t) * out.size();
    EXPECT_EQ(0, LoadImageEx("/tmp/a.bmp", &img, 1));
    EXPECT_EQ(2, img.width);
    EXPECT_EQ(2, img.height);
    EXPECT_EQ(-1, LoadImageEx("/tmp/A.BMP", &img, 1));  // the extension keeps its case
    EXPECT_EQ(-1, LoadImageEx("/tmp/noext", &img, 1));
    EXPECT_EQ(-1, LoadImageEx("/tmp/pic.png", &img, 1));
    EXPECT_EQ(-1, LoadImageEx("/tmp/missing.bmp", &img, 1));
    EXPECT_EQ(-1, LoadImageEx(nullptr, &img, 1));
    // The directory has a dot as well; only what follows the last dot counts.
    EXPECT_STREQ("bmp", GetExtName("/a.b/c.bmp"));
    EXPECT_EQ(nullptr, GetExtName("/a/c"));

    BITMAPFILEHEADER fh;
    BITMAPINFO info;
    EXPECT_EQ(0, ReadBmpHeaders("/tmp/a.bmp", &fh, &info));
    // The letters 'B' and 'M' read as a little-endian 16-bit number: 0x42 and 0x4D give 0x4D42.
    EXPECT_EQ(0x4D42, fh.bfType);
    EXPECT_EQ(54u, fh.bfOffBits);
    EXPECT_EQ(24, info.bmiHeader.biBitCount);
    EXPECT_EQ(-1, ReadBmpHeaders("/tmp/missing.bmp", &fh, &info));
    EXPECT_EQ(-1, ReadBmpHeaders(nullptr, &fh, &info));
    // At 69 characters the text is longer than the 54 bytes of headers, so it is refused for its
    // content and not its length.
    root_.write("/tmp/text.bmp", "hello, this is not a bitmap at all, but it is long enough for headers");
    EXPECT_EQ(-1, ReadBmpHeaders("/tmp/text.bmp", &fh, &info));
}

TEST_F(BmpFiles, UnusedLoadersKeepDepthAndCanvasBounds) {
    put("/tmp/a.bmp", make_bmp(3, 2, 24));
    std::vector<uint8_t> out(3 * 2 * 4);
    BmpImage img{};
    img.data = out.data();
    img.capacity = out.size();
    ASSERT_EQ(0, LoadImage("/tmp/a.bmp", &img));
    // LoadImage widens 24 bpp to four bytes per pixel, keeping the order of the three colour bytes
    // and adding 128 as the fourth.
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 128}), std::vector<uint8_t>(out.begin(), out.begin() + 4));

    std::vector<uint8_t> canvas_px(4 * 2 * 2);
    // The 3 x 2 picture fits this 4 x 2 canvas with a column to spare. The next two canvases are
    // each too small in one direction, 2 wide and then 1 high, and the load is refused, not
    // clipped.
    BmpCanvas canvas{4, 2, 8, canvas_px.data()};
    EXPECT_EQ(0, LoadCanvasEx("/tmp/a.bmp", &canvas, 1));
    BmpCanvas narrow{2, 2, 4, canvas_px.data()};
    EXPECT_EQ(-1, LoadCanvasEx("/tmp/a.bmp", &narrow, 1));
    BmpCanvas low{4, 1, 8, canvas_px.data()};
    EXPECT_EQ(-1, LoadCanvasEx("/tmp/a.bmp", &low, 1));

    // Width and height start at 0 and are filled in by the load; the 16 bytes of canvas_px are
    // used again as the pixel store.
    BmpBitmap bm{0, 0, canvas_px.data(), canvas_px.size()};
    EXPECT_EQ(0, LoadBitmapToBitmapEx("/tmp/a.bmp", &bm, 3));
    EXPECT_EQ(3u, bm.width);
    EXPECT_EQ(2u, bm.height);
    EXPECT_EQ(-1, LoadBitmapToBitmapEx("/tmp/missing.bmp", &bm, 3));
}

}  // namespace
