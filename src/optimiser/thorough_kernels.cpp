/*
 * Measures how well three or four candidate colours code a block of sixteen pixels, picks the best
 * window or candidate, and works out how the error would move if one candidate were replaced.
 * Callers first turn pixels and colours into bytes of channel / 8 with the make functions, and the
 * kernels then read nothing but those lanes. Each kernel has a scalar form and, where SSE2 is
 * present, a vector form giving the same numbers; without SSE2 the same names forward to the
 * scalar form. The batch functions at the end choose three or four candidates per block and use
 * AVX2 when both the build and the CPU have it. The only state kept between calls is the CPU flag.
 */
#include "optimiser/thorough_kernels.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The lanes are filled even when the result is false, but the low three bits are then lost: a
// channel of 76 gives 9, just as 72 does. A caller that gets false must measure the block's error
// some other way.
bool make_block_lanes(const uint32_t* pixels, bool transparent_block, BlockLanes& lanes)
{
    bool on_grid = true;
    for (int i = 0; i < 16; ++i) {
        const uint32_t p = pixels[i];
        // Tests the low three bits of all three channels at once; the top byte is ignored.
        on_grid = on_grid && (p & 0x070707) == 0;
        for (int k = 0; k < 3; ++k)
            lanes.channel[size_t(k)][size_t(i)] = uint8_t(((p >> (8 * k)) & 0xFF) >> 3);
        // A mask rather than a flag, so that the vector kernels can AND it with the distances.
        // Black counts as transparent only in a transparent block; in any other block it is a
        // colour like the rest.
        lanes.counted[size_t(i)] = transparent_block && (p & 0xFFFFFF) == 0 ? 0 : 0xFF;
    }
    return on_grid;
}

// Only the first n colours are written and the others keep what they held, so a kernel must not be
// asked for more candidates than were set here.
void make_window_lanes(const uint32_t* colours, int n, WindowLanes& lanes)
{
    for (int c = 0; c < n; ++c)
        for (int k = 0; k < 3; ++k)
            lanes.colour[size_t(c)][size_t(k)].fill(uint8_t(((colours[c] >> (8 * k)) & 0xFF) >> 3));
}

void make_colour_lanes(uint32_t colour, ColourLanes& lanes)
{
    for (int k = 0; k < 3; ++k)
        lanes.channel[size_t(k)].fill(uint8_t(((colour >> (8 * k)) & 0xFF) >> 3));
}

namespace {

// The distance, in grid steps, of lane i of the block from lane i of the window's colour c.
int lane_distance(const BlockLanes& block, const WindowLanes& window, int c, size_t i)
{
    // Each value is at most 31, so the result is at most 3 x 31 = 93.
    int d = 0;
    for (size_t k = 0; k < 3; ++k) {
        const int v = int(block.channel[k][i]) - int(window.colour[size_t(c)][k][i]);
        d += v < 0 ? -v : v;
    }
    return d;
}

}  // namespace

// The lanes one at a time: the form of a CPU without SSE2, and the kernels' oracle in the tests.
int lanes_error_plain(const BlockLanes& block, const WindowLanes& window, int n)
{
    int error = 0;
    for (size_t i = 0; i < 16; ++i) {
        // 255 is above any real distance, so the first candidate always replaces it.
        int best = 255;
        for (int c = 0; c < n; ++c) {
            const int d = lane_distance(block, window, c, i);
            best = d < best ? d : best;
        }
        error += block.counted[i] ? best : 0;
    }
    // Back to the scale of the full channel values: 72 against 40 is 9 - 5 = 4 in lanes, and 8 x 4
    // = 32. The largest block error is 8 x 16 x 93 = 11904.
    return 8 * error;
}

void lanes_nearest_plain(const BlockLanes& block, const WindowLanes& window, int n,
                         std::array<uint8_t, 16>& nearest)
{
    // Pixels that do not count get an index too, so callers have to look at counted before they
    // use it.
    for (size_t i = 0; i < 16; ++i) {
        int best = 255;
        for (int c = 0; c < n; ++c) {
            const int d = lane_distance(block, window, c, i);
            if (d < best) {
                best = d;
                nearest[i] = uint8_t(c);
            }
        }
    }
}

int lanes_best_window_plain(const BlockLanes& block, const WindowLanes* windows, int count, int n)
{
    int best = 0, best_error = 0x7FFFFFFF;
    for (int w = 0; w < count; ++w) {
        const int e = lanes_error_plain(block, windows[w], n);
        // Strictly less, so that the first of equal windows stays; the vector forms keep the same
        // tie rule. With no windows the result is 0.
        if (e < best_error) {
            best_error = e;
            best = w;
        }
    }
    return best;
}

