// The AVX2 kernels of the palette-wide distances, the class scans and the selections: the part of
// the AVX2 table (kernels_avx2.cpp) that reads many blocks, classes or windows at once. Compiled
// with -mavx2 like that file, and run only through its table.
#include <immintrin.h>

#include <bit>
#include <cassert>

#include "optimiser/fast/kernels/kernel_checks.h"
#include "optimiser/fast/kernels/kernels_avx2.h"

namespace avx2 {

inline __m256i absdiff_u8(__m256i a, __m256i b)
{
    // Saturating subtraction leaves zero in whichever direction would go negative, so the OR
    // returns the other one: for 10 and 14 it is 0 | 4 = 4.
    return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
}

inline __m256i load32(const uint8_t* p)
{
    // Unaligned, since window_minima slides its loads along one byte at a time.
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Least of four consecutive bytes starting at every even position, 128 results from 259 bytes.
inline void window_minima(const uint8_t* d, bool four, uint8_t* out)
{
    // Each 16-bit lane starts at an even position, so keeping its low byte keeps the even results.
    // It also leaves every lane within 0..255, which the unsigned pack below passes through
    // unchanged.
    const __m256i even = _mm256_set1_epi16(0x00FF);
    // Each round turns 64 start positions into 32 results. The last load begins at d + 224 + 3, so
    // the caller must pad d beyond its 256 entries with values that cannot win a minimum.
    for (int base = 0; base < 256; base += 64) {
        __m256i halves[2];
        for (int h = 0; h < 2; ++h) {
            const uint8_t* q = d + base + 32 * h;
            __m256i m = _mm256_min_epu8(_mm256_min_epu8(load32(q), load32(q + 1)), load32(q + 2));
            // Without four, result j covers d[2j] to d[2j + 2] only: the fourth entry is no
            // candidate in a transparent block.
            if (four)
                m = _mm256_min_epu8(m, load32(q + 3));
            halves[h] = _mm256_and_si256(m, even);
        }
        // The pack works within 128-bit halves and leaves the quarters in the order 0, 2, 1, 3;
        // 0xD8 swaps the middle two back. The other packs in these kernels are put in order the
        // same way.
        const __m256i packed =
            _mm256_permute4x64_epi64(_mm256_packus_epi16(halves[0], halves[1]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + base / 2), packed);
    }
}

// Measures each palette entry's distance to the block's colour box, then takes the least over each
// window's candidates. An entry is at least as far from any pixel inside the box as from the box
// itself, so the result is a lower bound on the distance of each such pixel under that window.
void box_bounds(const BlockBoxes& boxes, int slot, const PaletteChannels& palette, uint8_t* bounds)
{
    assert(kernel_checks::box_bounds(slot, bounds));
    const __m256i lr = _mm256_set1_epi8(char(boxes.low_red[slot])),
                  hr = _mm256_set1_epi8(char(boxes.high_red[slot]));
    const __m256i lg = _mm256_set1_epi8(char(boxes.low_green[slot])),
                  hg = _mm256_set1_epi8(char(boxes.high_green[slot]));
    const __m256i lb = _mm256_set1_epi8(char(boxes.low_blue[slot])),
                  hb = _mm256_set1_epi8(char(boxes.high_blue[slot]));
    // The extra register holds the padding that window_minima reads past the last entry.
    alignas(32) uint8_t d[palette_size + 32];
    for (int e = 0; e < palette_size; e += 32) {
        const __m256i r = load32(palette.red8 + e), g = load32(palette.green8 + e),
                      b = load32(palette.blue8 + e);
        // Both terms can be non-zero only for an empty box.
        const __m256i dr = _mm256_adds_epu8(_mm256_subs_epu8(lr, r), _mm256_subs_epu8(r, hr));
        // Per channel the distance is zero inside the box and otherwise the gap to the nearer
        // side: for a box from 40 to 60, a value of 30 gives 10 + 0, 50 gives 0 + 0 and 70 gives 0
        // + 10.
        const __m256i dg = _mm256_adds_epu8(_mm256_subs_epu8(lg, g), _mm256_subs_epu8(g, hg));
        const __m256i db = _mm256_adds_epu8(_mm256_subs_epu8(lb, b), _mm256_subs_epu8(b, hb));
        // The sum saturates at 255 and is then cut to the ceiling. Both only lower a distance, so
        // the bound still holds.
        const __m256i sum = _mm256_adds_epu8(_mm256_adds_epu8(dr, dg), db);
        _mm256_store_si256(reinterpret_cast<__m256i*>(d + e),
                           _mm256_min_epu8(sum, _mm256_set1_epi8(char(distance_ceiling))));
    }
    // At the ceiling the padding is never below a real entry's value, so it cannot lower the
    // minimum of a window.
    _mm256_store_si256(reinterpret_cast<__m256i*>(d + palette_size),
                       _mm256_set1_epi8(char(distance_ceiling)));
    window_minima(d, boxes.opaque[slot] != 0, bounds);
    // window_minima writes 128 results, and this slot belongs to no window: it gets a fixed value
    // in place of a minimum that took in the padding.
    bounds[window_count] = distance_ceiling;
}

// For each palette entry, the least distance to the four entries of window w, zero for those four
// themselves. The class kernels read such a table at the entries of a class's window.
void entry_distances(const PaletteChannels& palette, int w, uint8_t* distances)
{
    assert(kernel_checks::entry_distances(w, distances));
    __m256i kr[4], kg[4], kb[4];
    for (int k = 0; k < 4; ++k) {
        kr[k] = _mm256_set1_epi8(char(palette.red8[w + k]));
        kg[k] = _mm256_set1_epi8(char(palette.green8[w + k]));
        kb[k] = _mm256_set1_epi8(char(palette.blue8[w + k]));
    }
    for (int f = 0; f < palette_size; f += 32) {
        const __m256i r = load32(palette.red8 + f), g = load32(palette.green8 + f),
                      b = load32(palette.blue8 + f);
        // Starting from the ceiling caps every result at it, along with the saturation at 255 in
        // the sums.
        __m256i m = _mm256_set1_epi8(char(distance_ceiling));
        for (int k = 0; k < 4; ++k) {
            const __m256i d = _mm256_adds_epu8(
                _mm256_adds_epu8(absdiff_u8(r, kr[k]), absdiff_u8(g, kg[k])), absdiff_u8(b, kb[k]));
            m = _mm256_min_epu8(m, d);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(distances + f), m);
    }
}

// The exact counterpart for a single colour: 16-bit lanes hold the largest possible distance, 3 *
// 255 = 765, without a ceiling. The colour has red in bits 16 to 23, green in 8 to 15 and blue in
// 0 to 7.
void colour_distances(uint32_t colour, const PaletteChannels& palette, uint16_t* distances)
{
    assert(distances != nullptr);
    const __m256i r = _mm256_set1_epi16(short((colour >> 16) & 0xFF));
    const __m256i g = _mm256_set1_epi16(short((colour >> 8) & 0xFF));
    const __m256i b = _mm256_set1_epi16(short(colour & 0xFF));
    alignas(32) uint16_t d[palette_size + 16];
    for (int e = 0; e < palette_size; e += 16) {
        auto plane = [&](const uint16_t* p) {
            return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + e));
        };
        const __m256i dr = _mm256_abs_epi16(_mm256_sub_epi16(plane(palette.red16), r));
        const __m256i dg = _mm256_abs_epi16(_mm256_sub_epi16(plane(palette.green16), g));
        const __m256i db = _mm256_abs_epi16(_mm256_sub_epi16(plane(palette.blue16), b));
        _mm256_store_si256(reinterpret_cast<__m256i*>(d + e),
                           _mm256_add_epi16(_mm256_add_epi16(dr, dg), db));
    }
    // 65535 as unsigned, so the lanes past the palette lose every minimum below.
    _mm256_store_si256(reinterpret_cast<__m256i*>(d + palette_size), _mm256_set1_epi16(-1));
    // Least of d[i..i+3] at every i, then the even i.
    alignas(32) uint16_t m[palette_size];
    for (int e = 0; e < palette_size; e += 16) {
        auto at = [&](int o) {
            return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + e + o));
        };
        const __m256i v =
            _mm256_min_epu16(_mm256_min_epu16(at(0), at(1)), _mm256_min_epu16(at(2), at(3)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(m + e), v);
    }
    // Keeps the 16-bit lane at each even position and clears the odd one, so the unsigned 32-bit
    // pack never saturates.
    const __m256i even = _mm256_set1_epi32(0xFFFF);
    for (int e = 0; e < palette_size; e += 32) {
        const __m256i a =
            _mm256_and_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(m + e)), even);
        const __m256i c =
            _mm256_and_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(m + e + 16)), even);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(distances + e / 2),
                            _mm256_permute4x64_epi64(_mm256_packus_epi32(a, c), 0xD8));
    }
    // This slot belongs to no window. Zero replaces the minimum that the loop took from the end of
    // the palette and its padding.
    distances[window_count] = 0;
}

