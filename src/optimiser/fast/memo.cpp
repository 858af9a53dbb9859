// The memo: every block's best under one palette, its coding, and the classes of blocks by best
// window and dominant entry that let one bound pass over a whole class.
#include "optimiser/fast/internal.h"

namespace fast_fitting {

void store_stats(const FittingKernels& kernels, FittingCache& cache, const PaletteChannels& palette,
                 int slot)
{
    FittingMemo& memo = cache.memo;
    FittingMemo::Coding& coding = memo.coding[slot];
    kernels.code_stats(cache.source.blocks[slot], palette, window_of_half(memo.window_half[slot]),
                       cache.source.boxes.opaque[slot] == 0, coding.count, coding.sum);
    if (!cache.source.opaque_pixels[slot])
        return;
    // The class: best window and dominant entry; the tolerance: how far a window may lie from
    // that entry and still gain.
    const int dominant = dominant_entry(coding.count);
    memo.key[slot] = uint16_t(class_key(memo.window_half[slot], dominant));
    memo.slot_tolerance[slot] =
        tolerance(coding.count[dominant], coding.sum[dominant], memo.error[slot]);
}

// Member at (block slot, its coding columns written) takes a known runner-up: its error, window
// and limit. The limit is 1 + how far a window's nearest entry may lie from the member's
// dominant entry and still reach the runner-up's error (count x distance - their sum must stay

void make_runner_up_class_limits(FittingMemo& memo)
{
    for (int key = 0; key < FittingMemo::classes; ++key)
        make_runner_up_class_limit(memo, key);
    std::fill(memo.runner_up_class_limit.begin() + FittingMemo::classes,
              memo.runner_up_class_limit.end(), 0);
}

// Puts the representatives with opaque pixels into classes (blocks without keep window 0 and

void classify_memo(FittingCache& cache)
{
    FittingMemo& memo = cache.memo;
    const auto& key = memo.key;
    const auto& tolerance = memo.slot_tolerance;
    const uint16_t* searched = cache.source.searched.data();
    const int members = cache.source.searched_count;
    std::array<uint16_t, FittingMemo::classes + 1> next{};
    for (int at = 0; at < members; ++at)
        ++next[key[searched[at]] + 1];
    for (int i = 0; i < FittingMemo::classes; ++i)
        next[i + 1] = uint16_t(next[i + 1] + next[i]);
    memo.class_start = next;
    // Two counting passes: by tolerance, largest first, then (keeping that order) by class.
    std::array<uint16_t, distance_ceiling + 2> by_tolerance{};
    for (int at = 0; at < members; ++at)
        ++by_tolerance[distance_ceiling - tolerance[searched[at]] + 1];
    for (int t = 0; t <= distance_ceiling; ++t)
        by_tolerance[t + 1] = uint16_t(by_tolerance[t + 1] + by_tolerance[t]);
    std::array<uint16_t, block_count> sorted;
    for (int at = 0; at < members; ++at) {
        const int slot = searched[at];
        sorted[by_tolerance[distance_ceiling - tolerance[slot]]++] = uint16_t(slot);
    }
    for (int at = 0; at < members; ++at)
        memo.order[next[key[sorted[at]]]++] = sorted[at];
    for (int at = 0; at < members; ++at) {
        const int slot = memo.order[at];
        const FittingMemo::Coding& coding = memo.coding[slot];
        memo.tolerance[at] = tolerance[slot];
        memo.member_error[at] = memo.error[slot];
        memo.member_runner_up_error[at] =
            memo.runner_up_error[slot] == unknown_runner_up ? 0 : memo.runner_up_error[slot];
        for (int i = 0; i < 4; ++i) {
            memo.member_coding[member_count_column(i) + at] = coding.count[i];
            memo.member_coding[member_sum_column(i) + at] = coding.sum[i];
        }
        member_runner_up_of_slot(memo, at, slot);
    }
    // Whole-register reads past the last member see nothing that passes.
    for (int at = members; at < members + 16; ++at) {
        memo.tolerance[at] = 0;
        memo.member_error[at] = memo.member_runner_up_error[at] = memo.member_runner_up[at] = 0;
        memo.member_runner_up_half[at] = memo.member_runner_up_limit[at] = 0;
        for (int i = 0; i < 4; ++i)
            memo.member_coding[member_count_column(i) + at] =
                memo.member_coding[member_sum_column(i) + at] = 0;
    }
    for (int key = 0; key < FittingMemo::classes; ++key)
        memo.class_limit[key] = uint8_t(memo.class_start[key] == memo.class_start[key + 1]
                                            ? 0
                                            : memo.tolerance[memo.class_start[key]] + 1);
    std::fill(memo.class_limit.begin() + FittingMemo::classes, memo.class_limit.end(), 0);
    make_runner_up_class_limits(memo);
}

// The members' runner-up columns made again from their slots' runner-ups.
void gather_member_runner_ups(FittingMemo& memo, int members)
{
    for (int at = 0; at < members; ++at)
        member_runner_up_of_slot(memo, at, memo.order[at]);
    make_runner_up_class_limits(memo);
}

// Every block searched in full under the current palette, straight into the memo.
void search_memo_in_full(const FittingKernels& kernels, FittingCache& cache,
                         const uint32_t* palette)
{
    FittingMemo& memo = cache.memo;
    clear_delta(cache.delta);
    std::memcpy(memo.palette.data(), palette, sizeof memo.palette);
    cache.memo.channels = cache.scratch.channels;
    for (int slot = 0; slot < block_count; ++slot) {
        const int rep = cache.source.representative[slot];
        if (rep != slot) {
            memo.error[slot] = memo.error[rep];
            memo.window_half[slot] = memo.window_half[rep];
            continue;
        }
        const Best b = full_search({kernels, cache, cache.scratch.channels, slot});
        memo.error[slot] = uint16_t(b.error);
        memo.window_half[slot] = uint8_t(window_half(b.window));
        store_stats(kernels, cache, cache.scratch.channels, slot);
        memo.runner_up_error[slot] = unknown_runner_up;  // found when first needed
        memo.runner_up_half[slot] = 0;  // a window, so that tests of a window set read in bounds
    }
    classify_memo(cache);
    memo.valid = true;
}

// The delta's i-th best becomes its block's memo best (and its copies'), coded under palette.
void take_delta_best(const FittingKernels& kernels, FittingCache& cache,
                     const PaletteChannels& palette, int i)
{
    FittingMemo& memo = cache.memo;
    const FittingDelta& delta = cache.delta;
    const int slot = delta.slot[i];
    memo.error[slot] = delta.error[i];
    memo.window_half[slot] = delta.window_half[i];
    store_stats(kernels, cache, palette, slot);
    for (int copy = cache.source.next_copy[slot]; copy >= 0; copy = cache.source.next_copy[copy]) {
        memo.error[copy] = delta.error[i];
        memo.window_half[copy] = delta.window_half[i];
    }
}

}  // namespace fast_fitting
