#!/bin/sh
# Our WavPack decoding against the reference decoder (wvunpack -r, which
# ignores a correction file with -i): bit-exact for every file, lossless and
# hybrid alike, once its raw output is brought to ours (8-bit: unsigned to
# (u - 128) × 256; floats: v × 2^31 rounded half to even, clipped). Then the
# tagged copies, the refused files, -info, seeking, and the damaged, cut and
# shifted files, which decode to the end without an error.
. "$(dirname "$0")/common.sh"

# same OURS REF KIND: our raw output equals the reference's raw output of
# kind s (signed integers as they are), u8 or f32.
same() {
  "$py" - "$1" "$2" "$3" <<'PY'
import array, math, struct, sys
ours, ref, kind = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read(), sys.argv[3]
if kind == "u8":
    ref = array.array("h", ((b - 128) * 256 for b in ref)).tobytes()
elif kind == "f32":
    out = array.array("i")
    for (v,) in struct.iter_unpack("<f", ref):
        d = v * 2147483648.0
        out.append(0 if math.isnan(d) else 2147483647 if d >= 2147483647 else
                   -2147483648 if d <= -2147483648 else round(d))
    ref = out.tobytes()
if ours != ref:
    n = min(len(ours), len(ref))
    at = next((i for i in range(n) if ours[i] != ref[i]), n)
    sys.exit("%d bytes, the reference has %d; first difference at byte %d" % (len(ours), len(ref), at))
PY
}

# zeros FILE FROM TO: bytes FROM to TO (exclusive) of FILE are all zero.
zeros() {
  [ "$(tail -c +$(($2 + 1)) "$1" | head -c $(($3 - $2)) | tr -d '\000' | wc -c)" = 0 ]
}

