#!/usr/bin/python3
"""The station started the way scripts/run starts it (board/host/run-board,
with the indoor-unit simulator as its peer): command 34 with a date starts
an MP4 recording (answered 35 with 1), command 36 stops it (answered 37 with
1); the card then holds one finished recording of that day that ffprobe
reads (H.264, and the JPEG track at 1024x600) and ffmpeg decodes whole. A
recording cut by the indoor unit's reboot order (command 56) and one cut by
SIGTERM are found finished after the way out, decoding, with every byte
the card held before the order.

The station never reaches a cloud here, and its stored settings have the
card record continuously: from the start it records the scene (no frame of
its events is the stored black frame, though nobody watches), and after the
reboot order the event the reboot cut is finished under its real length.

usage: station_record_test.py BUILD_DIR SOURCE_DIR"""
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

build, source = sys.argv[1:3]
sys.path.insert(0, os.path.join(source, "tests/common"))
from station import (INDOOR_SIM, Station, card_events, check, event_pictures, failures, finish,  # noqa: E402
                     peers_dir, read)


# The stored settings of continuous card recording (data points 150 and
# 151), laid before the station starts.
SETTINGS = ('d="$root/DeviceInfo/kova.cfgs"; mkdir -p "$d"; echo 1 > "$d/kova_sd_record_on_off"; '
            'echo 1 > "$d/kova_sd_record_mode"\n')
# The indoor unit's dates: tomorrow (UTC), a day after the firmware was
# built (the station believes no date before its build) and not the host's.
_ORDER = time.gmtime(time.time() + 86400)
ORDER_Y, ORDER_M, ORDER_D = _ORDER.tm_year, _ORDER.tm_mon, _ORDER.tm_mday
ORDER_DAY = os.path.join("%04d" % ORDER_Y, "%02d" % ORDER_M, "%02d" % ORDER_D)  # the card's day folder of them
ORDER_DVR_DAY = "%04d%02d%02d" % (ORDER_Y, ORDER_M, ORDER_D)


def order_34(minute):
    """Command 34 (record start) dated 01:<minute>:00 on the order day."""
    return "34 0 0 %d %d %d 1 %d 0" % (ORDER_Y - 1970, ORDER_M, ORDER_D, minute)


def wait_scene(root, black, seconds):
    """Waits for the card's events to hold 50 video frames; their count and
    how many of them are the black frame."""
    end = time.monotonic() + seconds
    frames = []
    while time.monotonic() < end:
        frames = [f for p in card_events(root).values() for _, f in event_pictures(p)]
        if len(frames) >= 50:
            break
        time.sleep(0.5)
    return len(frames), sum(1 for f in frames if f == black)


def names_in(day):
    return sorted(os.listdir(day)) if os.path.isdir(day) else []


JOURNAL_HEAD = struct.Struct(">3scIIIII")  # magic, kind, file id, sequence, track, duration, size
JOURNAL_RECORD_HEAD = JOURNAL_HEAD.size + 4  # and the CRC


def h264_samples(path):
    """The H.264 pictures an unfinished recording holds: the samples of its
    recovery journal (a 28-byte record header before each sample inside
    "mdat") whose payload is one length-prefixed slice."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return 0
    at = data.find(b"mdat")
    if at < 4:
        return 0
    at += 4
    count = 0
    while at + JOURNAL_RECORD_HEAD <= len(data):
        magic, kind, _, _, _, _, size = JOURNAL_HEAD.unpack_from(data, at)
        if magic != b"kjr":
            break
        body = data[at + JOURNAL_RECORD_HEAD:at + JOURNAL_RECORD_HEAD + size]
        if len(body) < size:
            break
        if kind in (b"S", b"K") and size > 5 and struct.unpack(">I", body[:4])[0] == size - 4 \
                and body[4] & 0x1F in (1, 5):
            count += 1
        at += JOURNAL_RECORD_HEAD + size
    return count


def grow_then(day, before, what):
    """Waits for the new recording of `day` (not in `before`) to reach
    100 kB with a picture of its H.264 track, and then to grow by half again
    and hold two (a bound only: a loaded machine encodes slowly, the large
    pictures the slowest). Its name and the size it had at the first mark."""
    end = time.monotonic() + 240
    name, mark = None, 0
    while time.monotonic() < end:
        fresh = [f for f in names_in(day) if f not in before]
        if fresh:
            name = fresh[0]
            path = os.path.join(day, name)
            try:
                size = os.path.getsize(path)
            except OSError:
                size = 0
            if mark == 0 and size > 100000 and h264_samples(path) >= 1:
                mark = size
            elif mark and size > mark * 3 // 2 and h264_samples(path) >= 2:
                return name, mark
        time.sleep(0.2)
    check(f"{what}: the recording grows", False, str(names_in(day)))
    return name, mark


def wait_count(st, pattern, path, n, seconds):
    """True once pattern occurs n times in the file (False at the deadline
    or when the runner ended first)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if len(re.findall(pattern, read(path))) >= n:
            return True
        if st.proc.poll() is not None:
            return False
        time.sleep(0.1)
    return False


