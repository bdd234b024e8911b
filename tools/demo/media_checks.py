"""Checks of the media a phone saves, with ffprobe/ffmpeg and the WAV
module: the video's codec, size and rate, a decode without errors, the
audio's format, a test tone found in a WAV and how long it lasts, the
frames' own times (their rate and span), the station's ".media" records
(24-byte little-endian head: type u32, size u32, time stamp ms u64, pts
u64; types 0 P frame, 1 key frame, 3 audio), and the pictures of an H.264
stream told apart from the stored black key frame the station sends in
place of a real picture (while nobody watches, while the encoders are
silent or rebuilt).

Every function takes file paths and returns plain values; nothing here
starts a long-lived process."""
import array
import json
import math
import subprocess
import wave

MEDIA_HEAD = 24
VIDEO_TYPES = (0, 1)
AUDIO_TYPE = 3
TOOL_TIMEOUT = 120


def _run(argv, timeout=TOOL_TIMEOUT):
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(argv, 124, "", "%s: no result within %d s" % (argv[0], timeout))


def _fps(text):
    """ffprobe's "25/1" as a number (0.0 when it names none)."""
    try:
        num, _, den = text.partition("/")
        return float(num) / float(den or 1)
    except (ValueError, ZeroDivisionError):
        return 0.0


def probe_video(path, fmt=None):
    """The first video stream as ffprobe reads it, frames counted:
    {"codec", "width", "height", "fps", "frames"}, or {"error": text}."""
    argv = ["ffprobe", "-v", "error"] + (["-f", fmt] if fmt else []) + [
        "-select_streams", "v:0", "-count_frames", "-show_entries",
        "stream=codec_name,width,height,r_frame_rate,avg_frame_rate,nb_read_frames", "-of", "json", path]
    r = _run(argv)
    try:
        streams = json.loads(r.stdout or "{}").get("streams") or []
    except ValueError:
        streams = []
    if r.returncode != 0 or not streams:
        return {"error": (r.stderr.strip() or "no video stream")[-400:]}
    s = streams[0]
    return {"codec": s.get("codec_name", ""), "width": s.get("width", 0), "height": s.get("height", 0),
            "fps": _fps(s.get("r_frame_rate", "")), "frames": int(s.get("nb_read_frames") or 0)}


def probe_audio(path):
    """The first audio stream: {"codec", "rate", "channels", "seconds"},
    or {"error": text}."""
    r = _run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
              "stream=codec_name,sample_rate,channels,duration", "-of", "json", path])
    try:
        streams = json.loads(r.stdout or "{}").get("streams") or []
    except ValueError:
        streams = []
    if r.returncode != 0 or not streams:
        return {"error": (r.stderr.strip() or "no audio stream")[-400:]}
    s = streams[0]
    try:
        seconds = float(s.get("duration") or 0)
    except ValueError:
        seconds = 0.0
    return {"codec": s.get("codec_name", ""), "rate": int(s.get("sample_rate") or 0),
            "channels": int(s.get("channels") or 0), "seconds": seconds}


def decode_errors(path, fmt=None):
    """ffmpeg decodes the whole file: "" when it did without an error,
    else what it said."""
    r = _run(["ffmpeg", "-nostdin", "-v", "error"] + (["-f", fmt] if fmt else []) +
             ["-i", path, "-f", "null", "-"])
    if r.returncode != 0:
        return (r.stderr.strip() or "ffmpeg ended with %d" % r.returncode)[-400:]
    return r.stderr.strip()[-400:]


def picture(path):
    """A JPEG's size when ffmpeg decodes it: (width, height), or an error
    text."""
    v = probe_video(path)
    if "error" in v:
        return v["error"]
    if v["codec"] != "mjpeg":
        return "not a JPEG: %s" % v["codec"]
    err = decode_errors(path)
    return err if err else (v["width"], v["height"])


