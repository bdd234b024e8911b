"""What the interop tests share: the local cloud (cloud_emu serve with its
mosquitto) and an activated station (webrtc_station) started as child
processes, each in a process group of its own, their JSON lines read
without blocking past a deadline, a test clip made by ffmpeg, bounded
waits, the checks' tally and the clean-up (every process and group ended,
the logs shown when a check failed, the run's folder removed unless
WEBRTC_KEEP=1)."""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", ".."))
PY = "/usr/bin/python3"
EMU = os.path.join(SRC, "tools", "cloud", "cloud_emu")
WIDTH, HEIGHT = 640, 360
CLIP_FPS = 25


def run(*args, check=True, timeout=60):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=timeout)


def wait_for(cond, timeout, step=0.2):
    """Whether cond() holds within timeout seconds (checked every step, and
    once at the end)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return bool(cond())


def read_json(path):
    """A JSON file's value; None while it is missing or half written."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def missing(tools, modules):
    """What is missing of the tools (names on PATH or paths) and Python
    modules; None when nothing."""
    for tool in tools:
        if not shutil.which(tool):
            return "%s missing" % tool
    for module in modules:
        try:
            __import__(module)
        except ImportError as e:
            return str(e)
    return None


class Lines:
    """JSON lines of a child process, read without blocking past a deadline."""

    def __init__(self, proc):
        self.proc = proc
        self.pending = b""

    def send(self, obj):
        text = obj if isinstance(obj, str) else json.dumps(obj)
        try:
            self.proc.stdin.write(text.encode() + b"\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def read(self, timeout):
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            if b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                try:
                    return json.loads(line)
                except ValueError:
                    continue
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([fd], [], [], min(left, 0.1))
            if r:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return None
                self.pending += chunk

    def wait_event(self, events, timeout):
        """The first line whose "event" is one of events; None after the time
        or when the process ended."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.proc.poll() is None:
            line = self.read(1)
            if line and line.get("event") in events:
                return line
        return None


def make_clip(tmp, gop=25):
    """20 s of a moving test picture at CLIP_FPS, a key frame every gop frames."""
    clip = os.path.join(tmp, "clip.h264")
    run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=%d" % (WIDTH, HEIGHT, CLIP_FPS), "-t", "20",
        "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", str(gop), "-x264-params",
        "repeat-headers=1", "-bsf:v", "h264_mp4toannexb", "-f", "h264", clip, timeout=120)
    return clip


class StationRun:
    """One run: its folder, its child processes, its checks. prefix goes in
    front of the station side's commands (a network namespace)."""

    def __init__(self, station_bin, tmp_prefix, prefix=None):
        self.station_bin = station_bin
        self.prefix = prefix or []
        self.tmp = tempfile.mkdtemp(prefix=tmp_prefix)
        self.procs = []
        self.failures, self.passes = [], []
        self.station = None

    def check(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        (self.passes if cond else self.failures).append(what)
        return cond

    def spawn(self, argv, log, pipes=False):
        # Each in a process group of its own, so that what it starts (the
        # browser under a viewer) ends with it.
        p = subprocess.Popen(argv, start_new_session=True, stdin=subprocess.PIPE if pipes else subprocess.DEVNULL,
                             stdout=subprocess.PIPE if pipes else open(os.path.join(self.tmp, log), "w"),
                             stderr=open(os.path.join(self.tmp, log + ".err"), "w"))
        self.procs.append(p)
        return p

    def log_text(self, name):
        try:
            with open(os.path.join(self.tmp, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start_cloud(self, uuid, authkey):
        """The emulator serving the identity, the station activated: sets
        state, ports, activation and dev; False when it did not start."""
        self.state = os.path.join(self.tmp, "state")
        serve = self.spawn(self.prefix + [PY, "-B", EMU, "serve", "--state", self.state, "--identity",
                                          uuid + ":" + authkey], "serve.log")
        ports_file = os.path.join(self.state, "ports.json")
        if not wait_for(lambda: serve.poll() is not None or "mosquitto_pid" in (read_json(ports_file) or {}), 60):
            return False
        self.ports = read_json(ports_file) or {}
        if "mosquitto_pid" not in self.ports:
            return False
        act = run(*self.prefix, PY, "-B", os.path.join(SRC, "tests", "cloud", "mqc_activate.py"), self.state, uuid,
                  authkey, timeout=120).stdout
        self.activation = json.loads(act)
        self.dev = self.activation["devId"]
        return True

    def start_station(self, clip, extra=()):
        """webrtc_station on a fresh board root, online with the cloud: its
        "ready" line (or "error", or None after the time)."""
        root = os.path.join(self.tmp, "board")
        os.makedirs(root)
        proc = self.spawn(self.prefix + [self.station_bin, "--root", root, "--api", self.ports["url"],
                                         "--activation", json.dumps(self.activation), "--clip", clip] + list(extra),
                          "station.log", pipes=True)
        self.station = Lines(proc)
        return self.station.wait_event(("ready", "error"), 120)

    def station_ready(self, ready):
        return self.check(ready is not None and ready.get("event") == "ready", "the station is online: %s" % ready)

    def stop_processes(self):
        if self.station is not None:
            self.station.send("quit")
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            # A group's number stays taken while any of its processes lives,
            # so the group is ended after its leader too.
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass

    def finish(self, logs):
        """The logs named shown when a check failed; the folder removed
        (kept with WEBRTC_KEEP=1)."""
        if self.failures:
            for name in logs:
                text = self.log_text(name)
                if text:
                    print("---- %s\n%s" % (name, text[-6000:]))
        if os.environ.get("WEBRTC_KEEP"):
            print("kept: " + self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


def conclude(r, body):
    """Runs body, then r.cleanup() whatever happened (a stop from the test
    runner included); the exit status of the checks."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        body()
    finally:
        r.cleanup()
    print("%d passed, %d failed" % (len(r.passes), len(r.failures)))
    return 1 if r.failures or not r.passes else 0
