// Jobs built in memory for the search tests, without a file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "optimiser/texture_job.h"

// A job as a load leaves it, with source pixel (x, y) = pixel(x, y) taken as already quantised,
// a palette of the given colours (or the load's random grid colours from a generator at state 1),
// every window changed and the cache cleared. A test that writes source afterwards calls
// prepare_job_caches again before encoding.
inline std::unique_ptr<TextureJob> make_job(const std::function<uint32_t(int, int)>& pixel)
{
    auto job = std::make_unique<TextureJob>();
    job->source = create_image(texture_size, texture_size);
    job->result = create_image(texture_size, texture_size);
    job->backup = create_image(texture_size, texture_size);
    for (int y = 0; y < texture_size; ++y)
        for (int x = 0; x < texture_size; ++x)
            image_row(*job->source, y)[x] = pixel(x, y);
    prepare_job_caches(*job);
    Rng rng;
    for (int i = 0; i < palette_size; ++i) {
        const uint32_t a = uint32_t(next_random(rng));
        const uint32_t b = uint32_t(next_random(rng));
        const uint32_t c = (a ^ (b << 15)) & 0xF8F8F8;
        job->palette[i] = c ? c : 0x080808;
    }
    job->change_count.fill(0);
    job->accepted_count.fill(255);
    job->block_error.fill(unfitted_block_error);
    job->block_window.fill(0);
    job->best_error = unmeasured_error;
    return job;
}

// A second job with the same source and the same search state.
inline std::unique_ptr<TextureJob> twin_job(const TextureJob& job)
{
    auto twin = make_job([&](int x, int y) { return image_row(*job.source, y)[x]; });
    twin->palette = job.palette;
    twin->change_count = job.change_count;
    twin->accepted_count = job.accepted_count;
    twin->block_error = job.block_error;
    twin->block_window = job.block_window;
    copy_image(*twin->result, *job.result);
    twin->best_error = job.best_error;
    twin->current_error = job.current_error;
    twin->improvements = job.improvements;
    twin->iterations = job.iterations;
    return twin;
}

// Marks every window unchanged, as after a kept trial.
inline void accept_counters(TextureJob& job) { job.accepted_count = job.change_count; }
