#!/usr/bin/python3
"""The phone app's binding-token frame on the station's LAN protocol (TCP
6668, frame type 12, payload {"token": ...} encrypted with the station's
LAN key before activation), as the app sends it to a wired station.

usage: lan_token.py TOKEN [--host H] [--port P] [--timeout S]
Prints the station's answer as one JSON line; 0 when its return code is 0."""
import argparse
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tools/cloud"))
from cloudemu.codec import aes_ecb_encrypt  # noqa: E402
from cloudemu.lan import App, encode  # noqa: E402

BIND_TOKEN = 12


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("token")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=6668)
    ap.add_argument("--timeout", type=float, default=5.0)
    args = ap.parse_args()
    # The LAN key before activation: MD5 of the station's built-in text.
    key = hashlib.md5(b"kova-lan-default").digest()
    app = App(args.host, args.port, args.timeout)
    try:
        app.send(encode(1, BIND_TOKEN, aes_ecb_encrypt(key, json.dumps({"token": args.token}).encode())))
        fr = app.next()
    finally:
        app.close()
    print(json.dumps({"type": fr["type"], "seq": fr["seq"], "rc": fr["rc"]}))
    return 0 if fr["rc"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
