// What every format shares: the choice of reader by signature (and the run that keeps to BMP),
// the PNG writer, and the fuzzers' seeds and findings.
#include "image/picture_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace picture_fixture;
using fixture::Bytes;

// One picture, held by each of the three formats.
Rgba colour_at(int x, int y)
{
    // The sums wrap at 256: at (19, 11) red is 171 + 44 = 215, green 295 becomes 39 and blue 375
    // becomes 119. The offsets of 80 and 160 keep the three channels different at every pixel, so
    // a reader that swaps two of them cannot match. Alpha 255 makes texture_pixel_of keep the
    // colour rather than return 0.
    return {uint8_t(x * 9 + y * 4), uint8_t(x * 9 + y * 4 + 80), uint8_t(x * 9 + y * 4 + 160), 255};
}

Bytes rgb_png(int width, int height)
{
    PngRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    // The recipe's defaults are true colour at 8 bits, so the encoder asks for channels 0 to 2 and
    // the last branch stands for blue alone.
    recipe.sample = [](int x, int y, int channel) {
        const Rgba c = colour_at(x, y);
        return uint32_t(channel == 0 ? c.red : channel == 1 ? c.green : c.blue);
    };
    // A refusal by the encoder comes back as empty bytes with no failure recorded here; it shows
    // up when the calling test reads the file.
    return encode_png_recipe(recipe);
}

Bytes rgb_tga(int width, int height)
{
    TgaRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    // Bit 0x20 means top-down. The same value goes to tga_pixels below and into the header through
    // make_tga, and the two must agree or the picture would be read upside down.
    recipe.descriptor = 0x20;
    recipe.data = tga_pixels(width, height, recipe.descriptor, 3, [](int x, int y) {
        const Rgba c = colour_at(x, y);
        // tga_pixels writes the low byte first, so blue has to sit in the low bits for the file to
        // hold blue, green, red.
        return uint32_t(c.blue) | uint32_t(c.green) << 8 | uint32_t(c.red) << 16;
    });
    return make_tga(recipe);
}

Bytes rgb_bmp(int width, int height, const std::string& path)
{
    // The image has the picture's own size, not the texture's 256x256, so the BMP's header says
    // width by height like the PNG and the TGA.
    Image image = *create_image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image_row(image, y)[x] = texture_pixel_of(colour_at(x, y));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(write_bmp(path, image), ImageResult::ok);
    return fixture::read_file(path);
}

// Whatever a file is named, its first bytes choose the reader; the three files hold one
// picture, so they read alike.
TEST(PictureReader, TheSignatureChoosesTheReaderWhateverTheName)
{
    TempFolder folder;
    // The file stays in the folder after its bytes are returned; it is read again below as the
    // reference.
    const Bytes bmp = rgb_bmp(20, 12, folder.file("made.bmp"));
    // The first three names carry the extension of another format, while plain.png is the control
    // whose name and content agree.
    const struct {
        const char* name;
        Bytes content;
        PictureFormat format;
    } files[] = {
        {"png.bmp", rgb_png(20, 12), PictureFormat::png},
        {"tga.png", rgb_tga(20, 12), PictureFormat::tga},
        {"bmp.tga", bmp, PictureFormat::bmp},
        {"plain.png", rgb_png(20, 12), PictureFormat::png},
    };
    Image reference = fresh();
    ASSERT_EQ(read_bmp(folder.file("made.bmp"), reference), ImageResult::ok);
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        fixture::write_file(folder.file(file.name), file.content);
        // A new image for each file, so pixels left by the previous read cannot make a failed one
        // look right.
        Image image = fresh();
        const PictureRead read =
            read_picture(folder.file(file.name), image, PictureReadOptions{true, {}});
        ASSERT_EQ(read.error, ImageResult::ok) << picture_error_text(read);
        EXPECT_EQ(read.format, file.format);
        EXPECT_EQ(read.width, 20);
        EXPECT_EQ(read.height, 12);
        EXPECT_EQ(fixture::pixels_of(image), fixture::pixels_of(reference));
    }
}

