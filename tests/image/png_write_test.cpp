// The PNG encoder's forms: RGB at any zlib level and the palette form, each read back through
// the PNG reader to the very pixels encoded.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "common/noise.h"
#include "image/picture.h"

namespace {

// Noise over the given number of colours, opaque.
Image picture_of(int colours, int width = 64, int height = 48)
{
    std::optional<Image> image = create_image(width, height);
    EXPECT_TRUE(image);
    Noise noise{uint32_t(colours)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Every colour appears once, the rest at random among them.
            const uint32_t k = uint32_t(y * width + x) < uint32_t(colours)
                ? uint32_t(y * width + x)
                : noise.next() % uint32_t(colours);
            image_row(*image, y)[x] = 0xFF000000u | k * 4099u;  // distinct below 4096 colours
        }
    return std::move(*image);
}

void expect_reads_back(const std::vector<uint8_t>& png, const Image& image)
{
    std::optional<Image> read = create_image(image.width, image.height);
    ASSERT_TRUE(read);
    ASSERT_EQ(read_png_bytes(png.data(), png.size(), *read).error, ImageResult::ok);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            ASSERT_EQ(image_row(*read, y)[x], image_row(image, y)[x]) << x << ", " << y;
}

TEST(PngWriter, ThePaletteFormReadsBackAsTheImageUpTo256Colours)
{
    for (int colours : {1, 2, 200, 256}) {
        SCOPED_TRACE(colours);
        const Image image = picture_of(colours);
        std::vector<uint8_t> palette, rgb;
        ASSERT_TRUE(encode_png_with_palette(image, 6, palette));
        ASSERT_TRUE(encode_png_at_level(image, 6, rgb));
        expect_reads_back(palette, image);
        expect_reads_back(rgb, image);
        if (colours >= 200) {  // a flat picture pays for its PLTE chunk
            EXPECT_LT(palette.size(), rgb.size());
        }
    }
}

TEST(PngWriter, ThePaletteFormRefusesA257thColour)
{
    std::vector<uint8_t> png{1, 2, 3};
    EXPECT_FALSE(encode_png_with_palette(picture_of(257), 6, png));
    EXPECT_TRUE(png.empty());
}

TEST(PngWriter, EveryLevelReadsBackAndNineIsWhatResultsUse)
{
    const Image image = picture_of(3000);
    std::vector<uint8_t> nine;
    ASSERT_TRUE(encode_png(image, nine));
    for (int level = 1; level <= 9; ++level) {
        std::vector<uint8_t> png;
        ASSERT_TRUE(encode_png_at_level(image, level, png)) << level;
        expect_reads_back(png, image);
        if (level == 9) {
            EXPECT_EQ(png, nine);
        }
    }
}

}  // namespace
