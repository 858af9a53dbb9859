#!/usr/bin/env python3
"""Decodes a BMP (or any other) file with Pillow, as an independent reference for our readers.

Usage: pil_reference.py FILE   prints "WIDTH HEIGHT PILLOW_MODE\n" and then WIDTH*HEIGHT*4 bytes,
                               red, green, blue, alpha per pixel, top row first
       pil_reference.py --check  exits 0 when Pillow can be imported

Pillow's BMP decoder drops the fourth byte of a 32-bit uncompressed file (it opens such files as
RGB). For those files the alpha plane comes from Pillow's raw "BGRA" unpacker run over the same
stored rows, so that the reader's alpha can be checked too; the colour planes are always Pillow's
BMP decoder's own.
"""
import struct
import sys

try:
    from PIL import Image
except ImportError:
    sys.stderr.write("Pillow (Debian package python3-pil) is not installed for this python3\n")
    sys.exit(3)


def main():
    if sys.argv[1:] == ["--check"]:
        return 0
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = f.read()
    with Image.open(path) as im:
        im.load()
        mode = im.mode
        rgba = im.convert("RGBA")
    info_size = struct.unpack_from("<I", data, 14)[0] if data[:2] == b"BM" else 0
    if info_size >= 40:
        offset = struct.unpack_from("<I", data, 10)[0]
        width, height, _, bits, compression = struct.unpack_from("<iiHHI", data, 18)
        if bits == 32 and compression == 0 and mode == "RGB":
            stride = width * 4
            rows = data[offset:offset + stride * abs(height)]
            orientation = -1 if height > 0 else 1
            raw = Image.frombuffer("RGBA", (width, abs(height)), rows, "raw", "BGRA", stride, orientation)
            rgba.putalpha(raw.getchannel("A"))
            mode = "RGB+A"
    out = sys.stdout.buffer
    out.write(f"{rgba.width} {rgba.height} {mode}\n".encode())
    out.write(rgba.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
