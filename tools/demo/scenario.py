#!/usr/bin/python3
"""The door station's main job, end to end, against a station running on
the host board (board/host/run-board, with the cloud emulator and the
indoor-unit simulator as peers, and no provisioning phone: this scenario is
the phone). Steps, in order, each printing one line (name, result, seconds,
key figure):

  card        the card is in the slot and mounted; the cloud orders
              continuous cloud storage
  provision   the phone hands a binding token over (phone_app provision)
  activated   the emulator lists the device as activated
  online      the station is online with its cloud within 60 s of the
              handover
  verbose     (with --verbose-station) the cloud's log request raises the
              station's log to its most verbose level
  dp          a DP set (SD recording on, continuous) is applied and reported
  live        10 s of live view saved: H.264 at the profile's size that
              ffmpeg decodes, its rate by the frames' own times (at least
              half the profile's 25), audio as long as the view; the time
              from the request to the first frame
  talk        a talk-back WAV (a 1 kHz tone) reaches the speaker's WAV
  doorbell    an indoor-unit call gives a doorbell notification whose
              picture decodes
  viewer      a phone viewer joins during a recording (the main encoder is
              rebuilt for live view): every file the recording left is
              finished and decodes
  records     the indoor unit records to the card; the phone lists the
              day's recordings
  playback    the recording is played back, and every frame received
              decodes
  download    an event of the card's stream storage (continuous recording,
              turned on by the DP set) is downloaded, and decodes
  slices      cloud-storage slices in the emulator's object storage
              decrypt to media frames that decode
  browser     (when Chromium and selenium are installed) the emulator's
              /web/live page shows the live picture; screenshot saved
  upgrade     the cloud offers a firmware and orders the upgrade: the
              station downloads the image whole, checks its digest and
              marks it for the burner
  restart     the station reboots (exit 86): live view comes back without
              a new provisioning, the recordings listed before still are
  verbose_again  (with --verbose-station) the log raised again after it
  broker      the cloud's broker stops and starts: live view comes back,
              the recordings are still listed
  outage      the indoor unit calls while the cloud's broker is stopped for
              20 s: the doorbell notification reaches the cloud with its
              picture once the broker is back

A step that a missing piece keeps from running says "not there yet", a
step whose predecessor failed says "skipped"; neither counts as passed.
At the end the paths of what was saved are printed. Exit status 0 when
every step passed (the browser step may be absent), 1 otherwise.

usage: scenario.py --root BOARD_ROOT --build BUILD_DIR [--state CLOUD_STATE]
                   [--out DIR] [--browser auto|on|off] [--report FILE.json]
                   [--size WxH] [--slow N] [--verbose-station]"""
import argparse
import datetime
import glob
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import board_run as br  # noqa: E402
import media_checks as mc  # noqa: E402

PY = "/usr/bin/python3"
# The longest a cloud-storage slice lasts (seconds).
SLICE_S = 10
EMU = os.path.join(SOURCE, "tools/cloud/cloud_emu")
PHONE_APP = os.path.join(SOURCE, "tools/p2p_phone/phone_app")
BROWSER_VIEW = os.path.join(HERE, "browser_view.py")

LIVE_SECONDS = 10
# The cloud's time zone for the station: east of UTC, so that a mix-up of
# UTC and local time shows in names, folders and slices.
ZONE = "+08:00"
ZONE_S = 8 * 3600
FPS = 25
# The live view's rate by its frames' own times: at least half the
# profile's 25 a second, which tells a live view that keeps moving from one
# that stalls (the host board under the sanitizers, beside other tests,
# delivers about 18 of the 25); more than the profile's rate (with the
# millisecond rounding of the times) is frames the station never made.
FPS_FLOOR = FPS / 2
FPS_CEIL = 26
# The frames' times span at least this share of the view (the view runs
# LIVE_SECONDS from the first frame; what is still on its way when the
# phone stops is not counted).
VIEW_SHARE = 0.8
# The live audio's length and the time over which the video was received
# differ by at most this (the audio is asked for a command after the video,
# and stopped one after it).
AUDIO_SLACK_S = 1.0
ONLINE_WITHIN_S = 60
TONE_HZ = 1000
TONE_S = 3.0
# The share of a 0.1 s block's energy at the tone's frequency that says the
# tone sounds in it (a clean tone gives nearly 1, silence or other sound
# little).
TONE_SHARE = 0.5
# How much of the tone's length the speaker plays: all of it, less 15 %
# for the blocks its start and end cut (two of 0.1 s) and a few 40 ms
# packets a busy machine may lose; never more than was sent (and the two
# cut blocks).
TONE_HEARD = (0.85, 1.0 + 0.2 / TONE_S)
# Samples compared to tell a speaker WAV that was started anew.
HEAD_SAMPLES = 4000
# The main stream's size in the station's default video profile.
DEFAULT_SIZE = (1280, 720)
# The stored black key frames the station sends in place of real pictures
# (while nobody watches, while the encoders are silent or rebuilt), of the
# main and the sub stream, as the board root holds them.
BLACK_FRAMES = ("customer/res/black_720P.h264", "customer/res/black_360P.h264")
# A notification's time is stamped in whole seconds by a clock set in whole
# seconds (from the cloud or the indoor unit): it may read this much before
# the press, or after the moment the notification was seen.
NOTICE_SLACK_S = 2
# A stream event is named by the second of its first frame, or when another
# event has that name by the next free second: its frames may begin this
# much before its name.
EVENT_EARLY_S = 2
# Its last frame lies in the second its length ends in, or this much after
# (the stop is stamped in whole seconds).
EVENT_LATE_S = 1
# The listed length (whole seconds, by the names' seconds) and the span of
# the event's video differ by at most this.
EVENT_SLACK_S = 2
# How long the broker stays stopped in the outage step.
OUTAGE_S = 20
# The station's most verbose SDK log level (trace), asked through the cloud's
# "localLog" request for this long.
TRACE_LEVEL = 5
VERBOSE_FOR_S = 6 * 3600
# The firmware the cloud offers in the upgrade step.
FIRMWARE_BYTES = 256 * 1024
FIRMWARE_VERSION = "9.9.9"


def local_now():
    """The time of day a person at the station reads (the cloud's zone)."""
    return datetime.datetime.utcnow() + datetime.timedelta(seconds=ZONE_S)


class NotThereYet(Exception):
    """A piece this step needs is not built yet."""


class Failed(Exception):
    """The step's check failed; the text says what was seen."""


