"""The phone app's P2P commands: live, talk-back, card recordings."""
import os
import tempfile
import time

from . import wav
from .annexb import count_pictures
from .cloud import Deadline, Failure, say
from .session import REQ_AUDIO, REQ_AUDIO_STOP, REQ_VIDEO, REQ_VIDEO_STOP, now_ms, open_session

# Live qualities: 4 the main stream, 2 the sub stream.
MAIN, SUB = 4, 2
# Audio payload types the station's live audio comes with.
PT_PCMU, PT_PCMA = 0, 8
# The audio record's codes: sample rate (0 = 8000 Hz ...), channels (0 mono).
RATES = {0: 8000, 1: 11025, 2: 12000, 3: 16000, 4: 22050, 5: 24000, 6: 32000, 7: 44100, 8: 48000}


def _check_out(path):
    d = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(d):
        raise Failure("no folder %s for %s" % (d, path))


def audio_to_wav(raw, pt, rate_code, channel_code):
    """The WAV of the live audio p2p_phone wrote: G.711 is decoded, linear
    PCM (16-bit little-endian) taken as it is."""
    rate = RATES.get(rate_code, 8000)
    channels = 2 if channel_code == 1 else 1
    if pt == PT_PCMU:
        pcm = wav.samples_to_bytes(wav.g711_decode(raw, "u"))
    elif pt == PT_PCMA:
        pcm = wav.samples_to_bytes(wav.g711_decode(raw, "a"))
    else:
        pcm = raw[:len(raw) - len(raw) % (2 * channels)]
    return wav.make_wav(pcm, rate, channels)


def live(cloud, args):
    _check_out(args.out)
    if args.audio:
        _check_out(args.audio)
    deadline = Deadline(args.timeout)
    if args.seconds + 5 > args.timeout:
        raise Failure("--timeout %.0f leaves no room for %.0f s of live view: give at least %.0f" %
                      (args.timeout, args.seconds, args.seconds + 30))
    raw_audio = tempfile.NamedTemporaryFile(prefix="phone_app-", suffix=".audio", delete=False)
    raw_audio.close()
    s = open_session(cloud, args, deadline, args.timeout)
    try:
        s.send("media %s %s" % (os.path.abspath(args.out), raw_audio.name))
        quality = SUB if args.sub else MAIN
        m = s.mark()
        t0 = now_ms()
        a = s.ask("cmd %d 6 0 %d 0" % (REQ_VIDEO, quality), Deadline(min(10.0, deadline.left())))
        if a is None:
            raise Failure("the station did not answer the live start")
        if args.audio:
            s.ask("cmd %d 6 0 0 4" % REQ_AUDIO, Deadline(min(10.0, deadline.left())))
        first = s.event("first_frame", Deadline(min(30.0, deadline.left())), m)
        if first is None:
            raise Failure("no video frame within 30 s of the live start")
        first_ms = round(now_ms() - t0, 1)
        say("time to first frame: %.1f ms" % first_ms)
        # N seconds of video from the first frame on, unless the session ends.
        until = Deadline(min(args.seconds, deadline.left()))
        while not until.over() and not s.closed():
            time.sleep(min(0.2, until.left() + 0.01))
        if s.closed():
            raise Failure("the station closed the session during the live view")
        s.ask("cmd %d 6 0 0 3" % REQ_VIDEO_STOP, Deadline(min(10.0, deadline.left())))
        if args.audio:
            s.ask("cmd %d 6 0 0 5" % REQ_AUDIO_STOP, Deadline(min(10.0, deadline.left())))
        m = s.mark()
        s.send("stats")
        st = s.event("stats", Deadline(min(10.0, deadline.left())), m) or {}
    finally:
        s.close()
    try:
        video = st.get("video", {})
        audio = st.get("audio", {})
        with open(args.out, "rb") as f:
            frames = count_pictures(f.read())
        out = {"first_frame_ms": first_ms, "video_frames": frames, "video_bytes": os.path.getsize(args.out),
               "width": video.get("w"), "height": video.get("h"), "lost_packets": video.get("lost"),
               "out": os.path.abspath(args.out)}
        if args.audio:
            with open(raw_audio.name, "rb") as f:
                raw = f.read()
            data = audio_to_wav(raw, audio.get("pt"), audio.get("w", 0), audio.get("h", 0))
            with open(args.audio, "wb") as f:
                f.write(data)
            out.update({"audio_bytes": len(data) - 44, "audio": os.path.abspath(args.audio),
                        "audio_pt": audio.get("pt")})
        else:
            out.update({"audio_bytes": 0, "audio": None})
    finally:
        os.unlink(raw_audio.name)
    if frames == 0:
        raise Failure("the live view gave no picture", **out)
    say("%d pictures, %d bytes of video into %s" % (frames, out["video_bytes"], out["out"]))
    return out


def talk(cloud, args):
    raise Failure("phone_app talk: not there yet")


def records(cloud, args):
    raise Failure("phone_app records: not there yet")


def playback(cloud, args):
    raise Failure("phone_app playback: not there yet")


def download(cloud, args):
    raise Failure("phone_app download: not there yet")
