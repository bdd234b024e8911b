#!/usr/bin/python3
"""Talk-back from the station's live page on a busy machine: a measuring
tool, not a test (ctest does not run it).

Each run, in a network namespace of its own (loopback only): the local
cloud serves the live page, webrtc_station is online with it and writes
what its speaker plays to a WAV, one busy loop runs per processor named
(--busy), and headless Chromium (its defaults, a fake microphone playing a
tone from a WAV) opens the page. Once the picture plays, each talker in
turn puts its microphone on the page's audio sender (the page's sendrecv
audio, as a talk button would) for --talk seconds and takes it off again.
Recorded per run: the load average (at the start, the end and the highest
seen), per talker the seconds of its tone in the speaker's WAV against the
talk it sent (the driver's clock between putting the microphone on and
taking it off, and the audio RTP packets the browser counts sent between
its two samples; on a loaded machine both are read late, so the speaker
may hold a little more than either), the browser's connection
and ICE states with their times (from the page's RTCPeerConnection events),
the longest stretch the browser's selected pair saw no STUN response, the
station's session-close lines and talk-back counters, the namespace's UDP
receive-buffer overflows, and the longest silence of the station's log
during the talk.

With --talkers 3 three browsers watch at once, with tones of 700, 1000 and
1300 Hz, and talk in turn; the speaker's seconds are counted per tone.

With --real, STATION is a build tree (build/release, as scripts/run
builds it) and the whole station runs on the host board as scripts/run
starts it: board/host/run-board on a fresh root with its peers (the local
cloud serving the live page, the indoor unit, the phone that provisions
it). The speaker's seconds are counted in the board's speaker WAVs (each
kept as it grows, since a channel enabled again starts its file anew), the
transport's lines in the board's run/p2p.log, and --stacks samples the
station program's threads (its pid from run/app.pid).

usage: talk_under_load.py STATION_BINARY|BUILD_TREE [--real] [--runs N] [--talk S] [--talkers 1|3]
                          [--busy 2-7] [--station-cpus 6,7] [--browser-cpus 5]
                          [--out FILE.jsonl] [--keep] [--stacks]
--busy takes a list of processors, each named once per loop ("2-7,2-7": two
loops on each). --station-cpus puts the station side (the station with
every peer it starts, the local cloud) on those processors, and
--browser-cpus puts this tool, its samplers and the browsers on those: a
failing run then shows either side starved alone. --stacks samples the
station's threads with gdb while a browser gets no STUN responses (the
run's folder is then kept).
Each run prints one JSON line (also appended to --out); a table at the end."""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "demo"))
from chromium_viewer import FLAGS  # noqa: E402
from interop_run import StationRun, make_clip, read_json, wait_for  # noqa: E402
import board_run as br  # noqa: E402
import media_checks as mc  # noqa: E402

PY = "/usr/bin/python3"
RUN_BOARD = os.path.join(HERE, "..", "..", "board", "host", "run-board")
# A loaded machine's station comes online within this (provisioning included).
ONLINE_S = 300
TONES = (1000, 700, 1300)
# A 0.1 s block of the speaker's WAV counts as the tone's when this share of
# its energy lies at the tone's frequency.
TONE_SHARE = 0.5
# The station hands its speaker on once its holder has sent no talk for a
# second: a talker waits this long after the one before stopped.
TURN_GAP_S = 1.5
# Sampling period of the browser's figures and of the load.
SAMPLE_S = 1.0
# With --stacks: a browser that has had no STUN response for this long has
# the station's stacks sampled, at most MAX_STACKS times a run. (Chromium
# checks a pair it uses every 2.5 s or so.)
STALL_S, MAX_STACKS = 4.0, 3
# A line of the station's transport log: its monotonic milliseconds first.
STAMP = re.compile(r"^(\d+) (?:TRACE|DEBUG|INFO|NOTICE|WARN|ERROR)\s")

