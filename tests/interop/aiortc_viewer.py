#!/usr/bin/python3
"""python3-aiortc as a WebRTC viewer of the station, speaking JSON lines on
standard input and output (run by webrtc_interop_test.py, usually inside
the viewer's network namespace).

It offers PCMU sendrecv, with a 440 Hz tone as its microphone (with
"talk-later": PCMU recvonly, the tone added on "talk" by a new offer in the
same session, as a person who starts talking mid-view, and taken away on
"mute"), and one
H264 type recvonly, Constrained Baseline (profile-level-id 42e01f, as
browser pages offer it), with rtx. Every encoded H.264 frame it receives is appended, as
Annex-B, to RECORD before it is decoded, so that ffmpeg can check what the
station sent.

  out: {"offer": SDP} (also the new offer of "talk"), {"candidate": "a=candidate:..."},
       {"state": S, "video": N, "width": W, "audio": N, "loud": N},
       {"timing": {...}} (see timing()), {"pli": seconds until a key frame or null},
       {"join": {...}} (see Timing.join())
  in:  {"answer": SDP}, {"candidate": "a=candidate:..."}, "stats",
       "timing" (what came since the last "timing"), "pli" (sends one and
       waits up to 5 s for a key frame), "join" (the sound since the join),
       "talk" (the microphone added, or turned back on, by a new offer),
       "mute" (the microphone taken away by a new offer), "quit"

usage: aiortc_viewer.py RECORD [talk-later]"""
import asyncio
import fractions
import json
import math
import sys
import time


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def h264_key(payload):
    """Whether an H.264 RTP payload starts an IDR picture or its SPS."""
    if len(payload) < 2:
        return False
    kind = payload[0] & 0x1F
    if kind == 24 and len(payload) > 3:  # STAP-A: the first unit
        kind = payload[3] & 0x1F
    elif kind == 28:  # FU-A: the fragmented unit's type, at its start
        kind = payload[1] & 0x1F if payload[1] & 0x80 else 0
    return kind in (5, 7)


