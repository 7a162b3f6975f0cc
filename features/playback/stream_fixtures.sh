# Makes the images and files of the WAV stream tests into $out: a raw CD
# image; 16-bit WAV images at 16, 44.1 and 48 kHz, one with a LIST chunk of odd size before `fmt `, one with `data` before `fmt `, and a
# 24-bit one; 16- and 24-bit FLAC images; a 24-bit 96 kHz APE file (jmac
# c2000), a cut copy of it whose header cannot be read, a Musepack file and
# an Ogg Opus file (SILK wideband stereo, which opusdec decodes to the same
# values as we do).
# Run by tests/support/make-fixtures.sh.
SOX="sox -D -R"
$SOX -n -r 44100 -c 2 -b 16 -e signed-integer -t raw raw.bin synth 2 sine 440 sine 660 gain -6
$SOX -n -r 44100 -c 2 -b 16 -t wavpcm w16-44.wav synth 2 pinknoise gain -10
$SOX -n -r 48000 -c 2 -b 16 -t wavpcm w16-48.wav synth 2 pinknoise gain -10
$SOX -n -r 16000 -c 2 -b 16 -t wavpcm w16-16.wav synth 2 pinknoise gain -10
$SOX -n -r 48000 -c 2 -b 24 -t wavpcm w24.wav synth 1 pinknoise gain -10
flac -s -f -8 -o f16.flac w16-44.wav
$SOX -n -r 48000 -c 2 -b 24 -t wavpcm "$tmp/s24.wav" synth 2 pinknoise gain -10
flac -s -f -8 -o f24.flac "$tmp/s24.wav"

# The chunk orders that a plain writer never makes: a LIST chunk of 5 bytes
# (and its pad byte) before `fmt `, and `data` before `fmt `.
/usr/bin/python3 - <<'PY'
import struct
d = open("w16-44.wav", "rb").read()
assert d[:4] == b"RIFF" and d[8:12] == b"WAVE"
chunks, o = [], 12
while o + 8 <= len(d):
    cid, size = d[o:o+4], struct.unpack("<I", d[o+4:o+8])[0]
    chunks.append((cid, d[o+8:o+8+size]))
    o += 8 + size + (size & 1)
def riff(chunks):
    body = b"WAVE"
    for cid, data in chunks:
        body += cid + struct.pack("<I", len(data)) + data + (b"\0" if len(data) & 1 else b"")
    return b"RIFF" + struct.pack("<I", len(body)) + body
fmt = [c for c in chunks if c[0] == b"fmt "]
data = [c for c in chunks if c[0] == b"data"]
open("list-odd.wav", "wb").write(riff([(b"LIST", b"INFOx")] + fmt + data))
open("data-first.wav", "wb").write(riff(data + fmt))
PY

# jmac wants plain-PCM sources and does not truncate an existing output.
$SOX -n -r 96000 -c 2 -b 24 -t wavpcm "$tmp/hi.wav" synth 0.5 pinknoise gain -10
rm -f hi.ape
jmac c2000 "$tmp/hi.wav" hi.ape >/dev/null 2>&1 || true
[ -s hi.ape ] || { echo "jmac failed on hi.ape" >&2; exit 1; }
head -c 20 hi.ape >corrupt.ape
$SOX -n -r 44100 -c 2 -b 16 "$tmp/m.wav" synth 2 sine 440 sine 660 gain -6
mpcenc --silent --overwrite "$tmp/m.wav" song.mpc
opusenc --quiet --speech --bitrate 24 --set-ctl-int 4004=1103 "$tmp/m.wav" song.opus
