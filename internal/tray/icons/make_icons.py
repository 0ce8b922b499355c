#!/usr/bin/env python3
"""Draws the two tray icons as 8-bit RGBA PNG files next to this script.

antenna.png (81 by 80): a green antenna on a white rounded square.
antenna-off.png (80 by 80): the same in red, struck through.

For Windows, the same two as icon files with several square sizes each: antenna.ico and
antenna-off.ico hold 16, 24, 32, 48 and 256 pixel images, the small ones as 32-bit bitmaps
with an alpha channel, the 256 one as PNG (how Windows icons hold their large image).

For Linux desktops, the green one as the application icon in the hicolor theme's usual sizes:
hicolor/16.png to hicolor/256.png, installed by the .deb package as quillport.png.

Standard library only; the output is the same on every run.
"""

import math
import os
import struct
import zlib

GREEN = (46, 158, 68)
RED = (211, 47, 47)
WHITE = (255, 255, 255)
BORDER = (200, 200, 200)
SAMPLES = 4  # per axis, for anti-aliasing


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def rounded_rect_dist(px, py, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r


def in_arc(px, py, cx, cy, radius, width, start_deg, end_deg):
    """A ring segment with round ends, between two angles (degrees, y pointing down)."""
    if abs(math.hypot(px - cx, py - cy) - radius) <= width / 2:
        angle = math.degrees(math.atan2(py - cy, px - cx)) % 360
        if (angle - start_deg) % 360 <= (end_deg - start_deg) % 360:
            return True
    for a in (start_deg, end_deg):
        ex = cx + radius * math.cos(math.radians(a))
        ey = cy + radius * math.sin(math.radians(a))
        if math.hypot(px - ex, py - ey) <= width / 2:
            return True
    return False


def in_antenna(px, py, cx):
    top = 30.0
    if math.hypot(px - cx, py - top) <= 5.5:
        return True
    if seg_dist(px, py, cx, top, cx, 66) <= 2.5:
        return True
    for side in (-1, 1):
        if seg_dist(px, py, cx, top + 6, cx + side * 13, 66) <= 2.5:
            return True
    if seg_dist(px, py, cx - 6, 52, cx + 6, 52) <= 2.0:
        return True
    for radius in (12.5, 21.0):
        if in_arc(px, py, cx, top, radius, 4.0, -40, 40):
            return True
        if in_arc(px, py, cx, top, radius, 4.0, 140, 220):
            return True
    return False


def color_at(px, py, width, height, color, struck):
    """The colour of one sample point, or None outside the icon."""
    square = rounded_rect_dist(px, py, 1.5, 1.5, width - 1.5, height - 1.5, 14)
    if square > 0:
        return None
    if struck:
        d = seg_dist(px, py, 12, 12, width - 12, height - 12)
        if d <= 3.5:
            return color
        if d <= 7.0:
            return WHITE
    if in_antenna(px, py, width / 2):
        return color
    if square > -1.5:
        return BORDER
    return WHITE


def pixel(x, y, samples, scale, width, height, color, struck):
    """One anti-aliased RGBA pixel: the drawing sampled samples by samples times within it, its
    coordinates multiplied by scale."""
    r = g = b = a = 0
    for sy in range(samples):
        for sx in range(samples):
            c = color_at((x + (sx + 0.5) / samples) * scale, (y + (sy + 0.5) / samples) * scale,
                         width, height, color, struck)
            if c is not None:
                r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
    if a == 0:
        return bytes(4)
    return bytes((round(r / a), round(g / a), round(b / a), round(255 * a / (samples * samples))))


def render(width, height, color, struck):
    rows = []
    for y in range(height):
        row = bytearray([0])  # filter type: none
        for x in range(width):
            row += pixel(x, y, SAMPLES, 1.0, width, height, color, struck)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, pixels):
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


ICON_SIZES = (16, 24, 32, 48, 256)
HICOLOR_SIZES = (16, 24, 32, 48, 64, 128, 256)
DESIGN = 80  # the drawing's own square, in the PNGs' pixels


def render_square(size, color, struck):
    """The 80 by 80 drawing scaled to size by size pixels: RGBA rows without filter bytes."""
    samples = max(SAMPLES, math.ceil(SAMPLES * DESIGN / size))  # as fine as the PNGs at least
    scale = DESIGN / size
    return [b"".join(pixel(x, y, samples, scale, DESIGN, DESIGN, color, struck)
                     for x in range(size)) for y in range(size)]


def dib(size, rows):
    """An icon image as a bottom-up 32-bit bitmap (BGRA) with its 1-bit AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    mask = bytearray()
    mask_stride = (size + 31) // 32 * 4
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = row[4 * x:4 * x + 4]
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """An icon file from (size, image data) pairs."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def icon_file(color, struck):
    images = []
    for size in ICON_SIZES:
        rows = render_square(size, color, struck)
        if size >= 256:
            data = png(size, size, b"".join(b"\0" + row for row in rows))
        else:
            data = dib(size, rows)
        images.append((size, data))
    return ico(images)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, width, color, struck in (("antenna.png", 81, GREEN, False),
                                       ("antenna-off.png", 80, RED, True)):
        with open(os.path.join(here, name), "wb") as f:
            f.write(png(width, 80, render(width, 80, color, struck)))
    for name, color, struck in (("antenna.ico", GREEN, False), ("antenna-off.ico", RED, True)):
        with open(os.path.join(here, name), "wb") as f:
            f.write(icon_file(color, struck))
    os.makedirs(os.path.join(here, "hicolor"), exist_ok=True)
    for size in HICOLOR_SIZES:
        rows = render_square(size, GREEN, False)
        with open(os.path.join(here, "hicolor", f"{size}.png"), "wb") as f:
            f.write(png(size, size, b"".join(b"\0" + row for row in rows)))


if __name__ == "__main__":
    main()
