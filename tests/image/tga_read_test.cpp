// The TGA reader: each kind, depth and origin against the BMP of the same picture, the alpha a
// file declares, and headers or data that are cut, empty or lying.
#include "image/picture_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace picture_fixture;
using fixture::Bytes;

// Alpha is 255 for every pixel; tga_case puts its own alpha in for 32-bit files. The sums wrap at
// 256 in the casts. Pixel (3, 2) is in run 1, giving red 53 + 34 = 87, green 7 + 202 = 209 and
// blue 29 + 6 + 1 = 36.
Rgba colour_at(int x, int y)
{
    // Runs of equal pixels along rows, so the run-length files hold runs as well as raw packets.
    const int run = x / 3;
    return {uint8_t(run * 53 + y * 17), uint8_t(run * 7 + y * 101), uint8_t(run * 29 + y * 3 + 1),
            255};
}

// Both ends of the range and the two values on either side of its middle, so a reader that cuts
// alpha at half and one that keeps it can both be told from one that ignores it.
constexpr uint8_t alpha_cycle[4] = {0, 127, 128, 255};

// stb_image widens 5-bit channels as c * 255 / 31.
uint8_t widen5(uint32_t c) { return uint8_t(c * 255 / 31); }

// One row of the table below. tga_case turns it into a file together with the picture a reader
// must find in it.
struct TgaCase {
    const char* name;
    int kind;        // 1, 2, 3 (the run-length form is made from each)
    int bits;        // stored bits per pixel (or index)
    int map_bits;    // for kind 1
    // With 32-bit true colour, 0 here means the file still stores alpha bytes but the expected
    // picture is opaque.
    int alpha_bits;  // descriptor bits 0-3
};

// Each row is read in 2 forms, from 4 origins and at 3 sizes, so a new row adds 24 files to the
// test.
const TgaCase tga_cases[] = {
    {"true colour 24", 2, 24, 0, 0},
    {"true colour 32 with alpha", 2, 32, 0, 8},
    {"true colour 32 without alpha bits", 2, 32, 0, 0},
    {"true colour 16", 2, 16, 0, 1},
    {"true colour 15", 2, 15, 0, 0},
    {"mapped 8 into 24", 1, 8, 24, 0},
    {"mapped 8 into 32 with alpha", 1, 8, 32, 8},
    {"mapped 8 into 16", 1, 8, 16, 0},
    {"mapped 16 into 24", 1, 16, 24, 0},
    {"grey 8", 3, 8, 0, 0},
};

