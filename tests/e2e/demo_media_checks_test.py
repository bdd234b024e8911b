#!/usr/bin/python3
"""The demo scenario's media checks (tools/demo/media_checks.py) against
media made here with ffmpeg and the WAV module: what they accept and what
they refuse, so that a scenario step cannot pass on a wrong file.

usage: demo_media_checks_test.py SOURCE_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile

source = sys.argv[1]
sys.path.insert(0, os.path.join(source, "tools/demo"))
sys.path.insert(0, os.path.join(source, "tests/common"))
import media_checks as mc  # noqa: E402
from station import check, finish  # noqa: E402

tmp = tempfile.mkdtemp(prefix="kova-demo-media-")


def ffmpeg(*args):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr


def head(ftype, size, ts=1000, pts=40000):
    return (ftype.to_bytes(4, "little") + size.to_bytes(4, "little") + ts.to_bytes(8, "little") +
            pts.to_bytes(8, "little"))


try:
    # Tones: the tone's own frequency holds nearly all of its energy,
    # another frequency little, silence none.
    tone = os.path.join(tmp, "tone.wav")
    mc.write_tone(tone, 1000, 1.0, rate=8000)
    rate, channels, samples = mc.read_wav(tone)
    check("a written tone reads back as 8 kHz mono, 1 s", (rate, channels, len(samples)) == (8000, 1, 8000),
          str((rate, channels, len(samples))))
    for freq, lo, hi in [(1000, 0.9, 1.0), (1500, 0.0, 0.1), (400, 0.0, 0.1)]:
        share = mc.tone_share(samples, rate, freq)
        check(f"a 1 kHz tone's share at {freq} Hz is in [{lo}, {hi}]", lo <= share <= hi, f"{share:.3f}")
    check("silence holds no tone", mc.tone_share([0] * 8000, 8000, 1000) == 0.0)
    # A stereo 16 kHz tone is read by its first channel.
    stereo = os.path.join(tmp, "stereo.wav")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=16000:duration=1", "-ac", "2", stereo)
    rate, channels, samples = mc.read_wav(stereo)
    check("a stereo WAV's first channel holds its tone", channels == 2 and mc.tone_share(samples, rate, 1000) > 0.9)
    eight_bit = os.path.join(tmp, "u8.wav")
    ffmpeg("-f", "lavfi", "-i", "sine=duration=0.2", "-acodec", "pcm_u8", eight_bit)
    try:
        mc.read_wav(eight_bit)
        check("an 8-bit WAV is refused", False)
    except ValueError:
        pass

    # ".media" records: good ones read back; cut or unknown ones refused
    # with the offset.
    good = head(1, 3) + b"key" + head(0, 2) + b"pf" + head(3, 4) + b"auds"
    recs = mc.media_records(good)
    check("three records read back", [(r[0], r[3]) for r in recs] == [(1, b"key"), (0, b"pf"), (3, b"auds")],
          str(recs))
    check("an empty file holds no record", mc.media_records(b"") == [])
    for what, data, where in [("a cut head", good + head(0, 1)[:10], "head cut"),
                              ("a cut body", good + head(0, 9) + b"abc", "body cut"),
                              ("an unknown type", head(7, 1) + b"x", "type 7")]:
        try:
            mc.media_records(data)
            check(f"{what} is refused", False)
        except ValueError as e:
            check(f"{what} is refused saying so", where in str(e), str(e))
    video = os.path.join(tmp, "video.h264")
    check("only the video records go to the Annex-B file", mc.video_of(recs, video) == 2 and
          open(video, "rb").read() == b"keypf")

    # Video: size, rate and frames as ffprobe reads them; a decode without
    # errors; garbage refused.
    clip = os.path.join(tmp, "clip.h264")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-c:v", "libx264", "-g", "25", clip)
    v = mc.probe_video(clip, "h264")
    check("the clip probes as 320x240 h264 at 25 fps, 50 frames",
          (v.get("codec"), v.get("width"), v.get("height"), round(v.get("fps", 0)), v.get("frames")) ==
          ("h264", 320, 240, 25, 50), str(v))
    check("the clip decodes without an error", mc.decode_errors(clip, "h264") == "")
    junk = os.path.join(tmp, "junk.h264")
    with open(junk, "wb") as f:
        f.write(os.urandom(4096))
    check("random bytes are no video", "error" in mc.probe_video(junk, "h264"))
    check("a missing file is no video", "error" in mc.probe_video(os.path.join(tmp, "none.h264"), "h264"))

    # Pictures: a JPEG decodes with its size; a PNG is not a JPEG.
    jpg, png = os.path.join(tmp, "p.jpg"), os.path.join(tmp, "p.png")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120", "-frames:v", "1", jpg)
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120", "-frames:v", "1", png)
    check("a JPEG decodes with its size", mc.picture(jpg) == (160, 120), str(mc.picture(jpg)))
    check("a PNG is not taken for a JPEG", isinstance(mc.picture(png), str) and "JPEG" in mc.picture(png))

    # Audio: the WAV's format and length.
    a = mc.probe_audio(tone)
    check("the tone probes as 8 kHz PCM of 1 s", (a.get("codec"), a.get("rate"), round(a.get("seconds", 0))) ==
          ("pcm_s16le", 8000, 1), str(a))
    check("random bytes are no audio", "error" in mc.probe_audio(junk))
finally:
    shutil.rmtree(tmp, ignore_errors=True)

finish("demo media checks: ok")
