#!/usr/bin/python3
"""Headless Chromium as a WebRTC viewer whose page offers every video codec
the browser has, H.264 last: with setCodecPreferences every other codec and
every rtx entry come first, so that H.264 stands after the 16th payload type
of the m=video line. Audio and video are received only: the page asks for
no microphone, so Chromium on its defaults hides its host addresses behind
mDNS names. chromium_viewer.py's page and loop (same JSON lines) with this
start, and the browser's flags minus the fake media devices, which the page
does not use.

usage: chromium_codecs_viewer.py WORKDIR"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium_viewer  # noqa: E402

# The viewer page's start, replaced (a later declaration wins).
START = r"""
async function kovaStart() {
  const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
  const h264 = codecs.filter(c => c.mimeType === 'video/H264');
  const others = codecs.filter(c => c.mimeType !== 'video/H264');
  if (!h264.length) {
    kovaFail('no video/H264 in ' + JSON.stringify(codecs.map(c => c.mimeType)));
    return;
  }
  const pc = new RTCPeerConnection();
  kova.pc = pc;
  pc.addTransceiver('audio', {direction: 'recvonly'});
  const vt = pc.addTransceiver('video', {direction: 'recvonly'});
  vt.setCodecPreferences(others.concat(h264));
  pc.ontrack = e => {
    if (e.track.kind === 'video') document.getElementById('v').srcObject = new MediaStream([e.track]);
  };
  pc.onicecandidate = e => kova.out.push({candidate: e.candidate && e.candidate.candidate ?
      'a=' + e.candidate.candidate : ''});
  await pc.setLocalDescription(await pc.createOffer());
  kova.out.push({offer: pc.localDescription.sdp});
}
"""

if __name__ == "__main__":
    assert "</script></body>" in chromium_viewer.PAGE
    chromium_viewer.PAGE = chromium_viewer.PAGE.replace("</script></body>", START + "</script></body>")
    chromium_viewer.FLAGS = [f for f in chromium_viewer.FLAGS if "fake" not in f]
    chromium_viewer.main(sys.argv[1])