def start_recording(st, minute, what, tries=1):
    """Command 34 for 01:<minute>:00 on the order day, waited for its 35 with 1;
    sent again, up to `tries` times in all, while it goes unanswered."""
    starts = len(re.findall(r"rx cmd 35 values 1 ", read(st.indoor_log)))
    started = False
    for _ in range(tries):
        st.indoor(order_34(minute))
        started = wait_count(st, r"rx cmd 35 values 1 ", st.indoor_log, starts + 1, 120 // tries)
        if started:
            break
    check(f"{what}: recording started", started, read(st.indoor_log)[-2000:])


def mdat_bytes(path):
    """The payload size of the file's top-level mdat box (0 when none)."""
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        head = 8
        if size == 1 and at + 16 <= len(data):
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            head = 16
        elif size == 0:
            size = len(data) - at
        if size < head:
            break
        if kind == b"mdat":
            return size - head
        at += size
    return 0


def check_playable(rec, what):
    """ffprobe reads the recording: an H.264 track with frames, and the JPEG
    track at 1024x600 when the recording holds a picture of it (a video
    track without pictures is left out: readers cannot tell its format);
    ffmpeg decodes every stream it has."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                            "stream=index,codec_type,codec_name,width,height,nb_frames", "-of", "json", rec],
                           capture_output=True, text=True, timeout=60)
    check(f"{what}: ffprobe reads it", probe.returncode == 0, probe.stderr)
    try:
        streams = json.loads(probe.stdout).get("streams", [])
    except ValueError:
        streams = []
    by_codec = {s.get("codec_name"): s for s in streams}
    jpeg, h264 = by_codec.get("mjpeg"), by_codec.get("h264")
    check(f"{what}: JPEG track 1024x600", jpeg is None or (jpeg.get("width"), jpeg.get("height")) == (1024, 600),
          probe.stdout)
    check(f"{what}: H.264 track", h264 is not None, probe.stdout)
    frames = int(h264.get("nb_frames", "0")) if h264 else 0
    check(f"{what}: H.264 frames written", frames >= 2, probe.stdout)
    dec = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", rec, "-map", "0", "-f", "null", "-"],
                         capture_output=True, text=True, timeout=120)
    check(f"{what}: ffmpeg decodes every stream", dec.returncode == 0 and dec.stderr == "", dec.stderr[-2000:])


def check_cut(day, before, name, mark, what):
    """The recording `name` cut by a way out: finished, playable, holding
    everything the card had of it at the mark."""
    stem = name[:-len(".mp4")] if name else "-"
    done = [f for f in names_in(day) if f not in before and re.fullmatch(re.escape(stem) + r"_\d{6}\.mp4", f)]
    check(f"{what}: the recording is finished", len(done) == 1, str(names_in(day)))
    if done:
        rec = os.path.join(day, done[0])
        check_playable(rec, what)
        kept = mdat_bytes(rec)
        check(f"{what}: the frames written before the order are kept", kept + 64 >= mark, f"{kept} < {mark}")


tmp = tempfile.mkdtemp(prefix="kova-record-")
try:
    root = os.path.join(tmp, "root")
    with Station(build, source, root, peers_dir(tmp, {"indoor.sh": INDOOR_SIM, "settings.sh": SETTINGS}),
                 os.path.join(tmp, "runner.log")) as st:
        indoor, app_log = st.indoor_log, st.app_log
        day = os.path.join(root, "mnt/sdcard/DVR", ORDER_DVR_DAY)
        check("card announced to the indoor unit (32 with 1)",
              st.wait_for(r"rx cmd 32 values 1 ", indoor, 120), read(indoor)[-2000:])
        # record start on the order day at 01:00:00
        st.indoor(order_34(0))
        check("recording started (35 with 1)", st.wait_for(r"rx cmd 35 values 1 ", indoor, 120),
              read(indoor)[-2000:] + read(app_log)[-3000:])
        grow_then(day, [], "stop order")
        st.indoor("36")
        check("recording stopped (37 with 1)", st.wait_for(r"rx cmd 37 values 1 ", indoor, 120),
              read(indoor)[-2000:] + read(app_log)[-3000:])
        names = names_in(day)
        check("one finished recording of that day", len(names) == 1 and re.fullmatch(r"0100\d\d_0[01]\d{4}\.mp4", names[0]),
              str(names))
        if names:
            check_playable(os.path.join(day, names[0]), "stopped")

        # Offline, nobody watching: the card has recorded since the start,
        # and what it records is the scene.
        with open(os.path.join(root, "customer/res/black_720P.h264"), "rb") as f:
            black = f.read()[:1024]
        frames, blacks = wait_scene(root, black, 180)
        check("offline, the card records from the start", frames >= 50,
              f"{frames} frames; events {sorted(card_events(root))}\n" + read(app_log)[-3000:])
        check("what the card records is the scene, not the black frame", frames > 0 and blacks == 0,
              f"{blacks} of {frames} frames black")

        # the indoor unit orders a reboot during a recording (01:10:00)
        before = names_in(day)
        start_recording(st, 10, "reboot order")
        name, mark = grow_then(day, before, "reboot order")
        runner = os.path.join(tmp, "runner.log")
        announced = len(re.findall(r"rx cmd 32 values 1 ", read(indoor)))
        # an event of the continuous recording is open (one closes and the
        # next opens as they roll over). One begun before the indoor unit set
        # the clock, at the host's time, may have ended within its first
        # second: such an event keeps its open name, in another day's folder.
        end = time.monotonic() + 60
        open_events = []
        while time.monotonic() < end:
            open_events = [n for n, d in card_events(root).items()
                           if n.endswith("_0000") and os.path.dirname(d).endswith(ORDER_DAY)]
            if open_events:
                break
            time.sleep(0.1)
        st.indoor("56")
        check("the station reboots and comes back", st.wait_for(r"station rebooted", runner, 60)
              and wait_count(st, r"rx cmd 32 values 1 ", indoor, announced + 1, 120), read(runner)[-2000:])
        check_cut(day, before, name, mark, "reboot order")
        # The card event the reboot cut is finished under its real length,
        # offline as the station still is.
        check("an event was being recorded when the reboot came", len(open_events) == 1,
              f"{open_events}; events {sorted(card_events(root))}\n" + read(app_log)[-3000:])
        if open_events:
            start = open_events[0].split("_")[0]
            end = time.monotonic() + 120
            while time.monotonic() < end and open_events[0] in card_events(root):
                time.sleep(0.2)
            done = [n for n in card_events(root) if n.startswith(start + "_") and not n.endswith("_0000")]
            check("the event the reboot cut is finished", len(done) == 1,
                  f"{sorted(card_events(root))}\n" + read(app_log)[-3000:])

        # SIGTERM during a recording (01:20:00)
        before = names_in(day)
        # The station that came back has heard nothing on its line yet, so
        # its line watchdog re-opens the line every few seconds and discards
        # what came meanwhile: an order may be lost that way, and the indoor
        # unit orders again when it goes unanswered.
        start_recording(st, 20, "SIGTERM", tries=3)
        name, mark = grow_then(day, before, "SIGTERM")
        pid = int(read(os.path.join(root, "run/app.pid")).strip())
        os.kill(pid, signal.SIGTERM)
        check("the runner ends with the station", st.proc.wait(timeout=60) is not None, "")
        check_cut(day, before, name, mark, "SIGTERM")
    if failures:
        print(read(os.path.join(root, "run/app.log"))[-4000:])
finally:
    shutil.rmtree(tmp, ignore_errors=True)

finish("station record: ok")
