#!/usr/bin/env python3
"""Draws the application's icon set (PNG, fully opaque): a dark tile with
four candlesticks climbing to the right. Run from this folder to rewrite the
PNG files; only the Python standard library is needed."""
import struct
import zlib

SUPER = 4  # samples per pixel along each axis

# (centre x, body top, body bottom, wick top, wick bottom, rising) in 0..1
CANDLES = [
    (0.22, 0.58, 0.74, 0.50, 0.82, False),
    (0.40, 0.46, 0.66, 0.38, 0.72, True),
    (0.58, 0.40, 0.52, 0.32, 0.60, False),
    (0.76, 0.18, 0.44, 0.12, 0.50, True),
]
BODY_HALF = 0.065
WICK_HALF = 0.016
UP = (38, 166, 154)
DOWN = (239, 83, 80)
TOP = (29, 45, 80)
BOTTOM = (12, 20, 38)
BASELINE = (245, 185, 66)


def colour_at(x, y):
    for cx, bt, bb, wt, wb, rising in CANDLES:
        colour = UP if rising else DOWN
        if abs(x - cx) <= BODY_HALF and bt <= y <= bb:
            return colour
        if abs(x - cx) <= WICK_HALF and wt <= y <= wb:
            return colour
    if 0.86 <= y <= 0.885 and 0.12 <= x <= 0.88:
        return BASELINE
    t = y
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))


def render(size):
    rows = []
    n = SUPER * SUPER
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    c = colour_at((px + (sx + 0.5) / SUPER) / size, (py + (sy + 0.5) / SUPER) / size)
                    acc[0] += c[0]
                    acc[1] += c[1]
                    acc[2] += c[2]
            row += bytes((round(acc[0] / n), round(acc[1] / n), round(acc[2] / n), 255))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


FILES = {
    "16x16.png": 16,
    "24x24.png": 24,
    "32x32.png": 32,
    "48x48.png": 48,
    "64x64.png": 64,
    "128x128.png": 128,
    "128x128@2x.png": 256,
}

if __name__ == "__main__":
    for name, size in FILES.items():
        with open(name, "wb") as out:
            out.write(png(size, render(size)))
