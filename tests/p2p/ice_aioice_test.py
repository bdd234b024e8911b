#!/usr/bin/python3
"""The station's ICE agent (p2p_probe ice --peer) against python3-aioice as an
independent agent, in two network namespaces joined by veth on
198.18.0.0/15 (aioice will not use 127.0.0.1), with coturn as the STUN
server beside the station. The station is controlling, then controlled:
both sides connect, 100 datagrams echo each way, and the pair survives 40 s
of aioice's consent checks (and the station's keep-alives). Skipped (77)
where namespaces or the tools are not available.

Run with --aioice-side ROLE STUN_IP STUN_PORT, this file is the aioice
agent itself, speaking the probe's line protocol on standard input and
output."""
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time

from netns_pair import NetnsPair, run

SKIP = 77
TAG = "ki%d" % os.getpid()
STATION_IP, PEER_IP = "198.18.0.1", "198.18.0.2"
STUN_PORT = 3478


# ---- the aioice side (runs inside the peer namespace) ----

def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def aioice_side(controlling, stun_ip, stun_port):
    import aioice

    conn = aioice.Connection(ice_controlling=controlling, stun_server=(stun_ip, stun_port), use_ipv6=False)
    await conn.gather_candidates()
    out("ufrag " + conn.local_username)
    out("pwd " + conn.local_password)
    for c in conn.local_candidates:
        out("cand " + c.to_sdp())
    out("cand-end")
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    state = {"pings": 0, "pongs": 0, "want": -1, "end": False, "connecting": None}

    async def receive():
        try:
            while True:
                data = await conn.recv()
                if data.startswith(b"ping"):
                    state["pings"] += 1
                    await conn.send(b"pong" + data[4:])
                elif data.startswith(b"pong"):
                    state["pongs"] += 1
                    if state["pongs"] == state["want"]:
                        out("pongs %d" % state["pongs"])
        except Exception as e:  # consent lost or closed
            out("state failed %r" % e)

    async def connect():
        try:
            await conn.connect()
        except Exception as e:
            out("state failed %r" % e)
            return
        out("state connected")
        asyncio.ensure_future(receive())

    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.decode().rstrip("\r\n")
        if line.startswith("ufrag "):
            conn.remote_username = line[6:]
        elif line.startswith("pwd "):
            conn.remote_password = line[4:]
        elif line.startswith("cand "):
            sdp = line[5:]
            if sdp.startswith("a=candidate:"):
                sdp = sdp[len("a=candidate:"):]
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(sdp))
        elif line == "cand-end":
            await conn.add_remote_candidate(None)
            state["end"] = True
        elif line.startswith("ping "):
            n = int(line[5:])
            state["want"] = state["pongs"] + n
            for i in range(n):
                await conn.send(b"ping %d" % i)
        elif line == "quit":
            out("pings-received %d" % state["pings"])
            break
        if state["end"] and conn.remote_username and conn.remote_password and not state["connecting"]:
            state["connecting"] = asyncio.ensure_future(connect())
    await conn.close()


# ---- the test (runs on the host) ----

NET = NetnsPair(TAG, (("station", "s", STATION_IP), ("peer", "p", PEER_IP)))
nsx, topology, teardown = NET.nsx, NET.up, NET.down


def run_case(name, station_role, log):
    from ice_peer import Relay, StationPeer, aioice_peer, wait_connected

    print("-- station", name)
    st = ai = None
    servers = '[{"urls":"stun:%s:%d"}]' % (STATION_IP, STUN_PORT)
    try:
        ai_role = "controlled" if station_role == 2 else "controlling"
        to_st, to_ai = Relay(), Relay()
        ai = aioice_peer(nsx("peer"), ai_role, STATION_IP, STUN_PORT, to_st, log)
        st = StationPeer(servers, station_role, forward=to_ai, prefix=nsx("station"), log=log)
        to_st.attach(st)
        to_ai.attach(ai)
        wait_connected(st, ai)
        for round_ in ("at once", "after 40 s"):
            for x in (st, ai):
                x.send("ping 100")
            for x in (st, ai):
                with x.cond:
                    x.lines = [l for l in x.lines if l is None or not l.startswith("pongs")]
            for x in (st, ai):
                assert x.wait_for("pongs", 15) == "pongs %d" % (100 if round_ == "at once" else 200), (round_, x.lines)
            print("100 datagrams echoed each way", round_)
            if round_ == "at once":
                time.sleep(40)
                for x in (st, ai):
                    assert not [l for l in x.lines if l and l.startswith("state failed")], x.lines
    finally:
        for x in (st, ai):
            if x:
                x.stop()
    for x in (st, ai):
        got = [l for l in x.lines if l and l.startswith("pings-received")]
        assert got and int(got[0].split()[1]) >= 200, x.lines


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--aioice-side":
        asyncio.run(aioice_side(sys.argv[2] == "controlling", sys.argv[3], int(sys.argv[4])))
        return 0
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from ice_peer import Coturn, aioice_missing

    missing = aioice_missing()
    if missing:
        print("skip: " + missing)
        return SKIP
    try:
        topology()
    except (subprocess.CalledProcessError, OSError) as e:
        print("skip: kernel: no network namespaces here:", e)
        teardown()
        return SKIP
    tmp = tempfile.mkdtemp()
    coturn = None
    try:
        coturn = Coturn(tmp, ip=STATION_IP, port=STUN_PORT, prefix=nsx("station"))
        assert coturn.wait_ready(prefix=nsx("station")), coturn.log()
        with open(os.path.join(tmp, "agents.log"), "w") as log:
            try:
                run_case("controlling", 2, log)
                run_case("controlled", 1, log)
            except AssertionError:
                log.flush()
                with open(os.path.join(tmp, "agents.log")) as f:
                    sys.stdout.write(f.read()[-20000:])
                raise
    finally:
        if coturn:
            coturn.stop()
        teardown()
        shutil.rmtree(tmp, ignore_errors=True)
    print("ice aioice ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
