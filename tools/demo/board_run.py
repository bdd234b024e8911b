"""What a tool or a test needs of a station running on the host board
under board/host/run-board: its logs and state files under the board
root, the indoor unit's command pipe, the cloud emulator's state files,
and bounded waiting.

    until(lambda: "x" in read(path), 30)
    indoor(root, "28")               # one command line to indoor_sim
"""
import errno
import json
import os
import re
import time

ONLINE = "Dbg:mqtt is online"
SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread)Sanitizer|runtime error:")


def read(path, mode="r"):
    """A file's text (or bytes with mode "rb"); empty when it is absent."""
    try:
        if mode == "r":
            with open(path, errors="replace") as f:
                return f.read()
        with open(path, mode) as f:
            return f.read()
    except FileNotFoundError:
        return "" if mode == "r" else b""


def read_json(path, default=None):
    """A JSON file's value; default when it is absent or cut (a writer may
    be replacing it)."""
    try:
        with open(path) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return {} if default is None else default


def until(pred, seconds, step=0.2):
    """pred()'s first true value within the bound, else its last value."""
    end = time.monotonic() + seconds
    while True:
        v = pred()
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)


def app_log(root):
    return os.path.join(root, "run/app.log")


def indoor_log(root):
    return os.path.join(root, "run/indoor_sim.log")


def indoor(root, line, seconds=10):
    """One command line to the indoor-unit simulator's pipe
    (board/host/peers.d/indoor_sim.sh). OSError when no simulator reads it
    within the bound (the simulator opens the pipe again after each
    writer)."""
    path = os.path.join(root, "run/indoor_sim.cmd")
    end = time.monotonic() + seconds
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() >= end:
                raise
            time.sleep(0.05)
    try:
        os.set_blocking(fd, True)
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def line_both_ways(root, tries=20):
    """The indoor unit asks for the time (28) until the station answers (27).
    A silent line is reopened by the station every few seconds, dropping what
    arrives meanwhile; a line that has carried a frame stays open."""
    log = indoor_log(root)
    for _ in range(tries):
        answers = read(log).count("rx cmd 27 ")
        indoor(root, "28")
        if until(lambda: read(log).count("rx cmd 27 ") > answers, 3):
            return True
    return False


def indoor_order(root, line, answer, seconds=10, tries=3):
    """Sends an indoor command until the station's answer (command number
    `answer`) comes back; True once it did."""
    log = indoor_log(root)
    mark = "rx cmd %d " % answer
    for _ in range(tries):
        seen = read(log).count(mark)
        indoor(root, line)
        if until(lambda: read(log).count(mark) > seen, seconds):
            return True
    return False


def devices(state):
    return read_json(os.path.join(state, "devices.json"))


def active_devices(state):
    return {k: v for k, v in devices(state).items() if isinstance(v, dict) and v.get("active")}


def used_tokens(state):
    """Tokens a station activated with, with their issue times."""
    toks = read_json(os.path.join(state, "tokens.json"))
    return {t: v.get("issued") for t, v in toks.items() if isinstance(v, dict) and v.get("used_by")}


def reboots(root):
    """How many reboots the station has recorded on this root."""
    return len([l for l in read(os.path.join(root, "run/reboot.log")).splitlines() if l.strip()])


def app_pid(root):
    try:
        return int(read(os.path.join(root, "run/app.pid")).strip() or 0)
    except ValueError:
        return 0


def sanitizer_reports(root):
    return [l for l in read(app_log(root)).splitlines() if SANITIZER.search(l)]


def build_ca(build):
    """The CA a build compiled in (-DKOVA_CLOUD_CA) and its key beside it,
    or None."""
    m = re.search(r"^KOVA_CLOUD_CA:[A-Z]+=(.*)$", read(os.path.join(build, "CMakeCache.txt")), re.M)
    pem = m.group(1).strip() if m else ""
    key = os.path.join(os.path.dirname(pem), "ca.key") if pem else ""
    if not pem or not os.path.isfile(pem) or not os.path.isfile(key):
        return None
    return pem, key
