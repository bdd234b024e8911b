#!/usr/bin/env python3
"""Designs the 953-row item table of the algorithm IQ file and prints it as
run-length C++ rows (index ranges of equal rows). Run once; its output is
isp/iq/src/dbg_items_table.inc. Named items keep their offsets; the free
rows use the remaining budget of each type code."""
import sys

BUDGET = {0: 271, 2: 189, 3: 2, 4: 81, 5: 9, 8: 111, 10: 51, 11: 10, 12: 13, 13: 70,
          15: 17, 17: 47, 19: 2, 20: 2, 22: 78}
WIDTH = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 8: 1, 9: 1, 15: 1, 16: 1, 10: 2, 11: 2, 17: 2, 18: 2,
         12: 4, 13: 4, 19: 4, 20: 4}
SCALAR = {0, 1, 2, 3, 4, 5}


def room(code, count, mult):
    if code in SCALAR:
        return 16
    if code in WIDTH:
        return 4 + count * mult * WIDTH[code]
    return 0


rows = [None] * 953
def put(i, code, count=1, mult=1, flags=0):
    assert rows[i] is None, i
    rows[i] = (code, count, mult, flags)

U32, U16, U8 = 4, 2, 0
for i in (6, 7, 8, 9, 10, 21, 25, 26, 27, 28, 33, 34, 35, 36, 37, 45, 47, 58, 59, 67, 68, 97, 128):
    put(i, U32)
for i in (22, 38, 41, 42, 52, 55):
    put(i, U16)
for i in (30, 75):
    put(i, U8)
put(23, 13, 16); put(24, 13, 16); put(39, 13, 8); put(40, 13, 8)
put(46, 13, 4, 16); put(48, 13, 4, 16); put(49, 8, 32, 96)
put(53, 13, 8); put(54, 13, 8); put(56, 13, 8); put(57, 13, 8)
for g in (69, 72, 76, 79, 85, 88, 91, 94, 103, 106, 113, 116, 122, 125):
    put(g, U16); put(g + 1, 13, 8); put(g + 2, 13, 8)
# Items the AE engine reads besides the named offsets: 43/44 block counts.
put(43, U32); put(44, U32)
# AWB items.
put(214, 10, 9); put(215, 13, 8, 8); put(216, 13, 8, 10); put(217, 10, 10)
for i in (218, 219, 220, 221):
    put(i, 10, 18, 10)
put(222, 10, 2, 9); put(223, 10, 12, 8)
put(224, U8); put(225, U8)
for i in range(226, 233):
    put(i, U16)
put(233, U8); put(234, U8)
for i in (235, 236, 237):
    put(i, U16)

used = {}
for r in rows:
    if r:
        used[r[0]] = used.get(r[0], 0) + 1
left = {c: BUDGET[c] - used.get(c, 0) for c in BUDGET}

def take(code):
    assert left[code] > 0, code
    left[code] -= 1
    return code

def scalar_code():
    for c in (0, 2, 4, 3, 5):
        if left[c] > 0:
            return take(c)
    raise SystemExit('no scalars left')

# Small gaps: headings and scalars only, plus one u8 array where 108 bytes
# must fit three rows.
put(0, take(22)); put(1, scalar_code()); put(2, scalar_code()); put(3, scalar_code())
put(4, take(22)); put(5, take(22))
for i in list(range(11, 21)) + [29, 31, 32, 50, 51] + list(range(60, 67)) + list(range(98, 103)) + \
        list(range(109, 113)):
    put(i, scalar_code())
for base in (82, 119):
    put(base, scalar_code()); put(base + 1, scalar_code()); put(base + 2, take(8), 72)


def offset_of(i):
    return sum(room(*rows[k][:3]) for k in range(i))

def fill(first, last, target):
    """Fills rows first..last (inclusive) to take exactly target bytes."""
    n = last - first + 1
    free = [i for i in range(first, last + 1) if rows[i] is None]
    assert len(free) == n
    # Share of each pool proportional to what is left for the two segments.
    return free, target

segA = (129, 213, 8976 - 6468)
segB = (238, 952, 51308 - 11522)
nA = segA[1] - segA[0] + 1
nB = segB[1] - segB[0] + 1
total_free = nA + nB
pool = []
for c in sorted(left):
    pool += [c] * left[c]
assert len(pool) == total_free, (len(pool), total_free)
# Interleave the pool so each segment gets a mix: a stable spread by code.
import itertools
spread = []
by_code = {c: [c] * left[c] for c in left if left[c]}
while any(by_code.values()):
    for c in sorted(by_code):
        if by_code[c]:
            spread.append(by_code[c].pop())
partA, partB = spread[:nA], spread[nA:]

def lay(first, codes, target):
    # Scalars and headings have fixed rooms; arrays share the rest. Every
    # array starts at 1 element; u8 arrays (multiplier 1) absorb the rest.
    fixed = sum(16 if c in SCALAR else 0 for c in codes)
    arrays = [k for k, c in enumerate(codes) if c in WIDTH and c not in SCALAR]
    rest = target - fixed - 4 * len(arrays)
    counts = {k: 1 for k in arrays}
    rest -= sum(WIDTH[codes[k]] for k in arrays)
    assert rest >= 0, rest
    # Grow wider arrays in steps of 8 elements while room allows, round-robin.
    grew = True
    while grew:
        grew = False
        for k in arrays:
            step = 8 * WIDTH[codes[k]]
            if rest >= step + 64:
                counts[k] += 8
                rest -= step
                grew = True
    u8 = [k for k in arrays if WIDTH[codes[k]] == 1]
    assert u8
    counts[u8[0]] += rest
    for k, c in enumerate(codes):
        put(first + k, c, counts.get(k, 1))

lay(segA[0], partA, segA[2])
lay(segB[0], partB, segB[2])

# Flag bits (read by nothing): 61 rows 0x40, one 0x20, one 0x80, one 0xC0.
flagged = [i for i in range(240, 953) if rows[i][0] in SCALAR][:64]
for n, i in enumerate(flagged):
    f = 0x40 if n < 61 else (0x20, 0x80, 0xC0)[n - 61]
    c, cnt, m, _ = rows[i]
    rows[i] = (c, cnt, m, f)

assert all(rows)
assert sum(room(*r[:3]) for r in rows) == 51308
for i, off in ((6, 48), (21, 288), (49, 1368), (128, 6452), (214, 8976), (237, 11506)):
    assert offset_of(i) == off, (i, offset_of(i), off)
counts = {}
for r in rows:
    counts[r[0]] = counts.get(r[0], 0) + 1
assert counts == BUDGET, counts

# Run-length output: {first, last, type byte, count, multiplier}.
out = []
i = 0
while i < 953:
    j = i
    while j + 1 < 953 and rows[j + 1] == rows[i]:
        j += 1
    c, cnt, m, f = rows[i]
    out.append('    {%d, %d, 0x%02X, %d, %d},' % (i, j, c | f, cnt, m))
    i = j + 1
print('// Generated by tools/iqgen/design_items.py: {first row, last row, type byte, count, multiplier}.')
print('\n'.join(out))
