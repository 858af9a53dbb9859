// The export of a finished search: coding each sample's result again under its final palette,
// and writing the coded file as --export does (temporary file, flush, rename).
#include "coded/coded_texture.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"

namespace {

// Times two steps of an export, the coding alone and the coding plus the file write, on searches
// that have already run to their end. The first call to finished_job loads and searches all six
// samples; both benchmarks then share those jobs, read-only, and their loops never include the
// search. Each benchmark passes its job through verified before it starts its loop. The benchmark
// argument is an index into this array, so the ranges 0 to 5 below must change with its length.
const char* const samples[] = {"fence_cutout.bmp", "floor_atlas.bmp",  "saw_alpha.bmp",
                               "small_crate.bmp",  "tech_indexed.bmp", "wall_sheet.bmp"};

// Each sample searched to its end once, loaded in name order from one generator as a run loads
// them; null when a load failed.
const TextureJob* finished_job(int sample)
{
    static const std::vector<std::unique_ptr<TextureJob>> jobs = [] {
        std::vector<std::unique_ptr<TextureJob>> made;
        Rng main_rng;
        for (const char* name : samples) {
            auto job = std::make_unique<TextureJob>();
            // A failed load leaves a null entry instead of dropping it, so positions in the list
            // still match those in samples.
            if (!load_job(*job, std::string(PALETTISE_EXAMPLES) + "/" + name, main_rng))
                job.reset();
            made.push_back(std::move(job));
        }
        for (auto& job : made) {
            // Each search gets a newly built generator, so its result does not depend on how many
            // numbers the searches before it drew.
            Rng rng;
            while (job && run_trial(*job, rng)) {
            }
        }
        return made;
    }();
    return jobs[size_t(sample)].get();
}

// Verify before timing: the export builds and decodes to the result, every bit.
bool verified(benchmark::State& state, const TextureJob* job, CodedTexture& coded)
{
    state.SetLabel(samples[state.range(0)]);
    auto decoded = create_image(256, 256);
    if (!job || !decoded) {
        state.SkipWithError("sample did not load");
        return false;
    }
    // The order matters: decoding needs a built texture, and the comparison needs a decoded one.
    // It covers 262,144 bytes, alpha included.
    if (build_coded_texture(job->palette, *job->result, coded) != CodedResult::ok ||
        decode_coded_texture(coded, *decoded) != CodedResult::ok ||
        std::memcmp(decoded->pixels, job->result->pixels, 256 * 256 * 4) != 0) {
        state.SkipWithError("the export does not decode to the result");
        return false;
    }
    return true;
}

void BM_BuildCodedTexture(benchmark::State& state)
{
    const TextureJob* job = finished_job(int(state.range(0)));
    auto coded = std::make_unique<CodedTexture>();
    if (!verified(state, job, *coded))
        return;
    for (auto _ : state) {
        const CodedResult result = build_coded_texture(job->palette, *job->result, *coded);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildCodedTexture)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ExportCodedFile(benchmark::State& state)
{
    const TextureJob* job = finished_job(int(state.range(0)));
    auto coded = std::make_unique<CodedTexture>();
    if (!verified(state, job, *coded))
        return;
    // The process id keeps two runs at the same time from writing to one path.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("palettise-bench-" + std::to_string(getpid()) + ".coded"))
                                 .string();
    for (auto _ : state) {
        CodedResult result = build_coded_texture(job->palette, *job->result, *coded);
        if (result == CodedResult::ok)
            result = write_coded_texture(path, *coded);
        // Leaves the loop with break, not return, so the removal below still runs after a failure.
        if (result != CodedResult::ok) {
            state.SkipWithError("the coded file could not be written");
            break;
        }
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_ExportCodedFile)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
