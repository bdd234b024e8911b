#!/usr/bin/python3
"""A new station with its cloud, end to end, started the way scripts/run
starts it (board/host/run-board with the peers of board/host/peers.d: the
cloud emulator, the indoor-unit simulator and the provisioning phone) on a
fresh board root, all inside a network namespace this test makes (its own
loopback: the station's fixed LAN ports meet no other test's station):

- provisioned: the phone hands a binding token over, the station activates
  (the emulator lists the device) and reports "Dbg:mqtt is online";
- a DP set by the cloud (241, door 1 unlock) reaches the indoor unit as
  command 6 and comes back to the cloud as a bool report;
- the card's state (DP 110) reaches the cloud when the card runs full and
  when it has room again;
- a phone lists a day of the card (the station browses its recordings)
  and leaves; the indoor unit's record start and stop are then carried out
  and answered (35 and 37 with 1);
- the phone switches continuous card recording on with nobody watching:
  the first card event begins with a real key frame, and none of its
  pictures is the stored black frame;
- a phone plays a recording of the indoor unit to its end, another
  downloads a card event; both stay on their page, silent, their sessions
  open: the indoor unit's record order, sent every 15 s, is carried out
  within the minute of the browsing rule (and one order's period) after
  the later end;
- a phone whose token names only the TCP side of the test relay server
  (tools/relay; no ICE server, no direct path) logs in at once, sees live
  view with picture and sound, talks back into the speaker, downloads a
  short finished card event (the station's own first slice laid beside
  the running event) whose records are the card's byte for byte, plays a
  recording back, its files in a folder whose name holds a space; a phone
  that vanishes mid-view frees its slot for the next, which gets live
  view with picture and sound on the relay's UDP side alone; a download
  whose path goes silent answers "session lost" as soon as the session
  ends; then login, live view, talk-back, the download byte for byte and
  playback again through the relay with 10 % loss and 100 ms delay each
  way (carried by TCP: late and in order, never lost);
- a phone whose only ICE server is a TURN server (coturn) logs in and
  sees live view with picture and sound through it;
- the indoor unit orders a reboot (command 56): the station ends with 86,
  the runner starts it again, and it is online again with the same
  activation, no second token handed over; a DP set still goes round.

The build must trust the station CA (-DKOVA_CLOUD_CA, as scripts/test and
scripts/build-release configure it): the test gives the emulator that CA
and its key (ca.key beside ca.pem). A build without one is skipped (77).

usage: station_cloud_test.py BUILD_DIR SOURCE_DIR"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

build, source = sys.argv[1:3]
sys.path.insert(0, os.path.join(source, "tests/common"))
from station import (INDOOR_SIM, Netns, Station, card_events, check, event_pictures, failures, finish,  # noqa: E402
                     leave, peers_dir, read, station_ca_or_skip)
from board_run import ONLINE, line_both_ways, until  # noqa: E402
sys.path.insert(0, os.path.join(source, "tools/demo"))
import media_checks as mc  # noqa: E402
sys.path.insert(0, os.path.join(source, "tests/p2p"))
from ice_peer import Coturn  # noqa: E402

EMU = os.path.join(source, "tools/cloud/cloud_emu")
PHONE_APP = os.path.join(source, "tools/p2p_phone/phone_app")
PHONE_WAIT_S = 120  # a phone waits this long on its "connecting" page after the handover
P2P_PHONE = os.path.join(build, "tools/p2p_phone/p2p_phone")
RELAY = os.path.join(source, "tools/relay/relay_server.py")
RELAY_USER, RELAY_CRED = "phone-app", "relay-credential-e2e"
# A session whose phone went silent ends 10 s after its last answer; the rest
# is room for a loaded machine.
GONE_WITHIN_S = 30


ca = station_ca_or_skip(build)


try:
    netns = Netns().__enter__()
except OSError as e:
    print(f"FAIL: {e}")
    sys.exit(1)
in_ns = netns.wrap
tmp = tempfile.mkdtemp(prefix="kova-e2e-")
root = os.path.join(tmp, "root")
state = os.path.join(root, ".board/cloud")
runner_log = os.path.join(tmp, "runner.log")


def end_child(proc):
    """Ends a running child: SIGTERM, then SIGKILL when it has not gone within 10 s."""
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def emu(*args, timeout=60):
    """One cloud_emu command in the namespace; its result."""
    return subprocess.run([*in_ns, "/usr/bin/python3", "-B", EMU, "--state", state, *args], capture_output=True,
                          text=True, timeout=timeout)


class Watch:
    """`cloud_emu watch DEVID` in the namespace, its JSON lines in a file."""

    def __init__(self, dev_id):
        self.out_path = os.path.join(tmp, "watch.jsonl")
        self.ready = os.path.join(tmp, "watch.ready")
        self._out = open(self.out_path, "w")
        self.proc = subprocess.Popen([*in_ns, "/usr/bin/python3", "-B", EMU, "--state", state, "watch", dev_id,
                                      "--ready-file", self.ready], stdout=self._out, stderr=subprocess.STDOUT)

    def wait_ready(self, seconds=240):
        # Subscribed: a second on an idle machine, minutes beside heavy load.
        # A watch that ended fails at once; the bound only stops one that hangs.
        return until(lambda: os.path.exists(self.ready) or self.proc.poll() is not None, seconds) and \
            os.path.exists(self.ready)

    def reports(self):
        """Every DP report seen so far: (dp id, value), in order."""
        out = []
        for line in read(self.out_path).splitlines():
            try:
                msg = json.loads(line).get("message")
            except ValueError:
                continue
            data = msg.get("data") if isinstance(msg, dict) else None
            dps = data.get("dps") if isinstance(data, dict) else None
            if isinstance(dps, dict):
                out.extend(dps.items())
        return out

    def wait_report(self, dp, want, seconds, after=0):
        """True once DP dp is reported with exactly want (bool stays bool)
        among the reports after the first `after` ones."""
        def seen():
            return any(k == str(dp) and type(v) is type(want) and v == want for k, v in self.reports()[after:])
        return until(seen, seconds)

    def stop(self):
        if self.proc.poll() is None:
            end_child(self.proc)
        self._out.close()


def devices():
    try:
        with open(os.path.join(state, "devices.json")) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return {}


def used_tokens():
    try:
        with open(os.path.join(state, "tokens.json")) as f:
            return [t for t, v in json.load(f).items() if v.get("used_by")]
    except (FileNotFoundError, ValueError):
        return []


def set_card(total_kb, free_kb):
    """The card's figures as the board reports them (statfs of /mnt/sdcard)."""
    d = os.path.join(root, ".board/statfs")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "_mnt_sdcard.tmp"), "w") as f:
        f.write(f"{total_kb} {free_kb}\n")
    os.replace(os.path.join(d, "_mnt_sdcard.tmp"), os.path.join(d, "_mnt_sdcard"))


