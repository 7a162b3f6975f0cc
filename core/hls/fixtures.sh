# Makes the Matroska/WebM test files of the hls module into $out
# as $1.
# Run by tests/support/make-fixtures.sh.
#
#   two_aac.mkv  ffmpeg's layout (SeekHead to Cues after the clusters):
#                H.264 and two AAC tracks (fre, eng)
#   av.mkv       H.264, AAC stereo and AC-3 5.1
#   full.mkv     mkvmerge of av.mkv with SRT, ASS (forced) and PGS tracks:
#                laced audio, zlib PGS, BlockGroups for subtitles
#   zlib.mkv     the same with zlib on every track
#   nocues.mkv   mkvmerge without cues
#   live.mkv     ffmpeg -live 1: no cues, Segment of unknown size
#   o.webm       VP9, Opus and WebVTT
#   tiny.mkv     a few frames, small enough to cut at every byte
#   codecs.mkv   H.264, HEVC, AAC (fre), AC-3 5.1 (fre), E-AC-3 (eng), DTS (ger)
#   hebrew.mkv   two_aac.mkv with its first audio track in "he" (BCP 47)
#   film.mkv     av.mkv with the AAC default flag cleared and an SRT track
#   evil.mkv     av.mkv whose AAC track has a 40-byte placeholder name and
#                the BCP 47 tag "fr-CA", for the tests to overwrite
#   dts.mkv      H.264 with DTS audio only
pic="-f lavfi -i testsrc2=s=320x180:r=25:d=5"
tone1="-f lavfi -i sine=f=440:d=5:sample_rate=48000"
tone2="-f lavfi -i sine=f=660:d=5:sample_rate=44100"

ff $pic $tone1 $tone2 -map 0 -map 1 -map 2 -c:v libx264 -preset veryfast -crf 40 -g 25 \
  -c:a aac -b:a 48k -metadata:s:a:0 language=fre -metadata:s:a:1 language=eng two_aac.mkv
ff $pic $tone1 $tone2 -map 0 -map 1 -map 2 -c:v libx264 -preset veryfast -crf 40 -g 25 \
  -c:a:0 aac -b:a:0 48k -c:a:1 ac3 -b:a:1 192k -filter:a:1 "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0" av.mkv

cat > subs.srt <<'SRT'
1
00:00:00,500 --> 00:00:01,500
Premier sous-titre

2
00:00:02,000 --> 00:00:03,000
Deuxième sous-titre

3
00:00:03,500 --> 00:00:04,500
Troisième
SRT
cat > subs.ass <<'ASS'
[Script Info]
ScriptType: v4.00+
PlayResX: 320
PlayResY: 180

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.80,0:00:01.80,Default,,0,0,0,,One
Dialogue: 0,0:00:02.20,0:00:03.20,Default,,0,0,0,,{\i1}Two{\i0}
Dialogue: 0,0:00:03.60,0:00:04.60,Default,,0,0,0,,Three
ASS
python3 "$here/pgs_writer.py" subs.sup

mkvmerge -q -o full.mkv av.mkv subs.srt --track-name 0:"English (Forced)" subs.ass subs.sup
mkvmerge -q -o zlib.mkv --compression 0:zlib --compression 1:zlib --compression 2:zlib av.mkv \
  --compression 0:zlib subs.srt --compression 0:zlib subs.ass --compression 0:zlib subs.sup
mkvmerge -q -o nocues.mkv --cues 0:none --cues 1:none --cues 2:none av.mkv
ff $pic $tone1 -c:v libx264 -preset veryfast -crf 40 -g 25 -c:a aac -b:a 48k -live 1 live.mkv

cat > subs.vtt <<'VTT'
WEBVTT

00:00.500 --> 00:01.500
Un

00:02.000 --> 00:02.800
Deux
VTT
ff -f lavfi -i testsrc2=s=320x180:r=25:d=3 -f lavfi -i sine=f=440:d=3:sample_rate=48000 -i subs.vtt \
  -map 0 -map 1 -map 2 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 150k -c:a libopus -b:a 32k \
  -c:s webvtt o.webm

ff -f lavfi -i testsrc2=s=64x36:r=10:d=0.5 -f lavfi -i sine=f=440:d=0.5:sample_rate=8000 \
  -c:v libx264 -preset ultrafast -g 2 -crf 45 -c:a aac -b:a 16k tiny.mkv

ff -f lavfi -i testsrc2=s=320x180:r=25:d=2 -f lavfi -i sine=f=440:d=2:sample_rate=48000 \
  -map 0:v -map 0:v -map 1:a -map 1:a -map 1:a -map 1:a \
  -c:v:0 libx264 -preset veryfast -crf 40 -c:v:1 libx265 -preset ultrafast -crf 40 \
  -x265-params log-level=error \
  -c:a:0 aac -b:a:0 64k -ac:a:0 2 -c:a:1 ac3 -ac:a:1 6 -b:a:1 384k -c:a:2 eac3 -ac:a:2 2 \
  -c:a:3 dca -strict -2 -ac:a:3 2 \
  -metadata:s:a:0 language=fre -metadata:s:a:1 language=fre -metadata:s:a:2 language=eng \
  -metadata:s:a:3 language=ger codecs.mkv
mkvmerge -q -o hebrew.mkv --language 1:he two_aac.mkv

mkvmerge -q -o film.mkv --default-track-flag 1:0 --default-track-flag 2:1 av.mkv \
  --language 0:fre subs.srt
mkvmerge -q -o evil.mkv --track-name 1:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX --language 1:fr-CA av.mkv
ff $pic $tone1 -c:v libx264 -preset veryfast -crf 40 -g 25 -c:a dca -strict -2 -ac 2 dts.mkv

rm -f subs.srt subs.ass subs.sup subs.vtt
