#!/bin/sh
# Our Musepack decoding against the reference decoder (mpcdec): the same
# number of samples, and values within 2 LSB (mpcdec truncates toward zero
# where we round half away from zero). Then seeking, the -info line, and the
# damaged and cut files, which must decode to the end without an error.
. "$(dirname "$0")/common.sh"

# compare A B [TOL]: raw s16le files of the same length within TOL (2).
compare() {
  "$py" - "$1" "$2" "${3:-2}" <<'PY'
import sys, array
a, b = array.array("h"), array.array("h")
a.frombytes(open(sys.argv[1], "rb").read())
b.frombytes(open(sys.argv[2], "rb").read())
tol = int(sys.argv[3])
if len(a) != len(b):
    sys.exit("%d values, the reference has %d" % (len(a), len(b)))
worst = max((abs(x - y) for x, y in zip(a, b)), default=0)
if worst > tol:
    sys.exit("differs by %d" % worst)
PY
}
# The reference decoder's samples as raw s16le (its WAV header dropped).
ref() {
  mpcdec "$1" "$tmp/ref.wav" >/dev/null 2>&1 || return 1
  "$py" - "$tmp/ref.wav" "$2" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
i = 12
while d[i:i+4] != b"data":
    i += 8 + int.from_bytes(d[i+4:i+8], "little")
n = int.from_bytes(d[i+4:i+8], "little")
open(sys.argv[2], "wb").write(d[i+8:i+8+n])
PY
}

count=0
for name in s16 s16-4s pink-q3 telephone mono rate-48000 rate-37800 rate-32000 apev2 \
  sv7 sv7-long; do
  f=$dir/$name.mpc
  count=$((count + 1))
  "$bin" "$f" >"$tmp/ours" || fail "$name: exit $?"
  ref "$f" "$tmp/ref" || fail "$name: mpcdec failed"
  msg=$(compare "$tmp/ours" "$tmp/ref" 2>&1) || fail "$name: $msg"
done
click=$shared/click.mpc
if [ -f "$click" ]; then
  count=$((count + 1))
  "$bin" "$click" >"$tmp/ours" || fail "click.mpc: exit $?"
  ref "$click" "$tmp/ref" || fail "click.mpc: mpcdec failed"
  msg=$(compare "$tmp/ours" "$tmp/ref" 2>&1) || fail "click.mpc: $msg"
  info=$("$bin" -info "$click")
  [ "$info" = "rate=44100 channels=2 bits=16 length=2717" ] || fail "click.mpc -info: $info"
else
  without_real_world
fi

# An ID3v2 tag in front changes nothing.
"$bin" "$dir/id3v2.mpc" >"$tmp/tagged" || fail "id3v2: exit $?"
"$bin" "$dir/s16.mpc" | cmp -s - "$tmp/tagged" || fail "id3v2: other samples than the untagged file"

info=$("$bin" -info "$dir/mono.mpc")
[ "$info" = "rate=44100 channels=1 bits=16 length=88200" ] || fail "mono -info: $info"

# A seek inside the first audio packet restarts at its first frame with the
# same state: exactly the plain decode from there.
n=46087
"$bin" -seek $n "$dir/s16.mpc" >"$tmp/seek" || fail "-seek $n: exit $?"
"$bin" "$dir/s16.mpc" | tail -c +$((n * 4 + 1)) | cmp -s - "$tmp/seek" ||
  fail "-seek $n differs from the plain decode"
"$bin" -seek 132300 "$dir/s16.mpc" >"$tmp/seek" || fail "-seek to the end: exit $?"
[ ! -s "$tmp/seek" ] || fail "-seek to the end: output written"

# Damage inside the second of three packets: the length stays, the first
# packet's samples (64 frames less the synthesis delay) do not change.
"$bin" "$dir/s16-4s.mpc" >"$tmp/plain"
"$bin" "$dir/damaged.mpc" >"$tmp/damaged" || fail "damaged: exit $?"
[ "$(stat -c %s "$tmp/damaged")" = "$(stat -c %s "$tmp/plain")" ] || fail "damaged: other length"
first=$(((64 * 1152 - 481) * 4))
cmp -s -n $first "$tmp/plain" "$tmp/damaged" || fail "damaged: the first packet changed"

# Cut inside the last packet: without a stream-end packet the stream ends
# early, with the samples before the cut; with one, the packet plays silent.
"$bin" "$dir/cut.mpc" >"$tmp/cut" || fail "cut: exit $?"
size=$(stat -c %s "$tmp/cut")
[ "$size" -lt "$(stat -c %s "$tmp/plain")" ] || fail "cut: not shorter"
[ "$size" -ge $first ] || fail "cut: ends before the last packet"
cmp -s -n "$size" "$tmp/plain" "$tmp/cut" || fail "cut: not a prefix of the plain decode"
"$bin" "$dir/cut-se.mpc" >"$tmp/cutse" || fail "cut-se: exit $?"
[ "$(stat -c %s "$tmp/cutse")" = "$(stat -c %s "$tmp/plain")" ] || fail "cut-se: other length"
start=$(((128 * 1152 - 481) * 4))
cmp -s -n $start "$tmp/plain" "$tmp/cutse" || fail "cut-se: samples before the packet changed"
silent=$(((128 * 1152 - 481 + 480) * 4))
tail -c +$((silent + 1)) "$tmp/cutse" | tr -d '\000' | cmp -s - /dev/null ||
  fail "cut-se: the packet is not silent"

# SV7: damage keeps the length; a cut inside the last frame drops that
# frame, an earlier cut ends the stream there.
"$bin" "$dir/sv7-long.mpc" >"$tmp/plain7"
"$bin" "$dir/sv7-damaged.mpc" >"$tmp/damaged7" || fail "sv7 damaged: exit $?"
[ "$(stat -c %s "$tmp/damaged7")" = "$(stat -c %s "$tmp/plain7")" ] || fail "sv7 damaged: other length"
cmp -s -n $(((50 * 1152 - 481) * 4)) "$tmp/plain7" "$tmp/damaged7" ||
  fail "sv7 damaged: frames before the damage changed"
"$bin" "$dir/sv7-cut-last.mpc" >"$tmp/cut7" || fail "sv7 cut in the last frame: exit $?"
[ "$(stat -c %s "$tmp/cut7")" = $(((99 * 1152 - 481) * 4)) ] ||
  fail "sv7 cut in the last frame: $(stat -c %s "$tmp/cut7") bytes"
"$bin" "$dir/sv7-cut.mpc" >"$tmp/cut7" || fail "sv7 cut: exit $?"
size=$(stat -c %s "$tmp/cut7")
[ "$size" -lt $(((99 * 1152) * 4)) ] || fail "sv7 cut: not shorter"
cmp -s -n "$size" "$tmp/plain7" "$tmp/cut7" || fail "sv7 cut: not a prefix of the plain decode"

finish "$count files against mpcdec"
