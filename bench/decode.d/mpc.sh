# Musepack: the reference is mpcdec, which decodes everything and prints its
# own speed when it is given no output file.
ref_mpc() { mpcdec "$1"; }
refname_mpc() { echo "mpcdec"; }
make_mpc() {
  local f=$1/stereo-44k-2min.mpc
  if [ ! -f "$f" ]; then
    sox -D -R -n -r 44100 -c 2 -b 16 "$1/mpc-src.wav" synth 120 pinknoise gain -10 \
      synth 120 sine mix 880
    mpcenc --silent --overwrite "$1/mpc-src.wav" "$f"
    rm -f "$1/mpc-src.wav"
  fi
  echo "$f"
}
