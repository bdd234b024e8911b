#!/usr/bin/python3
"""python3-aiortc offers PCMU and H264 (and opus, PCMA, VP8, each video codec
with rtx) with BUNDLE; the station's answer (p2p_probe sdp-answer) must be
accepted by aiortc's setRemoteDescription and carry aiortc's payload types
and an FID line. Runs in a private network namespace (unshare -n), so that
aiortc's gathering sends nothing; without one it is skipped (77)."""
import asyncio
import os
import shutil
import subprocess
import sys

SKIP = 77
BIN = os.environ.get("KOVA_BINARY_DIR", "build")
PROBE = os.path.join(BIN, "tools/p2p_probe/p2p_probe")


async def exchange():
    from aiortc import RTCPeerConnection, RTCSessionDescription

    pc = RTCPeerConnection()
    pc.addTransceiver("audio", direction="sendrecv")
    pc.addTransceiver("video", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    # Bytes, not text: the CR LF line ends must reach both sides unchanged.
    out = subprocess.run([PROBE, "sdp-answer"], input=offer.encode(), capture_output=True, timeout=30)
    assert out.returncode == 0, out
    answer = out.stdout.decode()
    print(answer)
    lines = answer.split("\r\n")
    h264 = [l.split()[0][len("a=rtpmap:"):] for l in offer.split("\r\n") if l.startswith("a=rtpmap:") and "H264/90000" in l][0]
    rtx = [l.split()[0][len("a=fmtp:"):] for l in offer.split("\r\n") if l.startswith("a=fmtp:") and l.endswith("apt=" + h264)][0]
    assert "m=audio 9 UDP/TLS/RTP/SAVPF 0" in lines, answer
    assert "m=video 9 UDP/TLS/RTP/SAVPF %s %s" % (h264, rtx) in lines, answer
    assert "a=fmtp:%s apt=%s" % (rtx, h264) in lines, answer
    assert any(l.startswith("a=ssrc-group:FID ") for l in lines), answer
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    kinds = sorted(t.kind for t in pc.getTransceivers())
    assert kinds == ["audio", "video"], kinds
    codecs = {t.kind: [c.mimeType for c in t._codecs] for t in pc.getTransceivers()}
    print("negotiated", codecs)
    assert codecs["audio"][0] == "audio/PCMU", codecs
    assert codecs["video"][0] == "video/H264", codecs
    await pc.close()


def main():
    try:
        import aiortc  # noqa: F401
    except ImportError:
        print("python3-aiortc not installed")
        return SKIP
    if not os.path.exists(PROBE):
        print("p2p_probe missing")
        return SKIP
    if os.environ.get("KOVA_IN_NETNS") != "1":
        if not shutil.which("unshare") or subprocess.run(["unshare", "-n", "true"]).returncode != 0:
            print("no private network namespace here")
            return SKIP
        env = dict(os.environ, KOVA_IN_NETNS="1")
        return subprocess.run(["unshare", "-n", sys.executable, "-B", os.path.abspath(__file__)], env=env,
                              timeout=120).returncode
    asyncio.run(exchange())
    print("sdp aiortc ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
