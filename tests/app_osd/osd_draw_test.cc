// The overlay drawing and text library: pixels, shapes and clearing on
// canvases in both pixel formats, encoding detection, UTF-8 to GB2312
// against Python's codec, glyphs of the synthetic fonts (each encodes its
// own index) drawn at the expected pixels, and DMF.
#include "app_osd.h"
#include "board/board_simdev.h"
#include "osd_draw.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kH16 = 10, kH4 = 11;

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

class OsdDraw : public ::testing::Test {
protected:
    void SetUp() override {
        board_simdev_reset();
        ASSERT_EQ(0, OsdInit());
        // Two canvases in test memory: 16-bit 20 x 10, 4-bit 9 x 4.
        px16_.assign(20 * 10, 0);
        px4_.assign(5 * 4, 0);
        g_osd_canvas[kH16] = {kH16, {0, px16_.data(), 20, 10, 40, 0, 0}, 0};
        g_osd_canvas[kH4] = {kH4, {0, px4_.data(), 9, 4, 5, 3, 0}, 3};
    }
    void TearDown() override {
        g_osd_canvas[kH16].handle = g_osd_canvas[kH4].handle = 0xFFFFFFFFu;
        OsdDeinit();
        board_simdev_reset();
    }
    uint16_t at16(int x, int y) const { return px16_[y * 20 + x]; }
    std::set<std::pair<int, int>> set16() const {
        std::set<std::pair<int, int>> s;
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x)
                if (at16(x, y)) s.insert({x, y});
        return s;
    }
    std::vector<uint16_t> px16_;
    std::vector<uint8_t> px4_;
    kova_test::TempBoardRoot root_;
};

TEST_F(OsdDraw, PixelsInBothFormatsAndRefusals) {
    EXPECT_EQ(0, OSD_DrawPixel(kH16, 3, 2, 0xABCD));
    EXPECT_EQ(0xABCD, at16(3, 2));
    EXPECT_EQ(0, OSD_DrawPixel(kH4, 0, 1, 0x1A));  // even x: high nibble, low 4 bits only
    EXPECT_EQ(0, OSD_DrawPixel(kH4, 1, 1, 0x05));  // odd x: low nibble
    EXPECT_EQ(0xA5, px4_[5]);
    EXPECT_EQ(0, OSD_DrawPixel(kH4, 8, 3, 0x7));
    EXPECT_EQ(0x70, px4_[19]);
    struct {
        uint32_t h;
        int x, y;
    } refused[] = {{kH16, 20, 0}, {kH16, 0, 10}, {kH16, -1, 0}, {kH16, 0, -1}, {kH4, 9, 0},
                   {OSD_MAX_HANDLE, 0, 0}, {12, 0, 0} /* free slot */};
    for (auto &r : refused) EXPECT_EQ(1, OSD_DrawPixel(r.h, r.x, r.y, 1)) << r.h << " " << r.x << "," << r.y;
}

