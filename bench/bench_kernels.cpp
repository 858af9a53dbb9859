// The block-error kernels alone, each version on the same inputs: the blocks of every sample
// texture under its palette after 2,000 fast trials, so that distances (and how often the 8-bit
// kernels must measure a block again) are those of a real search.
//
// - WindowErrors: many blocks under one window, as the class scan calls it: for each window,
//   the searched blocks whose error there is within twice their best plus 64 (at most 128, in
//   slot order).
// - BlockErrors: one block under eight windows (the mean count per call in a batch), chosen the
//   same way (the close windows in turn).
// - WindowError and CodeStats: one block under one window.
// Items are block evaluations (a block under one window).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "optimiser/fitting_fast.h"
#include "optimiser/fitting_kernels.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"
#include "samples.h"

namespace {

constexpr int warm_up_trials = 2000;
constexpr int windows_per_block = 8;

struct KernelSample {
    std::unique_ptr<FittingSource> source;
    PaletteChannels channels;
    // slots[w / 2]: the blocks the class scan would evaluate under window w.
    std::vector<std::vector<uint16_t>> slots;
    std::vector<uint16_t> searched;
    std::vector<uint8_t> halves;  // windows_per_block close windows (halves) per searched block
};

const std::vector<KernelSample>& kernel_samples()
{
    static const std::vector<KernelSample> all = [] {
        std::vector<KernelSample> list;
        Rng main_rng;
        const FittingKernels& k = fitting_kernels();
        for (const std::string& name : sample_names()) {
            TextureJob job;
            if (!load_job(job, std::string(PALETTISE_EXAMPLES) + "/" + name, main_rng))
                continue;
            Rng rng;
            for (int t = 0; t < warm_up_trials; ++t)
                run_trial_fast_with(job, rng, k);
            KernelSample s;
            s.source = std::make_unique<FittingSource>(job.fitting_cache->source);
            split_palette(job.palette.data(), s.channels);
            s.searched.assign(s.source->searched.begin(),
                              s.source->searched.begin() + s.source->searched_count);
            std::vector<int> best(block_count, 0x7FFFFFFF);
            for (uint16_t slot : s.searched)
                for (int w = 0; w < 2 * window_count; w += 2)
                    best[slot] = std::min(best[slot],
                                          k.window_error(s.source->blocks[slot], s.channels, w,
                                                         s.source->boxes.opaque[slot] == 0));
            s.slots.resize(window_count);
            std::vector<std::vector<uint8_t>> close(block_count);
            for (int j = 0; j < window_count; ++j)
                for (uint16_t slot : s.searched) {
                    const int e = k.window_error(s.source->blocks[slot], s.channels, 2 * j,
                                                 s.source->boxes.opaque[slot] == 0);
                    if (e > 2 * best[slot] + 64)
                        continue;
                    if (s.slots[j].size() < 128)
                        s.slots[j].push_back(slot);
                    close[slot].push_back(uint8_t(j));
                }
            for (uint16_t slot : s.searched)
                for (int i = 0; i < windows_per_block; ++i)
                    s.halves.push_back(close[slot][i % close[slot].size()]);
            list.push_back(std::move(s));
        }
        return list;
    }();
    return all;
}

const FittingKernels* version(int v)
{
    return v == 0 ? &fitting_kernels_scalar() : fitting_kernels_avx2();
}

void name_version(benchmark::State& state, const FittingKernels* k)
{
    state.SetLabel(k ? k->name : "none");
}

void BM_WindowErrors(benchmark::State& state)
{
    const FittingKernels* k = version(int(state.range(0)));
    name_version(state, k);
    if (!k) {
        state.SkipWithError("no such kernel version on this CPU");
        return;
    }
    const auto& samples = kernel_samples();
    uint16_t errors[128];
    int64_t items = 0;
    for (auto _ : state) {
        for (const KernelSample& s : samples)
            for (int j = 0; j < window_count; ++j) {
                const auto& slots = s.slots[j];
                k->window_errors(s.source->blocks.data(), s.source->boxes.opaque, s.channels, 2 * j,
                                 slots.data(), int(slots.size()), errors);
                benchmark::DoNotOptimize(errors);
                items += int64_t(slots.size());
            }
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_WindowErrors)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BlockErrors(benchmark::State& state)
{
    const FittingKernels* k = version(int(state.range(0)));
    name_version(state, k);
    if (!k) {
        state.SkipWithError("no such kernel version on this CPU");
        return;
    }
    const auto& samples = kernel_samples();
    uint16_t errors[windows_per_block];
    int64_t items = 0;
    for (auto _ : state) {
        for (const KernelSample& s : samples) {
            for (size_t i = 0; i < s.searched.size(); ++i) {
                const int slot = s.searched[i];
                k->block_errors(s.source->blocks[slot], s.source->boxes.opaque[slot] == 0,
                                s.channels, &s.halves[windows_per_block * i], windows_per_block,
                                errors);
                benchmark::DoNotOptimize(errors);
            }
            items += int64_t(s.searched.size()) * windows_per_block;
        }
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_BlockErrors)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_WindowError(benchmark::State& state)
{
    const FittingKernels* k = version(int(state.range(0)));
    name_version(state, k);
    if (!k) {
        state.SkipWithError("no such kernel version on this CPU");
        return;
    }
    const auto& samples = kernel_samples();
    int64_t items = 0;
    for (auto _ : state) {
        for (const KernelSample& s : samples) {
            for (size_t i = 0; i < s.searched.size(); ++i) {
                const int slot = s.searched[i];
                benchmark::DoNotOptimize(k->window_error(s.source->blocks[slot], s.channels,
                                                         2 * s.halves[windows_per_block * i],
                                                         s.source->boxes.opaque[slot] == 0));
            }
            items += int64_t(s.searched.size());
        }
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_WindowError)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CodeStats(benchmark::State& state)
{
    const FittingKernels* k = version(int(state.range(0)));
    name_version(state, k);
    if (!k) {
        state.SkipWithError("no such kernel version on this CPU");
        return;
    }
    const auto& samples = kernel_samples();
    uint8_t counts[4];
    uint16_t sums[4];
    int64_t items = 0;
    for (auto _ : state) {
        for (const KernelSample& s : samples) {
            for (size_t i = 0; i < s.searched.size(); ++i) {
                const int slot = s.searched[i];
                k->code_stats(s.source->blocks[slot], s.channels,
                              2 * s.halves[windows_per_block * i],
                              s.source->boxes.opaque[slot] == 0, counts, sums);
                benchmark::DoNotOptimize(counts);
                benchmark::DoNotOptimize(sums);
            }
            items += int64_t(s.searched.size());
        }
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_CodeStats)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
