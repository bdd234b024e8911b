#!/usr/bin/python3
"""The whole station's live view on the host board beside busy processes:
what a user's phone gets.

The station program runs as scripts/run starts it (board/host/run-board:
the station "app" with its cloud emulator and indoor unit), in a network
namespace of the benchmark's own (no port of another run on this machine
is taken). It is set up as the demo does it (tools/demo/scenario.py:
card, provisioning, online, SD recording on and continuous), so the main
encoder runs the recording profile, with the ISP, the overlay, audio
capture, the MP4 writer and the transport all at work. Then, for each
busy count, the benchmark starts that many busy processes (ended by their
pids) and a phone (the project's phone_app with p2p_phone) watches live
for S seconds, main stream and sound, as the demo's live step does.

Pinned (the default): the station program and every thread it has is
pinned to one core (--core, default the last one); the benchmark, the
peers, the phone and the busy processes are kept off that core, one busy
process a core. So "busy N" with N one less than the cores is every core
but one busy, and the station on the one left. --pin off lets everything
float.

What is counted, from what the phone received:
  frames      frames received, black ones among them (a frame equal to
              the channel's stored black frame, /customer/res/
              black_720P.h264, is a stand-in, not a picture), and in
              brackets the black ones between the first picture and the
              last (the others are the live start and stop)
  keys        pictures that are key frames
  fps         frames a second by the frames' own times
  pictures/s  real pictures a second by their own times, from the first
              picture to the last (a black frame there is a gap)
  1st         from the live request to the first frame, to the first real
              picture and to the first sound (ms)
  CPU%        the station's CPU time over the view, in % of one core, and
              its three busiest threads
  load        the machine's load average when the view started

  station_bench.py --build DIR [--busy N[,N...]] [--seconds S] [--repeat R]
                   [--pin on|off] [--core C] [--keep] [--json FILE]
                   [--viewers V] [--profile DIR]

--viewers V: V - 1 other phones watch first and the measured one joins
them (its first frame, picture and sound are a joining viewer's).
--profile DIR records the station with perf (linux-perf) during each view
(DIR/live_bN_K.perf, for perf report -i). The default busy counts are 0
and one less than the cores. Target: at
least 24 pictures a second with every core but one busy (the RESULT
column says MEETS or UNDER). It reports; it gates nothing: status 0 when
every row was measured, 1 when a row could not be, 2 for a usage error.
Needs root (network namespaces) and the RelWithDebInfo tree of
scripts/build-release (app, p2p_phone, indoor_sim, board_lay_root)."""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "demo"))
sys.path.insert(0, HERE)
import board_run as br  # noqa: E402
import media_checks as mc  # noqa: E402
import scenario  # noqa: E402
from station_pictures import count_pictures, first_times  # noqa: E402

PY = "/usr/bin/python3"
TARGET = 24.0
BLACK_MAIN = "customer/res/black_720P.h264"
WARMUP_S = 2.0
TICK = os.sysconf("SC_CLK_TCK")


def log(text):
    print("station_bench: " + text, file=sys.stderr, flush=True)


# ---- the station's CPU ------------------------------------------------------

