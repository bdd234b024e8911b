#!/usr/bin/python3
"""Closed-loop checks of the AE engine on the host board through isp_probe.

usage: isp_probe_check.py ISP_PROBE IQGEN

Each case runs the probe on a scene script and judges its per-frame CSV:
convergence from 6 EV off with and without an IQ file at latencies 0-2, a
5 EV light step, EV compensation, manual exposure, pause, the backlight
strategies, 50/60 Hz detection and the automatic switch.
"""
import csv
import os
import shutil
import subprocess
import sys
import tempfile

PROBE, IQGEN = sys.argv[1], sys.argv[2]
TMP = tempfile.mkdtemp(prefix="isp-probe-check-")
FAILS = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILS.append(what)


def iq(profile):
    path = os.path.join(TMP, profile + ".bin")
    if not os.path.exists(path):
        subprocess.run([IQGEN, "--profile", profile, "-o", path], check=True)
    return ["--iq", path]


def probe(*args):
    path = os.path.join(TMP, "run.csv")
    out = subprocess.run([PROBE, "--csv", path] + [str(a) for a in args], capture_output=True, text=True,
                         timeout=600)
    if out.returncode != 0:
        raise RuntimeError("isp_probe %s: %s" % (" ".join(map(str, args)), out.stderr))
    with open(path) as f:
        rows = [{k: (float(v) if k == "banding" else int(v)) for k, v in r.items()} for r in csv.DictReader(f)]
    # The engine prints its decisions on the standard error stream.
    return rows, out.stdout + out.stderr


def band_run(rows, start, thr):
    """First frame from start with Y in target +- thr, whether it stays, and
    how often Y crossed from one side of the band to the other."""
    entered, stayed, crossings, side = -1, True, 0, 0
    for r in rows[start:]:
        d = r["y"] - r["target"]
        inside = abs(d) <= thr
        if inside and entered < 0:
            entered = r["frame"]
        if not inside:
            if entered >= 0:
                stayed = False
            s = 1 if d > 0 else -1
            if side and s != side:
                crossings += 1
            side = s
    return entered, stayed, crossings


ON_TARGET_BV = 3.644  # the start exposure shows grey on target at this BV

# From 6 EV too dark or too bright into the band (the engine's own: 60 out,
# 30 wider from BV 9) within 60 frames, staying, at most 2 crossings.
for profile in (None, "default"):
    for off in (("--dark", 6), ("--bright", 6)):
        for lat in (0, 1, 2):
            name = "%s %s %d, latency %d" % (profile or "no IQ", off[0], off[1], lat)
            args = list(off) + ["--latency", lat, "--frames", 100] + (iq(profile) if profile else ["--no-iq"])
            rows, _ = probe(*args)
            thr = 90 if off[0] == "--bright" else 60
            entered, stayed, crossings = band_run(rows, 0, thr)
            check(0 <= entered <= 60, name + ": in the band at frame %d" % entered)
            check(stayed, name + ": stays in the band")
            check(crossings <= 2, name + ": %d crossings" % crossings)
            check(all(r["change"] == 0 for r in rows[-10:]), name + ": settled (change 0)")

# A 5 EV step of the light: back in the band within 30 frames.
for lat in (0, 2):
    rows, _ = probe("--frames", 120, "--step", "40:-5", "--latency", lat, *iq("default"))
    entered, stayed, _ = band_run(rows, 41, 60)
    check(41 <= entered <= 70 and stayed, "5 EV darker at frame 40, latency %d: back in the band at %d" % (lat, entered))

# EV +1: the target is 470 x 1.35 and Y goes there.
rows, _ = probe("--frames", 100, "--ev", 1, *iq("default"))
check(rows[-1]["target"] == 635, "EV +1: target %d" % rows[-1]["target"])
check(abs(rows[-1]["y"] - 635) <= 60, "EV +1: Y %d" % rows[-1]["y"])

# Manual exposure: the sensor gets exactly what was set (a whole number of
# lines: 300 x 35,556 ns).
rows, _ = probe("--frames", 20, "--manual", "20,2048,1536,10667")
last = rows[-1]
check((last["shutter"], last["sensor_gain"], last["isp_gain"]) == (10667, 2048, 1536),
      "manual exposure in force: %d/%d/%d" % (last["shutter"], last["sensor_gain"], last["isp_gain"]))

# Pause holds the exposure through a change of light.
rows, _ = probe("--frames", 60, "--pause-at", 20, "--step", "30:2")
held = {(r["shutter"], r["sensor_gain"], r["isp_gain"]) for r in rows[22:]}
check(len(held) == 1, "paused: %d exposures after frame 22" % len(held))

