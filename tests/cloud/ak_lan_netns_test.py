#!/usr/bin/python3
"""The AirKiss LAN messages between two network namespaces this test makes
(the station's and a phone's, joined by veth on 198.18.0.0/15):

- real broadcast: the station runs in the namespace named to the host board
  (KOVA_BOARD_NETNS), so its broadcasts leave as addressed; the phone's
  listener catches the ten notify bytes on port 10000 and the discovery
  packet on 12476, and the phone's discovery requests (command 3, then 1)
  reach the station's listener, which wakes only on command 1;
- the host board's confinement: without the name, the same broadcasts go
  to 127.0.0.1 at their ports, and run/datagrams.log names each
  destination.

usage: ak_lan_netns_test.py WF_BASIC_INTF_TEST"""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

test_bin = sys.argv[1]
failures = []
MAGIC = bytes.fromhex("FD01FEFC00100001")


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what} {detail}".rstrip())


def ip(*args):
    r = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {r.stderr.strip()}")


def request(cmd):
    return MAGIC + b"\x00\x00\x00\x10" + cmd.to_bytes(4, "big")


# The phone: listens on both ports, prints each datagram as a JSON line, and
# sends what it reads on stdin ("send HOST HEX") to port 12476.
PHONE = r"""
import json, select, socket, sys
socks = []
for port in (10000, 12476):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", port))
    socks.append(s)
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
out.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
print("BOUND", flush=True)
while True:
    r, _, _ = select.select(socks + [sys.stdin], [], [], 60)
    if not r:
        break
    for s in r:
        if s is sys.stdin:
            line = sys.stdin.readline()
            if not line:
                sys.exit(0)
            _, host, hexdata = line.split()
            out.sendto(bytes.fromhex(hexdata), (host, 12476))
            print(json.dumps({"sent": hexdata}), flush=True)
        else:
            data, src = s.recvfrom(2048)
            print(json.dumps({"port": s.getsockname()[1], "src": src[0], "hex": data.hex()}), flush=True)
"""


class Proc:
    """A child whose stdout lines are read on a thread, with arrival times."""

    def __init__(self, args, env=None, stdin=False):
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                                  stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, errors="replace")
        self.lines = queue.Queue()
        self.all = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.all.append((time.monotonic(), line.rstrip("\n")))
            self.lines.put(line.rstrip("\n"))

    def wait_line(self, pred, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if pred(line):
                return line
        return None

    def send(self, text):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(timeout=10)

    def datagrams(self):
        out = []
        for _, line in self.all:
            if line.startswith("{"):
                d = json.loads(line)
                if "port" in d:
                    out.append(d)
        return out


def wait_datagrams(phone, n, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end and len(phone.datagrams()) < n:
        time.sleep(0.02)
    return phone.datagrams()


def expected_discovery():
    body = b'{"deviceInfo":{"deviceType":"doorbell","deviceId":"6c0123456789abcdef"}}'
    return MAGIC + b"\x00\x00" + (16 + len(body)).to_bytes(2, "big") + b"\x00\x00\x10\x02" + body


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def exchange(station_ns, phone_ns, root, real_broadcast, request_host):
    env = dict(os.environ, KOVA_AK_LAN_PEER="1", KOVA_BOARD_ROOT=root)
    env.pop("KOVA_BOARD_NETNS", None)
    if real_broadcast:
        env["KOVA_BOARD_NETNS"] = station_ns
    tag = "broadcast" if real_broadcast else "loopback"
    phone = Proc(["ip", "netns", "exec", phone_ns, "/usr/bin/python3", "-c", PHONE], stdin=True)
    station = None
    try:
        check(f"{tag}: phone bound", phone.wait_line(lambda l: l == "BOUND") is not None)
        station = Proc(["ip", "netns", "exec", station_ns, test_bin, "--gtest_filter=AkLanMessages.DeviceSide*"],
                       env=env)
        ready = station.wait_line(lambda l: l in ("READY", "ACTIVE") or "FAILED" in l)
        check(f"{tag}: station listening", ready == "READY", f"({ready})\n" + "\n".join(l for _, l in station.all))
        got = wait_datagrams(phone, 11)
        notify = [d for d in got if d["port"] == 10000]
        disc = [d for d in got if d["port"] == 12476]
        check(f"{tag}: ten notify bytes", [d["hex"] for d in notify] == ["5a"] * 10, f"{notify}")
        check(f"{tag}: one discovery packet", [d["hex"] for d in disc] == [expected_discovery().hex()], f"{disc}")
        if real_broadcast:
            check(f"{tag}: sent from the station's address", all(d["src"] == "198.18.0.1" for d in got), f"{got}")
        # Command 3 is not a request: the station keeps listening.
        phone.send(f"send {request_host} {request(3).hex()}")
        phone.wait_line(lambda l: '"sent"' in l)
        time.sleep(1.0)
        early = [l for _, l in station.all if l == "ACTIVE"]
        check(f"{tag}: command 3 leaves the listener waiting", not early)
        phone.send(f"send {request_host} {request(1).hex()}")
        check(f"{tag}: command 1 wakes it", station.wait_line(lambda l: l == "ACTIVE") == "ACTIVE",
              "\n".join(l for _, l in station.all))
        try:
            station.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        check(f"{tag}: station test passed", station.p.returncode == 0, "\n".join(l for _, l in station.all))
        log = read(os.path.join(root, "run/datagrams.log")).splitlines()
        want = ["255.255.255.255:10000 1"] * 10 + [f"255.255.255.255:12476 {len(expected_discovery())}"]
        check(f"{tag}: datagrams.log names each destination", log == want, f"{log}")
    finally:
        if station:
            station.stop()
        phone.stop()


tag = f"{os.getpid() % 100000}"
station_ns, phone_ns = f"kova_akst_{tag}", f"kova_akph_{tag}"
tmp = tempfile.mkdtemp(prefix="kova-aklan-")
made = []
try:
    for ns in (station_ns, phone_ns):
        ip("netns", "add", ns)
        made.append(ns)
        ip("-n", ns, "link", "set", "lo", "up")
    ip("-n", station_ns, "link", "add", "kst0", "type", "veth", "peer", "name", "kph0", "netns", phone_ns)
    ip("-n", station_ns, "addr", "add", "198.18.0.1/24", "dev", "kst0")
    ip("-n", phone_ns, "addr", "add", "198.18.0.2/24", "dev", "kph0")
    ip("-n", station_ns, "link", "set", "kst0", "up")
    ip("-n", phone_ns, "link", "set", "kph0", "up")
    # The limited broadcast needs a route out.
    ip("-n", station_ns, "route", "add", "default", "dev", "kst0")
    ip("-n", phone_ns, "route", "add", "default", "dev", "kph0")

    root1 = os.path.join(tmp, "broadcast")
    os.makedirs(root1)
    exchange(station_ns, phone_ns, root1, True, "255.255.255.255")
    # The host board's confinement: the phone sits beside the station.
    root2 = os.path.join(tmp, "loopback")
    os.makedirs(root2)
    exchange(station_ns, station_ns, root2, False, "127.0.0.1")
except RuntimeError as e:
    failures.append(str(e))
finally:
    for ns in made:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    shutil.rmtree(tmp, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("airkiss lan messages: ok")
