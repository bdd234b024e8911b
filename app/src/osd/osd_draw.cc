// The overlay drawing and text library and DMF (osd_draw.h).
#include "osd_draw.h"

#include "app_osd.h"
#include "board/board.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Finds the slot to draw into, or NULL when the region is not registered or its pixels are not
// mapped. OsdGetCanvas fills in the canvas address, while OsdRegisterCanvas and OsdUpdateCanvas
// zero it, so a caller must get the canvas, draw, then update, and get it again before drawing
// more.
const OsdCanvasSlot *canvas_of(uint32_t handle) {
    if (handle >= OSD_MAX_HANDLE) return nullptr;
    const OsdCanvasSlot &s = g_osd_canvas[handle];
    if (s.handle == 0xFFFFFFFFu || !s.canvas.virtAddr) return nullptr;
    return &s;
}

bool four_bit(const OsdCanvasSlot &s) { return s.format == 3; }

// The drawing calls rely on this bounds check for clipping, so they may pass coordinates partly or
// wholly outside the canvas. Returns 1 for a pixel outside, 0 for one written.
int put_pixel(const OsdCanvasSlot &s, int x, int y, uint32_t colour) {
    const MI_RGN_CanvasInfo &c = s.canvas;
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= c.u32Width || static_cast<uint32_t>(y) >= c.u32Height) return 1;
    uint8_t *row = static_cast<uint8_t *>(c.virtAddr) + static_cast<size_t>(y) * c.u32Stride;
    if (four_bit(s)) {
        // Two pixels share a byte, the even x in the high nibble, and the neighbour's nibble must
        // survive. At x = 5 the colour goes into the low nibble of byte 2.
        uint8_t &b = row[x / 2];
        const uint8_t v = colour & 0x0F;
        b = (x % 2 == 0) ? static_cast<uint8_t>((b & 0x0F) | (v << 4)) : static_cast<uint8_t>((b & 0xF0) | v);
    } else {
        // 16-bit pixels are stored low byte first.
        row[x * 2] = static_cast<uint8_t>(colour);
        row[x * 2 + 1] = static_cast<uint8_t>(colour >> 8);
    }
    return 0;
}

// A DDA whose error term starts at -0.5; pixels off the canvas are skipped.
void line(const OsdCanvasSlot &s, int x0, int y0, int x1, int y1, uint32_t colour) {
    const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const int sx = x1 >= x0 ? 1 : -1, sy = y1 >= y0 ? 1 : -1;
    const bool x_major = dx >= dy;
    const int steps = x_major ? dx : dy;
    // With both ends on the same point steps is 0; the slope is then set without dividing, and the
    // loop plots that one pixel.
    const double slope = steps ? static_cast<double>(x_major ? dy : dx) / steps : 0.0;
    double err = -0.5;
    int x = x0, y = y0;
    // Both ends are drawn, so steps + 1 pixels. From (0,0) to (4,2) the slope is 0.5 and the
    // pixels are (0,0), (1,1), (2,1), (3,2), (4,2).
    for (int i = 0; i <= steps; ++i) {
        put_pixel(s, x, y, colour);
        err += slope;
        if (err >= 0) {
            if (x_major) y += sy;
            else x += sx;
            err -= 1.0;
        }
        if (x_major) x += sx;
        else y += sy;
    }
}

}  // namespace

extern "C" int OSD_DrawPixel(uint32_t handle, int x, int y, uint32_t colour) {
    const OsdCanvasSlot *s = canvas_of(handle);
    return s ? put_pixel(*s, x, y, colour) : 1;
}

extern "C" int OSD_DrawLine(uint32_t handle, int x0, int y0, int x1, int y1, int thickness, uint32_t colour) {
    const OsdCanvasSlot *s = canvas_of(handle);
    if (!s || thickness < 1) return 1;
    // Thickness repeats the line beside itself, across its main direction.
    const bool x_major = std::abs(x1 - x0) >= std::abs(y1 - y0);
    // The copies go towards larger y (or x for a steep line) and are not centred: a horizontal
    // line at y = 10 with thickness 3 covers rows 10 to 12.
    for (int t = 0; t < thickness; ++t)
        line(*s, x0 + (x_major ? 0 : t), y0 + (x_major ? t : 0), x1 + (x_major ? 0 : t), y1 + (x_major ? t : 0), colour);
    return 0;
}

