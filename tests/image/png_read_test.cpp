// The PNG reader: every colour type and depth against the BMP of the same picture, the limits,
// the row-by-row decoding of large pictures, and files that are cut or corrupt.
#include "image/picture_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace picture_fixture;
using fixture::Bytes;

// One colour type and depth, with the samples the file stores and the picture they mean.
struct PngCase {
    const char* name;
    int colour_type;
    int bit_depth;
    bool transparency;  // a tRNS chunk: palette alpha or a colour key
};

// Alpha values that sit on both sides of the threshold.
constexpr uint8_t alpha_cycle[4] = {0, 127, 128, 255};

// As 7 is odd, a long enough row runs through all 2^depth levels. Pixel (2, 1) gives 17, which is
// 1 at depth 4 and stays 17 at depth 8.
uint32_t grey_level(int x, int y, int depth) { return uint32_t(x * 7 + y * 3) % (1u << depth); }

// Spreads a sample over the full 8-bit range, so the top level becomes 255: at depth 2 the levels
// 0, 1, 2, 3 give 0, 85, 170, 255. A 16-bit sample keeps its high byte.
uint8_t widen(uint32_t value, int depth)
{
    return depth == 16 ? uint8_t(value >> 8) : uint8_t(value * 255 / ((1u << depth) - 1));
}

// At 16 bits a sample holds its 8-bit value in both bytes, so any scaling gives that value.
uint32_t stored(uint8_t value, int depth) { return depth == 16 ? value * 257u : value; }

Rgba colour_at(int x, int y)
{
    return {uint8_t(x * 53 + y * 17), uint8_t(x * 7 + y * 101), uint8_t(x * 29 + y * 3 + 1), 255};
}

// The recipe and the picture it holds, for a case at a size.
std::pair<PngRecipe, Picture> png_case(const PngCase& c, int width, int height, bool interlaced)
{
    PngRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    recipe.colour_type = c.colour_type;
    recipe.bit_depth = c.bit_depth;
    recipe.interlaced = interlaced;
    const int depth = c.bit_depth;
    // Each case below describes the same pixels twice: recipe.sample gives what the file stores,
    // picture what a reader should make of it. The sample functions capture by value because they
    // are called after this function returns; the ones given to make_picture run at once and may
    // capture by reference.
    Picture picture;
    switch (c.colour_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: {
        // The key is the level of pixel (2, 1), so pictures that reach it have something
        // transparent; the 1x1 picture has only level 0 and stays opaque. 16-bit cases draw their
        // levels at depth 8: 17 is stored as 17 * 257 = 4369.
        const uint32_t key = grey_level(2, 1, depth == 16 ? 8 : depth);
        recipe.key = c.transparency;
        recipe.key_grey = uint16_t(stored(uint8_t(key), depth));
        recipe.sample = [=](int x, int y, int) {
            const uint32_t g = grey_level(x, y, depth == 16 ? 8 : depth);
            return depth == 16 ? stored(uint8_t(g), 16) : g;
        };
        picture = make_picture(width, height, [&](int x, int y) {
            const uint32_t g = grey_level(x, y, depth == 16 ? 8 : depth);
            const uint8_t v = depth == 16 ? uint8_t(g) : widen(g, depth);
            // Tested by level, not position, because a colour key makes every pixel of that value
            // transparent.
            return Rgba{v, v, v, uint8_t(c.transparency && g == key ? 0 : 255)};
        });
        break;
    }
    case SPNG_COLOR_TYPE_TRUECOLOR: {
        // This is (193, 223, 94). The key values are filled in either way, but with transparency
        // off recipe.key keeps them out of the file.
        const Rgba key = colour_at(3, 2);
        recipe.key = c.transparency;
        recipe.key_red = uint16_t(stored(key.red, depth));
        recipe.key_green = uint16_t(stored(key.green, depth));
        recipe.key_blue = uint16_t(stored(key.blue, depth));
        recipe.sample = [=](int x, int y, int channel) {
            const Rgba p = colour_at(x, y);
            return stored(channel == 0 ? p.red : channel == 1 ? p.green : p.blue, depth);
        };
        picture = make_picture(width, height, [&](int x, int y) {
            Rgba p = colour_at(x, y);
            if (c.transparency && p.red == key.red && p.green == key.green && p.blue == key.blue)
                p.alpha = 0;
            return p;
        });
        break;
    }
    case SPNG_COLOR_TYPE_INDEXED: {
        const int entries = 1 << depth;
        // Each term wraps at 256 before it is shifted. Entry 1 is red 48, green 254, blue 96, that
        // is 0x30FE60; green falls by one per entry, so no two entries share a colour.
        for (int i = 0; i < entries; ++i)
            recipe.palette.push_back(uint32_t(i * 37 + 11) % 256 << 16 | uint32_t(255 - i) << 8 |
                                     uint32_t(i * 91 + 5) % 256);
        // At depth 2 the entries 0, 1, 2 get alpha 0, 127, 128, and entry 3 has none stored.
        if (c.transparency)  // shorter than the palette: the last entries stay opaque
            for (int i = 0; i < entries - 1; ++i)
                recipe.palette_alpha.push_back(alpha_cycle[i % 4]);
        auto index = [=](int x, int y) { return uint32_t(x + y * 5) % uint32_t(entries); };
        recipe.sample = [=](int x, int y, int) { return index(x, y); };
        picture = make_picture(width, height, [&](int x, int y) {
            const uint32_t i = index(x, y);
            const uint32_t e = recipe.palette[i];
            const uint8_t a = i < recipe.palette_alpha.size() ? recipe.palette_alpha[i] : 255;
            return Rgba{uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e), a};
        });
        break;
    }
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: {
        const bool grey = c.colour_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
        auto value = [=](int x, int y) {
            Rgba p = colour_at(x, y);
            if (grey)
                p.green = p.blue = p.red;
            p.alpha = alpha_cycle[(x + 2 * y) % 4];
            return p;
        };
        recipe.sample = [=](int x, int y, int channel) {
            const Rgba p = value(x, y);
            // Grey with alpha has two channels, so its channel 1 is the alpha where true colour
            // has green; channels 2 and 3 are asked for only with true colour.
            const uint8_t parts[4] = {p.red, grey ? p.alpha : p.green, p.blue, p.alpha};
            return stored(parts[channel], depth);
        };
        picture = make_picture(width, height, value);
        break;
    }
    }
    return {recipe, picture};
}