def _stat_ticks(path):
    """utime + stime of a /proc stat file, and the thread's name."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return name, int(fields[11]) + int(fields[12])


def cpu_sample(pid):
    """{"total": ticks, "threads": {tid: (name, ticks)}} of a process."""
    out = {"total": 0, "threads": {}}
    whole = _stat_ticks("/proc/%d/stat" % pid)
    if whole:
        out["total"] = whole[1]
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        tids = []
    for tid in tids:
        t = _stat_ticks("/proc/%d/task/%s/stat" % (pid, tid))
        if t:
            out["threads"][tid] = t
    return out


def cpu_between(a, b, seconds):
    """% of one core over the interval, and the busiest threads [(name, %)],
    threads of one name added up."""
    total = 100.0 * (b["total"] - a["total"]) / TICK / seconds
    by_name = {}
    for tid, (name, ticks) in b["threads"].items():
        before = a["threads"].get(tid, (name, 0))[1]
        by_name[name] = by_name.get(name, 0) + ticks - before
    top = sorted(by_name.items(), key=lambda kv: -kv[1])
    return total, [(n, 100.0 * t / TICK / seconds) for n, t in top]


def pin_threads(pid, core):
    """Every thread of pid onto one core. Threads come and go (the host
    board makes each picture on a thread of its own), and a new one takes
    its maker's cores: passes go on until one finds every thread pinned."""
    for _ in range(50):
        moved = 0
        try:
            tids = [int(t) for t in os.listdir("/proc/%d/task" % pid)]
        except OSError:
            raise RuntimeError("the station (pid %d) is gone" % pid)
        for tid in tids:
            try:
                if os.sched_getaffinity(tid) != {core}:
                    os.sched_setaffinity(tid, {core})
                    moved += 1
            except (ProcessLookupError, PermissionError):
                pass  # a thread that ended meanwhile
        if moved == 0:
            return
    raise RuntimeError("the station's threads do not stay on core %d" % core)


# ---- busy processes ---------------------------------------------------------

def start_busy(n, cores):
    """n shells that spin, each pinned to one of `cores` in turn (None: they
    float)."""
    pids = []
    for i in range(n):
        p = subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"], stdin=subprocess.DEVNULL)
        if cores:
            os.sched_setaffinity(p.pid, {cores[i % len(cores)]})
        pids.append(p)
    return pids


