#!/usr/bin/env python3
"""Checks an algorithm IQ file on its own terms: the length, the head's word
sum and the items at the documented room offsets (values after the 4-byte
room prefix) against the "default" profile. Knows nothing of the item table
beyond those offsets. Prints "sum ok, offsets ok" and exits 0 on success."""
import struct
import sys

IMAGE = 51308
HEAD = 8

# item: (room offset, format, expected value of the default profile)
EXPECT = {
    21: (288, '<I', 470),
    22: (304, '<H', 1),
    23: (320, '<I', 470),
    28: (504, '<I', 25000),
    36: (632, '<I', 1),
    38: (664, '<H', 4),
    39: (680, '<I', 30),
    40: (716 + 12, '<I', 2550),  # fourth position
    41: (752, '<H', 30),
    42: (768, '<H', 60),
    45: (816, '<I', 6),
    46: (832, '<H', 18),         # point 0 F-number
    47: (1092, '<I', 6),
    49: (1368, '<B', 1),         # uniform table, first cell
    67: (4796, '<I', 0),
    69: (4828, '<H', 1),
    125: (6364, '<H', 1),
    128: (6452, '<I', 0),
    217: (9582, '<H', 10000),
    218: (9606, '<H', 100),
    219: (9970, '<H', 0),
    224: (11298, '<B', 0),         # light areas from 10000 K (shade) on
    225: (11314, '<B', 7),
    226: (11330, '<H', 224),
    227: (11346, '<H', 4),
    228: (11362, '<H', 20),
    229: (11378, '<H', 20),
    230: (11394, '<H', 40),
    231: (11410, '<H', 64),
    232: (11426, '<H', 32),
    235: (11474, '<H', 100),
    236: (11490, '<H', 10),
    237: (11506, '<H', 8),
}


def main():
    if len(sys.argv) != 2:
        print('usage: iqcheck.py FILE', file=sys.stderr)
        return 2
    data = open(sys.argv[1], 'rb').read()
    if len(data) < HEAD + IMAGE:
        print('short file: %d bytes' % len(data))
        return 1
    image = data[HEAD:HEAD + IMAGE]
    total = sum(struct.unpack('<%dI' % (IMAGE // 4), image)) & 0xFFFFFFFF
    head = struct.unpack_from('<I', data, 0)[0]
    if total != head:
        print('sum mismatch: head 0x%08x, image 0x%08x' % (head, total))
        return 1
    bad = []
    for item, (off, fmt, want) in sorted(EXPECT.items()):
        got = struct.unpack_from(fmt, image, off + 4)[0]
        if got != want:
            bad.append('item %d at %d: %d, expected %d' % (item, off, got, want))
    if bad:
        print('\n'.join(bad))
        return 1
    print('sum ok, offsets ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
