// The BMP header: every field the pixel decoding needs, checked against the length of the file
// before the reader allocates, seeks or indexes anything by it.
#include "image/image.h"
#include "image/little_endian.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>

ImageResult parse_bmp_header(const uint8_t* head, size_t size, int64_t file_length,
                             BmpLayout& layout)
{
    assert(head || size == 0);
    assert(file_length >= int64_t(size));
    layout = BmpLayout{};
    if (size == 0 || head[0] != 'B' || (size >= 2 && head[1] != 'M'))
        return ImageResult::bad_signature;
    if (size < 18)
        return ImageResult::header_too_short;

    const uint32_t data_offset_field = load_u32(head + 10);
    const uint32_t info_size = load_u32(head + 14);
    int64_t height = 0;
    uint32_t planes = 0;
    if (info_size == 12) {
        if (size < 26)
            return ImageResult::header_too_short;
        layout.width = load_u16(head + 18);
        height = load_u16(head + 20);
        planes = load_u16(head + 22);
        layout.bit_count = load_u16(head + 24);
        layout.entry_size = 3;
    } else if (info_size >= 16) {
        if (size < 30)
            return ImageResult::header_too_short;
        layout.width = int32_t(load_u32(head + 18));
        height = int32_t(load_u32(head + 22));
        planes = load_u16(head + 26);
        layout.bit_count = load_u16(head + 28);
        if (info_size >= 20) {
            if (size < 34)
                return ImageResult::header_too_short;
            layout.compression = load_u32(head + 30);
        }
        if (info_size >= 24 && size < 38)
            return ImageResult::header_too_short;  // the image size field: read, never used
        if (info_size >= 108 && size < 70)
            return ImageResult::header_too_short;  // the masks of the long forms
    } else {
        return ImageResult::unsupported_header_size;
    }

    const uint32_t bit_count = layout.bit_count;
    const uint32_t compression = layout.compression;
    if (planes > 1)
        return ImageResult::bad_planes;
    if (layout.width <= 0)
        return ImageResult::bad_width;
    if (height == 0)
        return ImageResult::bad_height;
    if (compression > 3)
        return ImageResult::unsupported_compression;
    layout.top_down = height < 0;
    if (layout.top_down && compression != 0 && compression != 3)
        return ImageResult::top_down_run_length;  // run-length data is always bottom-up
    layout.height = std::abs(height);             // int64: -2^31 is safe

    const bool indexed = bit_count == 1 || bit_count == 2 || bit_count == 4 || bit_count == 8;
    if (!indexed && (bit_count < 9 || bit_count > 32))
        return ImageResult::unsupported_bit_count;
    // Run-length coding only in the forms that define it; bit fields only for masked pixels
    // (compression 3 at 8 bits or less is a coding this reader does not know).
    if ((compression == 1 && bit_count != 8) || (compression == 2 && bit_count != 4) ||
        (compression == 3 && indexed))
        return ImageResult::compression_bit_count_mismatch;

    const int64_t header_end = 14 + int64_t(info_size);
    int64_t table_bytes = 0;
    if (indexed) {
        // 2^bit count entries, whatever colour count the header gives.
        layout.table_entries = 1 << bit_count;
        layout.table_offset = header_end;
        table_bytes = int64_t(layout.table_entries) * layout.entry_size;
        if (header_end + table_bytes > file_length)
            return ImageResult::table_beyond_file;
    } else if (compression == 3) {
        if (info_size >= 52) {
            // The masks are part of the info header: red, green, blue at 54, 58, 62, and from
            // 56 bytes on alpha at 66.
            const bool has_alpha = info_size >= 56;
            if (size < (has_alpha ? 70u : 66u))
                return ImageResult::masks_beyond_file;
            for (int i = 0; i < (has_alpha ? 4 : 3); ++i)
                layout.masks[i] = load_u32(head + 54 + 4 * i);
        } else {
            // Three masks right after the info header; no alpha.
            if (header_end + 12 > file_length)
                return ImageResult::masks_beyond_file;
            layout.masks_offset = header_end;
        }
    } else if (bit_count > 16) {
        layout.masks[0] = 0x00FF0000;
        layout.masks[1] = 0x0000FF00;
        layout.masks[2] = 0x000000FF;
        layout.masks[3] = 0xFF000000;
    } else {
        layout.masks[0] = 0x7C00;
        layout.masks[1] = 0x03E0;
        layout.masks[2] = 0x001F;
    }

    layout.data_offset =
        data_offset_field != 0 ? int64_t(data_offset_field) : header_end + table_bytes;
    if (layout.data_offset > file_length)
        return ImageResult::data_offset_beyond_file;
    return ImageResult::ok;
}
