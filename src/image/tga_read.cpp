// TGA reading through stb_image. TGA has no signature, so the 18-byte header is checked here
// field by field (which is also how a file is recognised as a TGA), and the colour map and the
// pixel data are checked to lie whole in the file before stb_image sees it: stb_image reads
// missing bytes as zeros, and we never invent pixels. stb_image decodes a whole file at once,
// so it is given only the part of the picture the image takes, gathered here as a small
// uncompressed TGA: a large picture costs no more memory than that part.
#include <stb/stb_image.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "image/picture.h"
#include "image/picture_pixels.h"

namespace {

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

uint32_t load_u16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

constexpr size_t header_size = 18;

struct TgaLayout {
    int64_t width = 0;
    int64_t height = 0;
    bool run_length = false;
    bool right_to_left = false;
    bool alpha = false;       // the pixels (or map entries) carry alpha the file declares
    int64_t data_offset = 0;  // after the id field and the colour map
    int64_t pixel_bytes = 0;  // of one stored pixel (or index)
    int64_t map_length = 0;   // entries of the colour map; 0 without one
};

// The kinds stb_image reads: colour-mapped (1, 9) with 8- or 16-bit indices into 15/16/24/32-bit
// (or 8-bit grey) entries, true-colour (2, 10) of 15/16/24/32 bits, grey (3, 11) of 8 bits or 16
// with alpha; 9 to 11 are run-length. A colour map whose first entry is not 0 is not read:
// stb_image would misplace it.
ImageResult parse_header(const uint8_t* head, size_t size, int64_t length, TgaLayout& layout)
{
    if (size < header_size)
        return ImageResult::header_too_short;
    const int id_length = head[0];
    const int map_type = head[1];
    const int kind = head[2];
    const uint32_t map_first = load_u16(head + 3);
    const uint32_t map_length = load_u16(head + 5);
    const int map_bits = head[7];
    const int bits = head[16];
    const int descriptor = head[17];
    const int base = kind & ~8;
    if (map_type > 1 || (kind != base && kind != base + 8) || base < 1 || base > 3 ||
        (base == 1) != (map_type == 1))
        return ImageResult::tga_unsupported;
    int entry_bits = bits;
    if (base == 1) {
        if ((bits != 8 && bits != 16) || map_first != 0 || map_length == 0 ||
            (map_bits != 8 && map_bits != 15 && map_bits != 16 && map_bits != 24 && map_bits != 32))
            return ImageResult::tga_unsupported;
        entry_bits = map_bits;
    } else if (base == 2 && bits != 15 && bits != 16 && bits != 24 && bits != 32) {
        return ImageResult::tga_unsupported;
    } else if (base == 3 && bits != 8 && bits != 16) {
        return ImageResult::tga_unsupported;
    }
    layout.width = load_u16(head + 12);
    layout.height = load_u16(head + 14);
    if (layout.width == 0)
        return ImageResult::bad_width;
    if (layout.height == 0)
        return ImageResult::bad_height;
    if (layout.width > tga_max_side || layout.height > tga_max_side)
        return ImageResult::too_large;
    layout.run_length = kind >= 8;
    layout.right_to_left = (descriptor & 0x10) != 0;
    // Only 32-bit colours hold alpha, and only when the descriptor counts its bits: writers
    // that leave them at 0 leave the fourth byte meaningless.
    layout.alpha = (entry_bits == 32 && (descriptor & 0x0F) != 0) || (base == 3 && bits == 16);
    layout.pixel_bytes = (bits + 7) / 8;
    layout.map_length = base == 1 ? map_length : 0;
    const int64_t map_bytes = base == 1 ? int64_t(map_length) * ((map_bits + 7) / 8) : 0;
    layout.data_offset = int64_t(header_size) + id_length + map_bytes;
    if (layout.data_offset > length)
        return map_bytes > 0 && int64_t(header_size) + id_length <= length
            ? ImageResult::colour_map_beyond_file
            : ImageResult::pixel_data_ends_early;
    return ImageResult::ok;
}

// Where the file's bytes come from: an open file or bytes in memory, `size` of them.
struct Source {
    FILE* file = nullptr;
    const uint8_t* bytes = nullptr;
    int64_t size = 0;
};

// count bytes from offset; false when the file gave fewer (it changed since its size was taken).
bool read_at(const Source& source, int64_t offset, uint8_t* out, size_t count)
{
    if (offset < 0 || offset > source.size || int64_t(count) > source.size - offset)
        return false;
    if (!source.file) {
        std::copy(source.bytes + offset, source.bytes + offset + int64_t(count), out);
        return true;
    }
    return fseeko(source.file, offset, SEEK_SET) == 0 &&
        std::fread(out, 1, count, source.file) == count;
}

// The run-length packets read in order, a buffer at a time.
struct Stream {
    const Source& source;
    int64_t offset;  // of the next byte not yet in the buffer
    uint8_t buffer[1 << 14];
    size_t held = 0;
    size_t at = 0;
};

bool next_bytes(Stream& stream, uint8_t* out, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (stream.at == stream.held) {
            const int64_t left = stream.source.size - stream.offset;
            const size_t take = size_t(std::min<int64_t>(left, sizeof stream.buffer));
            if (take == 0 || !read_at(stream.source, stream.offset, stream.buffer, take))
                return false;
            stream.offset += int64_t(take);
            stream.held = take;
            stream.at = 0;
        }
        out[i] = stream.buffer[stream.at++];
    }
    return true;
}

