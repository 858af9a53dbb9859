// The optimisation worker: a random-mutation hill climb over one job's palette, on a thread of
// its own, and the checks it makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "optimiser/texture_job.h"
#include "optimiser/trial.h"

// Handed to every worker by whoever starts it (the driver), and set once at shutdown: the worker
// stops before its next trial.
using StopFlag = std::atomic<bool>;

// The thread's entry. Repeats trials (mutate, encode, measure; keep only a strictly lower error,
// otherwise restore palette and result) until stop is set before a trial, or until
// improvements * 20 < iterations, when it sets state to stopped. Draws from the calling thread's
// generator. Holds the job's mutex from the palette save to the end of each trial. Runs at the
// priority of the thread that calls it: the caller chooses it.
void run_worker(TextureJob* job, const StopFlag& stop);

// One trial of run_worker, with the generator given; returns false when the stopping rule fired.
// - job: loaded (load_job), its worker not running on another thread.
bool run_trial(TextureJob& job, Rng& rng);

// The same trial with the fitting and the error measure given, so the plain versions can run the
// very same steps as the oracle of the fast ones.
using EncodeFunction = void (*)(TextureJob& job);
using MeasureFunction = int32_t (*)(const TextureJob& job);
bool run_trial_with(TextureJob& job, Rng& rng, EncodeFunction encode, MeasureFunction measure);

// run_trial's own steps, with the fast fitting's kernels given: the trial chooses every block's
// window in the fitting's picture, takes its error from the per-block errors kept beside it, and
// codes the blocks that differ into result only when the trial is kept, so that neither a backup
// of result nor an error pass is needed; the transparency check is check_transparency_fast.
// Every field of the job, result included, and every line printed end as run_trial_with with the
// plain fitting and error pass leaves them. The job's fitting tables must exist (load_job makes
// them).
struct FittingKernels;
bool run_trial_fast_with(TextureJob& job, Rng& rng, const FittingKernels& kernels);

// Total |dR| + |dG| + |dB| of result against source over all 65,536 pixels.
// - job: source and result 256x256 images (as in every function here; assert in debug builds).
int32_t image_distance(const TextureJob& job);
int32_t image_distance_plain(const TextureJob& job);

// Prints "massive trans error %s %s\n" (source and result pixel as six upper-case hex digits)
// for the first pixel, in row order, where exactly one of source and result is transparent.
// Returns whether it found one.
bool check_transparency(const TextureJob& job);

// check_transparency for the trials that write result through the fast fitting
// (write_coded_to_result), printing and returning exactly what it would: when result's coding is
// known, only the blocks noted with a mismatch as they were written are scanned.
bool check_transparency_fast(const TextureJob& job);
