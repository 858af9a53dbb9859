// Byte-level builders for BMP test files (the file and headers in common/bmp_bytes.h), a
// temporary folder to put them in, and image helpers.
#pragma once

#include "common/bmp_bytes.h"
#include "common/temp_folder.h"
#include "image/image.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

// Stored rows of a width x height picture at bits per pixel: value(x, y) is the index or the raw
// little-endian pixel value; packed pixels fill bytes from the highest bits; rows padded to 4.
inline Bytes store_rows(int width, int height, bool top_down, int bits,
                        const std::function<uint32_t(int, int)>& value)
{
    const size_t stride = (size_t(width) * bits + 31) / 32 * 4;
    Bytes data(stride * size_t(height), 0);
    for (int s = 0; s < height; ++s) {
        const int y = top_down ? s : height - 1 - s;
        uint8_t* row = data.data() + stride * size_t(s);
        for (int x = 0; x < width; ++x) {
            const uint32_t v = value(x, y);
            if (bits < 8) {
                const int bit = x * bits;
                row[bit / 8] |= uint8_t(v << (8 - bits - bit % 8));
            } else {
                for (int b = 0; b < bits / 8; ++b)
                    row[x * (bits / 8) + b] = uint8_t(v >> (8 * b));
            }
        }
    }
    return data;
}

// A colour table of 2^bits distinct entries (0x00RRGGBB).
inline std::vector<uint32_t> distinct_palette(int bits)
{
    std::vector<uint32_t> palette;
    for (uint32_t i = 0; i < (1u << bits); ++i)
        palette.push_back((i * 37 + 11) % 256 << 16 | (255 - i) << 8 | (i * 91 + 5) % 256);
    return palette;
}

// The header of a run-length picture of the given size at 8 or 4 bits, its colour table
// distinct_palette(bits).
inline BmpHeader run_length_header(int width, int height, int bits = 8)
{
    BmpHeader h;
    h.width = width;
    h.height = height;
    h.bit_count = bits;
    h.compression = bits == 8 ? 1 : 2;
    h.palette = distinct_palette(bits);
    return h;
}

inline Image make_image(int width, int height)
{
    std::optional<Image> image = create_image(width, height);
    if (!image) {
        std::fprintf(stderr, "create_image(%d, %d) failed\n", width, height);
        std::abort();
    }
    return std::move(*image);
}

// Every pixel a different value, so that "unchanged" and "kept what it held" can be told apart
// from any colour a reader could write.
inline void fill_pattern(Image& image)
{
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            image_row(image, y)[x] = 0x5A000000u | uint32_t(y) << 12 | uint32_t(x);
}

// The width x height pixels, row by row, without any row padding.
inline std::vector<uint32_t> pixels_of(const Image& image)
{
    std::vector<uint32_t> pixels;
    for (int y = 0; y < image.height; ++y)
        pixels.insert(pixels.end(), image_row(image, y), image_row(image, y) + image.width);
    return pixels;
}

inline void write_file(const std::string& path, const Bytes& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file ||
        (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) ||
        std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

inline Bytes read_file(const std::string& path)
{
    Bytes bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return bytes;
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
    return bytes;
}

}  // namespace fixture
