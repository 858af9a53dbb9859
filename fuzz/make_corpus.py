#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: one small valid file of every form read_bmp accepts.

Usage: fuzz/make_corpus.py [FOLDER]   (default: the corpus folder beside this script)
Every file written here must load with result 0; the replay test in tests/image checks that.
"""
import os
import struct
import sys


def colour(x, y):
    return ((x * 53 + y * 17) & 0xFF) << 16 | ((x * 7 + y * 101) & 0xFF) << 8 | ((x * 29 + y * 3 + 1) & 0xFF)


def rows(width, height, bits, value, top_down=False):
    stride = (width * bits + 31) // 32 * 4
    out = bytearray()
    for s in range(height):
        y = s if top_down else height - 1 - s
        row = bytearray(stride)
        for x in range(width):
            v = value(x, y)
            if bits < 8:
                bit = x * bits
                row[bit // 8] |= (v << (8 - bits - bit % 8)) & 0xFF
            else:
                for b in range(bits // 8):
                    row[x * (bits // 8) + b] = (v >> (8 * b)) & 0xFF
        out += row
    return bytes(out)


def palette(bits, short):
    out = bytearray()
    for i in range(1 << bits):
        out += bytes([(i * 91 + 5) % 256, 255 - i % 256, (i * 37 + 11) % 256])
        if not short:
            out += b"\0"
    return bytes(out)


def bmp(width, height, bits, data, info_size=40, compression=0, masks=(), trailing=b"", table=b"",
        planes=1, zero_offset=False):
    if info_size == 12:
        info = struct.pack("<IHHHH", 12, width, height, planes, bits)
    else:
        info = struct.pack("<IiiHH", info_size, width, height, planes, bits)
        if info_size >= 20:
            info += struct.pack("<I", compression)
        if info_size >= 24:
            info += struct.pack("<I", len(data))
        if info_size >= 40:
            info += struct.pack("<iiII", 2834, 2834, 0, 0)
        if info_size >= 52:  # red, green, blue masks; alpha from 56 bytes
            count = 4 if info_size >= 56 else 3
            info += struct.pack("<%dI" % count, *(list(masks) + [0] * 4)[:count])
        info += bytes(info_size - len(info))
    offset = 14 + len(info) + len(trailing) + len(table)
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, 0 if zero_offset else offset)
    return header + info + trailing + table + data


def masks_after(*masks):
    return struct.pack("<%dI" % len(masks), *masks)


def corpus():
    files = {}
    rgb = lambda x, y: colour(x, y)
    argb = lambda x, y: (x * 40 + y * 90) % 256 << 24 | colour(x, y)
    index = lambda bits: (lambda x, y: (x * 3 + y * 5) % (1 << bits))
    rgb555 = lambda x, y: colour(x, y) & 0x7FFF
    for size in (12, 16, 40, 52, 56, 64, 108, 124):
        files[f"rgb24_header{size}.bmp"] = bmp(5, 3, 24, rows(5, 3, 24, rgb), info_size=size)
    files["rgb24_top_down.bmp"] = bmp(5, -3, 24, rows(5, 3, 24, rgb, True))
    files["rgb24_planes0.bmp"] = bmp(3, 2, 24, rows(3, 2, 24, rgb), planes=0)
    files["rgb24_zero_offset.bmp"] = bmp(3, 2, 24, rows(3, 2, 24, rgb), zero_offset=True)
    files["rgb24_wider_than_256.bmp"] = bmp(260, 1, 24, rows(260, 1, 24, rgb))
    files["rgb24_taller_than_256.bmp"] = bmp(1, 260, 24, rows(1, 260, 24, rgb))
    files["argb32.bmp"] = bmp(4, 3, 32, rows(4, 3, 32, argb))
    files["argb32_top_down.bmp"] = bmp(4, -3, 32, rows(4, 3, 32, argb, True))
    files["argb32_fields.bmp"] = bmp(4, 3, 32, rows(4, 3, 32, argb), compression=3,
                                     trailing=masks_after(0xFF0000, 0xFF00, 0xFF))
    files["argb32_fields_header108.bmp"] = bmp(4, 3, 32, rows(4, 3, 32, argb), info_size=108, compression=3,
                                               masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000))
    files["argb32_fields_header124_odd.bmp"] = bmp(4, 3, 32, rows(4, 3, 32, argb), info_size=124, compression=3,
                                                   masks=(0xFFF00000, 0x000FFFF0, 0x0000000F, 0x7))
    files["rgb555.bmp"] = bmp(5, 3, 16, rows(5, 3, 16, rgb555))
    files["rgb555_header12.bmp"] = bmp(5, 3, 16, rows(5, 3, 16, rgb555), info_size=12)
    files["rgb565_fields.bmp"] = bmp(5, 3, 16, rows(5, 3, 16, rgb555), compression=3,
                                     trailing=masks_after(0xF800, 0x07E0, 0x001F))
    files["rgb565_fields_top_down.bmp"] = bmp(5, -3, 16, rows(5, 3, 16, rgb555, True), compression=3,
                                              trailing=masks_after(0xF800, 0x07E0, 0x001F))
    files["argb4444_header108.bmp"] = bmp(5, 3, 16, rows(5, 3, 16, rgb555), info_size=108, compression=3,
                                          masks=(0x0F00, 0x00F0, 0x000F, 0xF000))
    files["rgb565_fields_header52.bmp"] = bmp(5, 3, 16, rows(5, 3, 16, rgb555), info_size=52, compression=3,
                                              masks=(0xF800, 0x07E0, 0x001F))
    files["argb32_fields_header56.bmp"] = bmp(4, 3, 32, rows(4, 3, 32, argb), info_size=56, compression=3,
                                              masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000))
    files["rgb24_fields.bmp"] = bmp(3, 2, 24, rows(3, 2, 24, rgb), compression=3,
                                    trailing=masks_after(0xFF, 0xFF00, 0xFF0000))
    for bits, width in ((1, 10), (2, 7), (4, 7), (8, 5)):
        files[f"indexed{bits}.bmp"] = bmp(width, 3, bits, rows(width, 3, bits, index(bits)),
                                          table=palette(bits, False))
        files[f"indexed{bits}_header12.bmp"] = bmp(width, 3, bits, rows(width, 3, bits, index(bits)),
                                                   info_size=12, table=palette(bits, True))
    files["indexed4_top_down.bmp"] = bmp(7, -3, 4, rows(7, 3, 4, index(4), True), table=palette(4, False))
    files["indexed8_zero_offset.bmp"] = bmp(5, 3, 8, rows(5, 3, 8, index(8)), table=palette(8, False),
                                            zero_offset=True)
    rle8 = bytes([3, 1, 0, 3, 2, 3, 4, 0, 0, 0, 2, 5, 0, 2, 2, 1, 1, 6, 0, 0, 8, 7, 0, 1])
    files["rle8.bmp"] = bmp(6, 4, 8, rle8, compression=1, table=palette(8, False))
    runs_past = bytes([0xFF, 1] * 20 + [0, 0, 2, 3, 0xFF, 4, 0, 0, 0, 2, 0, 1, 0xFF, 5, 0, 1])
    files["rle8_runs_past_the_picture.bmp"] = bmp(4, 3, 8, runs_past, compression=1, table=palette(8, False))
    rle4 = bytes([4, 0x12, 0, 3, 0x34, 0x50, 0, 0, 0, 5, 0xAB, 0xCD, 0xE0, 0, 0, 2, 1, 0, 2, 0x77, 0, 1])
    files["rle4.bmp"] = bmp(7, 3, 4, rle4, compression=2, table=palette(4, False))
    files["dump.raw"] = b"\xFE" + struct.pack("<I", 64) + bytes(range(64))
    files["dump_short_form.raw"] = b"\xFD" + b"\0\0\0\0" + struct.pack("<H", 48) + bytes(range(100, 148))
    return files


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in sorted(corpus().items()):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