class Timing:
    """What the receiver saw of the station's media clock: every original
    video packet (sequence, timestamp, marker, arrival), every audio
    packet's timestamp and arrival, every sender report with its arrival
    (wall clock, the station's machine's own)."""

    def __init__(self):
        self.video, self.audio, self.srs = {}, [], []
        self.joined = []  # every audio packet's (timestamp, arrival) since the start
        self.video_ssrc = None
        self.keys = []
        self.h264_types = set()

    def rtp(self, kind, packet):
        now = time.time()
        if kind == "video" and packet.payload_type in self.h264_types:
            self.video_ssrc = packet.ssrc
            self.video[packet.sequence_number] = (packet.timestamp, packet.marker, now)
            if h264_key(packet.payload):
                self.keys.append(now)
        elif kind == "audio" and packet.payload_type == 0:
            self.audio.append((packet.timestamp, now))
            self.joined.append((packet.timestamp, now))

    def sr(self, kind, packet):
        info = packet.sender_info
        ntp = (info.ntp_timestamp >> 32) - 2208988800 + (info.ntp_timestamp & 0xFFFFFFFF) / 2.0 ** 32
        self.srs.append((kind, packet.ssrc, ntp, info.rtp_timestamp, time.time()))

    def join(self):
        """The sound since the join: its packets, those of its first second
        (from the first packet's arrival), and its lead over arrival (s):
        the most the sound's time since the first packet ran ahead of the
        time since its arrival, which a station sending old sound in a
        burst drives to the burst's length."""
        if not self.joined:
            return {"packets": 0, "first_second": 0, "lead": None}
        ts0, t0 = self.joined[0]
        lead = max(((ts - ts0) & 0xFFFFFFFF) / 8000.0 - (t - t0) for ts, t in self.joined)
        return {"packets": len(self.joined), "first_second": sum(1 for _, t in self.joined if t - t0 < 1.0),
                "lead": lead}

    def report(self):
        """Pictures (marker packets, in arrival order), timestamps shared by
        two pictures, steps between pictures that do not go up, and per
        sender report the median of (the report's wall time for a packet's
        timestamp minus the packet's arrival) over the packets of the 2 s
        before it."""
        def signed(d):
            d &= 0xFFFFFFFF
            return d - 2 ** 32 if d >= 2 ** 31 else d

        marks = [ts for ts, m, _ in self.video.values() if m]
        by_ts = {}
        for ts in marks:
            by_ts[ts] = by_ts.get(ts, 0) + 1
        offsets = []
        for kind, _, ntp, rtp, at in self.srs:
            rate = 90000.0 if kind == "video" else 8000.0
            pkts = [(ts, t) for ts, _, t in self.video.values()] if kind == "video" else self.audio
            ds = sorted(ntp - signed(rtp - ts) / rate - t for ts, t in pkts if at - 2.0 <= t <= at)
            if ds:
                offsets.append((kind, ds[len(ds) // 2]))
        r = {"pictures": len(marks), "shared": sum(1 for n in by_ts.values() if n > 1),
             "not_up": sum(1 for a, b in zip(marks, marks[1:]) if signed(b - a) <= 0), "srs": offsets}
        self.video, self.audio, self.srs = {}, [], []
        return r


async def main(record_path, talk_later=False):
    import av
    import numpy
    from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription
    from aiortc.codecs import h264
    from aiortc.mediastreams import AudioStreamTrack
    from aiortc.sdp import candidate_from_sdp

    record = open(record_path, "wb")
    original_decode = h264.H264Decoder.decode

    def recording_decode(self, encoded_frame):
        record.write(encoded_frame.data)
        record.flush()
        return original_decode(self, encoded_frame)

    h264.H264Decoder.decode = recording_decode

    # aiortc's PCMU decoder takes 20 ms packets only; the station sends its
    # audio frames whole (40 ms, 320 bytes), which RTP allows and browsers
    # play. This decoder sizes the frame from the payload.
    from aiortc.codecs import g711

    def any_length_decode(self, encoded_frame):
        pcm = self._convert(encoded_frame.data, g711.SAMPLE_WIDTH)
        frame = av.AudioFrame(format="s16", layout="mono", samples=len(pcm) // g711.SAMPLE_WIDTH)
        frame.planes[0].update(pcm)
        frame.pts = encoded_frame.timestamp
        frame.sample_rate = g711.SAMPLE_RATE
        frame.time_base = g711.TIME_BASE
        return [frame]

    g711.PcmDecoder.decode = any_length_decode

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
    timing = Timing()
    from aiortc.rtcrtpreceiver import RTCRtpReceiver
    from aiortc.rtp import RtcpSrPacket
    original_rtp, original_rtcp = RTCRtpReceiver._handle_rtp_packet, RTCRtpReceiver._handle_rtcp_packet

    async def seen_rtp(self, packet, arrival_time_ms):
        timing.rtp(self._RTCRtpReceiver__kind, packet)
        return await original_rtp(self, packet, arrival_time_ms)

    async def seen_rtcp(self, packet):
        if isinstance(packet, RtcpSrPacket):
            timing.sr(self._RTCRtpReceiver__kind, packet)
        return await original_rtcp(self, packet)

    RTCRtpReceiver._handle_rtp_packet = seen_rtp
    RTCRtpReceiver._handle_rtcp_packet = seen_rtcp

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

    audio = pc.addTransceiver("audio", direction="recvonly") if talk_later else \
        pc.addTransceiver(Tone(), direction="sendrecv")
    audio.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("audio").codecs if c.mimeType == "audio/PCMU"])
    video = pc.addTransceiver("video", direction="recvonly")
    video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs
                               if c.mimeType == "video/rtx" or (c.mimeType == "video/H264" and
                                                                c.parameters.get("profile-level-id") == "42e01f")])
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
            out(dict(counts, state=pc.connectionState))
        elif msg == "timing":
            out({"timing": timing.report()})
        elif msg == "join":
            out({"join": timing.join()})
        elif msg == "pli":
            receiver = video.receiver
            sent = time.time()
            await receiver._send_rtcp_pli(timing.video_ssrc)
            while time.time() - sent < 5 and not [k for k in timing.keys if k >= sent]:
                await asyncio.sleep(0.02)
            keys = [k - sent for k in timing.keys if k >= sent]
            out({"pli": keys[0] if keys else None})
        elif msg in ("talk", "mute"):
            # The microphone joins the audio transceiver (now sendrecv), or
            # leaves it (recvonly again; "talk" then turns it back on): a
            # new offer of the same ICE and DTLS transport.
            if msg == "mute":
                audio.direction = "recvonly"
            elif audio.sender.track is None:
                pc.addTrack(Tone())
            else:
                audio.direction = "sendrecv"
            await pc.setLocalDescription(await pc.createOffer())
            out({"offer": pc.localDescription.sdp})
        elif "answer" in msg:
            if pc.signalingState != "have-local-offer":
                out({"error": "an answer in state %s" % pc.signalingState})
                continue
            await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["answer"], type="answer"))
            timing.h264_types = {c.payloadType for c in video._codecs if c.mimeType == "video/H264"}
        elif "candidate" in msg:
            text = msg["candidate"].strip()
            if text.startswith("a=candidate:"):
                c = candidate_from_sdp(text[len("a="):])
                c.sdpMid = mid
                await pc.addIceCandidate(c)
    await pc.close()
    record.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2:] == ["talk-later"]))
