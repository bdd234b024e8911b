#!/usr/bin/python3
"""ringdump on a fresh host-board root: with a viewer, channel 0 holds the
encoder's H.264 at the profile's size and 25 fps, decodable from end to end;
without one, it holds the stored black key frames; bad arguments are
refused."""
import json
import os
import subprocess
import sys
import tempfile

ringdump, lay_root = sys.argv[1:3]
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what} {detail}".rstrip())


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_entries",
                        "stream=codec_name,profile,width,height,r_frame_rate", "-count_frames",
                        "-show_entries", "stream=nb_read_frames", path],
                       capture_output=True, text=True, timeout=60)
    streams = json.loads(r.stdout or "{}").get("streams", [])
    return streams[0] if streams else {}


def dump(root, out, *args, seconds=4):
    env = dict(os.environ, KOVA_BOARD_ROOT=root)
    return subprocess.run([ringdump, "--channel", "0", "--seconds", str(seconds), "--out", out, *args],
                          env=env, capture_output=True, text=True, timeout=120)


with tempfile.TemporaryDirectory() as tmp:
    root = os.path.join(tmp, "root")
    subprocess.run([lay_root, root], check=True, timeout=30)

    # The laid black key frames: one decodable H.264 key frame each, at the
    # sizes of the two streams, within 1024 bytes.
    # The sub stream's frame is Constrained Baseline, as a browser session
    # announces; at 1280x720 that profile cannot fit 1024 bytes.
    for name, size, profile in (("black_720P.h264", (1280, 720), "High"),
                                ("black_360P.h264", (640, 360), "Constrained Baseline")):
        path = os.path.join(root, "customer/res", name)
        check(f"{name} laid", os.path.isfile(path))
        if not os.path.isfile(path):
            continue
        check(f"{name} within 1024 bytes", 0 < os.path.getsize(path) <= 1024, str(os.path.getsize(path)))
        s = probe(path)
        check(f"{name} is one H.264 frame at {size}",
              (s.get("codec_name"), s.get("width"), s.get("height"), s.get("nb_read_frames")) ==
              ("h264", size[0], size[1], "1"), str(s))
        check(f"{name} is {profile}", s.get("profile") == profile, str(s.get("profile")))

    # A viewer: the main stream of a VGA recording profile at 25 fps (over
    # the 960x240 sensor, which the simulated sensor draws quickly).
    live = os.path.join(tmp, "live.h264")

    def last_green(path):
        """Mean G of the file's last frame, and its pixel count."""
        rgb = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", "reverse", "-frames:v", "1",
                              "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=120).stdout
        n = len(rgb) // 3
        return (sum(rgb[1::3]) / n if n else 0), n

    # The drawn scene's mean G: eight bars of equal width, G at 160 in four,
    # 16 in three and 40 in the dark grey one (the counter's band and the
    # moving box add little). A settled exposure shows it as drawn.
    drawn_g = (4 * 160 + 3 * 16 + 40) / 8
    exposed = lambda g: abs(g - drawn_g) <= 15  # noqa: E731

    # The 3A engines settle over a number of pictures, which a loaded machine
    # draws slowly: a longer dump is taken while the last picture is off.
    for seconds in (4, 15, 40):
        r = dump(root, live, "--viewer", "--frame-size", "2", "--quality", "0", "--rate", "4", seconds=seconds)
        g, n = last_green(live)
        if r.returncode != 0 or exposed(g):
            break
    check("ringdump with a viewer succeeds", r.returncode == 0, r.stderr[-2000:] + r.stdout[-2000:])
    s = probe(live)
    check("live dump is H.264 640x480 at 25 fps",
          (s.get("codec_name"), s.get("width"), s.get("height"), s.get("r_frame_rate")) ==
          ("h264", 640, 480, "25/1"), str(s))
    frames = int(s.get("nb_read_frames", "0") or 0)
    # The simulated encoders drop frames on a loaded machine (the count is
    # no measure); the stream still has to be whole from its key frame on.
    check("live dump holds a key frame and what follows", frames >= 2, str(frames))
    d = subprocess.run(["ffmpeg", "-v", "error", "-i", live, "-f", "null", "-"],
                       capture_output=True, text=True, timeout=120)
    check("live dump decodes without error", d.returncode == 0 and d.stderr.strip() == "", d.stderr[-2000:])

    # The picture the 3A engines settle: the last frame exposed as the scene
    # is drawn. (Its colour balance is proved on a grey scene by isp_probe;
    # the laid scene is not grey.)
    check("live picture exposed as drawn", exposed(g), f"mean G {g:.1f} over {n} pixels, drawn {drawn_g:.0f} +- 15")

    # Nobody watching: only the stored black key frames.
    idle = os.path.join(tmp, "idle.h264")
    r = dump(root, idle, "--frame-size", "2", "--quality", "0", seconds=3)
    check("ringdump without a viewer succeeds", r.returncode == 0, r.stderr[-2000:])
    with open(os.path.join(root, "customer/res/black_720P.h264"), "rb") as f:
        black = f.read()
    with open(idle, "rb") as f:
        data = f.read()
    n = len(data) // len(black) if black else 0
    check("idle dump is black key frames only", n >= 3 and data == black * n, f"{len(data)} bytes, {n} frames")
    s = probe(idle)
    check("idle dump is H.264 1280x720", (s.get("codec_name"), s.get("width"), s.get("height")) ==
          ("h264", 1280, 720), str(s))

    # Bad arguments: a usage line and status 2, no file written.
    for args in (["--channel", "2", "--seconds", "1", "--out", os.path.join(tmp, "x")],
                 ["--channel", "0", "--seconds", "0", "--out", os.path.join(tmp, "x")],
                 ["--channel", "0", "--seconds", "1"],
                 ["--channel", "0", "--seconds", "1", "--out", os.path.join(tmp, "x"), "--rate", "8"],
                 ["--bogus"]):
        r = subprocess.run([ringdump, *args], env=dict(os.environ, KOVA_BOARD_ROOT=root),
                           capture_output=True, text=True, timeout=30)
        check(f"refused: {args}", r.returncode == 2 and "usage" in r.stderr and
              not os.path.exists(os.path.join(tmp, "x")), r.stderr)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
