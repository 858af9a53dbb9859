#include "optimiser/worker.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "common/job_fixture.h"
#include "common/never_stop.h"
#include "optimiser/fitting.h"
#include "optimiser/mutation.h"

namespace {

// One 4x4 block of colour on transparent black: a search that ends in a few dozen trials.
uint32_t one_block_pixel(int x, int y) { return (x < 4 && y < 4) ? 0x00A04010u : 0u; }

TEST(RoundHalfEven, RoundsExactHalvesToEven)
{
    struct Case {
        double value;
        int32_t expected;
    };
    const Case cases[] = {{2.4, 2}, {2.5, 2},   {2.6, 3},          {3.5, 4},
                          {0.5, 0}, {-1.5, -2}, {0.0034 * 1000, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(round_half_even(c.value), c.expected) << c.value;
}

TEST(RunTrial, FirstTrialIsAlwaysKept)
{
    auto job = make_job(one_block_pixel);
    Rng rng;
    ASSERT_TRUE(run_trial(*job, rng));
    EXPECT_EQ(job->improvements, 1);
    EXPECT_EQ(job->iterations, 1);
    EXPECT_EQ(job->display_pending, 1);
    EXPECT_EQ(job->best_error, image_distance_plain(*job));
    EXPECT_EQ(job->current_error, job->best_error);
    EXPECT_EQ(job->accepted_count, job->change_count);
}

TEST(RunTrial, EqualErrorIsUndoneYetAcceptsTheCounters)
{
    // An all-transparent texture codes to error 0 under any palette: every trial after the
    // first equals the best and is undone.
    auto job = make_job([](int, int) { return 0xFF000000u; });
    Rng rng;
    ASSERT_TRUE(run_trial(*job, rng));
    ASSERT_EQ(job->best_error, 0);
    job->display_pending = 0;
    const auto palette = job->palette;
    std::vector<uint32_t> result(job->result->pixels, job->result->pixels + texture_pixels);
    ASSERT_TRUE(run_trial(*job, rng));
    EXPECT_EQ(job->palette, palette);
    EXPECT_TRUE(std::equal(result.begin(), result.end(), job->result->pixels));
    EXPECT_EQ(job->improvements, 1);
    EXPECT_EQ(job->iterations, 2);
    EXPECT_EQ(job->display_pending, 0);
    EXPECT_EQ(job->current_error, 0);
    EXPECT_EQ(job->accepted_count, job->change_count);
    EXPECT_NE(job->change_count, decltype(job->change_count){});
}

TEST(RunTrial, WorseTrialRestoresPaletteAndResultButNotCounters)
{
    auto job =
        make_job([](int x, int y) { return uint32_t((x * 3) << 16 | (y * 5 & 0xF8) << 8 | 0x40); });
    Rng rng;
    ASSERT_TRUE(run_trial(*job, rng));
    int worse_trials = 0;
    for (int k = 0; k < 200 && worse_trials < 3; ++k) {
        const auto palette = job->palette;
        const auto accepted = job->accepted_count;
        const std::vector<uint32_t> result(job->result->pixels,
                                           job->result->pixels + texture_pixels);
        const int32_t best = job->best_error;
        // The error this trial will measure, found on a copy of the job.
        auto probe = twin_job(*job);
        Rng probe_rng = rng;
        mutate_palette(*probe, probe_rng);
        encode_blocks_plain(*probe);
        const bool worse = image_distance_plain(*probe) > best;
        run_trial(*job, rng);
        if (!worse)
            continue;
        ++worse_trials;
        EXPECT_EQ(job->palette, palette);
        EXPECT_TRUE(std::equal(result.begin(), result.end(), job->result->pixels));
        EXPECT_EQ(job->current_error, best);
        EXPECT_EQ(job->accepted_count, accepted);
    }
    EXPECT_EQ(worse_trials, 3);
}

TEST(RunTrial, JobThatKeepsNothingAfterTheFirstEndsWhenTheStoppingRuleFires)
{
    auto job = make_job([](int, int) { return 0u; });
    Rng rng;
    int trials = 0;
    testing::internal::CaptureStdout();
    while (run_trial(*job, rng))
        ++trials;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(trials + 1, 21);
    EXPECT_EQ(job->iterations, 21);
    EXPECT_EQ(job->improvements, 1);
    EXPECT_EQ(job->state.load(), JobState::stopped);
}

TEST(RunWorker, EndsAtTheFirstTrialPastTheStoppingRatio)
{
    auto job = make_job(one_block_pixel);
    std::thread worker(run_worker, job.get(), std::cref(never_stop));
    worker.join();
    EXPECT_EQ(job->state.load(), JobState::stopped);
    EXPECT_EQ(job->iterations, 20 * job->improvements + 1);
    EXPECT_EQ(job->best_error, image_distance_plain(*job));
}

TEST(RunWorker, StopsBeforeTouchingTheJobWhenItsStopFlagIsSet)
{
    auto job = make_job(one_block_pixel);
    const StopFlag stop{true};
    std::thread worker(run_worker, job.get(), std::cref(stop));
    worker.join();
    EXPECT_EQ(job->iterations, 0);
    EXPECT_EQ(job->state.load(), JobState::running);
}

TEST(RunWorker, ReaderUnderTheLockAlwaysSeesAConsistentBestState)
{
    // The display's view: under the job's lock the palette, result and statistics belong to one
    // finished trial. Run under ThreadSanitizer this also proves the locking has no race.
    // A gradient over the whole texture keeps the search going far longer than the reads take
    // (a search that ends in a moment can end before the reader's first look); the reader stops
    // it once it has looked often enough.
    auto job = make_job([](int x, int y) {
        return uint32_t((x & 0xF8) << 16 | (y & 0xF8) << 8 | ((x ^ y) & 0xF8) | 0x08);
    });
    constexpr int enough_reads = 300;
    std::atomic<bool> done{false};
    StopFlag stop{false};
    std::thread worker([&] {
        run_worker(job.get(), stop);
        done = true;
    });
    int reads = 0, inconsistent = 0;
    while (!done && reads < enough_reads) {
        const auto lock = lock_job_for_reading(*job);
        if (job->iterations == 0)
            continue;
        ++reads;
        // The hill climb stands only on its best palette, which the display shows.
        const bool ok = job->current_error == job->best_error &&
            job->best_palette == job->palette && image_distance_plain(*job) == job->best_error &&
            job->improvements * 20 >= job->iterations - 1;
        bool black = false;
        for (uint32_t entry : job->palette)
            black = black || is_transparent(entry);
        if (!ok || black)
            ++inconsistent;
    }
    stop = true;
    worker.join();
    EXPECT_EQ(reads, enough_reads);
    EXPECT_EQ(inconsistent, 0);
}

struct Mismatch {
    int pixel;
    uint32_t source, result;
};

TEST(CheckTransparency, ReportsTheFirstMismatchInRowOrderOnly)
{
    struct Case {
        const char* what;
        std::vector<Mismatch> pixels;
        const char* expected;
    };
    const Case cases[] = {
        {"agree", {{0, 0x00F8F8F8, 0x00101010}, {9, 0xFF000000, 0x00000000}}, ""},
        {"result transparent at pixel 0",
         {{0, 0x00F8F8F8, 0x00000000}},
         "massive trans error F8F8F8 000000\n"},
        {"source transparent at pixel 65535",
         {{65535, 0xFF000000, 0x00080808}},
         "massive trans error 000000 080808\n"},
        {"top byte dropped, upper case",
         {{300, 0xFFFF00FF, 0xAB000000}},
         "massive trans error FF00FF 000000\n"},
        {"lowest row first",
         {{256 * 7 + 3, 0x00000000, 0x00ABCDEF}, {256 * 2 + 200, 0x00123456, 0}},
         "massive trans error 123456 000000\n"},
    };
    for (const Case& c : cases) {
        auto job = make_job([](int, int) { return 0x00404040u; });
        for (int i = 0; i < texture_pixels; ++i)
            job->result->pixels[i] = 0x00404040;
        for (const Mismatch& m : c.pixels) {
            job->source->pixels[m.pixel] = m.source;
            job->result->pixels[m.pixel] = m.result;
        }
        testing::internal::CaptureStdout();
        check_transparency(*job);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.what;
    }
}

// The check of the fast trials against the full scan, through fast codings that bring
// mismatches, keep them, clear them and bring them back. Two near-black blocks code to black once
// entry 0 is black; the first in row order (pixel (4, 0), of block column 1) comes after the other
// (block row 1) in slot order.
TEST(CheckTransparency, CheckOfTheFastTrialsPrintsWhatTheFullScanPrints)
{
    auto job = make_job([](int x, int y) {
        const bool near_black = (x / 4 == 1 && y / 4 == 0) || (x / 4 == 0 && y / 4 == 1);
        return near_black ? uint32_t((x + 2 * y) % 3 + 1)
                          : uint32_t((x * 5 & 0xF8) << 16 | (y * 3 & 0xF8) << 8 | 0x40);
    });
    const uint32_t grid_entry = job->palette[0];
    struct Step {
        uint32_t entry_0;
        const char* expected;
    };
    const Step steps[] = {
        {grid_entry, ""},
        {0xAB000000u, "massive trans error 000002 000000\n"},
        {0xAB000000u, "massive trans error 000002 000000\n"},
        {grid_entry, ""},
        {grid_entry, ""},
        {0xAB000000u, "massive trans error 000002 000000\n"},
    };
    for (const Step& step : steps) {
        if (job->palette[0] != step.entry_0) {
            job->palette[0] = step.entry_0;
            ++job->change_count[0];
        }
        encode_blocks(*job);
        accept_counters(*job);
        testing::internal::CaptureStdout();
        check_transparency(*job);
        const std::string full = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        check_transparency_fast(*job);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), full);
        EXPECT_EQ(full, step.expected);
    }
}

}  // namespace
