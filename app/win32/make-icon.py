#!/usr/bin/env python3
"""Draws the program's icon, soundsystem-test.ico: a loudspeaker with two sound waves, white on a
navy rounded square (the Qt window draws the same picture at run time). Sizes 16 to 64 as 32-bit
bitmaps, 256 as PNG, as Windows wants them.  Usage: make-icon.py OUTPUT.ico"""
import math
import struct
import sys
import zlib

NAVY = (0, 0, 128)
WHITE = (255, 255, 255)


def inside_rounded_rect(x, y):
    # The square 2..62 with corners of radius 12, on a 64-unit canvas.
    if not (2 <= x <= 62 and 2 <= y <= 62):
        return False
    cx = min(max(x, 14), 50)
    cy = min(max(y, 14), 50)
    return (x - cx) ** 2 + (y - cy) ** 2 <= 144


def inside_polygon(x, y, points):
    inside = False
    for i in range(len(points)):
        (x1, y1), (x2, y2) = points[i], points[(i + 1) % len(points)]
        if (y1 > y) != (y2 > y) and x < (x2 - x1) * (y - y1) / (y2 - y1) + x1:
            inside = not inside
    return inside


SPEAKER = [(12, 25), (22, 25), (34, 14), (34, 50), (22, 39), (12, 39)]
# The waves: arcs of ellipses (centre, half-axes) from -50 to 50 degrees, 4 units thick.
WAVES = [((36, 32), 8, 10), ((40, 32), 14, 18)]


def on_wave(x, y):
    for (cx, cy), a, b in WAVES:
        dx, dy = x - cx, y - cy
        angle = math.degrees(math.atan2(-dy / b, dx / a))
        r = math.hypot(dx / a, dy / b)
        # Distance to the ellipse, roughly, in units.
        d = abs(r - 1) * min(a, b)
        if -50 <= angle <= 50 and d <= 2:
            return True
        # Round caps at the ends.
        for end in (-50, 50):
            ex = cx + a * math.cos(math.radians(end))
            ey = cy - b * math.sin(math.radians(end))
            if (x - ex) ** 2 + (y - ey) ** 2 <= 4:
                return True
    return False


def pixel(x, y):
    """Colour and coverage of the picture at a point of the 64-unit canvas."""
    if not inside_rounded_rect(x, y):
        return None
    if inside_polygon(x, y, SPEAKER) or on_wave(x, y):
        return WHITE
    return NAVY


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * 64 / size
                    y = (py + (sy + 0.5) / samples) * 64 / size
                    c = pixel(x, y)
                    if c:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            n = samples * samples
            row.append((r // a, g // a, b // a, 255 * a // n) if a else (0, 0, 0, 0))
        rows.append(row)
    return rows


def bitmap_entry(size):
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # the alpha channel decides; the AND mask is all zero
    return header + pixels + mask


def png_entry(size):
    rows = render(size, samples=2)
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = [(s, bitmap_entry(s)) for s in (16, 24, 32, 48, 64)] + [(256, png_entry(256))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
