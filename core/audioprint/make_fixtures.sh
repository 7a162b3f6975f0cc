# Makes the fingerprint test media into $out, through
# tests/support/make-fixtures.sh.
#
#   rec/      copies of one 40 s recording (a-*) and another recording (b)
#   mix/      short 16-bit inputs for the mixer's independent model, and the
#             edge cases of the print's length and silence
#   readers/  small WAV, AIFF and MP3 files of the readers' cases
mkdir -p "$out/rec" "$out/mix" "$out/readers"
cd "$tmp"

PY=/usr/bin/python3
FF="ffmpeg -nostdin -v error -y"
SOX="sox -D -R"

# Two recordings of random notes (different seeds).
$PY "$here/make_recording.py" 1 40 a.wav &
$PY "$here/make_recording.py" 2 40 b.wav
wait

# Copies of recording a, and recording b.
r=$out/rec
lame --quiet -b 128 a.wav "$r/a-128k.mp3"
lame --quiet -b 64 --resample 22.05 a.wav "$r/a-64k-22050.mp3"
$FF -i a.wav -af volume=-6dB -c:a libmp3lame -b:a 96k "$r/a-96k-quiet.mp3"
$FF -i a.wav -c:a libvorbis -q:a 3 "$r/a.ogg"
flac -s -f -5 -o "$r/a.flac" a.wav
$FF -i a.wav -c:a pcm_s16be "$r/a.aiff"
$FF -i a.wav -af adelay=3000:all=1 -c:a flac "$r/a-delay3s.flac"
flac -s -f -5 -o "$r/b.flac" b.wav

# The mixer's inputs: 6 s of recording a at 44100 Hz stereo, 48000 Hz stereo,
# 22050 Hz stereo and 8000 Hz mono, and the FLAC of the first.
m=$out/mix
$SOX a.wav -b 16 "$m/s44100.wav" trim 5 6
$SOX "$m/s44100.wav" -r 48000 "$m/s48000.wav"
$SOX "$m/s44100.wav" -r 22050 "$m/s22050.wav"
$SOX "$m/s44100.wav" -r 8000 -c 1 "$m/m8000.wav"
flac -s -f -5 -o "$m/s44100.flac" "$m/s44100.wav"
# One sample short of a print, and exactly 64 values (the rate and channels
# stand before -n so that synth counts output samples).
$SOX -r 11025 -c 1 -n -b 16 "$m/n36863.wav" synth 36863s whitenoise
$SOX -r 11025 -c 1 -n -b 16 "$m/n36864.wav" synth 36864s whitenoise
# Digital silence (-D: no dither, which would be heard).
$SOX -n -r 44100 -c 2 -b 16 "$m/silence.wav" trim 0 5
# Ten minutes: the output stops at 100 s.
$SOX -n -r 8000 -c 1 -b 8 "$m/ten-minutes.flac" synth 600 sine 440 gain -3

# Readers.
d=$out/readers
$SOX a.wav -b 16 s16.wav trim 10 2
cp s16.wav "$d/s16.wav"
$FF -i s16.wav -c:a pcm_f32le "$d/f32-extensible.wav"
$FF -i s16.wav -c:a pcm_f64le "$d/f64.wav"
$FF -i s16.wav -c:a pcm_s16be "$d/s16.aiff"
$FF -i s16.wav -c:a pcm_s16le "$d/sowt.aiff"
$FF -i s16.wav -c:a pcm_f32be "$d/fl32.aifc"
$FF -i s16.wav -c:a pcm_u8 "$d/u8.wav"
$FF -i s16.wav -c:a pcm_s8 "$d/s8.aiff"
$SOX -n -r 44100 -c 2 -b 16 silence.wav trim 0 1
$FF -i silence.wav -c:a pcm_u8 "$d/silence-u8.wav"
$FF -i silence.wav -c:a pcm_s8 "$d/silence-s8.aiff"
# MP3 parts without an Info frame, so that the decoder trims nothing.
$SOX a.wav -b 16 p1.wav trim 0 3
$SOX a.wav -b 16 p2.wav trim 3 3
$SOX a.wav -b 16 -r 48000 p48.wav trim 6 2
lame --quiet -t -b 128 p1.wav "$d/p1.mp3"
lame --quiet -t -b 128 p2.wav "$d/p2.mp3"
lame --quiet -t -b 128 p48.wav p48.mp3
# A stretch of 48 kHz frames between 44.1 kHz ones.
cat "$d/p1.mp3" p48.mp3 "$d/p2.mp3" >"$d/mixed-rates.mp3"
# The file without its last byte: its last frame is cut.
head -c "$(($(stat -c %s "$d/p1.mp3") - 1))" "$d/p1.mp3" >"$d/p1-cut.mp3"
# 2 KiB of pseudo-random bytes over the middle of the file.
cp "$d/p1.mp3" "$d/corrupt.mp3"
$PY - "$d/corrupt.mp3" <<'PY'
import random, sys
rng = random.Random(7)
with open(sys.argv[1], "r+b") as f:
    f.seek(20000)
    f.write(bytes(rng.randrange(256) for _ in range(2048)))
PY
# An ID3v2.4 tag (a TIT2 frame and padding), junk bytes that hold a false
# frame sync, then the frames.
$PY - "$d/p1.mp3" "$d/id3-junk.mp3" <<'PY'
import sys
src, dst = sys.argv[1], sys.argv[2]
title = b"\x03T"
frame = b"TIT2" + len(title).to_bytes(4, "big") + b"\0\0" + title
body = frame + b"\0" * (600 - len(frame))
size = bytes([(len(body) >> s) & 0x7F for s in (21, 14, 7, 0)])
junk = b"junk\xff\xfb\x90\x00junk" * 5
with open(dst, "wb") as f:
    f.write(b"ID3\x04\x00\x00" + size + body + junk + open(src, "rb").read())
PY
# A mono MP3 file (the decoder's output is duplicated to stereo).
$SOX p1.wav -c 1 p1-mono.wav
lame --quiet -t -b 64 -m m p1-mono.wav "$d/p1-mono.mp3"
# Chained Ogg Vorbis files: a second link of the same layout, and one of
# another rate and channel count.
$SOX a.wav -b 16 -r 22050 -c 1 m22050.wav trim 3 2
oggenc -Q -q 3 -o v1.ogg p1.wav
oggenc -Q -q 3 -o v2.ogg p2.wav
oggenc -Q -q 3 -o v3.ogg m22050.wav
cp v1.ogg "$d/v1.ogg"
cat v1.ogg v2.ogg >"$d/chain-same.ogg"
cat v1.ogg v3.ogg >"$d/chain-other.ogg"
# A WAV file whose "data" chunk stands before its "fmt " chunk.
$PY - s16.wav "$d/data-first.wav" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
chunks, i = [], 12
while i + 8 <= len(b):
    cid, size = b[i:i + 4], struct.unpack("<I", b[i + 4:i + 8])[0]
    chunks.append(b[i:i + 8 + size + size % 2])
    i += 8 + size + size % 2
chunks.sort(key=lambda c: c[:4] != b"data")
body = b"WAVE" + b"".join(chunks)
open(sys.argv[2], "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
PY