def dp_round(st, watch, value, tag):
    """The cloud sets DP 241: true opens door 1 (the indoor unit gets command
    6), false opens nothing; either way the cloud gets the bool back."""
    seen = len(watch.reports())
    unlocks = read(st.indoor_log).count("rx cmd 6 values 0 ")
    r = emu("dp", dev_id, json.dumps({"241": value}))
    check(f"{tag}: cloud_emu dp sent", r.returncode == 0, r.stderr)
    if value:
        check(f"{tag}: the station applies DP 241",
              until(lambda: read(st.indoor_log).count("rx cmd 6 values 0 ") > unlocks, 60),
              read(st.indoor_log)[-1500:] + read(st.app_log)[-3000:])
    check(f"{tag}: DP 241 reported back as the bool {value}", watch.wait_report(241, value, 60, seen),
          read(watch.out_path)[-3000:])
    if not value:
        check(f"{tag}: DP 241 false opens no door", read(st.indoor_log).count("rx cmd 6 values 0 ") == unlocks,
              read(st.indoor_log)[-1500:])


def indoor_answer(st, cmd, seen, seconds):
    """The value of the first answer `cmd` the indoor unit got after the
    first `seen` ones (None at the deadline)."""
    def answers():
        return re.findall(r"rx cmd %d values (\d+) " % cmd, read(st.indoor_log))
    if not until(lambda: len(answers()) > seen, seconds):
        return None
    return int(answers()[seen])


