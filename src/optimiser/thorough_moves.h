// The thorough search's moves that use the palette's order. The palette is 128 pairs (entries 2p
// and 2p + 1) and window j is pairs j and j + 1, so where a pair sits decides which pairs it is
// coded with. Each move changes job.palette in place, advancing the change counter of every entry
// whose value changes, and reads the kept coding from s (kept_window, kept_error); the trial that
// calls it measures and keeps or restores.
#pragma once

#include "optimiser/texture_job.h"
#include "optimiser/thorough_search.h"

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
// colour of the pair to the per-channel medians of the pixels it codes in them.
// It finds the blocks it needs in s's index by window; worst_pair_move_plain, which passes over
// every block instead, is the move it must make.
void worst_pair_move(TextureJob& job, ThoroughSearch& s);
void worst_pair_move_plain(TextureJob& job, ThoroughSearch& s);

// A whole window for a cluster of badly coded blocks: of four random blocks the one that loses
// most to its window against its own best colours seeds four colours; each goes to the
// per-channel medians of the pixels it codes in the blocks that the four code better than their
// kept windows do. They take the two neighbouring pairs whose three windows hold the fewest
// blocks (the first of equals), which makes them a window of their own. Every block is measured,
// in lanes where that is exact, else pixel by pixel, the same either way.
void window_move(TextureJob& job, ThoroughSearch& s);

// Makes s's index of the kept coding's blocks by window unless it is fresh (the blocks with a
// counted pixel listed, the others counted).
void index_blocks_by_window(ThoroughSearch& s);

// For each of count colours, adds to bounds how much the error of the blocks whose kept window is
// w changes when entry e takes that colour, each block keeping its window.
void window_change_bounds(ThoroughSearch& s, const uint32_t* palette, int w, int e,
                          const uint32_t* colours, int count, int* bounds);

// For each of count colours, how much the error of the blocks whose kept windows hold entry e
// changes when entry e takes that colour and each block keeps its window: an upper bound on the
// change of the whole coding's error, since the fitting only moves a block where it gains.
void entry_change_bounds(ThoroughSearch& s, const uint32_t* palette, int e, const uint32_t* colours,
                         int count, int* bounds);

// For one colour, bounds[k] as entry_change_bounds gives it for entry w + k of the window at w
// (k from 0 to 3): in lanes, where they are exact, each of the three windows holding those
// entries is measured once for all four.
void window_entries_change_bounds(ThoroughSearch& s, const uint32_t* palette, int w,
                                  uint32_t colour, int (&bounds)[4]);

// The per-channel medians of the pixels entry e codes (the nearest of their window's candidates
// under palette) in the blocks whose kept windows hold it, on the grid and never black; palette[e]
// when it codes none. In lanes where they are exact, else pixel by pixel, the same either way.
uint32_t entry_median_in_windows(ThoroughSearch& s, const uint32_t* palette, int e);
