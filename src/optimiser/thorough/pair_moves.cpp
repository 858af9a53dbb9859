/*
 * Supplies the lane-based measuring that the templates in pair_moves.h run on, together with the
 * colour fitting and the random choice of a target that they share. Both moves pass a LaneMeasure,
 * which only refers to the search state: it reads the kept windows and errors and changes nothing
 * of the climb but the index by window. A move writes its colours into the job's palette, and the
 * trial around it decides whether they stay.
 */
#include "optimiser/thorough/pair_moves.h"

namespace {

// The per-channel lower medians of count colours.
uint32_t median_colour(const uint32_t* colours, int count)
{
    // count must be 1 to 64. The lower median of an even count is the smaller of the middle two:
    // for 4 values, index (4 - 1) / 2 = 1, the second smallest.
    uint32_t c = 0;
    for (int k = 0; k < 3; ++k) {
        int values[64];
        for (int i = 0; i < count; ++i)
            values[i] = channel(colours[i], k);
        std::nth_element(values, values + (count - 1) / 2, values + count);
        c |= uint32_t(values[(count - 1) / 2]) << (8 * k);
    }
    return c;
}

// In lanes, the blocks found in the index by window.
struct LaneMeasure {
    ThoroughSearch& s;
    using Window = WindowLanes;
    Window window(const uint32_t* palette, int w) const
    {
        WindowLanes lanes;
        make_window_lanes(palette + w, 4, lanes);
        return lanes;
    }
    int n(int slot) const { return candidates(s.source.transparent_block[size_t(slot)] != 0); }
    int error(int slot, const Window& window) const
    {
        return s.source.kernels->error(s.source.block_lanes[size_t(slot)], window, n(slot));
    }
    void error_pair(int slot, const Window& first, const Window& second, int (&errors)[2]) const
    {
        s.source.kernels->error_pair(s.source.block_lanes[size_t(slot)], first, second, n(slot),
                                     errors);
    }
    void entries(int slot, const Window& window, int w, std::array<int16_t, 16>& entry) const
    {
        const BlockLanes& block = s.source.block_lanes[size_t(slot)];
        std::array<uint8_t, 16> nearest;
        s.source.kernels->nearest(block, window, n(slot), nearest);
        // The kernel gives every pixel a nearest candidate, so those that do not count are masked
        // here; callers skip negative entries.
        for (size_t i = 0; i < 16; ++i)
            entry[i] = block.counted[i] ? int16_t(w + nearest[i]) : int16_t(-1);
    }
    void lowered_errors(const Window& window, std::array<int32_t, block_count>& error) const
    {
        // Starting from the kept errors leaves a block strictly below its kept error only if the
        // window codes it better, which is how window_move_as picks the blocks to fit to.
        error = s.climb.kept_error;
        s.source.kernels->lower_errors(s.source.block_lanes.data(),
                                       s.source.transparent_block.data(), block_count, window,
                                       error.data());
    }
    template <class Consider>
    void near_used(int used, Consider consider) const
    {
        // The blocks without a counted pixel all lose the same (nothing of them counts), so only
        // the lowest slots of them can be among the worst.
        index_blocks_by_window(s);
        // Pair used lies in windows used - 1 and used; at either end of the palette only one of
        // them exists.
        for (int j = std::max(0, used - 1); j <= std::min(window_count - 1, used); ++j) {
            for (int i = s.climb.window_first[size_t(j)]; i < s.climb.window_first[size_t(j + 1)];
                 ++i)
                consider(s.climb.by_window[size_t(i)]);
            for (int i = 0; i < std::min<int>(s.climb.blank_count[size_t(j)], fitted_blocks); ++i)
                consider(s.climb.first_blanks[size_t(j)][size_t(i)]);
        }
    }
    // Reads the index without refreshing it, so near_used must run first, as it does in
    // worst_pair_move_as.
    void use_near(int used, int* use) const
    {
        // Window j holds pairs j and j + 1.
        for (int j = std::max(0, used - drop_reach - 1);
             j <= std::min(window_count - 1, used + drop_reach); ++j) {
            const int blocks = s.climb.window_first[size_t(j + 1)] -
                s.climb.window_first[size_t(j)] + s.climb.blank_count[size_t(j)];
            use[j] += blocks;
            use[j + 1] += blocks;
        }
    }
    template <class F>
    void in_windows(int first, int last, F f) const
    {
        index_blocks_by_window(s);
        for (int i = s.climb.window_first[size_t(first)];
             i < s.climb.window_first[size_t(last + 1)]; ++i)
            f(s.climb.by_window[size_t(i)]);
    }
};

}  // namespace

// Reorders pixels in place. count must be 2 to 64, so that neither half is empty.
void fit_pair(uint32_t* pixels, int count, uint32_t (&pair)[2])
{
    int spread = -1, widest = 0;
    for (int k = 0; k < 3; ++k) {
        int lo = 255, hi = 0;
        for (int i = 0; i < count; ++i) {
            lo = std::min(lo, channel(pixels[i], k));
            hi = std::max(hi, channel(pixels[i], k));
        }
        if (hi - lo > spread) {
            spread = hi - lo;
            widest = k;
        }
    }
    // Equal channel values fall back to the whole colour, so the split does not depend on how the
    // sort treats ties.
    std::sort(pixels, pixels + count, [&](uint32_t a, uint32_t b) {
        return channel(a, widest) != channel(b, widest) ? channel(a, widest) < channel(b, widest)
                                                        : a < b;
    });
    const int half = count / 2;
    pair[0] = on_grid(median_colour(pixels, half));
    pair[1] = on_grid(median_colour(pixels + half, count - half));
    for (int round = 0; round < 2; ++round) {
        uint32_t side[2][64];
        int sides[2] = {0, 0};
        for (int i = 0; i < count; ++i) {
            // Ties go to the first colour. If both colours are equal, side 1 stays empty and
            // pair[1] keeps its value.
            const int k =
                colour_distance(pixels[i], pair[1]) < colour_distance(pixels[i], pair[0]) ? 1 : 0;
            side[k][sides[k]++] = pixels[i];
        }
        for (int k = 0; k < 2; ++k)
            if (sides[k] > 0)
                pair[k] = on_grid(median_colour(side[k], sides[k]));
    }
}

int worst_of_four_drawn(ThoroughSearch& s)
{
    // The mask reaches every slot only while block_count is a power of two.
    int slot = next_random(s.climb.rng) & (block_count - 1);
    for (int k = 1; k < 4; ++k) {
        const int other = next_random(s.climb.rng) & (block_count - 1);
        if (badness(s, other) > badness(s, slot))
            slot = other;
    }
    return slot;
}

void worst_pair_move(TextureJob& job, ThoroughSearch& s)
{
    worst_pair_move_as(job, s, LaneMeasure{s});
}

void window_move(TextureJob& job, ThoroughSearch& s) { window_move_as(job, s, LaneMeasure{s}); }
