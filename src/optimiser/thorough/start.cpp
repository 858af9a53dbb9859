// Where the methods come from: the start's rounds (every block to its best group, every group's
// colours to the per-channel medians of the pixels they code) are Lloyd's alternation (S. P.
// Lloyd, "Least Squares Quantization in PCM", IEEE Trans. Information Theory 28(2), 1982) with the
// median in place of the mean, since the median minimises a sum of absolute differences, which is
// the |dR| + |dG| + |dB| measure per channel; the exact refinement is the same median step with
// every window and pixel's entry fixed (refine.cpp). The path through the groups is path.h's.
#include "optimiser/thorough/start.h"

#include <cassert>

#include "optimiser/thorough/kernels.h"

int coded_error(const uint32_t* pixels, const uint32_t* palette, int w, bool transparent_block,
                int limit)
{
    const int n = candidates(transparent_block);
    int error = 0;
    for (int i = 0; i < 16 && error < limit; ++i) {
        const uint32_t p = pixels[i];
        if (transparent_block && is_transparent(p))
            continue;
        int best = 768;
        for (int k = 0; k < n; ++k)
            best = std::min(best, colour_distance(p, palette[w + k]));
        error += best;
    }
    return error;
}

void fit_colours(const uint32_t* pixels, int count, int n, uint32_t* colours)
{
    uint32_t sorted[16];
    std::copy(pixels, pixels + count, sorted);
    auto brightness = [](uint32_t c) { return channel(c, 0) + channel(c, 1) + channel(c, 2); };
    std::sort(sorted, sorted + count, [&](uint32_t a, uint32_t b) {
        return brightness(a) != brightness(b) ? brightness(a) < brightness(b) : a < b;
    });
    const int distinct = int(std::unique(sorted, sorted + count) - sorted);
    if (distinct <= n) {
        for (int k = 0; k < n; ++k)
            colours[k] = distinct ? on_grid(sorted[std::min(k, distinct - 1)]) : never_black;
        return;
    }
    for (int k = 0; k < n; ++k)
        colours[k] = on_grid(sorted[(distinct * (2 * k + 1)) / (2 * n)]);
    for (int round = 0; round < 6; ++round) {
        // Each round is a function of the colours alone: once they repeat, so would every round.
        uint32_t before[4];
        std::copy(colours, colours + n, before);
        uint8_t member[16];
        int worst = 0, worst_distance = -1;
        for (int i = 0; i < count; ++i) {
            member[i] = uint8_t(nearest_entry(pixels[i], colours, 0, n));
            const int d = colour_distance(pixels[i], colours[member[i]]);
            if (d > worst_distance) {
                worst_distance = d;
                worst = i;
            }
        }
        for (int k = 0; k < n; ++k) {
            int values[3][16];
            int m = 0;
            for (int i = 0; i < count; ++i) {
                if (member[i] != k)
                    continue;
                for (int c = 0; c < 3; ++c)
                    values[c][m] = channel(pixels[i], c);
                ++m;
            }
            if (m == 0) {
                colours[k] = on_grid(pixels[worst]);
                continue;
            }
            uint32_t colour = 0;
            for (int c = 0; c < 3; ++c) {
                std::sort(values[c], values[c] + m);
                colour |= uint32_t(values[c][(m - 1) / 2]) << (8 * c);
            }
            colours[k] = on_grid(colour);
        }
        if (std::equal(colours, colours + n, before))
            break;
    }
}

void clear_entries(ThoroughScratch& s)
{
    s.entry_pixels.fill(0);
    for (auto& h : s.histogram)
        for (auto& c : h)
            c.fill(0);
}

void set_medians(const ThoroughScratch& s, uint32_t* palette)
{
    for (int e = 0; e < palette_size; ++e) {
        const int n = s.entry_pixels[e];
        if (n == 0)
            continue;
        uint32_t c = 0;
        for (int k = 0; k < 3; ++k)
            c |= uint32_t(histogram_median(s.histogram[e][k], n)) << (8 * k);
        if (c == 0) {
            int raised = 0;
            for (int k = 1; k < 3; ++k)
                if (s.histogram[e][k][0] < s.histogram[e][raised][0])
                    raised = k;
            c = 8u << (8 * raised);
        }
        palette[e] = (palette[e] & 0xFF000000) | c;
    }
}

