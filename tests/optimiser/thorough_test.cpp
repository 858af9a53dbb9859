#include "optimiser/thorough/moves.h"
#include "optimiser/thorough/oracle.h"
#include "optimiser/thorough/search.h"
#include "optimiser/thorough/thorough.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/job_fixture.h"
#include "common/never_stop.h"
#include "common/sample_jobs.h"
#include "optimiser/fitting.h"
#include "optimiser/worker.h"

namespace {

// A small generator of the tests' own, so the textures do not depend on the search's draws.
struct Noise {
    uint32_t state;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    uint32_t grid_colour() { return next() & 0xF8F8F8; }
};

// Textures on the grid, as a load leaves them, each from its seed.
enum class Kind { noise, sparse_cutout, block_kinds, flat, stripes, small_patch };

std::unique_ptr<TextureJob> make_texture(Kind kind, uint32_t seed, int kinds = 0)
{
    std::vector<uint32_t> pixels(texture_pixels);
    Noise noise{seed};
    switch (kind) {
    case Kind::noise:
        // Dense: a gradient with noise, and a transparent pixel here and there.
        for (int i = 0; i < texture_pixels; ++i) {
            const int x = i % texture_size, y = i / texture_size;
            const uint32_t n = noise.next();
            const uint32_t c =
                uint32_t(((x + int(n & 31)) & 0xF8) << 16 | ((y + int((n >> 5) & 31)) & 0xF8) << 8 |
                         ((n >> 10) & 0xF8));
            pixels[i] = (n >> 20) % 97 == 0 ? 0 : c;
        }
        break;
    case Kind::sparse_cutout:
        // A few flat shapes with hard edges over transparent black.
        for (int shape = 0; shape < 12; ++shape) {
            const int x0 = int(noise.next() % 200), y0 = int(noise.next() % 200);
            const int w = 8 + int(noise.next() % 50), h = 8 + int(noise.next() % 50);
            const uint32_t c = noise.grid_colour() | 0x080000;
            for (int y = y0; y < y0 + h && y < texture_size; ++y)
                for (int x = x0; x < x0 + w && x < texture_size; ++x)
                    pixels[y * texture_size + x] = c;
        }
        break;
    case Kind::block_kinds: {
        // Every block one of a few kinds, each of four opaque colours in a pattern of its own.
        std::vector<std::array<uint32_t, 16>> patterns(static_cast<size_t>(kinds));
        for (auto& pattern : patterns) {
            uint32_t colours[4];
            for (uint32_t& c : colours)
                c = noise.grid_colour() | 0x000008;
            for (uint32_t& p : pattern)
                p = colours[noise.next() % 4];
        }
        for (int slot = 0; slot < block_count; ++slot) {
            const auto& pattern = patterns[noise.next() % uint32_t(kinds)];
            const int bx = slot / block_columns, by = slot % block_columns;
            for (int i = 0; i < 16; ++i)
                pixels[(4 * by + i / 4) * texture_size + 4 * bx + i % 4] = pattern[size_t(i)];
        }
        break;
    }
    case Kind::flat: std::fill(pixels.begin(), pixels.end(), noise.grid_colour() | 0x080000); break;
    case Kind::stripes:
        // Two colours in one-pixel columns.
        for (int i = 0; i < texture_pixels; ++i)
            pixels[size_t(i)] = i % 2 ? 0xF8F8F8 : 0x204080;
        break;
    case Kind::small_patch:
        // An 8x8 picture of noise where a load puts a small file: the rest is the fill colour.
        for (int i = 0; i < texture_pixels; ++i) {
            const int x = i % texture_size, y = i / texture_size;
            pixels[size_t(i)] = x < 8 && y < 8 ? noise.grid_colour() | 0x000008 : 0xF800F8;
        }
        break;
    }
    return make_job([&](int x, int y) { return pixels[size_t(y * texture_size + x)]; });
}

// Whether every block of result is what one window codes under the palette (the decoder's
// reading), no entry is black, the result is transparent exactly where the source is, and the
// best error is the error of result.
testing::AssertionResult valid_coding(const TextureJob& job)
{
    for (int e = 0; e < palette_size; ++e)
        if (is_transparent(job.palette[e]))
            return testing::AssertionFailure() << "entry " << e << " is black";
    for (int i = 0; i < texture_pixels; ++i)
        if (is_transparent(job.source->pixels[i]) != is_transparent(job.result->pixels[i]))
            return testing::AssertionFailure() << "transparency differs at pixel " << i;
    for (int by = 0; by < block_columns; ++by) {
        for (int bx = 0; bx < block_columns; ++bx) {
            auto source = [&](int i) {
                return image_row(*job.source, 4 * by + i / 4)[4 * bx + i % 4];
            };
            auto result = [&](int i) {
                return image_row(*job.result, 4 * by + i / 4)[4 * bx + i % 4];
            };
            bool transparent_block = false;
            for (int i = 0; i < 16; ++i)
                transparent_block = transparent_block || is_transparent(source(i));
            bool coded = false;
            for (int w = 0; w < 2 * window_count && !coded; w += 2) {
                coded = true;
                for (int i = 0; i < 16 && coded; ++i)
                    coded = result(i) == nearest_colour(source(i), job, w, transparent_block);
            }
            if (!coded)
                return testing::AssertionFailure()
                    << "block " << bx << "," << by << " is not the coding of any window";
        }
    }
    if (image_distance_plain(job) != job.best_error)
        return testing::AssertionFailure()
            << "best_error " << job.best_error << " is not the error of result "
            << image_distance_plain(job);
    return testing::AssertionSuccess();
}

bool on_grid(const std::array<uint32_t, palette_size>& palette)
{
    for (uint32_t entry : palette)
        if ((entry & 0x070707) != 0)
            return false;
    return true;
}

struct SearchCase {
    const char* what;
    Kind kind;
    uint32_t seed;
};
const SearchCase search_cases[] = {
    {"noise", Kind::noise, 1},
    {"noise", Kind::noise, 77},
    {"sparse cut-out", Kind::sparse_cutout, 5},
    {"sparse cut-out", Kind::sparse_cutout, 123},
};

std::string case_name(const SearchCase& c)
{
    return std::string(c.what) + " seed " + std::to_string(c.seed);
}

// The thorough search started on the case's texture, through its first (mutating) trial; false
// when that trial ends the search.
bool begin_search(const SearchCase& c, std::unique_ptr<TextureJob>& job,
                  std::unique_ptr<ThoroughSearch>& s)
{
    job = make_texture(c.kind, c.seed);
    s = std::make_unique<ThoroughSearch>();
    start_thorough_search(*job, *s);
    return thorough_trial(*job, *s, ThoroughMove::mutate);
}

// begin_search, then the start palette kept: where the moves are tried from.
bool begin_search_at_start(const SearchCase& c, std::unique_ptr<TextureJob>& job,
                           std::unique_ptr<ThoroughSearch>& s)
{
    return begin_search(c, job, s) && thorough_trial(*job, *s, ThoroughMove::start);
}

TEST(ThoroughSearch, MedianPaletteNeverCodesWorseThanTheKeptCoding)
{
    for (const SearchCase& c : search_cases) {
        SCOPED_TRACE(case_name(c));
        std::unique_ptr<TextureJob> job;
        std::unique_ptr<ThoroughSearch> s;
        ASSERT_TRUE(begin_search(c, job, s));
        // From a random start palette, and along a climb, the refinement's palette never
        // measures above the kept coding, on the job itself or on a fresh twin with a full fit.
        for (int round = 0; round < 6; ++round) {
            std::array<uint32_t, palette_size> medians;
            median_palette(*job, *s, medians);
            EXPECT_TRUE(on_grid(medians));
            auto twin = twin_job(*job);
            twin->palette = medians;
            twin->change_count.fill(1);
            twin->accepted_count.fill(0);
            encode_blocks_plain(*twin);
            EXPECT_LE(image_distance_plain(*twin), job->best_error) << "round " << round;

            const int32_t before = job->best_error;
            thorough_trial(*job, *s, ThoroughMove::refine);
            EXPECT_LE(job->best_error, before);
            EXPECT_TRUE(valid_coding(*job));
            for (int k = 0; k < 150; ++k)
                thorough_trial(*job, *s, k % 2 ? ThoroughMove::aimed : ThoroughMove::nudge);
        }
    }
}

TEST(ThoroughSearch, MedianPaletteGathersTheSamePixelsInLanesAndByPixel)
{
    for (const SearchCase& c : search_cases) {
        SCOPED_TRACE(case_name(c));
        std::unique_ptr<TextureJob> job;
        std::unique_ptr<ThoroughSearch> s;
        ASSERT_TRUE(begin_search_at_start(c, job, s));
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(testing::Message() << "round " << round);
            std::array<uint32_t, palette_size> in_lanes, by_pixel;
            median_palette(*job, *s, in_lanes);
            const auto pixels = s->scratch.entry_pixels;
            const auto histogram = s->scratch.histogram;
            median_palette_plain(*job, *s, by_pixel);
            EXPECT_EQ(in_lanes, by_pixel);
            EXPECT_EQ(pixels, s->scratch.entry_pixels);
            EXPECT_TRUE(histogram == s->scratch.histogram);
            for (int k = 0; k < 200; ++k)
                thorough_trial(*job, *s, k % 2 ? ThoroughMove::pair : ThoroughMove::aimed);
        }
    }
}