def end_busy(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


# ---- the run inside the namespace --------------------------------------------

class Bench:
    def __init__(self, a, tmp):
        self.a = a
        self.tmp = tmp
        self.root = os.path.join(tmp, "root")
        self.out = os.path.join(tmp, "out")
        self.runner = None
        self.cores = sorted(os.sched_getaffinity(0))
        self.core = a.core if a.core is not None else self.cores[-1]
        self.others = [c for c in self.cores if c != self.core] if a.pin == "on" else None

    def start(self):
        if self.others is not None:
            # Everything started from here on stays off the station's core.
            os.sched_setaffinity(0, set(self.others))
        self.runner_log = os.path.join(self.tmp, "runner.log")
        env = dict(os.environ, KOVA_BOARD_PROVISION="0")
        with open(self.runner_log, "w") as f:
            self.runner = subprocess.Popen([os.path.join(SOURCE, "board/host/run-board"), "--build", self.a.build,
                                            "--root", self.root], env=env, stdout=f, stderr=subprocess.STDOUT,
                                           start_new_session=True)
        if not br.until(lambda: "run-board: station log" in br.read(self.runner_log) or
                        self.runner.poll() is not None, 60):
            raise RuntimeError("the runner did not start the station: %s" % br.read(self.runner_log)[-500:])
        sc = scenario.Scenario(self.root, self.a.build, out=self.out, browser="off", slow=self.a.slow)
        self.sc = sc
        for step in ("card", "provision", "activated"):
            log("%s: %s" % (step, getattr(sc, "step_" + step)()))
        sc.phone("wait-online", "--seconds", "%d" % sc.bound(240), timeout=300)
        log("online")
        log("dp: %s" % sc.step_dp())
        self.pid = br.app_pid(self.root)
        if not self.pid:
            raise RuntimeError("no station pid in %s/run/app.pid" % self.root)
        if self.others is not None:
            pin_threads(self.pid, self.core)
            log("station pid %d pinned to core %d; the rest on cores %s" % (
                self.pid, self.core, ",".join(map(str, self.others))))
        with open(os.path.join(self.root, BLACK_MAIN), "rb") as f:
            self.black = f.read()

    def stop(self):
        p = self.runner
        if p and p.poll() is None:
            os.kill(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=10)

    def start_viewers(self, name):
        """The other viewers (--viewers - 1), watching before the measured
        one joins: started, and waited for (bounded) until each has its
        first frame."""
        sc = self.sc
        procs = []
        for k in range(self.a.viewers - 1):
            base = sc.path("%s_other%d" % (name, k))
            argv = [PY, "-B", scenario.PHONE_APP, "--state", sc.state, "--p2p-phone", sc.p2p_phone, "--timeout",
                    "%d" % (self.a.seconds + 120), "--dev", sc.dev, "live", "--seconds", "%d" % (self.a.seconds + 15),
                    "--out", base + ".h264", "--times", base + ".times"]
            procs.append((subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL), base + ".times"))
        for p, times in procs:
            br.until(lambda: "v " in br.read(times) or p.poll() is not None, sc.bound(60))
        return procs

    def view(self, busy, n):
        name = "live_b%d_%d" % (busy, n)
        procs = start_busy(busy, self.others)
        viewers = []
        try:
            viewers = self.start_viewers(name)
            time.sleep(WARMUP_S)
            load = os.getloadavg()[0]
            perf = None
            if self.a.profile:
                os.makedirs(self.a.profile, exist_ok=True)
                perf = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-p", str(self.pid), "-o",
                                         os.path.join(self.a.profile, name + ".perf")],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            before = cpu_sample(self.pid)
            t0 = time.monotonic()
            try:
                res, v, err = self.sc.live_view(name, self.a.seconds)
            finally:
                took = time.monotonic() - t0
                after = cpu_sample(self.pid)
                if perf:
                    perf.send_signal(signal.SIGINT)
                    perf.wait(timeout=60)
        finally:
            end_busy(procs)
            for p, _ in viewers:
                try:
                    p.wait(timeout=self.sc.bound(60))
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        with open(self.sc.path(name + ".h264"), "rb") as f:
            stream = f.read()
        times = mc.read_times(self.sc.path(name + ".times"))
        pics = count_pictures(stream, times["v"], self.black)
        first = first_times(res.get("first_frame_ms") or 0.0, pics, times["a"])
        audio = mc.probe_audio(self.sc.path(name + ".wav"))
        cpu, threads = cpu_between(before, after, took)
        return {"busy": busy, "pinned": self.others is not None, "core": self.core if self.others is not None else None,
                "load": round(load, 1), "frames": pics["frames"], "black": pics["black"],
                "inner_black": pics["inner_black"],
                "pictures": pics["pictures"], "keys": pics["keys"], "fps": round(pics["fps"], 1),
                "pictures_per_s": round(pics["pictures_per_s"], 1), "span_s": round(pics["span"], 2),
                "pictures_span_s": round(pics["pictures_span"], 2),
                "mismatch": pics["mismatch"], "decode_errors": err[:200],
                "first_frame_ms": first["frame"], "first_picture_ms": first["picture"],
                "first_audio_ms": first["audio"],
                "audio_s": round(audio.get("seconds", 0.0), 1), "cpu_pct": round(cpu, 1),
                "threads": [(n, round(p, 1)) for n, p in threads[:3]],
                "result": "MEETS" if pics["pictures_per_s"] >= TARGET else "UNDER"}


def fmt_ms(v):
    return "-" if v is None else "%.0f" % v


def print_rows(rows, cores, viewers):
    print("cores %d; %d viewer(s) at once; target: at least %.0f pictures/s with every core but one busy" % (
        len(cores), viewers, TARGET))
    print("%4s %4s %5s %6s %11s %4s %6s %10s %6s %7s %6s %7s %5s  %-6s %s" % (
        "busy", "core", "load", "frames", "black(in)", "keys", "fps", "pictures/s", "1st fr", "1st pic", "1st au",
        "audio s", "CPU%", "result", "busiest threads (% of a core)"))
    for r in rows:
        if "error" in r:
            print("%4d %4s  %s" % (r["busy"], "-", r["error"]))
            continue
        print("%4d %4s %5.1f %6d %6d (%2d) %4d %6.1f %10.1f %6s %7s %6s %7.1f %5.0f  %-6s %s" % (
            r["busy"], "-" if r["core"] is None else r["core"], r["load"], r["frames"], r["black"],
            r["inner_black"], r["keys"], r["fps"], r["pictures_per_s"], fmt_ms(r["first_frame_ms"]),
            fmt_ms(r["first_picture_ms"]), fmt_ms(r["first_audio_ms"]), r["audio_s"], r["cpu_pct"], r["result"],
            ", ".join("%s %.0f" % t for t in r["threads"])))
        if r["mismatch"]:
            print("      (%s)" % r["mismatch"])
        if r["decode_errors"]:
            print("      (ffmpeg: %s)" % r["decode_errors"])
    sys.stdout.flush()


