// The PNG reader: every colour type and depth against the BMP of the same picture, the limits,
// the row-by-row decoding of large pictures, and files that are cut or corrupt.
#include "image/picture_fixture.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A chunk of the type, sealed with its CRC.
Bytes png_chunk(const char* type, const Bytes& data)
{
    Bytes chunk(data.size() + 12, 0);
    put_u32_be(chunk, 0, uint32_t(data.size()));
    std::copy(type, type + 4, chunk.begin() + 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    put_u32_be(chunk, chunk.size() - 4, png_crc(chunk.data() + 4, data.size() + 4));
    return chunk;
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The PNG with chunks put after its header and, with after, before its IEND.
Bytes with_chunks(Bytes png, const std::vector<Bytes>& before, const std::vector<Bytes>& after = {})
{
    for (auto chunk = after.rbegin(); chunk != after.rend(); ++chunk)
        png.insert(png.end() - 12, chunk->begin(), chunk->end());
    for (auto chunk = before.rbegin(); chunk != before.rend(); ++chunk)
        png.insert(png.begin() + 33, chunk->begin(), chunk->end());
    return png;
}

// size zero bytes as a zlib stream: a few bytes per megabyte of what it inflates to.
Bytes deflated_zeros(size_t size)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, 1), Z_OK);
    const Bytes zeros(size_t(1) << 20, 0);
    Bytes out(deflateBound(&stream, uLong(size)));
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    for (size_t left = size; left > 0;) {
        const size_t step = std::min(left, zeros.size());
        stream.next_in = const_cast<uint8_t*>(zeros.data());
        stream.avail_in = uInt(step);
        EXPECT_EQ(deflate(&stream, Z_NO_FLUSH), Z_OK);
        left -= step;
    }
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Reads the PNG from memory in a child process whose address space may grow by at most cap
// bytes past what it holds at the start: the reason the read gave, or -1 when the child did not
// end by itself.
int read_with_memory_cap(const Bytes& png, size_t cap)
{
    Image image = fresh();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        unsigned long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%lu", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t held = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
        const rlimit limit{held + cap, held + cap};
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(99);
        _exit(int(read_png_bytes(png.data(), png.size(), image).error));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Chunks the reader does not use are skipped unread: a zTXt, iTXt or iCCP that inflates to far
// more than the read may take, and a chunk whose length runs far past the file, each read
// within 64 MiB. Inflated or allocated, any of them would need four times that.
TEST(PngReader, AncillaryChunksItDoesNotUseCostNoMemory)
{
    const Bytes bomb = deflated_zeros(size_t(256) << 20);
    const auto compressed = [&bomb](const std::string& head) {
        Bytes data = text_bytes(head);
        data.insert(data.end(), bomb.begin(), bomb.end());
        return data;
    };
    const Bytes plain = small_png();
    Bytes lying_text(plain.begin(), plain.begin() + 33);
    const Bytes claim = text_bytes(std::string("\x7f\xff\xff\xfftEXtComment\0abc", 19));
    lying_text.insert(lying_text.end(), claim.begin(), claim.end());
    Bytes lying_exif = with_chunks(plain, {png_chunk("eXIf", text_bytes("MM"))});
    put_u32_be(lying_exif, 33, 0x7FFFFFF0u);
    const struct {
        const char* what;
        Bytes png;
        ImageResult error;
    } cases[] = {
        {"zTXt", with_chunks(plain, {png_chunk("zTXt", compressed(std::string("Comment\0\0", 9)))}),
         ImageResult::ok},
        {"iTXt",
         with_chunks(plain, {png_chunk("iTXt", compressed(std::string("Comment\0\1\0\0\0", 12)))}),
         ImageResult::ok},
        {"iCCP", with_chunks(plain, {png_chunk("iCCP", compressed(std::string("profile\0\0", 9)))}),
         ImageResult::ok},
        {"three zTXt after the data",
         with_chunks(plain, {},
                     {png_chunk("zTXt", compressed(std::string("One\0\0", 5))),
                      png_chunk("zTXt", compressed(std::string("Two\0\0", 5))),
                      png_chunk("zTXt", compressed(std::string("Three\0\0", 7)))}),
         ImageResult::ok},
        {"tEXt claiming 2 GiB in a 52-byte file", lying_text, ImageResult::pixel_data_ends_early},
        {"eXIf claiming 2 GiB", lying_exif, ImageResult::pixel_data_ends_early},
    };
    ASSERT_EQ(lying_text.size(), 52u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_with_memory_cap(c.png, size_t(64) << 20), int(c.error));
    }
}

