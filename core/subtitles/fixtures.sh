# Makes the subtitle files of the subtitle tests into $out: one SRT text in
# each encoding that subtitle authors use (UTF-8 with and without a
# byte-order mark, UTF-16 little- and big-endian with one, Windows-1252),
# each converted with iconv from the same UTF-8 text, and a character outside
# the Basic Multilingual Plane in UTF-16.
# Run by tests/support/make-fixtures.sh.
cat >french.utf8.srt <<'SRT'
1
00:00:01,000 --> 00:00:02,500
<i>Ça coûte 5 €, l’été.</i>

2
00:00:03,000 --> 00:00:04,000
Noël à Cœur
— « Oui » …

SRT
{ printf '\357\273\277'; cat french.utf8.srt; } >french.utf8-bom.srt
iconv -f UTF-8 -t CP1252 french.utf8.srt >french.cp1252.srt
{ printf '\377\376'; iconv -f UTF-8 -t UTF-16LE french.utf8.srt; } >french.utf16le-bom.srt
{ printf '\376\377'; iconv -f UTF-8 -t UTF-16BE french.utf8.srt; } >french.utf16be-bom.srt
printf '1\n00:00:01,000 --> 00:00:02,000\nA 😀 B\n' >astral.utf8.srt
{ printf '\377\376'; iconv -f UTF-8 -t UTF-16LE astral.utf8.srt; } >astral.utf16le-bom.srt

# ZIP archives as the subtitle services send them, written by Python's
# zipfile; liar.zip declares 1 KiB for an entry of 11 MiB.
python3 - <<'PY'
import struct, zipfile
srt = b"1\n00:00:01,000 --> 00:00:02,000\nHi\n"
def make(name, entries):
    with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in entries:
            z.writestr(n, data)
make("choose.zip", [("readme.nfo", b"x"), ("Film.en.ass", b"[Events]\n"), ("Film.en.srt", srt)])
make("release.zip", [("Other.Movie.srt", srt), ("Subs/Film.2010.1080p.srt", srt)])
make("ssa.zip", [("Film.SSA", b"[Script Info]\n")])
make("dialogue.zip", [("Film.fr.ssa",
                      b"[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Salut\n")])
make("none.zip", [("readme.txt", b"x"), ("Film.srt/", b"")])
make("big.zip", [("Film.srt", b"\n" * (11 << 20))])
make("liar.zip", [("Film.srt", b"\n" * (11 << 20))])
data = bytearray(open("liar.zip", "rb").read())
real = struct.pack("<I", 11 << 20)
for sig, off in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
    at = data.find(sig)
    assert data[at + off:at + off + 4] == real
    data[at + off:at + off + 4] = struct.pack("<I", 1024)
open("liar.zip", "wb").write(bytes(data))
open("truncated.zip", "wb").write(open("choose.zip", "rb").read()[:60])
PY
