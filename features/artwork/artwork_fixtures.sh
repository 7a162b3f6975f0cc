# Makes the media of the artwork tests into $out: small pictures (JPEG, PNG,
# GIF and WebP), FLAC files with either embedded as front cover and one without
# a picture, MP3 files with and without an embedded JPEG, and the pictures
# that metaflac exports from the FLAC files, to compare the served bytes with.
# Run by tests/support/make-fixtures.sh.
ff -f lavfi -i color=c=red:s=32x32 -frames:v 1 red.jpg
ff -f lavfi -i color=c=blue:s=24x24 -frames:v 1 blue.png
ff -f lavfi -i color=c=green:s=16x16 -frames:v 1 green.jpg
ff -f lavfi -i color=c=yellow:s=20x20 -frames:v 1 yellow.jpg
# Pictures whose dimensions a gallery does not read.
ff -f lavfi -i testsrc=s=40x30 -frames:v 1 pattern.gif
ff -f lavfi -i testsrc=s=40x30 -frames:v 1 -c:v libwebp pattern.webp
sox -D -n -r 44100 -c 2 -b 16 "$tmp/s16.wav" synth 0.5 sine 440 sine 660 gain -6
flac -s -f -8 -T TITLE=T --picture=red.jpg -o cover-jpg.flac "$tmp/s16.wav"
flac -s -f -8 -T TITLE=T --picture=blue.png -o cover-png.flac "$tmp/s16.wav"
flac -s -f -8 -T TITLE=T -o plain.flac "$tmp/s16.wav"
metaflac --export-picture-to=cover-jpg.flac.pic cover-jpg.flac
metaflac --export-picture-to=cover-png.flac.pic cover-png.flac
ff -i "$tmp/s16.wav" -i green.jpg -map 0:a -map 1:v -c:a libmp3lame -b:a 64k -c:v copy \
  -disposition:v attached_pic -metadata title=T -id3v2_version 3 cover.mp3
lame --quiet -b 64 --tt T "$tmp/s16.wav" plain.mp3
