#!/usr/bin/python3
"""Closed-loop checks of the AWB engine on the host board through
isp_probe awb (both engines through the 3A adaptor, grey card).

usage: isp_probe_awb_check.py ISP_PROBE

A 3000 K start, a 6500 K to 3000 K change with the picture checked by
ffmpeg, and a lock across a change of light.
"""
import csv
import os
import shutil
import subprocess
import sys
import tempfile

PROBE = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="isp-probe-awb-")
FAILS = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILS.append(what)


def probe(*args, jpeg=None):
    path = os.path.join(TMP, "run.csv")
    cmd = [PROBE, "awb", "--csv", path] + [str(a) for a in args]
    if jpeg:
        cmd += ["--jpeg", jpeg]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("isp_probe %s: %s" % (" ".join(cmd), out.stderr))
    with open(path) as f:
        return [{k: float(v) for k, v in r.items()} for r in csv.DictReader(f)]


def near(v, want, rel):
    return abs(v - want) <= rel * want


def picture_ratios(jpeg):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", jpeg, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True, timeout=60).stdout
    n = len(raw) // 3
    r, g, b = sum(raw[0::3]) / n, sum(raw[1::3]) / n, sum(raw[2::3]) / n
    return r / g, b / g


def start_3000k():
    rows = probe("--frames", 4, "--illum", "3000@0")
    f = rows[0]
    check(f["awb_change"] == 1, "3000 K start: the first frame carries new gains")
    check(near(f["r"] * 1024 / f["g"], 773, 0.01) and near(f["b"] * 1024 / f["g"], 3261, 0.01),
          "3000 K start: the first run's R/G and B/G gains are the 3000 K row's within 1 %% (%d, %d)"
          % (f["r"] * 1024 / f["g"], f["b"] * 1024 / f["g"]))
    check(f["r"] == 1024 and near(f["g"], 1354, 0.01) and near(f["b"], 4312, 0.01),
          "3000 K start: output R 1024, G 1354, B 4312 within 1 %% (%d %d %d)" % (f["r"], f["g"], f["b"]))


def cast_change():
    jpeg = os.path.join(TMP, "w2.jpg")
    rows = probe("--frames", 200, "--illum", "6500@0", "--illum", "3000@90", jpeg=jpeg)
    check(all((r["awb_change"] == 1) == (int(r["frame"]) % 3 == 0) for r in rows),
          "6500 -> 3000 K: change only on AWB frames")
    rg = [r["r"] * 1024 / r["g"] for r in rows[90:]]
    check(all(b <= a + 0.5 for a, b in zip(rg, rg[1:])), "6500 -> 3000 K: R/G gain falls monotonically")
    settled = next((int(r["frame"]) for r in rows[90:] if all(
        (q["r"], q["g"], q["b"]) == (r["r"], r["g"], r["b"]) for q in rows[int(r["frame"]):])), None)
    check(settled is not None and settled <= 150, "6500 -> 3000 K: stable within 60 frames (%s)" % settled)
    check(all(near(r["rg_post"], 1, 0.04) and near(r["bg_post"], 1, 0.04) for r in rows[150:]),
          "6500 -> 3000 K: grey R'/G' and B'/G' within 4 % of 1 from frame 150")
    pr, pb = picture_ratios(jpeg)
    check(near(pr, 1, 0.04) and near(pb, 1, 0.04), "encoded picture neutral by ffmpeg (R/G %.3f, B/G %.3f)" % (pr, pb))
    check(all(abs(r["y"] - r["target"]) <= 60 for r in rows[30:]), "AE stays in its band through the cast change")


def lock():
    rows = probe("--frames", 180, "--illum", "6500@0", "--lock-at", 60, "--illum", "3000@90", "--unlock-at", 120)
    frozen = {(r["r"], r["g"], r["b"]) for r in rows[60:120]}
    check(len(frozen) == 1, "locked: the gains stay through the change of light")
    check(rows[-1]["r"] == 1024 and near(rows[-1]["rg_post"], 1, 0.04), "unlocked: the gains follow the light again")


try:
    start_3000k()
    cast_change()
    lock()
finally:
    shutil.rmtree(TMP, ignore_errors=True)

sys.exit(1 if FAILS else 0)
