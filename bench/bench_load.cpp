// A texture's load under each seed rule, and the content seed alone: what --seed=content adds
// to every texture of a run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"

namespace {

const std::string atlas = std::string(PALETTISE_EXAMPLES) + "/floor_atlas.bmp";

void BM_ContentSeed(benchmark::State& state)
{
    auto job = std::make_unique<TextureJob>();
    if (!load_job_seeded_by_content(*job, atlas)) {
        state.SkipWithError("floor_atlas.bmp did not load");
        return;
    }
    for (auto _ : state) {
        const uint32_t seed = content_seed(*job->source);
        benchmark::DoNotOptimize(seed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * texture_pixels * 3);
}
BENCHMARK(BM_ContentSeed)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Arg 0: the listing rule (one generator carried on), 1: the content rule.
void BM_LoadJob(benchmark::State& state)
{
    auto job = std::make_unique<TextureJob>();
    Rng rng;
    const bool content = state.range(0) != 0;
    for (auto _ : state) {
        const bool loaded =
            content ? load_job_seeded_by_content(*job, atlas) : load_job(*job, atlas, rng);
        if (!loaded) {
            state.SkipWithError("floor_atlas.bmp did not load");
            return;
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LoadJob)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
