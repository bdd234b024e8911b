"""The phone app's P2P commands: live, talk-back, card recordings."""
import os
import struct
import tempfile
import time

from . import wav
from .annexb import count_pictures
from .cloud import Deadline, Failure, say
from .session import (REQ_AUDIO, REQ_AUDIO_STOP, REQ_DOWNLOAD, REQ_PLAYBACK, REQ_PLAYBACK_STOP, REQ_QUERY, REQ_TALK,
                      REQ_TALK_STOP, REQ_VIDEO, REQ_VIDEO_STOP, now_ms, open_session)
from .session import SessionLost

# The longest stream event of the card.
STREAM_EVENT_MAX_S = 3600
# The talk-back stops this long after the last packet went.
TALK_TAIL_S = 1.5
# Live qualities: 4 the main stream, 2 the sub stream.
MAIN, SUB = 4, 2
# Audio payload types the station's live audio comes with.
PT_PCMU, PT_PCMA = 0, 8
# The audio record's codes: sample rate (0 = 8000 Hz ...), channels (0 mono).
RATES = {0: 8000, 1: 11025, 2: 12000, 3: 16000, 4: 22050, 5: 24000, 6: 32000, 7: 44100, 8: 48000}


def path_word(path):
    """A path as one word of a p2p_phone line: in double quotes, its \\ and
    " escaped (spaces and all kept)."""
    if "\n" in path or "\r" in path:
        raise Failure("a path with a line break cannot be handed to p2p_phone: %r" % path)
    return '"%s"' % path.replace("\\", "\\\\").replace('"', '\\"')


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
    for extra in (args.audio, args.times):
        if extra:
            _check_out(extra)
    deadline = Deadline(args.timeout)
    if args.seconds + 5 > args.timeout:
        raise Failure("--timeout %.0f leaves no room for %.0f s of live view: give at least %.0f" %
                      (args.timeout, args.seconds, args.seconds + 30))
    raw_audio = tempfile.NamedTemporaryFile(prefix="phone_app-", suffix=".audio", delete=False)
    raw_audio.close()
    s = open_session(cloud, args, deadline, args.timeout)
    try:
        s.send(" ".join(["media"] + [path_word(f) for f in (os.path.abspath(args.out), raw_audio.name,
                                                             os.path.abspath(args.times) if args.times else "")
                                    if f]))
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
        s.lost("the live view's end")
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
               "out": os.path.abspath(args.out), "times": os.path.abspath(args.times) if args.times else None}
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
    """Talk-back: the speaker is asked for, the WAV (any rate and channel
    count of 8/16-bit PCM or G.711, made 16-bit mono 8 kHz) sent as G.711
    mu-law in real time, the speaker given back."""
    deadline = Deadline(args.timeout)
    try:
        with open(args.wav, "rb") as f:
            data = f.read()
    except OSError as exc:
        raise Failure("cannot read %s: %s" % (args.wav, exc.strerror or exc))
    try:
        talk_wav, seconds = wav.to_talk_wav(data)
    except wav.WavError as exc:
        raise Failure("%s: %s" % (args.wav, exc))
    if seconds + 20 > args.timeout:
        raise Failure("--timeout %.0f leaves no room for %.1f s of talk-back: give at least %.0f" %
                      (args.timeout, seconds, seconds + 40))
    tmp = tempfile.NamedTemporaryFile(prefix="phone_app-talk-", suffix=".wav", delete=False)
    tmp.write(talk_wav)
    tmp.close()
    s = open_session(cloud, args, deadline, args.timeout)
    try:
        m = s.mark()
        s.send("cmd %d 8 0 3 0" % REQ_TALK)
        # Taken first ({3, 1}), then the speaker's answer: 3 granted, 2 refused.
        a = s.wait(lambda e: e.get("event") == "answer" and e.get("req") == REQ_TALK and
                   e.get("words", [0, 0])[1:2] in ([2], [3]), Deadline(min(15.0, deadline.left())), m,
                   waiting="the talk-back's start")
        if a is None:
            raise Failure("the station did not answer the talk-back start")
        if a["words"][1] != 3:
            raise Failure("the station refused the talk-back (its speaker is taken)")
        say("talking: %.1f s of audio" % seconds)
        m = s.mark()
        s.send("talk %d %s" % (REQ_TALK, path_word(tmp.name)))
        t = s.event("talk", Deadline(min(seconds + 15, deadline.left())), m)
        # As a person lets go of the talk button: after the last words were
        # heard (what is in flight and in the speaker's buffer plays first).
        time.sleep(min(TALK_TAIL_S, deadline.left()))
        s.ask("cmd %d 8 0 3 1" % REQ_TALK_STOP, Deadline(min(10.0, deadline.left())))
    finally:
        s.close()
        os.unlink(tmp.name)
    if t is None:
        raise Failure("time-out: the talk-back was not sent")
    if t.get("ret") != 0:
        raise Failure("the talk-back stopped: the transport gave %s" % t.get("ret"),
                      packets=t.get("packets"), bytes=t.get("bytes"))
    say("%d packets, %d bytes of G.711 sent" % (t.get("packets", 0), t.get("bytes", 0)))
    return {"packets": t.get("packets", 0), "bytes": t.get("bytes", 0), "seconds": round(seconds, 2)}