TEST(ThoroughSearch, RefinementLowersTheErrorAndKeepsAValidCoding)
{
    for (const SearchCase& c : search_cases) {
        SCOPED_TRACE(case_name(c));
        std::unique_ptr<TextureJob> job;
        std::unique_ptr<ThoroughSearch> s;
        ASSERT_TRUE(begin_search(c, job, s));
        const int32_t before = job->best_error;
        const int trials = refine_coding(*job, *s, 64, never_stop);
        EXPECT_GT(trials, 1);
        EXPECT_LT(job->best_error, before);
        EXPECT_EQ(job->iterations, 1 + trials);
        EXPECT_TRUE(on_grid(job->palette));
        EXPECT_TRUE(valid_coding(*job));
    }
}

TEST(ThoroughSearch, StartCodesAFewKindsOfBlockExactly)
{
    // Up to 64 kinds of four-colour block: each group of the start takes one kind.
    for (int kinds : {1, 20, 64}) {
        SCOPED_TRACE(kinds);
        auto job = make_texture(Kind::block_kinds, uint32_t(kinds), kinds);
        auto s = std::make_unique<ThoroughSearch>();
        start_thorough_search(*job, *s);
        ASSERT_TRUE(thorough_trial(*job, *s, ThoroughMove::start));
        EXPECT_EQ(job->best_error, 0);
        EXPECT_TRUE(valid_coding(*job));
    }
}

TEST(ThoroughSearch, StartInLanesBuildsThePlainStartPalette)
{
    struct Case {
        const char* what;
        std::unique_ptr<TextureJob> job;
    };
    Case cases[] = {
        {"noise 1", make_texture(Kind::noise, 1)},
        {"noise 31", make_texture(Kind::noise, 31)},
        {"sparse cut-out 5", make_texture(Kind::sparse_cutout, 5)},
        {"block kinds 90", make_texture(Kind::block_kinds, 90, 90)},
        {"fence_cutout.bmp", load_sample_job("fence_cutout.bmp")},
        {"tech_indexed.bmp", load_sample_job("tech_indexed.bmp")},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.job, nullptr);
        auto s = std::make_unique<ThoroughSearch>();
        start_thorough_search(*c.job, *s);
        std::array<uint32_t, palette_size> plain;
        build_start_palette_plain(*s, plain);
        EXPECT_EQ(s->source.start_palette, plain);
    }
}

