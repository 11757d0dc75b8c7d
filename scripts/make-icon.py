#!/usr/bin/env python3
"""Draws the wallet's tray icon (a white Z on a blue disc) as a Windows .ico
with 16x16 and 32x32 images, 32-bit with alpha: resources/ZEV.ico is made by
    python3 scripts/make-icon.py resources/ZEV.ico
"""
import math
import struct
import sys

BLUE = (0x1F, 0x7A, 0xC9)
RIM = (0x0D, 0x4A, 0x86)
WHITE = (0xFF, 0xFF, 0xFF)


def pixels(n):
    """Rows of (r, g, b, a), top row first."""
    c = (n - 1) / 2.0
    r = n / 2.0 - 0.5
    t = max(2, n // 8)  # stroke width of the Z
    m = n // 4  # the Z's margin inside the disc
    rows = []
    for y in range(n):
        row = []
        for x in range(n):
            d = math.hypot(x - c, y - c)
            if d > r + 0.5:
                row.append((0, 0, 0, 0))
                continue
            alpha = 255 if d <= r - 0.5 else int(255 * (r + 0.5 - d))
            inside = m <= x < n - m and m <= y < n - m
            bar = m <= y < m + t or n - m - t <= y < n - m
            diagonal = abs((x + y) - (n - 1)) < t * 0.75
            if inside and (bar or diagonal):
                colour = WHITE
            elif d > r - 1.5:
                colour = RIM
            else:
                colour = BLUE
            row.append(colour + (alpha,))
        rows.append(row)
    return rows


def bitmap(n):
    """BITMAPINFOHEADER (height doubled for the mask), BGRA bottom-up, AND mask."""
    rows = pixels(n)
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    colours = b''.join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    stride = (n + 31) // 32 * 4
    mask = b''
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + colours + mask


def main(path):
    sizes = [16, 32]
    images = [bitmap(n) for n in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, image in zip(sizes, images):
        out += struct.pack('<BBBBHHII', n, n, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(path, 'wb') as f:
        f.write(out + b''.join(images))


if __name__ == '__main__':
    main(sys.argv[1])
