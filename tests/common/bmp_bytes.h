// BMP files built byte by byte, for tests that need files no writer of ours would make.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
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
    Bytes file(14, 0);
    file.reserve(std::max<size_t>(offset, 14 + info.size() + tables.size()) + pixel_data.size());
    file[0] = 'B';
    file[1] = 'M';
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

}  // namespace fixture
