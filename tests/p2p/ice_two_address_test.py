#!/usr/bin/python3
"""The station's ICE agent (p2p_probe ice --peer, controlled as when it
answers a browser) on a host with two addresses on one interface, 10.77.0.1
and 10.77.0.2, in a network namespace of its own; the peer in a second
namespace (10.77.0.3) joined by veth; coturn beside the station on
10.77.0.1 as its STUN server.

Checked: a Binding request sent to each of the station's host candidates
is answered from that very address and port (a peer drops an answer from
any other, RFC 8445 7.2.5.2.1); then python3-aioice, given only the
station's 10.77.0.2 candidate, connects as the controlling side and 20
datagrams echo each way.
Skipped (77) where root, namespaces or the tools are missing. The
namespaces are always removed.

Run with --check-side UFRAG PWD IP PORT, this file sends the one check from
inside the peer's namespace and prints "answer from IP PORT CLASS" or
"no answer"."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

from netns_pair import NetnsPair, run

SKIP = 77
TAG = "k2a%d" % os.getpid()
FIRST, SECOND, PEER_IP = "10.77.0.1", "10.77.0.2", "10.77.0.3"
STUN_PORT = 3478
HERE = os.path.dirname(os.path.abspath(__file__))
NET = NetnsPair(TAG, (("station", "s", FIRST), ("peer", "p", PEER_IP)))


def check_side(ufrag, pwd, ip, port):
    """One connectivity check as a controlling peer sends it."""
    from aioice import stun

    req = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)
    req.attributes["USERNAME"] = ufrag + ":peer"
    req.attributes["PRIORITY"] = 0x6EFFFFFF
    req.attributes["ICE-CONTROLLING"] = int.from_bytes(os.urandom(8), "big")
    req.add_message_integrity(pwd.encode())  # and FINGERPRINT
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((PEER_IP, 0))
    s.settimeout(0.5)
    for _ in range(10):  # the usual STUN retransmissions, bounded
        s.sendto(bytes(req), (ip, port))
        try:
            data, addr = s.recvfrom(2048)
        except socket.timeout:
            continue
        resp = stun.parse_message(data)
        if resp.transaction_id == req.transaction_id:
            print("answer from %s %d %s" % (addr[0], addr[1], resp.message_class.name), flush=True)
            return 0
    print("no answer", flush=True)
    return 1


def host_candidates(lines):
    """(ip, port) of the station's host candidate lines."""
    out = []
    for line in lines:
        f = line.split()
        if line.startswith("cand ") and "typ" in f and f[f.index("typ") + 1] == "host":
            out.append((f[-4], int(f[-3])))
    return out


def case(log):
    from ice_peer import Relay, StationPeer, aioice_peer, wait_connected

    st = ai = None
    servers = '[{"urls":"stun:%s:%d"}]' % (FIRST, STUN_PORT)
    try:
        to_st, to_ai = Relay(), Relay()

        def to_aioice(line):
            # Only the second address is offered to the peer.
            if not line.startswith("cand ") or (" %s " % SECOND) in line:
                to_ai(line)

        st = StationPeer(servers, 1, forward=to_aioice, prefix=NET.nsx("station"), log=log)
        assert st.wait_for("cand-end", 30), st.lines
        ufrag = st.wait_for("ufrag ", 1)[6:]
        pwd = st.wait_for("pwd ", 1)[4:]
        hosts = host_candidates(st.signalling())
        print("station host candidates: %s" % hosts)
        assert sorted(ip for ip, _ in hosts) == [FIRST, SECOND], hosts
        for ip, port in hosts:
            got = run(*NET.nsx("peer"), sys.executable, "-B", os.path.abspath(__file__), "--check-side", ufrag, pwd,
                      ip, str(port), check=False).stdout.strip()
            print("check to %s:%d: %s" % (ip, port, got))
            assert got == "answer from %s %d RESPONSE" % (ip, port), (ip, port, got)
        ai = aioice_peer(NET.nsx("peer"), "controlling", FIRST, STUN_PORT, to_st, log)
        to_st.attach(st)
        to_ai.attach(ai)
        # The station's own checks leave from both its addresses, so the
        # peer may learn the first as peer reflexive and nominate it.
        s1 = wait_connected(st, ai)
        assert (" local %s:" % SECOND) in s1 or (" local %s:" % FIRST) in s1, s1
        for x in (st, ai):
            x.send("ping 20")
        for x in (st, ai):
            assert x.wait_for("pongs", 15) == "pongs 20", x.lines
        print("20 datagrams echoed each way")
    finally:
        for x in (st, ai):
            if x:
                x.stop()


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--check-side":
        return check_side(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    sys.path.insert(0, HERE)
    from ice_peer import Coturn, aioice_missing

    missing = aioice_missing()
    if missing:
        print("skip: " + missing)
        return SKIP
    tmp = tempfile.mkdtemp()
    coturn = None
    try:
        try:
            NET.up()
            run(*NET.nsx("station"), "ip", "addr", "add", SECOND + "/24", "dev", TAG + "a")
        except (subprocess.CalledProcessError, OSError) as e:
            print("skip: kernel: no network namespaces here:", e)
            return SKIP
        coturn = Coturn(tmp, ip=FIRST, port=STUN_PORT, prefix=NET.nsx("station"))
        assert coturn.wait_ready(prefix=NET.nsx("station")), coturn.log()
        with open(os.path.join(tmp, "agents.log"), "w") as log:
            try:
                case(log)
            except AssertionError:
                log.flush()
                with open(os.path.join(tmp, "agents.log")) as f:
                    sys.stdout.write(f.read()[-20000:])
                raise
    finally:
        if coturn:
            coturn.stop()
        NET.down()
        shutil.rmtree(tmp, ignore_errors=True)
    print("ice two addresses ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
