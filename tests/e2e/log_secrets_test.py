#!/usr/bin/python3
"""The scenario test's log scan (log_secrets.py) over log lines of the
forms the station prints: a secret whole, its first characters before a
mask, an ICE password in an offer, the firmware digest; and the masked
forms, which pass.

usage: log_secrets_test.py"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import log_secrets as ls  # noqa: E402

PASSWORD = "ad3f9c1e"
LOCAL_KEY = "gctdbp8z6son5y8b"
SHORT = "q7x"
DIGEST = "768C116E7720852988E3B3B54F0A04B37CCA29F7FF53131ED785FE5CAF60D95B"
WHOLE = {LOCAL_KEY: "localKey", DIGEST: "firmware digest"}
NAMED = [(PASSWORD, ls.name_words("p2pPassword"), "p2pPassword"),
         (LOCAL_KEY, ls.name_words("encryptKey"), "encryptKey"),
         (LOCAL_KEY, ls.name_words("localKey"), "localKey"),
         (SHORT, ls.name_words("pinKey"), "pinKey"),
         (DIGEST, {"hmac"}, "firmware digest")]

CASES = [
    # (line, leaks)
    ("[kova_ipc_p2p_common.cc:75] p2p passwd change to ad******", True),
    ("[kova_ipc_p2p_common.cc:174] get p2p passwd = ad3f9c1e", True),
    ("get ipc auth gw_local_key[gc**************]p2p_passwd[********]", True),
    ("get ipc auth gw_local_key[****************]p2p_passwd[********]", False),
    ("[kova_ipc_p2p_common.cc:75] p2p passwd change to ******", False),
    ("[kova_encryptor.cc:163] encryptKey [gc**************]", True),
    ("[kova_encryptor.cc:163] encryptKey [****************]", False),
    ("pin_key: q7x", True),
    ("pin_key: ***", False),
    ("target file hmac:" + DIGEST, True),
    ("sdk calc file hmac: " + DIGEST.lower(), True),
    ("Decode Rev:{\"url\":\"http://h/f.bin\",\"hmac\":\"***\",\"version\":\"9.9.9\"}", False),
    ("ctx process incomming msg: topic(0), msg:{\"sdp\":\"v=0\\r\\na=ice-ufrag:3fae\\r\\na=ice-pwd:c2b\\r\\n\"}", True),
    ("{\"session\":{\"iceUfrag\":\"3fae1e775b23\",\"icePassword\":\"c2b276f6\"}}", True),
    ("a=ice-pwd:****", False),
    ("ctx process incomming msg: topic(0), 646 bytes", False),
    # a password's name followed by other words that happen to start alike
    ("p2p passwd report adapter ready", False),
]

failed = 0
for line, leaks in CASES:
    got = ls.line_leaks(line, WHOLE, NAMED)
    if bool(got) != leaks:
        failed += 1
        print("FAIL: %s\n  expected %s, found %s" % (line, "a leak" if leaks else "none", got))
if failed:
    sys.exit(1)
print("log_secrets: %d cases ok" % len(CASES))
