// The thorough search against the default one, on every sample texture: final error and CPU time.
//
// Each search runs once per benchmark, on a thread of its own (as the driver starts it, so the
// default search's generator starts at state 1), from the texture loaded as a run loads it. The
// time reported is that thread's CPU time. The thorough benchmarks report reduction_pct, how much
// lower their error is than the default search's, and x_cpu, their CPU time over the default's;
// the default search of a texture runs before its thorough ones. BM_ThoroughSearchMean, last,
// gives the mean reduction over the textures and the CPU time of all of them over the default's.
// Every result is checked first: each block the coding of one window, no black entry, and the
// error the one reported.
//
// BM_ThoroughStart times the start alone (the search's tables and its start palette) per texture,
// BM_ThoroughStartPalette the start palette from those tables, one pixel at a time and in lanes.
// The thorough benchmarks also report, per move, its kept share of its trials (kept_pct_MOVE) and
// the error its kept trials took off (gain_MOVE); the mean's are over all textures.
//
//   build/bench/benchmarks --benchmark_filter='Search/|SearchMean'
//
// PALETTISE_BENCH_TEXTURES=FOLDER measures the *.bmp textures of FOLDER instead of the samples
// (scripts/real_textures.py --named makes the dense set of the README's figures).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "optimiser/fitting.h"
#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"
#include "optimiser/thorough/oracle.h"
#include "optimiser/thorough/search.h"
#include "optimiser/worker.h"
#include "samples.h"

