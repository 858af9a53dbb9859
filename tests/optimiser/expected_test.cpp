// The search reproduces the reference figures of the sample textures exactly.
#include <cstdio>
#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file_digest.h"
#include "common/sample_jobs.h"
#include "optimiser/worker.h"

namespace {

// Each test below runs once for every sample in the expected figures.
class SampleSearch : public testing::TestWithParam<ExpectedFigures> {};

TEST_P(SampleSearch, ReproducesTheCheckpointFigures)
{
    const ExpectedFigures& expected = GetParam();
    auto job = load_sample_job(expected.name);
    ASSERT_TRUE(job);
    // Default-constructed, so every run draws the same numbers; seeding it otherwise would change
    // the figures.
    Rng rng;
    // One job and one generator run through, so the check at 100 is a point on the way to 1000.
    for (int trial = 1; trial <= 1000; ++trial) {
        ASSERT_TRUE(run_trial(*job, rng)) << "ended early at trial " << trial;
        if (trial == 100) {
            EXPECT_EQ(job->improvements, expected.kept_after_100);
            EXPECT_EQ(job->best_error, expected.best_after_100);
        }
    }
    EXPECT_EQ(job->improvements, expected.kept_after_1000);
    EXPECT_EQ(job->best_error, expected.best_after_1000);
}

TEST_P(SampleSearch, FullSearchReproducesTheFinalFiguresAndResultFile)
{
    const ExpectedFigures& expected = GetParam();
    auto job = searched_sample_job(expected.name);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->iterations, expected.trials);
    EXPECT_EQ(job->improvements, expected.kept);
    EXPECT_EQ(job->best_error, expected.best_error);

    // The process id and sample name keep test processes running at once from sharing a file.
    const auto path = std::filesystem::temp_directory_path() /
        ("palettise-expected-" + std::to_string(getpid()) + "-" + expected.name + ".bmp");
    ASSERT_EQ(write_bmp(path.string(), *job->result), ImageResult::ok);
    // Hashes the whole file, so a change in the BMP header fails as well as one in the pixels.
    EXPECT_EQ(sha256_of(path.string()), expected.sha256);
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(SampleTextures, SampleSearch, testing::ValuesIn(read_expected_figures()),
                         [](const testing::TestParamInfo<ExpectedFigures>& info) {
                             // GoogleTest allows only letters, digits and underscores here, so the
                             // name stops at the first dot. Samples differing only after it would
                             // clash.
                             std::string name =
                                 info.param.name.substr(0, info.param.name.find('.'));
                             return name;
                         });

}  // namespace
