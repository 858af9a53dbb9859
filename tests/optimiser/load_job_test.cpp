#include "optimiser/load_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/temp_folder.h"
#include "common/texture_file.h"
#include "optimiser/fitting.h"
#include "optimiser/texture_job.h"

namespace {

namespace fs = std::filesystem;

TEST(QuantiseByte, GoesToTheNearestMultipleOfEightHalvesUp)
{
    struct Case {
        int in, out;
    };
    // A half goes up, so 4 gives 8 and 12 gives 16. At the top, 252 would round to 256, which a
    // byte cannot hold, so 252 to 255 give 248.
    const Case cases[] = {{0, 0},     {3, 0},     {4, 8},     {11, 8},    {12, 16},   {127, 128},
                          {132, 136}, {133, 136}, {243, 240}, {244, 248}, {252, 248}, {255, 248}};
    for (const Case& c : cases)
        EXPECT_EQ(quantise_byte(uint8_t(c.in)), c.out) << c.in;
    for (int b = 0; b < 256; ++b) {
        const int q = quantise_byte(uint8_t(b));
        ASSERT_EQ(q % 8, 0);
        ASSERT_LE(q, 248);
        // From 252 on the formula gives 256, so there only the two checks above apply.
        if (b < 252) {
            ASSERT_EQ(q, (b + 4) / 8 * 8) << b;
        }
    }
}

TEST(LoadJob, PreparesAQuantisedSourceARandomPaletteAndAClearCache)
{
    TempFolder dir;
    const std::string path = write_texture(dir.file("stone.bmp"), 256, [](int x, int y) {
        return uint32_t(x << 16 | y << 8 | (x + y) / 2);
    });
    TextureJob job;
    Rng rng;
    // Kept so that the palette draws can be replayed once load_job has advanced rng.
    const Rng before = rng;
    ASSERT_TRUE(load_job(job, path, rng));

    EXPECT_EQ(job.name, "stone.bmp");
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            // For x = 100, y = 50 the file holds red 100, green 50 and blue 75, which round to
            // 104, 48 and 72. With alpha 255 rounded to 248 the pixel is 0xF8683048.
            const uint32_t expected = uint32_t(quantise_byte(0xFF)) << 24 |
                quantise_byte(uint8_t(x)) << 16 | quantise_byte(uint8_t(y)) << 8 |
                quantise_byte(uint8_t((x + y) / 2));
            ASSERT_EQ(image_row(*job.source, y)[x], expected) << x << "," << y;
        }

    // Entry i from draws 2i + 1 and 2i + 2: the first gives bits 0-14, the second 15-29.
    Rng replay = before;
    for (int i = 0; i < palette_size; ++i) {
        const uint32_t a = uint32_t(next_random(replay));
        const uint32_t b = uint32_t(next_random(replay));
        // The mask keeps the top five bits of each channel and a zero top byte. If no colour bit
        // is left, 0x080808 is stored instead, because a zero colour would read as transparent.
        const uint32_t c = (a ^ (b << 15)) & 0xF8F8F8;
        ASSERT_EQ(job.palette[i], c ? c : 0x080808u) << i;
    }
    EXPECT_EQ(rng.state, replay.state);  // exactly 512 draws
    for (int i = 0; i < palette_size; ++i) {
        EXPECT_EQ(job.accepted_count[i], 255);
        EXPECT_EQ(job.change_count[i], 0);
    }
    // Windows start at even entries, hence the step of two. An accepted count of 255 differs from
    // a change count of 0, so a new job sees its windows as changed and a first fit cannot just
    // return the cache.
    for (int w = 0; w < 2 * window_count; w += 2)
        EXPECT_TRUE(window_changed(job, w));
    for (int slot = 0; slot < block_count; ++slot) {
        ASSERT_EQ(job.block_error[slot], unfitted_block_error);
        ASSERT_EQ(job.block_window[slot], 0);
    }
    EXPECT_EQ(job.best_error, unmeasured_error);
    EXPECT_EQ(job.current_error, 0);
    EXPECT_EQ(job.improvements, 0);
    EXPECT_EQ(job.iterations, 0);
    EXPECT_EQ(job.state.load(), JobState::running);
    EXPECT_EQ(job.last_gain_seconds, 0);
}

TEST(LoadJob, NameIsWhatFollowsTheLastSlash)
{
    TempFolder dir;
    fs::create_directory(dir.file("DazIruv2"));
    const std::string plain =
        write_texture(dir.file("DazIruv2/stone.bmp"), 8, [](int, int) { return 0x404040u; });
    const std::string odd =
        write_texture(dir.file("DazIruv2/a\\b.bmp"), 8, [](int, int) { return 0x404040u; });
    TextureJob job;
    Rng rng;
    ASSERT_TRUE(load_job(job, plain, rng));
    EXPECT_EQ(job.name, "stone.bmp");
    // A backslash is part of a file name here, not a separator.
    ASSERT_TRUE(load_job(job, odd, rng));
    EXPECT_EQ(job.name, "a\\b.bmp");
    // A path without a separator is a name of its own.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.file("DazIruv2"));
    // EXPECT rather than ASSERT: a failed ASSERT would return at once and leave the whole process
    // in the temporary folder.
    EXPECT_TRUE(load_job(job, "stone.bmp", rng));
    fs::current_path(previous);
    EXPECT_EQ(job.name, "stone.bmp");
}