count=0
check() {  # path kind
  name=${1##*/}
  count=$((count + 1))
  "$bin" "$1" >"$tmp/ours" || fail "$name: exit $?"
  rm -f "$tmp/ref.raw"
  wvunpack -q -i -y -r "$1" -o "$tmp/ref.raw" >/dev/null 2>&1 || fail "$name: wvunpack failed"
  msg=$(same "$tmp/ours" "$tmp/ref.raw" "$2" 2>&1) || fail "$name: $msg"
}
for name in s16-f s16 s16-h n16 n16-hh n16-x6 s16-bs4410 s24 s24-hh s24-96k s32 s32-hh c9 c9-hh \
  m51 n16-b3 n16-b3c n16-b3hh s16-b3 s24-b4 s32-b4 m51-b3 blocks22050; do
  check "$dir/$name.wv" s
done
for name in m8 m8-hh; do check "$dir/$name.wv" u8; done
for name in f32 fx fx-hh; do check "$dir/$name.wv" f32; done

if [ -f "$shared/click.wv" ]; then
  for name in click four_channels tagged non_standard_rate no_length; do
    check "$shared/$name.wv" s
  done
  # DSD audio is refused; so is a file whose only block has no first-block
  # flag (wvunpack fails on it too).
  for name in dsd_stereo infloop; do
    if "$bin" "$shared/$name.wv" >/dev/null 2>"$tmp/err"; then
      fail "$name: decoded"
    else
      [ "$(cat "$tmp/err")" = "decode: format non pris en charge" ] || fail "$name: $(cat "$tmp/err")"
    fi
  done
  info=$("$bin" -info "$shared/non_standard_rate.wv")
  [ "$info" = "rate=1000 channels=2 bits=16 length=3675" ] || fail "non_standard_rate -info: $info"
else
  without_real_world
fi

# Tags before or after the audio change nothing.
"$bin" "$dir/s16.wv" >"$tmp/plain"
for name in apev2-id3v1 id3v2; do
  "$bin" "$dir/$name.wv" >"$tmp/tagged" || fail "$name: exit $?"
  cmp -s "$tmp/plain" "$tmp/tagged" || fail "$name: other samples than the untagged file"
done

for f in "m8 rate=22050 channels=1 bits=16 length=11025" \
  "f32 rate=44100 channels=2 bits=32 length=11025" \
  "c9 rate=44100 channels=9 bits=16 length=11025"; do
  name=${f%% *}
  info=$("$bin" -info "$dir/$name.wv")
  [ "$info" = "${f#* }" ] || fail "$name -info: $info"
done

# Seeks into blocks of 4410 samples: the plain decode from there.
"$bin" "$dir/s16-bs4410.wv" >"$tmp/bs"
for n in 1 4409 30000; do
  "$bin" -seek $n "$dir/s16-bs4410.wv" >"$tmp/seek" || fail "-seek $n: exit $?"
  tail -c +$((n * 4 + 1)) "$tmp/bs" | cmp -s - "$tmp/seek" || fail "-seek $n differs from the plain decode"
done
"$bin" -seek 88200 "$dir/s16-bs4410.wv" >"$tmp/seek" || fail "-seek to the end: exit $?"
[ ! -s "$tmp/seek" ] || fail "-seek to the end: output written"

# A flipped byte in the second of eight frames of 11025 samples: that frame
# is silent, the others are unchanged.
"$bin" "$dir/flipped.wv" >"$tmp/flipped" || fail "flipped: exit $?"
frame=$((11025 * 4))
[ "$(stat -c %s "$tmp/flipped")" = "$(stat -c %s "$tmp/plain")" ] || fail "flipped: other length"
zeros "$tmp/flipped" $frame $((2 * frame)) || fail "flipped: the damaged frame is not silent"
cmp -s -n $frame "$tmp/plain" "$tmp/flipped" || fail "flipped: the first frame changed"
tail -c +$((2 * frame + 1)) "$tmp/plain" >"$tmp/a"
tail -c +$((2 * frame + 1)) "$tmp/flipped" >"$tmp/b"
cmp -s "$tmp/a" "$tmp/b" || fail "flipped: the frames after the damage changed"

# Cut inside the last block: a prefix of the plain decode that reaches into
# the cut block.
"$bin" "$dir/cut-stereo.wv" >"$tmp/cut" || fail "cut-stereo: exit $?"
size=$(stat -c %s "$tmp/cut")
[ "$size" -gt $((7 * frame)) ] || fail "cut-stereo: ends before the cut block ($size bytes)"
[ "$size" -lt $((8 * frame)) ] || fail "cut-stereo: not shorter ($size bytes)"
cmp -s -n "$size" "$tmp/plain" "$tmp/cut" || fail "cut-stereo: not a prefix of the plain decode"

# Six channels cut inside the last of four frames: the three before it.
"$bin" "$dir/m51.wv" >"$tmp/m51"
"$bin" "$dir/cut-m51.wv" >"$tmp/cut" || fail "cut-m51: exit $?"
[ "$(stat -c %s "$tmp/cut")" = $((3 * 11025 * 12)) ] || fail "cut-m51: $(stat -c %s "$tmp/cut") bytes"
cmp -s -n $((3 * 11025 * 12)) "$tmp/m51" "$tmp/cut" || fail "cut-m51: not the frames before the cut"

# Block indices from 10,000,000 on start at 0; a lost first block of 22050
# samples is 22050 frames of silence.
"$bin" "$dir/blocks22050.wv" >"$tmp/b22050"
"$bin" "$dir/shifted.wv" >"$tmp/shifted" || fail "shifted: exit $?"
cmp -s "$tmp/b22050" "$tmp/shifted" || fail "shifted: other samples than the plain file"
"$bin" "$dir/first-lost.wv" >"$tmp/lost" || fail "first-lost: exit $?"
[ "$(stat -c %s "$tmp/lost")" = "$(stat -c %s "$tmp/b22050")" ] || fail "first-lost: other length"
zeros "$tmp/lost" 0 $((22050 * 4)) || fail "first-lost: the lost block is not silent"
tail -c +$((22050 * 4 + 1)) "$tmp/b22050" >"$tmp/a"
tail -c +$((22050 * 4 + 1)) "$tmp/lost" >"$tmp/b"
cmp -s "$tmp/a" "$tmp/b" || fail "first-lost: the blocks after the lost one changed"

finish "$count files against wvunpack"
