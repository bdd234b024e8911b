#!/usr/bin/python3
"""Makes the overlay's installation data under DIR (a board root's
customer folder): the ten icon BMPs in res/ and the eight bitmap fonts.

Icons are 24-bit BMPs: pure red (the transparent colour) with a frame and a
bar in the icon's colour, so a picture shows the icon around the scene.
Font glyphs are synthetic and encode their own code: the first byte of row
0 is the glyph index's low byte, of row 1 its high byte; the other rows
hold a diagonal (one set bit moving right), so every glyph is visible."""
import os
import struct
import sys

ICONS = {"LOCK": (255, 255, 255), "LINEBUSY": (255, 255, 0), "GATE": (0, 0, 255),
         "TALK": (0, 255, 0), "LOCAL": (0, 255, 255)}


def bmp24(w, h, pixel):
    row = (w * 3 + 3) & ~3
    data = bytearray()
    for y in range(h - 1, -1, -1):  # bottom-up
        line = bytearray()
        for x in range(w):
            r, g, b = pixel(x, y)
            line += bytes([b, g, r])
        data += line + bytes(row - len(line))
    head = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return head + info + bytes(data)


def icon(w, colour):
    t = max(2, w // 10)

    def pixel(x, y):
        frame = x < t or y < t or x >= w - t or y >= w - t
        bar = w // 2 - t // 2 <= y < w // 2 + (t + 1) // 2
        return colour if frame or bar else (255, 0, 0)
    return bmp24(w, w, pixel)


def glyph(index, width, height):
    stride = width // 8
    g = bytearray(stride * height)
    g[0] = index & 0xFF
    g[stride] = (index >> 8) & 0xFF
    for y in range(2, height):
        x = (y - 2) % width
        g[y * stride + x // 8] |= 0x80 >> (x % 8)
    return bytes(g)


def font(count, width, height):
    return b"".join(glyph(i, width, height) for i in range(count))


def builtin_ascii(path):
    """The DMF library's built-in 8 x 16 ASCII font, as C++."""
    data = font(256, 8, 16)
    lines = ["// Made at build time by make_osd_data.py; do not edit.", '#include "osd_draw.h"', "",
             'extern "C" const uint8_t g_dmf_ascii_8x16[256 * 16] = {']
    for i in range(0, len(data), 16):
        lines.append("    " + " ".join("0x%02X," % b for b in data[i:i + 16]))
    lines.append("};")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    if sys.argv[1] == "--builtin-ascii":
        builtin_ascii(sys.argv[2])
        return
    top = sys.argv[1]
    os.makedirs(os.path.join(top, "res"), exist_ok=True)
    for name, colour in ICONS.items():
        for suffix, w in (("L", 100), ("S", 50)):
            with open(os.path.join(top, "res", "%s_%s.bmp" % (name, suffix)), "wb") as f:
                f.write(icon(w, colour))
    for w, h in ((8, 16), (16, 32), (24, 48), (32, 64)):
        with open(os.path.join(top, "ascii_%dx%d" % (w, h)), "wb") as f:
            f.write(font(256, w, h))
    # Every board root gets these; the two largest GB2312 fonts hold only
    # the first 16 grid rows (symbols and the first characters) to keep
    # roots small: glyphs past a font's end are refused by the library.
    for s, rows in ((16, 94), (32, 94), (48, 16), (64, 16)):
        with open(os.path.join(top, "hanzi_%dx%d" % (s, s)), "wb") as f:
            f.write(font(rows * 94, s, s))


if __name__ == "__main__":
    main()
