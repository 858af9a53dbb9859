// The plain adoption: the oracle the adoption (adoption.cpp) is held to, kept beside it so that
// the tests compare the two on the same memo.
#include "optimiser/fast/internal.h"

namespace fast_fitting {

// the classes made again in full and the runner-up pass over the members of every class.
void adopt_delta_plain(const FittingKernels& kernels, FittingCache& cache)
{
    FittingMemo& memo = cache.memo;
    FittingDelta& delta = cache.delta;
    const WindowSet changed =
        value_changed_windows(cache.coded.palette.data(), memo.palette.data());
    PaletteChannels& palette = cache.memo.channels;
    split_palette(cache.coded.palette.data(), palette);
    for (int i = 0; i < delta.size; ++i)
        take_delta_best(kernels, cache, palette, i);
    memo.palette = cache.coded.palette;
    classify_memo(cache);
    // Blocks whose best or runner-up window changed: their runner-up is forgotten below.
    std::array<uint16_t, block_count> forget;
    int forget_count = 0;
    for (int at = 0; at < cache.source.searched_count; ++at) {
        const int slot = cache.source.searched[at];
        if (delta.index[slot] >= 0 || changed.has_half(memo.runner_up_half[slot]))
            forget[forget_count++] = uint16_t(slot);
    }

    // Runner-ups. A block whose best stayed keeps its runner-up unless a changed window now
    // beats it, which only a window whose bound is within the runner-up's error can do; a block
    // whose best or runner-up window changed forgets it, to look for it again when needed.
    const MemberTable members =
        member_table(memo, memo.member_runner_up_error.data(), no_cut.data());
    uint8_t* distances = cache.scratch.entry_distances.data();
    uint16_t* slots = cache.scratch.candidate_slots.data();
    uint16_t* errors = cache.scratch.errors.data();
    for_each_window(changed, [&](int w) {
        kernels.entry_distances(palette, w, distances);
        int keys = 0;
        for (int key = 0; key < FittingMemo::classes; ++key)
            if (!changed.has_half(class_window_half(key)))
                cache.scratch.classes[keys++] = uint16_t(key);
        const int n = kernels.class_survivors(members, cache.scratch.classes.data(), keys,
                                              distances, -1, slots);
        kernels.window_errors(cache.source.blocks.data(), cache.source.boxes.opaque, palette, w,
                              slots, n, errors);
        for (int i = 0; i < n; ++i) {
            const int slot = slots[i];
            if (memo.runner_up_error[slot] != unknown_runner_up &&
                better(errors[i], w,
                       {memo.runner_up_error[slot], window_of_half(memo.runner_up_half[slot])})) {
                memo.runner_up_error[slot] = errors[i];
                memo.runner_up_half[slot] = uint8_t(window_half(w));
            }
        }
    });
    for (int i = 0; i < forget_count; ++i)
        memo.runner_up_error[forget[i]] = unknown_runner_up;
    clear_delta(delta);
}

}  // namespace fast_fitting

using namespace fast_fitting;

void adopt_coded_bests_plain(const FittingKernels& kernels, FittingCache& cache)
{
    assert(cache.memo.valid && cache.coded.valid);
    adopt_delta_plain(kernels, cache);
    gather_member_runner_ups(cache.memo, cache.source.searched_count);
}
