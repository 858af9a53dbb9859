#include "common/search_alone.h"

#include <thread>

#include "optimiser/worker.h"
#include "platform/random.h"

bool search_alone(TextureJob& job, const std::string& path, int load_number)
{
    Rng rng;
    for (long k = 512L * load_number; k > 0; --k)
        next_random(rng);
    if (!load_job(job, path, rng))
        return false;
    std::thread worker(run_worker, &job);
    worker.join();
    return true;
}
