#!/usr/bin/python3
"""A WebRTC viewer watches the station live, end to end: the local cloud
(cloud_emu with its mosquitto) carries the viewer's offer to the station as
protocol 302 with "mode":"webrtc", an "auth" computed from the station's
P2P password and local key, and a "token" whose "stun:" entry is a coturn
beside the station; the station's answer and candidates come back through
the cloud ("cloud_emu watch") and are handed to the viewer.

Set-ups (first argument):
  aiortc-netns      python3-aiortc in a second network namespace joined by
                    veth (station 198.18.0.1, viewer 198.18.0.2), offering
                    H264 42e01f only: 50 recorded H.264 frames that ffmpeg
                    decodes without a word, PCMU heard, its tone reaching
                    the station. Then 20 s of live view while the test
                    keeps two processors busy: no two pictures share an RTP
                    timestamp and the timestamps go up, sender reports of
                    both streams place the packets on the wall clock
                    (before their arrival, audio and video within ITU-R
                    BT.1359's 125 ms of each other); and a PLI brings a key
                    frame within 1 s (the clip has one every 10 s).
  chromium-loopback headless Chromium on loopback, coturn on 127.0.0.1
                    (the station's server-reflexive 127.0.0.1 candidate).
  chromium-netns    headless Chromium in the namespaces as aiortc.
Chromium must reach "connected", decode 50 H264 frames 640 wide, receive
PCMU, its fake microphone must reach the station's received-audio callback,
two screenshots of the <video> must differ, and it must stay connected for
40 s. Skipped (77) where a tool, root or namespaces are missing.
WEBRTC_KEEP=1 keeps the run's folder (logs, recording, screenshots).

usage: webrtc_interop_test.py SETUP STATION_BINARY"""
import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from interop_run import (EMU, PY, SKIP, SRC, WIDTH, Lines, StationRun, conclude, make_clip, missing,  # noqa: E402
                         run, wait_for)

TAG = "kw%d" % os.getpid()
NS = {"station": TAG + "s", "viewer": TAG + "v"}
STATION_IP, VIEWER_IP = "198.18.0.1", "198.18.0.2"
CONNECTED_S = 40
# The talk still arriving at the end: at least a second of 20 ms packets in
# the last TALK_WINDOW_S or more.
TALK_WINDOW_S = 5
TALK_KEEPS_FRAMES = 50
TIMING_S = 20
LOAD_PROCS = 2
# ITU-R BT.1359: sound and picture apart by more than this are noticed.
AV_SYNC_S = 0.125

sys.path.insert(0, os.path.join(SRC, "tests", "p2p"))
from ice_peer import Coturn, free_port  # noqa: E402


def nsx(side):
    return ["ip", "netns", "exec", NS[side]]


def topology():
    for ns in NS.values():
        run("ip", "netns", "add", ns)
    run("ip", "link", "add", TAG + "a", "netns", NS["station"], "type", "veth", "peer", "name", TAG + "b", "netns",
        NS["viewer"])
    run(*nsx("station"), "ip", "addr", "add", STATION_IP + "/24", "dev", TAG + "a")
    run(*nsx("viewer"), "ip", "addr", "add", VIEWER_IP + "/24", "dev", TAG + "b")
    for side, link in (("station", "a"), ("viewer", "b")):
        run(*nsx(side), "ip", "link", "set", "lo", "up")
        run(*nsx(side), "ip", "link", "set", TAG + link, "up")


def teardown():
    for ns in NS.values():
        run("ip", "netns", "del", ns, check=False)


def namespaces_missing():
    """Why the two namespaces cannot be made here (None when they can):
    they are made once and taken down again."""
    try:
        topology()
    except subprocess.CalledProcessError as e:
        return "kernel: no network namespaces here: %s" % e.stderr
    finally:
        teardown()
    return None


class Tail:
    """The station's messages as the cloud saw them (a watch's output file)."""

    def __init__(self, path):
        self.path = path
        self.done = 0

    def new(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.done)
                data = f.read()
        except OSError:
            return []
        cut = data.rfind(b"\n") + 1
        self.done += cut
        out = []
        for line in data[:cut].splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out


