#!/usr/bin/python3
"""The station's wpa_supplicant and hostapd files, parsed by Debian's own
wpa_supplicant and hostapd. Each daemon runs in a network namespace this
test makes (no wireless interface there, so it stops after reading its
configuration); a file passes when the daemon reports no "Line N:" error and
reads back the SSID the station meant. A file in the old raw form is the
control: the same check must catch it.

usage: wifi_conf_netns_test.py APP_NETWORK_TEST"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

test_bin = sys.argv[1]
failures = []
LINE_ERROR = re.compile(r"^Line \d+:", re.M)


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what} {detail}".rstrip())


def run(args, timeout=20, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, errors="replace", **kw)


for tool in ("wpa_supplicant", "hostapd"):
    if not shutil.which(tool, path="/usr/sbin:/sbin:/usr/bin"):
        print(f"{tool} missing: run scripts/install-deps")
        sys.exit(1)

ns = f"kova_wcfg_{os.getpid()}"
tmp = tempfile.mkdtemp(prefix="kova-wificonf-")
try:
    r = run(["ip", "netns", "add", ns])
    if r.returncode != 0:
        print(f"cannot make a network namespace: {r.stderr.strip()}")
        sys.exit(1)
    # An interface the daemons may look at, on the test address range; no radio.
    run(["ip", "-n", ns, "link", "set", "lo", "up"])
    run(["ip", "-n", ns, "link", "add", "kv0", "type", "veth", "peer", "name", "kv1"])
    run(["ip", "-n", ns, "addr", "add", "198.18.7.1/24", "dev", "kv0"])

    r = run([test_bin, "--gtest_filter=NetConfFiles.*"], env=dict(os.environ, KOVA_NET_CONF_OUT=tmp))
    check("the station wrote its files", r.returncode == 0, r.stdout[-2000:])

    def wpa(path):
        # -i names an interface the namespace lacks: the daemon parses the
        # file, then gives up on the driver.
        return run(["ip", "netns", "exec", ns, "timeout", "10", "wpa_supplicant", "-dd", "-i", "wlan9",
                    "-D", "nl80211", "-c", path]).stdout

    want_ssid = {
        "wpa_normal.conf": b"KovaTestNet",
        "wpa_quote_ssid.conf": b'my "home"',
        "wpa_newline_ssid.conf": b'a"\nkey_mgmt=NONE\n#',
        "wpa_quote_pass.conf": b"net",
        "wpa_open.conf": b"Cafe Free",
        "wpa_hexkey.conf": b"net",
    }
    for name, ssid in want_ssid.items():
        out = wpa(os.path.join(tmp, name))
        check(f"{name}: read", "Reading configuration file" in out, out[-1500:])
        check(f"{name}: no line errors", not LINE_ERROR.search(out), "\n".join(LINE_ERROR.findall(out)) + out[-1500:])
        # The dump shows 16 bytes a line.
        head = f"ssid - hexdump_ascii(len={len(ssid)}):\n     " + " ".join(f"{b:02x}" for b in ssid[:16])
        check(f"{name}: both blocks name the SSID", out.count(head) == 2, f"({head})\n{out[-1500:]}")
        check(f"{name}: two networks", out.count("start of a new network block") == 2, out[-1500:])
    out = wpa(os.path.join(tmp, "wpa_open.conf"))
    check("open network: no key management", out.count("key_mgmt: 0x4") == 2, out[-1500:])  # NONE

    # Keys: what wpa_supplicant takes from each file (the key itself, or the
    # one it derives from a quoted phrase) is wpa_passphrase's for the pair.
    key_line = re.compile(r"^PSK(?: \(from passphrase\))? - hexdump\(len=32\):((?: [0-9a-f]{2}){32})$", re.M)
    with open(os.path.join(tmp, "psk_list.txt")) as f:
        listed = [line.split() for line in f if line.strip()]
    check("pass phrases listed", len(listed) >= 10, str(len(listed)))
    for name, ssid_hex, phrase_hex in listed:
        ssid, phrase = bytes.fromhex(ssid_hex), bytes.fromhex(phrase_hex)
        r = subprocess.run(["wpa_passphrase", ssid, phrase], capture_output=True, timeout=20)
        want = [l.split(b"=", 1)[1].decode() for l in r.stdout.splitlines() if l.startswith(b"\tpsk=")]
        check(f"{name}: wpa_passphrase answers", r.returncode == 0 and len(want) == 1, repr(r.stdout[-500:]))
        out = run(["ip", "netns", "exec", ns, "timeout", "10", "wpa_supplicant", "-ddd", "-K", "-i", "wlan9",
                   "-D", "nl80211", "-c", os.path.join(tmp, name)]).stdout
        check(f"{name}: no line errors", not LINE_ERROR.search(out), "\n".join(LINE_ERROR.findall(out)) + out[-1500:])
        got = [m.replace(" ", "") for m in key_line.findall(out)]
        check(f"{name}: both blocks hold wpa_passphrase's key", want and got == want * 2, f"{got} != 2 x {want}")

    # The bulk file: every block's key is the one PBKDF2 derives for its
    # pair (as wpa_passphrase does), in order, two blocks a pair.
    with open(os.path.join(tmp, "psk_bulk.txt")) as f:
        pairs = [tuple(bytes.fromhex(h) for h in line.split()) for line in f if line.strip()]
    check("bulk pass phrases listed", len(pairs) > 4 * 95, str(len(pairs)))
    out = run(["ip", "netns", "exec", ns, "timeout", "60", "wpa_supplicant", "-ddd", "-K", "-i", "wlan9",
               "-D", "nl80211", "-c", os.path.join(tmp, "psk_bulk.conf")], timeout=90).stdout
    check("bulk: no line errors", not LINE_ERROR.search(out), "\n".join(LINE_ERROR.findall(out)) + out[-1500:])
    check("bulk: every block read", out.count("start of a new network block") == 2 * len(pairs),
          str(out.count("start of a new network block")))
    got = [m.replace(" ", "") for m in key_line.findall(out)]
    want = [hashlib.pbkdf2_hmac("sha1", phrase, ssid, 4096, 32).hex() for ssid, phrase in pairs for _ in (0, 1)]
    bad = [(pairs[i // 2], g, w) for i, (g, w) in enumerate(zip(got, want)) if g != w]
    check("bulk: every block holds its pair's key", len(got) == len(want) and not bad,
          f"{len(got)} keys for {len(want)} blocks; first wrong: {bad[:3]}")

    # Control: the raw form of an open network and of an injected SSID.
    control = os.path.join(tmp, "wpa_raw.conf")
    with open(control, "w") as f:
        f.write('ctrl_interface=/tmp/wpa_supplicant\nnetwork={\nssid="a"\nkey_mgmt=NONE\n#"\n'
                'key_mgmt=WPA-PSK\npsk=""\n}\n')
    out = wpa(control)
    check("control: the raw form is refused", LINE_ERROR.search(out) is not None, out[-1500:])
    # Control: a pass phrase with a quote then '#', written quoted.
    with open(control, "w") as f:
        f.write('network={\nssid=6e6574\nkey_mgmt=WPA-PSK\npsk="ab"cd#efgh"\n}\n')
    out = wpa(control)
    check("control: a quoted phrase with a quote then # is refused", LINE_ERROR.search(out) is not None, out[-1500:])

    def hostapd(path):
        return run(["ip", "netns", "exec", ns, "timeout", "10", "hostapd", "-dd", path]).stdout

    for name, ssid in (("hostapd_none.conf", "Velmorise-3FA0"), ("hostapd_injected.conf", None)):
        out = hostapd(os.path.join(tmp, name))
        check(f"{name}: read", f"Configuration file: {os.path.join(tmp, name)}" in out, out[-1500:])
        check(f"{name}: no line errors", not LINE_ERROR.search(out), out[-1500:])
        check(f"{name}: no WPA slipped in", "wpa=2" not in open(os.path.join(tmp, name)).read().split("ssid2=")[0])
    control = os.path.join(tmp, "hostapd_raw.conf")
    with open(control, "w") as f:
        f.write("interface=wlan9\nssid=ap\nwpa=2\nwpa_passphrase=x\n")
    out = hostapd(control)
    check("control: an injected WPA line is parsed (and refused)", LINE_ERROR.search(out) is not None, out[-1500:])
finally:
    subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    shutil.rmtree(tmp, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("wifi configuration files: ok")
