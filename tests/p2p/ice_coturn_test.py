#!/usr/bin/python3
"""Two station agents in two processes through coturn on 127.0.0.1: over
server-reflexive candidates (the unused TURN allocations are released), and
with turn: entries only over the relay. 20 datagrams echo each way."""
import json
import sys
import tempfile
import time

from ice_peer import Coturn, StationPeer


def released(coturn, count, timeout=10):
    """At least count allocations given up (a Refresh with lifetime 0)."""
    end = time.time() + timeout
    while time.time() < end:
        if coturn.log().count("REFRESH processed, success") >= count:
            return True
        time.sleep(0.2)
    return False


def run_case(name, coturn, servers, only, want_path, while_running=None):
    print("--", name)
    a = b = None
    try:
        a = StationPeer(servers, 2, only, forward=lambda l: b.send(l))
        b = StationPeer(servers, 1, only, forward=lambda l: a.send(l))
        # Lines printed before the other side existed.
        for line in a.signalling():
            b.send(line)
        for x in (a, b):
            st = x.wait_for("state ", 30)
            print(st)
            assert st and st.startswith("state connected path_type %d " % want_path), st
        for x in (a, b):
            x.send("ping 20")
        for x in (a, b):
            assert x.wait_for("pongs 20", 10), x.lines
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

            def both_released():
                # Both agents gave their unused allocation up on connecting.
                assert released(coturn, 2), coturn.log()

            run_case("srflx", coturn, json.dumps([stun, turn]), "srflx", 1, both_released)
            a, b = run_case("relay", coturn, json.dumps([turn]), "relay", 2)
            for x in (a, b):
                st = x.wait_for("state ", 0)
                assert " local 127.0.0.1:" in st, st
        finally:
            coturn.stop()
    print("ice coturn ok")


if __name__ == "__main__":
    sys.exit(main())
