#!/usr/bin/python3
"""Headless Firefox ESR, as it ships, opens the station's live page as a
person does: the local cloud (cloud_emu serve) serves the page at
/web/live; the page's offer goes to the emulator, which carries it to the
station as protocol 302 (with the station's "auth" and its own STUN
responder in the token) and hands the station's answer and candidates back
to the page. Station and cloud sit in one network namespace, the browser
in another, joined by veth (station 198.18.0.1, browser 198.18.0.2); the
page is reached at the station's side's address. The browser is driven
over its own remote-control port (firefox_viewer.py).

Firefox here has no H.264 decoder (its plugin is fetched at run time), so
the page offers the browser's own video codecs and the station refuses
the section. Checked: the offer holds PCMU and no H.264; the answer
refuses the video with port 0; ICE (the browser the controlling side, its
host candidates mDNS names) and DTLS complete over a nominated pair; the
page says why there is no picture; a click on the picture (as the page
asks) turns the sound on, and PCMU is received, decoded and played; the
connection outlives Firefox's 30-second consent time-out; and all the
while the station sends nothing on the refused section: no failed send in
its log and no key frame asked of the encoder (each would cost every
other viewer and the recording one).
Skipped (77) where a tool, root or namespaces are missing.
WEBRTC_KEEP=1 keeps the run's folder (logs).

usage: firefox_interop_test.py STATION_BINARY"""
import json
import os
import re
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from interop_run import PY, SKIP, Lines, conclude, missing, read_json, wait_for  # noqa: E402
import webrtc_interop_test as base  # noqa: E402

# Firefox ends a connection whose consent has not been refreshed for 30 s.
CONNECTED_S = 35
FIREFOX = "/usr/bin/firefox-esr"
# What the test reads of the page: its state (window.liveView), its status
# line, its offer, and of the browser's receiver of sound the samples
# decoded and the level (read from the statistics the last call asked for).
PAGE_JS = r"""(() => {
  if (typeof pc !== "undefined" && pc) {
    pc.getStats().then(all => {
      const r = {samples: 0, level: 0, pair: ""};
      all.forEach(s => {
        if (s.type === "inbound-rtp" && s.kind === "audio") {
          r.samples = s.totalSamplesReceived || 0;
          r.level = s.audioLevel || 0;
        }
        if (s.type === "candidate-pair" && s.nominated && s.state === "succeeded") r.pair = s.state;
      });
      window.kovaTestAudio = r;
    }, () => {});
  }
  const video = document.getElementById("video");
  return JSON.stringify({view: window.liveView, status: document.getElementById("status").textContent,
                         offer: typeof pc !== "undefined" && pc && pc.localDescription ? pc.localDescription.sdp : "",
                         muted: video.muted, audio: window.kovaTestAudio || {}});
})()"""


