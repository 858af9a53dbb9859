#include "optimiser/fitting.h"

#include <gtest/gtest.h>

#include "common/job_fixture.h"
#include "optimiser/worker.h"

namespace {

// A texture of smooth colours with some transparent pixels, so blocks of both kinds occur.
uint32_t mixed_pixel(int x, int y)
{
    if ((x * 7 + y * 13) % 29 == 0)
        return 0xF8000000;  // transparent: colour bits zero whatever the top byte
    return 0xF8000000u | uint32_t((x & 0xF8) << 16 | (y & 0xF8) << 8 | ((x + y) / 2 & 0xF8));
}

TEST(ColourDistance, SumsChannelDifferencesIgnoringTopByte)
{
    struct Case {
        uint32_t a, b;
        int expected;
    };
    const Case cases[] = {
        {0x00000000, 0xFFFFFFFF, 765},
        {0xFF102030, 0x00102030, 0},
        {0x00FF0000, 0x0000FF00, 510},
        {0x00123456, 0x00654321, 0x53 + 0x0F + 0x35},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(colour_distance(c.a, c.b), c.expected);
        EXPECT_EQ(colour_distance(c.b, c.a), c.expected);
    }
}

TEST(NearestColour, EqualDistancesGoToTheLowerEntry)
{
    auto job = make_job([](int, int) { return 0x00808080u; });
    job->palette[10] = 0x11909090;  // distance 48
    job->palette[11] = 0x22707070;  // distance 48 too
    job->palette[12] = 0x00FFFFFF;
    job->palette[13] = 0x00000008;
    EXPECT_EQ(nearest_colour(0x00808080, *job, 10, false), 0x11909090u);
    // The result keeps the entry's top byte.
    job->palette[10] = 0x00FFFFFF;
    EXPECT_EQ(nearest_colour(0x00808080, *job, 10, false), 0x22707070u);
}

TEST(NearestColour, TransparentBlockUsesThreeEntriesAndCodesTransparentPixelsAsZero)
{
    auto job = make_job([](int, int) { return 0u; });
    job->palette[20] = 0x00F00000;
    job->palette[21] = 0x0000F000;
    job->palette[22] = 0x000000F0;
    job->palette[23] = 0x00808080;  // the best match, but not a candidate in a transparent block
    EXPECT_EQ(nearest_colour(0x00808080, *job, 20, true), 0x00F00000u);
    EXPECT_EQ(nearest_colour(0x00808080, *job, 20, false), 0x00808080u);
    EXPECT_EQ(nearest_colour(0xFF000000, *job, 20, true), 0u);
    // In an opaque-block window a transparent-looking pixel is still matched to an entry.
    EXPECT_NE(nearest_colour(0xFF000000, *job, 20, false), 0u);
}

TEST(FitBlock, AllTransparentBlockKeepsWindowZeroAndCodesZero)
{
    auto job = make_job([](int x, int y) { return (x < 4 && y < 4) ? 0xAB000000u : 0x00404040u; });
    bool transparent = false;
    EXPECT_EQ(fit_block_plain(*job, 0, 0, transparent), 0);
    EXPECT_TRUE(transparent);
    EXPECT_EQ(job->block_error[0], 0);
    encode_blocks_plain(*job);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(image_row(*job->result, y)[x], 0u);
}

TEST(FitBlock, FullSearchTakesLowestWindowOfLeastError)
{
    auto job = make_job([](int, int) { return 0x00404040u; });
    for (int e = 0; e < palette_size; ++e)
        job->palette[e] = 0x00F0F0F0;
    // Windows 40, 42 (shared entry 43) and 100 all hold the exact colour.
    job->palette[43] = 0x00404040;
    job->palette[101] = 0x00404040;
    bool transparent;
    EXPECT_EQ(fit_block_plain(*job, 5, 9, transparent), 40);
    EXPECT_FALSE(transparent);
    EXPECT_EQ(job->block_error[5 * 64 + 9], 0);
    EXPECT_EQ(job->block_window[5 * 64 + 9], 40);
}

TEST(FitBlock, IncrementalSearchTriesChangedWindowsAgainstTheCache)
{
    auto job = make_job([](int, int) { return 0x00404040u; });
    for (int e = 0; e < palette_size; ++e)
        job->palette[e] = 0x00F0F0F0;
    job->palette[101] = 0x00484848;  // window 100 (and 98): 16 pixels at distance 24
    bool transparent;
    EXPECT_EQ(fit_block_plain(*job, 0, 0, transparent), 98);
    EXPECT_EQ(job->block_error[0], 16 * 24);
    accept_counters(*job);

    // Windows 10 and 12 change to the cached error: the cached window stays, though lower.
    job->palette[13] = 0x00383838;
    ++job->change_count[13];
    EXPECT_EQ(fit_block_plain(*job, 0, 0, transparent), 98);
    accept_counters(*job);

    // A changed window strictly better than the cache wins.
    job->palette[13] = 0x00404040;
    ++job->change_count[13];
    EXPECT_EQ(fit_block_plain(*job, 0, 0, transparent), 10);
    EXPECT_EQ(job->block_error[0], 0);
}

TEST(FitBlock, NothingChangedReturnsCacheWithoutEvaluating)
{
    auto job = make_job([](int, int) { return 0x00404040u; });
    accept_counters(*job);
    // A cache no evaluation could produce: only an untouched cache survives the call.
    job->block_error[64] = 12345;
    job->block_window[64] = 200;
    bool transparent = true;
    EXPECT_EQ(fit_block_plain(*job, 1, 0, transparent), 200);
    EXPECT_FALSE(transparent);
    EXPECT_EQ(job->block_error[64], 12345);
    EXPECT_EQ(job->block_window[64], 200);
}

TEST(FitBlock, CountersWrapSoAFullTurnOfChangesCountsAsUnchanged)
{
    auto job = make_job([](int, int) { return 0x00404040u; });
    accept_counters(*job);
    for (int k = 0; k < 256; ++k)
        ++job->change_count[7];
    EXPECT_FALSE(window_changed(*job, 6));
    ++job->change_count[7];
    EXPECT_TRUE(window_changed(*job, 4));
    EXPECT_TRUE(window_changed(*job, 6));
    EXPECT_FALSE(window_changed(*job, 8));
}

TEST(EncodeBlocks, FullSearchCacheSumsToTheImageError)
{
    auto job = make_job(mixed_pixel);
    encode_blocks_plain(*job);
    int64_t sum = 0;
    for (int32_t e : job->block_error)
        sum += e;
    EXPECT_EQ(sum, image_distance_plain(*job));
    // Block (63, 63) uses slot 4095 and covers the bottom-right pixels.
    bool transparent;
    accept_counters(*job);
    EXPECT_EQ(fit_block_plain(*job, 63, 63, transparent), job->block_window[4095]);
    EXPECT_EQ(image_row(*job->result, 255)[255],
              nearest_colour(image_row(*job->source, 255)[255], *job, job->block_window[4095],
                             transparent));
}

TEST(EncodeBlocks, TransparencyIsPreservedExactly)
{
    auto job = make_job(mixed_pixel);
    encode_blocks_plain(*job);
    for (int i = 0; i < texture_pixels; ++i)
        ASSERT_EQ(is_transparent(job->source->pixels[i]), is_transparent(job->result->pixels[i]))
            << i;
}

}  // namespace