def read_wav(path):
    """A 16-bit PCM WAV: (rate, channels, samples of the first channel)."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError("%s: %d-byte samples, not 16-bit PCM" % (path, w.getsampwidth()))
        rate, channels = w.getframerate(), w.getnchannels()
        data = array.array("h")
        data.frombytes(w.readframes(w.getnframes()))
    return rate, channels, data[::channels] if channels > 1 else data


def write_tone(path, freq, seconds, rate=8000, level=0.5):
    """A mono 16-bit WAV holding a sine tone."""
    n = int(seconds * rate)
    amp = level * 32767
    data = array.array("h", (int(amp * math.sin(2 * math.pi * freq * i / rate)) for i in range(n)))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())


def block_shares(samples, rate, freq, block_s=0.1):
    """The share (0..1) of each block's energy that lies at freq
    (Goertzel), for the whole blocks of block_s seconds in order; 0.0 for a
    silent block."""
    n = max(1, int(rate * block_s))
    coeff = 2 * math.cos(2 * math.pi * freq / rate)
    out = []
    for at in range(0, len(samples) - n + 1, n):
        block = samples[at:at + n]
        energy = sum(float(x) * x for x in block)
        # Below an RMS of 3 (about -80 dBFS) a block is silence: the
        # station's talk-back volume leaves a full-scale tone at a few tens.
        if energy < n * 9.0:
            out.append(0.0)
            continue
        s1 = s2 = 0.0
        for x in block:
            s1, s2 = x + coeff * s1 - s2, s1
        power = s1 * s1 + s2 * s2 - coeff * s1 * s2
        # A pure tone's Goertzel power is energy * n / 2.
        out.append(min(1.0, 2 * power / (energy * n)))
    return out


def tone_share(samples, rate, freq, block_s=0.1):
    """The largest share (0..1) of a block's energy that lies at freq, over
    blocks of block_s seconds; 0.0 for silence."""
    return max(block_shares(samples, rate, freq, block_s), default=0.0)


def tone_seconds(samples, rate, freq, share, block_s=0.1):
    """How long the tone sounds: the seconds of the blocks of block_s whose
    share of energy at freq is at least `share`."""
    return sum(1 for s in block_shares(samples, rate, freq, block_s) if s >= share) * block_s


def read_times(path):
    """A phone's file of frame times (lines "v TIME ARRIVAL" per video
    frame, "a TIME ARRIVAL" per audio record; milliseconds):
    {"v": [(time, arrival), ...], "a": [...]}; ValueError naming a bad
    line."""
    out = {"v": [], "a": []}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            words = line.split()
            if not words:
                continue
            try:
                if words[0] not in out or len(words) != 3:
                    raise ValueError(line)
                out[words[0]].append((int(words[1]), int(words[2])))
            except ValueError:
                raise ValueError("%s:%d: not a frame time line: %r" % (path, n, line.strip()))
    return out


def frame_rate(times_ms):
    """The rate of frames by their own times (milliseconds, in the order
    they came): {"frames", "span" (s from the first to the last), "fps"
    (frames per second over the span: a frame lasts until the next),
    "backwards" (times before the one before)}; fps 0.0 for fewer than two
    frames or no span."""
    n = len(times_ms)
    span = (times_ms[-1] - times_ms[0]) / 1000.0 if n else 0.0
    back = sum(1 for a, b in zip(times_ms, times_ms[1:]) if b < a)
    return {"frames": n, "span": span, "fps": (n - 1) / span if n >= 2 and span > 0 else 0.0,
            "backwards": back}


def media_records(data):
    """The records of a ".media" file: a list of (type, timestamp ms, pts,
    body); ValueError naming the offset of a cut or unknown record."""
    out, at = [], 0
    while at < len(data):
        if len(data) - at < MEDIA_HEAD:
            raise ValueError("record head cut at %d" % at)
        ftype = int.from_bytes(data[at:at + 4], "little")
        size = int.from_bytes(data[at + 4:at + 8], "little")
        ts = int.from_bytes(data[at + 8:at + 16], "little")
        pts = int.from_bytes(data[at + 16:at + 24], "little")
        if ftype not in VIDEO_TYPES + (AUDIO_TYPE,):
            raise ValueError("record type %d at %d" % (ftype, at))
        body = data[at + MEDIA_HEAD:at + MEDIA_HEAD + size]
        if len(body) != size:
            raise ValueError("record body cut at %d" % at)
        out.append((ftype, ts, pts, body))
        at += MEDIA_HEAD + size
    return out


def video_of(records, path):
    """Writes the video records' bytes (Annex-B) to path; their count."""
    n = 0
    with open(path, "wb") as f:
        for ftype, _, _, body in records:
            if ftype in VIDEO_TYPES:
                f.write(body)
                n += 1
    return n