// A pixel's new distance is the smaller of the new colour's and the nearest unchanged candidate's,
// so one pass over the others serves every colour tried. The results are added to change, which
// lets a caller sum over many blocks but means it must be cleared first.
void lanes_change_errors_plain(const BlockLanes& block, const WindowLanes& window, int n,
                               int changed, const ColourLanes* colours, int count, int32_t* change)
{
    for (size_t i = 0; i < 16; ++i) {
        if (!block.counted[i])
            continue;
        int rest = 255;
        for (int c = 0; c < n; ++c)
            if (c != changed) {
                const int d = lane_distance(block, window, c, i);
                rest = d < rest ? d : rest;
            }
        const int old_distance = lane_distance(block, window, changed, i);
        const int old = old_distance < rest ? old_distance : rest;
        for (int c = 0; c < count; ++c) {
            int d = 0;
            for (size_t k = 0; k < 3; ++k) {
                const int v = int(block.channel[k][i]) - int(colours[c].channel[k][i]);
                d += v < 0 ? -v : v;
            }
            // With rest 5 and the changed candidate at 3, old is 3. A new colour at 7 leaves the
            // pixel to the others and adds 8 x (5 - 3) = 16; one at 1 adds 8 x (1 - 3) = -16.
            change[c] += 8 * ((d < rest ? d : rest) - old);
        }
    }
}

void lanes_candidate_change_errors_plain(const BlockLanes& block, const WindowLanes& window, int n,
                                         const ColourLanes& colour, int32_t* change)
{
    // Passing change + c with a count of one makes the single result land in change[c].
    for (int c = 0; c < n; ++c)
        lanes_change_errors_plain(block, window, n, c, &colour, 1, change + c);
}

#if defined(__SSE2__)

namespace {

// An aligned load, which faults on an address that is not a multiple of 16. The alignas in the
// lane structs covers each inner array as well, since each is exactly 16 bytes long.
inline __m128i load(const std::array<uint8_t, 16>& v)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(v.data()));
}

// SSE2 has no absolute difference per byte. Saturating subtraction gives 0 in the direction that
// would go negative, so the OR keeps the other one: 9 and 5 give 4 | 0 = 4.
inline __m128i distance(__m128i a, __m128i b)
{
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// Per pixel, its distance / 8 to the nearest of the first N candidates.
template <int N>
inline __m128i nearest_distances(__m128i r, __m128i g, __m128i b, const WindowLanes& window)
{
    __m128i best = _mm_set1_epi8(char(0xFF));
    for (int c = 0; c < N; ++c) {
        const auto& colour = window.colour[size_t(c)];
        // At most 3 x 31 = 93 per pixel: the sum cannot wrap.
        const __m128i d =
            _mm_add_epi8(_mm_add_epi8(distance(r, load(colour[0])), distance(g, load(colour[1]))),
                         distance(b, load(colour[2])));
        best = _mm_min_epu8(best, d);
    }
    return best;
}

// The sum of all sixteen bytes. Sad against zero leaves one sum per eight bytes, the second
// starting at 16-bit word 4; neither can exceed 8 x 255 = 2040, so reading one word of it is
// enough.
inline int lane_sum(__m128i v)
{
    const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
    return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
}

// Compares errors / 8, which order the windows as the full errors do, so the multiplication is
// left out.
template <int N>
int best_window(const BlockLanes& block, const WindowLanes* windows, int count)
{
    const __m128i r = load(block.channel[0]), g = load(block.channel[1]),
                  b = load(block.channel[2]), counted = load(block.counted);
    int best = 0, best_error = 0x7FFFFFFF;
    for (int w = 0; w < count; ++w) {
        const int e = lane_sum(_mm_and_si128(nearest_distances<N>(r, g, b, windows[w]), counted));
        if (e < best_error) {
            best_error = e;
            best = w;
        }
    }
    return best;
}

}  // namespace

int lanes_error(const BlockLanes& block, const WindowLanes& window, int n)
{
    const __m128i r = load(block.channel[0]), g = load(block.channel[1]),
                  b = load(block.channel[2]);
    // Any n other than 3 is taken as 4, and all four colours of the window are then read.
    const __m128i best =
        n == 3 ? nearest_distances<3>(r, g, b, window) : nearest_distances<4>(r, g, b, window);
    return 8 * lane_sum(_mm_and_si128(best, load(block.counted)));
}