# Every RTCPeerConnection the page makes records its state changes (the
# page's own code is left as it is).
RECORDER_JS = r"""(() => {
  const Orig = window.RTCPeerConnection;
  window.kgStates = [];
  const Rec = function (...args) {
    const pc = new Orig(...args);
    const note = (what, state) => window.kgStates.push([Date.now(), what, state]);
    pc.addEventListener('connectionstatechange', () => note('pc', pc.connectionState));
    pc.addEventListener('iceconnectionstatechange', () => note('ice', pc.iceConnectionState));
    window.kgPc = pc;
    return pc;
  };
  Rec.prototype = Orig.prototype;
  Object.setPrototypeOf(Rec, Orig);
  window.RTCPeerConnection = Rec;
})();"""

TALK_JS = r"""const done = arguments[arguments.length - 1];
(async () => {
  const pc = window.kgPc;
  const t = pc.getTransceivers().find(x => x.receiver.track && x.receiver.track.kind === 'audio');
  if (!t) return done({error: 'no audio transceiver'});
  if (!window.kgMic) {
    const s = await navigator.mediaDevices.getUserMedia({audio: true, video: false});
    window.kgMic = s.getAudioTracks()[0];
  }
  await t.sender.replaceTrack(window.kgMic);
  done({ok: true, at: Date.now(), direction: t.currentDirection});
})().catch(e => done({error: String(e)}));"""

MUTE_JS = r"""const done = arguments[arguments.length - 1];
(async () => {
  const t = window.kgPc.getTransceivers().find(x => x.receiver.track && x.receiver.track.kind === 'audio');
  await t.sender.replaceTrack(null);
  done({ok: true, at: Date.now()});
})().catch(e => done({error: String(e)}));"""

STATS_JS = r"""const done = arguments[arguments.length - 1];
const pc = window.kgPc;
if (!pc) { done(null); } else pc.getStats().then(r => {
  const o = {at: Date.now(), pc: pc.connectionState, ice: pc.iceConnectionState, audio_in: 0, frames: 0,
             audio_out: 0, responses: 0, requests: 0, pair: ''};
  let pairId = '';
  r.forEach(s => { if (s.type === 'transport' && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId; });
  r.forEach(s => {
    if (s.type === 'inbound-rtp' && s.kind === 'audio') o.audio_in = s.packetsReceived || 0;
    if (s.type === 'inbound-rtp' && s.kind === 'video') o.frames = s.framesDecoded || 0;
    if (s.type === 'outbound-rtp' && s.kind === 'audio') o.audio_out = s.packetsSent || 0;
    if (s.type === 'candidate-pair' && s.id === pairId) {
      o.responses = s.responsesReceived || 0; o.requests = s.requestsSent || 0; o.pair = s.state;
    }
  });
  done(o);
}, e => done(null));"""


def load():
    return os.getloadavg()[0]


def cpu_list(text):
    out = []
    for part in filter(None, text.split(",")):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


class Busy:
    """One busy loop pinned to each processor named, ended by its id."""

    def __init__(self, cpus):
        self.procs = [subprocess.Popen(["taskset", "-c", str(c), "sh", "-c", "while :; do :; done"])
                      for c in cpus]

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.procs = []


# The transport's loop thread, by its name.
WORKER_COMM = "kova_p2p"
# Period of the worker thread's samples (without stopping the station).
WORKER_SAMPLE_S = 0.02
SYSCALLS = {0: "read", 1: "write", 7: "poll", 20: "writev", 23: "select", 35: "nanosleep", 44: "sendto",
            45: "recvfrom", 46: "sendmsg", 47: "recvmsg", 202: "futex", 230: "clock_nanosleep", 232: "epoll_wait",
            281: "epoll_pwait", 441: "epoll_pwait2"}


