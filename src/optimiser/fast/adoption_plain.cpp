// The plain adoption: the oracle the adoption (adoption.cpp) is held to, kept beside it so that
// the tests compare the two on the same memo.
#include "optimiser/fast/internal.h"

namespace fast_fitting {

// the classes made again in full and the runner-up pass over the members of every class.
void adopt_delta_plain(const FittingKernels& k, FittingCache& c)
{
    FittingMemo& m = c.memo;
    FittingDelta& d = c.delta;
    const WindowSet changed = value_changed_windows(c.coded.palette.data(), m.palette.data());
    PaletteChannels& palette = c.memo.channels;
    split_palette(c.coded.palette.data(), palette);
    for (int i = 0; i < d.size; ++i)
        take_delta_best(k, c, palette, i);
    m.palette = c.coded.palette;
    classify_memo(c);
    // Blocks whose best or runner-up window changed: their runner-up is forgotten below.
    std::array<uint16_t, block_count> forget;
    int forget_count = 0;
    for (int at = 0; at < c.source.searched_count; ++at) {
        const int slot = c.source.searched[at];
        if (d.index[slot] >= 0 || changed.has_half(m.runner_up_half[slot]))
            forget[forget_count++] = uint16_t(slot);
    }

    // Runner-ups. A block whose best stayed keeps its runner-up unless a changed window now
    // beats it, which only a window whose bound is within the runner-up's error can do; a block
    // whose best or runner-up window changed forgets it, to look for it again when needed.
    const MemberTable members = member_table(m, m.member_runner_up_error.data(), no_cut.data());
    uint8_t* distances = c.scratch.entry_distances.data();
    uint16_t* slots = c.scratch.candidate_slots.data();
    uint16_t* errors = c.scratch.errors.data();
    for_each_window(changed, [&](int w) {
        k.entry_distances(palette, w, distances);
        int keys = 0;
        for (int key = 0; key < FittingMemo::classes; ++key)
            if (!changed.has_half(class_window_half(key)))
                c.scratch.classes[keys++] = uint16_t(key);
        const int n =
            k.class_survivors(members, c.scratch.classes.data(), keys, distances, -1, slots);
        k.window_errors(c.source.blocks.data(), c.source.boxes.opaque, palette, w, slots, n,
                        errors);
        for (int i = 0; i < n; ++i) {
            const int slot = slots[i];
            if (m.runner_up_error[slot] != unknown_runner_up &&
                better(errors[i], w,
                       {m.runner_up_error[slot], window_of_half(m.runner_up_half[slot])})) {
                m.runner_up_error[slot] = errors[i];
                m.runner_up_half[slot] = uint8_t(window_half(w));
            }
        }
    });
    for (int i = 0; i < forget_count; ++i)
        m.runner_up_error[forget[i]] = unknown_runner_up;
    clear_delta(d);
}

}  // namespace fast_fitting

using namespace fast_fitting;

void adopt_coded_bests_plain(const FittingKernels& k, FittingCache& c)
{
    assert(c.memo.valid && c.coded.valid);
    adopt_delta_plain(k, c);
    gather_member_runner_ups(c.memo, c.source.searched_count);
}
