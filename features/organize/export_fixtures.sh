# Makes the test media of playlist export and tag copies into $out: a 60 s
# FLAC (silence keeps it small), one short file of each kind a car's player
# may or may not read (MP3, M4A with AAC and with ALAC, an M4B audiobook with
# chapters), two CUE images of two 1 s tracks at 44.1 and 48 kHz (the
# 48 kHz one with an embedded cover, the other with a cover file beside it),
# and a tagged FLAC with a picture to copy from.
# Run by tests/support/make-fixtures.sh.
sox -D -n -r 44100 -c 2 -b 16 "$tmp/s16.wav" synth 1 sine 440 sine 660 gain -6
sox -D -n -r 44100 -c 2 -b 16 "$tmp/two.wav" synth 2 sine 440 sine 660 gain -6
sox -D -n -r 48000 -c 2 -b 16 "$tmp/two48.wav" synth 2 sine 440 sine 660 gain -6
sox -D -n -r 44100 -c 2 -b 16 "$tmp/silence.wav" trim 0 60
ff -f lavfi -i color=c=red:s=32x32 -frames:v 1 cover.jpg

flac -s -f -8 -T ARTIST=A -T TITLE=Song -T ALBUM=B -T TRACKNUMBER=3 -o song60.flac \
  "$tmp/silence.wav"
flac -s -f -8 -T "TITLE=Mar" -T "ARTIST=Vento Sul" -T "ALBUMARTIST=Vários" -T "ALBUM=Cais" \
  -T "GENRE=MPB" -T "COMPOSER=Zé" -T "COMMENT=nota" -T "DATE=1972" -T "TRACKNUMBER=4" \
  -T "DISCNUMBER=2" --picture=cover.jpg -o tagged.flac "$tmp/s16.wav"

ff -i "$tmp/s16.wav" -c:a libmp3lame -b:a 64k -metadata title=Mp3 -metadata artist=A song.mp3
ff -i "$tmp/s16.wav" -c:a aac -b:a 64k -metadata title=Aac -metadata artist=A aac.m4a
ff -i "$tmp/s16.wav" -c:a alac -metadata title=Alac -metadata artist=A alac.m4a
printf ';FFMETADATA1\ntitle=Livro\nartist=A\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=Um\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Dois\n' \
  >"$tmp/ffmeta.txt"
ff -i "$tmp/s16.wav" -i "$tmp/ffmeta.txt" -map 0:a -map_metadata 1 -map_chapters 1 -c:a aac \
  book.m4b
# An empty AAC file to copy tags into, as a client's conversion leaves it.
ff -i "$tmp/s16.wav" -c:a aac -b:a 64k -map_metadata -1 converted.m4a

mkdir cue44 cue48
flac -s -f -8 -o cue44/image.flac "$tmp/two.wav"
cp cover.jpg cue44/cover.jpg
flac -s -f -8 --picture=cover.jpg -o cue48/image.flac "$tmp/two48.wav"
for d in cue44 cue48; do
  cat >"$d/image.cue" <<'CUE'
REM DATE 1998
REM GENRE Chanson
PERFORMER "Zoé"
TITLE "Été"
FILE "image.flac" WAVE
  TRACK 01 AUDIO
    TITLE "Un"
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    TITLE "Deux"
    PERFORMER "Invitée"
    INDEX 01 00:01:00
CUE
done