// Much text, or a large profile, is no reason to refuse a picture: it reads as it does without.
TEST(PngReader, APngWithMuchTextOrALargeProfileReadsAsWithout)
{
    const Bytes plain = small_png();
    Image expected = fresh();
    ASSERT_EQ(read_png_bytes(plain.data(), plain.size(), expected).error, ImageResult::ok);
    std::vector<Bytes> many;
    for (int i = 0; i < 1001; ++i)
        many.push_back(png_chunk(
            "tEXt", text_bytes("Comment" + std::string(1, '\0') + "note " + std::to_string(i))));
    Bytes long_text = text_bytes(std::string("Comment\0", 8));
    long_text.resize(long_text.size() + (size_t(2) << 20), 'a');
    Bytes profile = text_bytes(std::string("profile\0\0", 9));
    const Bytes inflating = deflated_zeros(size_t(3) << 20);
    profile.insert(profile.end(), inflating.begin(), inflating.end());
    const struct {
        const char* what;
        Bytes png;
    } cases[] = {
        {"1,001 tEXt before the data", with_chunks(plain, many)},
        {"1,001 tEXt after the data", with_chunks(plain, {}, many)},
        {"2 MiB of tEXt", with_chunks(plain, {png_chunk("tEXt", long_text)})},
        {"an ICC profile of 3 MiB", with_chunks(plain, {png_chunk("iCCP", profile)})},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = fresh();
        const PictureRead read = read_png_bytes(c.png.data(), c.png.size(), image);
        ASSERT_EQ(read.error, ImageResult::ok) << picture_error_text(read);
        EXPECT_EQ(fixture::pixels_of(image), fixture::pixels_of(expected));
        fixture::write_file(folder.file("text.png"), c.png);
        Image through_file = fresh();
        EXPECT_EQ(
            read_picture(folder.file("text.png"), through_file, PictureReadOptions{true, {}}).error,
            ImageResult::ok);
        EXPECT_EQ(fixture::pixels_of(through_file), fixture::pixels_of(expected));
    }
}

// However a file is cut, to the last byte of IEND's CRC, it is refused, and for the same reason
// from a file as from memory.
TEST(PngReader, AFileCutAnywhereIsRefusedFromAFileAsFromMemory)
{
    const Bytes png = small_png();
    TempFolder folder;
    const std::string path = folder.file("cut.png");
    for (size_t length = 1; length < png.size(); ++length) {
        SCOPED_TRACE(length);
        const Bytes cut(png.begin(), png.begin() + std::ptrdiff_t(length));
        Image image = fresh();
        const PictureRead memory = read_png_bytes(cut.data(), cut.size(), image);
        fixture::write_file(path, cut);
        const PictureRead file = read_picture(path, image, PictureReadOptions{true, {}});
        EXPECT_EQ(file.error, memory.error)
            << picture_error_text(file) << " / " << picture_error_text(memory);
        // With the header's 13 bytes in, the picture's size is known, its CRC checked later.
        EXPECT_EQ(memory.error,
                  length < 29 ? ImageResult::header_too_short : ImageResult::pixel_data_ends_early)
            << picture_error_text(memory);
    }
}

// Every pass of an interlaced picture is decoded whole, so a huge one is refused before any of
// it is; the same size without interlace costs a strip of its top rows.
TEST(PngReader, AnInterlacedPictureAboveTheLimitIsRefusedAtItsHeader)
{
    const struct {
        uint32_t width, height;
        bool interlaced;
        bool refused;
    } cases[] = {
        {65536, 65536, true, true},  {11586, 11586, true, true},  // just above 2^27 pixels
        {11585, 11585, true, false}, {65536, 2048, true, false}, {65536, 65536, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.interlaced ? " interlaced" : ""));
        Bytes png = small_png();
        put_u32_be(png, 16, c.width);
        put_u32_be(png, 20, c.height);
        png[28] = c.interlaced ? 1 : 0;
        reseal_header(png);
        Image image = fresh();
        const PictureRead read = read_png_bytes(png.data(), png.size(), image);
        if (c.refused) {
            EXPECT_EQ(read.error, ImageResult::interlaced_too_large);
            EXPECT_EQ(read.width, c.width);
            EXPECT_TRUE(untouched(image));
        } else {
            // The small file's data runs out, which it tells only once it is decoded.
            EXPECT_NE(read.error, ImageResult::interlaced_too_large);
        }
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
