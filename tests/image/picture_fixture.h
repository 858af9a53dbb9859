// Builders of PNG and TGA test files: PNGs of any colour type and depth through libspng's
// encoder (the samples given as the file stores them), TGAs byte by byte; and the comparison of
// a read picture with the BMP of the same picture.
#pragma once

#include "image/bmp_fixture.h"
#include "image/picture.h"

#include <spng.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace picture_fixture {

using fixture::Bytes;

// A picture as the texture should take it: 8-bit red, green, blue, alpha per pixel.
struct Rgba {
    uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<Rgba> pixels;  // row-major, row 0 at the top
    Rgba& at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    const Rgba& at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

inline Picture make_picture(int width, int height, const std::function<Rgba(int, int)>& colour)
{
    Picture picture{width, height, std::vector<Rgba>(size_t(width) * size_t(height))};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.at(x, y) = colour(x, y);
    return picture;
}

// A PNG's description for the encoder. Samples are what the file stores, per pixel and
// channel, at bit_depth (indices for palettes).
struct PngRecipe {
    int width = 1;
    int height = 1;
    int colour_type = SPNG_COLOR_TYPE_TRUECOLOR;
    int bit_depth = 8;
    bool interlaced = false;
    std::vector<uint32_t> palette;       // 0xRRGGBB per entry, for colour type 3
    std::vector<uint8_t> palette_alpha;  // tRNS of a palette: alpha per entry, may be shorter
    bool key = false;                    // tRNS of grey or true colour: the key below
    uint16_t key_grey = 0, key_red = 0, key_green = 0, key_blue = 0;
    // sample(x, y, channel) at bit_depth.
    std::function<uint32_t(int, int, int)> sample;
};

inline int png_channels(int colour_type)
{
    switch (colour_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: return 1;
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    case SPNG_COLOR_TYPE_INDEXED: return 1;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    default: return 4;
    }
}

struct ContextFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

// The PNG file of the recipe, through libspng's encoder; empty when the encoder refuses it.
inline Bytes encode_png_recipe(const PngRecipe& recipe)
{
    std::unique_ptr<spng_ctx, ContextFree> context(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_ctx* encoder = context.get();
    spng_set_option(encoder, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr header{};
    header.width = uint32_t(recipe.width);
    header.height = uint32_t(recipe.height);
    header.bit_depth = uint8_t(recipe.bit_depth);
    header.color_type = uint8_t(recipe.colour_type);
    header.interlace_method = recipe.interlaced ? 1 : 0;
    if (spng_set_ihdr(encoder, &header) != 0)
        return {};
    if (!recipe.palette.empty()) {
        spng_plte plte{};
        plte.n_entries = uint32_t(recipe.palette.size());
        for (size_t i = 0; i < recipe.palette.size(); ++i)
            plte.entries[i] = {uint8_t(recipe.palette[i] >> 16), uint8_t(recipe.palette[i] >> 8),
                               uint8_t(recipe.palette[i]), 0};
        if (spng_set_plte(encoder, &plte) != 0)
            return {};
    }
    if (!recipe.palette_alpha.empty() || recipe.key) {
        spng_trns trns{};
        trns.gray = recipe.key_grey;
        trns.red = recipe.key_red;
        trns.green = recipe.key_green;
        trns.blue = recipe.key_blue;
        trns.n_type3_entries = uint32_t(recipe.palette_alpha.size());
        for (size_t i = 0; i < recipe.palette_alpha.size(); ++i)
            trns.type3_alpha[i] = recipe.palette_alpha[i];
        if (spng_set_trns(encoder, &trns) != 0)
            return {};
    }
    // The image as the file stores it: packed rows of the samples, 16-bit ones host-endian.
    const int channels = png_channels(recipe.colour_type);
    const size_t row_bits = size_t(recipe.width) * size_t(channels) * size_t(recipe.bit_depth);
    const size_t row_bytes = (row_bits + 7) / 8;
    Bytes image(row_bytes * size_t(recipe.height), 0);
    for (int y = 0; y < recipe.height; ++y) {
        uint8_t* row = image.data() + row_bytes * size_t(y);
        for (int x = 0; x < recipe.width; ++x)
            for (int c = 0; c < channels; ++c) {
                const uint32_t v = recipe.sample(x, y, c);
                const size_t n = size_t(x) * size_t(channels) + size_t(c);
                if (recipe.bit_depth == 16) {
                    const uint16_t sample = uint16_t(v);
                    std::memcpy(row + 2 * n, &sample, 2);
                } else if (recipe.bit_depth == 8) {
                    row[n] = uint8_t(v);
                } else {
                    const size_t bit = n * size_t(recipe.bit_depth);
                    row[bit / 8] |= uint8_t(v << (8 - recipe.bit_depth - int(bit % 8)));
                }
            }
    }
    if (spng_encode_image(encoder, image.data(), image.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE) != 0)
        return {};
    size_t length = 0;
    int error = 0;
    void* buffer = spng_get_png_buffer(encoder, &length, &error);
    if (!buffer)
        return {};
    Bytes png(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    std::free(buffer);
    return png;
}

// The CRC-32 of PNG chunks (ISO 3309), for tests that edit a chunk and seal it again.
inline uint32_t png_crc(const uint8_t* bytes, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

inline void put_u32_be(Bytes& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

// Seals the IHDR chunk (bytes 12 to 28) with its CRC again after an edit.
inline void reseal_header(Bytes& png) { put_u32_be(png, 29, png_crc(png.data() + 12, 17)); }

// A TGA file: the 18-byte header, an optional colour map, then the pixel bytes as given.
struct TgaRecipe {
    int kind = 2;  // 1 mapped, 2 true colour, 3 grey; +8 run-length
    int width = 1;
    int height = 1;
    int bits = 24;
    int descriptor = 0;  // alpha bits in 0-3, right-to-left 0x10, top-down 0x20
    int map_first = 0;
    int map_length = 0;
    int map_bits = 0;
    Bytes map;
    Bytes data;
};

inline Bytes make_tga(const TgaRecipe& recipe)
{
    Bytes file(18 + recipe.map.size() + recipe.data.size(), 0);
    file[1] = recipe.map_length > 0 ? 1 : 0;
    file[2] = uint8_t(recipe.kind);
    fixture::put_u16(file, 3, uint32_t(recipe.map_first));
    fixture::put_u16(file, 5, uint32_t(recipe.map_length));
    file[7] = uint8_t(recipe.map_bits);
    fixture::put_u16(file, 12, uint32_t(recipe.width));
    fixture::put_u16(file, 14, uint32_t(recipe.height));
    file[16] = uint8_t(recipe.bits);
    file[17] = uint8_t(recipe.descriptor);
    std::copy(recipe.map.begin(), recipe.map.end(), file.begin() + 18);
    std::copy(recipe.data.begin(), recipe.data.end(),
              file.begin() + 18 + std::ptrdiff_t(recipe.map.size()));
    return file;
}

// Stored pixels (bytes_per_pixel each, as value(x, y) little-endian) in the order the
// descriptor's origin gives: bottom-up unless top-down, right to left when that bit is set.
inline Bytes tga_pixels(int width, int height, int descriptor, int bytes_per_pixel,
                        const std::function<uint32_t(int, int)>& value)
{
    Bytes data;
    for (int s = 0; s < height; ++s) {
        const int y = (descriptor & 0x20) ? s : height - 1 - s;
        for (int k = 0; k < width; ++k) {
            const int x = (descriptor & 0x10) ? width - 1 - k : k;
            const uint32_t v = value(x, y);
            for (int b = 0; b < bytes_per_pixel; ++b)
                data.push_back(uint8_t(v >> (8 * b)));
        }
    }
    return data;
}

// Run-length packets over stored pixels: runs where neighbours repeat, raw packets between.
inline Bytes tga_run_length(const Bytes& pixels, int bytes_per_pixel)
{
    const size_t size = size_t(bytes_per_pixel);
    const size_t count = pixels.size() / size;
    auto same = [&](size_t a, size_t b) {
        return std::memcmp(&pixels[a * size], &pixels[b * size], size) == 0;
    };
    Bytes out;
    for (size_t i = 0; i < count;) {
        size_t run = 1;
        while (i + run < count && run < 128 && same(i, i + run))
            ++run;
        if (run >= 2) {
            out.push_back(uint8_t(0x80 | (run - 1)));
            out.insert(out.end(), pixels.begin() + std::ptrdiff_t(i * size),
                       pixels.begin() + std::ptrdiff_t((i + 1) * size));
            i += run;
            continue;
        }
        size_t raw = 1;
        while (i + raw < count && raw < 128 && !(i + raw + 1 < count && same(i + raw, i + raw + 1)))
            ++raw;
        out.push_back(uint8_t(raw - 1));
        out.insert(out.end(), pixels.begin() + std::ptrdiff_t(i * size),
                   pixels.begin() + std::ptrdiff_t((i + raw) * size));
        i += raw;
    }
    return out;
}

// The texture's pixel of a picture's colour: transparent black below alpha 128.
inline uint32_t texture_pixel_of(const Rgba& c)
{
    if (c.alpha < 128)
        return 0;
    return 0xFF000000u | uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue;
}

// The picture written as a 24-bit BMP (transparent pixels black) and read back into a fresh
// 256x256 image: what the BMP reader makes of the same picture.
inline Image bmp_of(const Picture& picture, const std::string& path)
{
    Image source = *create_image(picture.width, picture.height);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            image_row(source, y)[x] = texture_pixel_of(picture.at(x, y));
    EXPECT_EQ(write_bmp(path, source), ImageResult::ok);
    Image read = *create_image(256, 256);
    EXPECT_EQ(read_bmp(path, read), ImageResult::ok);
    return read;
}

// The image read from another format equals the BMP's pixel for pixel in its colour, and in
// alpha is transparent black exactly where the picture is transparent, opaque elsewhere.
inline void expect_same_as_bmp(const Image& read, const Image& bmp, const Picture& picture)
{
    int wrong = 0;
    for (int y = 0; y < 256 && wrong < 5; ++y)
        for (int x = 0; x < 256 && wrong < 5; ++x) {
            const uint32_t got = image_row(read, y)[x];
            const uint32_t want = image_row(bmp, y)[x];
            const bool inside = x < picture.width && y < picture.height;
            const bool transparent = inside && picture.at(x, y).alpha < 128;
            const uint32_t expected = transparent ? 0u : want;
            if (got != expected) {
                ++wrong;
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << std::hex << got
                              << " instead of " << expected;
            }
        }
}

// A texture-sized image as create_image makes it: every pixel the fill colour.
inline Image fresh() { return *create_image(256, 256); }

// Whether no pixel of the image was written since it was made.
inline bool untouched(const Image& image)
{
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (image_row(image, y)[x] != image_fill_colour)
                return false;
    return true;
}

}  // namespace picture_fixture