class Run(StationRun):
    def __init__(self, setup, station_bin):
        self.setup = setup
        self.netns = setup.endswith("netns")
        self.viewer_kind = setup.split("-")[0]
        super().__init__(station_bin, "webrtc_interop_", nsx("station") if self.netns else [])
        self.coturn = None
        self.sender = None
        self.viewer_errors = []

    def viewer_prefix(self):
        return nsx("viewer") if self.netns else []

    def start_watch(self):
        """What the station sends the cloud, decoded, to watch.out; and the
        sender of the viewer's signalling. Both are up before the viewer
        calls, as a viewer's cloud connections are: a sender started at the
        first offer would take its start, which a busy machine stretches,
        out of the time the call has to connect."""
        self.watch_out = os.path.join(self.tmp, "watch.out")
        ready = os.path.join(self.tmp, "watch.ready")
        sending = os.path.join(self.tmp, "send-lines.ready")
        self.spawn(self.prefix + [PY, "-B", EMU, "--state", self.state, "watch", self.dev, "--timeout", "600",
                                  "--ready-file", ready], "watch.out")
        self.sender = Lines(self.spawn(self.prefix + [PY, "-B", EMU, "--state", self.state, "send-lines",
                                                      "--ready-file", sending, self.dev], "send-lines", pipes=True))
        return wait_for(lambda: os.path.exists(ready) and os.path.exists(sending), 60, 0.1)

    def auth(self):
        with open(os.path.join(self.state, "devices.json")) as f:
            devices = json.load(f)
        password = devices[self.dev]["p2pPassword"]
        key = (password + ":" + self.activation["localKey"]).encode()
        return base64.b64encode(hmac.new(key, self.dev.encode(), hashlib.sha256).digest()).decode()

    def signal(self, kind, msg):
        msg = dict(msg, mode="webrtc")
        text = json.dumps({"header": {"from": "viewer1", "to": self.dev, "sessionid": self.sid, "type": kind,
                                      "path": "mqtt"}, "msg": msg}, separators=(",", ":"))
        # One broker connection carries the run's signalling: a cloud_emu
        # command per message costs most of a second of processor time, which
        # a busy machine stretched past a minute.
        self.sender.send("302 " + text)
        answer = self.sender.read(60)
        if not answer or not answer.get("ok"):
            raise RuntimeError("cloud_emu send-lines did not take the %s within 60 s: %s" % (kind, answer))

    def run(self):
        # aiortc: a key frame every 10 s, so that a PLI's comes from the request.
        clip = make_clip(self.tmp, 250 if self.viewer_kind == "aiortc" else 25)
        if self.netns:
            topology()
        stun_ip = STATION_IP if self.netns else "127.0.0.1"
        stun_port = 3478 if self.netns else free_port("127.0.0.1")
        self.coturn = Coturn(self.tmp, ip=stun_ip, port=stun_port, prefix=self.prefix)
        if not self.check(self.coturn.wait_ready(prefix=self.prefix), "coturn listens beside the station"):
            return
        uuid = "kova-webrtc-uuid-%04d" % (os.getpid() % 10000)
        if not self.check(self.start_cloud(uuid, "authkeywebrtc052") and self.start_watch(),
                          "the local cloud runs and the station is activated"):
            return
        ready = self.start_station(clip, ["--secret", "1"] if self.setup.endswith("-secret") else [])
        if not self.station_ready(ready):
            return
        st = self.station
        record = os.path.join(self.tmp, "received.h264")
        if self.viewer_kind == "aiortc":
            argv = [PY, "-B", os.path.join(HERE, "aiortc_viewer.py"), record]
        else:
            argv = [PY, "-B", os.path.join(HERE, "chromium_viewer.py"), self.tmp]
        viewer = self.spawn(self.viewer_prefix() + argv, "viewer.log", pipes=True)
        vw = Lines(viewer)
        offer = vw.read(90)
        if offer and "error" in offer:
            self.check(False, "the viewer starts: %s" % offer["error"])
            return
        if not self.check(offer is not None and "offer" in offer, "the viewer makes its offer"):
            return
        self.sid = "%032x" % int.from_bytes(os.urandom(16), "big")
        escaped = len(json.dumps(offer["offer"]))
        self.check(escaped <= 8191, "the offer fits the signalling text: %d bytes escaped" % escaped)
        self.signal("offer", {"sdp": offer["offer"], "auth": self.auth(),
                              "token": [{"urls": "stun:%s:%d" % (stun_ip, stun_port)}], "stream_type": 0})
        self.relay_and_check(st, vw, record)
        st.send("quit")
        vw.send('"quit"')

    def stay_connected(self, vw, tail, stats, end):
        """Follows the viewer until `end` (monotonic) or until it is no
        longer connected; its last stats."""
        while time.monotonic() < end:
            stats = self.pump(vw, tail, stats)
            if stats.get("state") != "connected":
                break
            time.sleep(1)
        return stats

    def pump(self, vw, tail, stats):
        """Hands signalling both ways; returns the viewer's latest stats."""
        for line in tail.new():
            m = line.get("message") or {}
            data = m.get("data") or {}
            h = data.get("header") or {}
            if m.get("protocol") != 302 or h.get("to") != "viewer1":
                continue
            if h.get("type") == "answer":
                vw.send({"answer": data["msg"]["sdp"]})
            elif h.get("type") == "candidate":
                vw.send({"candidate": data["msg"].get("candidate", "")})
        vw.send('"stats"')
        # A slow viewer answers late: every answer that has come is read and
        # the newest kept, so that late answers do not pile up.
        end = time.monotonic() + 5
        fresh = None
        while time.monotonic() < end:
            got = vw.read(max(0.0, end - time.monotonic()) if fresh is None else 0.05)
            if got is None:
                if fresh is not None or vw.proc.poll() is not None:
                    break
                continue
            if "candidate" in got:
                self.signal("candidate", {"candidate": got["candidate"]})
            elif "error" in got:
                print("viewer: %s" % got["error"], flush=True)
                self.viewer_errors.append(got["error"])
            elif "state" in got:
                fresh = got
        return fresh if fresh is not None else stats

    def relay_and_check(self, st, vw, record):
        tail = Tail(self.watch_out)
        stats = {}
        connected_at = None
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline:
            stats = self.pump(vw, tail, stats)
            if stats.get("state") == "connected" and connected_at is None:
                connected_at = time.monotonic()
            if stats.get("video", 0) >= 50:
                break
            time.sleep(0.2)
        print("viewer stats: %s" % stats, flush=True)
        self.check(connected_at is not None, "the viewer is connected")
        self.check(stats.get("video", 0) >= 50, "the viewer decoded 50 frames")
        self.check(stats.get("width") == WIDTH, "frames are %d wide" % WIDTH)
        if self.viewer_kind == "aiortc":
            self.check(stats.get("loud", 0) > 0, "the viewer hears the station's PCMU")
        else:
            self.check(stats.get("codec") == "video/H264", "the video is H264")
            self.check(stats.get("audio", 0) > 0 and stats.get("audio_codec") == "audio/PCMU",
                       "PCMU packets arrive")
            shots = [os.path.join(self.tmp, "shot%d.png" % i) for i in (1, 2)]
            taken = []
            for path in shots:
                vw.send({"shot": path})
                end = time.monotonic() + 20
                while time.monotonic() < end:
                    got = vw.read(1)
                    if got and got.get("shot") == path:
                        taken.append(path)
                        break
                time.sleep(2)
            same = len(taken) == 2 and open(taken[0], "rb").read() == open(taken[1], "rb").read()
            self.check(len(taken) == 2 and not same, "two screenshots of the video differ")
            # Consent: the connection must outlive the browser's 30-second
            # consent time-out.
            end = (connected_at or time.monotonic()) + CONNECTED_S + 2
            talk_from = (time.monotonic(), self.counters())
            stats = self.stay_connected(vw, tail, stats, end)
            self.check(stats.get("state") == "connected" and time.monotonic() >= end,
                       "connected for %d s (now %s, %s frames)" % (CONNECTED_S, stats.get("state"),
                                                                      stats.get("video")))
        if self.viewer_kind == "aiortc":
            talk_from = (time.monotonic(), self.counters())
            self.timing_checks(vw, tail, stats)
        # The talk must go on arriving, not only start: a viewer moving its
        # media to another of its addresses is heard there too.
        while time.monotonic() < talk_from[0] + TALK_WINDOW_S:
            stats = self.pump(vw, tail, stats)
            time.sleep(0.5)
        counters = self.counters()
        self.check(counters.get("talkback_bytes", 0) > 0 and counters.get("talkback_loud", 0) > 0,
                   "the viewer's microphone reaches the received-audio callback: %s" %
                   {k: counters.get(k) for k in ("talkback_bytes", "talkback_frames", "talkback_loud", "events")})
        later = counters.get("talkback_frames", 0) - talk_from[1].get("talkback_frames", 0)
        self.check(later >= TALK_KEEPS_FRAMES, "the talk goes on arriving: %d frames in the last %.0f s" %
                   (later, time.monotonic() - talk_from[0]))
        if self.viewer_kind == "aiortc":
            vw.send('"quit"')
            time.sleep(1)
            errors = run("ffmpeg", "-v", "error", "-i", record, "-f", "null", "-", check=False, timeout=120)
            frames = run("ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                         "stream=nb_read_frames,width", "-of", "json", record, check=False, timeout=120)
            try:
                info = json.loads(frames.stdout)["streams"][0]
            except (ValueError, KeyError, IndexError):
                info = {}
            self.check(errors.returncode == 0 and not errors.stderr.strip(),
                       "ffmpeg decodes the recording without a word: %r" % errors.stderr[-500:])
            self.check(int(info.get("nb_read_frames", 0)) >= 50 and info.get("width") == WIDTH,
                       "the recording holds 50 frames %d wide: %s" % (WIDTH, info))

    def counters(self):
        """The station's counters line ({} when none came in 10 s)."""
        self.station.send("counters")
        end = time.monotonic() + 10
        while time.monotonic() < end:
            line = self.station.read(1)
            if line and line.get("event") == "counters":
                return line
        return {}

    def ask(self, vw, request, key, tail, timeout=30):
        """Sends request to the viewer and returns its answer's key."""
        vw.send(request)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = vw.read(1)
            if got and key in got:
                return got[key]
        return None

    def timing_checks(self, vw, tail, stats):
        self.ask(vw, '"timing"', "timing", tail)  # starts the window
        load = [subprocess.Popen([PY, "-c", "while True: pass"]) for _ in range(LOAD_PROCS)]
        try:
            end = time.monotonic() + TIMING_S
            while time.monotonic() < end:
                stats = self.pump(vw, tail, stats)
                time.sleep(1)
        finally:
            for p in load:
                p.kill()
                p.wait()
        t = self.ask(vw, '"timing"', "timing", tail) or {}
        print("timing: %s" % json.dumps(t), flush=True)
        self.check(t.get("pictures", 0) >= TIMING_S * 25 // 2,
                   "%s pictures in %d s at 25 fps under load" % (t.get("pictures"), TIMING_S))
        self.check(t.get("shared") == 0 and t.get("not_up") == 0,
                   "no two pictures share an RTP timestamp (%s) and none goes back (%s)" %
                   (t.get("shared"), t.get("not_up")))
        srs = t.get("srs", [])
        med = {}
        for kind in ("video", "audio"):
            ds = sorted(d for k, d in srs if k == kind)
            med[kind] = ds[len(ds) // 2] if ds else None
            self.check(len(ds) >= 2 and all(-1.0 < d <= 0.01 for d in ds),
                       "%d %s sender reports place the packets before their arrival: %s" %
                       (len(ds), kind, ["%.3f" % d for d in ds]))
        self.check(None not in med.values() and abs(med["video"] - med["audio"]) <= AV_SYNC_S,
                   "audio and video within %.3f s of each other: %s" % (AV_SYNC_S, med))
        after = self.ask(vw, '"pli"', "pli", tail)
        self.check(after is not None and after <= 1.0, "a PLI brings a key frame in %s s" % after)

    def cleanup(self):
        self.stop_processes()
        if self.coturn:
            self.coturn.stop()
        if self.netns:
            teardown()
        self.finish(("station.log.err", "viewer.log.err", "serve.log"))


def missing_for(setup):
    tools = ["turnserver", "ffmpeg", "ffprobe", "mosquitto", "openssl"]
    if setup.startswith("chromium"):
        tools += ["/usr/bin/chromium", "/usr/bin/chromedriver"]
    why = missing(tools, ["aiortc" if setup.startswith("aiortc") else "selenium"])
    if why is None and setup.endswith("netns") and os.geteuid() != 0:
        return "kernel: needs root for network namespaces"
    return why


def main():
    setup, station_bin = sys.argv[1], sys.argv[2]
    why = missing_for(setup)
    if why:
        print("skip: " + why)
        return SKIP
    why = namespaces_missing() if setup.endswith("netns") else None
    if why:
        print("skip: " + why)
        return SKIP
    r = Run(setup, station_bin)
    return conclude(r, r.run)


if __name__ == "__main__":
    sys.exit(main())
