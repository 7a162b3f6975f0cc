#!/usr/bin/env python3
"""Writes the PGS track of subs.mkv and what a decoder must show of it.

  pgs_film.py subs.sup pgs_expected.json

Display sets ("PG", PTS, DTS, type, size, body; PCS 0x16, WDS 0x17,
PDS 0x14 with Y Cr Cb A entries, ODS 0x15, END 0x80):
  1 s  epoch start on a 1920x1080 canvas: object 0 (120x30, sent in three
       fragments) at (200, 900), object 1 (64x40) at (1000, 950) cropped to
       (16, 8)-(116, 28), which overlaps it on 48x20 pixels
  3 s  a composition without objects: clears the pictures
  7 s  a composition naming object 0 again without defining it

pgs_expected.json lists the images of the 1 s display set with their pixels
as hex RGBA, through the BT.709 conversion of the module (1080 lines)."""
import json
import struct
import sys

# Palette entries: id, Y, Cr, Cb, alpha.
PALETTE = [
    (1, 235, 128, 128, 255),  # white
    (2, 81, 240, 90, 255),  # red
    (3, 41, 110, 240, 128),  # half-transparent blue
    (4, 145, 54, 34, 200),  # green
]


def ycbcr(y, cb, cr, a):
    l = (y - 16) * 1.164
    b, r = cb - 128, cr - 128
    rgb = (l + 1.793 * r, l - 0.213 * b - 0.533 * r, l + 2.112 * b)
    out = []
    for v in rgb:
        out.append(0 if v <= 0 else 255 if v >= 255 else int(v + 0.5))
    return bytes(out + [a])


COLOURS = {0: bytes(4)}
for e, y, cr, cb, a in PALETTE:
    COLOURS[e] = ycbcr(y, cb, cr, a)


def picture0(x, y):
    # Long runs, transparent runs, single pixels and a run past 63.
    if y < 2:
        return 0
    if y % 5 == 0:
        return 1
    if x < 70:
        return 2 if y % 2 else 4
    if x < 73:
        return 0
    return [1, 3, 4][(x + y) % 3]


def picture1(x, y):
    return 3 if (x // 8 + y // 8) % 2 else 1


def rle(w, h, pixel):
    out = bytearray()
    for y in range(h):
        x = 0
        while x < w:
            c = pixel(x, y)
            n = 1
            while x + n < w and pixel(x + n, y) == c:
                n += 1
            if c != 0 and n <= 2:
                out += bytes([c]) * n
            elif c == 0:
                out += bytes([0, n]) if n < 64 else bytes([0, 0x40 | n >> 8, n & 0xFF])
            else:
                out += bytes([0, 0x80 | n, c]) if n < 64 else bytes([0, 0xC0 | n >> 8, n & 0xFF, c])
            x += n
        out += b"\x00\x00"
    return bytes(out)


def seg(pts, kind, body):
    return b"PG" + struct.pack(">IIBH", pts, 0, kind, len(body)) + body


def pcs(number, state, objects):
    body = struct.pack(">HHBHBBBB", 1920, 1080, 0x10, number, state, 0, 0, len(objects))
    for oid, x, y, crop in objects:
        body += struct.pack(">HBBHH", oid, 0, 0x80 if crop else 0, x, y)
        if crop:
            body += struct.pack(">HHHH", *crop)
    return body


def wds():
    return struct.pack(">BBHHHH", 1, 0, 200, 900, 900, 100)


def pds():
    return b"\x00\x00" + b"".join(struct.pack(">BBBBB", *e) for e in PALETTE)


def ods(oid, w, h, data, parts):
    n = len(data) + 4
    per = (len(data) + parts - 1) // parts
    out = []
    for i in range(parts):
        flags = (0x80 if i == 0 else 0) | (0x40 if i == parts - 1 else 0)
        body = struct.pack(">HBB", oid, 0, flags)
        if i == 0:
            body += bytes([n >> 16, (n >> 8) & 0xFF, n & 0xFF]) + struct.pack(">HH", w, h)
        body += data[i * per:(i + 1) * per]
        out.append(body)
    return out


def pixels(w, h, pixel, x0=0, y0=0, x1=None, y1=None):
    x1 = w if x1 is None else x1
    y1 = h if y1 is None else y1
    return b"".join(COLOURS[pixel(x, y)] for y in range(y0, y1) for x in range(x0, x1)).hex()


CROP = (16, 8, 100, 20)
t1, t3, t7 = 90000, 270000, 630000
first = [seg(t1, 0x16, pcs(0, 0x80, [(0, 200, 900, None), (1, 1000, 950, CROP)])),
         seg(t1, 0x17, wds()), seg(t1, 0x14, pds())]
first += [seg(t1, 0x15, b) for b in ods(0, 120, 30, rle(120, 30, picture0), 3)]
first += [seg(t1, 0x15, b) for b in ods(1, 64, 40, rle(64, 40, picture1), 1)]
first.append(seg(t1, 0x80, b""))
clear = [seg(t3, 0x16, pcs(1, 0x00, [])), seg(t3, 0x17, wds()), seg(t3, 0x80, b"")]
again = [seg(t7, 0x16, pcs(2, 0x00, [(0, 200, 900, None)])), seg(t7, 0x17, wds()),
         seg(t7, 0x80, b"")]
with open(sys.argv[1], "wb") as f:
    f.write(b"".join(first + clear + again))

expected = [
    {"x": 200, "y": 900, "w": 120, "h": 30, "rgba": pixels(120, 30, picture0)},
    {"x": 1000, "y": 950, "w": 48, "h": 20, "rgba": pixels(64, 40, picture1, 16, 8, 64, 28)},
]
with open(sys.argv[2], "w") as f:
    json.dump(expected, f)
