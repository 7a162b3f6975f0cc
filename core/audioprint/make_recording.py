#!/usr/bin/env python3
"""A recording for fingerprint tests: random notes with harmonics and decaying
envelopes, 44.1 kHz stereo 16-bit WAV. Steady tones and noise give degenerate
prints; these change in every band from one step to the next.

    make_recording.py SEED SECONDS OUT.wav
"""
import array
import itertools
import math
import operator
import random
import sys
import wave

RATE = 44100
TABLE_BITS = 12
FRACTION_BITS = 20  # of the fixed-point phase
# One period of a tone with four harmonics falling as 1/h.
TABLE = [sum(math.sin(2 * math.pi * h * i / (1 << TABLE_BITS)) / h for h in range(1, 5))
         for i in range(1 << TABLE_BITS)]
MASK = (1 << TABLE_BITS) - 1


def main():
    seed, seconds, out = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    rng = random.Random(seed)
    n = int(seconds * RATE)
    left = [0.0] * n
    right = [0.0] * n
    t = 0.0
    while t < seconds:
        start = int(t * RATE)
        end = min(n, start + int(rng.uniform(0.15, 0.6) * RATE))
        freq = 110.0 * 2 ** (rng.randrange(0, 40) / 12)
        amp = rng.uniform(0.05, 0.2)
        pan = rng.uniform(0.2, 0.8)
        fall = math.exp(-rng.uniform(3.0, 12.0) / RATE)
        inc = int(freq / RATE * (1 << (TABLE_BITS + FRACTION_BITS)))
        count = end - start
        tone = [TABLE[(i * inc >> FRACTION_BITS) & MASK] for i in range(count)]
        env = itertools.accumulate(itertools.repeat(fall, count), operator.mul, initial=amp)
        note = list(map(operator.mul, tone, env))
        for ch, gain in ((left, 1 - pan), (right, pan)):
            ch[start:end] = map(operator.add, ch[start:end],
                                map(operator.mul, note, itertools.repeat(gain)))
        t += rng.uniform(0.08, 0.3)
    # Normalised to a peak of about -1 dBFS, so no sample clips.
    peak = max(max(map(abs, left)), max(map(abs, right)), 1e-9)
    scale = itertools.repeat(29000 / peak)
    frames = itertools.chain.from_iterable(zip(left, right))
    pcm = array.array("h", map(int, map(operator.mul, frames, scale)))
    if sys.byteorder != "little":
        pcm.byteswap()
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


main()
