#!/bin/sh
# Our frames against ffmpeg's demuxer: for every track of each test file, the
# time, size and MD5 of each frame, in order, equal the columns of
# `ffmpeg -map 0:N -c copy -f framemd5` (ffmpeg too splits laces, puts
# stripped headers back and inflates zlib frames). A laced frame after the
# first carries its block's time, where ffmpeg adds the default durations:
# only the first frame of each block is held to ffmpeg's time, and Opus
# frames not at all (ffmpeg takes the codec delay off). WebVTT in WebM is
# left out: ffmpeg moves a cue's settings out of the frame.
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
echo ok