// The file and the picture it holds.
std::pair<Bytes, Picture> tga_case(const TgaCase& c, bool run_length, int descriptor_origin,
                                   int width, int height)
{
    TgaRecipe recipe;
    // A run-length kind is the plain kind plus 8: true colour 2 becomes 10.
    recipe.kind = c.kind + (run_length ? 8 : 0);
    recipe.width = width;
    recipe.height = height;
    recipe.bits = c.bits;
    // The origin uses bits 4 and 5 and the alpha count bits 0 to 3, so the two never overlap: 0x20
    // | 8 is 0x28.
    recipe.descriptor = descriptor_origin | c.alpha_bits;
    // Rounds up to whole bytes, so a 15-bit pixel takes (15 + 7) / 8 = 2.
    const int pixel_bytes = (c.bits + 7) / 8;
    // stored gives the raw value the file holds at a pixel, picture the colour it must be read as.
    // Each branch below sets both from the same source, so they can differ just where the format
    // loses or ignores something.
    std::function<uint32_t(int, int)> stored;
    Picture picture;
    if (c.kind == 1) {
        // A map of 200 entries; each pixel's index is its colour's.
        const int entries = 200;
        recipe.map_length = entries;
        recipe.map_bits = c.map_bits;
        std::vector<Rgba> map;
        for (int i = 0; i < entries; ++i) {
            Rgba e{uint8_t(i * 37 + 11), uint8_t(255 - i), uint8_t(i * 91 + 5), alpha_cycle[i % 4]};
            if (c.map_bits == 16) {
                // The low three bits are lost here, so the expected colour has to be worked out
                // again from the five kept. Entry 2 has red 85, stored as 10 and expected back as
                // 10 * 255 / 31 = 82.
                const uint32_t r = e.red >> 3, g = e.green >> 3, b = e.blue >> 3;
                const uint32_t v = r << 10 | g << 5 | b;
                recipe.map.push_back(uint8_t(v));
                recipe.map.push_back(uint8_t(v >> 8));
                e = {widen5(r), widen5(g), widen5(b), 255};
            } else {
                recipe.map.push_back(e.blue);
                recipe.map.push_back(e.green);
                recipe.map.push_back(e.red);
                if (c.map_bits == 32)
                    recipe.map.push_back(e.alpha);
                else
                    e.alpha = 255;
            }
            // Pushed after the changes above, so map holds the colours as they should be read, not
            // as they were first made up.
            map.push_back(e);
        }
        // The remainder keeps every index inside the map at any picture size, and below 256 so
        // that it fits an 8-bit index too. Indices past the map have their own test further down.
        auto index = [=](int x, int y) { return uint32_t(x / 3 + y * 7) % uint32_t(entries); };
        stored = index;
        picture = make_picture(width, height, [&](int x, int y) { return map[index(x, y)]; });
    } else if (c.kind == 3) {
        auto grey = [](int x, int y) { return uint8_t(x / 3 * 11 + y * 5); };
        stored = [=](int x, int y) { return uint32_t(grey(x, y)); };
        picture = make_picture(width, height, [&](int x, int y) {
            const uint8_t g = grey(x, y);
            return Rgba{g, g, g, 255};
        });
    } else if (c.bits <= 16) {
        // Red, green and blue cut to five bits. Pixel (3, 2), with 87, 209 and 36, gives 10, 26
        // and 4; it is stored as 0x2B44, or 0xAB44 in a 16-bit file, and expected as 82, 213 and
        // 32.
        auto five = [](int x, int y) {
            const Rgba p = colour_at(x, y);
            return std::array<uint32_t, 3>{uint32_t(p.red >> 3), uint32_t(p.green >> 3),
                                           uint32_t(p.blue >> 3)};
        };
        // The top bit (an attribute bit in 16-bit files) is set everywhere: it is not alpha.
        stored = [=](int x, int y) {
            const auto v = five(x, y);
            return v[0] << 10 | v[1] << 5 | v[2] | (c.bits == 16 ? 0x8000u : 0u);
        };
        picture = make_picture(width, height, [&](int x, int y) {
            const auto v = five(x, y);
            return Rgba{widen5(v[0]), widen5(v[1]), widen5(v[2]), 255};
        });
    } else {
        const bool alpha = c.bits == 32;
        auto value = [=](int x, int y) {
            Rgba p = colour_at(x, y);
            // Alpha changes with the run of three pixels, not with each pixel, so equal neighbours
            // stay equal and the run-length form still has runs to pack.
            p.alpha = alpha ? alpha_cycle[(x / 3 + y) % 4] : 255;
            return p;
        };
        stored = [=](int x, int y) {
            const Rgba p = value(x, y);
            return uint32_t(p.blue) | uint32_t(p.green) << 8 | uint32_t(p.red) << 16 |
                uint32_t(p.alpha) << 24;
        };
        // Without declared alpha bits the file still holds the cycling values, such as 127, but
        // the picture expects 255: the reader has to go by the descriptor and not by the data.
        const bool declared = c.alpha_bits != 0;
        picture = make_picture(width, height, [&](int x, int y) {
            Rgba p = value(x, y);
            if (!declared)
                p.alpha = 255;
            return p;
        });
    }
    // The descriptor must be complete by now, because the same origin has to decide the pixel
    // order here and stand in the header.
    const Bytes pixels = tga_pixels(width, height, recipe.descriptor, pixel_bytes, stored);
    recipe.data = run_length ? tga_run_length(pixels, pixel_bytes) : pixels;
    return {make_tga(recipe), picture};
}

TEST(TgaReader, EveryKindDepthAndOriginReadsAsTheBmpOfTheSamePicture)
{
    TempFolder folder;
    // 37 is no multiple of 3, so its rows end in a run of a single pixel; 300x270 is larger than
    // the 256x256 texture both ways.
    const struct {
        int width, height;
    } sizes[] = {{37, 23}, {1, 1}, {300, 270}};
    const struct {
        const char* name;
        int descriptor;
    } origins[] = {
        {"bottom-left", 0}, {"top-left", 0x20}, {"bottom-right", 0x10}, {"top-right", 0x30}};
    for (const TgaCase& c : tga_cases)
        for (bool run_length : {false, true})
            for (const auto& origin : origins)
                for (const auto size : sizes) {
                    SCOPED_TRACE(std::string(c.name) + (run_length ? " run-length " : " ") +
                                 origin.name + " " + std::to_string(size.width) + "x" +
                                 std::to_string(size.height));
                    auto [tga, picture] =
                        tga_case(c, run_length, origin.descriptor, size.width, size.height);
                    const std::string path = folder.file("case.tga");
                    fixture::write_file(path, tga);
                    Image read = fresh();
                    const PictureRead result =
                        read_picture(path, read, PictureReadOptions{true, {}});
                    ASSERT_EQ(result.error, ImageResult::ok) << picture_error_text(result);
                    EXPECT_EQ(result.format, PictureFormat::tga);
                    // The reported size is that of the file, even where the picture is larger than
                    // the texture.
                    EXPECT_EQ(result.width, size.width);
                    EXPECT_EQ(result.height, size.height);
                    expect_same_as_bmp(read, bmp_of(picture, folder.file("case.bmp")), picture);
                }
}

