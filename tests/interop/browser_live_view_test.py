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
2 s later differs (the picture advances). A screenshot of the page's view
(picture and status line), reduced to a small palette PNG, is written to
OUT_PNG (in the build tree). Skipped (77)
where Chromium, its driver, selenium, PIL or the media tools are missing.
WEBRTC_KEEP=1 keeps the run's folder (logs, screenshots).

usage: browser_live_view_test.py STATION_BINARY OUT_PNG"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_viewer import FLAGS  # noqa: E402
from interop_run import (HEIGHT, SKIP, WIDTH, StationRun, conclude, make_clip, missing, read_json,  # noqa: E402
                         wait_for)

# A black or flat picture stays below these (0..255 luminance).
MIN_MEAN_LUMA = 80.0  # the test clip (ffmpeg's testsrc) averages about 125
MIN_LUMA_STDDEV = 10.0
SHOT_GAP_S = 2.0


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
        # Leaving the page hangs up: the cloud passes a disconnect on.
        self.driver.get("about:blank")
        line = "web: session %s hung up" % view.get("session")
        self.check(wait_for(lambda: line in self.log_text("serve.log"), 20), "leaving the page hangs up its session")
        # The page asks for no microphone, so Chromium on its defaults hides
        # its host addresses behind mDNS names; the station played all the
        # same, from the addresses the browser's checks came from.
        self.check("skips an mDNS-named candidate" in self.log_text("station.log.err"),
                   "the browser's candidates were mDNS names, which the station skipped")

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
