#!/usr/bin/python3
"""Writes the Unicode-to-GB2312 table of the overlay text library as C++:
7573 pairs {code point, output code}, the 128 ASCII codes first, then every
GB2312 character that Python's codec knows, ordered by code point. The
output code holds the first GB2312 byte in its low byte."""
import sys


def pairs():
    out = [(c, c) for c in range(128)]
    gb = []
    for b0 in range(0xA1, 0xF8):
        for b1 in range(0xA1, 0xFF):
            try:
                ch = bytes([b0, b1]).decode("gb2312")
            except UnicodeDecodeError:
                continue
            gb.append((ord(ch), b0 | (b1 << 8)))
    gb.sort()
    return out + gb


def main():
    rows = pairs()
    if len(rows) != 7573:
        sys.exit("GB2312 codec gave %d pairs, not 7573" % len(rows))
    lines = ["// Made at build time by make_gb2312_table.py; do not edit.",
             '#include "osd_draw.h"', "",
             "extern \"C\" const OsdUnicodePair g_osd_unicode_gb2312[OSD_UNICODE_PAIRS] = {"]
    for i in range(0, len(rows), 6):
        lines.append("    " + " ".join("{0x%04X, 0x%04X}," % r for r in rows[i:i + 6]))
    lines.append("};")
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
