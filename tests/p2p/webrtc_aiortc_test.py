#!/usr/bin/python3
"""python3-aiortc as the browser against the station, in two network
namespaces joined by veth on 198.18.0.0/15, with coturn as the STUN server
beside the station. aiortc offers PCMU sendrecv (a tone) and H264 with rtx
recvonly; the station (p2p_signal_peer, listening) answers, negotiates
DTLS-SRTP and pushes a libx264 clip and PCMU. aiortc must decode 50 frames
of the clip's size and hear audio; the station must receive the tone. Then
2 % of the datagrams reaching aiortc are dropped by nftables: the station's
report shows NACKs answered and aiortc keeps decoding. Skipped (77) where
namespaces, nft, coturn, ffmpeg or aiortc are missing.

Run with --browser STUN_IP STUN_PORT, this file is the aiortc side, speaking
JSON lines on standard input and output:
  out: {"offer": SDP}, {"video": N, "width": W, "height": H, "audio": N, "loud": N}
  in:  {"answer": SDP}, {"candidate": "a=candidate:..."}, "stats", "quit"."""
import asyncio
import fractions
import json
import math
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

from netns_pair import NetnsPair, run

SKIP = 77
TAG = "kw%d" % os.getpid()
STATION_IP, BROWSER_IP = "198.18.0.1", "198.18.0.2"
STUN_PORT = 3478
WIDTH, HEIGHT = 320, 240
BIN = os.environ.get("KOVA_BINARY_DIR", "build")
PEER = os.path.join(BIN, "tests/p2p/p2p_signal_peer")


# ---- the aiortc side (runs inside the browser namespace) ----

def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def browser_side():
    import av
    import numpy
    from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription
    from aiortc.mediastreams import AudioStreamTrack
    from aiortc.sdp import candidate_from_sdp

    class Tone(AudioStreamTrack):
        """440 Hz at 8 kHz, 20 ms a frame, paced in real time."""

        async def recv(self):
            if hasattr(self, "_timestamp"):
                self._timestamp += 160
                await asyncio.sleep(self._start + self._timestamp / 8000.0 - time.time())
            else:
                self._start = time.time()
                self._timestamp = 0
            t = (numpy.arange(160) + self._timestamp) / 8000.0
            samples = (numpy.sin(2 * math.pi * 440 * t) * 8000).astype(numpy.int16)
            frame = av.AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
            frame.sample_rate = 8000
            frame.pts = self._timestamp
            frame.time_base = fractions.Fraction(1, 8000)
            return frame

    counts = {"video": 0, "width": 0, "height": 0, "audio": 0, "loud": 0}
    pc = RTCPeerConnection()

    @pc.on("track")
    def on_track(track):
        async def pull():
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                if track.kind == "video":
                    counts["video"] += 1
                    counts["width"], counts["height"] = frame.width, frame.height
                else:
                    counts["audio"] += 1
                    a = frame.to_ndarray().astype(numpy.float64)
                    if a.size and numpy.sqrt(numpy.mean(a * a)) > 500:
                        counts["loud"] += 1

        asyncio.ensure_future(pull())

    audio = pc.addTransceiver(Tone(), direction="sendrecv")
    audio.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("audio").codecs if c.mimeType == "audio/PCMU"])
    video = pc.addTransceiver("video", direction="recvonly")
    video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs
                               if c.mimeType in ("video/H264", "video/rtx")])
    await pc.setLocalDescription(await pc.createOffer())
    out({"offer": pc.localDescription.sdp})
    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    mid = pc.getTransceivers()[0].mid or "0"
    while True:
        line = await reader.readline()
        if not line:
            break
        msg = json.loads(line)
        if msg == "quit":
            break
        if msg == "stats":
            out(counts)
        elif "answer" in msg:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["answer"], type="answer"))
        elif "candidate" in msg:
            text = msg["candidate"].strip()
            if text.startswith("a=candidate:"):
                c = candidate_from_sdp(text[len("a="):])
                c.sdpMid = mid
                await pc.addIceCandidate(c)
    await pc.close()


# ---- the test (runs on the host) ----

NET = NetnsPair(TAG, (("station", "s", STATION_IP), ("browser", "b", BROWSER_IP)))
nsx, topology, teardown = NET.nsx, NET.up, NET.down


