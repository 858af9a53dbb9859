#include "optimiser/thorough_moves.h"

#include <algorithm>

#include "optimiser/fitting.h"
#include "optimiser/mutation.h"
#include "optimiser/thorough_support.h"

namespace {

constexpr int pair_count = palette_size / 2;
constexpr int fitted_blocks = 4;      // the badly coded blocks a new pair is fitted to
constexpr int drop_reach = 4;         // how far from the used pair the dropped one may be
constexpr int max_bound_colours = 8;  // the most colours entry_change_bounds takes
constexpr int fit_rounds = 1;         // rounds of fitting a new pair to the blocks it would take
constexpr int join_reach = 2;         // the windows within this many places of the used pair

inline bool counted(const ThoroughSearch& s, int slot, uint32_t p)
{
    return !(s.transparent_block[slot] && is_transparent(p));
}

// The per-channel lower medians of count colours.
uint32_t median_colour(const uint32_t* colours, int count)
{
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

// Two colours for the pixels: split at the median of the channel they spread most in, then two
// rounds of nearest colour and per-channel medians.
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
            const int k =
                colour_distance(pixels[i], pair[1]) < colour_distance(pixels[i], pair[0]) ? 1 : 0;
            side[k][sides[k]++] = pixels[i];
        }
        for (int k = 0; k < 2; ++k)
            if (sides[k] > 0)
                pair[k] = on_grid(median_colour(side[k], sides[k]));
    }
}

// The error of a block under the colours at palette[w..]: in lanes where they are exact, else one
// pixel at a time, the same either way.
int window_error(const ThoroughSearch& s, int slot, const uint32_t* palette, int w,
                 const WindowLanes* lanes)
{
    const bool transparent_block = s.transparent_block[slot] != 0;
    const int n = candidates(transparent_block);
    if (lanes)
        return lanes_error(s.block_lanes[size_t(slot)], *lanes, n);
    int error = 0;
    for (uint32_t p : s.block_pixels[size_t(slot)]) {
        if (!counted(s, slot, p))
            continue;
        int d;
        nearest_entry(p, palette, w, n, d);
        error += d;
    }
    return error;
}

// Per pixel of a block, the entry of the window at palette[w..] that codes it (-1 for a pixel
// that does not count), found as window_error finds the error.
void window_entries(const ThoroughSearch& s, int slot, const uint32_t* palette, int w,
                    const WindowLanes* lanes, std::array<int16_t, 16>& entry)
{
    const bool transparent_block = s.transparent_block[slot] != 0;
    const int n = candidates(transparent_block);
    const auto& pixels = s.block_pixels[size_t(slot)];
    if (lanes) {
        const BlockLanes& block = s.block_lanes[size_t(slot)];
        std::array<uint8_t, 16> nearest;
        lanes_nearest(block, *lanes, n, nearest);
        for (size_t i = 0; i < 16; ++i)
            entry[i] = block.counted[i] ? int16_t(w + nearest[i]) : int16_t(-1);
        return;
    }
    for (size_t i = 0; i < 16; ++i)
        entry[i] = counted(s, slot, pixels[i]) ? int16_t(nearest_entry(pixels[i], palette, w, n))
                                               : int16_t(-1);
}

