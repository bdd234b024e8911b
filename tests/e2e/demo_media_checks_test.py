#!/usr/bin/python3
"""The demo scenario's media checks (tools/demo/media_checks.py) against
media made here with ffmpeg and the WAV module, and the steps' own checks
(tools/demo/scenario.py) against made-up figures: what they accept and what
they refuse, so that a scenario step cannot pass on a wrong file or on
figures that contradict what its line claims: black stand-in frames are
not counted as pictures, a notification's wrong time and a playback of
another recording fail.

usage: demo_media_checks_test.py SOURCE_DIR"""
import array
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile

source = sys.argv[1]
sys.path.insert(0, os.path.join(source, "tools/demo"))
sys.path.insert(0, os.path.join(source, "tests/common"))
import media_checks as mc  # noqa: E402
import scenario as sc  # noqa: E402
from station import check, finish  # noqa: E402

tmp = tempfile.mkdtemp(prefix="kova-demo-media-")


def ffmpeg(*args):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr


def catch(fn, *args):
    """The exception fn raises (None when it returns)."""
    try:
        fn(*args)
    except Exception as e:  # noqa: BLE001 - the test looks at its kind
        return e
    return None


def refused(fn, *args):
    """The text of the Failed a scenario check raises ("" when it passes)."""
    try:
        fn(*args)
    except sc.Failed as e:
        return str(e) or "failed"
    return ""


def frames(fps, seconds, start=1797000000000, step_jitter=0):
    """Frame times (ms) at fps for seconds, each with an arrival time."""
    n = int(round(fps * seconds)) + 1
    return [(start + int(i * 1000 / fps) + (step_jitter if i % 2 else 0), 5000 + int(i * 1000 / fps))
            for i in range(n)]


def annexb(pics):
    """Pictures (lists of NAL units) as an Annex-B stream."""
    return b"".join(b"\x00\x00\x00\x01" + u for p in pics for u in p)


