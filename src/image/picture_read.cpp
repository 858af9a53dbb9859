// The reading by signature: which reader a file goes to is decided by its first bytes alone.
#include <spng.h>
#include <stb/stb_image_resize.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image/open_file.h"
#include "image/picture.h"
#include "image/picture_pixels.h"

namespace {

constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

PictureRead read_as_bmp(const std::string& file_name, Image& image,
                        const PictureReadOptions& options)
{
    // Width and height stay 0 here, since read_bmp returns just a result; read_picture fills them
    // in from the header.
    PictureRead read;
    read.format = PictureFormat::bmp;
    read.error = read_bmp(file_name, image, BmpReadOptions{options.stop_requested});
    return read;
}

// A TGA header of a kind we read: colour map type 0 or 1 and an image kind of 1-3 or 9-11.
// Anything else is no TGA at all (the kind's depths are checked by the reader).
bool looks_like_tga(const uint8_t* head, size_t size)
{
    if (size < 18 || head[1] > 1)
        return false;
    // Clearing bit 3 folds the run-length kinds onto the plain ones: 10 becomes 2 and passes, 8
    // becomes 0 and fails.
    const int kind = head[2] & ~8;
    return kind >= 1 && kind <= 3;
}

// A first byte of 0xFE or 0xFD is both the raw dump's and that of a TGA with a 254- or 253-byte
// image id. A TGA header the reader takes whole for this file's length wins, unless the file is
// exactly the dump its first bytes describe (0xFE: a 4-byte count; 0xFD: 4 ignored bytes and a
// 2-byte count), as write_bmp writes it.
bool tga_rather_than_dump(const uint8_t* head, size_t size, int64_t length)
{
    if (!looks_like_tga(head, size) || !tga_header_fits(head, size, length))
        return false;
    const int64_t dump_length = head[0] == 0xFE
        ? 5 +
            int64_t(uint32_t(head[1]) | uint32_t(head[2]) << 8 | uint32_t(head[3]) << 16 |
                    uint32_t(head[4]) << 24)
        : 7 + int64_t(uint32_t(head[5]) | uint32_t(head[6]) << 8);
    return length != dump_length;
}

}  // namespace

std::string picture_error_text(const PictureRead& read)
{
    std::string text = image_result_text(read.error);
    if (read.error == ImageResult::png_invalid && read.library_error != 0)
        text += std::string(": ") + spng_strerror(read.library_error);
    if (read.error == ImageResult::jpeg_invalid && read.library_error != 0) {
        if (const std::string library = jpeg_message_text(read.library_error); !library.empty())
            text += ": " + library;
    }
    return text;
}

bool has_jpeg_extension(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string suffix = name.substr(dot + 1);
    for (char& c : suffix)
        c = char(c | 0x20);
    return suffix == "jpg" || suffix == "jpeg";
}

bool has_png_extension(const std::string& name)
{
    const size_t dot = name.rfind('.');
    // The count includes the dot: for "a.png" it is 5 - 1 = 4, so the three suffix reads below
    // stay inside the name.
    if (dot == std::string::npos || name.size() - dot != 4)
        return false;
    const char* suffix = name.c_str() + dot + 1;
    return (suffix[0] | 0x20) == 'p' && (suffix[1] | 0x20) == 'n' && (suffix[2] | 0x20) == 'g';
}

FittedSize fitted_size(int64_t width, int64_t height, int side)
{
    if (width <= 0 || height <= 0)
        return {};
    if (width >= height)
        return {side, int(std::max<int64_t>(1, (height * side + width / 2) / width))};
    return {int(std::max<int64_t>(1, (width * side + height / 2) / height)), side};
}

bool fit_picture(Image& picture, Image& image)
{
    for (int y = 0; y < picture.height; ++y) {
        uint32_t* row = image_row(picture, y);
        for (int x = 0; x < picture.width; ++x)
            if ((row[x] >> 24) == 0 || (row[x] & 0xFFFFFF) == 0)
                row[x] = 0;
    }
    const FittedSize size = fitted_size(picture.width, picture.height, image.width);
    const bool shrinking = picture.width > size.width;
    std::optional<Image> scaled = create_image(size.width, size.height);
    if (!scaled)
        return false;
    if (!stbir_resize_uint8_generic(reinterpret_cast<const unsigned char*>(picture.pixels),
                                    picture.width, picture.height, picture.pitch,
                                    reinterpret_cast<unsigned char*>(scaled->pixels), size.width,
                                    size.height, scaled->pitch, 4, 3, 0, STBIR_EDGE_CLAMP,
                                    shrinking ? STBIR_FILTER_MITCHELL : STBIR_FILTER_CATMULLROM,
                                    STBIR_COLORSPACE_SRGB, nullptr))
        return false;
    for (int y = 0; y < size.height; ++y) {
        const auto* in = reinterpret_cast<const uint8_t*>(image_row(*scaled, y));
        uint32_t* out = image_row(image, y);
        for (int x = 0; x < size.width; ++x, in += 4)
            out[x] = texture_pixel(in[2], in[1], in[0], in[3]);  // bytes blue, green, red, alpha
    }
    return true;
}

