# Makes the DVD-Video test discs into $out: one disc as a
# VIDEO_TS folder (Films/Film/VIDEO_TS) and as an ISO image (Film.iso), an
# ISO without DVD-Video, a DVD image cut inside its IFO files, and seeds for
# the fuzz targets.
# Run by tests/support/make-fixtures.sh.
#
# Title set 1: title 1, the film (300 s: ten cells of one 30 s clip, in
# three chapters, one AC-3 stream, English and French declared), and title 2, a 12 s extra with two AC-3
# streams and a French sub-picture stream. Title set 2: title 3, 8 s of 16:9
# picture with MPEG audio in German.
mkdir -p work seeds Films/Film
cd work

black="-f lavfi -i color=c=black:s=720x576:r=25"
# A black picture at the lowest quality keeps the 5-minute film small; it
# plays one 30 s clip ten times, so only 30 s are encoded.
ff $black:d=30 -f lavfi -i sine=f=440:d=30:sample_rate=48000 \
  -target pal-dvd -aspect 4:3 -q:v 31 -c:a ac3 -b:a 64k -ac 1 clip.mpg
ff $black:d=12 -f lavfi -i sine=f=660:d=12:sample_rate=48000 -f lavfi -i sine=f=330:d=12:sample_rate=48000 \
  -map 0:v -map 1:a -map 2:a -target pal-dvd -aspect 4:3 -c:a ac3 -b:a 64k -ac 1 extra0.mpg
ff $black:d=8 -f lavfi -i sine=f=880:d=8:sample_rate=48000 \
  -target pal-dvd -aspect 16:9 -c:a mp2 -b:a 64k -ac 2 wide.mpg

# One sub-picture from a picture of two colours.
ff -f lavfi -i "color=c=black@0.0:s=720x576,format=rgba,drawbox=x=100:y=500:w=300:h=30:color=white@1.0:t=fill" \
  -frames:v 1 sub.png
cat > spu.xml <<'XML'
<subpictures><stream><spu start="00:00:01.00" end="00:00:03.00" image="sub.png"/></stream></subpictures>
XML
spumux -s0 spu.xml < extra0.mpg > extra.mpg 2>spumux.log

cat > dvd.xml <<'XML'
<dvdauthor dest="../Films/Film">
  <vmgm/>
  <titleset>
    <titles>
      <video format="pal" aspect="4:3"/>
      <audio lang="en"/>
      <audio lang="fr"/>
      <subpicture lang="fr"/>
      <pgc>
        <vob file="clip.mpg" chapters="0"/><vob file="clip.mpg"/>
        <vob file="clip.mpg" chapters="0"/><vob file="clip.mpg"/><vob file="clip.mpg"/>
        <vob file="clip.mpg" chapters="0"/><vob file="clip.mpg"/><vob file="clip.mpg"/>
        <vob file="clip.mpg"/><vob file="clip.mpg"/>
      </pgc>
      <pgc><vob file="extra.mpg"/></pgc>
    </titles>
  </titleset>
  <titleset>
    <titles>
      <video format="pal" aspect="16:9"/>
      <audio lang="de"/>
      <pgc><vob file="wide.mpg"/></pgc>
    </titles>
  </titleset>
</dvdauthor>
XML
VIDEO_FORMAT=PAL dvdauthor -x dvd.xml > dvdauthor.log 2>&1
genisoimage -quiet -dvd-video -V FILM -o ../Film.iso ../Films/Film

# An ISO 9660 image without a VIDEO_TS directory.
mkdir -p plain && echo "no disc here" > plain/readme.txt
genisoimage -quiet -V PLAIN -o ../not_dvd.iso plain

# A DVD image cut inside VIDEO_TS.IFO: its directories are whole, its files not.
/usr/bin/python3 - <<'PY'
data = open("../Film.iso", "rb").read()
at = data.find(b"DVDVIDEO-VMG")
open("../truncated.iso", "wb").write(data[:at + 1024])
PY

# Fuzz seeds: the IFO files as the IFO target reads them (a 4-byte
# little-endian length, VIDEO_TS.IFO, then one title set file), and a small
# image of the IFO files alone.
/usr/bin/python3 - <<'PY'
import struct
d = "../Films/Film/VIDEO_TS/"
vmg = open(d + "VIDEO_TS.IFO", "rb").read()
for n in (1, 2):
    vts = open(d + "VTS_%02d_0.IFO" % n, "rb").read()
    open("../seeds/ifo_vts%d.bin" % n, "wb").write(struct.pack("<I", len(vmg)) + vmg + vts)
PY
mkdir -p ifo_only/VIDEO_TS
cp ../Films/Film/VIDEO_TS/*.IFO ifo_only/VIDEO_TS/
genisoimage -quiet -V IFO -o ../seeds/ifo_only.iso ifo_only

cd .. && rm -rf work
