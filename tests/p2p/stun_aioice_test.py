#!/usr/bin/python3
"""The station's STUN codec against python3-aioice's: our ICE check request,
answers and error answers parse and verify (FINGERPRINT and
MESSAGE-INTEGRITY) in aioice; aioice's messages decode and verify in ours."""
import os
import subprocess
import sys
from collections import OrderedDict

from aioice import stun

PEER = os.path.join(os.environ.get("KOVA_BINARY_DIR", "build"), "tests/p2p/stun_codec_peer")
KEY = "pwd-of-the-check-0123456789abcd"
checks = []


def peer(*args):
    out = subprocess.run([PEER, *args], capture_output=True, text=True, timeout=30)
    return out.stdout


def check(name, cond):
    checks.append((name, bool(cond)))
    print(("ok   " if cond else "FAIL ") + name)


def ours_in_aioice():
    data = bytes.fromhex(peer("check", KEY).strip())
    m = stun.parse_message(data, integrity_key=KEY.encode())
    a = m.attributes
    check("check request parses and verifies", m.message_method == stun.Method.BINDING
          and m.message_class == stun.Class.REQUEST)
    check("check request attributes", a["USERNAME"] == "R" * 31 + ":" + "L" * 31
          and a["PRIORITY"] == 0x6EFFFFFF and a["ICE-CONTROLLING"] == 0xFFFFFFFF12345678
          and "USE-CANDIDATE" in a and a["SOFTWARE"].rstrip("\0") == "kova_p2p_sdk_v3.3.1"
          and "FINGERPRINT" in a)
    check("transaction id begins AVOK", m.transaction_id[:4] == b"AVOK")
    try:
        stun.parse_message(data, integrity_key=b"another key")
        check("wrong key refused", False)
    except ValueError:
        check("wrong key refused", True)
    for ip, port in (("198.18.0.2", 40000), ("2001:db8::7", 3478)):
        r = stun.parse_message(bytes.fromhex(peer("answer", KEY, ip, str(port)).strip()), integrity_key=KEY.encode())
        check("answer " + ip, r.message_class == stun.Class.RESPONSE
              and r.attributes["XOR-MAPPED-ADDRESS"] == (ip, port))
    e = stun.parse_message(bytes.fromhex(peer("error", KEY, "487").strip()), integrity_key=KEY.encode())
    check("error answer", e.message_class == stun.Class.ERROR and e.attributes["ERROR-CODE"] == (487, "Role Conflict"))


def decode(msg, key=KEY):
    return peer("decode", bytes(msg).hex(), key).splitlines()


def aioice_in_ours():
    req = stun.Message(stun.Method.BINDING, stun.Class.REQUEST, attributes=OrderedDict([
        ("USERNAME", "evtj:h6vY"), ("PRIORITY", 0x6E0001FF), ("ICE-CONTROLLED", 0x932FF9B151263B36),
        ("USE-CANDIDATE", None)]))
    req.add_message_integrity(KEY.encode())
    out = decode(req)
    check("aioice request verifies", "integrity 0" in out and "USERNAME evtj:h6vY" in out
          and "PRIORITY %d" % 0x6E0001FF in out and "ICE-CONTROLLED %d" % 0x932FF9B151263B36 in out
          and "USE-CANDIDATE " in out and "FINGERPRINT " in out)
    check("aioice request with another key fails", "integrity 401" in decode(req, "other"))
    for ip, port in (("198.18.0.9", 5000), ("2001:db8::9", 6000)):
        resp = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, transaction_id=req.transaction_id)
        resp.attributes["XOR-MAPPED-ADDRESS"] = (ip, port)
        resp.add_message_integrity(KEY.encode())
        out = decode(resp)
        check("aioice answer " + ip, "integrity 0" in out and "XOR-MAPPED-ADDRESS %s:%d" % (ip, port) in out)
    err = stun.Message(stun.Method.BINDING, stun.Class.ERROR, transaction_id=req.transaction_id)
    err.attributes["ERROR-CODE"] = (487, "Role Conflict")
    err.add_message_integrity(KEY.encode())
    out = decode(err)
    check("aioice error answer", "integrity 0" in out and "ERROR-CODE 487 Role Conflict" in out)
    bad = bytearray(bytes(err))
    bad[-10] ^= 1
    check("aioice message with a flipped bit fails", any(l.startswith("decode 10030") for l in decode(bad)))


def main():
    ours_in_aioice()
    aioice_in_ours()
    good = sum(1 for _, ok in checks if ok)
    print("ok %d/%d" % (good, len(checks)))
    return 0 if good == len(checks) else 1


if __name__ == "__main__":
    sys.exit(main())
