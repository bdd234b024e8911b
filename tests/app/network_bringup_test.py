#!/usr/bin/python3
"""The station's network bring-up on the host board, started the way
scripts/run starts it (board/host/run-board): the command log shows the MAC
set-up and, for the board's link, the wired DHCP client (cable in, the
default board) or the Wi-Fi driver that lsusb's list chooses (cable out),
after which wlan0 exists. A peer script of the test's own sets the cable
and the USB list on the laid root before the station starts.

usage: network_bringup_test.py BUILD_DIR SOURCE_DIR"""
import os
import re
import shutil
import sys
import tempfile

build, source = sys.argv[1:3]
sys.path.insert(0, os.path.join(source, "tests/common"))
from station import Station, check, finish, peers_dir, read  # noqa: E402


CASES = [
    # name, cable, USB list, lines expected in order, lines that must not appear, wlan0 made
    ("wired", "1", "0bda:f179 USB Wi-Fi adapter",
     ["udhcpc -T 2 -t 30 -A 60&"], ["lsusb", "insmod /customer/ko/rtl8188f.ko"], False),
    ("cable out, realtek module", "0", "0bda:f179 USB Wi-Fi adapter",
     ["lsusb", "insmod /customer/ko/rtl8188f.ko"], ["udhcpc -T 2 -t 30 -A 60&"], True),
    ("cable out, 8065 module", "0", "8065:6000 SSV6255 Wi-Fi",
     ["lsusb", "insmod /customer/ko/ssv6x5x.ko stacfgpath=/customer/ssv6255-cfg/ssv6x5x-wifi.cfg"],
     ["insmod /customer/ko/rtl8188f.ko"], True),
]

tmp = tempfile.mkdtemp(prefix="kova-bringup-")
try:
    for name, cable, usb, want, absent, wlan in CASES:
        case_dir = os.path.join(tmp, re.sub(r"\W+", "_", name))
        peers = peers_dir(case_dir, {"board.sh": f'echo {cable} > "$root/.board/net/eth0/carrier"\n'
                                                 f'printf "%s\\n" "{usb}" > "$root/.board/usb/devices"\n'})
        root = os.path.join(case_dir, "root")
        with Station(build, source, root, peers, os.path.join(case_dir, "runner.log")) as st:
            # The watcher starts once the link's commands have run.
            st.wait_for(r"\[NetStatusDetThread\] PID = \d+", st.app_log, 90)
        commands = read(os.path.join(root, "run/commands.log")).splitlines()
        mac = [c for c in commands if c.startswith("ifconfig eth0 hw ether ")]
        check(f"{name}: MAC set once", len(mac) == 1, f"{commands}")
        stored = read(os.path.join(root, "DeviceInfo/mac.conf"))
        check(f"{name}: MAC file holds the address set", mac and mac[0].endswith(stored) and len(stored) == 17,
              f"{stored!r}")
        pos = [commands.index(w) if w in commands else -1 for w in want]
        check(f"{name}: bring-up lines in order", -1 not in pos and pos == sorted(pos) and
              (not mac or commands.index(mac[0]) < pos[0]), f"{want}\n{commands}")
        for a in absent:
            check(f"{name}: no '{a}'", a not in commands, f"{commands}")
        check(f"{name}: wlan0 {'made' if wlan else 'absent'}",
              os.path.isdir(os.path.join(root, ".board/net/wlan0")) == wlan)
        app_log = read(os.path.join(root, "run/app.log"))
        check(f"{name}: link state printed", f"hwl_bnw_station_conn()\t{1 if cable == '1' else 0}" in app_log,
              app_log[-2000:])
        check(f"{name}: watcher started", re.search(r"\[NetStatusDetThread\] PID = \d+", app_log) is not None)
finally:
    shutil.rmtree(tmp, ignore_errors=True)

finish("network bring-up: ok")
