// The fast fitting's memo: the adoption against its plain oracle, and the bests and runner-ups
// against a search over every window.
#include "optimiser/fast_fitting_support.h"

namespace {

using namespace fast_fitting_test;

void expect_same_memo(const FittingCache& got, const FittingCache& want, const std::string& what)
{
    const FittingMemo &a = got.memo, &b = want.memo;
    ASSERT_EQ(a.palette, b.palette) << what;
    for (int slot = 0; slot < block_count; ++slot) {
        const std::string at = what + ", slot " + std::to_string(slot);
        ASSERT_EQ(a.window_half[slot], b.window_half[slot]) << at;
        ASSERT_EQ(a.error[slot], b.error[slot]) << at;
        ASSERT_EQ(0, std::memcmp(&a.coding[slot], &b.coding[slot], sizeof a.coding[slot])) << at;
        ASSERT_EQ(a.runner_up_error[slot], b.runner_up_error[slot]) << at;
        if (b.runner_up_error[slot] != unknown_runner_up) {
            ASSERT_EQ(a.runner_up_half[slot], b.runner_up_half[slot]) << at;
        }
    }
    for (int at = 0; at < want.source.searched_count; ++at) {
        const int slot = want.source.searched[at];
        ASSERT_EQ(a.key[slot], b.key[slot]) << what << ", slot " << slot;
        ASSERT_EQ(a.slot_tolerance[slot], b.slot_tolerance[slot]) << what << ", slot " << slot;
    }
    ASSERT_EQ(a.class_start, b.class_start) << what;
    ASSERT_EQ(a.class_limit, b.class_limit) << what;
    const int members = want.source.searched_count;
    std::array<uint8_t, FittingMemo::classes + 32> runner_up_class_limit{};
    for (int at = 0; at < members + 16; ++at) {
        const std::string member = what + ", member " + std::to_string(at);
        if (at < members) {
            ASSERT_EQ(a.order[at], b.order[at]) << member;
        }
        ASSERT_EQ(a.tolerance[at], b.tolerance[at]) << member;
        ASSERT_EQ(a.member_error[at], b.member_error[at]) << member;
        ASSERT_EQ(a.member_runner_up_error[at], b.member_runner_up_error[at]) << member;
        const int slot = at < members ? b.order[at] : -1;
        const int runner_up = slot >= 0 ? b.runner_up_error[slot] : 0;
        ASSERT_EQ(a.member_runner_up[at], runner_up == unknown_runner_up ? 0 : runner_up) << member;
        if (runner_up != unknown_runner_up) {
            ASSERT_EQ(a.member_runner_up_half[at], slot >= 0 ? b.runner_up_half[slot] : 0)
                << member;
        }
        // 1 + the largest distance d from the dominant entry with count x d - sum <= runner-up.
        int limit = 0;
        if (slot >= 0 && runner_up != unknown_runner_up) {
            const FittingMemo::Coding& coding = b.coding[slot];
            const int e = class_entry_offset(b.key[slot]);
            while (limit <= distance_ceiling &&
                   coding.count[e] * limit - coding.sum[e] <= runner_up)
                ++limit;
        }
        ASSERT_EQ(a.member_runner_up_limit[at], limit) << member;
        if (slot >= 0)
            runner_up_class_limit[b.key[slot]] =
                std::max(runner_up_class_limit[b.key[slot]], uint8_t(limit));
        for (int column = 0; column < 8; ++column)
            ASSERT_EQ(a.member_coding[column * member_column + at],
                      b.member_coding[column * member_column + at])
                << member << ", column " << column;
    }
    ASSERT_EQ(a.runner_up_class_limit, runner_up_class_limit) << what;
    ASSERT_EQ(got.delta.size, 0) << what;
}

// After every trial of a fast search, the memo the incremental adoption would make from that
// state against the one the full rebuild makes, with every kernel version. Returns how many of
// the adoptions moved members between classes (for the caller to check that some did).
int expect_same_adoptions(const TextureJob& start, int trials, const std::string& what)
{
    int moved = 0;
    for (const FittingKernels* k : all_kernels()) {
        auto job = twin_job(start);
        Rng rng;
        for (int t = 1; t <= trials; ++t) {
            const bool goes_on = run_trial_fast_with(*job, rng, *k);
            const FittingCache& c = *job->fitting_cache;
            if (c.memo.valid && c.coded.valid) {
                auto incremental = std::make_unique<FittingCache>(c);
                auto rebuilt = std::make_unique<FittingCache>(c);
                adopt_coded_bests(*k, *incremental);
                adopt_coded_bests_plain(*k, *rebuilt);
                expect_same_memo(*incremental, *rebuilt,
                                 what + ", " + k->name + ", trial " + std::to_string(t));
                if (testing::Test::HasFatalFailure())
                    return moved;
                moved += incremental->memo.class_start != c.memo.class_start;
            }
            if (!goes_on)
                break;
        }
    }
    return moved;
}

TEST(FastFitting, AdoptingMovesMembersAsTheFullRebuildPlacesThem)
{
    const std::function<uint32_t(int, int)> textures[] = {
        [](int x, int y) { return mixed_texture(x, y, 11); },
        flat_texture,
        [](int x, int y) {
            return uint32_t((x & 0xF8) << 16 | (y & 0xF8) << 8 | ((x ^ y) & 0xF8));
        },
    };
    for (size_t i = 0; i < std::size(textures); ++i) {
        auto job = make_job(textures[i]);
        const int moved = expect_same_adoptions(*job, 300, "texture " + std::to_string(i));
        if (HasFatalFailure())
            return;
        if (i != 1) {  // the flat texture's classes may never change
            EXPECT_GT(moved, 5) << "texture " << i;
        }
    }
    auto sample = load_sample_job("tech_indexed.bmp");
    ASSERT_TRUE(sample);
    EXPECT_GT(expect_same_adoptions(*sample, 300, "tech_indexed.bmp"), 5);
}

// Result written by the plain fitting under another palette, then the palette put back: the fast
// fitting's next encoding, whose choice is again what result held before, must write every block
// the plain fitting changed.

struct AllWindowErrors {
    std::array<uint32_t, palette_size> palette{};
    std::vector<std::array<uint16_t, window_count>> errors;  // by slot; searched slots only
    bool made = false;

