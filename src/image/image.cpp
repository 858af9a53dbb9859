/*
 * Owns the storage of 32-bit images and turns result codes into text. create_image obtains one
 * block, records its geometry and fills it; from then on exactly one Image owns that block, and a
 * move hands it over. Null pixels mark an image without storage, whatever its size fields say.
 * Pixel loops go through image_row, since consecutive rows lie pitch bytes apart, which can be
 * more than width * 4.
 */
#include "image/image.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

// Taking the pointer and leaving null behind keeps two destructors from freeing one block. The
// source keeps its size fields, so they don't show whether it still has storage.
Image::Image(Image&& other) noexcept
    : bytes_per_pixel(other.bytes_per_pixel), width(other.width), height(other.height),
      pitch(other.pitch), pixels(std::exchange(other.pixels, nullptr))
{}

Image& Image::operator=(Image&& other) noexcept
{
    // Without this test, assigning an image to itself would free its own block and then keep the
    // dangling pointer.
    if (this != &other) {
        std::free(pixels);
        bytes_per_pixel = other.bytes_per_pixel;
        width = other.width;
        height = other.height;
        pitch = other.pitch;
        pixels = std::exchange(other.pixels, nullptr);
    }
    return *this;
}

// Matches the aligned_alloc in create_image, whose blocks free accepts; on a moved-from or default
// image the pointer is null and free does nothing.
Image::~Image() { std::free(pixels); }

std::optional<Image> create_image(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return std::nullopt;
    // Rounds the row up to 16 bytes: width 5 needs 20, and (20 + 15) / 16 * 16 gives 32, while
    // width 256 stays at 1024 with no padding.
    const int64_t pitch = (int64_t(width) * 4 + 15) / 16 * 16;
    const int64_t bytes = pitch * height;
    if (bytes > (int64_t(1) << 31))
        return std::nullopt;
    // aligned_alloc wants a multiple of the alignment.
    void* storage = std::aligned_alloc(64, size_t((bytes + 63) / 64 * 64));
    if (!storage)
        return std::nullopt;
    Image image;
    image.width = width;
    image.height = height;
    image.pitch = int32_t(pitch);
    image.pixels = static_cast<uint32_t*>(storage);
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = image_row(image, y);
        // Runs to the pitch, not the width, so padding is set too: width 5 has a pitch of 32 and
        // fills 8 pixels. aligned_alloc leaves memory uninitialised, and both copy_image and the
        // raw dump read whole rows with their padding.
        for (int32_t x = 0; x < pitch / 4; ++x)
            row[x] = image_fill_colour;
    }
    // Image can't be copied, so the local is moved into the optional; its pixels are null
    // afterwards and its destructor frees nothing.
    return image;
}

void copy_image(Image& destination, const Image& source)
{
    assert(source.pixels && destination.pixels);
    // The copy neither allocates nor resizes, so the destination's block must already match.
    // Builds with NDEBUG drop these checks, which leaves the match to the caller.
    assert(destination.width == source.width && destination.height == source.height &&
           destination.pitch == source.pitch);
    destination.bytes_per_pixel = source.bytes_per_pixel;
    destination.width = source.width;
    destination.height = source.height;
    destination.pitch = source.pitch;
    // Each factor is widened before the multiplication, because pitch * height can reach 2^31, one
    // more than int32_t holds. Equal pitches let one memcpy take all rows, padding included.
    std::memcpy(destination.pixels, source.pixels, size_t(source.pitch) * size_t(source.height));
}

const char* image_result_text(ImageResult result)
{
    // There is no default case, so compilers that check enum switches can warn when a new
    // ImageResult value has no text. A number outside the enum falls through to the final return,
    // so the result is never null.
    switch (result) {
    case ImageResult::ok: return "ok";
    case ImageResult::cannot_open: return "cannot be opened";
    case ImageResult::cancelled: return "stopped before the end";
    case ImageResult::out_of_memory: return "not enough memory";
    case ImageResult::not_a_regular_file: return "not a regular file";
    case ImageResult::read_error: return "read error";
    case ImageResult::empty_file: return "empty file";
    case ImageResult::unknown_format: return "not an image file (unknown first byte)";
    case ImageResult::bad_signature: return "not a BMP file (no \"BM\" signature)";
    case ImageResult::header_too_short: return "header cut short";
    case ImageResult::unsupported_header_size: return "unsupported info header size";
    case ImageResult::bad_planes: return "more than one plane";
    case ImageResult::bad_width: return "width 0 or negative";
    case ImageResult::bad_height: return "height 0";
    case ImageResult::unsupported_bit_count: return "unsupported bit count";
    case ImageResult::unsupported_compression: return "unsupported compression";
    case ImageResult::compression_bit_count_mismatch:
        return "compression not defined for this bit count";
    case ImageResult::top_down_run_length: return "run-length data stored top-down";
    case ImageResult::table_beyond_file: return "colour table beyond the end of the file";
    case ImageResult::masks_beyond_file: return "channel masks beyond the end of the file";
    case ImageResult::data_offset_beyond_file:
        return "pixel data offset beyond the end of the file";
    case ImageResult::pixel_data_ends_early: return "pixel data ends early";
    case ImageResult::changed_while_read: return "file changed while it was read";
    case ImageResult::png_invalid: return "not a valid PNG file";
    case ImageResult::tga_unsupported: return "a TGA kind or depth that is not read";
    case ImageResult::too_large: return "larger than can be read";
    case ImageResult::colour_map_beyond_file: return "colour map beyond the end of the file";
    case ImageResult::jpeg_invalid: return "not a valid JPEG file";
    case ImageResult::jpeg_colour_space:
        return "a JPEG colour space that is not read (CMYK, YCCK or other)";
    case ImageResult::jpeg_arithmetic: return "an arithmetic-coded JPEG, which is not read";
    case ImageResult::png_bad_signature: return "not a PNG file (signature damaged or cut short)";
    case ImageResult::interlaced_too_large:
        return "interlaced and over 128 megapixels (save it without interlace)";
    case ImageResult::colour_index_beyond_map: return "colour index beyond the colour map";
    case ImageResult::cannot_create: return "cannot create the file";
    case ImageResult::not_overwritable:
        return "the folder takes no new file, and the existing one is a link or not the user's own";
    case ImageResult::write_failed: return "write failed";
    }
    return "unknown reason";
}

std::string write_result_text(const WriteResult& result)
{
    std::string text = image_result_text(result.reason);
    // strerror may reuse its buffer on a later call, so its text is copied into the string at
    // once. Error number 0 adds nothing, leaving just the reason's text.
    if (result.system_error != 0)
        text += std::string(": ") + std::strerror(result.system_error);
    return text;
}
