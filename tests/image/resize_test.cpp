// Scaling a picture to fit the texture (--resize): the fitted size, linear light, alpha
// weighting, and reads of every format that scale the same picture the same way.
#include "common/temp_folder.h"
#include "image/picture_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

using namespace picture_fixture;
using fixture::Bytes;

Image picture_of(int width, int height, const std::function<uint32_t(int, int)>& pixel)
{
    Image image = *create_image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image_row(image, y)[x] = pixel(x, y);
    return image;
}

TEST(FittedSize, KeepsTheAspectWithTheLongerSideTheTextures)
{
    const struct {
        int64_t width, height;
        int want_width, want_height;
    } cases[] = {
        {512, 512, 256, 256}, {1024, 512, 256, 128}, {512, 1024, 128, 256}, {100, 300, 85, 256},
        {300, 299, 256, 255}, {64, 64, 256, 256},    {5000, 1, 256, 1},     {1, 5000, 1, 256},
    };
    for (const auto& c : cases) {
        const FittedSize size = fitted_size(c.width, c.height, 256);
        EXPECT_EQ(size.width, c.want_width) << c.width << "x" << c.height;
        EXPECT_EQ(size.height, c.want_height) << c.width << "x" << c.height;
    }
}

TEST(FitPicture, ShrinksInLinearLight)
{
    // A fine checker of near black and white: in linear light its average is half the light,
    // which is 188 in sRGB (the filter's lobes move it a little); averaging the stored values
    // would give 128. (Black itself would be transparent.)
    Image checker =
        picture_of(512, 512, [](int x, int y) { return (x + y) % 2 ? 0xFFFFFFFFu : 0xFF010101u; });
    Image texture = fresh();
    ASSERT_TRUE(fit_picture(checker, texture));
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const uint32_t pixel = image_row(texture, y)[x];
            ASSERT_EQ(pixel >> 24, 0xFFu);
            for (int shift : {0, 8, 16})
                ASSERT_NEAR(int((pixel >> shift) & 0xFF), 188, 8) << x << "," << y;
        }
}

TEST(FitPicture, TransparentPixelsLendNoBlackToTheirNeighbours)
{
    const uint32_t colour = 0xFFC86432;
    // Opaque black is transparent to the coding, and so to the scaling.
    Image cut_out = picture_of(
        512, 512, [&](int x, int y) { return x < 256 ? (y % 2 ? 0u : 0xFF000000u) : colour; });
    Image texture = fresh();
    ASSERT_TRUE(fit_picture(cut_out, texture));
    int transparent = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const uint32_t pixel = image_row(texture, y)[x];
            if (x < 127) {
                ASSERT_EQ(pixel, 0u) << x << "," << y;
            }
            if (x > 128) {
                ASSERT_EQ(pixel, colour) << x << "," << y;
            }
            // At the edge itself a pixel is either transparent or the colour, never darkened.
            ASSERT_TRUE(pixel == 0 || pixel == colour) << std::hex << pixel << " at " << x;
            transparent += pixel == 0;
        }
    EXPECT_NEAR(transparent, 128 * 256, 256);
}

TEST(FitPicture, EnlargesKeepingTheAspectInTheTopLeft)
{
    // Four flat quarters of a 32x16 picture become 128x64 quarters of a 256x128 one; the rest of
    // the texture keeps its fill.
    const uint32_t quarters[4] = {0xFF800000u, 0xFF008000u, 0xFF000080u, 0xFF808080u};
    Image small = picture_of(32, 16, [&](int x, int y) { return quarters[(y / 8) * 2 + x / 16]; });
    Image texture = fresh();
    ASSERT_TRUE(fit_picture(small, texture));
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const uint32_t pixel = image_row(texture, y)[x];
            if (y >= 128) {
                ASSERT_EQ(pixel, image_fill_colour) << x << "," << y;
            } else if (x % 128 > 20 && x % 128 < 108 && y % 64 > 20 && y % 64 < 44) {
                // Away from the seams (the filter reaches two source pixels, 16 here) each
                // quarter is its flat colour.
                ASSERT_EQ(pixel, quarters[(y / 64) * 2 + x / 128]) << x << "," << y;
            }
        }
}