namespace {

int opaque_pixels(const ThoroughSearch& s, int slot, uint32_t (&out)[16])
{
    int count = 0;
    for (uint32_t p : s.source.block_pixels[slot])
        if (!(s.source.transparent_block[slot] && is_transparent(p)))
            out[count++] = p;
    return count;
}

// Measures the blocks under the groups in lanes, sixteen pixels at once and every error in full
// (oracle.h's PlainGroupErrors measures them one pixel at a time).
struct LaneGroupErrors {
    ThoroughSearch& s;
    void seed(const uint32_t* palette, int g, int32_t* error) const
    {
        WindowLanes window;
        make_window_lanes(palette + 4 * g, 4, window);
        s.source.kernels->lower_errors(s.source.block_lanes.data(),
                                       s.source.transparent_block.data(), block_count, window,
                                       error);
    }
    void best_groups(const uint32_t* palette, int16_t* window) const
    {
        auto& groups = s.scratch.group_lanes;
        for (int g = 0; g < thorough_group_count; ++g)
            make_window_lanes(palette + 4 * g, 4, groups[size_t(g)]);
        // A block without a counted pixel codes equally (with no error) under every group, so
        // its best is the first.
        std::fill(window, window + block_count, int16_t(0));
        s.source.kernels->best_windows(s.source.counted_lanes.data(),
                                       s.source.counted_transparent.data(), s.source.counted_blocks,
                                       groups.data(), thorough_group_count, s.scratch.order.data());
        for (int i = 0; i < s.source.counted_blocks; ++i)
            window[s.source.counted_slot[size_t(i)]] = int16_t(4 * s.scratch.order[size_t(i)]);
    }
    // gather_entries with each pixel's nearest entry found in lanes (groups as best_groups
    // left them).
    void gather(const uint32_t*, const int16_t* window) const
    {
        clear_entries(s.scratch);
        std::array<uint8_t, 16> nearest;
        for (int i = 0; i < s.source.counted_blocks; ++i) {
            const int slot = s.source.counted_slot[size_t(i)];
            const bool transparent_block = s.source.transparent_block[slot] != 0;
            const int w = window[slot];
            s.source.kernels->nearest(s.source.block_lanes[slot],
                                      s.scratch.group_lanes[size_t(w / 4)],
                                      candidates(transparent_block), nearest);
            const auto& pixels = s.source.block_pixels[slot];
            for (size_t i = 0; i < 16; ++i) {
                const uint32_t p = pixels[i];
                if (transparent_block && is_transparent(p))
                    continue;
                const int e = w + nearest[i];
                ++s.scratch.entry_pixels[e];
                for (int k = 0; k < 3; ++k)
                    ++s.scratch.histogram[e][k][channel(p, k) >> 3];
            }
        }
    }
};

}  // namespace

void start_thorough_search(const TextureJob& job, ThoroughSearch& s, const ThoroughKernels& kernels)
{
    s.source.kernels = &kernels;
    for (int slot = 0; slot < block_count; ++slot) {
        const int bx = slot / block_columns, by = slot % block_columns;
        bool transparent_block = false;
        for (int y = 0; y < 4; ++y) {
            const uint32_t* row = image_row(*job.source, 4 * by + y) + 4 * bx;
            for (int x = 0; x < 4; ++x) {
                s.source.block_pixels[slot][4 * y + x] = row[x];
                transparent_block = transparent_block || is_transparent(row[x]);
            }
        }
        s.source.transparent_block[slot] = transparent_block;
        s.source.has_counted_pixel[slot] = !std::all_of(
            s.source.block_pixels[slot].begin(), s.source.block_pixels[slot].end(), is_transparent);
        [[maybe_unused]] const bool on_grid = make_block_lanes(
            s.source.block_pixels[slot].data(), transparent_block, s.source.block_lanes[slot]);
        assert(on_grid && "the lanes are exact only for a source on the grid");
        uint32_t pixels[16];
        const int count = opaque_pixels(s, slot, pixels);
        auto& own = s.source.own_colours[slot];
        own.fill(never_black);
        fit_colours(pixels, count, candidates(transparent_block), own.data());
        s.source.own_error[slot] = coded_error(s.source.block_pixels[slot].data(), own.data(), 0,
                                               transparent_block, far_error);
    }
    s.source.counted_blocks = 0;
    for (int slot = 0; slot < block_count; ++slot) {
        if (!s.source.has_counted_pixel[slot])
            continue;
        const size_t i = size_t(s.source.counted_blocks++);
        s.source.counted_lanes[i] = s.source.block_lanes[slot];
        s.source.counted_transparent[i] = s.source.transparent_block[slot];
        s.source.counted_slot[i] = int16_t(slot);
    }
    s.climb.kept_window.fill(0);
    s.climb.kept_error.fill(unfitted_block_error);
    s.climb.by_window_fresh = false;
    s.climb.rng = Rng{};
    s.climb.tally = {};
    s.climb.accepted_error = job.best_error;
    s.climb.threshold = 0;
    // Made here, outside the job's lock, since it takes a while.
    build_start_palette(s, s.source.start_palette);
}

void build_start_palette(ThoroughSearch& s, std::array<uint32_t, palette_size>& palette)
{
    build_start(s, palette, LaneGroupErrors{s});
}
