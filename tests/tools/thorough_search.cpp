// Writes the result that the thorough search alone makes for one texture, as reference_search does
// for the default search: thorough_search TEXTURE LOAD_NUMBER EFFORT OUTPUT, where LOAD_NUMBER is
// the texture's place among the run's successful loads (0 for the first).
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/never_stop.h"
#include "common/search_alone.h"
#include "image/image.h"
#include "optimiser/thorough/thorough.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: thorough_search TEXTURE LOAD_NUMBER EFFORT OUTPUT\n");
        return 2;
    }
    const int effort = std::atoi(argv[3]);
    if (effort < thorough_min_effort || effort > thorough_max_effort) {
        std::fprintf(stderr, "thorough_search: EFFORT must be %d to %d\n", thorough_min_effort,
                     thorough_max_effort);
        return 2;
    }
    TextureJob job;
    if (!load_alone(job, argv[1], std::atol(argv[2]))) {
        std::fprintf(stderr, "Failed to load '%s'\n", argv[1]);
        return 1;
    }
    std::thread worker(run_thorough_worker, &job, effort, std::cref(never_stop));
    worker.join();
    if (write_bmp(argv[4], *job.result) != ImageResult::ok) {
        std::fprintf(stderr, "Failed to write '%s'\n", argv[4]);
        return 1;
    }
    std::printf("%s %d %d %d\n", job.name.c_str(), job.iterations, job.improvements,
                job.best_error);
    return 0;
}
