#!/usr/bin/python3
"""Writes OUT with one line per GB2312 character: its UTF-8 bytes and its
GB2312 bytes in hex, as Python's codecs give them."""
import sys

with open(sys.argv[1], "w") as f:
    for b0 in range(0xA1, 0xF8):
        for b1 in range(0xA1, 0xFF):
            try:
                ch = bytes([b0, b1]).decode("gb2312")
            except UnicodeDecodeError:
                continue
            f.write("%s %s\n" % (ch.encode("utf-8").hex(), ch.encode("gb2312").hex()))