def h264(name, source, frames, size="320x240"):
    """An H.264 stream made by libx264 from a lavfi source, as the board
    makes its black frame (no SEI): its bytes."""
    path = os.path.join(tmp, name)
    ffmpeg("-f", "lavfi", "-i", "%s%ss=%s:r=25" % (source, ":" if "=" in source else "=", size),
           "-frames:v", str(frames), "-c:v", "libx264",
           "-profile:v", "high", "-pix_fmt", "yuv420p", "-threads", "1", "-g", "5",
           "-bsf:v", "filter_units=remove_types=6", "-f", "h264", path)
    with open(path, "rb") as f:
        return f.read()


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

    # A tone's length: the blocks that hold it, not silence around it.
    silence = array.array("h", [0] * 8000)
    mc.write_tone(tone, 1000, 3.0, rate=8000)
    _, _, three = mc.read_wav(tone)
    mc.write_tone(tone, 1000, 0.52, rate=8000)
    _, _, short = mc.read_wav(tone)
    for name, samples, lo, hi in [("a 3 s tone", three, 2.9, 3.1), ("0.52 s of tone in silence", silence + short +
                                                                     silence, 0.4, 0.6),
                                  ("silence", silence * 3, 0.0, 0.0)]:
        got = mc.tone_seconds(samples, 8000, 1000, sc.TONE_SHARE)
        check(f"{name} sounds {lo}..{hi} s", lo <= got <= hi, f"{got:.2f}")
    for seconds, whole in [(0.52, False), (2.4, False), (2.6, True), (3.0, True), (3.1, True), (6.0, False)]:
        check(f"{seconds} s of a {sc.TONE_S} s tone heard is {'' if whole else 'not '}the whole tone",
              sc.tone_heard_whole(seconds) == whole)

    # Frame times: read back; bad lines refused with their place.
    times = os.path.join(tmp, "t.times")
    with open(times, "w") as f:
        f.write("v 1000 5\nv 1040 46\na 1000 7\n\nv 1080 90\n")
    check("a times file reads back", mc.read_times(times) == {"v": [(1000, 5), (1040, 46), (1080, 90)],
                                                              "a": [(1000, 7)]}, str(mc.read_times(times)))
    for bad in ["x 1 2\n", "v 1\n", "v a b\n", "v 1 2 3\n"]:
        with open(times, "w") as f:
            f.write("v 1 2\n" + bad)
        try:
            mc.read_times(times)
            check(f"times line {bad!r} is refused", False)
        except ValueError as e:
            check(f"times line {bad!r} is refused at its line", ":2:" in str(e), str(e))
    r = mc.frame_rate([1000, 1040, 1080, 1120, 1100])
    check("a rate by the frames' times", (r["frames"], r["span"], r["backwards"]) == (5, 0.1, 1), str(r))
    check("one frame has no rate", mc.frame_rate([1000])["fps"] == 0.0 and mc.frame_rate([])["fps"] == 0.0)

    # Black frames: the board's stored black key frame is told from real
    # pictures, wherever it stands in a stream, and a picture of another
    # stream is told from those of a recording.
    black = h264("black.h264", "color=c=black", 1)
    blacks = mc.black_frames([os.path.join(tmp, "black.h264"), os.path.join(tmp, "none.h264")])
    check("one black frame is read (a missing file is passed over)", len(blacks) == 1, str(len(blacks)))
    with open(clip, "rb") as f:
        real = mc.pictures(f.read())
    other = mc.pictures(h264("b.h264", "testsrc2", 10))
    check("the clips hold 50 and 10 pictures", len(real) == 50 and len(other) == 10,
          "%d %d" % (len(real), len(other)))
    one_black = mc.pictures(black)
    mixed = annexb(one_black + real[:4] + one_black + one_black + real[4:10] + one_black)
    want = [True] + [False] * 4 + [True, True] + [False] * 6 + [True]
    check("black frames are found where they stand", mc.black_flags(mixed, blacks) == want,
          str(mc.black_flags(mixed, blacks)))
    check("a clip of real pictures holds no black frame", not any(mc.black_flags(annexb(real), blacks)))
    body = [annexb([p]) for p in one_black + real[:3]]
    recs = [(1, 1000, 0, body[0]), (3, 1000, 0, b"aud"), (1, 1040, 0, body[1]), (0, 1080, 0, body[2]),
            (0, 1120, 0, body[0])]
    check("two of the video records are black", mc.black_records(recs, blacks) == 2,
          str(mc.black_records(recs, blacks)))

    # The playback step: its pictures come from the recording listed (the
    # H.264 track of the card's MP4 file, after its JPEG track).
    mp4 = os.path.join(tmp, "rec.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc=s=160x120:r=1:d=1", "-i", clip, "-map", "0:v",
           "-map", "1:v", "-c:v:0", "mjpeg", "-c:v:1", "copy", mp4)
    track = os.path.join(tmp, "rec_track.h264")
    said = mc.h264_track(mp4, track)
    check("the MP4's H.264 track is read out", said == "", said)
    with open(track, "rb") as f:
        recorded = f.read()
    said = mc.h264_track(os.path.join(tmp, "p.jpg"), os.path.join(tmp, "none_track.h264"))
    check("a file with no H.264 track says so", "H.264" in said, said)
    rows = [
        ("the recording as it is", annexb(real), ""),
        ("the recording's second half", annexb(real[5:]), ""),
        ("another recording", annexb(other), "10 of the 10 pictures played back are not in the recording"),
        ("one picture of another recording", annexb(real[:5] + other[5:6]), "1 of the 6"),
        ("black frames in the playback", annexb(one_black + real[:3]), "(1 of them black)"),
        ("nothing", b"", "no picture"),
    ]
    for name, played, words in rows:
        got = refused(sc.check_played, played, recorded, blacks, "DVR/x.mp4")
        check(f"playback: {name} {'fails' if words else 'passes'}", (words in got) if words else not got, got)

    # The live step: the rate of real pictures by the frames' times against
    # the profile's, their span against the view, the audio's length
    # against the view.
    ten = sc.LIVE_SECONDS

    def blacked(n, which):
        return [which(i) for i in range(n)]

    rows = [
        ("25 fps over the view", frames(25, ten), None, None, ""),
        ("25 fps with jittering times", frames(25, ten, step_jitter=15), None, None, ""),
        ("the floor's rate", frames(sc.FPS_FLOOR, ten), None, None, ""),
        ("7.7 fps (ffprobe says 25)", frames(7.7, ten), None, None, "pictures a second"),
        ("30 fps", frames(30, ten), None, None, "pictures a second"),
        ("25 fps over a third of the view", frames(25, ten / 3), None, None, "span"),
        ("fewer frames decode than came", frames(25, ten), 200, None, "decode"),
        ("times that go back", frames(25, ten)[:100] + [(1, 9000)] + frames(25, ten)[101:], None, None, "backwards"),
        ("25 fps, the first second black (the live start's delay)", frames(25, ten), None,
         lambda i: i < 25, ""),
        ("25 fps, two of three frames black", frames(25, ten), None, lambda i: i % 3 != 0,
         "8.3 real pictures a second"),
        ("25 fps, black after the first 3 s", frames(25, ten), None, lambda i: i >= 75, "span"),
        ("a black flag missing", frames(25, ten), None, "short", "stream holds"),
    ]
    for name, vt, decoded, which, words in rows:
        n = len(vt) if decoded is None else decoded
        flags = [False] * (n - 1) if which == "short" else blacked(n, which or (lambda i: False))
        got = refused(sc.Scenario.check_live_rate, n, {"v": vt, "a": []}, flags)
        check(f"live rate: {name} {'fails' if words else 'passes'}", (words in got) if words else not got, got)
    r = sc.Scenario.check_live_rate(251, {"v": frames(25, ten), "a": []}, blacked(251, lambda i: i < 25))
    check("the live rate counts the real pictures and says how many were black",
          (r["frames"], r["black"], round(r["fps"])) == (226, 25, 25), str(r))
    late = catch(sc.Scenario.check_live_rate, 251, {"v": frames(25, ten), "a": []}, blacked(251, lambda i: i % 3 != 0))
    check("a live rate below the floor is a timing failure that --slow does not stretch",
          isinstance(late, sc.TooSlow) and not late.stretch, repr(late))

    # The doorbell step: the notification's time is the call's, in whole
    # seconds by a clock set in whole seconds.
    pressed, seen = 1797000000.6, 1797000004.2
    rows = [
        ("stamped the second of the call", 1797000000, ""),
        ("stamped a second after", 1797000001, ""),
        ("stamped when seen", 1797000004, ""),
        ("stamped before the call by the clock's slack", 1797000000 - sc.NOTICE_SLACK_S + 1, ""),
        ("no time", None, "no time"),
        ("stamped in local time (8 h east)", 1797000000 + 8 * 3600, "not the call's time"),
        ("stamped 30 s before the call", 1797000000 - 30, "not the call's time"),
        ("stamped 0 (the epoch)", 0, "not the call's time"),
        ("stamped 10 s after it was seen", 1797000014, "not the call's time"),
    ]
    for name, when, words in rows:
        got = refused(sc.check_notice_time, when, pressed, seen)
        check(f"doorbell: {name} {'fails' if words else 'passes'}", (words in got) if words else not got, got)
    check("doorbell: the delay is not clamped at zero",
          abs(sc.check_notice_time(1797000000, pressed, seen) + 0.6) < 1e-6)
    for audio, view, ok in [(10.0, 10.0, True), (9.3, 10.2, True), (3.2, 10.0, False), (20.0, 10.0, False)]:
        got = refused(sc.Scenario.check_live_audio, audio, view)
        check(f"{audio} s of audio for a {view} s view {'passes' if ok else 'fails'}", not got if ok else got, got)

    # The download step: the event's length and its frames against the
    # card's event.
    start = 1797000000

    def event(seconds, at=start, fps=25):
        out = []
        for i in range(int(seconds * fps)):
            t = at * 1000 + 300 + i * 1000 // fps
            out.append((1 if i % 25 == 0 else 0, t, t * 1000, b"v%d" % i))
            if i % 2 == 0:
                out.append((3, t, t * 1000, b"a%d" % i))
        return out

    one, other = event(1.2), event(10, at=start - 30)
    rows = [
        ("a 1 s event as on the card", start, 1, one, one, "", None),
        ("a running event, the card ahead", start, None, event(5), event(8), "", start + 9),
        ("a 1 s event that brought another's 249 frames", start, 1, other, one, "outside the event", None),
        ("a 10 s event holding 1 s of video", start, 10, one, one, "spans", None),
        ("a record that is not the card's", start, 1, one[:3] + [(0, one[3][1], 0, b"x")] + one[4:], one,
         "not the event's", None),
        ("a record missing", start, 1, one[:-1], one, "records downloaded", None),
        ("nothing on the card", start, 1, one, [], "card holds", None),
        ("no video", start, 1, [r for r in one if r[0] == 3], one, "no video", None),
    ]
    for name, at, seconds, recs, card, words, now in rows:
        got = refused(sc.check_event, at, seconds, recs, card, now or start + 60)
        check(f"download: {name} {'fails' if words else 'passes'}", (words in got) if words else not got, got)

    # A step that misses a bound of time or rate prints the machine's load
    # under its line and how to stretch the bounds; another failure does not.
    class Steps(sc.Scenario):
        STEPS = [("late", "step_late", []), ("wrong", "step_wrong", []), ("slow", "step_slow", [])]

        def step_late(self):
            raise sc.TooSlow("no answer in time")

        def step_slow(self):
            raise sc.TooSlow("12 pictures a second", stretch=False)

        def step_wrong(self):
            raise sc.Failed("a wrong picture")

    run_out = io.StringIO()
    steps = Steps(tmp, tmp, out=os.path.join(tmp, "out"))
    with contextlib.redirect_stdout(run_out):
        ok = steps.run()
    lines = run_out.getvalue().splitlines()
    check("a late step's failure is followed by the load and --slow; a slow rate's by the load",
          not ok and len(lines) == 5 and "load average" in lines[1] and "--slow N multiplies" in lines[1] and
          "wrong" in lines[2] and steps.results[0].get("hint") == lines[1].strip() and
          "hint" not in steps.results[1] and "load average" in lines[4] and "not the station's rates" in lines[4],
          "\n".join(lines))
finally:
    shutil.rmtree(tmp, ignore_errors=True)

finish("demo media checks: ok")
