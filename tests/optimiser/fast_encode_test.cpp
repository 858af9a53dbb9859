// Whole encodings, single blocks and trial sequences of the fast fitting against the plain
// fitting, slot for slot and pixel for pixel, and what the fast fitting writes into result.
#include "optimiser/fast_fitting_support.h"

namespace {

using namespace fast_fitting_test;

TEST(FastFitting, EncodingMatchesThePlainFittingOnRandomStates)
{
    const auto kernels = all_kernels();
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        std::mt19937 g(seed);
        auto plain = make_job([&](int x, int y) { return mixed_texture(x, y, seed); });
        std::vector<std::unique_ptr<TextureJob>> fast;
        for (size_t i = 0; i < kernels.size(); ++i)
            fast.push_back(twin_job(*plain));
        for (int round = 0; round < 25; ++round) {
            const int kind = int(g() % 5);
            if (kind == 0) {
                random_palette(g, plain->palette.data());
            } else {
                // A few entries changed, to colours that may equal others.
                for (int n = int(1 + g() % 6); n > 0; --n)
                    plain->palette[g() % palette_size] =
                        g() % 2 ? plain->palette[g() % palette_size] : random_colour(g) | 0x080000;
            }
            if (kind == 1)
                random_counters(g, *plain);
            else
                for (int n = int(g() % 4); n > 0; --n)
                    ++plain->change_count[g() % palette_size];
            if (kind == 2) {
                // A stale cache, as an equal-error undo leaves it: windows and errors of another
                // palette.
                for (int s = 0; s < block_count; s += int(1 + g() % 7)) {
                    plain->block_window[s] = int16_t(2 * (g() % window_count));
                    plain->block_error[s] = int32_t(g() % 4000);
                }
            }
            for (auto& f : fast)
                copy_search_state(*plain, *f);
            encode_blocks_plain(*plain);
            for (size_t i = 0; i < kernels.size(); ++i) {
                encode_blocks_with(*fast[i], *kernels[i]);
                expect_same_job(*fast[i], *plain,
                                std::string(kernels[i]->name) + ", seed " + std::to_string(seed) +
                                    " round " + std::to_string(round));
                if (HasFatalFailure())
                    return;
            }
            if (g() % 2)
                accept_counters(*plain);
        }
    }
}

TEST(FastFitting, FitBlockMatchesThePlainFitBlock)
{
    for (const FittingKernels* k : all_kernels()) {
        SCOPED_TRACE(k->name);
        std::mt19937 g(9);
        auto fast = make_job([](int x, int y) { return mixed_texture(x, y, 4); });
        auto plain = twin_job(*fast);
        for (int round = 0; round < 3000; ++round) {
            if (round % 100 == 0) {
                random_palette(g, fast->palette.data());
                random_counters(g, *fast);
                plain->palette = fast->palette;
                plain->change_count = fast->change_count;
                plain->accepted_count = fast->accepted_count;
            }
            const int bx = int(g() % 64), by = int(g() % 64), slot = bx * 64 + by;
            if (g() % 3 == 0) {
                fast->block_window[slot] = plain->block_window[slot] =
                    int16_t(2 * (g() % window_count));
                fast->block_error[slot] = plain->block_error[slot] = int32_t(g() % 13000);
            }
            bool tf = false, tp = true;
            ASSERT_EQ(fit_block_with(*fast, *k, bx, by, tf), fit_block_plain(*plain, bx, by, tp));
            ASSERT_EQ(tf, tp);
            ASSERT_EQ(fast->block_window[slot], plain->block_window[slot]);
            ASSERT_EQ(fast->block_error[slot], plain->block_error[slot]);
        }
    }
}

// Trial sequences: every trial of the fast search, with every kernel version, against the same
// trial of the plain one, through kept trials, worse ones and equal-error undos (after which the
// cache no longer matches the palette).
void expect_same_trials(const TextureJob& start, int trials, const std::string& what)
{
    const auto versions = fast_versions();
    auto plain = twin_job(start);
    std::vector<std::unique_ptr<TextureJob>> fast;
    std::vector<Rng> fast_rng(versions.size());
    for (size_t i = 0; i < versions.size(); ++i)
        fast.push_back(twin_job(start));
    Rng plain_rng;
    for (int t = 1; t <= trials; ++t) {
        const bool plain_goes_on = plain_trial(*plain, plain_rng);
        for (size_t i = 0; i < versions.size(); ++i) {
            const bool fast_goes_on = versions[i].trial(*fast[i], fast_rng[i]);
            const std::string trial =
                what + ", " + versions[i].name + ", trial " + std::to_string(t);
            ASSERT_EQ(fast_goes_on, plain_goes_on) << trial;
            expect_same_job(*fast[i], *plain, trial);
            if (testing::Test::HasFatalFailure())
                return;
        }
        if (!plain_goes_on)
            return;
    }
}