// The run without arguments reads as the BMP reader alone: a PNG is as unreadable as before.
TEST(PictureReader, WithoutAnyFormatEveryFileIsReadAsBmp)
{
    TempFolder folder;
    fixture::write_file(folder.file("png.bmp"), rgb_png(20, 12));
    // Called for the file it leaves at the path; the returned bytes are not needed.
    rgb_bmp(20, 12, folder.file("real.bmp"));
    Image image = fresh();
    const PictureRead png = read_picture(folder.file("png.bmp"), image);
    EXPECT_EQ(png.error, ImageResult::unknown_format);  // what read_bmp says of it
    // The refused read must leave the image as it was made. The next read goes into the same image
    // and is compared with one read into a fresh image.
    EXPECT_EQ(fixture::pixels_of(image), fixture::pixels_of(fresh()));
    const PictureRead real = read_picture(folder.file("real.bmp"), image);
    EXPECT_EQ(real.error, ImageResult::ok);
    EXPECT_EQ(real.format, PictureFormat::bmp);
    Image direct = fresh();
    ASSERT_EQ(read_bmp(folder.file("real.bmp"), direct), ImageResult::ok);
    EXPECT_EQ(fixture::pixels_of(image), fixture::pixels_of(direct));
}

TEST(PictureReader, AFileOfNoKnownFormatSaysSo)
{
    TempFolder folder;
    // A directory with a picture's name. Its case below has no content, so the loop does not try
    // to write a file over it.
    std::filesystem::create_directory(folder.file("folder.png"));
    const struct {
        const char* name;
        const char* content;  // nullptr: no such file
        ImageResult error;
        const char* text;
    } cases[] = {
        {"text.png", "just some words, long enough to be a header", ImageResult::unknown_format,
         "not an image file (unknown first byte)"},
        {"empty.tga", "", ImageResult::empty_file, "empty file"},
        {"almost.png", "\x89PNG\r\n\x1a", ImageResult::header_too_short, "header cut short"},
        {"damaged.png", "\x89PnG\r\n\x1a\n and a header that follows it",
         ImageResult::png_bad_signature, "not a PNG file (signature damaged or cut short)"},
        {"missing.png", nullptr, ImageResult::cannot_open, "cannot be opened"},
        {"folder.png", nullptr, ImageResult::not_a_regular_file, "not a regular file"},
        {"bad.bmp", "BM", ImageResult::header_too_short, "header cut short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The length comes from strlen, so the closing zero is not written and no content may
        // contain a zero byte. An empty string is not null: it creates a file of 0 bytes, unlike
        // missing.png. almost.png gets 7 of the 8 signature bytes.
        if (c.content)
            fixture::write_file(folder.file(c.name),
                                Bytes(c.content, c.content + std::strlen(c.content)));
        Image image = fresh();
        const PictureRead read =
            read_picture(folder.file(c.name), image, PictureReadOptions{true, {}});
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(picture_error_text(read), c.text);
        EXPECT_EQ(fixture::pixels_of(image), fixture::pixels_of(fresh()));
    }
}

// A TGA whose image id is 254 or 253 bytes long begins as a raw dump does (0xFE, 0xFD): its
// whole header decides, and a dump keeps its own form, even one whose first bytes would make a
// TGA header, as long as the file is the dump's length.
TEST(PictureReader, ATgaWithA253Or254ByteIdIsNoDump)
{
    TempFolder folder;
    const Bytes plain = rgb_tga(20, 12);
    Image expected = fresh();
    // The same picture without an id, read by the TGA reader directly, is what both files with an
    // id must give.
    ASSERT_EQ(read_tga_bytes(plain.data(), plain.size(), expected).error, ImageResult::ok);
    for (int id : {253, 254}) {
        SCOPED_TRACE(id);
        Bytes tga = plain;
        tga[0] = uint8_t(id);
        // Byte 0 of the header is the id's length and the id lies directly after the 18 header
        // bytes, so both edits must use the same number. A reader that did not skip the id would
        // take the 'i' bytes for pixels.
        tga.insert(tga.begin() + 18, size_t(id), uint8_t('i'));
        fixture::write_file(folder.file("id.tga"), tga);
        Image image = fresh();
        const PictureRead read =
            read_picture(folder.file("id.tga"), image, PictureReadOptions{true, {}});
        ASSERT_EQ(read.error, ImageResult::ok) << picture_error_text(read);
        EXPECT_EQ(read.format, PictureFormat::tga);
        EXPECT_EQ(fixture::pixels_of(image), fixture::pixels_of(expected));

        // The same first bytes, cut or padded to the dump's own length (0xFE: 5 + the 4-byte
        // count 0x200; 0xFD: 7 + the 2-byte count at 5), are a dump.
        const size_t dump_length = id == 254 ? 5 + 0x200 : 7 + (size_t(tga[5]) | tga[6] << 8);
        // For 254, bytes 1 to 4 are 00 02 00 00: no colour map, kind 2, map start 0. Read as a
        // little-endian count they give 0x200, so 18 + 254 + 720 bytes are cut to 517. For 253,
        // bytes 5 and 6 are the map length 0, and the file is cut to 7 bytes.
        tga.resize(dump_length, 0x40);
        fixture::write_file(folder.file("dump.raw"), tga);
        const PictureRead dump =
            read_picture(folder.file("dump.raw"), image, PictureReadOptions{true, {}});
        // The format alone is checked, since the choice of reader is the point here; raw dumps
        // count as the BMP reader's.
        EXPECT_EQ(dump.format, PictureFormat::bmp);
    }
    // And what write_bmp writes for another name stays a dump.
    Image source = fresh();
    ASSERT_EQ(write_bmp(folder.file("written.raw"), source), ImageResult::ok);
    Image image = fresh();
    const PictureRead dump =
        read_picture(folder.file("written.raw"), image, PictureReadOptions{true, {}});
    EXPECT_EQ(dump.error, ImageResult::ok);
    EXPECT_EQ(dump.format, PictureFormat::bmp);
}

TEST(PngWriter, WritesTheImageAsRgbThatReadsBackTheSameEveryTime)
{
    Image image = *create_image(256, 256);
    // Pixels such as (0, 0) and (3, 4), whose coordinates add up to a multiple of 7, are
    // transparent black; the others are opaque.
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            image_row(image, y)[x] = (x + y) % 7 == 0
                ? 0u
                : 0xFF000000u | uint32_t(x) << 16 | uint32_t(y) << 8 | uint32_t(x ^ y);
    std::vector<uint8_t> first, second;
    ASSERT_TRUE(encode_png(image, first));
    ASSERT_TRUE(encode_png(image, second));
    // Compares the encoded bytes, not the pixels: the same image must give an identical file.
    EXPECT_EQ(first, second);
    Image read = fresh();
    const PictureRead back = read_png_bytes(first.data(), first.size(), read);
    ASSERT_EQ(back.error, ImageResult::ok);
    // Without an alpha argument the PNG has no alpha, so a pixel of 0 comes back as opaque black,
    // 0xFF000000. The assertion stops at the first difference instead of reporting up to 65536.
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            ASSERT_EQ(image_row(read, y)[x], 0xFF000000u | image_row(image, y)[x]) << x << "," << y;

    // Written all or nothing, as every result is.
    TempFolder folder;
    EXPECT_EQ(write_png(folder.file("a.png"), image), ImageResult::ok);
    EXPECT_EQ(fixture::read_file(folder.file("a.png")), Bytes(first.begin(), first.end()));
    // The folders no and such do not exist in the new temporary folder, and write_png must report
    // that instead of creating them.
    EXPECT_EQ(write_png(folder.file("no/such/a.png"), image), ImageResult::cannot_create);
    Image empty;
    // The vector still holds the earlier PNG, so finding it empty afterwards shows that a failed
    // encode clears its output.
    EXPECT_FALSE(encode_png(empty, first));
    EXPECT_TRUE(first.empty());
}

// The colour type byte of a PNG's header: 2 RGB, 6 RGBA.
int png_colour_type(const std::vector<uint8_t>& png) { return png.size() > 25 ? png[25] : -1; }

TEST(PngWriter, KeepsTransparentBlackAsAlphaOnlyWhereTheImageHasIt)
{
    // Many transparent pixels, a single one among 65536, and none: one is enough to need an alpha
    // channel for the whole file.
    const struct {
        const char* name;
        std::function<uint32_t(int, int)> pixel;
        int colour_type;  // with PngAlpha::black_transparent
    } cases[] = {
        {"cut-out stripes",
         [](int x, int y) {
             // Rows 0, 1, 9, 10, 18 and so on are transparent.
             return y % 9 < 2 ? 0u : 0xFF000000u | uint32_t(x) << 16 | uint32_t(y) << 8 | 7;
         },
         6},
        {"one transparent pixel",
         [](int x, int y) { return x == 200 && y == 3 ? 0u : 0xFF102030u; }, 6},
        // Near-black colours are opaque: only all 24 colour bits 0 is transparent black.
        {"opaque, near black", [](int x, int y) { return 0xFF000000u | uint32_t((x + y) % 2 + 1); },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image image = *create_image(256, 256);
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
                image_row(image, y)[x] = c.pixel(x, y);
        std::vector<uint8_t> kept, dropped;
        ASSERT_TRUE(encode_png(image, kept, PngAlpha::black_transparent));
        ASSERT_TRUE(encode_png(image, dropped));
        // The byte is at offset 25: 8 of signature, 8 of chunk length and type, 8 of width and
        // height, 1 of bit depth. A shorter result gives -1, which matches no expected type.
        EXPECT_EQ(png_colour_type(kept), c.colour_type);
        EXPECT_EQ(png_colour_type(dropped), 2);
        if (c.colour_type == 2) {
            EXPECT_EQ(kept, dropped);  // nothing transparent: the very same file
        }
        Image read = fresh();
        ASSERT_EQ(read_png_bytes(kept.data(), kept.size(), read).error, ImageResult::ok);
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                // Here a pixel of 0 must come back as 0, where the default mode above turns it
                // into opaque black.
                const uint32_t want = image_row(image, y)[x];
                ASSERT_EQ(image_row(read, y)[x], want == 0 ? 0u : 0xFF000000u | want)
                    << x << "," << y;
            }
    }
}

TEST(PictureSamples, EveryFuzzSeedLoadsAndEveryFindingStaysFixed)
{
    const std::filesystem::path fuzz =
        std::filesystem::path(PALETTISE_TEST_DATA) / ".." / ".." / "fuzz";
    size_t seeds = 0;
    // The loop variable is a std::string so that the comparisons with "png" and "tga" below
    // compare text and not pointers.
    for (const std::string kind : {"png", "tga", "jpeg"})
        for (bool valid : {true, false}) {
            const std::filesystem::path path =
                fuzz / (valid ? "picture_corpus" : "picture_regressions") / kind;
            // A kind may have no folder, for instance when it has no findings; the count after the
            // loops catches missing seeds.
            if (!std::filesystem::is_directory(path))
                continue;
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                SCOPED_TRACE(entry.path().filename().string());
                const Bytes file = fixture::read_file(entry.path().string());
                Image image = fresh();
                // The folder's name chooses the reader here, while read_picture below goes by the
                // file's first bytes.
                const PictureRead direct = kind == "png"
                    ? read_png_bytes(file.data(), file.size(), image)
                    : kind == "tga" ? read_tga_bytes(file.data(), file.size(), image)
                                    : read_jpeg_bytes(file.data(), file.size(), image);
                Image through_file = fresh();
                const PictureRead read =
                    read_picture(entry.path().string(), through_file, PictureReadOptions{true, {}});
                if (valid) {
                    ++seeds;
                    EXPECT_EQ(direct.error, ImageResult::ok) << picture_error_text(direct);
                    EXPECT_EQ(read.error, ImageResult::ok) << picture_error_text(read);
                    EXPECT_EQ(fixture::pixels_of(image), fixture::pixels_of(through_file));
                } else if (read.format == direct.format) {
                    // Damaged first bytes can send a finding to another reader, whose error need
                    // not match, so errors are compared when both reads report the same format. No
                    // particular error is required of a finding; both calls must at least return.
                    EXPECT_EQ(read.error, direct.error);
                }
            }
        }
    // Skipped folders fail nothing by themselves, so without this check the test would pass with
    // no seed read.
    EXPECT_GT(seeds, 0u) << "the seeds in fuzz/picture_corpus are missing";
}

}  // namespace
