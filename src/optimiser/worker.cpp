#include "optimiser/worker.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdio>

#include "optimiser/fast/fitting_fast.h"
#include "optimiser/fitting.h"
#include "optimiser/mutation.h"
#include "platform/system.h"

std::atomic<int32_t> stop_all{0};

namespace {

constexpr int transparency_check_period = 16;
constexpr int stop_factor = 20;

void hex_colour(char (&text)[7], uint32_t pixel)
{
    std::snprintf(text, sizeof text, "%06X", unsigned(pixel & 0xFFFFFF));
}

void print_transparency_error(uint32_t source, uint32_t result)
{
    char source_text[7], result_text[7];
    hex_colour(source_text, source);
    hex_colour(result_text, result);
    std::printf("massive trans error %s %s\n", source_text, result_text);
    std::fflush(stdout);
}

}  // namespace

int32_t round_half_even(double value)
{
    // nearbyint rounds exact halves to even under the default rounding mode.
    return int32_t(std::nearbyint(value));
}

int32_t image_distance_plain(const TextureJob& job)
{
    assert(has_texture_images(job));
    const uint32_t* s = job.source->pixels;
    const uint32_t* r = job.result->pixels;
    int32_t sum = 0;
    for (int i = 0; i < texture_pixels; ++i)
        sum += colour_distance(s[i], r[i]);
    return sum;
}

int32_t image_distance(const TextureJob& job)
{
    assert(has_texture_images(job));
    const Image& s = *job.source;
    const Image& r = *job.result;
    const FittingKernels& k = fitting_kernels();
    if (s.pitch == texture_size * 4 && r.pitch == texture_size * 4)
        return k.image_distance(s.pixels, r.pixels, texture_pixels);
    int32_t sum = 0;
    for (int y = 0; y < texture_size; ++y)
        sum += k.image_distance(image_row(s, y), image_row(r, y), texture_size);
    return sum;
}

bool check_transparency(const TextureJob& job)
{
    assert(has_texture_images(job));
    const uint32_t* s = job.source->pixels;
    const uint32_t* r = job.result->pixels;
    // Chunks are tested without branches, which the compiler vectorises; only a chunk holding a
    // mismatch is scanned pixel by pixel for the first one.
    constexpr int chunk = 64;
    int first = 0;
    for (; first < texture_pixels; first += chunk) {
        uint32_t mismatch = 0;
        for (int i = first; i < first + chunk; ++i)
            mismatch |= uint32_t((s[i] & 0xFFFFFF) == 0) ^ uint32_t((r[i] & 0xFFFFFF) == 0);
        if (mismatch)
            break;
    }
    for (int i = first; i < texture_pixels; ++i) {
        if (is_transparent(s[i]) != is_transparent(r[i])) {
            print_transparency_error(s[i], r[i]);
            return true;
        }
    }
    return false;
}

bool check_transparency_fast(const TextureJob& job)
{
    const int first = noted_transparency_mismatch(job);
    if (first < 0)
        return check_transparency(job);
    if (first == texture_pixels)
        return false;
    const int x = first % texture_size, y = first / texture_size;
    print_transparency_error(image_row(*job.source, y)[x], image_row(*job.result, y)[x]);
    return true;
}

std::unique_lock<std::mutex> lock_job_for_reading(TextureJob& job)
{
    ++job.readers_waiting;
    std::unique_lock lock(job.mutex);
    --job.readers_waiting;
    return lock;
}

std::unique_lock<std::mutex> lock_job_for_trial(TextureJob& job)
{
    yield_thread();
    while (job.readers_waiting.load() != 0)
        yield_thread();
    return std::unique_lock(job.mutex);
}

namespace {

// The steps of a trial. code_and_measure mutates nothing but the picture and returns the trial's
// error; keep_result runs for a kept trial, undo_result for one that is not, both before the lock
// is released; check_result runs the transparency check on every 16th trial.
template <typename CodeAndMeasure, typename KeepResult, typename UndoResult, typename CheckResult>
bool trial_steps(TextureJob& job, Rng& rng, CodeAndMeasure code_and_measure, KeepResult keep_result,
                 UndoResult undo_result, CheckResult check_result)
{
    const double t0 = timer_seconds();
    // The lock is taken before the palette is touched, so the display never reads a palette or a
    // result in the middle of a trial; it waits for at most one trial.
    const std::unique_lock<std::mutex> lock = lock_job_for_trial(job);
    const std::array<uint32_t, palette_size> saved_palette = job.palette;
    mutate_palette(job, rng);
    const int32_t error = code_and_measure();
    job.current_error = error;
    ++job.iterations;
    if (error <= job.best_error)
        job.accepted_count = job.change_count;
    if (error < job.best_error) {
        ++job.improvements;
        job.best_error = error;
        job.display_pending = 1;
        job.last_gain_seconds = round_half_even(timer_seconds() - job.start_time);
        keep_result();
    } else {
        job.palette = saved_palette;
        job.current_error = job.best_error;
        undo_result();
    }

    if (job.iterations % transparency_check_period == 0)
        check_result();

    if (int64_t(job.improvements) * stop_factor < job.iterations) {
        job.state = JobState::stopped;
        return false;
    }
    job.iteration_seconds = timer_seconds() - t0;
    return true;
}

}  // namespace

bool run_trial(TextureJob& job, Rng& rng)
{
    if (!job.fitting_cache)
        return run_trial_with(job, rng, encode_blocks, image_distance);
    return run_trial_fast_with(job, rng, fitting_kernels());
}

bool run_trial_with(TextureJob& job, Rng& rng, EncodeFunction encode, MeasureFunction measure)
{
    return trial_steps(
        job, rng,
        [&] {
            copy_image(*job.backup, *job.result);
            encode(job);
            return measure(job);
        },
        [] {},
        [&] {
            copy_image(*job.result, *job.backup);
            forget_result_coding(job);
        },
        [&] { check_transparency(job); });
}

bool run_trial_fast_with(TextureJob& job, Rng& rng, const FittingKernels& kernels)
{
    assert(job.fitting_cache && has_texture_images(job));
    // The fitting keeps the trial's windows and errors in a picture of its own, kept or not;
    // result, which holds the kept coding, is written only when the trial is kept.
    return trial_steps(
        job, rng, [&] { return encode_coded_with(job, kernels); },
        [&] { write_coded_to_result(job, kernels); }, [] {}, [&] { check_transparency_fast(job); });
}

void run_worker(TextureJob* job)
{
    // A thread started by the raised main thread would inherit the raise.
    set_thread_idle_priority();
    Rng& rng = thread_rng();
    while (stop_all.load() == 0) {
        if (!run_trial(*job, rng))
            return;
    }
}