# Backlight: under DARKTONE the subject in front of the bright window comes
# out brighter than under BRIGHTTONE.
subj = {}
for s in ("dark", "bright"):
    rows, _ = probe("--frames", 100, "--scene", "backlit", "--strategy", s, *iq("backlight"))
    subj[s] = rows[-1]["subject_y"]
check(subj["dark"] > subj["bright"], "backlight: subject Y %d (DARKTONE) > %d (BRIGHTTONE)" % (subj["dark"], subj["bright"]))


def whole_periods(rows, period_us, line_ns):
    """Asked-for shutters of at least a period are whole periods, within one
    line of rounding down."""
    for r in rows:
        s = r["req_shutter"]
        if s < period_us:
            continue
        n = round(s / period_us)
        if not (0 <= n * period_us - s <= line_ns / 1000 + 1):
            return False
    return True


# Frequency detection (mode 0 set by its slot), latency 2: each trial's
# frame is the first made with its shutter. (Every latency and both frame
# rates are walked by ae_board_test.)
for fps, mains, want, period, line in ((25, 60, 60, 8333, 35556), (30, 50, 50, 10000, 29630)):
    rows, out = probe("--frames", 80, "--dark", 1.5, "--fps", fps, "--mains", mains, "--flicker-mode", 0,
                      "--latency", 2)
    check(("HZ = %d" % want) in out, "%d Hz at %d fps: detected HZ = %d" % (mains, fps, want))
    check(whole_periods(rows[40:], period, line), "%d Hz at %d fps: whole periods after the decision" % (mains, fps))
    check(rows[-1]["banding"] < 0.01, "%d Hz at %d fps: banding %.4f below 1 %%" % (mains, fps, rows[-1]["banding"]))
# A fixed 50 Hz (mode 2, type 0): every shutter of a period or more is whole
# periods; shorter ones are left as they are.
rows, out = probe("--frames", 80, "--dark", 1.5, "--fps", 25, "--mains", 50, "--flicker-type", 0, "--flicker-mode", 2)
check(whole_periods(rows[2:], 10000, 35556), "fixed 50 Hz: whole periods")
check(rows[-1]["banding"] < 0.01, "fixed 50 Hz: banding %.4f below 1 %%" % rows[-1]["banding"])
# The oracle sees bands where nothing de-bands: 10 ms under 60 Hz light.
rows, out = probe("--frames", 80, "--fps", 25, "--mains", 60)
check(rows[-1]["banding"] > 0.05, "without de-banding, 10 ms under 60 Hz: banding %.4f" % rows[-1]["banding"])
# Bands that stand still (50 Hz at 25 fps): the 60 Hz trial shows them.
rows, out = probe("--frames", 80, "--dark", 1.5, "--fps", 25, "--mains", 50, "--flicker-mode", 0, "--latency", 2)
check("HZ = 50" in out, "standing bands at 50 Hz detected as 50 Hz")
# Standing bands under 60 Hz (30 fps), which a score of rolling bands alone
# cannot see.
rows, out = probe("--frames", 80, "--dark", 1.5, "--fps", 30, "--mains", 60, "--flicker-mode", 0, "--latency", 2)
check("HZ = 60" in out, "standing bands at 60 Hz detected as 60 Hz")
check(rows[-1]["banding"] < 0.01, "60 Hz at 30 fps: banding %.4f below 1 %%" % rows[-1]["banding"])

# The automatic switch: seven scoring periods of 30 frames under 50 Hz light
# while 60 Hz is assumed, then never again; under 60 Hz light never.
rows, out = probe("--frames", 600, "--dark", 1.5, "--fps", 30, "--mains", 50, "--flicker-auto", "25,30,60",
                  "--latency", 2)
# Six valid periods are counted aloud; the seventh switches.
sixth = [l for l in out.splitlines() if "ValidTimes =    6" in l]
check(len(sixth) == 1, "auto switch under 50 Hz: %d runs of six valid periods" % len(sixth))
first_whole = next((r["frame"] for r in rows[100:] if r["req_shutter"] % 10000 == 0 or
                    (r["req_shutter"] >= 10000 and 10000 - r["req_shutter"] % 10000 <= 30)), -1)
check(200 <= first_whole <= 260, "auto switch acts at frame %d" % first_whole)
check(rows[-1]["banding"] < 0.01, "after the switch: banding %.4f" % rows[-1]["banding"])
rows, out = probe("--frames", 600, "--dark", 1.5, "--fps", 30, "--mains", 60, "--flicker-auto", "25,30,60",
                  "--latency", 2)
check("Auto switch [Running]" not in out and whole_periods(rows[100:], 8333, 29630),
      "no switch under matching light")

shutil.rmtree(TMP, ignore_errors=True)
print("%d failed" % len(FAILS))
sys.exit(1 if FAILS else 0)