// The new pair at place f of palette refitted to the blocks it would take: the blocks of the kept
// windows near the used pair (its own included) that one of the two windows holding the new pair
// codes better than their kept windows do, each in the better of the two; each colour of the pair
// to the per-channel medians of the pixels it codes there. Rounds while the pair changes.
void fit_to_joining_blocks(ThoroughSearch& s, uint32_t* palette, int f, int used)
{
    index_blocks_by_window(s);
    for (int round = 0; round < fit_rounds; ++round) {
        WindowLanes lanes[2];
        bool present[2] = {false, false};
        for (int side = 0; side < 2; ++side) {
            const int w = 2 * (f - 1 + side);
            present[side] = w >= 0 && w + 3 < palette_size;
            if (present[side] && s.lanes_exact)
                make_window_lanes(palette + w, 4, lanes[side]);
        }
        std::array<std::array<std::array<int32_t, 32>, 3>, 2> histogram{};
        int count[2] = {0, 0};
        const int first = std::max(0, used - 1 - join_reach);
        const int last = std::min(window_count - 1, used + join_reach);
        for (int i = s.window_first[size_t(first)]; i < s.window_first[size_t(last + 1)]; ++i) {
            const int slot = s.by_window[size_t(i)];
            int best = s.kept_error[size_t(slot)];
            if (best == 0)
                continue;  // coded exactly already
            int joining = -1;
            int errors[2];
            if (s.lanes_exact && present[0] && present[1])
                lanes_error_pair(s.block_lanes[size_t(slot)], lanes[0], lanes[1],
                                 candidates(s.transparent_block[size_t(slot)] != 0), errors);
            else
                for (int side = 0; side < 2; ++side)
                    if (present[side])
                        errors[side] = window_error(s, slot, palette, 2 * (f - 1 + side),
                                                    s.lanes_exact ? &lanes[side] : nullptr);
            for (int side = 0; side < 2; ++side) {
                if (present[side] && errors[side] < best) {
                    best = errors[side];
                    joining = side;
                }
            }
            if (joining < 0)
                continue;
            std::array<int16_t, 16> coding;
            window_entries(s, slot, palette, 2 * (f - 1 + joining),
                           s.lanes_exact ? &lanes[joining] : nullptr, coding);
            for (size_t p = 0; p < 16; ++p) {
                const int k = coding[p] - 2 * f;
                if (k < 0 || k > 1)
                    continue;
                ++count[k];
                for (int c = 0; c < 3; ++c)
                    ++histogram[size_t(k)][size_t(c)]
                               [size_t(channel(s.block_pixels[size_t(slot)][p], c) >> 3)];
            }
        }
        bool changed = false;
        for (int k = 0; k < 2; ++k) {
            if (count[k] == 0)
                continue;
            uint32_t c = 0;
            for (int ch = 0; ch < 3; ++ch)
                c |= uint32_t(histogram_median(histogram[size_t(k)][size_t(ch)], count[k]))
                    << (8 * ch);
            c = on_grid(c);
            changed = changed || c != palette[2 * f + k];
            palette[2 * f + k] = c;
        }
        if (!changed)
            break;
    }
}

}  // namespace

void cross_swap_move(TextureJob& job, ThoroughSearch& s)
{
    const int r = next_random(s.rng);
    const int p = r % (pair_count - 1);
    const int a = 2 * p + ((r >> 8) & 1), b = 2 * (p + 1) + ((r >> 9) & 1);
    const uint32_t ca = job.palette[a], cb = job.palette[b];
    set_entry(job, a, cb);
    set_entry(job, b, ca);
}

