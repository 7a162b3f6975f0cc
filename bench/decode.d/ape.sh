# Monkey's Audio: the reference is ffmpeg's decoder on one thread.
ref_ape() { ffmpeg -nostdin -v error -threads 1 -i "$1" -f s16le -y /dev/null; }
refname_ape() { echo "ffmpeg -threads 1"; }
make_ape() {
  # 60 s of stereo pink noise at c2000, 10 s at c5000 (jmac is slow there).
  local level len f
  for level_len in 2000:60 5000:10; do
    level=${level_len%:*}
    len=${level_len#*:}
    f=$1/pink-${len}s-c$level.ape
    if [ ! -f "$f" ]; then
      sox -D -R -n -r 44100 -c 2 -b 16 -t wavpcm "$1/ape-src.wav" synth "$len" pinknoise gain -10
      rm -f "$f"
      jmac "c$level" "$1/ape-src.wav" "$f" >/dev/null 2>&1
      rm -f "$1/ape-src.wav"
    fi
    echo "$f"
  done
}