extern "C" int OSD_DrawRect(uint32_t handle, int x, int y, int w, int h, int thickness, uint32_t colour) {
    const OsdCanvasSlot *s = canvas_of(handle);
    if (!s || w < 1 || h < 1 || thickness < 1) return 1;
    // Last column and row inside the rectangle: x = 10 and w = 5 give 14. The border grows inwards
    // from these edges, so the outer size stays w by h.
    const int r = x + w - 1, b = y + h - 1;
    for (int t = 0; t < thickness; ++t) {
        line(*s, x, y + t, r, y + t, colour);
        line(*s, x, b - t, r, b - t, colour);
        line(*s, x + t, y, x + t, b, colour);
        line(*s, r - t, y, r - t, b, colour);
    }
    return 0;
}

extern "C" int OSD_FillRect(uint32_t handle, int x, int y, int w, int h, uint32_t colour) {
    const OsdCanvasSlot *s = canvas_of(handle);
    if (!s || w < 1 || h < 1) return 1;
    // 4-bit fills repeat the colour in both nibbles of each byte.
    const uint32_t c = four_bit(*s) ? ((colour & 0x0F) | ((colour & 0x0F) << 4)) : colour;
    for (int yy = y; yy < y + h; ++yy)
        for (int xx = x; xx < x + w; ++xx) put_pixel(*s, xx, yy, c);
    return 0;
}

// Plots one point per whole degree, both ends included. Rows grow downwards, so angles run
// clockwise on the picture: with r = 10, 90 degrees is (cx, cy + 10). An arc across 0 needs an end
// above 360, such as 350 to 370, because end_deg < start_deg is refused.
extern "C" int OSD_DrawArc(uint32_t handle, int cx, int cy, int r, int start_deg, int end_deg, uint32_t colour) {
    const OsdCanvasSlot *s = canvas_of(handle);
    if (!s || r < 0 || end_deg < start_deg) return 1;
    for (int d = start_deg; d <= end_deg; ++d) {
        const double a = d * M_PI / 180.0;
        put_pixel(*s, cx + static_cast<int>(std::lround(r * std::cos(a))),
                  cy + static_cast<int>(std::lround(r * std::sin(a))), colour);
    }
    return 0;
}

extern "C" int OSD_DrawCircle(uint32_t handle, int cx, int cy, int r, uint32_t colour) {
    // Stops at 359 because 360 would plot the point of 0 degrees again.
    return OSD_DrawArc(handle, cx, cy, r, 0, 359, colour);
}

extern "C" int OSD_ClearCanvas(uint32_t handle) {
    const OsdCanvasSlot *s = canvas_of(handle);
    if (!s) return 1;
    // Clears whole strides, including bytes past the visible width. A 4-bit canvas becomes palette
    // index 0; a 16-bit one gets 0x23 in both bytes, so each pixel reads 0x2323.
    std::memset(s->canvas.virtAddr, four_bit(*s) ? 0 : 0x23, static_cast<size_t>(s->canvas.u32Stride) * s->canvas.u32Height);
    return 0;
}

// ---- Encodings ---------------------------------------------------------------

