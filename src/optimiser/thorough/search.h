// What the thorough search keeps for one job, in three parts: what start_thorough_search builds
// once from the source, the climb's state (which every kept trial updates) and the scratch of a
// single step. thorough.h runs the search; moves.h and order_moves.h hold its moves.
#pragma once

#include <array>
#include <cstdint>

#include "optimiser/coding.h"
#include "optimiser/texture_job.h"
#include "optimiser/thorough/kernels.h"
#include "optimiser/thorough/thorough.h"
#include "platform/random.h"

// Built once from the source, read only afterwards.
struct ThoroughSource {
    const ThoroughKernels* kernels;                                  // the lanes' table
    std::array<std::array<uint32_t, 16>, block_count> block_pixels;  // by slot, row order
    std::array<uint8_t, block_count> transparent_block;
    std::array<BlockLanes, block_count> block_lanes;  // by slot
    // Per block, whether any of its pixels counts (a block all transparent has no error to lose).
    std::array<uint8_t, block_count> has_counted_pixel;
    // The block's own best colours (3 for a transparent block, else 4) and its error under them.
    std::array<std::array<uint32_t, 4>, block_count> own_colours;
    std::array<int32_t, block_count> own_error;
    // The blocks with a counted pixel, in slot order (the others have no error under any window).
    std::array<int16_t, block_count> counted_slot;
    int counted_blocks;
    // The distinct blocks (each the same sixteen pixels wherever it stands), in slot order: the
    // first slot of each and how many blocks it stands for. The start measures only these.
    std::array<int16_t, block_count> distinct_slot;
    std::array<int16_t, block_count> distinct_weight;
    int distinct_blocks;
    std::array<int16_t, block_count> distinct_of;  // by slot, its place among the distinct blocks
    // The distinct blocks with a counted pixel: their lanes, whether each is transparent and its
    // place among the distinct blocks.
    std::array<BlockLanes, block_count> distinct_lanes;
    std::array<uint8_t, block_count> distinct_transparent;
    std::array<int16_t, block_count> distinct_counted;
    int counted_distinct;
    std::array<uint32_t, palette_size> start_palette;  // build_start_palette's
};

// The climb's state: the kept coding, its index by window, the bar and the generator.
struct ThoroughClimb {
    // Every block's window and error in the kept coding (the block cache after the last kept
    // trial).
    std::array<int16_t, block_count> kept_window;
    std::array<int32_t, block_count> kept_error;
    // The kept coding's blocks that have a counted pixel, by window: those of window w (its first
    // entry) are by_window[window_first[w / 2]] up to window_first[w / 2 + 1]; made again when
    // stale.
    std::array<int16_t, window_count + 1> window_first;
    std::array<int16_t, block_count> by_window;
    // The blocks without a counted pixel, by window: how many, and the first few (lowest slots
    // first). They have no error under any window, so only these may be among a window's worst.
    std::array<int16_t, window_count> blank_count;
    std::array<std::array<int16_t, 4>, window_count> first_blanks;
    bool by_window_fresh;
    // The climb stands on job.palette, whose error is accepted_error; a trial is accepted below
    // accepted_error + threshold. The best palette seen (error job.best_error) is
    // job.best_palette.
    int32_t accepted_error;
    int32_t threshold;
    Rng rng;
    std::array<MoveTally, thorough_move_count> tally;  // by move, since the start
};

// Scratch of one step, meaningless between steps.
struct ThoroughScratch {
    // Of a refinement: per entry, the pixels it codes and their channel histograms (the quantised
    // channel values / 8), and every window of the palette in lanes.
    std::array<int32_t, palette_size> entry_pixels;
    std::array<std::array<std::array<int32_t, 32>, 3>, palette_size> histogram;
    std::array<WindowLanes, window_count> window_lanes;
    // By distinct block: the window of its first copy and how many copies take it.
    std::array<int16_t, block_count> distinct_window;
    std::array<int32_t, block_count> distinct_copies;
    // Of the budget: by distinct block, whether a copy of it loses to its own best colours.
    std::array<uint8_t, block_count> distinct_losing;
    // Of the start: its 64 groups in lanes, every distinct block's error and group, an order of
    // blocks.
    std::array<WindowLanes, 64> group_lanes;
    std::array<int32_t, block_count> start_error;
    std::array<int16_t, block_count> start_window;
    std::array<int16_t, block_count> order;
    std::array<int32_t, block_count> counted_error;  // of the distinct blocks with a counted pixel
    // Of the window move: every block's error under the colours it fits.
    std::array<int32_t, block_count> window_move_error;
};

struct ThoroughSearch {
    ThoroughSource source;
    ThoroughClimb climb;
    ThoroughScratch scratch;
};

// Fills the search's tables from job.source with the given kernels, builds the start palette and
// starts the search's generator afresh. Expects every pixel of the source on the multiples-of-8
// grid, as load_job leaves it (the lanes are exact only there).
void start_thorough_search(const TextureJob& job, ThoroughSearch& s,
                           const ThoroughKernels& kernels = thorough_kernels());

// run_thorough_worker's search in s, which it fills afresh (s.climb.tally then tells how each
// move did), measuring in lanes with the given kernels.
void run_thorough_search(TextureJob& job, int effort, ThoroughSearch& s, const StopFlag& stop,
                         const ThoroughKernels& kernels = thorough_kernels());

// The threshold after done of the climb's trials: start falling linearly to 0 at
// (100 - threshold_flat_percent)% of climb, 0 from there on.
int32_t climb_threshold(int32_t start, int64_t done, int64_t climb);

// The start palette of the job whose tables s holds: 64 groups of four colours along a short
// path, on the grid and never black, its blocks measured in lanes (the plain form, one pixel at a
// time, is oracle.h's).
void build_start_palette(ThoroughSearch& s, std::array<uint32_t, palette_size>& palette);

// The palette a refinement step tries: every entry that codes a pixel of the kept coding set to
// the per-channel medians of those pixels (or, were that black, the best colour on the grid that
// is not). With every window and pixel's entry kept, no colour on the grid codes an entry's pixels
// with less error, so for a source on the grid the coding under this palette is never worse than
// the kept one. Expects the job's palette to be the one the kept coding was made with. Leaves the
// entries' pixel counts and histograms in s.scratch.
void median_palette(const TextureJob& job, ThoroughSearch& s,
                    std::array<uint32_t, palette_size>& palette);

// One trial of the given move: under the job's lock, save the palette, apply the move (advancing
// the change counter of every entry whose value changes), encode into the fitting's own picture
// and take its error. An error below accepted_error (plus the threshold for the climb's moves;
// any error for ThoroughMove::best) is kept: counters accepted, accepted_error, kept_window and
// kept_error updated, and when it is also below best_error, improvements, best_error,
// display_pending, last_gain_seconds and best_palette updated and the picture written to result.
// Anything else puts the palette back. result always holds the coding of best_palette and
// current_error is best_error after the trial. Adds one to
// iterations, runs the transparency check on every 16th (check_transparency_fast) and sets
// iteration_seconds. Returns whether the trial was kept. Expects a job loaded by load_job (so
// best_error is unmeasured_error and the fitting's tables exist) and searched only by this search
// since, with s made for it.
bool thorough_trial(TextureJob& job, ThoroughSearch& s, ThoroughMove move);

// Median refinement steps until one is not kept, then a reseed followed by refinement steps
// again, for as long as reseeds are kept; at most max_trials trials, none once stop is set.
// Returns the number of trials made.
int refine_coding(TextureJob& job, ThoroughSearch& s, int max_trials, const StopFlag& stop);
