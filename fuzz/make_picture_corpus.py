#!/usr/bin/env python3
"""Writes the PNG, TGA and JPEG fuzzers' seeds: small valid files of the kinds the readers take.

Usage: fuzz/make_picture_corpus.py [FOLDER]   (default: picture_corpus beside this script)
PNGs come from Pillow (every colour type, low and 16-bit depths, palette with tRNS, interlaced
where Pillow writes it), and those carrying ancillary chunks (text, ICC profile, Exif, sPLT, a
private chunk, before and after the pixel data) written here chunk by chunk; TGAs are written
here byte by byte (each kind, depth and origin); JPEGs are Pillow's of corners of the sample
textures (each subsampling, progressive, optimised tables, greyscale).
"""
import io
import os
import struct
import sys
import zlib


def colour(x, y):
    return ((x * 53 + y * 17) & 0xFF, (x * 7 + y * 101) & 0xFF, (x * 29 + y * 3 + 1) & 0xFF)


def png_seeds():
    from PIL import Image

    w, h = 9, 7
    rgb = Image.new("RGB", (w, h))
    rgb.putdata([colour(x, y) for y in range(h) for x in range(w)])
    rgba = rgb.convert("RGBA")
    rgba.putdata([colour(x, y) + ((x * 40 + y * 9) & 0xFF,) for y in range(h) for x in range(w)])
    grey = rgb.convert("L")
    out = {
        "rgb8.png": (rgb, {}),
        "rgba8.png": (rgba, {}),
        "grey8.png": (grey, {}),
        "grey_alpha8.png": (rgba.convert("LA"), {}),
        "grey1.png": (grey.convert("1"), {}),
        "grey16.png": (grey.convert("I").point(lambda v: v * 257).convert("I;16"), {}),
        "palette8_trns.png": (rgb.convert("P"), {"transparency": 3}),
        "palette4.png": (rgb.quantize(16), {"bits": 4}),
        "palette2.png": (rgb.quantize(4), {"bits": 2}),
        "rgb_key.png": (rgb, {"transparency": colour(1, 1)}),
    }
    for name, (image, options) in out.items():
        data = io.BytesIO()
        image.save(data, "PNG", **options)
        yield name, data.getvalue()


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def chunked_png(colour_type, before, after, palette=b""):
    """A 9x7 8-bit PNG (true colour or palette) with the given chunks around its IDAT."""
    w, h = 9, 7
    if colour_type == 3:
        rows = [bytes((x + y) % (len(palette) // 3) for x in range(w)) for y in range(h)]
    else:
        rows = [bytes(v for x in range(w) for v in colour(x, y)) for y in range(h)]
    raw = b"".join(b"\0" + row for row in rows)
    head = png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour_type, 0, 0, 0))
    if palette:
        head += png_chunk(b"PLTE", palette)
    return (b"\x89PNG\r\n\x1a\n" + head + b"".join(before) + png_chunk(b"IDAT", zlib.compress(raw))
            + b"".join(after) + png_chunk(b"IEND", b""))


def ancillary_seeds():
    """Chunks the reader skips unread, of every kind libspng would otherwise keep or inflate."""
    text = [png_chunk(b"tEXt", b"Title\0a texture"),
            png_chunk(b"zTXt", b"Comment\0\0" + zlib.compress(b"made for the fuzzer " * 40)),
            png_chunk(b"iTXt", b"Author\0\1\0en\0Autor\0" + zlib.compress(b"someone " * 30)),
            png_chunk(b"iTXt", b"Note\0\0\0\0\0plain")]
    yield "text_chunks.png", chunked_png(2, text, [png_chunk(b"tEXt", b"After\0the pixels")])
    profile = png_chunk(b"iCCP", b"profile\0\0" + zlib.compress(bytes(range(256)) * 8))
    colour_chunks = [png_chunk(b"gAMA", struct.pack(">I", 45455)),
                     png_chunk(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000,
                                                    60000, 15000, 6000)),
                     profile, png_chunk(b"sBIT", b"\5\6\5")]
    yield "colour_chunks.png", chunked_png(2, colour_chunks, [])
    meta = [png_chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1)),
            png_chunk(b"oFFs", struct.pack(">iiB", 3, -4, 0)),
            png_chunk(b"eXIf", b"MM\0\x2a\0\0\0\x08\0\0"),
            png_chunk(b"bKGD", struct.pack(">3H", 10, 20, 30))]
    yield "meta_chunks.png", chunked_png(2, meta, [png_chunk(b"tIME", struct.pack(">HBBBBB", 2026, 1, 2, 3, 4, 5))])
    palette = bytes(v for i in range(6) for v in (i * 40, 255 - i * 40, i * 17))
    suggested = png_chunk(b"sPLT", b"six\0\x08" + b"".join(bytes([i * 40, 0, 9, 255]) + struct.pack(">H", i)
                                                     for i in range(6)))
    yield "palette_chunks.png", chunked_png(3, [png_chunk(b"bKGD", b"\2"), png_chunk(b"tRNS", b"\0\x80\xff"),
                                                png_chunk(b"hIST", struct.pack(">6H", *range(6))), suggested],
                                            [], palette)
    private = png_chunk(b"prVt", b"anything at all")
    yield "private_chunk.png", chunked_png(2, [private], [private])