def browse_then_record(st):
    """A phone lists a day of the card and leaves; then the indoor unit
    orders a recording and its stop. While the station still ends the
    phone's session an order may be refused (answered with 0): the unit
    orders again, as it would."""
    t = time.gmtime()
    r = subprocess.run([*in_ns, "/usr/bin/python3", "-B", PHONE_APP, "--state", state, "--p2p-phone", P2P_PHONE,
                        "--dev", dev_id, "--timeout", "120", "records", "--day", time.strftime("%Y%m%d", t)],
                       capture_output=True, text=True, timeout=200)
    check("the phone lists a day of the card", r.returncode == 0, r.stdout[-1000:] + r.stderr[-2000:])
    check("the station browses its recordings", "pb_ts query by day" in read(st.app_log), read(st.app_log)[-3000:])
    for cmd, line in ((35, "34 0 0 %d %d %d %d %d %d" % (t.tm_year - 1970, t.tm_mon, t.tm_mday, t.tm_hour,
                                                         t.tm_min, t.tm_sec)), (37, "36")):
        value = None
        end = time.monotonic() + 90
        while time.monotonic() < end:
            seen = len(re.findall(r"rx cmd %d values " % cmd, read(st.indoor_log)))
            st.indoor(line)
            value = indoor_answer(st, cmd, seen, 60)
            if value != 0:
                break
            time.sleep(1)
        check(f"after the phone left, order {line.split()[0]} is carried out ({cmd} with 1)", value == 1,
              f"answer {value}\n" + read(st.indoor_log)[-1500:] + read(st.app_log)[-3000:])


def phone(*args, timeout=200):
    """One phone_app command in the namespace; its result."""
    return subprocess.run([*in_ns, "/usr/bin/python3", "-B", PHONE_APP, "--state", state, "--p2p-phone", P2P_PHONE,
                           "--dev", dev_id, "--timeout", str(timeout), *args], capture_output=True, text=True,
                          timeout=timeout + 60)


def recording_unseen(st):
    """Continuous card recording switched on by the phone with nobody
    watching: the first card event it makes begins with a real key frame
    and holds no stored black frame (compared by its bytes). Its name."""
    before = set(card_events(root))
    r = phone("dp", "set", json.dumps({"150": True, "151": "1"}), timeout=90)
    check("the phone switches continuous card recording on", r.returncode == 0, r.stdout[-1000:] + r.stderr[-2000:])
    with open(os.path.join(root, "customer/res/black_720P.h264"), "rb") as f:
        black = f.read()

    def first_event():
        fresh = sorted(n for n in card_events(root) if n not in before)
        if fresh and len(event_pictures(card_events(root)[fresh[0]])) >= 75:
            return fresh[0]
        return None
    name = until(first_event, 180)
    check("the card records an event", name is not None, str(sorted(card_events(root))) + read(st.app_log)[-3000:])
    if not name:
        return None
    pictures = event_pictures(card_events(root)[name])
    blacks = sum(1 for _, b in pictures if b == black)
    check("the first event holds no black frame", blacks == 0, f"{blacks} of {len(pictures)} pictures black")
    check("the first event begins with a real key frame", pictures[0][0] == 1 and pictures[0][1] != black,
          f"type {pictures[0][0]}, {len(pictures[0][1])} bytes")
    return name


