#!/usr/bin/python3
"""station_bench's count of the pictures a viewer received
(bench/host_board/station_pictures.py) on streams made here: black stand-in
frames told from pictures by their slices whatever parameter sets go with
them, pictures a second timed from the first picture to the last, a frame
of two slices counted once, streams and times that disagree, and input
that is no H.264 at all.

usage: station_pictures_test.py"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_pictures import count_pictures, first_times  # noqa: E402

SC = b"\x00\x00\x00\x01"
SPS, PPS = SC + b"\x67\x4d\x00\x1f\x95\xa8", SC + b"\x68\xee\x3c\x80"
OTHER_SPS = SC + b"\x67\x64\x00\x28\xac\xd9"
BLACK = SPS + PPS + SC + b"\x65\x88\x84\x00\x33\xff\xf0"
BLACK_OTHER_HEADERS = OTHER_SPS + PPS + SC + b"\x65\x88\x84\x00\x33\xff\xf0"
KEY = SPS + PPS + SC + b"\x65\x88\x82\x10\x21\x07\x01"
P = SC + b"\x41\x9a\x21\x6c\x42"
# A picture of two slices: the second's first_mb_in_slice is not 0.
P_TWO_SLICES = SC + b"\x41\x9a\x22\x11" + SC + b"\x41\x4c\x22\x11"


def stream(kinds):
    parts = {"b": BLACK, "B": BLACK_OTHER_HEADERS, "k": KEY, "p": P, "2": P_TWO_SLICES}
    return b"".join(parts[k] for k in kinds)


def times(n, step=40, start=1000):
    return [(start + i * step, 5000 + i * step + 7) for i in range(n)]


# (name, frames sent, frame times, expected figures)
CASES = [
    ("pictures only", "k" + "p" * 25, times(26),
     {"frames": 26, "black": 0, "inner_black": 0, "pictures": 26, "pps": 25.0, "mismatch": False}),
    ("black at the start and the stop are counted, not timed", "bbb" + "k" + "p" * 24 + "bb", times(30),
     {"frames": 30, "black": 5, "inner_black": 0, "pictures": 25, "keys": 1, "pps": 25.0, "mismatch": False}),
    ("black between pictures is a gap", "k" + "p" * 9 + "bbbbb" + "k" + "p" * 9, times(25),
     {"frames": 25, "black": 5, "inner_black": 5, "pictures": 20, "keys": 2, "pps": 19 / 0.96, "mismatch": False}),
    ("a black frame with other parameter sets is still black", "k" + "pBp" + "p", times(5),
     {"frames": 5, "black": 1, "inner_black": 1, "pictures": 4, "pps": 3 / 0.16, "mismatch": False}),
    ("a picture of two slices is one frame", "k" + "2" * 25, times(26),
     {"frames": 26, "black": 0, "inner_black": 0, "pictures": 26, "pps": 25.0, "mismatch": False}),
    ("more times than frames: the shorter is used", "kpp", times(4),
     {"frames": 3, "black": 0, "inner_black": 0, "pictures": 3, "pps": 25.0, "mismatch": True}),
    ("nothing received", "", [],
     {"frames": 0, "black": 0, "inner_black": 0, "pictures": 0, "pps": 0.0, "mismatch": False}),
    ("only black", "bbbb", times(4),
     {"frames": 4, "black": 4, "inner_black": 0, "pictures": 0, "pps": 0.0, "mismatch": False}),
]

failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append("%s %s" % (what, detail))


for name, kinds, t, want in CASES:
    got = count_pictures(stream(kinds), t, BLACK)
    for key in ("frames", "black", "inner_black", "pictures", "keys"):
        if key in want:
            check(name, got[key] == want[key], "%s: %r, not %r" % (key, got[key], want[key]))
    check(name, abs(got["pictures_per_s"] - want["pps"]) < 0.01,
          "pictures/s %.3f, not %.3f" % (got["pictures_per_s"], want["pps"]))
    check(name, bool(got["mismatch"]) == want["mismatch"], "mismatch %r" % got["mismatch"])

# Input that is no H.264: no frame, no exception.
for junk in (b"\x00" * 64, b"\xff" * 100, b"\x00\x00\x01", SC, SC + b"\x65"):
    got = count_pictures(junk, times(3), BLACK)
    check("junk %r" % junk[:8], got["pictures"] <= 1 and got["pictures_per_s"] == 0.0, repr(got))
# A black frame file that holds no slice marks nothing black.
got = count_pictures(stream("kbp"), times(3), b"garbage")
check("no black frame to compare with", got["black"] == 0, repr(got))

# First frame 100 ms after the request; the first picture two frames
# (80 ms) later; the first sound with the first frame.
pics = count_pictures(stream("bbkp"), times(4), BLACK)
first = first_times(100.0, pics, [(1000, 5007), (1040, 5047)])
check("first times", first == {"frame": 100.0, "picture": 180.0, "audio": 100.0}, repr(first))
first = first_times(100.0, count_pictures(stream("bb"), times(2), BLACK), [])
check("first times without a picture or sound", first["picture"] is None and first["audio"] is None, repr(first))

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("station_pictures: %d cases ok" % (len(CASES) + 8))
