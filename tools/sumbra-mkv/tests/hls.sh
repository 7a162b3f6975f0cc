#!/bin/sh
# sumbra-mkv against ffmpeg's tools. Frames against ffmpeg's demuxer: for
# every track of each test file, the time, size and MD5 of each frame, in
# order, equal the columns of
# `ffmpeg -map 0:N -c copy -f framemd5` (ffmpeg too splits laces, puts
# stripped headers back and inflates zlib frames). A laced frame after the
# first carries its block's time, where ffmpeg adds the default durations:
# only the first frame of each block is held to ffmpeg's time, and Opus
# frames not at all (ffmpeg takes the codec delay off). WebVTT in WebM is
# left out: ffmpeg moves a cue's settings out of the frame. Then the codec
# table, the track list and the initialization segments (read by ffprobe).
set -eu
bin=$1
dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for f in two_aac.mkv av.mkv full.mkv zlib.mkv nocues.mkv live.mkv o.webm tiny.mkv; do
  "$bin" "$dir/$f" >"$tmp/info" || fail "$f: open"
  "$bin" -frames "$dir/$f" >"$tmp/frames" || fail "$f: frames"
  i=0
  for t in $(jq -r '.tracks[] | "\(.number):\(.codecID)"' "$tmp/info"); do
    n=${t%%:*}
    codec=${t#*:}
    if [ "$codec" != "D_WEBVTT/SUBTITLES" ]; then
      ffmpeg -nostdin -v error -copyts -i "$dir/$f" -map "0:$i" -c copy -f framemd5 - |
        awk -F', *' '!/^#/ {print $3, $5, $6}' >"$tmp/ff"
      awk -v n="$n" '$1 == n {print $3, $2, $6, $7}' "$tmp/frames" >"$tmp/ours"
      own=0
      [ "$codec" = A_OPUS ] && own=1
      paste -d ' ' "$tmp/ours" "$tmp/ff" |
        awk -v own=$own '{print ($1 == 0 && !own ? $5 : $2), $6, $7}' >"$tmp/want"
      cut -d ' ' -f 2- "$tmp/ours" >"$tmp/got"
      [ -s "$tmp/want" ] || fail "$f track $n: ffmpeg gave no frame"
      cmp -s "$tmp/want" "$tmp/got" || {
        diff "$tmp/want" "$tmp/got" | head -5 >&2
        fail "$f track $n ($codec): frames differ from ffmpeg's"
      }
    fi
    i=$((i + 1))
  done
done
# Codec kinds, names and strings; the strings of AVC and HEVC from the
# extradata that ffprobe prints (the Matroska CodecPrivate).
extradata() {  # the first 13 bytes of stream $2's extradata, as hex pairs
  ffprobe -v error -select_streams "$2" -show_streams -show_data -of json "$1" |
    jq -r '.streams[0].extradata' | awk 'NR <= 2 && /^0000/ {print $2 $3 $4 $5 $6 $7 $8 $9}' |
    tr -d '\n' | cut -c 1-26 | sed 's/../& /g'
}
f=$dir/codecs.mkv
"$bin" "$f" >"$tmp/info" || fail "codecs.mkv: open"
got=$(jq -r '.tracks[] | "\(.kind)|\(.codecName)|\(.codecString)"' "$tmp/info" | tr '\n' ';')
avc=$(extradata "$f" v:0 | awk '{printf "avc1.%s%s%s", toupper($2), toupper($3), toupper($4)}')
hevc=$(python3 -c '
import sys
r = [int(x, 16) for x in sys.argv[1:]]
s = "hvc1." + ("ABC"[(r[1] >> 6) - 1] if r[1] >> 6 else "")
flags = int.from_bytes(bytes(r[2:6]), "big")
rev = int(format(flags, "032b")[::-1], 2)
s += "%d.%X.%s%d" % (r[1] & 31, rev, "H" if r[1] & 32 else "L", r[12])
c = r[6:12]
while c and c[-1] == 0:
    c.pop()
print(s + "".join(".%X" % b for b in c))' $(extradata "$f" v:1))
want="1|MPEG4/ISO/AVC|$avc;2|MPEGH/ISO/HEVC|$hevc;4|AAC|mp4a.40.2;5|AC-3|ac-3;6|E-AC-3|ec-3;0|DTS|;"
[ "$got" = "$want" ] || fail "codecs.mkv: got $got, want $want"

# The tracks offered to clients.
"$bin" -tracks "$f" >"$tmp/tracks" || fail "codecs.mkv: tracks"
got=$(jq -r '.[] | "\(.id)|\(.label)|\(.delivery)|\(.reason)"' "$tmp/tracks" | tr '\n' ';')
want="a3|Français|stream|null;a4|Français (2)|stream|null;a5|Anglais|stream|null;"
want="${want}a6|Allemand|none|DTS : pas encore lu par Sumbra;"
[ "$got" = "$want" ] || fail "codecs.mkv tracks: got $got, want $want"
"$bin" -tracks "$dir/full.mkv" >"$tmp/tracks" || fail "full.mkv: tracks"
got=$(jq -r '.[] | select(.kind == "subtitle") | "\(.id)|\(.forced)|\(.delivery)"' "$tmp/tracks" |
  tr '\n' ';')
[ "$got" = "s4|false|stream;s5|true|stream;b6|false|overlay;" ] || fail "full.mkv subtitles: $got"

# Initialization segments read back by ffprobe.
for t in "1 h264 width=320" "2 hevc height=180" "3 aac sample_rate=48000" \
  "4 ac3 channels=6" "5 eac3 TAG:language=eng"; do
  set -- $t
  "$bin" -init "$1" "$f" >"$tmp/x.mp4" || fail "init $1"
  ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels:stream_tags=language \
    -of default=nw=1 "$tmp/x.mp4" >"$tmp/probe" || fail "init $1: ffprobe"
  grep -qx "codec_name=$2" "$tmp/probe" || fail "init $1: $(cat "$tmp/probe")"
  grep -qx "$3" "$tmp/probe" || fail "init $1: no $3 in $(cat "$tmp/probe")"
done
"$bin" -init 2 "$dir/hebrew.mkv" >"$tmp/x.mp4" || fail "hebrew init"
ffprobe -v error -show_entries stream_tags=language -of default=nw=1 "$tmp/x.mp4" |
  grep -qx "TAG:language=und" || fail "hebrew.mkv: language"
if "$bin" -init 9 "$f" >"$tmp/out" 2>"$tmp/err"; then fail "init 9 succeeded"; fi
[ "$(cat "$tmp/err")" = "no track 9" ] || fail "init 9: $(cat "$tmp/err")"

# Failures: the error's text on standard error and exit 1.
printf 'RIFF....WAVEfmt ' >"$tmp/x.mkv"
if "$bin" "$tmp/x.mkv" 2>"$tmp/err"; then fail "not Matroska opened"; else rc=$?; fi
[ "$rc" = 1 ] || fail "not Matroska: exit $rc"
[ "$(cat "$tmp/err")" = "$tmp/x.mkv : pas un fichier Matroska" ] || fail "not Matroska: $(cat "$tmp/err")"
echo ok