// bounds[j] is the sum over i of counts[i] * tables[i][j] - sums[i], each term held at zero or
// above. With 6 pixels, a table distance of 50 and a sum of 120 the term is 300 - 120 = 180; with
// a sum of 400 it is 0.
void reference_bounds(const uint16_t* const* tables, const uint8_t* counts, const uint16_t* sums,
                      int n, uint16_t* bounds)
{
    assert(kernel_checks::reference_bounds(tables, counts, sums, n, bounds));
    // Works in whole groups of 16, so the tables that are used and bounds need room up to n
    // rounded up to a multiple of 16.
    for (int j = 0; j < n; j += 16) {
        __m256i bound = _mm256_setzero_si256();
        for (int i = 0; i < 4; ++i) {
            // A table with no pixels is never read, so its pointer need not be valid.
            if (counts[i] == 0)
                continue;
            const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tables[i] + j));
            // The low 16 bits of the product are enough for the 16 pixels of a block: at a
            // distance of 765 each, they come to 12240. Saturating at zero matters because a
            // wrapped negative term would become a huge bound.
            const __m256i term =
                _mm256_subs_epu16(_mm256_mullo_epi16(t, _mm256_set1_epi16(short(counts[i]))),
                                  _mm256_set1_epi16(short(sums[i])));
            bound = _mm256_add_epi16(bound, term);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bounds + j), bound);
    }
}

