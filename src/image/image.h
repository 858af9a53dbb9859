// 32-bit image buffers and the BMP files textures arrive and leave in.
//
// A pixel is a 32-bit colour 0xAARRGGBB (blue in bits 0-7, green 8-15, red 16-23, alpha 24-31);
// in memory its bytes run blue, green, red, alpha. Row 0 is the top of the picture.
// Depends on nothing else of ours.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct Image {
    int32_t bytes_per_pixel = 4;  // always 4
    int32_t width = 0;
    int32_t height = 0;
    int32_t pitch = 0;  // bytes from one row to the next: width * 4 rounded up to 16
    // height rows of pitch bytes, 64-byte aligned. For widths whose rows need no padding
    // (every 256-wide image of this system) the pixels are one flat row-major array.
    uint32_t* pixels = nullptr;

    Image() = default;
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image();
};

// Pixel (x, y); no bounds check.
inline uint32_t* image_row(Image& image, int y)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(image.pixels) +
                                       int64_t(y) * image.pitch);
}
inline const uint32_t* image_row(const Image& image, int y)
{
    return reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(image.pixels) +
                                             int64_t(y) * image.pitch);
}

inline constexpr uint32_t image_fill_colour = 0xFFFF00FF;  // opaque magenta

// An image of the given size with every pixel 0xFFFF00FF; none when a size is 0 or less,
// when width * height * 4 does not fit in 2^31 bytes, or when no storage can be had.
std::optional<Image> create_image(int32_t width, int32_t height);

// Makes destination equal to source: fields and all pitch * height pixel bytes. Both must have
// the same width and height (the only use is saving and restoring a result of the same job).
void copy_image(Image& destination, const Image& source);

// Result codes of read_bmp and write_bmp.
inline constexpr int bmp_ok = 0;
inline constexpr int bmp_cannot_open = 2;  // the file cannot be opened / created
inline constexpr int bmp_bad_file = 3;     // not a readable image, ends early, or a write failed

// Reads the named file into the existing image, which keeps its size: the file's top-left part
// lands in the image's top-left part, in the picture's own orientation; pixels outside the file
// keep what they held. Returns bmp_ok, bmp_cannot_open, or bmp_bad_file.
//
// The name is used whole. bmp_cannot_open: the file cannot be opened, is not a regular file
// (folders, pipes and devices are never read), or the name holds a NUL character.
//
// Accepted: "BM" files with a 12-byte (short) info header or one of 16 bytes or more (masks of
// the 108- and 124-byte forms honoured; shorter bit-field files carry three masks right after
// the info header); planes 0 or 1; bit counts 1, 2, 4, 8 (2^bits colour table entries, alpha
// 0xFF) and 9 to 32 (pixels of 2, 3 or 4 bytes split by channel masks, bit-field compression 3,
// every channel widened to 8 bits by repeating its top bits; alpha only from 25 bits up);
// bottom-up and top-down rows; run-length compression 1 (8-bit only) and 2 (4-bit only, always
// bottom-up), with end-of-line, end-of-bitmap and delta codes, where pixels skipped by a delta
// or an early end keep what they held and codes past the last line end the picture; a data
// offset of 0 (rows right after the colour table). Bit counts 0, 3, 5, 6, 7 and above 32 give
// bmp_bad_file.
// Also the raw dump that write_bmp writes for other names: 0xFE, a 4-byte little-endian byte
// count, then pixel bytes (0xFD: 4 ignored bytes, a 2-byte count, then pixel bytes). Only pixel
// bytes are taken, at most the image's pixel storage; the image's fields are never overwritten.
// A dump shorter than its count is read as far as it goes and still succeeds.
//
// Every size in the header is checked against what the file can hold before anything is
// allocated or read, so a lying header costs no memory and gives bmp_bad_file at once with the
// image unchanged; so do a failed check, a colour table or masks the file does not hold. A file
// whose pixel data ends early gives bmp_bad_file; the rows converted before the end stay in the
// image (for packed rows of under 8 bits a missing pad at the very end is not an early end).
int read_bmp(const std::string& file_name, Image& image);

// Writes the image as an uncompressed 24-bit bottom-up BMP (54-byte header, 2834 pixels per
// metre, no colour table, zero pad bytes; alpha is dropped), or, when the name's text after its
// last "." is not "bmp" (any case), as the raw dump read_bmp reads: 0xFE, the 4-byte count
// pitch * height, then the whole pixel storage, so that the two round-trip.
// The name is used whole. The file is written to a temporary file ".palettise-<pid>-<n>.tmp" in
// the same folder, flushed to disk and renamed over the target, so a failure never leaves a
// partial file nor touches an existing one. A new file gets mode 0666 less the umask; a replaced
// one keeps its permission bits. Returns bmp_ok; bmp_cannot_open when the target could not be
// opened for writing (a folder, a file we may not write, a name ending in "/" or holding a NUL)
// or the temporary cannot be created (missing folder, no permission); bmp_bad_file when a write,
// the flush or the rename failed (the temporary is removed).
int write_bmp(const std::string& file_name, const Image& image);
