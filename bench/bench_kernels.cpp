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
// - ClassSurvivors and SelectClasses: the class scan of the fitting's second pass, each window
//   in turn as the changed one, against the memo of the same search.
// Items are block evaluations (a block under one window), for the class scan members scanned.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "optimiser/fast/cache.h"
#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"
#include "optimiser/worker.h"
#include "samples.h"

namespace {

// Runs each kernel of a FittingKernels table on inputs that kernel_samples prepares once, on first
// use, and that every benchmark then only reads. The inputs are chosen with the table from
// fitting_kernels(), whichever version is being timed, so the versions meet the same work. A
// benchmark takes its table from its argument, skips if there is none, and otherwise loops over
// all samples and adds up items. Windows appear in two forms: a half j, from 0 to window_count -
// 1, used for indexing, and the even number w = 2 * j that most kernels take.
constexpr int warm_up_trials = 2000;
constexpr int windows_per_block = 8;

// The inputs taken from one texture. Source and memo are held here in their own right because the
// job they come from is destroyed at the end of its turn in kernel_samples.
struct KernelSample {
    std::unique_ptr<FittingSource> source;
    PaletteChannels channels;
    // slots[w / 2]: the blocks the class scan would evaluate under window w.
    std::vector<std::vector<uint16_t>> slots;
    std::vector<uint16_t> searched;
    // Indexed by position in searched, not by slot: the block at searched[4] has its windows at
    // halves[32] to halves[39].
    std::vector<uint8_t> halves;  // windows_per_block close windows (halves) per searched block
    std::unique_ptr<FittingMemo> memo;
    // Per window: the least distances of every entry to it, and the classes the scan visits.
    std::vector<std::vector<uint8_t>> entry_distances;
    // Indexed by half, like entry_distances. Classes that belong to the window itself are left
    // out.
    std::vector<std::vector<uint16_t>> classes;
    // Per pair of windows 4p, 4p + 2 (as the second pass pairs changed windows): the classes
    // either may pass.
    std::vector<std::vector<uint16_t>> pair_classes;
    // Totals over all windows and over all pairs, so one pass over the sample adds each of them
    // once to a benchmark's items.
    int64_t members_scanned = 0, pair_members_scanned = 0;
};

// Builds the list inside a static initialiser, so the first benchmark to call it pays for the
// warm-up searches. Callers must fetch it before their timing loop. A texture that fails to load
// gets no entry, so positions here need not match those in sample_names().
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
            // Source, palette channels and memo are all taken after the last warm-up trial, so
            // they describe the same point of the search.
            s.source = std::make_unique<FittingSource>(job.fitting_cache->source);
            split_palette(job.palette.data(), s.channels);
            s.searched.assign(s.source->searched.begin(),
                              s.source->searched.begin() + s.source->searched_count);
            // Slots that were not searched keep this maximum, but only searched slots are read
            // below.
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
                    // A best error of 10 admits windows up to 84, and a best of 0 up to 64. The
                    // best window itself passes, so every searched block ends up with at least one
                    // close window.
                    if (e > 2 * best[slot] + 64)
                        continue;
                    // The cap matches the errors[128] buffer in BM_WindowErrors. It limits only
                    // this window's list; the block still records the window as close below, even
                    // when the list is full.
                    if (s.slots[j].size() < 128)
                        s.slots[j].push_back(slot);
                    close[slot].push_back(uint8_t(j));
                }
            // Repeats the close windows until there are eight: halves 3, 7 and 9 give 3, 7, 9, 3,
            // 7, 9, 3, 7. With more than eight, the lowest eight are taken. The remainder is
            // defined because no searched block has an empty list.
            for (uint16_t slot : s.searched)
                for (int i = 0; i < windows_per_block; ++i)
                    s.halves.push_back(close[slot][i % close[slot].size()]);
            s.memo = std::make_unique<FittingMemo>(job.fitting_cache->memo);
            for (int j = 0; j < window_count; ++j) {
                // The pair loop below reads all palette_size + 32 bytes, the spare ones included,
                // so this size and the loop there must agree.
                std::vector<uint8_t> d(palette_size + 32);
                k.entry_distances(s.channels, 2 * j, d.data());
                std::vector<uint16_t> classes(class_count);
                // The buffer has room for every class; the kernel returns how many keys it wrote,
                // and the resize drops the rest.
                const int n =
                    k.select_classes(d.data(), s.memo->class_limit.data(), classes.data());
                classes.resize(size_t(n));
                // Removes the classes whose own window is the one treated as changed here.
                std::erase_if(classes, [j](uint16_t key) { return class_window_half(key) == j; });
                for (uint16_t key : classes) {
                    // Counts members up to the first whose tolerance is below the cut and ignores
                    // those after it. Tolerances 9, 7, 4 with a cut of 5 count as two.
                    const int cut = d[class_entry(key)];
                    for (int m = s.memo->class_start[key];
                         m < s.memo->class_start[key + 1] && s.memo->tolerance[m] >= cut; ++m)
                        ++s.members_scanned;
                }
                s.entry_distances.push_back(std::move(d));
                s.classes.push_back(std::move(classes));
            }
            // Steps through neighbouring halves: j = 6 gives pair 3, which is windows 12 and 14.
            // The bound leaves a last half without a partner unpaired.
            for (int j = 0; j + 1 < window_count; j += 2) {
                std::vector<uint8_t> either(palette_size + 32), limit(class_count + 32);
                // A member passes when its tolerance is at least the distance, so the smaller
                // distance keeps whatever either window would keep. With distances 5 and 9, a
                // member of tolerance 6 stays because of the first window.
                for (int f = 0; f < palette_size + 32; ++f)
                    either[f] = std::min(s.entry_distances[j][f], s.entry_distances[j + 1][f]);
                // Works on a copy, since eight limits are cleared for this pair while the memo's
                // own limits are needed again by the next pairs and by BM_SelectClasses.
                std::copy(s.memo->class_limit.begin(), s.memo->class_limit.end(), limit.begin());
                for (int i = 0; i < 8; ++i)
                    limit[class_key(j, i)] = 0;  // classes of windows 2j and 2j + 2
                std::vector<uint16_t> classes(class_count);
                classes.resize(
                    size_t(k.select_classes(either.data(), limit.data(), classes.data())));
                for (uint16_t key : classes) {
                    const int cut = either[class_entry(key)];
                    for (int m = s.memo->class_start[key];
                         m < s.memo->class_start[key + 1] && s.memo->tolerance[m] >= cut; ++m)
                        ++s.pair_members_scanned;
                }
                s.pair_classes.push_back(std::move(classes));
            }
            list.push_back(std::move(s));
        }
        return list;
    }();
    return all;
}

