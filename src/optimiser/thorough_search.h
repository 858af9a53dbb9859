// What the thorough search keeps for one job between its trials (thorough.h runs it,
// thorough_moves.h holds the moves that use the palette's order).
#pragma once

#include <array>
#include <cstdint>

#include "optimiser/coding.h"
#include "optimiser/thorough_kernels.h"
#include "platform/random.h"

enum class ThoroughMove {
    start,   // the start palette
    mutate,  // the existing mutation, rounded to the grid
    aimed,   // the worst pixel of the worst of four random blocks into its window
    nudge,   // one channel of one entry by 8
    refine,  // every entry to the medians of its pixels
    reseed,  // windows coding no pixel to the colours of the blocks that gain most
    cross,   // one entry of a pair exchanged with one of the next pair
    pair,    // a new pair for the worst blocks beside the pair they use most
    best,    // back to the best palette seen (always accepted)
    window,  // a whole window for a cluster of badly coded blocks, in place of little-used pairs
};
inline constexpr int thorough_move_count = 10;

// How one move has done: its trials, how many were kept and the error they took off in all.
struct MoveTally {
    int64_t trials = 0, kept = 0, gain = 0;
};

// What the search keeps besides the job, made from its source by start_thorough_search and
// updated by every kept trial.
struct ThoroughSearch {
    std::array<std::array<uint32_t, 16>, block_count> block_pixels;  // by slot, row order
    std::array<uint8_t, block_count> transparent_block;
    std::array<BlockLanes, block_count> block_lanes;  // by slot, for the start
    bool lanes_exact;                                 // every pixel on the grid
    // The block's own best colours (3 for a transparent block, else 4) and its error under them.
    std::array<std::array<uint32_t, 4>, block_count> own_colours;
    std::array<int32_t, block_count> own_error;
    std::array<uint32_t, palette_size> start_palette;  // build_start_palette's
    // Every block's window and error in the kept coding (the block cache after the last kept
    // trial).
    std::array<int16_t, block_count> kept_window;
    std::array<int32_t, block_count> kept_error;
    // Scratch of a refinement: per entry, the pixels it codes and their channel histograms (the
    // quantised channel values / 8).
    std::array<int32_t, palette_size> entry_pixels;
    std::array<std::array<std::array<int32_t, 32>, 3>, palette_size> histogram;
    // Scratch of a refinement in lanes: every window of the palette.
    std::array<WindowLanes, window_count> window_lanes;
    // The blocks with a counted pixel, in slot order: their lanes, whether each is transparent and
    // its slot (the start measures only these: the others have no error under any window).
    std::array<BlockLanes, block_count> counted_lanes;
    std::array<uint8_t, block_count> counted_transparent;
    std::array<int16_t, block_count> counted_slot;
    int counted_blocks;
    // Scratch of the start (the start's 64 groups in lanes).
    std::array<WindowLanes, 64> group_lanes;
    std::array<int32_t, block_count> start_error;
    std::array<int16_t, block_count> start_window;
    std::array<int16_t, block_count> order;
    // Per block, whether any of its pixels counts (a block all transparent has no error to lose).
    std::array<uint8_t, block_count> has_counted_pixel;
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
    // Scratch of the window move: every block's error under the colours it fits.
    std::array<int32_t, block_count> window_move_error;
    Rng rng;
    std::array<MoveTally, thorough_move_count> tally;  // by move, since the start
};