TEST(LoadJob, SmallerTextureAlwaysGetsTheSameSurround)
{
    TempFolder dir;
    // Loaded first so that 0x102030 fills the source. If the second load left some of it outside
    // the small texture, the surround check would fail.
    const std::string big =
        write_texture(dir.file("big.bmp"), 256, [](int, int) { return 0x102030u; });
    const std::string small =
        write_texture(dir.file("small.bmp"), 128, [](int, int) { return 0x405060u; });
    TextureJob job;
    Rng rng;
    ASSERT_TRUE(load_job(job, big, rng));
    const uint32_t* pixels_before = job.source->pixels;
    ASSERT_TRUE(load_job(job, small, rng));
    EXPECT_EQ(job.source->pixels, pixels_before);  // a reload reuses the images
    const uint32_t surround = 0xF8F800F8;          // 0xFFFF00FF quantised
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            ASSERT_EQ(image_row(*job.source, y)[x], x < 128 && y < 128 ? 0xF8405060u : surround)
                << x << "," << y;
}

TEST(LoadJob, DarkPixelsBecomeTransparent)
{
    TempFolder dir;
    const std::string path = write_texture(dir.file("dark.bmp"), 256, [](int x, int) {
        // Each 3 rounds down to 0, so 0x030303 ends with no colour bits. In 0x030304 the blue 4
        // rounds up to 8, which is enough to keep the pixel opaque.
        return x == 0 ? 0x000000u : x == 1 ? 0x030303u : x == 2 ? 0x030304u : 0x808080u;
    });
    TextureJob job;
    Rng rng;
    ASSERT_TRUE(load_job(job, path, rng));
    const uint32_t* row = image_row(*job.source, 0);
    EXPECT_EQ(row[0], 0xF8000000u);  // alpha 255 becomes 248, the colour stays zero
    EXPECT_TRUE(is_transparent(row[0]));
    EXPECT_TRUE(is_transparent(row[1]));
    EXPECT_FALSE(is_transparent(row[2]));
}

TEST(LoadJob, FailedLoadChangesNothingAndDrawsNothing)
{
    TempFolder dir;
    const std::string good =
        write_texture(dir.file("good.bmp"), 256, [](int x, int) { return uint32_t(x) << 8; });
    const std::string truncated =
        write_texture(dir.file("cut.bmp"), 256, [](int, int) { return 0xFFFFFFu; });
    // Cuts the file after the 54 header bytes and 100 of the 256 rows, at 768 bytes a row, so the
    // header still promises more pixels than there are.
    fs::resize_file(truncated, 54 + 768 * 100);
    fs::create_directory(dir.file("folder.bmp"));
    TextureJob job;
    Rng rng;
    ASSERT_TRUE(load_job(job, good, rng));
    // Values that a fresh load would not leave, so a partial reset shows up below.
    job.iterations = 77;
    job.display_pending = 1;
    job.iteration_seconds = 0.25;
    // A copy of the pixels, not of the pointer: a load writes into the same image, and comparing
    // that with itself would prove nothing.
    const std::vector<uint32_t> source(job.source->pixels, job.source->pixels + texture_pixels);
    const auto palette = job.palette;
    for (const std::string& path : {truncated, dir.file("folder.bmp"), dir.file("missing.bmp")}) {
        // Taken anew for each path, so a failure that draws numbers is reported under its own
        // path.
        const uint32_t state = rng.state;
        EXPECT_FALSE(load_job(job, path, rng)) << path;
        EXPECT_EQ(rng.state, state) << path;
        EXPECT_EQ(job.name, "good.bmp");
        EXPECT_EQ(job.iterations, 77);
        EXPECT_EQ(job.palette, palette);
        EXPECT_TRUE(std::equal(source.begin(), source.end(), job.source->pixels)) << path;
    }
    // A successful reload resets the statistics but keeps what the display last saw of timing.
    ASSERT_TRUE(load_job(job, good, rng));
    EXPECT_EQ(job.iterations, 0);
    EXPECT_EQ(job.display_pending, 1);
    EXPECT_EQ(job.iteration_seconds, 0.25);
}

