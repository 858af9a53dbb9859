// What the PNG and TGA readers share: the alpha rule, the file reading and the clipping.
// Private to src/image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image/picture.h"

// The texture's pixel of an 8-bit colour: alpha below 128 is the transparent black the search
// treats as transparent; every other pixel is opaque.
inline uint32_t texture_pixel(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha)
{
    if (alpha < 128)
        return 0;
    return 0xFF000000u | uint32_t(red) << 16 | uint32_t(green) << 8 | blue;
}

// The part of the picture that lands in the image: none for an image without storage.
inline int64_t clip_side(int64_t picture_side, int32_t image_side, bool has_storage)
{
    if (!has_storage || image_side <= 0)
        return 0;
    return picture_side < image_side ? picture_side : image_side;
}

inline PictureRead failed_read(PictureFormat format, ImageResult error)
{
    PictureRead read;
    read.format = format;
    read.error = error;
    return read;
}

// For a read of the whole picture: the image replaced by one of the picture's own size, every
// pixel the fill, so that the read keeps all of it. ok, too_large beyond what create_image
// makes (2^31 bytes), or out_of_memory.
inline bool whole_fits(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width <= INT32_MAX / 4 && height <= INT32_MAX &&
        (width * 4 + 15) / 16 * 16 * height <= (int64_t(1) << 31);
}
inline ImageResult take_whole(Image& image, int64_t width, int64_t height)
{
    if (!whole_fits(width, height))
        return ImageResult::too_large;
    std::optional<Image> made = create_image(int32_t(width), int32_t(height));
    if (!made)
        return ImageResult::out_of_memory;
    image = std::move(*made);
    return ImageResult::ok;
}

// The readers of an open file. file: a regular file opened for reading at its first byte;
// length: its size; whole: the image is replaced by one of the picture's size (take_whole).
PictureRead read_png_file(FILE* file, Image& image, const std::function<bool()>& stop,
                          bool whole = false);
PictureRead read_tga_file(FILE* file, int64_t length, Image& image,
                          const std::function<bool()>& stop, bool whole = false);
PictureRead read_jpeg_file(FILE* file, int64_t length, Image& image,
                           const std::function<bool()>& stop, bool whole = false);
// The text of libjpeg's message of the code, without its arguments; "" for no message.
std::string jpeg_message_text(int code);

// Whether the first bytes of a file of that length (head, size of them) hold a whole TGA header
// of a kind the TGA reader takes, whose colour map and image id fit in the file.
bool tga_header_fits(const uint8_t* head, size_t size, int64_t length);
