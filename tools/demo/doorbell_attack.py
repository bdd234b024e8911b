#!/usr/bin/env python3
"""Doorbell presses as visitors and the indoor unit make them, against a
station run on the host board (scripts/run's runner, started beside this
tool): every snapshot the camera puts in place is hard-linked away as it
appears, and each ring the cloud received is matched, by its picture's
bytes, to the snapshot it carries and that snapshot's write time.

  doorbell_attack.py --root RUN/BOARD --build BUILD/RELEASE [--only NAME...]

The cases with lost acknowledgements (nopuback3, nopuback75) need the
station's MQTT to go through mqtt_front.py: start it with front_station.sh.

One line per press: its ring's delay, whether its picture was written
after the press, and whose it is."""
import argparse
import ctypes
import glob
import hashlib
import json
import os
import select
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import board_run as br  # noqa: E402
import mqtt_front as mf  # noqa: E402
import scenario as sc  # noqa: E402


class Snapshots:
    """Keeps each snapshot the camera writes: the picture is written under
    PATH.part, flushed, then renamed into place, where a waiting press may
    take it at once; the part file is hard-linked as soon as it is created
    (inotify), so the link holds the whole picture once it is written."""

    IN_CREATE = 0x100

    def __init__(self, root, out):
        self.dir = os.path.join(root, "dev")
        self.part = "demo_snapshot.jpg.part"
        self.out = out
        os.makedirs(out, exist_ok=True)
        self.links = []
        self.stop = False
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, self.dir.encode(), self.IN_CREATE) < 0:
            raise OSError(ctypes.get_errno(), "inotify on %s" % self.dir)
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        n = 0
        while not self.stop:
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if not r:
                continue
            try:
                buf = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            i = 0
            while i + 16 <= len(buf):
                _wd, _mask, _cookie, ln = struct.unpack_from("iIII", buf, i)
                name = buf[i + 16:i + 16 + ln].split(b"\0", 1)[0].decode(errors="replace")
                i += 16 + ln
                if name != self.part:
                    continue
                n += 1
                dst = os.path.join(self.out, "%05d.jpg" % n)
                for src in (name, name[:-len(".part")]):  # renamed into place already
                    try:
                        os.link(os.path.join(self.dir, src), dst)
                        self.links.append(dst)
                        break
                    except OSError:
                        pass
                else:
                    print("  a snapshot was not caught (its ring reads \"not a snapshot\")", flush=True)

    @property
    def seen(self):
        """(write time, digest, size) of every snapshot caught."""
        out = []
        for dst in list(self.links):
            with open(dst, "rb") as f:
                data = f.read()
            out.append((os.stat(dst).st_mtime_ns / 1e9, hashlib.sha1(data).hexdigest(), len(data)))
        return out

    def by_digest(self, digest):
        return [s for s in self.seen if s[1] == digest]


def rings(state):
    out = []
    try:
        with open(os.path.join(state, "notifications.jsonl")) as f:
            for line in f:
                try:
                    e = json.loads(line)
                except ValueError:
                    continue
                d = e.get("data") if isinstance(e, dict) else None
                if isinstance(d, dict) and d.get("etype") in ("doorbell", "ac_doorbell"):
                    out.append(e)
    except FileNotFoundError:
        pass
    return out