TEST(FastFitting, TrialSequencesMatchThePlainSearch)
{
    struct Texture {
        const char* what;
        std::function<uint32_t(int, int)> pixel;
    };
    const Texture textures[] = {
        {"mixed", [](int x, int y) { return mixed_texture(x, y, 7); }},
        // Flat colours and transparent areas: most trials end at an equal error.
        {"flat", flat_texture},
        {"gradient",
         [](int x, int y) {
             return uint32_t((x & 0xF8) << 16 | (y & 0xF8) << 8 | ((x ^ y) & 0xF8));
         }},
    };
    for (const Texture& t : textures) {
        auto job = make_job(t.pixel);
        expect_same_trials(*job, 400, t.what);
        if (HasFatalFailure())
            return;
    }
}

TEST(FastFitting, SampleTextureTrialsMatchThePlainSearch)
{
    for (const ExpectedFigures& f : read_expected_figures()) {
        auto job = load_sample_job(f.name);
        ASSERT_TRUE(job) << f.name;
        expect_same_trials(*job, 120, f.name);
        if (HasFatalFailure())
            return;
    }
}

// The memo after one adoption against the memo after the other: every block's best, coding,
// class and runner-up (its window only where the runner-up is known: a forgotten one is found
// again from scratch), and the classes with every member column up to the padding; the members'
// runner-ups as they are now must also be their slots' (0 where not known).

TEST(FastFitting, EncodingAfterThePlainFittingWroteResultRewritesItsBlocks)
{
    for (const FittingKernels* k : all_kernels()) {
        SCOPED_TRACE(k->name);
        std::mt19937 g(13);
        auto plain = make_job([](int x, int y) { return mixed_texture(x, y, 6); });
        auto fast = twin_job(*plain);
        encode_blocks_plain(*plain);
        encode_blocks_with(*fast, *k);
        accept_counters(*plain);
        const auto kept = plain->palette;
        for (int n = 0; n < 12; ++n) {
            const int e = int(g() % palette_size);
            plain->palette[e] = random_colour(g) | 0x080000;
            ++plain->change_count[e];
        }
        copy_search_state(*plain, *fast);
        encode_blocks_plain(*plain);
        encode_blocks_plain(*fast);
        // Back to the first palette, with every window changed again.
        plain->palette = kept;
        for (uint8_t& count : plain->change_count)
            ++count;
        copy_search_state(*plain, *fast);
        encode_blocks_plain(*plain);
        encode_blocks_with(*fast, *k);
        expect_same_job(*fast, *plain, "after the plain fitting");
    }
}

// A trial sequence in which entries of transparent colour code opaque near-black areas best, put
// into the palette now and then between trials: the fast trials' transparency check, which
// scans only the blocks noted with a mismatch, prints at every trial exactly what the plain
// trial's full scan prints, at each check while a mismatch stays and again once a kept trial
// brings one back.
TEST(FastFitting, TransparencyChecksPrintAsThePlainSearchPrints)
{
    // A small near-black square, nearer to black than to any colour on the grid and too small
    // for the mutation to copy its colour often, on a gradient.
    auto start = make_job([](int x, int y) {
        return x < 16 && y < 16 ? 0x00000002u : uint32_t((x & 0xF8) << 16 | (y & 0xF8) << 8 | 0x80);
    });
    std::vector<FastVersion> versions;
    for (const FastVersion& v : fast_versions())
        if (v.own_steps)
            versions.push_back(v);
    auto plain = twin_job(*start);
    std::vector<std::unique_ptr<TextureJob>> fast;
    for (size_t i = 0; i < versions.size(); ++i)
        fast.push_back(twin_job(*start));
    Rng plain_rng;
    std::vector<Rng> fast_rng(versions.size());
    std::mt19937 g(4);
    std::vector<bool> printed;  // at each check of the plain search
    for (int t = 1; t <= 300; ++t) {
        if (t % 100 == 40) {
            const int e = int(g() % palette_size);
            plain->palette[e] = 0xAB000000u;
            ++plain->change_count[e];
            for (auto& f : fast) {
                f->palette = plain->palette;
                f->change_count = plain->change_count;
            }
        }
        testing::internal::CaptureStdout();
        const bool plain_goes_on = plain_trial(*plain, plain_rng);
        const std::string plain_output = testing::internal::GetCapturedStdout();
        if (t % 16 == 0)
            printed.push_back(!plain_output.empty());
        for (size_t i = 0; i < versions.size(); ++i) {
            testing::internal::CaptureStdout();
            const bool fast_goes_on = versions[i].trial(*fast[i], fast_rng[i]);
            const std::string what = versions[i].name + ", trial " + std::to_string(t);
            ASSERT_EQ(testing::internal::GetCapturedStdout(), plain_output) << what;
            ASSERT_EQ(fast_goes_on, plain_goes_on) << what;
            expect_same_job(*fast[i], *plain, what);
            if (HasFatalFailure())
                return;
        }
        if (!plain_goes_on)
            break;
    }
    // The sequence holds both cases the skip must get right.
    bool repeated = false, came_back = false;
    for (size_t c = 1; c < printed.size(); ++c) {
        repeated = repeated || (printed[c - 1] && printed[c]);
        came_back = came_back || (!printed[c - 1] && printed[c]);
    }
    EXPECT_TRUE(repeated);
    EXPECT_TRUE(came_back);
}