namespace {

// How much a block loses to its window against its own best colours: a block that no four
// colours code well is no target.
int badness(const ThoroughSearch& s, int slot) { return s.kept_error[slot] - s.own_error[slot]; }

// Of four blocks drawn at random, the one that loses most (the first drawn on ties).
int worst_of_four_drawn(ThoroughSearch& s)
{
    int slot = next_random(s.rng) & (block_count - 1);
    for (int k = 1; k < 4; ++k) {
        const int other = next_random(s.rng) & (block_count - 1);
        if (badness(s, other) > badness(s, slot))
            slot = other;
    }
    return slot;
}

void worst_pair_move_with(TextureJob& job, ThoroughSearch& s, bool indexed)
{
    const int slot = worst_of_four_drawn(s);
    if (badness(s, slot) <= 0)
        return;
    const uint32_t* palette = job.palette.data();
    // The pair of the block's window that codes most of its pixels, and its partner there.
    const int w = s.kept_window[slot];
    int coded[2] = {0, 0};
    for (uint32_t p : s.block_pixels[slot]) {
        if (!counted(s, slot, p))
            continue;
        int d;
        ++coded[(nearest_entry(p, palette, w, candidates(s.transparent_block[slot] != 0), d) - w) /
                2];
    }
    const int used = w / 2 + (coded[1] > coded[0] ? 1 : 0);
    const int partner = coded[1] > coded[0] ? w / 2 : w / 2 + 1;
    // The blocks whose windows hold the used pair, those that lose most first (lowest slot on
    // ties).
    int worst[fitted_blocks];
    int worst_count = 0;
    auto consider = [&](int b) {
        auto before = [&](int a, int c) {
            return badness(s, a) != badness(s, c) ? badness(s, a) > badness(s, c) : a < c;
        };
        if (worst_count == fitted_blocks && !before(b, worst[fitted_blocks - 1]))
            return;
        int i = worst_count < fitted_blocks ? worst_count++ : fitted_blocks - 1;
        for (; i > 0 && before(b, worst[i - 1]); --i)
            worst[i] = worst[i - 1];
        worst[i] = b;
    };
    if (indexed) {
        // The same blocks from the index, in any order since ties are broken by slot. The blocks
        // without a counted pixel all lose the same (nothing of them counts), so only the lowest
        // slots of them can be among the worst.
        index_blocks_by_window(s);
        for (int j = std::max(0, used - 1); j <= std::min(window_count - 1, used); ++j) {
            for (int i = s.window_first[size_t(j)]; i < s.window_first[size_t(j + 1)]; ++i)
                consider(s.by_window[size_t(i)]);
            for (int i = 0; i < std::min<int>(s.blank_count[size_t(j)], fitted_blocks); ++i)
                consider(s.first_blanks[size_t(j)][size_t(i)]);
        }
    } else {
        for (int b = 0; b < block_count; ++b) {
            const int pair = s.kept_window[b] / 2;
            if (pair == used || pair + 1 == used)
                consider(b);
        }
    }
    // Their pixels coded worst: those above the middle of their errors, at least two.
    uint32_t pixels[16 * fitted_blocks];
    int errors[16 * fitted_blocks];
    int count = 0;
    for (int i = 0; i < worst_count; ++i) {
        const int b = worst[i];
        for (uint32_t p : s.block_pixels[b]) {
            if (!counted(s, b, p))
                continue;
            int d;
            nearest_entry(p, palette, s.kept_window[b], candidates(s.transparent_block[b] != 0), d);
            pixels[count] = p;
            errors[count++] = d;
        }
    }
    if (count < 2)
        return;
    int order[16 * fitted_blocks];
    for (int i = 0; i < count; ++i)
        order[i] = i;
    std::sort(order, order + count,
              [&](int a, int b) { return errors[a] != errors[b] ? errors[a] > errors[b] : a < b; });
    uint32_t chosen[16 * fitted_blocks];
    const int chosen_count = std::max(2, count / 2);
    for (int i = 0; i < chosen_count; ++i)
        chosen[i] = pixels[order[i]];
    uint32_t fresh[2];
    fit_pair(chosen, chosen_count, fresh);
    // The least-used pair near the used one (by the blocks whose windows hold it) gives way.
    int use[pair_count] = {};
    if (indexed) {
        // Window j holds pairs j and j + 1.
        for (int j = std::max(0, used - drop_reach - 1);
             j <= std::min(window_count - 1, used + drop_reach); ++j) {
            const int blocks = s.window_first[size_t(j + 1)] - s.window_first[size_t(j)] +
                s.blank_count[size_t(j)];
            use[j] += blocks;
            use[j + 1] += blocks;
        }
    } else {
        for (int b = 0; b < block_count; ++b) {
            const int pair = s.kept_window[b] / 2;
            ++use[pair];
            ++use[pair + 1];
        }
    }
    int dropped = -1;
    for (int p = std::max(0, used - drop_reach); p <= std::min(pair_count - 1, used + drop_reach);
         ++p)
        if (p != used && p != partner && (dropped < 0 || use[p] < use[dropped]))
            dropped = p;
    // The order without the dropped pair, the new one beside the used pair away from its partner.
    int pairs[pair_count + 1];
    int n = 0;
    for (int p = 0; p < pair_count; ++p) {
        if (p == dropped)
            continue;
        if (p == used && partner > used)
            pairs[n++] = -1;
        pairs[n++] = p;
        if (p == used && partner < used)
            pairs[n++] = -1;
    }
    std::array<uint32_t, palette_size> moved;
    int f = 0;
    for (int i = 0; i < pair_count; ++i) {
        if (pairs[i] < 0)
            f = i;
        for (int k = 0; k < 2; ++k)
            moved[size_t(2 * i + k)] = pairs[i] < 0 ? fresh[k] : palette[2 * pairs[i] + k];
    }
    fit_to_joining_blocks(s, moved.data(), f, used);
    for (int e = 0; e < palette_size; ++e)
        set_entry(job, e, moved[size_t(e)]);
}

}  // namespace

void worst_pair_move(TextureJob& job, ThoroughSearch& s) { worst_pair_move_with(job, s, true); }

void worst_pair_move_plain(TextureJob& job, ThoroughSearch& s)
{
    worst_pair_move_with(job, s, false);
}

