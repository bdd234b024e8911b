#!/usr/bin/python3
"""Two station agents in two processes through coturn on 127.0.0.1: over
server-reflexive candidates (the unused TURN allocation is released), and
with turn: entries only over the relay; 20 datagrams echo each way. Also
p2p_probe ice --turn (two agents in one process, one with the turn: entry
only) reports a relayed path for both."""
import json
import subprocess
import sys
import tempfile
import time

from ice_peer import PROBE, Coturn, Relay, StationPeer


def released(coturn, count, timeout=10):
    """At least count allocations given up (a Refresh with lifetime 0)."""
    end = time.time() + timeout
    while time.time() < end:
        if coturn.log().count("REFRESH processed, success") >= count:
            return True
        time.sleep(0.2)
    return False


def run_case(name, coturn, servers, only, want_path, while_running=None, servers_b=None):
    print("--", name)
    a = b = None
    try:
        to_a, to_b = Relay(), Relay()
        a = StationPeer(servers, 2, only, forward=to_b)
        b = StationPeer(servers_b or servers, 1, only, forward=to_a)
        to_b.attach(b)
        to_a.attach(a)
        for x in (a, b):
            st = x.wait_for("state ", 30)
            print(st)
            assert st and st.startswith("state connected "), st
        for x in (a, b):
            x.send("ping 20")
        for x in (a, b):
            assert x.wait_for("pongs 20", 10), x.lines
        # The path as the statistics give it once both sides have every
        # candidate line (a check may have come before its candidate).
        for relay in (to_a, to_b):
            assert relay.wait_sent("cand-end", 30), "a side never ended its candidates"
        for x in (a, b):
            x.send("stats")
        for x in (a, b):
            st = x.wait_for("stats ", 10)
            print(st)
            assert st and st.startswith("stats path_type %d " % want_path), st
        if while_running:
            while_running()
    finally:
        for x in (a, b):
            if x:
                x.stop()
    return a, b


def main():
    with tempfile.TemporaryDirectory() as work:
        coturn = Coturn(work, extra=["--allow-loopback-peers"])
        try:
            assert coturn.wait_ready(), coturn.log()
            hp = "127.0.0.1:%d" % coturn.port
            stun = {"urls": "stun:" + hp}
            turn = {"urls": "turn:" + hp, "username": "kova", "credential": "secret"}

            def released_on_connecting():
                # The controlling agent gave its unused allocation up.
                assert released(coturn, 1), coturn.log()

            # The controlled side has no relay of its own: the checks it
            # would send from one, which reach the other side as
            # peer-reflexive and so outrank a server-reflexive pair, would
            # make the path a relayed one whenever they are answered before
            # the nomination.
            run_case("srflx", coturn, json.dumps([stun, turn]), "srflx", 1, released_on_connecting,
                     servers_b=json.dumps([stun]))
            # The probe's own pair: one agent with the turn: entry only.
            out = subprocess.run([PROBE, "ice", "--turn", "kova:secret@" + hp, "--seconds", "30"],
                                 capture_output=True, text=True, timeout=60)
            print(out.stdout)
            assert out.returncode == 0 and out.stdout.count("state connected path_type 2 ") == 2, out
            assert "data ok" in out.stdout, out.stdout
            a, b = run_case("relay", coturn, json.dumps([turn]), "relay", 2)
            for x in (a, b):
                st = x.wait_for("stats ", 0)
                assert " local 127.0.0.1:" in st, st
        finally:
            coturn.stop()
    print("ice coturn ok")


if __name__ == "__main__":
    sys.exit(main())
