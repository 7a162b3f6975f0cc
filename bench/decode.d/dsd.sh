# DSD (DSF and DSDIFF): the reference is ffmpeg on one thread, decoding to
# 32-bit float at its own output rate (1/8 of the DSD rate).
ref_dsf() { ffmpeg -v error -threads 1 -i "$1" -f f32le -y /dev/null; }
refname_dsf() { echo "ffmpeg -threads 1"; }
ref_dff() { ref_dsf "$1"; }
refname_dff() { refname_dsf; }
# One minute of DSD64 and 20 s of DSD256, stereo: the 0.25 s tones of the
# test media tiled.
make_dsd() {
  local out=$1 f spec
  for spec in "64 2822400 60" "256 11289600 20"; do
    set -- $spec
    f=$out/dsd$1-stereo-$3s.dsf
    if [ ! -f "$f" ]; then
      /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import dsd_writer
dsd_writer.tiled(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))' \
        "$root/tests/support" "$f" "$2" "$3"
    fi
    echo "$f"
  done
}
