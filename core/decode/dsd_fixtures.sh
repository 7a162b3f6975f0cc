# DSD test media into $out: the tones of
# tests/support/dsd_writer.py, and the DSF and DSDIFF that wvunpack makes of
# the real-world DSD WavPack file when the shared files are there.
# Run by tests/support/make-fixtures.sh, with the writer as an input.
writer=$src/tests/support/dsd_writer.py

/usr/bin/python3 "$writer" "$out"

wv=$src/../shared/fixtures/taglib/dsd_stereo.wv
if [ -f "$wv" ]; then
  wvunpack -q -y --dsf "$wv" -o "$out/wv-stereo.dsf"
  wvunpack -q -y --dff "$wv" -o "$out/wv-stereo.dff"
fi
