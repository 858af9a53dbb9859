// The fast fitting against the plain one it replaces: every kernel against the scalar kernel,
// the scalar kernels against the plain definitions, and whole encodings and trial sequences of
// the fast path against the plain fitting, slot for slot and pixel for pixel.
#include "optimiser/fast/cache.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/job_fixture.h"
#include "common/sample_jobs.h"
#include "optimiser/fitting.h"
#include "optimiser/mutation.h"
#include "optimiser/worker.h"

namespace {

// The SIMD kernel tables this build and CPU can run, each held to the scalar one; a test of them
// is skipped, saying so, when there are none.
std::vector<const FittingKernels*> simd_kernels()
{
    std::vector<const FittingKernels*> tables;
    for (const FittingKernels* k : {fitting_kernels_avx2(), fitting_kernels_avx512()})
        if (k)
            tables.push_back(k);
    return tables;
}
// The windows two versions of a selection kernel pick from the same bounds, for limits that
// take none, some and all of them.
template <typename Bound>
void expect_same_selection(void (*fast)(const Bound*, int, uint64_t*, int&),
                           void (*plain)(const Bound*, int, uint64_t*, int&), const Bound* bounds,
                           std::mt19937& g)
{
    for (int limit : {-1, 0, int(g() % 300), int(g() % 3000), 70000}) {
        SCOPED_TRACE(limit);
        uint64_t ma[2], mb[2];
        int fa, fb;
        fast(bounds, limit, ma, fa);
        plain(bounds, limit, mb, fb);
        ASSERT_EQ(ma[0], mb[0]);
        ASSERT_EQ(ma[1], mb[1]);
        ASSERT_EQ(fa, fb);
    }
}

// Runs compare(k, scalar, g) for each SIMD version k, with a generator from seed; the test is
// skipped where the build or the CPU has none, rather than comparing the scalar kernels with
// themselves.
template <typename Compare>
void against_scalar(uint32_t seed, Compare compare)
{
    const auto versions = simd_kernels();
    if (versions.empty())
        GTEST_SKIP() << "no SIMD kernels in this build or on this CPU";
    for (const FittingKernels* k : versions) {
        SCOPED_TRACE(k->name);
        std::mt19937 g(seed);
        compare(k, fitting_kernels_scalar(), g);
    }
}

// Every kernel table this build and CPU can run.
std::vector<const FittingKernels*> all_kernels()
{
    std::vector<const FittingKernels*> tables{&fitting_kernels_scalar()};
    for (const FittingKernels* k : {fitting_kernels_avx2(), fitting_kernels_avx512()})
        if (k)
            tables.push_back(k);
    return tables;
}

// Colours drawn so that ties and extremes are common: a few levels per channel, sometimes the
// channel extremes, sometimes anything.
uint32_t random_colour(std::mt19937& g)
{
    static const uint8_t levels[] = {0, 1, 7, 8, 128, 247, 248, 254, 255};
    uint32_t c = 0;
    for (int ch = 0; ch < 3; ++ch) {
        const uint32_t v = g() % 3 == 0 ? levels[g() % 9] : g() % 256;
        c |= v << (8 * ch);
    }
    return c | (g() % 2 ? uint32_t(g() % 256) << 24 : 0);
}

// A palette with repeated entries and entries at equal distance from each other.
void random_palette(std::mt19937& g, uint32_t* palette)
{
    for (int e = 0; e < palette_size; ++e)
        palette[e] = random_colour(g);
    for (int k = 0; k < 64; ++k)
        palette[g() % palette_size] = palette[g() % palette_size];
    for (int e = 0; e < palette_size; ++e)
        if ((palette[e] & 0xFFFFFF) == 0)
            palette[e] = never_black;
}

// Flat colours in 32-pixel squares, a third of them transparent: most blocks are copies of a few,
// and most trials end at an equal error.
uint32_t flat_texture(int x, int y)
{
    return (x / 32 + y / 32) % 3 == 0 ? 0u : ((x / 64) % 2 ? 0x00408020u : 0x00F8F8F8u);
}

// A texture whose 4x4 blocks are of several kinds: noise, few colours (ties), all transparent,
// some transparent pixels, flat.
uint32_t mixed_texture(int x, int y, uint32_t seed)
{
    std::mt19937 g(seed * 65537u + uint32_t(x / 4) * 977u + uint32_t(y / 4) * 131u);
    const int kind = int(g() % 6);
    std::mt19937 p(seed * 7919u + uint32_t(x) * 3u + uint32_t(y) * 1031u);
    switch (kind) {
    case 0: return p() & 0xFFFFFFFF;
    case 1: return (p() % 2 ? 0x00404040u : 0x00505050u) | (p() % 2 ? 0xF8000000u : 0);
    case 2: return p() % 2 ? 0xF8000000u : 0u;
    case 3: return p() % 4 == 0 ? 0xAB000000u : (p() & 0x00F8F8F8u) | 0x00080000u;
    case 4: return 0x00808080u;
    default: return (p() & 0x00F8F8F8u) | 0xF8000000u | 0x00000800u;
    }
}

void expect_same_job(const TextureJob& fast, const TextureJob& plain, const std::string& what)
{
    ASSERT_EQ(fast.palette, plain.palette) << what;
    ASSERT_EQ(fast.change_count, plain.change_count) << what;
    ASSERT_EQ(fast.accepted_count, plain.accepted_count) << what;
    for (int slot = 0; slot < block_count; ++slot) {
        ASSERT_EQ(fast.block_window[slot], plain.block_window[slot]) << what << ", slot " << slot;
        ASSERT_EQ(fast.block_error[slot], plain.block_error[slot]) << what << ", slot " << slot;
    }
    for (int i = 0; i < texture_pixels; ++i)
        ASSERT_EQ(fast.result->pixels[i], plain.result->pixels[i]) << what << ", pixel " << i;
    ASSERT_EQ(fast.best_error, plain.best_error) << what;
    ASSERT_EQ(fast.current_error, plain.current_error) << what;
    ASSERT_EQ(fast.improvements, plain.improvements) << what;
    ASSERT_EQ(fast.iterations, plain.iterations) << what;
}

bool plain_trial(TextureJob& job, Rng& rng)
{
    return run_trial_with(job, rng, encode_blocks_plain, image_distance_plain);
}

// The fast fitting with each kernel version, as run_trial_with takes it.
void encode_scalar(TextureJob& job) { encode_blocks_with(job, fitting_kernels_scalar()); }
void encode_avx2(TextureJob& job) { encode_blocks_with(job, *fitting_kernels_avx2()); }
void encode_avx512(TextureJob& job) { encode_blocks_with(job, *fitting_kernels_avx512()); }

// A fast trial: the fast fitting with one kernel version, either in the plain trial's steps
// (backup, whole result, error pass) or in run_trial's own (coded picture, per-block errors).
struct FastVersion {
    std::string name;
    EncodeFunction encode;
    const FittingKernels* kernels;
    bool own_steps;
    bool trial(TextureJob& job, Rng& rng) const
    {
        return own_steps ? run_trial_fast_with(job, rng, *kernels)
                         : run_trial_with(job, rng, encode, image_distance);
    }
};

std::vector<FastVersion> fast_versions()
{
    std::vector<FastVersion> versions;
    auto add = [&](const FittingKernels* k, EncodeFunction encode) {
        if (!k)
            return;
        versions.push_back({std::string(k->name) + " in plain steps", encode, k, false});
        versions.push_back({std::string(k->name) + " in own steps", encode, k, true});
    };
    add(&fitting_kernels_scalar(), encode_scalar);
    add(fitting_kernels_avx2(), encode_avx2);
    add(fitting_kernels_avx512(), encode_avx512);
    return versions;
}

// --- Kernels ------------------------------------------------------------------------------------

PackedBlock random_block(std::mt19937& g)
{
    PackedBlock b;
    const int kind = int(g() % 4);  // opaque, some transparent, all transparent, few colours
    const uint32_t few[2] = {random_colour(g) | 0x010101, random_colour(g) | 0x010101};
    for (int p = 0; p < 16; ++p) {
        uint32_t c = kind == 3 ? few[g() % 2] : random_colour(g);
        if (kind == 2 || (kind == 1 && g() % 3 == 0))
            c = 0;
        else if ((c & 0xFFFFFF) == 0)
            c = 0x000100;
        b.red[p] = uint8_t(c >> 16);
        b.green[p] = uint8_t(c >> 8);
        b.blue[p] = uint8_t(c);
        b.transparent[p] = (c & 0xFFFFFF) == 0 ? 0xFF : 0;
    }
    return b;
}

bool has_transparent(const PackedBlock& b)
{
    for (int p = 0; p < 16; ++p)
        if (b.transparent[p])
            return true;
    return false;
}

TEST(FittingKernels, ScalarBlockKernelsMatchThePlainDefinitions)
{
    std::mt19937 g(11);
    auto job = make_job([](int, int) { return 0u; });
    const FittingKernels& k = fitting_kernels_scalar();
    PaletteChannels channels;
    for (int round = 0; round < 200; ++round) {
        random_palette(g, job->palette.data());
        // Entries of zero colour, which code an opaque pixel as a transparent one.
        for (int n = round % 3 * 24; n > 0; --n)
            job->palette[g() % palette_size] = uint32_t(g() % 256) << 24;
        split_palette(job->palette.data(), channels);
        const int bx = int(g() % 64), by = int(g() % 64);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                image_row(*job->source, 4 * by + y)[4 * bx + x] =
                    g() % 5 == 0 ? 0xF8000000u : random_colour(g);
        PackedBlock block;
        pack_block(*job->source, bx, by, block);
        const bool transparent = has_transparent(block);
        for (int w = 0; w < 2 * window_count; w += 2) {
            ASSERT_EQ(k.window_error(block, channels, w, transparent),
                      window_error(*job, bx, by, w, transparent));
            uint32_t coded[4 * 4];
            const bool differs = k.code_block(block, job->palette.data(), w, transparent, coded, 4);
            uint8_t counts[4];
            uint16_t sums[4];
            k.code_stats(block, channels, w, transparent, counts, sums);
            int count_total = 0, sum_total = 0;
            for (int i = 0; i < 4; ++i) {
                count_total += counts[i];
                sum_total += sums[i];
            }
            EXPECT_EQ(sum_total, window_error(*job, bx, by, w, transparent));
            int opaque = 0;
            bool transparency_differs = false;
            for (int y = 0; y < 4; ++y) {
                for (int x = 0; x < 4; ++x) {
                    const uint32_t s = image_row(*job->source, 4 * by + y)[4 * bx + x];
                    ASSERT_EQ(coded[4 * y + x], nearest_colour(s, *job, w, transparent));
                    opaque += !(transparent && is_transparent(s));
                    transparency_differs |= is_transparent(coded[4 * y + x]) != is_transparent(s);
                }
            }
            EXPECT_EQ(count_total, opaque);
            ASSERT_EQ(differs, transparency_differs);
        }
    }
}

// One block under every window, one block under many windows, many blocks under one window.
TEST(FittingKernels, BlockErrorsCodingsAndStatsMatchTheScalarVersion)
{
    against_scalar(5, [](const FittingKernels* k, const FittingKernels& ref, std::mt19937& g) {
        alignas(64) uint32_t palette[palette_size];
        PaletteChannels channels;
        for (int round = 0; round < 300; ++round) {
            random_palette(g, palette);
            for (int n = round % 3 * 24; n > 0; --n)
                palette[g() % palette_size] = uint32_t(g() % 256) << 24;  // zero colour
            split_palette(palette, channels);
            const PackedBlock block = random_block(g);
            const bool transparent = has_transparent(block);
            for (int w = 0; w < 2 * window_count; w += 2) {
                ASSERT_EQ(k->window_error(block, channels, w, transparent),
                          ref.window_error(block, channels, w, transparent));
                uint32_t a[16], b[16];
                ASSERT_EQ(k->code_block(block, palette, w, transparent, a, 4),
                          ref.code_block(block, palette, w, transparent, b, 4));
                ASSERT_EQ(std::memcmp(a, b, sizeof a), 0);
                uint8_t ca[4], cb[4];
                uint16_t sa[4], sb[4];
                k->code_stats(block, channels, w, transparent, ca, sa);
                ref.code_stats(block, channels, w, transparent, cb, sb);
                ASSERT_EQ(std::memcmp(ca, cb, sizeof ca), 0);
                ASSERT_EQ(std::memcmp(sa, sb, sizeof sa), 0);
            }

            // Batches: one block under many windows, many blocks under one window.
            uint8_t halves[window_count];
            uint16_t ea[block_count], eb[block_count];
            for (int j = 0; j < window_count; ++j)
                halves[j] = uint8_t(g() % window_count);
            k->block_errors(block, transparent, channels, halves, window_count, ea);
            ref.block_errors(block, transparent, channels, halves, window_count, eb);
            ASSERT_EQ(std::memcmp(ea, eb, window_count * 2), 0);

            if (round % 30 == 0) {
                std::vector<PackedBlock> blocks(block_count);
                std::vector<uint8_t> opaque(block_count);
                for (int b = 0; b < block_count; ++b) {
                    blocks[b] = random_block(g);
                    opaque[b] = has_transparent(blocks[b]) ? 0 : 0xFF;
                }
                std::vector<uint16_t> slots(block_count);
                for (uint16_t& x : slots)
                    x = uint16_t(g() % block_count);
                const int n = int(g() % block_count);
                const int w = 2 * int(g() % window_count);
                k->window_errors(blocks.data(), opaque.data(), channels, w, slots.data(), n, ea);
                ref.window_errors(blocks.data(), opaque.data(), channels, w, slots.data(), n, eb);
                ASSERT_EQ(std::memcmp(ea, eb, size_t(n) * 2), 0);
            }
        }
    });
}

// A block of one colour at every pixel, or of colour at the pixels of mask and transparent
// (all 32 bits zero) elsewhere.
PackedBlock filled_block(uint32_t colour, uint16_t opaque_mask = 0xFFFF)
{
    PackedBlock b;
    for (int p = 0; p < 16; ++p) {
        const uint32_t c = (opaque_mask >> p) & 1 ? colour : 0;
        b.red[p] = uint8_t(c >> 16);
        b.green[p] = uint8_t(c >> 8);
        b.blue[p] = uint8_t(c);
        b.transparent[p] = (c & 0xFFFFFF) == 0 ? 0xFF : 0;
    }
    return b;
}

// The 8-bit kernels saturate a pixel's distance at 255 and measure such blocks again: blocks far
// from every entry (white against black), pixels at distances 254, 255 and 256, transparent
// blocks whose opaque pixels only the fourth entry is near, and counts of blocks and windows
// that fill no whole group of two or four.
TEST(FittingKernels, SaturatingBlockErrorsMatchTheScalarVersion)
{
    against_scalar(9, [](const FittingKernels* k, const FittingKernels& ref, std::mt19937& g) {
        // Palettes: all black; windows of three blacks and a white; distances of 254 to 256 from
        // black; random.
        std::vector<std::array<uint32_t, palette_size>> palettes(4);
        for (int e = 0; e < palette_size; ++e) {
            palettes[0][e] = 0;
            palettes[1][e] = e % 2 && (e / 2) % 2 ? 0xFFFFFF : 0;
            palettes[2][e] = e % 3 == 0 ? 0x000001 : e % 3 == 1 ? 0x7F7F00 : 0x010000;
        }
        random_palette(g, palettes[3].data());
        std::vector<PackedBlock> kinds = {
            filled_block(0xFFFFFF),         filled_block(0xFEFFFF), filled_block(0xFF0000),
            filled_block(0xFE0000),         filled_block(0xFF0100), filled_block(0xFFFFFF, 0x00FF),
            filled_block(0xFFFFFF, 0x0001), filled_block(0, 0),     filled_block(0x000100, 0xFFFE),
            filled_block(0x808080),
        };
        for (int p = 0; p < 16; ++p)  // white and near-black pixels in turn
            kinds[9].red[p] = kinds[9].green[p] = kinds[9].blue[p] = p % 2 ? 255 : 1;
        for (int i = 0; i < 6; ++i)
            kinds.push_back(random_block(g));
        std::vector<uint8_t> kind_opaque;
        for (const PackedBlock& b : kinds)
            kind_opaque.push_back(has_transparent(b) ? 0 : 0xFF);

        int beyond_saturation = 0;  // errors only a saturated pixel can give
        PaletteChannels channels;
        for (const auto& palette : palettes) {
            split_palette(palette.data(), channels);
            for (size_t b = 0; b < kinds.size(); ++b) {
                const bool transparent = kind_opaque[b] == 0;
                for (int w = 0; w < 2 * window_count; w += 2) {
                    const int e = ref.window_error(kinds[b], channels, w, transparent);
                    ASSERT_EQ(k->window_error(kinds[b], channels, w, transparent), e)
                        << "block " << b << ", window " << w;
                    beyond_saturation += e >= 16 * 255;
                }
                for (int n : {0, 1, 2, 3, 5, 8, 9, 17, window_count}) {
                    uint8_t halves[window_count];
                    for (int j = 0; j < n; ++j)
                        halves[j] = uint8_t(g() % 3 == 0 ? g() % window_count : j);
                    uint16_t ea[window_count + 1], eb[window_count + 1];
                    ea[n] = eb[n] = 0xABCD;
                    k->block_errors(kinds[b], transparent, channels, halves, n, ea);
                    ref.block_errors(kinds[b], transparent, channels, halves, n, eb);
                    ASSERT_EQ(std::memcmp(ea, eb, sizeof(uint16_t) * (n + 1)), 0)
                        << "block " << b << ", " << n << " windows";
                }
            }
            // Slot lists of every length to 40 over the kinds, in and out of order, with
            // repeats, opaque and transparent blocks mixed in every group or kept apart.
            for (int n = 0; n <= 40; ++n) {
                for (int order = 0; order < 3; ++order) {
                    std::vector<uint16_t> slots(n);
                    for (int i = 0; i < n; ++i)
                        slots[i] = uint16_t(order == 0       ? i % kinds.size()
                                                : order == 1 ? g() % kinds.size()
                                                             : (i < n / 2 ? 9 : 7));
                    const int w = 2 * int(g() % window_count);
                    uint16_t ea[41], eb[41];
                    ea[n] = eb[n] = 0xABCD;
                    k->window_errors(kinds.data(), kind_opaque.data(), channels, w, slots.data(), n,
                                     ea);
                    ref.window_errors(kinds.data(), kind_opaque.data(), channels, w, slots.data(),
                                      n, eb);
                    ASSERT_EQ(std::memcmp(ea, eb, sizeof(uint16_t) * (n + 1)), 0)
                        << n << " blocks, order " << order << ", window " << w;
                }
            }
        }
        EXPECT_GT(beyond_saturation, 0);
    });
}

// Box bounds of random boxes, empty ones included, and the windows those bounds select.
TEST(FittingKernels, BoxBoundsAndTheirWindowsMatchTheScalarVersion)
{
    against_scalar(6, [](const FittingKernels* k, const FittingKernels& ref, std::mt19937& g) {
        alignas(64) uint32_t palette[palette_size];
        PaletteChannels channels;
        auto boxes = std::make_unique<BlockBoxes>();
        for (int round = 0; round < 300; ++round) {
            random_palette(g, palette);
            split_palette(palette, channels);
            for (int slot = 0; slot < block_count; ++slot) {
                uint8_t lo[3], hi[3];
                for (int ch = 0; ch < 3; ++ch) {
                    lo[ch] = uint8_t(g() % 256);
                    hi[ch] =
                        g() % 8 == 0 ? uint8_t(g() % 256) : uint8_t(lo[ch] + g() % (256 - lo[ch]));
                }
                boxes->low_red[slot] = lo[0], boxes->low_green[slot] = lo[1],
                boxes->low_blue[slot] = lo[2];
                boxes->high_red[slot] = hi[0], boxes->high_green[slot] = hi[1],
                boxes->high_blue[slot] = hi[2];
                boxes->opaque[slot] = g() % 3 ? 0xFF : 0;
            }
            const int slot = int(g() % block_count);
            alignas(32) uint8_t ba[128], bb[128];
            k->box_bounds(*boxes, slot, channels, ba);
            ref.box_bounds(*boxes, slot, channels, bb);
            ASSERT_EQ(std::memcmp(ba, bb, sizeof ba), 0);

            expect_same_selection(k->select_windows8, ref.select_windows8, ba, g);
        }
    });
}

// Palette-wide distances, the bounds made from them and the windows those bounds select.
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

// --- Whole encodings ----------------------------------------------------------------------------

// Random counter states: windows changed and unchanged, and entries whose counter went round
// 256 times (unchanged again).
void random_counters(std::mt19937& g, TextureJob& job)
{
    for (int e = 0; e < palette_size; ++e) {
        job.accepted_count[e] = uint8_t(g());
        const int kind = int(g() % 8);
        job.change_count[e] =
            kind == 0 ? uint8_t(job.accepted_count[e] + 1 + g() % 255) : job.accepted_count[e];
    }
}

// Every state change is made on the plain job and copied to one fast job per kernel version.
void copy_search_state(const TextureJob& from, TextureJob& to)
{
    to.palette = from.palette;
    to.change_count = from.change_count;
    to.accepted_count = from.accepted_count;
    to.block_window = from.block_window;
    to.block_error = from.block_error;
}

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

}  // namespace