// The names only label failures. The transparency flag matters to grey, true colour and palette
// cases; types with an alpha channel carry it in their samples and ignore the flag.
const PngCase png_cases[] = {
    {"grey 1", SPNG_COLOR_TYPE_GRAYSCALE, 1, false},
    {"grey 2", SPNG_COLOR_TYPE_GRAYSCALE, 2, false},
    {"grey 4", SPNG_COLOR_TYPE_GRAYSCALE, 4, false},
    {"grey 8", SPNG_COLOR_TYPE_GRAYSCALE, 8, false},
    {"grey 16", SPNG_COLOR_TYPE_GRAYSCALE, 16, false},
    {"grey 4 with a key", SPNG_COLOR_TYPE_GRAYSCALE, 4, true},
    {"grey 16 with a key", SPNG_COLOR_TYPE_GRAYSCALE, 16, true},
    {"rgb 8", SPNG_COLOR_TYPE_TRUECOLOR, 8, false},
    {"rgb 16", SPNG_COLOR_TYPE_TRUECOLOR, 16, false},
    {"rgb 8 with a key", SPNG_COLOR_TYPE_TRUECOLOR, 8, true},
    {"palette 1", SPNG_COLOR_TYPE_INDEXED, 1, false},
    {"palette 2", SPNG_COLOR_TYPE_INDEXED, 2, false},
    {"palette 4", SPNG_COLOR_TYPE_INDEXED, 4, false},
    {"palette 8", SPNG_COLOR_TYPE_INDEXED, 8, false},
    {"palette 2 with tRNS", SPNG_COLOR_TYPE_INDEXED, 2, true},
    {"palette 8 with tRNS", SPNG_COLOR_TYPE_INDEXED, 8, true},
    {"grey and alpha 8", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false},
    {"grey and alpha 16", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16, false},
    {"rgba 8", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false},
    {"rgba 16", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, false},
};

