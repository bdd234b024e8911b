#!/usr/bin/python3
"""Headless Firefox ESR (Debian's firefox-esr) as a WebRTC viewer of the
station, speaking the same JSON lines as chromium_viewer.py on standard
input and output. No WebDriver: the page comes from a small HTTP server of
this script on 127.0.0.1, takes what is meant for it from /in and posts
what it has to say (its offer, its candidates, its getStats() every half
second) to /out.

The page asks for audio and video to receive (recvonly), as a viewer does,
with no microphone and no data channel; everything else is the browser's:
its codecs (no H.264 here: its decoder plugin is fetched at run time), its
mDNS-named host candidates. Firefox runs on its defaults in a fresh profile;
the profile's prefs only make it start without first-run pages and point
its outside services (updates, telemetry, plugin downloads, safe browsing,
remote settings, captive-portal and connectivity probes) to nothing, and
let the page play media without a gesture.

  out: {"offer": SDP}, {"candidate": "a=candidate:..." or ""}, {"error": ...},
       {"state": pc.connectionState, "ice": iceConnectionState, "pair": the
        nominated pair's state, "audio": packetsReceived, "audio_codec": MIME,
        "samples": totalSamplesReceived, "level": peak audioLevel,
        "video_transceiver": its currentDirection or "stopped",
        "page_error": the page's first error, "answer": the remote SDP}
  in:  {"answer": SDP}, {"candidate": "a=candidate:..." or ""}, "stats", "quit"

usage: firefox_viewer.py WORKDIR"""
import http.server
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

FIREFOX = "/usr/bin/firefox-esr"

PAGE = r"""<!doctype html>
<html><body>
<audio id="a" autoplay></audio>
<script>
const kova = {pc: null, level: 0, error: ''};
// One post at a time, in order: the offer before the first candidate.
let posted = Promise.resolve();
function post(msg) {
  posted = posted.then(() => fetch('/out', {method: 'POST', body: JSON.stringify(msg)})).catch(() => {});
  return posted;
}
function fail(what) {
  kova.error = kova.error || String(what);  // the first one, which explains the rest
  post({error: String(what)});
}
async function start() {
  const pc = new RTCPeerConnection({iceServers: []});
  kova.pc = pc;
  pc.addTransceiver('audio', {direction: 'recvonly'});
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.ontrack = e => {
    if (e.track.kind === 'audio') document.getElementById('a').srcObject = new MediaStream([e.track]);
  };
  pc.onicecandidate = e => post({candidate: e.candidate && e.candidate.candidate ? 'a=' + e.candidate.candidate : ''});
  await pc.setLocalDescription(await pc.createOffer());
  await post({offer: pc.localDescription.sdp});
}
async function stats() {
  const pc = kova.pc;
  const r = {state: pc.connectionState, ice: pc.iceConnectionState, pair: '', audio: 0, audio_codec: '',
             samples: 0, level: 0, video_transceiver: '', page_error: kova.error,
             answer: pc.remoteDescription ? pc.remoteDescription.sdp : ''};
  const video = pc.getTransceivers().find(t => t.receiver.track.kind === 'video');
  r.video_transceiver = video ? (video.stopped ? 'stopped' : String(video.currentDirection)) : 'none';
  const all = await pc.getStats();
  const codecs = {};
  all.forEach(s => { if (s.type === 'codec') codecs[s.id] = s.mimeType; });
  all.forEach(s => {
    if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') r.pair = s.state;
    if (s.type === 'inbound-rtp' && s.kind === 'audio') {
      r.audio = s.packetsReceived || 0;
      r.audio_codec = codecs[s.codecId] || '';
      r.samples = s.totalSamplesReceived || 0;
      kova.level = Math.max(kova.level, s.audioLevel || 0);
    }
  });
  r.level = kova.level;
  return r;
}
async function handle(msg) {
  const pc = kova.pc;
  if (msg.answer) {
    await pc.setRemoteDescription({type: 'answer', sdp: msg.answer});
  } else if (msg.candidate !== undefined) {
    // The station's lines are "a=candidate:...\r\n"; the browser takes the
    // attribute value alone, and an empty one ends the station's list.
    const text = msg.candidate.trim().replace(/^a=/, '');
    await pc.addIceCandidate(text ? {candidate: text, sdpMid: '0', sdpMLineIndex: 0} : null);
  }
}
async function loop() {
  for (;;) {
    let msgs = [];
    try {
      msgs = await (await fetch('/in')).json();
    } catch (e) {
      await new Promise(ok => setTimeout(ok, 200));
    }
    for (const m of msgs) {
      try { await handle(m); } catch (e) { fail(e); }
    }
  }
}
async function report() {
  for (;;) {
    await new Promise(ok => setTimeout(ok, 500));
    try { await post(await stats()); } catch (e) { fail(e); }
  }
}
start().then(() => { loop(); report(); }, fail);
</script></body></html>
"""

