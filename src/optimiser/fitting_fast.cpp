#include "optimiser/fitting_fast.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>

#include "optimiser/fitting.h"

void FittingCacheDeleter::operator()(FittingCache* cache) const { delete cache; }

namespace {

// The memo's class members seen through the given per-member errors and tolerances.
MemberTable member_table(const FittingMemo& m, const uint16_t* error, const uint8_t* tolerance)
{
    MemberTable members;
    members.coding = m.member_coding.data();
    members.error = error;
    members.tolerance = tolerance;
    members.class_start = m.class_start.data();
    members.order = m.order.data();
    return members;
}

// Tolerances that let every member through.
alignas(64) constexpr std::array<uint8_t, block_count + 16> no_cut = [] {
    std::array<uint8_t, block_count + 16> t{};
    t.fill(distance_ceiling);
    return t;
}();

// Beyond this many windows to try again, every block is searched in full instead.
constexpr int update_window_limit = 40;

// A set of windows, bit j for window 2j (the window's half).
struct WindowSet {
    uint64_t bits[2] = {0, 0};
    bool has_half(int j) const { return (bits[j >> 6] >> (j & 63)) & 1; }
    bool has(int w) const { return has_half(window_half(w)); }
    void add_half(int j) { bits[j >> 6] |= uint64_t(1) << (j & 63); }
    bool empty() const { return (bits[0] | bits[1]) == 0; }
    int size() const { return std::popcount(bits[0]) + std::popcount(bits[1]); }
};

WindowSet all_windows()
{
    WindowSet s;
    s.bits[0] = ~uint64_t(0);
    s.bits[1] = (uint64_t(1) << (window_count - 64)) - 1;
    return s;
}

// Windows holding an entry i where a[i] and b[i] differ (palettes, or a palette's change and
// accepted counters).
template <typename T>
WindowSet windows_holding_differences(const T* a, const T* b)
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
    WindowSet s;
    s.bits[0] = pairs[0] | (pairs[0] >> 1) | (pairs[1] << 63);
    s.bits[1] = (pairs[1] | (pairs[1] >> 1)) & ((uint64_t(1) << (window_count - 64)) - 1);
    return s;
}

// The windows whose counters changed (window_changed), all at once.
WindowSet counter_changed_windows(const TextureJob& job)
{
    return windows_holding_differences(job.change_count.data(), job.accepted_count.data());
}

// Windows holding an entry whose value differs between the two palettes.
WindowSet value_changed_windows(const uint32_t* a, const uint32_t* b)
{
    return windows_holding_differences(a, b);
}

template <typename F>
void for_each_window(const WindowSet& s, F&& f)
{
    for (int word = 0; word < 2; ++word)
        for (uint64_t bits = s.bits[word]; bits; bits &= bits - 1)
            f(window_of_half(64 * word + std::countr_zero(bits)));
}

// The windows of a set, by half, in increasing order; returns how many.
int window_halves(const WindowSet& set, uint8_t* halves)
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

// The full search's rule: a strictly lower error, or an equal one at a lower window.
inline bool better(int error, int w, const Best& best)
{
    return error < best.error || (error == best.error && w < best.window);
}

// A bound no better than best under that rule.
inline bool ruled_out(int bound, int w, const Best& best)
{
    return bound > best.error || (bound == best.error && w > best.window);
}

struct Block {
    const FittingKernels& k;
    const FittingCache& c;
    const PaletteChannels& palette;
    int slot;
    int opaque_pixels() const { return c.source.opaque_pixels[slot]; }
    bool transparent() const { return c.source.boxes.opaque[slot] == 0; }
    int error(int w) const
    {
        return k.window_error(c.source.blocks[slot], palette, w, transparent());
    }
};

template <typename F>
void for_each_bit(const uint64_t* mask, F&& f)
{
    for (int word = 0; word < 2; ++word)
        for (uint64_t bits = mask[word]; bits; bits &= bits - 1)
            f(64 * word + std::countr_zero(bits));
}

// f(slot) for every bit set in a set of blocks, in slot order.
template <typename F>
void for_each_block(const uint64_t* blocks, F&& f)
{
    for (int word = 0; word < block_count / 64; ++word)
        for (uint64_t bits = blocks[word]; bits; bits &= bits - 1)
            f(64 * word + std::countr_zero(bits));
}

// The lowest window of least error, with box bounds only: first the window of least bound, then
// every window whose bound does not rule it out.
Best full_search(const Block& b)
{
    const int n = b.opaque_pixels();
    if (n == 0)
        return {0, 0};
    alignas(32) uint8_t bounds[128];
    b.k.box_bounds(b.c.source.boxes, b.slot, b.palette, bounds);
    uint64_t mask[2];
    int first;
    b.k.select_windows8(bounds, -1, mask, first);
    Best best{b.error(window_of_half(first)), window_of_half(first)};
    b.k.select_windows8(bounds, best.error / n, mask, first);
    uint8_t halves[128];
    int count = 0;
    for_each_bit(mask, [&](int j) {
        if (j != first)
            halves[count++] = uint8_t(j);
    });
    uint16_t errors[128];
    b.k.block_errors(b.c.source.blocks[b.slot], b.transparent(), b.palette, halves, count, errors);
    for (int i = 0; i < count; ++i)
        if (better(errors[i], window_of_half(halves[i]), best))
            best = {errors[i], window_of_half(halves[i])};
    return best;
}

// The plain incremental search over the changed windows from start: windows in increasing
// order, each taking the place of the best only with a strictly lower error.
Best changed_search(const Block& b, const WindowSet& changed, Best start)
{
    if (changed.empty())
        return start;
    const int n = b.opaque_pixels();
    uint8_t bounds[128];
    b.k.box_bounds(b.c.source.boxes, b.slot, b.palette, bounds);
    Best best = start;
    for_each_window(changed, [&](int w) {
        if (n * bounds[window_half(w)] >= best.error)
            return;
        const int e = b.error(w);
        if (e < best.error)
            best = {e, w};
    });
    return best;
}

// --- The memo ---------------------------------------------------------------------------------

// The entry most pixels take (lowest on ties) in a coding.
inline int dominant_entry(const uint8_t* count)
{
    int d = 0;
    for (int i = 1; i < 4; ++i)
        if (count[i] > count[d])
            d = i;
    return d;
}

