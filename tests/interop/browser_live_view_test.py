#!/usr/bin/python3
"""The browser live view as a person opens it: the local cloud (cloud_emu
serve) serves the page at /web/live on loopback; headless Chromium loads it;
the page's offer goes to the emulator, which carries it to the station as
protocol 302 through its MQTT broker (with the station's "auth" and a token
naming the emulator's STUN responder) and hands the station's answer and
candidates back to the page. The station is webrtc_station: the real MQTT
session, the session server and the WebRTC adapter, on a ring fed at 25 fps
from a moving test picture.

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
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", ".."))
PY = "/usr/bin/python3"
EMU = os.path.join(SRC, "tools", "cloud", "cloud_emu")
WIDTH, HEIGHT = 640, 360
# A black or flat picture stays below these (0..255 luminance).
MIN_MEAN_LUMA = 20.0
MIN_LUMA_STDDEV = 10.0
SHOT_GAP_S = 2.0

sys.path.insert(0, HERE)
import webrtc_interop_test as interop  # noqa: E402
from chromium_viewer import FLAGS  # noqa: E402


class Run:
    def __init__(self, station_bin, out_png):
        self.station_bin = station_bin
        self.out_png = out_png
        self.tmp = tempfile.mkdtemp(prefix="browser_live_")
        self.procs = []
        self.driver = None
        self.failures, self.passes = [], []

    def check(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        (self.passes if cond else self.failures).append(what)
        return cond

    def spawn(self, argv, log, pipes=False):
        p = subprocess.Popen(argv, stdin=subprocess.PIPE if pipes else subprocess.DEVNULL,
                             stdout=subprocess.PIPE if pipes else open(os.path.join(self.tmp, log), "w"),
                             stderr=open(os.path.join(self.tmp, log + ".err"), "w"))
        self.procs.append(p)
        return p

    def start_cloud(self):
        self.state = os.path.join(self.tmp, "state")
        uuid, authkey = "kova-web-uuid-%04d" % (os.getpid() % 10000), "authkeywebview62"
        serve = self.spawn([PY, "-B", EMU, "serve", "--state", self.state, "--identity", uuid + ":" + authkey],
                           "serve.log")
        end = time.monotonic() + 60
        ports = {}
        while time.monotonic() < end and serve.poll() is None:
            try:
                with open(os.path.join(self.state, "ports.json")) as f:
                    ports = json.load(f)
                if "mosquitto_pid" in ports:
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.2)
        if "mosquitto_pid" not in ports:
            return False
        self.ports = ports
        act = interop.run(PY, "-B", os.path.join(SRC, "tests", "cloud", "mqc_activate.py"), self.state, uuid,
                          authkey, timeout=120).stdout
        self.activation = json.loads(act)
        self.dev = self.activation["devId"]
        return True

    def start_station(self, clip):
        root = os.path.join(self.tmp, "board")
        os.makedirs(root)
        station = self.spawn([self.station_bin, "--root", root, "--api", self.ports["url"], "--activation",
                              json.dumps(self.activation), "--clip", clip], "station.log", pipes=True)
        self.station = interop.Lines(station)
        end = time.monotonic() + 120
        while time.monotonic() < end and station.poll() is None:
            line = self.station.read(1)
            if line and line.get("event") in ("ready", "error"):
                return line
        return None

    def password_known(self):
        """The station gives the cloud its P2P password once online; the page
        needs it (the emulator signs the offer with it)."""
        end = time.monotonic() + 60
        while time.monotonic() < end:
            try:
                with open(os.path.join(self.state, "devices.json")) as f:
                    if json.load(f).get(self.dev, {}).get("p2pPassword"):
                        return True
            except (OSError, ValueError):
                pass
            time.sleep(0.2)
        return False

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
        clip = interop.make_clip(self.tmp)
        if not self.check(self.start_cloud(), "the local cloud runs and the station is activated"):
            return
        ready = self.start_station(clip)
        if not self.check(ready is not None and ready.get("event") == "ready", "the station is online: %s" % ready):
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
        end = time.monotonic() + 20
        while time.monotonic() < end and not self.live_view().get("audio", {}).get("packets"):
            time.sleep(0.5)
        audio = self.live_view().get("audio", {})
        self.check(audio.get("codec") == "audio/PCMU" and audio.get("packets", 0) > 0 and " PCMU/8000" in answer,
                   "PCMU negotiated and received: %s, %s packets" % (audio.get("codec"), audio.get("packets")))
        self.screenshots()
        # Leaving the page hangs up: the cloud passes a disconnect on.
        self.driver.get("about:blank")
        line = "web: session %s hung up" % view.get("session")
        end = time.monotonic() + 20
        while time.monotonic() < end and line not in self.log_text("serve.log"):
            time.sleep(0.2)
        self.check(line in self.log_text("serve.log"), "leaving the page hangs up its session")

    def log_text(self, name):
        try:
            with open(os.path.join(self.tmp, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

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
        if getattr(self, "station", None) is not None:
            self.station.send("quit")
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.failures:
            for name in ("station.log.err", "serve.log", "chromedriver.log"):
                try:
                    with open(os.path.join(self.tmp, name), errors="replace") as f:
                        print("---- %s\n%s" % (name, f.read()[-6000:]))
                except OSError:
                    pass
        if os.environ.get("WEBRTC_KEEP"):
            print("kept: " + self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


def missing():
    for tool in ("ffmpeg", "mosquitto", "openssl", "/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not shutil.which(tool):
            return "%s missing" % tool
    try:
        import selenium  # noqa: F401
        import PIL  # noqa: F401
    except ImportError as e:
        return str(e)
    return None


def main():
    station_bin, out_png = sys.argv[1], sys.argv[2]
    why = missing()
    if why:
        print("skip: " + why)
        return SKIP
    r = Run(station_bin, out_png)
    # Stopped by its runner (a time-out): the browser, the station and the
    # cloud are still stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        r.run()
    finally:
        r.cleanup()
    print("%d passed, %d failed" % (len(r.passes), len(r.failures)))
    return 1 if r.failures or not r.passes else 0


if __name__ == "__main__":
    sys.exit(main())