// The BMP holds transparent pixels as black and has no alpha, so expect_same_as_bmp takes the
// transparency from the picture instead. A failed ASSERT ends the whole test, leaving later
// combinations untried.
TEST(PngReader, EveryColourTypeAndDepthReadsAsTheBmpOfTheSamePicture)
{
    TempFolder folder;
    // 37x23 leaves unused bits at the end of rows below 8 bits: 37 pixels at depth 1 take 5 bytes
    // with 3 bits spare. 1x1 leaves six of the seven interlace passes empty, 300x270 overhangs the
    // 256x256 image both ways, and 256x256 just fills it.
    const struct {
        int width, height;
    } sizes[] = {{37, 23}, {1, 1}, {300, 270}, {256, 256}};
    for (const PngCase& c : png_cases)
        for (const auto size : sizes)
            for (bool interlaced : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size.width) + "x" +
                             std::to_string(size.height) + (interlaced ? " interlaced" : ""));
                auto [recipe, picture] = png_case(c, size.width, size.height, interlaced);
                const Bytes png = encode_png_recipe(recipe);
                ASSERT_FALSE(png.empty());
                const std::string path = folder.file("case.png");
                fixture::write_file(path, png);
                Image read = fresh();
                const PictureRead result = read_picture(path, read, PictureReadOptions{true, {}});
                ASSERT_EQ(result.error, ImageResult::ok) << picture_error_text(result);
                EXPECT_EQ(result.format, PictureFormat::png);
                EXPECT_EQ(result.width, size.width);
                EXPECT_EQ(result.height, size.height);
                const Image bmp = bmp_of(picture, folder.file("case.bmp"));
                expect_same_as_bmp(read, bmp, picture);
                // From memory the same.
                Image from_memory = fresh();
                ASSERT_EQ(read_png_bytes(png.data(), png.size(), from_memory).error,
                          ImageResult::ok);
                EXPECT_EQ(fixture::pixels_of(from_memory), fixture::pixels_of(read));
            }
}

// The alpha is judged, not kept: 127 and below give 0, 128 and above a fully opaque pixel. The
// recipe's default size makes each PNG one pixel, so its neighbour must keep the fill.
TEST(PngReader, TheAlphaThresholdIs128)
{
    for (int alpha : {0, 1, 127, 128, 129, 255}) {
        SCOPED_TRACE(alpha);
        PngRecipe recipe;
        recipe.colour_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
        recipe.sample = [=](int, int, int channel) {
            const uint32_t parts[4] = {0x30, 0x60, 0x90, uint32_t(alpha)};
            return parts[channel];
        };
        const Bytes png = encode_png_recipe(recipe);
        Image image = fresh();
        ASSERT_EQ(read_png_bytes(png.data(), png.size(), image).error, ImageResult::ok);
        EXPECT_EQ(image_row(image, 0)[0], alpha < 128 ? 0u : 0xFF306090u);
        EXPECT_EQ(image_row(image, 0)[1], image_fill_colour);
    }
}

// A tall picture is decoded only down to the image's last row: its data may end far below
// without the read noticing, while an interlaced one needs all of it.
TEST(PngReader, RowsBelowTheImageAreNeverDecoded)
{
    for (bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
        PngRecipe recipe;
        recipe.width = 700;
        // The image takes 256 of 3000 rows, under 9 percent, so half of the compressed data still
        // reaches well past the last row needed.
        recipe.height = 3000;
        recipe.interlaced = interlaced;
        recipe.sample = [](int x, int y, int channel) {
            return uint32_t(x * (channel + 3) + y * 7 + (x * y) % 13) & 0xFF;
        };
        Bytes png = encode_png_recipe(recipe);
        ASSERT_FALSE(png.empty());
        Image whole = fresh();
        ASSERT_EQ(read_png_bytes(png.data(), png.size(), whole).error, ImageResult::ok);
        png.resize(png.size() / 2);
        Image cut = fresh();
        const PictureRead read = read_png_bytes(png.data(), png.size(), cut);
        // The last interlace pass holds every odd row and comes after the other six, so even the
        // top rows are incomplete until near the end of the data.
        if (interlaced) {
            EXPECT_NE(read.error, ImageResult::ok);
        } else {
            EXPECT_EQ(read.error, ImageResult::ok) << picture_error_text(read);
            EXPECT_EQ(fixture::pixels_of(cut), fixture::pixels_of(whole));
        }
    }
}

// True colour at 8 bits without palette or key, so IDAT follows IHDR directly at byte 33; the
// tests below cut and edit at such fixed offsets. Samples above 255 keep their low byte: the last
// pixel's blue, 424, is stored as 168.
Bytes small_png()
{
    PngRecipe recipe;
    recipe.width = 37;
    recipe.height = 23;
    recipe.sample = [](int x, int y, int channel) { return uint32_t(x * 5 + y * 11 + channel); };
    return encode_png_recipe(recipe);
}

// Signature (8) and the IHDR chunk (25): a file cut anywhere in them is refused before a pixel
// is touched, from memory and through the file reader.
TEST(PngReader, AFileCutInItsHeaderIsRefusedWithTheImageUnchanged)
{
    const Bytes png = small_png();
    TempFolder folder;
    const std::string path = folder.file("cut.png");
    // The loop ends at 32, one byte short of the whole header; length 0 hands over an empty buffer
    // and an empty file.
    for (size_t length = 0; length < 33; ++length) {
        SCOPED_TRACE(length);
        const Bytes cut(png.begin(), png.begin() + std::ptrdiff_t(length));
        Image image = fresh();
        const PictureRead read = read_png_bytes(cut.data(), cut.size(), image);
        EXPECT_NE(read.error, ImageResult::ok);
        EXPECT_FALSE(picture_error_text(read).empty());
        EXPECT_TRUE(untouched(image));
        fixture::write_file(path, cut);
        const PictureRead file = read_picture(path, image, PictureReadOptions{true, {}});
        EXPECT_NE(file.error, ImageResult::ok);
        EXPECT_TRUE(untouched(image));
    }
}

