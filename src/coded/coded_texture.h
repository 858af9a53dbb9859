// The coded texture: what a finished search found, kept as the block coding itself (the palette,
// each block's window and transparency, every pixel's 2-bit index) rather than as the picture it
// decodes to, which many palettes and windows give alike; and the file it is kept in.
//
// The coding: a 256x256 texture is 64x64 blocks of 4x4 pixels. Block (bx, by) covers pixels
// x = 4bx..4bx+3, y = 4by..4by+3 and takes its colours from the window of palette entries
// w..w+3, w even from 0 to 252. Index k (0-3) of a pixel picks entry w+k; in a transparent block
// index 3 is transparent black (the pixel value 0, all 32 bits) instead of entry w+3.
//
// The file, byte by byte, is described in docs/coded-format.md; in short: 25,608 bytes, all
// numbers little-endian, at these offsets:
//      0  magic "PLTC" (4 bytes)
//      4  version 1 (uint16)
//      6  texture size in pixels, width and height, 256 (uint16)
//      8  256 palette entries of 4 bytes: blue, green, red, top byte
//   1032  4096 blocks of 6 bytes, block rows top to bottom, each row left to right (block
//         (bx, by) is block number by * 64 + bx): window start (1 byte), flags (1 byte: 1
//         transparent, 0 opaque), 16 indices of 2 bits (uint32: pixel (x, y) of the block,
//         i = 4y + x, in bits 2i and 2i+1, so each byte is a pixel row, x = 0 in its low bits).
// A palette entry is kept with all 32 bits as the search holds it: its 24 colour bits are never
// zero (black is not a palette colour), and its top byte, carried into the result image by the
// pixels coded with it, is kept as it is so that decoding gives the result's pixels exactly.
//
// Depends on src/image alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "image/image.h"

inline constexpr int coded_texture_size = 256;  // pixels per row and per column
inline constexpr int coded_block_columns = 64;  // 4x4 blocks per row and per column
inline constexpr int coded_block_count = coded_block_columns * coded_block_columns;
inline constexpr int coded_palette_size = 256;
inline constexpr int coded_last_window = 252;  // windows 0, 2, ..., 252
inline constexpr uint16_t coded_version = 1;
inline constexpr size_t coded_header_bytes = 8;
inline constexpr size_t coded_palette_offset = coded_header_bytes;
inline constexpr size_t coded_blocks_offset = coded_palette_offset + 4 * coded_palette_size;
inline constexpr size_t coded_block_bytes = 6;
inline constexpr size_t coded_file_bytes =
    coded_blocks_offset + coded_block_bytes * coded_block_count;  // 25,608

struct CodedBlock {
    uint8_t window = 0;        // even, 0 to 252
    bool transparent = false;  // index 3 is transparent black, not entry window + 3
    uint32_t indices = 0;      // pixel (x, y) of the block in bits 2i and 2i+1, i = 4y + x
};

struct CodedTexture {
    std::array<uint32_t, coded_palette_size> palette{};  // 0xAARRGGBB, all 32 bits as searched
    std::array<CodedBlock, coded_block_count> blocks{};  // block (bx, by) at by * 64 + bx
};

// Every outcome of the operations below; ok is zero, each failure has a code of its own.
enum class CodedResult {
    ok = 0,
    cannot_open,           // read: the file cannot be opened or is not a regular file; write: the
                           // target cannot be created, replaced or overwritten
    write_failed,          // a write, the flush or putting the file into place failed
    wrong_length,          // the file is not exactly coded_file_bytes long
    wrong_magic,           // bytes 0-3 are not "PLTC"
    wrong_version,         // not version 1
    wrong_texture_size,    // the texture size field is not 256
    black_entry,           // a palette entry whose 24 colour bits are zero
    window_out_of_range,   // a window start that is odd or above 252
    unknown_flags,         // a flags byte other than 0 and 1
    transparent_mismatch,  // a transparent block none of whose indices is 3
    wrong_image_size,      // an image given to build or decode that is not 256x256
    not_reproducible,      // a block of the result that no window's coding gives exactly
};

