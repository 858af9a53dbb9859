// The JPEG reader: files of every kind made by libjpeg's encoder, their pixels compared with an
// independent decoder (Pillow) and with the picture they were made from; the kinds refused, and
// files that are cut short, corrupt or lying about their size.
#include "common/temp_folder.h"
#include "image/jpeg_fixture.h"
#include "image/picture_fixture.h"
#include "image/pillow_reference.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace picture_fixture;
using namespace jpeg_fixture;
using fixture::Bytes;

// What Pillow makes of the file, as texture pixels; empty without Pillow.
std::vector<uint32_t> pillow_pixels(const std::string& python, const std::string& path, int& width,
                                    int& height)
{
    pillow::Reference reference;
    EXPECT_TRUE(pillow::decode_with_pillow(python, path, reference));
    width = reference.width;
    height = reference.height;
    std::vector<uint32_t> pixels;
    for (size_t i = 0; i + 3 < reference.rgba.size(); i += 4) {
        const uint8_t* p = &reference.rgba[i];
        pixels.push_back(uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
    return pixels;
}

const JpegRecipe accepted[] = {
    {"baseline 4:2:0", 40, 24},
    {"baseline 4:4:4", 40, 24, JCS_RGB, JCS_YCbCr, 1, 1},
    {"baseline 4:2:2", 40, 24, JCS_RGB, JCS_YCbCr, 2, 1},
    {"baseline 4:4:0", 40, 24, JCS_RGB, JCS_YCbCr, 1, 2},
    {"baseline 4:1:1", 40, 24, JCS_RGB, JCS_YCbCr, 4, 1},
    {"odd size 4:2:0", 37, 21},
    {"progressive 4:2:0", 40, 24, JCS_RGB, JCS_YCbCr, 2, 2, true},
    {"progressive 4:4:4", 40, 24, JCS_RGB, JCS_YCbCr, 1, 1, true},
    {"greyscale", 40, 24, JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1},
    {"greyscale progressive", 40, 24, JCS_GRAYSCALE, JCS_GRAYSCALE, 1, 1, true},
    {"stored as RGB", 40, 24, JCS_RGB, JCS_RGB, 1, 1},
    {"restart markers", 40, 24, JCS_RGB, JCS_YCbCr, 2, 2, false, false, 1},
    {"wider and taller than the image", 300, 270},
};

TEST(JpegRead, EveryKindDecodesExactlyAsPillowDoes)
{
    const std::string python = pillow::find_python();
    if (python.empty())
        GTEST_SKIP() << "no python3 with Pillow (Debian package python3-pil): the JPEG pixels "
                        "were not compared with an independent decoder";
    TempFolder folder;
    for (const JpegRecipe& recipe : accepted) {
        SCOPED_TRACE(recipe.name);
        const Bytes file = encode_jpeg(recipe);
        const std::string path = folder.file("kind.jpg");
        fixture::write_file(path, file);
        int width = 0, height = 0;
        const std::vector<uint32_t> want = pillow_pixels(python, path, width, height);
        ASSERT_EQ(width, recipe.width);
        ASSERT_EQ(height, recipe.height);

        Image image = fresh();
        const PictureRead read = read_picture(path, image, PictureReadOptions{true, {}});
        ASSERT_EQ(read.error, ImageResult::ok) << picture_error_text(read);
        EXPECT_EQ(read.format, PictureFormat::jpeg);
        EXPECT_EQ(read.width, recipe.width);
        EXPECT_EQ(read.height, recipe.height);
        int wrong = 0;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                const uint32_t got = image_row(image, y)[x];
                const uint32_t expected = x < width && y < height
                    ? want[size_t(y) * size_t(width) + size_t(x)]
                    : image_fill_colour;
                if (got != expected && ++wrong <= 3)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << std::hex << got
                                  << " instead of " << expected;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// Without Pillow the pixels are still checked against the picture the file was made from: a
// decode that swapped channels or misplaced blocks would be far from it.
TEST(JpegRead, EveryKindIsCloseToThePictureItWasMadeFrom)
{
    for (const JpegRecipe& recipe : accepted) {
        SCOPED_TRACE(recipe.name);
        const Bytes file = encode_jpeg(recipe);
        Image image = fresh();
        const PictureRead read = read_jpeg_bytes(file.data(), file.size(), image);
        ASSERT_EQ(read.error, ImageResult::ok) << picture_error_text(read);
        const bool grey = recipe.input == JCS_GRAYSCALE;
        int64_t difference = 0, samples = 0;
        for (int y = 0; y < std::min(recipe.height, 256); ++y)
            for (int x = 0; x < std::min(recipe.width, 256); ++x) {
                const uint32_t got = image_row(image, y)[x];
                ASSERT_EQ(got >> 24, 0xFFu);
                for (int c = 0; c < 3; ++c) {
                    const int want = sample(x, y, grey ? 0 : c);
                    difference += std::abs(int((got >> (16 - 8 * c)) & 0xFF) - want);
                    ++samples;
                }
            }
        // Quality 90 stays within a few levels on average (4:1:1 the most, about 3); a wrong decode
        // is tens off.
        EXPECT_LT(double(difference) / double(samples), 5.0);
    }
}

TEST(JpegRead, RefusesColourSpacesAndCodingItDoesNotRead)
{
    const struct {
        JpegRecipe recipe;
        ImageResult want;
    } cases[] = {
        {{"CMYK", 16, 16, JCS_CMYK, JCS_CMYK, 1, 1}, ImageResult::jpeg_colour_space},
        {{"YCCK", 16, 16, JCS_CMYK, JCS_YCCK, 1, 1}, ImageResult::jpeg_colour_space},
        {{"arithmetic", 16, 16, JCS_RGB, JCS_YCbCr, 2, 2, false, true},
         ImageResult::jpeg_arithmetic},
        {{"arithmetic progressive", 16, 16, JCS_RGB, JCS_YCbCr, 2, 2, true, true},
         ImageResult::jpeg_arithmetic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recipe.name);
        const Bytes file = encode_jpeg(c.recipe);
        Image image = fresh();
        const PictureRead read = read_jpeg_bytes(file.data(), file.size(), image);
        EXPECT_EQ(read.error, c.want) << picture_error_text(read);
        EXPECT_EQ(read.width, 16);  // the header was read
        EXPECT_TRUE(untouched(image));
    }
}

// The offset of the first byte after the marker's segment, or of the marker itself (0xFF code).
size_t marker_at(const Bytes& file, uint8_t code)
{
    for (size_t i = 2; i + 1 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == code)
            return i;
    ADD_FAILURE() << "no marker " << int(code);
    return 0;
}

TEST(JpegRead, AFileCutShortAnywhereIsANamedFailureNeverAGreyPicture)
{
    for (const bool progressive : {false, true}) {
        JpegRecipe recipe{"cut", 64, 64};
        recipe.progressive = progressive;
        const Bytes whole = encode_jpeg(recipe);
        const size_t scan = marker_at(whole, 0xDA);  // the first scan's header, then its data
        const size_t data = scan + 2 + (size_t(whole[scan + 2]) << 8 | whole[scan + 3]);
        for (size_t length = 1; length + 2 < whole.size(); length += 7) {
            SCOPED_TRACE(std::to_string(length) + " bytes" + (progressive ? ", progressive" : ""));
            const Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(length));
            Image image = fresh();
            const PictureRead read = read_jpeg_bytes(cut.data(), cut.size(), image);
            if (length <= data)
                EXPECT_EQ(read.error, ImageResult::header_too_short) << picture_error_text(read);
            else
                EXPECT_EQ(read.error, ImageResult::pixel_data_ends_early)
                    << picture_error_text(read);
        }
        // Only the end marker missing: the data is whole, but the file was still cut.
        const Bytes no_end(whole.begin(), whole.end() - 2);
        Image image = fresh();
        EXPECT_EQ(read_jpeg_bytes(no_end.data(), no_end.size(), image).error,
                  ImageResult::pixel_data_ends_early);
    }
}

TEST(JpegRead, CorruptDataIsANamedFailureWithTheLibrarysReason)
{
    const Bytes whole = encode_jpeg({"corrupt", 64, 64});
    const size_t scan = marker_at(whole, 0xDA);
    const size_t data = scan + 2 + (size_t(whole[scan + 2]) << 8 | whole[scan + 3]);
    // A marker in the middle of the entropy-coded data: libjpeg would resynchronise and fill
    // the blocks it lost.
    Bytes corrupt = whole;
    corrupt[data + 40] = 0xFF;
    corrupt[data + 41] = 0xD5;
    Image image = fresh();
    const PictureRead read = read_jpeg_bytes(corrupt.data(), corrupt.size(), image);
    EXPECT_EQ(read.error, ImageResult::jpeg_invalid);
    EXPECT_NE(read.library_error, 0);
    EXPECT_NE(picture_error_text(read), "not a valid JPEG file") << "the library's text is missing";
    EXPECT_EQ(picture_error_text(read).rfind("not a valid JPEG file: ", 0), 0u);
}

// The frame header's size fields: two bytes each after the precision.
void set_size(Bytes& file, uint16_t width, uint16_t height)
{
    const size_t frame = marker_at(file, 0xC0);
    file[frame + 5] = uint8_t(height >> 8);
    file[frame + 6] = uint8_t(height);
    file[frame + 7] = uint8_t(width >> 8);
    file[frame + 8] = uint8_t(width);
}

TEST(JpegRead, SizesBeyondTheLimitsOrTheFileAreRefusedBeforeDecoding)
{
    const Bytes whole = encode_jpeg({"small", 16, 16});
    const struct {
        const char* name;
        uint16_t width, height;
        ImageResult want;
    } cases[] = {
        {"wider than the limit", 40000, 16, ImageResult::too_large},
        {"taller than the limit", 16, 40000, ImageResult::too_large},
        // 8192x8192 in a file of a few hundred bytes: its blocks cannot all be there.
        {"far more blocks than the file has bits", 8192, 8192, ImageResult::pixel_data_ends_early},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = whole;
        set_size(file, c.width, c.height);
        Image image = fresh();
        const PictureRead read = read_jpeg_bytes(file.data(), file.size(), image);
        EXPECT_EQ(read.error, c.want) << picture_error_text(read);
        EXPECT_EQ(read.width, c.width);
        EXPECT_TRUE(untouched(image));
    }
}

TEST(JpegRead, IsChosenBySignatureWithEveryFormatOnly)
{
    TempFolder folder;
    const std::string path = folder.file("named-as-png.png");
    fixture::write_file(path, encode_jpeg({"any", 16, 16}));
    Image image = fresh();
    const PictureRead read = read_picture(path, image, PictureReadOptions{true, {}});
    EXPECT_EQ(read.error, ImageResult::ok);
    EXPECT_EQ(read.format, PictureFormat::jpeg);
    // The run without arguments reads BMP alone.
    Image bmp_only = fresh();
    EXPECT_EQ(read_picture(path, bmp_only).error, ImageResult::unknown_format);
    EXPECT_TRUE(untouched(bmp_only));
}

TEST(JpegRead, ExtensionsAreJpgAndJpegInAnyCase)
{
    for (const char* name : {"a.jpg", "a.JPG", "b.jpeg", "b.JpEg"})
        EXPECT_TRUE(has_jpeg_extension(name)) << name;
    for (const char* name : {"a.jpe", "jpg", "a.jpg.bmp", "a.jpegs", "a.png"})
        EXPECT_FALSE(has_jpeg_extension(name)) << name;
}

}  // namespace
