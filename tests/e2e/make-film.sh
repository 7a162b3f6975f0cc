# Makes the films of the HLS browser test into $out: 14 s of H.264 at 25
# frames a second with a key frame every 2 s (so segments of about 6 s are cut
# at the cue points), as ffmpeg writes Matroska. film.mkv has two AAC tracks,
# French at 440 Hz and English at 660 Hz; codecs.mkv has French in AAC and
# English in AC-3, the English one marked default.
# Run by tests/support/make-fixtures.sh.
mkdir -p "$out/films"
ff -f lavfi -i testsrc2=s=320x180:r=25:d=14 -f lavfi -i sine=f=440:d=14:sample_rate=48000 \
  -f lavfi -i sine=f=660:d=14:sample_rate=48000 -map 0 -map 1 -map 2 \
  -c:v libx264 -preset veryfast -crf 40 -g 50 -pix_fmt yuv420p -c:a aac -b:a 48k \
  -metadata:s:a:0 language=fre -metadata:s:a:1 language=eng "$out/films/film.mkv"
ff -f lavfi -i testsrc2=s=320x180:r=25:d=14 -f lavfi -i sine=f=440:d=14:sample_rate=48000 \
  -f lavfi -i sine=f=660:d=14:sample_rate=48000 -map 0 -map 1 -map 2 \
  -c:v libx264 -preset veryfast -crf 40 -g 50 -pix_fmt yuv420p \
  -c:a:0 aac -b:a:0 48k -c:a:1 ac3 -b:a:1 96k -disposition:a:0 0 -disposition:a:1 default \
  -metadata:s:a:0 language=fre -metadata:s:a:1 language=eng "$out/films/codecs.mkv"
