# Makes the test media of uploads and their arrangement into $out: a FLAC
# titled "Cais" as track 1 and nothing more, one without any tag, a picture
# and a short video.
# Run by tests/support/make-fixtures.sh.
sox -D -n -r 44100 -c 2 -b 16 tone.wav synth 0.3 sine 440 gain -6
flac -s -f -5 -T TITLE=Cais -T TRACKNUMBER=1 -o cais.flac tone.wav
flac -s -f -5 --no-seektable -o untagged.flac tone.wav
metaflac --remove-all-tags untagged.flac
ff -f lavfi -i color=c=red:s=16x16 -frames:v 1 cover.jpg
ff -f lavfi -i testsrc=s=64x48:r=25:d=1 -c:v libx264 -preset ultrafast -crf 40 clip.mkv
rm -f tone.wav