// Writes to out the slots of those members of the listed classes that window w may still improve,
// and returns their number. Two tests must both pass: the member's tolerance reaches the distance
// of the class's own entry, and the lower bound on its error under w does not rule w out.
int class_survivors(const MemberTable& table, const uint16_t* keys, int n, const uint8_t* distances,
                    int w, uint16_t* out)
{
    assert(kernel_checks::class_survivors(table, keys, n, distances, w, out));
    // A local copy: stores to out would otherwise make the compiler load every column pointer
    // again for each group of members.
    const MemberTable t = table;
    int found = 0;
    for (int q = 0; q < n; ++q) {
        const int key = keys[q];
        // dist points at the first entry of the class's window, so dist[0..3] belong to its four
        // entries and the cut is the value at the class's own entry.
        const uint8_t* dist = distances + window_of_half(class_window_half(key));
        const int cut = dist[class_entry_offset(key)];
        __m256i d[4];
        for (int i = 0; i < 4; ++i)
            d[i] = _mm256_set1_epi16(short(dist[i]));
        // Tolerances fall, so the first member below the cut ends the class.
        const __m128i below = _mm_set1_epi8(char(cut));
        // A member passes when bound + tie <= error: where window w cannot win a tie, an equal
        // bound does not pass.
        const __m256i tie = _mm256_set1_epi16(w < window_of_half(class_window_half(key)) ? 0 : 1);
        const int end = t.class_start[key + 1];
        // Only the first member of each 16 is tested here; later ones below the cut are dropped by
        // keep. The loads may run past the end of the class, so the columns must stay readable
        // there.
        for (int m = t.class_start[key]; m < end && t.tolerance[m] >= cut; m += 16) {
            auto at = [&](const uint16_t* p) {
                return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + m));
            };
            // By the triangle inequality a pixel coded with entry i is at least d[i] less its
            // present distance away from window w. Summed over the entry's pixels that is count *
            // d[i] - sum, and never less than zero.
            __m256i bound = _mm256_setzero_si256();
            for (int i = 0; i < 4; ++i)
                bound = _mm256_add_epi16(
                    bound,
                    _mm256_subs_epu16(
                        _mm256_mullo_epi16(at(t.coding + member_count_column(i)), d[i]),
                        at(t.coding + member_sum_column(i))));
            // Zero exactly where bound + tie <= error. The addition saturates so that a bound of
            // 65535 cannot wrap to zero and pass.
            const __m256i over = _mm256_subs_epu16(_mm256_adds_epu16(bound, tie), at(t.error));
            const __m128i tol = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.tolerance + m));
            // AVX2 has no unsigned byte comparison: tol >= cut holds where the maximum of the two
            // is tol. Sign extension widens 0xFF to 0xFFFF, to match the 16-bit lanes of over.
            const __m256i keep =
                _mm256_cvtepi8_epi16(_mm_cmpeq_epi8(_mm_max_epu8(tol, below), tol));
            // The byte mask has two bits per lane. Keeping the lower one makes each member count
            // once, and half the bit's position is its lane.
            uint32_t pass = uint32_t(_mm256_movemask_epi8(_mm256_and_si256(
                                keep, _mm256_cmpeq_epi16(over, _mm256_setzero_si256())))) &
                0x55555555u;
            const int left = end - m;
            // Lanes past the end belong to other classes. With 3 members left the mask is (1 << 6)
            // - 1 = 0x3F, the bits of lanes 0 to 2.
            if (left < 16)
                pass &= (1u << (2 * left)) - 1;
            for (; pass; pass &= pass - 1)
                out[found++] = t.order[m + std::countr_zero(pass) / 2];
        }
    }
    return found;
}

