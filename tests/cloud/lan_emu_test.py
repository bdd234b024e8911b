#!/usr/bin/python3
"""The cloud emulator's phone-app side against a station's LAN agent
(lan_station_peer): heartbeat vector, query, a DP command reaching the
application and its report coming back, discovery through the host board's
broadcast seam, provisioning with a token the emulator issues; and, as a
device on the network without the key would, the station's report sent back
as a command and the app's command sent again are refused and reach nothing.

usage: lan_emu_test.py PEER_BINARY"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.environ.get("KOVA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
EMU = [sys.executable, "-B", os.path.join(SRC, "tools", "cloud", "cloud_emu")]
sys.path.insert(0, os.path.join(SRC, "tools", "cloud"))
from cloudemu import lan as phone  # noqa: E402  (the emulator's phone-app side)


def main():
    peer = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = []
    cond = threading.Condition()

    def reader():
        for ln in peer.stdout:
            with cond:
                lines.append(ln.strip())
                cond.notify_all()

    threading.Thread(target=reader, daemon=True).start()

    def wait_line(prefix, timeout=20):
        with cond:
            ok = cond.wait_for(lambda: any(l.startswith(prefix) for l in lines), timeout)
            if not ok:
                raise AssertionError("peer never printed %r; got %r" % (prefix, lines))
            return next(l for l in lines if l.startswith(prefix))

    failures = []

    def check(what, cond_ok, detail=""):
        print("%s %s %s" % ("ok  " if cond_ok else "FAIL", what, detail), flush=True)
        if not cond_ok:
            failures.append(what)

    try:
        _, tcp_port, disc_port, ap_port = wait_line("ports ").split()
        _, default_key, disc_key, ap_key, local_key = wait_line("keys ").split()
        root = wait_line("ready ").split(None, 1)[1]
        base = EMU + ["lan", "--timeout", "10", "--local-key", local_key, "--default-key", default_key,
                      "--disc-key", disc_key, "--ap-key", ap_key, "--port", tcp_port, "--udp-port", disc_port,
                      "--ap-port", ap_port]

        def emu(*args, state=None):
            cmd = list(base)
            if state:
                cmd[len(EMU):len(EMU)] = []
                cmd = EMU + ["--state", state] + base[len(EMU):]
            r = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                print(r.stderr, file=sys.stderr)
            return r.returncode, (json.loads(r.stdout.strip().splitlines()[-1]) if r.stdout.strip() else None)

        rc, out = emu("--seq", "5", "heartbeat")
        check("heartbeat vector", rc == 0 and out["hex"] == "000055aa00000000000000090000000c00000000b051ab030000aa55",
              out)
        rc, out = emu("query")
        check("query answers every known value", rc == 0 and json.loads(out["text"]) == {"dps": {"1": False, "2": 42}},
              out)
        rc, out = emu("dp", "--wait-report", '{"1":true}')
        check("dp answered", rc == 0 and out["rc"] == 0, out)
        wait_line("cmd 1=1")
        check("dp reaches the application", True)
        reps = (out or {}).get("reports", [])
        check("the application's report comes back as type 8",
              len(reps) == 1 and json.loads(reps[0])["dps"] == {"1": True}, reps)
        # A device without the key records what goes by: the app's command
        # (its phone's clock 2 s behind) and the station's report after it.
        key = local_key.encode()
        app = phone.App("127.0.0.1", int(tcp_port), 5)
        sent = phone.encode(1, phone.CMD, phone.envelope33('{"dps":{"2":7}}', 1, key, t=int(time.time()) - 2))
        app.send(sent)
        answer = report = None
        while answer is None or report is None:
            fr = app.next()
            if fr["type"] == phone.REPORT:
                report = fr
            else:
                answer = fr
        check("the app's command answered", answer["rc"] == 0, answer)
        wait_line("cmd 2=7")

        def refused(frame):
            thief = phone.App("127.0.0.1", int(tcp_port), 5)
            try:
                thief.send(frame)
                fr = thief.next()
                try:
                    thief.next()
                    closed = False
                except ConnectionError:
                    closed = True
                except TimeoutError:
                    closed = False
                return fr["rc"] == 1 and closed
            finally:
                thief.close()

        check("the report sent back as a command is refused, its connection closed",
              refused(phone.encode(1, phone.CMD, report["payload"])))
        check("the app's command sent again is refused, its connection closed", refused(sent))
        app.send(phone.encode(2, phone.CMD, phone.envelope33('{"dps":{"2":8}}', 2, key)))
        wait_line("cmd 2=8")
        app.close()
        with cond:
            check("the application got the value 7 once", sum(l == "cmd 2=7" for l in lines) == 1, lines)
        rc, out = emu("query", "--cid", "nobody")
        check("unknown device refused", rc == 1 and out["text"] == "devid not found", out)
        rc, out = emu("discover")
        ann = (out or {}).get("announce", {})
        check("discovery heard on the chosen port", rc == 0 and ann.get("gwId") == "dev0" and ann.get("active") == 2
              and ann.get("ablilty") == 0 and ann.get("ip") == "192.168.176.5", out)
        with open(os.path.join(root, "run", "datagrams.log")) as f:
            check("broadcast logged by the board", "255.255.255.255:%s " % disc_port in f.read())
        with tempfile.TemporaryDirectory() as state:
            rc, out = emu("provision", "--ssid", "home", "--passwd", "pw123456", state=state)
            check("provisioning sent", rc == 0, out)
            line = wait_line("ap ")
            check("provisioning reaches the station with the issued token",
                  line == "ap home/pw123456/%s" % out["token"] and len(out["token"]) == 14, line)
    finally:
        peer.stdin.close()
        try:
            peer.wait(timeout=30)
        except subprocess.TimeoutExpired:
            peer.kill()
            peer.wait()
    if peer.returncode != 0:
        failures.append("peer exit %d" % peer.returncode)
    print("failures: %s" % failures if failures else "all ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