// The part of the picture an image takes, as a small uncompressed TGA for stb_image: the
// header with the part's size, top-down and left to right, the colour map, and the part's
// pixels in that order. Only these bytes are ever held, whatever the picture's size.
struct Part {
    std::unique_ptr<uint8_t, FreeDeleter> bytes;
    size_t size = 0;
    int64_t width = 0;
    int64_t height = 0;
};

// Where the stored pixel of row r (0 the first stored) and column c lands in the picture.
struct Placement {
    int64_t y;
    int64_t x;
};
Placement place(const TgaLayout& layout, bool top_down, int64_t r, int64_t c)
{
    return {top_down ? r : layout.height - 1 - r, layout.right_to_left ? layout.width - 1 - c : c};
}

// Checks that the pixel data is whole in the file (the stored pixels, or packets that cover
// every pixel; of a last raw packet that runs past the picture only the pixels the picture takes
// count, as stb_image reads no more) and gathers the part: pixel_data_ends_early,
// changed_while_read (a read failed that the length allowed) or out_of_memory.
ImageResult gather_part(const Source& source, const uint8_t* head, const TgaLayout& layout,
                        Part& part)
{
    const int64_t pb = layout.pixel_bytes;
    const int64_t pixels = layout.width * layout.height;
    const bool top_down = (head[17] & 0x20) != 0;
    if (!layout.run_length && pixels * pb > source.size - layout.data_offset)
        return ImageResult::pixel_data_ends_early;
    const int64_t map_offset = int64_t(header_size) + head[0];
    const int64_t map_bytes = layout.data_offset - map_offset;
    const int64_t pixel_offset = int64_t(header_size) + map_bytes;
    part.size = size_t(pixel_offset + part.width * part.height * pb);
    part.bytes.reset(static_cast<uint8_t*>(std::malloc(part.size)));
    if (!part.bytes)
        return ImageResult::out_of_memory;
    uint8_t* small = part.bytes.get();
    std::copy(head, head + header_size, small);
    small[0] = 0;                      // no id field
    small[2] = uint8_t(head[2] & ~8);  // uncompressed
    small[12] = uint8_t(part.width);
    small[13] = uint8_t(part.width >> 8);
    small[14] = uint8_t(part.height);
    small[15] = uint8_t(part.height >> 8);
    small[17] = uint8_t((head[17] & 0x0F) | 0x20);  // top-down, left to right
    if (!read_at(source, map_offset, small + header_size, size_t(map_bytes)))
        return ImageResult::changed_while_read;
    uint8_t* out = small + pixel_offset;

    if (!layout.run_length) {
        // Each row of the part is a run of stored bytes: the first columns, or the last ones
        // reversed for a right-to-left file.
        const int64_t row_bytes = part.width * pb;
        for (int64_t y = 0; y < part.height; ++y) {
            const int64_t r = top_down ? y : layout.height - 1 - y;
            const int64_t first = layout.right_to_left ? layout.width - part.width : 0;
            uint8_t* row = out + y * row_bytes;
            if (!read_at(source, layout.data_offset + (r * layout.width + first) * pb, row,
                         size_t(row_bytes)))
                return ImageResult::changed_while_read;
            if (layout.right_to_left)
                for (int64_t a = 0, b = part.width - 1; a < b; ++a, --b)
                    std::swap_ranges(row + a * pb, row + (a + 1) * pb, row + b * pb);
        }
        return ImageResult::ok;
    }

    Stream stream{source, layout.data_offset, {}, 0, 0};
    uint8_t pixel[4] = {};
    int64_t r = 0, c = 0;
    const auto keep = [&](const uint8_t* value) {
        const Placement at = place(layout, top_down, r, c);
        if (at.y < part.height && at.x < part.width)
            std::copy(value, value + pb, out + (at.y * part.width + at.x) * pb);
        if (++c == layout.width) {
            c = 0;
            ++r;
        }
    };
    for (int64_t covered = 0; covered < pixels;) {
        uint8_t packet = 0;
        if (!next_bytes(stream, &packet, 1))
            return ImageResult::pixel_data_ends_early;
        const int64_t count = std::min<int64_t>(1 + (packet & 0x7F), pixels - covered);
        if (packet & 0x80) {
            if (!next_bytes(stream, pixel, size_t(pb)))
                return ImageResult::pixel_data_ends_early;
            for (int64_t i = 0; i < count; ++i)
                keep(pixel);
        } else {
            for (int64_t i = 0; i < count; ++i) {
                if (!next_bytes(stream, pixel, size_t(pb)))
                    return ImageResult::pixel_data_ends_early;
                keep(pixel);
            }
        }
        covered += count;
    }
    return ImageResult::ok;
}