// A window's distances to a class's four entries, each in every 16-bit lane: one broadcast of
// the four bytes, then one shuffle per entry (an index of 0x80 zeroes the high byte).
struct ClassDistances {
    __m256i d[4];
    ClassDistances(const uint8_t* four)
    {
        uint32_t v;
        // Copied rather than read through an int pointer, as the four bytes may start at any
        // address.
        __builtin_memcpy(&v, four, 4);
        const __m256i all = _mm256_set1_epi32(int(v));
        for (int i = 0; i < 4; ++i)
            d[i] = _mm256_shuffle_epi8(all, _mm256_set1_epi16(short(0x8000 | i)));
    }
};

// Per 16-bit lane: 0xFFFF where the members' bound plus tie is within their error, the bound
// taken with one window's distances.
inline __m256i within_error(const __m256i* count, const __m256i* sum, const ClassDistances& cd,
                            __m256i tie, __m256i error)
{
    // The same bound as in class_survivors. With a count of 5, a distance of 20 and a sum of 30 it
    // is 70; against an error of 70 that passes with tie 0 and fails with tie 1.
    __m256i bound = _mm256_setzero_si256();
    for (int i = 0; i < 4; ++i)
        bound = _mm256_add_epi16(bound,
                                 _mm256_subs_epu16(_mm256_mullo_epi16(count[i], cd.d[i]), sum[i]));
    return _mm256_cmpeq_epi16(_mm256_subs_epu16(_mm256_adds_epu16(bound, tie), error),
                              _mm256_setzero_si256());
}

// Shuffles that move the 16-bit lanes of an 8-lane register whose mask bit is set to the
// front, in order.
struct CompactTable {
    // append_lanes uses aligned loads, and rows of 16 bytes keep every row aligned once the first
    // one is.
    alignas(16) uint8_t pick[256][16];
};
constexpr CompactTable compact_table = [] {
    CompactTable t{};
    for (int mask = 0; mask < 256; ++mask) {
        int at = 0;
        for (int lane = 0; lane < 8; ++lane)
            if ((mask >> lane) & 1) {
                // A lane is two bytes, so both move together: mask 0b101 picks bytes 0, 1, 4, 5.
                t.pick[mask][2 * at] = uint8_t(2 * lane);
                t.pick[mask][2 * at + 1] = uint8_t(2 * lane + 1);
                ++at;
            }
        // An index with its top bit set makes the shuffle write zero, so the places after the kept
        // lanes are zeros.
        for (; at < 8; ++at)
            t.pick[mask][2 * at] = t.pick[mask][2 * at + 1] = 0x80;
    }
    return t;
}();

// Appends the 16-bit lanes of values whose bit is set in pass to out: whole registers, so up to
// 8 entries past the new end are written too. Returns how many.
inline int append_lanes(__m256i values, uint32_t pass, uint16_t* out)
{
    // Bits above 15 are ignored, so the caller can pass both windows' mask as it is for the first
    // window.
    const uint32_t low = pass & 0xFF, high = (pass >> 8) & 0xFF;
    auto pick = [](uint32_t mask) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(compact_table.pick[mask]));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(_mm256_castsi256_si128(values), pick(low)));
    // Starts right after the lanes kept from the low half and overwrites the zeros behind them, so
    // the two stores must stay in this order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::popcount(low)),
                     _mm_shuffle_epi8(_mm256_extracti128_si256(values, 1), pick(high)));
    return std::popcount(low) + std::popcount(high);
}

