// Writes the result that the search alone makes for one texture, for checking batch runs from
// the shell: reference_search TEXTURE LOAD_NUMBER OUTPUT, where LOAD_NUMBER is the texture's
// place among the run's successful loads (0 for the first).
#include <cstdio>
#include <cstdlib>

#include "common/search_alone.h"
#include "image/image.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: reference_search TEXTURE LOAD_NUMBER OUTPUT\n");
        return 2;
    }
    TextureJob job;
    if (!search_alone(job, argv[1], std::atoi(argv[2]))) {
        std::fprintf(stderr, "Failed to load '%s'\n", argv[1]);
        return 1;
    }
    if (write_bmp(argv[3], *job.result) != ImageResult::ok) {
        std::fprintf(stderr, "Failed to write '%s'\n", argv[3]);
        return 1;
    }
    std::printf("%s %d %d %d\n", job.name.c_str(), job.iterations, job.improvements,
                job.best_error);
    return 0;
}