// Whether every colour index of the gathered part names an entry of the colour map: stb_image
// would take entry 0 for the others.
bool indices_within_map(const Part& part, const TgaLayout& layout)
{
    if (layout.map_length == 0)
        return true;
    const int64_t count = part.width * part.height;
    const uint8_t* index = part.bytes.get() + part.size - size_t(count * layout.pixel_bytes);
    for (int64_t i = 0; i < count; ++i, index += layout.pixel_bytes)
        if ((layout.pixel_bytes == 1 ? uint32_t(*index) : load_u16(index)) >= layout.map_length)
            return false;
    return true;
}

// Reads the part of the picture the image takes (all of it for `whole`, into an image made of
// the picture's size) and decodes it with stb_image.
PictureRead read_tga(const Source& source, const uint8_t* head, const TgaLayout& layout,
                     Image& image, const std::function<bool()>& stop, bool whole)
{
    PictureRead read;
    read.format = PictureFormat::tga;
    read.width = layout.width;
    read.height = layout.height;
    if (stop && stop()) {
        read.error = ImageResult::cancelled;
        return read;
    }
    // The whole picture's image is made only once stb_image is done with the gathered bytes,
    // so that the three are never held at once.
    if (whole && !whole_fits(layout.width, layout.height)) {
        read.error = ImageResult::too_large;
        return read;
    }
    const bool storage = image.pixels != nullptr;
    Part part;
    part.width = whole ? layout.width : clip_side(layout.width, image.width, storage);
    part.height = whole ? layout.height : clip_side(layout.height, image.height, storage);
    if (const ImageResult gathered = gather_part(source, head, layout, part);
        gathered != ImageResult::ok) {
        read.error = gathered;
        return read;
    }
    if (part.width == 0 || part.height == 0)
        return read;  // checked whole, nothing to keep
    if (!indices_within_map(part, layout)) {
        read.error = ImageResult::colour_index_beyond_map;
        return read;
    }
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<uint8_t, FreeDeleter> pixels(
        stbi_load_from_memory(part.bytes.get(), int(part.size), &width, &height, &channels, 4));
    if (!pixels) {
        // The header passed our checks, so what is left is storage (or a kind we let through
        // that stb_image still refuses).
        const char* reason = stbi_failure_reason();
        read.error = reason && std::string(reason) == "outofmem" ? ImageResult::out_of_memory
                                                                 : ImageResult::tga_unsupported;
        return read;
    }
    if (width != part.width || height != part.height) {
        read.error = ImageResult::tga_unsupported;
        return read;
    }
    part.bytes.reset();
    if (whole) {
        if (const ImageResult taken = take_whole(image, width, height); taken != ImageResult::ok) {
            read.error = taken;
            return read;
        }
    }
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* in = pixels.get() + y * width * 4;
        uint32_t* out = image_row(image, int(y));
        for (int64_t x = 0; x < width; ++x, in += 4)
            out[x] = texture_pixel(in[0], in[1], in[2], layout.alpha ? in[3] : 0xFF);
    }
    return read;
}

}  // namespace

bool tga_header_fits(const uint8_t* head, size_t size, int64_t length)
{
    TgaLayout layout;
    return parse_header(head, size, length, layout) == ImageResult::ok;
}

PictureRead read_tga_bytes(const uint8_t* bytes, size_t size, Image& image)
{
    TgaLayout layout;
    if (const ImageResult error = parse_header(bytes, size, int64_t(size), layout);
        error != ImageResult::ok) {
        PictureRead read = failed_read(PictureFormat::tga, error);
        read.width = layout.width;
        read.height = layout.height;
        return read;
    }
    return read_tga(Source{nullptr, bytes, int64_t(size)}, bytes, layout, image, {}, false);
}

PictureRead read_tga_file(FILE* file, int64_t length, Image& image,
                          const std::function<bool()>& stop, bool whole)
{
    uint8_t head[header_size];
    const size_t got = std::fread(head, 1, header_size, file);
    TgaLayout layout;
    if (const ImageResult error = parse_header(head, got, length, layout);
        error != ImageResult::ok) {
        PictureRead read = failed_read(PictureFormat::tga, error);
        read.width = layout.width;
        read.height = layout.height;
        return read;
    }
    return read_tga(Source{file, nullptr, length}, head, layout, image, stop, whole);
}
