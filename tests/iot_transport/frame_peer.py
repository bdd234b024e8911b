#!/usr/bin/python3
"""Packs and opens cloud frames with the cloud emulator's own codec, an
implementation written apart from the device's, for the framing tests.

  frame_peer.py pack PV PROTOCOL DATA SEQ T KEY   -> frame as hex
  frame_peer.py parse PV HEX KEY                  -> plain text
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "cloud"))
from cloudemu import codec  # noqa: E402


def main():
    if sys.argv[1] == "pack":
        pv, proto, data, seq, t, key = sys.argv[2:8]
        print(codec.pack_frame(pv, int(proto), data, int(seq), int(t), key).hex())
    else:
        pv, frame_hex, key = sys.argv[2:5]
        text, _ = codec.parse_frame(bytes.fromhex(frame_hex), key, pv)
        sys.stdout.write(text.rstrip("\0"))


if __name__ == "__main__":
    main()