class Lines:
    """JSON lines of a child process, read without blocking past a deadline."""

    def __init__(self, proc):
        self.proc = proc
        self.pending = b""

    def send(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def read(self, timeout):
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while time.monotonic() < end:
            if b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                try:
                    return json.loads(line)
                except ValueError:
                    continue
            r, _, _ = select.select([fd], [], [], 0.1)
            if r:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return None
                self.pending += chunk
        return None


def make_clip(tmp):
    clip = os.path.join(tmp, "clip.h264")
    run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=25" % (WIDTH, HEIGHT), "-t", "20",
        "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "25", "-x264-params",
        "repeat-headers=1", "-bsf:v", "h264_mp4toannexb", "-f", "h264", clip, timeout=120)
    return clip


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--browser":
        asyncio.run(browser_side())
        return 0
    try:
        import aiortc  # noqa: F401
    except ImportError:
        print("skip: python3-aiortc not installed")
        return SKIP
    for tool in ("turnserver", "nft", "ffmpeg"):
        if not shutil.which(tool):
            print("skip: %s missing" % tool)
            return SKIP
    if os.geteuid() != 0:
        print("skip: kernel: needs root for network namespaces")
        return SKIP
    if not os.path.exists(PEER):
        print("skip: p2p_signal_peer missing")
        return SKIP
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from ice_peer import Coturn

    tmp = tempfile.mkdtemp(prefix="webrtc_aiortc_")
    coturn = station = browser = None
    failures, passes = [], []

    def check(cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        (passes if cond else failures).append(what)

    try:
        try:
            topology()
        except subprocess.CalledProcessError as e:
            print("skip: kernel: no network namespaces here:", e.stderr)
            return SKIP
        clip = make_clip(tmp)
        coturn = Coturn(tmp, ip=STATION_IP, port=STUN_PORT, prefix=nsx("station"))
        check(coturn.wait_ready(prefix=nsx("station")), "coturn listens beside the station")
        station = subprocess.Popen(nsx("station") + [PEER, "--id", "devtest01", "--listen", "--media", clip,
                                                     "--seconds", "120"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, "station.log"), "w"))
        browser = subprocess.Popen(nsx("browser") + [sys.executable, "-B", os.path.abspath(__file__), "--browser"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=open(os.path.join(tmp, "browser.log"), "w"))
        st, br = Lines(station), Lines(browser)
        offer = br.read(60)
        check(offer is not None and "offer" in offer, "aiortc makes its offer")
        sid = "%032x" % int.from_bytes(os.urandom(16), "big")
        st.send(json.dumps({"header": {"from": "browser1", "to": "devtest01", "sessionid": sid, "type": "offer",
                                       "path": "mqtt"},
                            "msg": {"sdp": offer["offer"], "mode": "webrtc", "auth": "browser-auth",
                                    "token": [{"urls": "stun:%s:%d" % (STATION_IP, STUN_PORT)}],
                                    "stream_type": 0}}))
        # Relay the station's answer and candidates until aiortc has decoded 50 frames.
        stats, reports, station_counters, handle = {}, [], {}, None
        deadline = time.monotonic() + 90
        lossy_since = None
        while time.monotonic() < deadline:
            line = st.read(0.2)
            while line is not None:
                if "out" in line:
                    text = json.loads(line["text"])
                    kind = text["header"]["type"]
                    if kind == "answer":
                        br.send(json.dumps({"answer": text["msg"]["sdp"]}))
                    elif kind == "candidate":
                        br.send(json.dumps({"candidate": text["msg"].get("candidate", "")}))
                    elif kind == "report":
                        reports.append(text["msg"]["info"])
                elif line.get("event") == "listen":
                    handle = line.get("handle")
                elif line.get("event") == "counters":
                    station_counters = line
                line = st.read(0)
            br.send('"stats"')
            got = br.read(5)
            if got:
                stats = got
            if lossy_since is None and stats.get("video", 0) >= 50:
                check(True, "aiortc decoded 50 frames")
                check((stats.get("width"), stats.get("height")) == (WIDTH, HEIGHT), "frames of the clip's size")
                check(stats.get("loud", 0) > 0, "aiortc hears the station's audio")
                # 2 % of what reaches aiortc is lost from now on.
                run(*nsx("browser"), "nft", "add", "table", "inet", TAG)
                run(*nsx("browser"), "nft", "add", "chain", "inet", TAG, "in",
                    "{ type filter hook input priority 0 ; }")
                run(*nsx("browser"), "nft", "add", "rule", "inet", TAG, "in", "udp", "sport", "!=", str(STUN_PORT),
                    "numgen", "random", "mod", "100", "<", "2", "drop")
                lossy_since = (time.monotonic(), stats["video"])
            if lossy_since and reports and any(
                    r["out"]["video"]["rtp_nack_success_cnt"] > 0 for r in reports) and \
                    stats.get("video", 0) >= lossy_since[1] + 100:
                break
        st.send("counters")
        end = time.monotonic() + 10
        while time.monotonic() < end and not station_counters:
            line = st.read(1)
            if line and line.get("event") == "counters":
                station_counters = line
        check(handle is not None and handle > 0, "the station's listen got the session")
        check(station_counters.get("talkback_bytes", 0) > 0 and station_counters.get("talkback_loud", 0) > 0,
              "the station hears the tone: %s" % station_counters)
        check(bool(reports) and max(r["out"]["video"]["rtp_nack_success_cnt"] for r in reports) > 0,
              "with 2 % loss the station answers NACKs")
        check(lossy_since is not None and stats.get("video", 0) >= lossy_since[1] + 100,
              "aiortc keeps decoding through the loss")
        st.send("quit")
        br.send('"quit"')
    finally:
        for p in (station, browser):
            if p:
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if coturn:
            coturn.stop()
        teardown()
        if failures:
            for name in ("station.log", "browser.log"):
                try:
                    with open(os.path.join(tmp, name)) as f:
                        print("---- %s\n%s" % (name, f.read()[-4000:]))
                except OSError:
                    pass
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