void window_move(TextureJob& job, ThoroughSearch& s)
{
    const int seed = worst_of_four_drawn(s);
    if (badness(s, seed) <= 0)
        return;
    // The seed's own colours, then one median step over the blocks they would take. More steps
    // drift towards the many blocks that gain a little and were measured to do worse.
    uint32_t colours[4];
    for (int k = 0; k < 4; ++k)
        colours[k] = s.own_colours[size_t(seed)][size_t(k)];
    WindowLanes lanes;
    const WindowLanes* in_lanes = nullptr;
    std::array<int32_t, block_count>& error = s.window_move_error;
    if (s.lanes_exact) {
        make_window_lanes(colours, 4, lanes);
        in_lanes = &lanes;
        error = s.kept_error;
        lanes_lower_errors(s.block_lanes.data(), s.transparent_block.data(), block_count, lanes,
                           error.data());
    } else {
        for (int slot = 0; slot < block_count; ++slot)
            error[size_t(slot)] = window_error(s, slot, colours, 0, nullptr);
    }
    std::array<std::array<std::array<int32_t, 32>, 3>, 4> histogram{};
    int count[4] = {0, 0, 0, 0};
    for (int slot = 0; slot < block_count; ++slot) {
        if (error[size_t(slot)] >= s.kept_error[size_t(slot)])
            continue;
        std::array<int16_t, 16> entry;
        window_entries(s, slot, colours, 0, in_lanes, entry);
        for (size_t p = 0; p < 16; ++p) {
            if (entry[p] < 0)
                continue;
            const size_t k = size_t(entry[p]);
            ++count[k];
            for (int c = 0; c < 3; ++c)
                ++histogram[k][size_t(c)][size_t(channel(s.block_pixels[size_t(slot)][p], c) >> 3)];
        }
    }
    for (int k = 0; k < 4; ++k) {
        if (count[k] == 0)
            continue;
        uint32_t c = 0;
        for (int ch = 0; ch < 3; ++ch)
            c |= uint32_t(histogram_median(histogram[size_t(k)][size_t(ch)], count[k])) << (8 * ch);
        colours[k] = on_grid(c);
    }
    // The two neighbouring pairs p and p + 1 whose windows (p itself and the two beside it) hold
    // the fewest blocks make room.
    int use[window_count] = {};
    for (int slot = 0; slot < block_count; ++slot)
        ++use[s.kept_window[size_t(slot)] / 2];
    int place = 0, least = block_count + 1;
    for (int p = 0; p < window_count; ++p) {
        const int lost =
            use[p] + (p > 0 ? use[p - 1] : 0) + (p + 1 < window_count ? use[p + 1] : 0);
        if (lost < least) {
            least = lost;
            place = p;
        }
    }
    for (int k = 0; k < 4; ++k)
        set_entry(job, 2 * place + k, colours[k]);
}

void index_blocks_by_window(ThoroughSearch& s)
{
    if (s.by_window_fresh)
        return;
    std::array<int16_t, window_count + 1> next{};
    for (int slot = 0; slot < block_count; ++slot)
        if (s.has_counted_pixel[slot])
            ++next[size_t(s.kept_window[slot] / 2 + 1)];
    for (int j = 0; j < window_count; ++j)
        next[size_t(j + 1)] = int16_t(next[size_t(j + 1)] + next[size_t(j)]);
    s.window_first = next;
    s.blank_count.fill(0);
    for (int slot = 0; slot < block_count; ++slot) {
        const size_t j = size_t(s.kept_window[slot] / 2);
        if (s.has_counted_pixel[slot]) {
            s.by_window[size_t(next[j]++)] = int16_t(slot);
        } else {
            if (s.blank_count[j] < int(s.first_blanks[j].size()))
                s.first_blanks[j][size_t(s.blank_count[j])] = int16_t(slot);
            ++s.blank_count[j];
        }
    }
    s.by_window_fresh = true;
}

