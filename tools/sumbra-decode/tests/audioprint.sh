#!/bin/sh
# The fingerprint outputs: -mono against an independent model of the mixer,
# bit for bit; -print's counts at the edges of a print's length, silence and
# the 100 s limit; the similarity of copies of one recording (0.7 or more)
# and of another recording (below 0.7); errors.
. "$(dirname "$0")/common.sh"
model() { "$py" "$here/mixer_model.py" "$1"; }

# The FLAC file holds the audio of s44100.wav, so it is compared with the
# model of that file.
for f in s48000.wav s22050.wav m8000.wav s44100.wav s44100.flac; do
  "$bin" -mono "$dir/mix/$f" >"$tmp/ours" || fail "-mono $f: exit $?"
  [ "$f" = s44100.flac ] || model "$dir/mix/$f" >"$tmp/model"
  [ -s "$tmp/model" ] || fail "$f: the model wrote nothing"
  cmp -s "$tmp/ours" "$tmp/model" || fail "-mono $f differs from the mixer model"
done

check_print() {
  got=$("$bin" -print "$dir/mix/$1") || fail "-print $1: exit $?"
  [ "$got" = "$2" ] || fail "-print $1: $got, want $2"
}
check_print n36863.wav none
check_print n36864.wav 64
check_print silence.wav none
check_print ten-minutes.flac 2145
"$bin" -mono "$dir/mix/ten-minutes.flac" >"$tmp/ten"
[ "$(stat -c %s "$tmp/ten")" = $((1102500 * 4)) ] || fail "ten minutes: $(stat -c %s "$tmp/ten") bytes"

ref=$dir/rec/a.aiff
for f in a.flac a-128k.mp3 a-64k-22050.mp3 a-96k-quiet.mp3 a.ogg a-delay3s.flac b.flac; do
  s=$("$bin" -print "$ref" "$dir/rec/$f") || fail "-print a.aiff $f: exit $?"
  echo "a.aiff ~ $f: $s"
  case $f in
    b.*) awk -v s="$s" 'BEGIN { exit !(s < 0.7) }' || fail "$f scores $s against a.aiff" ;;
    *) awk -v s="$s" 'BEGIN { exit !(s >= 0.7) }' || fail "$f scores $s against a.aiff" ;;
  esac
done
# A missing print scores 0.
s=$("$bin" -print "$dir/mix/silence.wav" "$ref") || fail "-print silence: exit $?"
[ "$s" = "0.0000" ] || fail "silence against a.aiff: $s"

# Errors: the text on standard error, exit 1, nothing written.
if "$bin" -mono "$dir/readers/f64.wav" >"$tmp/out" 2>"$tmp/err"; then fail "f64.wav: exit 0"; else rc=$?; fi
[ "$rc" = 1 ] || fail "f64.wav: exit $rc"
[ "$(cat "$tmp/err")" = "audioprint: format non pris en charge" ] || fail "f64.wav: $(cat "$tmp/err")"
[ ! -s "$tmp/out" ] || fail "f64.wav: output written"
if "$bin" -print "$ref" "$tmp/missing.mp3" 2>"$tmp/err"; then fail "missing file: exit 0"; fi
grep -q "missing.mp3" "$tmp/err" || fail "missing file: $(cat "$tmp/err")"
if "$bin" -print 2>/dev/null; then fail "-print without a file: exit 0"; else rc=$?; fi
[ "$rc" = 2 ] || fail "-print without a file: exit $rc"

finish
