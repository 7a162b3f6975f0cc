#!/bin/sh
# DSD test media into the folder given as the first argument: the tones of
# tests/support/dsd_writer.py, and the DSF and DSDIFF that wvunpack makes of
# the real-world DSD WavPack file when the shared files are there. Skipped
# when the stamp (this script's and the writer's checksums) is current.
set -eu
out=$1
src=${SUMBRA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
writer=$src/tests/support/dsd_writer.py
sum=$(cat "$0" "$writer" | cksum | cut -d' ' -f1)
mkdir -p "$out"
[ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$sum" ] && exit 0
rm -f "$out"/*.dsf "$out"/*.dff

/usr/bin/python3 "$writer" "$out"

wv=$src/../shared/fixtures/taglib/dsd_stereo.wv
if [ -f "$wv" ]; then
  wvunpack -q -y --dsf "$wv" -o "$out/wv-stereo.dsf"
  wvunpack -q -y --dff "$wv" -o "$out/wv-stereo.dff"
fi
echo "$sum" >"$out/.stamp"
