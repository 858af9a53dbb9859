#include "optimiser/fitting_fast.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "optimiser/fitting.h"

void FittingCacheDeleter::operator()(FittingCache* cache) const { delete cache; }

namespace {

// The memo's class members seen through the given per-member errors and tolerances.
MemberTable member_table(const FittingMemo& m, const uint16_t* error, const uint8_t* tolerance)
{
    MemberTable members;
    for (int i = 0; i < 4; ++i) {
        members.count[i] = &m.member_count[i * block_count];
        members.sum[i] = &m.member_sum[i * block_count];
    }
    members.error = error;
    members.tolerance = tolerance;
    members.class_start = m.class_start.data();
    members.order = m.order.data();
    return members;
}

constexpr uint16_t unknown_error = 0xFFFF;  // a runner-up not known (above any block's error)

// Beyond this many windows to try again, every block is searched in full instead.
constexpr int update_window_limit = 40;

// A set of windows, bit j for window 2j.
struct WindowSet {
    uint64_t bits[2] = {0, 0};
    bool has(int w) const { return (bits[w >> 7] >> ((w >> 1) & 63)) & 1; }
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

WindowSet counter_changed_windows(const TextureJob& job)
{
    WindowSet s;
    for (int j = 0; j < window_count; ++j)
        if (window_changed(job, 2 * j))
            s.add_half(j);
    return s;
}

// Windows holding an entry whose value differs between the two palettes.
WindowSet value_changed_windows(const uint32_t* a, const uint32_t* b)
{
    WindowSet s;
    for (int e = 0; e < palette_size; ++e) {
        if (a[e] == b[e])
            continue;
        const int j = e >> 1;  // entry e belongs to windows 2j and 2j - 2
        if (j < window_count)
            s.add_half(j);
        if (j > 0)
            s.add_half(j - 1);
    }
    return s;
}

template <typename F>
void for_each_window(const WindowSet& s, F&& f)
{
    for (int word = 0; word < 2; ++word)
        for (uint64_t bits = s.bits[word]; bits; bits &= bits - 1)
            f(2 * (64 * word + std::countr_zero(bits)));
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
    int opaque_pixels() const { return c.opaque_pixels[slot]; }
    bool transparent() const { return c.boxes.opaque[slot] == 0; }
    int error(int w) const { return k.window_error(c.blocks[slot], palette, w, transparent()); }
};

template <typename F>
void for_each_bit(const uint64_t* mask, F&& f)
{
    for (int word = 0; word < 2; ++word)
        for (uint64_t bits = mask[word]; bits; bits &= bits - 1)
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
    b.k.box_bounds(b.c.boxes, b.slot, b.palette, bounds);
    uint64_t mask[2];
    int first;
    b.k.select_windows8(bounds, -1, mask, first);
    Best best{b.error(2 * first), 2 * first};
    b.k.select_windows8(bounds, best.error / n, mask, first);
    uint8_t halves[128];
    int count = 0;
    for_each_bit(mask, [&](int j) {
        if (j != first)
            halves[count++] = uint8_t(j);
    });
    uint16_t errors[128];
    b.k.block_errors(b.c.blocks[b.slot], b.transparent(), b.palette, halves, count, errors);
    for (int i = 0; i < count; ++i)
        if (better(errors[i], 2 * halves[i], best))
            best = {errors[i], 2 * halves[i]};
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
    b.k.box_bounds(b.c.boxes, b.slot, b.palette, bounds);
    Best best = start;
    for_each_window(changed, [&](int w) {
        if (n * bounds[w >> 1] >= best.error)
            return;
        const int e = b.error(w);
        if (e < best.error)
            best = {e, w};
    });
    return best;
}

// --- The memo ---------------------------------------------------------------------------------

void store_stats(const FittingKernels& k, FittingCache& c, const PaletteChannels& palette, int slot)
{
    FittingMemo& m = c.memo;
    FittingMemo::Coding& coding = m.coding[slot];
    k.code_stats(c.blocks[slot], palette, 2 * m.window_half[slot], c.boxes.opaque[slot] == 0,
                 coding.count, coding.sum);
    if (!c.opaque_pixels[slot])
        return;
    // The class: best window and dominant entry; the tolerance: how far a window may lie from
    // that entry and still gain (count x distance - their sum must stay within the error).
    int d = 0;
    for (int i = 1; i < 4; ++i)
        if (coding.count[i] > coding.count[d])
            d = i;
    const int t = (m.error[slot] + coding.sum[d]) / coding.count[d];
    m.key[slot] = uint16_t(4 * m.window_half[slot] + d);
    m.slot_tolerance[slot] = uint8_t(t < distance_ceiling ? t : distance_ceiling);
}

// Puts the representatives with opaque pixels into classes (blocks without keep window 0 and
// error 0 under every palette).
void classify_memo(FittingCache& c)
{
    FittingMemo& m = c.memo;
    const auto& key = m.key;
    const auto& tolerance = m.slot_tolerance;
    auto searched = [&](int slot) {
        return c.opaque_pixels[slot] && c.representative[slot] == slot;
    };
    std::array<uint16_t, FittingMemo::classes + 1> next{};
    for (int slot = 0; slot < block_count; ++slot)
        if (searched(slot))
            ++next[key[slot] + 1];
    for (int k = 0; k < FittingMemo::classes; ++k)
        next[k + 1] = uint16_t(next[k + 1] + next[k]);
    m.class_start = next;
    // Two counting passes: by tolerance, largest first, then (keeping that order) by class.
    std::array<uint16_t, distance_ceiling + 2> by_tolerance{};
    for (int slot = 0; slot < block_count; ++slot)
        if (searched(slot))
            ++by_tolerance[distance_ceiling - tolerance[slot] + 1];
    for (int t = 0; t <= distance_ceiling; ++t)
        by_tolerance[t + 1] = uint16_t(by_tolerance[t + 1] + by_tolerance[t]);
    std::array<uint16_t, block_count> sorted;
    for (int slot = 0; slot < block_count; ++slot)
        if (searched(slot))
            sorted[by_tolerance[distance_ceiling - tolerance[slot]]++] = uint16_t(slot);
    const int members = m.class_start[FittingMemo::classes];
    for (int at = 0; at < members; ++at)
        m.order[next[key[sorted[at]]]++] = sorted[at];
    for (int at = 0; at < members; ++at) {
        const int slot = m.order[at];
        const FittingMemo::Coding& coding = m.coding[slot];
        m.tolerance[at] = tolerance[slot];
        m.member_error[at] = m.error[slot];
        m.member_second_error[at] =
            m.second_error[slot] == unknown_error ? 0 : m.second_error[slot];
        for (int i = 0; i < 4; ++i) {
            m.member_count[i * block_count + at] = coding.count[i];
            m.member_sum[i * block_count + at] = coding.sum[i];
        }
    }
    // Whole-register reads past the last member see nothing that passes.
    for (int at = members; at < members + 16; ++at) {
        m.tolerance[at] = 0;
        m.member_error[at] = m.member_second_error[at] = 0;
        for (int i = 0; i < 4; ++i)
            m.member_count[i * block_count + at] = m.member_sum[i * block_count + at] = 0;
    }
    for (int key = 0; key < FittingMemo::classes; ++key)
        m.class_limit[key] = uint8_t(
            m.class_start[key] == m.class_start[key + 1] ? 0 : m.tolerance[m.class_start[key]] + 1);
    std::fill(m.class_limit.begin() + FittingMemo::classes, m.class_limit.end(), 0);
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
    const int i = c.delta.index[slot];
    if (i >= 0)
        return {c.delta.error[i], 2 * c.delta.window_half[i]};
    return {c.memo.error[slot], 2 * c.memo.window_half[slot]};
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
    d.window_half[i] = uint8_t(b.window >> 1);
}

void forget_reference_tables(FittingCache& c)
{
    c.reference_tables = 0;
    c.reference_table.fill(-1);
}

// The tables of least distances from entry w+i of the memo's palette to every window under
// palette (the same palette for every call until forget_reference_tables).
const uint16_t* const* reference_tables(const FittingKernels& k, FittingCache& c,
                                        const PaletteChannels& palette, int w,
                                        const uint16_t* tables[4])
{
    int t = c.reference_table[w >> 1];
    if (t < 0) {
        t = c.reference_tables++;
        c.reference_table[w >> 1] = int8_t(t);
        for (int i = 0; i < 4; ++i)
            k.colour_distances(c.memo.palette[w + i], palette,
                               &c.reference_distances[(4 * t + i) * 128]);
    }
    for (int i = 0; i < 4; ++i)
        tables[i] = &c.reference_distances[(4 * t + i) * 128];
    return tables;
}

// The runner-up of a block whose best is known, under palette (the memo's own): bounds from the
// best window's coding, the least first.
Best runner_up(const FittingKernels& k, const FittingCache& c, const PaletteChannels& palette,
               int slot, Best best)
{
    const FittingMemo& m = c.memo;
    alignas(32) uint16_t distances[4][128];
    const uint16_t* tables[4] = {distances[0], distances[1], distances[2], distances[3]};
    for (int i = 0; i < 4; ++i)
        if (m.coding[slot].count[i])
            k.colour_distances(m.palette[best.window + i], palette, distances[i]);
    alignas(32) uint16_t bounds[128];
    k.reference_bounds(tables, m.coding[slot].count, m.coding[slot].sum, bounds);
    bounds[best.window >> 1] = 0xFFFF;
    uint64_t mask[2];
    int first;
    k.select_windows(bounds, -1, mask, first);
    const bool transparent = c.boxes.opaque[slot] == 0;
    Best second{k.window_error(c.blocks[slot], palette, 2 * first, transparent), 2 * first};
    k.select_windows(bounds, second.error, mask, first);
    uint8_t halves[128];
    int count = 0;
    for_each_bit(mask, [&](int j) {
        if (2 * j != second.window && 2 * j != best.window && !ruled_out(bounds[j], 2 * j, second))
            halves[count++] = uint8_t(j);
    });
    uint16_t errors[128];
    k.block_errors(c.blocks[slot], transparent, palette, halves, count, errors);
    for (int i = 0; i < count; ++i)
        if (better(errors[i], 2 * halves[i], second))
            second = {errors[i], 2 * halves[i]};
    return second;
}

// Every block searched in full under the current palette, straight into the memo.
void search_memo_in_full(const FittingKernels& k, FittingCache& c, const uint32_t* palette)
{
    FittingMemo& m = c.memo;
    clear_delta(c.delta);
    std::memcpy(m.palette.data(), palette, sizeof m.palette);
    c.memo_channels = c.channels;
    for (int slot = 0; slot < block_count; ++slot) {
        const int rep = c.representative[slot];
        if (rep != slot) {
            m.error[slot] = m.error[rep];
            m.window_half[slot] = m.window_half[rep];
            continue;
        }
        const Best b = full_search({k, c, c.channels, slot});
        m.error[slot] = uint16_t(b.error);
        m.window_half[slot] = uint8_t(b.window >> 1);
        store_stats(k, c, c.channels, slot);
        m.second_error[slot] = unknown_error;  // found when first needed
    }
    classify_memo(c);
    m.valid = true;
}

// The last encoding's bests become the memo (its palette is coded_palette).
void adopt_delta(const FittingKernels& k, FittingCache& c)
{
    FittingMemo& m = c.memo;
    FittingDelta& d = c.delta;
    const WindowSet changed = value_changed_windows(c.coded_palette.data(), m.palette.data());
    PaletteChannels& palette = c.memo_channels;
    split_palette(c.coded_palette.data(), palette);
    for (int i = 0; i < d.size; ++i) {
        const int slot = d.slot[i];
        m.error[slot] = d.error[i];
        m.window_half[slot] = d.window_half[i];
        store_stats(k, c, palette, slot);
        for (int copy = c.next_copy[slot]; copy >= 0; copy = c.next_copy[copy]) {
            m.error[copy] = d.error[i];
            m.window_half[copy] = d.window_half[i];
        }
    }
    m.palette = c.coded_palette;
    classify_memo(c);
    int again = 0;
    for (int slot = 0; slot < block_count; ++slot)
        if (c.opaque_pixels[slot] && c.representative[slot] == slot &&
            (d.index[slot] >= 0 || changed.has(2 * m.second_half[slot])))
            c.first_pass_slot[again++] = uint16_t(slot);

    // Runner-ups. A block whose best stayed keeps its runner-up unless a changed window now
    // beats it, which only a window whose bound is within the runner-up's error can do; a block
    // whose best or runner-up window changed forgets it, to look for it again when needed.
    const MemberTable members = member_table(m, m.member_second_error.data(), c.no_cut.data());
    uint8_t* distances = c.entry_distances.data();
    uint16_t* slots = c.candidate_slots.data();
    uint16_t* errors = c.errors.data();
    for_each_window(changed, [&](int w) {
        k.entry_distances(palette, w, distances);
        int keys = 0;
        for (int key = 0; key < FittingMemo::classes; ++key)
            if (!changed.has(2 * (key >> 2)))
                c.classes[keys++] = uint16_t(key);
        const int n = k.class_survivors(members, c.classes.data(), keys, distances, -1, slots);
        k.window_errors(c.blocks.data(), c.boxes.opaque, palette, w, slots, n, errors);
        for (int i = 0; i < n; ++i) {
            const int slot = slots[i];
            if (m.second_error[slot] != unknown_error &&
                better(errors[i], w, {m.second_error[slot], 2 * m.second_half[slot]})) {
                m.second_error[slot] = errors[i];
                m.second_half[slot] = uint8_t(w >> 1);
            }
        }
    });
    for (int i = 0; i < again; ++i)
        m.second_error[c.first_pass_slot[i]] = unknown_error;
    clear_delta(d);
}

// The tables of least distances from entry w+i of the memo's palette to every window.

// A block whose best window w got worse: the lowest window of least error, with bounds from its
// coding under the memo's palette. start is window w under the current palette.
Best search_from_reference(const FittingKernels& k, FittingCache& c, int slot, Best start)
{
    const FittingMemo& m = c.memo;
    const uint16_t* tables[4];
    reference_tables(k, c, c.channels, 2 * m.window_half[slot], tables);
    alignas(32) uint16_t bounds[128];
    k.reference_bounds(tables, m.coding[slot].count, m.coding[slot].sum, bounds);
    const Block b{k, c, c.channels, slot};
    uint64_t mask[2];
    int first;
    k.select_windows(bounds, start.error, mask, first);
    Best best = start;
    if (2 * first != start.window && !ruled_out(bounds[first], 2 * first, best)) {
        const int e = b.error(2 * first);
        if (better(e, 2 * first, best))
            best = {e, 2 * first};
    }
    uint8_t halves[128];
    int count = 0;
    for_each_bit(mask, [&](int j) {
        if (j != first && 2 * j != start.window && !ruled_out(bounds[j], 2 * j, best))
            halves[count++] = uint8_t(j);
    });
    uint16_t errors[128];
    k.block_errors(c.blocks[slot], b.transparent(), c.channels, halves, count, errors);
    for (int i = 0; i < count; ++i)
        if (better(errors[i], 2 * halves[i], best))
            best = {errors[i], 2 * halves[i]};
    return best;
}

// Brings the bests from the memo's palette to the current one, where the windows in changed are
// the only ones whose entries differ; what differs from the memo goes into the delta.
void update_bests(const FittingKernels& k, FittingCache& c, const WindowSet& changed)
{
    clear_delta(c.delta);
    if (changed.empty())
        return;
    FittingMemo& m = c.memo;
    uint16_t* errors = c.errors.data();

    // Blocks whose best window changed. If its error did not grow, no window left untried is
    // better or equal at a lower index, so the changed windows are all that need trying, against
    // its new coding. If it grew, the best may be anywhere.
    c.first_pass_size = 0;
    forget_reference_tables(c);
    uint8_t changed_halves[window_count];
    int changed_count = 0;
    for_each_window(changed, [&](int w) { changed_halves[changed_count++] = uint8_t(w >> 1); });
    for_each_window(changed, [&](int w) {
        const int begin = m.class_start[2 * w], end = m.class_start[2 * w + 4];
        k.window_errors(c.blocks.data(), c.boxes.opaque, c.channels, w, &m.order[begin],
                        end - begin, errors);
        for (int at = begin; at < end; ++at) {
            const int slot = m.order[at];
            const int e = errors[at - begin];
            if (e <= m.error[slot]) {
                set_best(c, slot, {e, w});
                const int f = c.first_pass_size++;
                c.first_pass_slot[f] = uint16_t(slot);
                k.code_stats(c.blocks[slot], c.channels, w, c.boxes.opaque[slot] == 0,
                             &c.first_pass_count[4 * f], &c.first_pass_sum[4 * f]);
                continue;
            }
            if (m.second_error[slot] == unknown_error) {
                const Best second = runner_up(k, c, c.memo_channels, slot, {m.error[slot], w});
                m.second_error[slot] = uint16_t(second.error);
                m.second_half[slot] = uint8_t(second.window >> 1);
            }
            if (!changed.has(2 * m.second_half[slot])) {
                // Every window left untried is no better than the runner-up: the best is the
                // runner-up or a changed window.
                Best best{e, w};
                const Best second{m.second_error[slot], 2 * m.second_half[slot]};
                if (better(second.error, second.window, best))
                    best = second;
                uint16_t changed_errors[window_count];
                k.block_errors(c.blocks[slot], c.boxes.opaque[slot] == 0, c.channels,
                               changed_halves, changed_count, changed_errors);
                for (int i = 0; i < changed_count; ++i)
                    if (better(changed_errors[i], 2 * changed_halves[i], best))
                        best = {changed_errors[i], 2 * changed_halves[i]};
                set_best(c, slot, best);
            } else {
                set_best(c, slot, search_from_reference(k, c, slot, {e, w}));
            }
        }
    });

    // Every changed window against every other class, and against the blocks above.
    const MemberTable members = member_table(m, m.member_error.data(), m.tolerance.data());
    uint8_t* d = c.entry_distances.data();
    uint16_t* slots = c.candidate_slots.data();
    for_each_window(changed, [&](int w) {
        k.entry_distances(c.channels, w, d);
        const int classes = k.select_classes(d, m.class_limit.data(), c.classes.data());
        int kept = 0;
        for (int q = 0; q < classes; ++q)
            if (!changed.has(2 * (c.classes[q] >> 2)))
                c.classes[kept++] = c.classes[q];
        int candidates = k.class_survivors(members, c.classes.data(), kept, d, w, slots);
        for (int f = 0; f < c.first_pass_size; ++f) {
            const int slot = c.first_pass_slot[f];
            const int v = 2 * m.window_half[slot];
            if (v == w)
                continue;
            int bound = 0;
            for (int i = 0; i < 4; ++i) {
                const int term =
                    c.first_pass_count[4 * f + i] * d[v + i] - c.first_pass_sum[4 * f + i];
                bound += term > 0 ? term : 0;
            }
            if (!ruled_out(bound, w, best_of(c, slot)))
                slots[candidates++] = uint16_t(slot);
        }
        k.window_errors(c.blocks.data(), c.boxes.opaque, c.channels, w, slots, candidates, errors);
        for (int i = 0; i < candidates; ++i)
            if (better(errors[i], w, best_of(c, slots[i])))
                set_best(c, slots[i], {errors[i], w});
    });

    // The copies of a representative whose best moved are unsettled with it.
    for (int i = 0; i < c.delta.size; ++i) {
        const int slot = c.delta.slot[i];
        if (c.delta.error[i] == m.error[slot] && c.delta.window_half[i] == m.window_half[slot])
            continue;
        for (int copy = c.next_copy[slot]; copy >= 0; copy = c.next_copy[copy])
            c.delta.member[copy >> 6] |= uint64_t(1) << (copy & 63);
    }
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
            PackedBlock& block = c.blocks[slot];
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
            c.boxes.low_red[slot] = uint8_t(low[0]);
            c.boxes.low_green[slot] = uint8_t(low[1]);
            c.boxes.low_blue[slot] = uint8_t(low[2]);
            c.boxes.high_red[slot] = uint8_t(high[0]);
            c.boxes.high_green[slot] = uint8_t(high[1]);
            c.boxes.high_blue[slot] = uint8_t(high[2]);
            c.boxes.opaque[slot] = opaque == 16 ? 0xFF : 0;
            c.opaque_pixels[slot] = uint8_t(opaque);
        }
    }
    // Identical blocks: sort the slots by pixels (lowest slot first among equals).
    std::array<uint16_t, block_count> by_pixels;
    for (int slot = 0; slot < block_count; ++slot)
        by_pixels[slot] = uint16_t(slot);
    std::sort(by_pixels.begin(), by_pixels.end(), [&](uint16_t a, uint16_t b) {
        const int order = std::memcmp(&c.blocks[a], &c.blocks[b], sizeof(PackedBlock));
        return order != 0 ? order < 0 : a < b;
    });
    for (int at = 0; at < block_count; ++at) {
        const int slot = by_pixels[at];
        const bool same = at > 0 &&
            std::memcmp(&c.blocks[slot], &c.blocks[by_pixels[at - 1]], sizeof(PackedBlock)) == 0;
        c.representative[slot] = same ? c.representative[by_pixels[at - 1]] : uint16_t(slot);
        c.next_copy[slot] = -1;
        if (same)
            c.next_copy[by_pixels[at - 1]] = int16_t(slot);
    }
    c.memo.valid = false;
    c.entry_distances.fill(distance_ceiling);
    c.no_cut.fill(distance_ceiling);
    c.delta.size = 0;
    c.delta.index.fill(-1);
    c.delta.member.fill(0);
    c.coded_valid = false;
    return true;
}

