// Second pass of an update of the bests: every changed window against the blocks it may now win,
// found through the class bounds (the triangle inequality, see cache.h) and the first pass's
// list; then the whole update, both passes in order.
#include "optimiser/fast/internal.h"

namespace fast_fitting {

namespace {

void try_window_on_candidates(const FittingKernels& kernels, FittingCache& cache, int w,
                              const uint8_t* distances, Survivors candidates)
{
    FittingScratch& scratch = cache.scratch;
    uint16_t* slots = candidates.slots;
    int n = candidates.count;
    const FittingDelta& delta = cache.delta;
    for (int f = 0; f < scratch.improved_count; ++f) {
        const int v = window_of_half(scratch.improved_window_half[f]);
        if (v == w || distances[v + scratch.improved_dominant[f]] > scratch.improved_tolerance[f])
            continue;
        int bound = 0;
        for (int i = 0; i < 4; ++i) {
            const int term = scratch.improved_coding_count[4 * f + i] * distances[v + i] -
                scratch.improved_coding_sum[4 * f + i];
            bound += term > 0 ? term : 0;
        }
        const int at = scratch.improved_delta_index[f];
        const Best best{delta.error[at], window_of_half(delta.window_half[at])};
        if (ruled_out(bound, w, best))
            continue;
        if (candidates.errors)
            candidates.errors[n] = uint16_t(best.error);
        slots[n++] = scratch.improved_slot[f];
    }
    uint16_t* errors = scratch.errors.data();
    kernels.window_errors(cache.source.blocks.data(), cache.source.boxes.opaque, scratch.channels,
                          w, slots, n, errors);
    auto try_one = [&](int i) {
        if (better(errors[i], w, best_of(cache, slots[i])))
            set_best(cache, slots[i], {errors[i], w});
    };
    if (!candidates.errors) {
        for (int i = 0; i < n; ++i)
            try_one(i);
        return;
    }
    // Bests only fall during the pass, so no error above the one to reach can gain.
    uint16_t* within = scratch.within.data();
    const int found = kernels.errors_within(errors, candidates.errors, n, within);
    for (int i = 0; i < found; ++i)
        try_one(within[i]);
}

// The changed windows (by half, increasing) in the order the second pass takes them, two at a
// time: neighbours first (they share two entries, so they reach mostly the same classes), then
// the others in increasing order. Returns how many pairs lead the list; a last odd one is alone.
int pair_windows(const uint8_t* halves, int n, uint8_t* order)
{
    uint8_t rest[window_count];
    int paired = 0, left = 0;
    for (int i = 0; i < n; ++i) {
        if (i + 1 < n && halves[i + 1] == halves[i] + 1) {
            order[paired++] = halves[i];
            order[paired++] = halves[++i];
        } else {
            rest[left++] = halves[i];
        }
    }
    for (int i = 0; i < left; ++i)
        order[paired + i] = rest[i];
    return (n - (n & 1)) / 2;
}

// The copies of a representative whose best moved are unsettled with it (only the delta's
// representatives with copies are looked at: most blocks have none).
void mark_copies_of_moved_bests(FittingCache& cache)
{
    FittingDelta& delta = cache.delta;
    uint64_t with_copies[block_count / 64];
    for (int word = 0; word < block_count / 64; ++word)
        with_copies[word] = delta.member[word] & cache.source.has_copies[word];
    for_each_block(with_copies, [&](int slot) {
        const int i = delta.index[slot];
        if (delta.error[i] == cache.memo.error[slot] &&
            delta.window_half[i] == cache.memo.window_half[slot])
            return;
        if (slot == cache.source.largest_set) {
            for (int word = 0; word < block_count / 64; ++word)
                delta.member[word] |= cache.source.largest_set_copies[word];
            return;
        }
        for (int copy = cache.source.next_copy[slot]; copy >= 0;
             copy = cache.source.next_copy[copy])
            delta.member[copy >> 6] |= uint64_t(1) << (copy & 63);
    });
}

}  // namespace

// Second pass: every changed window against the members of every other class (through the
// class bounds) and against the blocks the first pass listed (through their new coding). Each
// block ends with the least (error, window) of its candidates whatever the order of windows,
// so windows go two at a time, a class's members read once for both.
void try_changed_windows_elsewhere(const FittingKernels& kernels, FittingCache& cache,
                                   const WindowSet& changed)
{
    const FittingMemo& memo = cache.memo;
    FittingScratch& scratch = cache.scratch;
    const MemberTable members = member_table(memo, memo.member_error.data(), memo.tolerance.data());
    // The first pass settled the classes of the changed windows.
    scratch.class_limit = memo.class_limit;
    for_each_window(changed, [&](int w) {
        for (int offset = 0; offset < 4; ++offset)
            scratch.class_limit[class_key(window_half(w), offset)] = 0;
    });
    // The first pass put the listed blocks' bests in the delta, where every window reads them.
    for (int f = 0; f < scratch.improved_count; ++f) {
        const int slot = scratch.improved_slot[f];
        scratch.improved_window_half[f] = memo.window_half[slot];
        scratch.improved_delta_index[f] = cache.delta.index[slot];
        assert(scratch.improved_delta_index[f] >= 0);
    }
    uint8_t halves[window_count], order[window_count];
    const int n = window_halves(changed, halves);
    const int pairs = pair_windows(halves, n, order);
    uint8_t* first = scratch.entry_distances.data();
    uint8_t* second = scratch.second_entry_distances.data();
    uint8_t* either = scratch.either_entry_distances.data();
    for (int p = 0; p < pairs; ++p) {
        const int w[2] = {window_of_half(order[2 * p]), window_of_half(order[2 * p + 1])};
        kernels.entry_distances(scratch.channels, w[0], first);
        kernels.entry_distances(scratch.channels, w[1], second);
        for (int f = 0; f < palette_size; ++f)
            either[f] = first[f] < second[f] ? first[f] : second[f];
        const int classes =
            kernels.select_classes(either, scratch.class_limit.data(), scratch.classes.data());
        const uint8_t* distances[2] = {first, second};
        Survivors out[2];
        for (int x = 0; x < 2; ++x)
            out[x] = {scratch.pair_candidate_slots[x].data(),
                      scratch.pair_candidate_errors[x].data(), 0};
        kernels.class_survivors_pair(members, scratch.classes.data(), classes, distances, w, out);
        try_window_on_candidates(kernels, cache, w[0], first, out[0]);
        try_window_on_candidates(kernels, cache, w[1], second, out[1]);
    }
    if (n & 1) {
        const int w = window_of_half(order[n - 1]);
        kernels.entry_distances(scratch.channels, w, first);
        const int classes =
            kernels.select_classes(first, scratch.class_limit.data(), scratch.classes.data());
        uint16_t* slots = scratch.candidate_slots.data();
        const int found =
            kernels.class_survivors(members, scratch.classes.data(), classes, first, w, slots);
        try_window_on_candidates(kernels, cache, w, first, {slots, nullptr, found});
    }
}

// Brings the bests from the memo's palette to the current one, where the windows in changed are
// the only ones whose entries differ; what differs from the memo goes into the delta.
void update_bests(const FittingKernels& kernels, FittingCache& cache, const WindowSet& changed)
{
    clear_delta(cache.delta);
    if (changed.empty())
        return;
    forget_memo_entry_tables(cache);
    refit_blocks_of_changed_windows(kernels, cache, changed);
    try_changed_windows_elsewhere(kernels, cache, changed);
    mark_copies_of_moved_bests(cache);
}

}  // namespace fast_fitting