// Version 0 is the scalar table, 1 the AVX2 one, 2 the AVX-512 one.
const FittingKernels* version(int v)
{
    // The scalar table comes as a reference, so version 0 is never null. The other two may be, and
    // each caller tests for that before using the table.
    return v == 0 ? &fitting_kernels_scalar()
        : v == 1  ? fitting_kernels_avx2()
                  : fitting_kernels_avx512();
}

// Called before the null test, so a skipped row still carries the label "none".
void name_version(benchmark::State& state, const FittingKernels* k)
{
    state.SetLabel(k ? k->name : "none");
}

void BM_WindowErrors(benchmark::State& state)
{
    const FittingKernels* k = version(int(state.range(0)));
    name_version(state, k);
    // Returns before kernel_samples is called, so a version this CPU lacks does not set off the
    // warm-up searches.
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
                // Each call overwrites the errors of the window before; DoNotOptimize keeps the
                // stores from being dropped as unread.
                k->window_errors(s.source->blocks.data(), s.source->boxes.opaque, s.channels, 2 * j,
                                 slots.data(), int(slots.size()), errors);
                benchmark::DoNotOptimize(errors);
                items += int64_t(slots.size());
            }
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_WindowErrors)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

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
                // Passes the address of the block's first half, and the kernel takes eight from
                // there. It wants halves, not window numbers, so nothing is doubled here.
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
BENCHMARK(BM_BlockErrors)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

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
                // Takes only the first of the block's eight windows, which is its lowest close one
                // because the lists were filled in rising order. The stored half is doubled to
                // give the window number.
                benchmark::DoNotOptimize(k->window_error(s.source->blocks[slot], s.channels,
                                                         2 * s.halves[windows_per_block * i],
                                                         s.source->boxes.opaque[slot] == 0));
            }
            items += int64_t(s.searched.size());
        }
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_WindowError)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_CodeStats)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Hands over pointers into the memo's arrays, so the table may be used only while that memo lives
// and its arrays stay in place. The values must follow the order of MemberTable's fields.
MemberTable member_table(const FittingMemo& m)
{
    return {m.member_coding.data(), m.member_error.data(), m.tolerance.data(), m.class_start.data(),
            m.order.data()};
}

