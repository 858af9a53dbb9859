// The search's trial and first encoding, fast against plain, on every sample texture.
//
// The textures load as a run loads them (byte order of their names, one main generator), and
// each is searched for 2,000 trials from a fresh worker generator: that is the steady state the
// trial benchmarks start from, restored before every timed trial. Before anything is timed the
// same 2,000 trials run with the plain fitting as well (in parallel, one thread per texture), and
// the two states, and then the timed trials' end states, must agree slot for slot and pixel for
// pixel.
//
// Every benchmark runs five times and reports the median (with mean and spread). Each fast
// benchmark reports x_plain, the plain version's median time over its own, both measured in this
// run; the fast trials also report x_floor, their time over the whole-image work that the plain
// trial's steps do and the fast trial no longer does (BM_TrialFloor). Plain benchmarks run
// first so that their times are known. BM_SteadyTrials/all sums the six textures' medians:
// its time is the sum of the fast ones, its x_plain the sum of the plain ones over it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "optimiser/fast/cache.h"
#include "optimiser/fitting.h"
#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"
#include "samples.h"

namespace {

constexpr int warm_up_trials = 2000;
constexpr int trial_batch = 100;  // the "trials" benchmarks time trials 2,001 to 2,100

// The trial the fast one replaces: the same steps with the plain fitting and error pass.
bool plain_trial(TextureJob& job, Rng& rng)
{
    return run_trial_with(job, rng, encode_blocks_plain, image_distance_plain);
}

// Everything a trial reads or writes, to put a job back where it was.
struct Snapshot {
    std::array<uint32_t, palette_size> palette;
    std::array<uint8_t, palette_size> change_count, accepted_count;
    std::array<int32_t, block_count> block_error;
    std::array<int16_t, block_count> block_window;
    std::vector<uint32_t> result, backup;
    int32_t best_error, current_error, improvements, iterations, display_pending, last_gain_seconds;
    JobState state;
    double iteration_seconds;
    Rng rng;
    std::unique_ptr<FittingCache> cache;
};

void take(Snapshot& s, const TextureJob& job, const Rng& rng)
{
    s.palette = job.palette;
    s.change_count = job.change_count;
    s.accepted_count = job.accepted_count;
    s.block_error = job.block_error;
    s.block_window = job.block_window;
    s.result.assign(job.result->pixels, job.result->pixels + texture_pixels);
    s.backup.assign(job.backup->pixels, job.backup->pixels + texture_pixels);
    s.best_error = job.best_error;
    s.current_error = job.current_error;
    s.improvements = job.improvements;
    s.iterations = job.iterations;
    s.display_pending = job.display_pending;
    s.state = job.state;
    s.last_gain_seconds = job.last_gain_seconds;
    s.iteration_seconds = job.iteration_seconds;
    s.rng = rng;
    s.cache = std::make_unique<FittingCache>(*job.fitting_cache);
}

void restore(TextureJob& job, Rng& rng, const Snapshot& s)
{
    job.palette = s.palette;
    job.change_count = s.change_count;
    job.accepted_count = s.accepted_count;
    job.block_error = s.block_error;
    job.block_window = s.block_window;
    std::memcpy(job.result->pixels, s.result.data(), texture_pixels * 4);
    std::memcpy(job.backup->pixels, s.backup.data(), texture_pixels * 4);
    job.best_error = s.best_error;
    job.current_error = s.current_error;
    job.improvements = s.improvements;
    job.iterations = s.iterations;
    job.display_pending = s.display_pending;
    job.state = s.state;
    job.last_gain_seconds = s.last_gain_seconds;
    job.iteration_seconds = s.iteration_seconds;
    rng = s.rng;
    *job.fitting_cache = *s.cache;
}

bool same_search_state(const TextureJob& a, const TextureJob& b)
{
    return a.palette == b.palette && a.change_count == b.change_count &&
        a.accepted_count == b.accepted_count && a.block_error == b.block_error &&
        a.block_window == b.block_window &&
        std::memcmp(a.result->pixels, b.result->pixels, texture_pixels * 4) == 0 &&
        a.best_error == b.best_error && a.current_error == b.current_error &&
        a.improvements == b.improvements && a.iterations == b.iterations;
}

struct Sample {
    std::string name;
    std::unique_ptr<TextureJob> job;
    Rng rng;
    Snapshot loaded, steady;
    std::string error;  // why the sample cannot be timed; empty when verified
};

// Loads, searches and verifies every sample, once.
std::vector<Sample>& samples()
{
    static std::vector<Sample> all = [] {
        std::vector<Sample> list;
        Rng main_rng;
        for (const std::string& name : sample_names()) {
            Sample s;
            s.name = name;
            s.job = std::make_unique<TextureJob>();
            if (!load_job(*s.job, std::string(PALETTISE_EXAMPLES) + "/" + name, main_rng))
                s.error = "load failed";
            list.push_back(std::move(s));
        }
        // The plain twins search in parallel; each twin starts from a copy of the loaded job.
        std::vector<std::unique_ptr<TextureJob>> twins;
        std::vector<std::thread> threads;
        for (Sample& s : list) {
            twins.push_back(nullptr);
            if (!s.error.empty())
                continue;
            take(s.loaded, *s.job, s.rng);
            auto twin = std::make_unique<TextureJob>();
            twin->source = create_image(texture_size, texture_size);
            twin->result = create_image(texture_size, texture_size);
            twin->backup = create_image(texture_size, texture_size);
            copy_image(*twin->source, *s.job->source);
            prepare_job_caches(*twin);
            Rng unused;
            restore(*twin, unused, s.loaded);
            twins.back() = std::move(twin);
            threads.emplace_back([t = twins.back().get()] {
                Rng rng;
                for (int i = 0; i < warm_up_trials && plain_trial(*t, rng); ++i) {
                }
            });
        }
        for (Sample& s : list) {
            if (!s.error.empty())
                continue;
            for (int i = 0; i < warm_up_trials; ++i)
                if (!run_trial(*s.job, s.rng))
                    s.error = "the search ended before the steady state";
            take(s.steady, *s.job, s.rng);
        }
        for (std::thread& t : threads)
            t.join();
        for (size_t i = 0; i < list.size(); ++i) {
            Sample& s = list[i];
            if (s.error.empty() && !same_search_state(*s.job, *twins[i]))
                s.error = "fast and plain differ after the warm-up";
            if (!s.error.empty())
                continue;
            // The timed trials, both ways, from the steady state.
            restore(*s.job, s.rng, s.steady);
            restore(*twins[i], s.rng, s.steady);
            Rng fast_rng = s.steady.rng, plain_rng = s.steady.rng;
            for (int t = 0; t < trial_batch; ++t) {
                run_trial(*s.job, fast_rng);
                plain_trial(*twins[i], plain_rng);
            }
            if (!same_search_state(*s.job, *twins[i]))
                s.error = "fast and plain differ in the timed trials";
            // The first encoding, both ways, from the loaded state.
            restore(*s.job, s.rng, s.loaded);
            restore(*twins[i], s.rng, s.loaded);
            encode_blocks(*s.job);
            encode_blocks_plain(*twins[i]);
            if (!same_search_state(*s.job, *twins[i]))
                s.error = "fast and plain differ in the first encoding";
        }
        return list;
    }();
    return all;
}

constexpr int repetitions = 5;

// Seconds per operation of every repetition of the benchmarks already run, by name.
std::map<std::string, std::vector<double>>& measured()
{
    static std::map<std::string, std::vector<double>> times;
    return times;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of a benchmark already run, or 0 when it has not run.
double median_of(const std::string& key)
{
    const auto it = measured().find(key);
    return it == measured().end() || it->second.empty() ? 0 : median(it->second);
}

using Clock = std::chrono::steady_clock;

// Times `trials` trials from the steady state per iteration (restored untimed in between); the
// time reported is per trial.
void trials_benchmark(benchmark::State& state, size_t index, int trials, bool fast,
                      const std::string& key)
{
    Sample& s = samples()[index];
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    double total = 0;
    for (auto _ : state) {
        restore(*s.job, s.rng, s.steady);
        const auto t0 = Clock::now();
        for (int t = 0; t < trials; ++t)
            benchmark::DoNotOptimize(fast ? run_trial(*s.job, s.rng) : plain_trial(*s.job, s.rng));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds / trials);
        total += seconds;
    }
    const double per_trial = total / double(state.iterations()) / trials;
    measured()[key + (fast ? "/fast" : "/plain")].push_back(per_trial);
    if (fast) {
        if (const double plain = median_of(key + "/plain"))
            state.counters["x_plain"] = plain / per_trial;
        if (const double floor = median_of("floor"))
            state.counters["x_floor"] = per_trial / floor;
    }
}

void first_encoding_benchmark(benchmark::State& state, size_t index, bool fast,
                              const std::string& key)
{
    Sample& s = samples()[index];
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    double total = 0;
    for (auto _ : state) {
        restore(*s.job, s.rng, s.loaded);
        const auto t0 = Clock::now();
        if (fast)
            encode_blocks(*s.job);
        else
            encode_blocks_plain(*s.job);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double per_encoding = total / double(state.iterations());
    measured()[key + (fast ? "/fast" : "/plain")].push_back(per_encoding);
    if (fast) {
        if (const double plain = median_of(key + "/plain"))
            state.counters["x_plain"] = plain / per_encoding;
    }
}

// The adoption of a kept trial's bests into the memo, incremental or by the full rebuild, from the
// caches the first kept trials after the steady state leave (made once per sample, with both
// adoptions checked to leave the same classes); the time is per adoption.
constexpr int adoption_states = 20;

struct AdoptionStates {
    std::vector<std::unique_ptr<FittingCache>> caches;
    std::string error;
};

AdoptionStates& adoption_states_of(size_t index)
{
    static std::map<size_t, AdoptionStates> made;
    auto [it, fresh] = made.try_emplace(index);
    AdoptionStates& states = it->second;
    if (!fresh)
        return states;
    Sample& s = samples()[index];
    if (!s.error.empty()) {
        states.error = s.error;
        return states;
    }
    restore(*s.job, s.rng, s.steady);
    for (int t = 0; t < 20 * trial_batch && int(states.caches.size()) < adoption_states; ++t) {
        const int kept = s.job->improvements;
        if (!run_trial(*s.job, s.rng))
            break;
        if (s.job->improvements != kept)
            states.caches.push_back(std::make_unique<FittingCache>(*s.job->fitting_cache));
    }
    const FittingKernels& k = fitting_kernels();
    for (const auto& cache : states.caches) {
        auto a = std::make_unique<FittingCache>(*cache), b = std::make_unique<FittingCache>(*cache);
        adopt_coded_bests(k, *a);
        adopt_coded_bests_plain(k, *b);
        if (a->memo.class_start != b->memo.class_start || a->memo.order != b->memo.order ||
            a->memo.runner_up_error != b->memo.runner_up_error)
            states.error = "the two adoptions differ";
    }
    if (states.caches.empty())
        states.error = "no kept trial";
    return states;
}

void adoption_benchmark(benchmark::State& state, size_t index, bool incremental,
                        const std::string& key)
{
    AdoptionStates& states = adoption_states_of(index);
    if (!states.error.empty()) {
        state.SkipWithError(states.error.c_str());
        return;
    }
    const FittingKernels& k = fitting_kernels();
    auto work = std::make_unique<FittingCache>(*states.caches[0]);
    double total = 0;
    for (auto _ : state) {
        double seconds = 0;
        for (const auto& cache : states.caches) {
            *work = *cache;
            const auto t0 = Clock::now();
            if (incremental)
                adopt_coded_bests(k, *work);
            else
                adopt_coded_bests_plain(k, *work);
            benchmark::ClobberMemory();
            seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        state.SetIterationTime(seconds / double(states.caches.size()));
        total += seconds / double(states.caches.size());
    }
    const double per_adoption = total / double(state.iterations());
    measured()[key + (incremental ? "/incremental" : "/plain")].push_back(per_adoption);
    if (incremental) {
        if (const double plain = median_of(key + "/plain"))
            state.counters["x_plain"] = plain / per_adoption;
    }
}

// The whole-image work of the plain trial's steps: result to backup, every result pixel written,
// the error pass and the undo copy, on floor_atlas.bmp in its steady state. The fast trial does
// none of it (it writes result only when a trial is kept), so x_floor below 1 is possible.
void BM_TrialFloor(benchmark::State& state)
{
    auto& all = samples();
    auto it = std::find_if(all.begin(), all.end(),
                           [](const Sample& s) { return s.name == "floor_atlas.bmp"; });
    if (it == all.end() || !it->error.empty()) {
        state.SkipWithError("floor_atlas.bmp is not available");
        return;
    }
    TextureJob& job = *it->job;
    restore(job, it->rng, it->steady);
    const std::vector<uint32_t> coded(job.result->pixels, job.result->pixels + texture_pixels);
    // Verify before timing: the pass measures the steady state's best error.
    if (image_distance(job) != job.best_error) {
        state.SkipWithError("the error pass does not measure the best error");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        copy_image(*job.backup, *job.result);
        std::memcpy(job.result->pixels, coded.data(), texture_pixels * 4);
        benchmark::DoNotOptimize(image_distance(job));
        copy_image(*job.result, *job.backup);
        benchmark::ClobberMemory();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    measured()["floor"].push_back(total / double(state.iterations()));
}

// The sums over the samples of the steady trials' medians (trials 2,001 to 2,100).
void BM_SteadyTrialsAll(benchmark::State& state)
{
    double plain = 0, fast = 0;
    for (const std::string& n : sample_names()) {
        const double p = median_of("trials/" + n + "/plain"),
                     f = median_of("trials/" + n + "/fast");
        if (p == 0 || f == 0) {
            state.SkipWithError(("no figures for " + n).c_str());
            return;
        }
        plain += p;
        fast += f;
    }
    for (auto _ : state)
        state.SetIterationTime(fast);
    state.counters["x_plain"] = plain / fast;
}

int register_all()
{
    benchmark::RegisterBenchmark("BM_TrialFloor", BM_TrialFloor)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
    const std::vector<std::string> names = sample_names();
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        for (bool fast : {false, true}) {
            const std::string way = fast ? "/fast" : "/plain";
            benchmark::RegisterBenchmark(
                ("BM_SteadyTrial/" + n + way).c_str(),
                [=](benchmark::State& st) { trials_benchmark(st, i, 1, fast, "trial/" + n); })
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond)
                ->Repetitions(repetitions)
                ->ReportAggregatesOnly(true);
        }
        for (bool fast : {false, true}) {
            const std::string way = fast ? "/fast" : "/plain";
            auto* b = benchmark::RegisterBenchmark(
                ("BM_SteadyTrials/" + n + way).c_str(), [=](benchmark::State& st) {
                    trials_benchmark(st, i, trial_batch, fast, "trials/" + n);
                });
            // An iteration is 100 trials while its time is one trial's: fixed counts keep the
            // run short.
            b->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(fast ? 200 : 3);
            b->Repetitions(repetitions)->ReportAggregatesOnly(true);
        }
        for (bool fast : {false, true}) {
            const std::string way = fast ? "/fast" : "/plain";
            auto* b = benchmark::RegisterBenchmark(
                ("BM_FirstEncoding/" + n + way).c_str(),
                [=](benchmark::State& st) { first_encoding_benchmark(st, i, fast, "first/" + n); });
            b->UseManualTime()->Unit(benchmark::kMicrosecond);
            b->Repetitions(repetitions)->ReportAggregatesOnly(true);
            if (!fast)
                b->Iterations(3);
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        for (bool incremental : {false, true}) {
            const std::string& n = names[i];
            benchmark::RegisterBenchmark(
                ("BM_Adoption/" + n + (incremental ? "/incremental" : "/plain")).c_str(),
                [=](benchmark::State& st) {
                    adoption_benchmark(st, i, incremental, "adoption/" + n);
                })
                // The untimed copies of the caches take longer than the adoptions.
                ->Iterations(100)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond)
                ->Repetitions(repetitions)
                ->ReportAggregatesOnly(true);
        }
    }
    benchmark::RegisterBenchmark("BM_SteadyTrials/all", BM_SteadyTrialsAll)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(1);
    return 0;
}

const int registered = register_all();

}  // namespace
