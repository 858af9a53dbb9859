#include "optimiser/thorough/moves.h"

#include <algorithm>
#include <cassert>

#include "optimiser/fitting.h"
#include "optimiser/mutation.h"
#include "optimiser/thorough/support.h"

void aimed_move(TextureJob& job, ThoroughSearch& s)
{
    int slot = next_random(s.climb.rng) & (block_count - 1);
    for (int k = 1; k < 4; ++k) {
        const int other = next_random(s.climb.rng) & (block_count - 1);
        if (s.climb.kept_error[other] > s.climb.kept_error[slot])
            slot = other;
    }
    // The block's pixel coded worst under the palette the climb stands on: result codes the best
    // palette, which is that one unless the climb has taken a worse one.
    uint32_t worst = 0;
    int worst_distance = 0;
    if (job.palette == job.best_palette) {
        const int bx = slot / block_columns, by = slot % block_columns;
        for (int y = 0; y < 4; ++y) {
            const uint32_t* in = image_row(*job.source, 4 * by + y) + 4 * bx;
            const uint32_t* out = image_row(*job.result, 4 * by + y) + 4 * bx;
            for (int x = 0; x < 4; ++x) {
                const int d = colour_distance(in[x], out[x]);
                if (d > worst_distance) {
                    worst_distance = d;
                    worst = in[x];
                }
            }
        }
    } else {
        const bool transparent_block = s.source.transparent_block[slot] != 0;
        const int n = candidates(transparent_block);
        for (uint32_t p : s.source.block_pixels[slot]) {
            if (transparent_block && is_transparent(p))
                continue;
            int d;
            nearest_entry(p, job.palette.data(), s.climb.kept_window[slot], n, d);
            if (d > worst_distance) {
                worst_distance = d;
                worst = p;
            }
        }
    }
    if (worst_distance == 0)
        return;
    // Into the entry of the block's window where the blocks that keep their windows lose least
    // (entry_change_bounds), the first of equals.
    const uint32_t colour = on_grid(worst);
    const int w = s.climb.kept_window[slot];
    int bounds[4];
    window_entries_change_bounds(s, job.palette.data(), w, colour, bounds);
    int pick = w;
    for (int k = 1; k < candidates(s.source.transparent_block[slot] != 0); ++k)
        if (bounds[k] < bounds[pick - w])
            pick = w + k;
    // Then to the medians of the pixels it codes in the blocks of its windows: the copy seeds
    // the entry, one median step fits it to the pixels it takes.
    set_entry(job, pick, colour);
    set_entry(job, pick, entry_median_in_windows(s, job.palette.data(), pick));
}

void nudge_move(TextureJob& job, ThoroughSearch& s)
{
    // Of the six steps of a random entry, the one the blocks that keep their windows gain most
    // from (entry_change_bounds), the first of equals: a step they all lose by is rarely kept.
    const int e = next_random(s.climb.rng) & (palette_size - 1);
    uint32_t colours[6];
    for (int k = 0; k < 3; ++k)
        for (int d = 0; d < 2; ++d) {
            const int step = d ? 8 : -8;
            int v = channel(job.palette[e], k) + step;
            if (v < 0 || v > 248)
                v -= 2 * step;
            colours[2 * k + d] =
                on_grid((job.palette[e] & ~(0xFFu << (8 * k))) | (uint32_t(v) << (8 * k)));
        }
    int bounds[6];
    entry_change_bounds(s, job.palette.data(), e, colours, 6, bounds);
    const int best = int(std::min_element(bounds, bounds + 6) - bounds);
    set_entry(job, e, colours[best]);
}

void mutate_move(TextureJob& job, ThoroughSearch& s,
                 const std::array<uint32_t, palette_size>& saved)
{
    mutate_palette(job, s.climb.rng);
    for (int e = 0; e < palette_size; ++e)
        if (job.palette[e] != saved[e])
            job.palette[e] = on_grid(job.palette[e]);
}

void cross_swap_move(TextureJob& job, ThoroughSearch& s)
{
    const int r = next_random(s.climb.rng);
    const int p = r % (palette_size / 2 - 1);
    const int a = 2 * p + ((r >> 8) & 1), b = 2 * (p + 1) + ((r >> 9) & 1);
    const uint32_t ca = job.palette[a], cb = job.palette[b];
    set_entry(job, a, cb);
    set_entry(job, b, ca);
}

void index_blocks_by_window(ThoroughSearch& s)
{
    if (s.climb.by_window_fresh)
        return;
    std::array<int16_t, window_count + 1> next{};
    for (int slot = 0; slot < block_count; ++slot)
        if (s.source.has_counted_pixel[slot])
            ++next[size_t(s.climb.kept_window[slot] / 2 + 1)];
    for (int j = 0; j < window_count; ++j)
        next[size_t(j + 1)] = int16_t(next[size_t(j + 1)] + next[size_t(j)]);
    s.climb.window_first = next;
    s.climb.blank_count.fill(0);
    for (int slot = 0; slot < block_count; ++slot) {
        const size_t j = size_t(s.climb.kept_window[slot] / 2);
        if (s.source.has_counted_pixel[slot]) {
            s.climb.by_window[size_t(next[j]++)] = int16_t(slot);
        } else {
            if (s.climb.blank_count[j] < int(s.climb.first_blanks[j].size()))
                s.climb.first_blanks[j][size_t(s.climb.blank_count[j])] = int16_t(slot);
            ++s.climb.blank_count[j];
        }
    }
    s.climb.by_window_fresh = true;
}

