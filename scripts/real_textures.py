#!/usr/bin/python3
"""Rebuilds a folder of real 256x256 24-bit BMP textures from a game-data archive (a zip file,
e.g. Debian's openarena-data: /usr/share/games/openarena/baseoa/pak4-textures.pk3).

Every picture of the archive at least 256x256 is cut to its centre 256x256 and written as
NAME.bmp (the archive path with '/' as '_'). With --dense N only the N pictures with the most
detail (mean absolute difference of neighbouring pixels) are kept, the textures where the
search works hardest; with --count N the first N by name. With --named the thirteen textures
of the thorough search's figures, each scaled to 256x256 and written under its own base name.
The set is the same on every run. The textures are not kept in the repository (their licence
and size). Needs Pillow (Debian: python3-pil) and, for the archive, apt-get install
openarena-data.

    scripts/real_textures.py --dense 12 ARCHIVE.pk3 OUT_FOLDER
    scripts/real_textures.py --count 100 ARCHIVE.pk3 OUT_FOLDER
    scripts/real_textures.py --named ARCHIVE.pk3 OUT_FOLDER
"""
import argparse
import io
import os
import sys
import zipfile

from PIL import Image, ImageChops, ImageStat


# The thorough search's dense set: opaque wall, floor and ground textures with many colours and
# no black, each scaled (not cut) to 256x256.
NAMED = [
    "textures/acc_dm3/ind_wall1.tga",
    "textures/acc_dm3/sp_ground.jpg",
    "textures/acc_dm5/mud02b.jpg",
    "textures/acc_dm5/rust.jpg",
    "textures/acc_dm5/stntiles_moss2.jpg",
    "textures/acc_dm5/tiles_moss.jpg",
    "textures/acc_dm5/wall_dirty.jpg",
    "textures/acc_dm5/wood01.jpg",
    "textures/base_floor/metalbridge06.jpg",
    "textures/base_support/surface2.jpg",
    "textures/cosmo_trim/beton3.tga",
    "textures/czest3ctf/tile_teracota.tga",
    "textures/nki/nki_forest2.tga",
]


def centre_crop(picture):
    w, h = picture.size
    left, top = (w - 256) // 2, (h - 256) // 2
    return picture.crop((left, top, left + 256, top + 256))


def detail(picture):
    right = ImageChops.difference(picture, picture.transform(picture.size, Image.AFFINE, (1, 0, 1, 0, 1, 0)))
    down = ImageChops.difference(picture, picture.transform(picture.size, Image.AFFINE, (1, 0, 0, 0, 1, 1)))
    return sum(ImageStat.Stat(right).mean) + sum(ImageStat.Stat(down).mean)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--dense", type=int, metavar="N")
    group.add_argument("--count", type=int, metavar="N")
    group.add_argument("--named", action="store_true")
    parser.add_argument("archive")
    parser.add_argument("folder")
    args = parser.parse_args()

    pictures = []
    with zipfile.ZipFile(args.archive) as archive:
        for name in NAMED if args.named else []:
            picture = Image.open(io.BytesIO(archive.read(name))).convert("RGB")
            if picture.size != (256, 256):
                picture = picture.resize((256, 256), Image.LANCZOS)
            pictures.append((os.path.splitext(os.path.basename(name))[0] + ".bmp", picture))
        for name in [] if args.named else sorted(archive.namelist()):
            if not name.lower().endswith((".tga", ".jpg", ".jpeg", ".png")):
                continue
            try:
                picture = Image.open(io.BytesIO(archive.read(name)))
                picture.load()
            except Exception:
                continue
            if picture.size[0] < 256 or picture.size[1] < 256:
                continue
            picture = centre_crop(picture.convert("RGB"))
            out_name = name.replace("/", "_").rsplit(".", 1)[0] + ".bmp"
            pictures.append((out_name, picture))
            if args.count and len(pictures) == args.count:
                break

    if args.dense:
        pictures.sort(key=lambda item: (-detail(item[1]), item[0]))
        pictures = pictures[: args.dense]
    os.makedirs(args.folder, exist_ok=True)
    for out_name, picture in pictures:
        picture.save(os.path.join(args.folder, out_name), format="BMP")
        print(out_name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
