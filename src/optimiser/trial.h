// The one trial step of every search (the worker's hill climb and the thorough search): under the
// job's lock, save the palette, make the move, encode and take the error, then keep an error below
// the bar (a strictly lower one for the worker) or restore the palette, and run the transparency
// check on every 16th trial. What differs between the searches is handed in: the bar, the move,
// when the counters are accepted, whether the stopping rule applies, and what keeping, undoing
// and checking do to result.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "optimiser/texture_job.h"
#include "platform/system.h"

// Every this many trials (by iterations) the transparency check runs.
inline constexpr int transparency_check_period = 16;
// The worker's stopping rule: improvements * stop_factor < iterations ends the job.
inline constexpr int stop_factor = 20;

// The job's lock, for a thread that reads the job while its worker runs: granted at the end of
// the worker's current trial at the latest.
std::unique_lock<std::mutex> lock_job_for_reading(TextureJob& job);

// The job's lock, for its worker at the start of a trial: yields once when yield_first, and then
// as long as a reader waits, since the worker would otherwise take the lock back before a
// sleeping reader wakes.
std::unique_lock<std::mutex> lock_job_for_trial(TextureJob& job, bool yield_first);

// Whole seconds (or milliseconds) from a float64 time: nearest integer, exact halves to even.
int32_t round_half_even(double value);

struct TrialRules {
    // The worker accepts the change counters whenever the error does not rise, so that an equal
    // trial's windows count as unchanged; the thorough search only with a kept trial, so that the
    // block cache always holds the best windows of the palette kept.
    bool accept_counters_on_equal;
    // Whether the worker's stopping rule applies: it sets state to stopped and ends the trial
    // before iteration_seconds is set (iteration_seconds is that of the last trial that did not
    // end the job).
    bool stopping_rule;
    // Whether the worker yields before every trial even when no reader waits (run_worker does;
    // the thorough search, whose trials are counted and not timed, spares the system call).
    bool yield_every_trial;
};

enum class TrialEnd { kept, not_kept, stopped };

// What a trial is measured against: the error of the palette it starts from, and the error it
// must be below to be kept. The worker keeps only a new best (both are best_error); the thorough
// search may keep a somewhat worse palette, while best_error stays the best error found.
struct TrialBar {
    int32_t standing;
    int32_t below;
};

// One trial. move(saved_palette) changes job.palette (advancing change_count of what it
// changes); encode() codes under it, mutating nothing but the picture, and returns the error;
// keep(new_best) runs for a kept trial (with current_error still the trial's error) and undo()
// for one that is not, both under the lock and after the job's fields are set; check() is the
// transparency check. improvements, best_error, best_palette, display_pending and
// last_gain_seconds change only with a new best, and current_error is best_error again once the
// trial ends.
template <typename Move, typename Encode, typename Keep, typename Undo, typename Check>
TrialEnd run_trial_step(TextureJob& job, const TrialRules& rules, const TrialBar& bar, Move&& move,
                        Encode&& encode, Keep&& keep, Undo&& undo, Check&& check)
{
    const double t0 = timer_seconds();
    // The lock is taken before the palette is touched, so the display never reads a palette or a
    // result in the middle of a trial; it waits for at most one trial.
    const std::unique_lock<std::mutex> lock = lock_job_for_trial(job, rules.yield_every_trial);
    const std::array<uint32_t, palette_size> saved_palette = job.palette;
    move(saved_palette);
    const int32_t error = encode();
    job.current_error = error;
    ++job.iterations;
    const bool kept = error < bar.below;
    if (kept || (rules.accept_counters_on_equal && error == bar.standing))
        job.accepted_count = job.change_count;
    if (kept) {
        const bool new_best = error < job.best_error;
        if (new_best) {
            ++job.improvements;
            job.best_error = error;
            job.best_palette = job.palette;
            job.display_pending = 1;
            job.last_gain_seconds = round_half_even(timer_seconds() - job.start_time);
        }
        keep(new_best);
    } else {
        job.palette = saved_palette;
        undo();
    }
    // The status line shows the best error found, whatever palette the search stands on.
    job.current_error = job.best_error;

    if (job.iterations % transparency_check_period == 0)
        check();

    if (rules.stopping_rule && int64_t(job.improvements) * stop_factor < job.iterations) {
        job.state = JobState::stopped;
        return TrialEnd::stopped;
    }
    job.iteration_seconds = timer_seconds() - t0;
    return kept ? TrialEnd::kept : TrialEnd::not_kept;
}

// The trial of a search that keeps only a new best (a strictly lower error than best_error).
template <typename Move, typename Encode, typename Keep, typename Undo, typename Check>
TrialEnd run_trial_step(TextureJob& job, const TrialRules& rules, Move&& move, Encode&& encode,
                        Keep&& keep, Undo&& undo, Check&& check)
{
    return run_trial_step(
        job, rules, TrialBar{job.best_error, job.best_error}, move, encode, [&](bool) { keep(); },
        undo, check);
}