class WorkerWatch:
    """Samples the station's transport loop thread from /proc while it runs,
    without stopping it: its state (R running or runnable, S asleep, D), the
    system call it waits in (a futex's address names the lock) and its CPU
    time; and what waits unread in the station's UDP sockets (the bytes
    queued in them and the datagrams they dropped so far, from this
    namespace's /proc/net/udp): a worker asleep beside queued bytes does not
    read them, an empty queue means nothing came. A line a sample in
    worker.txt: monotonic s, state, call, first argument, CPU ticks, queued
    bytes, drops; the station's maps are kept beside it."""

    def __init__(self, pid_of, path):
        self.pid_of, self.path = pid_of, path
        self.stop_ev = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def find(self):
        pid = self.pid_of()
        if not pid:
            return None, None
        try:
            for tid in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    if f.read().strip() == WORKER_COMM:
                        return pid, int(tid)
        except OSError:
            pass
        return None, None

    def sockets(self, pid):
        """The inodes of the station's sockets."""
        found = set()
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if link.startswith("socket:["):
                    found.add(link[8:-1])
        except OSError:
            pass
        return found

    @staticmethod
    def udp_queues(inodes):
        """Bytes queued unread and datagrams dropped, summed over the UDP
        sockets named."""
        queued = drops = 0
        for name in ("/proc/net/udp", "/proc/net/udp6"):
            try:
                with open(name) as f:
                    next(f)
                    for line in f:
                        p = line.split()
                        if len(p) >= 13 and p[9] in inodes:
                            queued += int(p[4].split(":")[1], 16)
                            drops += int(p[12])
            except (OSError, StopIteration, ValueError):
                pass
        return queued, drops

    def loop(self):
        pid = tid = None
        inodes, inodes_at = set(), 0.0
        with open(self.path, "w") as out:
            while not self.stop_ev.is_set():
                if tid is None:
                    pid, tid = self.find()
                    if tid is None:
                        self.stop_ev.wait(0.5)
                        continue
                    try:
                        shutil.copyfile("/proc/%d/maps" % pid, self.path + ".maps")
                    except OSError:
                        pass
                try:
                    base = "/proc/%d/task/%d/" % (pid, tid)
                    with open(base + "stat") as f:
                        st = f.read().rsplit(")", 1)[1].split()
                    with open(base + "syscall") as f:
                        sc = f.read().split()
                except OSError:
                    pid = tid = None
                    continue
                call = SYSCALLS.get(int(sc[0]), sc[0]) if sc and sc[0].lstrip("-").isdigit() else (sc[0] if sc else "?")
                if time.monotonic() - inodes_at >= 1.0:
                    inodes, inodes_at = self.sockets(pid), time.monotonic()
                queued, drops = self.udp_queues(inodes)
                out.write("%.3f %s %s %s %d %d %d\n" % (time.monotonic(), st[0], call, sc[1] if len(sc) > 1 else "-",
                                                         int(st[11]) + int(st[12]), queued, drops))
                self.stop_ev.wait(WORKER_SAMPLE_S)

    def stop(self):
        self.stop_ev.set()
        self.thread.join(5)


def worker_during(path, start, end):
    """What the worker's samples between start and end (monotonic s) show:
    the share of each state and call, and the CPU seconds it had."""
    rows = []
    try:
        with open(path) as f:
            for line in f:
                p = line.split()
                if len(p) >= 5 and start <= float(p[0]) <= end:
                    rows.append(p)
    except OSError:
        return {}
    if not rows:
        return {}
    kinds = {}
    for p in rows:
        k = "running" if p[1] == "R" else "%s %s(%s)" % (p[1], p[2], p[3] if p[2] == "futex" else "")
        kinds[k] = kinds.get(k, 0) + 1
    queued = [int(p[5]) for p in rows if len(p) >= 7]
    return {"samples": len(rows), "cpu_s": (int(rows[-1][4]) - int(rows[0][4])) / os.sysconf("SC_CLK_TCK"),
            "most_queued_bytes": max(queued) if queued else None,
            "drops": (int(rows[-1][6]) - int(rows[0][6])) if queued else None,
            "where": {k: round(v / len(rows), 2) for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])[:6]}}


