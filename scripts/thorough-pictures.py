#!/usr/bin/python3
"""Side-by-side pictures of the default and the thorough search: source, default result, thorough
result, each at twice its size with the errors in a caption, and below them the 64x64 square where
the two results differ most in error, at eight times its size.

    python3 scripts/thorough-pictures.py BUILD_DIR OUT_DIR [NAME:LOAD_NUMBER ...]

BUILD_DIR holds tests/reference_search and tests/thorough_search; LOAD_NUMBER is the texture's place
in a run over the example folder (0 for the first). Needs Pillow (Debian: python3-pil).
"""
import os
import subprocess
import sys
import tempfile

from PIL import Image, ImageDraw

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "DazIruv2")
DEFAULT_TEXTURES = ["fence_cutout.bmp:0", "tech_indexed.bmp:4"]
SCALE = 2
CAPTION = 24


def search(tool, args):
    out = subprocess.run([tool] + args, check=True, capture_output=True, text=True).stdout.split()
    return int(out[3])  # name, trials, kept, error


def texture(path):
    picture = Image.open(path).convert("RGB")
    canvas = Image.new("RGB", (256, 256), (255, 0, 255))  # the fill of a smaller texture
    canvas.paste(picture.crop((0, 0, min(256, picture.width), min(256, picture.height))))
    return canvas


def quantised(picture):
    # As a load quantises: to the nearest multiple of 8, halves up, 252-255 to 248.
    return picture.point(lambda b: min(b + (b & 7), 255) & ~7)


def errors(source, result):
    return [sum(abs(a - b) for a, b in zip(s, r))
            for s, r in zip(source.getdata(), result.getdata())]


def worst_square(source, default, thorough, size=64, step=16):
    """The corner of the size x size square where the default result loses most to the thorough."""
    gain = [d - t for d, t in zip(errors(source, default), errors(source, thorough))]
    best, corner = None, (0, 0)
    for y in range(0, 256 - size + 1, step):
        for x in range(0, 256 - size + 1, step):
            total = sum(sum(gain[(y + j) * 256 + x:(y + j) * 256 + x + size]) for j in range(size))
            if best is None or total > best:
                best, corner = total, (x, y)
    return corner


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    build, out_dir = sys.argv[1], sys.argv[2]
    textures = sys.argv[3:] or DEFAULT_TEXTURES
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        for item in textures:
            name, load_number = item.split(":")
            source = os.path.join(EXAMPLES, name)
            default_bmp = os.path.join(work, "default.bmp")
            thorough_bmp = os.path.join(work, "thorough.bmp")
            default_error = search(os.path.join(build, "tests", "reference_search"),
                                   [source, load_number, default_bmp])
            thorough_error = search(os.path.join(build, "tests", "thorough_search"),
                                    [source, load_number, "1", thorough_bmp])
            pictures = [texture(source), texture(default_bmp), texture(thorough_bmp)]
            x0, y0 = worst_square(quantised(pictures[0]), pictures[1], pictures[2])
            captions = [
                name,
                "default search: error %d" % default_error,
                "thorough search, effort 1: error %d (%+.1f%%)"
                % (thorough_error, 100.0 * (thorough_error / default_error - 1)),
            ]
            width = 256 * SCALE
            sheet = Image.new("RGB", (3 * width + 2 * 8, 2 * width + 2 * CAPTION + 8),
                              (255, 255, 255))
            draw = ImageDraw.Draw(sheet)
            for i, (picture, caption) in enumerate(zip(pictures, captions)):
                x = i * (width + 8)
                draw.text((x + 4, 6), caption, fill=(0, 0, 0))
                sheet.paste(picture.resize((width, width), Image.NEAREST), (x, CAPTION))
                draw.rectangle((x + x0 * SCALE, CAPTION + y0 * SCALE, x + (x0 + 64) * SCALE - 1,
                                CAPTION + (y0 + 64) * SCALE - 1), outline=(0, 160, 255))
                crop = picture.crop((x0, y0, x0 + 64, y0 + 64)).resize((width, width),
                                                                     Image.NEAREST)
                sheet.paste(crop, (x, 2 * CAPTION + width + 8))
            draw.text((4, CAPTION + width + 8), "the square outlined above, 8x: pixels %d,%d to %d,%d"
                      % (x0, y0, x0 + 63, y0 + 63), fill=(0, 0, 0))
            target = os.path.join(out_dir, "thorough_" + os.path.splitext(name)[0] + ".png")
            sheet.save(target, optimize=True)
            print(target, default_error, thorough_error)


if __name__ == "__main__":
    main()
