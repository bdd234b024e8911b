"""The station on the host board for the Python tests: started the way
scripts/run starts it (board/host/run-board), with peer scripts of the
test's own, stopped by the runner (which stops the station and its peers)
or, when it does not end, by its process group.

    with Station(build, source, root, peers) as st:
        st.wait_for(r"rx cmd 32 values 1 ", st.indoor_log, 120)
"""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "demo"))
import board_run  # noqa: E402
from board_run import read  # noqa: E402,F401  (the tests' file reader)


MEDIA_HEAD = struct.Struct("<IIQQ")  # a card record: type, size, posix ms, pts


def card_events(root):
    """The card's stream events under the board root: {name: directory}."""
    out = {}
    for dirpath, dirnames, _ in os.walk(os.path.join(root, "mnt/sdcard/DCIM")):
        for d in dirnames:
            if re.fullmatch(r"\d+_\d{4}", d):
                out[d] = os.path.join(dirpath, d)
    return out


def event_pictures(path):
    """The video records of an event's slices, in order: (type, bytes). A
    slice the station is still writing ends at its last whole record; one
    that went meanwhile is skipped."""
    frames = []
    try:
        names = sorted(f for f in os.listdir(path) if f.endswith(".media"))
    except OSError:
        return frames
    for name in names:
        try:
            with open(os.path.join(path, name), "rb") as f:
                data = f.read()
        except OSError:
            continue
        at = 0
        while at + MEDIA_HEAD.size <= len(data):
            kind, size, _, _ = MEDIA_HEAD.unpack_from(data, at)
            body = data[at + MEDIA_HEAD.size:at + MEDIA_HEAD.size + size]
            if len(body) < size:
                break
            if kind in (0, 1):
                frames.append((kind, body))
            at += MEDIA_HEAD.size + size
    return frames


def station_ca_or_skip(build):
    """The station CA a build trusts and its key, (pem, key); a build that
    trusts none skips the test (exit 77)."""
    ca = board_run.build_ca(build)
    if not ca:
        print("skip: this build trusts no station CA with its key beside it "
              "(configure with -DKOVA_CLOUD_CA=build/station-ca/ca.pem, as scripts/test does)")
        raise SystemExit(77)
    return ca

failures = []


def check(what, ok, detail=""):
    """Notes a failed check; the test goes on and reports all at the end."""
    if not ok:
        failures.append(f"{what} {detail}".rstrip())


def finish(ok_line):
    """Prints the failures and exits 1, or prints ok_line and exits 0."""
    if failures:
        print("\n".join("FAIL: " + f for f in failures))
        raise SystemExit(1)
    print(ok_line)
    raise SystemExit(0)


def peers_dir(tmp, scripts):
    """A peers folder under tmp holding the named shell snippets; the runner
    sources each with $root (the board root) and $here (board/host) set.
    The indoor-unit simulator is `{"indoor.sh": INDOOR_SIM}`."""
    peers = os.path.join(tmp, "peers")
    os.makedirs(peers, exist_ok=True)
    for name, text in scripts.items():
        with open(os.path.join(peers, name), "w") as f:
            f.write(text)
    return peers


INDOOR_SIM = '. "$here/peers.d/indoor_sim.sh"\n'


def cloud_emu(source, wrap, state, *args, timeout=60):
    """One tools/cloud/cloud_emu command on a state folder, through wrap
    (`ip netns exec NS`); its CompletedProcess (text)."""
    return subprocess.run([*wrap, "/usr/bin/python3", "-B", os.path.join(source, "tools/cloud/cloud_emu"),
                           "--state", state, *args], capture_output=True, text=True, timeout=timeout)


def leave(netns, tmp):
    """Deletes the namespace and the test's folder (kept, and named, with
    KOVA_TEST_KEEP set)."""
    netns.__exit__(None, None, None)
    if os.environ.get("KOVA_TEST_KEEP"):
        print(f"kept {tmp}")
    else:
        shutil.rmtree(tmp, ignore_errors=True)


class Station:
    """wrap: a command the runner is started through, which must exec it in
    its own process (`ip netns exec NS`); env: variables added for the
    runner and its peers."""

    def __init__(self, build, source, root, peers, log_path, wrap=(), env=None):
        self.root = root
        self.indoor_log = os.path.join(root, "run/indoor_sim.log")
        self.app_log = os.path.join(root, "run/app.log")
        self._log = open(log_path, "w")
        env = dict(os.environ, KOVA_BOARD_PEERS=peers, **(env or {}))
        self.proc = subprocess.Popen([*wrap, os.path.join(source, "board/host/run-board"), "--build", build,
                                      "--root", root], env=env, stdout=self._log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        p = self.proc
        if p.poll() is None:
            os.kill(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=10)
        self._log.close()

    def wait_for(self, pattern, path, seconds):
        """True once pattern is found in the file; False at the deadline or
        when the runner ended first."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if re.search(pattern, read(path)):
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def indoor(self, line):
        """One command line to the indoor-unit simulator's pipe."""
        board_run.indoor(self.root, line)


class Netns:
    """A network namespace of the test's own, its loopback up; deleted on
    leaving. `wrap` runs a command inside it (`ip netns exec NS`).

    With lan=True it also gets one LAN address, 198.18.0.1/24 on a veth
    whose other end (198.18.0.2) sits in a second, empty namespace, and the
    default route through it: programs that gather ICE candidates only on
    the interface of the default route (a browser) find exactly one
    address. What would leave by that route ends in the empty namespace,
    which forwards nothing."""

    ADDR, GATEWAY = "198.18.0.1", "198.18.0.2"

    def __init__(self, prefix="kova_e2e", lan=False):
        self.name = f"{prefix}_{os.getpid()}"
        self.gw = self.name + "_gw" if lan else None
        self.wrap = ["ip", "netns", "exec", self.name]

    @staticmethod
    def ip(*args):
        r = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise OSError(f"ip {' '.join(args)}: {r.stderr.strip()}")

    def __enter__(self):
        self.ip("netns", "add", self.name)
        try:
            self.ip("-n", self.name, "link", "set", "lo", "up")
            if self.gw:
                self.ip("netns", "add", self.gw)
                self.ip("-n", self.name, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1",
                        "netns", self.gw)
                self.ip("-n", self.name, "addr", "add", self.ADDR + "/24", "dev", "lan0")
                self.ip("-n", self.gw, "addr", "add", self.GATEWAY + "/24", "dev", "lan1")
                self.ip("-n", self.name, "link", "set", "lan0", "up")
                self.ip("-n", self.gw, "link", "set", "lan1", "up")
                self.ip("-n", self.name, "route", "add", "default", "via", self.GATEWAY, "dev", "lan0")
        except OSError:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for ns in (self.name, self.gw):
            if ns:
                subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=20)
        return False
