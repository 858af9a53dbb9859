// The thorough search's start (the search's tables and the start palette) and the small steps
// that the start, the refinement and their plain forms (oracle.h) share.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "optimiser/coding.h"
#include "optimiser/thorough/path.h"
#include "optimiser/thorough/search.h"
#include "optimiser/thorough/support.h"

inline constexpr int far_error = 0x7FFFFFFF;

// The block's error under the colours at palette[w..], one pixel at a time, stopping early once
// it reaches limit.
int coded_error(const uint32_t* pixels, const uint32_t* palette, int w, bool transparent_block,
                int limit);

// The n best colours for a few pixels: evenly spread picks by brightness, then rounds of nearest
// colour and per-channel medians, a colour that codes nothing moving to the pixel coded worst. Up
// to n different pixels are coded exactly.
void fit_colours(const uint32_t* pixels, int count, int n, uint32_t* colours);

// Clears the entries' pixel counts and histograms.
void clear_entries(ThoroughScratch& s);

// Adds weight times the block's counted pixels to the pixel counts and histograms of the entries
// from first on that code them, each pixel's nearest of those entries found in lanes (theirs).
void gather_nearest(const ThoroughKernels& kernels, ThoroughScratch& s, const BlockLanes& block,
                    const WindowLanes& lanes, bool transparent_block, int first, int weight);

// Every entry that codes a pixel (s.entry_pixels) to the medians of its pixels (its top byte
// kept). Where the medians are black, which an entry may not be, the channel whose rise to 8 costs
// least is raised: the cost is convex in each channel, so that is the best colour on the grid that
// is not black.
void set_medians(const ThoroughScratch& s, uint32_t* palette);

// The start palette with the blocks measured by group_errors, which stands for items (blocks, or
// distinct blocks each with the weight of its copies) and gives:
//   items(), slot(i): how many items, and the first slot of item i (items in slot order);
//   seed(palette, g, error): every item's error lowered to its error under group g where lower;
//   best_groups(palette, window): every item's first group of least error (its first entry);
//   gather(palette, window): the entries' pixels and histograms with those windows, each item's
//     pixels as often as the blocks it stands for.
// Seeds: each group in turn takes the colours of the block that gains most from them (the first
// of equals); then rounds of every block to its best group and every group's colours to their
// pixels' medians; then the groups along a short path, each group's colours from the previous
// group's side to the next one's. Copies of a block gain and code alike, so the palette is the same
// whether the items are blocks or distinct blocks.
template <class GroupErrors>
inline void build_start(ThoroughSearch& s, std::array<uint32_t, palette_size>& palette,
                        GroupErrors group_errors)
{
    palette.fill(never_black);
    const int items = group_errors.items();
    auto gain = [&](int i) {
        return s.scratch.start_error[size_t(i)] - s.source.own_error[size_t(group_errors.slot(i))];
    };
    std::fill(s.scratch.start_error.begin(), s.scratch.start_error.begin() + items,
              unfitted_block_error);
    for (int g = 0; g < thorough_group_count; ++g) {
        int best = 0;
        for (int i = 1; i < items; ++i)
            if (gain(i) > gain(best))
                best = i;
        for (int k = 0; k < 4; ++k)
            palette[size_t(4 * g + k)] =
                s.source.own_colours[size_t(group_errors.slot(best))][size_t(k)];
        group_errors.seed(palette.data(), g, s.scratch.start_error.data());
    }
    for (int round = 0; round < 4; ++round) {
        group_errors.best_groups(palette.data(), s.scratch.start_window.data());
        group_errors.gather(palette.data(), s.scratch.start_window.data());
        set_medians(s.scratch, palette.data());
    }
    std::array<int, thorough_group_count> path;
    order_groups(palette.data(), path);
    const std::array<uint32_t, palette_size> grouped = palette;
    auto mean_of = [&](int g) { return group_mean(grouped.data(), g); };
    for (int i = 0; i < thorough_group_count; ++i) {
        const int g = path[size_t(i)];
        int key[4];
        int rank[4] = {0, 1, 2, 3};
        for (int k = 0; k < 4; ++k) {
            const uint32_t c = grouped[size_t(4 * g + k)];
            key[k] = (i > 0 ? colour_distance(c, mean_of(path[size_t(i - 1)])) : 0) -
                (i + 1 < thorough_group_count ? colour_distance(c, mean_of(path[size_t(i + 1)]))
                                              : 0);
        }
        std::sort(rank, rank + 4,
                  [&](int a, int b) { return key[a] != key[b] ? key[a] < key[b] : a < b; });
        for (int k = 0; k < 4; ++k)
            palette[size_t(4 * i + k)] = grouped[size_t(4 * g + rank[k])];
    }
}
