/*
 * Checks each table of block-fitting kernels that can run here against a one-pixel-at-a-time
 * measure built on colour_distance. Noise-made blocks and palette windows are packed into lanes by
 * the same helpers the kernels rely on, while the raw colours are kept beside them so that
 * expected values can be worked out without lanes. A loop over the tables repeats the comparisons
 * for each, tracing its name into failures. Some kernels are compared with the pixels directly;
 * the pair and candidate forms are compared with scalar kernels that other tests here tie to the
 * pixels. The last two tests cover which table gets chosen and which blocks the lanes can hold.
 */
#include "optimiser/thorough/kernels.h"

#include <vector>

#include <gtest/gtest.h>

#include "common/noise.h"

#include "optimiser/fitting.h"

namespace {

// Every table the build has and the CPU runs, each checked against the pixels and, where that
// is simpler, against the scalar table.
struct KernelTable {
    // Goes into SCOPED_TRACE, so a failure says which table was running.
    const char* name;
    const ThoroughKernels* kernels;
};

// The scalar table is always present; the other two getters return null when their table cannot be
// used, and a null table is left out instead of being called. A machine without the wider
// instructions therefore passes with fewer tables.
std::vector<KernelTable> kernel_tables()
{
    std::vector<KernelTable> tables{{"scalar", &thorough_kernels_scalar()}};
    if (thorough_kernels_sse2())
        tables.push_back({"sse2", thorough_kernels_sse2()});
    if (thorough_kernels_avx2())
        tables.push_back({"avx2", thorough_kernels_avx2()});
    return tables;
}

// Reference answers for the other tables. When the table under test is the scalar one, comparing
// with this compares it with itself, so the checks against plain_error and colour_distance are
// what hold it to account.
const ThoroughKernels& scalar = thorough_kernels_scalar();

// The error the lanes must give, one pixel at a time.
int plain_error(const uint32_t* pixels, bool transparent_block, const uint32_t* colours, int n)
{
    // Sums, over the 16 pixels, the distance to the nearest of the first n colours. For a pixel
    // 0x404040 and colours 0x404048 and 0x808080 the distances are 8 and 192, so it adds 8.
    int error = 0;
    for (int i = 0; i < 16; ++i) {
        // Black pixels cost nothing only when the block is flagged transparent. In a block flagged
        // opaque they are measured like any other colour.
        if (transparent_block && is_transparent(pixels[i]))
            continue;
        // One step above three times 255 is enough: the largest colour_distance is 765, so the
        // first candidate always replaces this.
        int best = 768;
        for (int c = 0; c < n; ++c)
            best = std::min(best, colour_distance(pixels[i], colours[c]));
        error += best;
    }
    return error;
}

// Blocks and windows on the grid, with black (transparent) pixels and the channel extremes.
struct Fixture {
    // The first three vectors run in parallel by block and the last two by window: blocks[b] is
    // packed from pixels[b] and transparent[b], windows[w] from colours[w]. Adding to one without
    // the others would pair lanes with the wrong expected values.
    std::vector<std::array<uint32_t, 16>> pixels;
    // Bytes rather than bool, because the kernels take a pointer to the flags and a vector of bool
    // has no such array.
    std::vector<uint8_t> transparent;
    std::vector<BlockLanes> blocks;
    std::vector<std::array<uint32_t, 4>> colours;
    std::vector<WindowLanes> windows;
};

// Makes blocks first and windows second from a single noise stream, so changing the block count
// also changes the window colours.
Fixture make_fixture(uint32_t seed, int block_count, int window_count)
{
    Noise noise{seed};
    auto colour = [&] {
        const uint32_t r = noise.next();
        if (r % 11 == 0)
            return uint32_t(0);
        if (r % 13 == 0)
            return uint32_t(0xF8F8F8);
        // The mask keeps the top five bits of each channel, which puts every channel on a multiple
        // of 8 from 0 to 248, the grid that make_block_lanes accepts.
        return r & 0xF8F8F8;
    };
    Fixture f;
    for (int b = 0; b < block_count; ++b) {
        std::array<uint32_t, 16> p;
        bool transparent = false;
        for (uint32_t& c : p) {
            c = colour();
            transparent = transparent || is_transparent(c);
        }
        // Some blocks with black pixels count them as opaque colours (not a transparent block).
        if (b % 5 == 0)
            transparent = false;
        BlockLanes lanes;
        // Every colour is on the grid, so a refusal here means the packing is broken, and the
        // measurements that follow would mean nothing.
        EXPECT_TRUE(make_block_lanes(p.data(), transparent, lanes));
        f.pixels.push_back(p);
        f.transparent.push_back(transparent);
        f.blocks.push_back(lanes);
    }
    for (int w = 0; w < window_count; ++w) {
        std::array<uint32_t, 4> c;
        // The lowest grid bit of red keeps a candidate from being black: 0x000000 becomes
        // 0x080000, still on the grid, and a black pixel lies at distance 8 from it.
        for (uint32_t& v : c)
            v = colour() | 0x080000;
        WindowLanes lanes;
        // All four candidates are packed even where a test measures only three; the count passed
        // to the kernel decides how many take part.
        make_window_lanes(c.data(), 4, lanes);
        f.colours.push_back(c);
        f.windows.push_back(lanes);
    }
    return f;
}

// The candidate count and the block's transparency are varied independently, so three candidates
// are also tried on opaque blocks and four on transparent ones.
TEST(ThoroughKernels, LanesMeasureAsColourDistanceDoes)
{
    for (const KernelTable& table : kernel_tables()) {
        SCOPED_TRACE(table.name);
        const ThoroughKernels& k = *table.kernels;
        for (uint32_t seed : {1u, 2u, 99u}) {
            // Nine windows leave one over when taken two, four or eight at a time, so a search in
            // lanes has to deal with a remainder too.
            const Fixture f = make_fixture(seed, 37, 9);
            for (size_t b = 0; b < f.blocks.size(); ++b)
                for (size_t w = 0; w < f.windows.size(); ++w)
                    for (int n : {3, 4}) {
                        const int want = plain_error(f.pixels[b].data(), f.transparent[b] != 0,
                                                     f.colours[w].data(), n);
                        ASSERT_EQ(k.error(f.blocks[b], f.windows[w], n), want)
                            << "seed " << seed << " block " << b << " window " << w << " n " << n;
                        ASSERT_EQ(scalar.error(f.blocks[b], f.windows[w], n), want)
                            << "seed " << seed << " block " << b << " window " << w << " n " << n;
                    }
            // The first window of least error, in lanes and one lane at a time.
            for (size_t b = 0; b < f.blocks.size(); ++b) {
                // A transparent block gives up the fourth candidate, as nearest_colour does in the
                // fitting code.
                const int n = f.transparent[b] ? 3 : 4;
                const int count = int(f.windows.size());
                EXPECT_EQ(k.best_window(f.blocks[b], f.windows.data(), count, n),
                          scalar.best_window(f.blocks[b], f.windows.data(), count, n));
            }
        }
    }
}

// Covers the forms that take many blocks at once: the best window for each block, and lowering
// stored errors by one further window.
TEST(ThoroughKernels, BestWindowsAndLoweredErrorsMatchThePlainMeasure)
{
    for (const KernelTable& table : kernel_tables()) {
        SCOPED_TRACE(table.name);
        const ThoroughKernels& k = *table.kernels;
        // Odd block counts leave a block for the single-block tail of the two-block form.
        for (int count : {1, 2, 37, 64}) {
            const Fixture f = make_fixture(uint32_t(count), count, 24);
            // No window has index -1, so a slot that a kernel fails to write shows up as a
            // mismatch.
            std::vector<int16_t> best(size_t(count), -1), best_narrow(size_t(count), -1);
            k.best_windows(f.blocks.data(), f.transparent.data(), count, f.windows.data(),
                           int(f.windows.size()), best.data());
            scalar.best_windows(f.blocks.data(), f.transparent.data(), count, f.windows.data(),
                                int(f.windows.size()), best_narrow.data());
            // Errors on the grid run from 0 to 16 * 744 = 11904, so 5000 lets a window either
            // lower the stored value or leave it. An error of 3200 must replace it; one of 6000
            // must not.
            std::vector<int32_t> lowered(size_t(count), 5000), lowered_narrow(size_t(count), 5000);
            k.lower_errors(f.blocks.data(), f.transparent.data(), count, f.windows[3],
                           lowered.data());
            scalar.lower_errors(f.blocks.data(), f.transparent.data(), count, f.windows[3],
                                lowered_narrow.data());
            for (int b = 0; b < count; ++b) {
                SCOPED_TRACE(b);
                const int n = f.transparent[size_t(b)] ? 3 : 4;
                int want = 0, want_error = 1 << 30;
                for (size_t w = 0; w < f.windows.size(); ++w) {
                    const int e =
                        plain_error(f.pixels[size_t(b)].data(), n == 3, f.colours[w].data(), n);
                    // Strictly less, so among windows of equal error the lowest index stays, which
                    // is the tie rule the kernels must share.
                    if (e < want_error) {
                        want_error = e;
                        want = int(w);
                    }
                }
                EXPECT_EQ(best[size_t(b)], want);
                EXPECT_EQ(best_narrow[size_t(b)], want);
                const int e3 =
                    plain_error(f.pixels[size_t(b)].data(), n == 3, f.colours[3].data(), n);
                EXPECT_EQ(lowered[size_t(b)], std::min(5000, e3));
                EXPECT_EQ(lowered_narrow[size_t(b)], std::min(5000, e3));
            }
        }
    }
}

// Lane comparisons could easily settle ties on a later candidate, so the order is checked on noise
// and then on a block made of ties.
TEST(ThoroughKernels, NearestCandidateIsTheLowestOfTheNearest)
{
    for (const KernelTable& table : kernel_tables()) {
        SCOPED_TRACE(table.name);
        const ThoroughKernels& k = *table.kernels;
        const Fixture f = make_fixture(7, 40, 6);
        for (size_t b = 0; b < f.blocks.size(); ++b) {
            for (size_t w = 0; w < f.windows.size(); ++w) {
                for (int n : {3, 4}) {
                    std::array<uint8_t, 16> nearest, nearest_plain;
                    k.nearest(f.blocks[b], f.windows[w], n, nearest);
                    scalar.nearest(f.blocks[b], f.windows[w], n, nearest_plain);
                    ASSERT_EQ(nearest, nearest_plain) << "block " << b << " window " << w;
                    // Black pixels are not skipped here, even in a transparent block: their index
                    // must still be the nearest candidate by colour distance.
                    for (int i = 0; i < 16; ++i) {
                        int want = 0;
                        for (int c = 1; c < n; ++c)
                            if (colour_distance(f.pixels[b][size_t(i)], f.colours[w][size_t(c)]) <
                                colour_distance(f.pixels[b][size_t(i)], f.colours[w][size_t(want)]))
                                want = c;
                        ASSERT_EQ(nearest[size_t(i)], want) << "block " << b << " window " << w;
                    }
                }
            }
        }
        // Equal candidates: the first of them.
        std::array<uint32_t, 16> p;
        p.fill(0x404040);
        BlockLanes block;
        make_block_lanes(p.data(), false, block);
        // Distances from 0x404040 are 192, 8, 8 and 8, so index 1 must win over both a different
        // colour at the same distance and its own duplicate at index 3.
        const uint32_t colours[4] = {0x808080, 0x404048, 0x484040, 0x404048};
        WindowLanes window;
        make_window_lanes(colours, 4, window);
        std::array<uint8_t, 16> nearest, nearest_plain;
        k.nearest(block, window, 4, nearest);
        scalar.nearest(block, window, 4, nearest_plain);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(nearest[size_t(i)], 1);
            EXPECT_EQ(nearest_plain[size_t(i)], 1);
        }
    }
}

