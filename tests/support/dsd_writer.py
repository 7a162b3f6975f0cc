#!/usr/bin/python3
"""Writes the DSD test media (DSF and DSDIFF) into the folder given as argument.

No tool on the machine encodes DSD, so the one-bit streams come from a
second-order sigma-delta modulator of a sine at half of full scale, one tone
per channel. A channel's tone follows its DSDIFF id (SLFT 1000 Hz, SRGT
1500 Hz, "C   " 2000 Hz, any other id 2500 Hz) or, in DSF files, its index
(1000 Hz + 500 Hz per channel). Standard library only.
"""
import math
import multiprocessing
import os
import struct
import sys

DSD64, DSD128, DSD256, DSD512 = 2822400, 5644800, 11289600, 22579200
DSD48_64 = 3072000
TONE_BY_ID = {b"SLFT": 1000, b"SRGT": 1500, b"C   ": 2000}
SHORT = 0.05  # seconds, files that only need to open and show their channels


def tone_of_id(cid):
    return TONE_BY_ID.get(cid, 2500)


def tone_of_index(i):
    return 1000 + 500 * i


def modulate(args):
    """Bits of a sigma-delta modulated sine, packed most significant bit first."""
    rate, freq, nbits = args
    w = 2 * math.pi * freq / rate
    sin = math.sin
    i1 = i2 = y = 0.0
    bits = []
    ap = bits.append
    for n in range(nbits):
        x = 0.5 * sin(w * n)
        i1 += x - y
        i2 += i1 - y
        if i2 >= 0:
            y = 1.0
            ap("1")
        else:
            y = -1.0
            ap("0")
    bits.extend("0" * (-nbits % 8))
    return int("".join(bits), 2).to_bytes(len(bits) // 8, "big")


class Streams:
    """Memoised streams: the longest one asked for each (rate, frequency); a
    shorter stream is its prefix."""

    def __init__(self, wanted):
        longest = {}
        for rate, freq, secs in wanted:
            n = round(rate * secs)
            longest[(rate, freq)] = max(longest.get((rate, freq), 0), n)
        keys = sorted(longest, key=lambda k: -longest[k])
        with multiprocessing.Pool() as pool:
            packed = pool.map(modulate, [(r, f, longest[(r, f)]) for r, f in keys], chunksize=1)
        self.data = dict(zip(keys, packed))

    def get(self, rate, freq, secs):
        n = round(rate * secs)
        b = bytearray(self.data[(rate, freq)][: (n + 7) // 8])
        if n % 8:  # bits past the end are 0
            b[-1] &= (0xFF << (8 - n % 8)) & 0xFF
        return bytes(b), n


REVERSE = bytes(int(f"{v:08b}"[::-1], 2) for v in range(256))


def write(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def dsf(path, rate, chans, nbits, ctype, bits=1, block=4096, sample_count=None, data_size=None):
    """chans: one packed stream (MSB first) per channel, of nbits samples."""
    n = len(chans)
    nbytes = (nbits + 7) // 8
    blocks = -(-nbytes // block)
    body = bytearray()
    for i in range(blocks):
        for c in chans:
            part = c[i * block:(i + 1) * block]
            part = part + bytes(block - len(part))
            body += part.translate(REVERSE) if bits == 1 else part
    total = 92 + len(body)
    head = b"DSD " + struct.pack("<QQQ", 28, total, 0)
    head += b"fmt " + struct.pack("<QIIIIIIQII", 52, 1, 0, ctype, n, rate, bits,
                                  nbits if sample_count is None else sample_count, block, 0)
    head += b"data" + struct.pack("<Q", 12 + len(body) if data_size is None else data_size)
    write(path, head + body)


def chunk(cid, body, size=None):
    pad = b"\0" if len(body) % 2 else b""
    return cid + struct.pack(">Q", len(body) if size is None else size) + body + pad


def dff(path, rate, chans, ids, cmpr=b"DSD ", prop=b"SND ", dst=False, oversize=False):
    """chans: one packed stream (MSB first) per channel, all of one length."""
    n = len(chans)
    name = b"not compressed" if cmpr == b"DSD " else b"DST Encoded"
    cbody = cmpr + bytes([len(name)]) + name
    props = chunk(b"FS  ", struct.pack(">I", rate))
    props += chunk(b"CHNL", struct.pack(">H", n) + b"".join(ids))
    # The last property may claim more than its PROP chunk holds.
    props += chunk(b"CMPR", cbody, size=0xFFFF if oversize else None)
    out = chunk(b"FVER", struct.pack(">I", 0x01050000)) + chunk(b"PROP", prop + props)
    inter = bytearray(len(chans[0]) * n)
    for j, c in enumerate(chans):
        inter[j::n] = c
    if dst:
        out += chunk(b"DST ", chunk(b"FRTE", struct.pack(">IH", 1, 75)) + bytes(64))
    elif oversize:
        # The last chunk, with a size whose top bit is set: the rest of the file.
        out += b"DSD " + struct.pack(">Q", (1 << 63) | 5) + bytes(inter)
    else:
        out += chunk(b"DSD ", bytes(inter))
        out += chunk(b"DIIN", chunk(b"DITI", struct.pack(">I", 1) + b"T") +
                     chunk(b"DIAR", struct.pack(">I", 1) + b"A"))
    form = b"DSD " + out
    write(path, b"FRM8" + struct.pack(">Q", 0 if oversize else len(form)) + form)


def tiled(path, rate, seconds, base=0.25):
    """A stereo DSF of the 1000 and 1500 Hz tones, `base` seconds repeated
    for `seconds` (whole cycles of both tones, so the joins are seamless)."""
    st = Streams([(rate, f, base) for f in (1000, 1500)])
    times = round(seconds / base)
    chans = [st.get(rate, f, base)[0] * times for f in (1000, 1500)]
    dsf(path, rate, chans, round(rate * base) * times, 2)


def main(outdir):
    os.makedirs(outdir, exist_ok=True)
    tones = [(DSD64, 0.25), (DSD128, 0.25), (DSD256, 0.25), (DSD512, 0.1), (DSD48_64, 0.25)]
    names = {DSD64: "64", DSD128: "128", DSD256: "256", DSD512: "512", DSD48_64: "48k64"}
    wanted = [(r, f, s) for r, s in tones for f in (1000, 1500)]
    wanted += [(DSD64, tone_of_index(i), SHORT) for i in range(6)]
    wanted += [(DSD64, tone_of_id(c), SHORT) for c in (b"C   ", b"XXXX")]
    st = Streams(wanted)

    stereo = (b"SLFT", b"SRGT")
    for rate, secs in tones:
        chans = [st.get(rate, tone_of_id(c), secs)[0] for c in stereo]
        nbits = st.get(rate, 1000, secs)[1]
        base = os.path.join(outdir, "tone" + names[rate])
        dsf(base + ".dsf", rate, chans, nbits, 2)
        dff(base + ".dff", rate, chans, stereo)

    chans = [st.get(DSD64, tone_of_id(c), 0.25)[0] for c in stereo]
    nbits = round(DSD64 * 0.25)
    dsf(os.path.join(outdir, "tone64-8bit.dsf"), DSD64, chans, nbits, 2, bits=8)
    dsf(os.path.join(outdir, "tone64-longcount.dsf"), DSD64, chans, nbits, 2,
        sample_count=4 * nbits)
    dsf(os.path.join(outdir, "tone64-smalldata.dsf"), DSD64, chans, nbits, 2, data_size=5)
    dff(os.path.join(outdir, "oversize.dff"), DSD64, chans, stereo, oversize=True)

    # Each defined DSF channel type with its channel count.
    for ctype, n in enumerate((1, 2, 3, 4, 4, 5, 6), start=1):
        chans = [st.get(DSD64, tone_of_index(i), SHORT)[0] for i in range(n)]
        dsf(os.path.join(outdir, f"type{ctype}.dsf"), DSD64, chans, round(DSD64 * SHORT), ctype)

    for name, ids in (("order-rl", (b"SRGT", b"SLFT")), ("order-cxl", (b"C   ", b"XXXX", b"SLFT"))):
        chans = [st.get(DSD64, tone_of_id(c), SHORT)[0] for c in ids]
        dff(os.path.join(outdir, name + ".dff"), DSD64, chans, ids)

    short = [st.get(DSD64, tone_of_id(c), SHORT)[0] for c in stereo]
    dff(os.path.join(outdir, "dst.dff"), DSD64, short, stereo, cmpr=b"DST ", dst=True)
    dff(os.path.join(outdir, "cmpr-other.dff"), DSD64, short, stereo, cmpr=b"DST ")
    dff(os.path.join(outdir, "prop-other.dff"), DSD64, short, stereo, prop=b"SNX ")


if __name__ == "__main__":
    main(sys.argv[1])
