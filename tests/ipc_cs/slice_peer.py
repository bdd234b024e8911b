#!/usr/bin/python3
"""Opens cloud slices as the cloud does (cloudemu.objstore.decrypt_slice with
the media key the emulator handed to the device) and writes, per slice, the
records as "type timestamp pts length" lines followed by the plain bytes, and
the H.264 of all slices, in order, to one Annex-B file.

usage: slice_peer.py STATE DEVID OUT.records OUT.h264 SLICE..."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVA_SOURCE_DIR", ""), "tools", "cloud"))
from cloudemu.objstore import decrypt_slice  # noqa: E402


def main(argv):
    state, dev, out_rec, out_h264, slices = argv[1], argv[2], argv[3], argv[4], argv[5:]
    with open(os.path.join(state, "devices.json"), encoding="utf-8") as f:
        key = json.load(f)[dev]["mediaKey"]
    with open(out_rec, "wb") as rec, open(out_h264, "wb") as video:
        for path in slices:
            with open(path, "rb") as f:
                records = decrypt_slice(f.read(), key)
            for ftype, ts, pts, body in records:
                rec.write(b"%d %d %d %d\n" % (ftype, ts, pts, len(body)))
                rec.write(body)
                if ftype in (0, 1):
                    video.write(body)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
