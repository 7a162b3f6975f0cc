# Ogg Vorbis: the reference is oggdec, which decodes with the same libvorbis
# packet decoder (our share is the Ogg layer, the timeline and the 16-bit
# conversion).
ref_ogg() { oggdec -Q -R -o /dev/null "$1"; }
refname_ogg() { echo "oggdec"; }
make_vorbis() {
  local f=$1/stereo-44k-5min.ogg
  if [ ! -f "$f" ]; then
    sox -D -R -n -r 44100 -c 2 -b 16 "$1/vorbis-src.wav" synth 300 pinknoise gain -10 \
      synth 300 sine mix 880
    oggenc -Q -q 5 -s 1 -o "$f" "$1/vorbis-src.wav"
    rm -f "$1/vorbis-src.wav"
  fi
  echo "$f"
}