// A valid 24-bit file for the tests below to cut or edit. Equal pixels come in pairs along a row,
// with a single one at the end of the default width of 9, so the run-length form holds both runs
// and lone pixels.
Bytes small_tga(int kind = 2, int width = 9, int height = 7)
{
    TgaRecipe recipe;
    recipe.kind = kind;
    recipe.width = width;
    recipe.height = height;
    const Bytes pixels = tga_pixels(
        width, height, 0, 3, [](int x, int y) { return uint32_t(x / 2 * 0x10203 + y * 0x30201); });
    recipe.data = kind >= 8 ? tga_run_length(pixels, 3) : pixels;
    return make_tga(recipe);
}

TEST(TgaReader, AFileCutInItsHeaderIsRefusedWithTheImageUnchanged)
{
    const Bytes tga = small_tga();
    TempFolder folder;
    // The header is 18 bytes, so these are all the lengths that fall short of it, the empty file
    // included.
    for (size_t length = 0; length < 18; ++length) {
        SCOPED_TRACE(length);
        const Bytes cut(tga.begin(), tga.begin() + std::ptrdiff_t(length));
        Image image = fresh();
        EXPECT_EQ(read_tga_bytes(cut.data(), cut.size(), image).error,
                  ImageResult::header_too_short);
        // Without its whole header a file is no TGA one can tell.
        fixture::write_file(folder.file("cut.tga"), cut);
        const PictureRead read =
            read_picture(folder.file("cut.tga"), image, PictureReadOptions{true, {}});
        EXPECT_NE(read.error, ImageResult::ok);
        // Checked after both reads, since both were given the same image.
        EXPECT_TRUE(untouched(image));
    }
}

TEST(TgaReader, PixelDataThatEndsEarlyIsRefusedWithTheImageUnchanged)
{
    for (int kind : {2, 10}) {
        const Bytes tga = small_tga(kind);
        // 18 leaves no pixel data at all, 19 a single byte of it, 40 stops within a pixel of the
        // plain file (22 bytes are 7 pixels and one byte), and the last lacks just the final byte.
        for (size_t length : {size_t(18), size_t(19), size_t(40), tga.size() - 1}) {
            SCOPED_TRACE(std::to_string(kind) + " cut to " + std::to_string(length));
            const Bytes cut(tga.begin(), tga.begin() + std::ptrdiff_t(length));
            Image image = fresh();
            const PictureRead read = read_tga_bytes(cut.data(), cut.size(), image);
            EXPECT_EQ(read.error, ImageResult::pixel_data_ends_early);
            EXPECT_TRUE(untouched(image));
        }
        // The uncut file must read, or the refusals above could come from something else in it.
        Image whole = fresh();
        EXPECT_EQ(read_tga_bytes(tga.data(), tga.size(), whole).error, ImageResult::ok);
    }
}

