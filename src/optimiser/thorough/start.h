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

// Every entry that codes a pixel (s.entry_pixels) to the medians of its pixels (its top byte
// kept). Where the medians are black, which an entry may not be, the channel whose rise to 8 costs
// least is raised: the cost is convex in each channel, so that is the best colour on the grid that
// is not black.
void set_medians(const ThoroughScratch& s, uint32_t* palette);

// The start palette with the blocks measured by group_errors, which gives:
//   seed(palette, g, error): every block's error lowered to its error under group g where lower;
//   best_groups(palette, window): every block's first group of least error (its first entry);
//   gather(palette, window): the entries' pixels and histograms with those windows.
// Seeds: each group in turn takes the colours of the block that gains most from them; then rounds
// of every block to its best group and every group's colours to their pixels' medians; then the
// groups along a short path, each group's colours from the previous group's side to the next's.
template <class GroupErrors>
inline void build_start(ThoroughSearch& s, std::array<uint32_t, palette_size>& palette,
                        GroupErrors group_errors)
{
    palette.fill(never_black);
    // Seeds: each group in turn takes the colours of the block that gains most from them.
    s.scratch.start_error.fill(unfitted_block_error);
    for (int g = 0; g < thorough_group_count; ++g) {
        int best = 0;
        for (int slot = 1; slot < block_count; ++slot)
            if (s.scratch.start_error[slot] - s.source.own_error[slot] >
                s.scratch.start_error[best] - s.source.own_error[best])
                best = slot;
        for (int k = 0; k < 4; ++k)
            palette[4 * g + k] = s.source.own_colours[best][k];
        group_errors.seed(palette.data(), g, s.scratch.start_error.data());
    }
    // Rounds of: every block to its best group, every group's colours to their pixels' medians.
    for (int round = 0; round < 4; ++round) {
        group_errors.best_groups(palette.data(), s.scratch.start_window.data());
        group_errors.gather(palette.data(), s.scratch.start_window.data());
        set_medians(s.scratch, palette.data());
    }
    // Groups along the path; each group's colours from the previous group's side to the next's.
    std::array<int, thorough_group_count> path;
    order_groups(palette.data(), path);
    const std::array<uint32_t, palette_size> grouped = palette;
    auto mean_of = [&](int g) { return group_mean(grouped.data(), g); };
    for (int i = 0; i < thorough_group_count; ++i) {
        const int g = path[i];
        int key[4];
        int rank[4] = {0, 1, 2, 3};
        for (int k = 0; k < 4; ++k) {
            const uint32_t c = grouped[4 * g + k];
            key[k] = (i > 0 ? colour_distance(c, mean_of(path[i - 1])) : 0) -
                (i + 1 < thorough_group_count ? colour_distance(c, mean_of(path[i + 1])) : 0);
        }
        std::sort(rank, rank + 4,
                  [&](int a, int b) { return key[a] != key[b] ? key[a] < key[b] : a < b; });
        for (int k = 0; k < 4; ++k)
            palette[4 * i + k] = grouped[4 * g + rank[k]];
    }
}