def inside(a):
    tmp = tempfile.mkdtemp(prefix="station_bench-")
    b = Bench(a, tmp)
    rows = []
    status = 0
    try:
        b.start()
        for busy in a.busy:
            for n in range(a.repeat):
                try:
                    rows.append(b.view(busy, n))
                except (scenario.Failed, scenario.NotThereYet, OSError, ValueError) as e:
                    rows.append({"busy": busy, "error": "not measured: %s" % e})
                    status = 1
                log("busy %d, view %d: %s" % (busy, n + 1, json.dumps(rows[-1])))
    except (scenario.Failed, scenario.NotThereYet, RuntimeError, OSError) as e:
        log("the station did not come up: %s (logs in %s)" % (e, tmp))
        a.keep = True
        status = 1
    finally:
        b.stop()
    if rows:
        print_rows(rows, b.cores, a.viewers)
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"rows": rows, "cores": len(b.cores)}, f, indent=1)
    if a.keep:
        log("kept %s" % tmp)
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    return status


# ---- the namespace ----------------------------------------------------------

def ip(*args):
    r = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        raise OSError("ip %s: %s" % (" ".join(args), r.stderr.strip()))


def outside(a, argv):
    ns = "kova_sbench_%d" % os.getpid()
    try:
        ip("netns", "add", ns)
        ip("-n", ns, "link", "set", "lo", "up")
    except (OSError, FileNotFoundError) as e:
        log("no network namespace of its own here (%s): run it as root" % e)
        return 1
    try:
        return subprocess.run(["ip", "netns", "exec", ns, PY, "-B", os.path.abspath(__file__), "--inside"] + argv
                              ).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=20)


def parse(argv):
    ap = argparse.ArgumentParser(description="The whole station's live view beside busy processes.")
    ap.add_argument("--build", required=True, help="the RelWithDebInfo build tree (scripts/build-release)")
    ap.add_argument("--busy", default=None, help="busy counts, comma-separated (default 0 and cores - 1)")
    ap.add_argument("--seconds", type=int, default=10, help="seconds of each live view (default 10)")
    ap.add_argument("--repeat", type=int, default=1, help="views per busy count (default 1)")
    ap.add_argument("--pin", choices=("on", "off"), default="on", help="the station on one core of its own")
    ap.add_argument("--core", type=int, default=None, help="the station's core (default the last)")
    ap.add_argument("--viewers", type=int, default=1,
                    help="viewers at once: the measured one joins the others (default 1)")
    ap.add_argument("--slow", type=float, default=1.0, help="multiply the set-up's bounds by this")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder (logs, received media)")
    ap.add_argument("--json", help="write the rows as JSON here")
    ap.add_argument("--profile", help="record the station with perf during each view, into this folder")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    a.build = os.path.abspath(a.build)
    cores = len(os.sched_getaffinity(0))
    try:
        a.busy = [int(x) for x in a.busy.split(",")] if a.busy else [0, cores - 1]
    except ValueError:
        ap.error("--busy takes whole numbers separated by commas")
    if a.viewers < 1 or a.repeat < 1 or a.seconds < 1:
        ap.error("--viewers, --repeat and --seconds take 1 at least")
    if a.pin == "on" and cores < 2:
        ap.error("pinning needs two cores at least")
    if a.core is not None and a.core not in os.sched_getaffinity(0):
        ap.error("core %d is not one this process may use" % a.core)
    return a


def main(argv):
    a = parse(argv)
    if a.inside:
        return inside(a)
    return outside(a, [x for x in argv])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