def indoor_record(st, seconds):
    """The indoor unit orders a recording (34 at its time) every 15 s until
    one is carried out (35 with 1), for at most `seconds`: the monotonic
    time it was carried out, or None."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        sent = time.monotonic()
        t = time.gmtime()
        seen = len(re.findall(r"rx cmd 35 values ", read(st.indoor_log)))
        st.indoor("34 0 0 %d %d %d %d %d %d" % (t.tm_year - 1970, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
                                                 t.tm_sec))
        if indoor_answer(st, 35, seen, 15) == 1:
            return time.monotonic()
        # the unit's own pace: its next order 15 s after this one
        time.sleep(max(0.0, min(sent + 15, end) - time.monotonic()))
    return None


def indoor_stop(st):
    seen = len(re.findall(r"rx cmd 37 values ", read(st.indoor_log)))
    st.indoor("36")
    return indoor_answer(st, 37, seen, 60)


def ended_media_free_the_card(st, event):
    """A 3 s recording of the indoor unit played to its end by one phone,
    the card event downloaded by another; both stay on their page, silent,
    their sessions open. The indoor unit's record order, every 15 s, is
    carried out within a minute and one order's period of the later end."""
    dvr = os.path.join(root, "mnt/sdcard/DVR")
    before = {f for _, _, fs in os.walk(dvr) for f in fs}
    check("the indoor unit's recording starts", indoor_record(st, 60) is not None, read(st.indoor_log)[-1500:])
    mark = time.monotonic()
    until(lambda: time.monotonic() - mark >= 3 and
          any(os.path.getsize(os.path.join(d, f)) > 100000 for d, _, fs in os.walk(dvr) for f in fs
              if f not in before), 60)
    check("the indoor unit's recording stops", indoor_stop(st) == 1, read(st.indoor_log)[-1500:])
    t = time.localtime()
    r = phone("records", "--day", time.strftime("%Y%m%d", t))
    try:
        recs = json.loads(r.stdout.strip().splitlines()[-1]).get("records", [])
    except (ValueError, IndexError):
        recs = []
    recs = [x for x in recs if x["end"] > x["start"]]
    check("the phone lists the new recording", bool(recs), r.stdout[-1000:] + r.stderr[-2000:])
    if not recs or not event:
        return recs[-1] if recs else None
    rec = max(recs, key=lambda x: x["start"])
    outs = {k: open(os.path.join(tmp, f"{k}.err"), "w") for k in ("play", "download")}
    base = [*in_ns, "/usr/bin/python3", "-B", PHONE_APP, "--state", state, "--p2p-phone", P2P_PHONE, "--dev", dev_id,
            "--timeout", "400"]
    procs = {
        "play": subprocess.Popen([*base, "playback", str(rec["event"]), "--out", os.path.join(tmp, "pb.h264"),
                                  "--stay", "300"], stdout=subprocess.DEVNULL, stderr=outs["play"]),
        "download": subprocess.Popen([*base, "download", event.split("_")[0], "--out", os.path.join(tmp, "dl.media"),
                                      "--stay", "300"], stdout=subprocess.DEVNULL, stderr=outs["download"]),
    }
    try:
        def stayed():
            return all("staying on the page" in read(os.path.join(tmp, f"{k}.err")) or p.poll() is not None
                       for k, p in procs.items())
        until(stayed, 200)
        ended = time.monotonic()
        for k, p in procs.items():
            check(f"the phone's {k} ended by itself and it stays on the page", p.poll() is None and
                  "staying on the page" in read(os.path.join(tmp, f"{k}.err")), read(os.path.join(tmp, f"{k}.err")))
        # The browsing rule's minute after the end, one order's period, and
        # room for a loaded machine.
        done = indoor_record(st, 90)
        took = None if done is None else done - ended
        print(f"record order carried out {took if took is None else round(took, 1)} s after the phones' ends")
        check("with the phones silent after their ends, the indoor unit's record order is carried out",
              done is not None, read(st.indoor_log)[-1500:] + read(st.app_log)[-3000:])
        check("the phones were still there", all(p.poll() is None for p in procs.values()), "")
        if done is not None:
            check("the recording stops again", indoor_stop(st) == 1, read(st.indoor_log)[-1500:])
    finally:
        for p in procs.values():
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)
        for f in outs.values():
            f.close()
    return rec


class Relay:
    """The test relay server in the namespace, taking any session of the
    phone's relay user; its log in a file."""

    def __init__(self, name, *extra):
        self.log_path = os.path.join(tmp, name + ".log")
        self._err = open(self.log_path, "w")
        self.proc = subprocess.Popen([*in_ns, "/usr/bin/python3", "-B", RELAY, "serve", "--no-ipv6", "--session",
                                      f"*,{RELAY_USER},{RELAY_CRED}", *extra], stdout=subprocess.PIPE,
                                     stderr=self._err, text=True)
        line = self.proc.stdout.readline()
        self.ports = json.loads(line) if line.startswith("{") else {}

    def log(self):
        return read(self.log_path)

    def args(self, kind="tcp"):
        return [f"--{kind}-relay", "127.0.0.1:%d" % self.ports.get(kind + "4", 0), "--relay-auth",
                f"{RELAY_USER}:{RELAY_CRED}"]

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            end_child(self.proc)
        self._err.close()


def result(r):
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {}


def transport_log():
    return read(st_app_log()) + read(os.path.join(root, "run/p2p.log"))


def st_app_log():
    return os.path.join(root, "run/app.log")


