# Makes the Musepack test media into $out: SV8 files from
# the encoder (its usual settings, noise substitution, telephone, mono, the
# four sample rates, an APEv2 tag, an ID3v2 tag in front, damaged and cut
# copies) and SV7 files from our test writer (no tool here writes SV7).
# Run by tests/support/make-fixtures.sh, with the writer as an input.
enc=${SUMBRA_BUILD_DIR:?}/tests/support/sumbra-mpc7enc
cd "$tmp"

SOX="sox -D -R"
$SOX -n -r 44100 -c 2 -b 16 s16.wav synth 3 sine 440 sine 660 gain -6
$SOX -n -r 44100 -c 2 -b 16 s16-4s.wav synth 4 sine 440 sine 660 gain -6
$SOX -n -r 44100 -c 2 -b 16 pink.wav synth 3 pinknoise gain -10
$SOX -n -r 44100 -c 1 -b 16 m16.wav synth 2 sine 1000 gain -6
for r in 48000 37800 32000; do
  $SOX -n -r $r -c 2 -b 16 r$r.wav synth 1 sine 440 sine 660 gain -6
done

E="mpcenc --silent --overwrite"
$E s16.wav "$out/s16.mpc"
$E s16-4s.wav "$out/s16-4s.mpc"
$E --quality 3 pink.wav "$out/pink-q3.mpc"
$E --telephone s16.wav "$out/telephone.mpc"
$E m16.wav "$out/mono.mpc"
for r in 48000 37800 32000; do $E r$r.wav "$out/rate-$r.mpc"; done
$E --title T --artist A s16.wav "$out/apev2.mpc"

# The packets of an SV8 file: key, offset, size.
cat >packets.py <<'PY'
import sys
def packets(d):
    o = 4
    while o + 3 <= len(d):
        s, i = 0, o + 2
        while True:
            b = d[i]; s = (s << 7) | (b & 0x7F); i += 1
            if not b & 0x80: break
        yield d[o:o+2].decode(), o, s
        o += s
PY

# An ID3v2.4 tag of 2048 bytes (a TIT2 frame and padding) in front; the
# damaged and cut copies of the 4 s file, whose three audio packets hold 64,
# 64 and 26 frames.
/usr/bin/python3 - "$out" <<'PY'
import sys
sys.path.insert(0, ".")
from packets import packets
out = sys.argv[1]
src = open(out + "/s16.mpc", "rb").read()
title = b"\x03T"
frame = b"TIT2" + len(title).to_bytes(4, "big") + b"\0\0" + title
body = frame + b"\0" * (2048 - len(frame))
size = bytes([(len(body) >> s) & 0x7F for s in (21, 14, 7, 0)])
open(out + "/id3v2.mpc", "wb").write(b"ID3\x04\x00\x00" + size + body + src)

d = open(out + "/s16-4s.mpc", "rb").read()
aps = [(o, s) for k, o, s in packets(d) if k == "AP"]
assert len(aps) == 3, aps
o, s = aps[1]
mid = o + s // 2 - 200
damaged = bytearray(d)
damaged[mid:mid + 400] = bytes((i * 151 + 7) & 0xFF for i in range(400))
open(out + "/damaged.mpc", "wb").write(bytes(damaged))
o, s = aps[2]
cut = d[:o + s // 2]
open(out + "/cut.mpc", "wb").write(cut)
open(out + "/cut-se.mpc", "wb").write(cut + b"SE\x03")
PY

# SV7: a short true-gapless file with mid/side bands, a longer one at 48 kHz
# with every band, and damaged and cut copies of it. The gapless file's last
# frame holds few enough samples (400 + the synthesis delay of 481 fit in one
# frame) that the reference decoder needs no frame after it.
"$enc" -frames 40 -seed 7 -maxband 20 -ms -gapless -last 400 "$out/sv7.mpc"
L="-frames 100 -seed 11 -maxband 31 -rate 1"
"$enc" $L "$out/sv7-long.mpc"
"$enc" $L -damage 50 "$out/sv7-damaged.mpc"
"$enc" $L -cut 99 "$out/sv7-cut-last.mpc"
"$enc" $L -cut 60 "$out/sv7-cut.mpc"
