// The palette-wide and scanning kernels (distance tables, coding bounds, class scans and
// selections, the block sets of an encoding, the error pass) of every version against the scalar
// ones.
#include "optimiser/fast_fitting_support.h"

namespace {

using namespace fast_fitting_test;

TEST(FittingKernels, DistanceTablesAndCodingBoundsMatchTheScalarVersion)
{
    against_scalar(7, [](const FittingKernels* k, const FittingKernels& ref, std::mt19937& g) {
        alignas(64) uint32_t palette[palette_size];
        PaletteChannels channels;
        for (int round = 0; round < 300; ++round) {
            random_palette(g, palette);
            split_palette(palette, channels);
            const int w = 2 * int(g() % window_count);
            alignas(32) uint8_t da[palette_size], db[palette_size];
            k->entry_distances(channels, w, da);
            ref.entry_distances(channels, w, db);
            ASSERT_EQ(std::memcmp(da, db, sizeof da), 0);

            alignas(32) uint16_t tables[4][128], ta[128], tb[128];
            for (int i = 0; i < 4; ++i) {
                const uint32_t colour = random_colour(g);
                k->colour_distances(colour, channels, ta);
                ref.colour_distances(colour, channels, tb);
                ASSERT_EQ(std::memcmp(ta, tb, sizeof ta), 0);
                std::memcpy(tables[i], ta, sizeof ta);
            }
            const uint16_t* table_list[4] = {tables[0], tables[1], tables[2], tables[3]};
            uint8_t counts[4];
            uint16_t sums[4];
            for (int i = 0; i < 4; ++i) {
                counts[i] = uint8_t(g() % 3 == 0 ? 0 : g() % 17);
                sums[i] = uint16_t(g() % (counts[i] * 765 + 1));
            }
            alignas(32) uint16_t ra[128], rb[128];
            k->reference_bounds(table_list, counts, sums, 128, ra);
            ref.reference_bounds(table_list, counts, sums, 128, rb);
            ASSERT_EQ(std::memcmp(ra, rb, sizeof ra), 0);
            // Fewer lanes: the same first ones, and nothing written past them.
            const int n = 16 * int(g() % 8);
            alignas(32) uint16_t rn[128];
            std::memset(rn, 0xA5, sizeof rn);
            k->reference_bounds(table_list, counts, sums, n, rn);
            ASSERT_EQ(std::memcmp(rn, rb, sizeof(uint16_t) * size_t(n)), 0) << n;
            for (int j = n; j < 128; ++j)
                ASSERT_EQ(rn[j], 0xA5A5) << n;

            expect_same_selection(k->select_windows, ref.select_windows, ra, g);
        }
    });
}

// Random classes of random members, whose tolerances fall within each class; the last class
// ends at the last slot, so that kernels meet the end of the order.
struct RandomMembers {
    std::vector<uint16_t> coding, error;
    std::vector<uint8_t> tolerance;
    std::vector<uint16_t> class_start, order;

