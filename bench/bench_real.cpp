// The whole default search over a folder of real textures, texture by texture as a run loads
// them (byte order of their names, one main generator, a fresh worker generator each): CPU per
// trial, and how many block-window errors the fitting works out per trial. The folder is named
// by the environment variable PALETTISE_REAL_TEXTURES (scripts/real_textures.py makes one from a
// game's textures); without it nothing is registered.
//
// The evaluations are counted once per texture, before anything is timed, by a run of the same
// search through kernels that count their calls (the search is the same trial for trial, so the
// count is exact); the timed runs use the real kernels. Counters per texture and for the folder
// ("all", every texture in turn): trials, s/trial (CPU seconds per trial), evaluations per trial
// in all and by kernel: many blocks under one window (second pass, first pass, adoption), one
// block under many windows (runner-ups, bounded searches), one block under one window.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "optimiser/fast/kernels/fitting_kernels.h"
#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"

namespace {

// Kernels that count the block-window errors they work out, then call the real ones.
struct Counts {
    int64_t window_errors = 0;  // blocks through window_errors
    int64_t block_errors = 0;   // windows through block_errors
    int64_t window_error = 0;
    int64_t all() const { return window_errors + block_errors + window_error; }
};

const FittingKernels* counted;
Counts counts;

int count_window_error(const PackedBlock& block, const PaletteChannels& palette, int w,
                       bool transparent)
{
    ++counts.window_error;
    return counted->window_error(block, palette, w, transparent);
}

void count_window_errors(const PackedBlock* blocks, const uint8_t* opaque,
                         const PaletteChannels& palette, int w, const uint16_t* slots, int n,
                         uint16_t* errors)
{
    counts.window_errors += n;
    counted->window_errors(blocks, opaque, palette, w, slots, n, errors);
}

void count_block_errors(const PackedBlock& block, bool transparent, const PaletteChannels& palette,
                        const uint8_t* halves, int n, uint16_t* errors)
{
    counts.block_errors += n;
    counted->block_errors(block, transparent, palette, halves, n, errors);
}

FittingKernels counting_kernels()
{
    counted = &fitting_kernels();
    FittingKernels k = *counted;
    k.window_error = count_window_error;
    k.window_errors = count_window_errors;
    k.block_errors = count_block_errors;
    return k;
}

struct RealTexture {
    std::string name;
    std::string path;
    Rng load_rng;  // the main generator as the run has it before this load
    int64_t trials = 0;
    Counts counts;
};

// Loads the texture as the run would (from load_rng, which ends as the load leaves it) and
// searches it to its end; returns the trials, 0 when it does not load.
int64_t search(TextureJob& job, const std::string& path, Rng& load_rng, const FittingKernels& k)
{
    if (!load_job(job, path, load_rng))
        return 0;
    Rng rng;
    int64_t trials = 1;
    while (run_trial_fast_with(job, rng, k))
        ++trials;
    return trials;
}

std::string real_folder()
{
    const char* folder = std::getenv("PALETTISE_REAL_TEXTURES");
    return folder ? folder : "";
}

std::vector<std::string> real_names()
{
    std::vector<std::string> names;
    std::error_code ec;
    if (!real_folder().empty())
        for (const auto& entry : std::filesystem::directory_iterator(real_folder(), ec))
            if (entry.is_regular_file() && entry.path().extension() == ".bmp")
                names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every texture of the folder, its search counted (made at the first benchmark that runs).
std::vector<RealTexture>& real_textures()
{
    static std::vector<RealTexture> all = [] {
        std::vector<RealTexture> list;
        Rng main_rng;
        const FittingKernels k = counting_kernels();
        auto job = std::make_unique<TextureJob>();
        for (const std::string& name : real_names()) {
            RealTexture t;
            t.name = name;
            t.path = real_folder() + "/" + name;
            t.load_rng = main_rng;
            counts = {};
            t.trials = search(*job, t.path, main_rng, k);
            t.counts = counts;
            list.push_back(std::move(t));
        }
        return list;
    }();
    return all;
}

void report(benchmark::State& state, int64_t trials, const Counts& c)
{
    const double per = double(trials);
    state.counters["trials"] = double(trials);
    state.counters["s/trial"] = benchmark::Counter(
        double(trials), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["evals"] = double(c.all()) / per;
    state.counters["evals_many_blocks"] = double(c.window_errors) / per;
    state.counters["evals_many_windows"] = double(c.block_errors) / per;
    state.counters["evals_one"] = double(c.window_error) / per;
}

void search_benchmark(benchmark::State& state, int index)
{
    std::vector<RealTexture>& list = real_textures();
    auto job = std::make_unique<TextureJob>();
    int64_t trials = 0;
    Counts total;
    for (auto _ : state) {
        for (size_t i = 0; i < list.size(); ++i) {
            if (index >= 0 && int(i) != index)
                continue;
            Rng load_rng = list[i].load_rng;
            const int64_t n = search(*job, list[i].path, load_rng, fitting_kernels());
            if (n == 0 || n != list[i].trials) {
                state.SkipWithError("the search took another number of trials than counted");
                return;
            }
            trials += n;
            total.window_errors += list[i].counts.window_errors;
            total.block_errors += list[i].counts.block_errors;
            total.window_error += list[i].counts.window_error;
        }
    }
    report(state, trials, total);
}

const bool registered = [] {
    const std::vector<std::string> names = real_names();
    for (size_t i = 0; i < names.size(); ++i)
        benchmark::RegisterBenchmark(("BM_RealSearch/" + names[i]).c_str(), search_benchmark,
                                     int(i))
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
    if (!names.empty())
        benchmark::RegisterBenchmark("BM_RealSearch/all", search_benchmark, -1)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
    return !names.empty();
}();

}  // namespace
