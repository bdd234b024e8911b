"""The pictures a live viewer received (pure): an H.264 Annex-B stream as
the phone saved it, split into frames and paired in order with the frames'
times (p2p_phone's times file: (time ms, arrival ms) per video frame); a
frame whose slices are those of the channel's stored black frame is a
stand-in, not a picture."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "p2p_phone"))
from phoneapp.annexb import nal_units  # noqa: E402


def _is_slice(u):
    return len(u) >= 2 and 1 <= (u[0] & 0x1F) <= 5


def frames_of(stream):
    """The frames of an H.264 stream, each the list of its slices' NAL
    units (parameter sets and SEI are left out: a black frame and a real
    key frame may share them). A slice whose first_mb_in_slice is 0 (its
    first coded bit set) begins a frame."""
    frames = []
    for u in nal_units(stream):
        if not _is_slice(u):
            continue
        if u[1] & 0x80 or not frames:
            frames.append([u])
        else:
            frames[-1].append(u)
    return frames


def count_pictures(stream, times_v, black):
    """{"frames", "black", "inner_black" (black frames between the first
    picture and the last), "pictures", "keys" (pictures that are key
    frames), "span" (s from the first frame's time
    to the last's), "fps" (frames a second by their times), "pictures_span"
    (s from the first picture's time to the last's), "pictures_per_s" (real
    pictures a second over that span), "arrivals" [(arrival ms, is black)],
    "mismatch" (text when the stream and the times hold different counts:
    the shorter is used)}."""
    frames = frames_of(stream)
    black_slices = [bytes(u) for u in frames_of(black)[0]] if frames_of(black) else None
    flags = [black_slices is not None and [bytes(u) for u in f] == black_slices for f in frames]
    n = min(len(flags), len(times_v))
    mismatch = ""
    if len(flags) != len(times_v):
        mismatch = "%d frames in the stream, %d frame times" % (len(flags), len(times_v))
    flags = flags[:n]
    times = [t for t, _ in times_v[:n]]
    span = (times[-1] - times[0]) / 1000.0 if n else 0.0
    fps = (n - 1) / span if n >= 2 and span > 0 else 0.0
    blacks = sum(1 for f in flags if f)
    keys = sum(1 for f, black in zip(frames[:n], flags) if not black and f[0][0] & 0x1F == 5)
    # Pictures a second from the first picture to the last: black frames
    # before the first (the live start) and after the last (the stop) are
    # counted, not timed; those between are gaps in the pictures.
    real = [t for t, f in zip(times, flags) if not f]
    real_span = (real[-1] - real[0]) / 1000.0 if real else 0.0
    inner = sum(1 for t, f in zip(times, flags) if f and real and real[0] < t < real[-1])
    return {"frames": n, "black": blacks, "inner_black": inner, "pictures": n - blacks, "keys": keys, "span": span,
            "fps": fps,
            "pictures_span": real_span,
            "pictures_per_s": (len(real) - 1) / real_span if len(real) >= 2 and real_span > 0 else 0.0,
            "arrivals": [(arr, f) for (_, arr), f in zip(times_v[:n], flags)], "mismatch": mismatch}


def first_times(first_frame_ms, pics, audio_times):
    """From the live request (first_frame_ms after it came the first frame):
    {"frame", "picture", "audio"} in ms, None where nothing came."""
    arr = pics["arrivals"]
    if not arr:
        return {"frame": first_frame_ms or None, "picture": None, "audio": None}
    base = arr[0][0] - first_frame_ms
    real = [a for a, black in arr if not black]
    return {"frame": first_frame_ms, "picture": real[0] - base if real else None,
            "audio": audio_times[0][1] - base if audio_times else None}