// Read by signature, a load says why a path is no texture: a folder or a pipe in the place of a
// listed file is not a regular file, a missing file cannot be opened.
TEST(LoadJob, ReadBySignatureAFailedLoadTellsWhatThePathIs)
{
    TempFolder dir;
    fs::create_directory(dir.file("folder.png"));
    ASSERT_EQ(mkfifo(dir.file("pipe.png").c_str(), 0644), 0);
    const struct {
        const char* name;
        ImageResult error;
    } cases[] = {
        {"folder.png", ImageResult::not_a_regular_file},
        {"pipe.png", ImageResult::not_a_regular_file},
        {"missing.png", ImageResult::cannot_open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextureJob job;
        Rng rng;
        PictureRead read;
        EXPECT_FALSE(load_job(job, dir.file(c.name), rng, PictureReadOptions{true, {}}, &read));
        EXPECT_EQ(read.error, c.error);
    }
}

// Known answers worked out apart from this code: FNV-1a over the blue, green and red bytes of
// every pixel in row order (the constants give 0xe40c292c for the single byte "a").
TEST(ContentSeed, IsTheFnv1aHashOfEveryPixelsColourBytesInRowOrder)
{
    const struct {
        const char* what;
        uint32_t (*pixel)(int x, int y);
        uint32_t expected;
    } cases[] = {
        {"all zero", [](int, int) { return 0u; }, 0x18b89dc5u},
        {"one colour", [](int, int) { return 0x00345678u; }, 0xf3cc9dc5u},
        // The alpha byte takes no part: the same colours under any alpha give the same hash.
        {"one colour, alpha varying",
         [](int x, int y) { return uint32_t((x * 7 + y) & 0xFF) << 24 | 0x345678u; }, 0xf3cc9dc5u},
        {"red x, green y, blue x xor y",
         [](int x, int y) { return uint32_t(x << 16 | y << 8 | (x ^ y)); }, 0xebbcd5c5u},
    };
    std::optional<Image> image = create_image(texture_size, texture_size);
    ASSERT_TRUE(image);
    for (const auto& c : cases) {
        // One image serves the cases in turn. Each case overwrites every pixel, so nothing of the
        // previous case reaches the hash.
        for (int y = 0; y < texture_size; ++y)
            for (int x = 0; x < texture_size; ++x)
                image_row(*image, y)[x] = c.pixel(x, y);
        EXPECT_EQ(content_seed(*image), c.expected) << c.what;
    }
}

TEST(LoadJob, ContentSeedDrawsTheStartFromTheTexturesOwnGenerator)
{
    TempFolder dir;
    auto gradient = [](int x, int y) { return uint32_t(x << 16 | y << 8 | (x + y) / 2); };
    const std::string path = write_texture(dir.file("stone.bmp"), 256, gradient);
    const std::string copy = write_texture(dir.file("copy.bmp"), 256, gradient);
    // One colour bit of one pixel apart, past the quantisation.
    const std::string other = write_texture(dir.file("other.bmp"), 256, [&](int x, int y) {
        // Red at x = 200 is 0xC8, and flipping bit 3 gives 0xC0. Both are multiples of eight, so
        // the difference survives rounding; a flip of a lower bit could be rounded away and leave
        // the two textures equal.
        return x == 200 && y == 13 ? gradient(x, y) ^ 0x080000u : gradient(x, y);
    });

    // The listing rule, replayed from the texture's own seed, is the content rule's start.
    TextureJob alone;
    ASSERT_TRUE(load_job_seeded_by_content(alone, path));
    // The seed is taken from the source as loaded, after rounding, not from the bytes of the file.
    Rng seeded{content_seed(*alone.source)};
    TextureJob replay;
    ASSERT_TRUE(load_job(replay, path, seeded));
    EXPECT_EQ(alone.palette, replay.palette);

    // Whatever was loaded before, into the same record or into others, and under another name.
    TextureJob reused;
    Rng rng;
    // Gives the record a palette and a history from a different texture before it is loaded by
    // content.
    ASSERT_TRUE(load_job(reused, other, rng));
    ASSERT_TRUE(load_job_seeded_by_content(reused, other));
    const auto other_palette = reused.palette;
    // The same pixels as stone.bmp under another name must give the same palette, so neither the
    // name nor the record's past may enter the seed.
    ASSERT_TRUE(load_job_seeded_by_content(reused, copy));
    EXPECT_EQ(reused.palette, alone.palette);
    EXPECT_EQ(reused.name, "copy.bmp");
    EXPECT_NE(other_palette, alone.palette);

    // The rest of the load is the listing rule's.
    EXPECT_TRUE(std::equal(alone.source->pixels, alone.source->pixels + texture_pixels,
                           replay.source->pixels));
    for (int i = 0; i < palette_size; ++i) {
        ASSERT_EQ(alone.accepted_count[i], 255);
        ASSERT_EQ(alone.change_count[i], 0);
        ASSERT_NE(alone.palette[i] & 0xFFFFFFu, 0u);
    }
    EXPECT_EQ(alone.best_error, unmeasured_error);
    // Failure leaves the record intact on this path too, the name included.
    EXPECT_FALSE(load_job_seeded_by_content(alone, dir.file("missing.bmp")));
    EXPECT_EQ(alone.name, "stone.bmp");
}

}  // namespace