# Only start-up quiet and automatic, outside services pointed to nothing,
# and media allowed to play without a gesture. Nothing here touches WebRTC,
# ICE or mDNS.
PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "startup.homepage_welcome_url": "",
    "startup.homepage_welcome_url.additional": "",
    "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.sessionstore.resume_from_crash": False,
    "toolkit.startup.max_resumed_crashes": -1,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.server": "",
    "browser.ping-centre.telemetry": False,
    "app.update.auto": False,
    "app.update.url": "",
    "app.normandy.enabled": False,
    "app.normandy.api_url": "",
    "app.shield.optoutstudies.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.systemAddon.update.url": "",
    "extensions.blocklist.enabled": False,
    "media.gmp-manager.url": "",
    "media.autoplay.default": 0,
    "media.autoplay.blocking_policy": 0,
    "services.settings.server": "",
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.provider.google4.updateURL": "",
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "network.captive-portal-service.enabled": False,
    "captivedetect.canonicalURL": "",
    "network.connectivity-service.enabled": False,
    "network.trr.mode": 5,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.predictor.enabled": False,
    "browser.region.network.url": "",
    "browser.region.update.enabled": False,
    "browser.search.geoip.url": "",
    "geo.provider.network.url": "",
    "identity.fxaccounts.enabled": False,
    "browser.discovery.enabled": False,
    "browser.topsites.contile.enabled": False,
    "security.OCSP.enabled": 0,
}


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Page:
    """The page's two queues and the newest stats it posted."""

    def __init__(self, log):
        self.to_page = queue.Queue()
        self.stats = None
        self.lock = threading.Lock()
        self.log = log  # every message of the page, for the run's folder

    def note(self, direction, msg):
        with self.lock:
            self.log.write("%.3f %s %s\n" % (time.monotonic(), direction, json.dumps(msg)))
            self.log.flush()

    def server(self):
        page = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *_):
                pass

            def reply(self, body, kind):
                data = body.encode()
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", kind)
                    self.send_header("Content-Length", str(len(data)))
                    self.send_header("Cache-Control", "no-store")
                    self.end_headers()
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the browser is closing

            def do_GET(self):
                if self.path == "/":
                    self.reply(PAGE, "text/html")
                elif self.path == "/in":
                    msgs = []
                    try:
                        msgs.append(page.to_page.get(timeout=1))
                        while True:
                            msgs.append(page.to_page.get_nowait())
                    except queue.Empty:
                        pass
                    if msgs:
                        page.note("to page", msgs)
                    self.reply(json.dumps(msgs), "application/json")
                else:
                    self.send_error(404)

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                try:
                    msg = json.loads(self.rfile.read(n))
                except ValueError:
                    msg = {"error": "the page posted no JSON"}
                page.note("from page", msg)
                if "state" in msg:
                    with page.lock:
                        page.stats = msg
                else:
                    out(msg)
                self.reply("{}", "application/json")

        return http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)


def profile_dir(workdir):
    profile = os.path.join(workdir, "firefox-profile")
    os.makedirs(profile, exist_ok=True)
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in PREFS.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
    return profile


def end_session(sid):
    """Kills every process of the session sid: the browser's own processes
    and those it put in process groups of their own (its crash helper)."""
    for _ in range(10):
        left = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    # pid (comm) state ppid pgrp session ...: comm may hold spaces.
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[3]) == sid and fields[0] != "Z":
                left.append(int(pid))
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.1)


def main(workdir):
    page = Page(open(os.path.join(workdir, "page.log"), "w"))
    httpd = page.server()
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % httpd.server_address[1]
    home = os.path.join(workdir, "firefox-home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home, MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1")
    log = open(os.path.join(workdir, "firefox.log"), "w")
    browser = subprocess.Popen([FIREFOX, "--headless", "--no-remote", "--profile", profile_dir(workdir), url],
                               env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                               start_new_session=True)

    def stop(*_):
        sys.exit(0)

    # Stopped by its runner: the browser is ended on the way out.
    signal.signal(signal.SIGTERM, stop)
    try:
        for line in sys.stdin:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg == "quit":
                break
            if msg == "stats":
                with page.lock:
                    stats = page.stats
                if browser.poll() is not None:
                    out({"error": "firefox ended with %s" % browser.returncode})
                out(stats or {"state": "none"})
            elif isinstance(msg, dict):
                page.to_page.put(msg)
    finally:
        # The runner's SIGTERM often comes right after its "quit": it must
        # not cut this clean-up short. The browser goes first and at once:
        # the runner kills this viewer after a few seconds, and what the
        # viewer leaves running then stays running.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        end_session(browser.pid)
        browser.wait()
        httpd.shutdown()


if __name__ == "__main__":
    main(sys.argv[1])