    explicit RandomMembers(std::mt19937& g)
        : coding(8 * member_column), error(block_count + 16), tolerance(block_count + 16),
          class_start(4 * window_count + 1), order(block_count)
    {
        std::vector<int> cuts;
        for (int i = 0; i < 4 * window_count - 1; ++i)
            cuts.push_back(int(g() % (block_count + 1)));
        cuts.push_back(0);
        cuts.push_back(block_count);
        std::sort(cuts.begin(), cuts.end());
        for (int key = 0; key <= 4 * window_count; ++key)
            class_start[key] = uint16_t(cuts[key]);
        for (int key = 0; key < 4 * window_count; ++key) {
            int t = int(g() % (distance_ceiling + 1));
            for (int m = class_start[key]; m < class_start[key + 1]; ++m) {
                t = std::max(0, t - int(g() % 3));
                tolerance[m] = uint8_t(t);
            }
        }
        for (int m = 0; m < block_count + 16; ++m) {
            int left = 16;
            for (int i = 0; i < 4; ++i) {
                const int c = i == 3 ? left : int(g() % (left + 1));
                left -= c;
                coding[member_count_column(i) + m] = uint16_t(c);
                coding[member_sum_column(i) + m] = uint16_t(g() % (c * 200 + 1));
            }
            error[m] = uint16_t(g() % 1500);
            if (m < block_count)
                order[m] = uint16_t(g() % block_count);
        }
    }
    MemberTable table() const
    {
        MemberTable t;
        t.coding = coding.data();
        t.error = error.data();
        t.tolerance = tolerance.data();
        t.class_start = class_start.data();
        t.order = order.data();
        return t;
    }
};

// Some classes, in increasing order; every class in one of eight draws.
std::vector<uint16_t> random_keys(std::mt19937& g)
{
    std::vector<uint16_t> keys;
    const bool all = g() % 8 == 0;
    for (int key = 0; key < 4 * window_count; ++key)
        if (all || g() % 4 == 0)
            keys.push_back(uint16_t(key));
    return keys;
}

// Entry distances, small ones common (they let many members through).
std::vector<uint8_t> random_entry_distances(std::mt19937& g)
{
    std::vector<uint8_t> table(palette_size + 32);
    for (uint8_t& x : table)
        x = uint8_t(g() % 2 ? g() % 40 : g() % (distance_ceiling + 1));
    return table;
}

int random_survivor_window(std::mt19937& g)
{
    return g() % 4 == 0 ? -1 : 2 * int(g() % window_count);
}

// Member bounds over random classes of random members, and the selection of classes.
TEST(FittingKernels, ClassSurvivorsAndClassSelectionMatchTheScalarVersion)
{
    against_scalar(8, [](const FittingKernels* k, const FittingKernels& ref, std::mt19937& g) {
        for (int round = 0; round < 200; ++round) {
            const RandomMembers members(g);
            const MemberTable t = members.table();
            const std::vector<uint16_t> keys = random_keys(g);
            const std::vector<uint8_t> table = random_entry_distances(g);
            // Nothing is written past the survivors (0xABCD marks the unwritten).
            std::vector<uint16_t> oa(block_count, 0xABCD), ob(block_count);
            const int w = random_survivor_window(g);
            const int na =
                k->class_survivors(t, keys.data(), int(keys.size()), table.data(), w, oa.data());
            const int nb =
                ref.class_survivors(t, keys.data(), int(keys.size()), table.data(), w, ob.data());
            ASSERT_EQ(na, nb);
            for (int i = 0; i < na; ++i)
                ASSERT_EQ(oa[i], ob[i]);
            if (na < block_count) {
                ASSERT_EQ(oa[na], 0xABCD);
            }

            std::vector<uint8_t> distances(palette_size + 32), limit(4 * window_count + 32);
            for (uint8_t& x : distances)
                x = uint8_t(g() % (distance_ceiling + 1));
            for (uint8_t& x : limit)
                x = uint8_t(g() % 3 == 0 ? 0 : g() % 256);
            std::vector<uint16_t> ca(4 * window_count, 0xABCD), cb(4 * window_count);
            const int ka = k->select_classes(distances.data(), limit.data(), ca.data());
            const int kb = ref.select_classes(distances.data(), limit.data(), cb.data());
            ASSERT_EQ(ka, kb);
            for (int i = 0; i < ka; ++i)
                ASSERT_EQ(ca[i], cb[i]);
            if (ka < class_count) {
                ASSERT_EQ(ca[ka], 0xABCD);
            }
        }
    });
}

// The survivors of two windows at once against the two single scans, for every kernel table
// (the scalar pair against the scalar single scan, each SIMD pair against both): random
// windows, the same window twice, and windows that let every equal bound through.
TEST(FittingKernels, ClassSurvivorsOfAPairAreThoseOfEachWindow)
{
    std::mt19937 g(18);
    const FittingKernels& ref = fitting_kernels_scalar();
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        const RandomMembers members(g);
        const MemberTable t = members.table();
        const std::vector<uint16_t> keys = random_keys(g);
        const std::vector<uint8_t> first = random_entry_distances(g);
        const std::vector<uint8_t> second = round % 5 == 0 ? first : random_entry_distances(g);
        int w[2] = {random_survivor_window(g), random_survivor_window(g)};
        if (round % 7 == 0)
            w[1] = w[0];
        const uint8_t* distances[2] = {first.data(), second.data()};
        // The single scans, through an order of member indices so that each survivor's member
        // (its slot and error) is known.
        std::vector<uint16_t> identity(block_count);
        std::iota(identity.begin(), identity.end(), uint16_t(0));
        MemberTable by_member = t;
        by_member.order = identity.data();
        std::vector<uint16_t> single[2], single_errors[2];
        for (int x = 0; x < 2; ++x) {
            std::vector<uint16_t> found(block_count);
            found.resize(ref.class_survivors(by_member, keys.data(), int(keys.size()), distances[x],
                                             w[x], found.data()));
            for (const uint16_t m : found) {
                single[x].push_back(members.order[m]);
                single_errors[x].push_back(members.error[m]);
            }
        }
        for (const FittingKernels* k : all_kernels()) {
            SCOPED_TRACE(k->name);
            std::vector<uint16_t> slots[2], errors[2];
            Survivors out[2];
            for (int x = 0; x < 2; ++x) {
                slots[x].assign(block_count + 8, 0);
                errors[x].assign(block_count + 8, 0);
                out[x] = {slots[x].data(), errors[x].data(), -1};
            }
            k->class_survivors_pair(t, keys.data(), int(keys.size()), distances, w, out);
            for (int x = 0; x < 2; ++x) {
                SCOPED_TRACE(x);
                ASSERT_EQ(out[x].count, int(single[x].size()));
                slots[x].resize(out[x].count);
                ASSERT_EQ(slots[x], single[x]);
                errors[x].resize(out[x].count);
                ASSERT_EQ(errors[x], single_errors[x]);
            }
        }
    }
}