int32_t encode_coded_with(TextureJob& job, const FittingKernels& k)
{
    FittingCache& c = *job.fitting_cache;
    const uint32_t* palette = job.palette.data();
    split_palette(palette, c.channels);

    // The bests under the current palette, from the nearer of the memo's palette and the last
    // encoding's (after a kept trial the latter, whose bests then become the memo).
    const WindowSet all = all_windows();
    const WindowSet since_coded =
        c.coded_valid ? value_changed_windows(palette, c.coded_palette.data()) : all;
    WindowSet since_memo =
        c.memo.valid ? value_changed_windows(palette, c.memo.palette.data()) : all;
    if (c.memo.valid && c.coded_valid && since_coded.size() < since_memo.size()) {
        adopt_delta(k, c);
        since_memo = since_coded;
    }
    if (!c.memo.valid || since_memo.size() > update_window_limit)
        search_memo_in_full(k, c, palette);
    else
        update_bests(k, c, since_memo);

    // The plain search's choice per block, from the block's best. Most blocks keep their cached
    // window and its coding: only the others are visited.
    const WindowSet changed = counter_changed_windows(job);
    const WindowSet& recode = c.coded_valid ? since_coded : all;
    uint8_t changed_bytes[16], recode_bytes[16];
    std::memcpy(changed_bytes, changed.bits, 16);
    std::memcpy(recode_bytes, recode.bits, 16);
    uint64_t* unsettled = c.unsettled.data();
    if (c.coded_valid) {
        k.unsettled_blocks(job.block_window.data(), job.block_error.data(),
                           c.memo.window_half.data(), c.memo.error.data(),
                           c.coded_window_half.data(), changed_bytes, recode_bytes, unsettled);
        for (int word = 0; word < block_count / 64; ++word)
            unsettled[word] |= c.delta.member[word];
    } else {
        c.unsettled.fill(~uint64_t(0));
        c.coded_error.fill(0);
        c.coded_total = 0;
    }
    for (int word = 0; word < block_count / 64; ++word) {
        for (uint64_t bits = unsettled[word]; bits; bits &= bits - 1) {
            const int slot = 64 * word + std::countr_zero(bits);
            const Best cached{job.block_error[slot], job.block_window[slot]};
            const Best best = best_of(c, c.representative[slot]);
            Best chosen;
            if (cached.window < 0 || cached.window > 252 || changed.has(cached.window))
                chosen = best;  // full search
            else if (best.error >= cached.error)
                chosen = cached;  // no window can be strictly below the cache
            else if (changed.has(best.window))
                chosen = best;  // the lowest of least error is among the changed
            else
                chosen = changed_search({k, c, c.channels, slot}, changed, cached);
            job.block_error[slot] = chosen.error;
            job.block_window[slot] = int16_t(chosen.window);
            if (!c.coded_valid || chosen.window != 2 * c.coded_window_half[slot] ||
                recode.has(chosen.window)) {
                const int bx = slot / block_columns, by = slot % block_columns;
                const bool transparent = c.boxes.opaque[slot] == 0;
                k.code_block(c.blocks[slot], palette, chosen.window, transparent,
                             c.coded.data() + 4 * by * texture_size + 4 * bx, texture_size);
                c.coded_window_half[slot] = uint8_t(chosen.window >> 1);
                // The cached error may be another palette's (after an equal-error undo); the
                // best's is this one's.
                const int error = chosen.window == best.window
                    ? best.error
                    : k.window_error(c.blocks[slot], c.channels, chosen.window, transparent);
                c.coded_total += error - c.coded_error[slot];
                c.coded_error[slot] = uint16_t(error);
            }
        }
    }
    std::memcpy(c.coded_palette.data(), palette, sizeof c.coded_palette);
    c.coded_valid = true;
    return c.coded_total;
}

