/*
 * Works out the start palette, the median palette, two of the moves and the entry bounds the plain
 * way, pixel by pixel over every block, using neither the lane kernels nor the index of blocks by
 * window. The larger algorithms are shared templates: PlainGroupErrors is handed to build_start
 * and PixelMeasure to the two moves, so only the measuring is done here. The bounds and the entry
 * median are written out in full. Except for the start palette, the functions read the kept
 * windows in s.climb, which have to be set beforehand. Gathering goes through s.scratch and
 * overwrites what was there.
 */
#include "optimiser/thorough/oracle.h"

#include <algorithm>

#include "optimiser/thorough/moves.h"
#include "optimiser/thorough/pair_moves.h"
#include "optimiser/thorough/start.h"
#include "optimiser/thorough/support.h"

namespace {

// Per entry, the pixels it codes when block slot takes window window_of[slot] under palette, and
// their channel histograms, one pixel at a time.
void gather_entries_plain(ThoroughSearch& s, const uint32_t* palette, const int16_t* window_of)
{
    // The counts below only add up, so what an earlier gathering left has to go first.
    clear_entries(s.scratch);
    for (int slot = 0; slot < block_count; ++slot) {
        const bool transparent_block = s.source.transparent_block[slot] != 0;
        const int n = candidates(transparent_block);
        const int w = window_of[slot];
        for (uint32_t p : s.source.block_pixels[slot]) {
            if (transparent_block && is_transparent(p))
                continue;
            // The result is an entry of the whole palette, not a place in the window. A
            // transparent block has three candidates, so it never counts towards the window's
            // fourth entry.
            const int e = nearest_entry(p, palette, w, n);
            ++s.scratch.entry_pixels[e];
            // Dropping three bits puts a channel in one of 32 bins: 200 goes to bin 25.
            for (int k = 0; k < 3; ++k)
                ++s.scratch.histogram[e][k][channel(p, k) >> 3];
        }
    }
}

// Measures the blocks under the groups, one at a time by coded_error: seed lowers every block's
// error to its error under group g where that is lower; best_groups gives every block the first
// of the groups that code it with least error.
struct PlainGroupErrors {
    ThoroughSearch& s;
    // Each block is an item of its own, so item and slot numbers are the same.
    int items() const { return block_count; }
    int slot(int i) const { return i; }
    void seed(const uint32_t* palette, int g, int32_t* error) const
    {
        for (int slot = 0; slot < block_count; ++slot) {
            // The block's present error goes in as the last argument, and the min below keeps it
            // from rising whatever comes back.
            const int e = coded_error(s.source.block_pixels[slot].data(), palette, 4 * g,
                                      s.source.transparent_block[slot] != 0, error[slot]);
            error[slot] = std::min(error[slot], e);
        }
    }
    void best_groups(const uint32_t* palette, int16_t* window) const
    {
        for (int slot = 0; slot < block_count; ++slot) {
            // If no group comes in under far_error, the block is left with window 0.
            int best_error = far_error, best_window = 0;
            for (int g = 0; g < thorough_group_count; ++g) {
                const int e = coded_error(s.source.block_pixels[slot].data(), palette, 4 * g,
                                          s.source.transparent_block[slot] != 0, best_error);
                if (e < best_error) {
                    best_error = e;
                    // Stored as the group's first entry, 20 for group 5, which is the form gather
                    // takes its windows in.
                    best_window = 4 * g;
                }
            }
            window[slot] = int16_t(best_window);
        }
    }
    void gather(const uint32_t* palette, const int16_t* window) const
    {
        gather_entries_plain(s, palette, window);
    }
};

// Pixel by pixel, every block passed over.
struct PixelMeasure {
    ThoroughSearch& s;
    // Holds a pointer and no colours, so the palette must outlive it, and a later change to the
    // palette shows in what it measures.
    struct Window {
        const uint32_t* palette = nullptr;
        int w = 0;
    };
    Window window(const uint32_t* palette, int w) const { return {palette, w}; }
    int n(int slot) const { return candidates(s.source.transparent_block[size_t(slot)] != 0); }
    int error(int slot, const Window& window) const
    {
        int error = 0;
        for (uint32_t p : s.source.block_pixels[size_t(slot)]) {
            if (!counted(s, slot, p))
                continue;
            int d;
            nearest_entry(p, window.palette, window.w, n(slot), d);
            error += d;
        }
        return error;
    }
    void error_pair(int slot, const Window& first, const Window& second, int (&errors)[2]) const
    {
        errors[0] = error(slot, first);
        errors[1] = error(slot, second);
    }
    // The window may be measured from a small array of its own while w says where it stands in the
    // palette: with window.w = 0 and w = 20, the third colour gives 22. Uncounted pixels get -1,
    // which matches no entry.
    void entries(int slot, const Window& window, int w, std::array<int16_t, 16>& entry) const
    {
        const auto& pixels = s.source.block_pixels[size_t(slot)];
        for (size_t i = 0; i < 16; ++i)
            entry[i] = counted(s, slot, pixels[i])
                ? int16_t(w - window.w +
                          nearest_entry(pixels[i], window.palette, window.w, n(slot)))
                : int16_t(-1);
    }
    // A block keeps its old error where the window does not help, as it would then stay where it
    // is.
    void lowered_errors(const Window& window, std::array<int32_t, block_count>& error) const
    {
        for (int slot = 0; slot < block_count; ++slot)
            error[size_t(slot)] =
                std::min(s.climb.kept_error[size_t(slot)], this->error(slot, window));
    }
    // A window covers pairs j and j + 1, so pair 5 is held by windows 4 and 5, whose kept_window
    // values are 8 and 10. Blocks are visited in rising slot order.
    template <class Consider>
    void near_used(int used, Consider consider) const
    {
        for (int b = 0; b < block_count; ++b) {
            const int pair = s.climb.kept_window[size_t(b)] / 2;
            if (pair == used || pair + 1 == used)
                consider(b);
        }
    }
    // The first argument is ignored and the pairs of all blocks are counted. Each block adds one
    // to both pairs of its window, so use needs room for every pair and must start at zero.
    void use_near(int, int* use) const
    {
        for (int b = 0; b < block_count; ++b) {
            const int pair = s.climb.kept_window[size_t(b)] / 2;
            ++use[pair];
            ++use[pair + 1];
        }
    }
    // first and last are window numbers, half of kept_window, and both ends are included.
    template <class F>
    void in_windows(int first, int last, F f) const
    {
        for (int b = 0; b < block_count; ++b) {
            const int j = s.climb.kept_window[size_t(b)] / 2;
            if (j >= first && j <= last)
                f(b);
        }
    }
};

// window_change_bounds over every block whose kept window is w, pixel by pixel.
void window_change_bounds_plain(ThoroughSearch& s, const uint32_t* palette, int w, int e,
                                const uint32_t* colours, int count, int* bounds)
{
    // The first and last pairs lie in one window only: entry 0 asks for a window at -2 and entry
    // 255 for one at 254, and both are passed over.
    if (w < 0 || w + 3 >= palette_size)
        return;
    for (int slot = 0; slot < block_count; ++slot) {
        if (s.climb.kept_window[size_t(slot)] != w)
            continue;
        const bool transparent_block = s.source.transparent_block[size_t(slot)] != 0;
        const int n = candidates(transparent_block);
        // A transparent block does not use the fourth entry, so changing that costs it nothing.
        if (e - w >= n)
            continue;
        for (uint32_t p : s.source.block_pixels[size_t(slot)]) {
            if (transparent_block && is_transparent(p))
                continue;
            // Starts above 3 x 255 = 765, the most that three byte differences can sum to.
            int rest = 768;
            for (int k = 0; k < n; ++k)
                if (w + k != e)
                    rest = std::min(rest, colour_distance(p, palette[w + k]));
            // With rest 40 and an old distance of 16, a colour at 64 adds 40 - 16 = 24, while one
            // at 8 adds -8.
            const int old = std::min(rest, colour_distance(p, palette[e]));
            for (int c = 0; c < count; ++c)
                bounds[c] += std::min(rest, colour_distance(p, colours[c])) - old;
        }
    }
}

}  // namespace

