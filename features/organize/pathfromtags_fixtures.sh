# Makes the test media of paths from tags and tags from paths into $out: FLAC
# files tagged by their encoder, an untagged MP3 and the folder files that
# lie beside albums (a picture, a booklet, notes, a CUE sheet).
# Run by tests/support/make-fixtures.sh.
sox -D -n -r 44100 -c 2 -b 16 tone.wav synth 0.3 sine 440 gain -6
flac -s -f -5 -T "ARTIST=Vento Sul" -T "ALBUM=Mar Aberto" -T "DATE=1972" -T "TRACKNUMBER=3" \
  -T "TITLE=Cais" -o cais.flac tone.wav
flac -s -f -5 -T "ARTIST=Vento Sul" -T "TITLE=Solto" -T "TRACKNUMBER=4" -o noalbum.flac tone.wav
ff -i tone.wav -c:a libmp3lame -b:a 64k -write_id3v1 0 -id3v2_version 0 -map_metadata -1 \
  untagged.mp3
ff -f lavfi -i color=c=blue:s=16x16 -frames:v 1 cover.jpg
printf '%%PDF-1.4\n%%%%EOF\n' > booklet.pdf
printf 'notes\n' > notes.txt
rm -f tone.wav
