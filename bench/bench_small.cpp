// One small texture's way through a run, per texture: its load (read, quantise, the fitting's
// tables), its whole search (trials until the stopping rule fires) and its result's write. A
// folder of small textures costs these times the count, so each should follow the texture's
// size, not the padded 256x256's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "image/image.h"
#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"

namespace {

// A texture of the given side with some structure (gradients and a few repeated blocks), as a
// file of this process's own in the temporary folder, removed with the record.
struct SmallTexture {
    std::string path;
    explicit SmallTexture(int side);
    ~SmallTexture()
    {
        if (!path.empty())
            std::remove(path.c_str());
    }
    SmallTexture(const SmallTexture&) = delete;
    SmallTexture& operator=(const SmallTexture&) = delete;
};

SmallTexture::SmallTexture(int side)
{
    const std::string name =
        "palettise-bench-small-" + std::to_string(getpid()) + "-" + std::to_string(side) + ".bmp";
    std::optional<Image> image = create_image(side, side);
    if (!image)
        return;
    for (int y = 0; y < side; ++y) {
        uint32_t* row = image_row(*image, y);
        for (int x = 0; x < side; ++x) {
            const uint32_t r = uint32_t(x * 255 / side), g = uint32_t(y * 255 / side);
            const uint32_t b = uint32_t(((x / 8) ^ (y / 8)) & 1 ? 200 : 40);
            row[x] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    }
    const std::string made = (std::filesystem::temp_directory_path() / name).string();
    if (write_bmp(made, *image) == ImageResult::ok)
        path = made;
}

void BM_SmallLoad(benchmark::State& state)
{
    const SmallTexture texture(int(state.range(0)));
    const std::string& path = texture.path;
    auto job = std::make_unique<TextureJob>();
    Rng rng;
    for (auto _ : state) {
        if (!load_job(*job, path, rng)) {
            state.SkipWithError("the texture did not load");
            return;
        }
        benchmark::ClobberMemory();
    }
}

void BM_SmallSearch(benchmark::State& state)
{
    const SmallTexture texture(int(state.range(0)));
    const std::string& path = texture.path;
    auto job = std::make_unique<TextureJob>();
    int64_t trials = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Rng rng;
        const bool loaded = load_job(*job, path, rng);
        state.ResumeTiming();
        if (!loaded) {
            state.SkipWithError("the texture did not load");
            return;
        }
        while (run_trial(*job, rng))
            ++trials;
        benchmark::DoNotOptimize(job->best_error);
    }
    state.counters["trials"] =
        benchmark::Counter(double(trials), benchmark::Counter::kAvgIterations);
}

void BM_SmallWrite(benchmark::State& state)
{
    const SmallTexture texture(int(state.range(0)));
    const std::string& path = texture.path;
    auto job = std::make_unique<TextureJob>();
    Rng rng;
    if (!load_job(*job, path, rng)) {
        state.SkipWithError("the texture did not load");
        return;
    }
    while (run_trial(*job, rng)) {
    }
    const std::string out = path + ".result.bmp";
    for (auto _ : state) {
        if (write_bmp(out, *job->result) != ImageResult::ok) {
            state.SkipWithError("the result was not written");
            return;
        }
    }
    std::remove(out.c_str());
}

}  // namespace

BENCHMARK(BM_SmallLoad)
    ->Arg(8)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_SmallSearch)
    ->Arg(8)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_SmallWrite)
    ->Arg(8)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