// class_survivors' loop with the columns loaded once for both windows; a class ends at the
// first member below both cuts. Survivors are appended a register at a time where the order
// can be read 16 members on.
void class_survivors_pair(const MemberTable& table, const uint16_t* keys, int n,
                          const uint8_t* const* distances, const int* w, Survivors* out)
{
    assert(kernel_checks::class_survivors_pair(table, keys, n, distances, w, out));
    const MemberTable t = table;
    const uint8_t* const dist0 = distances[0];
    const uint8_t* const dist1 = distances[1];
    const int w0 = w[0], w1 = w[1];
    uint16_t* const slots0 = out[0].slots;
    uint16_t* const slots1 = out[1].slots;
    uint16_t* const errors0 = out[0].errors;
    uint16_t* const errors1 = out[1].errors;
    int found0 = 0, found1 = 0;
    for (int q = 0; q < n; ++q) {
        const int key = keys[q];
        const int v = window_of_half(class_window_half(key));
        const int cut0 = dist0[v + class_entry_offset(key)];
        const int cut1 = dist1[v + class_entry_offset(key)];
        // Members between the two cuts can pass for one window only. The loop therefore runs down
        // to the lower cut, and keep0 and keep1 apply each window's own.
        const int least = cut0 < cut1 ? cut0 : cut1;
        const ClassDistances d0(dist0 + v), d1(dist1 + v);
        const __m256i tie0 = _mm256_set1_epi16(w0 < v ? 0 : 1);
        const __m256i tie1 = _mm256_set1_epi16(w1 < v ? 0 : 1);
        const __m128i below0 = _mm_set1_epi8(char(cut0)), below1 = _mm_set1_epi8(char(cut1));
        const int end = t.class_start[key + 1];
        for (int m = t.class_start[key]; m < end && t.tolerance[m] >= least; m += 16) {
            auto at = [&](const uint16_t* p) {
                return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + m));
            };
            __m256i count[4], sum[4];
            for (int i = 0; i < 4; ++i) {
                count[i] = at(t.coding + member_count_column(i));
                sum[i] = at(t.coding + member_sum_column(i));
            }
            const __m256i error = at(t.error);
            const __m128i tol = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.tolerance + m));
            const __m256i keep0 =
                _mm256_cvtepi8_epi16(_mm_cmpeq_epi8(_mm_max_epu8(tol, below0), tol));
            const __m256i keep1 =
                _mm256_cvtepi8_epi16(_mm_cmpeq_epi8(_mm_max_epu8(tol, below1), tol));
            const __m256i pass0 =
                _mm256_and_si256(keep0, within_error(count, sum, d0, tie0, error));
            const __m256i pass1 =
                _mm256_and_si256(keep1, within_error(count, sum, d1, tie1, error));
            // Bit i: member m + i passes for window 0; bit 16 + i: for window 1.
            uint32_t pass = uint32_t(_mm256_movemask_epi8(
                _mm256_permute4x64_epi64(_mm256_packs_epi16(pass0, pass1), 0xD8)));
            const int left = end - m;
            // The factor repeats the mask for both windows: with 3 members left it is 7 * 0x10001
            // = 0x00070007.
            if (left < 16)
                pass &= ((1u << left) - 1) * 0x10001u;
            // The order is read as a whole register only where 16 entries remain below
            // block_count. Here out also needs room for the spare lanes that append_lanes writes
            // after the survivors.
            if (m + 16 <= block_count) {
                const __m256i slots = at(t.order);
                // The error goes in first at the same position as its slot, and only the slot's
                // call moves found0 on. This keeps slots and errors in step.
                append_lanes(error, pass, errors0 + found0);
                found0 += append_lanes(slots, pass, slots0 + found0);
                append_lanes(error, pass >> 16, errors1 + found1);
                found1 += append_lanes(slots, pass >> 16, slots1 + found1);
                continue;
            }
            // Near the end of the columns the survivors are copied singly, in the same order.
            for (uint32_t p = pass & 0xFFFF; p; p &= p - 1) {
                errors0[found0] = t.error[m + std::countr_zero(p)];
                slots0[found0++] = t.order[m + std::countr_zero(p)];
            }
            for (uint32_t p = pass >> 16; p; p &= p - 1) {
                errors1[found1] = t.error[m + std::countr_zero(p)];
                slots1[found1++] = t.order[m + std::countr_zero(p)];
            }
        }
    }
    out[0].count = found0;
    out[1].count = found1;
}

// Lists, in rising order, the classes whose limit is strictly above the distance of their entry; a
// limit of 0 never selects. Class 13 = 4 * 3 + 1, for example, is tested against distances[2 * 3 +
// 1] = distances[7].
int select_classes(const uint8_t* distances, const uint8_t* limit, uint16_t* out)
{
    assert(kernel_checks::select_classes(distances, limit, out));
    // Class 4j + i wants distances[2j + i]: four bytes from every even position.
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9, 0, 1, 2,
                                            3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9);
    int n = 0;
    for (int k = 0; k < class_count; k += 32) {
        const uint8_t* d = distances + k / 2;
        // The shuffle stays within 128-bit halves, so the upper half loads its own bytes from d +
        // 8 for classes k + 16 onwards. Each group reads 24 bytes from d, so distances must be
        // readable that far for the last group too.
        const __m256i wanted =
            _mm256_shuffle_epi8(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(d + 8),
                                                    reinterpret_cast<const __m128i*>(d)),
                                spread);
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(limit + k));
        // The saturated difference is zero where limit <= distance; the inversion leaves the
        // classes with limit > distance.
        uint32_t pass = ~uint32_t(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_subs_epu8(l, wanted), _mm256_setzero_si256())));
        const int left = class_count - k;
        if (left < 32)
            pass &= (1u << left) - 1;
        for (; pass; pass &= pass - 1)
            out[n++] = uint16_t(k + std::countr_zero(pass));
    }
    return n;
}

