#!/usr/bin/python3
"""Writes IQ API bins and calibration bins for tests and fuzzing.

This writer follows the file layouts as documented (little-endian):

IQ API bin head (32 bytes): 0-3 unused, 4-7 version (major << 16 | minor),
8-11 data size (bytes of records after the head), 12-15 byte sum of those
bytes mod 2^32, 16-19 magic key, 20-23 unused, 24-27 checksum version (low
byte, 0 = no sum), 28-31 unused. Records back to back: key u32, group u32,
size u32, then size bytes: API id u16, part count u16, one u32 offset per
part, then the parts; part i starts at 4 + 4 * count + offset i.

Calibration bin head (20 bytes): version word (low byte the format, byte 1
non-zero when summed), data size (whole file, head included), byte sum of
the data size - 20 bytes after the head, two reserved words; then the data.

usage: make_bins.py OUT_DIR [--major N] [--minor N] [--key K]
"""
import argparse
import os
import struct

GROUP = 5


def u32(*v):
    return struct.pack('<%dI' % len(v), *v)


def pattern(api_id, size):
    """Recognisable opaque bytes for an IQ block."""
    return bytes(((api_id * 7 + i * 13 + (i >> 8)) & 0xFF) for i in range(size))


def record_data(api_id, parts, offsets=None):
    """Record data: id, count, offsets, parts placed back to back."""
    if offsets is None:
        offsets, at = [], 0
        for p in parts:
            offsets.append(at)
            at += len(p)
    return struct.pack('<HH', api_id, len(offsets)) + u32(*offsets) + b''.join(parts)


def record(key, data, size=None):
    return u32(key, GROUP, len(data) if size is None else size) + data


def iq_bin(records, major, minor, key, sum_version=1, checksum=None, data_size=None, trailer=b''):
    data = b''.join(records)
    s = sum(data) & 0xFFFFFFFF if checksum is None else checksum
    head = u32(0, (major << 16) | minor, len(data) if data_size is None else data_size, s, key, 0, sum_version, 0)
    return head + data + trailer


def cali_bin(fmt, summed, payload, data_size=None, checksum=None, reserved=(0x11, 0x22)):
    size = 20 + len(payload) if data_size is None else data_size
    if fmt >= 4:
        covered = payload[:max(0, size - 20)]
    else:
        covered = payload
    s = sum(covered) & 0xFFFFFFFF if checksum is None else checksum
    version = fmt | ((1 if summed else 0) << 8)
    second = size if fmt >= 4 else 0x33
    return u32(version, second, s) + u32(*reserved) + payload


# Control blocks with values a getter can show: EV compensation {value,
# step}, exposure mode, multi light-source attributes {on, peak ratio,
# scale %, 9 + 9 u16 corrections, pad}.
AE_EV = struct.pack('<iI', 3, 6)
AE_EXP_MODE = u32(2)
AWB_MULTI_LS = struct.pack('<IBB9H9H2x', 1, 4, 60, *range(100, 109), *range(200, 209))
assert len(AWB_MULTI_LS) == 44


def valid_records(key):
    return [
        record(key, record_data(0x1403, [AE_EV])),
        record(key, record_data(0x1404, [AE_EXP_MODE])),
        record(key, record_data(0x1804, [AWB_MULTI_LS])),
        record(key, record_data(0x1005, [pattern(0x1005, 76), b'\x99' * 8])),
        record(key, record_data(0x1008, [pattern(0x1008, 26120)])),
        # No apply row: skipped.
        record(key, record_data(0x1036, [pattern(0x1036, 1028)])),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('out')
    ap.add_argument('--major', type=int, default=1)
    ap.add_argument('--minor', type=int, default=0)
    ap.add_argument('--key', type=lambda x: int(x, 0), default=0x5A17C0DE)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    k, M, m = a.key, a.major, a.minor
    recs = valid_records(k)
    files = {}
    files['valid.bin'] = iq_bin(recs, M, m, k)
    files['nosum.bin'] = iq_bin(recs, M, m, k, sum_version=0, checksum=0xDEADBEEF)
    flipped = bytearray(files['valid.bin'])
    flipped[-1] ^= 0x40  # the last byte of the last record's part
    files['flipped.bin'] = bytes(flipped)
    files['major.bin'] = iq_bin(recs, M + 1, m, k)
    files['minor.bin'] = iq_bin(recs, M, m + 1, k)
    foreign = recs[:2] + [record(k ^ 0xFFFF, record_data(0x1004, [u32(7)]))] + recs[2:]
    files['foreign.bin'] = iq_bin(foreign, M, m, k)
    files['parts7.bin'] = iq_bin(recs[:1] + [record(k, record_data(0x1004, [u32(i) for i in range(7)]))], M, m, k)
    files['offset.bin'] = iq_bin(recs[:1] + [record(k, record_data(0x1004, [u32(1)], offsets=[5]))], M, m, k)
    files['recsize.bin'] = iq_bin(recs[:1] + [record(k, record_data(0x1004, [u32(1)]), size=64)], M, m, k)
    files['datasize.bin'] = iq_bin(recs, M, m, k, data_size=len(b''.join(recs)) + 1)
    files['short.bin'] = files['valid.bin'][:20]
    files['part0short.bin'] = iq_bin(recs[:1] + [record(k, record_data(0x1005, [pattern(0x1005, 40)]))], M, m, k)
    files['trailing.bin'] = iq_bin(recs, M, m, k, trailer=b'\x00' * 7)
    files['tailhead.bin'] = iq_bin(recs + [b'\x01\x02\x03\x04\x05'], M, m, k)

    payload = pattern(0x240F, 300)
    files['cali_v4_sum.bin'] = cali_bin(4, True, payload)
    files['cali_v4_nosum.bin'] = cali_bin(4, False, payload, checksum=0x12345678)
    files['cali_v4_badsum.bin'] = cali_bin(4, True, payload, checksum=(sum(payload) + 1) & 0xFFFFFFFF)
    files['cali_v4_part.bin'] = cali_bin(4, True, payload, data_size=20 + 200)
    files['cali_v2.bin'] = cali_bin(2, False, payload, checksum=0x12345678)
    files['cali_v2_sum.bin'] = cali_bin(2, True, payload)
    files['cali_big.bin'] = cali_bin(4, True, payload, data_size=20 + len(payload) + 1)
    files['cali_small.bin'] = cali_bin(4, False, payload, data_size=12)
    files['cali_short.bin'] = cali_bin(4, True, payload)[:16]
    for name, data in files.items():
        with open(os.path.join(a.out, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
