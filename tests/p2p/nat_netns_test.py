#!/usr/bin/python3
"""The NAT type detector (p2p_probe nat) in network namespaces made here:
device - router - server on veth links in 198.18.0.0/15, coturn listening on
two addresses of the server. Each kind of NAT or filter is set up with
nftables and classified by the station and by coturn's
turnutils_natdiscovery, run in the same namespace; both must agree with the
expected type. Skipped (77) where namespaces or nft are not available."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
TAG = "kn%d" % os.getpid()
NS = {"dev": TAG + "d", "rtr": TAG + "r", "srv": TAG + "s"}
BIN = os.environ.get("KOVA_BINARY_DIR", "build")
PROBE = os.path.join(BIN, "tools/p2p_probe/p2p_probe")
S1, S2 = "198.18.1.2", "198.18.1.3"


def run(*args, check=True, timeout=60):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=timeout)


def nsx(ns, *args, check=True, timeout=60):
    return run("ip", "netns", "exec", NS[ns], *args, check=check, timeout=timeout)


def topology():
    for ns in NS.values():
        run("ip", "netns", "add", ns)
    run("ip", "link", "add", TAG + "a", "netns", NS["dev"], "type", "veth", "peer", "name", TAG + "b", "netns", NS["rtr"])
    run("ip", "link", "add", TAG + "c", "netns", NS["rtr"], "type", "veth", "peer", "name", TAG + "e", "netns", NS["srv"])
    nsx("dev", "ip", "addr", "add", "198.18.0.2/24", "dev", TAG + "a")
    nsx("rtr", "ip", "addr", "add", "198.18.0.1/24", "dev", TAG + "b")
    nsx("rtr", "ip", "addr", "add", "198.18.1.1/24", "dev", TAG + "c")
    nsx("srv", "ip", "addr", "add", S1 + "/24", "dev", TAG + "e")
    nsx("srv", "ip", "addr", "add", S2 + "/24", "dev", TAG + "e")
    for ns, links in (("dev", ["a"]), ("rtr", ["b", "c"]), ("srv", ["e"])):
        nsx(ns, "ip", "link", "set", "lo", "up")
        for l in links:
            nsx(ns, "ip", "link", "set", TAG + l, "up")
    nsx("dev", "ip", "route", "add", "default", "via", "198.18.0.1")
    nsx("srv", "ip", "route", "add", "198.18.0.0/24", "via", "198.18.1.1")
    nsx("rtr", "sysctl", "-qw", "net.ipv4.ip_forward=1")


def teardown():
    for ns in NS.values():
        run("ip", "netns", "del", ns, check=False)


def wait_listening(timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        out = nsx("srv", "ss", "-uln").stdout
        if all(("%s:%d" % (ip, p)) in out for ip in (S1, S2) for p in (3478, 3479)):
            return True
        time.sleep(0.1)
    return False


def ours():
    r = nsx("dev", PROBE, "nat", S1 + ":3478", S2 + ":3478", check=False, timeout=120)
    m = re.search(r"ipv4 nat_type (-?\d+)", r.stdout)
    return (int(m.group(1)) if m else None), r.stdout + r.stderr


def theirs():
    out = nsx("dev", "turnutils_natdiscovery", "-m", "-f", S1, check=False, timeout=120).stdout
    mapping = filtering = None
    for n, words in ((1, "Endpoint Independent"), (2, "Address Dependent"), (3, "Address and Port Dependent")):
        if re.search(words + r" Mapping", out, re.I):
            mapping = n
        if re.search(words + r" Filtering", out, re.I):
            filtering = n
    if re.search(r"No NAT", out, re.I) and mapping is None:
        mapping = 1
    if mapping is None or filtering is None:
        return None, out
    return 3 * (mapping - 1) + filtering, out


RULES = {
    "no NAT": None,
    "input admits what each socket sent to": ("dev", """
table inet kova {
  set seen {
    type ipv4_addr . inet_service
    flags dynamic, timeout
    timeout 120s
  }
  chain out {
    type filter hook output priority 0;
    meta l4proto udp update @seen { ip daddr . udp sport }
  }
  chain in {
    type filter hook input priority 0;
    iifname "lo" accept
    meta l4proto udp ip saddr . udp dport @seen accept
    meta l4proto udp drop
  }
}
"""),
    "conntrack-only input": ("dev", """
table inet kova {
  chain in {
    type filter hook input priority 0;
    iifname "lo" accept
    ct state established,related accept
    meta l4proto udp drop
  }
}
"""),
    "router with masquerade": ("rtr", """
table ip kova {
  chain post {
    type nat hook postrouting priority srcnat;
    oifname "%sc" masquerade
  }
}
""" % TAG),
    "router with masquerade fully-random": ("rtr", """
table ip kova {
  chain post {
    type nat hook postrouting priority srcnat;
    oifname "%sc" masquerade fully-random
  }
}
""" % TAG),
}
EXPECT = {"no NAT": 1, "input admits what each socket sent to": 2, "conntrack-only input": 3,
          "router with masquerade": 3, "router with masquerade fully-random": 9}


def main():
    if os.geteuid() != 0:
        print("skip: kernel: needs root for network namespaces")
        return SKIP
    if not shutil.which("nft") or not shutil.which("turnserver") or not os.path.exists(PROBE):
        print("skip: needs nft, coturn and p2p_probe")
        return SKIP
    try:
        teardown()
        topology()
    except (subprocess.CalledProcessError, OSError) as e:
        print("skip: kernel: cannot make namespaces: %s" % e)
        teardown()
        return SKIP
    tmp = tempfile.mkdtemp(prefix="kova-nat-")
    log = open(os.path.join(tmp, "turnserver.log"), "w")
    coturn = subprocess.Popen(["ip", "netns", "exec", NS["srv"], "/usr/bin/turnserver", "-n",
                               "--listening-ip=" + S1, "--listening-ip=" + S2, "--listening-port=3478",
                               "--no-tls", "--no-dtls", "--no-cli", "--log-file=stdout", "--simple-log",
                               "--pidfile=" + os.path.join(tmp, "pid"), "--userdb=" + os.path.join(tmp, "db")],
                              stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    failures = 0
    try:
        if not wait_listening():
            print("FAIL coturn did not listen")
            return 1
        for name, rule in RULES.items():
            for ns in ("dev", "rtr"):
                nsx(ns, "nft", "flush", "ruleset", check=False)
            if rule:
                r = subprocess.run(["ip", "netns", "exec", NS[rule[0]], "nft", "-f", "-"], input=rule[1], text=True,
                                   capture_output=True, timeout=30)
                if r.returncode != 0:
                    print("FAIL %s: nft refused the rules: %s" % (name, r.stderr))
                    failures += 1
                    continue
            got, our_out = ours()
            ref, ref_out = theirs()
            ok = got == EXPECT[name] and ref == EXPECT[name]
            failures += not ok
            print("%s %s: station %s, natdiscovery %s, expected %d" % ("ok  " if ok else "FAIL", name, got, ref,
                                                                        EXPECT[name]))
            if not ok:
                # Both detectors' own words, for the next look at a disagreement.
                print(our_out)
                print(ref_out)
    finally:
        coturn.terminate()
        try:
            coturn.wait(timeout=10)
        except subprocess.TimeoutExpired:
            coturn.kill()
            coturn.wait()
        log.close()
        teardown()
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
