#!/usr/bin/python3
"""Makes the album library of bench/covers from two small MP3 templates.

    make_library.py TEMPLATE.mp3 COVER.jpg OUT ALBUMS

Album i (from 0) lives in OUT/Artist <i % 97>/Album <i>, two tracks each.
A third of the albums carry the picture embedded in both tracks, a third
hold cover.jpg in their folder and a third have no picture at all; every
tenth album is split into CD1 and CD2 with one track in each.
"""
import os
import shutil
import sys

from mutagen.id3 import APIC, ID3, TALB, TIT2, TPE1, TPE2, TPOS, TRCK


def main():
    template, cover, out, albums = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(cover, "rb") as f:
        picture = f.read()
    for i in range(albums):
        artist = f"Artist {i % 97}"
        album = f"Album {i}"
        folder = os.path.join(out, artist, album)
        split = i % 10 == 9
        kind = i % 3  # 0 embedded, 1 cover.jpg, 2 nothing
        for n in (1, 2):
            where = os.path.join(folder, f"CD{n}") if split else folder
            os.makedirs(where, exist_ok=True)
            path = os.path.join(where, f"{n:02d} Track {n}.mp3")
            shutil.copyfile(template, path)
            tags = ID3()
            tags.add(TIT2(encoding=3, text=f"Track {n}"))
            tags.add(TPE1(encoding=3, text=artist))
            tags.add(TPE2(encoding=3, text=artist))
            tags.add(TALB(encoding=3, text=album))
            tags.add(TRCK(encoding=3, text=str(n)))
            if split:
                tags.add(TPOS(encoding=3, text=str(n)))
            if kind == 0:
                tags.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="", data=picture))
            tags.save(path)
        if kind == 1:
            shutil.copyfile(cover, os.path.join(folder, "cover.jpg"))


if __name__ == "__main__":
    main()
