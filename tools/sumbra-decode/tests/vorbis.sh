#!/bin/sh
# Our Ogg Vorbis decoding against oggdec (the same libvorbis packet decoder,
# its 16-bit conversion rounding half to even): byte for byte for stereo and
# mono files, channel by channel in the WAV order for 5.1; -info, -seek,
# the damaged copies (same length, other samples only around the damaged
# page) and the refused chained file.
. "$(dirname "$0")/common.sh"
ref() { oggdec -Q -b 16 -e 0 -s 1 -R -o - "$1"; }

count=0
for name in q-1 q3 q10 mono22 mono8 s96 long; do
  f=$dir/$name.ogg
  count=$((count + 1))
  "$bin" "$f" >"$tmp/ours" || fail "$name: exit $?"
  ref "$f" >"$tmp/ref"
  [ -s "$tmp/ref" ] || fail "$name: oggdec gave nothing"
  cmp -s "$tmp/ours" "$tmp/ref" || fail "$name: output differs from oggdec"
done

for row in "q3 44100 2 176400" "mono22 22050 1 44100" "mono8 8000 1 16000" "s96 96000 2 144000" \
  "m51 48000 6 96000"; do
  set -- $row
  want="rate=$2 channels=$3 bits=16 length=$4"
  info=$("$bin" -info "$dir/$1.ogg")
  [ "$info" = "$want" ] || fail "$1 -info: $info, not $want"
  bytes=$(ref "$dir/$1.ogg" | wc -c)
  [ "$bytes" = $(($4 * $3 * 2)) ] || fail "$1: oggdec gives $bytes bytes"
done

# 5.1: oggdec keeps the Vorbis order (L C R Ls Rs LFE), we give the WAV order.
"$bin" "$dir/m51.ogg" >"$tmp/ours" || fail "m51: exit $?"
ref "$dir/m51.ogg" >"$tmp/ref"
msg=$($py - "$tmp/ours" "$tmp/ref" <<'PY' 2>&1
import sys, array
a, b = array.array("h"), array.array("h")
a.frombytes(open(sys.argv[1], "rb").read())
b.frombytes(open(sys.argv[2], "rb").read())
order = [0, 2, 1, 5, 3, 4]
if len(a) != len(b):
    sys.exit("%d values, oggdec %d" % (len(a), len(b)))
for i in range(0, len(a), 6):
    for j in range(6):
        if a[i + j] != b[i + order[j]]:
            sys.exit("frame %d channel %d differs" % (i // 6, j))
PY
) || fail "m51: $msg"

# A seek equals the plain decode from there: inside the first page, in the
# middle (found by the bisection over the 490 KB file), at the last frame.
"$bin" "$dir/long.ogg" >"$tmp/plain"
for n in 1 1000 300000 882000 1763999; do
  "$bin" -seek $n "$dir/long.ogg" >"$tmp/seek" || fail "-seek $n: exit $?"
  tail -c +$((n * 4 + 1)) "$tmp/plain" | cmp -s - "$tmp/seek" || fail "-seek $n differs"
done
"$bin" -seek 1764000 "$dir/long.ogg" >"$tmp/seek" || fail "-seek to the end: exit $?"
[ ! -s "$tmp/seek" ] || fail "-seek to the end: output written"

# Damage: the length stays, and only the frames listed in the .range file
# (from the page before the damaged one to the page after it) may differ.
"$bin" "$dir/q3.ogg" >"$tmp/plain"
for name in badcrc missing garbage; do
  "$bin" "$dir/$name.ogg" >"$tmp/ours" || fail "$name: exit $?"
  msg=$($py - "$tmp/plain" "$tmp/ours" $(cat "$dir/$name.range") <<'PY' 2>&1
import sys, array
a, b = array.array("h"), array.array("h")
a.frombytes(open(sys.argv[1], "rb").read())
b.frombytes(open(sys.argv[2], "rb").read())
lo, hi = int(sys.argv[3]), int(sys.argv[4])
if len(a) != len(b):
    sys.exit("%d values, the intact file %d" % (len(b), len(a)))
diff = [i // 2 for i in range(len(a)) if a[i] != b[i]]
if not diff:
    sys.exit("no frame differs")
if diff[0] < lo or diff[-1] >= hi:
    sys.exit("frames %d to %d differ, outside [%d, %d)" % (diff[0], diff[-1], lo, hi))
PY
) || fail "$name: $msg"
done

# A chained file is refused.
if "$bin" "$dir/chained.ogg" >/dev/null 2>"$tmp/err"; then
  fail "chained: exit 0"
fi
want="vorbis: flux Ogg enchaîné (plusieurs morceaux à la suite): decode: format non pris en charge"
[ "$(cat "$tmp/err")" = "$want" ] || fail "chained: $(cat "$tmp/err")"

# The Ogg Vorbis files of the shared real-world set decode like oggdec.
[ -f "$shared/test.ogg" ] || without_real_world
for f in "$shared"/*.ogg "$shared"/*.oga; do
  [ -f "$f" ] || continue
  head -c 4096 "$f" | grep -q vorbis || continue
  ref "$f" >"$tmp/ref" 2>/dev/null || continue
  count=$((count + 1))
  "$bin" "$f" >"$tmp/ours" 2>/dev/null || fail "${f##*/}: exit $?"
  cmp -s "$tmp/ours" "$tmp/ref" || fail "${f##*/}: output differs from oggdec"
done

finish "$count files against oggdec"