void BM_ClassSurvivors(benchmark::State& state)
{
    const FittingKernels* k = version(int(state.range(0)));
    name_version(state, k);
    if (!k) {
        state.SkipWithError("no such kernel version on this CPU");
        return;
    }
    const auto& samples = kernel_samples();
    // One buffer serves all windows. It has a place for every block, and each call writes over the
    // survivors of the last.
    std::vector<uint16_t> out(block_count);
    int64_t items = 0;
    for (auto _ : state) {
        for (const KernelSample& s : samples) {
            const MemberTable members = member_table(*s.memo);
            for (int j = 0; j < window_count; ++j) {
                const auto& classes = s.classes[j];
                benchmark::DoNotOptimize(
                    k->class_survivors(members, classes.data(), int(classes.size()),
                                       s.entry_distances[j].data(), 2 * j, out.data()));
                benchmark::DoNotOptimize(out.data());
            }
            // The count was made during preparation, so it costs nothing in the loop and is the
            // same for every version, however many members a version reads at a time.
            items += s.members_scanned;
        }
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_ClassSurvivors)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_ClassSurvivorsPair(benchmark::State& state)
{
    const FittingKernels* k = version(int(state.range(0)));
    name_version(state, k);
    if (!k) {
        state.SkipWithError("no such kernel version on this CPU");
        return;
    }
    const auto& samples = kernel_samples();
    // Each buffer holds the output of both windows, block_count + 16 places apiece. The second
    // part starts at block_count + 16, and the offsets below must match this size.
    std::vector<uint16_t> slots(2 * (block_count + 16)), errors(2 * (block_count + 16));
    int64_t items = 0;
    for (auto _ : state) {
        for (const KernelSample& s : samples) {
            const MemberTable members = member_table(*s.memo);
            for (size_t p = 0; p < s.pair_classes.size(); ++p) {
                const auto& classes = s.pair_classes[p];
                // Pair p was built from halves 2p and 2p + 1, so distances and window numbers must
                // be given in that same order: p = 3 takes distances 6 and 7 with windows 12 and
                // 14.
                const uint8_t* distances[2] = {s.entry_distances[2 * p].data(),
                                               s.entry_distances[2 * p + 1].data()};
                const int w[2] = {int(4 * p), int(4 * p + 2)};
                // Rebuilt for every call, so the third field starts from zero again and both
                // outputs return to the start of their part.
                Survivors out[2] = {
                    {slots.data(), errors.data(), 0},
                    {slots.data() + block_count + 16, errors.data() + block_count + 16, 0}};
                k->class_survivors_pair(members, classes.data(), int(classes.size()), distances, w,
                                        out);
                benchmark::DoNotOptimize(out);
                benchmark::DoNotOptimize(slots.data());
            }
            items += s.pair_members_scanned;
        }
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_ClassSurvivorsPair)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The triage after a trial, with the memo's bests as the cached ones and the trial's changed
// windows drawn at random (a few each).
void BM_UnsettledBlocks(benchmark::State& state)
{
    const FittingKernels* k = version(int(state.range(0)));
    name_version(state, k);
    if (!k) {
        state.SkipWithError("no such kernel version on this CPU");
        return;
    }
    const auto& samples = kernel_samples();
    // The cached bests in the element types the kernel takes, laid out by slot. They are copied
    // before the timing starts.
    struct Cached {
        std::vector<int16_t> window;
        std::vector<int32_t> error;
    };
    std::vector<Cached> cached;
    for (const KernelSample& s : samples) {
        Cached c;
        for (int slot = 0; slot < block_count; ++slot) {
            // The memo stores halves while the cached side holds window numbers, hence the
            // conversion.
            c.window.push_back(int16_t(window_of_half(s.memo->window_half[slot])));
            c.error.push_back(s.memo->error[slot]);
        }
        cached.push_back(std::move(c));
    }
    // Each set is 128 bits, one per half, and the same 64 sets are used for every sample.
    std::vector<std::array<uint8_t, 16>> changed(64);
    Rng rng;
    for (auto& set : changed) {
        set.fill(0);
        for (int i = 0; i < 4; ++i) {
            const int j = next_random(rng) % window_count;
            // Half 37 sets bit 5 of byte 4. Draws may repeat, so a set holds between one and four
            // windows.
            set[j >> 3] |= uint8_t(1 << (j & 7));
        }
    }
    // An empty set for the kernel's second set of windows, so only the drawn windows count as
    // changed.
    const std::array<uint8_t, 16> none{};
    // One bit for each block, 64 to a word.
    uint64_t flags[block_count / 64];
    int64_t items = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < samples.size(); ++i)
            for (const auto& set : changed) {
                const FittingMemo& m = *samples[i].memo;
                k->unsettled_blocks(cached[i].window.data(), cached[i].error.data(),
                                    m.window_half.data(), m.error.data(), m.window_half.data(),
                                    set.data(), none.data(), flags);
                benchmark::DoNotOptimize(flags);
            }
        // Each call goes through all block_count slots, searched or not, so a sample adds 64 times
        // block_count items per iteration.
        items += int64_t(samples.size() * changed.size()) * block_count;
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_UnsettledBlocks)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_SelectClasses(benchmark::State& state)
{
    const FittingKernels* k = version(int(state.range(0)));
    name_version(state, k);
    if (!k) {
        state.SkipWithError("no such kernel version on this CPU");
        return;
    }
    const auto& samples = kernel_samples();
    std::vector<uint16_t> out(class_count);
    int64_t items = 0;
    for (auto _ : state) {
        for (const KernelSample& s : samples)
            for (int j = 0; j < window_count; ++j) {
                // Uses the memo's limits as they are, so a window's own classes are not filtered
                // out here as they are in the prepared lists.
                benchmark::DoNotOptimize(k->select_classes(s.entry_distances[j].data(),
                                                           s.memo->class_limit.data(), out.data()));
                benchmark::DoNotOptimize(out.data());
            }
        // An item here is one call, meaning one window of one sample, and not a class or a member.
        items += int64_t(samples.size()) * window_count;
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_SelectClasses)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
