// The block kernels (errors, codings, box bounds) of every version against the scalar ones, and
// the scalar ones against the plain definitions.
#include "optimiser/fast_fitting_support.h"

namespace {

using namespace fast_fitting_test;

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

}  // namespace