// A result whose rows lie further apart than its width (a wider image narrowed) is coded row by
// row at its pitch, its padding left alone.
TEST(FastFitting, EncodingWritesAResultWithPaddedRowsAtItsPitch)
{
    for (const FittingKernels* k : all_kernels()) {
        SCOPED_TRACE(k->name);
        std::mt19937 g(12);
        auto plain = make_job([](int x, int y) { return mixed_texture(x, y, 3); });
        auto fast = twin_job(*plain);
        std::optional<Image> padded = create_image(texture_size + 12, texture_size);
        ASSERT_TRUE(padded);
        padded->width = texture_size;
        fast->result = std::move(padded);
        forget_result_coding(*fast);
        for (int round = 0; round < 30; ++round) {
            for (int n = int(1 + g() % 6); n > 0; --n) {
                const int e = int(g() % palette_size);
                plain->palette[e] = random_colour(g) | 0x080000;
                ++plain->change_count[e];
            }
            copy_search_state(*plain, *fast);
            encode_blocks_plain(*plain);
            encode_blocks_with(*fast, *k);
            for (int y = 0; y < texture_size; ++y) {
                const uint32_t* row = image_row(*fast->result, y);
                for (int x = 0; x < texture_size + 12; ++x)
                    ASSERT_EQ(row[x],
                              x < texture_size ? image_row(*plain->result, y)[x]
                                               : image_fill_colour)
                        << "round " << round << ", pixel " << x << ", " << y;
            }
            if (g() % 2)
                accept_counters(*plain);
        }
    }
}

// Every window's error for every searched block under one palette (block_errors is held to the
// plain definition above).

uint64_t same_hash(const PackedBlock&) { return 7; }
uint64_t first_red_hash(const PackedBlock& block) { return block.red[0]; }

TEST(FastFitting, IdenticalBlockSetsMatchTheSortByBytes)
{
    // Sources from all copies to all distinct, and hashes from good to ones that make every
    // block, or every block with the same first red, collide.
    std::vector<std::pair<std::string, std::unique_ptr<TextureJob>>> jobs;
    jobs.emplace_back("one colour", make_job([](int, int) { return 0x00406080u; }));
    jobs.emplace_back("flat squares", make_job(flat_texture));
    for (uint32_t seed : {1u, 2u})
        jobs.emplace_back("mixed " + std::to_string(seed),
                          make_job([seed](int x, int y) { return mixed_texture(x, y, seed); }));
    std::mt19937 g(5);
    jobs.emplace_back("noise", make_job([&](int, int) { return uint32_t(g()); }));
    for (const ExpectedFigures& f : read_expected_figures())
        jobs.emplace_back(f.name, load_sample_job(f.name));
    int with_copies = 0, without = 0;
    for (auto& [name, job] : jobs) {
        ASSERT_TRUE(job && job->fitting_cache) << name;
        const FittingSource& prepared = job->fitting_cache->source;
        auto want = std::make_unique<FittingSource>(prepared);
        want->representative.fill(0xFFFF);
        want->next_copy.fill(-2);
        find_identical_blocks_plain(*want);
        int copies = 0;
        for (int slot = 0; slot < block_count; ++slot)
            copies += want->representative[slot] != slot;
        (copies > 0 ? with_copies : without) += 1;
        for (BlockHash hash : {mix_block_bytes, same_hash, first_red_hash}) {
            auto got = std::make_unique<FittingSource>(prepared);
            got->representative.fill(0xFFFF);
            got->next_copy.fill(-2);
            find_identical_blocks(*got, hash);
            EXPECT_EQ(got->representative, want->representative) << name;
            EXPECT_EQ(got->next_copy, want->next_copy) << name;
        }
        EXPECT_EQ(prepared.representative, want->representative) << name;
        EXPECT_EQ(prepared.next_copy, want->next_copy) << name;
    }
    EXPECT_GT(with_copies, 0);
    EXPECT_GT(without, 0);
}

