// What the files of the fast fitting share besides the cache's records: window sets, the search
// rule, the memo's member columns and the steps one file runs for another. Private to the wing
// and its tests; the names live in namespace fast_fitting so that no other file's meet them.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "optimiser/fast/cache.h"

namespace fast_fitting {

// The memo's class members seen through the given per-member errors and tolerances.
inline MemberTable member_table(const FittingMemo& memo, const uint16_t* error,
                                const uint8_t* tolerance)
{
    MemberTable members;
    members.coding = memo.member_coding.data();
    members.error = error;
    members.tolerance = tolerance;
    members.class_start = memo.class_start.data();
    members.order = memo.order.data();
    return members;
}

// Tolerances that let every member through.
alignas(64) inline constexpr std::array<uint8_t, block_count + 16> no_cut = [] {
    std::array<uint8_t, block_count + 16> t{};
    t.fill(distance_ceiling);
    return t;
}();

// Beyond this many windows to try again, every block is searched in full instead.
inline constexpr int update_window_limit = 40;

// A set of windows, bit j for window 2j (the window's half).
struct WindowSet {
    uint64_t bits[2] = {0, 0};
    bool has_half(int j) const { return (bits[j >> 6] >> (j & 63)) & 1; }
    bool has(int w) const { return has_half(window_half(w)); }
    void add_half(int j) { bits[j >> 6] |= uint64_t(1) << (j & 63); }
    bool empty() const { return (bits[0] | bits[1]) == 0; }
    int size() const { return std::popcount(bits[0]) + std::popcount(bits[1]); }
};

inline WindowSet all_windows()
{
    WindowSet set;
    set.bits[0] = ~uint64_t(0);
    set.bits[1] = (uint64_t(1) << (window_count - 64)) - 1;
    return set;
}

// Windows holding an entry i where a[i] and b[i] differ (palettes, or a palette's change and
// accepted counters).
template <typename T>
inline WindowSet windows_holding_differences(const T* a, const T* b)
{
    // Pair j (entries 2j and 2j + 1) differs, without branches so that the loop vectorises;
    // window 2j holds pairs j and j + 1.
    uint8_t pair[palette_size / 2];
    for (int j = 0; j < palette_size / 2; ++j)
        pair[j] = uint8_t((a[2 * j] != b[2 * j]) | (a[2 * j + 1] != b[2 * j + 1]));
    // Eight 0/1 bytes become eight bits at a time: the multiply moves byte i's bit to bit 56 + i
    // without carries.
    uint64_t pairs[2] = {0, 0};
    for (int q = 0; q < palette_size / 16; ++q) {
        uint64_t bytes;
        std::memcpy(&bytes, pair + 8 * q, 8);
        pairs[q / 8] |= ((bytes * 0x0102040810204080u) >> 56) << (8 * (q % 8));
    }
    WindowSet set;
    set.bits[0] = pairs[0] | (pairs[0] >> 1) | (pairs[1] << 63);
    set.bits[1] = (pairs[1] | (pairs[1] >> 1)) & ((uint64_t(1) << (window_count - 64)) - 1);
    return set;
}

// The windows whose counters changed (window_changed), all at once.
inline WindowSet counter_changed_windows(const TextureJob& job)
{
    return windows_holding_differences(job.change_count.data(), job.accepted_count.data());
}

// Windows holding an entry whose value differs between the two palettes.
inline WindowSet value_changed_windows(const uint32_t* a, const uint32_t* b)
{
    return windows_holding_differences(a, b);
}

template <typename F>
inline void for_each_window(const WindowSet& set, F&& f)
{
    for (int word = 0; word < 2; ++word)
        for (uint64_t bits = set.bits[word]; bits; bits &= bits - 1)
            f(window_of_half(64 * word + std::countr_zero(bits)));
}

// The windows of a set, by half, in increasing order; returns how many.
inline int window_halves(const WindowSet& set, uint8_t* halves)
{
    int n = 0;
    for_each_window(set, [&](int w) { halves[n++] = uint8_t(window_half(w)); });
    return n;
}

inline int slot_of(int bx, int by) { return bx * block_columns + by; }

struct Best {
    int error;
    int window;
};

// (error, window) as one number that rises with the error and, between equal errors, with the
// window: the rules below compare these, without a branch (the lists they filter follow no
// pattern the processor could predict). An error is at most 0x10000 and a window below 256.
inline uint32_t error_then_window(int error, int w)
{
    assert(error >= 0 && error <= 0x10000 && w >= 0 && w < 256);
    return uint32_t(error) << 8 | uint32_t(w);
}

// The full search's rule: a strictly lower error, or an equal one at a lower window.
inline bool better(int error, int w, const Best& best)
{
    return error_then_window(error, w) < error_then_window(best.error, best.window);
}

// A bound no better than best under that rule.
inline bool ruled_out(int bound, int w, const Best& best)
{
    return error_then_window(bound, w) > error_then_window(best.error, best.window);
}

struct Block {
    const FittingKernels& kernels;
    const FittingCache& cache;
    const PaletteChannels& palette;
    int slot;
    int opaque_pixels() const { return cache.source.opaque_pixels[slot]; }
    bool transparent() const { return cache.source.boxes.opaque[slot] == 0; }
    int error(int w) const
    {
        return kernels.window_error(cache.source.blocks[slot], palette, w, transparent());
    }
};

template <typename F>
inline void for_each_bit(const uint64_t* mask, F&& f)
{
    for (int word = 0; word < 2; ++word)
        for (uint64_t bits = mask[word]; bits; bits &= bits - 1)
            f(64 * word + std::countr_zero(bits));
}

// f(slot) for every bit set in a set of blocks, in slot order.
template <typename F>
inline void for_each_block(const uint64_t* blocks, F&& f)
{
    for (int word = 0; word < block_count / 64; ++word)
        for (uint64_t bits = blocks[word]; bits; bits &= bits - 1)
            f(64 * word + std::countr_zero(bits));
}

// The lowest window of least error, with box bounds only: first the window of least bound, then

// --- The memo ---

// --- The memo ---------------------------------------------------------------------------------

// The entry most pixels take (lowest on ties) in a coding.
inline int dominant_entry(const uint8_t* count)
{
    int dominant = 0;
    for (int i = 1; i < 4; ++i)
        if (count[i] > count[dominant])
            dominant = i;
    return dominant;
}

// How far a window may lie from an entry that count pixels take at a distance of sum and still
// gain against error: count x distance - sum must stay within the error.
inline uint8_t tolerance(int count, int sum, int error)
{
    const int t = (error + sum) / count;
    return uint8_t(t < distance_ceiling ? t : distance_ceiling);
}

inline void set_member_runner_up(FittingMemo& memo, int at, int slot, int error, int half)
{
    const int dominant = class_entry_offset(memo.key[slot]);
    const int t = (error + memo.member_coding[member_sum_column(dominant) + at]) /
        memo.member_coding[member_count_column(dominant) + at];
    memo.member_runner_up[at] = uint16_t(error);
    memo.member_runner_up_half[at] = uint8_t(half);
    memo.member_runner_up_limit[at] = uint8_t(1 + (t < distance_ceiling ? t : distance_ceiling));
}

// A runner-up not known: no window can be held to beat it.
inline void forget_member_runner_up(FittingMemo& memo, int at)
{
    memo.member_runner_up[at] = 0;
    memo.member_runner_up_limit[at] = 0;
}

// Member at's runner-up columns from block slot's runner-up.
inline void member_runner_up_of_slot(FittingMemo& memo, int at, int slot)
{
    memo.member_runner_up_half[at] = memo.runner_up_half[slot];
    if (memo.runner_up_error[slot] == unknown_runner_up)
        forget_member_runner_up(memo, at);
    else
        set_member_runner_up(memo, at, slot, memo.runner_up_error[slot], memo.runner_up_half[slot]);
}

// The largest runner-up limit of class key's members (0 for none).
inline void make_runner_up_class_limit(FittingMemo& memo, int key)
{
    uint8_t limit = 0;
    for (int at = memo.class_start[key]; at < memo.class_start[key + 1]; ++at)
        limit = std::max(limit, memo.member_runner_up_limit[at]);
    memo.runner_up_class_limit[key] = limit;
}

inline void clear_delta(FittingDelta& delta)
{
    for (int i = 0; i < delta.size; ++i)
        delta.index[delta.slot[i]] = -1;
    delta.member.fill(0);
    delta.size = 0;
}

// The best of a representative under the last encoding's palette.
inline Best best_of(const FittingCache& cache, int slot)
{
    // Both places are read and one is picked without a branch: whether a block is in the delta
    // does not follow a pattern the processor could predict.
    const int i = cache.delta.index[slot];
    const int at = i < 0 ? 0 : i;
    const int delta_error = cache.delta.error[at], delta_half = cache.delta.window_half[at];
    const int memo_error = cache.memo.error[slot], memo_half = cache.memo.window_half[slot];
    const bool in_delta = i >= 0;
    return {in_delta ? delta_error : memo_error, window_of_half(in_delta ? delta_half : memo_half)};
}

inline void set_best(FittingCache& cache, int slot, Best b)
{
    FittingDelta& delta = cache.delta;
    int i = delta.index[slot];
    if (i < 0) {
        i = delta.size++;
        delta.index[slot] = int16_t(i);
        delta.slot[i] = uint16_t(slot);
        delta.member[slot >> 6] |= uint64_t(1) << (slot & 63);
    }
    delta.error[i] = uint16_t(b.error);
    delta.window_half[i] = uint8_t(window_half(b.window));
}

// --- Steps of one file run by another --------------------------------------------------------

// block_search.cpp: the lowest window of least error, with box bounds only; and the plain
// incremental search over the changed windows from start (windows in increasing order, each
// taking the place of the best only with a strictly lower error).
Best full_search(const Block& block);
Best changed_search(const Block& block, const WindowSet& changed, Best start);

// memo.cpp: a block's coding, class and tolerance under the memo's best; the classes made from
// the slots; the members' runner-up columns made again from the slots; every block searched in
// full straight into the memo; the delta's i-th best made the memo's.
void store_stats(const FittingKernels& kernels, FittingCache& cache, const PaletteChannels& palette,
                 int slot);
void make_runner_up_class_limits(FittingMemo& memo);
void classify_memo(FittingCache& cache);
void gather_member_runner_ups(FittingMemo& memo, int members);
void search_memo_in_full(const FittingKernels& kernels, FittingCache& cache,
                         const uint32_t* palette);
void take_delta_best(const FittingKernels& kernels, FittingCache& cache,
                     const PaletteChannels& palette, int i);

// adoption.cpp and adoption_plain.cpp: the last encoding's bests become the memo.
void adopt_delta(const FittingKernels& kernels, FittingCache& cache);
void adopt_delta_plain(const FittingKernels& kernels, FittingCache& cache);

// first_pass.cpp and second_pass.cpp: the bests brought from the memo's palette to the current
// one, where the windows in changed are the only ones whose entries differ.
void forget_memo_entry_tables(FittingCache& cache);
void refit_blocks_of_changed_windows(const FittingKernels& kernels, FittingCache& cache,
                                     const WindowSet& set);
void try_changed_windows_elsewhere(const FittingKernels& kernels, FittingCache& cache,
                                   const WindowSet& changed);
void update_bests(const FittingKernels& kernels, FittingCache& cache, const WindowSet& changed);

}  // namespace fast_fitting
