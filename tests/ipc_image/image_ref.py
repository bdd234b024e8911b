#!/usr/bin/python3
"""Plain-Python reference of the pixel routines, written from their
description alone: nearest-neighbour and bicubic resize (cubic convolution
with a = -1, weights x256 truncated, sum >> 16) of luma or I420 images, and
the erosion of the QR clean-up. The scale factors are single-precision
floats, as on the device, so every float step is rounded to float32.

  image_ref.py resize nearest|bicubic SW SH DW DH I420   (image on stdin)
  image_ref.py erode SIDE                                 (image on stdin)

The result goes to stdout as raw bytes."""
import struct
import sys


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def clamp(v, lo, hi):
    return lo if v < lo else hi if v > hi else v


def planes(img, w, h):
    n = w * h
    return img[:n], img[n:n + n // 4], img[n + n // 4:n + n // 2]


def nearest(src, sw, sh, dw, dh, i420):
    s = f32(dw / sw)
    out = bytearray(dw * dh)
    for y in range(dh):
        sy = clamp(int(f32(y / s)), 0, sh - 1)
        for x in range(dw):
            sx = clamp(int(f32(x / s)), 0, sw - 1)
            out[y * dw + x] = src[sy * sw + sx]
    if not i420:
        return bytes(out)
    _y, su, sv = planes(src, sw, sh)
    du, dv = bytearray(dw * dh // 4), bytearray(dw * dh // 4)
    for y in range(dh // 2):
        for x in range(dw // 2):
            cx = clamp(int(f32(x / s)), 0, sw // 2 - 1)
            cy = clamp(int(f32(y / s)), 0, sh // 2 - 1)
            i = cx + (sw * cy) // 2
            du[x + (dw * y) // 2] = su[i]
            dv[x + (dw * y) // 2] = sv[i]
    return bytes(out) + bytes(du) + bytes(dv)


def kernel(t):
    a = abs(t)
    if a < 1:
        return 1 - 2 * t * t + a * a * a
    if a < 2:
        return 4 - 8 * a + 5 * t * t - a * a * a
    return 0.0


def taps(pos, scale, size):
    f = f32(pos / scale)
    if f > size - 3:
        base = size - 3
    elif f > 1:
        base = int(f)
    else:
        base = 1
    d = f32(f - int(f))
    return base, [int(kernel(d + k) * 256.0) for k in (1.0, 0.0, -1.0, -2.0)]


def bicubic(src, sw, sh, dw, dh, i420):
    sx, sy = f32(dw / sw), f32(dh / sh)
    cols = [taps(x, sx, sw) for x in range(dw)]
    rows = [taps(y, sy, sh) for y in range(dh)]
    out = bytearray(dw * dh)
    for y in range(dh):
        ry, wy = rows[y]
        for x in range(dw):
            cx, wx = cols[x]
            total = 0
            for j in range(4):
                r = (ry - 1 + j) * sw
                for i in range(4):
                    total += wx[i] * wy[j] * src[r + cx - 1 + i]
            out[y * dw + x] = clamp(total >> 16, 0, 255)
    if not i420:
        return bytes(out)
    _y, su, sv = planes(src, sw, sh)
    du, dv = bytearray(dw * dh // 4), bytearray(dw * dh // 4)
    for y in range(dh // 2):
        cy = clamp(int(f32(y / sy)), 0, sh // 2 - 1)
        for x in range(dw // 2):
            cx = clamp(int(f32(x / sx)), 0, sw // 2 - 1)
            du[y * (dw // 2) + x] = su[cy * (sw // 2) + cx]
            dv[y * (dw // 2) + x] = sv[cy * (sw // 2) + cx]
    return bytes(out) + bytes(du) + bytes(dv)


def erode(img, side):
    out = bytearray(img)
    for r in range(1, side - 2):
        for c in range(1, side - 2):
            v = 255
            for dr in range(3):
                for dc in range(3):
                    if (dr, dc) != (1, 1):
                        v &= img[(r + dr) * side + c + dc]
            out[r * side + c] = v
    return bytes(out)


def main(argv):
    data = sys.stdin.buffer.read()
    if argv[1] == "resize":
        sw, sh, dw, dh, i420 = (int(a) for a in argv[3:8])
        fn = nearest if argv[2] == "nearest" else bicubic
        out = fn(data, sw, sh, dw, dh, i420)
    else:
        out = erode(data, int(argv[2]))
    sys.stdout.buffer.write(out)


if __name__ == "__main__":
    main(sys.argv)