def speaker_tone():
    """The seconds of the talk-back tone in the speaker's WAVs, all added."""
    best = 0.0
    for d, _, fs in os.walk(os.path.join(root, "run")):
        for f in fs:
            if f.startswith("speaker-") and f.endswith(".wav"):
                try:
                    rate, _, samples = mc.read_wav(os.path.join(d, f))
                except (OSError, ValueError, EOFError):
                    continue
                best += mc.tone_seconds(samples, rate, 1000, 0.5)
    return best


def card_records(event):
    """The records of a card event's slices, in order: (type, ms, pts, body)."""
    out = []
    folder = card_events(root).get(event)
    for name in sorted((f for f in os.listdir(folder) if f.endswith(".media")),
                       key=lambda f: int(f.partition(".")[0])) if folder else []:
        data = read(os.path.join(folder, name), "rb")
        at = 0
        while at + 24 <= len(data):
            size = int.from_bytes(data[at + 4:at + 8], "little")
            if at + 24 + size > len(data):
                break
            at += 24 + size
        out += mc.media_records(data[:at])
    return out


def lay_finished_event(running):
    """A short, finished card event laid beside the running one: the
    station's own first slice of it (closed once the next one began) and
    its ".info", in a folder named by a start before the running event's
    and the slice's length. Its name, or None."""
    folder = card_events(root).get(running or "")
    slices = sorted((f for f in os.listdir(folder) if re.fullmatch(r"\d{4}\.media", f)) if folder else [])
    check("the running event has a closed first slice", len(slices) >= 2 and slices[0] == "0000.media",
          str(slices))
    if len(slices) < 2 or slices[0] != "0000.media":
        return None
    dur = int(slices[1].partition(".")[0])
    start = int(running.split("_")[0]) - dur - 30
    name = "%d_%04d" % (start, dur)
    to = os.path.join(os.path.dirname(folder), name)
    os.mkdir(to + ".tmp")
    for f in (".info", slices[0]):
        with open(os.path.join(folder, f), "rb") as src, open(os.path.join(to + ".tmp", f), "wb") as dst:
            dst.write(src.read())
    os.rename(to + ".tmp", to)
    return name


def relay_session(tag, relay, event, rec):
    """Login, live view, talk-back, download and playback over the relay's
    TCP side alone."""
    begun = time.monotonic()
    # The phone's files in a folder whose name holds a space.
    files = os.path.join(tmp, "phone files")
    os.makedirs(files, exist_ok=True)
    sessions = relay.log().count("tcp complete")
    r = phone(*relay.args(), "live", "--seconds", "4", "--out", os.path.join(files, f"{tag}.h264"), "--audio",
              os.path.join(files, f"{tag}.wav"), timeout=120)
    res = result(r)
    check(f"{tag}: the phone logs in and sees live view with picture and sound", r.returncode == 0 and
          res.get("video_frames", 0) > 0 and res.get("audio_bytes", 0) > 0, r.stdout[-800:] + r.stderr[-2000:])
    if r.returncode == 0:
        v = mc.probe_video(os.path.join(files, f"{tag}.h264"), "h264")
        check(f"{tag}: the live video decodes", "error" not in v and v["frames"] > 0, str(v))
        heard = mc.probe_audio(os.path.join(files, f"{tag}.wav")).get("seconds", 0)
        check(f"{tag}: the live sound is sound", heard > 0, "")
    # Both ends of the session on the relay's TCP side: the phone and the station.
    check(f"{tag}: the session went over the TCP relay", relay.log().count("tcp complete") >= sessions + 2,
          relay.log()[-2000:])
    tone = os.path.join(tmp, "tone.wav")
    mc.write_tone(tone, 1000, 2.0)
    heard = speaker_tone()
    r = phone(*relay.args(), "talk", "--wav", tone, timeout=90)
    check(f"{tag}: the phone talks back", r.returncode == 0 and result(r).get("packets", 0) > 0,
          r.stdout[-800:] + r.stderr[-2000:])
    check(f"{tag}: the speaker plays the phone's tone", until(lambda: speaker_tone() >= heard + 1.5, 30),
          f"{speaker_tone():.1f} s of tone, {heard:.1f} s before")
    if event:
        out = os.path.join(files, f"{tag}-dl.media")
        r = phone(*relay.args(), "download", event.split("_")[0], "--out", out, timeout=240)
        try:
            got = mc.media_records(read(out, "rb"))
        except (OSError, ValueError) as e:
            got = []
            check(f"{tag}: the download is a .media file", False, str(e))
        card = card_records(event)
        same = sum(1 for a, b in zip(got, card) if a == b)
        check(f"{tag}: the download's records are the card's, byte for byte", r.returncode == 0 and got and
              same == len(got) == len(card), f"{same} of {len(got)} records alike, the card holds "
              f"{len(card)}\n" + r.stdout[-800:] + r.stderr[-2000:])
    if rec:
        r = phone(*relay.args(), "playback", str(rec["event"]), "--out", os.path.join(files, f"{tag}-pb.h264"),
                  "--seconds", "3", timeout=120)
        check(f"{tag}: the phone plays a recording back", r.returncode == 0 and
              result(r).get("video_frames", 0) > 0, r.stdout[-800:] + r.stderr[-2000:])
    print(f"{tag}: {time.monotonic() - begun:.0f} s")


