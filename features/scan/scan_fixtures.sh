# Makes the test media of the library scan into $out: a few
# tagged audio files of the common formats and short video clips.
# Run by tests/support/make-fixtures.sh.
sox -D -n -r 44100 -c 2 -b 16 tone.wav synth 0.5 sine 440 gain -6
ff -f lavfi -i color=c=red:s=32x32 -frames:v 1 cover.jpg

# Tags as a scan reads them: numbers with their totals, a full date, the
# title with spaces around it.
ff -i tone.wav -i cover.jpg -map 0:a -map 1:v -c:a libmp3lame -b:a 64k -c:v copy \
  -disposition:v attached_pic -id3v2_version 4 \
  -metadata title="  Premier titre  " -metadata artist="Artiste" -metadata album="Album" \
  -metadata album_artist="Groupe" -metadata genre="Jazz" -metadata date="2001-05-03" \
  -metadata track="3/12" -metadata disc="2/2" -metadata composer="Compositeur" \
  tagged.mp3
ff -i tone.wav -c:a libmp3lame -b:a 64k -write_id3v1 0 -id3v2_version 0 plain.mp3
flac -s -f -5 -T "TITLE=Un" -T "TITLE=Deux" -T "ARTIST=A" -T "TRACKNUMBER=07" \
  -T "DATE=c. 1972" -T "DISCNUMBER=A1" -o tagged.flac tone.wav
flac -s -f -5 -T "TITLE=   " -o blank_title.flac tone.wav
flac -s -f -5 -T "REPLAYGAIN_TRACK_GAIN=-6.48 dB" -o gain.flac tone.wav

src="-f lavfi -i testsrc=s=64x48:r=25:d=1 -f lavfi -i sine=f=440:d=1:sample_rate=44100"
ff $src -c:v libx264 -preset ultrafast -crf 40 -c:a aac -b:a 32k clip.mkv
head -c 4096 /dev/zero | tr '\0' 'x' > corrupt.mkv
rm -f tone.wav cover.jpg
