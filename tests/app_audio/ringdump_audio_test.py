#!/usr/bin/python3
"""ringdump --channel 9 on a fresh host-board root: the microphone's frames
after echo cancellation, written as a WAV file that ffprobe reads as
8000 Hz mono 16-bit PCM, about 25 frames a second; channels other than
0, 1 and 9 are refused."""
import json
import os
import subprocess
import sys
import tempfile

ringdump, lay_root, libdir = sys.argv[1:4]
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what} {detail}".rstrip())


with tempfile.TemporaryDirectory() as tmp:
    root = os.path.join(tmp, "root")
    subprocess.run([lay_root, root], check=True, timeout=30)
    env = dict(os.environ, KOVA_BOARD_ROOT=root, KOVA_BOARD_LIBDIR=libdir, KOVA_SIMDEV_MIC="tone:440:-20")
    out = os.path.join(tmp, "mic.wav")
    r = subprocess.run([ringdump, "--channel", "9", "--seconds", "4", "--out", out],
                       env=env, capture_output=True, text=True, timeout=120)
    check("ringdump --channel 9 succeeds", r.returncode == 0, r.stderr[-2000:] + r.stdout[-2000:])
    p = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_entries",
                        "stream=codec_name,sample_rate,channels,duration", out],
                       capture_output=True, text=True, timeout=60)
    streams = json.loads(p.stdout or "{}").get("streams", [])
    s = streams[0] if streams else {}
    check("the dump is 8000 Hz mono s16 PCM",
          (s.get("codec_name"), s.get("sample_rate"), s.get("channels")) == ("pcm_s16le", "8000", 1), str(s))
    frames = (os.path.getsize(out) - 44) / 640 if os.path.exists(out) else 0
    check("about 100 frames in 4 s", 85 <= frames <= 110, str(frames))
    check("whole frames only", os.path.exists(out) and (os.path.getsize(out) - 44) % 640 == 0)

    bad = subprocess.run([ringdump, "--channel", "2", "--seconds", "1", "--out", out],
                         env=env, capture_output=True, text=True, timeout=30)
    check("channel 2 is refused", bad.returncode == 2, str(bad.returncode))

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
