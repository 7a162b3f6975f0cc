#!/bin/sh
# Our Ogg Opus decoding against opusdec (--rate 48000 --float, times 2^23):
# -info gives the reference decoder's length; the SILK-only files are equal
# value for value; a seek gives, for the 200 ms after its target, at least
# 30 dB per channel against the reference's whole decode cut at the target
# (our decoder restarts at a page and decodes a 200 ms pre-roll, which the
# reference never does), and exactly the frames from there to the end; a
# seek up to 9,600 decodes from the beginning and equals our plain decode.
. "$(dirname "$0")/common.sh"
ref() { opusdec --quiet --rate 48000 --float "$1" "$2" 2>/dev/null; }

# Each file is the mode it claims: the TOC of every audio packet.
msg=$($py - "$dir" <<'PY' 2>&1
import sys
def packets(path):
    d, pos, out, cur = open(path, "rb").read(), 0, [], b""
    while pos + 27 <= len(d) and d[pos:pos + 4] == b"OggS":
        n = d[pos + 26]; body = pos + 27 + n
        for k in range(n):
            l = d[pos + 27 + k]; cur += d[body:body + l]; body += l
            if l < 255: out.append(cur); cur = b""
        pos = body
    return out[2:]
want = {"seek-silk": "SILK", "seek-hybrid": "hybrid", "seek-celt": "CELT", "silk-wb-mono": "SILK",
        "silk-nb-60ms": "SILK", "silk-wb-stereo": "SILK", "ffmpeg-silk": "SILK"}
for name, mode in want.items():
    modes = {"SILK" if p[0] >> 3 < 12 else "hybrid" if p[0] >> 3 < 16 else "CELT"
             for p in packets(sys.argv[1] + "/" + name + ".opus")}
    if modes != {mode}:
        print("%s: packets of %s, not %s only" % (name, sorted(modes), mode))
PY
) || true
[ -z "$msg" ] || fail "$msg"

count=0
for f in "$dir"/*.opus; do
  [ -f "$f.samples" ] || continue
  count=$((count + 1))
  ch=$(od -An -tu1 -j37 -N1 "$f" | tr -d ' ')
  want="rate=48000 channels=$ch bits=24 length=$(cat "$f.samples")"
  info=$("$bin" -info "$f")
  [ "$info" = "$want" ] || fail "${f##*/} -info: $info, not $want"
done

# Reads the reference's float WAV file and our raw 24-bit output; compares
# them from frame N of the reference on. The reference is taken as 24-bit
# values too: some files decode past full scale (up to 1.6 in hybrid-fb),
# which 24-bit output cannot hold.
cat >"$tmp/compare.py" <<'PY'
import array, math, sys

def reference(path):
    d = open(path, "rb").read()
    pos, ch = 12, 0
    while pos + 8 <= len(d):
        cid, size = d[pos:pos + 4], int.from_bytes(d[pos + 4:pos + 8], "little")
        if cid == b"fmt ":
            ch = int.from_bytes(d[pos + 10:pos + 12], "little")
        if cid == b"data":
            a = array.array("f")
            a.frombytes(d[pos + 8:pos + 8 + size])
            return ch, a
        pos += 8 + size + (size & 1)
    sys.exit("no data in " + path)

def ours(path):
    raw = open(path, "rb").read()
    n = len(raw) // 3
    b = bytearray(4 * n)
    b[1::4], b[2::4], b[3::4] = raw[0::3], raw[1::3], raw[2::3]
    a = array.array("i")
    a.frombytes(bytes(b))
    return [v >> 8 for v in a]

def to24(v):
    s = v * 8388608.0
    return 8388607 if s >= 8388607 else -8388608 if s <= -8388608 else round(s)

mode, name, wav, got, n = sys.argv[1:6]
ch, ref = reference(wav)
frames, n, got = len(ref) // ch, int(n), ours(got)
if len(got) != (frames - min(n, frames)) * ch:
    sys.exit("%s from %d: %d frames, not %d" % (name, n, len(got) // ch, frames - min(n, frames)))
if mode == "exact":
    for i, v in enumerate(got):
        if v != to24(ref[n * ch + i]):
            sys.exit("%s: frame %d channel %d is %d, opusdec %d"
                     % (name, n + i // ch, i % ch, v, to24(ref[n * ch + i])))
    sys.exit(0)
# The 200 ms after the target, channel by channel.
end = min(frames, n + 9600)
worst = 200.0
for j in range(ch):
    sig = err = 0.0
    for i in range(n, end):
        w = to24(ref[i * ch + j])
        d = w - got[(i - n) * ch + j]
        sig += w * w
        err += d * d
    snr = 200.0 if err == 0 else 10 * math.log10(sig / err) if sig > 0 else -200.0
    worst = min(worst, snr)
print("%s -seek %d: %.1f dB" % (name, n, worst))
if worst < 30:
    sys.exit("%s -seek %d: %.1f dB, below 30" % (name, n, worst))
PY

# The SILK-only files, value for value.
for name in silk-wb-mono silk-nb-60ms silk-wb-stereo ffmpeg-silk seek-silk; do
  f=$dir/$name.opus
  "$bin" "$f" >"$tmp/ours" || fail "$name: exit $?"
  ref "$f" "$tmp/ref.wav" || fail "$name: opusdec failed"
  msg=$($py "$tmp/compare.py" exact "$name" "$tmp/ref.wav" "$tmp/ours" 0 2>&1) || fail "$msg"
done

# Seeks: from the beginning (up to 9,600), through the bisection (short
# pages of the seek files, one-second pages of the others), near and at the
# end. Figures go to the log.
for name in seek-silk seek-hybrid seek-celt silk-wb-stereo hybrid-fb celt-10ms; do
  f=$dir/$name.opus
  length=$(cat "$f.samples")
  ref "$f" "$tmp/ref.wav" || fail "$name: opusdec failed"
  "$bin" "$f" >"$tmp/plain" || fail "$name: exit $?"
  bytes=$(($(od -An -tu1 -j37 -N1 "$f" | tr -d ' ') * 3))
  for n in 1 4800 9600; do
    "$bin" -seek $n "$f" >"$tmp/seek" || fail "$name -seek $n: exit $?"
    tail -c +$((n * bytes + 1)) "$tmp/plain" | cmp -s - "$tmp/seek" ||
      fail "$name -seek $n differs from the plain decode"
  done
  for n in 9601 24123 $((length / 2)) $((length - 4800)) $((length - 1)); do
    "$bin" -seek $n "$f" >"$tmp/seek" || fail "$name -seek $n: exit $?"
    $py "$tmp/compare.py" snr "$name" "$tmp/ref.wav" "$tmp/seek" $n || fail "$name -seek $n"
  done
  for n in $length $((length + 1000)); do
    "$bin" -seek $n "$f" >"$tmp/seek" || fail "$name -seek $n: exit $?"
    [ ! -s "$tmp/seek" ] || fail "$name -seek $n: output written"
  done
done

finish "$count files against opusdec"
