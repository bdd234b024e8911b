#!/usr/bin/python3
"""Three more kinds of WebRTC peer watch one station live, one after the
other, the way webrtc_interop_test.py's viewers do (the local cloud carries
each offer to the station as protocol 302; coturn beside the station; the
station in one network namespace, the viewers in another, joined by veth):

  aiortc, watching without a microphone, then talking: its first offer has
          PCMU recvonly; after 25 frames it adds its tone by a new offer in
          the same session (PCMU sendrecv, same ICE and DTLS). The station
          answers it (sendrecv, the origin's next version), the tone reaches
          its received-audio callback and the picture goes on; then it takes
          the microphone away (recvonly, answered sendonly; the tone aiortc
          sends on is not played) and back again (answered sendrecv, the
          tone reaching the station again).
  aiortc, offering "a=setup:active": the station answers "passive" and is
          the DTLS server of aiortc's OpenSSL, whose ClientHello comes in
          handshake fragments. DTLS completes and 50 frames 640 wide decode.
  chromium, headless on its defaults (no microphone asked for, so its host
          candidates are mDNS names), offering every video codec it has with
          H.264 after the 16th payload type (setCodecPreferences): the offer
          is checked to be so; H.264 is answered and 50 frames decode.
  gstreamer webrtcbin receiving, twice:
          on its defaults: bundle policy "none", one transport per section
          (audio, then video), "actpass" (the station is the DTLS client).
          The station has one transport per session: the answer repeats
          both m= lines, serves the first (audio) with ICE credentials and
          fingerprint and refuses the video with port 0, without a BUNDLE
          group; webrtcbin takes it, connects and hears the station's tone,
          without an error or warning on the pipeline's bus;
          with max-bundle, first on its "actpass" (the station the DTLS
          client), then with its offer saying "a=setup:active" (the station
          the DTLS server of its OpenSSL): each time 50 frames 640 wide
          decode without an error or warning, and the station's tone is
          heard.
  aiortc, coming back: it joins, hangs up and joins again 1 s and 3 s after
          the station ended its session (the same session slot): on every
          join the sound starts at the present, its lead over arrival under
          0.2 s and its first second no more packets than that allows.
          Then a talker joins and is heard, a second joins and talks, and
          the first is killed without a hang-up: the second's tone reaches
          the station's speaker (the dead session holds its slot until the
          consent check ends it).

Skipped (77) where a tool, a module, root or namespaces are missing.
WEBRTC_KEEP=1 keeps the run's folder.

usage: webrtc_peers_test.py STATION_BINARY"""
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from interop_run import PY, SKIP, WIDTH, Lines, conclude, make_clip, missing, run, wait_for  # noqa: E402
from webrtc_interop_test import (STATION_IP, VIEWER_IP, Coturn, Run, Tail, missing_for, namespaces_missing,  # noqa: E402
                                 teardown, topology)

FRAMES = 50
VIEW_S = 120  # generous: a loaded machine under sanitizers
# The payload types before the first H.264 one in Chromium's offer.
H264_AFTER = 16
# A viewer who comes back after these seconds gets the sound of now: it
# leads its arrival by less than LEAD_S, and its first second holds the
# station's 25 packets of 40 ms a second, and those LEAD_S adds, at most.
REJOIN_GAPS = (1, 3)
LEAD_S = 0.2
FIRST_SECOND_MAX = int(25 * (1 + LEAD_S)) + 1
# Sound decoded before a join is measured (2 s).
JOIN_AUDIO = 50
# The talk a viewer's tone brings to the station's speaker (20 ms frames:
# one second of it).
TALK_FRAMES = 50


def audio(sdp):
    """The audio section of a description ("" when it has none)."""
    return sdp.split("\r\nm=audio")[1].split("\r\nm=")[0] if "\r\nm=audio" in sdp else ""


def offered_before_h264(sdp):
    """How many payload types of the m=video line come before the first
    H.264 one, and how many it lists."""
    names = dict(re.findall(r"^a=rtpmap:(\d+) ([^/\s]+)/", sdp, re.M))
    m = re.search(r"^m=video \d+ \S+((?: \d+)+)", sdp, re.M)
    pts = m.group(1).split() if m else []
    for i, pt in enumerate(pts):
        if names.get(pt, "").upper() == "H264":
            return i, len(pts)
    return None, len(pts)


