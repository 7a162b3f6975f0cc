# Ogg Opus: the reference is opusdec at 48 kHz. Besides the decoding speed, a
# second line compares what a Range request pays before its first sample (an
# opening and a seek to the middle: the bisection and the pre-roll) with an
# opening and one second of decoding, both measured here in the same run.
ref_opus() { opusdec --quiet --rate 48000 "$1" /dev/null; }
refname_opus() { echo "opusdec"; }
make_opus() {
  local f=$1/stereo-10min.opus
  if [ ! -f "$f" ]; then
    sox -D -R -n -r 48000 -c 2 -b 16 "$1/opus-src.wav" synth 600 pinknoise gain -10 \
      synth 600 sine mix 880
    opusenc --quiet --bitrate 128 "$1/opus-src.wav" "$f"
    rm -f "$1/opus-src.wav"
  fi
  # Until the frame decoder registers the format, sumbra-decode refuses it.
  if ! "$bin" -info "$f" >/dev/null 2>&1; then
    echo "bench/decode: sumbra-decode does not open .opus yet; skipped" >&2
    return 0
  fi
  echo "$f"
}
extra_opus() {
  local file=$1 length seek second
  length=$("$bin" -info "$file" | sed -n 's/.*length=\([0-9]*\).*/\1/p')
  seek=$(best3 "$bin" -seek $((length / 2)) -frames 1 "$file")
  second=$(best3 "$bin" -frames 48000 "$file")
  awk -v f="${file##*/}" -v s="$seek" -v o="$second" \
    'BEGIN { printf "%-40s %12.3f s %12.3f s %8.2f  %s\n", f, s / 1e9, o / 1e9, o / s, "seek to the middle vs one second decoded" }'
}