// Sets a bit for each window whose bound is at most limit and puts in first the lowest window with
// the least bound. first does not depend on limit, so it is set even when the mask is empty.
void select_windows(const uint16_t* bounds, int limit, uint64_t* mask, int& first)
{
    assert(kernel_checks::select_windows(bounds, mask));
    // A limit above 65535 admits every bound. A negative one has no unsigned form, so it is
    // clamped to 0 here and none clears the mask later.
    const __m256i lim = _mm256_set1_epi16(short(limit < 0 ? 0 : limit > 0xFFFF ? 0xFFFF : limit));
    const bool none = limit < 0;
    __m256i v[8];
    __m256i least = _mm256_set1_epi16(-1);
    uint32_t bits[4];
    for (int q = 0; q < 8; ++q) {
        v[q] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bounds + 16 * q));
        if (q == 7)  // window 127 does not exist
            v[q] = _mm256_or_si256(
                v[q], _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1));
        least = _mm256_min_epu16(least, v[q]);
    }
    for (int q = 0; q < 8; q += 2) {
        const __m256i a = _mm256_cmpeq_epi16(_mm256_subs_epu16(v[q], lim), _mm256_setzero_si256());
        const __m256i b =
            _mm256_cmpeq_epi16(_mm256_subs_epu16(v[q + 1], lim), _mm256_setzero_si256());
        bits[q / 2] = uint32_t(
            _mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8)));
    }
    mask[0] = none ? 0 : (uint64_t(bits[1]) << 32 | bits[0]);
    // The lane of window 127 was forced to 65535, which still passes when the limit is 65535 or
    // more, so its bit is cleared as well.
    mask[1] = none ? 0 : ((uint64_t(bits[3]) << 32 | bits[2]) & ~(uint64_t(1) << 63));
    __m128i m = _mm_min_epu16(_mm256_castsi256_si128(least), _mm256_extracti128_si256(least, 1));
    // The instruction finds the least of eight unsigned 16-bit lanes and leaves it in lane 0,
    // hence the halving just before.
    const int value = _mm_extract_epi16(_mm_minpos_epu16(m), 0);
    const __m256i target = _mm256_set1_epi16(short(value));
    for (int q = 0; q < 8; q += 2) {
        const __m256i a = _mm256_cmpeq_epi16(v[q], target),
                      b = _mm256_cmpeq_epi16(v[q + 1], target);
        const uint32_t hit = uint32_t(
            _mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8)));
        if (hit) {
            // The groups are searched in rising order and the lowest set bit is taken, so equal
            // bounds go to the lowest window.
            first = 16 * q + std::countr_zero(hit);
            return;
        }
    }
    first = 0;
}

// select_windows for 8-bit bounds, with the same results for the same values: 32 windows fill one
// register, so the masks need no packing.
void select_windows8(const uint8_t* bounds, int limit, uint64_t* mask, int& first)
{
    assert(kernel_checks::select_windows(bounds, mask));
    const __m256i lim = _mm256_set1_epi8(char(limit < 0 ? 0 : limit > 255 ? 255 : limit));
    const bool none = limit < 0;
    __m256i v[4];
    __m256i least = _mm256_set1_epi8(-1);
    uint32_t bits[4];
    for (int q = 0; q < 4; ++q) {
        v[q] = load32(bounds + 32 * q);
        if (q == 3)
            v[q] =
                _mm256_or_si256(v[q],
                                _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1));
        least = _mm256_min_epu8(least, v[q]);
        bits[q] = uint32_t(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_subs_epu8(v[q], lim), _mm256_setzero_si256())));
    }
    mask[0] = none ? 0 : (uint64_t(bits[1]) << 32 | bits[0]);
    mask[1] = none ? 0 : ((uint64_t(bits[3]) << 32 | bits[2]) & ~(uint64_t(1) << 63));
    __m128i m = _mm_min_epu8(_mm256_castsi256_si128(least), _mm256_extracti128_si256(least, 1));
    // The horizontal minimum exists only for 16-bit lanes, so the 16 bytes are widened with zeros
    // into two registers first.
    m = _mm_min_epu16(_mm_unpacklo_epi8(m, _mm_setzero_si128()),
                      _mm_unpackhi_epi8(m, _mm_setzero_si128()));
    const int value = _mm_extract_epi16(_mm_minpos_epu16(m), 0);
    const __m256i target = _mm256_set1_epi8(char(value));
    for (int q = 0; q < 4; ++q) {
        const uint32_t hit = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v[q], target)));
        if (hit) {
            first = 32 * q + std::countr_zero(hit);
            return;
        }
    }
    first = 0;
}

