#!/usr/bin/python3
"""Headless Chromium (Debian's chromium and chromium-driver, driven with
python3-selenium) as a WebRTC viewer of the station, speaking the same JSON
lines as aiortc_viewer.py on standard input and output.

The page first checks that the browser decodes H264, then offers PCMU
sendrecv (Chromium's fake microphone) and one H264 entry with
packetization-mode 1 (and rtx) recvonly, without a data channel.

  out: {"offer": SDP}, {"candidate": "a=candidate:..." or ""}, {"error": ...},
       {"state": S, "video": framesDecoded, "width": W, "codec": MIME,
        "audio": packetsReceived, "audio_codec": MIME}, {"shot": PATH}
  in:  {"answer": SDP}, {"candidate": "a=candidate:..." or ""}, "stats",
       {"shot": PATH}, "quit"

usage: chromium_viewer.py WORKDIR"""
import json
import os
import queue
import signal
import sys
import threading
import time

PAGE = r"""<!doctype html>
<html><body style="margin:0;background:#000">
<video id="v" autoplay muted playsinline width="640" height="360"></video>
<script>
window.kova = {out: [], pc: null};
function kovaFail(what) { kova.out.push({error: String(what)}); }
async function kovaStart() {
  const caps = RTCRtpReceiver.getCapabilities('video');
  const h264 = caps ? caps.codecs.filter(c => c.mimeType === 'video/H264' &&
      /packetization-mode=1/.test(c.sdpFmtpLine || '')) : [];
  if (!h264.length) {
    kovaFail('no video/H264 in ' + JSON.stringify(caps ? caps.codecs.map(c => c.mimeType) : null));
    return;
  }
  const baseline = h264.filter(c => /profile-level-id=42e01f/.test(c.sdpFmtpLine));
  const chosen = [(baseline.length ? baseline : h264)[0]].concat(
      caps.codecs.filter(c => c.mimeType === 'video/rtx'));
  const pc = new RTCPeerConnection({iceServers: []});
  kova.pc = pc;
  const stream = await navigator.mediaDevices.getUserMedia({audio: true, video: false});
  const at = pc.addTransceiver(stream.getAudioTracks()[0], {direction: 'sendrecv', streams: [stream]});
  at.setCodecPreferences(RTCRtpSender.getCapabilities('audio').codecs.filter(c => c.mimeType === 'audio/PCMU'));
  const vt = pc.addTransceiver('video', {direction: 'recvonly'});
  vt.setCodecPreferences(chosen);
  pc.ontrack = e => {
    if (e.track.kind === 'video') document.getElementById('v').srcObject = new MediaStream([e.track]);
  };
  pc.onicecandidate = e => kova.out.push({candidate: e.candidate && e.candidate.candidate ?
      'a=' + e.candidate.candidate : ''});
  await pc.setLocalDescription(await pc.createOffer());
  kova.out.push({offer: pc.localDescription.sdp});
}
async function kovaStats() {
  const r = {state: kova.pc ? kova.pc.connectionState : 'none', video: 0, width: 0, codec: '', audio: 0,
             audio_codec: ''};
  if (!kova.pc) return r;
  const stats = await kova.pc.getStats();
  const codecs = {};
  stats.forEach(s => { if (s.type === 'codec') codecs[s.id] = s.mimeType; });
  stats.forEach(s => {
    if (s.type !== 'inbound-rtp') return;
    if (s.kind === 'video') {
      r.video = s.framesDecoded || 0; r.width = s.frameWidth || 0; r.codec = codecs[s.codecId] || '';
    } else if (s.kind === 'audio') {
      r.audio = s.packetsReceived || 0; r.audio_codec = codecs[s.codecId] || '';
    }
  });
  return r;
}
</script></body></html>
"""

FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--allow-loopback-in-peer-connection",
         "--use-fake-ui-for-media-stream",
         "--use-fake-device-for-media-stream", "--autoplay-policy=no-user-gesture-required",
         "--window-size=800,600"]


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main(workdir):
    # Stopped by its runner: the browser is closed on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    page = os.path.join(workdir, "viewer.html")
    with open(page, "w") as f:
        f.write(PAGE)
    profile = os.path.join(workdir, "profile")
    os.makedirs(profile, exist_ok=True)
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in FLAGS + ["--user-data-dir=" + profile]:
        opts.add_argument(flag)
    service = Service("/usr/bin/chromedriver", log_path=os.path.join(workdir, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=opts)
    try:
        driver.set_script_timeout(30)
        driver.get("file://" + page)
        driver.execute_async_script("const done = arguments[0]; kovaStart().then(done, e => { kovaFail(e); done(); });")
        inbox = queue.Queue()

        def read_stdin():
            for line in sys.stdin:
                inbox.put(line)
            inbox.put(None)

        threading.Thread(target=read_stdin, daemon=True).start()
        while True:
            for msg in driver.execute_script("const o = kova.out; kova.out = []; return o;"):
                out(msg)
            try:
                line = inbox.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                break
            msg = json.loads(line)
            if msg == "quit":
                break
            if msg == "stats":
                out(driver.execute_async_script("const done = arguments[0]; kovaStats().then(done);"))
            elif "answer" in msg:
                driver.execute_async_script(
                    "const done = arguments[1]; kova.pc.setRemoteDescription({type: 'answer', sdp: arguments[0]})"
                    ".then(() => done(), e => { kovaFail(e); done(); });", msg["answer"])
            elif "candidate" in msg:
                # The station's lines are "a=candidate:...\r\n"; the browser
                # takes the attribute value alone.
                text = msg["candidate"].strip()
                if text.startswith("a="):
                    text = text[2:]
                if text:  # an empty text only ends the station's candidates
                    driver.execute_async_script(
                        "const done = arguments[1];"
                        "kova.pc.addIceCandidate({candidate: arguments[0], sdpMid: '0', sdpMLineIndex: 0})"
                        ".then(() => done(), e => { kovaFail(e); done(); });", text)
            elif "shot" in msg:
                driver.find_element("id", "v").screenshot(msg["shot"])
                out({"shot": msg["shot"]})
    finally:
        driver.quit()


if __name__ == "__main__":
    main(sys.argv[1])
