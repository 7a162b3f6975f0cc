# Makes the FLAC test media into $out, through
# tests/support/make-fixtures.sh.
cd "$tmp"

SOX="sox -D -R"
$SOX -n -r 44100 -c 2 -b 16 s16.wav synth 1 sine 440 sine 660 gain -6
$SOX -n -r 44100 -c 1 -b 16 m16.wav synth 1 sine 1000 gain -6
$SOX -n -r 44100 -c 2 -b 16 n16.wav synth 1 pinknoise gain -10
$SOX -n -r 48000 -c 2 -b 24 s24.wav synth 0.25 sine 440 sine 660 gain -6
$SOX -n -r 44100 -c 2 -b 32 s32.wav synth 0.25 sine 440 sine 660 gain -6
# Full scale, so that left plus right needs 33 bits in mid/side frames.
$SOX -n -r 44100 -c 2 -b 32 s32full.wav synth 0.25 square 440 square 441 gain -0.1
$SOX -n -r 44100 -c 2 -b 8 s8.wav synth 1 sine 440 sine 660 gain -6
$SOX -n -r 44100 -c 6 -b 16 m51.wav synth 0.5 sine 440 sine 550 sine 660 sine 770 sine 880 sine 990 gain -6
$SOX -n -r 16000 -c 1 -b 16 m16k.wav synth 1 sine 1000 gain -6
# 16-bit samples whose low 8 bits are 0: wasted bits.
$SOX -n -r 44100 -c 1 -b 8 m8.wav synth 1 sine 440 gain -3
sox m8.wav -b 16 wasted.wav
# 30 s, for the seeking tests.
$SOX -n -r 44100 -c 2 -b 16 long.wav synth 30 pinknoise gain -20 synth 30 sine mix 880

F="flac -s -f"
$F -0 -o "$out/s16-0.flac" s16.wav
$F -5 -o "$out/s16-5.flac" s16.wav
$F -8 -o "$out/s16-8.flac" s16.wav
$F -0 -o "$out/m16-0.flac" m16.wav
$F -8 -o "$out/m16-8.flac" m16.wav
$F -8 -o "$out/pink-8.flac" n16.wav
$F -5 -o "$out/pink-5.flac" n16.wav
$F --lax -l 32 -e -r 0,8 -o "$out/lpc32.flac" n16.wav
$F --blocksize=4608 -o "$out/block4608.flac" s16.wav
$F -8 -o "$out/s24.flac" s24.wav
$F -8 -o "$out/s32.flac" s32.wav
$F -8 -o "$out/s32-full.flac" s32full.wav
$F -8 -o "$out/s8.flac" s8.wav
$F -8 -o "$out/six-channels.flac" m51.wav
$F -5 -o "$out/m16k.flac" m16k.wav
$F -5 -o "$out/wasted-bits.flac" wasted.wav
$F -5 --no-seektable -o "$out/no-seektable.flac" s16.wav
$F -5 -o "$out/long.flac" long.wav
$F -5 --no-seektable -o "$out/long-no-seektable.flac" long.wav
$F -5 -S 0 -o "$out/long-seek0.flac" long.wav

# An ID3v2.4 tag of 1000 bytes (a TIT2 frame and padding) in front.
/usr/bin/python3 - "$out/s16-5.flac" "$out/id3v2.flac" <<'PY'
import sys
src, dst = sys.argv[1], sys.argv[2]
title = b"\x03T"
frame = b"TIT2" + len(title).to_bytes(4, "big") + b"\0\0" + title
body = frame + b"\0" * (1000 - len(frame))
size = bytes([(len(body) >> s) & 0x7F for s in (21, 14, 7, 0)])
with open(dst, "wb") as f:
    f.write(b"ID3\x04\x00\x00" + size + body + open(src, "rb").read())
PY