inline __m256i pack_lanes16(__m256i a, __m256i b)
{
    // The signed pack turns lanes of 0 and 0xFFFF into bytes of 0 and 0xFF, so this is meant for
    // comparison masks only.
    return _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8);
}

// Bytes of half (window halves, 0..127) whose bit in the 16-byte set is clear: 0xFF there.
inline __m256i not_in_set(const uint8_t* set, __m256i half)
{
    const __m256i bytes =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(set)));
    const __m256i bit_of =
        _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16,
                         32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    // Half h lies in byte h >> 3 at bit h & 7: for 77 that is byte 9, bit 5. The shift works on
    // 16-bit lanes and lets bits of the neighbouring byte in, which the mask with 0x0F removes.
    const __m256i byte = _mm256_shuffle_epi8(
        bytes, _mm256_and_si256(_mm256_srli_epi16(half, 3), _mm256_set1_epi8(0x0F)));
    const __m256i bit = _mm256_shuffle_epi8(bit_of, _mm256_and_si256(half, _mm256_set1_epi8(7)));
    return _mm256_cmpeq_epi8(_mm256_and_si256(byte, bit), _mm256_setzero_si256());
}

// Worked out as the blocks that may keep their cache (every test an equality, so no negation
// until the end): an even window 0..252, an error 0..65535 no lower than the best, the coded
// window, a window not in recode, and one not in changed unless the best is the cache.
void unsettled_blocks(const int16_t* cached_window, const int32_t* cached_error,
                      const uint8_t* best_window_half, const uint16_t* best_error,
                      const uint8_t* coded_window_half, const uint8_t* changed,
                      const uint8_t* recode, uint64_t* flags)
{
    assert(kernel_checks::unsettled_blocks(cached_window, cached_error, best_window_half,
                                           best_error, coded_window_half, changed, recode, flags));
    auto at = [](const void* p, int i) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p) + i);
    };
    const __m256i zero = _mm256_setzero_si256();
    for (int slot = 0; slot < block_count; slot += 32) {
        __m256i half[2], keeps[2], same_error[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i w = at(cached_window + slot, h);
            const __m256i e0 = at(cached_error + slot, 2 * h),
                          e1 = at(cached_error + slot, 2 * h + 1);
            // High halves zero: the error lies in 0..65535 (a nonzero one stays so when packed).
            const __m256i high =
                _mm256_packs_epi32(_mm256_srli_epi32(e0, 16), _mm256_srli_epi32(e1, 16));
            // This pack clamps errors outside 0..65535, so e is trustworthy only where high is
            // zero; keep requires that.
            const __m256i e = _mm256_packus_epi32(e0, e1);
            // Both in the order the packs leave them; the best is brought into that order.
            const __m256i best = _mm256_permute4x64_epi64(at(best_error + slot, h), 0xD8);
            // The saturated difference is zero where the cached error is at most the best one: 120
            // against 150 keeps the block, 150 against 120 does not.
            __m256i keep = _mm256_and_si256(_mm256_cmpeq_epi16(high, zero),
                                            _mm256_cmpeq_epi16(_mm256_subs_epu16(e, best), zero));
            same_error[h] = _mm256_permute4x64_epi64(_mm256_cmpeq_epi16(e, best), 0xD8);
            keep = _mm256_permute4x64_epi64(keep, 0xD8);
            // Even and 0..254, and not 254.
            const __m256i even =
                _mm256_cmpeq_epi16(_mm256_and_si256(w, _mm256_set1_epi16(short(0xFF01))), zero);
            keeps[h] = _mm256_andnot_si256(_mm256_cmpeq_epi16(w, _mm256_set1_epi16(254)),
                                           _mm256_and_si256(even, keep));
            // A window that failed the test above may give a meaningless half here; its keep lane
            // is already zero, so whatever the set lookups return for it has no effect.
            half[h] = _mm256_srli_epi16(w, 1);
        }
        const __m256i half8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(half[0], half[1]), 0xD8);
        const __m256i coded =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coded_window_half + slot));
        const __m256i best_half =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(best_window_half + slot));
        // The best counts as the cache itself only when both window and error agree. Such a block
        // stays settled even if its window is in changed, though not if it is in recode.
        const __m256i same_best = _mm256_and_si256(pack_lanes16(same_error[0], same_error[1]),
                                                   _mm256_cmpeq_epi8(half8, best_half));
        __m256i keep =
            _mm256_and_si256(pack_lanes16(keeps[0], keeps[1]), _mm256_cmpeq_epi8(half8, coded));
        keep = _mm256_and_si256(keep, not_in_set(recode, half8));
        keep = _mm256_and_si256(keep, _mm256_or_si256(not_in_set(changed, half8), same_best));
        // Inverted as 32 bits before widening, so the upper half of bits is zero and the OR below
        // cannot disturb the other 32 blocks.
        const uint64_t bits = ~uint32_t(_mm256_movemask_epi8(keep));
        // The lower 32 blocks come first and assign the word, the upper 32 are added to it. The
        // flags therefore need no clearing beforehand, but the slots must be visited in rising
        // order.
        if (slot & 32)
            flags[slot >> 6] |= bits << 32;
        else
            flags[slot >> 6] = bits;
    }
}

