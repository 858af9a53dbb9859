/*
 * Rounds times, and shares a job's mutex so that its worker lets counted readers go first.
 */
#include "optimiser/trial.h"

#include <cmath>

int32_t round_half_even(double value)
{
    // nearbyint rounds exact halves to even under the default rounding mode.
    return int32_t(std::nearbyint(value));
}

std::unique_lock<std::mutex> lock_job_for_reading(TextureJob& job)
{
    ++job.readers_waiting;
    std::unique_lock lock(job.mutex);
    --job.readers_waiting;
    return lock;
}

std::unique_lock<std::mutex> lock_job_for_trial(TextureJob& job, bool yield_first)
{
    if (yield_first)
        yield_thread();
    // Waits without holding the mutex, since a reader must acquire it before lowering the count.
    while (job.readers_waiting.load() != 0)
        yield_thread();
    return std::unique_lock(job.mutex);
}