// Neighbouring windows are paired, so each result must land in its own slot: errors[0] for the
// first window, errors[1] for the second.
TEST(ThoroughKernels, ErrorPairIsTheErrorUnderEachWindow)
{
    for (const KernelTable& table : kernel_tables()) {
        SCOPED_TRACE(table.name);
        const ThoroughKernels& k = *table.kernels;
        const Fixture f = make_fixture(13, 30, 8);
        for (size_t b = 0; b < f.blocks.size(); ++b)
            for (size_t w = 0; w + 1 < f.windows.size(); ++w)
                for (int n : {3, 4}) {
                    int errors[2] = {-1, -1};
                    k.error_pair(f.blocks[b], f.windows[w], f.windows[w + 1], n, errors);
                    ASSERT_EQ(errors[0], scalar.error(f.blocks[b], f.windows[w], n))
                        << "block " << b << " window " << w << " n " << n;
                    ASSERT_EQ(errors[1], scalar.error(f.blocks[b], f.windows[w + 1], n))
                        << "block " << b << " window " << w << " n " << n;
                }
    }
}

// One new colour is tried in place of each candidate in turn, and the result must equal separate
// change_errors calls, one per candidate.
TEST(ThoroughKernels, CandidateChangeErrorsAreEachCandidatesChangeErrors)
{
    for (const KernelTable& table : kernel_tables()) {
        SCOPED_TRACE(table.name);
        const ThoroughKernels& k = *table.kernels;
        const Fixture f = make_fixture(12, 30, 8);
        for (size_t b = 0; b < f.blocks.size(); ++b)
            for (size_t w = 0; w + 1 < f.windows.size(); ++w)
                for (int n : {3, 4})
                    for (uint32_t colour :
                         {f.colours[w + 1][0], f.colours[w + 1][3], f.colours[w][1]}) {
                        SCOPED_TRACE(testing::Message()
                                     << "block " << b << " window " << w << " n " << n);
                        ColourLanes lanes;
                        make_colour_lanes(colour, lanes);
                        // Added to what is there; the fourth left alone for three candidates.
                        int32_t change[4] = {7, -3, 0, 100}, change_plain[4] = {7, -3, 0, 100};
                        k.candidate_change_errors(f.blocks[b], f.windows[w], n, lanes, change);
                        scalar.candidate_change_errors(f.blocks[b], f.windows[w], n, lanes,
                                                       change_plain);
                        // Built by the scalar kernel, one candidate and one colour per call. With
                        // three candidates the loop never reaches slot 3, so it keeps 100 and
                        // shows any stray write by the kernel.
                        int32_t each[4] = {7, -3, 0, 100};
                        for (int c = 0; c < n; ++c)
                            scalar.change_errors(f.blocks[b], f.windows[w], n, c, &lanes, 1,
                                                 each + c);
                        for (int c = 0; c < 4; ++c) {
                            ASSERT_EQ(change[c], each[c]) << "candidate " << c;
                            ASSERT_EQ(change_plain[c], each[c]) << "candidate " << c;
                        }
                    }
    }
}

