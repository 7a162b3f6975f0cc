#!/bin/sh
# Our FLAC decoding against the reference decoder, byte for byte: every
# fixture whole, seeks into the 30 s files, the -info line, and the MD5 that
# the encoder stored of the PCM.
. "$(dirname "$0")/common.sh"
ref() { flac -s -d -c --force-raw-format --endian=little --sign=signed "$@"; }

count=0
for f in "$dir"/*.flac; do
  count=$((count + 1))
  name=${f##*/}
  "$bin" "$f" >"$tmp/ours" || fail "$name: exit $?"
  ref "$f" >"$tmp/ref"
  cmp -s "$tmp/ours" "$tmp/ref" || fail "$name: output differs from flac -d"
  want=$(metaflac --show-md5sum "$f")
  got=$(md5sum <"$tmp/ours" | cut -d' ' -f1)
  [ "$want" = "$got" ] || fail "$name: md5 $got, STREAMINFO says $want"
done
[ "$count" -ge 19 ] || fail "only $count fixtures in $dir"

for f in long long-no-seektable long-seek0; do
  for n in 1 4097 987654 1322999; do
    "$bin" -seek $n "$dir/$f.flac" >"$tmp/ours" || fail "$f -seek $n: exit $?"
    ref --skip=$n "$dir/$f.flac" >"$tmp/ref"
    cmp -s "$tmp/ours" "$tmp/ref" || fail "$f -seek $n: output differs from flac -d --skip=$n"
  done
  # -frames stops after that many sample frames.
  "$bin" -seek 4097 -frames 1000 "$dir/$f.flac" >"$tmp/ours"
  ref --skip=4097 --until=5097 "$dir/$f.flac" >"$tmp/ref"
  cmp -s "$tmp/ours" "$tmp/ref" || fail "$f -seek 4097 -frames 1000 differs"
  # At or beyond the end: nothing, and a clean end.
  "$bin" -seek 1323000 "$dir/$f.flac" >"$tmp/ours" || fail "$f -seek to the end: exit $?"
  [ ! -s "$tmp/ours" ] || fail "$f -seek to the end: output written"
done

info=$("$bin" -info "$dir/long.flac")
[ "$info" = "rate=44100 channels=2 bits=16 length=1323000" ] || fail "-info: $info"

# -wav: a WAV file that the reference encoder reads back as the same audio.
"$bin" -wav "$tmp/o.wav" "$dir/s24.flac" || fail "-wav: exit $?"
flac -s -f -o "$tmp/o.flac" "$tmp/o.wav" 2>/dev/null || fail "-wav: flac cannot read the WAV file"
[ "$(metaflac --show-md5sum "$tmp/o.flac")" = "$(metaflac --show-md5sum "$dir/s24.flac")" ] ||
  fail "-wav: the WAV file holds other audio"

# A stream cut inside a frame: what was decoded is written, then the error.
head -c 30000 "$dir/s16-5.flac" >"$tmp/cut.flac"
if "$bin" "$tmp/cut.flac" >"$tmp/ours" 2>"$tmp/err"; then fail "cut file: exit 0"; fi
[ "$(cat "$tmp/err")" = "unexpected EOF" ] || fail "cut file: $(cat "$tmp/err")"
[ -s "$tmp/ours" ] || fail "cut file: nothing written"
ref "$dir/s16-5.flac" | head -c "$(stat -c %s "$tmp/ours")" | cmp -s - "$tmp/ours" ||
  fail "cut file: the frames before the cut differ"

# Bytes after the last frame that are not a frame.
cat "$dir/s16-5.flac" >"$tmp/tail.flac"
printf 'TAG trailing bytes' >>"$tmp/tail.flac"
if "$bin" "$tmp/tail.flac" >/dev/null 2>"$tmp/err"; then fail "trailing bytes: exit 0"; fi
[ "$(cat "$tmp/err")" = "flac : en-tête de trame invalide" ] || fail "trailing bytes: $(cat "$tmp/err")"

finish "$count files"
