/*
 * Runs read_bmp on real files: tests put together headers, palettes and stored rows in memory,
 * write them to a temporary folder, read them into an Image and compare the result code and the
 * pixels. Expected colours come from the same function that filled the rows, so a swapped row,
 * channel or index shows as a wrong pixel. An image straight from make_image holds
 * image_fill_colour, which shows where a picture ends; one passed through fill_pattern shows which
 * pixels a read left alone. Truncation tests load the complete file first and use its pixels as
 * the reference for each shorter prefix.
 */
#include "image/bmp_fixture.h"
#include "image/little_endian.h"

#include <gtest/gtest.h>

#include <climits>

#include <sys/stat.h>

using namespace fixture;

namespace {

// A picture with a different colour at every pixel (0x00RRGGBB).
uint32_t colour_at(int x, int y)
{
    // Each channel is a different mix of x and y, so mixed-up axes or channels change the value:
    // (1, 0) gives 0x35071E and (0, 1) gives 0x116504. The top byte stays 0, and tests that expect
    // opaque pixels add 0xFF000000 themselves.
    return uint32_t((x * 53 + y * 17) & 0xFF) << 16 | uint32_t((x * 7 + y * 101) & 0xFF) << 8 |
        uint32_t((x * 29 + y * 3 + 1) & 0xFF);
}

// GoogleTest builds a new fixture object for each TEST_F, so no test shares its TempFolder object
// with another.
class BmpReader : public ::testing::Test {
protected:
    // Reuses one file name, and write_file truncates it, so each load replaces the file of the one
    // before. Tests that compare two files therefore load them one after the other into separate
    // images.
    ImageResult load(const Bytes& file, Image& image)
    {
        const std::string path = dir.file("input.bmp");
        write_file(path, file);
        return read_bmp(path, image);
    }

    // The file must fail for the reason given before touching a single pixel.
    void expect_rejected_unchanged(const Bytes& file, ImageResult reason)
    {
        // The pattern has 0x5A in its top byte and encodes the position, so even a single stray
        // write shows up in the comparison with the copy taken here.
        Image image = make_image(16, 16);
        fill_pattern(image);
        const std::vector<uint32_t> before = pixels_of(image);
        // EXPECT lets the pixel and field checks below run even when the reason is wrong, which
        // tells a wrong code from a reader that also wrote pixels.
        EXPECT_EQ(load(file, image), reason) << image_result_text(reason);
        EXPECT_EQ(pixels_of(image), before);
        EXPECT_EQ(image.width, 16);
        EXPECT_EQ(image.height, 16);
        // 16 pixels of 4 bytes make 64, so a rejected file must not have altered the row distance
        // either.
        EXPECT_EQ(image.pitch, 64);
    }

    TempFolder dir;
};

// A 24-bit picture of colour_at, width x height, as a file with the given header size.
Bytes picture_24(int width, int height, uint32_t info_size = 40, bool top_down = false)
{
    // Bit count and compression stay at the defaults of BmpHeader, which must describe plain
    // 24-bit rows to match store_rows. The sign of the height and the top_down argument must
    // change together, or the header would contradict the row order.
    BmpHeader h;
    h.info_size = info_size;
    h.width = width;
    h.height = top_down ? -height : height;
    return make_bmp(h, store_rows(width, height, top_down, 24, colour_at));
}

// Expects image_fill_colour outside width x height, so the image must come fresh from make_image
// and not from fill_pattern. The loops follow the image's size, so a picture larger than the image
// is checked only where it is visible.
void expect_picture(const Image& image, int width, int height,
                    const std::function<uint32_t(int, int)>& expected)
{
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const uint32_t want = x < width && y < height ? expected(x, y) : image_fill_colour;
            // ASSERT ends this helper at the first wrong pixel instead of reporting thousands; the
            // calling test itself goes on.
            ASSERT_EQ(image_row(image, y)[x], want) << "pixel " << x << "," << y;
        }
}

TEST_F(BmpReader, LoadsEveryInfoHeaderSize)
{
    // The short form, the shortest long form (no compression field), the classic 40 bytes and
    // the longer forms all describe the same picture.
    for (uint32_t size : {12u, 16u, 20u, 24u, 40u, 52u, 56u, 64u, 108u, 124u}) {
        SCOPED_TRACE(size);
        Image image = make_image(8, 8);
        // Five pixels take 15 bytes and one pad byte, so a wrong stride would shift the rows after
        // the first. The 8 x 8 image leaves three columns and five rows that must keep the fill
        // colour.
        ASSERT_EQ(load(picture_24(5, 3, size), image), ImageResult::ok);
        expect_picture(image, 5, 3, [](int x, int y) { return 0xFF000000u | colour_at(x, y); });
    }
}

TEST_F(BmpReader, LoadsBottomUpTopRowFirstWithOpaqueAlpha)
{
    // The image is exactly as large as the picture, so all 65536 pixels are compared with the
    // picture. The first stored row belongs at y = 255 and the last at y = 0.
    Image image = make_image(256, 256);
    ASSERT_EQ(load(picture_24(256, 256), image), ImageResult::ok);
    expect_picture(image, 256, 256, [](int x, int y) { return 0xFF000000u | colour_at(x, y); });
}

TEST_F(BmpReader, MapsIndexedPixelsThroughTheColourTable)
{
    struct Case {
        uint16_t bits;
        uint32_t info_size;  // 12: 3-byte table entries
        int width;
    };
    // Below 8 bits, each width ends inside a byte: 7 pixels at 4 bits fill three and a half bytes.
    // The 8-bit widths of 7 and 5 leave 1 and 3 pad bytes.
    const Case cases[] = {{1, 40, 10}, {1, 12, 10}, {2, 40, 7}, {2, 12, 9},
                          {4, 40, 7},  {4, 12, 3},  {8, 40, 7}, {8, 12, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.bits << " bits, header " << c.info_size << ", width " << c.width);
        const int height = 3;
        const uint32_t entries = 1u << c.bits;
        // The remainder keeps each index inside the palette. At 1 bit it gives a chequerboard,
        // because 3x + 5y is odd exactly when x + y is.
        auto index = [&](int x, int y) { return uint32_t(x * 3 + y * 5) % entries; };
        BmpHeader h;
        h.info_size = c.info_size;
        h.width = c.width;
        h.height = height;
        h.bit_count = c.bits;
        h.palette = distinct_palette(c.bits);
        const Bytes file = make_bmp(h, store_rows(c.width, height, false, c.bits, index));
        // Larger than any of the pictures, so pixels decoded from the unused bits or the padding
        // would land on columns that must keep the fill colour.
        Image image = make_image(12, 4);
        ASSERT_EQ(load(file, image), ImageResult::ok);
        expect_picture(image, c.width, height,
                       [&](int x, int y) { return 0xFF000000u | h.palette[index(x, y)]; });
    }
}

