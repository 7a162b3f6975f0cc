# Makes the test media of the safe tag edit into $out: one small tagged file
# of each format the tag module writes, each titled "Mar" with artist, album
# and year 1999 set by its own encoder; a FLAC of noise large enough that
# copying it takes several writes; a WAV without samples; a short video.
# Run by tests/support/make-fixtures.sh.
sox -D -n -r 44100 -c 2 -b 16 tone.wav synth 0.5 sine 440 gain -6
sox -D -n -r 48000 -c 2 -b 16 tone48.wav synth 0.5 sine 440 gain -6
ff -f lavfi -i color=c=red:s=32x32 -frames:v 1 cover.jpg
ff -f lavfi -i color=c=blue:s=32x32 -frames:v 1 cover.png

flac -s -f -5 -T TITLE=Mar -T ARTIST=Artiste -T ALBUM=Album -T DATE=1999 -T TRACKNUMBER=3 \
  -o song.flac tone.wav
ff -i tone.wav -c:a libmp3lame -b:a 64k -id3v2_version 4 -metadata title=Mar \
  -metadata artist=Artiste -metadata album=Album -metadata date=1999 -metadata track=3 song.mp3
ff -i tone.wav -c:a aac -b:a 64k -metadata title=Mar -metadata artist=Artiste \
  -metadata album=Album -metadata date=1999 -metadata track=3 song.m4a
opusenc --quiet --comment TITLE=Mar --comment ARTIST=Artiste --comment ALBUM=Album \
  --comment DATE=1999 --comment TRACKNUMBER=3 tone48.wav song.opus
wavpack -q -y -w Title=Mar -w Artist=Artiste -w Album=Album -w Year=1999 -w Track=3 \
  tone.wav -o song.wv

# Three seconds of noise: FLAC barely shrinks it, so the copy is well over
# the safe writer's buffer.
sox -D -R -n -r 44100 -c 2 -b 16 noise.wav synth 3 whitenoise gain -3
flac -s -f -0 -T TITLE=Bruit -T ARTIST=Artiste -o big.flac noise.wav

# A WAV whose data chunk holds no sample: it reads back without a length.
sox -n -r 44100 -c 1 -b 16 empty.wav trim 0 0
ff -i empty.wav -c:a pcm_s16le -metadata title=Vide empty_tagged.wav

ff -f lavfi -i testsrc=s=64x48:r=25:d=1 -c:v libx264 -preset ultrafast -crf 40 clip.mkv
rm -f tone.wav tone48.wav noise.wav empty.wav
