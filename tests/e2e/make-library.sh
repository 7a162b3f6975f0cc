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

# The albums of the pictures-and-fixes test, in a folder of their own that it
# adds to its copy of the library. Albums whose tags split them:
# - a folder whose titles differ only by an edition's note;
d="$out/fixes/Nora Vale/Quiet Rooms"
mkdir -p "$d"
tone "$d/01 Stairs.flac" 330 -metadata "title=Stairs" -metadata "artist=Nora Vale" \
  -metadata "album=Quiet Rooms" -metadata "track=1"
tone "$d/02 Hall.flac" 349 -metadata "title=Hall" -metadata "artist=Nora Vale" \
  -metadata "album=Quiet Rooms" -metadata "track=2"
tone "$d/03 Attic.flac" 370 -metadata "title=Attic" -metadata "artist=Nora Vale" \
  -metadata "album=Quiet Rooms (Remastered)" -metadata "track=3"
# - one album title under two artists in one folder;
d="$out/fixes/Split/Shared Harbour"
mkdir -p "$d"
tone "$d/01 Bay.flac" 392 -metadata "title=Bay" -metadata "artist=Ana Sol" \
  -metadata "album=Shared Harbour" -metadata "track=1"
tone "$d/02 Pier.flac" 415 -metadata "title=Pier" -metadata "artist=Ana Sol" \
  -metadata "album=Shared Harbour" -metadata "track=2"
tone "$d/03 Buoy.flac" 440 -metadata "title=Buoy" -metadata "artist=Rui Mar" \
  -metadata "album=Shared Harbour" -metadata "track=3"
# - an audiobook filed as music under "Livres audio", its chapters numbered
#   "n sur N" in their file names, one with a placeholder title;
d="$out/fixes/Livres audio/Mon livre"
mkdir -p "$d"
tone "$d/Mon livre 1 sur 12.mp3" 262 -metadata "title=Chapitre un" -metadata "artist=Claire Dubois" \
  -metadata "album=Mon livre" -metadata "track=1"
tone "$d/Mon livre 2 sur 12.mp3" 277 -metadata "title=Chapitre deux" -metadata "artist=Claire Dubois" \
  -metadata "album=Mon livre" -metadata "track=2"
tone "$d/Mon livre 3 sur 12.mp3" 294 -metadata "title=Piste 3" -metadata "artist=Marc Petit" \
  -metadata "album=Mon livre" -metadata "disc=1"
# - an album to auto-tag from the fake MusicBrainz, without a year; an
#   embedded picture and a folder picture make its gallery.
d="$out/fixes/Ilha Norte/Sea Glass"
mkdir -p "$d"
tone "$d/01 Shore.flac" 494 -metadata "title=Shore" -metadata "artist=Ilha Norte" \
  -metadata "album=Sea Glass" -metadata "track=1"
tone "$d/02 Drift.flac" 523 -metadata "title=Drift" -metadata "artist=Ilha Norte" \
  -metadata "album=Sea Glass" -metadata "track=2"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=0x2a9d8f:s=48x48 -frames:v 1 "$tmp/seaglass.png"
metaflac --import-picture-from="$tmp/seaglass.png" "$d/01 Shore.flac" "$d/02 Drift.flac"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=0xe9c46a:s=80x80 -frames:v 1 "$d/cover.jpg"
# A photo the test uploads for an artist.
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=s=320x320 -frames:v 1 "$out/photo.jpg"
