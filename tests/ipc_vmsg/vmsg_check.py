#!/usr/bin/env python3
"""Checks a video message's media object with its key, independently of the
station's code: the 56-byte little-endian head (1, video codec, fps, width,
height, key-frame count, audio codec, bits, channels, rate, IV), then records
of {u32 type, u32 size, u64 timestamp ms, u64 pts} and their bytes; key
frames (1) and audio (3) are AES-128-CBC with PKCS#7 under the key (16
characters) and the head's IV, other video frames are plain.

usage: vmsg_check.py MEDIA KEY [--h264 OUT] [--json OUT]
"""
import argparse
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def decrypt(key, iv, data):
    if not data or len(data) % 16:
        raise ValueError('cipher of %d bytes' % len(data))
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    out = d.update(data) + d.finalize()
    pad = out[-1]
    if pad < 1 or pad > 16 or out[-pad:] != bytes([pad]) * pad:
        raise ValueError('bad padding')
    return out[:-pad]


def main():
    p = argparse.ArgumentParser()
    p.add_argument('media')
    p.add_argument('key')
    p.add_argument('--h264', default='')
    p.add_argument('--json', default='')
    a = p.parse_args()
    blob = open(a.media, 'rb').read()
    key = a.key.encode()
    if len(key) != 16 or len(blob) < 56:
        print('bad key or object too short')
        return 1
    names = ['version', 'video_codec', 'fps', 'width', 'height', 'key_frames', 'audio_codec', 'audio_bits',
             'audio_channels', 'audio_rate']
    head = dict(zip(names, struct.unpack('<10I', blob[:40])))
    iv = blob[40:56]
    head['iv'] = iv.hex()
    print(' '.join('%s=%s' % kv for kv in head.items()))
    records = []
    h264 = bytearray()
    pos = 56
    keys = 0
    try:
        while pos < len(blob):
            if pos + 24 > len(blob):
                raise ValueError('torn record header at %d' % pos)
            ftype, size, ts, pts = struct.unpack('<IIQQ', blob[pos:pos + 24])
            data = blob[pos + 24:pos + 24 + size]
            if len(data) != size:
                raise ValueError('torn record at %d' % pos)
            if ftype in (1, 3):
                plain = decrypt(key, iv, data)
            elif ftype == 0:
                plain = data
            else:
                raise ValueError('record type %d' % ftype)
            if ftype == 1:
                keys += 1
            if ftype in (0, 1):
                h264 += plain
            records.append({'type': ftype, 'size': size, 'plain': len(plain), 'ts': ts, 'pts': pts})
            pos += 24 + size
    except ValueError as e:
        print('FAIL: %s' % e)
        return 1
    if keys != head['key_frames']:
        print('FAIL: head counts %d key frames, records hold %d' % (head['key_frames'], keys))
        return 1
    if a.h264:
        open(a.h264, 'wb').write(h264)
    if a.json:
        json.dump({'head': head, 'records': records}, open(a.json, 'w'))
    print('all encrypted records decrypt, %d key frames' % keys)
    return 0


if __name__ == '__main__':
    sys.exit(main())
