"""The cloud side of the phone app: the emulator's state files (read only)
and its command line (tools/cloud/cloud_emu) for tokens, commands and the
watch on a device's output topic."""
import json
import os
import queue
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "../../.."))
CLOUD_EMU = os.path.join(SOURCE, "tools/cloud/cloud_emu")
PYTHON = "/usr/bin/python3"


class Failure(Exception):
    """A command failed: its message is the final line's "error"; extra
    fields go into that line too."""

    def __init__(self, message, **fields):
        super().__init__(message)
        self.fields = fields


def say(text):
    """A human line on stderr."""
    sys.stderr.write("phone_app: %s\n" % text)
    sys.stderr.flush()


def stop_process(proc, grace=5.0):
    """Ends a child this program started, by its pid: SIGTERM, then SIGKILL."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)


class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + max(0.0, seconds)

    def left(self):
        return max(0.0, self.end - time.monotonic())

    def over(self):
        return time.monotonic() >= self.end


def wait_until(pred, deadline, step=0.1):
    """pred()'s first true value before the deadline, else its last value."""
    while True:
        v = pred()
        if v or deadline.over():
            return v
        time.sleep(min(step, max(0.01, deadline.left())))


class Cloud:
    """One emulator state folder."""

    def __init__(self, state_dir):
        self.dir = os.path.abspath(state_dir)

    def wait_server(self, deadline):
        """Waits for the emulator to run (ports.json with its broker)."""
        if not wait_until(self.server_running, deadline, step=0.2):
            raise Failure("the cloud emulator is not running (no ports.json with a broker in %s)" % self.dir)

    def check(self):
        if not os.path.isdir(self.dir):
            raise Failure("no emulator state folder %s" % self.dir)

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}
        except ValueError:
            return {}  # a file being replaced: read again later

    def devices(self):
        devs = self.read("devices.json")
        return devs if isinstance(devs, dict) else {}

    def active_devices(self):
        return {k: v for k, v in self.devices().items() if isinstance(v, dict) and v.get("active")}

    def pick_device(self, dev_id):
        """The station's id: the one given (it must be known and activated),
        else the only activated device."""
        if dev_id:
            dev = self.devices().get(dev_id)
            if not isinstance(dev, dict):
                raise Failure("no device %s in the emulator" % dev_id, dev=dev_id)
            if not dev.get("active"):
                raise Failure("device %s is not activated" % dev_id, dev=dev_id)
            return dev_id, dev
        act = self.active_devices()
        if not act:
            raise Failure("no activated device in the emulator (provision the station first)")
        if len(act) > 1:
            raise Failure("%d activated devices: give --dev (one of %s)" % (len(act), ", ".join(sorted(act))))
        return next(iter(act.items()))

    def server_running(self):
        ports = self.read("ports.json")
        return bool(ports.get("pid") and ports.get("mqtt"))

    def emu(self, *args, timeout=30.0, check=True):
        """One cloud_emu command; its standard output. The child is ended
        by its pid at the time-out or when this program is stopped."""
        cmd = [PYTHON, "-B", CLOUD_EMU, "--state", self.dir, *args]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = proc.communicate(timeout=max(1.0, timeout))
        except subprocess.TimeoutExpired:
            raise Failure("time-out: cloud_emu %s did not end within %.0f s" % (args[0], timeout))
        finally:
            stop_process(proc, grace=2.0)
        if check and proc.returncode != 0:
            raise Failure("cloud_emu %s failed: %s" % (args[0], (err or out).strip()[-500:]))
        return out

    def token(self, timeout=30.0):
        out = self.emu("token", timeout=timeout).strip()
        if len(out) < 14:
            raise Failure("cloud_emu token gave no token: %r" % out)
        return out[:14]

    def send(self, dev_id, protocol, data, timeout=30.0):
        return self.emu("send", dev_id, str(protocol), json.dumps(data, separators=(",", ":")), timeout=timeout)

    def dp(self, dev_id, dps, timeout=30.0):
        return self.emu("dp", dev_id, json.dumps(dps, separators=(",", ":")), timeout=timeout)


