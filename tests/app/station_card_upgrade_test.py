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
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

build, source = sys.argv[1:3]
runner = os.path.join(source, "board/host/run-board")
tool = os.path.join(build, "tools/cardupgrade/cardupgrade")
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what} {detail}".rstrip())


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except FileNotFoundError:
        return "" if mode == "r" else b""


def wait_for(pattern, path, p, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if re.search(pattern, read(path)):
            return True
        if p.poll() is not None:
            return False
        time.sleep(0.1)
    return False


tmp = tempfile.mkdtemp(prefix="kova-cardupgrade-")
try:
    peers = os.path.join(tmp, "peers")
    os.makedirs(peers)
    with open(os.path.join(peers, "indoor.sh"), "w") as f:
        f.write('. "$here/peers.d/indoor_sim.sh"\n')
    root = os.path.join(tmp, "root")
    env = dict(os.environ, KOVA_BOARD_PEERS=peers)
    log = open(os.path.join(tmp, "runner.log"), "w")
    p = subprocess.Popen([runner, "--build", build, "--root", root], env=env, stdout=log,
                         stderr=subprocess.STDOUT, start_new_session=True)
    indoor = os.path.join(root, "run/indoor_sim.log")
    image = bytes(random.Random(32).getrandbits(8) for _ in range(200000))
    try:
        check("card announced to the indoor unit (32 with 1)",
              wait_for(r"rx cmd 32 values 1 ", indoor, p, 120), read(indoor)[-2000:])
        img = os.path.join(tmp, "kernel.bin")
        with open(img, "wb") as f:
            f.write(image)
        card = os.path.join(root, "mnt/sdcard")
        w = subprocess.run([tool, "write", card, f"kernel={img}"], capture_output=True, text=True, timeout=30)
        check("cardupgrade write", w.returncode == 0, w.stdout + w.stderr)
        c = subprocess.run([tool, "check", card, "--mtd", os.path.join(root, "proc/mtd")],
                           capture_output=True, text=True, timeout=30)
        check("cardupgrade check", c.returncode == 0 and "FILE2 DSTN517_Kernel.bin -> /dev/mtd1: ok" in c.stdout,
              c.stdout + c.stderr)
        post = subprocess.run([tool, "--post", root], capture_output=True, text=True, timeout=30)
        check("cardupgrade --post", post.returncode == 0, post.stdout + post.stderr)
        check("upgrade finished (49 with 100)", wait_for(r"rx cmd 49 values 100 ", indoor, p, 120),
              read(indoor)[-2000:])
        text = read(indoor)
        starting = text.find("rx cmd 49 values 1 ")
        check("upgrade starting (49 with 1) before the end", 0 <= starting < text.find("rx cmd 49 values 100 "),
              text[-2000:])
        check("partition mtd1 holds the image", read(os.path.join(root, ".board/flash/mtd1.img"), "rb") == image)
        flashes = [l for l in read(os.path.join(root, "run/commands.log")).splitlines() if "flashcp -v" in l]
        check("one flashcp run", flashes == ["/dev/flashcp -v /dev/DSTN517_Kernel.bin /dev/mtd1"], f"{flashes}")
    finally:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGTERM)  # the runner stops the station and its peers
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=10)
        log.close()
    if failures:
        print(read(os.path.join(root, "run/app.log"))[-4000:])
finally:
    shutil.rmtree(tmp, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("station card upgrade: ok")
