// The thorough search's trials, its refinement rounds and its climb (thorough.h tells how they
// go together).
#include "optimiser/thorough/search.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <new>

#include "optimiser/fast/fitting_fast.h"
#include "optimiser/fitting.h"
#include "optimiser/thorough/moves.h"
#include "optimiser/thorough/start.h"
#include "optimiser/thorough/support.h"
#include "optimiser/trial.h"
#include "optimiser/worker.h"
#include "platform/system.h"

namespace {

constexpr int climb_round_trials = 2500;  // climb trials between two refinements
constexpr int refine_trial_limit = 64;    // per refinement, so a budget is never far exceeded
// The search's trials per effort for every distinct block that loses to its own best colours after
// the refined start, up to thorough_trials_per_effort.
constexpr int trials_per_losing_block = 8;
// The counters are accepted only by a kept trial, and the budget, not the worker's rule, ends
// the search. It yields between trials only to a waiting reader.
constexpr TrialRules thorough_rules{
    .accept_counters_on_equal = false, .stopping_rule = false, .yield_every_trial = false};

}  // namespace

bool thorough_trial(TextureJob& job, ThoroughSearch& s, ThoroughMove move)
{
    assert(s.source.kernels && job.source && job.result && "a job loaded, s started for it");
    auto make_move = [&](const std::array<uint32_t, palette_size>& saved_palette) {
        switch (move) {
        case ThoroughMove::start:
            for (int e = 0; e < palette_size; ++e)
                set_entry(job, e, s.source.start_palette[size_t(e)]);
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
    const int32_t before = s.climb.accepted_error;
    // Only the climb's moves may take a worse palette (and only when the threshold is not 0, at
    // an effort above 1); the start and a refinement keep only a strictly lower error.
    const bool may_worsen = move == ThoroughMove::mutate || move == ThoroughMove::aimed ||
        move == ThoroughMove::nudge || move == ThoroughMove::cross || move == ThoroughMove::pair ||
        move == ThoroughMove::window;
    const int32_t below = move == ThoroughMove::best ? far_error
        : may_worsen                                 ? s.climb.accepted_error + s.climb.threshold
                                                     : s.climb.accepted_error;

    const bool kept = run_trial_step(
                          job, thorough_rules, TrialBar{s.climb.accepted_error, below}, make_move,
                          [&] { return encode_coded_with(job, kernels); },
                          [&](bool new_best) {
                              // The counters follow the palette the climb stands on, so the block
                              // cache holds the best windows of that palette; result codes
                              // job.best_palette, which the trial step sets with a new best.
                              s.climb.accepted_error = job.current_error;
                              s.climb.kept_window = job.block_window;
                              s.climb.by_window_fresh = false;
                              s.climb.kept_error = job.block_error;
                              if (new_best)
                                  write_coded_to_result(job, kernels);
                          },
                          [] {}, [&] { check_transparency_fast(job); }) == TrialEnd::kept;

    MoveTally& tally = s.climb.tally[size_t(move)];
    ++tally.trials;
    if (kept) {
        ++tally.kept;
        // The first kept trial measures from the unfitted error: not a gain of the move's.
        if (before != unmeasured_error)
            tally.gain += before - s.climb.accepted_error;
    }
    return kept;
}

int refine_coding(TextureJob& job, ThoroughSearch& s, int max_trials, const StopFlag& stop)
{
    int trials = 0;
    auto step = [&](ThoroughMove move) {
        // A coding without error has nothing to refine.
        if (trials >= max_trials || stop.load() || job.best_error == 0)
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
    if (stop.load())
        return;
    const std::unique_ptr<ThoroughSearch> search(new (std::nothrow) ThoroughSearch);
    if (!search) {
        run_worker(job, stop);
        return;
    }
    run_thorough_search(*job, effort, *search, stop);
}

namespace {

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

}  // namespace

int32_t climb_threshold(int32_t start, int64_t done, int64_t climb)
{
    const int64_t fall = std::max<int64_t>(1, climb * (100 - threshold_flat_percent) / 100);
    if (start <= 0 || done >= fall)
        return 0;
    return int32_t(int64_t(start) * (fall - done) / fall);
}

namespace {

// Whether no trial can lower the best error any more: it is 0, or the climb stands on the best
// palette and no block loses anything to its own best colours, so that no move has a target.
bool nothing_to_gain(const TextureJob& job, const ThoroughSearch& s)
{
    if (job.best_error == 0)
        return true;
    if (s.climb.accepted_error != job.best_error)
        return false;
    for (int slot = 0; slot < block_count; ++slot)
        if (s.climb.kept_error[size_t(slot)] > s.source.own_error[size_t(slot)])
            return false;
    return true;
}

// trials_per_losing_block for every distinct block of which a copy loses to its own best colours
// in the kept coding: a texture of few kinds of block, or one coded almost as well as its blocks
// allow, takes few trials.
int64_t losing_block_trials(ThoroughSearch& s)
{
    auto& losing = s.scratch.distinct_losing;
    std::fill(losing.begin(), losing.begin() + s.source.distinct_blocks, uint8_t(0));
    int64_t count = 0;
    for (int slot = 0; slot < block_count; ++slot) {
        if (s.climb.kept_error[size_t(slot)] <= s.source.own_error[size_t(slot)])
            continue;
        uint8_t& seen = losing[size_t(s.source.distinct_of[size_t(slot)])];
        count += seen == 0;
        seen = 1;
    }
    return trials_per_losing_block * count;
}

// Stopped early: the job ends on the best palette, which result codes.
void end_on_best(TextureJob& job)
{
    std::lock_guard lock(job.mutex);
    job.palette = job.best_palette;
}

}  // namespace

void run_thorough_search(TextureJob& job, int effort, ThoroughSearch& s, const StopFlag& stop,
                         const ThoroughKernels& kernels)
{
    if (stop.load())
        return;
    effort = std::clamp(effort, thorough_min_effort, thorough_max_effort);
    start_thorough_search(job, s, kernels);
    thorough_trial(job, s, ThoroughMove::start);
    refine_coding(job, s, refine_trial_limit, stop);
    // The budget follows what the refined start leaves to gain. Above effort 1 the threshold
    // starts at a share of the mean block error of the refined start and falls over the whole
    // climb, so a longer budget cools more slowly; effort 1 climbs with none.
    const int64_t climb_start = job.iterations;
    const int64_t budget = int64_t(effort) *
        std::min<int64_t>(thorough_trials_per_effort, climb_start + losing_block_trials(s));
    const int64_t climb = std::max<int64_t>(1, budget - climb_start);
    const int32_t start_threshold = effort < 2
        ? 0
        : int32_t(int64_t(job.best_error) * threshold_start_permille /
                  (1000 * int64_t(block_count)));
    int64_t next_refinement = climb_round_trials;
    bool finished = nothing_to_gain(job, s);
    while (job.iterations < budget && !finished) {
        if (stop.load()) {
            end_on_best(job);
            return;
        }
        s.climb.threshold = climb_threshold(start_threshold, job.iterations - climb_start, climb);
        bool changed = thorough_trial(job, s, climb_move(next_random(s.climb.rng)));
        if (job.iterations >= next_refinement && job.iterations < budget) {
            refine_coding(job, s, refine_trial_limit, stop);
            next_refinement = job.iterations + climb_round_trials;
            changed = true;
        }
        // Asked only when the kept coding has changed.
        finished = changed && nothing_to_gain(job, s);
    }
    s.climb.threshold = 0;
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
