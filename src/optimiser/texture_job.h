// The texture job: everything about one texture being searched, and its loading.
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

// Loads the texture at path into the job, on the thread whose generator serves the palette.
// The job's images and fitting tables are created by its first load and reused afterwards.
//
// On success: name is the part of path after its last "/" (a backslash is part of a name),
// source holds the file over a 0xFFFF00FF fill (so uncovered pixels never keep an earlier
// texture's), quantised to multiples of 8; the palette is 256 random colours on that grid (512
// draws from rng, never black), every window counts as changed, the block cache is cleared and the
// statistics are reset and state is running. display_pending, iteration_seconds and thread keep
// what they held.
//
// Returns false, changing nothing the display shows and drawing nothing, when the path is not
// a readable file or read_bmp does not read it completely; false also when an image or the
// fitting tables cannot be created, and when stop_requested (asked as read_bmp asks it, on the
// loading thread) returned true: a load given up for a stop. With failure given, a false return
// leaves the reason there: cannot_open, out_of_memory, or what read_bmp returned (cancelled for
// the stop).
bool load_job(TextureJob& job, const std::string& path, Rng& rng,
              const std::function<bool()>& stop_requested = {}, ImageResult* failure = nullptr);

// The same load, except that the start palette is drawn from a generator of the texture's own:
// its state starts at content_seed(source), so the start, and with it the whole search, depends
// on the texture's pixels alone, not on what was loaded before it.
bool load_job_seeded_by_content(TextureJob& job, const std::string& path,
                                const std::function<bool()>& stop_requested = {},
                                ImageResult* failure = nullptr);

// Both loads with the file read as read_picture reads it under read_options (the BMP reader
// alone unless any_format), and, when read is given, what the read gave: its format, the
// picture's size and, after a failure, the reason (cannot_open for a path that is not a
// readable file, out_of_memory when an image or the tables cannot be created).
bool load_job(TextureJob& job, const std::string& path, Rng& rng,
              const PictureReadOptions& read_options, PictureRead* read = nullptr);
bool load_job_seeded_by_content(TextureJob& job, const std::string& path,
                                const PictureReadOptions& read_options,
                                PictureRead* read = nullptr);

// The 32-bit FNV-1a hash (offset basis 2166136261, prime 16777619) of a quantised 256x256
// source: for every pixel in row order, top row first, its blue, green and red bytes in that
// order. The alpha byte is left out, as the search never looks at it.
uint32_t content_seed(const Image& source);

// The byte quantisation of a load: to the nearest multiple of 8, halves up, 252-255 to 248.
inline uint8_t quantise_byte(uint8_t b)
{
    int q = b + (b & 7);
    return uint8_t((q > 255 ? 255 : q) & ~7);
}
