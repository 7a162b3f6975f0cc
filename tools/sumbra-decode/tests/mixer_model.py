#!/usr/bin/env python3
"""An independent model of the fingerprint input's mix-down, for 16-bit WAV
files: each sample frame becomes the mean of its channels (value / 32768),
then a moving average over w = round(rate / 11025) inputs (at least 1) is
read at input positions 0, step, 2·step, … (step = rate / 11025, by repeated
addition) by linear interpolation between the averages at neighbouring
inputs; at most 1,102,500 outputs. Every operation is a 64-bit float in the
order written; each output is rounded to a 32-bit float.

    mixer_model.py IN.wav > OUT.f32   (32-bit little-endian floats)
"""
import math
import struct
import sys
import wave

LIMIT = 1102500


def main():
    with wave.open(sys.argv[1], "rb") as w:
        assert w.getsampwidth() == 2, "16-bit WAV files only"
        channels, rate = w.getnchannels(), w.getframerate()
        data = w.readframes(w.getnframes())
    samples = struct.unpack("<%dh" % (len(data) // 2), data)
    step = rate / 11025.0
    width = max(1, math.floor(step + 0.5))  # halves away from zero
    ring = [0.0] * width
    total = 0.0
    pos = 0.0
    prev = 0.0
    out = []
    for count in range(len(samples) // channels):
        x = 0.0
        for c in range(channels):
            x += samples[count * channels + c] / 32768
        x = x / channels
        slot = count % width
        total = (x - ring[slot]) + total
        ring[slot] = x
        avg = total / width
        while pos <= count:
            out.append((avg - prev) * (pos - (count - 1)) + prev)
            pos += step
            if len(out) >= LIMIT:
                break
        if len(out) >= LIMIT:
            break
        prev = avg
    sys.stdout.buffer.write(struct.pack("<%df" % len(out), *out))


main()
