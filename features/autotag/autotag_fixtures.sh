# Makes the media of the auto-tag tests into $out: the ten FLAC files of the
# album "Mar Aberto" by "Vento Sul" (titles "Faixa 1" to "Faixa 10", track
# numbers, no year), each one second long, and the three tracks of "Sem
# Nome" by "Ninguém", an album no service knows.
# Run by tests/support/make-fixtures.sh.
sox -D -n -r 8000 -c 1 -b 16 tone.wav synth 1 sine 440 gain -6
for n in 1 2 3 4 5 6 7 8 9 10; do
  flac -s -f -5 -T "ARTIST=Vento Sul" -T "ALBUM=Mar Aberto" -T "TITLE=Faixa $n" \
    -T "TRACKNUMBER=$n" -o "$(printf '%02d' "$n") - Faixa $n.flac" tone.wav
done
for t in Um Dois Três; do
  flac -s -f -5 -T "ARTIST=Ninguém" -T "ALBUM=Sem Nome" -T "TITLE=$t" -o "$t.flac" tone.wav
done
rm -f tone.wav
