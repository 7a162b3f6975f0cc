# WavPack test files made with wavpack (5.6) from sox sources into
# $out: the encoder's modes (-f, default, -h, -hh, -x6, small blocks),
# 8, 16, 24 and 32-bit integers and 32-bit floats (with the special values
# that need the extended stream), 1, 2, 6 and 9 channels, hybrid lossy files,
# tagged copies (APEv2 with an ID3v1 tag after it, an ID3v2 tag in front) and
# damaged copies: a flipped byte, cut files, shifted and missing first
# blocks.
# Run by tests/support/make-fixtures.sh.
cd "$tmp"

SOX="sox -D -R"
$SOX -n -r 44100 -c 2 -b 16 s16.wav synth 2 sine 440 sine 660 gain -6
$SOX -n -r 44100 -c 2 -b 16 n16.wav synth 2 pinknoise gain -10
$SOX -n -r 22050 -c 1 -b 8 m8.wav synth 0.5 sine 440 gain -6
$SOX -n -r 48000 -c 2 -b 24 s24.wav synth 0.25 pinknoise gain -10
$SOX -n -r 96000 -c 2 -b 24 s24-96k.wav synth 0.25 sine 440 sine 660 gain -6
$SOX -n -r 48000 -c 2 -b 32 -e signed-integer s32.wav synth 0.25 pinknoise gain -10
$SOX -n -r 44100 -c 2 -b 32 -e floating-point f32.wav synth 0.25 pinknoise gain -10
$SOX -n -r 44100 -c 6 -b 16 m51.wav synth 1 sine 300 sine 400 sine 500 sine 600 sine 700 sine 800 gain -6
$SOX -n -r 44100 -c 9 -b 16 c9.wav synth 0.25 sine 300 sine 400 sine 500 sine 600 sine 700 \
  sine 800 sine 900 sine 1000 sine 1100 gain -6

# Floats that need the extended stream: 0.5, 1.0, beyond ±1, both zeros,
# NaN, the infinities, subnormals, and values over a wide range of exponents.
/usr/bin/python3 - <<'PY'
import random, struct
random.seed(5)
vals = [0.5, 1.0, -1.0, 2.0, -0.0, float("nan"), float("inf"), -float("inf"), 1e-40, -3e-39,
        0.0, 1e-8, 123.25]
while len(vals) < 2 * 8000:
    vals.append(random.uniform(-1, 1) * 2.0 ** random.randint(-40, 1))
data = b"".join(struct.pack("<f", v) for v in vals)
fmt = struct.pack("<IHHIIHH", 16, 3, 2, 44100, 44100 * 8, 8, 32)
open("fx.wav", "wb").write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + fmt +
                           b"data" + struct.pack("<I", len(data)) + data)
PY

E="wavpack -q -y"
$E -f s16.wav -o "$out/s16-f.wv"
$E s16.wav -o "$out/s16.wv"
$E -h s16.wav -o "$out/s16-h.wv"
$E -hh n16.wav -o "$out/n16-hh.wv"
$E -x6 n16.wav -o "$out/n16-x6.wv"
$E n16.wav -o "$out/n16.wv"
$E --blocksize=4410 s16.wav -o "$out/s16-bs4410.wv"
$E m8.wav -o "$out/m8.wv"
$E -hh m8.wav -o "$out/m8-hh.wv"
$E s24.wav -o "$out/s24.wv"
$E -hh -x3 s24.wav -o "$out/s24-hh.wv"
$E s24-96k.wav -o "$out/s24-96k.wv"
$E s32.wav -o "$out/s32.wv"
$E -hh s32.wav -o "$out/s32-hh.wv"
$E f32.wav -o "$out/f32.wv"
$E fx.wav -o "$out/fx.wv"
$E -hh fx.wav -o "$out/fx-hh.wv"
$E m51.wav -o "$out/m51.wv"
$E c9.wav -o "$out/c9.wv"
$E -hh c9.wav -o "$out/c9-hh.wv"
# Hybrid: lossy 3 bits per sample, with a correction file that is never
# read, 4 bits on 24-bit samples, and the high mode.
$E -b3 n16.wav -o "$out/n16-b3.wv"
$E -b3 -c n16.wav -o "$out/n16-b3c.wv"
$E -b3 -hh -x4 n16.wav -o "$out/n16-b3hh.wv"
$E -b3 s16.wav -o "$out/s16-b3.wv"
$E -b4 s24.wav -o "$out/s24-b4.wv"
$E -b4 s32.wav -o "$out/s32-b4.wv"
$E -b3 m51.wav -o "$out/m51-b3.wv"
$E -w Title=T s16.wav -o apev2.wv
# The copies made from 22050-sample blocks.
$E --blocksize=22050 s16.wav -o blocks22050.wv

