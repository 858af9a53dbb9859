/*
 * Climbs towards a lower image error by repeating trials, each of which mutates the palette, codes
 * the source under it, measures the error and is kept or undone inside run_trial_step. Without
 * job.fitting_cache a trial codes straight into result and backup holds the copy to return to;
 * with it, result is touched only on a keep. The transparency check prints its finding and its
 * answer is dropped here, so a mismatch does not end the climb.
 */
#include "optimiser/worker.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdio>

#include "optimiser/fast/fitting_fast.h"
#include "optimiser/fitting.h"
#include "optimiser/mutation.h"
#include "optimiser/trial.h"
#include "platform/system.h"

namespace {

// The hill climb accepts the counters whenever the error does not rise, and stops by its rule.
constexpr TrialRules worker_rules{
    .accept_counters_on_equal = true, .stopping_rule = true, .yield_every_trial = true};

void hex_colour(char (&text)[7], uint32_t pixel)
{
    // The mask drops the top byte, so the text is six digits and its terminator fills the seventh
    // char: 0xFF00A0F8 gives 00A0F8.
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

int32_t image_distance_plain(const TextureJob& job)
{
    assert(has_texture_images(job));
    const uint32_t* s = job.source->pixels;
    const uint32_t* r = job.result->pixels;
    // The largest total, 65,536 * 765 = 50,135,040, fits in 32 bits.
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
    // One call over all pixels needs rows without gaps, a pitch of 256 * 4 = 1024 bytes; otherwise
    // the rows are summed one by one.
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
    // After a chunk with a mismatch this starts at that chunk's first pixel; when none had one,
    // first is already texture_pixels and the loop is skipped.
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
    // A negative answer means a full scan, texture_pixels means no mismatch, and anything else is
    // the pixel's index in row order: 600 is x 88, y 2.
    if (first < 0)
        return check_transparency(job);
    if (first == texture_pixels)
        return false;
    const int x = first % texture_size, y = first / texture_size;
    print_transparency_error(image_row(*job.source, y)[x], image_row(*job.result, y)[x]);
    return true;
}

bool run_trial(TextureJob& job, Rng& rng)
{
    if (!job.fitting_cache)
        return run_trial_with(job, rng, encode_blocks, image_distance);
    return run_trial_fast_with(job, rng, fitting_kernels());
}

bool run_trial_with(TextureJob& job, Rng& rng, EncodeFunction encode, MeasureFunction measure)
{
    return run_trial_step(
               job, worker_rules, [&](const auto&) { mutate_palette(job, rng); },
               [&] {
                   // The copy must come before encode, which overwrites result; undo has nothing
                   // else to restore it from.
                   copy_image(*job.backup, *job.result);
                   encode(job);
                   return measure(job);
               },
               [] {},
               [&] {
                   copy_image(*job.result, *job.backup);
                   forget_result_coding(job);
               },
               [&] { check_transparency(job); }) != TrialEnd::stopped;
}

bool run_trial_fast_with(TextureJob& job, Rng& rng, const FittingKernels& kernels)
{
    assert(job.fitting_cache && has_texture_images(job));
    // The fitting keeps the trial's windows and errors in a picture of its own, kept or not;
    // result, which holds the kept coding, is written only when the trial is kept.
    return run_trial_step(
               job, worker_rules, [&](const auto&) { mutate_palette(job, rng); },
               [&] { return encode_coded_with(job, kernels); },
               [&] { write_coded_to_result(job, kernels); }, [] {},
               [&] { check_transparency_fast(job); }) != TrialEnd::stopped;
}

void run_worker(TextureJob* job, const StopFlag& stop)
{
    Rng& rng = thread_rng();
    while (!stop.load()) {
        // With 3 improvements the job ends at iteration 61, since 3 * 20 < 61. Leaving through
        // stop does not change job.state.
        if (!run_trial(*job, rng))
            return;
    }
}
