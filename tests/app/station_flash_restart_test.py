#!/usr/bin/python3
"""The station started the way scripts/run starts it (board/host/run-board),
with its cloud and the indoor-unit simulator, provisioned on Wi-Fi by the
phone on its access point, in a
network namespace of its own. Each flashcp write is slowed to 5 s (the host
board's flash stand-in then erases the partition and writes it piece by
piece, and a reboot stops it part written, as on a device). A card upgrade
of three partitions is ordered, and while the first partition is written:
  - the cloud removes the station (protocol 11, a factory reset);
  - then, with the station back on its access point, on the next upgrade
    the cable is plugged in, so the network watcher restarts the station
    into wired mode;
  - then, on the next upgrade, the indoor unit orders a factory reset.
Each restart waits for the whole upgrade: every partition holds the new
image whole, the indoor unit hears the upgrade finished (49 with 100)
before the station goes (and the reset after it), and the restart then
happens as asked. After the factory reset none of the board's device files
names the home network or holds its password.

usage: station_flash_restart_test.py BUILD_DIR SOURCE_DIR"""
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile

build, source = sys.argv[1:3]
sys.path.insert(0, os.path.join(source, "tests/common"))
from station import (INDOOR_SIM, Netns, Station, check, failures, finish, leave, peers_dir, read,  # noqa: E402
                     station_ca_or_skip)
import board_run  # noqa: E402

tool = os.path.join(build, "tools/cardupgrade/cardupgrade")
emu_cli = os.path.join(source, "tools/cloud/cloud_emu")
SSID, PASSWD = "KovaTestNet", "homepass1"
WRITE_MS = 5000
# The station's built-in key of access-point provisioning.
AP_KEY = hashlib.md5(b"kova-ap-provisio").hexdigest()
# (card key, partition) of the images each upgrade writes, in the station's order.
IMAGES = (("rootfs", "mtd2"), ("kernel", "mtd1"), ("app", "mtd3"))

ca = station_ca_or_skip(build)
try:
    netns = Netns("kova_flash").__enter__()
except OSError as e:
    print(f"skip: kernel: no network namespace ({e})")
    sys.exit(77)

tmp = tempfile.mkdtemp(prefix="kova-flash-restart-")
root = os.path.join(tmp, "root")
state = os.path.join(root, ".board/cloud")


def emu(*args):
    """The cloud emulator's command line (inside the namespace): its output."""
    r = subprocess.run([*netns.wrap, "/usr/bin/python3", "-B", emu_cli, "--state", state, *args],
                       capture_output=True, text=True, timeout=60)
    check(f"cloud_emu {args[0]}", r.returncode == 0, r.stdout + r.stderr)
    return r.stdout


def count(path, text):
    return read(path).count(text)


def flash_starts():
    return len([l for l in read(os.path.join(root, "run/tools.log")).splitlines() if l.startswith("flashcp ")])


def partition(mtd):
    try:
        with open(os.path.join(root, ".board/flash", mtd + ".img"), "rb") as f:
            return f.read()
    except OSError:
        return b""


def upgrade(st, seed, trigger, reason):
    """One card upgrade with its restart sent as the first partition is
    written; the checks of what the flash and the indoor unit show."""
    indoor = st.indoor_log
    images = {k: bytes(random.Random(seed + i).getrandbits(8) for _ in range(150000)) for i, (k, _) in
              enumerate(IMAGES)}
    old = {mtd: partition(mtd) for _, mtd in IMAGES}
    args = []
    for k, _ in IMAGES:
        p = os.path.join(tmp, f"{k}-{seed}.bin")
        with open(p, "wb") as f:
            f.write(images[k])
        args.append(f"{k}={p}")
    card = os.path.join(root, "mnt/sdcard")
    w = subprocess.run([tool, "write", card, *args], capture_output=True, text=True, timeout=30)
    check(f"{reason}: cardupgrade write", w.returncode == 0, w.stdout + w.stderr)
    finished0, reboots0, flashes0 = count(indoor, "rx cmd 49 values 100 "), board_run.reboots(root), flash_starts()
    post = subprocess.run([tool, "--post", root], capture_output=True, text=True, timeout=30)
    check(f"{reason}: cardupgrade --post", post.returncode == 0, post.stdout + post.stderr)
    started = board_run.until(lambda: flash_starts() > flashes0, 60, 0.05)
    check(f"{reason}: the first partition's write began", started, read(st.app_log)[-2000:])
    if not started:
        return
    trigger()
    rebooted = board_run.until(lambda: board_run.reboots(root) > reboots0, 120)
    check(f"{reason}: the station restarted", rebooted, read(st.app_log)[-3000:])
    lines = read(os.path.join(root, "run/reboot.log")).splitlines()
    check(f"{reason}: the restart did what it was asked", rebooted and reason in lines[-1], f"{lines[-3:]}")
    for k, mtd in IMAGES:
        got = partition(mtd)
        whole = "the new image" if got == images[k] else "the old one" if got == old[mtd] else "neither"
        check(f"{reason}: {mtd} ({k}) holds the new image whole", got == images[k],
              f"{whole}, {len(got)} bytes")
    # The station sends it before it restarts; the simulator logs what it
    # reads on its own time, which on a busy machine can come after the
    # restart was seen.
    heard = board_run.until(lambda: count(indoor, "rx cmd 49 values 100 ") > finished0, 30, 0.05)
    text = read(indoor)
    check(f"{reason}: the indoor unit heard the upgrade finished (49 with 100)", heard, text[-1500:])


