#!/usr/bin/python3
"""Prints the keys and values of a key-value store directory.

Reads the three files on its own: kova_enckey.db (the 16-byte key, each
byte pair swapped and the two 8-byte halves exchanged), kova_user.db (a
28-byte little-endian header: crc32, version, wr_count, data_hd_size, magic
0x55AA55AA, mag_rec_max, mag_rec_cnt; then mag_rec_max records of 56 bytes:
valid u32, key char[36], size u32, start u32, datalen u16, padding u16,
crc32 u32; values are AES-128-ECB with PKCS#7 padding) and checks the
header CRC (CRC-32 of bytes 4 .. 28 + 56 * mag_rec_cnt) and every value's
CRC-32 over its stored bytes.

usage: kvdb_dump.py DIR [--file NAME]
Output: a header line, "header crc ok" (or "header crc BAD"), then one
"KEY = VALUE" line per valid record (VALUE as text, non-printable bytes as
\\xNN). Exit status 0 when everything checks, 1 otherwise.
"""
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HD = struct.Struct("<7I")
REC = struct.Struct("<I36sIIHHI")
MAGIC = 0x55AA55AA


def unswap_key(raw):
    halves = raw[8:] + raw[:8]
    out = bytearray(16)
    for i in range(0, 16, 2):
        out[i], out[i + 1] = halves[i + 1], halves[i]
    return bytes(out)


def show(value):
    out = []
    for b in value:
        c = chr(b)
        out.append(c if 0x20 <= b < 0x7F else "\\x%02x" % b)
    return "".join(out)


def decrypt(key, data):
    dec = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    plain = dec.update(data) + dec.finalize()
    pad = plain[-1] if plain else 0
    if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
        return None
    return plain[:-pad]


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    d = argv[1].rstrip("/") + "/"
    name = "kova_user.db"
    if len(argv) == 4 and argv[2] == "--file":
        name = argv[3]
    with open(d + "kova_enckey.db", "rb") as f:
        raw = f.read()
    if len(raw) != 16:
        print("key file is %d bytes, not 16" % len(raw))
        return 1
    key = unswap_key(raw)
    with open(d + name, "rb") as f:
        db = f.read()
    if len(db) < HD.size:
        print("file too short")
        return 1
    crc, version, wr_count, hd_size, magic, rec_max, rec_cnt = HD.unpack_from(db, 0)
    print("version %d wr_count %d data_hd_size %d records %d/%d" % (version, wr_count, hd_size, rec_cnt, rec_max))
    ok = True
    if magic != MAGIC or rec_cnt > rec_max or hd_size != HD.size + REC.size * rec_max or len(db) < hd_size:
        print("header invalid (magic 0x%08x)" % magic)
        return 1
    if zlib.crc32(db[4:HD.size + REC.size * rec_cnt]) == crc:
        print("header crc ok")
    else:
        print("header crc BAD")
        ok = False
    for i in range(rec_cnt):
        valid, k, size, start, datalen, _pad, vcrc = REC.unpack_from(db, HD.size + REC.size * i)
        if not valid:
            continue
        k = k.split(b"\0", 1)[0].decode("latin-1")
        stored = db[start:start + datalen]
        if len(stored) != datalen or datalen > size or zlib.crc32(stored) != vcrc:
            print("%s: value crc BAD" % k)
            ok = False
            continue
        plain = decrypt(key, stored) if version == 2 else stored
        if plain is None:
            print("%s: bad padding" % k)
            ok = False
            continue
        print("%s = %s" % (k, show(plain)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
