// TGA reading through stb_image. TGA has no signature, so the 18-byte header is checked here
// field by field (which is also how a file is recognised as a TGA), and the colour map and the
// pixel data are checked to lie whole in the file before stb_image sees it: stb_image reads
// missing bytes as zeros, and we never invent pixels.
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
    const int64_t map_bytes = base == 1 ? int64_t(map_length) * ((map_bits + 7) / 8) : 0;
    layout.data_offset = int64_t(header_size) + id_length + map_bytes;
    if (layout.data_offset > length)
        return map_bytes > 0 && int64_t(header_size) + id_length <= length
            ? ImageResult::colour_map_beyond_file
            : ImageResult::pixel_data_ends_early;
    return ImageResult::ok;
}

// The most bytes the pixel data can take: every run-length packet codes at least one pixel.
int64_t most_data_bytes(const TgaLayout& layout)
{
    const int64_t pixels = layout.width * layout.height;
    return layout.run_length ? pixels * (1 + layout.pixel_bytes) : pixels * layout.pixel_bytes;
}

// Whether the pixel data is whole in the file: the stored pixels, or packets that cover every
// pixel of the picture. Of a last raw packet that runs past the picture only the pixels the
// picture takes count, as stb_image reads no more.
bool data_complete(const uint8_t* bytes, size_t size, const TgaLayout& layout)
{
    const int64_t pixels = layout.width * layout.height;
    const int64_t available = int64_t(size) - layout.data_offset;
    if (!layout.run_length)
        return pixels * layout.pixel_bytes <= available;
    int64_t at = layout.data_offset;
    for (int64_t covered = 0; covered < pixels;) {
        if (at >= int64_t(size))
            return false;
        const int packet = bytes[at++];
        const int64_t count = 1 + (packet & 0x7F);
        const int64_t stored = (packet & 0x80) ? 1 : std::min(count, pixels - covered);
        at += stored * layout.pixel_bytes;
        covered += count;
    }
    return at <= int64_t(size);
}

PictureRead decode(const uint8_t* bytes, size_t size, const TgaLayout& layout, Image& image)
{
    PictureRead read;
    read.format = PictureFormat::tga;
    read.width = layout.width;
    read.height = layout.height;
    if (!data_complete(bytes, size, layout)) {
        read.error = ImageResult::pixel_data_ends_early;
        return read;
    }
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<uint8_t, FreeDeleter> pixels(
        stbi_load_from_memory(bytes, int(size), &width, &height, &channels, 4));
    if (!pixels) {
        // The header passed our checks, so what is left is storage (or a kind we let through
        // that stb_image still refuses).
        const char* reason = stbi_failure_reason();
        read.error = reason && std::string(reason) == "outofmem" ? ImageResult::out_of_memory
                                                                 : ImageResult::tga_unsupported;
        return read;
    }
    if (width != layout.width || height != layout.height) {
        read.error = ImageResult::tga_unsupported;
        return read;
    }
    const bool storage = image.pixels != nullptr;
    const int64_t clip_width = clip_side(width, image.width, storage);
    const int64_t clip_height = clip_side(height, image.height, storage);
    for (int64_t y = 0; y < clip_height; ++y) {
        const uint8_t* in = pixels.get() + y * width * 4;
        uint32_t* out = image_row(image, int(y));
        for (int64_t x = 0; x < clip_width; ++x) {
            const uint8_t* p = in + 4 * (layout.right_to_left ? width - 1 - x : x);
            out[x] = texture_pixel(p[0], p[1], p[2], layout.alpha ? p[3] : 0xFF);
        }
    }
    return read;
}

}  // namespace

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
    return decode(bytes, size, layout, image);
}

PictureRead read_tga_file(FILE* file, int64_t length, Image& image,
                          const std::function<bool()>& stop)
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
    // Only the bytes the picture can use are read, so a long file costs no more than its
    // picture.
    const int64_t wanted = std::min<int64_t>(length, layout.data_offset + most_data_bytes(layout));
    std::unique_ptr<uint8_t, FreeDeleter> bytes(static_cast<uint8_t*>(std::malloc(size_t(wanted))));
    if (!bytes)
        return failed_read(PictureFormat::tga, ImageResult::out_of_memory);
    std::copy(head, head + header_size, bytes.get());
    const size_t rest = size_t(wanted) - header_size;
    if (std::fread(bytes.get() + header_size, 1, rest, file) != rest) {
        PictureRead read = failed_read(PictureFormat::tga, ImageResult::changed_while_read);
        read.width = layout.width;
        read.height = layout.height;
        return read;
    }
    if (stop && stop())
        return failed_read(PictureFormat::tga, ImageResult::cancelled);
    return decode(bytes.get(), size_t(wanted), layout, image);
}
