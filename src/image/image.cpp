#include "image/image.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <utility>

Image::Image(Image&& other) noexcept
    : bytes_per_pixel(other.bytes_per_pixel), width(other.width), height(other.height),
      pitch(other.pitch), pixels(std::exchange(other.pixels, nullptr))
{}

Image& Image::operator=(Image&& other) noexcept
{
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

Image::~Image() { std::free(pixels); }

std::optional<Image> create_image(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return std::nullopt;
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
        for (int32_t x = 0; x < pitch / 4; ++x)
            row[x] = image_fill_colour;
    }
    return image;
}

void copy_image(Image& destination, const Image& source)
{
    assert(source.pixels && destination.pixels);
    assert(destination.width == source.width && destination.height == source.height &&
           destination.pitch == source.pitch);
    destination.bytes_per_pixel = source.bytes_per_pixel;
    destination.width = source.width;
    destination.height = source.height;
    destination.pitch = source.pitch;
    std::memcpy(destination.pixels, source.pixels, size_t(source.pitch) * size_t(source.height));
}