class Talker:
    def __init__(self, run, name, freq):
        self.run, self.name, self.freq = run, name, freq
        self.driver = None
        self.samples = []
        self.talk = None

    def open(self, page):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        tmp = os.path.join(self.run.tmp, self.name)
        os.makedirs(tmp)
        tone = os.path.join(tmp, "tone.wav")
        # The fake microphone plays the file over and over.
        mc.write_tone(tone, self.freq, 40, rate=16000)
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for flag in FLAGS + ["--user-data-dir=" + os.path.join(tmp, "profile"),
                             "--use-file-for-fake-audio-capture=" + tone]:
            opts.add_argument(flag)
        service = Service("/usr/bin/chromedriver", log_path=os.path.join(tmp, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=opts)
        self.driver.set_script_timeout(60)
        self.driver.set_page_load_timeout(120)
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORDER_JS})
        self.driver.get(page)

    def view(self):
        return self.driver.execute_script("return window.liveView || null;") or {}

    def playing(self):
        v = self.view()
        return v.get("state") in ("failed", "closed") or (v.get("playing") and v.get("video", {}).get("frames", 0) >= 25)

    def stats(self):
        s = self.driver.execute_async_script(STATS_JS)
        if s:
            s["load"] = round(load(), 1)
            self.samples.append(s)
        return s

    def states(self):
        return self.driver.execute_script("return window.kgStates || [];")

    def close(self):
        if self.driver is not None:
            try:
                self.driver.get("about:blank")  # the page hangs its session up as it goes
                self.driver.quit()
            except Exception as exc:  # pylint: disable=broad-except
                print("the browser did not quit cleanly: %s" % exc, file=sys.stderr)
            self.driver = None


