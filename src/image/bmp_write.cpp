// BMP writer: the 24-bit picture of an image, or the raw dump of its storage, written through
// the all-or-nothing writer.
#include "image/atomic_file.h"
#include "image/image.h"
#include "image/little_endian.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The row buffer comes from calloc, so it must go back through free, not delete. Holding it in a
// unique_ptr with this deleter releases it on every early return.
struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

bool append_bmp_layout(const Image& image, const FileAppend& append)
{
    // A moved-from image keeps its old width and height but has null pixels, so the pointer, not
    // the sizes, decides whether there is a picture.
    const int64_t width = image.pixels ? image.width : 0;
    const int64_t height = image.pixels ? image.height : 0;
    // BMP rows are padded to a multiple of 4 bytes: width 5 needs 15 bytes, and (15 + 3) / 4 * 4
    // gives 16.
    const int64_t row_size = (3 * width + 3) / 4 * 4;
    const int64_t image_size = row_size * height;

    // Fields not stored below stay zero, among them the compression field at offset 30, which
    // means uncompressed.
    uint8_t header[54] = {};
    header[0] = 'B';
    header[1] = 'M';
    store_u32(header + 2, uint32_t(54 + image_size));
    store_u32(header + 10, 54);
    store_u32(header + 14, 40);
    store_u32(header + 18, uint32_t(width));
    store_u32(header + 22, uint32_t(height));
    store_u16(header + 26, 1);
    store_u16(header + 28, 24);
    store_u32(header + 34, uint32_t(image_size));
    store_u32(header + 38, 2834);
    store_u32(header + 42, 2834);
    if (!append(header, sizeof header))
        return false;
    // With width 0 the header is the whole file. Leaving here also avoids calloc(0), which may
    // return null and would look like a failure.
    if (row_size == 0)
        return true;

    // Pad bytes stay zero: the row buffer is zeroed once and only pixel bytes change.
    std::unique_ptr<uint8_t, FreeDeleter> row(
        static_cast<uint8_t*>(std::calloc(size_t(row_size), 1)));
    if (!row)
        return false;
    // The positive height in the header means bottom-up storage, so the last image row goes first.
    for (int64_t y = height - 1; y >= 0; --y) {
        const uint32_t* pixels = image_row(image, int(y));
        uint8_t* out = row.get();
        // Four pixels make three whole words of blue, green, red bytes.
        int64_t x = 0;
        // With p[0] 0xFF112233 and p[1] 0xFF445566 the first word is 0x66112233, in file order 33
        // 22 11 66. Shifts and masks drop every alpha.
        for (; x + 4 <= width; x += 4) {
            const uint32_t* p = pixels + x;
            store_u32(out, (p[0] & 0xFFFFFF) | p[1] << 24);
            store_u32(out + 4, (p[1] >> 8 & 0xFFFF) | p[2] << 16);
            store_u32(out + 8, (p[2] >> 16 & 0xFF) | p[3] << 8);
            out += 12;
        }
        // Handles the 0 to 3 pixels left over; width 6 takes one block of four, then two here.
        for (; x < width; ++x) {
            out[0] = uint8_t(pixels[x]);
            out[1] = uint8_t(pixels[x] >> 8);
            out[2] = uint8_t(pixels[x] >> 16);
            out += 3;
        }
        if (!append(row.get(), size_t(row_size)))
            return false;
    }
    return true;
}

// The raw dump read_bmp takes back: 0xFE, the byte count, the pixel storage as it is in memory.
bool append_dump_layout(const Image& image, const FileAppend& append)
{
    const int64_t storage = image.pixels && image.pitch > 0 && image.height > 0
        ? int64_t(image.pitch) * image.height
        : 0;
    uint8_t header[5] = {0xFE};
    store_u32(header + 1, uint32_t(storage));
    return append(header, sizeof header) &&
        append(reinterpret_cast<const uint8_t*>(image.pixels), size_t(storage));
}

}  // namespace

WriteResult write_bmp(const std::string& file_name, const Image& image)
{
    const bool bmp = has_bmp_extension(file_name);
    return write_file_atomically(file_name, [&image, bmp](const FileAppend& append) {
        return bmp ? append_bmp_layout(image, append) : append_dump_layout(image, append);
    });
}

WriteResult write_bmp_picture(const std::string& file_name, const Image& image)
{
    return write_file_atomically(
        file_name, [&image](const FileAppend& append) { return append_bmp_layout(image, append); });
}

bool has_bmp_extension(const std::string& name)
{
    // For "a.BMP" the size 5 minus the dot's index 1 is 4, so exactly three characters follow and
    // the reads below stay inside the name.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot != 4)
        return false;
    const char* ext = name.c_str() + dot + 1;
    return (ext[0] | 0x20) == 'b' && (ext[1] | 0x20) == 'm' && (ext[2] | 0x20) == 'p';
}