# ---- H.264 pictures ----------------------------------------------------------

def nal_units(data):
    """The NAL units of an Annex-B stream (start codes 00 00 01 or 00 00 00
    01), without their start codes and the zero bytes before the next."""
    units, start, i, n = [], None, 0, len(data)
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        if start is not None:
            units.append(bytes(data[start:j]).rstrip(b"\x00"))
        start = i = j + 3
    if start is not None and start < n:
        units.append(bytes(data[start:]))
    return [u for u in units if u]


def _is_slice(unit):
    return 1 <= (unit[0] & 0x1F) <= 5


def pictures(data):
    """The pictures of an H.264 Annex-B stream, in order: each a list of
    its NAL units. A picture begins with the parameter sets, SEI or
    delimiter before a slice, or with a slice whose first macroblock is 0;
    units after the last slice belong to no picture."""
    out, pending = [], []
    for u in nal_units(data):
        if not _is_slice(u):
            pending.append(u)
        elif pending or not out or (len(u) > 1 and u[1] & 0x80):
            out.append(pending + [u])
            pending = []
        else:
            out[-1].append(u)
    return out


def picture_slices(picture):
    """What tells a picture from another: its slices' bytes."""
    return tuple(u for u in picture if _is_slice(u))


def black_frames(paths):
    """The stored black key frames (H.264 files of one picture each) as
    picture_slices: a set; files that are absent or hold no picture are
    passed over."""
    out = set()
    for path in paths:
        try:
            with open(path, "rb") as f:
                pics = pictures(f.read())
        except OSError:
            continue
        if pics:
            out.add(picture_slices(pics[0]))
    return out


def black_flags(data, blacks):
    """For each picture of an H.264 stream, in order: True when it is one
    of the black frames (black_frames), False for a real picture."""
    return [picture_slices(p) in blacks for p in pictures(data)]


def black_records(records, blacks):
    """How many video records (of media_records) are black frames."""
    n = 0
    for ftype, _, _, body in records:
        if ftype in VIDEO_TYPES:
            pics = pictures(body)
            n += len(pics) == 1 and picture_slices(pics[0]) in blacks
    return n


def from_recording(played, recorded, blacks):
    """The pictures of the stream `played` against the H.264 stream of the
    recording it claims to come from: {"pictures", "black", "foreign"
    (pictures whose slices the recording does not hold, black ones
    included)}."""
    held = {u for p in pictures(recorded) for u in picture_slices(p)}
    out = {"pictures": 0, "black": 0, "foreign": 0}
    for p in pictures(played):
        slices = picture_slices(p)
        out["pictures"] += 1
        if slices in blacks:
            out["black"] += 1
        if not all(u in held for u in slices):
            out["foreign"] += 1
    return out


def h264_track(path, out):
    """Writes the H.264 track of an MP4 file to out as Annex-B (the
    samples' bytes as they are, parameter sets before each key frame):
    "" when done, else what went wrong."""
    r = _run(["ffprobe", "-v", "error", "-show_entries", "stream=index,codec_name", "-of", "json", path])
    try:
        streams = json.loads(r.stdout or "{}").get("streams") or []
    except ValueError:
        streams = []
    idx = [s.get("index") for s in streams if s.get("codec_name") == "h264"]
    if r.returncode != 0 or not idx:
        return (r.stderr.strip() or "no H.264 track")[-400:]
    r = _run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-map", "0:%d" % idx[0], "-c", "copy",
              "-bsf:v", "h264_mp4toannexb", "-f", "h264", out])
    if r.returncode != 0:
        return (r.stderr.strip() or "ffmpeg ended with %d" % r.returncode)[-400:]
    return ""