# Blocks of a file: (offset, size field, block index).
/usr/bin/python3 - "$out" <<'PY'
import sys
out = sys.argv[1]

def blocks(d):
    o = 0
    while o + 32 <= len(d) and d[o:o + 4] == b"wvpk":
        size = int.from_bytes(d[o + 4:o + 8], "little")
        yield o, size, int.from_bytes(d[o + 16:o + 20], "little")
        o += size + 8

def subblock(d, o, size, want):
    p = o + 32
    while p < o + size + 8:
        i, n, h = d[p], d[p + 1] * 2, 2
        if i & 0x80:
            n += (d[p + 2] << 9) + (d[p + 3] << 17)
            h = 4
        if i & 0x3F == want:
            return p + h, n
        p += h + n
    raise SystemExit("no sub-block %x" % want)

# APEv2 tag from the encoder, then an ID3v1 tag.
tag = b"TAG" + b"T".ljust(30, b"\0") + b"\0" * 92 + b"\xff"
open(out + "/apev2-id3v1.wv", "wb").write(open("apev2.wv", "rb").read() + tag)

s16 = open(out + "/s16.wv", "rb").read()
# An ID3v2.4 tag of 1034 bytes in front.
body = b"TIT2" + (2).to_bytes(4, "big") + b"\0\0" + b"\x03T"
body += b"\0" * (1024 - len(body))
size = bytes([(len(body) >> s) & 0x7F for s in (21, 14, 7, 0)])
open(out + "/id3v2.wv", "wb").write(b"ID3\x04\x00\x00" + size + body + s16)

# One byte flipped inside the bit stream of the second of eight blocks
# (11025 samples each).
bl = list(blocks(s16))
assert len(bl) == 8 and bl[1][2] == 11025, bl
o, size, _ = bl[1]
p, n = subblock(s16, o, size, 0x0A)
d = bytearray(s16)
d[p + n // 2] ^= 0x5A
open(out + "/flipped.wv", "wb").write(bytes(d))

# Cut inside the last block's bit stream: stereo, and 6 channels, where the
# last frame has three blocks.
o, size, _ = bl[-1]
p, n = subblock(s16, o, size, 0x0A)
open(out + "/cut-stereo.wv", "wb").write(s16[:p + n // 2])
m51 = open(out + "/m51.wv", "rb").read()
o, size, _ = list(blocks(m51))[-1]
open(out + "/cut-m51.wv", "wb").write(m51[:o + size // 2])

# Block indices moved on by 10,000,000, and the first block dropped.
src = open("blocks22050.wv", "rb").read()
bl = list(blocks(src))
assert len(bl) == 4 and bl[1][2] == 22050, bl
d = bytearray(src)
for o, size, index in bl:
    d[o + 16:o + 20] = (index + 10000000).to_bytes(4, "little")
open(out + "/shifted.wv", "wb").write(bytes(d))
open(out + "/first-lost.wv", "wb").write(src[bl[1][0]:])
open(out + "/blocks22050.wv", "wb").write(src)
PY
