#!/usr/bin/env python3
"""H.264 over RTP checked by ffmpeg: a libx264 clip made here is sent by
`p2p_probe rtp-send` through the transport's packetizer to an ffmpeg that
receives it with an SDP file on loopback; both decode to the same frames."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_rtp_port():
    """An even port whose odd neighbour (RTCP) is free as well."""
    for _ in range(200):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1] & ~1
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
                a.bind(("127.0.0.1", port))
                b.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port pair")


def udp_bound(port):
    want = ":%04X" % port
    with open("/proc/net/udp") as f:
        return any(line.split()[1].endswith(want) for line in f.readlines()[1:])


def frame_hashes(path):
    out = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def wait_for(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


def progress_frames(path):
    try:
        with open(path) as f:
            vals = [line.split("=", 1)[1] for line in f if line.startswith("frame=")]
        return int(vals[-1]) if vals else 0
    except (OSError, ValueError):
        return 0


def main():
    probe = sys.argv[1]
    work = tempfile.mkdtemp(prefix="rtp_ffmpeg_")
    recv = None
    try:
        clip = os.path.join(work, "clip.h264")
        # Frames larger than one packet and an intra refresh every 25 frames.
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=640x360:rate=25", "-t", "2", "-vf", "noise=alls=12:allf=t", "-c:v", "libx264", "-g", "25", "-crf", "20",
                        "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb", "-f", "h264", clip], check=True)
        want = frame_hashes(clip)
        assert len(want) == 50, len(want)

        port = free_rtp_port()
        sdp = os.path.join(work, "x.sdp")
        with open(sdp, "w") as f:
            f.write("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=probe\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=video %d RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                    "a=fmtp:96 packetization-mode=1\r\n" % port)
        out = os.path.join(work, "out.h264")
        prog = os.path.join(work, "progress.txt")
        recv = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                 "-protocol_whitelist", "file,udp,rtp", "-reorder_queue_size", "500",
                                 "-buffer_size", "4194304",
                                 "-i", sdp, "-c", "copy", "-f", "h264", "-progress", prog,
                                 "-stats_period", "0.1", "-y", out])
        wait_for(lambda: udp_bound(port), 20, "ffmpeg to listen")
        sent = subprocess.run([probe, "rtp-send", clip, "127.0.0.1:%d" % port], check=True,
                              capture_output=True, text=True, timeout=60).stdout
        print(sent.strip())
        assert sent.startswith("sent 50 frames"), sent
        # The receiver holds the last frame until it sees the next one.
        t0 = time.monotonic()
        wait_for(lambda: progress_frames(prog) >= 49, 30, "ffmpeg to take the frames")
        print("receiver caught up %.1f s after the sender" % (time.monotonic() - t0))
        recv.send_signal(signal.SIGINT)
        recv.wait(timeout=20)
        got = frame_hashes(out)
        if got != want:
            print("decoded %d frames, want %d" % (len(got), len(want)))
            for i, (a, b) in enumerate(zip(want, got)):
                if a != b:
                    print("first difference at frame", i)
                    break
            return 1
        print("ffmpeg decoded %d of %d frames identically" % (len(got), len(want)))
        return 0
    finally:
        if recv and recv.poll() is None:
            recv.kill()
            recv.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