class Run(base.Run):
    def __init__(self, station_bin):
        super().__init__("firefox-netns", station_bin)
        self.vw = None

    def password_known(self):
        """The station gives the cloud its P2P password once online; the
        emulator signs the page's offers with it."""
        devices = os.path.join(self.state, "devices.json")
        return wait_for(lambda: ((read_json(devices) or {}).get(self.dev) or {}).get("p2pPassword"), 60)

    def request(self, msg, timeout=30):
        """One request to the browser's driver: its value, or None (the
        error printed)."""
        self.vw.send(msg)
        got = self.vw.read(timeout)
        if not got or "error" in got:
            print("browser: %s" % (got or {}).get("error", "no answer"), flush=True)
            return None
        return got.get("value")

    def page(self):
        text = self.request({"run": PAGE_JS})
        try:
            return json.loads(text) if text else {}
        except ValueError:
            return {}

    def run(self):
        clip = base.make_clip(self.tmp)
        base.topology()
        # Firefox gathers no candidates on a host without a default route:
        # the browser's goes to the station's side, which has none further.
        base.run(*self.viewer_prefix(), "ip", "route", "add", "default", "via", base.STATION_IP)
        uuid = "kova-firefox-uuid-%04d" % (os.getpid() % 10000)
        if not self.check(self.start_cloud(uuid, "authkeyfirefox01"),
                          "the local cloud runs and the station is activated"):
            return
        if not self.station_ready(self.start_station(clip)):
            return
        if not self.check(self.password_known(), "the station gave the cloud its P2P password"):
            return
        # The cloud serves on its loopback: its page and signalling routes
        # are passed on at the station's side's address.
        web = urllib.parse.urlsplit(self.ports["web"])
        self.spawn(self.prefix + ["socat", "TCP-LISTEN:%d,bind=%s,fork,reuseaddr" % (web.port, base.STATION_IP),
                                  "TCP:127.0.0.1:%d" % web.port], "relay.log")
        url = "http://%s:%d%s?dev=%s" % (base.STATION_IP, web.port, web.path, self.dev)
        probe = self.viewer_prefix() + ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url]
        if not self.check(wait_for(lambda: base.run(*probe, check=False).stdout == "200", 30),
                          "the page is served to the browser's side: %s" % url):
            return
        self.vw = Lines(self.spawn(self.viewer_prefix() + [PY, "-B", os.path.join(HERE, "firefox_viewer.py"),
                                                            self.tmp], "viewer.log", pipes=True))
        ready = self.vw.read(120)
        if not self.check(ready is not None and "ready" in ready, "Firefox starts: %s" % ready):
            return
        if not self.check(self.request({"open": url}) == url, "Firefox opens the station's page"):
            return
        self.watch()
        self.vw.send('"quit"')

    def watch(self):
        page, connected_at = {}, None
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            page = self.page()
            view = page.get("view") or {}
            if view.get("state") == "connected" and connected_at is None:
                connected_at = time.monotonic()
            if view.get("state") in ("failed", "closed") or (connected_at and view.get("audio", {}).get("packets")):
                break
            time.sleep(0.5)
        view = page.get("view") or {}
        print("page: %s" % json.dumps({k: v for k, v in page.items() if k != "offer"}), flush=True)
        offer, answer = page.get("offer", ""), view.get("answer", "")
        self.check(" PCMU/8000" in offer and "H264/90000" not in offer,
                   "the offer holds PCMU and no H.264 (no decoder plugin here)")
        fp = re.search(r"^a=fingerprint:sha-256 (\S+)", answer, re.M)
        self.check(fp is not None and fp.group(1) == fp.group(1).upper() and not view.get("error"),
                   "Firefox took the station's answer (fingerprint in upper-case hex): %s" %
                   (view.get("error") or (fp.group(1) if fp else None)))
        self.check(re.search(r"^m=video 0 ", answer, re.M) is not None,
                   "the video section (no common codec) is answered with port 0")
        if not self.check(connected_at is not None, "the page is connected: %s" % view.get("state")):
            return
        self.check("no picture: this browser does not decode H.264" in page.get("status", ""),
                   "the page says why there is no picture: %r" % page.get("status"))
        # The page plays muted until its picture is clicked, as it says.
        self.check(self.request({"click": "#video"}) == "#video" and not self.page().get("muted", True),
                   "a click on the picture turns the sound on")
        level = 0.0
        end = time.monotonic() + 30
        while time.monotonic() < end:
            page = self.page()
            level = max(level, page.get("audio", {}).get("level", 0))
            if page.get("audio", {}).get("samples", 0) > 8000 and level > 0.01:
                break
            time.sleep(0.5)
        audio, got = (page.get("view") or {}).get("audio", {}), page.get("audio", {})
        self.check(audio.get("codec") == "audio/PCMU" and audio.get("packets", 0) > 0,
                   "PCMU packets arrive: %s, %s packets" % (audio.get("codec"), audio.get("packets")))
        self.check(got.get("pair") == "succeeded", "ICE and DTLS complete over a nominated pair: %s" % got.get("pair"))
        self.check(got.get("samples", 0) > 8000 and level > 0.01,
                   "the sound is decoded and played: %s samples, peak level %.3f" % (got.get("samples"), level))
        end = connected_at + CONNECTED_S
        while time.monotonic() < end and (self.page().get("view") or {}).get("state") == "connected":
            time.sleep(1)
        state = (self.page().get("view") or {}).get("state")
        self.check(state == "connected" and time.monotonic() >= end, "connected for %d s (now %s)" % (CONNECTED_S, state))
        self.station_kept_quiet()

    def station_kept_quiet(self):
        """Nothing went out on the refused section, and nothing was asked
        for it."""
        self.station.send("counters")
        counters = self.station.wait_event(("counters",), 10) or {}
        log = self.log_text("station.log.err")
        failed = len(re.findall(r"srtp failed|send rtp packet failed|not protected", log))
        asked = len(re.findall(r"key frame asked for", log))
        self.check(failed == 0, "no failed send in the station's log: %d lines" % failed)
        self.check(asked == 0 and counters.get("key_requests") == 0,
                   "no key frame asked for: %d log lines, %s requests" % (asked, counters.get("key_requests")))
        self.check("skips an mDNS-named candidate" in log,
                   "the browser's candidates were mDNS names, which the station skipped")

    def cleanup(self):
        self.stop_processes()
        base.teardown()
        self.finish(("station.log.err", "viewer.log.err", "firefox.log", "serve.log", "relay.log.err"))


def main():
    station_bin = sys.argv[1]
    why = missing(["ffmpeg", "mosquitto", "openssl", "socat", "curl", FIREFOX], [])
    if why is None and os.geteuid() != 0:
        why = "kernel: needs root for network namespaces"
    why = why or base.namespaces_missing()
    if why:
        print("skip: " + why)
        return SKIP
    r = Run(station_bin)
    return conclude(r, r.run)


if __name__ == "__main__":
    sys.exit(main())