TEST(TgaReader, LyingOrUnreadableHeadersGiveTheirReason)
{
    // Each edit changes header bytes of a valid file: 0 is the id length, 1 the map flag, 2 the
    // kind, 3 the first map entry, 5 the map length, 7 the map entry bits, 12 the width, 14 the
    // height and 16 the pixel bits.
    const struct {
        const char* what;
        void (*edit)(Bytes& tga);
        ImageResult error;
    } cases[] = {
        {"width 0", [](Bytes& tga) { fixture::put_u16(tga, 12, 0); }, ImageResult::bad_width},
        {"height 0", [](Bytes& tga) { fixture::put_u16(tga, 14, 0); }, ImageResult::bad_height},
        {"width 60000", [](Bytes& tga) { fixture::put_u16(tga, 12, 60000); },
         ImageResult::too_large},
        {"height 8193", [](Bytes& tga) { fixture::put_u16(tga, 14, 8193); },
         ImageResult::too_large},
        {"32000 x 32000 run-length with a few bytes",
         [](Bytes& tga) {
             // 8000 a side passes the size limit that 8193 trips, so the refusal has to come from
             // the pixel data running out.
             tga[2] = 10;
             fixture::put_u16(tga, 12, 8000);
             fixture::put_u16(tga, 14, 8000);
         },
         ImageResult::pixel_data_ends_early},
        {"colour map past the file",
         [](Bytes& tga) {
             tga[1] = 1;
             tga[2] = 1;
             // 4000 entries of 3 bytes need 12000 bytes, far more than the small file holds.
             fixture::put_u16(tga, 5, 4000);
             tga[7] = 24;
             tga[16] = 8;
         },
         ImageResult::colour_map_beyond_file},
        {"colour map of no entries",
         [](Bytes& tga) {
             // The map length at byte 5 is left as it was, at 0.
             tga[1] = 1;
             tga[2] = 1;
             tga[7] = 24;
             tga[16] = 8;
         },
         ImageResult::tga_unsupported},
        {"colour map from entry 5",
         [](Bytes& tga) {
             tga[1] = 1;
             tga[2] = 1;
             // The ten entries take 30 bytes, which the file has, so it is the first entry of 5
             // that gets it refused.
             fixture::put_u16(tga, 3, 5);
             fixture::put_u16(tga, 5, 10);
             tga[7] = 24;
             tga[16] = 8;
         },
         ImageResult::tga_unsupported},
        {"true colour of 8 bits", [](Bytes& tga) { tga[16] = 8; }, ImageResult::tga_unsupported},
        {"grey of 24 bits", [](Bytes& tga) { tga[2] = 3; }, ImageResult::tga_unsupported},
        {"mapped kind without a map", [](Bytes& tga) { tga[2] = 1; }, ImageResult::tga_unsupported},
        {"id field past the file", [](Bytes& tga) { tga[0] = 255; },
         ImageResult::pixel_data_ends_early},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes tga = small_tga();
        c.edit(tga);
        Image image = fresh();
        const PictureRead read = read_tga_bytes(tga.data(), tga.size(), image);
        EXPECT_EQ(read.error, c.error) << picture_error_text(read);
        // A reason a user may see must have words, whichever error it is.
        EXPECT_FALSE(picture_error_text(read).empty());
        EXPECT_TRUE(untouched(image));
    }
}

// stb_image would take entry 0 for an index past the map: the file is refused instead.
TEST(TgaReader, ColourIndicesPastTheMapAreRefused)
{
    // The map has 4 entries, so 3 is the last valid index, 4 the first one past it and 255 one far
    // beyond. 255 fits both index sizes.
    for (int bits : {8, 16})
        for (bool run_length : {false, true})
            for (uint32_t last : {3u, 4u, 255u}) {
                SCOPED_TRACE(std::to_string(bits) + (run_length ? " run-length " : " ") +
                             "with a largest index " + std::to_string(last));
                TgaRecipe recipe;
                recipe.kind = run_length ? 9 : 1;
                recipe.width = 5;
                recipe.height = 3;
                recipe.bits = bits;
                recipe.map_length = 4;
                recipe.map_bits = 24;
                recipe.map = Bytes{0, 0, 255, 0, 255, 0, 255, 0, 0, 40, 80, 120};
                // One pixel carries the index under test and the other 14 stay within 0 to 3, so a
                // single bad index must be enough to refuse the file.
                const Bytes pixels = tga_pixels(5, 3, 0, bits / 8, [=](int x, int y) {
                    return x == 4 && y == 2 ? last : uint32_t(x + y) % 4;
                });
                recipe.data = run_length ? tga_run_length(pixels, bits / 8) : pixels;
                const Bytes tga = make_tga(recipe);
                Image image = fresh();
                const PictureRead read = read_tga_bytes(tga.data(), tga.size(), image);
                if (last < 4) {
                    EXPECT_EQ(read.error, ImageResult::ok) << picture_error_text(read);
                } else {
                    EXPECT_EQ(read.error, ImageResult::colour_index_beyond_map);
                    EXPECT_EQ(picture_error_text(read), "colour index beyond the colour map");
                    // The valid pixels must not reach the image either, wherever in the data the
                    // bad index turns up.
                    EXPECT_TRUE(untouched(image));
                }
            }
}

}  // namespace
