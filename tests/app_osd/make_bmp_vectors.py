#!/usr/bin/python3
"""Writes BMP test files and the pixels the overlay loader must give for
them: DIR/<name>.bmp and DIR/expected.txt with lines
"<file> <format> <x> <y> <value in hex>". The packing here is written from
the pixel-format table independently of the loader."""
import os
import struct
import sys

COLOURS = {"red": (255, 0, 0), "green": (0, 255, 0), "blue": (0, 0, 255),
           "white": (255, 255, 255), "grey": (0x80, 0x80, 0x80), "mix": (0x12, 0xC5, 0x7A)}
# format: (alpha, red, green, blue) bit widths
FORMATS = {0: (0, 4, 4, 4), 1: (4, 4, 4, 4), 2: (0, 5, 5, 5), 3: (0, 5, 6, 5), 4: (1, 5, 5, 5)}


def pack(fmt, r, g, b):
    a, wr, wg, wb = FORMATS[fmt]
    v = (1 << a) - 1
    v = (v << wr) | (r >> (8 - wr))
    v = (v << wg) | (g >> (8 - wg))
    v = (v << wb) | (b >> (8 - wb))
    return v


def bmp(w, h, bpp, pixels):
    """pixels[y][x] = (r, g, b), y = 0 at the top; stored bottom-up."""
    bytespp = bpp // 8
    row = (w * bytespp + 3) & ~3
    data = bytearray()
    for y in range(h - 1, -1, -1):
        line = bytearray()
        for x in range(w):
            r, g, b = pixels[y][x]
            line += bytes([b, g, r]) + (b"\x7f" if bytespp == 4 else b"")
        data += line + bytes(row - len(line))
    head = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, bpp, 0, len(data), 0, 0, 0, 0)
    return head + info + bytes(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    lines = []
    names = list(COLOURS)
    # One row of every colour, three rows high, and a second row order check:
    # row y holds the colours rotated by y, so a flipped image shows.
    w, h = len(names), 3
    pixels = [[COLOURS[names[(x + y) % w]] for x in range(w)] for y in range(h)]
    for bpp in (24, 32):
        name = "colours%d.bmp" % bpp
        with open(os.path.join(out, name), "wb") as f:
            f.write(bmp(w, h, bpp, pixels))
        for fmt in FORMATS:
            for y in range(h):
                for x in range(w):
                    lines.append("%s %d %d %d %04x" % (name, fmt, x, y, pack(fmt, *pixels[y][x])))
        for fmt in (6, 7):
            for y in range(h):
                for x in range(w):
                    r, g, b = pixels[y][x]
                    v = b | (g << 8) | (r << 16) | (255 << 24)
                    lines.append("%s %d %d %d %08x" % (name, fmt, x, y, v))
    with open(os.path.join(out, "expected.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