void build_start_palette_plain(ThoroughSearch& s, std::array<uint32_t, palette_size>& palette)
{
    build_start(s, palette, PlainGroupErrors{s});
}

// The pixels are gathered under the copied palette before the medians overwrite it; job itself is
// left unchanged.
void median_palette_plain(const TextureJob& job, ThoroughSearch& s,
                          std::array<uint32_t, palette_size>& palette)
{
    palette = job.palette;
    gather_entries_plain(s, palette.data(), s.climb.kept_window.data());
    set_medians(s.scratch, palette.data());
}

void worst_pair_move_plain(TextureJob& job, ThoroughSearch& s)
{
    worst_pair_move_as(job, s, PixelMeasure{s});
}

void window_move_plain(TextureJob& job, ThoroughSearch& s)
{
    window_move_as(job, s, PixelMeasure{s});
}

// Entry 7 is in the windows at 4 and 6. A block has one kept window, so it is counted in at most
// one of the two calls, and both add to the same bounds.
void entry_change_bounds_plain(ThoroughSearch& s, const uint32_t* palette, int e,
                               const uint32_t* colours, int count, int* bounds)
{
    std::fill(bounds, bounds + count, 0);
    window_change_bounds_plain(s, palette, 2 * (e / 2) - 2, e, colours, count, bounds);
    window_change_bounds_plain(s, palette, 2 * (e / 2), e, colours, count, bounds);
}

void window_entries_change_bounds_plain(ThoroughSearch& s, const uint32_t* palette, int w,
                                        uint32_t colour, int (&bounds)[4])
{
    // Each entry is measured by itself through both of its windows, so the window at w is passed
    // over four times.
    for (int k = 0; k < 4; ++k)
        entry_change_bounds_plain(s, palette, w + k, &colour, 1, &bounds[k]);
}

uint32_t entry_median_in_windows_plain(ThoroughSearch& s, const uint32_t* palette, int e)
{
    std::array<std::array<int32_t, 32>, 3> histogram{};
    int count = 0;
    const PixelMeasure measure{s};
    for (int slot = 0; slot < block_count; ++slot) {
        const int w = s.climb.kept_window[size_t(slot)];
        if (w != 2 * (e / 2) - 2 && w != 2 * (e / 2))
            continue;
        std::array<int16_t, 16> entry;
        measure.entries(slot, measure.window(palette, w), w, entry);
        for (size_t p = 0; p < 16; ++p) {
            if (entry[p] != e)
                continue;
            // Each pixel adds one to all three histograms, so a single count serves every
            // channel's median.
            ++count;
            for (int c = 0; c < 3; ++c)
                ++histogram[size_t(c)]
                           [size_t(channel(s.source.block_pixels[size_t(slot)][p], c) >> 3)];
        }
    }
    if (count == 0)
        return palette[e];
    uint32_t c = 0;
    for (int ch = 0; ch < 3; ++ch)
        c |= uint32_t(histogram_median(histogram[size_t(ch)], count)) << (8 * ch);
    // The top byte of the old entry is kept; only the three colour channels come from the medians.
    return (palette[e] & 0xFF000000) | on_grid(c);
}
