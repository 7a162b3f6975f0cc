#!/usr/bin/env python3
"""Writes a small PGS subtitle stream (.sup) for the test files: two
subtitles of one 64x16 box each, the second cleared by an empty composition.

Segments: "PG", PTS and DTS (90 kHz), type, size, then the body (PCS 0x16,
WDS 0x17, PDS 0x14, ODS 0x15, END 0x80)."""
import struct
import sys

W, H = 64, 16


def seg(pts, kind, body):
    return b"PG" + struct.pack(">IIBH", pts, 0, kind, len(body)) + body


def pcs(number, objects):
    body = struct.pack(">HHBHBBBB", 1920, 1080, 0x10, number, 0x80 if objects else 0x00,
                       0, 0, len(objects))
    for oid in objects:
        body += struct.pack(">HBBHH", oid, 0, 0, 900, 1000)
    return body


def wds():
    return struct.pack(">BBHHHH", 1, 0, 900, 1000, W, H)


def pds(colour):
    y, cr, cb = colour
    return struct.pack(">BB", 0, 0) + struct.pack(">BBBBB", 1, y, cr, cb, 255)


def ods(oid):
    line = bytes([0, 0xC0 | (W >> 8), W & 0xFF, 1, 0, 0])  # W pixels of colour 1, end of line
    rle = line * H
    data = struct.pack(">HH", W, H) + rle
    n = len(data)
    return struct.pack(">HBB", oid, 0, 0xC0) + bytes([n >> 16, (n >> 8) & 0xFF, n & 0xFF]) + data


def display(pts, number, colour):
    return (seg(pts, 0x16, pcs(number, [0])) + seg(pts, 0x17, wds()) +
            seg(pts, 0x14, pds(colour)) + seg(pts, 0x15, ods(0)) + seg(pts, 0x80, b""))


def clear(pts, number):
    return seg(pts, 0x16, pcs(number, [])) + seg(pts, 0x17, wds()) + seg(pts, 0x80, b"")


out = (display(45000, 0, (235, 128, 128)) + clear(135000, 1) +
       display(225000, 2, (81, 240, 90)) + clear(315000, 3))
with open(sys.argv[1], "wb") as f:
    f.write(out)
