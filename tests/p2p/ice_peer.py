"""The station's ICE agent in its own process (p2p_probe ice --peer), driven
over its standard input and output, and coturn started on a given address.
Shared by the ICE tests."""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

BIN = os.environ.get("KOVA_BINARY_DIR", "build")
PROBE = os.path.join(BIN, "tools/p2p_probe/p2p_probe")
SIGNAL = ("ufrag ", "pwd ", "cand ", "cand-end")


class Relay:
    """Forwards one agent's signalling lines to the other in the order they
    were printed: lines printed before the other side exists are held and
    go first once it is attached, so no candidate overtakes the credentials
    and none is sent twice or to nobody."""

    def __init__(self):
        self._cond = threading.Condition()
        self._target = None
        self._held = []
        self._sent = []

    def __call__(self, line):
        with self._cond:
            if self._target is None:
                self._held.append(line)
            else:
                self._target.send(line)
                self._sent.append(line)
                self._cond.notify_all()

    def attach(self, target):
        with self._cond:
            for line in self._held:
                target.send(line)
            self._sent += self._held
            self._held = []
            self._target = target
            self._cond.notify_all()

    def wait_sent(self, line, timeout):
        """True once line went to the other side (within timeout s)."""
        with self._cond:
            return self._cond.wait_for(lambda: line in self._sent, timeout)


class StationPeer:
    """One agent; forward(line) receives its signalling lines."""

    def __init__(self, servers, role, only=None, seconds=60, forward=None, prefix=(), log=None):
        args = list(prefix) + [PROBE, "ice", "--peer", "--servers", servers, "--role", str(role),
                               "--seconds", str(seconds)]
        if only:
            args += ["--only", only]
        self._start(args, forward, log)

    def _start(self, args, forward, log):
        """Any program speaking the same line protocol."""
        self.log = log or open(os.devnull, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     text=True, bufsize=1)
        self.lines = []
        self.forward = forward
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            with self.cond:
                self.lines.append(line)
                fwd = self.forward
                self.cond.notify_all()
            if fwd and line.startswith(SIGNAL):
                fwd(line)
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def send(self, line):
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def wait_for(self, prefix, timeout):
        """The first output line starting with prefix, or None after timeout."""
        end = time.time() + timeout
        with self.cond:
            while True:
                for l in self.lines:
                    if l is not None and l.startswith(prefix):
                        return l
                if None in self.lines or time.time() >= end:
                    return None
                self.cond.wait(min(0.2, max(0.0, end - time.time())))

    def signalling(self):
        with self.cond:
            return [l for l in self.lines if l is not None and l.startswith(SIGNAL)]

    def stop(self):
        self.send("quit")
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.reader.join(timeout=5)


def aioice_missing():
    """Why the aioice tests cannot run here (None when they can): they need
    python3-aioice, root, turnserver and p2p_probe. Root is the machine's
    ("kernel: ", see scripts/test); the rest the package lists install."""
    try:
        import aioice  # noqa: F401
    except ImportError:
        return "python3-aioice not installed"
    if os.geteuid() != 0:
        return "kernel: needs root for network namespaces"
    if not shutil.which("turnserver") or not os.path.exists(PROBE):
        return "needs turnserver and p2p_probe"
    return None


def aioice_peer(prefix, role, stun_ip, stun_port, forward, log):
    """python3-aioice as the other agent (ice_aioice_test.py --aioice-side),
    speaking the probe's line protocol; role "controlling" or "controlled"."""
    peer = StationPeer.__new__(StationPeer)
    here = os.path.dirname(os.path.abspath(__file__))
    peer._start(list(prefix) + [sys.executable, "-B", os.path.join(here, "ice_aioice_test.py"), "--aioice-side", role,
                                stun_ip, str(stun_port)], forward, log)
    return peer


def wait_connected(station, aioice, timeout=30):
    """Both agents' state lines, printed; asserts both connected and returns
    the station's ("state connected path_type T local A remote B")."""
    s1 = station.wait_for("state ", timeout)
    s2 = aioice.wait_for("state ", timeout)
    print(s1)
    print(s2)
    assert s1 and s1.startswith("state connected "), s1
    assert s2 == "state connected", s2
    return s1


def free_port(ip):
    for _ in range(50):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            u.bind((ip, 0))
            port = u.getsockname()[1]
            t.bind((ip, port))
            return port
        except OSError:
            continue
        finally:
            u.close()
            t.close()
    raise RuntimeError("no free port")


class Coturn:
    """turnserver on ip with long-term credentials kova:secret; prefix runs
    it elsewhere (ip netns exec NS)."""

    def __init__(self, workdir, ip="127.0.0.1", port=None, prefix=(), extra=()):
        self.ip = ip
        self.port = port or free_port(ip)
        self.logfile = os.path.join(workdir, "turnserver.log")
        args = list(prefix) + ["/usr/bin/turnserver", "-n", "--listening-ip=" + ip,
                               "--listening-port=%d" % self.port, "--no-tls", "--no-dtls", "--no-cli",
                               "--log-file=stdout", "--simple-log", "-v",
                               "--pidfile=" + os.path.join(workdir, "turnserver.pid"),
                               "--userdb=" + os.path.join(workdir, "turndb"), "--lt-cred-mech",
                               "--user=kova:secret", "--realm=kova.test"] + list(extra)
        self.out = open(self.logfile, "w")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT)

    def wait_ready(self, prefix=(), timeout=10):
        end = time.time() + timeout
        while time.time() < end and self.proc.poll() is None:
            if "%s:%d" % (self.ip, self.port) in subprocess.run(list(prefix) + ["ss", "-uln"], capture_output=True,
                                                                 text=True).stdout:
                return True
            time.sleep(0.1)
        return False

    def log(self):
        with open(self.logfile) as f:
            return f.read()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.out.close()