namespace {

// One UTF-8 character: its length (1..3), 0 at a 4-byte or broken sequence.
int utf8_char(const uint8_t *p, uint16_t *cp) {
    if (p[0] < 0x80) {
        *cp = p[0];
        return 1;
    }
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80 in overlong form, hence the
    // 0xC2 limit. A terminating zero is not a continuation byte, so these checks stop at the end
    // of the text and do not read beyond it.
    if ((p[0] & 0xE0) == 0xC0 && p[0] >= 0xC2 && cont(p[1])) {
        *cp = static_cast<uint16_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
        return 2;
    }
    if ((p[0] & 0xF0) == 0xE0 && cont(p[1]) && cont(p[2])) {
        // For example E4 B8 AD gives 0x4000 | 0x0E00 | 0x2D = 0x4E2D.
        uint16_t v = static_cast<uint16_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        // Refuses overlong forms and the surrogate range, neither of which is valid UTF-8.
        if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
        *cp = v;
        return 3;
    }
    return 0;
}

// One refused sequence decides for the whole text: a single 4-byte character makes
// OSD_TextEncoding report GB2312.
bool valid_utf8(const uint8_t *p) {
    uint16_t cp;
    while (*p) {
        int n = utf8_char(p, &cp);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

}  // namespace

extern "C" int OSD_TextEncoding(const char *text) {
    if (!text || !*text) return OSD_TEXT_NONE;
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    // Text with a byte order mark is not checked any further, so OSD_TextToGb2312 can still meet a
    // broken sequence in it. Plain ASCII has no mark and counts as UTF-8; GB2312 is the fallback.
    if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return OSD_TEXT_UTF8_BOM;
    return valid_utf8(p) ? OSD_TEXT_UTF8 : OSD_TEXT_GB2312;
}

// Linear search of the table; 0 means there is no entry. In a two-byte code the low byte is the
// first byte of the text, as OSD_TextToGb2312 writes it: bytes D6 D0 correspond to 0xD0D6.
extern "C" uint16_t OSD_UnicodeToGb2312(uint16_t unicode) {
    for (const OsdUnicodePair &pair : g_osd_unicode_gb2312)
        if (pair.unicode == unicode) return pair.code;
    return 0;
}

// Converts to zero-terminated GB2312 and returns the length without the terminator. Output that
// does not fit is cut short without an error; NULL or empty text gives an empty string.
extern "C" size_t OSD_TextToGb2312(const char *text, char *out, size_t out_size) {
    if (!out || out_size == 0) return 0;
    size_t n = 0;
    const int enc = OSD_TextEncoding(text);
    if (enc == OSD_TEXT_NONE) {
        out[0] = 0;
        return 0;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    if (enc == OSD_TEXT_GB2312) {
        while (*p && n + 1 < out_size) out[n++] = static_cast<char>(*p++);
        // The copy loop kept one byte free for this terminator. It counts bytes, so the cut may
        // fall inside a two-byte character; lay_out stops at such a lone first byte.
        out[n] = 0;
        return n;
    }
    if (enc == OSD_TEXT_UTF8_BOM) p += 3;
    while (*p) {
        uint16_t cp = 0;
        const int len = utf8_char(p, &cp);
        // Ends the conversion at a broken sequence but keeps what was converted before it.
        if (len == 0) break;
        p += len;
        uint16_t code = OSD_UnicodeToGb2312(cp);
        if (code == 0 && cp != 0) code = '?';
        const size_t need = code > 255 ? 2 : 1;
        // Keeps characters whole and leaves room for the terminator: with out_size 4 and n = 2, a
        // two-byte code needs 5 bytes in total and is left out.
        if (n + need + 1 > out_size) break;
        out[n++] = static_cast<char>(code & 0xFF);
        if (code > 255) out[n++] = static_cast<char>(code >> 8);
    }
    out[n] = 0;
    return n;
}

// ---- Glyphs and layout -----------------------------------------------------------

namespace {

// A glyph inside a mapping, or NULL when any byte of it would lie outside.
const uint8_t *glyph_in(const uint8_t *base, uint64_t size, uint64_t index, uint64_t glyph_bytes) {
    // A font that is not loaded has a NULL base and ends here too. The last byte of the glyph
    // counts: index 0 with 32-byte glyphs needs a mapping of at least 32 bytes.
    if (!base || (index + 1) * glyph_bytes > size) return nullptr;
    return base + index * glyph_bytes;
}

// The GB2312 grid runs from A1A1; a second byte below 0xA1 would index
// before the glyph its first byte names.
int64_t gb2312_index(uint8_t b0, uint8_t b1) {
    if (b0 < 0xA1 || b0 > 0xFE || b1 < 0xA1 || b1 > 0xFE) return -1;
    // Each first byte covers 94 glyphs, and 15295 is 0xA1 * 94 + 0xA1, so A1A1 gives 0. B0A1 gives
    // 16705 - 15295 = 1410, which is 15 full rows.
    return (static_cast<int64_t>(b0) * 94 + b1) - 15295;
}

template <typename Plot>
void draw_glyph(const uint8_t *g, uint32_t w, uint32_t h, Plot plot) {
    // Each glyph row starts on a byte boundary, with the leftmost pixel in the top bit. In a
    // 24-pixel row of 3 bytes, x = 10 is tested with 0x20 in byte 1.
    const uint32_t stride = (w + 7) / 8;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (g[y * stride + x / 8] & (0x80 >> (x % 8))) plot(static_cast<int>(x), static_cast<int>(y));
}

// Walks GB2312 bytes as glyphs: at most 16 lines of chars_per_line
// characters. Calls draw(glyph, w, h, x, y) for each; returns the count.
template <typename Lookup, typename Draw>
int lay_out(const char *gb, uint32_t per_line, uint32_t vertical, int x0, int y0, uint32_t cs, uint32_t ls,
            Lookup lookup, Draw draw) {
    // The column counter is compared after it has been incremented, so a 0 would never match and
    // the text would never wrap.
    if (per_line == 0) per_line = 1;
    const auto *p = reinterpret_cast<const uint8_t *>(gb);
    int drawn = 0;
    uint32_t line = 0, col = 0;
    int x = x0, y = y0, line_extent = 0;
    while (*p && line < OSD_TEXT_MAX_LINES) {
        const uint8_t *g = nullptr;
        uint32_t w = 0, h = 0;
        if (*p >= 0xA1 && *p <= 0xFE) {
            // A first byte without its second is the end of a cut text; stepping by 2 here would
            // jump over the terminator.
            if (!p[1]) break;
            g = lookup(true, p[0], p[1], &w, &h);
            p += 2;
        } else if (*p >= 0x20 && *p <= 0x7F) {
            g = lookup(false, p[0], 0, &w, &h);
            p += 1;
        } else {
            // Other bytes take no column and no space. This includes the newline, so line breaks
            // come only from per_line.
            ++p;
            continue;
        }
        // A missing glyph still counts and still advances by the size the lookup reported, leaving
        // a gap so that the following characters keep their places.
        if (g) draw(g, w, h, x, y);
        ++drawn;
        if (vertical) {
            y += static_cast<int>(h + cs);
            line_extent = std::max(line_extent, static_cast<int>(w));
        } else {
            x += static_cast<int>(w + cs);
            line_extent = std::max(line_extent, static_cast<int>(h));
        }
        // The next line starts beyond the largest glyph of this one, which matters when ASCII and
        // Chinese glyphs differ in size. With 16x32 glyphs, cs = 2, ls = 4 and two per line, the
        // third character is at (x0, y0 + 36). Vertical text places its columns from left to
        // right.
        if (++col == per_line) {
            col = 0;
            ++line;
            if (vertical) {
                x += line_extent + static_cast<int>(ls);
                y = y0;
            } else {
                y += line_extent + static_cast<int>(ls);
                x = x0;
            }
            line_extent = 0;
        }
    }
    return drawn;
}

}  // namespace

extern "C" const uint8_t *OSD_Gb2312Glyph(int size, uint8_t b0, uint8_t b1) {
    if (size < 0 || size >= OSD_FONT_SIZES) return nullptr;
    const OsdFont &f = g_osd_fonts[OSD_FONT_GB2312][size];
    const int64_t index = gb2312_index(b0, b1);
    if (index < 0) return nullptr;
    // These glyphs are square, so the height gives both sides: 16 * 16 / 8 = 32 bytes, and 512
    // bytes for size 64.
    return glyph_in(f.addr, static_cast<uint64_t>(f.st.st_size), static_cast<uint64_t>(index),
                    static_cast<uint64_t>(f.height) * f.height / 8);
}

extern "C" const uint8_t *OSD_AsciiGlyph(int size, uint8_t c) {
    if (size < 0 || size >= OSD_FONT_SIZES) return nullptr;
    const OsdFont &f = g_osd_fonts[OSD_FONT_ASCII][size];
    // The character code is the index, so the file has to start at code 0. An 8x16 glyph takes 16
    // bytes, a 24x48 one 144.
    return glyph_in(f.addr, static_cast<uint64_t>(f.st.st_size), c, static_cast<uint64_t>(f.height) * (f.width / 8));
}

// Returns the number of characters laid out, or -1 for a refused argument. Text beyond 1023
// converted bytes is dropped.
extern "C" int OSD_DrawText(uint32_t handle, const OsdTextLayout *layout, int size, const char *text) {
    const OsdCanvasSlot *s = canvas_of(handle);
    if (!s || !layout || !text || size < 0 || size >= OSD_FONT_SIZES) return -1;
    char gb[1024];
    OSD_TextToGb2312(text, gb, sizeof gb);
    auto lookup = [size](bool hanzi, uint8_t b0, uint8_t b1, uint32_t *w, uint32_t *h) {
        const OsdFont &f = g_osd_fonts[hanzi ? OSD_FONT_GB2312 : OSD_FONT_ASCII][size];
        *w = f.width;
        *h = f.height;
        return hanzi ? OSD_Gb2312Glyph(size, b0, b1) : OSD_AsciiGlyph(size, b0);
    };
    auto draw = [s, layout](const uint8_t *g, uint32_t w, uint32_t h, int x, int y) {
        // Only set bits are plotted, so what was on the canvas shows between the strokes.
        draw_glyph(g, w, h, [&](int gx, int gy) { put_pixel(*s, x + gx, y + gy, layout->foreground); });
    };
    return lay_out(gb, layout->chars_per_line, layout->direction, layout->x + layout->x_offset,
                   layout->y + layout->y_offset, layout->char_spacing, layout->line_spacing, lookup, draw);
}

// ---- DMF ---------------------------------------------------------------------------

namespace {

// The one loaded Chinese font of the DMF calls. fd is -1 when none is loaded; otherwise the
// descriptor and mapping belong to this struct until DMF_UnloadBitMapFile.
struct DmfFont {
    int fd = -1;
    const uint8_t *addr = nullptr;
    size_t size = 0;
    uint32_t width = 0, height = 0;
} g_dmf_font;

// Drops alpha and the low 3 bits of each colour: 0xFFFF8000 becomes 0x7C00 | 0x0200 = 0x7E00. Bit
// 15 stays clear.
uint16_t rgb555(uint32_t argb) {
    const uint32_t r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    return static_cast<uint16_t>(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
}

}  // namespace

extern "C" int DMF_LoadBitMapFile(uint32_t width, uint32_t height, const char *path) {
    // Widths must fill whole bytes because the glyph size is computed as width / 8 * height.
    // Arguments refused here leave the current font loaded, while a failure further down leaves
    // none.
    if (!path || width == 0 || height == 0 || width % 8 != 0) return -1;
    DMF_UnloadBitMapFile();
    int fd = board_open(path, O_RDONLY);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        board_close(fd);
        return -1;
    }
    void *p = board_mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        board_close(fd);
        return -1;
    }
    g_dmf_font = {fd, static_cast<const uint8_t *>(p), static_cast<size_t>(st.st_size), width, height};
    return 0;
}

extern "C" void DMF_UnloadBitMapFile(void) {
    if (g_dmf_font.fd < 0) return;
    board_munmap(const_cast<uint8_t *>(g_dmf_font.addr), g_dmf_font.size);
    board_close(g_dmf_font.fd);
    // Back to fd -1, so a second unload does nothing.
    g_dmf_font = DmfFont{};
}

// Gives the canvas a newly allocated buffer without freeing an earlier one, so destroy a used
// canvas before creating it again.
extern "C" int DMF_CreateCanvas(DMF_Canvas *canvas, uint32_t width, uint32_t height, uint32_t background,
                                uint32_t foreground) {
    if (!canvas || width == 0 || height == 0 || width > 4096 || height > 4096) return -1;
    // Sides are rounded up to a multiple of 4, for example 10 to 12. Callers must use the stored
    // width and height from here on, not those they asked for.
    canvas->width = (width + 3) & ~3u;
    canvas->height = (height + 3) & ~3u;
    canvas->background = background;
    canvas->foreground = foreground;
    const size_t n = static_cast<size_t>(canvas->width) * canvas->height;
    canvas->pixels = static_cast<uint32_t *>(std::malloc(n * sizeof(uint32_t)));
    if (!canvas->pixels) return -1;
    for (size_t i = 0; i < n; ++i) canvas->pixels[i] = background;
    return 0;
}

extern "C" void DMF_DestroyCanvas(DMF_Canvas *canvas) {
    if (!canvas) return;
    std::free(canvas->pixels);
    // A cleared pointer makes a second destroy harmless and makes the other DMF calls refuse the
    // canvas. The struct itself remains the caller's.
    canvas->pixels = nullptr;
}

extern "C" int DMF_DrawText(DMF_Canvas *canvas, int x, int y, const char *text) {
    if (!canvas || !canvas->pixels || !text) return -1;
    char gb[1024];
    OSD_TextToGb2312(text, gb, sizeof gb);
    auto lookup = [](bool hanzi, uint8_t b0, uint8_t b1, uint32_t *w, uint32_t *h) -> const uint8_t * {
        if (!hanzi) {
            *w = 8;
            *h = 16;
            // lay_out passes only 0x20 to 0x7F here. ASCII comes from the built-in table, so it
            // can be drawn with no font loaded; Chinese characters then have no glyph and zero
            // width.
            return &g_dmf_ascii_8x16[b0 * 16];
        }
        *w = g_dmf_font.width;
        *h = g_dmf_font.height;
        const int64_t index = gb2312_index(b0, b1);
        if (index < 0) return nullptr;
        return glyph_in(g_dmf_font.addr, g_dmf_font.size, static_cast<uint64_t>(index),
                        static_cast<uint64_t>(g_dmf_font.width / 8) * g_dmf_font.height);
    };
    auto draw = [canvas](const uint8_t *g, uint32_t w, uint32_t h, int gx0, int gy0) {
        draw_glyph(g, w, h, [&](int gx, int gy) {
            const int px = gx0 + gx, py = gy0 + gy;
            if (px < 0 || py < 0 || static_cast<uint32_t>(px) >= canvas->width ||
                static_cast<uint32_t>(py) >= canvas->height)
                return;
            canvas->pixels[static_cast<size_t>(py) * canvas->width + px] = canvas->foreground;
        });
    };
    // The converted text has at most 1023 bytes, so 1024 characters per line means it never wraps.
    return lay_out(gb, 1024, 0, x, y, 0, 0, lookup, draw);
}

// Writes raw 16-bit pixels, row by row and low byte first, with no header, so a reader must know
// the rounded canvas size.
extern "C" int DMF_WriteCanvasFile(const DMF_Canvas *canvas, const char *path) {
    if (!canvas || !canvas->pixels || !path) return -1;
    FILE *f = board_fopen(path, "wb");
    if (!f) return -1;
    const size_t n = static_cast<size_t>(canvas->width) * canvas->height;
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i) {
        const uint16_t v = rgb555(canvas->pixels[i]);
        const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        ok = fwrite(b, 1, 2, f) == 2;
    }
    // fclose runs first so that the file is closed even after a failed write, and an error while
    // flushing also gives -1.
    return (fclose(f) == 0 && ok) ? 0 : -1;
}

extern "C" int DMF_CopyCanvas(const DMF_Canvas *canvas, uint16_t *out, size_t count) {
    if (!canvas || !canvas->pixels || !out) return -1;
    const size_t n = static_cast<size_t>(canvas->width) * canvas->height;
    // count is in pixels and must cover the rounded size: a canvas requested as 10x10 needs 144.
    // Nothing is copied when it is too small.
    if (count < n) return -1;
    // Unlike the file output, each copied pixel has bit 15 set.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint16_t>(rgb555(canvas->pixels[i]) | 0x8000u);
    return 0;
}