void copy_coded_to_result(TextureJob& job)
{
    const FittingCache& c = *job.fitting_cache;
    Image& result = *job.result;
    if (result.pitch == texture_size * 4) {
        std::memcpy(result.pixels, c.coded.data(), sizeof c.coded);
        return;
    }
    for (int y = 0; y < texture_size; ++y)
        std::memcpy(image_row(result, y), c.coded.data() + y * texture_size, texture_size * 4);
}

void encode_blocks_with(TextureJob& job, const FittingKernels& k)
{
    if (!job.fitting_cache && !prepare_job_caches(job)) {
        encode_blocks_plain(job);
        return;
    }
    encode_coded_with(job, k);
    copy_coded_to_result(job);
}

int fit_block_with(TextureJob& job, const FittingKernels& k, int bx, int by,
                   bool& transparent_block)
{
    if (!job.fitting_cache && !prepare_job_caches(job))
        return fit_block_plain(job, bx, by, transparent_block);
    FittingCache& c = *job.fitting_cache;
    split_palette(job.palette.data(), c.channels);
    const int slot = slot_of(bx, by);
    const Block b{k, c, c.channels, slot};
    transparent_block = b.transparent();
    const WindowSet changed = counter_changed_windows(job);
    const Best cached{job.block_error[slot], job.block_window[slot]};
    const Best chosen =
        changed.has(cached.window) ? full_search(b) : changed_search(b, changed, cached);
    job.block_error[slot] = chosen.error;
    job.block_window[slot] = int16_t(chosen.window);
    return chosen.window;
}