namespace {

// For each of count colours, adds to bounds how much the error of the blocks whose kept window is
// w changes when entry e takes that colour, each block keeping its window.
void window_change_bounds(ThoroughSearch& s, const uint32_t* palette, int w, int e,
                          const uint32_t* colours, int count, int* bounds)
{
    if (w < 0 || w + 3 >= palette_size)
        return;
    index_blocks_by_window(s);
    const int j = w / 2;
    const int first = s.climb.window_first[size_t(j)], end = s.climb.window_first[size_t(j + 1)];
    if (first == end)
        return;
    WindowLanes window;
    make_window_lanes(palette + w, 4, window);
    ColourLanes lanes[max_bound_colours];
    for (int c = 0; c < count; ++c)
        make_colour_lanes(colours[c], lanes[c]);
    for (int i = first; i < end; ++i) {
        const int slot = s.climb.by_window[size_t(i)];
        const int n = candidates(s.source.transparent_block[size_t(slot)] != 0);
        if (e - w < n)
            s.source.kernels->change_errors(s.source.block_lanes[size_t(slot)], window, n, e - w,
                                            lanes, count, bounds);
    }
}

}  // namespace

void entry_change_bounds(ThoroughSearch& s, const uint32_t* palette, int e, const uint32_t* colours,
                         int count, int* bounds)
{
    assert(e >= 0 && e < palette_size && count >= 0 && count <= max_bound_colours);
    std::fill(bounds, bounds + count, 0);
    window_change_bounds(s, palette, 2 * (e / 2) - 2, e, colours, count, bounds);
    window_change_bounds(s, palette, 2 * (e / 2), e, colours, count, bounds);
}

void window_entries_change_bounds(ThoroughSearch& s, const uint32_t* palette, int w,
                                  uint32_t colour, int (&bounds)[4])
{
    assert(w >= 0 && w % 2 == 0 && w + 3 < palette_size);
    std::fill(bounds, bounds + 4, 0);
    index_blocks_by_window(s);
    ColourLanes fresh;
    make_colour_lanes(colour, fresh);
    // Entries w and w + 1 are in windows w - 2 and w, entries w + 2 and w + 3 in w and w + 2.
    for (int v = w - 2; v <= w + 2; v += 2) {
        if (v < 0 || v + 3 >= palette_size)
            continue;
        const int j = v / 2;
        WindowLanes window;
        make_window_lanes(palette + v, 4, window);
        int32_t change[4] = {0, 0, 0, 0};
        for (int i = s.climb.window_first[size_t(j)]; i < s.climb.window_first[size_t(j + 1)];
             ++i) {
            const int slot = s.climb.by_window[size_t(i)];
            s.source.kernels->candidate_change_errors(
                s.source.block_lanes[size_t(slot)], window,
                candidates(s.source.transparent_block[size_t(slot)] != 0), fresh, change);
        }
        for (int k = 0; k < 4; ++k)
            if (w + k - v >= 0 && w + k - v < 4)
                bounds[k] += change[w + k - v];
    }
}

uint32_t entry_median_in_windows(ThoroughSearch& s, const uint32_t* palette, int e)
{
    assert(e >= 0 && e < palette_size);
    index_blocks_by_window(s);
    std::array<std::array<int32_t, 32>, 3> histogram{};
    int count = 0;
    for (int w = 2 * (e / 2) - 2; w <= 2 * (e / 2); w += 2) {
        if (w < 0 || w + 3 >= palette_size)
            continue;
        WindowLanes lanes;
        make_window_lanes(palette + w, 4, lanes);
        const int j = w / 2;
        // The entry is candidate e - w of the window, and the block's lanes hold its pixels'
        // channels / 8.
        const int candidate = e - w;
        for (int i = s.climb.window_first[size_t(j)]; i < s.climb.window_first[size_t(j + 1)];
             ++i) {
            const int slot = s.climb.by_window[size_t(i)];
            const int n = candidates(s.source.transparent_block[size_t(slot)] != 0);
            if (candidate >= n)
                continue;
            const BlockLanes& block = s.source.block_lanes[size_t(slot)];
            std::array<uint8_t, 16> nearest;
            s.source.kernels->nearest(block, lanes, n, nearest);
            for (size_t p = 0; p < 16; ++p) {
                if (nearest[p] != candidate || !block.counted[p])
                    continue;
                ++count;
                for (size_t c = 0; c < 3; ++c)
                    ++histogram[c][block.channel[c][p]];
            }
        }
    }
    if (count == 0)
        return palette[e];
    uint32_t c = 0;
    for (int ch = 0; ch < 3; ++ch)
        c |= uint32_t(histogram_median(histogram[size_t(ch)], count)) << (8 * ch);
    return (palette[e] & 0xFF000000) | on_grid(c);
}
