#!/usr/bin/env python3
"""Walks the SD card's ".media" slices and lists their records.

A slice is a run of records, each a 24-byte little-endian head
(u32 type: 0 video, 1 key frame, 3 audio; u32 data size; u64 posix ms;
u64 pts us) followed by its data. Arguments are slice files or directories
(event directories, or any directory above them: every "*.media" below is
taken, slices of one event in number order).

For each slice one line: its records and "ok" when the record heads add up
exactly to the file size, else the offset of the first record that is torn
or not a record ("torn tail at offset N"). --h264 FILE writes the video
records' data of all slices, in order, as one Annex-B stream. --records
prints every record. Exit status 0 when every slice is ok, 1 when one is
not, 2 for a usage error.

Cloud slices ("<group start>_<offset>.media") carry their key frames and
audio encrypted (AES-128-CBC, PKCS#7): --key gives the 16-character media
key and --iv the IV in hex (default: the one IV of every cloud slice); the
records are then decrypted before --h264 writes them, and a record that
does not decrypt makes its slice bad.
"""
import argparse
import os
import struct
import sys

HEAD = struct.Struct("<IIQQ")
CLOUD_IV = "6b6f76612d63732d69762d3030303121"
TYPES = {0: "P", 1: "I", 3: "A"}
MAX_FRAME = 16 * 1024 * 1024


def slice_key(path):
    name = os.path.basename(path)
    stem = name[: -len(".media")]
    return (os.path.dirname(path), int(stem) if stem.isdigit() else -1, name)


def collect(paths):
    out = []
    for p in paths:
        if os.path.isdir(p):
            for root, dirs, files in os.walk(p):
                dirs.sort()
                out.extend(os.path.join(root, f) for f in files if f.endswith(".media"))
        else:
            out.append(p)
    return sorted(out, key=slice_key)


def walk(data):
    """(records, offset of the first bad byte or None)."""
    recs = []
    off = 0
    while off < len(data):
        if len(data) - off < HEAD.size:
            return recs, off
        typ, size, ts_ms, pts = HEAD.unpack_from(data, off)
        end = off + HEAD.size + size
        if typ not in TYPES or size > MAX_FRAME or end > len(data):
            return recs, off
        recs.append((off, typ, size, ts_ms, pts))
        off = end
    return recs, None


def decrypt(data, key, iv):
    """Plain bytes of one encrypted record, or None."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    if not data or len(data) % 16:
        return None
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = dec.update(data) + dec.finalize()
    pad = plain[-1]
    if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
        return None
    return plain[:-pad]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("paths", nargs="+")
    ap.add_argument("--h264", metavar="FILE", help="write the video data as Annex-B")
    ap.add_argument("--records", action="store_true", help="print every record")
    ap.add_argument("--key", help="media key of cloud slices (16 characters)")
    ap.add_argument("--iv", help="IV of cloud slices in hex (32 digits)")
    args = ap.parse_args(argv)
    key = iv = None
    if args.key is not None or args.iv is not None:
        try:
            key = (args.key or "").encode()
            iv = bytes.fromhex(args.iv or CLOUD_IV)
        except ValueError:
            iv = b""
        if len(key) != 16 or len(iv) != 16:
            print("--key needs 16 characters and --iv 32 hex digits", file=sys.stderr)
            return 2
    slices = collect(args.paths)
    if not slices:
        print("no .media slices found", file=sys.stderr)
        return 2
    out = open(args.h264, "wb") if args.h264 else None
    bad = False
    for path in slices:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            print(f"{path}: unreadable: {e.strerror}")
            bad = True
            continue
        recs, torn = walk(data)
        plain = {}
        if key is not None:
            for off, typ, size, _, _ in recs:
                if typ in (1, 3):
                    body = decrypt(data[off + HEAD.size: off + HEAD.size + size], key, iv)
                    if body is None:
                        print(f"{path}: record at offset {off} does not decrypt")
                        bad = True
                        body = b""
                    plain[off] = body
        counts = {t: sum(1 for r in recs if r[1] == t) for t in TYPES}
        first = TYPES[recs[0][1]] if recs else "-"
        span = f" {recs[0][3]}..{recs[-1][3]} ms" if recs else ""
        summary = (f"{path}: {len(recs)} records (I {counts[1]}, P {counts[0]}, audio {counts[3]}),"
                   f" first {first},{span}")
        if torn is None:
            print(f"{summary} ok")
        else:
            print(f"{summary} torn tail at offset {torn} (size {len(data)})")
            bad = True
        if args.records:
            for off, typ, size, ts_ms, pts in recs:
                print(f"  @{off} {TYPES[typ]} size {size} ts {ts_ms} pts {pts}")
        if out:
            for off, typ, size, _, _ in recs:
                if typ in (0, 1):
                    out.write(plain.get(off, data[off + HEAD.size: off + HEAD.size + size]))
    if out:
        out.close()
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
