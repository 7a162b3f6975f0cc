# WavPack: the reference is wvunpack writing raw samples to nowhere.
ref_wv() { wvunpack -q -y -r "$1" -o /dev/null; }
refname_wv() { echo "wvunpack -r"; }
make_wavpack() {
  # 120 s of stereo pink noise with a tone, at the default mode and at -hh.
  # Two noise generators: with one, both channels are equal and the encoder
  # stores the file as mono.
  local mode f
  for mode in default hh; do
    f=$1/pink-tone-120s-$mode.wv
    if [ ! -f "$f" ]; then
      sox -D -R -n -r 44100 -c 2 -b 16 "$1/wv-src.wav" synth 120 pinknoise pinknoise gain -10 \
        synth 120 sine mix 880 sine mix 660
      if [ "$mode" = default ]; then
        wavpack -q -y "$1/wv-src.wav" -o "$f"
      else
        wavpack -q -y -hh "$1/wv-src.wav" -o "$f"
      fi
      rm -f "$1/wv-src.wav"
    fi
    echo "$f"
  done
}
