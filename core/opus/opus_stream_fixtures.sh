# Ogg Opus files of the modes beyond SILK-only into $out, with
# what the reference decoder makes of them: name.opus,
# name.wav (opusdec --rate 48000 --float, pre-skip removed, channels in the
# coded order) and name.rng (opusdec --save-range). Hybrid super- and
# fullband at 10, 20 and 60 ms, a stream switching between SILK, hybrid and
# CELT, 5.1 as family 1 and three channels.
# Run by tests/support/make-fixtures.sh.
S="sox -D -R"
# Speech with content above 8 kHz: a buzzing voice and hiss up to 16 kHz.
$S -n -r 48000 -c 1 -b 16 "$tmp/v.wav" synth 2 sawtooth 120-180 gain -14 lowpass 6000 tremolo 4 80
$S -n -r 48000 -c 1 -b 16 "$tmp/h.wav" synth 2 whitenoise gain -30 highpass 9000 tremolo 3 90
$S -m "$tmp/v.wav" "$tmp/h.wav" "$tmp/sp.wav"
$S -M "$tmp/sp.wav" "$tmp/sp.wav" "$tmp/sp2.wav"
$S -n -r 48000 -c 2 -b 16 "$tmp/mu.wav" synth 1 sine 440 sine 660 gain -8
$S -n -r 48000 -c 6 -b 16 "$tmp/m51.wav" synth 1.5 sine 200 sine 300 sine 400 sine 50 sine 500 sine 600 gain -6
$S -n -r 48000 -c 3 -b 16 "$tmp/m3.wav" synth 1.5 sine 250 sine 350 sine 450 gain -6
make() { # name source [opusenc options]
  name=$1 src=$2
  shift 2
  opusenc --quiet "$@" "$tmp/$src.wav" "$out/$name.opus"
  opusdec --quiet --rate 48000 --float --save-range "$out/$name.rng" "$out/$name.opus" "$out/$name.wav"
}
make hyb-fb20 sp --speech --bitrate 32
make hyb-fb10 sp --speech --bitrate 32 --framesize 10
make hyb-swb20 sp --speech --bitrate 24 --set-ctl-int 4008=1104
make hyb-fb60 sp --speech --bitrate 32 --framesize 60
make hyb-stereo sp2 --speech --bitrate 40
# Mode switches: SILK, then CELT, hybrid and SILK again, joined packet by
# packet into one stream by a small re-pager (the encoder alone keeps one mode).
opusenc --quiet --speech --bitrate 16 --set-ctl-int 4004=1103 "$tmp/sp2.wav" "$tmp/a.opus"
opusenc --quiet --music --bitrate 64 "$tmp/mu.wav" "$tmp/b.opus"
opusenc --quiet --speech --bitrate 40 "$tmp/sp2.wav" "$tmp/c.opus"
/usr/bin/python3 - "$out/switch.opus" "$tmp/a.opus" "$tmp/b.opus" "$tmp/c.opus" "$tmp/a.opus" <<'PY'
import struct, sys
table = []
for i in range(256):
    r = i << 24
    for _ in range(8):
        r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else r << 1
    table.append(r & 0xFFFFFFFF)
def crc(data):
    c = 0
    for b in data:
        c = ((c << 8) ^ table[((c >> 24) ^ b) & 0xFF]) & 0xFFFFFFFF
    return c
def packets(path):
    d, pos, out, cur = open(path, 'rb').read(), 0, [], b''
    while pos + 27 <= len(d) and d[pos:pos + 4] == b'OggS':
        n = d[pos + 26]; body = pos + 27 + n
        for k in range(n):
            l = d[pos + 27 + k]; cur += d[body:body + l]; body += l
            if l < 255: out.append(cur); cur = b''
        pos = body
    return out
def samples(p):
    size = [480, 960, 1920, 2880][(p[0] >> 3) & 3] if p[0] >> 3 < 12 else \
        [480, 960][(p[0] >> 3) & 1] if p[0] >> 3 < 16 else [120, 240, 480, 960][(p[0] >> 3) & 3]
    code = p[0] & 3
    return size * (1 if code == 0 else 2 if code < 3 else p[1] & 63)
first = packets(sys.argv[2])
audio = [p for f in sys.argv[2:] for p in packets(f)[2:]]
with open(sys.argv[1], 'wb') as o:
    granule, seq = 0, 0
    pkts = first[:2] + audio
    for i, p in enumerate(pkts):
        if i >= 2: granule += samples(p)
        laces = [255] * (len(p) // 255) + [len(p) % 255]
        flags = 2 if i == 0 else 4 if i == len(pkts) - 1 else 0
        hdr = b'OggS' + bytes([0, flags]) + struct.pack('<qIII', granule if i >= 2 else 0, 4242, seq, 0) + bytes([len(laces)]) + bytes(laces)
        page = bytearray(hdr + p)
        page[22:26] = struct.pack('<I', crc(page))
        o.write(page); seq += 1
PY
opusdec --quiet --rate 48000 --float --save-range "$out/switch.rng" "$out/switch.opus" "$out/switch.wav"
make fam1-51 m51 --bitrate 160
make three m3 --bitrate 96
# Short pages (about 100 ms): a page can go missing inside the first second.
make pages sp --speech --bitrate 32 --max-delay 100
