// The texture job: everything about one texture being searched (load_job.h loads it).
//
// The batch driver owns one of these per slot (--jobs) for the whole run and reloads each for
// every file that passes through its slot; the search (fitting.h, mutation.h, worker.h) works on
// one handed to it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "image/image.h"
#include "image/picture.h"
#include "optimiser/coding.h"
#include "platform/random.h"

inline constexpr int32_t unmeasured_error = 0x3000000;  // above any total error (65536 * 765)

// Where a job's search stands. The worker sets stopped when its stopping rule fires; the driver
// sets collected once it has taken the result, and load_job sets running.
enum class JobState : int32_t { running, stopped, collected };

struct FittingCache;  // the fast fitting's per-job tables (fast/cache.h)
struct FittingCacheDeleter {
    void operator()(FittingCache* cache) const;
};

struct TextureJob {
    std::array<uint32_t, palette_size> palette{};
    // The palette of best_error, which result codes: what readers show. Between trials it is
    // palette, except while a search stands on a worse palette than its best (the thorough
    // search above effort 1).
    std::array<uint32_t, palette_size> best_palette{};
    // Per entry: changes made by the mutation, counting modulo 256.
    std::array<uint8_t, palette_size> change_count{};
    // Per entry: change_count when the worker last accepted the counters; a window whose four
    // entries all match counts as unchanged.
    std::array<uint8_t, palette_size> accepted_count{};
    // Block cache, column-major: block column bx, row by uses slot bx * 64 + by.
    std::array<int32_t, block_count> block_error{};
    std::array<int16_t, block_count> block_window{};
    std::optional<Image> source;  // quantised texture; not written after the load
    // The texture coded with the current palette. The fast fitting tracks what it holds: any
    // other writer calls forget_result_coding (fast/fitting_fast.h) afterwards.
    std::optional<Image> result;
    std::optional<Image> backup;  // result before the trial, for run_trial_with; load scratch
    int32_t best_error = 0;
    int32_t current_error = 0;
    int32_t improvements = 0;
    int32_t iterations = 0;
    int32_t display_pending = 0;  // a kept trial the display has not drawn yet
    std::atomic<JobState> state{JobState::running};
    int32_t last_gain_seconds = 0;
    // Held by the worker from its palette save to the end of each trial, and by the display while
    // it reads the job, so palette, result and statistics are never seen half-written.
    std::mutex mutex;
    // Readers waiting for mutex: the worker gives way to them between trials, since it would
    // otherwise take the lock back before a sleeping waiter wakes.
    std::atomic<int32_t> readers_waiting{0};
    std::thread thread;
    double iteration_seconds = 0;  // the last trial that did not end the job
    double start_time = 0;
    std::string name;
    // Tables of the fast fitting, made from source by prepare_job_caches (fast/fitting_fast.h;
    // load_job calls it).
    std::unique_ptr<FittingCache, FittingCacheDeleter> fitting_cache;
};

// True when source and result exist and are 256x256, as load_job makes them: what the search's
// functions expect of a job.
inline bool has_texture_images(const TextureJob& job)
{
    auto full = [](const std::optional<Image>& image) {
        return image && image->width == texture_size && image->height == texture_size;
    };
    return full(job.source) && full(job.result);
}
