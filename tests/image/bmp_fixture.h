// Byte-level builders for BMP test files, a temporary folder to put them in, and image helpers.
#pragma once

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

using Bytes = std::vector<uint8_t>;

inline void put_u16(Bytes& bytes, size_t at, uint32_t value)
{
    bytes[at] = uint8_t(value);
    bytes[at + 1] = uint8_t(value >> 8);
}
inline void put_u32(Bytes& bytes, size_t at, uint32_t value)
{
    put_u16(bytes, at, value);
    put_u16(bytes, at + 2, value >> 16);
}
inline void append_u32(Bytes& bytes, uint32_t value)
{
    bytes.resize(bytes.size() + 4);
    put_u32(bytes, bytes.size() - 4, value);
}
inline uint32_t get_u32(const Bytes& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
        uint32_t(bytes[at + 3]) << 24;
}

struct BmpHeader {
    uint32_t info_size = 40;
    int32_t width = 1;
    int32_t height = 1;  // negative: top-down
    uint16_t planes = 1;
    uint16_t bit_count = 24;
    uint32_t compression = 0;
    std::optional<uint32_t> data_offset;   // default: right after the header, masks and table
    std::vector<uint32_t> header_masks;    // red, green, blue, alpha at offset 54 (108-byte forms)
    std::vector<uint32_t> trailing_masks;  // written right after the info header
    std::vector<uint32_t> palette;         // 0x00RRGGBB; 3-byte entries with the 12-byte header
};

// A whole BMP file: file header, info header of info_size bytes, masks, colour table, pixel data.
inline Bytes make_bmp(const BmpHeader& h, const Bytes& pixel_data)
{
    Bytes info(h.info_size, 0);
    put_u32(info, 0, h.info_size);
    if (h.info_size == 12) {
        put_u16(info, 4, uint32_t(h.width));
        put_u16(info, 6, uint32_t(h.height));
        put_u16(info, 8, h.planes);
        put_u16(info, 10, h.bit_count);
    } else {
        put_u32(info, 4, uint32_t(h.width));
        put_u32(info, 8, uint32_t(h.height));
        put_u16(info, 12, h.planes);
        put_u16(info, 14, h.bit_count);
        if (h.info_size >= 20)
            put_u32(info, 16, h.compression);
        if (h.info_size >= 24)
            put_u32(info, 20, uint32_t(pixel_data.size()));
        if (h.info_size >= 32) {
            put_u32(info, 24, 2834);
            put_u32(info, 28, 2834);
        }
        for (size_t i = 0; i < h.header_masks.size() && 40 + 4 * i + 4 <= h.info_size; ++i)
            put_u32(info, 40 + 4 * i, h.header_masks[i]);
    }
    Bytes tables;
    for (uint32_t mask : h.trailing_masks)
        append_u32(tables, mask);
    for (uint32_t colour : h.palette) {
        tables.push_back(uint8_t(colour));
        tables.push_back(uint8_t(colour >> 8));
        tables.push_back(uint8_t(colour >> 16));
        if (h.info_size != 12)
            tables.push_back(0);
    }
    const uint32_t offset = h.data_offset.value_or(uint32_t(14 + info.size() + tables.size()));
    Bytes file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    file.insert(file.end(), info.begin(), info.end());
    file.insert(file.end(), tables.begin(), tables.end());
    // A gap before a data offset further out is filled with junk the reader must not use.
    while (file.size() < offset && offset != 0 && offset > 14 + info.size() + tables.size())
        file.push_back(0xA5);
    file.insert(file.end(), pixel_data.begin(), pixel_data.end());
    put_u32(file, 2, uint32_t(file.size()));
    put_u32(file, 10, offset);
    return file;
}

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

// A fresh temporary folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "palettise-image-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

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
