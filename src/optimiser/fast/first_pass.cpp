// First pass of an update of the bests: the blocks whose best window changed. A block whose best
// got worse is settled here from its runner-up and the bounds its coding gives (the triangle
// inequality, see cache.h); one that did not is listed for the second pass.
#include "optimiser/fast/internal.h"

namespace fast_fitting {

void forget_memo_entry_tables(FittingCache& cache)
{
    cache.scratch.tables_made = 0;
    cache.scratch.table_of_window.fill(-1);
}

namespace {

// The windows whose entries differ from the memo's palette, as the first pass reads them.
// No more than update_window_limit windows are ever refitted (beyond, every block is searched in
// full), and their bounds are made in whole 16-lane groups.
constexpr int max_changed_lanes = 48;
static_assert(update_window_limit <= max_changed_lanes);

struct ChangedWindows {
    WindowSet set;
    int count;
    uint8_t halves[window_count];  // increasing
    // 0xFFFF at the half of each changed window, 0 elsewhere (and at 127): ORed into bounds, it
    // keeps those windows from being tried.
    alignas(32) uint16_t mask[128];
};

void list_changed_windows(const WindowSet& set, ChangedWindows& changed)
{
    changed.set = set;
    changed.count = 0;
    for (int j = 0; j < 128; ++j)
        changed.mask[j] = 0;
    for_each_window(set, [&](int w) {
        changed.halves[changed.count++] = uint8_t(window_half(w));
        changed.mask[window_half(w)] = 0xFFFF;
    });
}

// The lowest window of least error among best and the n windows of halves under palette.
Best least_of(const FittingKernels& kernels, const FittingCache& cache,
              const PaletteChannels& palette, int slot, const uint8_t* halves, int n, Best best)
{
    if (n == 0)
        return best;
    uint16_t errors[window_count];
    kernels.block_errors(cache.source.blocks[slot], cache.source.boxes.opaque[slot] == 0, palette,
                         halves, n, errors);
    for (int i = 0; i < n; ++i)
        if (better(errors[i], window_of_half(halves[i]), best))
            best = {errors[i], window_of_half(halves[i])};
    return best;
}

// The lowest window of least error among best and every window that bounds (one per half, each
// at most the window's error under palette; 0xFFFF for windows not to be tried, above any error)
// do not rule out: the window of least bound first, then the others against what it gave.
Best search_by_bounds(const FittingKernels& kernels, const FittingCache& cache,
                      const PaletteChannels& palette, int slot, const uint16_t* bounds, Best best)
{
    uint64_t mask[2];
    int first;
    kernels.select_windows(bounds, best.error, mask, first);
    const int first_window = window_of_half(first);
    // Every other window's bound is at least the first's, and on a tie its window is higher.
    if (ruled_out(bounds[first], first_window, best))
        return best;
    const int e = kernels.window_error(cache.source.blocks[slot], palette, first_window,
                                       cache.source.boxes.opaque[slot] == 0);
    if (better(e, first_window, best)) {
        best = {e, first_window};
        int unused;
        kernels.select_windows(bounds, best.error, mask, unused);
    }
    mask[first >> 6] &= ~(uint64_t(1) << (first & 63));
    uint8_t halves[window_count];
    int n = 0;
    for_each_bit(mask, [&](int j) {
        halves[n] = uint8_t(j);
        n += !ruled_out(bounds[j], window_of_half(j), best);
    });
    return least_of(kernels, cache, palette, slot, halves, n, best);
}

// The tables of least distances from entry w+i of the memo's palette to every window under the
// current palette (the same palette for every call until forget_memo_entry_tables), made once per
// window: every block whose memo best is w reads the same four.
void memo_entry_tables(const FittingKernels& kernels, FittingCache& cache, int w,
                       const uint16_t* tables[4])
{
    int t = cache.scratch.table_of_window[window_half(w)];
    if (t < 0) {
        t = cache.scratch.tables_made++;
        cache.scratch.table_of_window[window_half(w)] = int8_t(t);
        for (int i = 0; i < 4; ++i)
            kernels.colour_distances(cache.memo.palette[w + i], cache.scratch.channels,
                                     &cache.scratch.memo_entry_distances[(4 * t + i) * 128]);
    }
    for (int i = 0; i < 4; ++i)
        tables[i] = &cache.scratch.memo_entry_distances[(4 * t + i) * 128];
}

// The changed windows in whole 16-lane groups, as the coding bounds take them.
inline int changed_lanes(const ChangedWindows& changed) { return (changed.count + 15) & ~15; }

// The memo entry tables of one changed window, and their values at the changed windows gathered
// in the order of changed.halves (zero past the last), so that one kernel call bounds every
// changed window for a block whose memo best is that window.
struct BestWindowTables {
    int w = -1;  // not made yet
    const uint16_t* tables[4];
    alignas(32) uint16_t at_changed[4][max_changed_lanes];
};

void make_best_window_tables(const FittingKernels& kernels, FittingCache& cache,
                             const ChangedWindows& changed, int w, BestWindowTables& t)
{
    t.w = w;
    memo_entry_tables(kernels, cache, w, t.tables);
    const int lanes = changed_lanes(changed);
    for (int i = 0; i < 4; ++i) {
        for (int h = 0; h < changed.count; ++h)
            t.at_changed[i][h] = t.tables[i][changed.halves[h]];
        for (int h = changed.count; h < lanes; ++h)
            t.at_changed[i][h] = 0;
    }
}

// What the best window of a block under the memo's palette tells of every changed window under
// the current one, through the block's coding there: the pixels that took memo entry f cost at
// least count x (the distance from f to the window) - their distance to f. bounds[h] is the bound
// of window 2 x changed.halves[h].
void coding_bounds(const FittingKernels& kernels, const FittingMemo::Coding& coding,
                   const ChangedWindows& changed, const BestWindowTables& t, uint16_t* bounds)
{
    const uint16_t* tables[4] = {t.at_changed[0], t.at_changed[1], t.at_changed[2],
                                 t.at_changed[3]};
    kernels.reference_bounds(tables, coding.count, coding.sum, changed_lanes(changed), bounds);
}

// The runner-up under the memo's palette of a block whose memo best window w is among the changed
// ones; reference holds the coding bounds of every window (as coding_bounds gives them, from the
// memo entry tables of w, over all 128 lanes). An unchanged window has the same entries under both
// palettes, so the bound holds for its error under the memo's; the other changed windows are
// measured under the memo's palette first.
Best runner_up(const FittingKernels& kernels, const FittingCache& cache,
               const ChangedWindows& changed, int slot, int w, const uint16_t* reference)
{
    const FittingMemo& memo = cache.memo;
    uint8_t halves[window_count];
    int n = 0;
    for (int h = 0; h < changed.count; ++h) {
        halves[n] = changed.halves[h];
        n += window_of_half(changed.halves[h]) != w;
    }
    const Best none{0x10000, 2 * window_count};  // worse than any window
    const Best second = least_of(kernels, cache, memo.channels, slot, halves, n, none);
    alignas(32) uint16_t bounds[128];
    for (int j = 0; j < 128; ++j)
        bounds[j] = reference[j] | changed.mask[j];
    return search_by_bounds(kernels, cache, memo.channels, slot, bounds, second);
}

// A block whose memo best window now.window changed and got worse, and whose runner-up second
// is in a changed window too: the best may be anywhere. reference as for runner_up.
Best search_from_reference(const FittingKernels& kernels, const FittingCache& cache,
                           const ChangedWindows& changed, int slot, Best now, Best second,
                           const uint16_t* reference)
{
    uint8_t halves[window_count];
    int n = 0;
    for (int h = 0; h < changed.count; ++h) {
        const int j = changed.halves[h], v = window_of_half(j);
        halves[n] = uint8_t(j);
        n += (v != now.window) & !ruled_out(reference[j], v, now);
    }
    const Best best = least_of(kernels, cache, cache.scratch.channels, slot, halves, n, now);
    // An unchanged window's error is what it was under the memo's palette, where it was no better
    // than the runner-up: it can only win against a best worse than that, and its error is at
    // least the runner-up's.
    if (!better(second.error, second.window, best))
        return best;
    alignas(32) uint16_t bounds[128];
    for (int j = 0; j < 128; ++j) {
        const uint16_t b = reference[j] > second.error ? reference[j] : uint16_t(second.error);
        bounds[j] = b | changed.mask[j];
    }
    return search_by_bounds(kernels, cache, cache.scratch.channels, slot, bounds, best);
}

// Class member at, whose memo best window now.window changed and got worse: the best is its
// runner-up or a changed window when the runner-up's window did not change, since every window
// left untried is no better than the runner-up; otherwise it may be anywhere. Only the changed
// windows whose coding bound may beat the best so far are measured.
Best best_after_worse_best(const FittingKernels& kernels, FittingCache& cache,
                           const ChangedWindows& changed, BestWindowTables& t, int at, Best now)
{
    FittingMemo& memo = cache.memo;
    const int slot = memo.order[at];
    const FittingMemo::Coding& coding = memo.coding[slot];
    if (t.w != now.window)
        make_best_window_tables(kernels, cache, changed, now.window, t);
    alignas(32) uint16_t reference[128];
    bool have_reference = false;
    if (memo.runner_up_error[slot] == unknown_runner_up) {
        kernels.reference_bounds(t.tables, coding.count, coding.sum, 128, reference);
        have_reference = true;
        const Best second = runner_up(kernels, cache, changed, slot, now.window, reference);
        memo.runner_up_error[slot] = uint16_t(second.error);
        memo.runner_up_half[slot] = uint8_t(window_half(second.window));
        set_member_runner_up(memo, at, slot, second.error, window_half(second.window));
        memo.runner_up_class_limit[memo.key[slot]] =
            std::max(memo.runner_up_class_limit[memo.key[slot]], memo.member_runner_up_limit[at]);
    }
    const Best second{memo.runner_up_error[slot], window_of_half(memo.runner_up_half[slot])};
    if (changed.set.has(second.window)) {
        if (!have_reference)
            kernels.reference_bounds(t.tables, coding.count, coding.sum, 128, reference);
        return search_from_reference(kernels, cache, changed, slot, now, second, reference);
    }
    const Best start = better(second.error, second.window, now) ? second : now;
    alignas(32) uint16_t bounds[max_changed_lanes];
    coding_bounds(kernels, coding, changed, t, bounds);
    uint8_t halves[window_count];
    int n = 0;
    for (int h = 0; h < changed.count; ++h) {
        const int j = changed.halves[h], v = window_of_half(j);
        halves[n] = uint8_t(j);
        n += (v != now.window) & !ruled_out(bounds[h], v, start);
    }
    return least_of(kernels, cache, cache.scratch.channels, slot, halves, n, start);
}

// set_best for a block not in the delta yet.
inline void add_best(FittingDelta& delta, int slot, Best b)
{
    assert(delta.index[slot] < 0);
    const int i = delta.size++;
    delta.index[slot] = int16_t(i);
    delta.slot[i] = uint16_t(slot);
    delta.member[slot >> 6] |= uint64_t(1) << (slot & 63);
    delta.error[i] = uint16_t(b.error);
    delta.window_half[i] = uint8_t(window_half(b.window));
}

}  // namespace

// First pass: the blocks whose best window changed (each in the delta once, which starts empty).
// One whose error there did not grow keeps it as its best so far (no window left untried is
// better, or equal at a lower index) and is listed with its new coding, for the second pass to
// try the other changed windows against; one whose error grew is settled here.
void refit_blocks_of_changed_windows(const FittingKernels& kernels, FittingCache& cache,
                                     const WindowSet& set)
{
    const FittingMemo& memo = cache.memo;
    FittingScratch& scratch = cache.scratch;
    uint16_t* errors = scratch.errors.data();
    ChangedWindows changed;
    list_changed_windows(set, changed);
    BestWindowTables tables;
    scratch.improved_count = 0;
    for (int h = 0; h < changed.count; ++h) {
        const int j = changed.halves[h], w = window_of_half(j);
        const int begin = memo.class_start[class_key(j, 0)],
                  end = memo.class_start[class_key(j + 1, 0)];
        kernels.window_errors(cache.source.blocks.data(), cache.source.boxes.opaque,
                              scratch.channels, w, &memo.order[begin], end - begin, errors);
        for (int at = begin; at < end; ++at) {
            const int slot = memo.order[at];
            const Best now{errors[at - begin], w};
            if (now.error > memo.member_error[at]) {
                add_best(cache.delta, slot,
                         best_after_worse_best(kernels, cache, changed, tables, at, now));
                continue;
            }
            add_best(cache.delta, slot, now);
            const int f = scratch.improved_count++;
            scratch.improved_slot[f] = uint16_t(slot);
            uint8_t* count = &scratch.improved_coding_count[4 * f];
            uint16_t* sum = &scratch.improved_coding_sum[4 * f];
            kernels.code_stats(cache.source.blocks[slot], scratch.channels, w,
                               cache.source.boxes.opaque[slot] == 0, count, sum);
            const int dominant = dominant_entry(count);
            scratch.improved_dominant[f] = uint8_t(dominant);
            scratch.improved_tolerance[f] = tolerance(count[dominant], sum[dominant], now.error);
        }
    }
}

// Window w (its entry distances in d) against the blocks the first pass listed, through their
// new coding: those it may beat are appended to the candidates, then every candidate is
// evaluated there. A candidate's error, where the list has them, is the least it must reach to

}  // namespace fast_fitting
