#!/usr/bin/python3
"""GStreamer's webrtcbin (python3-gst-1.0, gstreamer1.0-plugins-bad,
gstreamer1.0-nice, gstreamer1.0-libav) as a receiving WebRTC viewer of the
station: PCMU and H.264 (packetization-mode 1, Constrained Baseline)
recvonly, each decoded by decodebin into a counting sink, everything on
webrtcbin's defaults: bundle policy "none" (no BUNDLE group, one transport
per section) unless "max-bundle" is given. With "active", its offer says
"a=setup:active" (webrtcbin writes "actpass"): the station answers
"passive" and webrtcbin, through OpenSSL, is the DTLS client. Speaks the
JSON lines of aiortc_viewer.py:

  out: {"offer": SDP}, {"candidate": "a=candidate:..."}, {"error": ...},
       {"state": S, "video": N, "width": W, "audio": N, "loud": N,
        "errors": [bus errors and warnings]}
  in:  {"answer": SDP}, {"candidate": "a=candidate:..."}, "stats", "quit"

The station's candidates come without a section: they are given to the
first one, where the station's transport is (see webrtc_peers_test.py).

usage: gst_viewer.py [active] [max-bundle]"""
import json
import math
import struct
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

VIDEO_CAPS = ("application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
              "packetization-mode=(string)1,profile-level-id=(string)42e01f")
AUDIO_CAPS = "application/x-rtp,media=audio,encoding-name=PCMU,payload=0,clock-rate=8000"
# A frame of the station's tone is louder than this (RMS of 16-bit samples).
LOUD_RMS = 500.0

lock = threading.Lock()


def out(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


class Viewer:
    def __init__(self, loop, active, max_bundle):
        self.loop = loop
        self.active = active
        self.counts = {"video": 0, "width": 0, "audio": 0, "loud": 0, "errors": []}
        self.pipe = Gst.Pipeline.new("viewer")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
        if max_bundle:
            self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        self.pipe.add(self.webrtc)
        self.webrtc.connect("on-ice-candidate", self.on_candidate)
        self.webrtc.connect("pad-added", self.on_pad)
        bus = self.pipe.get_bus()
        bus.add_signal_watch()
        bus.connect("message", self.on_message)
        self.pipe.set_state(Gst.State.PLAYING)
        for caps in (AUDIO_CAPS, VIDEO_CAPS):
            self.webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY,
                             Gst.Caps.from_string(caps))
        self.webrtc.emit("create-offer", None, Gst.Promise.new_with_change_func(self.on_offer))

    def on_message(self, _bus, msg):
        if msg.type in (Gst.MessageType.ERROR, Gst.MessageType.WARNING):
            err, debug = msg.parse_error() if msg.type == Gst.MessageType.ERROR else msg.parse_warning()
            self.counts["errors"].append("%s: %s (%s)" % (msg.src.get_name(), err.message, debug))

    def on_offer(self, promise):
        reply = promise.get_reply()  # owns the offer: kept while it is used
        offer = reply.get_value("offer")
        text = offer.sdp.as_text()
        self.webrtc.emit("set-local-description", offer, Gst.Promise.new())
        if self.active:
            text = text.replace("a=setup:actpass", "a=setup:active")
        out({"offer": text})

    def on_candidate(self, _element, _mline, candidate):
        out({"candidate": "a=" + candidate})

    def on_pad(self, _element, pad):
        if pad.direction != Gst.PadDirection.SRC:
            return
        media = pad.get_current_caps().get_structure(0).get_string("media")
        decode = Gst.ElementFactory.make("decodebin")
        self.pipe.add(decode)
        decode.sync_state_with_parent()
        decode.connect("pad-added", lambda _d, p: self.on_decoded(media, p))
        pad.link(decode.get_static_pad("sink"))

    def on_decoded(self, media, pad):
        if media == "video":
            chain = ["videoconvert", "fakesink"]
        else:
            chain = ["audioconvert", "capsfilter", "fakesink"]
        elements = [Gst.ElementFactory.make(n) for n in chain]
        if media == "audio":
            elements[1].set_property("caps", Gst.Caps.from_string("audio/x-raw,format=S16LE,channels=1"))
        for e in elements:
            self.pipe.add(e)
        for a, b in zip(elements, elements[1:]):
            a.link(b)
        sink = elements[-1]
        sink.set_property("sync", False)
        sink.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self.on_buffer, media)
        for e in elements:
            e.sync_state_with_parent()
        pad.link(elements[0].get_static_pad("sink"))

    def on_buffer(self, pad, info, media):
        buf = info.get_buffer()
        if media == "video":
            self.counts["video"] += 1
            caps = pad.get_current_caps()
            if caps:
                self.counts["width"] = caps.get_structure(0).get_value("width")
        else:
            self.counts["audio"] += 1
            ok, mapped = buf.map(Gst.MapFlags.READ)
            if ok:
                data = mapped.data
                n = len(data) // 2
                if n:
                    samples = struct.unpack("<%dh" % n, data[:2 * n])
                    if math.sqrt(sum(s * s for s in samples) / n) > LOUD_RMS:
                        self.counts["loud"] += 1
                buf.unmap(mapped)
        return Gst.PadProbeReturn.OK

    def handle(self, msg):
        if msg == "stats":
            state = self.webrtc.get_property("connection-state").value_nick
            out(dict(self.counts, state=state))
        elif "answer" in msg:
            ok, sdp = GstSdp.SDPMessage.new_from_text(msg["answer"])
            if ok != GstSdp.SDPResult.OK:
                out({"error": "the answer does not parse"})
                return False
            answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
            self.webrtc.emit("set-remote-description", answer, Gst.Promise.new())
        elif "candidate" in msg:
            text = msg["candidate"].strip()
            if text.startswith("a="):
                text = text[2:]
            if text:
                self.webrtc.emit("add-ice-candidate", 0, text)
        return False


def main():
    Gst.init(None)
    loop = GLib.MainLoop()
    viewer = Viewer(loop, "active" in sys.argv[1:], "max-bundle" in sys.argv[1:])

    def read_stdin():
        for line in sys.stdin:
            msg = json.loads(line)
            if msg == "quit":
                break
            GLib.idle_add(viewer.handle, msg)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_stdin, daemon=True).start()
    loop.run()
    viewer.pipe.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
