#!/usr/bin/python3
"""python3-aiortc on its defaults as a WebRTC viewer of the station, except
that its offer says "a=setup:active": aiortc then takes the DTLS client's
role and sends its ClientHello through OpenSSL, in handshake fragments. It
receives audio and video (every codec aiortc has, in its own order) and
speaks the JSON lines of aiortc_viewer.py:

  out: {"offer": SDP}, {"state": S, "dtls": S, "video": N, "width": W,
        "audio": N, "loud": N, "setup": the answer's a=setup value}
  in:  {"answer": SDP}, {"candidate": "a=candidate:..."}, "stats", "quit"

usage: aiortc_active_viewer.py"""
import asyncio
import json
import sys


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    import numpy
    from aiortc import RTCPeerConnection, RTCSessionDescription
    from aiortc.sdp import candidate_from_sdp

    pc = RTCPeerConnection()
    counts = {"video": 0, "width": 0, "audio": 0, "loud": 0, "setup": ""}

    @pc.on("track")
    def on_track(track):
        async def pull():
            while True:
                try:
                    frame = await track.recv()
                except Exception:  # pylint: disable=broad-except
                    return
                if track.kind == "video":
                    counts["video"] += 1
                    counts["width"] = frame.width
                else:
                    counts["audio"] += 1
                    a = frame.to_ndarray().astype(numpy.float64)
                    if a.size and numpy.sqrt(numpy.mean(a * a)) > 500:
                        counts["loud"] += 1

        asyncio.ensure_future(pull())

    pc.addTransceiver("audio", direction="recvonly")
    pc.addTransceiver("video", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    # aiortc writes "actpass" into every offer; this viewer asks to be the
    # DTLS client, as a peer that prefers it does.
    out({"offer": pc.localDescription.sdp.replace("a=setup:actpass", "a=setup:active")})
    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        msg = json.loads(line)
        if msg == "quit":
            break
        if msg == "stats":
            dtls = pc.getTransceivers()[0].receiver.transport
            out(dict(counts, state=pc.connectionState, dtls=dtls.state if dtls else ""))
        elif "answer" in msg:
            for ln in msg["answer"].splitlines():
                if ln.startswith("a=setup:"):
                    counts["setup"] = ln[len("a=setup:"):]
            await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["answer"], type="answer"))
        elif "candidate" in msg:
            text = msg["candidate"].strip()
            if text.startswith("a=candidate:"):
                c = candidate_from_sdp(text[len("a="):])
                c.sdpMid = pc.getTransceivers()[0].mid or "0"
                await pc.addIceCandidate(c)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