TEST_F(BmpReader, OneBitRowsOfTenPixelsHaveTwoDataAndTwoPadBytes)
{
    BmpHeader h;
    h.width = 10;
    h.height = 2;
    h.bit_count = 1;
    h.palette = {0x000000, 0xFFFFFF};
    // Bottom row (stored first) 1010101011, top row 0000000001; the pad bytes hold set bits
    // the reader must not take as pixels.
    const Bytes data = {0xAA, 0xC0, 0xFF, 0xFF, 0x00, 0x40, 0xFF, 0xFF};
    const Bytes file = make_bmp(h, data);
    // The 14-byte file header, 40-byte info header, two 4-byte palette entries and two 4-byte
    // rows; any other size would mean the fixture is not the one described.
    ASSERT_EQ(file.size(), 14u + 40 + 8 + 8);
    Image image = make_image(12, 2);
    ASSERT_EQ(load(file, image), ImageResult::ok);
    // Listed top row first, the reverse of the stored order. 0xAA 0xC0 is 10101010 11, the bottom
    // row, and the ninth and tenth pixels come from the top two bits of the second byte.
    const char* rows[] = {"0000000001", "1010101011"};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 12; ++x) {
            // Columns 10 and 11 lie inside the image but outside the picture, so the bits that
            // follow the tenth pixel must not reach them.
            const uint32_t want = x >= 10 ? image_fill_colour
                : rows[y][x] == '1'       ? 0xFFFFFFFF
                                          : 0xFF000000;
            EXPECT_EQ(image_row(image, y)[x], want) << x << "," << y;
        }
}

