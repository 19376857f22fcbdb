#!/usr/bin/python3
"""Draws the movri logo into assets/logo.png (612 x 184, 8-bit RGBA).

The mark is a rounded square with a cross cut out of it; the word "movri" is
set in round-ended strokes of one width. Everything that is not ink is fully
transparent and the cross is a hole, not white paint: receipts print the logo
by its alpha channel alone, so details must be transparent to show on paper.

Standard library only: shapes are distance fields sampled once per pixel with
a one-pixel ramp for anti-aliasing, and the PNG is written with zlib.

Run: ./scripts/make-logo.py [output.png]
"""

import math
import struct
import sys
import zlib
from pathlib import Path

WIDTH, HEIGHT = 612, 184
OUT = Path(__file__).resolve().parent.parent / "assets" / "logo.png"

MARK_RGB = (0x0F, 0x8B, 0x8D)  # teal
TEXT_RGB = (0x1E, 0x29, 0x3B)  # slate


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


# ---- shapes: each returns a signed distance (negative inside) and a bounding box


class RoundedRect:
    def __init__(self, x0, y0, x1, y1, radius):
        self.cx, self.cy = (x0 + x1) / 2, (y0 + y1) / 2
        self.hw, self.hh = (x1 - x0) / 2, (y1 - y0) / 2
        self.r = radius
        self.box = (x0 - 1, y0 - 1, x1 + 1, y1 + 1)

    def distance(self, x, y):
        qx = abs(x - self.cx) - (self.hw - self.r)
        qy = abs(y - self.cy) - (self.hh - self.r)
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        inside = min(max(qx, qy), 0.0)
        return outside + inside - self.r


class Segment:
    """A stroke along a line segment, with round ends."""

    def __init__(self, ax, ay, bx, by, half_width):
        self.a, self.b, self.hw = (ax, ay), (bx, by), half_width
        self.box = (
            min(ax, bx) - half_width - 1,
            min(ay, by) - half_width - 1,
            max(ax, bx) + half_width + 1,
            max(ay, by) + half_width + 1,
        )

    def distance(self, x, y):
        (ax, ay), (bx, by) = self.a, self.b
        dx, dy = bx - ax, by - ay
        length2 = dx * dx + dy * dy
        t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
        return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) - self.hw


class Arc:
    """A stroke along a circular arc from angle a0 to a1 (degrees, y down,
    increasing clockwise on screen), with round ends."""

    def __init__(self, cx, cy, radius, a0, a1, half_width):
        self.c, self.r, self.hw = (cx, cy), radius, half_width
        self.a0, self.a1 = math.radians(a0), math.radians(a1)
        self.full = a1 - a0 >= 360
        self.ends = [
            (cx + radius * math.cos(a), cy + radius * math.sin(a)) for a in (self.a0, self.a1)
        ]
        reach = radius + half_width + 1
        self.box = (cx - reach, cy - reach, cx + reach, cy + reach)

    def distance(self, x, y):
        cx, cy = self.c
        vx, vy = x - cx, y - cy
        if not self.full:
            angle = math.atan2(vy, vx)
            while angle < self.a0:
                angle += 2 * math.pi
            if angle > self.a1:
                return min(math.hypot(x - ex, y - ey) for ex, ey in self.ends) - self.hw
        return abs(math.hypot(vx, vy) - self.r) - self.hw


def coverage(shapes, x, y):
    """Coverage of the pixel whose top-left corner is (x, y) by the union of shapes."""
    px, py = x + 0.5, y + 0.5
    best = 0.0
    for s in shapes:
        x0, y0, x1, y1 = s.box
        if x0 <= px <= x1 and y0 <= py <= y1:
            best = max(best, clamp01(0.5 - s.distance(px, py)))
            if best >= 1.0:
                break
    return best


# ---- the drawing


def mark():
    body = [RoundedRect(16, 17, 166, 167, 38)]
    arm, length = 15, 50  # half thickness and half length of the cross
    cx, cy = 91, 92
    cross = [
        RoundedRect(cx - arm, cy - length, cx + arm, cy + length, 7),
        RoundedRect(cx - length, cy - arm, cx + length, cy + arm, 7),
    ]
    return body, cross


def wordmark():
    r = 11  # half stroke width
    top, base = 52 + r, 132 - r  # stroke centre lines at the x-height and baseline
    gap = 13
    shapes = []
    x = 196 + r

    # m: a full left stem and two round arches
    d = 50
    arch_y = top + d / 2
    shapes.append(Segment(x, top, x, base, r))
    for i in range(2):
        left = x + i * d
        shapes.append(Arc(left + d / 2, arch_y, d / 2, 180, 360, r))
        shapes.append(Segment(left + d, arch_y, left + d, base, r))
    x += 2 * d + r + gap

    # o
    radius = (base - top) / 2
    cx = x + r + radius
    shapes.append(Arc(cx, (top + base) / 2, radius, 0, 360, r))
    x = cx + radius + r + gap

    # v
    half = 29
    left, mid, right = x + r, x + r + half, x + r + 2 * half
    shapes.append(Segment(left, top, mid, base, r))
    shapes.append(Segment(right, top, mid, base, r))
    x = right + r + gap

    # r: stem and a shoulder curving out to the right
    stem = x + r
    q = 22
    shapes.append(Segment(stem, top, stem, base, r))
    shapes.append(Arc(stem + q, top + q, q, 180, 300, r))
    x = stem + q + q * math.cos(math.radians(300)) + r + gap - 4

    # i with its dot
    i = x + r
    shapes.append(Segment(i, top, i, base, r))
    shapes.append(Arc(i, 28, 0.01, 0, 360, r + 1))
    return shapes


def render():
    body, cross = mark()
    letters = wordmark()
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            m = coverage(body, x, y)
            if m > 0.0:
                m *= 1.0 - coverage(cross, x, y)
            if m > 0.0:
                rgb, alpha = MARK_RGB, m
            else:
                rgb, alpha = TEXT_RGB, coverage(letters, x, y)
            a = round(alpha * 255)
            row += bytes(rgb) + bytes([a]) if a else b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    # Filter "sub" on every row: long runs of one colour become zeros.
    raw = bytearray()
    for row in rows:
        raw.append(1)
        prev = bytes(4) + row[:-4]
        raw += bytes((a - b) & 0xFF for a, b in zip(row, prev))
    ihdr = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", ihdr)
        + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        + chunk(b"IEND", b"")
    )


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else OUT
    data = png(render())
    out.write_bytes(data)
    print(f"{out}: {WIDTH} x {HEIGHT}, {len(data)} bytes")


if __name__ == "__main__":
    main()