def tga(kind, width, height, bits, pixels, descriptor=0, colour_map=None, map_bits=0):
    map_length = len(colour_map) // ((map_bits + 7) // 8) if colour_map else 0
    head = struct.pack("<BBBHHBHHHHBB", 0, 1 if colour_map else 0, kind, 0, map_length, map_bits,
                       0, 0, width, height, bits, descriptor)
    return head + (colour_map or b"") + pixels


def run_length(pixels, size):
    """Alternate raw and run packets over the stored pixels, so both kinds appear."""
    out = bytearray()
    i = 0
    count = len(pixels) // size
    while i < count:
        n = min(3, count - i)
        if (i // 3) % 2 == 0:
            out.append(n - 1)
            out += pixels[i * size:(i + n) * size]
        else:
            out.append(0x80 | (n - 1))
            out += pixels[i * size:(i + 1) * size]
        i += n
    return bytes(out)


def tga_seeds():
    w, h = 6, 5
    bgr = b"".join(bytes(reversed(colour(x, y))) for y in range(h) for x in range(w))
    bgra = b"".join(bytes(reversed(colour(x, y))) + bytes([(x * 50) & 0xFF])
                    for y in range(h) for x in range(w))
    rgb16 = b"".join(struct.pack("<H", ((colour(x, y)[0] >> 3) << 10) | ((colour(x, y)[1] >> 3) << 5)
                                 | (colour(x, y)[2] >> 3)) for y in range(h) for x in range(w))
    indices = bytes((x + y * w) % 4 for y in range(h) for x in range(w))
    table = bytes([0, 0, 255, 0, 255, 0, 255, 0, 0, 40, 80, 120])
    grey = bytes((x * 40 + y) & 0xFF for y in range(h) for x in range(w))
    yield "rgb24.tga", tga(2, w, h, 24, bgr)
    yield "rgb24_top.tga", tga(2, w, h, 24, bgr, 0x20)
    yield "rgba32.tga", tga(2, w, h, 32, bgra, 0x08)
    yield "rgb16.tga", tga(2, w, h, 16, rgb16)
    yield "rgb24_rle.tga", tga(10, w, h, 24, run_length(bgr, 3))
    yield "rgba32_rle_top.tga", tga(10, w, h, 32, run_length(bgra, 4), 0x28)
    yield "mapped8.tga", tga(1, w, h, 8, indices, 0, table, 24)
    yield "mapped8_rle.tga", tga(9, w, h, 8, run_length(indices, 1), 0, table, 24)
    yield "grey8.tga", tga(3, w, h, 8, grey)
    yield "grey8_rle.tga", tga(11, w, h, 8, run_length(grey, 1))


def jpeg_seeds():
    from PIL import Image

    samples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "DazIruv2")
    with Image.open(os.path.join(samples, "wall_sheet.bmp")) as wall:
        corner = wall.convert("RGB").crop((0, 0, 24, 16))
    with Image.open(os.path.join(samples, "fence_cutout.bmp")) as fence:
        odd = fence.convert("RGB").crop((40, 40, 59, 53))
    out = {
        "wall_420.jpg": (corner, {"quality": 85}),
        "wall_444.jpg": (corner, {"quality": 85, "subsampling": 0}),
        "wall_422.jpg": (corner, {"quality": 85, "subsampling": 1}),
        "wall_progressive.jpg": (corner, {"quality": 85, "progressive": True}),
        "wall_optimised.jpg": (corner, {"quality": 60, "optimize": True}),
        "wall_grey.jpg": (corner.convert("L"), {"quality": 85}),
        "wall_grey_progressive.jpg": (corner.convert("L"), {"quality": 85, "progressive": True}),
        "fence_odd_size.jpg": (odd, {"quality": 95}),
    }
    for name, (image, options) in out.items():
        data = io.BytesIO()
        image.save(data, "JPEG", **options)
        yield name, data.getvalue()


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "picture_corpus")
    for kind, seeds in (("png", png_seeds()), ("png", ancillary_seeds()), ("tga", tga_seeds()),
                        ("jpeg", jpeg_seeds())):
        os.makedirs(os.path.join(folder, kind), exist_ok=True)
        for name, data in seeds:
            with open(os.path.join(folder, kind, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
