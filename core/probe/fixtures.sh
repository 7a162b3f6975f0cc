# Makes the test videos of the probe module into $out:
# one short clip per container, and Matroska files with pictures attached
# after the clusters.
# Run by tests/support/make-fixtures.sh.
src="-f lavfi -i testsrc=s=320x240:r=25:d=2 -f lavfi -i sine=f=440:d=2:sample_rate=44100"

ff $src -c:v libx264 -preset ultrafast -crf 40 -c:a aac -b:a 32k av.mkv
ff $src -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 100k -c:a libopus -b:a 32k av.webm
ff $src -c:v libx264 -preset ultrafast -crf 40 -c:a aac -b:a 32k -movflags +faststart moov_first.mp4
ff $src -c:v libx264 -preset ultrafast -crf 40 -c:a aac -b:a 32k moov_last.mp4
ff $src -c:v mpeg4 -vtag XVID -q:v 20 -c:a libmp3lame -b:a 32k xvid.avi
ff -f lavfi -i sine=f=440:d=1:sample_rate=44100 -c:a aac -b:a 32k audio.m4a

# Pictures to attach: each a distinct small JPEG or PNG.
ff -f lavfi -i color=c=red:s=32x32 -frames:v 1 cover.jpg
ff -f lavfi -i color=c=green:s=32x32 -frames:v 1 poster.jpg
ff -f lavfi -i color=c=blue:s=16x16 -frames:v 1 small_cover.png
printf 'not a font, only bytes' > font.ttf

# Attachments written by mkvpropedit land after the clusters, reached
# through the SeekHead.
cp av.mkv cover_after.mkv
mkvpropedit -q cover_after.mkv \
  --attachment-name small_cover.png --attachment-mime-type image/png --add-attachment small_cover.png \
  --attachment-name poster.jpg --attachment-mime-type IMAGE/JPEG --add-attachment poster.jpg \
  --attachment-name cover.jpg --attachment-mime-type image/jpeg --add-attachment cover.jpg
cp av.mkv fonts_only.mkv
mkvpropedit -q fonts_only.mkv --attachment-mime-type font/ttf --add-attachment font.ttf