class SessionTail(Tail):
    """The station's messages of one session (what earlier sessions said
    is passed over); its answer kept."""

    def __init__(self, path, sid):
        super().__init__(path)
        self.sid = sid
        self.answer = ""
        self.answers = []

    def new(self):
        mine = []
        for line in super().new():
            data = (line.get("message") or {}).get("data") or {}
            h = data.get("header") or {}
            if h.get("sessionid") == self.sid:
                if h.get("type") == "answer":
                    self.answer = data["msg"]["sdp"]
                    self.answers.append(self.answer)
                mine.append(line)
        return mine


class PeersRun(Run):
    def __init__(self, station_bin):
        super().__init__("peers-netns", station_bin)
        self.sid, self.candidates, self.answer = None, [], ""

    def run(self):
        clip = make_clip(self.tmp)
        topology()
        self.coturn = Coturn(self.tmp, ip=STATION_IP, port=3478, prefix=self.prefix)
        if not self.check(self.coturn.wait_ready(prefix=self.prefix), "coturn listens beside the station"):
            return
        uuid = "kova-peers-uuid-%04d" % (os.getpid() % 10000)
        if not self.check(self.start_cloud(uuid, "authkeypeers0731") and self.start_watch(),
                          "the local cloud runs and the station is activated"):
            return
        if not self.station_ready(self.start_station(clip)):
            return
        self.aiortc_talk_later()
        self.aiortc_active()
        self.chromium_h264_last()
        self.gstreamer_default()
        self.gstreamer_bundled()
        self.aiortc_rejoins_and_talks()

    def signal(self, kind, msg):
        if kind == "candidate":
            self.candidates.append(msg["candidate"])
        super().signal(kind, msg)

    def aiortc_talk_later(self):
        name = "aiortc-talk"
        print("== %s" % name, flush=True)
        self.sid = "%032x" % int.from_bytes(os.urandom(16), "big")
        tail = SessionTail(self.watch_out, self.sid)
        record = os.path.join(self.tmp, "aiortc-talk.h264")
        vw = Lines(self.spawn(self.viewer_prefix() + [PY, "-B", os.path.join(HERE, "aiortc_viewer.py"), record,
                                                      "talk-later"], name + ".log", pipes=True))
        offer = vw.read(90)
        if not self.check(offer is not None and "offer" in offer, "%s makes its offer" % name):
            return
        body = {"auth": self.auth(), "token": [{"urls": "stun:%s:3478" % STATION_IP}], "stream_type": 0}
        self.signal("offer", dict(body, sdp=offer["offer"]))
        stats = {}
        end = time.monotonic() + VIEW_S
        while time.monotonic() < end and stats.get("video", 0) < FRAMES // 2 and vw.proc.poll() is None:
            stats = self.pump(vw, tail, stats)
            time.sleep(0.2)
        if not self.check(stats.get("state") == "connected" and stats.get("video", 0) >= FRAMES // 2,
                          "aiortc watches without a microphone: %s" % stats):
            vw.send('"quit"')
            return
        before = self.counters()
        self.viewer_errors = []
        again = self.new_offer(vw, "talk")
        if not self.check(again is not None and "a=sendrecv" in audio(again) and "a=ssrc:" in audio(again),
                          "aiortc adds its microphone by a new offer (audio sendrecv with a source)"):
            vw.send('"quit"')
            return
        self.signal("offer", dict(body, sdp=again))
        talked, video_then = {}, stats.get("video", 0)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            stats = self.pump(vw, tail, stats)
            talked = self.counters()
            if (len(tail.answers) >= 2 and talked.get("talkback_loud", 0) > before.get("talkback_loud", 0) and
                    stats.get("video", 0) >= video_then + FRAMES // 2):
                break
            time.sleep(0.5)
        print("%s stats: %s, counters before %s, after %s" % (name, stats, before, talked), flush=True)
        answers = tail.answers
        self.check(len(answers) == 2, "the station answers the new offer: %d answers" % len(answers))
        if len(answers) == 2:
            o1 = re.search(r"^o=- (\d+) (\d+) ", answers[0], re.M)
            o2 = re.search(r"^o=- (\d+) (\d+) ", answers[1], re.M)
            self.check("a=sendonly" in audio(answers[0]) and "a=sendrecv" in audio(answers[1]),
                       "the first answer's audio is sendonly, the new one's sendrecv")
            self.check(o1 and o2 and o1.group(1) == o2.group(1) and int(o2.group(2)) == int(o1.group(2)) + 1,
                       "the new answer keeps the origin and raises its version: %s, %s" %
                       (o1 and o1.group(0), o2 and o2.group(0)))
        self.check(not self.viewer_errors, "aiortc takes every answer: %s" % self.viewer_errors)
        self.check(talked.get("talkback_loud", 0) > before.get("talkback_loud", 0),
                   "the added microphone's tone reaches the station: %s loud frames before, %s after" %
                   (before.get("talkback_loud"), talked.get("talkback_loud")))
        self.check(stats.get("state") == "connected" and stats.get("video", 0) >= video_then + FRAMES // 2,
                   "the picture goes on: %s frames, %s at the new offer" % (stats.get("video"), video_then))
        # The microphone taken away (recvonly again) and then back: each
        # new offer answered in turn, the tone reaching the station again.
        for step, direction in (("mute", "a=sendonly"), ("talk", "a=sendrecv")):
            before, video_then, n = self.counters(), stats.get("video", 0), len(tail.answers)
            again = self.new_offer(vw, step)
            if not self.check(again is not None, "aiortc makes a new offer on %s" % step):
                break
            self.signal("offer", dict(body, sdp=again))
            end = time.monotonic() + 30
            while time.monotonic() < end:
                stats = self.pump(vw, tail, stats)
                talked = self.counters() if step == "talk" else {}
                if (len(tail.answers) > n and stats.get("video", 0) >= video_then + FRAMES // 4 and
                        (step == "mute" or talked.get("talkback_loud", 0) > before.get("talkback_loud", 0))):
                    break
                time.sleep(0.5)
            print("%s %s: stats %s, counters %s" % (name, step, stats, self.counters()), flush=True)
            self.check(len(tail.answers) == n + 1 and direction in audio(tail.answers[-1]),
                       "the station answers %s with audio %s" % (step, direction))
            if step == "mute":
                # Once answered, aiortc sends its tone on (it does not stop a
                # sender whose direction became recvonly): the station, having
                # answered that it takes no sound, plays none of it (what was
                # queued at the answer aside: at most 200 ms).
                muted, video_at = self.counters(), stats.get("video", 0)
                end = time.monotonic() + 30
                while time.monotonic() < end and stats.get("video", 0) < video_at + FRAMES // 4:
                    stats = self.pump(vw, tail, stats)
                    time.sleep(0.2)
                later = self.counters()
                self.check(later.get("talkback_frames", 0) - muted.get("talkback_frames", 0) <= 10,
                           "while the microphone is away the station plays no sound of the peer: %s frames at the "
                           "answer, %s %d video frames later" % (muted.get("talkback_frames"),
                                                                   later.get("talkback_frames"), FRAMES // 4))
            if step == "talk":
                self.check(talked.get("talkback_loud", 0) > before.get("talkback_loud", 0),
                           "the microphone back: its tone reaches the station again (%s loud frames, %s before)" %
                           (talked.get("talkback_loud"), before.get("talkback_loud")))
            self.check(stats.get("state") == "connected" and stats.get("video", 0) >= video_then + FRAMES // 4,
                       "the picture goes on after %s: %s frames, %s before" % (step, stats.get("video"), video_then))
        self.check(not self.viewer_errors, "aiortc takes every answer: %s" % self.viewer_errors)
        vw.send('"quit"')
        try:
            vw.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass  # ended with the rest at clean-up

    def new_offer(self, vw, step):
        """The viewer's new offer on STEP ("talk", "mute"), its candidates
        passed on; None when it made none in 30 s."""
        vw.send('"%s"' % step)
        end = time.monotonic() + 30
        while time.monotonic() < end:
            got = vw.read(max(0.0, end - time.monotonic()))
            if got is None:
                return None
            if "offer" in got:
                return got["offer"]
            if "candidate" in got:
                self.signal("candidate", {"candidate": got["candidate"]})
        return None

    def open_viewer(self, name, argv):
        """A viewer started in the viewer's namespace, its offer made (a page
        that is open): (its lines, its offer or None, its early candidates)."""
        vw = Lines(self.spawn(self.viewer_prefix() + argv, name + ".log", pipes=True))
        early, offer = [], None
        end = time.monotonic() + 90
        while offer is None and time.monotonic() < end:
            got = vw.read(max(0.0, end - time.monotonic()))
            if got is None:
                break
            if "offer" in got:
                offer = got["offer"]
            elif "candidate" in got:
                early.append(got["candidate"])
            elif "error" in got:
                print("viewer: %s" % got["error"], flush=True)
                break
        return vw, offer, early

    def view(self, name, argv, done, last=None, hang_up=True, opened=None, wait_exit=True):
        """One viewer in the viewer's namespace (or the one opened), from its
        offer until done (its stats) holds or the time is up; then last(vw)
        when given, and the viewer's hang-up unless hang_up is False (then
        self.viewer is its process), waiting for it to end unless wait_exit
        is False; its offer and last stats."""
        print("== %s" % name, flush=True)
        self.sid = "%032x" % int.from_bytes(os.urandom(16), "big")
        self.candidates, self.answer = [], ""
        tail = SessionTail(self.watch_out, self.sid)
        vw, offer, early = opened or self.open_viewer(name, argv)
        if not self.check(offer is not None, "%s makes its offer" % name):
            return None, {}
        self.signal("offer", {"sdp": offer, "auth": self.auth(),
                              "token": [{"urls": "stun:%s:3478" % STATION_IP}], "stream_type": 0})
        for c in early:
            self.signal("candidate", {"candidate": c})
        stats = {}
        end = time.monotonic() + VIEW_S
        while time.monotonic() < end and not done(stats) and stats.get("state") not in ("failed", "closed"):
            stats = self.pump(vw, tail, stats)
            if vw.proc.poll() is not None:
                break
            time.sleep(0.2)
        print("%s stats: %s" % (name, stats), flush=True)
        self.answer = tail.answer
        if last:
            last(vw)
        self.viewer = vw.proc
        if not hang_up:
            return offer, stats
        vw.send('"quit"')
        if not wait_exit:
            return offer, stats
        try:
            vw.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass  # ended with the rest at clean-up
        return offer, stats

    def aiortc_active(self):
        record = os.path.join(self.tmp, "aiortc.h264")
        offer, stats = self.view("aiortc", [PY, "-B", os.path.join(HERE, "aiortc_active_viewer.py"), record],
                                 lambda s: s.get("video", 0) >= FRAMES)
        if offer is None:
            return
        self.check("a=setup:active" in offer and "a=setup:actpass" not in offer, "aiortc offers a=setup:active")
        self.check(re.search(r"^a=setup:passive", self.answer, re.M) is not None, "the station answers passive")
        self.check(stats.get("state") == "connected", "DTLS with aiortc completes: %s" % stats.get("state"))
        self.check(stats.get("video", 0) >= FRAMES and stats.get("width") == WIDTH,
                   "aiortc decodes %d frames %d wide: %s, %s wide" % (FRAMES, WIDTH, stats.get("video"),
                                                                       stats.get("width")))
        errors = run("ffmpeg", "-v", "error", "-i", record, "-f", "null", "-", check=False, timeout=120)
        self.check(errors.returncode == 0 and not errors.stderr.strip(),
                   "ffmpeg decodes what aiortc received without a word: %r" % errors.stderr[-300:])

    def chromium_h264_last(self):
        offer, stats = self.view("chromium", [PY, "-B", os.path.join(HERE, "chromium_codecs_viewer.py"), self.tmp],
                                 lambda s: s.get("video", 0) >= FRAMES)
        if offer is None:
            return
        before, total = offered_before_h264(offer)
        self.check(before is not None and before >= H264_AFTER,
                   "Chromium's offer lists H.264 after %s of its %d video payload types" % (before, total))
        # mDNS on: the browser's own address is named in no candidate (the
        # station learns it from the browser's checks).
        self.check(not any(VIEWER_IP in c for c in self.candidates),
                   "Chromium hides its address behind mDNS: %s" % self.candidates[:3])
        self.check(" H264/90000" in self.answer, "the station answers H.264")
        self.check(stats.get("codec") == "video/H264" and stats.get("video", 0) >= FRAMES and
                   stats.get("width") == WIDTH,
                   "Chromium decodes %d H.264 frames %d wide: %s %s, %s wide" %
                   (FRAMES, WIDTH, stats.get("video"), stats.get("codec"), stats.get("width")))

    def gstreamer_default(self):
        offer, stats = self.view("gstreamer", [PY, "-B", os.path.join(HERE, "gst_viewer.py")],
                                 lambda s: s.get("loud", 0) > 0)
        if offer is None:
            return
        answer = self.answer
        self.check("a=group:BUNDLE" not in offer and "a=setup:actpass" in offer,
                   "webrtcbin offers without BUNDLE, actpass")
        offered = re.findall(r"^m=(\w+) \d+ (\S+ [^\r\n]*)", offer, re.M)
        answered = re.findall(r"^m=(\w+) (\d+) (\S+ [^\r\n]*)", answer, re.M)
        self.check([(k, "9" if k == "audio" else "0", f) for k, f in offered] == answered,
                   "the answer repeats the offer's m= lines, audio served, video refused with port 0: %s" % answered)
        sections = answer.split("\r\nm=")[1:]
        self.check(len(sections) == len(offered) and all(
            re.search(r"^a=ice-ufrag:\S+\r$", "m=" + sec, re.M) and re.search(r"^a=ice-pwd:\S+\r$", "m=" + sec, re.M)
            and re.search(r"^a=fingerprint:sha-256 \S+\r$", "m=" + sec, re.M) for sec in sections),
            "every section of the answer has ICE credentials and the fingerprint")
        self.check("a=group:" not in answer, "the answer has no BUNDLE group, as the offer")
        setup = re.search(r"^a=setup:(\w+)", answer, re.M)
        self.check(setup is not None and setup.group(1) == "active", "the station answers %s" %
                   (setup.group(0) if setup else None))
        self.check(stats.get("state") == "connected", "webrtcbin connects: %s" % stats.get("state"))
        self.check("errors" in stats and not stats["errors"], "without an error or warning: %s" %
                   stats.get("errors"))
        self.check(stats.get("loud", 0) > 0, "webrtcbin hears the station's tone: %s of %s frames loud" %
                   (stats.get("loud"), stats.get("audio")))

    def gstreamer_bundled(self):
        """webrtcbin on max-bundle, offering "actpass" as it does (the station
        the DTLS client), then "active" (the station the DTLS server)."""
        for name, extra, answered in (("gstreamer-bundled", [], "active"), ("gstreamer-active", ["active"], "passive")):
            offer, stats = self.view(name, [PY, "-B", os.path.join(HERE, "gst_viewer.py")] + extra + ["max-bundle"],
                                     lambda s: s.get("video", 0) >= FRAMES and s.get("loud", 0) > 0)
            if offer is None:
                continue
            self.check("a=group:BUNDLE" in offer, "%s offers BUNDLE" % name)
            setup = re.search(r"^a=setup:(\w+)", self.answer, re.M)
            self.check(setup is not None and setup.group(1) == answered,
                       "the station answers %s" % (setup.group(0) if setup else None))
            self.check(stats.get("video", 0) >= FRAMES and stats.get("width") == WIDTH,
                       "%s decodes %d frames %d wide: %s, %s wide" % (name, FRAMES, WIDTH, stats.get("video"),
                                                                      stats.get("width")))
            self.check("errors" in stats and not stats["errors"], "without an error or warning: %s" %
                       stats.get("errors"))
            self.check(stats.get("loud", 0) > 0, "%s hears the station's tone: %s of %s frames loud" %
                       (name, stats.get("loud"), stats.get("audio")))

    def sessions_end(self):
        """Whether the station's WebRTC sessions have all ended (within 60 s)."""
        return wait_for(lambda: self.counters().get("webrtc_sessions") == 0, 60, 0.2)

    def aiortc_rejoins_and_talks(self):
        viewer = os.path.join(HERE, "aiortc_viewer.py")
        gaps = (None,) + REJOIN_GAPS
        names = ["aiortc-join%d" % n for n in range(len(gaps))]
        argvs = [[PY, "-B", viewer, os.path.join(self.tmp, name + ".h264")] for name in names]
        joined = {}

        def measure_and_reopen(n):
            def last(vw):
                joined["join"] = self.ask(vw, '"join"', "join", None) or {}
                # The viewer opens the page again before it hangs up: its
                # next join waits for nothing but its pause.
                if n + 1 < len(gaps):
                    joined["next"] = self.open_viewer(names[n + 1], argvs[n + 1])
            return last

        # The first join, too, comes once the earlier rows' viewers have gone
        # (a viewer that hangs up without a word holds its slot until the
        # consent check ends it): every join is measured alone.
        if not self.check(self.sessions_end(), "the earlier viewers' sessions end"):
            return
        joined["next"] = self.open_viewer(names[0], argvs[0])
        for n, gap in enumerate(gaps):
            if gap is not None:
                if not self.check(self.sessions_end(), "the station ends the hung-up session"):
                    return
                time.sleep(gap)  # the viewer's own pause before it comes back
            opened, joined["join"] = joined.pop("next", None), {}
            _, stats = self.view(names[n], argvs[n], lambda s: s.get("audio", 0) >= JOIN_AUDIO,
                                 last=measure_and_reopen(n), opened=opened, wait_exit=False)
            j = joined["join"]
            when = "the first join" if gap is None else "a join %d s after a hang-up" % gap
            self.check(j.get("lead") is not None and j["lead"] < LEAD_S and
                       j.get("first_second", 10 ** 6) <= FIRST_SECOND_MAX,
                       "%s gets the sound of now: %s" % (when, j))

        # A talker gone without a hang-up while a second, joined, talks.
        if not self.check(self.sessions_end(), "the station ends the hung-up session"):
            return
        before = self.counters().get("talkback_loud", 0)
        self.view("aiortc-talker", [PY, "-B", viewer, os.path.join(self.tmp, "talker.h264")],
                  lambda s: s.get("audio", 0) >= JOIN_AUDIO, hang_up=False)
        first = self.viewer
        heard = wait_for(lambda: self.counters().get("talkback_loud", 0) >= before + TALK_FRAMES, 60, 0.5)
        self.check(heard, "the first talker's tone reaches the station")
        found = {}

        def kill_first_and_talk(vw):
            os.killpg(first.pid, signal.SIGKILL)
            first.wait()
            found["killed"] = self.counters().get("talkback_loud", 0)

            def second_heard():
                c = self.counters()
                found.update(c)
                return c.get("talkback_loud", 0) >= found["killed"] + TALK_FRAMES
            found["heard"] = wait_for(second_heard, 60, 0.5)

        _, stats = self.view("aiortc-second-talker", [PY, "-B", viewer, os.path.join(self.tmp, "second.h264")],
                             lambda s: s.get("audio", 0) >= JOIN_AUDIO, last=kill_first_and_talk)
        self.check(stats.get("state") == "connected" and found.get("heard"),
                   "the second talker's tone reaches the station's speaker once the first is killed (%s loud "
                   "frames, %s at the kill; %s WebRTC sessions then)" % (found.get("talkback_loud"),
                                                                       found.get("killed"),
                                                                       found.get("webrtc_sessions")))

    def finish(self, logs):
        super().finish(logs + ("aiortc-talk.log.err", "aiortc.log.err", "chromium.log.err", "gstreamer.log.err",
                               "gstreamer-bundled.log.err", "gstreamer-active.log.err",
                               "aiortc-second-talker.log.err"))


def main():
    station_bin = sys.argv[1]
    why = missing_for("aiortc-netns") or missing_for("chromium-netns") or missing([], ["gi"])
    if why is None:
        try:
            import gi
            gi.require_version("Gst", "1.0")
            gi.require_version("GstWebRTC", "1.0")
            from gi.repository import Gst
            Gst.init(None)
            for element in ("webrtcbin", "nicesrc", "avdec_h264", "rtppcmudepay"):
                if Gst.ElementFactory.find(element) is None:
                    why = "GStreamer element %s missing" % element
        except (ImportError, ValueError) as e:
            why = str(e)
    why = why or namespaces_missing()
    if why:
        print("skip: " + why)
        return SKIP
    r = PeersRun(station_bin)
    return conclude(r, r.run)


if __name__ == "__main__":
    sys.exit(main())