class Measure(StationRun):
    def __init__(self, station_bin, args):
        super().__init__(station_bin, "talk_load_",
                         prefix=["taskset", "-c", args.station_cpus] if args.station_cpus else None)
        self.args = args
        self.busy = None
        self.talkers = []
        self.speaker = os.path.join(self.tmp, "speaker.wav")
        self.result = {"talkers": []}

    def run(self):
        r = self.result
        # The machine is busy from the start: the station comes online and
        # the browser connects beside the loops too.
        self.busy = Busy(cpu_list(self.args.busy))
        self.started = time.monotonic()
        page = self.start()
        if not page:
            return
        if self.args.real:
            self.worker_watch = WorkerWatch(self.station_pid, os.path.join(self.tmp, "worker.txt"))
        r["load_start"] = round(load(), 1)
        r["rcvbuf_errors_before"] = udp_rcvbuf_errors()
        self.talkers = [Talker(self, "talker%s" % "ABC"[i], TONES[i]) for i in range(self.args.talkers)]
        for t in self.talkers:
            t.open(page)
        for t in self.talkers:
            if not wait_for(t.playing, 240, 0.5) or not t.view().get("playing"):
                r["error"] = "%s does not play: %s" % (t.name, {k: v for k, v in t.view().items() if k != "answer"})
                return
        r["connected_at"] = time.time()
        for i, t in enumerate(self.talkers):
            if i:
                self.watch(TURN_GAP_S)
            said = t.driver.execute_async_script(TALK_JS)
            if not said or said.get("error"):
                r["error"] = "%s cannot talk: %s" % (t.name, said)
                return
            before = t.stats() or {}
            start = time.monotonic()
            self.watch(self.args.talk)
            t.driver.execute_async_script(MUTE_JS)
            sent_s = time.monotonic() - start
            after = t.stats() or {}
            t.talk = {"from": said["at"], "seconds": sent_s,
                      "packets": after.get("audio_out", 0) - before.get("audio_out", 0)}
        # What the station still has queued reaches its speaker (bounded).
        last = -1
        end = time.monotonic() + 15
        while time.monotonic() < end and self.speaker_size() != last:
            last = self.speaker_size()
            self.watch(1.0)
        r["load_end"] = round(load(), 1)
        r["load_max"] = max([r["load_start"], r["load_end"]] + [s["load"] for t in self.talkers for s in t.samples])
        r["rcvbuf_errors"] = udp_rcvbuf_errors() - r["rcvbuf_errors_before"]
        self.summarise()

    def start(self):
        """The local cloud and the interop station, online: the live page's
        address (None with the result's error set)."""
        r = self.result
        clip = make_clip(self.tmp)
        uuid = "kova-load-uuid-%04d" % (os.getpid() % 10000)
        if not self.start_cloud(uuid, "authkeyloadtalk1"):
            r["error"] = "the local cloud did not start"
            return None
        if (self.start_station(clip, ["--speaker", self.speaker]) or {}).get("event") != "ready":
            r["error"] = "the station did not come online"
            return None
        devices = os.path.join(self.state, "devices.json")
        if not wait_for(lambda: ((read_json(devices) or {}).get(self.dev) or {}).get("p2pPassword"), 60):
            r["error"] = "no P2P password"
            return None
        return self.ports["web"] + "?dev=" + self.dev

    def station_pid(self):
        return self.station.proc.pid

    def speaker_samples(self):
        """The speaker's sample rate and samples."""
        rate, _, samples = mc.read_wav(self.speaker)
        return rate, samples

    def speaker_size(self):
        return os.path.getsize(self.speaker)

    def transport_log(self):
        return self.log_text("station.log.err")

    def station_counters(self):
        self.station.send("counters")
        c = self.station.wait_event(("counters",), 10) or {}
        return {k: c.get(k) for k in ("talkback_frames", "talkback_loud", "webrtc_sessions")}

    def tick(self):
        """Called at every sample of watch()."""

    def watch(self, seconds):
        """Samples every talker's figures every SAMPLE_S for seconds; with
        --stacks, the station's threads' stacks while a browser has had no
        STUN response for STALL_S."""
        end = time.monotonic() + seconds
        while True:
            for t in self.talkers:
                t.stats()
                if self.args.stacks and stalled_for(t.samples) >= STALL_S:
                    self.sample_stacks()
            self.tick()
            left = end - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(SAMPLE_S, left))  # the sampling period, not a wait for an event

    def sample_stacks(self):
        """The stacks of every thread of the station, by gdb (at most
        MAX_STACKS samples a run); their files are kept."""
        taken = self.result.setdefault("stacks", [])
        if len(taken) >= MAX_STACKS:
            return
        path = os.path.join(self.tmp, "stacks%d.txt" % len(taken))
        with open(path, "w") as f:
            f.write("monotonic %.3f\n" % time.monotonic())
            f.flush()
            subprocess.run(["gdb", "-p", str(self.station_pid()), "-batch", "-nx", "-ex", "thread apply all bt 30"],
                           stdout=f, stderr=subprocess.STDOUT, timeout=120, check=False)
        taken.append(path)
        self.args.keep = True

    def summarise(self):
        r = self.result
        # What the browsers and the station's log show is read first, and
        # the browsers are closed before the speaker's tones are counted:
        # that count is this tool's heaviest work, and it runs on the
        # browsers' processors (a browser starved by it would go
        # "disconnected" after the measure, for the tool's sake).
        r["measured_until_mono"] = round(time.monotonic(), 3)
        states_of = {t.name: t.states() for t in self.talkers}
        err = self.transport_log()
        r["close_lines"] = sorted(set(re.sub(r"^.*?(close session|rtc session)", r"\1", line).strip()
                                      for line in err.splitlines()
                                      if "close reason" in line or "close session[" in line))
        r["log_gap_s"] = log_gap(err)
        gap = rx_gap(err)
        r["rx_gap_s"] = gap
        if gap[0] and self.args.real:
            r["worker_in_rx_gap"] = worker_during(os.path.join(self.tmp, "worker.txt"), gap[1], gap[2])
            r["rx_gap_by_viewer"] = {who: g + [worker_during(os.path.join(self.tmp, "worker.txt"), g[1], g[2])]
                                     for who, g in rx_gap(err, by_viewer=True).items()}
        r["station"] = self.station_counters()
        for t in self.talkers:
            t.close()
        try:
            rate, samples = self.speaker_samples()
        except Exception as exc:  # pylint: disable=broad-except
            rate, samples = 8000, []
            r["speaker_error"] = str(exc)
        r["speaker_s"] = round(len(samples) / rate, 2)
        for t in self.talkers:
            heard = mc.tone_seconds(samples, rate, t.freq, TONE_SHARE) if samples else 0.0
            states = states_of[t.name]
            t0 = states[0][0] if states else 0
            gaps = response_gaps(t.samples)
            talk = t.talk or {}
            r["talkers"].append({
                "name": t.name, "tone_hz": t.freq, "talk_s": round(talk.get("seconds", 0), 1),
                "talk_packets_s": round(talk.get("packets", 0) * 0.02, 1), "heard_s": round(heard, 1),
                "share": round(heard / talk["seconds"], 3) if talk.get("seconds") else 0.0,
                "states": ["%+.1f %s:%s" % ((at - t0) / 1000.0, what, s) for at, what, s in states],
                "disconnected": any(s in ("disconnected", "failed") for _, _, s in states),
                "longest_no_stun_response_s": gaps,
                # A browser held up itself (its page answers no sampling)
                # shows here, not as a missing response.
                "longest_sample_gap_s": round(max([(b["at"] - a["at"]) / 1000.0
                                                   for a, b in zip(t.samples, t.samples[1:])] or [0.0]), 2),
                "audio_in_packets": (t.samples[-1]["audio_in"] if t.samples else 0),
                # Each sample: browser ms, STUN requests sent and responses
                # received on the selected pair, audio packets in and out.
                "samples": [[s["at"], s["requests"], s["responses"], s["audio_in"], s["audio_out"]]
                            for s in t.samples],
            })

    def cleanup(self):
        if getattr(self, "worker_watch", None):
            self.worker_watch.stop()
        for t in self.talkers:
            t.close()
        if self.busy:
            self.busy.stop()
        self.stop_processes()
        if self.args.keep:
            self.result["kept"] = self.tmp
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


