// The thorough search's moves. Each changes job.palette in place, advancing the change counter of
// every entry whose value changes, and reads the kept coding from s.climb (kept_window,
// kept_error); the trial that calls it measures and keeps or restores. The palette is 128 pairs
// (entries 2p and 2p + 1) and window j is pairs j and j + 1, so where a pair sits decides which
// pairs it is coded with: the cross swap, the new pair and the new window use that order.
#pragma once

#include <array>
#include <cstdint>

#include "optimiser/texture_job.h"
#include "optimiser/thorough/search.h"

// The existing mutation, each entry it changes rounded to the grid (saved: the palette before).
void mutate_move(TextureJob& job, ThoroughSearch& s,
                 const std::array<uint32_t, palette_size>& saved);

// The worst-coded pixel of the worst of four random blocks into the entry of its window where the
// blocks that keep their windows lose least (window_entries_change_bounds), then that entry to the
// medians of the pixels it codes in its windows' blocks (entry_median_in_windows).
void aimed_move(TextureJob& job, ThoroughSearch& s);

// Of the six steps of 8 in one channel of a random entry, the one the blocks that keep their
// windows gain most from (entry_change_bounds), the first of equals.
void nudge_move(TextureJob& job, ThoroughSearch& s);

// Every entry to the medians of its pixels (median_palette).
void refine_move(TextureJob& job, ThoroughSearch& s);

// Windows that code no pixel to the own colours of the blocks that would gain most from a window
// of their own, a block that a window filled here serves as well as its own colours passed over.
void reseed_move(TextureJob& job, ThoroughSearch& s);

// One entry of pair p exchanged with one of pair p + 1: window p keeps its colours, windows p - 1
// and p + 1 change.
void cross_swap_move(TextureJob& job, ThoroughSearch& s);

// A new pair for badly coded blocks: of four random blocks the one that loses most to its window
// against its own best colours, the pair of its window that codes most of its pixels, a
// two-colour pair fitted to the worst-coded half of the pixels of the four blocks using that pair
// that lose most, put beside the used pair on the side away from its partner; the least-used pair
// (by the blocks whose windows hold it) within four places makes room. Then the new pair is fitted
// to the blocks it would take: of the blocks whose kept windows lie within two places of the used
// pair's, those that one of the two windows holding the new pair codes better than their own, each
// colour of the pair to the per-channel medians of the pixels it codes in them. Finds the blocks
// it needs in the index by window and measures them in lanes (oracle.h's plain form passes over
// every block, pixel by pixel).
void worst_pair_move(TextureJob& job, ThoroughSearch& s);

// A whole window for a cluster of badly coded blocks: of four random blocks the one that loses
// most to its window against its own best colours seeds four colours; each goes to the
// per-channel medians of the pixels it codes in the blocks that the four code better than their
// kept windows do. They take the two neighbouring pairs whose three windows hold the fewest
// blocks (the first of equals), which makes them a window of their own. Every block is measured
// in lanes (oracle.h's plain form: pixel by pixel).
void window_move(TextureJob& job, ThoroughSearch& s);

// Makes s's index of the kept coding's blocks by window unless it is fresh (the blocks with a
// counted pixel listed, the others counted).
void index_blocks_by_window(ThoroughSearch& s);

// The most colours entry_change_bounds takes at once.
inline constexpr int max_bound_colours = 8;

// For each of count colours, how much the error of the blocks whose kept windows hold entry e
// changes when entry e takes that colour and each block keeps its window: an upper bound on the
// change of the whole coding's error, since the fitting only moves a block where it gains.
void entry_change_bounds(ThoroughSearch& s, const uint32_t* palette, int e, const uint32_t* colours,
                         int count, int* bounds);

// For one colour, bounds[k] as entry_change_bounds gives it for entry w + k of the window at w
// (k from 0 to 3): each of the three windows holding those entries is measured once for all four.
void window_entries_change_bounds(ThoroughSearch& s, const uint32_t* palette, int w,
                                  uint32_t colour, int (&bounds)[4]);

// The per-channel medians of the pixels entry e codes (the nearest of their window's candidates
// under palette) in the blocks whose kept windows hold it, on the grid and never black; palette[e]
// when it codes none.
uint32_t entry_median_in_windows(ThoroughSearch& s, const uint32_t* palette, int e);
