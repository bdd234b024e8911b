#!/usr/bin/python3
"""python3-aiortc offers PCMU and H264 (and opus, PCMA, VP8, each video codec
with rtx) with BUNDLE; the station's answer (p2p_probe sdp-answer) must be
accepted by aiortc's setRemoteDescription and carry aiortc's payload types
and an FID line. Then offers of one H264 type each: Constrained Baseline
alone (42e01f, what browser pages offer) is answered with aiortc's own
parameters for that type and accepted; packetization mode 0 alone (no
fragments for the station's frames) is refused with port 0, in an answer
that aiortc's SDP parser reads section by section (its peer connection
takes no refused section at all, so it is not asked to). Runs in a private network
namespace (unshare -n), so that aiortc's gathering sends nothing; without
one it is skipped (77)."""
import asyncio
import os
import shutil
import subprocess
import sys

SKIP = 77
BIN = os.environ.get("KOVA_BINARY_DIR", "build")
PROBE = os.path.join(BIN, "tools/p2p_probe/p2p_probe")


def answer_to(offer):
    # Bytes, not text: the CR LF line ends must reach both sides unchanged.
    out = subprocess.run([PROBE, "sdp-answer"], input=offer.encode(), capture_output=True, timeout=30)
    assert out.returncode == 0, out
    answer = out.stdout.decode()
    print(answer)
    return answer


def only_h264(profile):
    from aiortc import RTCRtpSender
    return [c for c in RTCRtpSender.getCapabilities("video").codecs
            if c.mimeType == "video/rtx" or (c.mimeType == "video/H264" and
                                             c.parameters.get("profile-level-id") == profile)]


async def one_type(mode):
    """aiortc offers H264 42e01f only, in packetization mode 1 as it makes
    it or rewritten to mode 0 (aiortc has no mode-0 codec of its own)."""
    from aiortc import RTCPeerConnection, RTCSessionDescription

    pc = RTCPeerConnection()
    pc.addTransceiver("audio", direction="sendrecv")
    video = pc.addTransceiver("video", direction="recvonly")
    video.setCodecPreferences(only_h264("42e01f"))
    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp.replace("packetization-mode=1", "packetization-mode=%d" % mode)
    fmtp = [l for l in offer.split("\r\n") if l.startswith("a=fmtp:") and "profile-level-id" in l]
    assert len(fmtp) == 1 and "profile-level-id=42e01f" in fmtp[0], fmtp
    answer = answer_to(offer)
    lines = answer.split("\r\n")
    assert "m=audio 9 UDP/TLS/RTP/SAVPF 0" in lines, answer
    if mode == 1:
        assert fmtp[0] in lines, answer  # the offer's parameters of that type, as they stood
        assert "42001f" not in answer, answer
    else:
        video_line = [l for l in lines if l.startswith("m=video")]
        assert video_line and video_line[0].startswith("m=video 0 "), answer
        assert "H264" not in answer and "a=group:BUNDLE 0" in lines, answer
        from aiortc.sdp import SessionDescription
        parsed = SessionDescription.parse(answer)
        assert [(m.kind, m.port) for m in parsed.media] == [("audio", 9), ("video", 0)], parsed.media
        assert [c.mimeType for c in parsed.media[0].rtp.codecs] == ["audio/PCMU"], parsed.media[0].rtp.codecs
        assert parsed.media[1].ice.usernameFragment and parsed.media[1].direction == "inactive", parsed.media[1]
        await pc.close()
        return
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    codecs = {t.kind: [c.mimeType for c in t._codecs] for t in pc.getTransceivers()}
    print("mode", mode, "negotiated", codecs)
    assert codecs["audio"][0] == "audio/PCMU", codecs
    assert codecs["video"][0] == "video/H264", codecs
    await pc.close()


async def exchange():
    from aiortc import RTCPeerConnection, RTCSessionDescription

    pc = RTCPeerConnection()
    pc.addTransceiver("audio", direction="sendrecv")
    pc.addTransceiver("video", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    answer = answer_to(offer)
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
        print("skip: python3-aiortc not installed")
        return SKIP
    if not os.path.exists(PROBE):
        print("skip: p2p_probe missing")
        return SKIP
    if os.environ.get("KOVA_IN_NETNS") != "1":
        if not shutil.which("unshare") or subprocess.run(["unshare", "-n", "true"]).returncode != 0:
            print("skip: kernel: no private network namespace here")
            return SKIP
        env = dict(os.environ, KOVA_IN_NETNS="1")
        return subprocess.run(["unshare", "-n", sys.executable, "-B", os.path.abspath(__file__)], env=env,
                              timeout=120).returncode
    asyncio.run(exchange())
    for mode in (1, 0):
        asyncio.run(one_type(mode))
    print("sdp aiortc ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