TEST(PngReader, AFileCutInItsDataIsRefused)
{
    const Bytes png = small_png();
    // 41 ends after the length and type of the IDAT, 50 nine bytes into its data. IEND takes 12
    // bytes, so leaving off 13 also loses the last byte of the CRC before it. The image is not
    // checked, as rows may be decoded before the cut is found.
    for (size_t length : {size_t(41), size_t(50), png.size() / 2, png.size() - 13}) {
        SCOPED_TRACE(length);
        const Bytes cut(png.begin(), png.begin() + std::ptrdiff_t(length));
        Image image = fresh();
        const PictureRead read = read_png_bytes(cut.data(), cut.size(), image);
        EXPECT_NE(read.error, ImageResult::ok);
        EXPECT_EQ(read.width, 37);  // the header was read: the size is known
    }
}

TEST(PngReader, CorruptOrHostileHeadersGiveTheirReason)
{
    const struct {
        const char* what;
        // Edits work in place at fixed offsets, counted from the signature (8) and the chunk's
        // length and type (4 each): width at 16, height at 20, bit depth at 24, CRC at 29.
        void (*edit)(Bytes& png);
        ImageResult error;
        int library_error;  // 0: any
    } cases[] = {
        {"header CRC", [](Bytes& png) { png[29] ^= 1; }, ImageResult::png_invalid, SPNG_ECHUNK_CRC},
        {"data CRC",
         [](Bytes& png) {
             // The CRC of the first IDAT, which starts at byte 33.
             const uint32_t length =
                 uint32_t(png[33]) << 24 | png[34] << 16 | png[35] << 8 | png[36];
             png[33 + 8 + length] ^= 0x40;
         },
         ImageResult::png_invalid, 0},
        {"width 100000",
         [](Bytes& png) {
             // A legal PNG width, refused by the reader's own limit. Without the new CRC the read
             // would stop at the checksum and never test the size.
             put_u32_be(png, 16, 100000);
             reseal_header(png);
         },
         ImageResult::too_large, SPNG_EUSER_WIDTH},
        {"height 2^31 - 1",
         [](Bytes& png) {
             // The largest height PNG allows, so too_large comes from the limit and not from a
             // format rule.
             put_u32_be(png, 20, 0x7FFFFFFF);
             reseal_header(png);
         },
         ImageResult::too_large, SPNG_EUSER_HEIGHT},
        {"width 0",
         [](Bytes& png) {
             put_u32_be(png, 16, 0);
             reseal_header(png);
         },
         ImageResult::png_invalid, SPNG_EWIDTH},
        {"height 0",
         [](Bytes& png) {
             put_u32_be(png, 20, 0);
             reseal_header(png);
         },
         ImageResult::png_invalid, SPNG_EHEIGHT},
        {"bit depth 3",
         [](Bytes& png) {
             png[24] = 3;
             reseal_header(png);
         },
         ImageResult::png_invalid, SPNG_EBIT_DEPTH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes png = small_png();
        c.edit(png);
        Image image = fresh();
        const PictureRead read = read_png_bytes(png.data(), png.size(), image);
        EXPECT_EQ(read.error, c.error) << picture_error_text(read);
        // Cases that name a library error all fail in the header, before a pixel is written. A
        // damaged data CRC is met only once the data is being read, so nothing is claimed there
        // about the image.
        if (c.library_error != 0) {
            EXPECT_EQ(read.library_error, c.library_error) << picture_error_text(read);
            EXPECT_TRUE(untouched(image));
        }
        EXPECT_FALSE(picture_error_text(read).empty());
    }
}

TEST(PngReader, AStopRequestEndsTheRead)
{
    const Bytes png = small_png();
    TempFolder folder;
    fixture::write_file(folder.file("a.png"), png);
    Image image = fresh();
    // The second option is asked whether to stop; answering yes from the start ends the read of a
    // valid file before a pixel is written.
    const PictureRead read =
        read_picture(folder.file("a.png"), image, PictureReadOptions{true, [] { return true; }});
    EXPECT_EQ(read.error, ImageResult::cancelled);
    EXPECT_TRUE(untouched(image));
}

}  // namespace
