#!/usr/bin/python3
"""The browser live view as a person opens it: the local cloud (cloud_emu
serve) serves the page at /web/live on loopback; headless Chromium loads it;
the page's offer goes to the emulator, which carries it to the station as
protocol 302 through its MQTT broker (with the station's "auth" and a token
naming the emulator's STUN responder) and hands the station's answer and
candidates back to the page. The station is webrtc_station: the real MQTT
session, the session server and the WebRTC adapter, on a ring fed at 25 fps
from a moving test picture.

Chromium runs on its defaults: its host candidates are mDNS names.
Checked: the video plays; H.264 and PCMU are negotiated (the answer's SDP
and the received streams' statistics); a screenshot of the picture is not
black (mean luminance and its variance above a floor); a second screenshot
2 s later differs (the picture advances); the page's frame-rate readout
(its status line), read every half second for a while, never shows 0 and
its median is near the rate the test counts itself from the receiver's
decoded frames (the clip's 25 a second, less on a busy machine); then,
with the station stopped and let go on in turn so that its frames come in
bursts, as on a busy machine, the readout still never shows 0. A screenshot of
the page's view (picture and status line), reduced to a small palette PNG,
is written to OUT_PNG (in the build tree). Skipped (77) where Chromium,
its driver, selenium, PIL or the media tools are missing.
WEBRTC_KEEP=1 keeps the run's folder (logs, screenshots).

usage: browser_live_view_test.py STATION_BINARY OUT_PNG"""
import json
import os
import re
import signal
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_viewer import FLAGS  # noqa: E402
from interop_run import (CLIP_FPS, HEIGHT, SKIP, WIDTH, StationRun, conclude, make_clip, missing, read_json,  # noqa: E402
                         wait_for)

# A black or flat picture stays below these (0..255 luminance).
MIN_MEAN_LUMA = 80.0  # the test clip (ffmpeg's testsrc) averages about 125
MIN_LUMA_STDDEV = 10.0
SHOT_GAP_S = 2.0
# The frame-rate readout is read every FPS_SAMPLE_S for FPS_WATCH_S. The
# median of the figures it shows may stray this far from the rate the test
# counts over the whole time: a frame or two of a station's or a busy
# browser's jitter in a two-second window. (A single figure may stray
# further: it is the rate of its own two seconds, which on a busy machine
# may hold a stall.)
FPS_WATCH_S, FPS_SAMPLE_S, FPS_FIRST_S = 8.0, 0.5, 10.0
FPS_TOLERANCE = 0.2
# A busy station: stopped for STOPPED_S of every BUSY_PERIOD_S, longer than
# a browser's own one-second frame count, shorter than the readout's
# two-second window, for BUSY_WATCH_S.
STOPPED_S, BUSY_PERIOD_S, BUSY_WATCH_S = 1.6, 2.0, 12.0
# The receiver's decoded frames and the stats' time (ms) as the test reads
# them, apart from the page's own figures.
DECODED_JS = """const done = arguments[arguments.length - 1];
pc.getStats().then(r => {
  let got = null;
  r.forEach(s => { if (s.type === "inbound-rtp" && s.kind === "video") got = [s.framesDecoded || 0, s.timestamp]; });
  done(got);
}, e => done(null));"""