// Many colours are tried in place of one candidate. The change may be negative: with 10 already
// stored, an error going from 400 to 360 must leave -30.
TEST(ThoroughKernels, ChangeErrorsAreTheErrorsWithTheCandidateReplacedLessTheErrorWithout)
{
    for (const KernelTable& table : kernel_tables()) {
        SCOPED_TRACE(table.name);
        const ThoroughKernels& k = *table.kernels;
        const Fixture f = make_fixture(11, 30, 8);
        // Other windows' colours as the replacements, and the replaced candidate itself (no
        // change).
        for (size_t b = 0; b < f.blocks.size(); ++b) {
            for (size_t w = 0; w + 1 < f.windows.size(); ++w) {
                for (int n : {3, 4}) {
                    for (int changed = 0; changed < n; ++changed) {
                        SCOPED_TRACE(testing::Message() << "block " << b << " window " << w << " n "
                                                        << n << " changed " << changed);
                        uint32_t replacements[5];
                        for (int c = 0; c < 4; ++c)
                            replacements[c] = f.colours[w + 1][size_t(c)];
                        // Replacing a candidate by itself must leave the stored value as it was,
                        // which catches a wrong base error even if it shifts every colour equally.
                        replacements[4] = f.colours[w][size_t(changed)];
                        ColourLanes lanes[5];
                        for (int c = 0; c < 5; ++c)
                            make_colour_lanes(replacements[c], lanes[c]);
                        // Added to what is there.
                        int32_t change[5] = {7, -3, 0, 100, 5},
                                change_plain[5] = {7, -3, 0, 100, 5};
                        const int32_t start[5] = {7, -3, 0, 100, 5};
                        k.change_errors(f.blocks[b], f.windows[w], n, changed, lanes, 5, change);
                        scalar.change_errors(f.blocks[b], f.windows[w], n, changed, lanes, 5,
                                             change_plain);
                        const bool transparent = f.transparent[b] != 0;
                        const int before =
                            plain_error(f.pixels[b].data(), transparent, f.colours[w].data(), n);
                        for (int c = 0; c < 5; ++c) {
                            // A fresh copy for each colour, so only the candidate under test
                            // differs from the original window.
                            std::array<uint32_t, 4> colours = f.colours[w];
                            colours[size_t(changed)] = replacements[c];
                            const int after =
                                plain_error(f.pixels[b].data(), transparent, colours.data(), n);
                            ASSERT_EQ(change[c], start[c] + after - before) << "colour " << c;
                            ASSERT_EQ(change_plain[c], start[c] + after - before) << "colour " << c;
                        }
                        ASSERT_EQ(change[4], start[4]);
                    }
                }
            }
        }
    }
}

// Compares addresses, so the chooser must hand out the very same table object as the getter, with
// AVX2 preferred to SSE2 and SSE2 to scalar.
TEST(ThoroughKernels, TheChosenTableIsTheWidestTheCpuRuns)
{
    const ThoroughKernels* widest = thorough_kernels_avx2() ? thorough_kernels_avx2()
        : thorough_kernels_sse2()                           ? thorough_kernels_sse2()
                                                            : &thorough_kernels_scalar();
    EXPECT_EQ(&thorough_kernels(), widest);
}

TEST(ThoroughKernels, BlockOffTheGridIsNotExact)
{
    std::array<uint32_t, 16> p;
    p.fill(0x404040);
    BlockLanes lanes;
    EXPECT_TRUE(make_block_lanes(p.data(), false, lanes));
    // Green becomes 0x41, which is not a multiple of 8. One such channel in one pixel is enough
    // for the whole block to be refused.
    p[7] = 0x404140;
    EXPECT_FALSE(make_block_lanes(p.data(), false, lanes));
}

}  // namespace
