#!/usr/bin/python3
"""Opens the cloud emulator's live-view page (/web/live) in headless
Chromium, as a person would, and checks what it shows: the video plays with
H.264 and PCMU negotiated, the picture is exposed as the scene is drawn
(mean luminance in a band around the drawn level, deviation above a
floor) and advances (two screenshots 2 s apart differ), and the status line
shows a frame rate above 0. The page's view (picture and status line) is
saved as a PNG.

Prints one JSON line: {"ok": true|false, "error": ..., "video_codec",
"audio_codec", "width", "height", "luma", "deviation", "difference",
"fps_shown", "frames", "audio_packets", "screenshot"}.

usage: browser_view.py PAGE_URL OUT.png WORKDIR [--seconds N]"""
import argparse
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "interop"))
from chromium_viewer import FLAGS  # noqa: E402

# The station's drawn scene averages a luminance of about 90 (0..255): its
# eight bars of R, G and B at 160 or 16 and a dark grey of 40. A settled
# exposure shows it as drawn; a black, dark or washed-out picture falls
# outside this band, a flat one below the deviation.
MIN_MEAN_LUMA, MAX_MEAN_LUMA = 70.0, 110.0
MIN_LUMA_STDDEV = 10.0
SHOT_GAP_S = 2.0
# Pictures decoded before the page counts as playing: a station on a busy
# host board may send only a few per second.
MIN_FRAMES = 3


