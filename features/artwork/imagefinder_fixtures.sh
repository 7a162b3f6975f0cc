# Makes the library of the image finder's pass into $out: tagged FLAC files
# without pictures, one per track, and a folder picture.
# Run by tests/support/make-fixtures.sh.
ff -f lavfi -i color=c=red:s=32x32 -frames:v 1 cover.jpg
sox -D -n -r 44100 -c 1 -b 16 "$tmp/s16.wav" synth 0.2 sine 440
track() {
  flac -s -f -5 -T "ARTIST=$1" -T "ALBUM=$2" -T "TITLE=$3" -T "DISCNUMBER=$4" -o "$5" "$tmp/s16.wav"
}
track Alpha One "Alpha 1" 1 alpha-1.flac
track Alpha One "Alpha 2" 1 alpha-2.flac
track Beta Two "Beta 1" 1 beta-1.flac
track Gamma Three "Gamma 1" 1 gamma-1.flac
track Gamma Three "Gamma 2" 2 gamma-2.flac
track "Various Artists" Hits "Hit 1" 1 various-1.flac
track Delta Four "Delta 1" 1 delta-1.flac