void window_change_bounds(ThoroughSearch& s, const uint32_t* palette, int w, int e,
                          const uint32_t* colours, int count, int* bounds)
{
    if (w < 0 || w + 3 >= palette_size)
        return;
    index_blocks_by_window(s);
    const int j = w / 2;
    const int first = s.window_first[size_t(j)], end = s.window_first[size_t(j + 1)];
    if (first == end)
        return;
    if (s.lanes_exact) {
        WindowLanes window;
        make_window_lanes(palette + w, 4, window);
        ColourLanes lanes[max_bound_colours];
        for (int c = 0; c < count; ++c)
            make_colour_lanes(colours[c], lanes[c]);
        for (int i = first; i < end; ++i) {
            const int slot = s.by_window[size_t(i)];
            const int n = candidates(s.transparent_block[slot] != 0);
            if (e - w < n)
                lanes_change_errors(s.block_lanes[slot], window, n, e - w, lanes, count, bounds);
        }
        return;
    }
    for (int i = first; i < end; ++i) {
        const int slot = s.by_window[size_t(i)];
        const bool transparent_block = s.transparent_block[slot] != 0;
        const int n = candidates(transparent_block);
        if (e - w >= n)
            continue;
        for (uint32_t p : s.block_pixels[slot]) {
            if (transparent_block && is_transparent(p))
                continue;
            int rest = 768;
            for (int k = 0; k < n; ++k)
                if (w + k != e)
                    rest = std::min(rest, colour_distance(p, palette[w + k]));
            const int old = std::min(rest, colour_distance(p, palette[e]));
            for (int c = 0; c < count; ++c)
                bounds[c] += std::min(rest, colour_distance(p, colours[c])) - old;
        }
    }
}

void entry_change_bounds(ThoroughSearch& s, const uint32_t* palette, int e, const uint32_t* colours,
                         int count, int* bounds)
{
    std::fill(bounds, bounds + count, 0);
    window_change_bounds(s, palette, 2 * (e / 2) - 2, e, colours, count, bounds);
    window_change_bounds(s, palette, 2 * (e / 2), e, colours, count, bounds);
}

void window_entries_change_bounds(ThoroughSearch& s, const uint32_t* palette, int w,
                                  uint32_t colour, int (&bounds)[4])
{
    if (!s.lanes_exact) {
        for (int k = 0; k < 4; ++k)
            entry_change_bounds(s, palette, w + k, &colour, 1, &bounds[k]);
        return;
    }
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
        for (int i = s.window_first[size_t(j)]; i < s.window_first[size_t(j + 1)]; ++i) {
            const int slot = s.by_window[size_t(i)];
            lanes_candidate_change_errors(s.block_lanes[slot], window,
                                          candidates(s.transparent_block[slot] != 0), fresh,
                                          change);
        }
        for (int k = 0; k < 4; ++k)
            if (w + k - v >= 0 && w + k - v < 4)
                bounds[k] += change[w + k - v];
    }
}

uint32_t entry_median_in_windows(ThoroughSearch& s, const uint32_t* palette, int e)
{
    index_blocks_by_window(s);
    std::array<std::array<int32_t, 32>, 3> histogram{};
    int count = 0;
    for (int w = 2 * (e / 2) - 2; w <= 2 * (e / 2); w += 2) {
        if (w < 0 || w + 3 >= palette_size)
            continue;
        WindowLanes lanes;
        if (s.lanes_exact)
            make_window_lanes(palette + w, 4, lanes);
        const int j = w / 2;
        if (s.lanes_exact) {
            // The entry is candidate e - w of the window, and the block's lanes hold its pixels'
            // channels / 8.
            const int candidate = e - w;
            for (int i = s.window_first[size_t(j)]; i < s.window_first[size_t(j + 1)]; ++i) {
                const int slot = s.by_window[size_t(i)];
                const int n = candidates(s.transparent_block[size_t(slot)] != 0);
                if (candidate >= n)
                    continue;
                const BlockLanes& block = s.block_lanes[size_t(slot)];
                std::array<uint8_t, 16> nearest;
                lanes_nearest(block, lanes, n, nearest);
                for (size_t p = 0; p < 16; ++p) {
                    if (nearest[p] != candidate || !block.counted[p])
                        continue;
                    ++count;
                    for (size_t c = 0; c < 3; ++c)
                        ++histogram[c][block.channel[c][p]];
                }
            }
            continue;
        }
        for (int i = s.window_first[size_t(j)]; i < s.window_first[size_t(j + 1)]; ++i) {
            const int slot = s.by_window[size_t(i)];
            std::array<int16_t, 16> entry;
            window_entries(s, slot, palette, w, nullptr, entry);
            for (size_t p = 0; p < 16; ++p) {
                if (entry[p] != e)
                    continue;
                ++count;
                for (int c = 0; c < 3; ++c)
                    ++histogram[size_t(c)]
                               [size_t(channel(s.block_pixels[size_t(slot)][p], c) >> 3)];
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
