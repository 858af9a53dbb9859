#!/usr/bin/env python3
"""Writes the coded texture fuzzer's seed corpus, from the format page (docs/coded-format.md)
alone: a few valid coded texture files of different kinds.

Usage: fuzz/make_coded_corpus.py [FOLDER]   (default: the coded_corpus folder beside this script)
Every file written here must be accepted by the reader; the replay test in tests/coded checks that.
"""
import os
import random
import struct
import sys


def coded_file(palette, blocks):
    """palette: 256 ints 0xAARRGGBB; blocks: 4096 (window, transparent, indices) in block order."""
    out = bytearray(b"PLTC")
    out += struct.pack("<HH", 1, 256)
    for entry in palette:
        assert entry & 0xFFFFFF, "a palette entry is never black"
        out += struct.pack("<I", entry)
    for window, transparent, indices in blocks:
        assert window % 2 == 0 and 0 <= window <= 252
        # each byte of the indices is one pixel row of the block, x = 0 in its low two bits
        assert not transparent or any((indices >> (2 * i)) & 3 == 3 for i in range(16))
        out += struct.pack("<BBI", window, 1 if transparent else 0, indices)
    assert len(out) == 25608
    return bytes(out)


def random_palette(rng, top_bytes):
    palette = []
    for _ in range(256):
        colour = rng.randrange(1, 1 << 24)
        palette.append(colour | (rng.choice(top_bytes) << 24))
    return palette


def random_block(rng, transparent_share):
    window = 2 * rng.randrange(127)
    indices = rng.getrandbits(32)
    transparent = rng.random() < transparent_share
    if transparent:
        indices |= 3 << (2 * rng.randrange(16))
    return window, transparent, indices


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "coded_corpus")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(7)
    kinds = {
        "opaque.coded": ([0], 0.0),
        "cut_out.coded": ([0, 0xF8], 0.3),
        "all_transparent.coded": ([0x80], 1.0),
    }
    for name, (top_bytes, share) in kinds.items():
        palette = random_palette(rng, top_bytes)
        blocks = [random_block(rng, share) for _ in range(4096)]
        with open(os.path.join(folder, name), "wb") as f:
            f.write(coded_file(palette, blocks))


if __name__ == "__main__":
    main()
