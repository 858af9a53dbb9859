// Jobs built in memory for the search tests, without a file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_folder.h"
#include "common/texture_file.h"
#include "optimiser/fast/fitting_fast.h"
#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"

// A job as a load leaves it (load_job of a blank texture, with a generator at state 1: its random
// grid palette, every window changed, the cache cleared), then with source pixel (x, y) =
// pixel(x, y) taken as already quantised. Null, failing the test, when the load fails. A test
// that writes source afterwards calls prepare_job_caches again before encoding.
inline std::unique_ptr<TextureJob> make_job(const std::function<uint32_t(int, int)>& pixel)
{
    TempFolder folder;
    const std::string path = write_texture(folder.file("blank.bmp"), [](int, int) { return 0u; });
    auto job = std::make_unique<TextureJob>();
    Rng rng;
    if (!load_job(*job, path, rng)) {
        ADD_FAILURE() << "cannot load " << path;
        return nullptr;
    }
    for (int y = 0; y < texture_size; ++y)
        for (int x = 0; x < texture_size; ++x)
            image_row(*job->source, y)[x] = pixel(x, y);
    prepare_job_caches(*job);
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