TEST_F(BmpReader, WidensMaskedChannelsByRepeatingTheirTopBits)
{
    // Each case is one row of raw pixels with the 0xAARRGGBB each must become.
    struct Case {
        // The compression is 0 for the default masks or 3 for masks given in the file. Each pair
        // in pixels holds the raw value first and the expected colour second.
        const char* what;
        uint16_t bits;
        uint32_t compression;
        uint32_t info_size;
        std::vector<uint32_t>
            masks;  // red, green, blue[, alpha]: in the header from 52 bytes, else after it
        std::vector<std::pair<uint32_t, uint32_t>> pixels;
    };
    // A channel of 4 to 7 bits is shifted to the top of a byte and its high bits fill the rest:
    // 5-bit 10000 becomes 10000100, 0x84, and 4-bit 8 becomes 0x88. Below 4 bits the rest stays 0,
    // so 3-bit 111 gives 0xE0. Wider channels drop low bits: 0xABC gives 0xAB. The mask 0x0101
    // spans nine bits, so its lowest bit is dropped and 0x0001 gives 0. Without an alpha mask,
    // alpha is 0 at 32 bits but 0xFF at 16 and 24.
    const Case cases[] = {
        {"16-bit 5-5-5 default",
         16,
         0,
         40,
         {},
         {{0x7FFF, 0xFFFFFFFF},
          {0x0010, 0xFF000084},
          {0x0000, 0xFF000000},
          {0x8000, 0xFF000000},
          {0x7C00, 0xFFFF0000},
          {0x03E0, 0xFF00FF00},
          {0x0421, 0xFF080808}}},
        {"16-bit default, short header",
         16,
         0,
         12,
         {},
         {{0x7FFF, 0xFFFFFFFF}, {0x0010, 0xFF000084}}},
        {"12-bit counts as 16", 12, 0, 40, {}, {{0x7FFF, 0xFFFFFFFF}, {0x4210, 0xFF848484}}},
        {"16-bit 5-6-5 fields",
         16,
         3,
         40,
         {0xF800, 0x07E0, 0x001F},
         {{0xF800, 0xFFFF0000},
          {0x07E0, 0xFF00FF00},
          {0x0020, 0xFF000400},
          {0x0841, 0xFF080808},
          {0x0010, 0xFF000084}}},
        {"16-bit 4-4-4-4 fields: no alpha below 25 bits",
         16,
         3,
         108,
         {0x0F00, 0x00F0, 0x000F, 0xF000},
         {{0xF8C4, 0xFF88CC44}, {0x0FFF, 0xFFFFFFFF}}},
        {"masks of 3, 1 and 2 bits: no repeat below 4 bits",
         16,
         3,
         40,
         {0x0007, 0x0008, 0x0030},
         {{0x003F, 0xFFE080C0}, {0x0001, 0xFF200000}, {0x0010, 0xFF000040}}},
        {"a zero mask gives 0", 16, 3, 40, {0x7C00, 0x03E0, 0x0000}, {{0x7FFF, 0xFFFFFF00}}},
        {"a mask with a gap spans 9 bits",
         16,
         3,
         40,
         {0x0101, 0, 0},
         {{0x0101, 0xFF800000}, {0x0100, 0xFF800000}, {0x0001, 0xFF000000}, {0x00FE, 0xFF000000}}},
        {"24-bit default", 24, 0, 40, {}, {{0x123456, 0xFF123456}, {0xFFFFFF, 0xFFFFFFFF}}},
        {"32-bit default takes the fourth byte as alpha",
         32,
         0,
         40,
         {},
         {{0x00123456, 0x00123456}, {0x80123456, 0x80123456}, {0xFF000000, 0xFF000000}}},
        {"32-bit default ignores masks in a long header",
         32,
         0,
         124,
         {0x000000FF, 0x0000FF00, 0x00FF0000, 0},
         {{0x80123456, 0x80123456}}},
        {"32-bit fields after a short header: alpha 0",
         32,
         3,
         40,
         {0x00FF0000, 0x0000FF00, 0x000000FF},
         {{0x80123456, 0x00123456}, {0xFFFFFFFF, 0x00FFFFFF}}},
        {"32-bit fields with alpha, 108 bytes",
         32,
         3,
         108,
         {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
         {{0x80123456, 0x80123456}}},
        {"32-bit fields in another order, 124 bytes",
         32,
         3,
         124,
         {0x0000FF00, 0xFF000000, 0x00FF0000, 0x000000FF},
         {{0x12345678, 0x78561234}}},
        {"masks wider than 8 bits keep their top 8",
         32,
         3,
         40,
         {0xFFF00000, 0x000FFFF0, 0x0000000F},
         {{0xABCDEF12, 0x00ABDE22}}},
        {"24-bit fields", 24, 3, 40, {0x0000FF, 0x00FF00, 0xFF0000}, {{0x123456, 0xFF563412}}},
        {"16-bit 5-6-5 fields inside a 52-byte header",
         16,
         3,
         52,
         {0xF800, 0x07E0, 0x001F},
         {{0xF800, 0xFFFF0000}, {0x0841, 0xFF080808}, {0x0010, 0xFF000084}}},
        {"32-bit fields inside a 52-byte header: alpha 0",
         32,
         3,
         52,
         {0x00FF0000, 0x0000FF00, 0x000000FF},
         {{0x80123456, 0x00123456}}},
        {"32-bit fields with alpha inside a 56-byte header",
         32,
         3,
         56,
         {0x0000FF00, 0xFF000000, 0x00FF0000, 0x000000FF},
         {{0x12345678, 0x78561234}}},
        {"24-bit fields inside a 56-byte header",
         24,
         3,
         56,
         {0x0000FF, 0x00FF00, 0xFF0000, 0},
         {{0x123456, 0xFF563412}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BmpHeader h;
        h.info_size = c.info_size;
        // The row is as wide as the list of pixels, which has at most seven entries, so it fits
        // the 8-pixel image below.
        h.width = int32_t(c.pixels.size());
        h.height = 1;
        h.bit_count = c.bits;
        h.compression = c.compression;
        (c.info_size >= 52 ? h.header_masks : h.trailing_masks) = c.masks;
        // Rows are stored in whole 16, 24 or 32 bit units, while the header keeps the case's own
        // count. A count of 12 thus gets two bytes a pixel, the size the reader must assume.
        const int bits = c.bits <= 16 ? 16 : c.bits <= 24 ? 24 : 32;
        const Bytes file = make_bmp(
            h, store_rows(h.width, 1, false, bits, [&](int x, int) { return c.pixels[x].first; }));
        Image image = make_image(8, 1);
        ASSERT_EQ(load(file, image), ImageResult::ok);
        // Uses EXPECT so that a widening error shows its effect on all the pixels of the case; the
        // raw value is printed in hexadecimal to be matched with the masks.
        for (size_t x = 0; x < c.pixels.size(); ++x)
            EXPECT_EQ(image_row(image, 0)[x], c.pixels[x].second)
                << "pixel " << x << std::hex << " raw 0x" << c.pixels[x].first;
    }
}

TEST_F(BmpReader, TopDownFileLoadsLikeItsBottomUpTwin)
{
    struct Case {
        const char* what;
        uint16_t bits;
        uint32_t compression;
        uint32_t info_size;
    };
    const Case cases[] = {{"24-bit", 24, 0, 40},        {"32-bit", 32, 0, 40},
                          {"16-bit fields", 16, 3, 40}, {"8-bit", 8, 0, 40},
                          {"1-bit", 1, 0, 40},          {"32-bit fields, 124", 32, 3, 124}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int width = 7, height = 5;
        // store_rows keeps only the low bytes that fit, so one value serves 16, 24 and 32 bits.
        // The set top bit gives 32-bit pixels an alpha of 0x80 where the fourth byte is used, and
        // indexes stay below the palette size.
        auto raw = [&](int x, int y) {
            return c.bits <= 8 ? uint32_t(x + 3 * y) % (1u << c.bits)
                               : 0x80000000u | colour_at(x, y);
        };
        BmpHeader h;
        h.info_size = c.info_size;
        h.width = width;
        h.bit_count = c.bits;
        h.compression = c.compression;
        if (c.bits <= 8)
            h.palette = distinct_palette(c.bits);
        // The two files of a case share these masks, and the test compares only their results with
        // each other, so the masks need not suit the colours in raw. Headers of 108 bytes or more
        // hold them; otherwise they follow the header.
        if (c.compression == 3)
            (c.info_size >= 108 ? h.header_masks : h.trailing_masks) = {0x7C00, 0x03E0, 0x001F,
                                                                        0x8000};
        // One header serves both files. Only the sign of the height and the order of the stored
        // rows change, so any difference in the result comes from how the rows are placed.
        h.height = height;
        const Bytes bottom_up = make_bmp(h, store_rows(width, height, false, c.bits, raw));
        h.height = -height;
        const Bytes top_down = make_bmp(h, store_rows(width, height, true, c.bits, raw));
        Image a = make_image(8, 8), b = make_image(8, 8);
        ASSERT_EQ(load(bottom_up, a), ImageResult::ok);
        ASSERT_EQ(load(top_down, b), ImageResult::ok);
        // Compares the whole 8 x 8 images, including the column and the three rows outside the
        // picture.
        EXPECT_EQ(pixels_of(a), pixels_of(b));
        // If the first two rows were alike, a swap of them in one file could pass unseen; this
        // check keeps the comparison above meaningful.
        EXPECT_FALSE(
            std::equal(image_row(a, 0), image_row(a, 0) + width, image_row(a, 1)));  // rows differ
    }
}

TEST_F(BmpReader, DataOffsetZeroMeansRightAfterTheColourTable)
{
    struct Case {
        const char* what;
        uint16_t bits;
        uint32_t info_size;
    };
    // The data then starts where headers and table end: at 54 + 1024 = 1078, 26 + 16 x 3 = 74, 54
    // and 14 + 124 = 138. The short header tests the 3-byte entry size in that sum.
    const Case cases[] = {{"8-bit", 8, 40},
                          {"4-bit, short header", 4, 12},
                          {"24-bit", 24, 40},
                          {"24-bit, 124", 24, 124}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int width = 6, height = 3;
        auto raw = [&](int x, int y) {
            return c.bits <= 8 ? uint32_t(x * 5 + y) % (1u << c.bits) : colour_at(x, y);
        };
        BmpHeader h;
        h.info_size = c.info_size;
        h.width = width;
        h.height = height;
        h.bit_count = c.bits;
        if (c.bits <= 8)
            h.palette = distinct_palette(c.bits);
        const Bytes data = store_rows(width, height, false, c.bits, raw);
        // Built before data_offset is set, so this file carries the offset that make_bmp works out
        // itself; the second one differs only in storing 0.
        const Bytes explicit_offset = make_bmp(h, data);
        h.data_offset = 0;
        const Bytes zero_offset = make_bmp(h, data);
        // Bytes 10 to 13 hold the data offset. Without this check the test would prove nothing if
        // make_bmp replaced the 0 by the real offset.
        ASSERT_EQ(get_u32(zero_offset, 10), 0u);
        Image a = make_image(8, 4), b = make_image(8, 4);
        ASSERT_EQ(load(explicit_offset, a), ImageResult::ok);
        ASSERT_EQ(load(zero_offset, b), ImageResult::ok);
        EXPECT_EQ(pixels_of(a), pixels_of(b));
    }
}

TEST_F(BmpReader, HonoursADataOffsetPastAGap)
{
    BmpHeader h;
    h.width = 3;
    h.height = 2;
    // Leaves 100 bytes between the header and the rows. A reader that went on straight after the
    // header would take the gap for pixels.
    h.data_offset = 54 + 100;
    const Bytes file = make_bmp(h, store_rows(3, 2, false, 24, colour_at));
    Image image = make_image(3, 2);
    ASSERT_EQ(load(file, image), ImageResult::ok);
    expect_picture(image, 3, 2, [](int x, int y) { return 0xFF000000u | colour_at(x, y); });
}

TEST_F(BmpReader, AcceptsPlanesZero)
{
    BmpHeader h;
    h.width = 2;
    h.height = 2;
    // Zero is tolerated here, while RejectsBadHeadersWithImageUnchanged requires a plane count of
    // 2 to be refused.
    h.planes = 0;
    Image image = make_image(2, 2);
    ASSERT_EQ(load(make_bmp(h, store_rows(2, 2, false, 24, colour_at)), image), ImageResult::ok);
    expect_picture(image, 2, 2, [](int x, int y) { return 0xFF000000u | colour_at(x, y); });
}

TEST_F(BmpReader, ClipsIntoTheTopLeftOfTheImage)
{
    struct Case {
        int size;
        bool top_down;
    };
    // 128 is smaller than the image, so the rest must keep the fill colour; 300 is larger and gets
    // cut. In the bottom-up file of 300 rows the first 44 stored are y = 299 down to 256, all
    // below the image, so they must be passed over before y = 255 is reached.
    for (const Case& c : {Case{128, false}, Case{128, true}, Case{300, false}, Case{300, true}}) {
        SCOPED_TRACE(testing::Message() << c.size << (c.top_down ? " top-down" : " bottom-up"));
        Image image = make_image(256, 256);
        ASSERT_EQ(load(picture_24(c.size, c.size, 40, c.top_down), image), ImageResult::ok);
        expect_picture(image, c.size, c.size,
                       [](int x, int y) { return 0xFF000000u | colour_at(x, y); });
    }
}

TEST_F(BmpReader, WritesNothingBeyondTheClippedWidth)
{
    // Width 3 rows are padded to 16 bytes: the fourth pixel of each row is storage the reader
    // must leave alone, and the image keeps its fields.
    Image image = make_image(3, 2);
    // Three pixels take 12 bytes, rounded up to 16. This is an ASSERT because the check of pixel 3
    // below reads that fourth slot, which exists only with this pitch.
    ASSERT_EQ(image.pitch, 16);
    // The picture is wider and taller than the image, so the reader has pixels at hand for the
    // slot it must leave alone.
    ASSERT_EQ(load(picture_24(5, 3), image), ImageResult::ok);
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.pitch, 16);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(image_row(image, y)[x], 0xFF000000u | colour_at(x, y));
        EXPECT_EQ(image_row(image, y)[3], image_fill_colour);
    }
}

TEST_F(BmpReader, SmallerFileKeepsEarlierPixelsOutsideIt)
{
    Image image = make_image(8, 8);
    fill_pattern(image);
    // pixels_of leaves out row padding, so the old value of (x, y) is at y * 8 + x.
    const std::vector<uint32_t> before = pixels_of(image);
    // Only the 3 x 2 corner may change: a read does not clear the rest of the image, so what an
    // earlier read left stays visible around a smaller picture.
    ASSERT_EQ(load(picture_24(3, 2), image), ImageResult::ok);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(image_row(image, y)[x],
                      x < 3 && y < 2 ? 0xFF000000u | colour_at(x, y) : before[y * 8 + x]);
}

TEST_F(BmpReader, RejectsBadHeadersWithImageUnchanged)
{
    // Mutations of valid files, each of which must be refused before any pixel is written.
    BmpHeader base8;
    // A 4 x 2 indexed base for the edits that need a colour table or a run-length bit count; the
    // 24-bit base serves the others.
    base8.width = 4;
    base8.height = 2;
    base8.bit_count = 8;
    base8.palette = distinct_palette(8);
    const Bytes indexed =
        make_bmp(base8, store_rows(4, 2, false, 8, [](int x, int y) { return uint32_t(x + y); }));
    const Bytes rgb = picture_24(4, 2);
    // Positions are those in the file: header size at 14, width at 18, height at 22, planes at 26,
    // bit count at 28 and compression at 30.
    struct Edit {
        size_t at;
        int size;  // 1, 2 or 4 bytes
        uint32_t value;
    };
    struct Case {
        const char* what;
        const Bytes* base;
        std::vector<Edit> edits;
        ImageResult reason;
    };
    // Where one edit would cause a different fault, others go with it. Top-down run-length 4 also
    // sets the bit count to 4, since on 8 bits the file would have a mismatch as well. Header
    // sizes 11, 13, 14 and 15 surround the accepted 12 and 16.
    const Case cases[] = {
        {"second byte not M", &rgb, {{1, 1, 'X'}}, ImageResult::bad_signature},
        {"first byte neither B nor a dump", &rgb, {{0, 1, 'C'}}, ImageResult::unknown_format},
        {"first byte zero", &rgb, {{0, 1, 0}}, ImageResult::unknown_format},
        {"planes 2", &rgb, {{26, 2, 2}}, ImageResult::bad_planes},
        {"compression 4", &rgb, {{30, 4, 4}}, ImageResult::unsupported_compression},
        {"compression 5", &rgb, {{30, 4, 5}}, ImageResult::unsupported_compression},
        {"compression 6", &rgb, {{30, 4, 6}}, ImageResult::unsupported_compression},
        {"compression with the top bit set",
         &rgb,
         {{30, 4, 0x80000001}},
         ImageResult::unsupported_compression},
        {"header size 14", &rgb, {{14, 4, 14}}, ImageResult::unsupported_header_size},
        {"header size 13", &rgb, {{14, 4, 13}}, ImageResult::unsupported_header_size},
        {"header size 15", &rgb, {{14, 4, 15}}, ImageResult::unsupported_header_size},
        {"header size 11", &rgb, {{14, 4, 11}}, ImageResult::unsupported_header_size},
        {"header size 0", &rgb, {{14, 4, 0}}, ImageResult::unsupported_header_size},
        {"width 0", &rgb, {{18, 4, 0}}, ImageResult::bad_width},
        {"width negative", &rgb, {{18, 4, uint32_t(-4)}}, ImageResult::bad_width},
        {"height 0", &rgb, {{22, 4, 0}}, ImageResult::bad_height},
        {"bit count 0", &rgb, {{28, 2, 0}}, ImageResult::unsupported_bit_count},
        {"bit count 3", &indexed, {{28, 2, 3}}, ImageResult::unsupported_bit_count},
        {"bit count 5", &indexed, {{28, 2, 5}}, ImageResult::unsupported_bit_count},
        {"bit count 6", &indexed, {{28, 2, 6}}, ImageResult::unsupported_bit_count},
        {"bit count 7", &indexed, {{28, 2, 7}}, ImageResult::unsupported_bit_count},
        {"bit count 33", &rgb, {{28, 2, 33}}, ImageResult::unsupported_bit_count},
        {"bit count 64", &rgb, {{28, 2, 64}}, ImageResult::unsupported_bit_count},
        {"top-down run-length 8",
         &indexed,
         {{22, 4, uint32_t(-2)}, {30, 4, 1}},
         ImageResult::top_down_run_length},
        {"top-down run-length 4",
         &indexed,
         {{22, 4, uint32_t(-2)}, {28, 2, 4}, {30, 4, 2}},
         ImageResult::top_down_run_length},
        {"run-length 8 on a 4-bit count",
         &indexed,
         {{28, 2, 4}, {30, 4, 1}},
         ImageResult::compression_bit_count_mismatch},
        {"run-length 4 on an 8-bit count",
         &indexed,
         {{30, 4, 2}},
         ImageResult::compression_bit_count_mismatch},
        {"run-length 8 on 24 bits",
         &rgb,
         {{30, 4, 1}},
         ImageResult::compression_bit_count_mismatch},
        {"run-length 4 on 24 bits",
         &rgb,
         {{30, 4, 2}},
         ImageResult::compression_bit_count_mismatch},
        {"bit fields on 8 bits",
         &indexed,
         {{30, 4, 3}},
         ImageResult::compression_bit_count_mismatch},
        {"bit fields on 4 bits",
         &indexed,
         {{28, 2, 4}, {30, 4, 3}},
         ImageResult::compression_bit_count_mismatch},
        {"bit fields on 1 bit (a coding of its own)",
         &indexed,
         {{28, 2, 1}, {30, 4, 3}},
         ImageResult::compression_bit_count_mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case edits its own copy, so the edits do not add up and the bases remain valid for
        // the loads at the end.
        Bytes file = *c.base;
        for (const Edit& e : c.edits) {
            if (e.size == 1)
                file[e.at] = uint8_t(e.value);
            else if (e.size == 2)
                put_u16(file, e.at, e.value);
            else
                put_u32(file, e.at, e.value);
        }
        expect_rejected_unchanged(file, c.reason);
    }
    // The unmutated bases do load.
    Image image = make_image(4, 2);
    // Shows that the edits alone cause the refusals; a base that failed by itself could let a case
    // pass for the wrong reason.
    EXPECT_EQ(load(indexed, image), ImageResult::ok);
    EXPECT_EQ(load(rgb, image), ImageResult::ok);
}

TEST_F(BmpReader, RejectsTablesAndMasksTheFileDoesNotHold)
{
    BmpHeader h;
    h.width = 2;
    h.height = 1;
    h.bit_count = 8;
    h.palette = distinct_palette(4);  // 4 of the 256 entries an 8-bit file must carry
    // The file holds 54 + 16 x 4 + 4 = 122 bytes, while 256 entries would end at 1078.
    expect_rejected_unchanged(make_bmp(h, {1, 2, 0, 0}), ImageResult::table_beyond_file);

    h.bit_count = 16;
    h.compression = 3;
    h.palette.clear();
    h.trailing_masks = {0xF800, 0x07E0};  // the blue mask is missing and the file ends
    // Two masks end at 62, which is also the end of the file; the third would need bytes 62 to 65.
    // The offset itself is within the file, so the missing mask is the only fault.
    h.data_offset = 14 + 40 + 8;
    Bytes file = make_bmp(h, {});
    expect_rejected_unchanged(file, ImageResult::masks_beyond_file);

    // A 108-byte header cut before its masks end.
    Bytes long_header = picture_24(2, 1, 108);
    // The header needs 14 + 108 = 122 bytes. The cut at 68 falls inside the fourth mask, which
    // occupies bytes 66 to 69.
    long_header.resize(68);
    expect_rejected_unchanged(long_header, ImageResult::header_too_short);
}

TEST_F(BmpReader, RefusesHugeClaimsInTinyFilesAtOnce)
{
    // Each header claims far more than its few bytes of data; none may be trusted for a size.
    struct Case {
        const char* what;
        uint32_t info_size;
        int32_t width;
        int32_t height;
        uint16_t bits;
        // When empty, the offset written by make_bmp stays, so the file's only problem is the
        // missing pixel data.
        std::optional<uint32_t> data_offset;
        ImageResult reason;
    };
    // The sizes are chosen to break 32-bit arithmetic: 2^30 pixels of 4 bytes make 2^32, which
    // would wrap to a row of 0 bytes and seem to fit. A header size of 0xFFFFFFF0 puts the table
    // at 0xFFFFFFFE, and adding its 1024 bytes passes 2^32. The offset of 60 in the table cases
    // lies inside the 70-byte file, so only the table is out of reach.
    const Case cases[] = {
        {"row of 2^31-1 pixels at 24 bits",
         40,
         INT_MAX,
         1,
         24,
         {},
         ImageResult::pixel_data_ends_early},
        {"row of 2^31-1 pixels at 32 bits (2^33 bytes)",
         40,
         INT_MAX,
         2,
         32,
         {},
         ImageResult::pixel_data_ends_early},
        {"row of 2^30 pixels at 32 bits (2^32 bytes)",
         40,
         1 << 30,
         2,
         32,
         {},
         ImageResult::pixel_data_ends_early},
        {"row of 2^31-1 pixels at 1 bit",
         40,
         INT_MAX,
         1,
         1,
         {},
         ImageResult::pixel_data_ends_early},
        {"2^31-1 squared, bottom-up",
         40,
         INT_MAX,
         INT_MAX,
         24,
         {},
         ImageResult::pixel_data_ends_early},
        {"2^31-1 squared, top-down",
         40,
         INT_MAX,
         -INT_MAX,
         24,
         {},
         ImageResult::pixel_data_ends_early},
        {"width 1, 2^31-1 rows bottom-up",
         40,
         1,
         INT_MAX,
         24,
         {},
         ImageResult::pixel_data_ends_early},
        {"width 1, 2^31 rows bottom-up at 8 bits",
         40,
         1,
         INT_MAX,
         8,
         {},
         ImageResult::pixel_data_ends_early},
        {"65535 squared, short header",
         12,
         65535,
         65535,
         24,
         {},
         ImageResult::pixel_data_ends_early},
        {"data offset 2^32-1", 40, 2, 2, 24, 0xFFFFFFFFu, ImageResult::data_offset_beyond_file},
        {"colour table 4 GB away", 0xFFFFFFF0u, 2, 2, 8, 60, ImageResult::table_beyond_file},
        {"colour table past the end", 1000, 2, 2, 4, 60, ImageResult::table_beyond_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BmpHeader h;
        // The two absurd header sizes cannot be built as real headers, so a 40-byte one is made
        // and its size field overwritten below.
        h.info_size = c.info_size == 0xFFFFFFF0u || c.info_size == 1000 ? 40 : c.info_size;
        h.width = c.width;
        h.height = c.height;
        h.bit_count = c.bits;
        // Only files whose header size stays true get a palette, so those with a false size are
        // just 54 + 16 bytes long and the claimed table lies past the end.
        if (c.bits <= 8 && c.info_size == h.info_size)
            h.palette = distinct_palette(c.bits);
        Bytes file = make_bmp(h, Bytes(16, 0x33));
        put_u32(file, 14, c.info_size);
        if (c.data_offset)
            put_u32(file, 10, *c.data_offset);
        // A reader that tried to allocate or walk the claimed size would fail or take very long
        // here; the refusal has to come from comparing sizes with the file's length.
        expect_rejected_unchanged(file, c.reason);
    }
}

TEST_F(BmpReader, HugeTopDownFileKeepsTheRowsItHolds)
{
    // 2^31 rows claimed, 3 stored: they are converted, and the result says the file is short.
    BmpHeader h;
    h.width = 2;
    // The magnitude of INT_MIN, 2^31, does not fit in an int, so the reader cannot simply negate
    // the height in 32 bits.
    h.height = INT_MIN;
    Bytes file = make_bmp(h, store_rows(2, 3, true, 24, colour_at));
    // Five rows taller than the data, so the missing rows show as fill colour. Top-down order
    // makes the three stored rows the top ones.
    Image image = make_image(4, 8);
    EXPECT_EQ(load(file, image), ImageResult::pixel_data_ends_early);
    expect_picture(image, 2, 3, [](int x, int y) { return 0xFF000000u | colour_at(x, y); });
}

// Stored-row layout of an uncompressed fixture, to say which rows a prefix of it holds.
struct RowLayout {
    // Position of the first stored row, after the headers and any table or masks.
    int64_t offset;
    int64_t need;    // bytes that must be present for a row to count
    // Can exceed need for packed rows: 10 pixels at 1 bit need 2 bytes of 4. At 8 bits and above
    // the fixtures set both alike, so a 24-bit row of 5 pixels counts only with its pad byte, all
    // 16 bytes.
    int64_t stride;  // bytes from one stored row to the next
    int height;
    bool top_down;
};

// Whether a file of headers and tables of data_offset bytes, cut to length bytes, gave what it
// must: past_headers once they are all there, else the reason for the part that is missing.
::testing::AssertionResult fits_the_cut(ImageResult result, size_t length, int64_t data_offset,
                                        ImageResult past_headers)
{
    // The order matters: length 0 has a reason of its own and must be tested before the general
    // one for fewer than 18 bytes.
    ImageResult want = past_headers;
    if (length == 0)
        want = ImageResult::empty_file;
    else if (length < 18)
        want = ImageResult::header_too_short;
    // In these ranges exactly one result is right. Between 18 bytes and the start of the data, the
    // reason depends on which part was cut, so the loop below accepts any of the four refusals.
    if (length == 0 || length < 18 || int64_t(length) >= data_offset) {
        if (result == want)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
            << image_result_text(result) << " instead of " << image_result_text(want);
    }
    // Cut inside the info header, the colour table or the masks, or before the data.
    for (ImageResult refusal :
         {ImageResult::header_too_short, ImageResult::table_beyond_file,
          ImageResult::masks_beyond_file, ImageResult::data_offset_beyond_file})
        if (result == refusal)
            return ::testing::AssertionSuccess();
    // Reached when a file without all its headers was read as a picture, or was refused for a
    // reason that does not fit the cut.
    return ::testing::AssertionFailure()
        << image_result_text(result) << " for a file cut before its pixel data";
}

TEST_F(BmpReader, EveryTruncationSaysWhereTheFileEndsAndKeepsCompleteRows)
{
    struct Case {
        const char* what;
        Bytes file;
        RowLayout rows;
    };
    std::vector<Case> cases;
    // The numbers after the file are offset, need, stride, height and row order: data at 54 and
    // four rows of 16 bytes, 118 bytes in all.
    cases.push_back({"24-bit bottom-up 5x4", picture_24(5, 4), {54, 16, 16, 4, false}});
    cases.push_back({"24-bit top-down 5x4", picture_24(5, 4, 40, true), {54, 16, 16, 4, true}});
    cases.push_back({"24-bit short header 3x3", picture_24(3, 3, 12), {26, 12, 12, 3, false}});
    {
        // Two 3-byte entries after the 26 header bytes put the rows at 32. The picture is wider
        // than the 6-pixel image below, so this case covers clipping as well.
        BmpHeader h;
        h.info_size = 12;
        h.width = 10;
        h.height = 3;
        h.bit_count = 1;
        h.palette = {0x102030, 0xF0E0D0};
        // The pad bytes of a packed row may be missing at the very end: only the 2 data bytes
        // count.
        cases.push_back(
            {"1-bit short header 10x3",
             make_bmp(
                 h, store_rows(10, 3, false, 1, [](int x, int y) { return uint32_t(x + y) % 2; })),
             {32, 2, 4, 3, false}});
    }
    {
        // Five 4-bit pixels fill two and a half bytes, so a row counts once 3 of its 4 bytes are
        // there. The 16 palette entries move the data to 54 + 64 = 118.
        BmpHeader h;
        h.width = 5;
        h.height = -3;
        h.bit_count = 4;
        h.palette = distinct_palette(4);
        cases.push_back(
            {"4-bit top-down 5x3",
             make_bmp(
                 h,
                 store_rows(5, 3, true, 4, [](int x, int y) { return uint32_t(x * 3 + y) % 16; })),
             {54 + 64, 3, 4, 3, true}});
    }
    {
        // The largest index is 2 x 70 + 2 x 9 = 158, so all of them fit in a byte. The 1024-byte
        // table makes this the case with the most cuts inside a table.
        BmpHeader h;
        h.width = 3;
        h.height = 3;
        h.bit_count = 8;
        h.palette = distinct_palette(8);
        cases.push_back(
            {"8-bit 3x3",
             make_bmp(
                 h,
                 store_rows(3, 3, false, 8, [](int x, int y) { return uint32_t(x * 70 + y * 9); })),
             {54 + 1024, 4, 4, 3, false}});
    }
    {
        // The three masks after the header take 12 bytes and put the data at 66, so cuts between
        // 54 and 65 fall within them.
        BmpHeader h;
        h.width = 3;
        h.height = 2;
        h.bit_count = 16;
        h.compression = 3;
        h.trailing_masks = {0xF800, 0x07E0, 0x001F};
        cases.push_back(
            {"16-bit fields 3x2",
             make_bmp(h,
                      store_rows(3, 2, false, 16,
                                 [](int x, int y) { return uint32_t(x * 9000 + y * 77); })),
             {66, 8, 8, 2, false}});
    }
    {
        // The masks lie inside the 124-byte header, so the data follows at 138. Rows of two 4-byte
        // pixels need no padding.
        BmpHeader h;
        h.info_size = 124;
        h.width = 2;
        h.height = 3;
        h.bit_count = 32;
        h.compression = 3;
        h.header_masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
        cases.push_back(
            {"32-bit fields, 124-byte header 2x3",
             make_bmp(h,
                      store_rows(2, 3, false, 32,
                                 [](int x, int y) { return 0x40000000u | colour_at(x, y); })),
             {138, 8, 8, 3, false}});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Catches a wrong RowLayout before it is used: headers and rows must add up to the exact
        // file length, with nothing after them.
        ASSERT_EQ(int64_t(c.file.size()), c.rows.offset + c.rows.stride * c.rows.height);
        // Loaded from the whole file over the same pattern, this image supplies the expected value
        // of each pixel whose row survives a cut.
        Image full = make_image(6, 5);
        fill_pattern(full);
        ASSERT_EQ(load(c.file, full), ImageResult::ok);
        // Stops short of the full size, which the load above has covered, and starts at 0 for the
        // empty file.
        for (size_t length = 0; length < c.file.size(); ++length) {
            SCOPED_TRACE(testing::Message() << "length " << length);
            Image image = make_image(6, 5);
            fill_pattern(image);
            const std::vector<uint32_t> before = pixels_of(image);
            const ImageResult result =
                load(Bytes(c.file.begin(), c.file.begin() + int64_t(length)), image);
            // Tracks rows rather than the file length, because a cut can remove only padding. The
            // 1-bit file has 44 bytes and its last row needs bytes 40 and 41, so lengths 42 and 43
            // must still give ok.
            bool all_rows = true;
            for (int y = 0; y < 5; ++y) {
                const bool in_file = y < c.rows.height;
                // A bottom-up file stores y = 0 last, so a cut takes away the top rows first; a
                // top-down one loses the bottom rows.
                const int stored = c.rows.top_down ? y : c.rows.height - 1 - y;
                // For the bottom-up 5 x 4 file cut to 100 bytes, stored rows 0 and 1 end at 70 and
                // 86 and count, while row 2 would end at 102. So only y = 3 and y = 2 may change.
                const bool complete =
                    c.rows.offset + stored * c.rows.stride + c.rows.need <= int64_t(length);
                if (in_file && !complete)
                    all_rows = false;
                // A partly stored row must keep its whole old content, not just the pixels whose
                // bytes are missing.
                for (int x = 0; x < 6; ++x) {
                    const uint32_t want =
                        in_file && complete ? image_row(full, y)[x] : before[size_t(y) * 6 + x];
                    ASSERT_EQ(image_row(image, y)[x], want) << "pixel " << x << "," << y;
                }
            }
            ASSERT_TRUE(
                fits_the_cut(result, length, c.rows.offset,
                             all_rows ? ImageResult::ok : ImageResult::pixel_data_ends_early));
        }
    }
}

TEST_F(BmpReader, UnopenableFilesGiveCannotOpen)
{
    Image image = make_image(4, 4);
    fill_pattern(image);
    const std::vector<uint32_t> before = pixels_of(image);
    // These failures share one image, and a single comparison after them shows that none has
    // written to it.
    EXPECT_EQ(read_bmp(dir.file("missing.bmp"), image), ImageResult::cannot_open);
    EXPECT_EQ(read_bmp("", image), ImageResult::cannot_open);
    EXPECT_EQ(read_bmp(dir.path(), image), ImageResult::not_a_regular_file);  // a folder
    // A FIFO is not opened for reading (which would wait for a writer).
    ASSERT_EQ(mkfifo(dir.file("pipe.bmp").c_str(), 0600), 0);
    EXPECT_EQ(read_bmp(dir.file("pipe.bmp"), image), ImageResult::not_a_regular_file);
    // A name with a NUL inside names no file; cut at the NUL it would name a real one.
    write_file(dir.file("real.bmp"), picture_24(2, 2));
    // The string is built with an explicit length of 1 because a plain literal would end at the
    // NUL and lose it.
    EXPECT_EQ(read_bmp(dir.file("real.bmp") + std::string(1, '\0') + "x", image),
              ImageResult::cannot_open);
    EXPECT_EQ(pixels_of(image), before);
    EXPECT_EQ(load({}, image), ImageResult::empty_file);  // it opens but is not an image
    EXPECT_EQ(pixels_of(image), before);
}

TEST_F(BmpReader, DecodesRunLengthEightBitWithSkipsKeepingPixels)
{
    const int width = 6, height = 4;
    BmpHeader h = run_length_header(width, height);
    const Bytes codes = {
        3, 1, 0, 3, 2, 3, 4, 0,  // bottom line: three of 1, then 2 3 4 literally (padded)
        0, 0,                    // end of line
        2, 5,                    // two of 5
        0, 2, 2, 1,              // delta: 2 right, 1 up
        1, 6,                    // one 6
        0, 0,                    // end of line
        8, 7,                    // eight of 7: the last two fall beyond the width
        0, 1,                    // end of bitmap
    };
    // On the second line, two 5s leave the position at x = 2. The delta moves it to x = 4 one line
    // up, where the single 6 lands, so that row has one new pixel and the line below keeps its
    // last four.
    const Bytes file = make_bmp(h, codes);
    Image image = make_image(8, 5);
    fill_pattern(image);
    const std::vector<uint32_t> before = pixels_of(image);
    ASSERT_EQ(load(file, image), ImageResult::ok);
    // Picture rows, top first; -1 keeps the pixel's previous value.
    const int expected[height][width] = {
        {7, 7, 7, 7, 7, 7}, {-1, -1, -1, -1, 6, -1}, {5, 5, -1, -1, -1, -1}, {1, 1, 1, 2, 3, 4}};
    // Covers the whole 8 x 5 image. Columns 6 and 7 matter most: the run of eight 7s would fit the
    // image there, but it has to stop at the picture's width of 6.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 8; ++x) {
            const int index = x < width && y < height ? expected[y][x] : -1;
            const uint32_t want =
                index < 0 ? before[size_t(y) * 8 + x] : 0xFF000000u | h.palette[size_t(index)];
            EXPECT_EQ(image_row(image, y)[x], want) << x << "," << y;
        }
}

TEST_F(BmpReader, DecodesRunLengthFourBitWithAlternatingNibbles)
{
    const int width = 7, height = 2;
    // At 4 bits a run alternates between the high and low half of its byte, and a literal takes
    // the high half first. In 0x50 only the 5 is used, since the count is 3.
    BmpHeader h = run_length_header(width, height, 4);
    const Bytes codes = {
        4, 0x12,                       // 1 2 1 2
        0, 3,    0x34, 0x50,           // literal 3 4 5 (two bytes: no pad)
        0, 0,                          // end of line
        0, 5,    0xAB, 0xCD, 0xE0, 0,  // literal A B C D E (three bytes + pad)
        0, 1,                          // end of bitmap: the last two pixels keep theirs
    };
    Image image = make_image(8, 2);
    fill_pattern(image);
    const std::vector<uint32_t> before = pixels_of(image);
    ASSERT_EQ(load(make_bmp(h, codes), image), ImageResult::ok);
    // Rows are top first. The bottom one is full with 4 + 3 = 7 pixels; the top one ends after
    // five, and -1 marks the two that keep their old value.
    const int expected[height][width] = {{10, 11, 12, 13, 14, -1, -1}, {1, 2, 1, 2, 3, 4, 5}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 8; ++x) {
            const int index = x < width ? expected[y][x] : -1;
            const uint32_t want =
                index < 0 ? before[size_t(y) * 8 + x] : 0xFF000000u | h.palette[size_t(index)];
            EXPECT_EQ(image_row(image, y)[x], want) << x << "," << y;
        }
}

TEST_F(BmpReader, RunLengthEndsWhenCodesPassTheLastLine)
{
    // Neither file has an end-of-bitmap code, so an ok result can come only from the position
    // having moved past the top line.
    BmpHeader h = run_length_header(2, 2);
    Image image = make_image(2, 2);
    // A delta up past the top: the picture is complete, whatever follows.
    ASSERT_EQ(load(make_bmp(h, {2, 9, 0, 2, 0, 5, 0xFF}), image), ImageResult::ok);
    // Checks the run drawn before the delta; the top row was jumped over and keeps its fill
    // colour.
    EXPECT_EQ(image_row(image, 1)[1], 0xFF000000u | h.palette[9]);
    EXPECT_EQ(image_row(image, 0)[0], image_fill_colour);
    // Line ends past the top: the same.
    ASSERT_EQ(load(make_bmp(h, {2, 3, 0, 0, 2, 4, 0, 0}), image), ImageResult::ok);
    // The first line end moves to the top row, where the 4s are drawn, and the second moves past
    // it and completes the picture.
    EXPECT_EQ(image_row(image, 0)[0], 0xFF000000u | h.palette[4]);
}

TEST_F(BmpReader, RunLengthOfHugePictureInTinyFileFinishesAtOnce)
{
    // Deltas and runs cost no memory whatever the claimed size; the bottom lines of a picture
    // this tall are far below the image, so nothing lands in it.
    BmpHeader h = run_length_header(INT_MAX, INT_MAX);
    Image image = make_image(4, 4);
    fill_pattern(image);
    const std::vector<uint32_t> before = pixels_of(image);
    EXPECT_EQ(load(make_bmp(h, {255, 1, 0, 2, 255, 255, 0, 0, 0, 1}), image), ImageResult::ok);
    EXPECT_EQ(pixels_of(image), before);
    EXPECT_EQ(load(make_bmp(h, {255, 1, 0, 2, 255, 255}), image),
              ImageResult::pixel_data_ends_early);  // no end code
    EXPECT_EQ(pixels_of(image), before);
}

TEST_F(BmpReader, EveryRunLengthTruncationKeepsOnlyDecodedPixels)
{
    // The 4-bit header is copied from this one; bit count, compression and palette must change
    // together to stay consistent.
    BmpHeader h8 = run_length_header(5, 3);
    BmpHeader h4 = h8;
    h4.bit_count = 4;
    h4.compression = 2;
    h4.palette = distinct_palette(4);
    // Both files end with the end-of-bitmap code and do not pass the top line before it. Any
    // shorter prefix therefore lacks its proper end, even if all visible pixels are already
    // decoded.
    const Bytes files[] = {
        make_bmp(h8, {2, 1, 0, 3, 7, 8, 9, 0, 0, 0, 4, 2, 0, 2, 1, 0, 5, 6, 0, 0, 0, 1}),
        make_bmp(h4, {5, 0x12, 0, 0, 0, 5, 0x34, 0x56, 0x70, 0, 0, 0, 0, 2, 2, 0, 3, 0x9A, 0, 1}),
    };
    for (const Bytes& file : files) {
        Image full = make_image(6, 4);
        fill_pattern(full);
        const std::vector<uint32_t> before = pixels_of(full);
        ASSERT_EQ(load(file, full), ImageResult::ok);
        const std::vector<uint32_t> decoded = pixels_of(full);
        // If decoding changed nothing, the per-pixel check below would hold for any file.
        ASSERT_NE(decoded, before);
        for (size_t length = 0; length < file.size(); ++length) {
            SCOPED_TRACE(testing::Message() << "length " << length);
            Image image = make_image(6, 4);
            fill_pattern(image);
            // Once the headers are complete, the only right answer is that the pixel data ends
            // early. The start of the codes is read from bytes 10 to 13 of the file itself.
            ASSERT_TRUE(fits_the_cut(
                load(Bytes(file.begin(), file.begin() + int64_t(length)), image), length,
                int64_t(load_u32(file.data() + 10)), ImageResult::pixel_data_ends_early));
            const std::vector<uint32_t> got = pixels_of(image);
            // How much of a cut run or literal gets drawn is left open: each pixel may be old or
            // final, but no third value, such as one decoded from bytes past the cut, is allowed.
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_TRUE(got[i] == decoded[i] || got[i] == before[i]) << "pixel " << i;
        }
    }
}

TEST_F(BmpReader, DumpCopiesPixelBytesOnlyAndNeverPastTheStorage)
{
    // Builds a dump: after 0xFE a 4-byte count, 5 header bytes in all; otherwise 4 bytes that are
    // ignored and a 2-byte count, 7 in all. The bytes that follow are chosen separately from the
    // count, so that the two can disagree.
    auto dump = [](uint8_t kind, uint32_t count, size_t bytes) {
        Bytes file = {kind};
        if (kind == 0xFE) {
            append_u32(file, count);
        } else {
            append_u32(file, 0xDEADBEEF);  // ignored
            file.push_back(uint8_t(count));
            file.push_back(uint8_t(count >> 8));
        }
        for (size_t i = 0; i < bytes; ++i)
            file.push_back(uint8_t(i * 7 + 1));
        return file;
    };
    struct Case {
        const char* what;
        Bytes file;
        size_t copied;  // bytes of the 64-byte storage that come from the file
        ImageResult result;
    };
    // Copied is the smallest of the count, the bytes present and the 64 of storage: count 40 with
    // 10 bytes gives 10. Running out of bytes is still ok here, unlike in a BMP; only an
    // incomplete count is refused.
    const Case cases[] = {
        {"whole storage", dump(0xFE, 64, 64), 64, ImageResult::ok},
        {"count beyond the storage is cut", dump(0xFE, 100000, 1000), 64, ImageResult::ok},
        {"count of 2^32-1", dump(0xFE, 0xFFFFFFFF, 80), 64, ImageResult::ok},
        {"fewer bytes than counted", dump(0xFE, 40, 10), 10, ImageResult::ok},
        {"fewer bytes than storage", dump(0xFE, 20, 20), 20, ImageResult::ok},
        {"count zero", dump(0xFE, 0, 30), 0, ImageResult::ok},
        {"short form", dump(0xFD, 24, 30), 24, ImageResult::ok},
        {"short form beyond the storage", dump(0xFD, 0xFFFF, 300), 64, ImageResult::ok},
        {"count cut short", Bytes{0xFE, 10, 0, 0}, 0, ImageResult::header_too_short},
        {"short form count cut short", Bytes{0xFD, 1, 2, 3, 4, 5}, 0,
         ImageResult::header_too_short},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = make_image(4, 4);  // 64 bytes of storage
        fill_pattern(image);
        const std::vector<uint32_t> before = pixels_of(image);
        // Kept to show that the dump is copied into the existing storage and not into a new block.
        uint32_t* const storage = image.pixels;
        ASSERT_EQ(load(c.file, image), c.result);
        EXPECT_EQ(image.width, 4);
        EXPECT_EQ(image.height, 4);
        EXPECT_EQ(image.pitch, 16);
        EXPECT_EQ(image.bytes_per_pixel, 4);
        EXPECT_EQ(image.pixels, storage);
        // Compared as bytes because a copy may stop inside a pixel: 10 bytes are two and a half
        // pixels, and the other half must keep its old value.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(image.pixels);
        const uint8_t* old = reinterpret_cast<const uint8_t*>(before.data());
        // Where the pixel bytes start in the file. The two cases with a cut count copy nothing, so
        // the check below does not index past their end.
        const size_t header = c.file[0] == 0xFE ? 5 : 7;
        for (size_t i = 0; i < 64; ++i)
            ASSERT_EQ(bytes[i], i < c.copied ? c.file[header + i] : old[i]) << "byte " << i;
    }
    Image empty;  // no storage at all: nothing to copy into
    EXPECT_EQ(load(dump(0xFE, 64, 64), empty), ImageResult::ok);
}

TEST_F(BmpReader, ReadsIntoAnImageWithoutStorage)
{
    Image empty;
    // A valid picture with nowhere to go is still a success: everything is clipped away, and the
    // reader must neither allocate storage nor write through the null pointer.
    EXPECT_EQ(load(picture_24(3, 3), empty), ImageResult::ok);
    EXPECT_EQ(empty.pixels, nullptr);
}

}  // namespace