TEST_F(OsdDraw, LinesRectanglesCirclesClear) {
    using P = std::set<std::pair<int, int>>;
    EXPECT_EQ(0, OSD_DrawLine(kH16, 1, 1, 5, 1, 1, 1));
    EXPECT_EQ((P{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}), set16());
    px16_.assign(px16_.size(), 0);
    EXPECT_EQ(0, OSD_DrawLine(kH16, 0, 0, 4, 2, 1, 1));  // DDA: error starts at -0.5
    EXPECT_EQ((P{{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}), set16());
    px16_.assign(px16_.size(), 0);
    EXPECT_EQ(0, OSD_DrawLine(kH16, 2, 5, 2, 3, 2, 1));  // vertical, two wide
    EXPECT_EQ((P{{2, 3}, {2, 4}, {2, 5}, {3, 3}, {3, 4}, {3, 5}}), set16());
    px16_.assign(px16_.size(), 0);
    EXPECT_EQ(0, OSD_DrawRect(kH16, 1, 1, 4, 3, 1, 7));
    EXPECT_EQ((P{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {1, 2}, {4, 2}, {1, 3}, {2, 3}, {3, 3}, {4, 3}}), set16());
    px16_.assign(px16_.size(), 0);
    EXPECT_EQ(0, OSD_FillRect(kH16, 18, 8, 5, 5, 9));  // clipped at the canvas
    EXPECT_EQ((P{{18, 8}, {19, 8}, {18, 9}, {19, 9}}), set16());
    EXPECT_EQ(0, OSD_FillRect(kH4, 0, 0, 9, 4, 0x3));
    EXPECT_EQ(0x33, px4_[0]);
    EXPECT_EQ(0x30, px4_[4] & 0xF0);
    px16_.assign(px16_.size(), 0);
    EXPECT_EQ(0, OSD_DrawCircle(kH16, 10, 5, 3, 1));
    for (auto p : {std::pair<int, int>{13, 5}, {10, 8}, {7, 5}, {10, 2}}) EXPECT_EQ(1, at16(p.first, p.second));
    EXPECT_EQ(0, at16(10, 5));
    px16_.assign(px16_.size(), 0);
    EXPECT_EQ(0, OSD_DrawArc(kH16, 10, 5, 3, 0, 90, 1));  // the lower right quarter (y grows down)
    EXPECT_EQ(1, at16(13, 5));
    EXPECT_EQ(1, at16(10, 8));
    EXPECT_EQ(0, at16(7, 5));
    EXPECT_EQ(1, OSD_DrawArc(kH16, 10, 5, 3, 90, 0, 1));
    EXPECT_EQ(0, OSD_ClearCanvas(kH16));
    EXPECT_EQ(0x2323, at16(19, 9));
    EXPECT_EQ(0, OSD_ClearCanvas(kH4));
    EXPECT_EQ(std::vector<uint8_t>(20, 0), px4_);
    EXPECT_EQ(1, OSD_ClearCanvas(12));
}

TEST_F(OsdDraw, EncodingDetection) {
    struct {
        const char *text;
        int want;
    } rows[] = {
        {nullptr, OSD_TEXT_NONE},          {"", OSD_TEXT_NONE},
        {"door 1", OSD_TEXT_UTF8},         {"\xEF\xBB\xBF\xE4\xB8\xAD", OSD_TEXT_UTF8_BOM},
        {"\xE4\xB8\xAD\xE6\x96\x87", OSD_TEXT_UTF8},  // UTF-8 "中文"
        {"\xD6\xD0\xCE\xC4", OSD_TEXT_GB2312},        // GB2312 "中文"
        {"a\xC0\x80", OSD_TEXT_GB2312},               // overlong: not UTF-8
        {"\xE4\xB8", OSD_TEXT_GB2312},                // cut
    };
    for (auto &r : rows) EXPECT_EQ(r.want, OSD_TextEncoding(r.text)) << (r.text ? r.text : "(null)");
}

TEST_F(OsdDraw, Utf8MapsToPythonsGb2312) {
    std::ifstream f(TEXT_VECTORS);
    ASSERT_TRUE(f.good());
    std::string utf8hex, gbhex;
    size_t n = 0;
    std::string all_utf8, all_gb;
    while (f >> utf8hex >> gbhex) {
        const std::string u = unhex(utf8hex), g = unhex(gbhex);
        char out[8];
        ASSERT_EQ(2u, OSD_TextToGb2312(u.c_str(), out, sizeof out)) << utf8hex;
        EXPECT_EQ(g, std::string(out, 2)) << utf8hex;
        if (n % 97 == 0) {
            all_utf8 += u + "a";
            all_gb += g + "a";
        }
        ++n;
    }
    EXPECT_EQ(7445u, n);
    // Mixed text, with and without the byte-order mark.
    char out[4096];
    EXPECT_EQ(all_gb.size(), OSD_TextToGb2312(all_utf8.c_str(), out, sizeof out));
    EXPECT_EQ(all_gb, std::string(out));
    EXPECT_EQ(all_gb, std::string(out, OSD_TextToGb2312(("\xEF\xBB\xBF" + all_utf8).c_str(), out, sizeof out)));
    // GB2312 input is kept; a character without a code is '?'; a 4-byte
    // sequence ends the text; the output is never overrun.
    EXPECT_EQ(4u, OSD_TextToGb2312("\xD6\xD0\xCE\xC4", out, sizeof out));
    EXPECT_STREQ("\xD6\xD0\xCE\xC4", out);
    EXPECT_EQ(2u, OSD_TextToGb2312("a\xE2\x82\xAC", out, sizeof out));  // the euro sign
    EXPECT_STREQ("a?", out);
    EXPECT_EQ(1u, OSD_TextToGb2312("\xEF\xBB\xBF" "b\xF0\x9F\x98\x80z", out, sizeof out));
    EXPECT_STREQ("b", out);
    EXPECT_EQ(2u, OSD_TextToGb2312("\xE4\xB8\xAD\xE6\x96\x87", out, 4));  // one pair and the zero fit
    EXPECT_EQ(0u, OSD_TextToGb2312(nullptr, out, sizeof out));
}

TEST_F(OsdDraw, GlyphsOfTheFontsAtTheirPixels) {
    // Synthetic fonts: row 0 of a glyph holds its index's low byte, row 1
    // the high byte, in the first byte of the row.
    const uint8_t *a = OSD_AsciiGlyph(0, 'A');
    ASSERT_NE(nullptr, a);
    EXPECT_EQ('A', a[0]);
    const uint8_t *zh = OSD_Gb2312Glyph(1, 0xD6, 0xD0);  // index (0xD6-0xA1)*94 + (0xD0-0xA1) = 5029
    ASSERT_NE(nullptr, zh);
    EXPECT_EQ(5029 & 0xFF, zh[0]);
    EXPECT_EQ(5029 >> 8, zh[4]);
    // Second bytes below 0xA1 and codes past the grid have no glyph.
    EXPECT_EQ(nullptr, OSD_Gb2312Glyph(0, 0xA1, 0x41));
    EXPECT_EQ(nullptr, OSD_Gb2312Glyph(0, 0xB0, 0xA0));
    EXPECT_EQ(nullptr, OSD_Gb2312Glyph(0, 0xFF, 0xA1));
    EXPECT_EQ(nullptr, OSD_Gb2312Glyph(4, 0xB0, 0xA1));
    EXPECT_EQ(nullptr, OSD_Gb2312Glyph(3, 0xD6, 0xD0));  // past the end of the short 64 x 64 font
    EXPECT_NE(nullptr, OSD_Gb2312Glyph(3, 0xB0, 0xFE));

    // Drawn: "A" then GB2312 "中" (UTF-8 input) in size 0 on a 16-bit canvas
    // of 40 x 20 at (2, 1), spacing 1.
    std::vector<uint16_t> px(40 * 20, 0);
    g_osd_canvas[12] = {12, {0, px.data(), 40, 20, 80, 0, 0}, 0};
    OsdTextLayout lay{8, 0, 0x1234, 2, 1, 0, 0, 0, 1, 0};
    EXPECT_EQ(2, OSD_DrawText(12, &lay, 0, "A\xE4\xB8\xAD"));
    auto bit = [&](int x, int y) { return px[y * 40 + x] == 0x1234; };
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(bool('A' & (0x80 >> x)), bit(2 + x, 1)) << x;
        EXPECT_FALSE(bit(2 + x, 2)) << x;  // high byte of 'A' is 0
    }
    // "中" starts at x = 2 + 8 + 1 with index 5029 = 0x13A5.
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(bool(0xA5 & (0x80 >> x)), bit(11 + x, 1)) << x;
        EXPECT_EQ(bool(0x13 & (0x80 >> x)), bit(11 + x, 2)) << x;
    }
    EXPECT_TRUE(bit(11 + 0, 1 + 2));  // the diagonal from row 2
    EXPECT_TRUE(bit(11 + 5, 1 + 7));
    g_osd_canvas[12].handle = 0xFFFFFFFFu;
}