class TooSlow(Failed):
    """A check against a bound of time or rate failed, or a bounded wait ran
    out: a loaded machine may be the cause. --slow stretches the bounds of
    time (stretch), not the rates the station must keep."""

    def __init__(self, what, stretch=True):
        super().__init__(what)
        self.stretch = stretch


class Absent(Exception):
    """An optional step whose tools are not installed."""


def ensure(cond, what):
    if not cond:
        raise Failed(what)


def ensure_soon(cond, what, stretch=True):
    """A check of time (stretch) or rate, or a bounded wait's outcome."""
    if not cond:
        raise TooSlow(what, stretch)


def load_hint(stretch=True):
    """The machine's load, and how to give the steps more time."""
    try:
        load = "%.1f %.1f %.1f" % os.getloadavg()
    except OSError:
        load = "?"
    said = "load average %s on %d processors: " % (load, os.cpu_count() or 0)
    if stretch:
        return said + "a busy machine may miss this step's bounds; --slow N multiplies them by N (scripts/run " \
                      "--demo --slow 2)"
    return said + "a busy machine may not leave the station the processor time this rate needs (--slow " \
                  "stretches the bounds of time, not the station's rates): try it on a quieter machine"


class Scenario:
    def __init__(self, root, build, state=None, out=None, browser="auto", size=DEFAULT_SIZE, slow=1.0,
                 verbose=False):
        self.verbose = verbose  # the station's log at its most verbose level once online
        self.root = os.path.abspath(root)
        self.build = os.path.abspath(build)
        self.state = os.path.abspath(state or os.path.join(self.root, ".board/cloud"))
        self.out = os.path.abspath(out or os.path.join(self.root, "run/demo"))
        self.browser_mode = browser
        self.size = size
        self.slow = slow  # bounds are multiplied by it (a loaded machine under sanitizers)
        self.p2p_phone = os.path.join(self.build, "tools/p2p_phone/p2p_phone")
        self.results = []
        self.saved = {}
        self.dev = ""
        self.handover = 0.0
        self.events_seen = 0
        self.records = []
        self.days = []
        self.tone_heard = 0.0
        self._blacks = None
        os.makedirs(self.out, exist_ok=True)

    # ---- the peers' command lines --------------------------------------

    def bound(self, seconds):
        return seconds * self.slow

    def phone(self, *args, timeout=60):
        """One phone_app sub-command: its final JSON line (ok true), else
        Failed or NotThereYet with what it said."""
        if not os.path.isfile(PHONE_APP):
            raise NotThereYet("tools/p2p_phone/phone_app")
        if not os.access(self.p2p_phone, os.X_OK):
            raise NotThereYet(self.p2p_phone)
        t = self.bound(timeout)
        argv = [PY, "-B", PHONE_APP, "--state", self.state, "--p2p-phone", self.p2p_phone, "--timeout", "%d" % t]
        if self.dev:
            argv += ["--dev", self.dev]
        argv += list(args)
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=t + 30)
        except subprocess.TimeoutExpired:
            raise TooSlow("phone_app %s: no answer within %d s" % (args[0], t + 30))
        lines = [l for l in r.stdout.splitlines() if l.strip().startswith("{")]
        try:
            res = json.loads(lines[-1]) if lines else {}
        except ValueError:
            res = {}
        err = r.stderr.strip()
        said = str(res.get("error") or "") + "\n" + err
        if "not there yet" in said or (r.returncode == 2 and ("invalid choice" in err or "unrecognized" in err)):
            raise NotThereYet((res.get("error") or err.splitlines()[-1])[-200:])
        if r.returncode != 0 or not res.get("ok"):
            why = res.get("error") or (err.splitlines()[-1] if err else "status %d" % r.returncode)
            raise Failed("phone_app %s: %s" % (args[0], why))
        return res

    def emu(self, *args, timeout=60):
        r = subprocess.run([PY, "-B", EMU, "--state", self.state, *args], capture_output=True, text=True,
                           timeout=self.bound(timeout))
        if r.returncode != 0:
            raise Failed("cloud_emu %s: %s" % (args[0], (r.stderr.strip() or r.stdout.strip())[-300:]))
        return r.stdout

    def path(self, name):
        return os.path.join(self.out, name)

    def blacks(self):
        """The station's stored black key frames (mc.black_frames)."""
        if self._blacks is None:
            self._blacks = mc.black_frames([os.path.join(self.root, p) for p in BLACK_FRAMES])
        ensure(self._blacks, "no stored black frame under the board root (%s): real pictures cannot be told from "
               "black ones" % ", ".join(BLACK_FRAMES))
        return self._blacks

    # ---- steps ----------------------------------------------------------

    def step_card(self):
        ensure(br.read(os.path.join(self.root, ".board/sd/inserted")).strip() == "1" or self._insert_card(),
               "the card cannot be put into the slot")
        # The station mounts the card once it has found it.
        mounted = br.until(lambda: " /mnt/sdcard " in br.read(os.path.join(self.root, "proc/mounts")),
                           self.bound(60))
        ensure_soon(mounted, "the card is not mounted: %s" % br.read(os.path.join(self.root, "proc/mounts"))[-300:])
        # Cloud storage: continuous slices, picture notifications. The
        # station's clock runs in the local time of the cloud's zone; what it
        # stores and sends is UTC.
        self.emu("set", "storeMode", '"alltime"')
        self.emu("set", "detectMsgType", "1")
        self.emu("set", "stdTimeZone", '"%s"' % ZONE)
        self.emu("set", "dstIntervals", "[]")
        return "card mounted at /mnt/sdcard; cloud storage ordered: alltime; time zone UTC%s" % ZONE

    def _insert_card(self):
        d = os.path.join(self.root, ".board/sd")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "inserted"), "w") as f:
            f.write("1\n")
        return True

    def step_provision(self):
        res = self.phone("provision", "--root", self.root, timeout=300)
        self.handover = time.monotonic()
        return "token handed over (%s)" % res.get("via", "?")

    def step_activated(self):
        devs = br.until(lambda: br.active_devices(self.state), self.bound(120))
        ensure_soon(len(devs) == 1, "activated devices: %s" % json.dumps(br.devices(self.state))[:300])
        self.dev = next(iter(devs))
        return "device %s" % self.dev

    def step_online(self):
        self.phone("wait-online", "--seconds", "%d" % self.bound(240), timeout=300)
        took = time.monotonic() - self.handover
        ensure_soon(took <= ONLINE_WITHIN_S, "online %.0f s after the handover (more than %d s)" % (
            took, ONLINE_WITHIN_S))
        return "online %.1f s after the handover" % took

    def step_verbose(self):
        """The station's SDK log raised to its most verbose level through the
        cloud's log request (the level lasts until the station restarts)."""
        if not self.verbose:
            raise Absent("the station's log level is left as it is")
        said = "set log level:%d " % TRACE_LEVEL
        before = logs_mention(self.root, said)
        self.emu("send", self.dev, "55", json.dumps({"reqType": "localLog", "data": {
            "level": TRACE_LEVEL, "ts": int(time.time()) + VERBOSE_FOR_S}}), timeout=60)
        ensure_soon(br.until(lambda: logs_mention(self.root, said) > before, self.bound(30)),
                    "the station did not take the log level %d" % TRACE_LEVEL)
        return "SDK log level %d for %d s" % (TRACE_LEVEL, VERBOSE_FOR_S)

    def step_dp(self):
        # SD recording on (150), continuous (151 "1").
        res = self.phone("dp", "set", json.dumps({"150": True, "151": "1"}), timeout=90)
        dps = res.get("dps") or {}
        ensure(dps.get("150") is True and str(dps.get("151")) == "1", "reported: %s" % json.dumps(dps))
        return "150=true 151=1 reported back"

    def live_view(self, name, seconds, audio=True):
        """A live view of `seconds` into name.h264 (and name.wav), the
        frames' times into name.times: its result, the video's probe and the
        decode's errors."""
        video = self.path(name + ".h264")
        args = ["live", "--seconds", "%d" % seconds, "--out", video, "--times", self.path(name + ".times")]
        if audio:
            args += ["--audio", self.path(name + ".wav")]
        res = self.phone(*args, timeout=seconds + 120)
        return res, mc.probe_video(video, "h264"), mc.decode_errors(video, "h264")

    def step_live(self):
        res, v, err = self.live_view("live", LIVE_SECONDS)
        ensure("error" not in v, "ffprobe: %s" % v.get("error"))
        w, h = self.size
        ensure(v["codec"] == "h264" and (v["width"], v["height"]) == (w, h),
               "video %s %dx%d, not h264 %dx%d" % (v["codec"], v["width"], v["height"], w, h))
        ensure(not err, "ffmpeg: %s" % err)
        black = mc.black_flags(br.read(self.path("live.h264"), "rb"), self.blacks())
        rate = self.check_live_rate(v["frames"], mc.read_times(self.path("live.times")), black)
        a = mc.probe_audio(self.path("live.wav"))
        ensure("error" not in a and a["seconds"] > 0, "audio: %s" % (a.get("error") or "empty"))
        self.check_live_audio(a["seconds"], rate["view"])
        self.saved["video"] = self.path("live.h264")
        self.saved["audio"] = self.path("live.wav")
        return "first frame %s ms; %dx%d h264 %.1f pictures/s by the frames' times (%d real pictures over " \
               "%.1f s, %d black frames not counted; received over %.1f s); audio %s %d Hz %.1f s" % (
                   res.get("first_frame_ms"), v["width"], v["height"], rate["fps"], rate["frames"], rate["span"],
                   rate["black"], rate["view"], a["codec"], a["rate"], a["seconds"])

    @staticmethod
    def check_live_rate(decoded, times, black):
        """The live video's rate of real pictures by the frames' own times,
        against the profile's; the black frames sent in their place (black:
        a flag per frame, in order) are not counted. The rate's figures of
        the real pictures, "black", and "view", the seconds over which the
        frames were received; else Failed."""
        vt = times["v"]
        ensure(len(vt) == decoded, "%d frames came with times, %d decode" % (len(vt), decoded))
        ensure(len(black) == decoded, "the stream holds %d pictures, %d decode" % (len(black), decoded))
        back = mc.frame_rate([t for t, _ in vt])["backwards"]
        ensure(not back, "%d frame times go backwards" % back)
        rate = mc.frame_rate([t for (t, _), b in zip(vt, black) if not b])
        rate["black"] = sum(1 for b in black if b)
        rate["view"] = mc.frame_rate([arrived for _, arrived in vt])["span"]
        ensure_soon(rate["span"] >= VIEW_SHARE * LIVE_SECONDS, "the real pictures' times span %.1f s of a %d s "
                    "view (%d real pictures, %d black frames)" % (rate["span"], LIVE_SECONDS, rate["frames"],
                                                                 rate["black"]), stretch=False)
        said = "%.1f real pictures a second by their times (%d over %.1f s; %d black frames not counted), not " \
               "%d (%g..%g)" % (rate["fps"], rate["frames"], rate["span"], rate["black"], FPS, FPS_FLOOR, FPS_CEIL)
        ensure_soon(rate["fps"] >= FPS_FLOOR, said, stretch=False)
        ensure(rate["fps"] <= FPS_CEIL, said)
        return rate

    @staticmethod
    def check_live_audio(seconds, view_s):
        """The live audio lasts as long as the view: the time over which
        its video was received."""
        ensure(abs(seconds - view_s) <= AUDIO_SLACK_S, "%.1f s of audio for %.1f s of video (%g s apart at most)"
               % (seconds, view_s, AUDIO_SLACK_S))

    def speaker_files(self):
        return sorted(glob.glob(os.path.join(self.root, "run/speaker-dev*-chn*.wav")))

    def step_talk(self):
        tone = self.path("talk_tone.wav")
        mc.write_tone(tone, TONE_HZ, TONE_S)
        # What each speaker WAV held before: its length and its first
        # samples (a channel enabled again starts its WAV anew).
        before = {}
        for p in self.speaker_files():
            try:
                samples = mc.read_wav(p)[2]
            except (OSError, ValueError, EOFError):
                continue
            before[p] = (len(samples), list(samples[:HEAD_SAMPLES]))
        res = self.phone("talk", "--wav", tone, timeout=60)

        def heard():
            best = (0.0, "")
            for p in self.speaker_files():
                try:
                    rate, _, samples = mc.read_wav(p)
                except (OSError, ValueError, EOFError):
                    continue
                start, head = before.get(p, (0, []))
                same_file = len(samples) >= start and list(samples[:len(head)]) == head
                new = samples[start:] if same_file else samples
                best = max(best, (mc.tone_seconds(new, rate, TONE_HZ, TONE_SHARE), p))
            return best

        got = [(0.0, "")]

        def whole():
            got[0] = heard()
            return tone_heard_whole(got[0][0])

        br.until(whole, self.bound(30), step=0.5)
        ensure_soon(got[0][1], "no %d Hz tone in the speaker's WAV (%s)" % (
            TONE_HZ, ", ".join(self.speaker_files()) or "no speaker WAV under run/"))
        seconds, path = got[0]
        short = "%.2f s of the %.1f s tone reached the speaker (%s; %.0f %%..%.0f %%)" % (
            seconds, TONE_S, os.path.relpath(path, self.root), 100 * TONE_HEARD[0], 100 * TONE_HEARD[1])
        ensure_soon(seconds >= TONE_HEARD[0] * TONE_S, short)
        ensure(tone_heard_whole(seconds), short)
        self.saved["speaker"] = path
        self.tone_heard = seconds
        return "%s packets sent; %.1f s of the %.1f s tone reached the speaker (%s)" % (
            res.get("packets"), seconds, TONE_S, os.path.relpath(path, self.root))

    def step_doorbell(self):
        pics = self.path("pictures")
        os.makedirs(pics, exist_ok=True)
        before = len(self.phone("events", "--out-dir", pics, timeout=60).get("events") or [])
        ensure(br.line_both_ways(self.root), "the indoor line does not answer")
        pressed = time.time()
        ensure(br.indoor_order(self.root, "4 0", 5), "the station did not answer the call (command 4)")
        ensure(br.indoor_order(self.root, "24 0", 25), "the station did not answer the snapshot (command 24)")

        def new_events():
            evs = self.phone("events", "--out-dir", pics, timeout=60).get("events") or []
            return [e for e in evs[before:] if e.get("picture")] or None

        evs = br.until(new_events, self.bound(120), step=2)
        seen = time.time()
        ensure_soon(evs, "no notification with a picture after the call")
        delay = check_notice_time(evs[-1].get("time"), pressed, seen)
        pic = evs[-1]["picture"]
        got = mc.picture(pic)
        ensure(isinstance(got, tuple), "the picture does not decode: %s" % (got,))
        self.saved["pictures"] = pic
        return "%s notification stamped %+.1f s from the call (whole seconds), seen %.1f s after it; JPEG %dx%d " \
               "decodes" % (evs[-1].get("type"), delay, seen - pressed, got[0], got[1])

    def list_records(self):
        out = []
        for day in self.days:
            out += self.phone("records", "--day", day, timeout=60).get("records") or []
        return out

    def mp4_files(self):
        recorded = os.path.join(self.root, "mnt/sdcard/DVR")
        return {os.path.join(d, f) for d, _, fs in os.walk(recorded) for f in fs if f.endswith(".mp4")}

    def record_on_card(self, during=None):
        """The indoor unit records a few seconds to the card (command 34
        with the station's date and time, then 36); `during` runs while it
        records."""
        recorded = os.path.join(self.root, "mnt/sdcard/DVR")

        def size():
            return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(recorded) for f in fs)

        ensure(br.line_both_ways(self.root), "the indoor line does not answer")
        now = local_now()
        before = size()
        ensure(br.indoor_order(self.root, "34 0 0 %d %d %d %d %d %d" % (
            now.year - 1970, now.month, now.day, now.hour, now.minute, now.second), 35, seconds=60),
            "the station did not answer the record start (command 34)")
        # Some pictures go into the file (a bound only: a loaded machine
        # encodes slowly), then the recording stops.
        br.until(lambda: size() - before > 200000, self.bound(60), step=1)
        if during:
            during()
        else:
            time.sleep(5)  # the recording's length, not a wait for an event
        ensure(br.indoor_order(self.root, "36", 37, seconds=60),
               "the station did not answer the record stop (command 36)")

    def step_records(self):
        self.record_on_card()
        self.days = [local_now().strftime("%Y%m%d")]

        def listed():
            return [r for r in self.list_records() if int(r.get("end", 0)) > int(r.get("start", 0))] or None

        recs = br.until(listed, self.bound(120), step=3)
        ensure_soon(recs, "no recording listed for %s" % self.days[0])
        self.records = recs
        r = recs[-1]
        return "%d recording(s) on %s; newest %s, %d s" % (len(recs), self.days[0], r.get("event"),
                                                           int(r["end"]) - int(r["start"]))

    def recording_file(self, start):
        """The card's MP4 file of the recording listed as starting at
        `start` (UTC seconds): named by its local start and end clock, in
        the folder of its local day; None when there is none."""
        local = datetime.datetime.utcfromtimestamp(start + ZONE_S)
        folder = os.path.join(self.root, "mnt/sdcard/DVR", local.strftime("%Y%m%d"))
        names = sorted(glob.glob(os.path.join(folder, local.strftime("%H%M%S") + "_[0-9]*.mp4")))
        return names[0] if names else None

    def step_playback(self):
        rec = self.records[-1]
        ev = str(rec.get("event"))
        out = self.path("playback.h264")
        res = self.phone("playback", ev, "--out", out, "--seconds", "5", timeout=120)
        v = mc.probe_video(out, "h264")
        ensure("error" not in v and v["frames"] > 0, "playback video: %s" % (v.get("error") or "no frames"))
        err = mc.decode_errors(out, "h264")
        ensure(not err, "ffmpeg: %s" % err)
        received = int(res.get("video_frames") or 0)
        ensure(v["frames"] >= received, "%d frames received, %d decode" % (received, v["frames"]))
        # What was played is the listed recording: the file the card holds
        # for it has every picture received.
        mp4 = self.recording_file(int(rec.get("start") or 0))
        ensure(mp4, "the card holds no file for the listed recording %s" % ev)
        name = os.path.relpath(mp4, self.root)
        track = self.path("playback_recorded.h264")
        err = mc.h264_track(mp4, track)
        ensure(not err, "%s: %s" % (name, err))
        got = check_played(br.read(out, "rb"), br.read(track, "rb"), self.blacks(), name)
        self.saved["playback"] = out
        return "event %s: %s pictures received, all from %s (%d black); %d decode (%dx%d)" % (
            ev, got["pictures"], name, got["black"], v["frames"], v["width"], v["height"])

    def step_viewer(self):
        before = self.mp4_files()
        self.record_on_card(during=lambda: self.live_view("record_viewer", 5, audio=False))
        made = sorted(self.mp4_files() - before)
        ensure(made, "the recording left no file")
        sizes = []
        for path in made:
            name = os.path.basename(path)
            ensure(len(name) == len("000000_000000.mp4") and name[6] == "_", "%s is not finished" % name)
            r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-map", "0:a",
                                "-f", "null", "-"], capture_output=True, text=True, timeout=self.bound(120))
            ensure(r.returncode == 0 and not r.stderr.strip(), "%s: %s" % (name, r.stderr.strip()[-300:]))
            # the H.264 track's own size (the JPEG track is the first video)
            p = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                "stream=codec_name,width,height", "-of", "csv=p=0", path],
                               capture_output=True, text=True, timeout=self.bound(60))
            h264 = [line for line in p.stdout.split() if line.startswith("h264,")]
            ensure(p.returncode == 0 and h264, "%s: no H.264 track (%s)" % (name, p.stderr.strip()[-300:]))
            sizes.append("%s %s" % (name, "x".join(h264[0].split(",")[1:3])))
        return "%d file(s) decode: %s" % (len(made), ", ".join(sizes))

    def card_events(self):
        """The stream-storage events on the card, oldest first: (start,
        seconds, finished, slices, day, folder). The phone lists the MP4
        recordings only; these it downloads by their start."""
        out = []
        for d in glob.glob(os.path.join(self.root, "mnt/sdcard/DCIM/[0-9]*/[0-9]*/[0-9]*/[0-9]*_[0-9]*")):
            start, _, dur = os.path.basename(d).partition("_")
            if start.isdigit() and dur.isdigit():
                slices = glob.glob(os.path.join(d, "[0-9]*.media"))
                day = "".join(os.path.relpath(os.path.dirname(d), os.path.join(self.root, "mnt/sdcard/DCIM"))
                              .split(os.sep))
                out.append((int(start), int(dur), int(dur) > 0, len(slices), day, d))
        return sorted(out)

    def step_download(self):
        def ready():
            # A finished event, else a running one of two slices or more.
            evs = [e for e in self.card_events() if e[2]] or [e for e in self.card_events() if e[3] >= 2]
            return evs[-1] if evs else None

        ev = br.until(ready, self.bound(120), step=3)
        ensure_soon(ev, "no stream event on the card: %s" % self.card_events())
        # The event is named by the UTC second it began, just now, and lies
        # in the folder of that second's local date.
        age = time.time() - ev[0]
        ensure(-60 <= age <= 3600, "card event %d is %d s from now: not a UTC name" % (ev[0], age))
        want = datetime.datetime.utcfromtimestamp(ev[0] + ZONE_S).strftime("%Y%m%d")
        ensure(ev[4] == want, "card event %d lies in the folder of %s, not of its local date %s" % (
            ev[0], ev[4], want))
        out = self.path("download.media")
        res = self.phone("download", str(ev[0]), "--out", out, timeout=180)
        try:
            recs = mc.media_records(br.read(out, "rb"))
        except ValueError as e:
            raise Failed("the download is not a .media file: %s" % e)
        video = self.path("download.h264")
        n = mc.video_of(recs, video)
        ensure(n > 0, "no video record in %d records" % len(recs))
        err = mc.decode_errors(video, "h264")
        ensure(not err, "ffmpeg: %s" % err)
        span = check_event(ev[0], ev[1] if ev[2] else None, recs, card_records(ev[5]), time.time())
        black = mc.black_records(recs, self.blacks())
        self.saved["download"] = out
        return "card event %d (%s): %s bytes, %d records (%d real pictures and %d black frames over %.1f s) " \
               "decode, as on the card" % (ev[0], "%d s" % ev[1] if ev[2] else "recording", res.get("bytes"),
                                           len(recs), n - black, black, span)

    def step_slices(self):
        sys.path.insert(0, os.path.join(SOURCE, "tools/cloud"))
        from cloudemu.objstore import decrypt_slice

        def slices():
            keys = []
            for line in self.emu("objects").splitlines():
                try:
                    o = json.loads(line)
                except ValueError:
                    continue
                if o.get("contentType") == "media/av" or str(o.get("key", "")).endswith(".media"):
                    keys.append(o["key"])
            return keys or None

        keys = br.until(slices, self.bound(180), step=3)
        ensure_soon(keys, "no cloud-storage slice in the object storage")
        key = self.dev and br.devices(self.state).get(self.dev, {}).get("mediaKey")
        ensure(key, "the emulator holds no media key for %s" % self.dev)
        video = self.path("slices.h264")
        frames = {0: 0, 1: 0, 3: 0}
        black = 0
        with open(video, "wb") as out:
            for k in keys[:3]:
                enc = self.path("slice.enc")
                self.emu("objects", "--get", k, "--out", enc)
                try:
                    recs = decrypt_slice(br.read(enc, "rb"), key)
                except ValueError as e:
                    raise Failed("slice %s does not decrypt: %s" % (k, e))
                # The slice's name is the UTC time of its first frame, to
                # within a slice's length.
                group, _, offset = os.path.basename(k).partition(".")[0].partition("_")
                if recs and group.isdigit() and offset.isdigit():
                    named = int(group) + int(offset)
                    first = recs[0][1] // 1000
                    ensure(abs(first - named) <= SLICE_S, "slice %s holds frames from %d, %d s off its name" % (
                        k, first, first - named))
                    ensure(abs(time.time() - named) <= 3600, "slice %s is not named in UTC" % k)
                for ftype, _, _, body in recs:
                    frames[ftype] = frames.get(ftype, 0) + 1
                    if ftype in (0, 1):
                        out.write(body)
                black += mc.black_records(recs, self.blacks())
        ensure(frames[1] > 0, "no key frame in the slices: %s" % frames)
        err = mc.decode_errors(video, "h264")
        ensure(not err, "ffmpeg: %s" % err)
        self.saved["slices"] = video
        return "%d slice(s) stored; %d decrypted: %d real pictures, %d black frames (%d key frames in all), %d " \
               "audio frames decode" % (len(keys), min(3, len(keys)), frames[0] + frames[1] - black, black,
                                        frames[1], frames.get(3, 0))

    def step_browser(self):
        if self.browser_mode == "off":
            raise Absent("not asked for")
        why = browser_missing()
        if why:
            if self.browser_mode == "on":
                raise Failed(why)
            raise Absent(why)
        ports = br.read_json(os.path.join(self.state, "ports.json"))
        ensure(ports.get("web"), "the emulator names no /web/live page")
        page = ports["web"] + "?dev=" + self.dev
        shot = self.path("browser.png")
        r = subprocess.run([PY, "-B", BROWSER_VIEW, page, shot, self.path("browser"), "--seconds",
                            "%d" % self.bound(120)], capture_output=True, text=True, timeout=self.bound(600) + 60)
        lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
        res = json.loads(lines[-1]) if lines else {}
        ensure(r.returncode == 0 and res.get("ok"), "browser: %s" % (res.get("error") or r.stderr.strip()[-300:]))
        self.saved["screenshot"] = shot
        again = "; on the second load (the first: %s)" % res["first_load"] if res.get("first_load") else ""
        return "%s + %s, %dx%d, mean luminance %.0f, picture advances%s" % (
            res.get("video_codec"), res.get("audio_codec"), res.get("width", 0), res.get("height", 0),
            res.get("luma", 0), again)

    def step_upgrade(self):
        """The cloud offers a firmware and tells the station to upgrade: the
        station downloads the image whole, checks its digest and marks it
        for the burner (which runs at the next start on a device)."""
        fw = self.path("firmware.bin")
        data = os.urandom(FIRMWARE_BYTES)
        with open(fw, "wb") as f:
            f.write(data)
        image = os.path.join(self.root, "dev/DSTN517_APP.bin")
        marker = os.path.join(self.root, "OTABurnStart")
        self.emu("firmware", fw, "--version", FIRMWARE_VERSION, "--offer", "upgrade")
        start = time.monotonic()
        try:
            self.emu("send", self.dev, "15", json.dumps({"firmwareType": 0}))
            marked = br.until(lambda: os.path.exists(marker), self.bound(120))
        finally:
            self.emu("firmware", "--clear")
        ensure_soon(marked, "the image was not marked for burning: %s holds %d of %d bytes" % (
            os.path.relpath(image, self.root), os.path.getsize(image) if os.path.exists(image) else 0,
            FIRMWARE_BYTES))
        ensure(br.read(image, "rb") == data, "the downloaded image differs from the offered one")
        self.saved["firmware"] = fw
        return "firmware %s (%d bytes) downloaded whole in %.1f s, digest checked, marked for burning" % (
            FIRMWARE_VERSION, FIRMWARE_BYTES, time.monotonic() - start)

    def live_back(self, name, seconds):
        """Live view comes back (tried again while the station reconnects):
        frames received, and how long it took."""
        start = time.monotonic()
        end = start + self.bound(300)
        last = ""
        while time.monotonic() < end:
            try:
                res, v, err = self.live_view(name, 3, audio=False)
                if "error" not in v and v["frames"] > 0 and not err:
                    return res, v, time.monotonic() - start
                last = v.get("error") or err or "no frames"
            except Failed as e:
                last = str(e)
            time.sleep(2)
        raise TooSlow("live view did not come back: %s" % last)

    def records_kept(self):
        now = {(r.get("start"), r.get("type")) for r in self.list_records()}
        lost = [r for r in self.records if (r.get("start"), r.get("type")) not in now]
        ensure(not lost, "recordings listed before are gone: %s" % json.dumps(lost)[:300])
        return len(now)

    def step_restart(self):
        tokens = br.used_tokens(self.state)
        reboots, pid = br.reboots(self.root), br.app_pid(self.root)
        ensure(br.line_both_ways(self.root), "the indoor line does not answer")
        br.indoor(self.root, "56")
        ensure_soon(br.until(lambda: br.reboots(self.root) > reboots, self.bound(60)), "the station did not reboot")
        ensure_soon(br.until(lambda: br.app_pid(self.root) not in (0, pid), self.bound(60)),
                    "the station was not started again")
        self.phone("wait-online", "--seconds", "%d" % self.bound(300), timeout=360)
        res, v, took = self.live_back("after_restart", 3)
        ensure(br.used_tokens(self.state) == tokens, "a new token was used: %s" % br.used_tokens(self.state))
        kept = self.records_kept()
        return "live view back %.0f s after online (first frame %s ms, %d frames); no new token; %d recording(s) " \
               "listed; %s" % (took, res.get("first_frame_ms"), v["frames"], kept, self.speaker_kept())

    def speaker_kept(self):
        """The speaker's WAV still holds the tone the talk step played (the
        station started again continues the file)."""
        path = self.saved.get("speaker")
        if not path:
            return "no speaker WAV to look at (the talk step did not pass)"
        try:
            rate, _, samples = mc.read_wav(path)
        except (OSError, ValueError, EOFError) as e:
            raise Failed("the speaker's WAV %s cannot be read after the restart: %s" % (path, e))
        heard = mc.tone_seconds(samples, rate, TONE_HZ, TONE_SHARE)
        # The talk step measured blocks of 0.1 s aligned to what was new
        # then: two blocks may fall otherwise now.
        ensure(heard + 0.2 >= self.tone_heard, "the speaker's WAV holds %.1f s of the tone after the restart, %.1f s "
               "before (%s)" % (heard, self.tone_heard, os.path.relpath(path, self.root)))
        return "the speaker's WAV still holds the %.1f s tone" % heard

    def step_broker(self):
        self.emu("broker", "stop", timeout=60)
        self.emu("broker", "start", timeout=60)
        self.phone("wait-online", "--seconds", "%d" % self.bound(300), timeout=360)
        res, v, took = self.live_back("after_broker", 3)
        kept = self.records_kept()
        return "live view back %.0f s after the broker started (%d frames); %d recording(s) listed" % (
            took, v["frames"], kept)

    def step_outage(self):
        """A doorbell pressed while the cloud's broker is stopped reaches the
        cloud, with its picture, after the broker is back."""
        pics = self.path("pictures_outage")
        os.makedirs(pics, exist_ok=True)
        before = len(self.phone("events", "--out-dir", pics, timeout=60).get("events") or [])
        ensure(br.line_both_ways(self.root), "the indoor line does not answer")
        self.emu("broker", "stop", timeout=60)
        stopped = time.monotonic()
        try:
            pressed = time.time()
            ensure(br.indoor_order(self.root, "4 0", 5), "the station did not answer the call (command 4)")
            ensure(br.indoor_order(self.root, "24 0", 25), "the station did not answer the snapshot (command 24)")
            time.sleep(max(0.0, OUTAGE_S - (time.monotonic() - stopped)))  # the outage's length
        finally:
            self.emu("broker", "start", timeout=60)
        back = time.monotonic()

        def arrived():
            evs = self.phone("events", "--out-dir", pics, timeout=60).get("events") or []
            return [e for e in evs[before:] if e.get("picture")] or None

        evs = br.until(arrived, self.bound(180), step=3)
        ensure_soon(evs, "no notification with a picture after the broker came back")
        got = mc.picture(evs[-1]["picture"])
        ensure(isinstance(got, tuple), "the picture does not decode: %s" % (got,))
        when = float(evs[-1].get("time") or 0)
        ensure(abs(when - pressed) < 60, "the notification carries %s, not the time of the press" % when)
        return "pressed with the broker stopped for %d s; %s notification %.0f s after the broker was back, " \
               "with the press's time; JPEG %dx%d decodes" % (OUTAGE_S, evs[-1].get("type"),
                                                             time.monotonic() - back, got[0], got[1])

    # ---- the run ----------------------------------------------------------

    STEPS = [
        ("card", "step_card", []),
        ("provision", "step_provision", ["card"]),
        ("activated", "step_activated", ["provision"]),
        ("online", "step_online", ["activated"]),
        ("verbose", "step_verbose", ["online"]),
        ("dp", "step_dp", ["online"]),
        ("live", "step_live", ["online"]),
        ("talk", "step_talk", ["online"]),
        ("doorbell", "step_doorbell", ["online"]),
        ("viewer", "step_viewer", ["dp", "live"]),
        ("records", "step_records", ["dp"]),
        ("playback", "step_playback", ["records"]),
        ("download", "step_download", ["dp"]),
        ("slices", "step_slices", ["online"]),
        ("browser", "step_browser", ["online"]),
        ("upgrade", "step_upgrade", ["online"]),
        ("restart", "step_restart", ["activated"]),
        ("verbose_again", "step_verbose", ["restart"]),
        ("broker", "step_broker", ["activated"]),
        ("outage", "step_outage", ["online"]),
    ]

    def run(self, only=None):
        status = {}
        for name, method, needs in self.STEPS:
            if only and name not in only:
                continue
            start = time.monotonic()
            hint = ""
            missing = [n for n in needs if status.get(n) != "ok"]
            if missing:
                result, figure = "skipped", "needs %s" % ", ".join(missing)
            else:
                try:
                    result, figure = "ok", getattr(self, method)()
                except NotThereYet as e:
                    result, figure = "not there yet", str(e)
                except Absent as e:
                    result, figure = "absent", str(e)
                except TooSlow as e:
                    result, figure, hint = "FAIL", str(e), load_hint(e.stretch)
                except Failed as e:
                    result, figure = "FAIL", str(e)
                except Exception as e:  # a step's fault is its failure, not the run's end
                    result, figure = "FAIL", "%s: %s" % (type(e).__name__, e)
            took = time.monotonic() - start
            status[name] = result
            self.results.append({"step": name, "result": result, "seconds": round(took, 1), "figure": figure})
            print("%-10s %-13s %6.1f s  %s" % (name, result, took, figure), flush=True)
            if hint:
                self.results[-1]["hint"] = hint
                print("%-35s%s" % ("", hint), flush=True)
        for what in ("video", "audio", "speaker", "pictures", "playback", "download", "slices", "screenshot",
                     "firmware"):
            if what in self.saved:
                print("saved %-10s %s" % (what, self.saved[what]), flush=True)
        return all(r["result"] in ("ok", "absent") for r in self.results)