class Run(StationRun):
    def __init__(self, station_bin, out_png):
        super().__init__(station_bin, "browser_live_")
        self.out_png = out_png
        self.driver = None

    def password_known(self):
        """The station gives the cloud its P2P password once online; the page
        needs it (the emulator signs the offer with it)."""
        devices = os.path.join(self.state, "devices.json")
        return wait_for(lambda: ((read_json(devices) or {}).get(self.dev) or {}).get("p2pPassword"), 60)

    def browser(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        profile = os.path.join(self.tmp, "profile")
        os.makedirs(profile)
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        # No fake microphone: the page asks for none.
        for flag in [f for f in FLAGS if "fake" not in f] + ["--user-data-dir=" + profile]:
            opts.add_argument(flag)
        service = Service("/usr/bin/chromedriver", log_path=os.path.join(self.tmp, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=opts)
        self.driver.set_script_timeout(30)
        self.driver.set_page_load_timeout(30)

    def live_view(self):
        return self.driver.execute_script("return window.liveView || null;") or {}

    def run(self):
        clip = make_clip(self.tmp)
        uuid = "kova-web-uuid-%04d" % (os.getpid() % 10000)
        if not self.check(self.start_cloud(uuid, "authkeywebview62"),
                          "the local cloud runs and the station is activated"):
            return
        if not self.station_ready(self.start_station(clip)):
            return
        if not self.check(self.password_known(), "the station gave the cloud its P2P password"):
            return
        page = self.ports["web"] + "?dev=" + self.dev
        self.check(page.startswith("http://localhost:"), "the page is served on loopback: %s" % page)
        self.browser()
        self.driver.get(page)
        view = {}
        end = time.monotonic() + 240  # generous: a loaded machine under sanitizers
        while time.monotonic() < end:
            view = self.live_view()
            if view.get("state") in ("failed", "closed"):
                break
            if view.get("playing") and view.get("video", {}).get("frames", 0) >= 25:
                break
            time.sleep(0.5)
        print("page: %s" % json.dumps({k: v for k, v in view.items() if k != "answer"}), flush=True)
        if not self.check(view.get("playing") and view.get("video", {}).get("frames", 0) >= 25,
                          "the page plays the station's video (state %s, error %r)" %
                          (view.get("state"), view.get("error"))):
            return
        video, audio = view.get("video", {}), view.get("audio", {})
        answer = view.get("answer", "")
        self.check(video.get("codec") == "video/H264" and " H264/90000" in answer,
                   "H.264 negotiated: received %s" % video.get("codec"))
        self.check(video.get("width") == WIDTH and video.get("height") == HEIGHT,
                   "the picture is %dx%d: %sx%s" % (WIDTH, HEIGHT, video.get("width"), video.get("height")))
        # Sound comes at its own pace: wait (bounded) for its first packets.
        wait_for(lambda: self.live_view().get("audio", {}).get("packets"), 20, 0.5)
        audio = self.live_view().get("audio", {})
        self.check(audio.get("codec") == "audio/PCMU" and audio.get("packets", 0) > 0 and " PCMU/8000" in answer,
                   "PCMU negotiated and received: %s, %s packets" % (audio.get("codec"), audio.get("packets")))
        self.screenshots()
        self.fps_readout()
        # Leaving the page hangs up: the cloud passes a disconnect on.
        self.driver.get("about:blank")
        line = "web: session %s hung up" % view.get("session")
        self.check(wait_for(lambda: line in self.log_text("serve.log"), 20), "leaving the page hangs up its session")
        # The page asks for no microphone, so Chromium on its defaults hides
        # its host addresses behind mDNS names; the station played all the
        # same, from the addresses the browser's checks came from.
        self.check("skips an mDNS-named candidate" in self.log_text("station.log.err"),
                   "the browser's candidates were mDNS names, which the station skipped")

    def readout(self, seconds, busy=False):
        """What the status line says of the frame rate, read every
        FPS_SAMPLE_S for seconds, and the rate of decoded frames the test
        counts itself over the same time from the receiver's statistics.
        busy: the station is stopped and let go on in turn (STOPPED_S of
        every BUSY_PERIOD_S), as a station on a busy machine goes: its
        feed catches up when it runs again, and its frames come in bursts."""
        first = self.driver.execute_async_script(DECODED_JS)
        done = threading.Event()
        pauser = threading.Thread(target=self.pause_station, args=(done,)) if busy else None
        shown = []
        try:
            if pauser:
                pauser.start()
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                time.sleep(FPS_SAMPLE_S)  # the sampling period of the readout, not a wait for an event
                shown.append(self.shown_fps())
        finally:
            done.set()
            if pauser:
                pauser.join()
        last = self.driver.execute_async_script(DECODED_JS)
        counted = (1000.0 * (last[0] - first[0]) / (last[1] - first[1])
                   if first and last and last[1] > first[1] else 0.0)
        print("fps readout%s: %s; counted %.1f frames/s" % (" (busy station)" if busy else "", shown, counted),
              flush=True)
        return shown, counted

    def shown_fps(self):
        m = re.search(r"([0-9.]+) fps", self.driver.find_element("id", "status").text)
        return float(m.group(1)) if m else None

    def pause_station(self, done):
        pid = self.station.proc.pid
        try:
            while not done.is_set():
                os.kill(pid, signal.SIGSTOP)
                done.wait(STOPPED_S)
                os.kill(pid, signal.SIGCONT)
                done.wait(BUSY_PERIOD_S - STOPPED_S)
        except ProcessLookupError:  # a station that ended is a failure the checks after see
            pass
        finally:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    def fps_readout(self):
        """The page's frame-rate readout against the frames the browser
        decodes: near them on a steady stream, never 0 while frames come
        in bursts."""
        # The page counts over a second at least before it shows a rate.
        if not self.check(wait_for(lambda: self.shown_fps() is not None, FPS_FIRST_S, FPS_SAMPLE_S),
                          "the page shows a frame rate within %.0f s of playing" % FPS_FIRST_S):
            return
        shown, counted = self.readout(FPS_WATCH_S)
        # The rate the browser decodes is the stream's as it arrives (the
        # clip's CLIP_FPS on an idle machine, less on a busy one).
        self.check(counted > 0 and shown and all(f is not None and f > 0 for f in shown) and
                   abs(statistics.median(shown) - counted) <= FPS_TOLERANCE * counted,
                   "the page's fps readout is never 0 or missing, and near the %.1f frames a second the browser "
                   "decodes (the clip has %d): %s" % (counted, CLIP_FPS, shown))
        shown, counted = self.readout(BUSY_WATCH_S, busy=True)
        self.check(counted > 0 and shown and all(f is not None and f > 0 for f in shown),
                   "frames in bursts (%.1f a second): the page's fps readout is never 0 or missing: %s" %
                   (counted, shown))

    def screenshots(self):
        from PIL import Image, ImageChops, ImageStat
        element = self.driver.find_element("id", "video")
        shots = [os.path.join(self.tmp, "shot%d.png" % i) for i in (1, 2)]
        element.screenshot(shots[0])
        time.sleep(SHOT_GAP_S)  # the interval the picture is compared over, not a wait for an event
        element.screenshot(shots[1])
        first, second = (Image.open(p).convert("RGB") for p in shots)
        luma = ImageStat.Stat(first.convert("L"))
        mean, stddev = luma.mean[0], luma.stddev[0]
        self.check(mean > MIN_MEAN_LUMA and stddev > MIN_LUMA_STDDEV,
                   "the picture is not black: mean luminance %.1f (> %.0f), deviation %.1f (> %.0f)" %
                   (mean, MIN_MEAN_LUMA, stddev, MIN_LUMA_STDDEV))
        diff = ImageStat.Stat(ImageChops.difference(first, second).convert("L"))
        self.check(first.size == second.size and diff.mean[0] > 0.1,
                   "the picture advances: the screenshots %.0f s apart differ (mean difference %.2f)" %
                   (SHOT_GAP_S, diff.mean[0]))
        view = os.path.join(self.tmp, "view.png")
        self.driver.find_element("id", "view").screenshot(view)
        os.makedirs(os.path.dirname(os.path.abspath(self.out_png)), exist_ok=True)
        Image.open(view).convert("RGB").quantize(colors=64).save(self.out_png, optimize=True)
        print("screenshot: %s (%d bytes)" % (self.out_png, os.path.getsize(self.out_png)), flush=True)

    def cleanup(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception as exc:  # pylint: disable=broad-except
                print("the browser did not quit cleanly: %s" % exc)
        self.stop_processes()
        self.finish(("station.log.err", "serve.log", "chromedriver.log"))


def main():
    station_bin, out_png = sys.argv[1], sys.argv[2]
    why = missing(("ffmpeg", "mosquitto", "openssl", "/usr/bin/chromium", "/usr/bin/chromedriver"),
                  ("selenium", "PIL"))
    if why:
        print("skip: " + why)
        return SKIP
    r = Run(station_bin, out_png)
    return conclude(r, r.run)


if __name__ == "__main__":
    sys.exit(main())