class Sender:
    """`cloud_emu send-lines DEVID`: one broker connection for a session's
    many signalling messages (a command line per message costs most of a
    second of processor time, and a busy machine stretches it to many)."""

    def __init__(self, cloud, dev_id):
        self.ready_file = os.path.join(cloud.dir, ".phone_app_sender.%d.%d" % (os.getpid(), id(self)))
        cmd = [PYTHON, "-B", CLOUD_EMU, "--state", cloud.dir, "send-lines", "--ready-file", self.ready_file, dev_id]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.answers = queue.Queue()
        self.err = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.answers.put(json.loads(line))
            except ValueError:
                continue
        self.answers.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line.rstrip())

    def wait_ready(self, deadline):
        """Waits until the broker connection is up; Failure when it does not
        come before the deadline."""
        wait_until(lambda: os.path.exists(self.ready_file) or self.proc.poll() is not None, deadline)
        if not os.path.exists(self.ready_file):
            reason = " ".join(self.err[-3:]) or "no broker connection within the time-out"
            raise Failure("cannot send messages to the device: %s" % reason)

    def send(self, protocol, data, timeout):
        """Sends one message; Failure when it was not taken (the sender is
        then of no further use)."""
        try:
            self.proc.stdin.write("%d %s\n" % (protocol, json.dumps(data, separators=(",", ":"))))
            self.proc.stdin.flush()
        except (OSError, ValueError):
            raise Failure("cloud_emu send-lines ended: %s" % " ".join(self.err[-3:]))
        try:
            answer = self.answers.get(timeout=max(1.0, timeout))
        except queue.Empty:
            raise Failure("time-out: cloud_emu send-lines took no message within %.0f s" % timeout)
        if answer is None:
            raise Failure("cloud_emu send-lines ended: %s" % " ".join(self.err[-3:]))
        if not answer.get("ok"):
            raise Failure("cloud_emu send-lines: %s" % answer.get("error"))

    def stop(self):
        try:
            self.proc.stdin.close()
        except (OSError, ValueError):
            pass
        stop_process(self.proc, grace=2.0)
        try:
            os.unlink(self.ready_file)
        except FileNotFoundError:
            pass


class Watch:
    """`cloud_emu watch DEVID`: the device's decoded publications, as they
    come, in a queue (and all of them in `seen`)."""

    def __init__(self, cloud, dev_id, topic=None, seconds=3600):
        self.cloud = cloud
        self.ready_file = os.path.join(cloud.dir, ".phone_app_watch.%d.%d" % (os.getpid(), id(self)))
        # Its own time-out too: a watch outlives no phone_app by long.
        cmd = [PYTHON, "-B", CLOUD_EMU, "--state", cloud.dir, "watch", dev_id, "--ready-file", self.ready_file,
               "--timeout", "%.0f" % (seconds + 30)]
        if topic:
            cmd += ["--topic", topic]
        self.q = queue.Queue()
        self.seen = []
        self.err = []
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._t = threading.Thread(target=self._read, daemon=True)
        self._t.start()
        self._te = threading.Thread(target=self._read_err, daemon=True)
        self._te.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            self.seen.append(msg)
            self.q.put(msg)
        self.q.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line.rstrip())

    def wait_ready(self, deadline):
        ok = wait_until(lambda: os.path.exists(self.ready_file) or self.proc.poll() is not None, deadline)
        if not os.path.exists(self.ready_file):
            reason = " ".join(self.err[-3:]) or "no subscription within the time-out"
            raise Failure("cannot watch the device's messages: %s" % reason)
        return ok

    def next(self, deadline):
        """The next decoded publication, or None at the deadline or when the
        watch ended."""
        try:
            return self.q.get(timeout=max(0.01, deadline.left()))
        except queue.Empty:
            return None

    def stop(self):
        stop_process(self.proc)
        try:
            os.unlink(self.ready_file)
        except FileNotFoundError:
            pass


def reported_dps(watched):
    """The DPs a decoded publication reports ("data"."dps"), or {}."""
    msg = watched.get("message") if isinstance(watched, dict) else None
    if not isinstance(msg, dict):
        return {}
    data = msg.get("data")
    dps = data.get("dps") if isinstance(data, dict) else None
    return dps if isinstance(dps, dict) else {}