class Attack:
    def __init__(self, s, snaps):
        self.s = s
        self.snaps = snaps
        self.root = s.root
        self.state = s.state
        self.presses = []  # (name, press wall time)

    def press(self, name, order_after=None):
        t = time.time()
        br.indoor(self.root, "4 0")
        self.presses.append((name, t))
        if order_after is not None:
            threading.Timer(order_after, lambda: br.indoor(self.root, "24 0")).start()
        return t

    def report(self, label, first, settle=25):
        time.sleep(settle)  # the longest picture wait, then what is in the cloud
        pics = self.s.path("attack_pictures")
        evs = self.s.phone("events", "--out-dir", pics, timeout=120).get("events") or []
        got = rings(self.state)
        mine = self.presses[first:]
        print("== %s" % label, flush=True)
        # The rings that came since the first press, in the order of their
        # times (the station's clock may be a second off the host's).
        # A ring sent again (its acknowledgement lost) is the same ring: the
        # first copy counts, the copies are listed.
        first_copy = {}
        for r in sorted(got, key=lambda r: r.get("received", 0)):
            if r.get("received", 0) >= mine[0][1] - 1:
                key = (r["data"].get("time"), r["data"].get("filename"))
                first_copy.setdefault(key, []).append(r)
        copies = sum(len(v) - 1 for v in first_copy.values())
        since = sorted([v[0] for v in first_copy.values()], key=lambda r: (int(r["data"].get("time") or 0),
                                                                          r.get("received", 0)))
        if copies:
            print("  %d copies of rings sent again" % copies, flush=True)
        if len(since) != len(mine):
            print("  %d rings for %d presses" % (len(since), len(mine)), flush=True)
        digests = []
        for i, (name, t) in enumerate(mine):
            rs = since[i:i + 1]
            delay = ["%.1f" % (r.get("received", 0) - t) for r in rs]
            files = [r["data"].get("filename") for r in rs]
            whose = []
            for f in files:
                ev = [e for e in evs if f and e.get("picture") and os.path.basename(e["picture"]) == os.path.basename(f)]
                if not ev:
                    whose.append("no picture")
                    continue
                with open(ev[-1]["picture"], "rb") as fh:
                    dig = hashlib.sha1(fh.read()).hexdigest()
                digests.append(dig)
                w = self.snaps.by_digest(dig)
                whose.append("snapshot written %+.2f s" % (w[0][0] - t) if w else "not a snapshot (logo?)")
            late = [d for d in delay if float(d) > 3.0]
            own = all(w.startswith("snapshot written +") for w in whose) and rs
            print("  %-12s rings=%d delay=%s picture=%s%s%s" % (name, len(rs), delay, whose,
                                                            " LATE" if late or not rs else "",
                                                            "" if own else " NOT-ITS-OWN"), flush=True)
        if len(set(digests)) != len(digests):
            print("  SHARED PICTURES: %d pictures, %d distinct" % (len(digests), len(set(digests))), flush=True)

    # ---- the cases --------------------------------------------------------

    def leftover(self):
        for delay in (1.0, 1.5):
            first = len(self.presses)
            br.indoor(self.root, "24 0")  # an order with no press: its snapshot stays at the path
            time.sleep(3)
            self.press("left%.1f" % delay, delay)
            time.sleep(4)
            self.report("leftover snapshot, order %.1f s after the press" % delay, first, settle=22)

    def three(self):
        first = len(self.presses)
        for i in range(3):
            self.press("three%d" % i, 1.0)
            time.sleep(1.3)
        self.report("three presses 1.3 s apart, orders 1.0 s after", first)

    def burst(self):
        first = len(self.presses)
        for i in range(12):
            self.press("burst%02d" % i, 0.3)
            time.sleep(1.1)
        self.report("12 presses 1.1 s apart", first)

    def outage(self):
        first = len(self.presses)
        self.s.emu("broker", "stop", timeout=60)
        try:
            for i in range(3):
                self.press("out%d" % i, 1.0)
                time.sleep(1.3)
            time.sleep(15)
        finally:
            self.s.emu("broker", "start", timeout=60)
        self.s.phone("wait-online", "--seconds", "120", timeout=150)
        self.report("three presses with the broker stopped", first, settle=30)

    def powercut(self, order_after=None, name="cut0"):
        """The broker stopped, a press whose picture never comes (no order),
        or comes after its ring (order_after), the station killed before the
        logo's time, started again."""
        first = len(self.presses)
        self.s.emu("broker", "stop", timeout=60)
        try:
            self.press(name, order_after)
            time.sleep(6)  # rung (held) without its picture; the late one there by now
            logs = os.path.join(self.root, "run")
            with open(os.path.join(logs, "power_cut"), "w"):
                pass
            with open(os.path.join(logs, "app.pid")) as f:
                pid = int(f.read().strip())
            os.kill(pid, 9)
            time.sleep(8)
        finally:
            self.s.emu("broker", "start", timeout=60)
        self.s.phone("wait-online", "--seconds", "180", timeout=200)
        self.report("a held ring without its picture, a power cut", first, settle=30)

    def cutafter(self):
        self.powercut(2.8, "cutafter")

    def front_up(self):
        """Whether the station talks through the MQTT front (mqtt_front.py)."""
        if os.path.exists(os.path.join(self.state, "mqtt_front.log")):
            return True
        print("== no MQTT front between the station and the broker (mqtt_front.py, "
              "KOVA_CLOUD_MQTT_FRONT): case skipped", flush=True)
        return False

    def dropped(self, since):
        log = mf.puback_log(self.state)
        return (sum(1 for e in log if e[0] >= since and e[1] == "drop"),
                sum(1 for e in log if e[0] >= since and e[1] == "pass"))

    def nopuback3(self):
        """Three presses 1.3 s apart while the broker's PUBACKs are dropped
        on a live link (for 30 s from the first press)."""
        if not self.front_up():
            return
        first = len(self.presses)
        t0 = time.time()
        mf.set_drop(self.state, t0 + 30)
        try:
            for i in range(3):
                self.press("noack%d" % i, 1.0)
                time.sleep(1.3)
            time.sleep(max(0.0, t0 + 30 - time.time()))
        finally:
            mf.set_drop(self.state, 0)
        print("  PUBACKs dropped %d, passed %d" % self.dropped(t0), flush=True)
        self.report("three presses 1.3 s apart, PUBACKs dropped for 30 s", first)

    def nopuback75(self):
        """A press, then 75 s of dropped PUBACKs with presses 2-5 in it
        (every 15 s), then the PUBACKs back."""
        if not self.front_up():
            return
        first = len(self.presses)
        self.press("win1", 1.0)
        time.sleep(5)
        t0 = time.time()
        mf.set_drop(self.state, t0 + 75)
        try:
            for i in range(2, 6):
                time.sleep(max(0.0, t0 + 10 + 15 * (i - 2) - time.time()))
                self.press("win%d" % i, 1.0)
            time.sleep(max(0.0, t0 + 75 - time.time()))
        finally:
            mf.set_drop(self.state, 0)
        print("  PUBACKs dropped %d, passed %d" % self.dropped(t0), flush=True)
        self.report("a press, then presses 2-5 in 75 s of dropped PUBACKs", first)

    def logo(self):
        first = len(self.presses)
        self.press("logo", None)
        self.report("a press whose picture never comes", first)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--only", nargs="*")
    a = ap.parse_args(argv)
    s = sc.Scenario(a.root, a.build, None, None, "off", sc.DEFAULT_SIZE, 1.0, False)
    s.run(["card", "provision", "activated", "online"])
    snaps = Snapshots(a.root, s.path("snapshots"))
    atk = Attack(s, snaps)
    br.line_both_ways(a.root)
    for name in a.only or ["leftover", "three", "burst", "logo", "nopuback3", "nopuback75", "outage", "powercut",
                           "cutafter"]:
        try:
            getattr(atk, name)()
        except Exception as e:  # one case's fault is not the run's end
            print("== %s: %s: %s" % (name, type(e).__name__, e), flush=True)
    snaps.stop = True
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