namespace {

// read_picture by signature; with whole (a raw dump excepted) the image is replaced by one of
// the picture's own size that takes all of it.
PictureRead read_by_signature(const std::string& file_name, Image& image,
                              const PictureReadOptions& options, bool whole)
{
    struct stat opened;
    ImageResult opening = ImageResult::ok;
    const FilePtr file = open_regular_file(file_name, opened, opening);
    if (!file)
        return failed_read(PictureFormat::unknown, opening);
    uint8_t head[70];
    const size_t got = std::fread(head, 1, sizeof head, file.get());
    const int64_t length = opened.st_size;
    if (got == 0)
        return failed_read(PictureFormat::unknown,
                           std::ferror(file.get()) ? ImageResult::read_error
                                                   : ImageResult::empty_file);

    if (got >= 2 &&
        ((head[0] == 'B' && head[1] == 'M') ||
         ((head[0] == 0xFE || head[0] == 0xFD) && !tga_rather_than_dump(head, got, length)))) {
        BmpLayout layout;
        const bool sized =
            head[0] == 'B' && parse_bmp_header(head, got, length, layout) == ImageResult::ok;
        if (sized && whole) {
            if (const ImageResult taken = take_whole(image, layout.width, layout.height);
                taken != ImageResult::ok) {
                PictureRead refused = failed_read(PictureFormat::bmp, taken);
                refused.width = layout.width;
                refused.height = layout.height;
                return refused;
            }
        }
        PictureRead read = read_as_bmp(file_name, image, options);
        if (sized) {
            read.width = layout.width;
            read.height = layout.height;
        }
        return read;
    }
    PictureRead read;
    if (got >= sizeof png_signature && std::memcmp(head, png_signature, 8) == 0) {
        std::rewind(file.get());
        read = read_png_file(file.get(), image, options.stop_requested, whole);
    } else if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
        std::rewind(file.get());
        read = read_jpeg_file(file.get(), length, image, options.stop_requested, whole);
    } else if (looks_like_tga(head, got)) {
        std::rewind(file.get());
        read = read_tga_file(file.get(), length, image, options.stop_requested, whole);
    } else if (head[0] == png_signature[0]) {
        // No other format begins so: a PNG whose signature is damaged or cut, and libspng says
        // which.
        std::rewind(file.get());
        read = read_png_file(file.get(), image, options.stop_requested, whole);
    } else {
        return failed_read(PictureFormat::unknown, ImageResult::unknown_format);
    }
    if (read.error == ImageResult::ok && changed_since(file.get(), opened))
        read.error = ImageResult::changed_while_read;
    return read;
}

// Reads the whole picture into an image of its own size, then fits it into the image: copied
// when it is the image's size, scaled otherwise.
PictureRead read_resized(const std::string& file_name, Image& image,
                         const PictureReadOptions& options)
{
    Image picture;
    PictureRead read = read_by_signature(file_name, picture, options, true);
    if (read.error == ImageResult::ok && !picture.pixels)
        return read_by_signature(file_name, image, options, false);  // a raw dump: no size
    if (read.error != ImageResult::ok || !image.pixels || image.width <= 0 || image.height <= 0)
        return read;
    if (picture.width == image.width && picture.height == image.height) {
        for (int y = 0; y < image.height; ++y)
            std::copy(image_row(picture, y), image_row(picture, y) + image.width,
                      image_row(image, y));
    } else if (!fit_picture(picture, image)) {
        read.error = ImageResult::out_of_memory;
    }
    return read;
}

}  // namespace

PictureRead read_picture(const std::string& file_name, Image& image,
                         const PictureReadOptions& options)
{
    if (!options.any_format)
        return read_as_bmp(file_name, image, options);
    if (options.resize)
        return read_resized(file_name, image, options);
    return read_by_signature(file_name, image, options, false);
}
