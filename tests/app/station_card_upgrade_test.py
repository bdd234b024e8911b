#!/usr/bin/python3
"""The station started the way scripts/run starts it (board/host/run-board,
with the indoor-unit simulator as its peer): the card in the laid board is
mounted and announced to the indoor unit (32 with 1); tools/cardupgrade puts
a kernel image and UPGRADE.txt on the card, checks it and orders the
upgrade; the station flashes the image (the host board's flash partition
holds it) and reports 49 with 1, then 100.

usage: station_card_upgrade_test.py BUILD_DIR SOURCE_DIR"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

build, source = sys.argv[1:3]
sys.path.insert(0, os.path.join(source, "tests/common"))
from station import INDOOR_SIM, Station, check, failures, finish, peers_dir, read  # noqa: E402

# The card tool's runs: it copies and checks whole images, which a busy
# machine may take minutes over; the bound only stops a tool that hangs.
TOOL_S = 180

tool = os.path.join(build, "tools/cardupgrade/cardupgrade")

tmp = tempfile.mkdtemp(prefix="kova-cardupgrade-")
try:
    root = os.path.join(tmp, "root")
    image = bytes(random.Random(32).getrandbits(8) for _ in range(200000))
    with Station(build, source, root, peers_dir(tmp, {"indoor.sh": INDOOR_SIM}),
                 os.path.join(tmp, "runner.log")) as st:
        indoor = st.indoor_log
        check("card announced to the indoor unit (32 with 1)",
              st.wait_for(r"rx cmd 32 values 1 ", indoor, 120), read(indoor)[-2000:])
        img = os.path.join(tmp, "kernel.bin")
        with open(img, "wb") as f:
            f.write(image)
        card = os.path.join(root, "mnt/sdcard")
        w = subprocess.run([tool, "write", card, f"kernel={img}"], capture_output=True, text=True, timeout=TOOL_S)
        check("cardupgrade write", w.returncode == 0, w.stdout + w.stderr)
        c = subprocess.run([tool, "check", card, "--mtd", os.path.join(root, "proc/mtd")],
                           capture_output=True, text=True, timeout=TOOL_S)
        check("cardupgrade check", c.returncode == 0 and "FILE2 DSTN517_Kernel.bin -> /dev/mtd1: ok" in c.stdout,
              c.stdout + c.stderr)
        post = subprocess.run([tool, "--post", root], capture_output=True, text=True, timeout=TOOL_S)
        check("cardupgrade --post", post.returncode == 0, post.stdout + post.stderr)
        check("upgrade finished (49 with 100)", st.wait_for(r"rx cmd 49 values 100 ", indoor, 120),
              read(indoor)[-2000:])
        text = read(indoor)
        starting = text.find("rx cmd 49 values 1 ")
        check("upgrade starting (49 with 1) before the end", 0 <= starting < text.find("rx cmd 49 values 100 "),
              text[-2000:])
        check("partition mtd1 holds the image", read(os.path.join(root, ".board/flash/mtd1.img"), "rb") == image)
        flashes = [l for l in read(os.path.join(root, "run/commands.log")).splitlines() if "flashcp -v" in l]
        check("one flashcp run", flashes == ["/dev/flashcp -v /dev/card_DSTN517_Kernel.bin /dev/mtd1"], f"{flashes}")
    if failures:
        print(read(os.path.join(root, "run/app.log"))[-4000:])
finally:
    shutil.rmtree(tmp, ignore_errors=True)

finish("station card upgrade: ok")