class RealMeasure(Measure):
    """The same measure against the whole station on the host board, as
    scripts/run starts it: board/host/run-board on a fresh root with its
    peers (the local cloud serving the live page, the indoor unit, the
    provisioning phone), the station program of the build tree given."""

    def __init__(self, build, args):
        super().__init__(os.path.join(build, "app", "app"), args)
        self.build = build
        self.root = os.path.join(self.tmp, "board")
        self.kept = os.path.join(self.tmp, "speaker")
        self.generations = {}  # speaker file: [generation, size kept]
        self.log_at, self.last_rx_ms = 0, None

    def start(self):
        r = self.result
        self.spawn(self.prefix + [RUN_BOARD, "--build", self.build, "--root", self.root], "runner.log")
        app_log = br.app_log(self.root)
        if not wait_for(lambda: br.ONLINE in br.read(app_log), ONLINE_S, 0.5):
            r["error"] = "the station did not come online within %d s" % ONLINE_S
            return None
        self.state = os.path.join(self.root, ".board", "cloud")
        devs = br.until(lambda: br.active_devices(self.state), 60)
        if len(devs) != 1:
            r["error"] = "activated devices: %s" % json.dumps(br.devices(self.state))[:300]
            return None
        self.dev = next(iter(devs))
        if not wait_for(lambda: (br.devices(self.state).get(self.dev) or {}).get("p2pPassword"), 60):
            r["error"] = "no P2P password"
            return None
        ports = br.read_json(os.path.join(self.state, "ports.json"))
        if not ports.get("web"):
            r["error"] = "the cloud names no live page"
            return None
        r["online_after_s"] = round(time.monotonic() - self.started, 1)
        return ports["web"] + "?dev=" + self.dev

    def station_pid(self):
        return br.app_pid(self.root)

    def speaker_files(self):
        return sorted(glob.glob(os.path.join(self.root, "run", "speaker-dev*-chn*.wav")))

    def keep_speaker(self):
        """Keeps a copy of every speaker file as it grows: a channel enabled
        again starts its file anew, and what it held is kept."""
        os.makedirs(self.kept, exist_ok=True)
        for path in self.speaker_files():
            size = os.path.getsize(path)
            gen = self.generations.setdefault(path, [0, 0])
            if size < gen[1]:
                gen[0], gen[1] = gen[0] + 1, 0
            if size > gen[1]:
                shutil.copyfile(path, os.path.join(self.kept, "%s.%d" % (os.path.basename(path), gen[0])))
                gen[1] = size

    def tick(self):
        self.keep_speaker()
        if self.args.stacks and self.station_silent_s() >= STALL_S:
            self.sample_stacks()

    def station_silent_s(self):
        """How long (s) the station's transport has handled no STUN request
        from a viewer, once it handled one (its log's stamps are the
        monotonic clock's milliseconds, as this process's)."""
        try:
            with open(os.path.join(self.root, "run", "p2p.log"), "rb") as f:
                f.seek(self.log_at)
                chunk = f.read()
        except OSError:
            return 0.0
        cut = chunk.rfind(b"\n") + 1
        self.log_at += cut
        for line in chunk[:cut].decode(errors="replace").splitlines():
            m = STAMP.search(line)
            if m and "rx request" in line:
                self.last_rx_ms = int(m.group(1))
        if self.last_rx_ms is None:
            return 0.0
        return time.monotonic() - self.last_rx_ms / 1000.0

    def speaker_size(self):
        self.keep_speaker()
        return sum(os.path.getsize(p) for p in self.speaker_files())

    def speaker_samples(self):
        self.keep_speaker()
        rate, samples = 8000, []
        for path in sorted(glob.glob(os.path.join(self.kept, "*"))):
            try:
                rate, _, s = mc.read_wav(path)
            except Exception:  # pylint: disable=broad-except
                continue  # a copy taken while its header was being written
            samples.extend(s)
        return rate, samples

    def transport_log(self):
        return br.read(os.path.join(self.root, "run", "p2p.log"))

    def station_counters(self):
        app = br.read(br.app_log(self.root))
        return {"app_log_close_lines": len([l for l in app.splitlines() if "close" in l and "session" in l])}


