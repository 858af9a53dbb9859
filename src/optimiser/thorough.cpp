// Where the methods come from: the start's rounds (every block to its best group, every group's
// colours to the per-channel medians of the pixels they code) are Lloyd's alternation (S. P.
// Lloyd, "Least Squares Quantization in PCM", IEEE Trans. Information Theory 28(2), 1982) with the
// median in place of the mean, since the median minimises a sum of absolute differences, which is
// the |dR| + |dG| + |dB| measure per channel; the exact refinement is the same median step with
// every window and pixel's entry fixed. The path through the groups is thorough_path.h's.
#include "optimiser/thorough.h"

#include <algorithm>
#include <memory>
#include <new>

#include "optimiser/fast/fitting_fast.h"
#include "optimiser/fitting.h"
#include "optimiser/mutation.h"
#include "optimiser/thorough_kernels.h"
#include "optimiser/thorough_moves.h"
#include "optimiser/thorough_path.h"
#include "optimiser/thorough_support.h"
#include "optimiser/trial.h"
#include "optimiser/worker.h"
#include "platform/system.h"

namespace {

constexpr int group_count = thorough_group_count;
constexpr int group_rounds = 4;
constexpr int climb_round_trials = 2500;  // climb trials between two refinements
constexpr int refine_trial_limit = 64;    // per refinement, so a budget is never far exceeded
// The counters are accepted only by a kept trial, and the budget, not the worker's rule, ends
// the search. It yields between trials only to a waiting reader.
constexpr TrialRules thorough_rules{
    .accept_counters_on_equal = false, .stopping_rule = false, .yield_every_trial = false};
constexpr int far_error = 0x7FFFFFFF;

// The block's error under the colours at palette[w..], stopping early once it reaches limit.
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

// Per entry, the pixels it codes when block slot takes window window_of[slot] under palette, and
// their channel histograms, one pixel at a time.
void gather_entries_plain(ThoroughSearch& s, const uint32_t* palette, const int16_t* window_of)
{
    s.entry_pixels.fill(0);
    for (auto& h : s.histogram)
        for (auto& c : h)
            c.fill(0);
    for (int slot = 0; slot < block_count; ++slot) {
        const bool transparent_block = s.transparent_block[slot] != 0;
        const int n = candidates(transparent_block);
        const int w = window_of[slot];
        for (uint32_t p : s.block_pixels[slot]) {
            if (transparent_block && is_transparent(p))
                continue;
            const int e = nearest_entry(p, palette, w, n);
            ++s.entry_pixels[e];
            for (int k = 0; k < 3; ++k)
                ++s.histogram[e][k][channel(p, k) >> 3];
        }
    }
}

// The same with each block's nearest entries found in lanes, where they are exact.
void gather_entries(ThoroughSearch& s, const uint32_t* palette, const int16_t* window_of)
{
    if (!s.lanes_exact) {
        gather_entries_plain(s, palette, window_of);
        return;
    }
    s.entry_pixels.fill(0);
    for (auto& h : s.histogram)
        for (auto& c : h)
            c.fill(0);
    for (int j = 0; j < window_count; ++j)
        make_window_lanes(palette + 2 * j, 4, s.window_lanes[size_t(j)]);
    std::array<uint8_t, 16> nearest;
    for (int i = 0; i < s.counted_blocks; ++i) {
        const int slot = s.counted_slot[size_t(i)];
        const BlockLanes& block = s.block_lanes[size_t(slot)];
        const int w = window_of[slot];
        lanes_nearest(block, s.window_lanes[size_t(w / 2)],
                      candidates(s.transparent_block[size_t(slot)] != 0), nearest);
        for (size_t i = 0; i < 16; ++i) {
            if (!block.counted[i])
                continue;
            const size_t e = size_t(w + nearest[i]);
            ++s.entry_pixels[e];
            for (size_t k = 0; k < 3; ++k)
                ++s.histogram[e][k][block.channel[k][i]];
        }
    }
}

// Every entry that codes a pixel to the medians of its pixels (its top byte kept). Where the
// medians are black, which an entry may not be, the channel whose rise to 8 costs least is raised:
// the cost is convex in each channel, so that is the best colour on the grid that is not black.
void set_medians(const ThoroughSearch& s, uint32_t* palette)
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

// The n best colours for a few pixels: evenly spread picks by brightness, then rounds of
// nearest colour and per-channel medians, a colour that codes nothing moving to the pixel coded
// worst. Up to n different pixels are coded exactly.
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

int opaque_pixels(const ThoroughSearch& s, int slot, uint32_t (&out)[16])
{
    int count = 0;
    for (uint32_t p : s.block_pixels[slot])
        if (!(s.transparent_block[slot] && is_transparent(p)))
            out[count++] = p;
    return count;
}

void aimed_move(TextureJob& job, ThoroughSearch& s)
{
    int slot = next_random(s.rng) & (block_count - 1);
    for (int k = 1; k < 4; ++k) {
        const int other = next_random(s.rng) & (block_count - 1);
        if (s.kept_error[other] > s.kept_error[slot])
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
        const bool transparent_block = s.transparent_block[slot] != 0;
        const int n = candidates(transparent_block);
        for (uint32_t p : s.block_pixels[slot]) {
            if (transparent_block && is_transparent(p))
                continue;
            int d;
            nearest_entry(p, job.palette.data(), s.kept_window[slot], n, d);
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
    const int w = s.kept_window[slot];
    int bounds[4];
    window_entries_change_bounds(s, job.palette.data(), w, colour, bounds);
    int pick = w;
    for (int k = 1; k < candidates(s.transparent_block[slot] != 0); ++k)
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
    const int e = next_random(s.rng) & (palette_size - 1);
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
    mutate_palette(job, s.rng);
    for (int e = 0; e < palette_size; ++e)
        if (job.palette[e] != saved[e])
            job.palette[e] = on_grid(job.palette[e]);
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
    gather_entries(s, job.palette.data(), s.kept_window.data());
    // The blocks by how much a window of their own would save, most first (lowest slot on ties).
    auto gain = [&](int slot) { return s.kept_error[slot] - s.own_error[slot]; };
    for (int slot = 0; slot < block_count; ++slot)
        s.order[slot] = int16_t(slot);
    std::sort(s.order.begin(), s.order.end(),
              [&](int a, int b) { return gain(a) != gain(b) ? gain(a) > gain(b) : a < b; });
    int placed[window_count];
    int placed_count = 0;
    int next = 0;
    for (int w = 0; w + 3 < palette_size; w += 2) {
        if (s.entry_pixels[w] | s.entry_pixels[w + 1] | s.entry_pixels[w + 2] |
            s.entry_pixels[w + 3])
            continue;
        // The next block that gains and that no window filled here serves as well as its own
        // colours would (blocks alike would otherwise take a window each).
        int slot = -1;
        for (; next < block_count && slot < 0; ++next) {
            const int candidate = s.order[next];
            if (gain(candidate) <= 0) {
                next = block_count;
                break;
            }
            bool served = false;
            for (int i = 0; i < placed_count && !served; ++i)
                served = coded_error(s.block_pixels[candidate].data(), job.palette.data(),
                                     placed[i], s.transparent_block[candidate] != 0,
                                     s.own_error[candidate] + 1) <= s.own_error[candidate];
            if (!served)
                slot = candidate;
        }
        if (slot < 0)
            break;
        const int n = candidates(s.transparent_block[slot] != 0);
        for (int k = 0; k < n; ++k)
            set_entry(job, w + k, s.own_colours[slot][k]);
        placed[placed_count++] = w;
        // The window just filled codes pixels now: the next free one starts past it.
        s.entry_pixels[w] = s.entry_pixels[w + 1] = s.entry_pixels[w + 2] = s.entry_pixels[w + 3] =
            1;
    }
}

}  // namespace

void median_palette(const TextureJob& job, ThoroughSearch& s,
                    std::array<uint32_t, palette_size>& palette)
{
    palette = job.palette;
    gather_entries(s, palette.data(), s.kept_window.data());
    set_medians(s, palette.data());
}

void start_thorough_search(const TextureJob& job, ThoroughSearch& s)
{
    bool lanes_exact = true;
    for (int slot = 0; slot < block_count; ++slot) {
        const int bx = slot / block_columns, by = slot % block_columns;
        bool transparent_block = false;
        for (int y = 0; y < 4; ++y) {
            const uint32_t* row = image_row(*job.source, 4 * by + y) + 4 * bx;
            for (int x = 0; x < 4; ++x) {
                s.block_pixels[slot][4 * y + x] = row[x];
                transparent_block = transparent_block || is_transparent(row[x]);
            }
        }
        s.transparent_block[slot] = transparent_block;
        s.has_counted_pixel[slot] =
            !std::all_of(s.block_pixels[slot].begin(), s.block_pixels[slot].end(), is_transparent);
        lanes_exact =
            make_block_lanes(s.block_pixels[slot].data(), transparent_block, s.block_lanes[slot]) &&
            lanes_exact;
        uint32_t pixels[16];
        const int count = opaque_pixels(s, slot, pixels);
        auto& own = s.own_colours[slot];
        own.fill(never_black);
        fit_colours(pixels, count, candidates(transparent_block), own.data());
        s.own_error[slot] =
            coded_error(s.block_pixels[slot].data(), own.data(), 0, transparent_block, far_error);
    }
    s.counted_blocks = 0;
    for (int slot = 0; slot < block_count; ++slot) {
        if (!s.has_counted_pixel[slot])
            continue;
        const size_t i = size_t(s.counted_blocks++);
        s.counted_lanes[i] = s.block_lanes[slot];
        s.counted_transparent[i] = s.transparent_block[slot];
        s.counted_slot[i] = int16_t(slot);
    }
    s.kept_window.fill(0);
    s.kept_error.fill(unfitted_block_error);
    s.by_window_fresh = false;
    s.rng = Rng{};
    s.tally = {};
    s.accepted_error = job.best_error;
    s.threshold = 0;
    s.lanes_exact = lanes_exact;
    // Made here, outside the job's lock, since it takes a while.
    build_start_palette(s, s.start_palette);
}

namespace {

// Measures the blocks under the groups, one at a time by coded_error: seed lowers every block's
// error to its error under group g where that is lower; best_groups gives every block the first
// of the groups that code it with least error.
struct PlainGroupErrors {
    ThoroughSearch& s;
    void seed(const uint32_t* palette, int g, int32_t* error) const
    {
        for (int slot = 0; slot < block_count; ++slot) {
            const int e = coded_error(s.block_pixels[slot].data(), palette, 4 * g,
                                      s.transparent_block[slot] != 0, error[slot]);
            error[slot] = std::min(error[slot], e);
        }
    }
    void best_groups(const uint32_t* palette, int16_t* window) const
    {
        for (int slot = 0; slot < block_count; ++slot) {
            int best_error = far_error, best_window = 0;
            for (int g = 0; g < group_count; ++g) {
                const int e = coded_error(s.block_pixels[slot].data(), palette, 4 * g,
                                          s.transparent_block[slot] != 0, best_error);
                if (e < best_error) {
                    best_error = e;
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

// The same in lanes, sixteen pixels at once and every error in full (exact only when
// s.lanes_exact).
struct LaneGroupErrors {
    ThoroughSearch& s;
    void seed(const uint32_t* palette, int g, int32_t* error) const
    {
        WindowLanes window;
        make_window_lanes(palette + 4 * g, 4, window);
        lanes_lower_errors(s.block_lanes.data(), s.transparent_block.data(), block_count, window,
                           error);
    }
    void best_groups(const uint32_t* palette, int16_t* window) const
    {
        auto& groups = s.group_lanes;
        for (int g = 0; g < group_count; ++g)
            make_window_lanes(palette + 4 * g, 4, groups[size_t(g)]);
        // A block without a counted pixel codes equally (with no error) under every group, so
        // its best is the first.
        std::fill(window, window + block_count, int16_t(0));
        lanes_best_windows(s.counted_lanes.data(), s.counted_transparent.data(), s.counted_blocks,
                           groups.data(), group_count, s.order.data());
        for (int i = 0; i < s.counted_blocks; ++i)
            window[s.counted_slot[size_t(i)]] = int16_t(4 * s.order[size_t(i)]);
    }
    // gather_entries with each pixel's nearest entry found in lanes (groups as best_groups
    // left them).
    void gather(const uint32_t*, const int16_t* window) const
    {
        s.entry_pixels.fill(0);
        for (auto& h : s.histogram)
            for (auto& c : h)
                c.fill(0);
        std::array<uint8_t, 16> nearest;
        for (int i = 0; i < s.counted_blocks; ++i) {
            const int slot = s.counted_slot[size_t(i)];
            const bool transparent_block = s.transparent_block[slot] != 0;
            const int w = window[slot];
            lanes_nearest(s.block_lanes[slot], s.group_lanes[size_t(w / 4)],
                          candidates(transparent_block), nearest);
            const auto& pixels = s.block_pixels[slot];
            for (size_t i = 0; i < 16; ++i) {
                const uint32_t p = pixels[i];
                if (transparent_block && is_transparent(p))
                    continue;
                const int e = w + nearest[i];
                ++s.entry_pixels[e];
                for (int k = 0; k < 3; ++k)
                    ++s.histogram[e][k][channel(p, k) >> 3];
            }
        }
    }
};

template <class GroupErrors>
void build_start(ThoroughSearch& s, std::array<uint32_t, palette_size>& palette,
                 GroupErrors group_errors)
{
    palette.fill(never_black);
    // Seeds: each group in turn takes the colours of the block that gains most from them.
    s.start_error.fill(unfitted_block_error);
    for (int g = 0; g < group_count; ++g) {
        int best = 0;
        for (int slot = 1; slot < block_count; ++slot)
            if (s.start_error[slot] - s.own_error[slot] > s.start_error[best] - s.own_error[best])
                best = slot;
        for (int k = 0; k < 4; ++k)
            palette[4 * g + k] = s.own_colours[best][k];
        group_errors.seed(palette.data(), g, s.start_error.data());
    }
    // Rounds of: every block to its best group, every group's colours to their pixels' medians.
    for (int round = 0; round < group_rounds; ++round) {
        group_errors.best_groups(palette.data(), s.start_window.data());
        group_errors.gather(palette.data(), s.start_window.data());
        set_medians(s, palette.data());
    }
    // Groups along the path; each group's colours from the previous group's side to the next's.
    std::array<int, group_count> path;
    order_groups(palette.data(), path);
    const std::array<uint32_t, palette_size> grouped = palette;
    auto mean_of = [&](int g) { return group_mean(grouped.data(), g); };
    for (int i = 0; i < group_count; ++i) {
        const int g = path[i];
        int key[4];
        int rank[4] = {0, 1, 2, 3};
        for (int k = 0; k < 4; ++k) {
            const uint32_t c = grouped[4 * g + k];
            key[k] = (i > 0 ? colour_distance(c, mean_of(path[i - 1])) : 0) -
                (i + 1 < group_count ? colour_distance(c, mean_of(path[i + 1])) : 0);
        }
        std::sort(rank, rank + 4,
                  [&](int a, int b) { return key[a] != key[b] ? key[a] < key[b] : a < b; });
        for (int k = 0; k < 4; ++k)
            palette[4 * i + k] = grouped[4 * g + rank[k]];
    }
}

}  // namespace

void build_start_palette(ThoroughSearch& s, std::array<uint32_t, palette_size>& palette)
{
    if (s.lanes_exact)
        build_start(s, palette, LaneGroupErrors{s});
    else
        build_start(s, palette, PlainGroupErrors{s});
}

void build_start_palette_plain(ThoroughSearch& s, std::array<uint32_t, palette_size>& palette)
{
    build_start(s, palette, PlainGroupErrors{s});
}

bool thorough_trial(TextureJob& job, ThoroughSearch& s, ThoroughMove move)
{
    auto make_move = [&](const std::array<uint32_t, palette_size>& saved_palette) {
        switch (move) {
        case ThoroughMove::start:
            for (int e = 0; e < palette_size; ++e)
                set_entry(job, e, s.start_palette[e]);
            break;
        case ThoroughMove::mutate: mutate_move(job, s, saved_palette); break;
        case ThoroughMove::aimed: aimed_move(job, s); break;
        case ThoroughMove::nudge: nudge_move(job, s); break;
        case ThoroughMove::refine: refine_move(job, s); break;
        case ThoroughMove::reseed: reseed_move(job, s); break;
        case ThoroughMove::cross: cross_swap_move(job, s); break;
        case ThoroughMove::pair: worst_pair_move(job, s); break;
        case ThoroughMove::window: window_move(job, s); break;
        case ThoroughMove::best:
            for (int e = 0; e < palette_size; ++e)
                set_entry(job, e, job.best_palette[e]);
            break;
        }
    };
    // The fitting chooses every block's window and measures the error without coding a pixel;
    // result, which holds the best coding, is written only by a new best.
    const FittingKernels& kernels = fitting_kernels();
    const int32_t before = s.accepted_error;
    // Only the climb's moves may take a worse palette (and only when the threshold is not 0, at
    // an effort above 1); the start and a refinement keep only a strictly lower error.
    const bool may_worsen = move == ThoroughMove::mutate || move == ThoroughMove::aimed ||
        move == ThoroughMove::nudge || move == ThoroughMove::cross || move == ThoroughMove::pair ||
        move == ThoroughMove::window;
    const int32_t below = move == ThoroughMove::best ? far_error
        : may_worsen                                 ? s.accepted_error + s.threshold
                                                     : s.accepted_error;

    const bool kept = run_trial_step(
                          job, thorough_rules, TrialBar{s.accepted_error, below}, make_move,
                          [&] { return encode_coded_with(job, kernels); },
                          [&](bool new_best) {
                              // The counters follow the palette the climb stands on, so the block
                              // cache holds the best windows of that palette; result codes
                              // job.best_palette, which the trial step sets with a new best.
                              s.accepted_error = job.current_error;
                              s.kept_window = job.block_window;
                              s.by_window_fresh = false;
                              s.kept_error = job.block_error;
                              if (new_best)
                                  write_coded_to_result(job, kernels);
                          },
                          [] {}, [&] { check_transparency_fast(job); }) == TrialEnd::kept;

    MoveTally& tally = s.tally[size_t(move)];
    ++tally.trials;
    if (kept) {
        ++tally.kept;
        // The first kept trial measures from the unfitted error: not a gain of the move's.
        if (before != unmeasured_error)
            tally.gain += before - s.accepted_error;
    }
    return kept;
}

int refine_coding(TextureJob& job, ThoroughSearch& s, int max_trials, const StopFlag& stop)
{
    int trials = 0;
    auto step = [&](ThoroughMove move) {
        if (trials >= max_trials || stop.load())
            return false;
        ++trials;
        return thorough_trial(job, s, move);
    };
    while (step(ThoroughMove::refine)) {
    }
    while (step(ThoroughMove::reseed)) {
        while (step(ThoroughMove::refine)) {
        }
    }
    return trials;
}

void run_thorough_worker(TextureJob* job, int effort, const StopFlag& stop)
{
    set_thread_idle_priority();
    if (stop.load())
        return;
    const std::unique_ptr<ThoroughSearch> search(new (std::nothrow) ThoroughSearch);
    if (!search) {
        run_worker(job, stop);
        return;
    }
    run_thorough_search(*job, effort, *search, stop);
}

// The climb's move for a draw r: shares of 2 mutate, 4 aimed, 4 nudge, 4 cross swap, 3 new pairs
// and 1 new window in 18.
ThoroughMove climb_move(int r)
{
    static constexpr ThoroughMove mix[] = {
        ThoroughMove::window, ThoroughMove::aimed, ThoroughMove::aimed, ThoroughMove::nudge,
        ThoroughMove::nudge,  ThoroughMove::cross, ThoroughMove::cross, ThoroughMove::pair,
        ThoroughMove::mutate, ThoroughMove::pair,  ThoroughMove::aimed, ThoroughMove::aimed,
        ThoroughMove::nudge,  ThoroughMove::nudge, ThoroughMove::cross, ThoroughMove::cross,
        ThoroughMove::pair,   ThoroughMove::mutate};
    return mix[r % 18];
}

int32_t climb_threshold(int32_t start, int64_t done, int64_t climb)
{
    const int64_t fall = std::max<int64_t>(1, climb * (100 - threshold_flat_percent) / 100);
    if (start <= 0 || done >= fall)
        return 0;
    return int32_t(int64_t(start) * (fall - done) / fall);
}

namespace {

// Stopped early: the job ends on the best palette, which result codes.
void end_on_best(TextureJob& job)
{
    std::lock_guard lock(job.mutex);
    job.palette = job.best_palette;
}

}  // namespace

void run_thorough_search(TextureJob& job, int effort, ThoroughSearch& s, const StopFlag& stop)
{
    if (stop.load())
        return;
    effort = std::clamp(effort, thorough_min_effort, thorough_max_effort);
    const int64_t budget = int64_t(effort) * thorough_trials_per_effort;
    start_thorough_search(job, s);
    thorough_trial(job, s, ThoroughMove::start);
    refine_coding(job, s, refine_trial_limit, stop);
    // Above effort 1 the threshold starts at a share of the mean block error of the refined start
    // and falls over the whole climb, so a longer budget cools more slowly; effort 1 climbs with
    // none.
    const int64_t climb_start = job.iterations;
    const int64_t climb = std::max<int64_t>(1, budget - climb_start);
    const int32_t start_threshold = effort < 2
        ? 0
        : int32_t(int64_t(job.best_error) * threshold_start_permille /
                  (1000 * int64_t(block_count)));
    int64_t next_refinement = climb_round_trials;
    while (job.iterations < budget) {
        if (stop.load()) {
            end_on_best(job);
            return;
        }
        s.threshold = climb_threshold(start_threshold, job.iterations - climb_start, climb);
        thorough_trial(job, s, climb_move(next_random(s.rng)));
        if (job.iterations >= next_refinement && job.iterations < budget) {
            refine_coding(job, s, refine_trial_limit, stop);
            next_refinement = job.iterations + climb_round_trials;
        }
    }
    s.threshold = 0;
    // The climb may stand on another palette than the best: it goes back to the best for the
    // final refinement.
    if (job.palette != job.best_palette)
        thorough_trial(job, s, ThoroughMove::best);
    refine_coding(job, s, refine_trial_limit, stop);
    if (stop.load())
        return;
    std::lock_guard lock(job.mutex);
    job.state = JobState::stopped;
}
