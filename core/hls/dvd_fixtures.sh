# Makes the DVD-Video discs that the DVD title source is tested on, into
# $out. Run by tests/support/make-fixtures.sh.
#
#   film/VIDEO_TS  title 1: 310 s of 352x288 PAL in three chapters (cells),
#                  AC-3 stereo "en", a subpicture stream "fr" showing a box
#                  from 1 s to 3 s;
#                  title 2: 4 s of 720x576 16:9 with MPEG audio "de";
#                  title 3: 4 s, AC-3 "en" and a commentary "fr", subpictures
#                  "fr", "en" (forced) and "de" (forced)
#   film.iso       the same disc as an ISO image
#   ntsc/VIDEO_TS  title 1: 4 s of 352x240 NTSC (3003-tick frames), AC-3
#   ntsc-long/VIDEO_TS  title 1: 100 s of the same, for the segments' edges
#   seeds/         the NTSC disc as an image, for the fuzz target
mkdir -p film ntsc ntsc-long seeds
cd "$tmp"

pal="-target pal-dvd -b:v 200k -maxrate 1000k -bufsize 224k -c:a ac3 -b:a 96k -ac 2"
# Every picture differs, so comparing them in order means something.
ff -f lavfi -i testsrc2=s=352x288:r=25:d=310 -f lavfi -i sine=f=440:d=310:sample_rate=48000 \
  $pal -s 352x288 -aspect 4:3 clip.mpg
# An opaque white box of 200 x 30 at (50, 200).
ff -f lavfi -i color=c=white:s=200x30 -frames:v 1 -pix_fmt rgb24 sub.png
cat > spu.xml <<'XML'
<subpictures><stream>
  <spu start="00:00:01.00" end="00:00:03.00" image="sub.png" xoffset="50" yoffset="200"/>
</stream></subpictures>
XML
spumux -s0 spu.xml < clip.mpg > first.mpg 2>spumux.log

ff -f lavfi -i testsrc2=s=720x576:r=25:d=4 -f lavfi -i sine=f=880:d=4:sample_rate=48000 \
  -target pal-dvd -b:v 1000k -aspect 16:9 -c:a mp2 -b:a 64k -ac 2 wide.mpg

ff -f lavfi -i testsrc2=s=352x288:r=25:d=4 -f lavfi -i sine=f=440:d=4:sample_rate=48000 \
  -f lavfi -i sine=f=660:d=4:sample_rate=48000 -map 0:v -map 1:a -map 2:a \
  $pal -s 352x288 -aspect 4:3 two.mpg
spumux -s0 spu.xml < two.mpg > two0.mpg 2>>spumux.log
spumux -s1 spu.xml < two0.mpg > two1.mpg 2>>spumux.log

cat > dvd.xml <<XML
<dvdauthor dest="$out/film">
  <vmgm/>
  <titleset>
    <titles>
      <video format="pal" aspect="4:3"/>
      <audio lang="en"/>
      <subpicture lang="fr"/>
      <pgc><vob file="first.mpg" chapters="0,1:40,3:20"/></pgc>
    </titles>
  </titleset>
  <titleset>
    <titles>
      <video format="pal" aspect="16:9"/>
      <audio lang="de"/>
      <pgc><vob file="wide.mpg"/></pgc>
    </titles>
  </titleset>
  <titleset>
    <titles>
      <video format="pal" aspect="4:3"/>
      <audio lang="en"/>
      <audio lang="fr" content="comments1"/>
      <subpicture lang="fr"><stream id="0" mode="normal"/></subpicture>
      <subpicture lang="en" content="forced"><stream id="0" mode="normal"/></subpicture>
      <subpicture lang="de" content="forced"><stream id="1" mode="normal"/></subpicture>
      <pgc><vob file="two1.mpg"/></pgc>
    </titles>
  </titleset>
</dvdauthor>
XML
VIDEO_FORMAT=PAL dvdauthor -x dvd.xml > dvdauthor.log 2>&1
genisoimage -quiet -dvd-video -V FILM -o "$out/film.iso" "$out/film"

ff -f lavfi -i testsrc2=s=352x240:r=30000/1001:d=4 -f lavfi -i sine=f=440:d=4:sample_rate=48000 \
  -target ntsc-dvd -s 352x240 -aspect 4:3 -b:v 300k -maxrate 1000k -bufsize 224k -c:a ac3 -b:a 96k -ac 2 ntsc.mpg
cat > ntsc.xml <<XML
<dvdauthor dest="$out/ntsc">
  <vmgm/>
  <titleset><titles><video format="ntsc" aspect="4:3"/><audio lang="en"/>
    <pgc><vob file="ntsc.mpg"/></pgc></titles></titleset>
</dvdauthor>
XML
VIDEO_FORMAT=NTSC dvdauthor -x ntsc.xml > dvdauthor-ntsc.log 2>&1
genisoimage -quiet -dvd-video -V NTSC -o "$out/seeds/ntsc.iso" "$out/ntsc"

ff -f lavfi -i testsrc2=s=352x240:r=30000/1001:d=100 -f lavfi -i sine=f=440:d=100:sample_rate=48000 \
  -target ntsc-dvd -s 352x240 -aspect 4:3 -b:v 150k -maxrate 1000k -bufsize 224k -c:a ac3 -b:a 96k -ac 2 ntsc-long.mpg
cat > ntsc-long.xml <<XML
<dvdauthor dest="$out/ntsc-long">
  <vmgm/>
  <titleset><titles><video format="ntsc" aspect="4:3"/><audio lang="en"/>
    <pgc><vob file="ntsc-long.mpg"/></pgc></titles></titleset>
</dvdauthor>
XML
VIDEO_FORMAT=NTSC dvdauthor -x ntsc-long.xml > dvdauthor-ntsc-long.log 2>&1
cd "$out"