def browser(workdir):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    profile = os.path.join(workdir, "profile")
    os.makedirs(profile, exist_ok=True)
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    # No fake microphone: the page asks for none.
    for flag in [f for f in FLAGS if "fake" not in f] + ["--user-data-dir=" + profile]:
        opts.add_argument(flag)
    service = Service("/usr/bin/chromedriver", log_path=os.path.join(workdir, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=opts)
    # Generous: a loaded machine running the station under sanitizers
    # starts a renderer slowly.
    driver.set_script_timeout(120)
    driver.set_page_load_timeout(120)
    return driver


def view(driver):
    return driver.execute_script("return window.liveView || null;") or {}


def watch(driver, page, seconds):
    """Loads the page and waits (bounded) for it to play, MIN_FRAMES
    decoded frames and sound."""
    driver.get(page)
    end = time.monotonic() + seconds
    v = {}
    while time.monotonic() < end:
        v = view(driver)
        if v.get("state") in ("failed", "closed"):
            break
        # The receivers count decoded pictures and sound, and the video
        # element has shown pictures (a busy browser shows its first ones
        # later than it decodes them).
        if v.get("playing") and v.get("video", {}).get("frames", 0) >= MIN_FRAMES and \
                v.get("audio", {}).get("packets") and shown_frames(driver) >= MIN_FRAMES:
            break
        time.sleep(0.5)
    return v


def shown_frames(driver):
    """The pictures the page's video element has shown."""
    return driver.execute_script("const v = document.getElementById('video');"
                                 "return v && v.getVideoPlaybackQuality ? "
                                 "v.getVideoPlaybackQuality().totalVideoFrames : 0;") or 0


def frames(driver):
    return view(driver).get("video", {}).get("frames", 0)


def screenshots(driver, workdir, out_png, seconds):
    """Two screenshots at least SHOT_GAP_S apart with a newly decoded
    picture between them (waited for, bounded)."""
    from PIL import Image, ImageChops, ImageStat
    element = driver.find_element("id", "video")
    shots = [os.path.join(workdir, "shot%d.png" % i) for i in (1, 2)]
    element.screenshot(shots[0])
    before = frames(driver)
    time.sleep(SHOT_GAP_S)  # the interval the picture is compared over, not a wait for an event
    end = time.monotonic() + seconds
    while frames(driver) <= before and time.monotonic() < end:
        time.sleep(0.2)
    element.screenshot(shots[1])
    first, second = (Image.open(p).convert("RGB") for p in shots)
    luma = ImageStat.Stat(first.convert("L"))
    diff = ImageStat.Stat(ImageChops.difference(first, second).convert("L")).mean[0] \
        if first.size == second.size else 0.0
    # The view is taken once the status line shows the frame rate (the page
    # counts a second of frames before it shows one).
    end = time.monotonic() + seconds
    while shown_fps(driver) is None and time.monotonic() < end:
        time.sleep(0.2)
    fps = shown_fps(driver)
    whole = os.path.join(workdir, "view.png")
    driver.find_element("id", "view").screenshot(whole)
    os.makedirs(os.path.dirname(os.path.abspath(out_png)), exist_ok=True)
    Image.open(whole).convert("RGB").quantize(colors=64).save(out_png, optimize=True)
    return luma.mean[0], luma.stddev[0], diff, fps


def shown_fps(driver):
    """The frame rate the page's status line shows; None when it shows none."""
    m = re.search(r"([0-9.]+) fps", driver.find_element("id", "status").text)
    return float(m.group(1)) if m else None


def check(driver, page, out_png, workdir, seconds):
    res = {"ok": False, "screenshot": out_png}
    v = watch(driver, page, seconds)
    res["frames_at_start"] = v.get("video", {}).get("frames", 0)
    video, audio, answer = v.get("video", {}), v.get("audio", {}), v.get("answer", "")
    res.update(video_codec=video.get("codec"), audio_codec=audio.get("codec"), width=video.get("width"),
               height=video.get("height"), frames=video.get("frames", 0), audio_packets=audio.get("packets", 0))
    if video.get("frames", 0) < MIN_FRAMES or not v.get("playing"):
        res["error"] = "the page does not play (state %s, error %r)" % (v.get("state"), v.get("error"))
        return res
    if video.get("codec") != "video/H264" or " H264/90000" not in answer:
        res["error"] = "H.264 not negotiated: %s" % video.get("codec")
        return res
    if audio.get("codec") != "audio/PCMU" or not audio.get("packets") or " PCMU/8000" not in answer:
        res["error"] = "PCMU not negotiated or no sound: %s, %s packets" % (audio.get("codec"), audio.get("packets"))
        return res
    mean, dev, diff, fps = screenshots(driver, workdir, out_png, seconds)
    res.update(luma=round(mean, 1), deviation=round(dev, 1), difference=round(diff, 2), fps_shown=fps)
    if not fps:
        res["error"] = "the page shows no frame rate, or 0, while its video plays: %r" % fps
    elif not MIN_MEAN_LUMA < mean < MAX_MEAN_LUMA or dev <= MIN_LUMA_STDDEV:
        res["error"] = "the picture is not exposed as drawn or is flat: mean %.1f (%.0f..%.0f), deviation %.1f" % (
            mean, MIN_MEAN_LUMA, MAX_MEAN_LUMA, dev)
    elif diff <= 0.1:
        res["error"] = "the picture does not advance: difference %.2f over %.0f s" % (diff, SHOT_GAP_S)
    else:
        res["ok"] = True
    return res


def main(argv):
    from selenium.common.exceptions import TimeoutException
    ap = argparse.ArgumentParser(description="The live-view page in headless Chromium.")
    ap.add_argument("page")
    ap.add_argument("out_png")
    ap.add_argument("workdir")
    ap.add_argument("--seconds", type=float, default=240)
    a = ap.parse_args(argv)
    os.makedirs(a.workdir, exist_ok=True)
    driver = None
    try:
        driver = browser(a.workdir)
        try:
            res = check(driver, a.page, a.out_png, a.workdir, a.seconds)
        except TimeoutException:
            # A renderer that did not answer in time is given the page once
            # more (the page hangs its first session up when it leaves).
            driver.get("about:blank")
            res = check(driver, a.page, a.out_png, a.workdir, a.seconds)
        if not res.get("ok") and res.get("frames", 0) < MIN_FRAMES:
            # A session the station hung up before it played is given one
            # more load, as a person reloads the page; the first result is
            # kept beside the second.
            first = res.get("error")
            driver.get("about:blank")
            res = check(driver, a.page, a.out_png, a.workdir, a.seconds)
            res["first_load"] = first
        # Leaving the page hangs its session up.
        driver.get("about:blank")
    except Exception as e:  # the browser's failures are this check's result
        res = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:  # a browser that will not quit is left to its driver's end
                pass
    print(json.dumps(res), flush=True)
    return 0 if res.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