TEST(ThoroughSearch, ReseedingGivesUnusedWindowsToTheBlocksThatNeedThem)
{
    // One colour everywhere: every block takes window 0 and the other windows code nothing, so
    // only reseeding can bring the error down; there are windows enough for every kind.
    auto job = make_texture(Kind::block_kinds, 9, 40);
    job->palette.fill(0x00808080);
    auto s = std::make_unique<ThoroughSearch>();
    start_thorough_search(*job, *s);
    ASSERT_TRUE(thorough_trial(*job, *s, ThoroughMove::refine));
    refine_coding(*job, *s, 64, never_stop);
    EXPECT_EQ(job->best_error, 0);
    EXPECT_TRUE(valid_coding(*job));
}

TEST(ThoroughSearch, ThresholdFallsLinearlyToZeroBeforeTheClimbsLastShare)
{
    const int64_t climb = 10000;
    const int64_t fall = climb * (100 - threshold_flat_percent) / 100;
    struct Case {
        int32_t start;
        int64_t done;
        int32_t expected;
    };
    const Case cases[] = {
        {600, 0, 600},
        {600, fall / 2, 300},
        {600, fall / 4, 450},
        {600, fall - 1, 0},
        {600, fall, 0},
        {600, climb - 1, 0},
        {0, 0, 0},
        {1, 0, 1},
        {1000000, fall / 10, 900000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(climb_threshold(c.start, c.done, climb), c.expected)
            << "start " << c.start << " after " << c.done;
    int32_t before = climb_threshold(600, 0, climb);
    for (int64_t done = 1; done < climb; ++done) {
        const int32_t now = climb_threshold(600, done, climb);
        ASSERT_LE(now, before) << done;
        before = now;
    }
}

TEST(ThoroughSearch, WorseTrialsAreKeptUnderTheThresholdWhileResultHoldsTheBest)
{
    for (const SearchCase& c : search_cases) {
        SCOPED_TRACE(case_name(c));
        auto job = make_texture(c.kind, c.seed);
        auto s = std::make_unique<ThoroughSearch>();
        start_thorough_search(*job, *s);
        ASSERT_TRUE(thorough_trial(*job, *s, ThoroughMove::start));
        refine_coding(*job, *s, 64, never_stop);
        s->climb.threshold = std::max(8, job->best_error / block_count);
        constexpr ThoroughMove climb_moves[] = {ThoroughMove::cross, ThoroughMove::pair,
                                                ThoroughMove::aimed, ThoroughMove::nudge,
                                                ThoroughMove::mutate};
        int worse_kept = 0;
        int32_t lowest = job->best_error;
        for (int k = 0; k < 300; ++k) {
            const int32_t standing = s->climb.accepted_error;
            const int improvements = job->improvements;
            const int32_t best_before = job->best_error;
            const bool kept = thorough_trial(*job, *s, climb_moves[k % 5]);
            if (kept) {
                ASSERT_LT(s->climb.accepted_error, standing + s->climb.threshold);
                worse_kept += s->climb.accepted_error > standing;
                lowest = std::min(lowest, s->climb.accepted_error);
            } else {
                ASSERT_EQ(s->climb.accepted_error, standing);
            }
            // The status line and the improvements follow the best palette alone.
            ASSERT_EQ(job->best_error, lowest);
            ASSERT_EQ(job->current_error, job->best_error);
            ASSERT_EQ(job->improvements,
                      improvements + (kept && s->climb.accepted_error < best_before));
        }
        // Some worse trials were kept on the dense textures (the cut-outs are coded almost
        // exactly), or this case shows nothing.
        if (c.kind == Kind::noise) {
            EXPECT_GT(worse_kept, 0);
        }
        // result is the coding of the best palette, whatever the climb stands on.
        const std::array<uint32_t, palette_size> standing_palette = job->palette;
        job->palette = job->best_palette;
        EXPECT_TRUE(valid_coding(*job));
        job->palette = standing_palette;
        // Going back to the best palette is always kept and measures the best error.
        s->climb.threshold = 0;
        ASSERT_TRUE(thorough_trial(*job, *s, ThoroughMove::best));
        EXPECT_EQ(job->palette, job->best_palette);
        EXPECT_EQ(s->climb.accepted_error, job->best_error);
        EXPECT_TRUE(valid_coding(*job));
        // With no threshold, the climb keeps only a lower error than the one it stands on.
        for (int k = 0; k < 100; ++k) {
            const int32_t standing = s->climb.accepted_error;
            if (thorough_trial(*job, *s, climb_moves[k % 5])) {
                ASSERT_LT(s->climb.accepted_error, standing);
                ASSERT_EQ(s->climb.accepted_error, job->best_error);
            }
        }
        EXPECT_TRUE(valid_coding(*job));
    }
}

TEST(ThoroughSearch, WholeSearchEndsOnTheBestPaletteItFound)
{
    for (const SearchCase& c : search_cases) {
        for (int effort : {1, 2}) {
            SCOPED_TRACE(case_name(c) + " effort " + std::to_string(effort));
            auto job = make_texture(c.kind, c.seed);
            auto s = std::make_unique<ThoroughSearch>();
            run_thorough_search(*job, effort, *s, never_stop);
            EXPECT_EQ(job->state, JobState::stopped);
            EXPECT_EQ(job->palette, job->best_palette);
            EXPECT_EQ(s->climb.accepted_error, job->best_error);
            EXPECT_EQ(job->current_error, job->best_error);
            EXPECT_TRUE(valid_coding(*job));
            int64_t kept = 0;
            for (const MoveTally& tally : s->climb.tally)
                kept += tally.kept;
            if (effort == 1) {
                // No threshold: every kept trial is a new best.
                EXPECT_EQ(kept, job->improvements);
            } else if (c.kind == Kind::noise) {
                // Above effort 1 the climb stood on worse palettes on the dense textures.
                EXPECT_GT(kept, job->improvements);
            }
        }
    }
}

// The pairs of a palette (entries 2p, 2p + 1) as packed numbers.
std::vector<uint64_t> pairs_of(const std::array<uint32_t, palette_size>& palette)
{
    std::vector<uint64_t> pairs;
    for (int p = 0; p < palette_size / 2; ++p)
        pairs.push_back(uint64_t(palette[size_t(2 * p)]) << 32 | palette[size_t(2 * p + 1)]);
    return pairs;
}

// Dense textures, where the start's entries differ and blocks are coded with some error.
const SearchCase dense_cases[] = {{"noise", Kind::noise, 1}, {"noise", Kind::noise, 77}};

TEST(ThoroughMoves, CrossSwapExchangesOneEntryOfAPairWithOneOfTheNext)
{
    for (const SearchCase& c : dense_cases) {
        SCOPED_TRACE(case_name(c));
        std::unique_ptr<TextureJob> job;
        std::unique_ptr<ThoroughSearch> s;
        ASSERT_TRUE(begin_search_at_start(c, job, s));
        int swaps = 0;
        for (int k = 0; k < 200; ++k) {
            const auto before = job->palette;
            const auto counts = job->change_count;
            cross_swap_move(*job, *s);
            std::vector<int> changed;
            for (int e = 0; e < palette_size; ++e) {
                EXPECT_EQ(job->change_count[size_t(e)] != counts[size_t(e)],
                          job->palette[size_t(e)] != before[size_t(e)]);
                if (job->palette[size_t(e)] != before[size_t(e)])
                    changed.push_back(e);
            }
            if (changed.empty())
                continue;
            ++swaps;
            ASSERT_EQ(changed.size(), 2u);
            EXPECT_EQ(changed[0] / 2 + 1, changed[1] / 2);
            EXPECT_EQ(job->palette[size_t(changed[0])], before[size_t(changed[1])]);
            EXPECT_EQ(job->palette[size_t(changed[1])], before[size_t(changed[0])]);
            job->palette = before;
        }
        EXPECT_GT(swaps, 100);
    }
}

TEST(ThoroughMoves, WorstPairIsANewPairBesideTheUsedOneWithOnePairDropped)
{
    for (const SearchCase& c : dense_cases) {
        SCOPED_TRACE(case_name(c));
        std::unique_ptr<TextureJob> job;
        std::unique_ptr<ThoroughSearch> s;
        ASSERT_TRUE(begin_search_at_start(c, job, s));
        int moves = 0, kept = 0;
        for (int k = 0; k < 120; ++k) {
            const auto before = job->palette;
            const auto counts = job->change_count;
            const Rng rng = s->climb.rng;
            worst_pair_move(*job, *s);
            for (int e = 0; e < palette_size; ++e)
                EXPECT_EQ(job->change_count[size_t(e)] != counts[size_t(e)],
                          job->palette[size_t(e)] != before[size_t(e)]);
            EXPECT_TRUE(on_grid(job->palette));
            if (job->palette != before) {
                ++moves;
                // Old order with one pair out and one new pair in: the pairs before the first
                // change and after the last are where they were, and between them the old pairs
                // keep their order, shifted by one place.
                const auto a = pairs_of(before), b = pairs_of(job->palette);
                size_t first = 0, last = a.size() - 1;
                while (a[first] == b[first])
                    ++first;
                while (a[last] == b[last])
                    --last;
                EXPECT_LE(last - first, 9u);                 // the dropped pair within four places
                const bool left = b[first + 1] == a[first];  // the new pair at first
                if (left) {
                    for (size_t p = first + 1; p <= last; ++p)
                        EXPECT_EQ(b[p], a[p - 1]);
                } else {
                    // The new pair at last, the old ones moved down.
                    for (size_t p = first; p < last; ++p)
                        EXPECT_EQ(b[p], a[p + 1]);
                }
            }
            // The same move as a trial: kept only when lower, and a valid coding either way.
            job->palette = before;
            job->change_count = counts;
            s->climb.rng = rng;
            const int32_t error = job->best_error;
            if (thorough_trial(*job, *s, ThoroughMove::pair)) {
                ++kept;
                EXPECT_LT(job->best_error, error);
            } else {
                EXPECT_EQ(job->palette, before);
            }
        }
        EXPECT_GT(moves, 60);
        EXPECT_GT(kept, 0);
        EXPECT_TRUE(valid_coding(*job));
    }
}

TEST(ThoroughMoves, PairAndWindowAreTheSameInLanesAndByPixel)
{
    struct Case {
        const char* name;
        void (*move)(TextureJob&, ThoroughSearch&);
        void (*plain)(TextureJob&, ThoroughSearch&);
        ThoroughMove trial;
        int rounds, least_moves;
    };
    const Case cases[] = {
        {"pair", worst_pair_move, worst_pair_move_plain, ThoroughMove::pair, 150, 75},
        {"window", window_move, window_move_plain, ThoroughMove::window, 60, 20},
    };
    for (const Case& m : cases) {
        for (const SearchCase& c : dense_cases) {
            SCOPED_TRACE(std::string(m.name) + " on " + case_name(c));
            std::unique_ptr<TextureJob> job;
            std::unique_ptr<ThoroughSearch> s;
            ASSERT_TRUE(begin_search_at_start(c, job, s));
            int moves = 0;
            for (int k = 0; k < m.rounds; ++k) {
                // The move both ways from the same state, then as a trial to go on from.
                auto by_pixel = std::make_unique<ThoroughSearch>(*s);
                const auto before = job->palette;
                const auto counts = job->change_count;
                m.move(*job, *s);
                const auto in_lanes = job->palette;
                job->palette = before;
                job->change_count = counts;
                m.plain(*job, *by_pixel);
                ASSERT_EQ(job->palette, in_lanes) << "move " << k;
                moves += job->palette != before;
                job->palette = before;
                job->change_count = counts;
                thorough_trial(*job, *s, m.trial);
            }
            EXPECT_GT(moves, m.least_moves);
        }
    }
}

TEST(ThoroughMoves, WindowGivesABadlyCodedKindOfBlockAWindowOfItsOwn)
{
    // Forty kinds of block, which the start codes exactly, with every entry holding a colour of
    // one kind spoilt: that kind is coded exactly again only once its four colours are back in
    // one window, which no one-entry or one-pair move makes.
    auto job = make_texture(Kind::block_kinds, 40, 40);
    auto s = std::make_unique<ThoroughSearch>();
    start_thorough_search(*job, *s);
    const int slot = 0;
    auto of_kind = [&](uint32_t colour) {
        for (uint32_t c : s->source.own_colours[size_t(slot)])
            if ((c & 0xFFFFFF) == (colour & 0xFFFFFF))
                return true;
        return false;
    };
    int spoilt_entries = 0;
    for (uint32_t& e : s->source.start_palette)
        if (of_kind(e)) {
            e = 0x808080;
            ++spoilt_entries;
        }
    ASSERT_GE(spoilt_entries, 4);
    ASSERT_TRUE(thorough_trial(*job, *s, ThoroughMove::start));
    const int32_t spoilt = job->best_error;
    ASSERT_GT(s->climb.kept_error[size_t(slot)], 0);
    int moves = 0;
    for (int k = 0; k < 400 && s->climb.kept_error[size_t(slot)] > 0; ++k) {
        // The move alone: four entries from an even one on, or nothing.
        const auto before = job->palette;
        const auto counts = job->change_count;
        const Rng rng = s->climb.rng;
        window_move(*job, *s);
        int first = -1, last = -1;
        for (int e = 0; e < palette_size; ++e) {
            EXPECT_EQ(job->change_count[size_t(e)] != counts[size_t(e)],
                      job->palette[size_t(e)] != before[size_t(e)]);
            if (job->palette[size_t(e)] != before[size_t(e)]) {
                first = first < 0 ? e : first;
                last = e;
            }
        }
        if (first >= 0) {
            ++moves;
            EXPECT_LE(last - (first & ~1), 3) << "entries " << first << " to " << last;
        }
        EXPECT_TRUE(on_grid(job->palette));
        job->palette = before;
        job->change_count = counts;
        s->climb.rng = rng;
        const int32_t error = job->best_error;
        if (thorough_trial(*job, *s, ThoroughMove::window))
            EXPECT_LT(job->best_error, error);
        else
            EXPECT_EQ(job->palette, before);
    }
    EXPECT_GT(moves, 0);
    EXPECT_EQ(s->climb.kept_error[size_t(slot)], 0);
    EXPECT_LT(job->best_error, spoilt);
    EXPECT_TRUE(valid_coding(*job));
}

TEST(ThoroughMoves, WorstPairFromTheIndexIsThePlainPassesMove)
{
    // Dense textures, and cut-outs whose windows hold blocks without a counted pixel.
    for (const char* name : {"noise 1", "noise 77", "fence_cutout.bmp", "saw_alpha.bmp"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<TextureJob> job = name[0] == 'n'
            ? make_texture(Kind::noise, uint32_t(std::atoi(name + 6)))
            : load_sample_job(name);
        ASSERT_NE(job, nullptr);
        auto s = std::make_unique<ThoroughSearch>();
        start_thorough_search(*job, *s);
        ASSERT_TRUE(thorough_trial(*job, *s, ThoroughMove::start));
        int moves = 0;
        for (int k = 0; k < 150; ++k) {
            auto plain = std::make_unique<ThoroughSearch>(*s);
            const auto before = job->palette;
            const auto counts = job->change_count;
            worst_pair_move_plain(*job, *plain);
            const auto plain_palette = job->palette;
            const auto plain_counts = job->change_count;
            job->palette = before;
            job->change_count = counts;
            worst_pair_move(*job, *s);
            ASSERT_EQ(job->palette, plain_palette) << "move " << k;
            ASSERT_EQ(job->change_count, plain_counts) << "move " << k;
            ASSERT_EQ(s->climb.rng.state, plain->climb.rng.state) << "move " << k;
            moves += job->palette != before;
            // Then as a trial, so that the kept coding and its index move on.
            job->palette = before;
            job->change_count = counts;
            thorough_trial(*job, *s, k % 3 ? ThoroughMove::pair : ThoroughMove::nudge);
        }
        EXPECT_GT(moves, 20);
    }
}

TEST(ThoroughMoves, WorstPairFromTheIndexRanksBlocksWithoutACountedPixel)
{
    // The cut-out's blocks without a counted pixel share window 0 and lose nothing to it. Moved
    // there, the others moved out: the last two blocks with a counted pixel, the only blocks that
    // lose anything, and the ten before them, which lose nothing either. The worst four of window 0
    // are then the two that lose and the two lowest slots of the rest, which have no counted pixel.
    auto job = load_sample_job("fence_cutout.bmp");
    ASSERT_NE(job, nullptr);
    auto s = std::make_unique<ThoroughSearch>();
    start_thorough_search(*job, *s);
    ASSERT_TRUE(thorough_trial(*job, *s, ThoroughMove::start));
    std::vector<int> counted;
    int blanks = 0;
    for (int b = 0; b < block_count; ++b) {
        if (!s->source.has_counted_pixel[size_t(b)]) {
            ASSERT_EQ(s->climb.kept_window[size_t(b)], 0);
            ASSERT_EQ(s->climb.kept_error[size_t(b)] - s->source.own_error[size_t(b)], 0);
            ++blanks;
            continue;
        }
        counted.push_back(b);
        s->source.own_error[size_t(b)] = s->climb.kept_error[size_t(b)];
        if (s->climb.kept_window[size_t(b)] == 0)
            s->climb.kept_window[size_t(b)] = 10;  // out of the way
    }
    ASSERT_GT(blanks, 100);
    for (size_t i = counted.size() - 12; i < counted.size(); ++i) {
        const size_t b = size_t(counted[i]);
        s->climb.kept_window[b] = 0;
        if (i + 2 >= counted.size())
            s->source.own_error[b] = s->climb.kept_error[b] - 64;
    }
    s->climb.by_window_fresh = false;
    // Both moves leave s as it was but for its generator: each starts from the same state.
    const auto before = job->palette;
    int moves = 0;
    for (uint32_t state = 1; state < 20000; ++state) {
        s->climb.rng.state = state;
        worst_pair_move_plain(*job, *s);
        const auto plain_palette = job->palette;
        job->palette = before;
        s->climb.rng.state = state;
        worst_pair_move(*job, *s);
        ASSERT_EQ(job->palette, plain_palette) << "state " << state;
        moves += job->palette != before;
        job->palette = before;
    }
    EXPECT_GT(moves, 10);
}

TEST(ThoroughMoves, EntryMedianCodesTheEntrysPixelsBestAndIsTheSameInLanesAndByPixel)
{
    for (const SearchCase& c : dense_cases) {
        SCOPED_TRACE(case_name(c));
        std::unique_ptr<TextureJob> job;
        std::unique_ptr<ThoroughSearch> s;
        ASSERT_TRUE(begin_search_at_start(c, job, s));
        for (int k = 0; k < 200; ++k)
            thorough_trial(*job, *s, k % 2 ? ThoroughMove::nudge : ThoroughMove::cross);
        Noise noise{c.seed};
        for (int t = 0; t < 12; ++t) {
            const int slot = int(noise.next() % block_count);
            const int e = s->climb.kept_window[size_t(slot)] + int(noise.next() % 4);
            SCOPED_TRACE(testing::Message() << "entry " << e);
            const uint32_t median = entry_median_in_windows(*s, job->palette.data(), e);
            EXPECT_EQ(entry_median_in_windows_plain(*s, job->palette.data(), e), median);
            EXPECT_EQ(median & 0x070707, 0u);
            // The pixels the entry codes in the blocks whose kept windows hold it, found here
            // one block at a time.
            std::vector<uint32_t> pixels;
            for (int b = 0; b < block_count; ++b) {
                const int w = s->climb.kept_window[size_t(b)];
                const bool transparent = s->source.transparent_block[size_t(b)] != 0;
                if (e < w || e >= w + (transparent ? 3 : 4))
                    continue;
                for (uint32_t p : s->source.block_pixels[size_t(b)]) {
                    if (transparent && is_transparent(p))
                        continue;
                    int nearest = w;
                    for (int i = w + 1; i < w + (transparent ? 3 : 4); ++i)
                        if (colour_distance(p, job->palette[size_t(i)]) <
                            colour_distance(p, job->palette[size_t(nearest)]))
                            nearest = i;
                    if (nearest == e)
                        pixels.push_back(p);
                }
            }
            auto cost = [&](uint32_t colour) {
                int64_t sum = 0;
                for (uint32_t p : pixels)
                    sum += colour_distance(p, colour);
                return sum;
            };
            if (pixels.empty()) {
                EXPECT_EQ(median, job->palette[size_t(e)]);
                continue;
            }
            // No colour a step of 8 away in one channel codes them with less error, nor the
            // entry's own colour.
            EXPECT_LE(cost(median), cost(job->palette[size_t(e)]));
            for (int ch = 0; ch < 3; ++ch)
                for (int step : {-8, 8}) {
                    const int v = int((median >> (8 * ch)) & 0xFF) + step;
                    if (v < 0 || v > 248)
                        continue;
                    const uint32_t other =
                        (median & ~(0xFFu << (8 * ch))) | (uint32_t(v) << (8 * ch));
                    EXPECT_LE(cost(median), cost(other)) << "channel " << ch << " step " << step;
                }
        }
    }
}

TEST(ThoroughMoves, EntryChangeBoundsBoundTheFittedChangeAndAgreeInLanesAndByPixel)
{
    const SearchCase cases[] = {dense_cases[0], dense_cases[1], search_cases[2]};
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(case_name(c));
        std::unique_ptr<TextureJob> job;
        std::unique_ptr<ThoroughSearch> s;
        ASSERT_TRUE(begin_search_at_start(c, job, s));
        for (int k = 0; k < 300; ++k)
            thorough_trial(*job, *s, k % 3 ? ThoroughMove::nudge : ThoroughMove::pair);
        // The index lists every block with a counted pixel once, under its kept window.
        index_blocks_by_window(*s);
        std::vector<int> listed(block_count, 0);
        for (int j = 0; j < window_count; ++j)
            for (int i = s->climb.window_first[size_t(j)]; i < s->climb.window_first[size_t(j + 1)];
                 ++i) {
                const int slot = s->climb.by_window[size_t(i)];
                ++listed[size_t(slot)];
                EXPECT_EQ(s->climb.kept_window[size_t(slot)], 2 * j);
            }
        for (int slot = 0; slot < block_count; ++slot)
            EXPECT_EQ(listed[size_t(slot)], s->source.has_counted_pixel[size_t(slot)] ? 1 : 0);
        // The others counted by window, the lowest slots of them kept.
        std::vector<std::vector<int>> blanks(window_count);
        for (int slot = 0; slot < block_count; ++slot)
            if (!s->source.has_counted_pixel[size_t(slot)])
                blanks[size_t(s->climb.kept_window[size_t(slot)] / 2)].push_back(slot);
        int blank_total = 0;
        for (int j = 0; j < window_count; ++j) {
            const auto& b = blanks[size_t(j)];
            ASSERT_EQ(s->climb.blank_count[size_t(j)], int(b.size())) << "window " << 2 * j;
            for (size_t i = 0; i < std::min<size_t>(b.size(), 4); ++i)
                EXPECT_EQ(s->climb.first_blanks[size_t(j)][i], b[i]) << "window " << 2 * j;
            blank_total += int(b.size());
        }
        if (c.kind == Kind::sparse_cutout) {
            EXPECT_GT(blank_total, 0);
        }

        Noise noise{c.seed};
        for (int t = 0; t < 6; ++t) {
            // The used entries of a block's window, and the first and last entries.
            const int slot = int(noise.next() % block_count);
            const int e = t == 0 ? 0
                : t == 1         ? palette_size - 1
                                 : s->climb.kept_window[size_t(slot)] + int(noise.next() % 3);
            uint32_t colours[4] = {noise.grid_colour() | 0x0800, noise.grid_colour() | 0x08,
                                   (job->palette[size_t(e)] ^ 0x08) | 0x0800,
                                   job->palette[size_t(e)]};
            int lanes[4], by_pixel[4];
            entry_change_bounds(*s, job->palette.data(), e, colours, 4, lanes);
            entry_change_bounds_plain(*s, job->palette.data(), e, colours, 4, by_pixel);
            for (int k = 0; k < 4; ++k) {
                SCOPED_TRACE(testing::Message() << "entry " << e << " colour " << k);
                EXPECT_EQ(lanes[k], by_pixel[k]);
                auto twin = twin_job(*job);
                twin->palette[size_t(e)] = colours[k];
                twin->change_count.fill(1);
                twin->accepted_count.fill(0);
                encode_blocks(*twin);
                EXPECT_LE(image_distance(*twin) - job->best_error, lanes[k]);
            }
            EXPECT_EQ(lanes[3], 0);  // the entry's own colour
            // For every entry of a window at once, the same as entry by entry.
            const int w = t == 0 ? 0 : t == 1 ? palette_size - 4 : 2 * (e / 2);
            for (uint32_t colour : {colours[0], colours[1]}) {
                int each[4], together[4], together_by_pixel[4];
                for (int k = 0; k < 4; ++k)
                    entry_change_bounds(*s, job->palette.data(), w + k, &colour, 1, &each[k]);
                window_entries_change_bounds(*s, job->palette.data(), w, colour, together);
                window_entries_change_bounds_plain(*s, job->palette.data(), w, colour,
                                                   together_by_pixel);
                for (int k = 0; k < 4; ++k) {
                    EXPECT_EQ(together[k], each[k]) << "window " << w << " entry " << k;
                    EXPECT_EQ(together_by_pixel[k], each[k]) << "window " << w << " entry " << k;
                }
            }
        }
    }
}

// A whole search on a sample texture, as the driver starts it.
struct SearchRun {
    std::vector<uint32_t> result;
    std::array<uint32_t, palette_size> palette;
    int32_t iterations, improvements, best_error;
    JobState state;
};

SearchRun search_on_thread(TextureJob& job, int effort)
{
    std::thread worker(run_thorough_worker, &job, effort, std::cref(never_stop));
    worker.join();
    return {std::vector<uint32_t>(job.result->pixels, job.result->pixels + texture_pixels),
            job.palette,
            job.iterations,
            job.improvements,
            job.best_error,
            job.state.load()};
}

bool same_run(const SearchRun& a, const SearchRun& b)
{
    return a.result == b.result && a.palette == b.palette && a.iterations == b.iterations &&
        a.improvements == b.improvements && a.best_error == b.best_error;
}

TEST(RunThoroughWorker, EndsWithinItsBudgetWithAValidCodingBelowTheDefaultSearch)
{
    auto job = load_sample_job("fence_cutout.bmp");
    ASSERT_NE(job, nullptr);
    const SearchRun run = search_on_thread(*job, 1);
    EXPECT_EQ(run.state, JobState::stopped);
    EXPECT_LT(run.iterations, thorough_trials_per_effort + 200);
    EXPECT_TRUE(on_grid(job->palette));
    EXPECT_TRUE(valid_coding(*job));
    int32_t default_error = 0;
    for (const ExpectedFigures& f : read_expected_figures())
        if (f.name == "fence_cutout.bmp")
            default_error = f.best_error;
    ASSERT_GT(default_error, 0);
    EXPECT_LT(run.best_error, default_error);
}

// The thorough search on the job, alone on this thread, and what it leaves in s.
SearchRun search_here(TextureJob& job, int effort, ThoroughSearch& s)
{
    run_thorough_search(job, effort, s, never_stop);
    return {std::vector<uint32_t>(job.result->pixels, job.result->pixels + texture_pixels),
            job.palette,
            job.iterations,
            job.improvements,
            job.best_error,
            job.state.load()};
}

TEST(RunThoroughSearch, AtErrorZeroItMakesNoFurtherTrial)
{
    // The start codes each of these exactly: nothing is left to do, whatever the effort.
    const SearchCase cases[] = {{"flat", Kind::flat, 3},
                                {"one-pixel stripes", Kind::stripes, 1},
                                {"20 kinds of block", Kind::block_kinds, 20},
                                {"sparse cut-out", Kind::sparse_cutout, 5}};
    for (const SearchCase& c : cases) {
        for (int effort : {1, 10}) {
            SCOPED_TRACE(case_name(c) + " effort " + std::to_string(effort));
            auto job = make_texture(c.kind, c.seed, int(c.seed));
            auto s = std::make_unique<ThoroughSearch>();
            const SearchRun run = search_here(*job, effort, *s);
            EXPECT_EQ(run.best_error, 0);
            EXPECT_EQ(run.iterations, 1);  // the start's trial
            EXPECT_EQ(run.state, JobState::stopped);
            EXPECT_TRUE(valid_coding(*job));
        }
    }
}

TEST(RunThoroughSearch, EndsOnceEveryBlockIsAtItsOwnBestColours)
{
    // Five kinds of block (the 8x8 picture's four and the fill) and windows for each: once every
    // block is coded as well as its own four colours code it, no move has a target.
    for (int effort : {1, 10}) {
        SCOPED_TRACE(effort);
        auto job = make_texture(Kind::small_patch, 8);
        auto s = std::make_unique<ThoroughSearch>();
        const SearchRun run = search_here(*job, effort, *s);
        EXPECT_GT(run.best_error, 0);
        EXPECT_LT(run.iterations, 100);
        EXPECT_EQ(run.state, JobState::stopped);
        for (int slot = 0; slot < block_count; ++slot)
            ASSERT_LE(s->climb.kept_error[size_t(slot)], s->source.own_error[size_t(slot)])
                << "block " << slot;
        EXPECT_TRUE(valid_coding(*job));
    }
}

TEST(RunThoroughSearch, ItsBudgetFollowsTheTexture)
{
    // A dense texture takes the whole budget of its effort; one of a hundred kinds of block,
    // which the start codes nearly as well as its blocks allow, far less, and more with more
    // effort.
    auto trials = [](Kind kind, uint32_t seed, int kinds, int effort) {
        auto job = make_texture(kind, seed, kinds);
        auto s = std::make_unique<ThoroughSearch>();
        return search_here(*job, effort, *s).iterations;
    };
    const int dense = trials(Kind::noise, 1, 0, 1);
    EXPECT_GE(dense, thorough_trials_per_effort);
    EXPECT_LT(dense, thorough_trials_per_effort + 200);
    const int few = trials(Kind::block_kinds, 100, 100, 1);
    EXPECT_LT(few, dense / 4);
    EXPECT_GT(trials(Kind::block_kinds, 100, 100, 3), 2 * few);
}

TEST(RunThoroughSearch, EffortOneNeverCodesWorseThanTheSelfStoppingSearch)
{
    const SearchCase cases[] = {{"8x8 picture", Kind::small_patch, 8},
                                {"flat", Kind::flat, 3},
                                {"one-pixel stripes", Kind::stripes, 1},
                                {"100 kinds of block", Kind::block_kinds, 100},
                                {"sparse cut-out", Kind::sparse_cutout, 123},
                                {"noise", Kind::noise, 77}};
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(case_name(c));
        auto by_worker = make_texture(c.kind, c.seed, int(c.seed));
        std::thread worker(run_worker, by_worker.get(), std::cref(never_stop));
        worker.join();
        auto job = make_texture(c.kind, c.seed, int(c.seed));
        auto s = std::make_unique<ThoroughSearch>();
        EXPECT_LE(search_here(*job, 1, *s).best_error, by_worker->best_error);
    }
}

TEST(RunThoroughWorker, SameBytesAloneAndWithAnotherSearchAtOnce)
{
    for (int effort : {1, 2}) {
        SCOPED_TRACE("effort " + std::to_string(effort));
        auto alone = load_sample_job("saw_alpha.bmp");
        auto first = load_sample_job("saw_alpha.bmp");
        auto second = load_sample_job("saw_alpha.bmp");
        ASSERT_TRUE(alone && first && second);
        const SearchRun reference = search_on_thread(*alone, effort);
        SearchRun a, b;
        std::thread one([&] { a = search_on_thread(*first, effort); });
        std::thread two([&] { b = search_on_thread(*second, effort); });
        one.join();
        two.join();
        EXPECT_TRUE(same_run(reference, a));
        EXPECT_TRUE(same_run(reference, b));
    }
}

TEST(RunThoroughWorker, EveryKernelTableGivesTheSameBytes)
{
    const ThoroughKernels* tables[] = {&thorough_kernels_scalar(), thorough_kernels_sse2(),
                                       thorough_kernels_avx2()};
    auto reference = load_sample_job("saw_alpha.bmp");
    ASSERT_NE(reference, nullptr);
    const SearchRun chosen = search_on_thread(*reference, 1);
    int compared = 0;
    for (const ThoroughKernels* kernels : tables) {
        if (!kernels)
            continue;
        auto job = load_sample_job("saw_alpha.bmp");
        auto s = std::make_unique<ThoroughSearch>();
        run_thorough_search(*job, 1, *s, never_stop, *kernels);
        const SearchRun run{
            std::vector<uint32_t>(job->result->pixels, job->result->pixels + texture_pixels),
            job->palette,
            job->iterations,
            job->improvements,
            job->best_error,
            job->state.load()};
        EXPECT_TRUE(same_run(chosen, run)) << "table " << compared;
        ++compared;
    }
    EXPECT_GE(compared, 1);
}

TEST(RunThoroughWorker, StopsBeforeTouchingTheJobWhenItsStopFlagIsSet)
{
    auto job = make_texture(Kind::sparse_cutout, 3);
    const auto palette = job->palette;
    const StopFlag stop{true};
    std::thread worker(run_thorough_worker, job.get(), 1, std::cref(stop));
    worker.join();
    EXPECT_EQ(job->iterations, 0);
    EXPECT_EQ(job->state.load(), JobState::running);
    EXPECT_EQ(job->palette, palette);
}

TEST(RunThoroughWorker, ItsStopFlagEndsTheSearchEarlyWithoutFinishingIt)
{
    auto job = make_texture(Kind::noise, 4);
    StopFlag stop{false};
    std::thread worker(run_thorough_worker, job.get(), 100, std::cref(stop));
    while (true) {
        const auto lock = lock_job_for_reading(*job);
        if (job->iterations >= 50)
            break;
    }
    stop = true;
    worker.join();
    EXPECT_EQ(job->state.load(), JobState::running);
    EXPECT_LT(job->iterations, thorough_trials_per_effort);
    EXPECT_TRUE(valid_coding(*job));
    // Stopped while the climb may stand on a worse palette: the job holds the best one, whose
    // coding result is, and shows its error.
    EXPECT_EQ(job->current_error, job->best_error);
}

TEST(RunThoroughWorker, ReaderUnderTheLockAlwaysSeesAConsistentBestState)
{
    // The display's view, through the start, the climb and the refinements (the first 400 reads),
    // also while a climb above effort 1 stands on worse palettes; run under ThreadSanitizer this
    // also proves the locking has no race.
    for (int effort : {1, 2}) {
        SCOPED_TRACE("effort " + std::to_string(effort));
        auto job = make_texture(Kind::noise, 11);
        std::atomic<bool> done{false};
        StopFlag stop{false};
        std::thread worker([&] {
            run_thorough_worker(job.get(), effort, stop);
            done = true;
        });
        int reads = 0, inconsistent = 0;
        int32_t last_iterations = 0;
        while (!done && reads < 400) {
            const auto lock = lock_job_for_reading(*job);
            if (job->iterations == last_iterations)
                continue;
            last_iterations = job->iterations;
            ++reads;
            bool black = false;
            for (uint32_t entry : job->palette)
                black = black || is_transparent(entry);
            if (job->current_error != job->best_error ||
                image_distance_plain(*job) != job->best_error || black)
                ++inconsistent;
        }
        stop = true;
        worker.join();
        EXPECT_GT(reads, 0);
        EXPECT_EQ(inconsistent, 0);
    }
}

}  // namespace