# ---- secrets in the station's logs ------------------------------------------

# Names of stored values that are secrets: keys, tokens, passwords,
# signatures. Shorter values are not looked for (they match by chance).
SECRET_NAME_PARTS = ("key", "token", "password", "passwd", "secret", "sign", "auth", "initstr")
SECRET_NAMES = ("sk", "sig", "sas")
# Identifiers that hold a secret-sounding word and are none (the media key's
# MD5 names the key in the cloud's media log; it does not give it away).
PUBLIC_NAMES = ("productkey", "schemaid", "enkeymd5")
SECRET_MIN_LEN = 8


def secret_members(node):
    """(name, value) of every text member, at any depth, whose name says it
    holds a secret."""
    if isinstance(node, dict):
        for k, v in node.items():
            name = str(k).lower()
            secret = name in SECRET_NAMES or any(p in name for p in SECRET_NAME_PARTS)
            if isinstance(v, str) and secret and name not in PUBLIC_NAMES:
                yield str(k), v
            else:
                yield from secret_members(v)
    elif isinstance(node, list):
        for v in node:
            yield from secret_members(v)


def known_secrets(state):
    """Every secret the cloud emulator handed out or holds for the station:
    {value: what}. Binding tokens, device and media keys, storage
    credentials, the P2P keys, the MQTT password derived from the key."""
    sys.path.insert(0, os.path.join(SOURCE, "tools/cloud"))
    from cloudemu import api, codec
    out = {}
    for path in glob.glob(os.path.join(state, "*.json")):
        what = os.path.basename(path)
        doc = br.read_json(path)
        for k, v in secret_members(doc):
            if len(v) >= SECRET_MIN_LEN:
                out[v] = "%s %s" % (what, k)
        if what == "identities.json" and isinstance(doc, dict):
            for uuid, auth in doc.items():
                if isinstance(auth, str) and len(auth) >= SECRET_MIN_LEN:
                    out[auth] = "auth key of %s" % uuid
        if what == "tokens.json" and isinstance(doc, dict):
            for token in doc:
                out[token] = "binding token"
        if what == "devices.json" and isinstance(doc, dict):
            for dev in doc.values():
                if isinstance(dev, dict) and dev.get("secKey"):
                    out[codec.mqtt_password(dev["secKey"])] = "device MQTT password"
    for k, v in api.P2P_CONFIG.items():
        if isinstance(v, str) and len(v) >= SECRET_MIN_LEN:
            out[v] = "P2P %s" % k
    return out


