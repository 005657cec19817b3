#!/usr/bin/env python3
"""Writes src/shell/win32/quelmora.ico: the program's icon in the Windows build.

A white padlock with a keyhole on a rounded square that runs from deep teal at
the top to indigo at the bottom. Every size is drawn from the same shapes
(signed distances, 4 x 4 samples a pixel for smooth edges), so the small sizes
are drawn, not shrunk. 16 to 64 pixels are 32-bit bitmaps, 256 pixels a PNG,
as Windows expects them. The output is fully determined by this script, so
running it again gives the same bytes.

Usage: scripts/make-icon.py [OUTPUT]   (default: src/shell/win32/quelmora.ico)
"""
import math
import os
import struct
import sys
import zlib

SIZES = [16, 20, 24, 32, 40, 48, 64, 256]
PNG_FROM = 256  # this size and larger are stored as PNG
SAMPLES = 4     # per axis and pixel

TOP = (0x0F, 0x76, 0x6E)     # teal
BOTTOM = (0x31, 0x2E, 0x81)  # indigo
WHITE = (0xFF, 0xFF, 0xFF)


def rounded_box(px, py, cx, cy, hw, hh, r):
    """Signed distance to a rectangle centred on (cx, cy) with corner radius r."""
    qx = abs(px - cx) - (hw - r)
    qy = abs(py - cy) - (hh - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - r


def shapes(x, y):
    """Colour (r, g, b) and coverage at a point of the unit square, y down."""
    background = rounded_box(x, y, 0.5, 0.5, 0.47, 0.47, 0.2)
    if background > 0:
        return None
    t = min(max((y - 0.03) / 0.94, 0.0), 1.0)
    colour = tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))

    # The lock's body, with a keyhole (a round hole and a slot below it).
    body = rounded_box(x, y, 0.5, 0.62, 0.23, 0.17, 0.05)
    hole = math.hypot(x - 0.5, y - 0.585) - 0.055
    slot = rounded_box(x, y, 0.5, 0.67, 0.022, 0.07, 0.01)
    keyhole = min(hole, slot)
    lock_body = max(body, -keyhole)
    # The shackle: half a ring above the body, its legs down into it.
    ring_r, ring_w = 0.145, 0.055
    if y <= 0.38:
        shackle = abs(math.hypot(x - 0.5, y - 0.38) - ring_r) - ring_w / 2
    else:
        leg = min(abs(x - (0.5 - ring_r)), abs(x - (0.5 + ring_r))) - ring_w / 2
        shackle = max(leg, y - 0.5)
    lock = min(lock_body, shackle)
    if lock <= 0:
        colour = WHITE
    return colour


def draw(size):
    """Rows of (r, g, b, a) from the top, each pixel averaged over its samples."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    c = shapes(x, y)
                    if c is None:
                        continue
                    covered += 1
                    for i in range(3):
                        acc[i] += c[i]
            n = SAMPLES * SAMPLES
            if covered == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(v / covered) for v in acc) + (round(255 * covered / n),))
        rows.append(row)
    return rows


def bitmap_entry(rows):
    """A 32-bit DIB as icons hold it: header with double height, pixels bottom-up, AND mask."""
    size = len(rows)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def png_entry(rows):
    size = len(rows)
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for pixel in row:
            raw += bytes(pixel)

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b''))


def icon_file():
    images = [(size, png_entry(draw(size)) if size >= PNG_FROM else bitmap_entry(draw(size))) for size in SIZES]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = 0 if size >= 256 else size
        out += struct.pack('<BBBBHHII', side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', 'src', 'shell', 'win32', 'quelmora.ico')
    with open(target, 'wb') as f:
        f.write(icon_file())


if __name__ == '__main__':
    main()
