#!/usr/bin/python3
"""python3-aiortc as a WebRTC viewer of the station, speaking JSON lines on
standard input and output (run by webrtc_interop_test.py, usually inside
the viewer's network namespace).

It offers PCMU sendrecv, with a 440 Hz tone as its microphone, and one
H264 type recvonly, Constrained Baseline (profile-level-id 42e01f, as
browser pages offer it), with rtx. Every encoded H.264 frame it receives is appended, as
Annex-B, to RECORD before it is decoded, so that ffmpeg can check what the
station sent.

  out: {"offer": SDP}, {"candidate": "a=candidate:..."},
       {"state": S, "video": N, "width": W, "audio": N, "loud": N}
  in:  {"answer": SDP}, {"candidate": "a=candidate:..."}, "stats", "quit"

usage: aiortc_viewer.py RECORD"""
import asyncio
import fractions
import json
import math
import sys
import time


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main(record_path):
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
        elif "answer" in msg:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["answer"], type="answer"))
        elif "candidate" in msg:
            text = msg["candidate"].strip()
            if text.startswith("a=candidate:"):
                c = candidate_from_sdp(text[len("a="):])
                c.sdpMid = mid
                await pc.addIceCandidate(c)
    await pc.close()
    record.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
