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

#include "finished_samples.h"

namespace {

// Verify before timing: the export builds and decodes to the result, every bit.
bool verified(benchmark::State& state, const TextureJob* job, CodedTexture& coded)
{
    state.SetLabel(finished_sample_names[state.range(0)]);
    auto decoded = create_image(256, 256);
    // The null check on job lets callers pass finished_sample's pointer straight in; they
    // dereference it only after this returns true.
    if (!job || !decoded) {
        state.SkipWithError("sample did not load");
        return false;
    }
    // The order matters: decoding needs the coded texture the build has just filled, and the
    // comparison needs the decoded pixels. It spans 256 * 256 * 4 = 262,144 bytes, so the top byte
    // of each pixel must match too.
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
    const TextureJob* job = finished_sample(int(state.range(0)));
    auto coded = std::make_unique<CodedTexture>();
    // The skip is already recorded in state, so leaving before the loop is enough.
    if (!verified(state, job, *coded))
        return;
    for (auto _ : state) {
        const CodedResult result = build_coded_texture(job->palette, *job->result, *coded);
        benchmark::DoNotOptimize(result);
        // Only the status is read back, so this makes the writes into *coded count as observed.
        benchmark::ClobberMemory();
    }
}
// Both ends are included: arguments 0 to 5 give six samples.
BENCHMARK(BM_BuildCodedTexture)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ExportCodedFile(benchmark::State& state)
{
    const TextureJob* job = finished_sample(int(state.range(0)));
    auto coded = std::make_unique<CodedTexture>();
    if (!verified(state, job, *coded))
        return;
    // The process id keeps benchmarks running at once off each other's file; every iteration
    // reuses the one path.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("palettise-bench-" + std::to_string(getpid()) + ".coded"))
                                 .string();
    for (auto _ : state) {
        CodedResult result = build_coded_texture(job->palette, *job->result, *coded);
        if (result == CodedResult::ok)
            result = write_coded_texture(path, *coded);
        if (result != CodedResult::ok) {
            state.SkipWithError("the coded file could not be written");
            // Leaves the loop rather than the function, so the removal below still runs.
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