TEST_F(OsdDraw, TextWrapsIntoLinesAndColumns) {
    std::vector<uint16_t> px(64 * 64, 0);
    g_osd_canvas[12] = {12, {0, px.data(), 64, 64, 128, 0, 0}, 0};
    // Two per line, line spacing 2: "!!!" puts the third glyph on line 2.
    OsdTextLayout lay{2, 0, 1, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(3, OSD_DrawText(12, &lay, 0, "!!\x01!"));  // control bytes are skipped
    auto row0 = [&](int x, int y) { return px[y * 64 + x] != 0; };
    EXPECT_TRUE(row0(7, 0));    // '!' = 0x21: bit 7 in row 0
    EXPECT_TRUE(row0(15, 0));
    EXPECT_TRUE(row0(7, 18));   // next line at y = 16 + 2
    EXPECT_FALSE(row0(23, 0));  // no third glyph on line 1
    // Vertical: the glyphs go down.
    px.assign(px.size(), 0);
    OsdTextLayout vert{2, 0, 1, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(2, OSD_DrawText(12, &vert, 0, "!!"));
    EXPECT_TRUE(row0(7, 16));
    EXPECT_FALSE(row0(15, 0));
    g_osd_canvas[12].handle = 0xFFFFFFFFu;
}

TEST_F(OsdDraw, DmfCanvas) {
    ASSERT_EQ(0, DMF_LoadBitMapFile(16, 16, "/customer/hanzi_16x16"));
    DMF_Canvas c{};
    ASSERT_EQ(0, DMF_CreateCanvas(&c, 30, 17, 0xFF000000u, 0xFFFF8040u));
    EXPECT_EQ(32u, c.width);
    EXPECT_EQ(20u, c.height);
    EXPECT_EQ(2, DMF_DrawText(&c, 0, 0, "A\xD6\xD0"));
    auto fg = [&](int x, int y) { return c.pixels[y * c.width + x] == c.foreground; };
    for (int x = 0; x < 8; ++x) EXPECT_EQ(bool('A' & (0x80 >> x)), fg(x, 0)) << x;
    for (int x = 0; x < 8; ++x) EXPECT_EQ(bool(0xA5 & (0x80 >> x)), fg(8 + x, 0)) << x;
    std::vector<uint16_t> copy(c.width * c.height);
    ASSERT_EQ(0, DMF_CopyCanvas(&c, copy.data(), copy.size()));
    EXPECT_EQ(0x8000u | (31u << 10) | (16u << 5) | 8u, copy[1]);  // 'A' bit 1: foreground
    EXPECT_EQ(0x8000u, copy[0]);                                   // background black
    EXPECT_EQ(-1, DMF_CopyCanvas(&c, copy.data(), copy.size() - 1));
    ASSERT_EQ(0, DMF_WriteCanvasFile(&c, "/tmp/dmf.raw"));
    const std::string file = root_.read("/tmp/dmf.raw");
    ASSERT_EQ(copy.size() * 2, file.size());
    EXPECT_EQ(copy[1] & 0x7FFF, static_cast<uint8_t>(file[2]) | (static_cast<uint8_t>(file[3]) << 8));
    DMF_DestroyCanvas(&c);
    DMF_UnloadBitMapFile();
    EXPECT_EQ(-1, DMF_LoadBitMapFile(16, 16, "/customer/missing"));
}

}  // namespace
