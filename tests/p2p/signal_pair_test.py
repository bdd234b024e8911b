#!/usr/bin/python3
"""Two transports (p2p_signal_peer processes) trade their signalling through
this script as the cloud would, connect, and move data byte-exact on every
channel both ways: through coturn on 127.0.0.1 over server-reflexive
candidates and over TURN relays only, and through the test relay server over
UDP and over TCP with no ICE at all.

On a relay the caller is connected once its own relay socket is, and it
sends at once, as the phone sends its login: its first bytes go before the
callee has even had the offer (the offer is held back until they went), and
must still arrive."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from ice_peer import Coturn  # noqa: E402

BIN = os.environ.get("KOVA_BINARY_DIR", "build")
SRC = os.environ.get("KOVA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PEER = os.path.join(BIN, "tests/p2p/p2p_signal_peer")
CHANNELS = 4
SIZES = [200000, 60000, 30000, 100000]
# The phone's login record.
LOGIN_BYTES = 104


class Peer:
    def __init__(self, args, name, log):
        self.name = name
        self.proc = subprocess.Popen([PEER] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                     text=True, bufsize=1)
        self.cond = threading.Condition()
        self.items = []
        self.forward = None
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                item = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.items.append(item)
                fwd = self.forward
                self.cond.notify_all()
            if fwd and "out" in item:
                fwd(item)
        with self.cond:
            self.items.append(None)
            self.cond.notify_all()

    def send(self, line):
        with self.lock:
            try:
                self.proc.stdin.write(line + "\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

    def wait(self, pred, timeout):
        end = time.time() + timeout
        with self.cond:
            while True:
                for it in self.items:
                    if it is not None and pred(it):
                        return it
                if None in self.items or time.time() >= end:
                    return None
                self.cond.wait(min(0.2, max(0.0, end - time.time())))

    def outgoing(self):
        with self.cond:
            return [it for it in self.items if it and "out" in it]

    def counters(self, timeout=5):
        with self.cond:
            mark = len(self.items)
        self.send("counters")
        end = time.time() + timeout
        with self.cond:
            while time.time() < end:
                for it in self.items[mark:]:
                    if it and it.get("event") == "counters":
                        return it
                self.cond.wait(0.2)
        return None

    def stop(self):
        self.send("quit")
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.reader.join(timeout=5)


def candidate_type(text):
    msg = json.loads(text).get("msg", {})
    c = msg.get("candidate")
    if c is None:
        return None
    if not c:
        return ""
    words = c.split()
    return words[words.index("typ") + 1] if "typ" in words else "?"


def make_forwarder(target, only):
    """Passes MQTT texts on as the cloud would; with only, candidates of other
    types stay behind."""
    def fwd(item):
        if item["out"] != "mqtt":
            return
        t = candidate_type(item["text"])
        if only and t not in (None, "", only):
            return
        target.send(item["text"])
    return fwd


def token(sid, ices=None, udp=None, tcp=None):
    t = {"session": {"uid": "u", "devId": "dev1", "sessionId": sid, "iceUfrag": "CallerUfrag12",
                     "icePassword": "callerpasswordcallerpass", "aesKey": "8f1e2d3c4b5a69788796a5b4c3d2e1f0"}}
    if ices is not None:
        t["ices"] = ices
    if udp is not None:
        t["udpRelay"] = udp
    if tcp is not None:
        t["tcpRelay"] = tcp
    return json.dumps(t)


class Gate:
    """Holds what goes to a peer until opened, then passes it on in order."""

    def __init__(self, fwd):
        self.fwd, self.held, self.open_, self.lock = fwd, [], False, threading.Lock()

    def __call__(self, item):
        with self.lock:
            if not self.open_:
                self.held.append(item)
                return
        self.fwd(item)

    def open(self):
        with self.lock:
            self.open_, held, self.held = True, self.held, []
        for it in held:
            self.fwd(it)


def wait_for(pred, seconds):
    end = time.time() + seconds
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()


def run_case(name, work, tok, only=None, relay=None, tcp=False):
    """With relay (the caller connects on a relay alone), the caller's first
    bytes (a login's 104) go before the callee has the offer."""
    print("--", name, flush=True)
    log = open(os.path.join(work, name.replace(" ", "_") + ".log"), "w")
    callee = Peer(["--id", "dev1", "--listen", "--seconds", "90"], "callee", log)
    caller = Peer(["--id", "phone", "--connect", "dev1", tok, "--seconds", "90"], "caller", log)
    early = LOGIN_BYTES if relay else 0
    try:
        callee.forward = make_forwarder(caller, only)
        to_callee = Gate(make_forwarder(callee, only))
        caller.forward = to_callee
        # Texts printed before the forwarders were set.
        for it in caller.outgoing():
            to_callee(it)
        for it in callee.outgoing():
            make_forwarder(caller, only)(it)
        if relay:
            c = caller.wait(lambda it: it.get("event") == "connect", 40)
            assert c and c["handle"] > 0, (c, caller.items[-5:])
            caller.send("send 0 %d" % early)
            assert wait_for(lambda: (caller.counters() or {}).get("tx", [0])[0] == early, 20), caller.counters()
            if tcp:
                # Written to the relay before the callee is there.
                assert wait_for(lambda: "tcp data held for the peer of" in relay.log(), 20), relay.log()[-2000:]
            assert "listen" not in [it.get("event") for it in callee.items if it], callee.items
        to_callee.open()
        ends = [p.wait(lambda it: it.get("event") in ("connect", "listen"), 40) for p in (caller, callee)]
        assert all(e and e["handle"] > 0 for e in ends), (ends, caller.items[-5:], callee.items[-5:])
        for ch in range(CHANNELS):
            caller.send("send %d %d" % (ch, SIZES[ch]))
            callee.send("send %d %d" % (ch, SIZES[ch] // 2))
        want = {"caller": [s // 2 for s in SIZES], "callee": [SIZES[0] + early] + SIZES[1:]}
        end = time.time() + 60
        done = False
        while time.time() < end and not done:
            got = {p.name: p.counters() for p in (caller, callee)}
            assert all(got.values()), got
            for p in got.values():
                assert p["bad"] == [0] * CHANNELS, got
            done = all(got[n]["rx"] == want[n] for n in want)
            if not done:
                time.sleep(0.3)
        print(got, flush=True)
        assert done, got
    finally:
        for p in (caller, callee):
            p.stop()
        log.close()
    print(name, "ok", flush=True)


class RelayServer:
    def __init__(self, sid, user, cred):
        self.err = tempfile.NamedTemporaryFile(prefix="relay-", suffix=".log")
        self.proc = subprocess.Popen([sys.executable, os.path.join(SRC, "tools", "relay", "relay_server.py"), "serve",
                                      "--session", "%s,%s,%s" % (sid, user, cred), "--no-ipv6"],
                                     stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.ports = json.loads(self.proc.stdout.readline())

    def log(self):
        with open(self.err.name, errors="replace") as f:
            return f.read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.err.close()


def main():
    with tempfile.TemporaryDirectory() as work:
        coturn = Coturn(work, extra=["--allow-loopback-peers"])
        try:
            assert coturn.wait_ready(), coturn.log()
            hp = "127.0.0.1:%d" % coturn.port
            stun = {"urls": "stun:" + hp}
            turn = {"urls": "turn:" + hp, "username": "kova", "credential": "secret"}
            run_case("coturn srflx", work, token("sig-srflx-0001", ices=[stun]), only="srflx")
            run_case("turn only", work, token("sig-turn-0001", ices=[turn]), only="relay")
            assert "CREATE_PERMISSION processed, success" in coturn.log(), coturn.log()[-2000:]
        finally:
            coturn.stop()
        # A relay server of its own for each case: a server pairs by session
        # id, and the UDP case's ended clients stay known to it.
        base = {"domain": "relay.localhost", "sessionId": "relay-sess", "username": "user",
                "credential": "credential-1"}
        for kind in ("udp", "tcp"):
            relay = RelayServer("relay-sess", "user", "credential-1")
            try:
                relayed = dict(base, urls=["%s4:127.0.0.1:%d" % (kind, relay.ports[kind + "4"])])
                run_case("relay " + kind, work, token("sig-%s-0001" % kind, **{kind: relayed}), relay=relay,
                         tcp=kind == "tcp")
            finally:
                relay.stop()
    print("signal pair ok")


if __name__ == "__main__":
    sys.exit(main())
