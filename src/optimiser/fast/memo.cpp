// The memo: every block's best under one palette, its coding, and the classes of blocks by best
// window and dominant entry that let one bound pass over a whole class.
#include "optimiser/fast/internal.h"

namespace fast_fitting {

void store_stats(const FittingKernels& k, FittingCache& c, const PaletteChannels& palette, int slot)
{
    FittingMemo& m = c.memo;
    FittingMemo::Coding& coding = m.coding[slot];
    k.code_stats(c.source.blocks[slot], palette, window_of_half(m.window_half[slot]),
                 c.source.boxes.opaque[slot] == 0, coding.count, coding.sum);
    if (!c.source.opaque_pixels[slot])
        return;
    // The class: best window and dominant entry; the tolerance: how far a window may lie from
    // that entry and still gain.
    const int d = dominant_entry(coding.count);
    m.key[slot] = uint16_t(class_key(m.window_half[slot], d));
    m.slot_tolerance[slot] = tolerance(coding.count[d], coding.sum[d], m.error[slot]);
}

// Member at (block slot, its coding columns written) takes a known runner-up: its error, window
// and limit. The limit is 1 + how far a window's nearest entry may lie from the member's
// dominant entry and still reach the runner-up's error (count x distance - their sum must stay

void make_runner_up_class_limits(FittingMemo& m)
{
    for (int key = 0; key < FittingMemo::classes; ++key)
        make_runner_up_class_limit(m, key);
    std::fill(m.runner_up_class_limit.begin() + FittingMemo::classes, m.runner_up_class_limit.end(),
              0);
}

// Puts the representatives with opaque pixels into classes (blocks without keep window 0 and

void classify_memo(FittingCache& c)
{
    FittingMemo& m = c.memo;
    const auto& key = m.key;
    const auto& tolerance = m.slot_tolerance;
    const uint16_t* searched = c.source.searched.data();
    const int members = c.source.searched_count;
    std::array<uint16_t, FittingMemo::classes + 1> next{};
    for (int at = 0; at < members; ++at)
        ++next[key[searched[at]] + 1];
    for (int k = 0; k < FittingMemo::classes; ++k)
        next[k + 1] = uint16_t(next[k + 1] + next[k]);
    m.class_start = next;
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
        m.order[next[key[sorted[at]]]++] = sorted[at];
    for (int at = 0; at < members; ++at) {
        const int slot = m.order[at];
        const FittingMemo::Coding& coding = m.coding[slot];
        m.tolerance[at] = tolerance[slot];
        m.member_error[at] = m.error[slot];
        m.member_runner_up_error[at] =
            m.runner_up_error[slot] == unknown_runner_up ? 0 : m.runner_up_error[slot];
        for (int i = 0; i < 4; ++i) {
            m.member_coding[member_count_column(i) + at] = coding.count[i];
            m.member_coding[member_sum_column(i) + at] = coding.sum[i];
        }
        member_runner_up_of_slot(m, at, slot);
    }
    // Whole-register reads past the last member see nothing that passes.
    for (int at = members; at < members + 16; ++at) {
        m.tolerance[at] = 0;
        m.member_error[at] = m.member_runner_up_error[at] = m.member_runner_up[at] = 0;
        m.member_runner_up_half[at] = m.member_runner_up_limit[at] = 0;
        for (int i = 0; i < 4; ++i)
            m.member_coding[member_count_column(i) + at] =
                m.member_coding[member_sum_column(i) + at] = 0;
    }
    for (int key = 0; key < FittingMemo::classes; ++key)
        m.class_limit[key] = uint8_t(
            m.class_start[key] == m.class_start[key + 1] ? 0 : m.tolerance[m.class_start[key]] + 1);
    std::fill(m.class_limit.begin() + FittingMemo::classes, m.class_limit.end(), 0);
    make_runner_up_class_limits(m);
}

// The members' runner-up columns made again from their slots' runner-ups.
void gather_member_runner_ups(FittingMemo& m, int members)
{
    for (int at = 0; at < members; ++at)
        member_runner_up_of_slot(m, at, m.order[at]);
    make_runner_up_class_limits(m);
}

// Every block searched in full under the current palette, straight into the memo.
void search_memo_in_full(const FittingKernels& k, FittingCache& c, const uint32_t* palette)
{
    FittingMemo& m = c.memo;
    clear_delta(c.delta);
    std::memcpy(m.palette.data(), palette, sizeof m.palette);
    c.memo.channels = c.scratch.channels;
    for (int slot = 0; slot < block_count; ++slot) {
        const int rep = c.source.representative[slot];
        if (rep != slot) {
            m.error[slot] = m.error[rep];
            m.window_half[slot] = m.window_half[rep];
            continue;
        }
        const Best b = full_search({k, c, c.scratch.channels, slot});
        m.error[slot] = uint16_t(b.error);
        m.window_half[slot] = uint8_t(window_half(b.window));
        store_stats(k, c, c.scratch.channels, slot);
        m.runner_up_error[slot] = unknown_runner_up;  // found when first needed
        m.runner_up_half[slot] = 0;  // a window, so that tests of a window set read in bounds
    }
    classify_memo(c);
    m.valid = true;
}

// The delta's i-th best becomes its block's memo best (and its copies'), coded under palette.
void take_delta_best(const FittingKernels& k, FittingCache& c, const PaletteChannels& palette,
                     int i)
{
    FittingMemo& m = c.memo;
    const FittingDelta& d = c.delta;
    const int slot = d.slot[i];
    m.error[slot] = d.error[i];
    m.window_half[slot] = d.window_half[i];
    store_stats(k, c, palette, slot);
    for (int copy = c.source.next_copy[slot]; copy >= 0; copy = c.source.next_copy[copy]) {
        m.error[copy] = d.error[i];
        m.window_half[copy] = d.window_half[i];
    }
}

}  // namespace fast_fitting
