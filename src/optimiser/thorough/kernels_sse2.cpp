// The thorough search's kernels sixteen lanes at a time, SSE2 (every x86-64 has it).
#include "optimiser/thorough/kernels.h"

#include <cstddef>

#if defined(__SSE2__)

#include <emmintrin.h>

namespace {

// The load is the aligned one, which faults on an address that is not a multiple of 16, so only
// arrays kept at that alignment, as the lane structs' must be, may come here.
inline __m128i load(const std::array<uint8_t, 16>& v)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(v.data()));
}

// The absolute difference of unsigned bytes: subtraction saturates at zero, so one of the two
// terms is zero and the or keeps the other. For 5 and 9 the terms are 0 and 4, giving 4.
inline __m128i distance(__m128i a, __m128i b)
{
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// Per pixel, its distance / 8 to the nearest of the first N candidates.
template <int N>
inline __m128i nearest_distances(__m128i r, __m128i g, __m128i b, const WindowLanes& window)
{
    // 255 lies above any distance sum, so the first candidate always replaces it.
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

// Adds up the sixteen bytes. The sum of differences against zero leaves one total per eight bytes,
// the upper one in 16-bit word 4; each is at most 8 x 255 = 2040, so reading a single word loses
// nothing.
inline int lane_sum(__m128i v)
{
    const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
    return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
}

// Returns an index into windows, not a palette entry. The strict comparison keeps the first of
// equals, and a count of zero gives 0. Errors stay in eighths here, since scaling them all by 8
// would not change which is least.
template <int N>
int best_window(const BlockLanes& block, const WindowLanes* windows, int count)
{
    const __m128i r = load(block.channel[0]), g = load(block.channel[1]),
                  b = load(block.channel[2]), counted = load(block.counted);
    int best = 0, best_error = 0x7FFFFFFF;
    for (int w = 0; w < count; ++w) {
        // The mask works bytewise: a counted lane must be 0xFF to let its distance through whole,
        // and a zero lane adds nothing.
        const int e = lane_sum(_mm_and_si128(nearest_distances<N>(r, g, b, windows[w]), counted));
        if (e < best_error) {
            best_error = e;
            best = w;
        }
    }
    return best;
}

// The lanes hold channels / 8, so the sum is multiplied by 8 to bring it back to the scale of
// whole channels. A block with no counted lane has error 0.
int error_sse2(const BlockLanes& block, const WindowLanes& window, int n)
{
    const __m128i r = load(block.channel[0]), g = load(block.channel[1]),
                  b = load(block.channel[2]);
    const __m128i best =
        n == 3 ? nearest_distances<3>(r, g, b, window) : nearest_distances<4>(r, g, b, window);
    return 8 * lane_sum(_mm_and_si128(best, load(block.counted)));
}

// Every lane gets an index, the uncounted ones too, so a caller has to check counted itself. At
// most four candidates fit in d.
void nearest_sse2(const BlockLanes& block, const WindowLanes& window, int n,
                  std::array<uint8_t, 16>& nearest)
{
    const __m128i r = load(block.channel[0]), g = load(block.channel[1]),
                  b = load(block.channel[2]);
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
    // With distances 5, 2, 2, 7 the best is 2: candidate 2 writes its index first, then candidate
    // 1 overwrites it, and 1 is stored.
    for (int c = n - 1; c >= 0; --c) {
        const __m128i here = _mm_cmpeq_epi8(d[c], best);
        index = _mm_or_si128(_mm_andnot_si128(here, index),
                             _mm_and_si128(here, _mm_set1_epi8(char(c))));
    }
    // An unaligned store, because the caller's array is a plain one with no promised alignment.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(nearest.data()), index);
}

int best_window_sse2(const BlockLanes& block, const WindowLanes* windows, int count, int n)
{
    return n == 3 ? best_window<3>(block, windows, count) : best_window<4>(block, windows, count);
}

// Adds to change rather than setting it, so a caller can sum over many blocks after zeroing it
// once. changed must be below n, or a colour the block cannot use would enter the old error.
void change_errors_sse2(const BlockLanes& block, const WindowLanes& window, int n, int changed,
                        const ColourLanes* colours, int count, int32_t* change)
{
    const __m128i r = load(block.channel[0]), g = load(block.channel[1]),
                  b = load(block.channel[2]), counted = load(block.counted);
    auto to = [&](const std::array<std::array<uint8_t, 16>, 3>& colour) {
        return _mm_add_epi8(
            _mm_add_epi8(distance(r, load(colour[0])), distance(g, load(colour[1]))),
            distance(b, load(colour[2])));
    };
    // The nearest of the candidates that stay is the same for every colour tried, so it is found
    // once. A pixel with rest 10, old distance 4 and new distance 12 falls back on rest and adds 8
    // x (10 - 4) = 48.
    __m128i rest = _mm_set1_epi8(char(0xFF));
    for (int c = 0; c < n; ++c)
        if (c != changed)
            rest = _mm_min_epu8(rest, to(window.colour[size_t(c)]));
    const int old =
        lane_sum(_mm_and_si128(_mm_min_epu8(rest, to(window.colour[size_t(changed)])), counted));
    for (int c = 0; c < count; ++c)
        change[c] += 8 *
            (lane_sum(_mm_and_si128(_mm_min_epu8(rest, to(colours[c].channel)), counted)) - old);
}

// Tries one colour in place of each candidate in turn, adding the change for candidate c to
// change[c]; elements from n up are left alone.
void candidate_change_errors_sse2(const BlockLanes& block, const WindowLanes& window, int n,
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
    // A candidate the block lacks stands at 255, so it never wins a minimum and the four-way
    // formulas below also hold for n = 3.
    for (int c = 0; c < 4; ++c)
        d[c] = c < n ? to(window.colour[size_t(c)]) : none;
    const __m128i fresh = to(colour.channel);
    // Per candidate, the nearest of the others: from the mins before and after it.
    const __m128i before1 = d[0], before2 = _mm_min_epu8(d[0], d[1]);
    const __m128i after2 = _mm_min_epu8(d[2], d[3]), after1 = _mm_min_epu8(d[1], after2);
    // For distances 7, 3, 5, 9 the rests are 3, 5, 3, 3: only the nearest candidate's removal
    // costs anything.
    const __m128i rest[4] = {after1, _mm_min_epu8(before1, after2), _mm_min_epu8(before2, d[3]),
                             _mm_min_epu8(before2, d[2])};
    const int old = lane_sum(_mm_and_si128(_mm_min_epu8(before2, after2), counted));
    for (int c = 0; c < n; ++c)
        change[c] += 8 * (lane_sum(_mm_and_si128(_mm_min_epu8(rest[c], fresh), counted)) - old);
}

void error_pair_sse2(const BlockLanes& block, const WindowLanes& first, const WindowLanes& second,
                     int n, int (&errors)[2])
{
    errors[0] = error_sse2(block, first, n);
    errors[1] = error_sse2(block, second, n);
}

void best_windows_sse2(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                       const WindowLanes* windows, int window_count, int16_t* window)
{
    for (int i = 0; i < count; ++i)
        window[i] = int16_t(
            best_window_sse2(blocks[i], windows, window_count, transparent_block[i] ? 3 : 4));
}

// Only ever lowers error, so calls for several windows in turn leave each block's least; the
// caller supplies the starting values.
void lower_errors_sse2(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                       const WindowLanes& window, int32_t* error)
{
    for (int i = 0; i < count; ++i) {
        const int e = error_sse2(blocks[i], window, transparent_block[i] ? 3 : 4);
        error[i] = e < error[i] ? e : error[i];
    }
}

// Initialised by position, so the order here must follow the members of ThoroughKernels.
const ThoroughKernels sse2_kernels{
    error_sse2,        error_pair_sse2,   nearest_sse2,       best_window_sse2,
    best_windows_sse2, lower_errors_sse2, change_errors_sse2, candidate_change_errors_sse2};

}  // namespace

const ThoroughKernels* thorough_kernels_sse2() { return &sse2_kernels; }

#else

const ThoroughKernels* thorough_kernels_sse2() { return nullptr; }

#endif
