#!/usr/bin/python3
"""Headless Firefox ESR watches the station live, end to end, on its
defaults: the local cloud carries its offer to the station as protocol 302
("mode":"webrtc", the station's "auth", a coturn beside the station as the
"stun:" entry) and the station's answer and candidates back, as in
webrtc_interop_test.py. Station and browser sit in two network namespaces
joined by veth (station 198.18.0.1, browser 198.18.0.2), so that nothing
the browser does can leave them; the browser's page comes from its viewer
on the namespace's loopback (firefox_viewer.py, no WebDriver).

Firefox here has no H.264 decoder (its plugin is fetched at run time), so
its offer carries none. Checked: the offer holds PCMU and no H.264; Firefox
takes the station's answer (whose fingerprint it parses strictly); the
video section is answered with port 0; ICE (the browser the controlling
side, as the offerer) and DTLS complete: the connection state is
"connected" over a nominated, succeeded pair; PCMU packets arrive and are
decoded; and the connection outlives Firefox's 30-second consent time-out.
Skipped (77) where a tool, root or namespaces are missing.
WEBRTC_KEEP=1 keeps the run's folder (logs).

usage: firefox_interop_test.py STATION_BINARY"""
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from interop_run import PY, SKIP, Lines, conclude, missing  # noqa: E402
import webrtc_interop_test as base  # noqa: E402

# Firefox ends a connection whose consent has not been refreshed for 30 s.
CONNECTED_S = 35
FIREFOX = "/usr/bin/firefox-esr"


class Run(base.Run):
    def __init__(self, station_bin):
        super().__init__("firefox-netns", station_bin)

    def run(self):
        clip = base.make_clip(self.tmp)
        base.topology()
        # Firefox gathers no candidates on a host without a default route:
        # the browser's goes to the station's side, which has none further.
        base.run(*self.viewer_prefix(), "ip", "route", "add", "default", "via", base.STATION_IP)
        stun_ip, stun_port = base.STATION_IP, 3478
        self.coturn = base.Coturn(self.tmp, ip=stun_ip, port=stun_port, prefix=self.prefix)
        if not self.check(self.coturn.wait_ready(prefix=self.prefix), "coturn listens beside the station"):
            return
        uuid = "kova-firefox-uuid-%04d" % (os.getpid() % 10000)
        if not self.check(self.start_cloud(uuid, "authkeyfirefox01") and self.start_watch(),
                          "the local cloud runs and the station is activated"):
            return
        if not self.station_ready(self.start_station(clip)):
            return
        viewer = self.spawn(self.viewer_prefix() + [PY, "-B", os.path.join(HERE, "firefox_viewer.py"), self.tmp],
                            "viewer.log", pipes=True)
        vw = Lines(viewer)
        offer = vw.read(120)
        if offer and "error" in offer:
            self.check(False, "Firefox starts: %s" % offer["error"])
            return
        if not self.check(offer is not None and "offer" in offer, "Firefox makes its offer"):
            return
        sdp = offer["offer"]
        self.check(" PCMU/8000" in sdp and "H264/90000" not in sdp,
                   "the offer holds PCMU and no H.264 (no decoder plugin here)")
        self.sid = "%032x" % int.from_bytes(os.urandom(16), "big")
        self.signal("offer", {"sdp": sdp, "auth": self.auth(),
                              "token": [{"urls": "stun:%s:%d" % (stun_ip, stun_port)}], "stream_type": 0})
        self.watch_firefox(vw)
        self.station.send("quit")
        vw.send('"quit"')

    def watch_firefox(self, vw):
        tail = base.Tail(self.watch_out)
        stats, connected_at = {}, None
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            stats = self.pump(vw, tail, stats)
            if stats.get("state") == "connected" and connected_at is None:
                connected_at = time.monotonic()
            ended = stats.get("state") == "failed" or stats.get("page_error")
            if ended or (connected_at and stats.get("samples", 0) > 8000):
                break
            time.sleep(0.2)
        print("firefox stats: %s" % json.dumps({k: v for k, v in stats.items() if k != "answer"}), flush=True)
        answer = stats.get("answer", "")
        self.check("a=fingerprint:sha-256 " in answer and not stats.get("page_error"),
                   "Firefox took the station's answer: %s" % (stats.get("page_error") or "no error"))
        fp = re.search(r"^a=fingerprint:sha-256 (\S+)", answer, re.M)
        self.check(fp is not None and fp.group(1) == fp.group(1).upper(),
                   "the answer's fingerprint is in upper-case hex: %s" % (fp.group(1) if fp else None))
        self.check(re.search(r"^m=video 0 ", answer, re.M) is not None,
                   "the video section (no common codec) is answered with port 0")
        self.check(connected_at is not None and stats.get("pair") == "succeeded",
                   "ICE and DTLS complete: connection %s, ICE %s, nominated pair %s" %
                   (stats.get("state"), stats.get("ice"), stats.get("pair") or "none"))
        self.check(stats.get("audio_codec") == "audio/PCMU" and stats.get("audio", 0) > 0,
                   "PCMU packets arrive: %s, %s packets" % (stats.get("audio_codec"), stats.get("audio")))
        self.check(stats.get("samples", 0) > 8000 and stats.get("level", 0) > 0.01,
                   "the sound is decoded and played: %s samples, peak level %.3f" %
                   (stats.get("samples"), stats.get("level", 0)))
        if connected_at is None:
            return
        end = connected_at + CONNECTED_S
        stats = self.stay_connected(vw, tail, stats, end)
        self.check(stats.get("state") == "connected" and time.monotonic() >= end,
                   "connected for %d s (now %s, %s packets)" % (CONNECTED_S, stats.get("state"),
                                                                  stats.get("audio")))

    def cleanup(self):
        self.stop_processes()
        if self.coturn:
            self.coturn.stop()
        base.teardown()
        self.finish(("station.log.err", "viewer.log.err", "firefox.log", "page.log", "serve.log"))


def main():
    station_bin = sys.argv[1]
    why = missing(["turnserver", "ffmpeg", "mosquitto", "openssl", FIREFOX], [])
    if why is None and os.geteuid() != 0:
        why = "needs root for network namespaces"
    why = why or base.namespaces_missing()
    if why:
        print("skip: " + why)
        return SKIP
    r = Run(station_bin)
    return conclude(r, r.run)


if __name__ == "__main__":
    sys.exit(main())