// Classes whose sizes and cuts fall on either side of every register width a pair scan may take
// (8, 16, 24 and 32 members), with errors equal to a window's bound and one either side of it
// (ties decided by the window order), terms that saturate at 0 and bounds as large as they get.
// The last class ends at the last member, so that a scan meets the end of the order there.
struct EdgeMembers : RandomMembers {
    std::vector<uint8_t> distances[2];

    EdgeMembers(std::mt19937& g, const std::vector<uint16_t>& sizes) : RandomMembers(g)
    {
        for (std::vector<uint8_t>& d : distances)
            d = random_entry_distances(g);
        static constexpr int scans[] = {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 48};
        auto scan = [&] { return scans[g() % std::size(scans)]; };
        int at = 0;
        for (int key = 0; key < class_count; ++key) {
            class_start[key] = uint16_t(at);
            const int size = key == class_count - 1
                ? block_count - at
                : std::min<int>(sizes[key % sizes.size()], block_count - at);
            const int v = window_of_half(class_window_half(key)), e = v + class_entry_offset(key);
            // Now and then a window whose second entry is at the ceiling, for the largest bounds.
            if (class_entry_offset(key) == 0 && g() % 4 == 0)
                distances[g() % 2][v + 1] = distance_ceiling;
            // Window x scans the first s[x] members (those with tolerance >= its cut): the
            // shorter scan's window gets the larger cut, and the members both scan sit exactly at
            // it.
            const int s[2] = {scan(), scan()};
            if (s[0] != s[1]) {
                const int shorter = s[0] < s[1] ? 0 : 1;
                uint8_t &a = distances[shorter][e], &b = distances[1 - shorter][e];
                if (a < b)
                    std::swap(a, b);
                if (a == b && a == 0)
                    a = 1;
                else if (a == b)
                    b = uint8_t(b - 1);
            }
            const int less = std::min(distances[0][e], distances[1][e]);
            const int more = std::max(distances[0][e], distances[1][e]);
            for (int i = 0; i < size; ++i) {
                const int m = at + i;
                tolerance[m] = uint8_t(i < std::min(s[0], s[1])       ? more
                                           : i < std::max(s[0], s[1]) ? less
                                                                      : std::max(0, less - 1));
                int left = 16;
                for (int c = 0; c < 4; ++c) {
                    const int count = c == 3 ? left : int(g() % (left + 1));
                    left -= count;
                    coding[member_count_column(c) + m] = uint16_t(count);
                    // Sometimes past count x 254, so that the term saturates at 0.
                    coding[member_sum_column(c) + m] =
                        uint16_t(g() % 4 == 0 ? g() % 5000 : g() % (count * 60 + 1));
                }
                if (g() % 16 == 0) {
                    // Every pixel on the second entry at distance 0.
                    for (int c = 0; c < 4; ++c)
                        coding[member_count_column(c) + m] = coding[member_sum_column(c) + m] = 0;
                    coding[member_count_column(1) + m] = 16;
                }
            }
            at += size;
        }
        class_start[class_count] = uint16_t(at);
        // Errors at a window's bound, one below or one above it, and now and then 0 or 65535.
        for (int key = 0; key < class_count; ++key) {
            const int v = window_of_half(class_window_half(key));
            for (int m = class_start[key]; m < class_start[key + 1]; ++m) {
                const uint8_t* d = distances[g() % 2].data() + v;
                int bound = 0;
                for (int c = 0; c < 4; ++c)
                    bound += std::max(0,
                                      coding[member_count_column(c) + m] * d[c] -
                                          coding[member_sum_column(c) + m]);
                const int kind = int(g() % 16);
                error[m] = uint16_t(kind == 0       ? 0
                                        : kind == 1 ? 0xFFFF
                                                    : std::max(0, bound + kind % 3 - 1));
            }
        }
    }
};

