# Makes the single-file albums of the CUE scan tests into $out: 1 s images as FLAC and WAV (16 bit at 44.1 kHz, 24 bit at 48 kHz) and a
# 1 s raw CD image (whole 2352-byte sectors), a three-track sheet converted
# to Windows-1252, and files whose tags carry a track gain (ReplayGain in
# FLAC, R128 in Opus).
# Run by tests/support/make-fixtures.sh.
sox -D -n -r 44100 -c 2 -b 16 album16.wav synth 1 sine 440 sine 660 gain -6
sox -D -n -r 48000 -c 2 -b 24 album24.wav synth 1 sine 440 sine 660 gain -6
sox -D -n -r 44100 -c 2 -b 16 -e signed-integer -t raw album.bin synth 1 sine 440 gain -6
flac -s -f -8 -T GENRE=Chanson -T DATE=1998 -o album16.flac album16.wav
flac -s -f -8 -o album24.flac album24.wav

# Indexes at frames 0, 20 and 50: the middle track lasts 30 frames (400 ms).
cat >album.utf8.cue <<'CUE'
REM DATE 1998
PERFORMER "Zoé Bérard"
TITLE "Été indien"
FILE "album.flac" WAVE
  TRACK 01 AUDIO
    TITLE "À la claire fontaine"
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    TITLE "Ça plane"
    PERFORMER "Invitée"
    INDEX 00 00:00:10
    INDEX 01 00:00:20
  TRACK 03 AUDIO
    TITLE "Noël à Cœur"
    INDEX 01 00:00:50
CUE
sed 's/$/\r/' album.utf8.cue | iconv -f UTF-8 -t CP1252 >album.cp1252.cue
sed 's/"album.flac" WAVE/"album.bin" BINARY/' album.utf8.cue >raw.cue
rm album.utf8.cue

# Track gains in the tags.
sox -D -n -r 44100 -c 1 -b 16 tone.wav synth 1 sine 1000 gain -12
flac -s -f -o replaygain.flac tone.wav
metaflac --set-tag="REPLAYGAIN_TRACK_GAIN=-6.48 dB" replaygain.flac
opusenc --quiet --comment R128_TRACK_GAIN=256 tone.wav r128.opus
rm tone.wav
