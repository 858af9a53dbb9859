#!/usr/bin/python3
"""Rebuilds a set of dense real game textures for measuring the searches: a fixed list of opaque
wall, floor and ground textures with many colours and no black from Debian's openarena-081-textures package, each scaled to
256x256 and written as a 24-bit BMP.

    python3 scripts/game-textures.py OUT_DIR

The textures are not kept in the repository (their licence and size); this script makes the same
set again. Needs Pillow (Debian: python3-pil) and the package (apt-get install openarena-data).
Then: PALETTISE_BENCH_TEXTURES=OUT_DIR build/bench/benchmarks --benchmark_filter='Search/|SearchMean'
"""
import io
import os
import sys
import zipfile

from PIL import Image

ARCHIVE = "/usr/share/games/openarena/baseoa/pak4-textures.pk3"
TEXTURES = [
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


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not os.path.exists(ARCHIVE):
        sys.exit(f"{ARCHIVE} is missing: apt-get install openarena-data")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with zipfile.ZipFile(ARCHIVE) as archive:
        for name in TEXTURES:
            picture = Image.open(io.BytesIO(archive.read(name))).convert("RGB")
            if picture.size != (256, 256):
                picture = picture.resize((256, 256), Image.LANCZOS)
            base = os.path.splitext(os.path.basename(name))[0]
            picture.save(os.path.join(out, base + ".bmp"))
            print(base + ".bmp")


if __name__ == "__main__":
    main()
