#!/usr/bin/python3
"""Compares the tones of our DSD decoding with ffmpeg's.

  dsd_tone.py OURS.s24 FFMPEG.f32 CHANNELS MAP FREQS [RATE]
  dsd_tone.py --jobs FILE

FILE: one comparison a line, its fields separated by tabs: a name for the
messages, then the arguments above (RATE included). Every line is compared;
the names of those that fail go to standard error.

OURS.s24: our output, interleaved signed 24-bit little-endian; FFMPEG.f32:
ffmpeg's, resampled to our rate, interleaved 32-bit float. MAP: for each of
our channels, the index of ffmpeg's channel that holds the same signal
(ffmpeg keeps the file's order); FREQS: the tone each of our channels holds,
or "rms" for music, whose levels (RMS) alone are compared.

Per channel, a four-parameter sine fit (frequency, two phases, offset) of
both signals, over at most 0.1 s that keeps 10 ms away from either end: our
tone's frequency within 0.2 %, its level within 0.1 dB of ffmpeg's, and our
signal at least 60 dB above what the fitted sine leaves. Prints one line
per channel; exit 1 when a check fails.
"""
import math
import struct
import sys

FREQ_TOL = 0.002
LEVEL_TOL_DB = 0.1
MIN_SNR_DB = 60.0
TRIM_S = 0.010
SPAN_S = 0.1  # at most this much of each signal is fitted


def solve(a, b):
    """Gaussian elimination with partial pivoting (a is n×n, b has n rows)."""
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        for r in range(c + 1, n):
            f = m[r][c] / m[c][c]
            for k in range(c, n + 1):
                m[r][k] -= f * m[c][k]
    x = [0.0] * n
    for r in range(n - 1, -1, -1):
        x[r] = (m[r][n] - sum(m[r][k] * x[k] for k in range(r + 1, n))) / m[r][r]
    return x


def fit(x, rate, f0):
    """Four-parameter least-squares sine fit: (frequency, amplitude, rms of residual)."""
    t = [i / rate for i in range(len(x))]
    w = 2 * math.pi * f0
    a = b = c = 0.0
    for it in range(8):
        # Columns: cos, sin, 1 and, once the phases are known, d/dw.
        cols = [[math.cos(w * ti) for ti in t], [math.sin(w * ti) for ti in t], [1.0] * len(t)]
        if it > 0:
            cols.append([ti * (-a * s + b * co) for ti, s, co in zip(t, cols[1], cols[0])])
        n = len(cols)
        ata = [[0.0] * n for _ in range(n)]
        for i in range(n):
            for j in range(i, n):
                ata[i][j] = ata[j][i] = sum(p * q for p, q in zip(cols[i], cols[j]))
        atb = [sum(p * q for p, q in zip(cols[i], x)) for i in range(n)]
        sol = solve(ata, atb)
        a, b, c = sol[0], sol[1], sol[2]
        if n == 4:
            w += sol[3]
            if abs(sol[3]) < 1e-7 * w:
                break
    res = [xi - (a * math.cos(w * ti) + b * math.sin(w * ti) + c) for xi, ti in zip(x, t)]
    noise = math.sqrt(sum(r * r for r in res) / len(res))
    return w / (2 * math.pi), math.hypot(a, b), noise


def rms_db(x):
    return 10 * math.log10(sum(v * v for v in x) / len(x))


def channels(data, count, width, conv):
    frames = len(data) // (count * width)
    vals = [conv(data[i * width:(i + 1) * width]) for i in range(frames * count)]
    return [vals[k::count] for k in range(count)]


def compare(ours_path, ref_path, count, cmap, freqs, rate):
    """Prints one line per channel; whether every check holds."""
    count = int(count)
    cmap = [int(v) for v in cmap.split(",")]
    rate = float(rate)
    with open(ours_path, "rb") as f:
        ours = channels(f.read(), count, 3,
                        lambda b: int.from_bytes(b, "little", signed=True) / 8388608.0)
    with open(ref_path, "rb") as f:
        ref = channels(f.read(), count, 4, lambda b: struct.unpack("<f", b)[0])
    trim = int(TRIM_S * rate)
    span = int(SPAN_S * rate)
    ours = [c[trim:-trim][:span] for c in ours]
    ref = [c[trim:-trim][:span] for c in ref]
    ok = True
    if freqs == "rms":
        for k in range(count):
            lo, lr = rms_db(ours[k]), rms_db(ref[cmap[k]])
            good = abs(lo - lr) <= LEVEL_TOL_DB
            ok = ok and good
            print(f"channel {k}: level {lo:.3f} dB (ffmpeg {lr:.3f} dB){'' if good else '  FAIL'}")
        return ok
    freqs = [float(v) for v in freqs.split(",")]
    for k in range(count):
        fo, ao, no = fit(ours[k], rate, freqs[k])
        fr, ar, _ = fit(ref[cmap[k]], rate, freqs[k])
        snr = 20 * math.log10(ao / math.sqrt(2) / no)
        level = 20 * math.log10(ao / ar)
        good = (abs(fo - freqs[k]) <= FREQ_TOL * freqs[k] and abs(level) <= LEVEL_TOL_DB
                and snr >= MIN_SNR_DB)
        ok = ok and good
        print(f"channel {k}: {fo:.2f} Hz (want {freqs[k]:.0f}), level {20 * math.log10(ao):.3f} dB"
              f" (ffmpeg {20 * math.log10(ar):.3f} dB, {fr:.2f} Hz), SNR {snr:.1f} dB"
              f"{'' if good else '  FAIL'}")
    return ok


def main():
    if sys.argv[1] != "--jobs":
        rate = sys.argv[6] if len(sys.argv) > 6 else "88200"
        sys.exit(0 if compare(*sys.argv[1:6], rate) else 1)
    ok = True
    with open(sys.argv[2]) as jobs:
        for line in jobs:
            name, *args = line.rstrip("\n").split("\t")
            print(f"{name}:")
            try:
                good = compare(*args)
            except Exception as e:  # an unreadable or empty output fails its line only
                print(f"  {e!r}")
                good = False
            if not good:
                print(f"FAIL: {name}: tones differ from ffmpeg's", file=sys.stderr)
            ok = ok and good
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
