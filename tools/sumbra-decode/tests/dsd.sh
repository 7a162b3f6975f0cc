#!/bin/sh
# Our DSD decoding (DSF and DSDIFF) against ffmpeg, which decodes both with a
# filter of its own: never bit-exact, so each channel's tone is compared
# (frequency, level, noise) by dsd_tone.py. Besides: the -info lines, files
# that must decode exactly as another, the refusals, and a seek.
. "$(dirname "$0")/common.sh"
# A fixture's path: relative to the fixture folder unless absolute.
path() { case $1 in /*) echo "$1" ;; *) echo "$dir/$1" ;; esac; }

# Quotes a word for eval.
q() { printf "'%s'" "$(printf %s "$1" | sed "s/'/'\\\\''/g")"; }
# decoded NAME: our decoding of a fixture, made once, its path in $out.
decoded() {
  out=$tmp/$(printf %s "$1" | tr / _).ours
  [ -e "$out" ] && return 0
  "$bin" "$(path "$1")" >"$out.part" || { fail "$1: exit $?"; return 1; }
  mv "$out.part" "$out"
}
# tone FILE RATE CHANNELS MAP FREQS: our channels against ffmpeg's. The
# comparisons are made at the end, every file in one run of ffmpeg and one of
# dsd_tone.py: each run of either costs more time than its work.
jobs=0 ffargs="" ffouts=""
tone() {
  decoded "$1" || return 0
  ffargs="$ffargs -i $(q "$(path "$1")")"
  ffouts="$ffouts -map $jobs:a -af aresample=$2 -f f32le $(q "$tmp/ref$jobs")"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$out" "$tmp/ref$jobs" "$3" "$4" "$5" "$2" \
    >>"$tmp/jobs"
  jobs=$((jobs + 1))
}
compare_tones() {
  [ "$jobs" -gt 0 ] || return 0
  eval "ffmpeg -v error $ffargs $ffouts" || fail "ffmpeg could not decode the tones"
  "$py" "$here/dsd_tone.py" --jobs "$tmp/jobs" || failed=1
}
info() {
  got=$("$bin" -info "$(path "$1")" 2>&1) || true
  [ "$got" = "$2" ] || fail "$1 -info: $got, want $2"
}
# same A B [BYTES]: both decode to the same output (its first BYTES only).
same() {
  decoded "$1" || return 0
  a=$out
  decoded "$2" || return 0
  b=$out
  if [ $# -gt 2 ]; then
    head -c "$3" "$a" >"$tmp/a" && a=$tmp/a
    head -c "$3" "$b" >"$tmp/b" && b=$tmp/b
  fi
  [ -s "$a" ] || fail "$1: no output"
  cmp -s "$a" "$b" || fail "$1 and $2 decode differently"
}
refused() {
  if "$bin" "$dir/$1" >"$tmp/out" 2>"$tmp/err"; then fail "$1 decoded"; return; else rc=$?; fi
  [ "$rc" = 1 ] || fail "$1: exit $rc"
  [ "$(cat "$tmp/err")" = "$2" ] || fail "$1: $(cat "$tmp/err")"
  [ ! -s "$tmp/out" ] || fail "$1: output written"
}

for r in 64 128 256; do
  for e in dsf dff; do
    info "tone$r.$e" "rate=88200 channels=2 bits=24 length=22050"
    tone "tone$r.$e" 88200 2 0,1 1000,1500
  done
  same "tone$r.dsf" "tone$r.dff"
done
for e in dsf dff; do
  info "tone48k64.$e" "rate=96000 channels=2 bits=24 length=24000"
  tone "tone48k64.$e" 96000 2 0,1 1000,1500
  info "tone512.$e" "rate=88200 channels=2 bits=24 length=8820"
  tone "tone512.$e" 88200 2 0,1 1000,1500
done
same tone48k64.dsf tone48k64.dff
same tone512.dsf tone512.dff

# Bytes of 8 bits most significant first, a data chunk size below 12, an
# oversized DSDIFF: the same audio as the plain files.
same tone64.dsf tone64-8bit.dsf
same tone64.dsf tone64-smalldata.dsf
same tone64.dff oversize.dff
# A sample count beyond the data: the data's zero padding is decoded too, so
# only the frames whose windows end before the padding agree.
info tone64-longcount.dsf "rate=88200 channels=2 bits=24 length=22528"
same tone64.dsf tone64-longcount.dsf $((22000 * 6))

# DSF keeps the file's channel order, for every channel type.
for t in 1 2 3 4 5 6 7; do
  case $t in 1) n=1 ;; 2) n=2 ;; 3) n=3 ;; 4 | 5) n=4 ;; 6) n=5 ;; 7) n=6 ;; esac
  map=0 freqs=1000 i=1
  while [ $i -lt $n ]; do
    map="$map,$i" freqs="$freqs,$((1000 + 500 * i))" i=$((i + 1))
  done
  info "type$t.dsf" "rate=88200 channels=$n bits=24 length=4410"
  tone "type$t.dsf" 88200 $n "$map" "$freqs"
done
# DSDIFF channels are sorted: left (1000 Hz) first, whatever the file's order.
tone order-rl.dff 88200 2 1,0 1000,1500
tone order-cxl.dff 88200 3 2,0,1 1000,2000,2500

refused dst.dff "dsd: DFF compressé (DST): decode: format non pris en charge"
refused cmpr-other.dff 'dsd: compression "DST ": decode: format non pris en charge'
refused prop-other.dff "dsd: PROP inconnu"

# Seeking is exact to the frame: 4096 frames from 10000 of the DSD256 file
# are those frames of a full decode.
"$bin" -seek 10000 -frames 4096 "$dir/tone256.dsf" >"$tmp/seek"
decoded tone256.dsf && tail -c +$((10000 * 6 + 1)) "$out" | head -c $((4096 * 6)) >"$tmp/full"
[ "$(wc -c <"$tmp/seek")" = $((4096 * 6)) ] || fail "-seek 10000 -frames 4096: $(wc -c <"$tmp/seek") bytes"
cmp -s "$tmp/seek" "$tmp/full" || fail "-seek 10000 -frames 4096 differs from the full decode"

# Real-world files: a DSD WavPack file unpacked to DSF and DSDIFF (one
# stream, so one output), and 10 ms files of another writer.
if [ -f "$dir/wv-stereo.dsf" ]; then
  info wv-stereo.dsf "rate=88200 channels=2 bits=24 length=17640"
  same wv-stereo.dsf wv-stereo.dff
  tone wv-stereo.dsf 88200 2 0,1 rms
else
  without_real_world
fi
if [ -f "$shared/empty10ms.dsf" ]; then
  for e in dsf dff; do
    info "$shared/empty10ms.$e" "rate=88200 channels=2 bits=24 length=882"
    "$bin" "$shared/empty10ms.$e" >"$tmp/out" || fail "empty10ms.$e: exit $?"
    [ "$(wc -c <"$tmp/out")" = $((882 * 6)) ] || fail "empty10ms.$e: $(wc -c <"$tmp/out") bytes"
  done
else
  without_real_world
fi

compare_tones
finish
