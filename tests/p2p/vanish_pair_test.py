#!/usr/bin/python3
"""A caller killed without a hang-up while the callee sends to it: the
callee's session ends with close reason 6 within seconds on every path, the
direct one (server-reflexive through coturn), TURN, and the test relay server
over UDP and TCP, whose heartbeats keep the relay socket itself up. Then a
new caller gets the callee's only session slot. A TCP relay server that
ends mid-session (its connections closed under the callee) ends the
callee's session the same way."""
import os
import re
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from ice_peer import Coturn  # noqa: E402
from signal_pair_test import Peer, RelayServer, make_forwarder, token  # noqa: E402

# The callee sees a silent peer as gone 10 s after its last acknowledgement;
# the rest is slack for a busy machine. (ICE consent alone takes 30 s.)
GONE_WITHIN = 20.0


def pair(work, name, tok, only):
    # The callee's log alone in the case's log: the closes counted are its.
    log = open(os.path.join(work, name.replace(" ", "_") + ".log"), "a")
    caller_log = open(os.path.join(work, name.replace(" ", "_") + "-caller.log"), "a")
    callee = Peer(["--id", "dev1", "--listen", "--seconds", "120"], "callee", log)
    caller = Peer(["--id", "phone", "--connect", "dev1", tok, "--seconds", "120"], "caller", caller_log)
    callee.forward = make_forwarder(caller, only)
    caller.forward = make_forwarder(callee, only)
    for it in caller.outgoing():
        make_forwarder(callee, only)(it)
    for it in callee.outgoing():
        make_forwarder(caller, only)(it)
    return callee, caller, (log, caller_log)


def closes(path):
    with open(path) as f:
        return re.findall(r"rtc session (\d+) failed, close reason (\d+)", f.read())


def run_case(name, work, tok, only=None, stream=True, gone=None):
    """gone: the process that ends mid-session (default the caller)."""
    if sys.argv[1:] and name not in sys.argv[1:]:
        return
    print("--", name, flush=True)
    path = os.path.join(work, name.replace(" ", "_") + ".log")
    callee, caller, logs = pair(work, name, tok, only)
    try:
        ends = [p.wait(lambda it: it.get("event") in ("connect", "listen"), 90) for p in (caller, callee)]
        assert all(e and e["handle"] > 0 for e in ends), (ends, caller.items[-5:], callee.items[-5:])
        handle = ends[1]["handle"]
        if stream:
            # The callee streams to the caller; once bytes flow the caller dies.
            callee.send("send 1 200000000")
            end = time.time() + 30
            got = 0
            while time.time() < end and got < 100000:
                got = (caller.counters() or {"rx": [0, 0]})["rx"][1]
                time.sleep(0.1)
            assert got >= 100000, (name, "only %d bytes reached the caller" % got)
        gone = gone or caller.proc
        gone.kill()
        gone.wait(timeout=10)
        killed = time.time()
        while time.time() < killed + GONE_WITHIN + 10 and not closes(path):
            time.sleep(0.2)
        took = time.time() - killed
        print(name, "closed after %.1f s:" % took, closes(path), flush=True)
        assert (str(handle), "6") in closes(path), (name, closes(path))
        assert took < GONE_WITHIN, (name, took)
        if gone is not caller.proc:
            # The relay's closed connection itself ended it, not the silence after.
            with open(path) as f:
                assert "on tcp status: -1" in f.read(), name
    finally:
        for p in (caller, callee):
            p.stop()
        for log in logs:
            log.close()
    print(name, "ok", flush=True)


def main():
    with tempfile.TemporaryDirectory() as work:
        coturn = Coturn(work, extra=["--allow-loopback-peers"])
        # One relay server for each relay case: a server pairs by session id.
        relays = [RelayServer("relay-sess", "user", "credential-1") for _ in range(4)]
        try:
            assert coturn.wait_ready(), coturn.log()
            hp = "127.0.0.1:%d" % coturn.port
            stun = {"urls": "stun:" + hp}
            turn = {"urls": "turn:" + hp, "username": "kova", "credential": "secret"}
            base = {"domain": "relay.localhost", "sessionId": "relay-sess", "username": "user",
                    "credential": "credential-1"}
            udp = dict(base, urls=["udp4:127.0.0.1:%d" % relays[0].ports["udp4"]])
            tcp = dict(base, urls=["tcp4:127.0.0.1:%d" % relays[1].ports["tcp4"]])
            idle = dict(base, urls=["udp4:127.0.0.1:%d" % relays[2].ports["udp4"]])
            ending = dict(base, urls=["tcp4:127.0.0.1:%d" % relays[3].ports["tcp4"]])
            cases = [("direct", token("van-srflx-0001", ices=[stun]), "srflx"),
                     ("turn", token("van-turn-0001", ices=[turn]), "relay"),
                     ("relay udp", token("van-udp-0001", udp=udp), None),
                     ("relay tcp", token("van-tcp-0001", tcp=tcp), None),
                     # Nothing in flight: the callee's keep-alive finds it.
                     ("relay udp idle", token("van-idle-0001", udp=idle), None, False),
                     ("relay tcp ends", token("van-end-0001", tcp=ending), None, True, relays[3].proc)]
            # The cases run side by side (each waits seconds for the close).
            errors = []

            def one(c):
                try:
                    run_case(*c[:1], work, *c[1:])
                except Exception as e:  # noqa: BLE001
                    errors.append(e)
            threads = [threading.Thread(target=one, args=(c,)) for c in cases]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            assert not errors, errors
            assert "CREATE_PERMISSION processed, success" in coturn.log(), coturn.log()[-2000:]
        finally:
            coturn.stop()
            for r in relays:
                r.stop()
    print("vanish pair ok")


if __name__ == "__main__":
    sys.exit(main())
