// The exactness that matters: the coded texture built from a finished search decodes to its
// result pixel for pixel, and written as a BMP gives the very bytes of the result file; on the
// sample textures after their whole search, and on synthetic jobs after every trial of long
// runs whose equal-error undos leave the block cache describing colours no longer in the palette.
#include "coded/coded_texture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/job_fixture.h"
#include "common/sample_jobs.h"
#include "optimiser/fitting.h"
#include "optimiser/worker.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool same_pixels(const Image& a, const Image& b)
{
    return std::memcmp(a.pixels, b.pixels, size_t(texture_pixels) * 4) == 0;
}

// Blocks whose cached window, under the current palette, codes the source differently from what
// the result holds: the cache no longer describes the result there.
int stale_cache_blocks(const TextureJob& job)
{
    int stale = 0;
    for (int by = 0; by < block_columns; ++by) {
        for (int bx = 0; bx < block_columns; ++bx) {
            bool transparent = false;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    transparent = transparent ||
                        is_transparent(image_row(*job.source, 4 * by + y)[4 * bx + x]);
            const int w = job.block_window[bx * block_columns + by];
            bool differs = false;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) {
                    const uint32_t in = image_row(*job.source, 4 * by + y)[4 * bx + x];
                    const uint32_t out = image_row(*job.result, 4 * by + y)[4 * bx + x];
                    differs = differs || nearest_colour(in, job, w, transparent) != out;
                }
            stale += differs ? 1 : 0;
        }
    }
    return stale;
}

class SampleRoundTrip : public testing::TestWithParam<ExpectedFigures> {};

TEST_P(SampleRoundTrip, CodedFileDecodesToTheResultFileByteForByte)
{
    const ExpectedFigures& expected = GetParam();
    auto job = searched_sample_job(expected.name);
    ASSERT_TRUE(job);
    ASSERT_EQ(job->best_error, expected.best_error);  // the real search, to its end
    RecordProperty("blocks whose cache does not describe the result", stale_cache_blocks(*job));

    auto coded = std::make_unique<CodedTexture>();
    ASSERT_EQ(build_coded_texture(job->palette, *job->result, *coded), CodedResult::ok);
    // A block is transparent in the file exactly when the source block holds a transparent pixel.
    for (int by = 0; by < block_columns; ++by)
        for (int bx = 0; bx < block_columns; ++bx) {
            bool transparent = false;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    transparent = transparent ||
                        is_transparent(image_row(*job->source, 4 * by + y)[4 * bx + x]);
            ASSERT_EQ(coded->blocks[by * block_columns + bx].transparent, transparent)
                << bx << "," << by;
        }

    const fs::path base = fs::temp_directory_path() /
        ("palettise-round-trip-" + std::to_string(getpid()) + "-" + expected.name);
    const fs::path coded_path = base.string() + ".coded";
    const fs::path result_path = base.string() + ".result.bmp";
    const fs::path decoded_path = base.string() + ".decoded.bmp";
    ASSERT_EQ(export_coded_texture(coded_path.string(), job->palette, *job->result),
              CodedResult::ok);
    auto read_back = std::make_unique<CodedTexture>();
    ASSERT_EQ(read_coded_texture(coded_path.string(), *read_back), CodedResult::ok);
    auto decoded = create_image(texture_size, texture_size);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decode_coded_texture(*read_back, *decoded), CodedResult::ok);
    EXPECT_TRUE(same_pixels(*decoded, *job->result));  // all 32 bits, the top byte included

    ASSERT_EQ(write_bmp(result_path.string(), *job->result), ImageResult::ok);
    ASSERT_EQ(write_bmp(decoded_path.string(), *decoded), ImageResult::ok);
    const std::vector<uint8_t> result_file = file_bytes(result_path);
    EXPECT_EQ(result_file.size(), 196662u);
    EXPECT_EQ(file_bytes(decoded_path), result_file);
    fs::remove(coded_path);
    fs::remove(result_path);
    fs::remove(decoded_path);
}

INSTANTIATE_TEST_SUITE_P(SampleTextures, SampleRoundTrip,
                         testing::ValuesIn(read_expected_figures()),
                         [](const testing::TestParamInfo<ExpectedFigures>& info) {
                             return info.param.name.substr(0, info.param.name.find('.'));
                         });

TEST(SyntheticRoundTrip, EveryTrialOfLongSearchesWithEqualErrorUndosRoundTrips)
{
    // Flat areas, few colours, transparent holes and top bytes of every kind: many trials change
    // only entries no block uses, so their error equals the best and they are undone after the
    // counters were taken.
    struct Source {
        const char* what;
        uint32_t (*pixel)(int x, int y);
    };
    const Source sources[] = {
        {"bands with holes",
         [](int x, int y) -> uint32_t {
             if ((x / 8 + y / 8) % 5 == 0)
                 return 0xF8000000u;  // transparent whatever the top byte
             return uint32_t((y / 32) * 0x20) << 24 | uint32_t(x & 0xF8) << 16 |
                 uint32_t((y / 16) * 0x10 + 8) << 8 | 0x80u;
         }},
        {"gradient on black",
         [](int x, int y) -> uint32_t {
             if (x > 200 || y < 16)
                 return 0;
             return 0x40000000u | uint32_t(x & 0xF8) << 16 | uint32_t(y & 0xF8) << 8 |
                 uint32_t((x + y) / 2 & 0xF8);
         }},
        {"opaque checker",
         [](int x, int y) -> uint32_t {
             return ((x / 4 + y / 4) % 2 ? 0xF8F0F0F0u : 0xF8102030u) + uint32_t(x / 8) * 0x080000 +
                 uint32_t(y / 16) * 0x0800;
         }},
    };
    for (const Source& source : sources) {
        auto job = make_job(source.pixel);
        Rng rng{uint32_t(std::strlen(source.what))};
        auto coded = std::make_unique<CodedTexture>();
        auto decoded = create_image(texture_size, texture_size);
        ASSERT_TRUE(decoded);
        int trials = 0, equal_undos = 0, stale_states = 0;
        bool running = true;
        while (running && trials < 3000) {
            const int32_t kept_before = job->improvements;
            running = run_trial(*job, rng);
            ++trials;
            if (job->improvements == kept_before && job->accepted_count == job->change_count)
                ++equal_undos;
            if (stale_cache_blocks(*job) > 0)
                ++stale_states;
            ASSERT_EQ(build_coded_texture(job->palette, *job->result, *coded), CodedResult::ok)
                << source.what << ", trial " << trials;
            ASSERT_EQ(decode_coded_texture(*coded, *decoded), CodedResult::ok);
            ASSERT_TRUE(same_pixels(*decoded, *job->result)) << source.what << ", trial " << trials;
        }
        // The runs reach what they are for: long, with equal-error undos, and the cache stale.
        EXPECT_GE(trials, 500) << source.what;
        EXPECT_GT(equal_undos, 50) << source.what;
        EXPECT_GT(stale_states, 0) << source.what;
        RecordProperty(std::string(source.what) + ": trials", trials);
        RecordProperty(std::string(source.what) + ": equal-error undos", equal_undos);
        RecordProperty(std::string(source.what) + ": trials with a stale cache", stale_states);
    }
}

}  // namespace