TEST(FastFitting, PreparingAgainAfterTheSourceChangesFollowsTheNewSource)
{
    auto fast = make_job([](int x, int y) { return mixed_texture(x, y, 2); });
    encode_blocks(*fast);
    for (int i = 0; i < texture_pixels; i += 3)
        fast->source->pixels[i] = 0x00123456u + uint32_t(i);
    ASSERT_TRUE(prepare_job_caches(*fast));
    auto plain = twin_job(*fast);
    ++fast->change_count[10];
    ++plain->change_count[10];
    encode_blocks(*fast);
    encode_blocks_plain(*plain);
    expect_same_job(*fast, *plain, "after the source changed");
}

// Small textures as a load leaves them: the texture in the top-left corner, the quantised fill
// around it (the surround, whose blocks are all copies of one), with and without transparent
// pixels, and with blocks of the surround's colour inside the texture, which join the
// surround's set.
struct SmallTexture {
    std::string what;
    int width, height;
    std::function<uint32_t(int, int)> pixel;
};

std::vector<SmallTexture> small_textures()
{
    const uint32_t fill = image_fill_colour;
    const uint32_t surround = uint32_t(quantise_byte(uint8_t(fill >> 24))) << 24 |
        uint32_t(quantise_byte(uint8_t(fill >> 16))) << 16 |
        uint32_t(quantise_byte(uint8_t(fill >> 8))) << 8 | quantise_byte(uint8_t(fill));
    const auto with_transparency = [](int x, int y) { return mixed_texture(x, y, 11); };
    const auto opaque = [](int x, int y) { return mixed_texture(x, y, 11) | 0x00000800u; };
    const auto surround_inside = [surround](int x, int y) {
        return (x / 4 + y / 4) % 3 == 0 ? surround : (mixed_texture(x, y, 12) | 0x00080000u);
    };
    const std::pair<std::string, std::function<uint32_t(int, int)>> kinds[] = {
        {"transparent pixels", with_transparency},
        {"opaque", opaque},
        {"surround-coloured blocks", surround_inside}};
    const std::pair<int, int> sizes[] = {{1, 1}, {8, 8}, {13, 7}, {64, 64}, {255, 256}, {256, 256}};
    std::vector<SmallTexture> textures;
    for (const auto& size : sizes) {
        const int width = size.first, height = size.second;
        for (const auto& kind : kinds) {
            const std::function<uint32_t(int, int)> texel = kind.second;
            textures.push_back(
                {std::to_string(width) + "x" + std::to_string(height) + ", " + kind.first, width,
                 height,
                 [=](int x, int y) { return x < width && y < height ? texel(x, y) : surround; }});
        }
    }
    return textures;
}

TEST(FastFitting, SmallTexturesPrepareTheTablesOfThePlainPreparation)
{
    for (const SmallTexture& t : small_textures()) {
        auto job = make_job(t.pixel);
        ASSERT_TRUE(job && job->fitting_cache) << t.what;
        const FittingSource& got = job->fitting_cache->source;
        auto want = std::make_unique<FittingSource>();
        prepare_source_plain(*job->source, *want);
        const CoveredBlocks covered = covered_blocks(*job->source);
        EXPECT_GE(covered.columns, (t.width + 3) / 4 - 1) << t.what;
        EXPECT_LE(covered.columns, (t.width + 3) / 4) << t.what;
        EXPECT_LE(covered.rows, (t.height + 3) / 4) << t.what;
        for (int slot = 0; slot < block_count; ++slot) {
            ASSERT_EQ(std::memcmp(&got.blocks[slot], &want->blocks[slot], sizeof(PackedBlock)), 0)
                << t.what << ", block " << slot;
            ASSERT_EQ(got.opaque_pixels[slot], want->opaque_pixels[slot]) << t.what;
        }
        EXPECT_EQ(std::memcmp(&got.boxes, &want->boxes, sizeof(BlockBoxes)), 0) << t.what;
        EXPECT_EQ(got.representative, want->representative) << t.what;
        EXPECT_EQ(got.next_copy, want->next_copy) << t.what;
        EXPECT_EQ(got.has_copies, want->has_copies) << t.what;
        EXPECT_EQ(got.largest_set, want->largest_set) << t.what;
        EXPECT_EQ(got.largest_set_copies, want->largest_set_copies) << t.what;
        ASSERT_EQ(got.searched_count, want->searched_count) << t.what;
        EXPECT_TRUE(std::equal(got.searched.begin(), got.searched.begin() + got.searched_count,
                               want->searched.begin()))
            << t.what;
    }
}

TEST(FastFitting, SmallTextureSearchesMatchThePlainSearch)
{
    // Until the stopping rule fires for the small ones; the large ones far enough to reach kept
    // trials in the surround and out of it.
    for (const SmallTexture& t : small_textures()) {
        auto job = make_job(t.pixel);
        ASSERT_TRUE(job) << t.what;
        expect_same_trials(*job, t.width * t.height > 64 * 64 ? 60 : 500, t.what);
        if (HasFatalFailure())
            return;
    }
}

}  // namespace