// How far a window may lie from an entry that count pixels take at a distance of sum and still
// gain against error: count x distance - sum must stay within the error.
inline uint8_t tolerance(int count, int sum, int error)
{
    const int t = (error + sum) / count;
    return uint8_t(t < distance_ceiling ? t : distance_ceiling);
}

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
// within it), as tolerance is for the best.
inline void set_member_runner_up(FittingMemo& m, int at, int slot, int error, int half)
{
    const int d = class_entry_offset(m.key[slot]);
    const int t = (error + m.member_coding[member_sum_column(d) + at]) /
        m.member_coding[member_count_column(d) + at];
    m.member_runner_up[at] = uint16_t(error);
    m.member_runner_up_half[at] = uint8_t(half);
    m.member_runner_up_limit[at] = uint8_t(1 + (t < distance_ceiling ? t : distance_ceiling));
}

// A runner-up not known: no window can be held to beat it.
inline void forget_member_runner_up(FittingMemo& m, int at)
{
    m.member_runner_up[at] = 0;
    m.member_runner_up_limit[at] = 0;
}

// Member at's runner-up columns from block slot's runner-up.
inline void member_runner_up_of_slot(FittingMemo& m, int at, int slot)
{
    m.member_runner_up_half[at] = m.runner_up_half[slot];
    if (m.runner_up_error[slot] == unknown_runner_up)
        forget_member_runner_up(m, at);
    else
        set_member_runner_up(m, at, slot, m.runner_up_error[slot], m.runner_up_half[slot]);
}

// The largest runner-up limit of class key's members (0 for none).
inline void make_runner_up_class_limit(FittingMemo& m, int key)
{
    uint8_t limit = 0;
    for (int at = m.class_start[key]; at < m.class_start[key + 1]; ++at)
        limit = std::max(limit, m.member_runner_up_limit[at]);
    m.runner_up_class_limit[key] = limit;
}

void make_runner_up_class_limits(FittingMemo& m)
{
    for (int key = 0; key < FittingMemo::classes; ++key)
        make_runner_up_class_limit(m, key);
    std::fill(m.runner_up_class_limit.begin() + FittingMemo::classes, m.runner_up_class_limit.end(),
              0);
}

// Classes whose runner-up limit is to be made again, one bit per class.
struct ClassSet {
    std::array<uint64_t, (FittingMemo::classes + 63) / 64> bits{};
    void add(int key) { bits[key >> 6] |= uint64_t(1) << (key & 63); }
};

void make_runner_up_class_limits(FittingMemo& m, ClassSet& set)
{
    for (size_t word = 0; word < set.bits.size(); ++word)
        for (uint64_t bits = set.bits[word]; bits; bits &= bits - 1)
            make_runner_up_class_limit(m, 64 * int(word) + std::countr_zero(bits));
    set.bits.fill(0);
}

// Puts the representatives with opaque pixels into classes (blocks without keep window 0 and
// error 0 under every palette).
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

void clear_delta(FittingDelta& d)
{
    for (int i = 0; i < d.size; ++i)
        d.index[d.slot[i]] = -1;
    d.member.fill(0);
    d.size = 0;
}

// The best of a representative under the last encoding's palette.
inline Best best_of(const FittingCache& c, int slot)
{
    // Both places are read and one is picked without a branch: whether a block is in the delta
    // does not follow a pattern the processor could predict.
    const int i = c.delta.index[slot];
    const int at = i < 0 ? 0 : i;
    const int delta_error = c.delta.error[at], delta_half = c.delta.window_half[at];
    const int memo_error = c.memo.error[slot], memo_half = c.memo.window_half[slot];
    const bool in_delta = i >= 0;
    return {in_delta ? delta_error : memo_error, window_of_half(in_delta ? delta_half : memo_half)};
}

