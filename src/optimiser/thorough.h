// The thorough search: a better-aimed alternative to run_worker's hill climb, for a fixed budget of
// trials instead of run_worker's stopping rule.
//
// 1. Start: the blocks are clustered into 64 groups of four colours (greedy seeds, then rounds of
//    assigning each block to its best group and setting each group's colours to the medians of
//    the pixels they code). Group g goes on entries 4g..4g+3, the groups in the order of a short
//    path through their mean colours (nearest neighbour, then 2-opt), each group's colours ordered
//    from the previous group's side to the next one's, so that the overlapping windows 4g+2 are
//    useful too. Blocks are measured sixteen pixels at a time (thorough_kernels.h) where that is
//    exact, which is every source a load makes.
// 2. Climb: trials that keep only a strictly lower error, as run_worker's do, at effort 1. In
//    eighteen: two are the existing mutation, four copy the worst-coded pixel of the worst of four
//    random blocks into an entry of its window and then set that entry to the medians of the
//    pixels it codes in its windows' blocks, four move one channel of one entry by 8, and eight
//    use the palette's order (thorough_moves.h): four exchange an entry of a pair with one of the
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

#include <array>
#include <cstdint>

#include "optimiser/texture_job.h"
#include "optimiser/thorough_search.h"
#include "optimiser/worker.h"
#include "platform/random.h"

inline constexpr int thorough_min_effort = 1;
inline constexpr int thorough_max_effort = 100;
inline constexpr int thorough_trials_per_effort = 10000;
// The climb's threshold above effort 1: its start, per mille of the mean block error, and the
// share of the climb, at its end, with no threshold.
inline constexpr int threshold_start_permille = 1000;
inline constexpr int threshold_flat_percent = 10;

// The threshold after done of the climb's trials: start falling linearly to 0 at
// (100 - threshold_flat_percent)% of climb, 0 from there on.
int32_t climb_threshold(int32_t start, int64_t done, int64_t climb);

// The thread's entry, in place of run_worker, for an effort from 1 to 100 (clamped to that
// range). Runs the start, then climb trials and refinements until iterations reaches
// effort x 10,000, then the final refinement, and sets state to stopped. Stops before its next
// trial when stop is set (state stays running, the palette the best one found). Holds the job's
// lock for each trial, from the palette save to the decision, and gives way to a waiting reader
// between trials, as run_worker does (but yields only then, where run_worker yields before every
// trial). Allocates its tables once; should that fail, it runs run_worker instead.
void run_thorough_worker(TextureJob* job, int effort, const StopFlag& stop);

// run_thorough_worker's search in s, which it fills afresh (s.tally then tells how each move did).
void run_thorough_search(TextureJob& job, int effort, ThoroughSearch& s, const StopFlag& stop);

// Fills the search's tables from job.source, builds the start palette and starts the search's
// generator afresh.
void start_thorough_search(const TextureJob& job, ThoroughSearch& s);

// The start palette of the job whose tables s holds: 64 groups of four colours along a short
// path, on the grid and never black. Measures blocks in lanes where that is exact (s.lanes_exact);
// build_start_palette_plain, one pixel at a time, is the palette it must make.
void build_start_palette(ThoroughSearch& s, std::array<uint32_t, palette_size>& palette);
void build_start_palette_plain(ThoroughSearch& s, std::array<uint32_t, palette_size>& palette);

// The palette a refinement step tries: every entry that codes a pixel of the kept coding set to
// the per-channel medians of those pixels (or, were that black, the best colour on the grid that
// is not). With every window and pixel's entry kept, no colour on the grid codes an entry's pixels
// with less error, so for a source on the grid the coding under this palette is never worse than
// the kept one. Expects the job's palette to be the one the kept coding was made with. Finds each
// pixel's entry in lanes where they are exact (s.lanes_exact), else one pixel at a time, the
// same either way.
void median_palette(const TextureJob& job, ThoroughSearch& s,
                    std::array<uint32_t, palette_size>& palette);

// One trial of the given move: under the job's lock, save the palette, apply the move (advancing
// the change counter of every entry whose value changes), encode into the fitting's own picture
// and take its error. An error below s.accepted_error (plus s.threshold for the climb's moves;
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