def response_gaps(samples):
    """The longest time (s) the selected pair's STUN responses did not grow."""
    longest, since, count = 0.0, None, None
    for s in samples:
        if count is None or s["responses"] != count:
            count, since = s["responses"], s["at"]
        longest = max(longest, (s["at"] - since) / 1000.0)
    return round(longest, 1)


def stalled_for(samples):
    """How long (s) the selected pair's STUN responses have not grown, up to
    the last sample."""
    if not samples:
        return 0.0
    last = samples[-1]
    since = last["at"]
    for s in reversed(samples):
        if s["responses"] != last["responses"]:
            break
        since = s["at"]
    return (last["at"] - since) / 1000.0


def log_gap(text):
    """The longest time (s) between two lines of the station's transport log
    from the first STUN check a viewer sent on, and the line after it."""
    best, prev, after = 0.0, None, ""
    for line in text.splitlines():
        m = STAMP.search(line)
        if not m or (prev is None and "rx request" not in line):
            continue
        t = int(m.group(1)) / 1000.0
        if prev is not None and t - prev > best:
            best, after = t - prev, line[:160]
        prev = t
    return [round(best, 2), after]


def rx_gap(text, by_viewer=False):
    """The longest time (s) between two STUN requests the station's transport
    handled from a viewer, with its start and end (monotonic s); with
    by_viewer, each viewer's own (by its address): one viewer's silence
    shows there while the others' requests go on, and a viewer that sent
    none again up to the log's end (its session closed for silence) has
    that last stretch counted."""
    best, prev, last = {}, {}, None
    for line in text.splitlines():
        m = STAMP.search(line)
        if m:
            last = int(m.group(1)) / 1000.0
        if not m or "rx request" not in line:
            continue
        who = line.rsplit(" ", 1)[-1].strip() if by_viewer else ""
        t = int(m.group(1)) / 1000.0
        if who in prev and t - prev[who] > best.get(who, [0.0])[0]:
            best[who] = [round(t - prev[who], 2), prev[who], t]
        prev[who] = t
    if by_viewer:
        for who, t in prev.items():
            if last - t > best.get(who, [0.0])[0]:
                best[who] = [round(last - t, 2), t, last]
        return best
    return best.get("", [0.0, 0.0, 0.0])