TEST(FittingKernels, ClassSurvivorsOfAPairMatchTheScalarVersionAtClassEdgesAndTies)
{
    // Class sizes: mostly around the register widths, and one draw of them all at random.
    const std::vector<std::vector<uint16_t>> size_sets = {
        {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 40, 57},
        {8, 16, 24, 32},
        {1, 9, 17, 25, 33},
        {7, 15, 23, 31, 0}};
    against_scalar(19, [&](const FittingKernels* k, const FittingKernels& ref, std::mt19937& g) {
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(round);
            const EdgeMembers members(g, size_sets[round % size_sets.size()]);
            const MemberTable t = members.table();
            std::vector<uint16_t> keys = random_keys(g);
            if (round % 4 == 0) {
                keys.resize(class_count);
                std::iota(keys.begin(), keys.end(), uint16_t(0));
            }
            const uint8_t* distances[2] = {members.distances[0].data(),
                                           members.distances[1].data()};
            // Windows below, among and above the classes' own, and the one that lets every
            // equal bound through.
            static constexpr int windows[] = {-1, 0, 2, 126, 250, 252};
            const int w[2] = {windows[round % 6],
                              round % 3 == 0 ? windows[(round / 6) % 6]
                                             : random_survivor_window(g)};
            std::vector<uint16_t> slots[2][2], errors[2][2];
            Survivors out[2][2];
            for (int v = 0; v < 2; ++v)
                for (int x = 0; x < 2; ++x) {
                    slots[v][x].assign(block_count + 8, 0);
                    errors[v][x].assign(block_count + 8, 0);
                    out[v][x] = {slots[v][x].data(), errors[v][x].data(), -1};
                }
            k->class_survivors_pair(t, keys.data(), int(keys.size()), distances, w, out[0]);
            ref.class_survivors_pair(t, keys.data(), int(keys.size()), distances, w, out[1]);
            for (int x = 0; x < 2; ++x) {
                SCOPED_TRACE(x);
                ASSERT_EQ(out[0][x].count, out[1][x].count);
                for (int v = 0; v < 2; ++v) {
                    slots[v][x].resize(out[v][x].count);
                    errors[v][x].resize(out[v][x].count);
                }
                ASSERT_EQ(slots[0][x], slots[1][x]);
                ASSERT_EQ(errors[0][x], errors[1][x]);
            }
        }
    });
}

// The per-block triage, with odd, negative and out-of-range cached windows.
TEST(FittingKernels, UnsettledBlocksMatchTheScalarVersion)
{
    against_scalar(9, [](const FittingKernels* k, const FittingKernels& ref, std::mt19937& g) {
        std::vector<int16_t> window(block_count);
        std::vector<int32_t> cached(block_count);
        std::vector<uint16_t> best(block_count);
        std::vector<uint8_t> best_half(block_count), coded(block_count);
        for (int round = 0; round < 50; ++round) {
            for (int s = 0; s < block_count; ++s) {
                const int kind = int(g() % 10);
                window[s] = int16_t(kind == 0       ? int(g() % 65536) - 32768
                                        : kind == 1 ? int(g() % 256)
                                                    : 2 * int(g() % 127));
                cached[s] = g() % 10 == 0 ? int32_t(g()) : int32_t(g() % 13000);
                best[s] = g() % 3 == 0 ? uint16_t(cached[s]) : uint16_t(g() % 13000);
                best_half[s] = g() % 3 ? uint8_t(window[s] >> 1) : uint8_t(g() % 127);
                coded[s] = g() % 4 ? uint8_t(window[s] >> 1) : uint8_t(g() % 127);
            }
            uint8_t changed[16], recode[16];
            for (int i = 0; i < 16; ++i) {
                changed[i] = uint8_t(g() % 4 ? 0 : g());
                recode[i] = uint8_t(g() % 4 ? 0 : g());
            }
            changed[15] &= 0x7F;
            recode[15] &= 0x7F;
            uint64_t fa[64], fb[64];
            k->unsettled_blocks(window.data(), cached.data(), best_half.data(), best.data(),
                                coded.data(), changed, recode, fa);
            ref.unsettled_blocks(window.data(), cached.data(), best_half.data(), best.data(),
                                 coded.data(), changed, recode, fb);
            ASSERT_EQ(std::memcmp(fa, fb, sizeof fa), 0);
        }
    });
}

