// The thorough search: a better-aimed alternative to run_worker's hill climb, for a budget of
// trials that follows the texture instead of run_worker's stopping rule.
//
// 0. Budget: effort x the trials of one effort, which are 10,000 or, for a texture that the
//    refined start leaves with few distinct blocks coded worse than their own best colours
//    (its blocks' floor), the start's trials and 8 for each such block. The search ends sooner
//    once nothing can improve: at error 0, or once the climb stands on the best palette and every
//    block is coded as well as its own best colours code it, so that no move has a target. The
//    start and the refinement measure each distinct block once (the copies of a block weigh as
//    many), so a texture of few kinds of block costs little more than its few trials.
// 1. Start: the blocks are clustered into 64 groups of four colours (greedy seeds, then rounds of
//    assigning each block to its best group and setting each group's colours to the medians of
//    the pixels they code). Group g goes on entries 4g..4g+3, the groups in the order of a short
//    path through their mean colours (nearest neighbour, then 2-opt), each group's colours ordered
//    from the previous group's side to the next one's, so that the overlapping windows 4g+2 are
//    useful too. Blocks are measured sixteen pixels at a time (kernels.h) where that is
//    exact, which is every source a load makes.
// 2. Climb: trials that keep only a strictly lower error, as run_worker's do, at effort 1. In
//    eighteen: two are the existing mutation, four copy the worst-coded pixel of the worst of four
//    random blocks into an entry of its window and then set that entry to the medians of the
//    pixels it codes in its windows' blocks, four move one channel of one entry by 8, and eight
//    use the palette's order (order_moves.h): four exchange an entry of a pair with one of the
//    next pair, three put a new pair for badly coded blocks beside the pair they use, fitted to
//    the blocks it would take, and one gives a cluster of badly coded blocks a whole window of
//    its own on the two neighbouring pairs whose windows hold the fewest blocks. The copy and the
//    step choose among their few forms (the entry of the window; the channel and direction) the one
//    that raises least the error of the blocks keeping their windows, a bound on the trial's change
//    that costs a few blocks' worth of work (entry_change_bounds). At effort 1 the climb reaches a
//    local optimum of these moves within its budget; above it, the climb also keeps worse trials
//    (threshold accepting, G. Dueck and T. Scheuer, J. Computational Physics 90(1), 1990): a climb
//    move is kept when its error is below the error of the palette the climb stands on plus a
//    threshold, which starts at the mean block error of the refined start and falls linearly to 0
//    over the first 90% of the climb, so a longer budget cools more slowly. The refinements keep
//    only a strictly lower error. best_error, current_error, improvements, result and the job's
//    best_palette (what the window shows) follow the best palette found, which the search puts
//    back before the final refinement (or when stopped early).
// 3. Exact refinement, between rounds of the climb and at the end: with every block's window and
//    every pixel's entry fixed, each entry's per-channel median of its pixels is its best colour
//    under the |dR| + |dG| + |dB| measure, so setting every entry to it and fitting again never
//    raises the error; it repeats while the error falls. Then windows that code no pixel get the
//    colours of the blocks that would gain most from a window of their own, and the refinement
//    goes on.
//
// Every step is a trial of the same shape as run_worker's (one encoding, keep an error below the
// bar, otherwise restore the palette), so the coding rules, the lock, the statistics and the
// transparency check are exactly run_worker's. The counters are accepted only by a kept trial,
// so the block cache always holds every block's best window for the palette kept (the one the
// climb stands on, which may be worse than the best).
// Palette entries stay on the multiples-of-8 grid of the quantised source (the existing
// mutation's bit changes are rounded down to it) and are never black.
//
// Deterministic: the search draws from a generator of its own that starts at state 1 for every
// job, and all its arithmetic is on integers, so the same source gives the same bytes on any
// machine, thread or number of parallel jobs.
#pragma once

#include <cstdint>

#include "optimiser/texture_job.h"
#include "optimiser/worker.h"

inline constexpr int thorough_min_effort = 1;
inline constexpr int thorough_max_effort = 100;
inline constexpr int thorough_trials_per_effort = 10000;
// The climb's threshold above effort 1: its start, per mille of the mean block error, and the
// share of the climb, at its end, with no threshold.
inline constexpr int threshold_start_permille = 1000;
inline constexpr int threshold_flat_percent = 10;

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

// The thread's entry, in place of run_worker, for an effort from 1 to 100 (clamped to that
// range). Runs the start, then climb trials and refinements until iterations reaches the budget
// (at most effort x 10,000) or nothing can improve, then the final refinement, and sets state to
// stopped. Stops before its next
// trial when stop is set (state stays running, the palette the best one found). Holds the job's
// lock for each trial, from the palette save to the decision, and gives way to a waiting reader
// between trials, as run_worker does (but yields only then, where run_worker yields before every
// trial). Allocates its tables once; should that fail, it runs run_worker instead. Expects a job
// loaded by load_job.
void run_thorough_worker(TextureJob* job, int effort, const StopFlag& stop);