TEST(PictureReader, WithResizeEveryFormatScalesTheSamePictureAlike)
{
    TempFolder folder;
    const Picture picture = make_picture(600, 300, [](int x, int y) {
        return Rgba{uint8_t(x * 3 / 7), uint8_t(y * 5 / 6), uint8_t((x ^ y) & 0xF0),
                    uint8_t((x / 40 + y / 40) % 4 == 0 ? 0 : 255)};
    });
    Image whole = *create_image(600, 300);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 600; ++x)
            image_row(whole, y)[x] = texture_pixel_of(picture.at(x, y));
    Image want = fresh();
    Image copy = *create_image(600, 300);
    copy_image(copy, whole);
    ASSERT_TRUE(fit_picture(copy, want));

    ASSERT_EQ(write_bmp(folder.file("p.bmp"), whole), ImageResult::ok);
    ASSERT_EQ(write_png(folder.file("p.png"), whole, PngAlpha::black_transparent), ImageResult::ok);
    TgaRecipe tga;
    tga.width = 600;
    tga.height = 300;
    tga.bits = 32;
    tga.descriptor = 0x08;
    tga.data = tga_pixels(600, 300, tga.descriptor, 4, [&](int x, int y) {
        const Rgba& p = picture.at(x, y);
        return uint32_t(p.blue) | uint32_t(p.green) << 8 | uint32_t(p.red) << 16 |
            uint32_t(p.alpha) << 24;
    });
    fixture::write_file(folder.file("p.tga"), make_tga(tga));
    for (const char* name : {"p.bmp", "p.png", "p.tga"}) {
        SCOPED_TRACE(name);
        Image texture = fresh();
        const PictureRead read =
            read_picture(folder.file(name), texture, PictureReadOptions{true, {}, true});
        ASSERT_EQ(read.error, ImageResult::ok) << picture_error_text(read);
        EXPECT_EQ(read.width, 600);
        EXPECT_EQ(read.height, 300);
        // The BMP keeps black where the others are transparent black: the same to the coding.
        std::vector<uint32_t> got = fixture::pixels_of(texture),
                              expected = fixture::pixels_of(want);
        for (std::vector<uint32_t>* pixels : {&got, &expected})
            for (uint32_t& pixel : *pixels)
                if ((pixel & 0xFFFFFF) == 0)
                    pixel = 0;
        EXPECT_EQ(got, expected);
    }
}

TEST(PictureReader, WithResizeATextureOfTheRightSizeIsReadAsWithout)
{
    TempFolder folder;
    const Image exact = picture_of(256, 256, [](int x, int y) {
        return 0xFF000000u | uint32_t(x) << 16 | uint32_t(y) << 8 | uint32_t(x ^ y);
    });
    ASSERT_EQ(write_png(folder.file("exact.png"), exact), ImageResult::ok);
    Image with = fresh(), without = fresh();
    ASSERT_EQ(
        read_picture(folder.file("exact.png"), with, PictureReadOptions{true, {}, true}).error,
        ImageResult::ok);
    ASSERT_EQ(read_picture(folder.file("exact.png"), without, PictureReadOptions{true, {}}).error,
              ImageResult::ok);
    EXPECT_EQ(fixture::pixels_of(with), fixture::pixels_of(without));
    // A raw dump tells no size, so it is read as without.
    ASSERT_EQ(write_bmp(folder.file("dump.raw"), exact), ImageResult::ok);
    Image dump = fresh();
    ASSERT_EQ(read_picture(folder.file("dump.raw"), dump, PictureReadOptions{true, {}, true}).error,
              ImageResult::ok);
    EXPECT_EQ(fixture::pixels_of(dump), fixture::pixels_of(exact));
}

}  // namespace