def station_logs(root):
    """The logs the station wrote: its output and every log file under its
    root, not the peers' (cloud emulator, indoor unit, host-board tools)."""
    peers = {"run/cloud.log", "run/indoor_sim.log", "run/commands.log", "run/tools.log", "run/runner.log"}
    out = []
    for d, dirs, files in os.walk(root):
        rel_dir = os.path.relpath(d, root)
        if rel_dir.split(os.sep)[0] in (".board", "run/demo") or rel_dir.startswith(os.path.join("run", "demo")):
            dirs[:] = []
            continue
        for f in files:
            rel = os.path.normpath(os.path.join(rel_dir, f))
            if rel in peers or not ("log" in f.lower() or rel == "run/app.log"):
                continue
            out.append(os.path.join(root, rel))
    return sorted(out)


def logs_mention(root, text):
    """How many times text stands in the station's logs."""
    n = 0
    for path in station_logs(root):
        try:
            with open(path, "rb") as f:
                n += f.read().decode("utf-8", errors="replace").count(text)
        except OSError:
            pass
    return n


def leaked_secrets(root, state):
    """Secrets the scenario knows found in any log the station wrote, at
    any level: a list of "file:line: what" texts (empty when none)."""
    secrets = known_secrets(state)
    found = []
    for path in station_logs(root):
        try:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", errors="replace")
        except OSError:
            continue
        for n, line in enumerate(text.splitlines(), 1):
            for value, what in secrets.items():
                if value in line:
                    found.append("%s:%d: %s" % (os.path.relpath(path, root), n, what))
    return found


