# Makes the small music library of the browser test into $out: a few
# one-second tracks with tags (accents, an album artist, a title that looks
# like markup), one broken file the scan must report, and the pictures of the
# albums (folder files and embedded ones).
# Run by tests/support/make-fixtures.sh.
mkdir -p "$out/music/Élodie Martin/Lumière du soir" "$out/music/The Quiet Ones/Harbour Lights" "$out/music/Misc"

# tone <file> <frequency> -metadata key=value…: a one-second tone with tags.
tone() {
  file=$1
  freq=$2
  shift 2
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "sine=frequency=$freq:duration=1" \
    -ac 1 -ar 22050 "$@" "$file"
}

d="$out/music/Élodie Martin/Lumière du soir"
tone "$d/01 Lumière.mp3" 440 -metadata "title=Lumière" -metadata "artist=Élodie Martin" \
  -metadata "album=Lumière du soir" \
  -metadata "track=1" -metadata "date=2019" -metadata "genre=Chanson"
tone "$d/02 Nuit blanche.mp3" 494 -metadata "title=Nuit blanche" -metadata "artist=Élodie Martin" \
  -metadata "album=Lumière du soir" \
  -metadata "track=2" -metadata "date=2019" -metadata "genre=Chanson"

# A song of the same artist without album, beside the album's folder.
# Its title begins with an accented capital, which the page must show whole.
tone "$out/music/Élodie Martin/Été.mp3" 466 -metadata "title=Été" -metadata "artist=Élodie Martin"

d="$out/music/The Quiet Ones/Harbour Lights"
tone "$d/01 Harbour.flac" 523 -metadata "title=Harbour" -metadata "artist=The Quiet Ones" \
  -metadata "album=Harbour Lights" \
  -metadata "track=1" -metadata "date=2005" -metadata "genre=Folk"
tone "$d/02 Tide.flac" 587 -metadata "title=Tide" -metadata "artist=The Quiet Ones" \
  -metadata "album=Harbour Lights" \
  -metadata "track=2" -metadata "date=2005" -metadata "genre=Folk"

d="$out/music/Misc"
tone "$d/markup.ogg" 659 -metadata "title=<img src=x onerror=alert(1)>" -metadata "artist=<b>Bold</b> & Co" \
  -metadata "album=<script>alert(2)</script>" -metadata "tracknumber=1"
# A FLAC file cut inside its first metadata block's header: recognised as
# FLAC by its signature, then unreadable.
printf 'fLaC\000\000' >"$d/broken.flac"

# Pictures: a cover file beside the first album's songs and in the folder of
# the loose track, one named after the song without album, a picture
# embedded in the second album's files.
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=0x6a3fb5:s=64x64 -frames:v 1 \
  "$out/music/Élodie Martin/Lumière du soir/cover.jpg"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=0x1f7a8c:s=64x64 -frames:v 1 \
  "$out/music/Misc/folder.png"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=0x3d8b4f:s=64x64 -frames:v 1 \
  "$out/music/Élodie Martin/Été.jpg"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=0xc0502a:s=64x64 -frames:v 1 \
  "$tmp/harbour.png"
for f in "$out/music/The Quiet Ones/Harbour Lights/"*.flac; do
  metaflac --import-picture-from="$tmp/harbour.png" "$f"
done

# Files the test sends through the Uploads tab: tracks whose own tags give
# only their title and number, the album's tags coming with the upload.
mkdir -p "$out/upload"
tone "$out/upload/Cais.flac" 698 -metadata "title=Cais" -metadata "track=1"
tone "$out/upload/Onda.flac" 740 -metadata "title=Onda" -metadata "track=2"
# Their picture inside, so that the library's pages find one once they are in.
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=0x2a6fc0:s=64x64 -frames:v 1 \
  "$tmp/upload.png"
metaflac --import-picture-from="$tmp/upload.png" "$out/upload/Cais.flac" "$out/upload/Onda.flac"