def phone_proc(relay, *args, name):
    err = open(os.path.join(tmp, name + ".err"), "w")
    p = subprocess.Popen([*in_ns, "/usr/bin/python3", "-B", PHONE_APP, "--state", state, "--p2p-phone", P2P_PHONE,
                          "--dev", dev_id, *relay.args(), *args], stdout=subprocess.PIPE, stderr=err, text=True)
    return p, err


def child_pids(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def vanished_phone(relay):
    """A phone killed mid-view (its p2p_phone, by its id) frees its slot:
    the station ends the session with close reason 6, a new phone gets in."""
    before = len(re.findall(r"failed, close reason 6\b", transport_log()))
    p, err = phone_proc(relay, "--timeout", "200", "live", "--seconds", "120", "--out",
                        os.path.join(tmp, "vanish.h264"), name="vanish")
    try:
        watching = until(lambda: "time to first frame" in read(err.name) or p.poll() is not None, 120)
        check("vanish: the phone watches live over the TCP relay", watching and p.poll() is None, read(err.name))
        kids = child_pids(p.pid)
        check("vanish: its p2p_phone is there", bool(kids), "")
        for pid in kids:
            os.kill(pid, signal.SIGKILL)
        killed = time.monotonic()
        gone = until(lambda: len(re.findall(r"failed, close reason 6\b", transport_log())) > before, GONE_WITHIN_S)
        print(f"vanished phone's session closed after {time.monotonic() - killed:.1f} s")
        check("vanish: the station ends the vanished phone's session (close reason 6)", gone,
              transport_log()[-3000:])
    finally:
        p.terminate()
        p.wait(timeout=30)
        err.close()


def session_lost(relay, event):
    """The relay stops forwarding (SIGSTOP, as a path that goes silent)
    during a download: both ends' sessions end within their 10 s, and the
    phone answers "session lost" then, not at its time-out."""
    out = os.path.join(tmp, "lost.media")
    p, err = phone_proc(relay, "--timeout", "300", "download", event.split("_")[0], "--out", out, name="lost")
    try:
        started = until(lambda: (os.path.exists(out) and os.path.getsize(out) > 0) or p.poll() is not None, 120)
        running = started and p.poll() is None
        check("lost: the download runs", running, read(err.name)[-2000:])
        if not running:
            return
        os.kill(relay.proc.pid, signal.SIGSTOP)
        silent = time.monotonic()
        try:
            p.wait(timeout=GONE_WITHIN_S + 30)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - silent
        res = result(subprocess.CompletedProcess([], 0, p.stdout.read() if p.poll() is not None else "", ""))
        print(f"session lost answered {took:.1f} s after the path went silent")
        check('lost: the phone answers "session lost" once the session ended', p.poll() is not None and
              res.get("error") == "session lost" and took < GONE_WITHIN_S + 10,
              f"after {took:.1f} s: {res}\n" + read(err.name)[-2000:])
    finally:
        os.kill(relay.proc.pid, signal.SIGCONT)
        if p.poll() is None:
            p.terminate()
        p.wait(timeout=30)
        err.close()


def tcp_relay_phones(event, rec):
    """A phone on the TCP relay alone: a whole session, a vanished phone,
    a session lost; then the whole session through a lossy, slow relay."""
    short = lay_finished_event(event)
    relay = Relay("relay")
    try:
        check("the relay server is up", relay.ports.get("tcp4"), relay.log())
        if not relay.ports.get("tcp4"):
            return
        relay_session("tcp-relay", relay, short, rec)
        # How many phones' logins went before the station had reached the
        # relay (the pair test makes that case every time; here it is the
        # cloud's pace that decides).
        print("logins held for the station:", relay.log().count("tcp data held for the peer of"))
        vanished_phone(relay)
        # The next phone gets in, on the relay's UDP side alone.
        r = phone(*relay.args("udp"), "live", "--seconds", "2", "--out", os.path.join(tmp, "udp-relay.h264"),
                  "--audio", os.path.join(tmp, "udp-relay.wav"), timeout=120)
        res = result(r)
        check("udp relay: the next phone logs in and sees live view with picture and sound", r.returncode == 0 and
              res.get("video_frames", 0) > 0 and res.get("audio_bytes", 0) > 0 and
              "udp complete" in relay.log(), r.stdout[-800:] + r.stderr[-2000:])
        if event:
            session_lost(relay, event)
    finally:
        relay.stop()
    lossy = Relay("relay-lossy", "--loss", "10", "--delay-ms", "100")
    try:
        relay_session("lossy-tcp-relay", lossy, short, rec)
        # The impairment acted: data the relay "lost" came a retransmission late.
        late = [int(x) for x in re.findall(r"'late': (\d+)", lossy.log())]
        check("lossy-tcp-relay: the relay held data back as lost", late and max(late) > 0, lossy.log()[-2000:])
    finally:
        lossy.stop()


def turn_phone():
    """A phone whose token names a TURN server as its only ICE server (its
    one candidate is the address relayed for it there) logs in and sees
    live view with picture and sound; the TURN server carried it."""
    if not os.path.exists("/usr/bin/turnserver"):
        check("turnserver is installed", False, "")
        return
    work = os.path.join(tmp, "turn")
    os.makedirs(work)
    coturn = Coturn(work, prefix=in_ns, extra=["--allow-loopback-peers"])
    try:
        check("the TURN server is up", coturn.wait_ready(prefix=in_ns), coturn.log()[-2000:])
        r = phone("--turn", "127.0.0.1:%d" % coturn.port, "--relay-auth", "kova:secret", "live", "--seconds", "2",
                  "--out", os.path.join(tmp, "turn.h264"), "--audio", os.path.join(tmp, "turn.wav"), timeout=120)
        res = result(r)
        check("turn: the phone logs in and sees live view with picture and sound", r.returncode == 0 and
              res.get("video_frames", 0) > 0 and res.get("audio_bytes", 0) > 0, r.stdout[-800:] + r.stderr[-2000:])
        if r.returncode == 0:
            v = mc.probe_video(os.path.join(tmp, "turn.h264"), "h264")
            check("turn: the live video decodes", "error" not in v and v["frames"] > 0, str(v))

        def relayed():
            """What the TURN server relayed: its allocations' usage, logged
            as each one closes after the phone hung up."""
            return sum(int(x) for x in re.findall(r"usage: .*?rb=(\d+)", coturn.log()))
        until(lambda: relayed() > 20000, 20)
        check("turn: the session went through the TURN server", "CREATE_PERMISSION processed, success" in
              coturn.log() and relayed() > 20000, f"{relayed()} bytes relayed\n" + coturn.log()[-3000:])
    finally:
        coturn.stop()


def used_token_issued():
    """When the token the station activated with was issued (s), or None."""
    try:
        with open(os.path.join(state, "tokens.json")) as f:
            used = [v.get("issued") for v in json.load(f).values() if v.get("used_by")]
    except (FileNotFoundError, ValueError):
        return None
    return used[0] if len(used) == 1 else None


watch = None
dev_id = ""
try:
    env = {"KOVA_CLOUD_CA": ca[0], "KOVA_CLOUD_CA_KEY": ca[1], "KOVA_CLOUD_HTTPS_PORT": "0",
           "KOVA_CLOUD_MQTT_PORT": "0", "KOVA_CLOUD_MQTTS_PORT": "0", "KOVA_BOARD_PROVISION": "1"}
    peers = peers_dir(tmp, {"cloud.sh": '. "$here/peers.d/cloud.sh"\n', "indoor.sh": INDOOR_SIM,
                            "provision.sh": '. "$here/peers.d/provision.sh"\n'})
    with Station(build, source, root, peers, runner_log, wrap=in_ns, env=env) as st:
        started = time.monotonic()
        # Provisioned (one token handed over), activated, online.
        online = st.wait_for(re.escape(ONLINE), st.app_log, 400)
        online_at = time.time()
        check("the station comes online", online,
              read(runner_log)[-2000:] + read(os.path.join(root, "run/provision.log"))[-2000:] +
              read(os.path.join(root, "run/cloud.log"))[-3000:] + read(st.app_log)[-5000:])
        issued = used_token_issued()
        check("activated with one token", issued is not None, str(used_tokens()))
        if online and issued is not None:
            # From the phone's handover: online while the phone still waits
            # on its "connecting" page (120 s; board/host/peers.d/provision.sh
            # then hands over a new token, as the app does). That wait is the
            # bound, not what an idle machine happens to take.
            took = online_at - issued
            print(f"online {time.monotonic() - started:.1f} s after the runner started, "
                  f"{took:.1f} s after the token was issued")
            check("online within the phone's 120 s wait after the handover", took <= PHONE_WAIT_S,
                  f"({took:.0f} s)")
        devs = {k: v for k, v in devices().items() if v.get("active")}
        check("the emulator shows one activated device", len(devs) == 1, json.dumps(devices())[:2000])
        if online and len(devs) == 1:
            dev_id, dev = next(iter(devs.items()))
            activated, local_key = dev.get("activated"), dev.get("localKey")

            watch = Watch(dev_id)
            check("cloud_emu watch subscribed", watch.wait_ready(), read(watch.out_path))
            dp_round(st, watch, True, "first start")

            # The card runs full (15000 KB free of 8 GB): 2 at the monitor's
            # next capacity round; room again: 1.
            seen = len(watch.reports())
            set_card(8 << 20, 15000)
            check("DP 110 reports the full card (2)", watch.wait_report(110, 2, 90, seen),
                  read(watch.out_path)[-3000:] + read(st.app_log)[-3000:])
            seen = len(watch.reports())
            set_card(8 << 20, 4 << 20)
            check("DP 110 reports the card back to normal (1)", watch.wait_report(110, 1, 90, seen),
                  read(watch.out_path)[-3000:] + read(st.app_log)[-3000:])

            browse_then_record(st)
            begun = time.monotonic()
            event = recording_unseen(st)
            rec = ended_media_free_the_card(st, event)
            print(f"recording unseen and ended media: {time.monotonic() - begun:.0f} s")
            begun = time.monotonic()
            tcp_relay_phones(event, rec)
            print(f"phones on the TCP relay: {time.monotonic() - begun:.0f} s")
            begun = time.monotonic()
            turn_phone()
            print(f"phone through TURN: {time.monotonic() - begun:.0f} s")

            # The indoor unit orders a reboot: the runner starts the station
            # again, which comes online with what it has stored.
            check("the indoor line carries frames both ways", line_both_ways(root), read(st.indoor_log)[-2000:])
            st.indoor("56")
            check("the station rebooted (86) and was started again",
                  st.wait_for(r"run-board: station rebooted", runner_log, 60),
                  read(runner_log)[-2000:] + read(st.indoor_log)[-1500:])
            back = until(lambda: read(st.app_log).count(ONLINE) >= 2, 240)
            check("online again after the reboot", back, read(st.app_log)[-5000:])
            dev = devices().get(dev_id, {})
            check("same activation after the reboot", dev.get("activated") == activated and
                  dev.get("localKey") == local_key and len([d for d in devices().values() if d.get("active")]) == 1,
                  json.dumps(devices())[:2000])
            check("no second token used", len(used_tokens()) == 1, str(used_tokens()))
            if back:
                dp_round(st, watch, True, "after the reboot")
                dp_round(st, watch, False, "after the reboot")
    log = read(os.path.join(root, "run/app.log"))
    bad = [l for l in log.splitlines() if re.search(r"ERROR: (Address|Leak)Sanitizer|runtime error:", l)]
    check("no sanitizer report from the station", not bad, "\n".join(bad[:20]))
    check("the runner stopped cleanly", "run-board: stopped" in read(runner_log), read(runner_log)[-2000:])
    if failures:
        print(read(runner_log)[-2000:])
        print(log[-6000:])
finally:
    if watch:
        watch.stop()
    leave(netns, tmp)

finish("station cloud: ok")