def card_records(folder):
    """The records of a stream event's slices on the card, in the slices'
    order (named by their second in the event); a slice cut short at its
    end gives the records before the cut."""
    out = []
    for path in sorted(glob.glob(os.path.join(folder, "[0-9]*.media")),
                       key=lambda p: int(os.path.basename(p).partition(".")[0])):
        data = br.read(path, "rb")
        try:
            out += mc.media_records(data)
        except ValueError:
            # A slice still being written: its whole records.
            at = 0
            while at + mc.MEDIA_HEAD <= len(data):
                size = int.from_bytes(data[at + 4:at + 8], "little")
                if at + mc.MEDIA_HEAD + size > len(data):
                    break
                at += mc.MEDIA_HEAD + size
            out += mc.media_records(data[:at])
    return out


def check_event(start, seconds, recs, card, now):
    """A downloaded stream event (records of mc.media_records) is the card's
    event that starts at `start` and lasts `seconds` (None while it is
    still recording): its frames' times lie within the event, its video
    spans the event's length, and its records are those of the event's
    slices on the card (`card`, read after the download: a running event
    has grown since). The video's span in seconds; else Failed."""
    video = [ts for ftype, ts, _, _ in recs if ftype in mc.VIDEO_TYPES]
    ensure(video, "no video frame in the download")
    end = start + seconds if seconds is not None else now
    times = [ts for _, ts, _, _ in recs]
    early = [t for t in times if t < (start - EVENT_EARLY_S) * 1000]
    late = [t for t in times if t >= (end + 1 + EVENT_LATE_S) * 1000]
    ensure(not early and not late, "%d of %d frames lie outside the event %d..%d (%s .. %s)" % (
        len(early) + len(late), len(times), start, end, min(times) / 1000.0, max(times) / 1000.0))
    span = (video[-1] - video[0]) / 1000.0
    if seconds is not None:
        ensure(abs(span - seconds) <= EVENT_SLACK_S, "the event is listed as %d s; its video spans %.1f s" % (
            seconds, span))
    ensure(card, "the card holds no record of the event")
    if seconds is not None:
        ensure(len(recs) == len(card), "%d records downloaded, the event holds %d" % (len(recs), len(card)))
    same = 0
    for got, kept in zip(recs, card):
        if (got[0], got[1], got[3]) != (kept[0], kept[1], kept[3]):
            break
        same += 1
    if same < min(len(recs), len(card)):
        raise Failed("downloaded record %d (type %d, %d ms) is not the event's (type %d, %d ms)" % (
            same, recs[same][0], recs[same][1], card[same][0], card[same][1]))
    return span


