#!/usr/bin/python3
"""Independent colour oracle: Pillow's JPEG YCbCr to RGB conversion of an
I420 image (chroma repeated over its 2 x 2 block).

  pil_ycbcr.py W H   (Y, U and V planes on stdin; R, G, B planes on stdout)"""
import sys

from PIL import Image


def main():
    w, h = int(sys.argv[1]), int(sys.argv[2])
    data = sys.stdin.buffer.read()
    n = w * h
    y, u, v = data[:n], data[n:n + n // 4], data[n + n // 4:n + n // 2]
    inter = bytearray(3 * n)
    for r in range(h):
        for c in range(w):
            i = r * w + c
            k = (r // 2) * (w // 2) + c // 2
            inter[3 * i:3 * i + 3] = bytes((y[i], u[k], v[k]))
    rgb = Image.frombytes("YCbCr", (w, h), bytes(inter)).convert("RGB")
    red, green, blue = rgb.split()
    sys.stdout.buffer.write(red.tobytes() + green.tobytes() + blue.tobytes())


if __name__ == "__main__":
    main()
