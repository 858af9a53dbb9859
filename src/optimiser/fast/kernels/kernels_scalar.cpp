// The portable kernels: the reference the SIMD versions are held to.
#include <cassert>

#include "optimiser/fast/kernels/fitting_kernels.h"

namespace {

// Measures how far the 16 pixels of a 4x4 block lie from a window of four consecutive palette
// entries, as the sum of absolute channel differences, and derives lower bounds that rule windows
// out without a full measurement. Exact work goes through the nearest entry of each pixel, giving
// errors, per-entry counts and sums, or written colours. Those counts and sums then feed the bound
// functions, whose results the selection functions turn into bit masks or index lists. Nothing is
// kept between calls: results go into the caller's arrays, and callers reach the functions through
// one constant table.
inline int channel_distance(int a, int b) { return a > b ? a - b : b - a; }

inline int entry_distance(const PaletteChannels& p, int e, int r, int g, int b)
{
    return channel_distance(r, p.red16[e]) + channel_distance(g, p.green16[e]) +
        channel_distance(b, p.blue16[e]);
}

// Capping lets a distance fit in a byte, and as it can only lower the value, a lower bound stays a
// lower bound.
inline int saturate(int d) { return d < distance_ceiling ? d : distance_ceiling; }

// Distance from a value to the range [low, high]; an empty range (low > high) gives at least
// the distance to either end.
inline int range_distance(int c, int low, int high)
{
    // With a proper range at most one term is non-zero: 25 against [10, 20] gives 0 + 5. The range
    // [255, 0] of a block without opaque pixels gives 255 for any channel value, such as 155 + 100
    // for 100.
    return (low > c ? low - c : 0) + (c > high ? c - high : 0);
}

// The candidate coding pixel p (lowest index of least distance) and its distance.
inline int nearest(const PackedBlock& block, const PaletteChannels& palette, int w, int candidates,
                   int p, int& distance)
{
    // Three channels differ by at most 3 x 255 = 765, so the first candidate always replaces 768.
    // The strict comparison below then keeps the lowest index among equals.
    int best = 768, index = 0;
    for (int k = 0; k < candidates; ++k) {
        const int d = entry_distance(palette, w + k, block.red[p], block.green[p], block.blue[p]);
        if (d < best) {
            best = d;
            index = k;
        }
    }
    distance = best;
    return index;
}

int window_error(const PackedBlock& block, const PaletteChannels& palette, int w, bool transparent)
{
    assert(valid_window(w));
    // A block coded with transparency has only the window's first three entries for its colours,
    // and its transparent pixels cost nothing.
    const int candidates = transparent ? 3 : 4;
    int error = 0;
    for (int p = 0; p < 16; ++p) {
        if (transparent && block.transparent[p])
            continue;
        int d;
        nearest(block, palette, w, candidates, p, d);
        error += d;
    }
    return error;
}

void window_errors(const PackedBlock* blocks, const uint8_t* opaque, const PaletteChannels& palette,
                   int w, const uint16_t* slots, int n, uint16_t* errors)
{
    // Both the block and its opaque flag are looked up by slot, while errors follow the order of
    // slots. The largest error, 16 x 765 = 12240, fits in 16 bits.
    for (int i = 0; i < n; ++i)
        errors[i] = uint16_t(window_error(blocks[slots[i]], palette, w, opaque[slots[i]] == 0));
}

void block_errors(const PackedBlock& block, bool transparent, const PaletteChannels& palette,
                  const uint8_t* halves, int n, uint16_t* errors)
{
    for (int i = 0; i < n; ++i)
        errors[i] = uint16_t(window_error(block, palette, 2 * halves[i], transparent));
}

// Splits the window's error by chosen entry: counts[k] pixels take entry w + k and sums[k] is
// their total distance, so the four sums add up to what window_error returns. With transparency
// counts[3] stays 0 and the counts may add up to less than 16.
void code_stats(const PackedBlock& block, const PaletteChannels& palette, int w, bool transparent,
                uint8_t* counts, uint16_t* sums)
{
    assert(valid_window(w));
    const int candidates = transparent ? 3 : 4;
    for (int k = 0; k < 4; ++k) {
        counts[k] = 0;
        sums[k] = 0;
    }
    for (int p = 0; p < 16; ++p) {
        if (transparent && block.transparent[p])
            continue;
        int d;
        const int k = nearest(block, palette, w, candidates, p, d);
        ++counts[k];
        sums[k] = uint16_t(sums[k] + d);
    }
}

bool code_block(const PackedBlock& block, const uint32_t* palette, int w, bool transparent,
                uint32_t* out, int pitch_pixels)
{
    assert(valid_window(w));
    const int candidates = transparent ? 3 : 4;
    bool transparency_differs = false;
    for (int p = 0; p < 16; ++p) {
        uint32_t colour = 0;
        if (!(transparent && block.transparent[p])) {
            // Same start and strict comparison as in nearest, so ties fall to the same entry that
            // code_stats counts.
            int best = 768;
            for (int k = 0; k < candidates; ++k) {
                const uint32_t e = palette[w + k];
                const int d = channel_distance(block.red[p], (e >> 16) & 0xFF) +
                    channel_distance(block.green[p], (e >> 8) & 0xFF) +
                    channel_distance(block.blue[p], e & 0xFF);
                if (d < best) {
                    best = d;
                    colour = e;
                }
            }
        }
        // Pixels run row by row: p = 6 is row 1, column 2, written at pitch_pixels + 2. A skipped
        // transparent pixel is written as 0.
        out[(p >> 2) * pitch_pixels + (p & 3)] = colour;
        // Compares the colour really written with the source pixel, so a palette entry that is
        // itself transparent also counts as a difference when an opaque pixel takes it.
        transparency_differs |= is_transparent(colour) != (block.transparent[p] != 0);
    }
    return transparency_differs;
}

// Bounds the distance of a single opaque pixel, not the error of the block: each such pixel lies
// inside the colour box, so it is at least as far from an entry as the box is.
void box_bounds(const BlockBoxes& boxes, int slot, const PaletteChannels& palette, uint8_t* bounds)
{
    assert(slot >= 0 && slot < block_count);
    uint8_t d[palette_size];
    for (int e = 0; e < palette_size; ++e)
        d[e] = uint8_t(saturate(
            range_distance(palette.red8[e], boxes.low_red[slot], boxes.high_red[slot]) +
            range_distance(palette.green8[e], boxes.low_green[slot], boxes.high_green[slot]) +
            range_distance(palette.blue8[e], boxes.low_blue[slot], boxes.high_blue[slot])));
    const bool opaque = boxes.opaque[slot] != 0;
    for (int j = 0; j < window_count; ++j) {
        int m = d[2 * j];
        m = d[2 * j + 1] < m ? d[2 * j + 1] : m;
        m = d[2 * j + 2] < m ? d[2 * j + 2] : m;
        // The fourth entry counts only where the block can use it. Distances 30, 12, 40, 5 give 5
        // for an opaque block but the tighter 12 otherwise; leaving it out for an opaque block
        // would make the bound too high.
        if (opaque)
            m = d[2 * j + 3] < m ? d[2 * j + 3] : m;
        bounds[j] = uint8_t(m);
    }
    // The place after the last window gets the largest value a bound can have here.
    bounds[window_count] = distance_ceiling;
}

// For each palette entry, the distance to the closest entry of window w; the window's own entries
// get 0. class_survivors reads this to see how far a block's present entries lie from a new
// window.
void entry_distances(const PaletteChannels& palette, int w, uint8_t* distances)
{
    assert(valid_window(w));
    for (int f = 0; f < palette_size; ++f) {
        int m = distance_ceiling;
        for (int k = 0; k < 4; ++k) {
            const int d = entry_distance(palette, w + k, palette.red16[f], palette.green16[f],
                                         palette.blue16[f]);
            m = d < m ? d : m;
        }
        distances[f] = uint8_t(m);
    }
}

// For each window, the distance from one colour to its closest entry. All four entries take part,
// so for a block limited to three the value may be too low but never too high.
void colour_distances(uint32_t colour, const PaletteChannels& palette, uint16_t* distances)
{
    const int r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
    for (int j = 0; j < window_count; ++j) {
        int m = 768;
        for (int k = 0; k < 4; ++k) {
            const int d = entry_distance(palette, 2 * j + k, r, g, b);
            m = d < m ? d : m;
        }
        distances[j] = uint16_t(m);
    }
    distances[window_count] = 0;
}

// Bounds a block's error from its present coding by the triangle inequality: pixels whose
// distances to a reference colour total sums[i] cannot come closer to a window than counts[i] x
// the colour's distance, less that total. With 5 pixels, distance 20 and sum 30, the term is 100 -
// 30 = 70.
void reference_bounds(const uint16_t* const* tables, const uint8_t* counts, const uint16_t* sums,
                      int n, uint16_t* bounds)
{
    assert(n >= 0 && n <= 128 && n % 16 == 0);
    for (int j = 0; j < n; ++j) {
        int bound = 0;
        for (int i = 0; i < 4; ++i) {
            // An unused reference is passed over before its table is touched, so that pointer need
            // not be valid.
            if (counts[i] == 0)
                continue;
            const int term = counts[i] * tables[i][j] - sums[i];
            // A negative term says nothing about its pixels and must not reduce what the others
            // prove.
            bound += term > 0 ? term : 0;
        }
        bounds[j] = uint16_t(bound);
    }
}

// Lists the slots of blocks that window w might still improve, using the bound of reference_bounds
// on members grouped by present window and dominant entry. The array out needs room for every
// member of the given classes.
int class_survivors(const MemberTable& t, const uint16_t* keys, int n, const uint8_t* distances,
                    int w, uint16_t* out)
{
    int found = 0;
    for (int q = 0; q < n; ++q) {
        const int key = keys[q];
        const uint8_t* d = distances + window_of_half(class_window_half(key));
        const int cut = d[class_entry_offset(key)];
        // A bound equal to the present error passes only if w is lower than the class's own
        // window.
        const bool ties = w < window_of_half(class_window_half(key));
        // Members of a class stand in order of falling tolerance, so the first one below the cut
        // ends the class. Another order would silently drop survivors.
        for (int m = t.class_start[key]; m < t.class_start[key + 1] && t.tolerance[m] >= cut; ++m) {
            int bound = 0;
            for (int i = 0; i < 4; ++i) {
                const int term = t.coding[member_count_column(i) + m] * d[i] -
                    t.coding[member_sum_column(i) + m];
                bound += term > 0 ? term : 0;
            }
            // Counts 10 and 6, distances 4 and 2 and sums 12 and 5 give 28 + 7 = 35: an error of
            // 36 passes, and one of 35 only with ties. The slot is stored, not the member's
            // position.
            if (bound < t.error[m] || (ties && bound == t.error[m]))
                out[found++] = t.order[m];
        }
    }
    return found;
}

// Tests two windows in one walk over the members, with the same outcome for each as
// class_survivors, and also hands back the survivors' present errors.
void class_survivors_pair(const MemberTable& t, const uint16_t* keys, int n,
                          const uint8_t* const* distances, const int* w, Survivors* out)
{
    out[0].count = out[1].count = 0;
    for (int q = 0; q < n; ++q) {
        const int key = keys[q];
        const int v = window_of_half(class_window_half(key));
        const uint8_t* d[2] = {distances[0] + v, distances[1] + v};
        const int cut[2] = {d[0][class_entry_offset(key)], d[1][class_entry_offset(key)]};
        const bool ties[2] = {w[0] < v, w[1] < v};
        // The walk must go on to the smaller cut, or the window with the wider reach would lose
        // members; the other window skips those below its own cut.
        const int least = cut[0] < cut[1] ? cut[0] : cut[1];
        for (int m = t.class_start[key]; m < t.class_start[key + 1] && t.tolerance[m] >= least;
             ++m) {
            for (int x = 0; x < 2; ++x) {
                if (t.tolerance[m] < cut[x])
                    continue;
                int bound = 0;
                for (int i = 0; i < 4; ++i) {
                    const int term = t.coding[member_count_column(i) + m] * d[x][i] -
                        t.coding[member_sum_column(i) + m];
                    bound += term > 0 ? term : 0;
                }
                if (bound < t.error[m] || (ties[x] && bound == t.error[m])) {
                    out[x].slots[out[x].count] = t.order[m];
                    // The count advances only here, after the slot is stored, so slot and error
                    // share one place.
                    out[x].errors[out[x].count++] = t.error[m];
                }
            }
        }
    }
}

int select_classes(const uint8_t* distances, const uint8_t* limit, uint16_t* out)
{
    int n = 0;
    // With limits made as in classify_memo, one more than the class's largest tolerance, a
    // tolerance of 9 admits distance 9 but not 10. An empty class has limit 0 and never passes.
    for (int k = 0; k < class_count; ++k)
        if (distances[class_entry(k)] < limit[k])
            out[n++] = uint16_t(k);
    return n;
}

// Sets a bit for each window within the limit, window 70 being bit 6 of mask[1]. The lowest window
// with the least bound goes to first, even if it exceeds the limit.
template <typename T>
void select(const T* bounds, int limit, uint64_t* mask, int& first)
{
    mask[0] = mask[1] = 0;
    first = 0;
    for (int j = 0; j < window_count; ++j) {
        if (bounds[j] <= limit)
            mask[j >> 6] |= uint64_t(1) << (j & 63);
        if (bounds[j] < bounds[first])
            first = j;
    }
}

void select_windows(const uint16_t* bounds, int limit, uint64_t* mask, int& first)
{
    select(bounds, limit, mask, first);
}
void select_windows8(const uint8_t* bounds, int limit, uint64_t* mask, int& first)
{
    select(bounds, limit, mask, first);
}

inline bool has(const uint8_t* set, int j) { return (set[j >> 3] >> (j & 7)) & 1; }

// Flags the slots whose cached window and error cannot simply be kept, one bit per slot: slot 130
// is bit 2 of flags[2].
void unsettled_blocks(const int16_t* cached_window, const int32_t* cached_error,
                      const uint8_t* best_window_half, const uint16_t* best_error,
                      const uint8_t* coded_window_half, const uint8_t* changed,
                      const uint8_t* recode, uint64_t* flags)
{
    for (int word = 0; word < block_count / 64; ++word) {
        uint64_t bits = 0;
        for (int i = 0; i < 64; ++i) {
            const int slot = 64 * word + i;
            const int w = cached_window[slot], e = cached_error[slot];
            // A usable window starts at an even entry and ends by entry 255, hence 252 as the last
            // start; the error must fit the 16 bits of best_error.
            const bool odd = w < 0 || w > 252 || (w & 1) || e < 0 || e > 0xFFFF;
            const bool same_best = best_window_half[slot] == (w >> 1) && best_error[slot] == e;
            // The test of odd has to come first: it stops the evaluation before a negative or too
            // large window is used to index the bit sets. A changed window alone does not flag a
            // block whose best is still the same window with the same error.
            if (odd || best_error[slot] < e || (has(changed, w >> 1) && !same_best) ||
                has(recode, w >> 1) || coded_window_half[slot] != (w >> 1))
                bits |= uint64_t(1) << i;
        }
        flags[word] = bits;
    }
}

void blocks_to_rewrite(const uint8_t* coded_window_half, const uint8_t* held_window_half,
                       const uint8_t* windows, uint64_t* flags)
{
    for (int word = 0; word < block_count / 64; ++word) {
        uint64_t bits = 0;
        for (int i = 0; i < 64; ++i) {
            const int slot = 64 * word + i, j = coded_window_half[slot];
            assert(j < window_count);
            // A block needs writing if its window is in the given set, or if it is coded with
            // another window than the one held.
            if (has(windows, j) || j != held_window_half[slot])
                bits |= uint64_t(1) << i;
        }
        flags[word] = bits;
    }
}

// Collects positions in the input, not slots, in rising order; an error equal to its reach counts
// as within.
int errors_within(const uint16_t* errors, const uint16_t* reach, int n, uint16_t* at)
{
    int found = 0;
    for (int i = 0; i < n; ++i)
        if (errors[i] <= reach[i])
            at[found++] = uint16_t(i);
    return found;
}

int32_t image_distance(const uint32_t* a, const uint32_t* b, int count)
{
    // The top byte of each pixel is ignored. At 765 at most per pixel, the sum fits for counts up
    // to 2,807,168.
    int32_t sum = 0;
    for (int i = 0; i < count; ++i)
        sum += channel_distance(int((a[i] >> 16) & 0xFF), int((b[i] >> 16) & 0xFF)) +
            channel_distance(int((a[i] >> 8) & 0xFF), int((b[i] >> 8) & 0xFF)) +
            channel_distance(int(a[i] & 0xFF), int(b[i] & 0xFF));
    return sum;
}

const FittingKernels scalar_kernels = {
    .name = "scalar",
    .window_error = window_error,
    .window_errors = window_errors,
    .block_errors = block_errors,
    .code_stats = code_stats,
    .code_block = code_block,
    .box_bounds = box_bounds,
    .entry_distances = entry_distances,
    .colour_distances = colour_distances,
    .reference_bounds = reference_bounds,
    .class_survivors = class_survivors,
    .class_survivors_pair = class_survivors_pair,
    .select_classes = select_classes,
    .select_windows = select_windows,
    .select_windows8 = select_windows8,
    .unsettled_blocks = unsettled_blocks,
    .blocks_to_rewrite = blocks_to_rewrite,
    .errors_within = errors_within,
    .image_distance = image_distance,
};

}  // namespace

// The table has static lifetime, so the reference stays valid and the caller frees nothing.
const FittingKernels& fitting_kernels_scalar() { return scalar_kernels; }
