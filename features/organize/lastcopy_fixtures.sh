# Makes the test media of the last-copy rule into $out: recording A as FLAC
# and as a 128 kbit/s MP3, recording B (other notes, same tags and length) as
# MP3 and as Opus, a format the fingerprints do not read. Random notes with
# harmonics, since steady tones give degenerate prints.
# Run by tests/support/make-fixtures.sh.
PY=/usr/bin/python3
$PY "$src/core/audioprint/make_recording.py" 1 30 "$tmp/a.wav"
$PY "$src/core/audioprint/make_recording.py" 2 30 "$tmp/b.wav"
flac -s -f -5 -T "TITLE=Chanson" -T "ARTIST=Vento Sul" -o a.flac "$tmp/a.wav"
lame --quiet -b 128 --tt "Chanson (Remastered)" --ta "Vento Sul" "$tmp/a.wav" a.mp3
lame --quiet -b 128 --tt "Chanson" --ta "Vento Sul" "$tmp/b.wav" b.mp3
opusenc --quiet --bitrate 64 --title "Chanson" --artist "Vento Sul" "$tmp/b.wav" b.opus