void lanes_nearest(const BlockLanes& block, const WindowLanes& window, int n,
                   std::array<uint8_t, 16>& nearest)
{
    const __m128i r = load(block.channel[0]), g = load(block.channel[1]),
                  b = load(block.channel[2]);
    // Kept per candidate because the second loop has to find which one produced the minimum; n can
    // be at most 4.
    __m128i d[4];
    __m128i best = _mm_set1_epi8(char(0xFF));
    for (int c = 0; c < n; ++c) {
        const auto& colour = window.colour[size_t(c)];
        d[c] =
            _mm_add_epi8(_mm_add_epi8(distance(r, load(colour[0])), distance(g, load(colour[1]))),
                         distance(b, load(colour[2])));
        best = _mm_min_epu8(best, d[c]);
    }
    // From the last candidate to the first, so that the lowest of equals is the one left.
    __m128i index = _mm_setzero_si128();
    // Distances 5, 2, 2, 7 have the minimum 2: c = 2 writes 2, then c = 1 overwrites it with 1,
    // and c = 0 does not match. Every lane matches at least one candidate, so the starting zero
    // never stands in for an answer.
    for (int c = n - 1; c >= 0; --c) {
        const __m128i here = _mm_cmpeq_epi8(d[c], best);
        index = _mm_or_si128(_mm_andnot_si128(here, index),
                             _mm_and_si128(here, _mm_set1_epi8(char(c))));
    }
    // Unaligned, because nearest is a plain array of the caller's with no promise of 16-byte
    // alignment.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(nearest.data()), index);
}

int lanes_best_window(const BlockLanes& block, const WindowLanes* windows, int count, int n)
{
    return n == 3 ? best_window<3>(block, windows, count) : best_window<4>(block, windows, count);
}

void lanes_change_errors(const BlockLanes& block, const WindowLanes& window, int n, int changed,
                         const ColourLanes* colours, int count, int32_t* change)
{
    const __m128i r = load(block.channel[0]), g = load(block.channel[1]),
                  b = load(block.channel[2]), counted = load(block.counted);
    auto to = [&](const std::array<std::array<uint8_t, 16>, 3>& colour) {
        return _mm_add_epi8(
            _mm_add_epi8(distance(r, load(colour[0])), distance(g, load(colour[1]))),
            distance(b, load(colour[2])));
    };
    __m128i rest = _mm_set1_epi8(char(0xFF));
    for (int c = 0; c < n; ++c)
        if (c != changed)
            rest = _mm_min_epu8(rest, to(window.colour[size_t(c)]));
    // Summed over the whole block before subtracting, unlike the scalar form's difference per
    // pixel; the total is the same, and old is needed only once for all colours.
    const int old =
        lane_sum(_mm_and_si128(_mm_min_epu8(rest, to(window.colour[size_t(changed)])), counted));
    for (int c = 0; c < count; ++c)
        change[c] += 8 *
            (lane_sum(_mm_and_si128(_mm_min_epu8(rest, to(colours[c].channel)), counted)) - old);
}

void lanes_candidate_change_errors(const BlockLanes& block, const WindowLanes& window, int n,
                                   const ColourLanes& colour, int32_t* change)
{
    const __m128i r = load(block.channel[0]), g = load(block.channel[1]),
                  b = load(block.channel[2]), counted = load(block.counted);
    auto to = [&](const std::array<std::array<uint8_t, 16>, 3>& c) {
        return _mm_add_epi8(_mm_add_epi8(distance(r, load(c[0])), distance(g, load(c[1]))),
                            distance(b, load(c[2])));
    };
    const __m128i none = _mm_set1_epi8(char(0xFF));
    __m128i d[4];
    // A missing fourth candidate becomes 0xFF in every lane, which no minimum picks, so the fixed
    // four-way minimums below also hold for n = 3.
    for (int c = 0; c < 4; ++c)
        d[c] = c < n ? to(window.colour[size_t(c)]) : none;
    const __m128i fresh = to(colour.channel);
    // Per candidate, the nearest of the others: from the mins before and after it.
    const __m128i before1 = d[0], before2 = _mm_min_epu8(d[0], d[1]);
    const __m128i after2 = _mm_min_epu8(d[2], d[3]), after1 = _mm_min_epu8(d[1], after2);
    // For distances 4, 6, 2 and no fourth, the nearest of the others is 2, 2, 4 for candidates 0
    // to 2, and old is 2. A fresh colour at 3 then changes nothing for the first two and adds 8 x
    // (3 - 2) = 8 for the third.
    const __m128i rest[4] = {after1, _mm_min_epu8(before1, after2), _mm_min_epu8(before2, d[3]),
                             _mm_min_epu8(before2, d[2])};
    const int old = lane_sum(_mm_and_si128(_mm_min_epu8(before2, after2), counted));
    for (int c = 0; c < n; ++c)
        change[c] += 8 * (lane_sum(_mm_and_si128(_mm_min_epu8(rest[c], fresh), counted)) - old);
}

