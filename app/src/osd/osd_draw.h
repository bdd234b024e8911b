/*
 * The overlay drawing and text library: pixels, lines, rectangles, circles
 * and arcs, clearing, and text in the ASCII and GB2312 bitmap fonts, on the
 * canvases of the canvas table (app_osd.h); and DMF, the same text drawn
 * into an in-memory ARGB canvas. Nothing in the running station draws with
 * it; it is kept whole for the overlay's users to come.
 */
#ifndef OSD_DRAW_H
#define OSD_DRAW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shapes on a registered canvas (0, or 1 when refused) ---------------------- */

int OSD_DrawPixel(uint32_t handle, int x, int y, uint32_t colour);
int OSD_DrawLine(uint32_t handle, int x0, int y0, int x1, int y1, int thickness, uint32_t colour);
int OSD_DrawRect(uint32_t handle, int x, int y, int w, int h, int thickness, uint32_t colour);
int OSD_FillRect(uint32_t handle, int x, int y, int w, int h, uint32_t colour);
int OSD_DrawCircle(uint32_t handle, int cx, int cy, int r, uint32_t colour);
/* Angles in degrees, start <= end. */
int OSD_DrawArc(uint32_t handle, int cx, int cy, int r, int start_deg, int end_deg, uint32_t colour);
/* 16-bit canvases fill with 0x23 bytes, 4-bit ones with zero. */
int OSD_ClearCanvas(uint32_t handle);

/* ---- Text encodings ----------------------------------------------------------------- */

enum {
    OSD_TEXT_UTF8 = 0,     /* valid UTF-8 (plain ASCII too) */
    OSD_TEXT_UTF8_BOM = 1, /* starts with the byte-order mark */
    OSD_TEXT_GB2312 = 2,   /* anything else: taken as GB2312 */
    OSD_TEXT_NONE = 3,     /* null or empty */
};
int OSD_TextEncoding(const char *text);

enum { OSD_UNICODE_PAIRS = 7573 };
typedef struct OsdUnicodePair {
    uint16_t unicode;
    uint16_t code; /* low byte: the first GB2312 byte */
} OsdUnicodePair;
/* ASCII to itself, then every GB2312 character, by code point. */
extern const OsdUnicodePair g_osd_unicode_gb2312[OSD_UNICODE_PAIRS];

/* The GB2312 code of a code point, 0 when it has none. */
uint16_t OSD_UnicodeToGb2312(uint16_t unicode);
/* Converts text (any encoding above) into GB2312 bytes, zero-terminated.
 * UTF-8 characters without a GB2312 code become '?'; a 4-byte sequence or
 * a broken one ends the conversion. The bytes written, without the zero. */
size_t OSD_TextToGb2312(const char *text, char *out, size_t out_size);

/* ---- Text layout ----------------------------------------------------------------------- */

typedef struct OsdTextLayout {
    uint32_t chars_per_line;
    uint32_t background;
    uint32_t foreground;
    int32_t x, y;
    int32_t x_offset, y_offset;
    uint32_t direction; /* 0 horizontal, 1 vertical */
    uint32_t char_spacing;
    uint32_t line_spacing;
} OsdTextLayout;

enum { OSD_TEXT_MAX_LINES = 16 };

/* The glyph of a GB2312 pair or an ASCII byte in font size 0..3, or NULL
 * (no font, or a code outside the font). */
const uint8_t *OSD_Gb2312Glyph(int size, uint8_t b0, uint8_t b1);
const uint8_t *OSD_AsciiGlyph(int size, uint8_t c);

/* Draws text on a registered canvas with the fonts of size 0..3. The
 * characters drawn, or -1. */
int OSD_DrawText(uint32_t handle, const OsdTextLayout *layout, int size, const char *text);

/* ---- DMF: text into an in-memory ARGB canvas -------------------------------------------- */

typedef struct DMF_Canvas {
    uint32_t width, height; /* raised to multiples of 4 */
    uint32_t background, foreground;
    uint32_t *pixels;
} DMF_Canvas;

/* Maps one GB2312 font (glyphs width x height) until unloaded. 0 or -1. */
int DMF_LoadBitMapFile(uint32_t width, uint32_t height, const char *path);
void DMF_UnloadBitMapFile(void);
int DMF_CreateCanvas(DMF_Canvas *canvas, uint32_t width, uint32_t height, uint32_t background,
                     uint32_t foreground);
void DMF_DestroyCanvas(DMF_Canvas *canvas);
/* Text at (x, y): ASCII from the built-in 8 x 16 font, GB2312 from the
 * loaded font. The characters drawn, or -1. */
int DMF_DrawText(DMF_Canvas *canvas, int x, int y, const char *text);
/* 16-bit pixels, 5 bits each of red, green, blue, bit 15 clear. 0 or -1. */
int DMF_WriteCanvasFile(const DMF_Canvas *canvas, const char *path);
/* The same pixels with bit 15 set, into out (count pixels). 0 or -1. */
int DMF_CopyCanvas(const DMF_Canvas *canvas, uint16_t *out, size_t count);

extern const uint8_t g_dmf_ascii_8x16[256 * 16];

#ifdef __cplusplus
}
#endif

#endif /* OSD_DRAW_H */
