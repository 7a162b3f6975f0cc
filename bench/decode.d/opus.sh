# Ogg Opus: the reference is opusdec at 48 kHz in floating point. Default
# inputs, 60 s each: SILK wideband speech at 12 kbit/s, hybrid fullband
# speech at 32 kbit/s and CELT stereo music at 64, 96, 128 and 256 kbit/s,
# and a 10-minute stereo file for the seek. Besides the decoding speed, a
# second line per file compares what a Range request pays before its first
# sample (an opening and a seek to the middle: the bisection and the
# pre-roll) with an opening and one second of decoding.
ref_opus() { opusdec --quiet --rate 48000 --float "$1" /dev/null; }
refname_opus() { echo "opusdec"; }
make_opus() {
  local d=$1 k
  if [ ! -f "$d/silk-wb-12k.opus" ]; then
    sox -D -R -n -r 48000 -c 1 -b 16 "$d/opus-v.wav" synth 60 sawtooth 110-190 gain -14 lowpass 6000 tremolo 4 80
    sox -D -R -n -r 48000 -c 1 -b 16 "$d/opus-h.wav" synth 60 whitenoise gain -32 highpass 9000 tremolo 3 90
    sox -D -m "$d/opus-v.wav" "$d/opus-h.wav" "$d/opus-sp.wav"
    opusenc --quiet --speech --bitrate 12 --set-ctl-int 4004=1103 "$d/opus-sp.wav" "$d/silk-wb-12k.opus"
    opusenc --quiet --speech --bitrate 32 "$d/opus-sp.wav" "$d/hybrid-fb-32k.opus"
    rm -f "$d"/opus-*.wav
  fi
  echo "$d/silk-wb-12k.opus"
  echo "$d/hybrid-fb-32k.opus"
  for k in 64 96 128 256; do
    if [ ! -f "$d/celt-stereo-${k}k.opus" ]; then
      [ -f "$d/opus-mu.wav" ] ||
        sox -D -R -n -r 48000 -c 2 -b 16 "$d/opus-mu.wav" synth 60 pinknoise synth 60 sine mix 220-880 gain -12
      opusenc --quiet --music --bitrate "$k" "$d/opus-mu.wav" "$d/celt-stereo-${k}k.opus"
    fi
    echo "$d/celt-stereo-${k}k.opus"
  done
  rm -f "$d/opus-mu.wav"
  if [ ! -f "$d/stereo-10min.opus" ]; then
    sox -D -R -n -r 48000 -c 2 -b 16 "$d/opus-src.wav" synth 600 pinknoise gain -10 \
      synth 600 sine mix 880
    opusenc --quiet --bitrate 128 "$d/opus-src.wav" "$d/stereo-10min.opus"
    rm -f "$d/opus-src.wav"
  fi
  echo "$d/stereo-10min.opus"
}
extra_opus() {
  local file=$1 length seek second
  length=$("$bin" -info "$file" | sed -n 's/.*length=\([0-9]*\).*/\1/p')
  seek=$(best3 "$bin" -seek $((length / 2)) -frames 1 "$file")
  second=$(best3 "$bin" -frames 48000 "$file")
  awk -v f="${file##*/}" -v s="$seek" -v o="$second" \
    'BEGIN { printf "%-28s %7.3f s %7.3f s %6.2f  %s\n", f, s / 1e9, o / 1e9, o / s, "seek to the middle vs one second decoded" }'
}
