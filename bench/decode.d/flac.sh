# FLAC: the reference is the flac command-line decoder.
ref_flac() { flac -s -d -f -o /dev/null "$1"; }
refname_flac() { echo "flac -d"; }
make_flac() {
  local f=$1/stereo-44k-5min.flac
  if [ ! -f "$f" ]; then
    sox -D -R -n -r 44100 -c 2 -b 16 "$1/flac-src.wav" synth 300 pinknoise gain -10 \
      synth 300 sine mix 880
    flac -s -f -8 -o "$f" "$1/flac-src.wav"
    rm -f "$1/flac-src.wav"
  fi
  echo "$f"
}
