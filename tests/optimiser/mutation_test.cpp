/*
 * Checks the random changes made to the palette: setting one bit of an entry, copying a source
 * pixel into an entry, and the call that picks among the kinds of change. The tests copy the Rng
 * first and draw from the copy to learn which entry or pixel will be hit, then run the real call
 * and compare. Draw order and draw count are therefore part of the contract, as are one counter
 * step per write and a palette without transparent entries.
 */
#include "optimiser/mutation.h"

#include <gtest/gtest.h>

#include "common/job_fixture.h"
#include "optimiser/fitting.h"

namespace {

// The final 1 keeps the blue channel nonzero, so no pixel is transparent and a copy keeps the top
// byte 0x7F. Red is x and green is y, so a copied colour tells which pixel it came from.
uint32_t gradient_pixel(int x, int y)
{
    return 0x7F000000u | uint32_t(x << 16 | y << 8 | (x ^ y) | 1);
}

TEST(MutationDraws, WorkedExamples)
{
    // r2 = 421 (0x1A5): bit 5 + 2 = 7; a = 300 picks entry 44 whatever b is.
    EXPECT_EQ(bit_from_draw(421), 7);
    EXPECT_EQ(entry_from_draws(300, 0), 44);
    EXPECT_EQ(entry_from_draws(300, 32767), 44);
    // c = 1000 with d = 3 is pixel 33,768 (x 232, y 131); with d = 2, pixel 1,000 (x 232, y 3).
    EXPECT_EQ(pixel_from_draws(1000, 3), 33768);
    EXPECT_EQ(pixel_from_draws(1000, 2), 1000);
    // Bit positions run 0 to 22 and never reach bit 23.
    int highest = 0;
    for (int r = 0; r < 32768; ++r)
        highest = std::max(highest, bit_from_draw(r));
    EXPECT_EQ(highest, 22);
}

TEST(MutatePalette, DrawsWritesAndCountsAsEachKindPrescribes)
{
    auto job = make_job(gradient_pixel);
    Rng rng;
    int kinds_seen[3] = {};
    for (int call = 0; call < 3000; ++call) {
        Rng probe = rng;
        const int r1 = next_random(probe);
        // Two draws are skipped because the write count of kind 2 comes from the fourth.
        next_random(probe);
        next_random(probe);
        const int kind = r1 % 3;
        int draws = kind == 0 ? 5 : 7;
        int writes = 1;
        if (kind == 2) {
            // A fourth draw of 13 gives 2 + 3 = 5 writes and 4 + 20 = 24 draws in all.
            writes = 2 + next_random(probe) % 5;
            draws = 4 + 4 * writes;
        }
        Rng expected_after = rng;
        for (int k = 0; k < draws; ++k)
            next_random(expected_after);

        const auto counts_before = job->change_count;
        mutate_palette(*job, rng);
        ++kinds_seen[kind];

        ASSERT_EQ(rng.state, expected_after.state) << "call " << call;
        int advances = 0;
        // The cast makes a counter that wraps from 255 to 0 count as one step. Summing the steps
        // also counts an entry written twice in one call.
        for (int e = 0; e < palette_size; ++e)
            advances += uint8_t(job->change_count[e] - counts_before[e]);
        ASSERT_EQ(advances, writes) << "call " << call;
        for (uint32_t entry : job->palette)
            ASSERT_FALSE(is_transparent(entry));
    }
    // About 1000 of the 3000 calls should fall to each kind, so 500 leaves a wide margin.
    for (int count : kinds_seen)
        EXPECT_GT(count, 500);
}

TEST(SetPaletteBit, SetsTheDrawnBitOfTheDrawnEntry)
{
    auto job = make_job(gradient_pixel);
    Rng rng;
    Rng probe = rng;
    const int e = random_entry(probe);
    job->palette[e] = 0x00101010;
    set_palette_bit(*job, 421, rng);
    EXPECT_EQ(job->palette[e], 0x00101090u);
    EXPECT_EQ(job->change_count[e], 1);
    // Nothing is drawn beyond what choosing the entry takes; the bit and its value come from the
    // 421 passed in.
    EXPECT_EQ(rng.state, probe.state);

    // Writing the value the bit already has still counts as a change.
    probe = rng;
    const int f = random_entry(probe);
    const uint32_t before = job->palette[f] | 0x80;
    job->palette[f] = before;
    const uint8_t count = job->change_count[f];
    set_palette_bit(*job, 421, rng);
    EXPECT_EQ(job->palette[f], before);
    EXPECT_EQ(job->change_count[f], uint8_t(count + 1));
}

TEST(SetPaletteBit, ClearingTheLastColourBitStoresNeverBlack)
{
    auto job = make_job(gradient_pixel);
    // With every entry holding only bit 3, clearing it leaves black whichever entry is drawn.
    job->palette.fill(0x00000008);
    Rng rng;
    Rng probe = rng;
    const int e = random_entry(probe);
    set_palette_bit(*job, 3, rng);  // bit 3, value 0
    EXPECT_EQ(job->palette[e], never_black);
}

TEST(CopySourcePixel, CopiesAllBitsButNeverStoresBlack)
{
    struct Case {
        uint32_t pixel, expected;
    };
    const Case cases[] = {
        {0xFF000000, 0x00080808},  // transparent: never black, top byte 0
        {0x00000000, 0x00080808},
        {0x80102030, 0x80102030},  // an opaque pixel brings its top byte
    };
    for (const Case& c : cases) {
        // A uniform image, so the pixel number drawn does not matter.
        auto job = make_job([&](int, int) { return c.pixel; });
        Rng rng;
        Rng probe = rng;
        const int e = random_entry(probe);
        copy_source_pixel(*job, rng);
        EXPECT_EQ(job->palette[e], c.expected);
        EXPECT_EQ(job->change_count[e], 1);
    }
}

TEST(CopySourcePixel, TakesThePixelNumberedByTheDraws)
{
    auto job = make_job(gradient_pixel);
    Rng rng;
    for (int k = 0; k < 100; ++k) {
        Rng probe = rng;
        // The entry is drawn before the pixel; swapping the two would change both results.
        const int e = random_entry(probe);
        const int c = next_random(probe);
        const int d = next_random(probe);
        const int i = pixel_from_draws(c, d);
        copy_source_pixel(*job, rng);
        ASSERT_EQ(job->palette[e], gradient_pixel(i % 256, i / 256));
    }
}

}  // namespace