#else

void lanes_candidate_change_errors(const BlockLanes& block, const WindowLanes& window, int n,
                                   const ColourLanes& colour, int32_t* change)
{
    lanes_candidate_change_errors_plain(block, window, n, colour, change);
}

int lanes_error(const BlockLanes& block, const WindowLanes& window, int n)
{
    return lanes_error_plain(block, window, n);
}

void lanes_nearest(const BlockLanes& block, const WindowLanes& window, int n,
                   std::array<uint8_t, 16>& nearest)
{
    lanes_nearest_plain(block, window, n, nearest);
}

int lanes_best_window(const BlockLanes& block, const WindowLanes* windows, int count, int n)
{
    return lanes_best_window_plain(block, windows, count, n);
}

void lanes_change_errors(const BlockLanes& block, const WindowLanes& window, int n, int changed,
                         const ColourLanes* colours, int count, int32_t* change)
{
    lanes_change_errors_plain(block, window, n, changed, colours, count, change);
}

#endif

// Works in every build in spite of its name, since lanes_best_window is the scalar form where SSE2
// is absent. The AVX2 kernels also call it for a block left over. Window indices must fit int16_t.
void lanes_best_windows_sse2(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                             const WindowLanes* windows, int window_count, int16_t* window)
{
    for (int i = 0; i < count; ++i)
        window[i] = int16_t(
            lanes_best_window(blocks[i], windows, window_count, transparent_block[i] ? 3 : 4));
}

// error is read as well as written, so it must hold valid errors on entry. Calling this for one
// window after another leaves the least error over all of them.
void lanes_lower_errors_sse2(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                             const WindowLanes& window, int32_t* error)
{
    for (int i = 0; i < count; ++i) {
        const int e = lanes_error(blocks[i], window, transparent_block[i] ? 3 : 4);
        error[i] = e < error[i] ? e : error[i];
    }
}

#if defined(PALETTISE_THOROUGH_AVX2)

// Called only when has_avx2 is true, as a CPU without AVX2 cannot execute these instructions.
void lanes_best_windows_avx2(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                             const WindowLanes* windows, int window_count, int16_t* window);
void lanes_lower_errors_avx2(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                             const WindowLanes& window, int32_t* error);

void lanes_error_pair_avx2(const BlockLanes& block, const WindowLanes& first,
                           const WindowLanes& second, int n, int (&errors)[2]);

namespace {
// Asked once at start-up, so that the dispatchers below test a plain flag on each call.
const bool has_avx2 = __builtin_cpu_supports("avx2");
}

void lanes_error_pair(const BlockLanes& block, const WindowLanes& first, const WindowLanes& second,
                      int n, int (&errors)[2])
{
    if (has_avx2) {
        lanes_error_pair_avx2(block, first, second, n, errors);
        return;
    }
    errors[0] = lanes_error(block, first, n);
    errors[1] = lanes_error(block, second, n);
}

void lanes_best_windows(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                        const WindowLanes* windows, int window_count, int16_t* window)
{
    if (has_avx2)
        lanes_best_windows_avx2(blocks, transparent_block, count, windows, window_count, window);
    else
        lanes_best_windows_sse2(blocks, transparent_block, count, windows, window_count, window);
}

void lanes_lower_errors(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                        const WindowLanes& window, int32_t* error)
{
    if (has_avx2)
        lanes_lower_errors_avx2(blocks, transparent_block, count, window, error);
    else
        lanes_lower_errors_sse2(blocks, transparent_block, count, window, error);
}

#else

void lanes_error_pair(const BlockLanes& block, const WindowLanes& first, const WindowLanes& second,
                      int n, int (&errors)[2])
{
    errors[0] = lanes_error(block, first, n);
    errors[1] = lanes_error(block, second, n);
}

void lanes_best_windows(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                        const WindowLanes* windows, int window_count, int16_t* window)
{
    lanes_best_windows_sse2(blocks, transparent_block, count, windows, window_count, window);
}

void lanes_lower_errors(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                        const WindowLanes& window, int32_t* error)
{
    lanes_lower_errors_sse2(blocks, transparent_block, count, window, error);
}

#endif
