# Makes the Ogg Vorbis test media into $out: oggenc files
# at three qualities (stereo 44.1 kHz), mono at 22.05 and 8 kHz, stereo at
# 96 kHz, 5.1 at 48 kHz with a tone of its own on each channel, a longer
# file for the seek-page search, a chained file, and damaged copies of the
# q3 file (a page with a bad checksum, a page missing, garbage with a false
# capture pattern between two pages). Each damaged copy has a .range file:
# the frames [from, to) outside which its decoding must equal the intact
# file's. Serial numbers are fixed, so the files are the same on every run.
# Run by tests/support/make-fixtures.sh.
cd "$tmp"

SOX="sox -D -R"
$SOX -n -r 44100 -c 2 -b 16 s44.wav synth 4 pinknoise gain -10 synth 4 sine mix 880
$SOX -n -r 22050 -c 1 -b 16 m22.wav synth 2 sine 1000 gain -6
$SOX -n -r 8000 -c 1 -b 16 m8.wav synth 2 sine 300 gain -6
$SOX -n -r 96000 -c 2 -b 16 s96.wav synth 1.5 sine 440 sine 30000 gain -6
$SOX -n -r 48000 -c 6 -b 16 m51.wav synth 2 sine 300 sine 500 sine 700 sine 900 sine 1100 \
  sine 1300 gain -6
$SOX -n -r 44100 -c 2 -b 16 long.wav synth 40 pinknoise gain -10 synth 40 sine mix 660
$SOX -n -r 44100 -c 2 -b 16 b.wav synth 1 sine 550 gain -6

E="oggenc -Q"
$E -q -1 -s 101 -o "$out/q-1.ogg" s44.wav
$E -q 3 -s 102 -o "$out/q3.ogg" s44.wav
$E -q 10 -s 103 -o "$out/q10.ogg" s44.wav
$E -q 3 -s 104 -o "$out/mono22.ogg" m22.wav
$E -q 3 -s 105 -o "$out/mono8.ogg" m8.wav
$E -q 3 -s 106 -o "$out/s96.ogg" s96.wav
$E -q 3 -s 107 -o "$out/m51.ogg" m51.wav
$E -q 5 -s 108 -o "$out/long.ogg" long.wav
$E -q 3 -s 109 -o b.ogg b.wav
cat "$out/q3.ogg" b.ogg >"$out/chained.ogg"

/usr/bin/python3 - "$out" <<'PY'
import sys
out = sys.argv[1]

def pages(d):
    o = 0
    while o < len(d):
        assert d[o:o + 4] == b"OggS", o
        n = d[o + 26]
        size = 27 + n + sum(d[o + 27:o + 27 + n])
        yield o, size, int.from_bytes(d[o + 6:o + 14], "little", signed=True)
        o += size

d = open(out + "/q3.ogg", "rb").read()
ps = list(pages(d))
k = len(ps) // 2
o, size, _ = ps[k]
# Frames that may differ: from the end of the page before the damaged one to
# the end of the page after it.
rng = "%d %d\n" % (ps[k - 1][2], ps[k + 1][2])

bad = bytearray(d)
bad[o + size - 10] ^= 0x55
open(out + "/badcrc.ogg", "wb").write(bytes(bad))
open(out + "/missing.ogg", "wb").write(d[:o] + d[o + size:])
junk = bytes((i * 37 + 11) & 0xFF for i in range(700))
junk = junk[:300] + b"OggS\0" + junk[300:]
open(out + "/garbage.ogg", "wb").write(d[:o] + junk + d[o:])
for name in ("badcrc", "missing", "garbage"):
    open(out + "/" + name + ".range", "w").write(rng)
PY
