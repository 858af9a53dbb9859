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

void gather_nearest(const ThoroughKernels& kernels, ThoroughScratch& s, const BlockLanes& block,
                    const WindowLanes& lanes, bool transparent_block, int first, int weight)
{
    std::array<uint8_t, 16> nearest;
    kernels.nearest(block, lanes, candidates(transparent_block), nearest);
    for (size_t i = 0; i < 16; ++i) {
        if (!block.counted[i])
            continue;
        const size_t e = size_t(first + nearest[i]);
        s.entry_pixels[e] += weight;
        for (size_t k = 0; k < 3; ++k)
            s.histogram[e][k][block.channel[k][i]] += weight;
    }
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

// Measures the distinct blocks under the groups in lanes, sixteen pixels at once and every error
// in full (oracle.h's PlainGroupErrors measures every block one pixel at a time). The distinct
// blocks with a counted pixel are measured side by side (their errors in s.scratch.counted_error),
// the others have no error under any group.
struct LaneGroupErrors {
    ThoroughSearch& s;
    int items() const { return s.source.distinct_blocks; }
    int slot(int i) const { return s.source.distinct_slot[size_t(i)]; }
    void seed(const uint32_t* palette, int g, int32_t* error) const
    {
        const ThoroughSource& source = s.source;
        auto& counted_error = s.scratch.counted_error;
        if (g == 0) {
            for (int i = 0; i < source.distinct_blocks; ++i)
                error[i] = std::min(error[i], 0);
            for (int j = 0; j < source.counted_distinct; ++j)
                error[source.distinct_counted[size_t(j)]] = unfitted_block_error;
            std::fill(counted_error.begin(), counted_error.begin() + source.counted_distinct,
                      unfitted_block_error);
        }
        WindowLanes window;
        make_window_lanes(palette + 4 * g, 4, window);
        source.kernels->lower_errors(source.distinct_lanes.data(),
                                     source.distinct_transparent.data(), source.counted_distinct,
                                     window, counted_error.data());
        for (int j = 0; j < source.counted_distinct; ++j)
            error[source.distinct_counted[size_t(j)]] = counted_error[size_t(j)];
    }
    void best_groups(const uint32_t* palette, int16_t* window) const
    {
        const ThoroughSource& source = s.source;
        auto& groups = s.scratch.group_lanes;
        for (int g = 0; g < thorough_group_count; ++g)
            make_window_lanes(palette + 4 * g, 4, groups[size_t(g)]);
        // A block without a counted pixel codes equally (with no error) under every group, so
        // its best is the first.
        std::fill(window, window + source.distinct_blocks, int16_t(0));
        source.kernels->best_windows(source.distinct_lanes.data(),
                                     source.distinct_transparent.data(), source.counted_distinct,
                                     groups.data(), thorough_group_count, s.scratch.order.data());
        for (int j = 0; j < source.counted_distinct; ++j)
            window[source.distinct_counted[size_t(j)]] = int16_t(4 * s.scratch.order[size_t(j)]);
    }
    // gather_entries with each pixel's nearest entry found in lanes (groups as best_groups
    // left them), a distinct block's pixels counted once for every block it stands for.
    void gather(const uint32_t*, const int16_t* window) const
    {
        const ThoroughSource& source = s.source;
        clear_entries(s.scratch);
        for (int j = 0; j < source.counted_distinct; ++j) {
            const int item = source.distinct_counted[size_t(j)];
            const int w = window[item];
            gather_nearest(*source.kernels, s.scratch, source.distinct_lanes[size_t(j)],
                           s.scratch.group_lanes[size_t(w / 4)],
                           source.distinct_transparent[size_t(j)] != 0, w,
                           source.distinct_weight[size_t(item)]);
        }
    }
};

// The distinct blocks, each block's found through a table of 8192 places by a hash of its pixels
// (open addressing).
void find_distinct_blocks(ThoroughSource& source)
{
    constexpr uint32_t places = 2 * block_count;
    std::array<int16_t, places> table;
    table.fill(-1);
    auto& item_of = source.distinct_of;
    source.distinct_blocks = 0;
    for (int slot = 0; slot < block_count; ++slot) {
        const auto& pixels = source.block_pixels[size_t(slot)];
        uint32_t hash = 2166136261u;
        for (uint32_t p : pixels)
            hash = (hash ^ p) * 16777619u;
        uint32_t at = (hash ^ (hash >> 15)) & (places - 1);
        while (table[at] >= 0 &&
               source.block_pixels[size_t(source.distinct_slot[size_t(table[at])])] != pixels)
            at = (at + 1) & (places - 1);
        if (table[at] < 0) {
            const int item = source.distinct_blocks++;
            table[at] = int16_t(item);
            source.distinct_slot[size_t(item)] = int16_t(slot);
            source.distinct_weight[size_t(item)] = 0;
        }
        item_of[size_t(slot)] = table[at];
        ++source.distinct_weight[size_t(table[at])];
    }
    source.counted_distinct = 0;
    for (int item = 0; item < source.distinct_blocks; ++item) {
        const int slot = source.distinct_slot[size_t(item)];
        if (!source.has_counted_pixel[size_t(slot)])
            continue;
        const size_t j = size_t(source.counted_distinct++);
        source.distinct_lanes[j] = source.block_lanes[size_t(slot)];
        source.distinct_transparent[j] = source.transparent_block[size_t(slot)];
        source.distinct_counted[j] = int16_t(item);
    }
}

// A copy's own colours are its first's.
void copy_own_colours(ThoroughSource& source)
{
    const auto& item_of = source.distinct_of;
    for (int slot = 0; slot < block_count; ++slot) {
        const int first = source.distinct_slot[size_t(item_of[size_t(slot)])];
        if (first == slot)
            continue;
        source.own_colours[size_t(slot)] = source.own_colours[size_t(first)];
        source.own_error[size_t(slot)] = source.own_error[size_t(first)];
    }
}

}  // namespace

