# Makes the film with every kind of embedded subtitle into $out.
# Run by tests/support/make-fixtures.sh.
#
#   subs.mkv            14 s of H.264 (a key frame each second, so segments
#                       start at 0, 6 and 12 s) with tracks
#                         2 SRT (fre), 3 ASS "English (Forced)", 4 PGS,
#                         5 VobSub (fre)
#   pgs_expected.json   the pictures the PGS track shows at 1 s (pgs_film.py)
#   spu.png             the picture given to spumux for the VobSub track,
#                       shown from 1 to 3 s with its corner at (100, 200)
#
# spumux builds the subpicture palette from the picture's colours in the order
# they first appear (transparent first, then black, white, red); the palette
# itself lives outside the stream (in a DVD's IFO, in Matroska the index
# header). ffmpeg copies the subpictures into Matroska without one (the video
# goes along so that their times are kept), so the index is written here and
# the track muxed again from it.

ff -f lavfi -i testsrc2=s=160x90:r=25:d=14 -c:v libx264 -preset veryfast -crf 40 -g 25 \
  "$tmp/video.mkv"

cat >"$tmp/fr.srt" <<'SRT'
1
00:00:01,500 --> 00:00:02,250
<i>Bonjour</i>
   <b>le monde</b>

2
00:00:05,500 --> 00:00:06,500
À cheval --> entre deux

3
00:00:07,000 --> 00:00:08,000
Second segment
SRT

cat >"$tmp/en.ass" <<'ASS'
[Script Info]
ScriptType: v4.00+
PlayResX: 160
PlayResY: 90

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\i1}Hello{\i0}\Nworld, again
ASS

python3 "$here/pgs_film.py" "$tmp/pgs.sup" pgs_expected.json

# A 40x12 picture: a transparent 2-pixel border, a black frame, then white
# on the left half and red on the right.
python3 - spu.png <<'PY'
import struct, sys, zlib
W, H = 40, 12
def colour(x, y):
    if y < 2 or y >= H - 2 or x < 2 or x >= W - 2:
        return (0, 0, 0, 0)
    if y < 4 or y >= H - 4 or x < 4 or x >= W - 4:
        return (0, 0, 0, 255)
    return (255, 255, 255, 255) if x < W // 2 else (255, 0, 0, 255)
raw = b"".join(b"\0" + bytes(v for x in range(W) for v in colour(x, y)) for y in range(H))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
ff -f lavfi -i testsrc2=s=352x288:r=25:d=4 -target pal-dvd -s 352x288 -aspect 4:3 -b:v 400k \
  -an "$tmp/t.mpg"
cat >"$tmp/spu.xml" <<XML
<subpictures><stream>
  <spu start="00:00:01.00" end="00:00:03.00" image="$out/spu.png" xoffset="100" yoffset="200"/>
</stream></subpictures>
XML
spumux -s0 "$tmp/spu.xml" <"$tmp/t.mpg" >"$tmp/t_sub.mpg" 2>/dev/null
ff -i "$tmp/t_sub.mpg" -map 0:v -map 0:s -c copy "$tmp/vobsub.mkv"
mkvextract -q "$tmp/vobsub.mkv" tracks 1:"$tmp/vobsub.idx"
{
  echo "# VobSub index file, v7 (do not modify this line!)"
  echo "size: 352x288"
  echo "palette: 000000, ffffff, ff0000, 0000ff, 000000, 000000, 000000, 000000, 000000, 000000, 000000, 000000, 000000, 000000, 000000, 000000"
  grep -v -e '^#' -e '^size:' -e '^palette:' "$tmp/vobsub.idx"
} >"$tmp/fr.idx"
mv "$tmp/vobsub.sub" "$tmp/fr.sub"

mkvmerge -q -o subs.mkv "$tmp/video.mkv" --language 0:fre "$tmp/fr.srt" \
  --track-name 0:"English (Forced)" "$tmp/en.ass" "$tmp/pgs.sup" --language 0:fre "$tmp/fr.idx"
