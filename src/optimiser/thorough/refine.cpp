// The exact refinement (every entry to the medians of the pixels it codes) and the reseeding of
// windows that code no pixel.
#include <algorithm>

#include "optimiser/thorough/moves.h"
#include "optimiser/thorough/start.h"

namespace {

// gather_nearest for window w of the scratch's window lanes.
void gather_block(ThoroughSearch& s, const BlockLanes& block, bool transparent_block, int w,
                  int weight)
{
    gather_nearest(*s.source.kernels, s.scratch, block, s.scratch.window_lanes[size_t(w / 2)],
                   transparent_block, w, weight);
}

// Per entry, the pixels it codes when block slot takes window window_of[slot] under palette, and
// their channel histograms, each block's nearest entries found in lanes. The copies of a distinct
// block that take the window its first copy takes are gathered at once, the others one by one.
void gather_entries(ThoroughSearch& s, const uint32_t* palette, const int16_t* window_of)
{
    clear_entries(s.scratch);
    for (int j = 0; j < window_count; ++j)
        make_window_lanes(palette + 2 * j, 4, s.scratch.window_lanes[size_t(j)]);
    const ThoroughSource& source = s.source;
    auto& window = s.scratch.distinct_window;
    auto& weight = s.scratch.distinct_copies;
    std::fill(weight.begin(), weight.begin() + source.distinct_blocks, 0);
    for (int i = 0; i < source.counted_blocks; ++i) {
        const int slot = source.counted_slot[size_t(i)];
        const size_t item = size_t(source.distinct_of[size_t(slot)]);
        if (weight[item] == 0)
            window[item] = window_of[slot];
        if (window[item] == window_of[slot])
            ++weight[item];
        else
            gather_block(s, source.block_lanes[size_t(slot)],
                         source.transparent_block[size_t(slot)] != 0, window_of[slot], 1);
    }
    for (int j = 0; j < source.counted_distinct; ++j) {
        const size_t item = size_t(source.distinct_counted[size_t(j)]);
        gather_block(s, source.distinct_lanes[size_t(j)],
                     source.distinct_transparent[size_t(j)] != 0, window[item], weight[item]);
    }
}

}  // namespace

void median_palette(const TextureJob& job, ThoroughSearch& s,
                    std::array<uint32_t, palette_size>& palette)
{
    palette = job.palette;
    gather_entries(s, palette.data(), s.climb.kept_window.data());
    set_medians(s.scratch, palette.data());
}

void refine_move(TextureJob& job, ThoroughSearch& s)
{
    std::array<uint32_t, palette_size> palette;
    median_palette(job, s, palette);
    for (int e = 0; e < palette_size; ++e)
        set_entry(job, e, palette[e]);
}

void reseed_move(TextureJob& job, ThoroughSearch& s)
{
    // The blocks that a window of their own would save anything, most first (lowest slot on ties).
    auto gain = [&](int slot) { return s.climb.kept_error[slot] - s.source.own_error[slot]; };
    int gaining = 0;
    for (int slot = 0; slot < block_count; ++slot)
        if (gain(slot) > 0)
            s.scratch.order[size_t(gaining++)] = int16_t(slot);
    if (gaining == 0)
        return;
    std::sort(s.scratch.order.begin(), s.scratch.order.begin() + gaining,
              [&](int a, int b) { return gain(a) != gain(b) ? gain(a) > gain(b) : a < b; });
    gather_entries(s, job.palette.data(), s.climb.kept_window.data());
    int placed[window_count];
    int placed_count = 0;
    int next = 0;
    for (int w = 0; w + 3 < palette_size; w += 2) {
        if (s.scratch.entry_pixels[w] | s.scratch.entry_pixels[w + 1] |
            s.scratch.entry_pixels[w + 2] | s.scratch.entry_pixels[w + 3])
            continue;
        // The next block that gains and that no window filled here serves as well as its own
        // colours would (blocks alike would otherwise take a window each).
        int slot = -1;
        for (; next < gaining && slot < 0; ++next) {
            const int candidate = s.scratch.order[size_t(next)];
            bool served = false;
            for (int i = 0; i < placed_count && !served; ++i)
                served =
                    coded_error(s.source.block_pixels[candidate].data(), job.palette.data(),
                                placed[i], s.source.transparent_block[candidate] != 0,
                                s.source.own_error[candidate] + 1) <= s.source.own_error[candidate];
            if (!served)
                slot = candidate;
        }
        if (slot < 0)
            break;
        const int n = candidates(s.source.transparent_block[slot] != 0);
        for (int k = 0; k < n; ++k)
            set_entry(job, w + k, s.source.own_colours[slot][k]);
        placed[placed_count++] = w;
        // The window just filled codes pixels now: the next free one starts past it.
        s.scratch.entry_pixels[w] = s.scratch.entry_pixels[w + 1] = s.scratch.entry_pixels[w + 2] =
            s.scratch.entry_pixels[w + 3] = 1;
    }
}