def udp_rcvbuf_errors():
    """UDP receive-buffer overflows of this network namespace."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    head, vals = rows[0], rows[1]
    return int(vals[head.index("RcvbufErrors")])


def one_run(station_bin, args):
    """One run, in the network namespace this process was started in."""
    m = RealMeasure(station_bin, args) if args.real else Measure(station_bin, args)
    try:
        m.run()
    except Exception as exc:  # pylint: disable=broad-except
        m.result["error"] = "%s: %s" % (type(exc).__name__, exc)
    finally:
        m.cleanup()
    return m.result


def in_namespace(station_bin, args, index):
    """One run in a fresh network namespace: its result."""
    ns = "kg_talk_%d_%d" % (os.getpid(), index)
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        argv = ["ip", "netns", "exec", ns, PY, "-B", os.path.abspath(__file__), station_bin, "--inner",
                "--talk", str(args.talk), "--talkers", str(args.talkers), "--busy", args.busy] + \
            (["--keep"] if args.keep else []) + (["--stacks"] if args.stacks else []) + \
            (["--real"] if args.real else []) + \
            (["--station-cpus", args.station_cpus] if args.station_cpus else []) + \
            (["--browser-cpus", args.browser_cpus] if args.browser_cpus else [])
        p = subprocess.run(argv, capture_output=True, text=True, timeout=900)
        lines = [l for l in p.stdout.splitlines() if l.startswith("{")]
        res = json.loads(lines[-1]) if lines else {"error": "no result: %s" % p.stderr[-800:]}
    finally:
        subprocess.run(["ip", "netns", "del", ns], check=False)
    return res


def table(results):
    print("run | load start/max/end | talker | talk sent s (packets s) | tone heard s | share | disconnected | "
          "states | no-STUN-response s | station close | rcvbuf errors | log gap s")
    for i, r in enumerate(results, 1):
        if r.get("error"):
            print("%d | error: %s" % (i, r["error"]))
        for t in r.get("talkers", []):
            print("%d | %s/%s/%s | %s %d Hz | %.1f (%.1f) | %.1f | %.0f %% | %s | %s | %s | %s | %s | %s" % (
                i, r.get("load_start"), r.get("load_max"), r.get("load_end"), t["name"], t["tone_hz"], t["talk_s"],
                t["talk_packets_s"], t["heard_s"], 100 * t["share"], t["disconnected"], " ".join(t["states"]),
                "%s (sampling gap %s)" % (t["longest_no_stun_response_s"], t.get("longest_sample_gap_s")),
                "; ".join(r.get("close_lines", [])) or "none",
                r.get("rcvbuf_errors"), r.get("log_gap_s", [None])[0]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("station")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--talk", type=float, default=25.0)
    ap.add_argument("--talkers", type=int, default=1, choices=(1, 2, 3))
    ap.add_argument("--busy", default="2-7")
    ap.add_argument("--station-cpus", default="", help="processors of the station side (taskset's list)")
    ap.add_argument("--browser-cpus", default="", help="processors of this tool and its browsers")
    ap.add_argument("--out")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--stacks", action="store_true", help="gdb stack samples of the station during a stall")
    ap.add_argument("--real", action="store_true",
                    help="STATION is a build tree: the whole station on the host board, as scripts/run starts it")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    station = os.path.abspath(args.station)
    if args.inner:
        if args.browser_cpus:
            # This tool and the browsers it starts (the station side is
            # started under taskset with --station-cpus).
            os.sched_setaffinity(0, cpu_list(args.browser_cpus))
        print(json.dumps(one_run(station, args)), flush=True)
        return 0
    results = []
    for i in range(args.runs):
        res = in_namespace(station, args, i)
        res["run"] = i + 1
        res["utc"] = time.strftime("%H:%M:%S", time.gmtime())
        results.append(res)
        print(json.dumps(res), flush=True)
        if args.out:
            with open(args.out, "a") as f:
                f.write(json.dumps(res) + "\n")
    table(results)
    ok = all(not r.get("error") and r["talkers"] and all(t["share"] >= 0.9 and not t["disconnected"]
                                                          for t in r["talkers"]) for r in results)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