def check_notice_time(when, pressed, seen):
    """A doorbell notification's time (UTC seconds) lies between the press
    (`pressed`) and the moment the notification was seen (`seen`), give or
    take NOTICE_SLACK_S: its delay after the press; else Failed."""
    ensure(isinstance(when, (int, float)) and not isinstance(when, bool),
           "the notification carries no time: %r" % (when,))
    ensure(pressed - NOTICE_SLACK_S <= when <= seen + NOTICE_SLACK_S,
           "the notification carries %d (%s UTC), %+.0f s from the call, which it was seen %.0f s after: not the "
           "call's time" % (when, datetime.datetime.utcfromtimestamp(when).strftime("%H:%M:%S"), when - pressed,
                            seen - pressed))
    return when - pressed


def check_played(played, recorded, blacks, name):
    """Every picture of a playback (H.264 stream `played`) comes from the
    recording listed (`recorded`, the H.264 track of its file `name`):
    mc.from_recording's figures; else Failed."""
    got = mc.from_recording(played, recorded, blacks)
    ensure(got["pictures"] > 0, "the playback holds no picture")
    ensure(not got["foreign"], "%d of the %d pictures played back are not in the recording %s (%d of them black)" % (
        got["foreign"], got["pictures"], name, got["black"]))
    return got


