// The adoption: after a kept trial the last encoding's bests become the memo's, and only the
// blocks whose best changed leave their place in the classes; the members between move in runs.
#include "optimiser/fast/internal.h"

namespace fast_fitting {

namespace {

// Classes whose runner-up limit is to be made again, one bit per class.
struct ClassSet {
    std::array<uint64_t, (FittingMemo::classes + 63) / 64> bits{};
    void add(int key) { bits[key >> 6] |= uint64_t(1) << (key & 63); }
};

void make_runner_up_class_limits(FittingMemo& memo, ClassSet& set)
{
    for (size_t word = 0; word < set.bits.size(); ++word)
        for (uint64_t bits = set.bits[word]; bits; bits &= bits - 1)
            make_runner_up_class_limit(memo, 64 * int(word) + std::countr_zero(bits));
    set.bits.fill(0);
}

struct MemberPlace {
    uint16_t key;
    uint16_t tolerance;
    uint16_t slot;
};

// The place as one number that rises in class order (sorting those takes no branch per field).
inline uint64_t packed_place(const MemberPlace& p)
{
    return uint64_t(p.key) << 32 | uint64_t(distance_ceiling - p.tolerance) << 16 | p.slot;
}

inline MemberPlace unpacked_place(uint64_t p)
{
    return {uint16_t(p >> 32), uint16_t(distance_ceiling - ((p >> 16) & 0xFFFF)),
            uint16_t(p & 0xFFFF)};
}

// The first member of class p.key that does not come before p. The halving takes no branch on
// the members: the places sought follow no pattern the processor could predict.
int first_member_from(const FittingMemo& memo, const MemberPlace& p)
{
    // Within a class, members rise by (distance_ceiling - tolerance, slot).
    const auto place = [&memo](int at) {
        return uint32_t(distance_ceiling - memo.tolerance[at]) << 16 | memo.order[at];
    };
    const uint32_t sought = uint32_t(distance_ceiling - p.tolerance) << 16 | p.slot;
    int low = memo.class_start[p.key], n = memo.class_start[p.key + 1] - low;
    while (n > 1) {
        const int half = n / 2;
        low = place(low + half - 1) < sought ? low + half : low;
        n -= half;
    }
    return low + (n == 1 && place(low) < sought);
}

// Member at's columns from its slot's memo fields, for a block of the delta: the adoption
// forgets its runner-up, which the runner-up column as found keeps.
inline void write_member(FittingMemo& memo, int at, int slot)
{
    const FittingMemo::Coding& coding = memo.coding[slot];
    const int runner_up = memo.runner_up_error[slot];
    memo.order[at] = uint16_t(slot);
    memo.tolerance[at] = memo.slot_tolerance[slot];
    memo.member_error[at] = memo.error[slot];
    memo.member_runner_up_error[at] = uint16_t(runner_up == unknown_runner_up ? 0 : runner_up);
    forget_member_runner_up(memo, at);
    memo.member_runner_up_half[at] = memo.runner_up_half[slot];
    for (int i = 0; i < 4; ++i) {
        memo.member_coding[member_count_column(i) + at] = coding.count[i];
        memo.member_coding[member_sum_column(i) + at] = coding.sum[i];
    }
}

// Members [begin, end) moved by shift places, in every column.
void shift_members(FittingMemo& memo, int begin, int end, int shift)
{
    const size_t n = size_t(end - begin);
    std::memmove(&memo.order[begin + shift], &memo.order[begin], n * sizeof memo.order[0]);
    std::memmove(&memo.tolerance[begin + shift], &memo.tolerance[begin], n);
    std::memmove(&memo.member_error[begin + shift], &memo.member_error[begin],
                 n * sizeof memo.member_error[0]);
    std::memmove(&memo.member_runner_up_error[begin + shift], &memo.member_runner_up_error[begin],
                 n * sizeof memo.member_runner_up_error[0]);
    std::memmove(&memo.member_runner_up[begin + shift], &memo.member_runner_up[begin],
                 n * sizeof memo.member_runner_up[0]);
    std::memmove(&memo.member_runner_up_half[begin + shift], &memo.member_runner_up_half[begin], n);
    std::memmove(&memo.member_runner_up_limit[begin + shift], &memo.member_runner_up_limit[begin],
                 n);
    for (int column = 0; column < 8; ++column) {
        uint16_t* base = &memo.member_coding[column * member_column];
        std::memmove(base + begin + shift, base + begin, n * sizeof base[0]);
    }
}

// The classes of the memo after the blocks of the delta took their new best, exactly as
// classify_memo would make them again: a block that kept its class and tolerance keeps its
// place, the others leave theirs and are put where they now belong, and the members between
// move up or down in runs. was[i] is delta block i's class and tolerance before.
void reclassify_delta(FittingCache& cache, const MemberPlace* was)
{
    FittingMemo& memo = cache.memo;
    const FittingDelta& delta = cache.delta;
    const int members = cache.source.searched_count;
    std::array<uint16_t, block_count> removed;   // old places, rising
    std::array<MemberPlace, block_count> added;  // in class order
    int removed_count = 0, added_count = 0;
    std::array<int16_t, FittingMemo::classes + 1> size_change{};
    std::array<uint16_t, block_count> left_key;  // the class each moved member left
    for (int i = 0; i < delta.size; ++i) {
        const int slot = delta.slot[i];
        const int at = first_member_from(memo, was[i]);
        assert(at < members && memo.order[at] == slot);
        if (was[i].key == memo.key[slot] && was[i].tolerance == memo.slot_tolerance[slot]) {
            write_member(memo, at, slot);  // same place, new error and coding
            continue;
        }
        removed[removed_count++] = uint16_t(at);
        added[added_count++] = {memo.key[slot], memo.slot_tolerance[slot], uint16_t(slot)};
        left_key[added_count - 1] = was[i].key;
        --size_change[was[i].key];
        ++size_change[memo.key[slot]];
    }
    if (added_count == 0)
        return;
    std::sort(removed.begin(), removed.begin() + removed_count);
    std::array<uint64_t, block_count> places;
    for (int i = 0; i < added_count; ++i)
        places[i] = packed_place(added[i]);
    std::sort(places.begin(), places.begin() + added_count);
    for (int i = 0; i < added_count; ++i)
        added[i] = unpacked_place(places[i]);

    // Walking the old order: a run of kept members between two events (a removed member, or the
    // place before which new ones go) moves by the new members before it less the removed ones.
    struct Run {
        uint16_t begin, end;
        int16_t shift;
    };
    std::array<Run, 2 * block_count + 1> runs;
    std::array<uint16_t, block_count> added_at;
    int run_count = 0;
    int r = 0, a = 0, shift = 0, at = 0;
    int next_added = added_count ? first_member_from(memo, added[0]) : members;
    for (;;) {
        const int next = std::min(r < removed_count ? int(removed[r]) : members, next_added);
        if (next > at) {
            if (shift != 0)
                runs[run_count++] = {uint16_t(at), uint16_t(next), int16_t(shift)};
            at = next;
        }
        while (a < added_count && next_added <= at) {
            added_at[a++] = uint16_t(at + shift++);
            next_added = a < added_count ? first_member_from(memo, added[a]) : members;
        }
        if (r < removed_count && removed[r] == at) {
            ++r;
            ++at;
            --shift;
            continue;
        }
        if (at == members)
            break;
    }
    assert(shift == 0);
    // Runs moving down in rising order, then runs moving up in falling order: no run lands on
    // members not yet moved.
    for (int i = 0; i < run_count; ++i)
        if (runs[i].shift < 0)
            shift_members(memo, runs[i].begin, runs[i].end, runs[i].shift);
    for (int i = run_count - 1; i >= 0; --i)
        if (runs[i].shift > 0)
            shift_members(memo, runs[i].begin, runs[i].end, runs[i].shift);
    for (int i = 0; i < added_count; ++i)
        write_member(memo, added_at[i], added[i].slot);

    // Only the classes a member left or joined change size or first member; the starts move
    // between the lowest and the highest of them.
    int lowest = FittingMemo::classes, highest = -1;
    for (int i = 0; i < added_count; ++i) {
        lowest = std::min({lowest, int(added[i].key), int(left_key[i])});
        highest = std::max({highest, int(added[i].key), int(left_key[i])});
    }
    int start = 0;
    for (int key = lowest; key <= highest; ++key) {
        start += size_change[key];
        memo.class_start[key + 1] = uint16_t(memo.class_start[key + 1] + start);
    }
    assert(start == 0);
    const auto set_limit = [&memo](int key) {
        memo.class_limit[key] = uint8_t(memo.class_start[key] == memo.class_start[key + 1]
                                            ? 0
                                            : memo.tolerance[memo.class_start[key]] + 1);
    };
    for (int i = 0; i < added_count; ++i) {
        set_limit(added[i].key);
        set_limit(left_key[i]);
    }
}

}  // namespace

// The last encoding's bests become the memo (its palette is coded_palette). Only the blocks of
// the delta change class, tolerance, coding or error: their members move, the others stay.
void adopt_delta(const FittingKernels& kernels, FittingCache& cache)
{
    FittingMemo& memo = cache.memo;
    FittingDelta& delta = cache.delta;
    const WindowSet changed =
        value_changed_windows(cache.coded.palette.data(), memo.palette.data());
    PaletteChannels& palette = cache.memo.channels;
    split_palette(cache.coded.palette.data(), palette);
    std::array<MemberPlace, block_count> was;
    for (int i = 0; i < delta.size; ++i) {
        const int slot = delta.slot[i];
        was[i] = {memo.key[slot], memo.slot_tolerance[slot], uint16_t(slot)};
        take_delta_best(kernels, cache, palette, i);
    }
    memo.palette = cache.coded.palette;
    // The runner-ups as found, moved with the members (a delta block's is written as it moves).
    const int member_count = cache.source.searched_count;
    std::memcpy(memo.member_runner_up_error.data(), memo.member_runner_up.data(),
                member_count * sizeof memo.member_runner_up[0]);
    reclassify_delta(cache, was.data());

    // Runner-ups (a block's runner-up is found between adoptions when first needed). A block
    // whose best or runner-up window changed forgets its runner-up, to look for it again when
    // needed; one whose best stayed keeps its runner-up unless a changed window now beats it,
    // which only a window whose bound is within the runner-up's error can do. The delta's
    // members forgot theirs as they were written; a runner-up not known may hold any half, and
    // forgetting it again changes nothing.
    for (int i = 0; i < delta.size; ++i)
        memo.runner_up_error[delta.slot[i]] = unknown_runner_up;
    // One pass per changed window over the members' runner-up windows (a few windows change),
    // without a branch per member.
    uint8_t halves[window_count];
    const int changed_count = window_halves(changed, halves);
    alignas(16) std::array<uint8_t, block_count> forget{};
    const uint8_t* runner_up_half = memo.member_runner_up_half.data();
    for (int h = 0; h < changed_count; ++h)
        for (int at = 0; at < member_count; ++at)
            forget[at] |= uint8_t(runner_up_half[at] == halves[h]);
    // The classes whose members' runner-up limits fell: those the delta's blocks left or joined
    // and those of the runner-ups forgotten here.
    ClassSet fell;
    for (int i = 0; i < delta.size; ++i) {
        fell.add(was[i].key);
        fell.add(memo.key[delta.slot[i]]);
    }
    for (int at = 0; at < member_count; at += 8) {
        uint64_t bytes;
        std::memcpy(&bytes, &forget[at], 8);
        for (; bytes; bytes &= bytes - 1) {
            const int i = at + std::countr_zero(bytes) / 8;
            if (i < member_count) {
                const int slot = memo.order[i];
                memo.runner_up_error[slot] = unknown_runner_up;
                forget_member_runner_up(memo, i);
                fell.add(memo.key[slot]);
            }
        }
    }
    make_runner_up_class_limits(memo, fell);
    // A window can beat the runner-up of a class's member only if its nearest entry lies within
    // the member's limit of the class's dominant entry, so a class whose largest limit the
    // window's distance reaches is passed over whole; the changed windows' classes stay closed.
    // The limits fall during the pass, and those taken here stay above them.
    FittingScratch& scratch = cache.scratch;
    scratch.class_limit = memo.runner_up_class_limit;
    for (int h = 0; h < changed_count; ++h)
        for (int e = 0; e < 4; ++e)
            scratch.class_limit[class_key(halves[h], e)] = 0;
    const MemberTable members = member_table(memo, memo.member_runner_up.data(), no_cut.data());
    uint8_t* distances = scratch.entry_distances.data();
    uint16_t* slots = scratch.candidate_slots.data();
    uint16_t* errors = scratch.errors.data();
    for_each_window(changed, [&](int w) {
        kernels.entry_distances(palette, w, distances);
        const int keys =
            kernels.select_classes(distances, scratch.class_limit.data(), scratch.classes.data());
        const int found =
            kernels.class_survivors(members, scratch.classes.data(), keys, distances, -1, slots);
        int n = 0;
        for (int i = 0; i < found; ++i) {
            slots[n] = slots[i];
            n += memo.runner_up_error[slots[i]] != unknown_runner_up;
        }
        kernels.window_errors(cache.source.blocks.data(), cache.source.boxes.opaque, palette, w,
                              slots, n, errors);
        for (int i = 0; i < n; ++i) {
            const int slot = slots[i];
            if (better(errors[i], w,
                       {memo.runner_up_error[slot], window_of_half(memo.runner_up_half[slot])})) {
                memo.runner_up_error[slot] = errors[i];
                memo.runner_up_half[slot] = uint8_t(window_half(w));
                const int at = first_member_from(
                    memo, {memo.key[slot], memo.slot_tolerance[slot], uint16_t(slot)});
                set_member_runner_up(memo, at, slot, errors[i], window_half(w));
                fell.add(memo.key[slot]);
            }
        }
    });
    make_runner_up_class_limits(memo, fell);
    clear_delta(delta);
}

}  // namespace fast_fitting

using namespace fast_fitting;

void adopt_coded_bests(const FittingKernels& kernels, FittingCache& cache)
{
    assert(cache.memo.valid && cache.coded.valid);
    adopt_delta(kernels, cache);
}