inline void set_best(FittingCache& c, int slot, Best b)
{
    FittingDelta& d = c.delta;
    int i = d.index[slot];
    if (i < 0) {
        i = d.size++;
        d.index[slot] = int16_t(i);
        d.slot[i] = uint16_t(slot);
        d.member[slot >> 6] |= uint64_t(1) << (slot & 63);
    }
    d.error[i] = uint16_t(b.error);
    d.window_half[i] = uint8_t(window_half(b.window));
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

// The last encoding's bests become the memo (its palette is coded_palette): the plain way, with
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

// A member's place in the class order: by class, then by falling tolerance, then by slot.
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
int first_member_from(const FittingMemo& m, const MemberPlace& p)
{
    // Within a class, members rise by (distance_ceiling - tolerance, slot).
    const auto place = [&m](int at) {
        return uint32_t(distance_ceiling - m.tolerance[at]) << 16 | m.order[at];
    };
    const uint32_t sought = uint32_t(distance_ceiling - p.tolerance) << 16 | p.slot;
    int low = m.class_start[p.key], n = m.class_start[p.key + 1] - low;
    while (n > 1) {
        const int half = n / 2;
        low = place(low + half - 1) < sought ? low + half : low;
        n -= half;
    }
    return low + (n == 1 && place(low) < sought);
}

// Member at's columns from its slot's memo fields, for a block of the delta: the adoption
// forgets its runner-up, which the runner-up column as found keeps.
inline void write_member(FittingMemo& m, int at, int slot)
{
    const FittingMemo::Coding& coding = m.coding[slot];
    const int runner_up = m.runner_up_error[slot];
    m.order[at] = uint16_t(slot);
    m.tolerance[at] = m.slot_tolerance[slot];
    m.member_error[at] = m.error[slot];
    m.member_runner_up_error[at] = uint16_t(runner_up == unknown_runner_up ? 0 : runner_up);
    forget_member_runner_up(m, at);
    m.member_runner_up_half[at] = m.runner_up_half[slot];
    for (int i = 0; i < 4; ++i) {
        m.member_coding[member_count_column(i) + at] = coding.count[i];
        m.member_coding[member_sum_column(i) + at] = coding.sum[i];
    }
}

// Members [begin, end) moved by shift places, in every column.
void shift_members(FittingMemo& m, int begin, int end, int shift)
{
    const size_t n = size_t(end - begin);
    std::memmove(&m.order[begin + shift], &m.order[begin], n * sizeof m.order[0]);
    std::memmove(&m.tolerance[begin + shift], &m.tolerance[begin], n);
    std::memmove(&m.member_error[begin + shift], &m.member_error[begin],
                 n * sizeof m.member_error[0]);
    std::memmove(&m.member_runner_up_error[begin + shift], &m.member_runner_up_error[begin],
                 n * sizeof m.member_runner_up_error[0]);
    std::memmove(&m.member_runner_up[begin + shift], &m.member_runner_up[begin],
                 n * sizeof m.member_runner_up[0]);
    std::memmove(&m.member_runner_up_half[begin + shift], &m.member_runner_up_half[begin], n);
    std::memmove(&m.member_runner_up_limit[begin + shift], &m.member_runner_up_limit[begin], n);
    for (int column = 0; column < 8; ++column) {
        uint16_t* base = &m.member_coding[column * member_column];
        std::memmove(base + begin + shift, base + begin, n * sizeof base[0]);
    }
}

// The classes of the memo after the blocks of the delta took their new best, exactly as
// classify_memo would make them again: a block that kept its class and tolerance keeps its
// place, the others leave theirs and are put where they now belong, and the members between
// move up or down in runs. was[i] is delta block i's class and tolerance before.
void reclassify_delta(FittingCache& c, const MemberPlace* was)
{
    FittingMemo& m = c.memo;
    const FittingDelta& d = c.delta;
    const int members = c.source.searched_count;
    std::array<uint16_t, block_count> removed;   // old places, rising
    std::array<MemberPlace, block_count> added;  // in class order
    int removed_count = 0, added_count = 0;
    std::array<int16_t, FittingMemo::classes + 1> size_change{};
    std::array<uint16_t, block_count> left_key;  // the class each moved member left
    for (int i = 0; i < d.size; ++i) {
        const int slot = d.slot[i];
        const int at = first_member_from(m, was[i]);
        assert(at < members && m.order[at] == slot);
        if (was[i].key == m.key[slot] && was[i].tolerance == m.slot_tolerance[slot]) {
            write_member(m, at, slot);  // same place, new error and coding
            continue;
        }
        removed[removed_count++] = uint16_t(at);
        added[added_count++] = {m.key[slot], m.slot_tolerance[slot], uint16_t(slot)};
        left_key[added_count - 1] = was[i].key;
        --size_change[was[i].key];
        ++size_change[m.key[slot]];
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
    int next_added = added_count ? first_member_from(m, added[0]) : members;
    for (;;) {
        const int next = std::min(r < removed_count ? int(removed[r]) : members, next_added);
        if (next > at) {
            if (shift != 0)
                runs[run_count++] = {uint16_t(at), uint16_t(next), int16_t(shift)};
            at = next;
        }
        while (a < added_count && next_added <= at) {
            added_at[a++] = uint16_t(at + shift++);
            next_added = a < added_count ? first_member_from(m, added[a]) : members;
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
            shift_members(m, runs[i].begin, runs[i].end, runs[i].shift);
    for (int i = run_count - 1; i >= 0; --i)
        if (runs[i].shift > 0)
            shift_members(m, runs[i].begin, runs[i].end, runs[i].shift);
    for (int i = 0; i < added_count; ++i)
        write_member(m, added_at[i], added[i].slot);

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
        m.class_start[key + 1] = uint16_t(m.class_start[key + 1] + start);
    }
    assert(start == 0);
    const auto set_limit = [&m](int key) {
        m.class_limit[key] = uint8_t(
            m.class_start[key] == m.class_start[key + 1] ? 0 : m.tolerance[m.class_start[key]] + 1);
    };
    for (int i = 0; i < added_count; ++i) {
        set_limit(added[i].key);
        set_limit(left_key[i]);
    }
}

// The last encoding's bests become the memo (its palette is coded_palette). Only the blocks of
// the delta change class, tolerance, coding or error: their members move, the others stay.
void adopt_delta(const FittingKernels& k, FittingCache& c)
{
    FittingMemo& m = c.memo;
    FittingDelta& d = c.delta;
    const WindowSet changed = value_changed_windows(c.coded.palette.data(), m.palette.data());
    PaletteChannels& palette = c.memo.channels;
    split_palette(c.coded.palette.data(), palette);
    std::array<MemberPlace, block_count> was;
    for (int i = 0; i < d.size; ++i) {
        const int slot = d.slot[i];
        was[i] = {m.key[slot], m.slot_tolerance[slot], uint16_t(slot)};
        take_delta_best(k, c, palette, i);
    }
    m.palette = c.coded.palette;
    // The runner-ups as found, moved with the members (a delta block's is written as it moves).
    const int member_count = c.source.searched_count;
    std::memcpy(m.member_runner_up_error.data(), m.member_runner_up.data(),
                member_count * sizeof m.member_runner_up[0]);
    reclassify_delta(c, was.data());

    // Runner-ups (a block's runner-up is found between adoptions when first needed). A block
    // whose best or runner-up window changed forgets its runner-up, to look for it again when
    // needed; one whose best stayed keeps its runner-up unless a changed window now beats it,
    // which only a window whose bound is within the runner-up's error can do. The delta's
    // members forgot theirs as they were written; a runner-up not known may hold any half, and
    // forgetting it again changes nothing.
    for (int i = 0; i < d.size; ++i)
        m.runner_up_error[d.slot[i]] = unknown_runner_up;
    // One pass per changed window over the members' runner-up windows (a few windows change),
    // without a branch per member.
    uint8_t halves[window_count];
    const int changed_count = window_halves(changed, halves);
    alignas(16) std::array<uint8_t, block_count> forget{};
    const uint8_t* runner_up_half = m.member_runner_up_half.data();
    for (int h = 0; h < changed_count; ++h)
        for (int at = 0; at < member_count; ++at)
            forget[at] |= uint8_t(runner_up_half[at] == halves[h]);
    // The classes whose members' runner-up limits fell: those the delta's blocks left or joined
    // and those of the runner-ups forgotten here.
    ClassSet fell;
    for (int i = 0; i < d.size; ++i) {
        fell.add(was[i].key);
        fell.add(m.key[d.slot[i]]);
    }
    for (int at = 0; at < member_count; at += 8) {
        uint64_t bytes;
        std::memcpy(&bytes, &forget[at], 8);
        for (; bytes; bytes &= bytes - 1) {
            const int i = at + std::countr_zero(bytes) / 8;
            if (i < member_count) {
                const int slot = m.order[i];
                m.runner_up_error[slot] = unknown_runner_up;
                forget_member_runner_up(m, i);
                fell.add(m.key[slot]);
            }
        }
    }
    make_runner_up_class_limits(m, fell);
    // A window can beat the runner-up of a class's member only if its nearest entry lies within
    // the member's limit of the class's dominant entry, so a class whose largest limit the
    // window's distance reaches is passed over whole; the changed windows' classes stay closed.
    // The limits fall during the pass, and those taken here stay above them.
    FittingScratch& s = c.scratch;
    s.class_limit = m.runner_up_class_limit;
    for (int h = 0; h < changed_count; ++h)
        for (int e = 0; e < 4; ++e)
            s.class_limit[class_key(halves[h], e)] = 0;
    const MemberTable members = member_table(m, m.member_runner_up.data(), no_cut.data());
    uint8_t* distances = s.entry_distances.data();
    uint16_t* slots = s.candidate_slots.data();
    uint16_t* errors = s.errors.data();
    for_each_window(changed, [&](int w) {
        k.entry_distances(palette, w, distances);
        const int keys = k.select_classes(distances, s.class_limit.data(), s.classes.data());
        const int found = k.class_survivors(members, s.classes.data(), keys, distances, -1, slots);
        int n = 0;
        for (int i = 0; i < found; ++i) {
            slots[n] = slots[i];
            n += m.runner_up_error[slots[i]] != unknown_runner_up;
        }
        k.window_errors(c.source.blocks.data(), c.source.boxes.opaque, palette, w, slots, n,
                        errors);
        for (int i = 0; i < n; ++i) {
            const int slot = slots[i];
            if (better(errors[i], w,
                       {m.runner_up_error[slot], window_of_half(m.runner_up_half[slot])})) {
                m.runner_up_error[slot] = errors[i];
                m.runner_up_half[slot] = uint8_t(window_half(w));
                const int at =
                    first_member_from(m, {m.key[slot], m.slot_tolerance[slot], uint16_t(slot)});
                set_member_runner_up(m, at, slot, errors[i], window_half(w));
                fell.add(m.key[slot]);
            }
        }
    });
    make_runner_up_class_limits(m, fell);
    clear_delta(d);
}

// --- First pass: the blocks whose best window changed -------------------------------------------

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
Best least_of(const FittingKernels& k, const FittingCache& c, const PaletteChannels& palette,
              int slot, const uint8_t* halves, int n, Best best)
{
    if (n == 0)
        return best;
    uint16_t errors[window_count];
    k.block_errors(c.source.blocks[slot], c.source.boxes.opaque[slot] == 0, palette, halves, n,
                   errors);
    for (int i = 0; i < n; ++i)
        if (better(errors[i], window_of_half(halves[i]), best))
            best = {errors[i], window_of_half(halves[i])};
    return best;
}

// The lowest window of least error among best and every window that bounds (one per half, each
// at most the window's error under palette; 0xFFFF for windows not to be tried, above any error)
// do not rule out: the window of least bound first, then the others against what it gave.
Best search_by_bounds(const FittingKernels& k, const FittingCache& c,
                      const PaletteChannels& palette, int slot, const uint16_t* bounds, Best best)
{
    uint64_t mask[2];
    int first;
    k.select_windows(bounds, best.error, mask, first);
    const int first_window = window_of_half(first);
    // Every other window's bound is at least the first's, and on a tie its window is higher.
    if (ruled_out(bounds[first], first_window, best))
        return best;
    const int e = k.window_error(c.source.blocks[slot], palette, first_window,
                                 c.source.boxes.opaque[slot] == 0);
    if (better(e, first_window, best)) {
        best = {e, first_window};
        int unused;
        k.select_windows(bounds, best.error, mask, unused);
    }
    mask[first >> 6] &= ~(uint64_t(1) << (first & 63));
    uint8_t halves[window_count];
    int n = 0;
    for_each_bit(mask, [&](int j) {
        halves[n] = uint8_t(j);
        n += !ruled_out(bounds[j], window_of_half(j), best);
    });
    return least_of(k, c, palette, slot, halves, n, best);
}

void forget_memo_entry_tables(FittingCache& c)
{
    c.scratch.tables_made = 0;
    c.scratch.table_of_window.fill(-1);
}

// The tables of least distances from entry w+i of the memo's palette to every window under the
// current palette (the same palette for every call until forget_memo_entry_tables), made once per
// window: every block whose memo best is w reads the same four.
void memo_entry_tables(const FittingKernels& k, FittingCache& c, int w, const uint16_t* tables[4])
{
    int t = c.scratch.table_of_window[window_half(w)];
    if (t < 0) {
        t = c.scratch.tables_made++;
        c.scratch.table_of_window[window_half(w)] = int8_t(t);
        for (int i = 0; i < 4; ++i)
            k.colour_distances(c.memo.palette[w + i], c.scratch.channels,
                               &c.scratch.memo_entry_distances[(4 * t + i) * 128]);
    }
    for (int i = 0; i < 4; ++i)
        tables[i] = &c.scratch.memo_entry_distances[(4 * t + i) * 128];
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

void make_best_window_tables(const FittingKernels& k, FittingCache& c,
                             const ChangedWindows& changed, int w, BestWindowTables& t)
{
    t.w = w;
    memo_entry_tables(k, c, w, t.tables);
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
void coding_bounds(const FittingKernels& k, const FittingMemo::Coding& coding,
                   const ChangedWindows& changed, const BestWindowTables& t, uint16_t* bounds)
{
    const uint16_t* tables[4] = {t.at_changed[0], t.at_changed[1], t.at_changed[2],
                                 t.at_changed[3]};
    k.reference_bounds(tables, coding.count, coding.sum, changed_lanes(changed), bounds);
}

// The runner-up under the memo's palette of a block whose memo best window w is among the changed
// ones; reference holds the coding bounds of every window (as coding_bounds gives them, from the
// memo entry tables of w, over all 128 lanes). An unchanged window has the same entries under both
// palettes, so the bound holds for its error under the memo's; the other changed windows are
// measured under the memo's palette first.
Best runner_up(const FittingKernels& k, const FittingCache& c, const ChangedWindows& changed,
               int slot, int w, const uint16_t* reference)
{
    const FittingMemo& m = c.memo;
    uint8_t halves[window_count];
    int n = 0;
    for (int h = 0; h < changed.count; ++h) {
        halves[n] = changed.halves[h];
        n += window_of_half(changed.halves[h]) != w;
    }
    const Best none{0x10000, 2 * window_count};  // worse than any window
    const Best second = least_of(k, c, m.channels, slot, halves, n, none);
    alignas(32) uint16_t bounds[128];
    for (int j = 0; j < 128; ++j)
        bounds[j] = reference[j] | changed.mask[j];
    return search_by_bounds(k, c, m.channels, slot, bounds, second);
}

// A block whose memo best window now.window changed and got worse, and whose runner-up second
// is in a changed window too: the best may be anywhere. reference as for runner_up.
Best search_from_reference(const FittingKernels& k, const FittingCache& c,
                           const ChangedWindows& changed, int slot, Best now, Best second,
                           const uint16_t* reference)
{
    uint8_t halves[window_count];
    int n = 0;
    for (int h = 0; h < changed.count; ++h) {
        const int j = changed.halves[h], v = window_of_half(j);
        halves[n] = uint8_t(j);
        n += v != now.window && !ruled_out(reference[j], v, now);
    }
    const Best best = least_of(k, c, c.scratch.channels, slot, halves, n, now);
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
    return search_by_bounds(k, c, c.scratch.channels, slot, bounds, best);
}

// Class member at, whose memo best window now.window changed and got worse: the best is its
// runner-up or a changed window when the runner-up's window did not change, since every window
// left untried is no better than the runner-up; otherwise it may be anywhere. Only the changed
// windows whose coding bound may beat the best so far are measured.
Best best_after_worse_best(const FittingKernels& k, FittingCache& c, const ChangedWindows& changed,
                           BestWindowTables& t, int at, Best now)
{
    FittingMemo& m = c.memo;
    const int slot = m.order[at];
    const FittingMemo::Coding& coding = m.coding[slot];
    if (t.w != now.window)
        make_best_window_tables(k, c, changed, now.window, t);
    alignas(32) uint16_t reference[128];
    bool have_reference = false;
    if (m.runner_up_error[slot] == unknown_runner_up) {
        k.reference_bounds(t.tables, coding.count, coding.sum, 128, reference);
        have_reference = true;
        const Best second = runner_up(k, c, changed, slot, now.window, reference);
        m.runner_up_error[slot] = uint16_t(second.error);
        m.runner_up_half[slot] = uint8_t(window_half(second.window));
        set_member_runner_up(m, at, slot, second.error, window_half(second.window));
        m.runner_up_class_limit[m.key[slot]] =
            std::max(m.runner_up_class_limit[m.key[slot]], m.member_runner_up_limit[at]);
    }
    const Best second{m.runner_up_error[slot], window_of_half(m.runner_up_half[slot])};
    if (changed.set.has(second.window)) {
        if (!have_reference)
            k.reference_bounds(t.tables, coding.count, coding.sum, 128, reference);
        return search_from_reference(k, c, changed, slot, now, second, reference);
    }
    const Best start = better(second.error, second.window, now) ? second : now;
    alignas(32) uint16_t bounds[max_changed_lanes];
    coding_bounds(k, coding, changed, t, bounds);
    uint8_t halves[window_count];
    int n = 0;
    for (int h = 0; h < changed.count; ++h) {
        const int j = changed.halves[h], v = window_of_half(j);
        halves[n] = uint8_t(j);
        n += v != now.window && !ruled_out(bounds[h], v, start);
    }
    return least_of(k, c, c.scratch.channels, slot, halves, n, start);
}

// set_best for a block not in the delta yet.
inline void add_best(FittingDelta& d, int slot, Best b)
{
    assert(d.index[slot] < 0);
    const int i = d.size++;
    d.index[slot] = int16_t(i);
    d.slot[i] = uint16_t(slot);
    d.member[slot >> 6] |= uint64_t(1) << (slot & 63);
    d.error[i] = uint16_t(b.error);
    d.window_half[i] = uint8_t(window_half(b.window));
}

// First pass: the blocks whose best window changed (each in the delta once, which starts empty).
// One whose error there did not grow keeps it as its best so far (no window left untried is
// better, or equal at a lower index) and is listed with its new coding, for the second pass to
// try the other changed windows against; one whose error grew is settled here.
void refit_blocks_of_changed_windows(const FittingKernels& k, FittingCache& c, const WindowSet& set)
{
    const FittingMemo& m = c.memo;
    FittingScratch& s = c.scratch;
    uint16_t* errors = s.errors.data();
    ChangedWindows changed;
    list_changed_windows(set, changed);
    BestWindowTables tables;
    s.improved_count = 0;
    for (int h = 0; h < changed.count; ++h) {
        const int j = changed.halves[h], w = window_of_half(j);
        const int begin = m.class_start[class_key(j, 0)], end = m.class_start[class_key(j + 1, 0)];
        k.window_errors(c.source.blocks.data(), c.source.boxes.opaque, s.channels, w,
                        &m.order[begin], end - begin, errors);
        for (int at = begin; at < end; ++at) {
            const int slot = m.order[at];
            const Best now{errors[at - begin], w};
            if (now.error > m.member_error[at]) {
                add_best(c.delta, slot, best_after_worse_best(k, c, changed, tables, at, now));
                continue;
            }
            add_best(c.delta, slot, now);
            const int f = s.improved_count++;
            s.improved_slot[f] = uint16_t(slot);
            uint8_t* count = &s.improved_coding_count[4 * f];
            uint16_t* sum = &s.improved_coding_sum[4 * f];
            k.code_stats(c.source.blocks[slot], s.channels, w, c.source.boxes.opaque[slot] == 0,
                         count, sum);
            const int d = dominant_entry(count);
            s.improved_dominant[f] = uint8_t(d);
            s.improved_tolerance[f] = tolerance(count[d], sum[d], now.error);
        }
    }
}

// Window w (its entry distances in d) against the blocks the first pass listed, through their
// new coding: those it may beat are appended to the candidates, then every candidate is
// evaluated there. A candidate's error, where the list has them, is the least it must reach to
// gain: its best under the memo's palette or, for those appended here, its best so far.
void try_window_on_candidates(const FittingKernels& k, FittingCache& c, int w, const uint8_t* d,
                              Survivors candidates)
{
    FittingScratch& s = c.scratch;
    uint16_t* slots = candidates.slots;
    int n = candidates.count;
    const FittingDelta& delta = c.delta;
    for (int f = 0; f < s.improved_count; ++f) {
        const int v = window_of_half(s.improved_window_half[f]);
        if (v == w || d[v + s.improved_dominant[f]] > s.improved_tolerance[f])
            continue;
        int bound = 0;
        for (int i = 0; i < 4; ++i) {
            const int term =
                s.improved_coding_count[4 * f + i] * d[v + i] - s.improved_coding_sum[4 * f + i];
            bound += term > 0 ? term : 0;
        }
        const int at = s.improved_delta_index[f];
        const Best best{delta.error[at], window_of_half(delta.window_half[at])};
        if (ruled_out(bound, w, best))
            continue;
        if (candidates.errors)
            candidates.errors[n] = uint16_t(best.error);
        slots[n++] = s.improved_slot[f];
    }
    uint16_t* errors = s.errors.data();
    k.window_errors(c.source.blocks.data(), c.source.boxes.opaque, s.channels, w, slots, n, errors);
    auto try_one = [&](int i) {
        if (better(errors[i], w, best_of(c, slots[i])))
            set_best(c, slots[i], {errors[i], w});
    };
    if (!candidates.errors) {
        for (int i = 0; i < n; ++i)
            try_one(i);
        return;
    }
    // Bests only fall during the pass, so no error above the one to reach can gain.
    uint16_t* within = s.within.data();
    const int found = k.errors_within(errors, candidates.errors, n, within);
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

// Second pass: every changed window against the members of every other class (through the
// class bounds) and against the blocks the first pass listed (through their new coding). Each
// block ends with the least (error, window) of its candidates whatever the order of windows,
// so windows go two at a time, a class's members read once for both.
void try_changed_windows_elsewhere(const FittingKernels& k, FittingCache& c,
                                   const WindowSet& changed)
{
    const FittingMemo& m = c.memo;
    FittingScratch& s = c.scratch;
    const MemberTable members = member_table(m, m.member_error.data(), m.tolerance.data());
    // The first pass settled the classes of the changed windows.
    s.class_limit = m.class_limit;
    for_each_window(changed, [&](int w) {
        for (int d = 0; d < 4; ++d)
            s.class_limit[class_key(window_half(w), d)] = 0;
    });
    // The first pass put the listed blocks' bests in the delta, where every window reads them.
    for (int f = 0; f < s.improved_count; ++f) {
        const int slot = s.improved_slot[f];
        s.improved_window_half[f] = m.window_half[slot];
        s.improved_delta_index[f] = c.delta.index[slot];
        assert(s.improved_delta_index[f] >= 0);
    }
    uint8_t halves[window_count], order[window_count];
    const int n = window_halves(changed, halves);
    const int pairs = pair_windows(halves, n, order);
    uint8_t* first = s.entry_distances.data();
    uint8_t* second = s.second_entry_distances.data();
    uint8_t* either = s.either_entry_distances.data();
    for (int p = 0; p < pairs; ++p) {
        const int w[2] = {window_of_half(order[2 * p]), window_of_half(order[2 * p + 1])};
        k.entry_distances(s.channels, w[0], first);
        k.entry_distances(s.channels, w[1], second);
        for (int f = 0; f < palette_size; ++f)
            either[f] = first[f] < second[f] ? first[f] : second[f];
        const int classes = k.select_classes(either, s.class_limit.data(), s.classes.data());
        const uint8_t* distances[2] = {first, second};
        Survivors out[2];
        for (int x = 0; x < 2; ++x)
            out[x] = {s.pair_candidate_slots[x].data(), s.pair_candidate_errors[x].data(), 0};
        k.class_survivors_pair(members, s.classes.data(), classes, distances, w, out);
        try_window_on_candidates(k, c, w[0], first, out[0]);
        try_window_on_candidates(k, c, w[1], second, out[1]);
    }
    if (n & 1) {
        const int w = window_of_half(order[n - 1]);
        k.entry_distances(s.channels, w, first);
        const int classes = k.select_classes(first, s.class_limit.data(), s.classes.data());
        uint16_t* slots = s.candidate_slots.data();
        const int found = k.class_survivors(members, s.classes.data(), classes, first, w, slots);
        try_window_on_candidates(k, c, w, first, {slots, nullptr, found});
    }
}

// The copies of a representative whose best moved are unsettled with it (only the delta's
// representatives with copies are looked at: most blocks have none).
void mark_copies_of_moved_bests(FittingCache& c)
{
    FittingDelta& d = c.delta;
    uint64_t with_copies[block_count / 64];
    for (int word = 0; word < block_count / 64; ++word)
        with_copies[word] = d.member[word] & c.source.has_copies[word];
    for_each_block(with_copies, [&](int slot) {
        const int i = d.index[slot];
        if (d.error[i] == c.memo.error[slot] && d.window_half[i] == c.memo.window_half[slot])
            return;
        for (int copy = c.source.next_copy[slot]; copy >= 0; copy = c.source.next_copy[copy])
            d.member[copy >> 6] |= uint64_t(1) << (copy & 63);
    });
}

// Brings the bests from the memo's palette to the current one, where the windows in changed are
// the only ones whose entries differ; what differs from the memo goes into the delta.
void update_bests(const FittingKernels& k, FittingCache& c, const WindowSet& changed)
{
    clear_delta(c.delta);
    if (changed.empty())
        return;
    forget_memo_entry_tables(c);
    refit_blocks_of_changed_windows(k, c, changed);
    try_changed_windows_elsewhere(k, c, changed);
    mark_copies_of_moved_bests(c);
}

}  // namespace

bool prepare_job_caches(TextureJob& job)
{
    if (!job.fitting_cache)
        job.fitting_cache.reset(new (std::nothrow) FittingCache);
    if (!job.fitting_cache || !job.source)
        return false;
    FittingCache& c = *job.fitting_cache;
    for (int bx = 0; bx < block_columns; ++bx) {
        for (int by = 0; by < block_columns; ++by) {
            const int slot = slot_of(bx, by);
            PackedBlock& block = c.source.blocks[slot];
            pack_block(*job.source, bx, by, block);
            int low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
            int opaque = 0;
            for (int p = 0; p < 16; ++p) {
                if (block.transparent[p])
                    continue;
                ++opaque;
                const int v[3] = {block.red[p], block.green[p], block.blue[p]};
                for (int ch = 0; ch < 3; ++ch) {
                    low[ch] = v[ch] < low[ch] ? v[ch] : low[ch];
                    high[ch] = v[ch] > high[ch] ? v[ch] : high[ch];
                }
            }
            c.source.boxes.low_red[slot] = uint8_t(low[0]);
            c.source.boxes.low_green[slot] = uint8_t(low[1]);
            c.source.boxes.low_blue[slot] = uint8_t(low[2]);
            c.source.boxes.high_red[slot] = uint8_t(high[0]);
            c.source.boxes.high_green[slot] = uint8_t(high[1]);
            c.source.boxes.high_blue[slot] = uint8_t(high[2]);
            c.source.boxes.opaque[slot] = opaque == 16 ? 0xFF : 0;
            c.source.opaque_pixels[slot] = uint8_t(opaque);
        }
    }
    // Identical blocks: sort the slots by pixels (lowest slot first among equals).
    std::array<uint16_t, block_count> by_pixels;
    for (int slot = 0; slot < block_count; ++slot)
        by_pixels[slot] = uint16_t(slot);
    std::sort(by_pixels.begin(), by_pixels.end(), [&](uint16_t a, uint16_t b) {
        const int order =
            std::memcmp(&c.source.blocks[a], &c.source.blocks[b], sizeof(PackedBlock));
        return order != 0 ? order < 0 : a < b;
    });
    for (int at = 0; at < block_count; ++at) {
        const int slot = by_pixels[at];
        const bool same = at > 0 &&
            std::memcmp(&c.source.blocks[slot], &c.source.blocks[by_pixels[at - 1]],
                        sizeof(PackedBlock)) == 0;
        c.source.representative[slot] =
            same ? c.source.representative[by_pixels[at - 1]] : uint16_t(slot);
        c.source.next_copy[slot] = -1;
        if (same)
            c.source.next_copy[by_pixels[at - 1]] = int16_t(slot);
    }
    c.source.has_copies.fill(0);
    for (int slot = 0; slot < block_count; ++slot)
        if (c.source.next_copy[slot] >= 0 && c.source.representative[slot] == slot)
            c.source.has_copies[slot >> 6] |= uint64_t(1) << (slot & 63);
    c.source.searched_count = 0;
    for (int slot = 0; slot < block_count; ++slot)
        if (c.source.opaque_pixels[slot] && c.source.representative[slot] == slot)
            c.source.searched[c.source.searched_count++] = uint16_t(slot);
    c.memo.valid = false;
    c.scratch.entry_distances.fill(distance_ceiling);
    c.scratch.second_entry_distances.fill(distance_ceiling);
    c.scratch.either_entry_distances.fill(distance_ceiling);
    c.delta.size = 0;
    c.delta.index.fill(-1);
    c.delta.error.fill(0);  // best_of reads place 0 of an empty delta (and discards it)
    c.delta.window_half.fill(0);
    c.delta.member.fill(0);
    c.coded.valid = false;
    c.scratch.channels_of_coded = false;
    c.result.known = false;
    return true;
}

namespace {

// The bests under the current palette (split into the scratch channels), from the nearer of the
// memo's palette and the last encoding's (after a kept trial the latter, whose bests then become
// the memo); since_coded holds the windows whose entries differ from the last encoding's.
void update_bests_to_palette(const FittingKernels& k, FittingCache& c, const uint32_t* palette,
                             const WindowSet& since_coded)
{
    const WindowSet all = all_windows();
    WindowSet since_memo =
        c.memo.valid ? value_changed_windows(palette, c.memo.palette.data()) : all;
    if (c.memo.valid && c.coded.valid && since_coded.size() < since_memo.size()) {
        adopt_delta(k, c);
        since_memo = since_coded;
    }
    if (!c.memo.valid || since_memo.size() > update_window_limit)
        search_memo_in_full(k, c, palette);
    else
        update_bests(k, c, since_memo);
}

// The blocks that may not simply keep their cached window, its error and its coding.
void find_unsettled_blocks(const FittingKernels& k, FittingCache& c, const TextureJob& job,
                           const WindowSet& changed, const WindowSet& recode)
{
    uint64_t* unsettled = c.scratch.unsettled.data();
    if (!c.coded.valid) {
        c.scratch.unsettled.fill(~uint64_t(0));
        return;
    }
    uint8_t changed_bytes[16], recode_bytes[16];
    std::memcpy(changed_bytes, changed.bits, 16);
    std::memcpy(recode_bytes, recode.bits, 16);
    k.unsettled_blocks(job.block_window.data(), job.block_error.data(), c.memo.window_half.data(),
                       c.memo.error.data(), c.coded.window_half.data(), changed_bytes, recode_bytes,
                       unsettled);
    for (int word = 0; word < block_count / 64; ++word)
        unsettled[word] |= c.delta.member[word];
}

// The plain search's choice for a block, from its best under the current palette: changed holds
// the windows whose counters changed. Which rule applies follows no pattern the processor could
// predict, so the usual outcomes are picked without a branch; only a stale cache whose better
// window is unchanged (rare) needs the changed windows tried one by one.
Best plain_choice(const FittingKernels& k, FittingCache& c, const WindowSet& changed, int slot,
                  Best cached, Best best)
{
    const bool in_range = cached.window >= 0 && cached.window <= 252;
    // A full search when the cached window changed (or is none).
    const bool full = !in_range || changed.has(in_range ? cached.window : 0);
    // Otherwise no window can be strictly below the cache, or the lowest of least error is among
    // the changed.
    const bool keep = !full && best.error >= cached.error;
    if (!full && !keep && !changed.has(best.window))
        return changed_search({k, c, c.scratch.channels, slot}, changed, cached);
    return {keep ? cached.error : best.error, keep ? cached.window : best.window};
}

// The block is coded under window w in the coded picture, with that error.
void set_coded_block(CodedPicture& coded, int slot, int w, int error)
{
    coded.window_half[slot] = uint8_t(window_half(w));
    coded.total += error - coded.error[slot];
    coded.error[slot] = uint16_t(error);
}

}  // namespace

int32_t encode_coded_with(TextureJob& job, const FittingKernels& k)
{
    assert(job.fitting_cache);
    FittingCache& c = *job.fitting_cache;
    const uint32_t* palette = job.palette.data();
    const WindowSet since_coded =
        c.coded.valid ? value_changed_windows(palette, c.coded.palette.data()) : all_windows();
    // Channels that hold the last encoding's palette need only the entries of its changed
    // windows split again.
    if (c.coded.valid && c.scratch.channels_of_coded)
        for_each_window(since_coded,
                        [&](int w) { split_palette_entries(palette, w, 4, c.scratch.channels); });
    else
        split_palette(palette, c.scratch.channels);
    update_bests_to_palette(k, c, palette, since_coded);

    // Most blocks keep their cached window and its coding: only the others are visited.
    const WindowSet changed = counter_changed_windows(job);
    const WindowSet recode = c.coded.valid ? since_coded : all_windows();
    find_unsettled_blocks(k, c, job, changed, recode);
    if (!c.coded.valid) {
        c.coded.error.fill(0);
        c.coded.total = 0;
    }
    auto visit = [&](int slot, Best best) {
        const Best chosen = plain_choice(k, c, changed, slot,
                                         {job.block_error[slot], job.block_window[slot]}, best);
        job.block_error[slot] = chosen.error;
        job.block_window[slot] = int16_t(chosen.window);
        if (c.coded.valid && chosen.window == window_of_half(c.coded.window_half[slot]) &&
            !recode.has(chosen.window))
            return;
        // The cache's error may be another palette's (an equal-error undo leaves it so); the
        // best's is this one's.
        const int error = chosen.window == best.window
            ? best.error
            : k.window_error(c.source.blocks[slot], c.scratch.channels, chosen.window,
                             c.source.boxes.opaque[slot] == 0);
        set_coded_block(c.coded, slot, chosen.window, error);
    };
    // The delta's blocks (all unsettled) first, their bests read in its order; the other blocks'
    // best is the memo's, or a copy's its representative's.
    uint64_t* others = c.scratch.unsettled.data();
    const FittingDelta& d = c.delta;
    for (int i = 0; i < d.size; ++i) {
        const int slot = d.slot[i];
        others[slot >> 6] &= ~(uint64_t(1) << (slot & 63));
        visit(slot, {d.error[i], window_of_half(d.window_half[i])});
    }
    for_each_block(others, [&](int slot) {
        const int representative = c.source.representative[slot];
        visit(slot,
              representative == slot
                  ? Best{c.memo.error[slot], window_of_half(c.memo.window_half[slot])}
                  : best_of(c, representative));
    });
    std::memcpy(c.coded.palette.data(), palette, sizeof c.coded.palette);
    c.coded.valid = true;
    c.scratch.channels_of_coded = true;
    return c.coded.total;
}

void adopt_coded_bests(const FittingKernels& k, FittingCache& c)
{
    assert(c.memo.valid && c.coded.valid);
    adopt_delta(k, c);
}

void adopt_coded_bests_plain(const FittingKernels& k, FittingCache& c)
{
    assert(c.memo.valid && c.coded.valid);
    adopt_delta_plain(k, c);
    gather_member_runner_ups(c.memo, c.source.searched_count);
}

void write_coded_to_result(TextureJob& job, const FittingKernels& k)
{
    assert(job.fitting_cache && job.fitting_cache->coded.valid && has_texture_images(job));
    FittingCache& c = *job.fitting_cache;
    const CodedPicture& coded = c.coded;
    ResultCoding& held = c.result;
    const WindowSet entries_differ = held.known
        ? value_changed_windows(coded.palette.data(), held.palette.data())
        : all_windows();
    if (!held.known) {
        held.window_half.fill(0xFF);  // no window: every block differs
        held.transparency_mismatch.fill(0);
    }
    // The blocks to write (a kept trial writes about one in sixteen).
    uint8_t windows[16];
    std::memcpy(windows, entries_differ.bits, sizeof windows);
    uint64_t write[block_count / 64];
    k.blocks_to_rewrite(coded.window_half.data(), held.window_half.data(), windows, write);
    Image& result = *job.result;
    const int pitch_pixels = result.pitch / 4;
    for (int word = 0; word < block_count / 64; ++word) {
        for (uint64_t bits = write[word]; bits; bits &= bits - 1) {
            const int slot = 64 * word + std::countr_zero(bits);
            const int j = coded.window_half[slot];
            const int bx = slot / block_columns, by = slot % block_columns;
            const PackedBlock& block = c.source.blocks[slot];
            uint32_t* out = image_row(result, 4 * by) + 4 * bx;
            const bool mismatch = k.code_block(block, coded.palette.data(), window_of_half(j),
                                               c.source.boxes.opaque[slot] == 0, out, pitch_pixels);
            held.window_half[slot] = uint8_t(j);
            const uint64_t bit = uint64_t(1) << (slot & 63);
            held.transparency_mismatch[slot >> 6] =
                (held.transparency_mismatch[slot >> 6] & ~bit) | (mismatch ? bit : 0);
        }
    }
    held.palette = coded.palette;
    held.known = true;
}

void forget_result_coding(TextureJob& job)
{
    if (!job.fitting_cache)
        return;
    job.fitting_cache->result.known = false;
}

void encode_blocks_with(TextureJob& job, const FittingKernels& k)
{
    if (!job.fitting_cache && !prepare_job_caches(job)) {
        encode_blocks_plain(job);
        return;
    }
    encode_coded_with(job, k);
    write_coded_to_result(job, k);
}

int fit_block_with(TextureJob& job, const FittingKernels& k, int bx, int by,
                   bool& transparent_block)
{
    assert(valid_block(bx, by));
    if (!job.fitting_cache && !prepare_job_caches(job))
        return fit_block_plain(job, bx, by, transparent_block);
    FittingCache& c = *job.fitting_cache;
    split_palette(job.palette.data(), c.scratch.channels);
    c.scratch.channels_of_coded = false;
    const int slot = slot_of(bx, by);
    const Block b{k, c, c.scratch.channels, slot};
    transparent_block = b.transparent();
    const WindowSet changed = counter_changed_windows(job);
    const Best cached{job.block_error[slot], job.block_window[slot]};
    const Best chosen =
        changed.has(cached.window) ? full_search(b) : changed_search(b, changed, cached);
    job.block_error[slot] = chosen.error;
    job.block_window[slot] = int16_t(chosen.window);
    return chosen.window;
}