try:
    env = {"KOVA_CLOUD_CA": ca[0], "KOVA_CLOUD_CA_KEY": ca[1], "KOVA_CLOUD_HTTPS_PORT": "0",
           "KOVA_CLOUD_MQTT_PORT": "0", "KOVA_CLOUD_MQTTS_PORT": "0", "KOVA_BOARD_PROVISION": "0"}
    # The station starts on Wi-Fi: no cable in its socket.
    peers = peers_dir(tmp, {"0-cable.sh": 'echo 0 > "$root/.board/net/eth0/carrier"\n',
                            "cloud.sh": '. "$here/peers.d/cloud.sh"\n',
                            "indoor.sh": INDOOR_SIM})
    with Station(build, source, root, peers, os.path.join(tmp, "runner.log"), wrap=netns.wrap, env=env) as st:
        # The phone hands the home network and a token to the access point.
        hostapd = os.path.join(root, ".board/daemons/hostapd")
        for _ in range(3):
            if not board_run.until(lambda: os.path.exists(hostapd) and os.path.getsize(hostapd) > 0, 120):
                break
            token = emu("token")[:14]
            emu("lan", "--timeout", "5", "--ap-key", AP_KEY, "provision", "--ssid", SSID, "--passwd", PASSWD,
                "--token", token)
            if board_run.until(lambda: not os.path.exists(hostapd) or os.path.getsize(hostapd) == 0, 30):
                break
        online = st.wait_for(r"Dbg:mqtt is online", st.app_log, 240)
        check("the station is provisioned and online", online, read(st.app_log)[-3000:])
        check("the card is announced to the indoor unit (32 with 1)",
              st.wait_for(r"rx cmd 32 values 1 ", st.indoor_log, 60), read(st.indoor_log)[-1500:])
        check("the home network's password is stored", PASSWD in read(os.path.join(root, "etc/wpa.conf")))
        devs = board_run.active_devices(state)
        check("one device is activated", len(devs) == 1, json.dumps(board_run.devices(state))[:300])
        announced = count(st.indoor_log, "rx cmd 32 values 1 ")
        if not failures:
            os.makedirs(os.path.join(root, ".board/slow"), exist_ok=True)
            with open(os.path.join(root, ".board/slow/flashcp"), "w") as f:
                f.write(f"{WRITE_MS}\n")
            dev = next(iter(devs))

            def plug_cable():
                with open(os.path.join(root, ".board/net/eth0/carrier"), "w") as f:
                    f.write("1\n")

            def cloud_reset():
                emu("send", dev, "11", json.dumps({"type": "reset_factory"}))

            upgrade(st, 100, cloud_reset, "factory reset")
            text = read(st.indoor_log)
            check("the indoor unit heard the reset (3) after the upgrade's end (49 with 100)",
                  text.rfind("rx cmd 49 values 100 ") < text.rfind("rx cmd 3 values "), text[-1500:])
            # The device's files: the host board's own state (.board/)
            # and the logs of the station's peers (run/) are not the device's.
            held = []
            for d, _, files in os.walk(root):
                if os.path.relpath(d, root).split(os.sep)[0] in (".board", "run"):
                    continue
                for name in files:
                    p = os.path.join(d, name)
                    data = read(p, "rb") if os.path.isfile(p) else b""
                    # The station's wpa.conf names the network by its SSID in hex.
                    if any(t in data for t in (PASSWD.encode(), f'ssid="{SSID}"'.encode(),
                                               SSID.encode().hex().encode())):
                        held.append(os.path.relpath(p, root))
            check("no device file names the home network or its password after the reset", not held, f"{held}")
            # Back on its access point, waiting to be set up again: the
            # cable plugged in makes the network watcher restart it wired.
            check("the card is announced again",
                  board_run.until(lambda: count(st.indoor_log, "rx cmd 32 values 1 ") > announced, 120))
            announced = count(st.indoor_log, "rx cmd 32 values 1 ")
            upgrade(st, 200, plug_cable, "Change to Wired")
            # The indoor unit orders a factory reset during the next upgrade:
            # it is carried out once the flash write has ended.
            check("the card is announced after the wired restart",
                  board_run.until(lambda: count(st.indoor_log, "rx cmd 32 values 1 ") > announced, 120))
            room = os.path.join(root, "DeviceInfo/RoomInfo.conf")
            with open(room, "w") as f:
                f.write("7")
            resets = count(st.indoor_log, "rx cmd 3 values ")
            upgrade(st, 300, lambda: st.indoor("2"), "factory reset")
            heard = board_run.until(lambda: count(st.indoor_log, "rx cmd 3 values ") > resets, 30, 0.05)
            text = read(st.indoor_log)
            check("the indoor unit heard its reset (3) after the upgrade's end (49 with 100)",
                  heard and text.rfind("rx cmd 49 values 100 ") < text.rfind("rx cmd 3 values "), text[-1500:])
            check("the indoor unit's reset wiped the settings", not os.path.exists(room))
    if failures:
        print(read(os.path.join(root, "run/app.log"))[-5000:])
        print(read(os.path.join(root, "run/reboot.log")))
finally:
    leave(netns, tmp)

finish("station flash restart: ok")