void start_thorough_search(const TextureJob& job, ThoroughSearch& s, const ThoroughKernels& kernels)
{
    s.source.kernels = &kernels;
    ThoroughSource& source = s.source;
    for (int slot = 0; slot < block_count; ++slot) {
        const int bx = slot / block_columns, by = slot % block_columns;
        bool transparent_block = false;
        for (int y = 0; y < 4; ++y) {
            const uint32_t* row = image_row(*job.source, 4 * by + y) + 4 * bx;
            for (int x = 0; x < 4; ++x) {
                source.block_pixels[size_t(slot)][size_t(4 * y + x)] = row[x];
                transparent_block = transparent_block || is_transparent(row[x]);
            }
        }
        source.transparent_block[size_t(slot)] = transparent_block;
        source.has_counted_pixel[size_t(slot)] =
            !std::all_of(source.block_pixels[size_t(slot)].begin(),
                         source.block_pixels[size_t(slot)].end(), is_transparent);
        [[maybe_unused]] const bool on_grid =
            make_block_lanes(source.block_pixels[size_t(slot)].data(), transparent_block,
                             source.block_lanes[size_t(slot)]);
        assert(on_grid && "the lanes are exact only for a source on the grid");
    }
    source.counted_blocks = 0;
    for (int slot = 0; slot < block_count; ++slot)
        if (source.has_counted_pixel[size_t(slot)])
            source.counted_slot[size_t(source.counted_blocks++)] = int16_t(slot);
    // Every distinct block's own colours, then its copies'.
    find_distinct_blocks(source);
    for (int item = 0; item < source.distinct_blocks; ++item) {
        const int slot = source.distinct_slot[size_t(item)];
        const bool transparent_block = source.transparent_block[size_t(slot)] != 0;
        uint32_t pixels[16];
        const int count = opaque_pixels(s, slot, pixels);
        auto& own = source.own_colours[size_t(slot)];
        own.fill(never_black);
        fit_colours(pixels, count, candidates(transparent_block), own.data());
        source.own_error[size_t(slot)] = coded_error(source.block_pixels[size_t(slot)].data(),
                                                     own.data(), 0, transparent_block, far_error);
    }
    copy_own_colours(source);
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