// A short lower-case description of the code for messages, e.g. "wrong magic".
const char* coded_result_text(CodedResult result);

// The coded texture of a finished search, made from what its result image actually holds: each
// block gets the lowest window whose coding gives the block's 16 result pixels exactly (the
// block is transparent when one of its pixels is 0, and then uses entries w..w+2 and index 3 for
// its zero pixels), and each pixel the lowest index that gives it. So the search's block cache,
// which may describe colours no longer in the palette, plays no part, and decoding the texture
// gives result back pixel for pixel.
// Returns ok; wrong_image_size when result is not 256x256; black_entry when the palette holds an
// entry whose 24 colour bits are zero; not_reproducible when some block of result cannot be coded
// exactly with the palette (coded is then incomplete and must not be used).
CodedResult build_coded_texture(const std::array<uint32_t, coded_palette_size>& palette,
                                const Image& result, CodedTexture& coded);

// Checks everything a file's fields must satisfy, in this order: palette entries in index order
// (black_entry), then blocks in block order, each its window (window_out_of_range) and its
// transparency (transparent_mismatch). The first failure found is returned; ok otherwise.
CodedResult check_coded_texture(const CodedTexture& coded);

// Writes the texture's file bytes as described above, without checking it (check_coded_texture
// says whether a reader will take them).
void coded_texture_bytes(const CodedTexture& coded, std::array<uint8_t, coded_file_bytes>& bytes);

// Reads a whole file's bytes. Checked in this order, the first failure returned: the length
// (wrong_length), magic, version, texture size, then as check_coded_texture with the flags byte
// checked (unknown_flags) before the block's transparency. coded is written only when the result
// is ok. Nothing is allocated.
CodedResult parse_coded_texture(const uint8_t* bytes, size_t size, CodedTexture& coded);

// Reads the named file (used whole) as parse_coded_texture reads bytes. cannot_open when the file
// cannot be opened, is not a regular file (folders, pipes and devices are never read) or the
// name holds a NUL, or a read fails; a file longer than coded_file_bytes is wrong_length and is
// read no further than one byte past that length. coded is written only when the result is ok.
CodedResult read_coded_texture(const std::string& file_name, CodedTexture& coded);

// Writes the texture's file under the name (used whole), all or nothing, as
// write_file_atomically writes a file (unnamed or through a temporary ".palettise-<pid>-<n>.tmp"
// in the same folder, flushed and put into place; in place only where the folder allows no new
// file but the existing target may be written), so a failure never leaves a partial file nor
// touches an existing one. A new file gets mode 0666 less the umask; a replaced one keeps its
// permission bits. An invalid texture is not written (the code of check_coded_texture is
// returned). Otherwise ok; cannot_open when the target is a folder or a file we may not write,
// the name ends in "/" or holds a NUL, or nothing can be created in the folder and no existing
// file can be overwritten; write_failed when a write, the flush or putting the file into place
// failed (no temporary is left). With those two, write_failure (when given) receives what the
// writer reported, the system's error included.
CodedResult write_coded_texture(const std::string& file_name, const CodedTexture& coded,
                                WriteResult* write_failure = nullptr);

// What --export does with each result: build_coded_texture, then write_coded_texture; the first
// failure is returned, and nothing is written when the build fails; write_failure as for
// write_coded_texture.
CodedResult export_coded_texture(const std::string& file_name,
                                 const std::array<uint32_t, coded_palette_size>& palette,
                                 const Image& result, WriteResult* write_failure = nullptr);

// Decodes the texture into image, which must be 256x256: pixel (x, y) of block (bx, by) becomes
// 0 for index 3 of a transparent block, palette[window + index] otherwise, all 32 bits. Returns
// ok; wrong_image_size (image untouched); or the code of check_coded_texture (image untouched).
CodedResult decode_coded_texture(const CodedTexture& coded, Image& image);
