#!/usr/bin/python3
"""The station started the way scripts/run starts it (board/host/run-board,
with the indoor-unit simulator as its peer): command 34 with a date starts
an MP4 recording (answered 35 with 1), command 36 stops it (answered 37 with
1); the card then holds one finished recording of that day that ffprobe
reads (H.264 and the JPEG track at 1024x600) and ffmpeg decodes.

usage: station_record_test.py BUILD_DIR SOURCE_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

build, source = sys.argv[1:3]
sys.path.insert(0, os.path.join(source, "tests/common"))
from station import INDOOR_SIM, Station, check, failures, finish, peers_dir, read  # noqa: E402

tmp = tempfile.mkdtemp(prefix="kova-record-")
try:
    root = os.path.join(tmp, "root")
    with Station(build, source, root, peers_dir(tmp, {"indoor.sh": INDOOR_SIM}),
                 os.path.join(tmp, "runner.log")) as st:
        indoor, app_log = st.indoor_log, st.app_log
        day = os.path.join(root, "mnt/sdcard/DVR/20260102")
        check("card announced to the indoor unit (32 with 1)",
              st.wait_for(r"rx cmd 32 values 1 ", indoor, 120), read(indoor)[-2000:])
        # record start on 2026-01-02 01:00:00
        st.indoor("34 0 0 56 1 2 1 0 0")
        check("recording started (35 with 1)", st.wait_for(r"rx cmd 35 values 1 ", indoor, 120),
              read(indoor)[-2000:] + read(app_log)[-3000:])
        # a few seconds of pictures go into the file (a bound only: a loaded
        # machine encodes slowly)
        end = time.monotonic() + 240
        grown = False
        while time.monotonic() < end and not grown:
            files = os.listdir(day) if os.path.isdir(day) else []
            grown = any(os.path.getsize(os.path.join(day, f)) > 100000 for f in files)
            time.sleep(0.2)
        check("the recording grows", grown, str(os.listdir(day) if os.path.isdir(day) else "no day directory"))
        st.indoor("36")
        check("recording stopped (37 with 1)", st.wait_for(r"rx cmd 37 values 1 ", indoor, 120),
              read(indoor)[-2000:] + read(app_log)[-3000:])
        names = sorted(os.listdir(day)) if os.path.isdir(day) else []
        check("one finished recording of that day", len(names) == 1 and re.fullmatch(r"0100\d\d_0[01]\d{4}\.mp4", names[0]),
              str(names))
        if names:
            rec = os.path.join(day, names[0])
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_type,codec_name,width,height,nb_frames", "-of", "flat", rec],
                                   capture_output=True, text=True, timeout=60)
            out = probe.stdout
            check("ffprobe reads it", probe.returncode == 0, probe.stderr)
            check("JPEG track 1024x600", 'streams.stream.0.codec_name="mjpeg"' in out
                  and "streams.stream.0.width=1024" in out and "streams.stream.0.height=600" in out, out)
            check("H.264 track", 'streams.stream.3.codec_name="h264"' in out, out)
            frames = re.search(r'streams\.stream\.3\.nb_frames="(\d+)"', out)
            check("H.264 frames written", frames is not None and int(frames.group(1)) >= 2, out)
            dec = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", rec, "-map", "0:v", "-f", "null", "-"],
                                 capture_output=True, text=True, timeout=120)
            check("ffmpeg decodes the video", dec.returncode == 0 and dec.stderr == "", dec.stderr[-2000:])
    if failures:
        print(read(os.path.join(root, "run/app.log"))[-4000:])
finally:
    shutil.rmtree(tmp, ignore_errors=True)

finish("station record: ok")
