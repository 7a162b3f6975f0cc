# Makes the media of the CUE edit tests into $out: a 1 s FLAC image and a
# 1 s raw CD image (whole 2352-byte sectors), and one three-track sheet in
# the encodings rippers write: UTF-8 with and without a byte-order mark,
# Windows-1252 with CRLF line ends, UTF-16LE with a byte-order mark, and a
# Japanese sheet in Shift JIS.
# Run by tests/support/make-fixtures.sh.
sox -D -n -r 44100 -c 2 -b 16 album.wav synth 1 sine 440 sine 660 gain -6
flac -s -f -5 -o album.flac album.wav
sox -D -n -r 44100 -c 2 -b 16 -e signed-integer -t raw album.bin synth 1 sine 440 gain -6
rm -f album.wav

# Indexes at frames 0, 20 and 50; part 2 has no TITLE line, part 3 no
# PERFORMER line, and the album no REM DATE line.
cat >album.utf8.cue <<'CUE'
REM GENRE Chanson
PERFORMER "Zoé Bérard"
TITLE "Album d'été"
FILE "album.flac" WAVE
  TRACK 01 AUDIO
    TITLE "Été"
    PERFORMER "Zoé Bérard"
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    PERFORMER "Zoé Bérard"
    INDEX 01 00:00:20
  TRACK 03 AUDIO
    TITLE "Fin"
    INDEX 01 00:00:50
CUE
printf '\357\273\277' | cat - album.utf8.cue >album.bom.cue
iconv -f UTF-8 -t WINDOWS-1252 album.utf8.cue | sed 's/$/\r/' >album.1252.cue
{ printf '\377\376'; iconv -f UTF-8 -t UTF-16LE album.utf8.cue; } >album.utf16.cue
sed -e 's/"album.flac" WAVE/"album.bin" BINARY/' album.utf8.cue >album.bin.cue

cat >sjis.utf8.cue <<'CUE'
PERFORMER "山田花子"
TITLE "春の歌"
FILE "album.flac" WAVE
  TRACK 01 AUDIO
    TITLE "さくら"
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    TITLE "つばめ"
    INDEX 01 00:00:20
  TRACK 03 AUDIO
    TITLE "ひばり"
    INDEX 01 00:00:50
CUE
iconv -f UTF-8 -t SHIFT_JIS sjis.utf8.cue >album.sjis.cue
rm -f sjis.utf8.cue