def day_records(words, day):
    """The recordings of a day answer's words (client, year, month, day,
    count, then type, start, end per recording)."""
    if len(words) == 2 and words[1] == 2:
        return []  # no recording that day
    if len(words) < 5:
        raise Failure("the station's day answer is too short: %s" % words)
    if words[1:4] != [int(day[:4]), int(day[4:6]), int(day[6:])]:
        raise Failure("the station answered another day: %s" % words[1:4])
    n = words[4]
    if len(words) < 5 + 3 * n:
        raise Failure("the station's day answer holds %d of %d recordings" % ((len(words) - 5) // 3, n))
    out = []
    for i in range(n):
        kind, start, end = words[5 + 3 * i:8 + 3 * i]
        out.append({"start": start, "end": end, "type": kind, "event": str(start)})
    return out


def records(cloud, args):
    deadline = Deadline(args.timeout)
    s = open_session(cloud, args, deadline, args.timeout)
    try:
        a = s.ask("cmd %d 3 1 0 %d %d %d" % (REQ_QUERY, int(args.day[:4]), int(args.day[4:6]), int(args.day[6:])),
                  Deadline(min(20.0, deadline.left())))
    finally:
        s.close()
    if a is None:
        raise Failure("the station did not answer the day query")
    recs = day_records(a.get("words", []), args.day)
    for r in recs:
        say("recording %s: %s .. %s" % (r["event"], time.strftime("%H:%M:%S", time.localtime(r["start"])),
                                        time.strftime("%H:%M:%S", time.localtime(r["end"]))))
    if not recs:
        say("no recording on %s" % args.day)
    return {"day": args.day, "records": recs}


def _find_record(s, event, deadline):
    """The recording that starts at EVENT: its (start, end), asked of the
    station for the event's day. The station lists recordings by its own
    local day, which this phone's zone may not share, so the day before and
    after are asked too."""
    days = [time.strftime("%Y%m%d", time.localtime(event + shift)) for shift in (0, -86400, 86400)]
    for day in days:
        a = s.ask("cmd %d 3 1 0 %s %s %s" % (REQ_QUERY, day[:4], int(day[4:6]), int(day[6:])),
                  Deadline(min(20.0, deadline.left())))
        if a is None:
            raise Failure("the station did not answer the day query")
        for r in day_records(a.get("words", []), day):
            if r["start"] == event:
                return r["start"], r["end"]
    raise Failure("no recording %d on the station's card (see `records --day %s`)" % (event, days[0]))


def playback(cloud, args):
    _check_out(args.out)
    deadline = Deadline(args.timeout)
    s = open_session(cloud, args, deadline, args.timeout)
    try:
        start, end = _find_record(s, args.event, deadline)
        s.send("media %s" % path_word(os.path.abspath(args.out)))
        m = s.mark()
        a = s.ask("cmd %d 7 0 0 0 %d %d %d" % (REQ_PLAYBACK, start, end, start), Deadline(min(10.0, deadline.left())))
        if a is None:
            raise Failure("the station did not answer the playback start")
        say("playing back %d .. %d" % (start, end))
        # The recording's end (sub-command 6) or the playback's finish
        # ({client, 3}) ends it; --seconds bounds it too.
        limit = Deadline(min(args.seconds or (end - start + 30), deadline.left()))
        done = s.wait(lambda e: e.get("event") == "answer" and e.get("req") == REQ_PLAYBACK and
                      (e.get("sub") == 6 or e.get("words", [])[1:2] == [3]), limit, m,
                      waiting="the playback's end")
        ended = "end" if done is not None else "time"
        # Frames still on their way: until the file stops growing.
        _settle(s, Deadline(min(10.0, deadline.left())))
        if args.stay:
            _stay(s, args.stay, deadline)
        else:
            s.send("cmd %d 7 0 0 3" % REQ_PLAYBACK_STOP)
    finally:
        s.close()
    with open(args.out, "rb") as f:
        frames = count_pictures(f.read())
    if frames == 0:
        raise Failure("the playback gave no picture", out=os.path.abspath(args.out))
    say("%d pictures into %s" % (frames, args.out))
    return {"video_frames": frames, "video_bytes": os.path.getsize(args.out), "out": os.path.abspath(args.out),
            "start": start, "end": end, "ended": ended}


def _stay(s, seconds, deadline):
    """The phone stays on the page after the end: its session open, saying
    nothing, for `seconds` (or until the station closes the session)."""
    say("ended; staying on the page %.0f s, silent" % seconds)
    stay = Deadline(min(seconds, deadline.left()))
    while not stay.over() and not s.closed():
        time.sleep(min(0.5, max(0.0, stay.left())))
    s.lost("nothing (the phone stayed on the page)")


def _settle(s, deadline):
    """Waits until p2p_phone's video output stops growing (three stats a
    half second apart alike)."""
    last, still = -1, 0
    while still < 3 and not deadline.over():
        m = s.mark()
        s.send("stats")
        st = s.event("stats", Deadline(min(5.0, deadline.left())), m)
        out = (st or {}).get("video", {}).get("out_bytes", -1)
        still = still + 1 if out == last else 0
        last = out
        time.sleep(0.5)


def download(cloud, args):
    _check_out(args.out)
    deadline = Deadline(args.timeout)
    as_h264 = not args.out.endswith(".media")
    media_path = args.out if not as_h264 else args.out + ".media.tmp"
    s = open_session(cloud, args, deadline, args.timeout)
    try:
        try:
            start, end = _find_record(s, args.event, deadline)
        except SessionLost:
            raise
        except Failure:
            # Not among the recordings: the card's stream events go by their
            # start alone; the station sends the whole event.
            start, end = args.event, args.event + STREAM_EVENT_MAX_S
        m = s.mark()
        s.send("dl_open %s" % path_word(os.path.abspath(media_path)))
        o = s.event("dl_open", Deadline(min(10.0, deadline.left())), m)
        if o is None or o.get("ret") != 0:
            raise Failure("cannot write %s" % media_path)
        m = s.mark()
        s.send("cmd %d 11 0 0 0 %d %d" % (REQ_DOWNLOAD, start, end))
        # Finished: {client, 1, 3}; failed: {client, 0, 2}.
        a = s.wait(lambda e: e.get("event") == "answer" and e.get("req") == REQ_DOWNLOAD and
                   e.get("words", [])[1:3] in ([1, 3], [0, 2]), deadline, m, waiting="the download's end")
        # The station's "finished" may give the number of records it sent
        # (a fourth word): the phone then waits for and checks exactly that.
        count = a["words"][3] if a is not None and a["words"][1:3] == [1, 3] and len(a["words"]) > 3 else None
        m = s.mark()
        s.send("dl_close" if count is None else "dl_close %d" % count)
        d = s.event("download", Deadline(min(40.0, deadline.left())), m)
        if args.stay and a is not None:
            _stay(s, args.stay, deadline)
    finally:
        s.close()
    try:
        if a is None:
            raise Failure("time-out: the download did not finish")
        if a["words"][1:3] == [0, 2]:
            raise Failure("the station's card holds no stream event starting at %d to download (or it could not "
                          "read it)" % args.event)
        if d is None or not d.get("records"):
            raise Failure("the download gave no record")
        if d.get("torn"):
            raise Failure("the download ended inside a record (%d bytes torn)" % d["torn"])
        if not d.get("whole", True) or (count is not None and d["records"] != count):
            raise Failure("the download is not whole: %d of the %d records the station sent arrived" %
                          (d["records"], count))
        out = {"records": d["records"], "bytes": d["bytes"], "out": os.path.abspath(args.out), "start": start,
               "end": end}
        if as_h264:
            with open(media_path, "rb") as f:
                video, frames = media_records_to_h264(f.read())
            with open(args.out, "wb") as f:
                f.write(video)
            out.update({"video_frames": frames, "video_bytes": len(video)})
    finally:
        if as_h264 and os.path.exists(media_path):
            os.unlink(media_path)
    say("%d records, %d bytes into %s" % (out["records"], out["bytes"], args.out))
    return out


def media_records_to_h264(data):
    """The video records' data of ".media" records (24-byte heads: type u32
    0 P / 1 key frame / 3 audio, size u32, time u64, pts u64) as one
    Annex-B stream, and the number of video records. A record cut short
    ends the walk."""
    out = bytearray()
    n = at = 0
    while at + 24 <= len(data):
        kind, size = struct.unpack_from("<II", data, at)
        if at + 24 + size > len(data):
            break
        if kind in (0, 1):
            out += data[at + 24:at + 24 + size]
            n += 1
        at += 24 + size
    return bytes(out), n