namespace {

// The benchmarks run every search to its own end.
const StopFlag never_stop{false};

const std::string& texture_folder()
{
    static const std::string folder = [] {
        const char* chosen = std::getenv("PALETTISE_BENCH_TEXTURES");
        return std::string(chosen && *chosen ? chosen : PALETTISE_EXAMPLES);
    }();
    return folder;
}

const std::vector<std::string>& texture_names()
{
    static const std::vector<std::string> names = sample_names(texture_folder());
    return names;
}

constexpr const char* move_names[thorough_move_count] = {
    "start", "mutate", "aimed", "nudge", "refine", "reseed", "cross", "pair", "best", "window"};

// The texture as a run over the folder loads it: the earlier ones load first, from one generator.
std::unique_ptr<TextureJob> load_texture(size_t index)
{
    const std::vector<std::string>& names = texture_names();
    Rng main_rng;
    for (size_t i = 0; i < names.size(); ++i) {
        auto job = std::make_unique<TextureJob>();
        if (!load_job(*job, texture_folder() + "/" + names[i], main_rng))
            return nullptr;
        if (i == index)
            return job;
    }
    return nullptr;
}

double thread_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// True when every block of result is what one window codes under the palette, no entry is
// black and the error is the best one found.
bool valid_coding(const TextureJob& job)
{
    for (uint32_t entry : job.palette)
        if (is_transparent(entry))
            return false;
    for (int by = 0; by < block_columns; ++by) {
        for (int bx = 0; bx < block_columns; ++bx) {
            bool transparent_block = false;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    transparent_block = transparent_block ||
                        is_transparent(image_row(*job.source, 4 * by + y)[4 * bx + x]);
            bool coded = false;
            for (int w = 0; w < 2 * window_count && !coded; w += 2) {
                coded = true;
                for (int i = 0; i < 16 && coded; ++i) {
                    const uint32_t s = image_row(*job.source, 4 * by + i / 4)[4 * bx + i % 4];
                    const uint32_t r = image_row(*job.result, 4 * by + i / 4)[4 * bx + i % 4];
                    coded = r == nearest_colour(s, job, w, transparent_block);
                }
            }
            if (!coded)
                return false;
        }
    }
    return image_distance(job) == job.best_error;
}

struct Outcome {
    int32_t error = 0;
    double cpu_seconds = 0;
    std::array<MoveTally, thorough_move_count> tally{};
};

void report_tally(benchmark::State& state, const std::array<MoveTally, thorough_move_count>& tally)
{
    for (int m = 0; m < thorough_move_count; ++m) {
        if (tally[size_t(m)].trials == 0)
            continue;
        state.counters[std::string("kept_pct_") + move_names[m]] =
            100.0 * double(tally[size_t(m)].kept) / double(tally[size_t(m)].trials);
        state.counters[std::string("gain_") + move_names[m]] = double(tally[size_t(m)].gain);
    }
}

// By effort (0 for the default search), then texture name.
std::map<int, std::map<std::string, Outcome>>& outcomes()
{
    static std::map<int, std::map<std::string, Outcome>> all;
    return all;
}

void search_benchmark(benchmark::State& state, size_t index, int effort)
{
    const std::string name = texture_names()[index];
    Outcome outcome;
    auto search = std::make_unique<ThoroughSearch>();
    for (auto _ : state) {
        auto job = load_texture(index);
        if (!job) {
            state.SkipWithError("load failed");
            return;
        }
        std::thread worker([&] {
            const double t0 = thread_cpu_seconds();
            if (effort == 0)
                run_worker(job.get(), never_stop);
            else
                run_thorough_search(*job, effort, *search, never_stop);
            outcome.cpu_seconds = thread_cpu_seconds() - t0;
        });
        worker.join();
        if (job->state != JobState::stopped || !valid_coding(*job)) {
            state.SkipWithError("the search did not end with a valid coding");
            return;
        }
        outcome.error = job->best_error;
        state.SetIterationTime(outcome.cpu_seconds);
        state.counters["error"] = outcome.error;
        state.counters["trials"] = job->iterations;
        if (effort != 0) {
            outcome.tally = search->climb.tally;
            report_tally(state, outcome.tally);
        }
    }
    outcomes()[effort][name] = outcome;
    if (effort == 0)
        return;
    const auto base = outcomes()[0].find(name);
    if (base != outcomes()[0].end()) {
        state.counters["reduction_pct"] =
            100.0 * (1.0 - double(outcome.error) / double(base->second.error));
        state.counters["x_cpu"] = outcome.cpu_seconds / base->second.cpu_seconds;
    }
}

// The start alone: the search's tables from the source and the start palette, on this thread.
void start_benchmark(benchmark::State& state, size_t index)
{
    auto job = load_texture(index);
    if (!job) {
        state.SkipWithError("load failed");
        return;
    }
    auto search = std::make_unique<ThoroughSearch>();
    for (auto _ : state) {
        const double t0 = thread_cpu_seconds();
        start_thorough_search(*job, *search);
        benchmark::DoNotOptimize(search->source.start_palette.data());
        state.SetIterationTime(thread_cpu_seconds() - t0);
    }
}

// The start palette alone from the same tables, one pixel at a time or in lanes.
void start_palette_benchmark(benchmark::State& state, size_t index, bool lanes)
{
    auto job = load_texture(index);
    if (!job) {
        state.SkipWithError("load failed");
        return;
    }
    auto search = std::make_unique<ThoroughSearch>();
    start_thorough_search(*job, *search);
    std::array<uint32_t, palette_size> palette;
    for (auto _ : state) {
        const double t0 = thread_cpu_seconds();
        if (lanes)
            build_start_palette(*search, palette);
        else
            build_start_palette_plain(*search, palette);
        benchmark::DoNotOptimize(palette.data());
        state.SetIterationTime(thread_cpu_seconds() - t0);
    }
    if (palette != search->source.start_palette)
        state.SkipWithError("not the start palette");
}

int register_all()
{
    const std::vector<std::string>& names = texture_names();
    for (size_t i = 0; i < names.size(); ++i)
        benchmark::RegisterBenchmark(("BM_ThoroughStart/" + names[i]).c_str(),
                                     [=](benchmark::State& st) { start_benchmark(st, i); })
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    for (size_t i = 0; i < names.size(); ++i)
        for (bool lanes : {false, true})
            benchmark::RegisterBenchmark(
                ("BM_ThoroughStartPalette/" + names[i] + (lanes ? "/lanes" : "/plain")).c_str(),
                [=](benchmark::State& st) { start_palette_benchmark(st, i, lanes); })
                ->UseManualTime()
                ->Iterations(5)
                ->Unit(benchmark::kMillisecond);
    for (size_t i = 0; i < names.size(); ++i) {
        for (int effort : {0, 1, 3, 10}) {
            const std::string label = effort == 0
                ? "BM_DefaultSearch/" + names[i]
                : "BM_ThoroughSearch/" + names[i] + "/effort:" + std::to_string(effort);
            benchmark::RegisterBenchmark(
                label.c_str(), [=](benchmark::State& st) { search_benchmark(st, i, effort); })
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    // The summary: the mean of the per-texture reductions, and the CPU time of all textures over
    // the default search's, of every texture both searches finished.
    for (int effort : {1, 3, 10}) {
        benchmark::RegisterBenchmark(
            ("BM_ThoroughSearchMean/effort:" + std::to_string(effort)).c_str(),
            [=](benchmark::State& st) {
                double reduction = 0, cpu = 0, base_cpu = 0;
                int textures = 0;
                std::array<MoveTally, thorough_move_count> tally{};
                for (auto _ : st) {
                    for (const auto& [name, outcome] : outcomes()[effort]) {
                        for (int m = 0; m < thorough_move_count; ++m) {
                            tally[size_t(m)].trials += outcome.tally[size_t(m)].trials;
                            tally[size_t(m)].kept += outcome.tally[size_t(m)].kept;
                            tally[size_t(m)].gain += outcome.tally[size_t(m)].gain;
                        }
                        const auto base = outcomes()[0].find(name);
                        if (base == outcomes()[0].end())
                            continue;
                        reduction += 100.0 * (1.0 - double(outcome.error) / base->second.error);
                        cpu += outcome.cpu_seconds;
                        base_cpu += base->second.cpu_seconds;
                        ++textures;
                    }
                    st.SetIterationTime(cpu);
                }
                if (textures == 0) {
                    st.SkipWithError("no texture was searched both ways");
                    return;
                }
                st.counters["textures"] = textures;
                st.counters["reduction_pct"] = reduction / textures;
                st.counters["x_cpu"] = cpu / base_cpu;
                report_tally(st, tally);
            })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int registered = register_all();

}  // namespace
