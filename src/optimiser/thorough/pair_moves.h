// The moves that place new colours by the palette's order (moves.h), as templates over how they
// find and measure blocks, so that the search (pair_moves.cpp: the index by window and the lanes)
// and its plain form (oracle.cpp: every block, pixel by pixel) are one algorithm. A Measure gives:
//   Window window(palette, w): the colours at palette[w..] made ready for measuring;
//   int error(slot, window); void error_pair(slot, first, second, int (&errors)[2]);
//   void entries(slot, window, w, entry): per pixel its entry (w + the nearest candidate), -1
//     for a pixel that does not count;
//   void lowered_errors(window, error): every block's error under the window, or its kept error
//     where that is lower;
//   void near_used(used, consider): consider(slot) for (at least) every block whose kept window
//     holds pair used and could be among its four worst;
//   void use_near(used, use): use[p] raised by the number of blocks whose kept windows hold pair p,
//     for every pair within drop_reach of used;
//   void in_windows(first, last, f): f(slot) for every block with a counted pixel (and maybe
//     others with a kept error of 0) whose kept window is 2 first .. 2 last.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "optimiser/fitting.h"
#include "optimiser/thorough/moves.h"
#include "optimiser/thorough/search.h"
#include "optimiser/thorough/support.h"

inline constexpr int pair_count = palette_size / 2;
inline constexpr int fitted_blocks = 4;  // the badly coded blocks a new pair is fitted to
inline constexpr int drop_reach = 4;     // how far from the used pair the dropped one may be
inline constexpr int fit_rounds = 1;     // rounds of fitting a new pair to the blocks it would take
inline constexpr int join_reach = 2;     // the windows within this many places of the used pair

inline bool counted(const ThoroughSearch& s, int slot, uint32_t p)
{
    return !(s.source.transparent_block[size_t(slot)] && is_transparent(p));
}

// Two colours for the pixels: split at the median of the channel they spread most in, then two
// rounds of nearest colour and per-channel medians.
void fit_pair(uint32_t* pixels, int count, uint32_t (&pair)[2]);

// How much a block loses to its window against its own best colours: a block that no four
// colours code well is no target.
inline int badness(const ThoroughSearch& s, int slot)
{
    return s.climb.kept_error[size_t(slot)] - s.source.own_error[size_t(slot)];
}

// Of four blocks drawn at random, the one that loses most (the first drawn on ties).
int worst_of_four_drawn(ThoroughSearch& s);

// The new pair at place f of palette refitted to the blocks it would take: the blocks of the kept
// windows near the used pair (its own included) that one of the two windows holding the new pair
// codes better than their kept windows do, each in the better of the two; each colour of the pair
// to the per-channel medians of the pixels it codes there. Rounds while the pair changes.
template <class Measure>
void fit_to_joining_blocks(ThoroughSearch& s, uint32_t* palette, int f, int used,
                           const Measure& measure)
{
    for (int round = 0; round < fit_rounds; ++round) {
        typename Measure::Window windows[2];
        bool present[2] = {false, false};
        for (int side = 0; side < 2; ++side) {
            const int w = 2 * (f - 1 + side);
            present[side] = w >= 0 && w + 3 < palette_size;
            if (present[side])
                windows[side] = measure.window(palette, w);
        }
        std::array<std::array<std::array<int32_t, 32>, 3>, 2> histogram{};
        int count[2] = {0, 0};
        const int first = std::max(0, used - 1 - join_reach);
        const int last = std::min(window_count - 1, used + join_reach);
        measure.in_windows(first, last, [&](int slot) {
            int best = s.climb.kept_error[size_t(slot)];
            if (best == 0)
                return;  // coded exactly already
            int joining = -1;
            int errors[2];
            if (present[0] && present[1])
                measure.error_pair(slot, windows[0], windows[1], errors);
            else
                for (int side = 0; side < 2; ++side)
                    if (present[side])
                        errors[side] = measure.error(slot, windows[side]);
            for (int side = 0; side < 2; ++side) {
                if (present[side] && errors[side] < best) {
                    best = errors[side];
                    joining = side;
                }
            }
            if (joining < 0)
                return;
            std::array<int16_t, 16> coding;
            measure.entries(slot, windows[joining], 2 * (f - 1 + joining), coding);
            for (size_t p = 0; p < 16; ++p) {
                const int k = coding[p] - 2 * f;
                if (k < 0 || k > 1)
                    continue;
                ++count[k];
                for (int c = 0; c < 3; ++c)
                    ++histogram[size_t(k)][size_t(c)]
                               [size_t(channel(s.source.block_pixels[size_t(slot)][p], c) >> 3)];
            }
        });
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

template <class Measure>
void worst_pair_move_as(TextureJob& job, ThoroughSearch& s, const Measure& measure)
{
    const int slot = worst_of_four_drawn(s);
    if (badness(s, slot) <= 0)
        return;
    const uint32_t* palette = job.palette.data();
    // The pair of the block's window that codes most of its pixels, and its partner there.
    const int w = s.climb.kept_window[slot];
    int coded[2] = {0, 0};
    for (uint32_t p : s.source.block_pixels[slot]) {
        if (!counted(s, slot, p))
            continue;
        int d;
        ++coded[(nearest_entry(p, palette, w, candidates(s.source.transparent_block[slot] != 0),
                               d) -
                 w) /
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
    measure.near_used(used, consider);
    // Their pixels coded worst: those above the middle of their errors, at least two.
    uint32_t pixels[16 * fitted_blocks];
    int errors[16 * fitted_blocks];
    int count = 0;
    for (int i = 0; i < worst_count; ++i) {
        const int b = worst[i];
        for (uint32_t p : s.source.block_pixels[b]) {
            if (!counted(s, b, p))
                continue;
            int d;
            nearest_entry(p, palette, s.climb.kept_window[b],
                          candidates(s.source.transparent_block[b] != 0), d);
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
    measure.use_near(used, use);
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
    fit_to_joining_blocks(s, moved.data(), f, used, measure);
    for (int e = 0; e < palette_size; ++e)
        set_entry(job, e, moved[size_t(e)]);
}

template <class Measure>
void window_move_as(TextureJob& job, ThoroughSearch& s, const Measure& measure)
{
    const int seed = worst_of_four_drawn(s);
    if (badness(s, seed) <= 0)
        return;
    // The seed's own colours, then one median step over the blocks they would take. More steps
    // drift towards the many blocks that gain a little and were measured to do worse.
    uint32_t colours[4];
    for (int k = 0; k < 4; ++k)
        colours[k] = s.source.own_colours[size_t(seed)][size_t(k)];
    // Every block's error under the colours, or its kept error where that is lower.
    std::array<int32_t, block_count>& error = s.scratch.window_move_error;
    const typename Measure::Window seeded = measure.window(colours, 0);
    measure.lowered_errors(seeded, error);
    std::array<std::array<std::array<int32_t, 32>, 3>, 4> histogram{};
    int count[4] = {0, 0, 0, 0};
    for (int slot = 0; slot < block_count; ++slot) {
        if (error[size_t(slot)] >= s.climb.kept_error[size_t(slot)])
            continue;
        std::array<int16_t, 16> entry;
        measure.entries(slot, seeded, 0, entry);
        for (size_t p = 0; p < 16; ++p) {
            if (entry[p] < 0)
                continue;
            const size_t k = size_t(entry[p]);
            ++count[k];
            for (int c = 0; c < 3; ++c)
                ++histogram[k][size_t(c)]
                           [size_t(channel(s.source.block_pixels[size_t(slot)][p], c) >> 3)];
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
        ++use[s.climb.kept_window[size_t(slot)] / 2];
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
