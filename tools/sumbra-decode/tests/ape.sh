#!/bin/sh
# Our Monkey's Audio decoding against ffmpeg, byte for byte, on the jmac
# fixtures; the content test and a leading ID3v2 tag; -info and -seek; and
# what damaged files give: one frame of silence for a damaged frame, frames
# found again after shifted offsets, a prefix of a cut file, the kept error
# when nothing decodes.
. "$(dirname "$0")/common.sh"
ref() { ffmpeg -v error -i "$1" -f "${2:-s16le}" -; }
# Sample frames per frame at c2000, and bytes per sample frame (16-bit stereo).
bpf=73728
fb=4

for name in c1000 c2000 c3000 c4000 c5000 s24 m8 m16 f3 f6 w4608 w1000; do
  f=$dir/$name.ape
  fmt=s16le
  [ "$name" = s24 ] && fmt=s24le
  "$bin" "$f" >"$tmp/ours" || fail "$name: exit $?"
  ref "$f" "$fmt" >"$tmp/ref"
  [ -s "$tmp/ref" ] || fail "$name: ffmpeg gave nothing"
  cmp -s "$tmp/ours" "$tmp/ref" || fail "$name: output differs from ffmpeg"
done

# The tag is skipped (ffmpeg cannot: compare with the untagged original), and
# a name ending in .mp3 does not stop the content test.
ref "$dir/c2000.ape" >"$tmp/ref"
for name in tagged.ape ape.mp3; do
  "$bin" "$dir/$name" >"$tmp/ours" || fail "$name: exit $?"
  cmp -s "$tmp/ours" "$tmp/ref" || fail "$name: output differs from c2000.ape"
done

info=$("$bin" -info "$dir/m8.ape")
case "$info" in *" bits=16 "*) ;; *) fail "m8 -info: $info" ;; esac
info=$("$bin" -info "$dir/f3.ape")
case "$info" in *" length=154350") ;; *) fail "f3 -info: $info" ;; esac
ref "$dir/f3.ape" >"$tmp/ref3"
"$bin" -seek 100000 "$dir/f3.ape" >"$tmp/ours" || fail "f3 -seek: exit $?"
tail -c +$((100000 * fb + 1)) "$tmp/ref3" | cmp -s - "$tmp/ours" ||
  fail "f3 -seek 100000: output differs from ffmpeg's from that sample frame"

# Edits of a copy of f6 (6 frames): offsets of the frames from its seek table.
ref "$dir/f6.ape" >"$tmp/ref6"
total=$(stat -c %s "$tmp/ref6")
offsets() {
  $py - "$1" <<'EOF'
import struct, sys
d = open(sys.argv[1], 'rb').read()
desc, hdr, seek = struct.unpack('<III', d[8:20])
n = seek // 4
print(' '.join(str(x) for x in struct.unpack('<%dI' % n, d[desc + hdr:desc + hdr + 4 * n])))
EOF
}
set -- $(offsets "$dir/f6.ape")
[ $# = 6 ] || fail "f6: $# frames"
edit() {  # in out python-statements-on-bytearray-d
  $py - "$1" "$2" "$3" <<'EOF'
import sys
d = bytearray(open(sys.argv[1], 'rb').read())
exec(sys.argv[3])
open(sys.argv[2], 'wb').write(d)
EOF
}
# Expects frames listed in $silent to be silence and the others to be ffmpeg's.
frames_are() {  # output silent-frames...
  out=$1
  shift
  [ "$(stat -c %s "$out")" = "$total" ] || { fail "$out: length $(stat -c %s "$out"), want $total"; return; }
  k=0
  while [ $k -lt 6 ]; do
    len=$((bpf * fb))
    [ $k = 5 ] && len=$((total - 5 * bpf * fb))
    skip=$((k * bpf * fb))
    tail -c +$((skip + 1)) "$out" | head -c $len >"$tmp/part"
    case " $* " in
      *" $k "*) head -c $len /dev/zero | cmp -s - "$tmp/part" || fail "$out: frame $k is not silent" ;;
      *) tail -c +$((skip + 1)) "$tmp/ref6" | head -c $len | cmp -s - "$tmp/part" ||
           fail "$out: frame $k differs from ffmpeg" ;;
    esac
    k=$((k + 1))
  done
}

# 16 inverted bytes in the middle of frame 3: that frame only is silence.
mid=$(( ($4 + $5) / 2 ))
edit "$dir/f6.ape" "$tmp/flip.ape" "
for i in range($mid, $mid + 16): d[i] ^= 0xFF"
"$bin" "$tmp/flip.ape" >"$tmp/ours" || fail "flip: exit $?"
frames_are "$tmp/ours" 3

# 5 bytes inserted where frame 2 starts: frame 2 is silence (one failure
# starts no search), the second failure finds the shift, frames 3 to 5 decode.
edit "$dir/f6.ape" "$tmp/shift.ape" "d[$3:$3] = b'\x55' * 5"
"$bin" "$tmp/shift.ape" >"$tmp/ours" || fail "shift: exit $?"
frames_are "$tmp/ours" 2

# Cut inside the last frame: a prefix of more than two frames, a clean end.
cut=$(( $6 + ($(stat -c %s "$dir/f6.ape") - $6) / 2 ))
head -c $cut "$dir/f6.ape" >"$tmp/cut.ape"
"$bin" "$tmp/cut.ape" >"$tmp/ours" || fail "cut: exit $?"
got=$(stat -c %s "$tmp/ours")
[ "$got" -gt $((2 * bpf * fb)) ] || fail "cut: only $got bytes"
[ "$got" -lt "$total" ] || fail "cut: $got bytes, the whole file's worth"
head -c "$got" "$tmp/ref6" | cmp -s - "$tmp/ours" || fail "cut: the prefix differs from ffmpeg"

# Every frame damaged: the kept error after two frames of silence.
edit "$dir/f6.ape" "$tmp/all.ape" "
offs = [$1, $2, $3, $4, $5, $6, len(d)]
for a, b in zip(offs, offs[1:]):
    for i in range((a + b) // 2, (a + b) // 2 + 16): d[i] ^= 0xFF"
if "$bin" "$tmp/all.ape" >"$tmp/ours" 2>"$tmp/err"; then fail "all damaged: exit 0"; else rc=$?; fi
[ "$rc" = 1 ] || fail "all damaged: exit $rc"
[ "$(cat "$tmp/err")" = "decode: format non pris en charge : APE, aucune trame décodable (CRC faux partout)" ] ||
  fail "all damaged: $(cat "$tmp/err")"
head -c $((2 * bpf * fb)) /dev/zero | cmp -s - "$tmp/ours" || fail "all damaged: not two frames of silence"

finish