// Flags each block whose coded window differs from the held one or is in the set windows. The
// coded halves must be within 0..127, the range not_in_set can look up.
void blocks_to_rewrite(const uint8_t* coded_window_half, const uint8_t* held_window_half,
                       const uint8_t* windows, uint64_t* flags)
{
    assert(kernel_checks::blocks_to_rewrite(coded_window_half, held_window_half, windows, flags));
    for (int slot = 0; slot < block_count; slot += 32) {
        const __m256i coded =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coded_window_half + slot));
        const __m256i held =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(held_window_half + slot));
        // Not written where the window is the held one and its entries stayed.
        const __m256i keep =
            _mm256_and_si256(not_in_set(windows, coded), _mm256_cmpeq_epi8(coded, held));
        const uint64_t bits = ~uint32_t(_mm256_movemask_epi8(keep));
        if (slot & 32)
            flags[slot >> 6] |= bits << 32;
        else
            flags[slot >> 6] = bits;
    }
}

// Sixteen at a time (mostly none is within reach); past the last whole group one at a time.
int errors_within(const uint16_t* errors, const uint16_t* reach, int n, uint16_t* at)
{
    assert(kernel_checks::errors_within(errors, reach, n, at));
    int found = 0, i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(errors + i));
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(reach + i));
        // e <= r where the larger of the two is r; a 16-bit lane gives two mask bits, the lower
        // is kept.
        const __m256i ok = _mm256_cmpeq_epi16(_mm256_max_epu16(e, r), r);
        for (unsigned bits = unsigned(_mm256_movemask_epi8(ok)) & 0x55555555u; bits;
             bits &= bits - 1)
            at[found++] = uint16_t(i + std::countr_zero(bits) / 2);
    }
    for (; i < n; ++i) {
        // The index is written every time and kept only if found moves on. As found never exceeds
        // i, the write stays within the first n places of at.
        at[found] = uint16_t(i);
        found += errors[i] <= reach[i];
    }
    return found;
}

// The sum of absolute differences of the three colour channels over the pixels; the top byte of
// each pixel is masked off and does not count.
int32_t image_distance(const uint32_t* a, const uint32_t* b, int count)
{
    assert(kernel_checks::image_distance(a, b, count));
    const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
    __m256i sum0 = _mm256_setzero_si256(), sum1 = _mm256_setzero_si256();
    // Pixels are read in groups of 16, so a count that is no multiple of 16 would take in pixels
    // beyond it.
    for (int i = 0; i < count; i += 16) {
        auto at = [&](const uint32_t* p, int o) {
            return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + o)),
                                    colour);
        };
        // Each 64-bit lane gains at most 8 * 255 = 2040 a round, so the running sums cannot
        // overflow.
        sum0 = _mm256_add_epi64(sum0, _mm256_sad_epu8(at(a, 0), at(b, 0)));
        sum1 = _mm256_add_epi64(sum1, _mm256_sad_epu8(at(a, 8), at(b, 8)));
    }
    const __m256i s = _mm256_add_epi64(sum0, sum1);
    const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    // The total is narrowed only here. At 765 a pixel at most, it fits 32 signed bits for up to
    // 2807168 pixels.
    return int32_t(_mm_cvtsi128_si64(t) + _mm_extract_epi64(t, 1));
}

}  // namespace avx2
