/*
 * Loads one texture with a fresh generator advanced by the load number, then searches it on a
 * worker thread joined before returning.
 */
#include "common/search_alone.h"

#include <thread>

#include "common/never_stop.h"
#include "optimiser/load_job.h"
#include "optimiser/worker.h"
#include "platform/random.h"

bool load_alone(TextureJob& job, const std::string& path, long load_number)
{
    Rng rng;
    // Load 0 skips no draws; load 2 skips 1024.
    for (long k = 512L * load_number; k > 0; --k)
        next_random(rng);
    return load_job(job, path, rng);
}

bool search_alone(TextureJob& job, const std::string& path, int load_number)
{
    if (!load_alone(job, path, load_number))
        return false;
    std::thread worker(run_worker, &job, std::cref(never_stop));
    worker.join();
    return true;
}