def tone_heard_whole(seconds):
    """The speaker played the talked tone's length."""
    return TONE_HEARD[0] * TONE_S <= seconds <= TONE_HEARD[1] * TONE_S


def browser_missing():
    for tool in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    r = subprocess.run([PY, "-c", "import selenium, PIL"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return "python3-selenium or python3-pil is not installed"
    return None


def parse_size(text):
    w, _, h = text.partition("x")
    return int(w), int(h)


def main(argv):
    ap = argparse.ArgumentParser(description="The station's main job end to end, step by step.")
    ap.add_argument("--root", required=True, help="the station's board root")
    ap.add_argument("--build", required=True, help="the build tree (p2p_phone)")
    ap.add_argument("--state", help="the cloud emulator's state (default ROOT/.board/cloud)")
    ap.add_argument("--out", help="where the media are saved (default ROOT/run/demo)")
    ap.add_argument("--browser", choices=("auto", "on", "off"), default="auto")
    ap.add_argument("--report", help="write the steps' results as JSON here")
    ap.add_argument("--size", type=parse_size, default=DEFAULT_SIZE, help="the live video's size (WxH)")
    ap.add_argument("--slow", type=float, default=1.0, help="multiply every bound by this")
    ap.add_argument("--only", nargs="*", help="run only these steps")
    ap.add_argument("--verbose-station", action="store_true",
                    help="raise the station's log to its most verbose level once it is online")
    a = ap.parse_args(argv)
    sc = Scenario(a.root, a.build, a.state, a.out, a.browser, a.size, a.slow, a.verbose_station)
    ok = sc.run(a.only)
    if a.report:
        with open(a.report, "w") as f:
            json.dump({"ok": ok, "steps": sc.results, "saved": sc.saved}, f, indent=1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