// Which blocks a kept trial writes, with held windows of none (0xFF) and every window.
TEST(FittingKernels, BlocksToRewriteMatchTheScalarVersion)
{
    against_scalar(10, [](const FittingKernels* k, const FittingKernels& ref, std::mt19937& g) {
        std::vector<uint8_t> coded(block_count), held(block_count);
        for (int round = 0; round < 50; ++round) {
            for (int s = 0; s < block_count; ++s) {
                coded[s] = uint8_t(g() % window_count);
                const int kind = int(g() % 4);
                held[s] = kind == 0 ? 0xFF : kind == 1 ? uint8_t(g() % window_count) : coded[s];
            }
            uint8_t windows[16];
            for (uint8_t& byte : windows)
                byte = uint8_t(g() % 3 ? 0 : g());
            windows[15] &= 0x7F;
            uint64_t fa[64], fb[64];
            k->blocks_to_rewrite(coded.data(), held.data(), windows, fa);
            ref.blocks_to_rewrite(coded.data(), held.data(), windows, fb);
            ASSERT_EQ(std::memcmp(fa, fb, sizeof fa), 0);
        }
    });
}

// Candidates within reach: counts around the register width, errors equal to, one below and one
// above their reach, and the extremes.
TEST(FittingKernels, ErrorsWithinReachMatchTheScalarVersion)
{
    against_scalar(12, [](const FittingKernels* k, const FittingKernels& ref, std::mt19937& g) {
        std::vector<uint16_t> errors(block_count), reach(block_count), a(block_count),
            b(block_count);
        for (int round = 0; round < 200; ++round) {
            for (int i = 0; i < block_count; ++i) {
                reach[i] = uint16_t(g() % 5 == 0 ? (g() % 2 ? 0 : 0xFFFF) : g() % 13000);
                const int kind = int(g() % 4);
                errors[i] = kind == 0 ? reach[i]
                    : kind == 1       ? uint16_t(reach[i] - 1)
                    : kind == 2       ? uint16_t(reach[i] + 1)
                                      : uint16_t(g());
            }
            const int n = round < 40 ? round : int(g() % (block_count + 1));
            const int found = k->errors_within(errors.data(), reach.data(), n, a.data());
            ASSERT_EQ(found, ref.errors_within(errors.data(), reach.data(), n, b.data()));
            a.resize(size_t(found));
            b.resize(size_t(found));
            ASSERT_EQ(a, b);
            a.resize(block_count);
            b.resize(block_count);
        }
    });
}

TEST(FittingKernels, ImageDistanceMatchesThePlainSumWithTopBytesSet)
{
    for (const FittingKernels* k : all_kernels()) {
        SCOPED_TRACE(k->name);
        std::mt19937 g(3);
        for (int round = 0; round < 4; ++round) {
            auto job = make_job([&](int, int) { return uint32_t(g()); });
            for (int i = 0; i < texture_pixels; ++i)
                job->result->pixels[i] = round == 0 ? ~job->source->pixels[i] : uint32_t(g());
            EXPECT_EQ(k->image_distance(job->source->pixels, job->result->pixels, texture_pixels),
                      image_distance_plain(*job));
        }
    }
    auto job = make_job(
        [](int x, int y) { return uint32_t(x * 0x01020304u + y * 0x10203u) | 0xFF000000u; });
    EXPECT_EQ(image_distance(*job), image_distance_plain(*job));
}

}  // namespace