    void make(const FittingCache& c, const std::array<uint32_t, palette_size>& for_palette)
    {
        if (made && palette == for_palette)
            return;
        palette = for_palette;
        made = true;
        PaletteChannels channels;
        split_palette(palette.data(), channels);
        errors.assign(block_count, {});
        uint8_t halves[window_count];
        for (int j = 0; j < window_count; ++j)
            halves[j] = uint8_t(j);
        const FittingKernels& k = fitting_kernels();
        for (int at = 0; at < c.source.searched_count; ++at) {
            const int slot = c.source.searched[at];
            k.block_errors(c.source.blocks[slot], c.source.boxes.opaque[slot] == 0, channels,
                           halves, window_count, errors[slot].data());
        }
    }
    // The lowest window (by half) of least error, leaving out the window of half skip.
    int best_half(int slot, int skip = -1) const
    {
        int best = -1;
        for (int j = 0; j < window_count; ++j)
            if (j != skip && (best < 0 || errors[slot][j] < errors[slot][best]))
                best = j;
        return best;
    }
};

// The fast fitting's own state after every trial against a search over every window: each
// block's best and (where known) runner-up under the memo's palette, and each block's best under
// the last encoding's palette (the delta's where it has one, else the memo's). Trials that copy
// several entries change many windows at once, so that blocks whose best and runner-up windows
// both changed, and ties between changed windows and the runner-up, are common; the flat texture
// is mostly ties, and the samples have every kind of block.
TEST(FastFitting, BestsAndRunnerUpsAreThoseOfASearchOverEveryWindow)
{
    struct Texture {
        const char* what;
        std::function<uint32_t(int, int)> pixel;
    };
    const Texture textures[] = {
        {"mixed", [](int x, int y) { return mixed_texture(x, y, 5); }},
        {"flat", flat_texture},
        {"gradient",
         [](int x, int y) { return uint32_t((x & 0xF8) << 16 | (y & 0xF8) << 8 | (x & 0x38)); }},
    };
    std::vector<std::pair<std::string, std::unique_ptr<TextureJob>>> jobs;
    for (const Texture& t : textures)
        jobs.emplace_back(t.what, make_job(t.pixel));
    for (const ExpectedFigures& f : read_expected_figures())
        jobs.emplace_back(f.name, load_sample_job(f.name));
    for (auto& [name, job] : jobs) {
        ASSERT_TRUE(job) << name;
        Rng rng;
        AllWindowErrors memo_errors, coded_errors;
        int known_runner_ups = 0, delta_entries = 0;
        for (int trial = 1; trial <= 100; ++trial) {
            const bool goes_on = run_trial_fast_with(*job, rng, fitting_kernels());
            const FittingCache& c = *job->fitting_cache;
            ASSERT_TRUE(c.memo.valid && c.coded.valid) << name;
            memo_errors.make(c, c.memo.palette);
            coded_errors.make(c, c.coded.palette);
            const std::string what = name + ", trial " + std::to_string(trial);
            for (int at = 0; at < c.source.searched_count; ++at) {
                const int slot = c.source.searched[at];
                const int best = memo_errors.best_half(slot);
                ASSERT_EQ(int(c.memo.window_half[slot]), best) << what << ", slot " << slot;
                ASSERT_EQ(int(c.memo.error[slot]), int(memo_errors.errors[slot][best])) << what;
                if (c.memo.runner_up_error[slot] != unknown_runner_up) {
                    ++known_runner_ups;
                    const int second = memo_errors.best_half(slot, best);
                    ASSERT_EQ(int(c.memo.runner_up_half[slot]), second)
                        << what << ", slot " << slot;
                    ASSERT_EQ(int(c.memo.runner_up_error[slot]),
                              int(memo_errors.errors[slot][second]))
                        << what << ", slot " << slot;
                }
                const int i = c.delta.index[slot];
                delta_entries += i >= 0;
                const int coded = coded_errors.best_half(slot);
                ASSERT_EQ(int(i >= 0 ? c.delta.window_half[i] : c.memo.window_half[slot]), coded)
                    << what << ", slot " << slot;
                ASSERT_EQ(int(i >= 0 ? c.delta.error[i] : c.memo.error[slot]),
                          int(coded_errors.errors[slot][coded]))
                    << what << ", slot " << slot;
            }
            if (!goes_on)
                break;
        }
        // The sequence reached the cases it is there for.
        EXPECT_GT(known_runner_ups, 0) << name;
        EXPECT_GT(delta_entries, 0) << name;
    }
}

}  // namespace
