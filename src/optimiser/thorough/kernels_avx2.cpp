// The thorough search's lane kernels for AVX2: two blocks side by side in one register, each
// against the same window, or one block twice against two windows, with the sums and ties of the
// SSE2 form, whose table this one is otherwise.
#include <immintrin.h>

#include "optimiser/thorough/kernels.h"

namespace {

// Measures two block and window combinations per pass by giving each 128-bit half of a register
// its own sixteen pixels. Small helpers load the halves and take byte distances; pair_errors
// reduces two blocks against one window to two sums, which the window search and the error
// lowering read out separately. error_pair_avx2 turns this round, with one block in both halves
// and a different window in each. Blocks left over from an odd count go to the SSE2 table, which
// also supplies the kernels not replaced here.
inline __m256i pair(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b)
{
    // a takes the low half and b the high one, the order in which results are read back. The
    // aligned loads fault on unaligned data, so they rely on the alignas(16) of the lane structs.
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(a.data()))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(b.data())), 1);
}

inline __m256i both(const std::array<uint8_t, 16>& a)
{
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(a.data())));
}

inline __m256i distance(__m256i a, __m256i b)
{
    // Saturating subtraction gives 0 in whichever direction would go negative, so the OR of both
    // is the absolute difference: for 3 and 10, 0 | 7 = 7.
    return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
}

struct Pair {
    // Low half for the first block, high half for the second, in every member.
    __m256i r, g, b, counted;
    // Candidate 4 counts only for the blocks that have it: 0xFF where a block has three.
    __m256i no_fourth;
};

inline Pair make_pair(const BlockLanes& a, const BlockLanes& b, bool a3, bool b3)
{
    // Each half is filled whole, so a transparent block can share a register with an opaque one
    // although their candidate counts differ.
    const __m256i no_fourth =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi8(a3 ? char(0xFF) : 0)),
                                _mm_set1_epi8(b3 ? char(0xFF) : 0), 1);
    return {pair(a.channel[0], b.channel[0]), pair(a.channel[1], b.channel[1]),
            pair(a.channel[2], b.channel[2]), pair(a.counted, b.counted), no_fourth};
}

// The two blocks' errors / 8 under the window, in the low 32 bits of each 128-bit half.
inline __m256i pair_errors(const Pair& p, const WindowLanes& window)
{
    __m256i best = _mm256_set1_epi8(char(0xFF));
    for (int c = 0; c < 4; ++c) {
        const auto& colour = window.colour[size_t(c)];
        // Plain byte adds cannot wrap here, since three channel distances of at most 31 sum to at
        // most 93.
        __m256i d = _mm256_add_epi8(
            _mm256_add_epi8(distance(p.r, both(colour[0])), distance(p.g, both(colour[1]))),
            distance(p.b, both(colour[2])));
        // The OR turns the distance into 255, which never beats the first three candidates. The
        // fourth colour is therefore loaded for every window, but its contents do not matter to a
        // block of three.
        if (c == 3)
            d = _mm256_or_si256(d, p.no_fourth);
        best = _mm256_min_epu8(best, d);
    }
    // Uncounted pixels are zeroed first, then the sum of absolute differences from zero adds up
    // each run of eight bytes into a 64-bit lane.
    const __m256i sums = _mm256_sad_epu8(_mm256_and_si256(best, p.counted), _mm256_setzero_si256());
    // 0x4E swaps the two 64-bit lanes within each half, so partial sums of 40 and 25 become 65 in
    // both.
    return _mm256_add_epi64(sums, _mm256_shuffle_epi32(sums, 0x4E));
}

void best_windows_avx2(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                       const WindowLanes* windows, int window_count, int16_t* window)
{
    int i = 0;
    // Steps by whole pairs: a count of 5 handles blocks 0 to 3 here and leaves block 4 for the
    // tail.
    for (; i + 1 < count; i += 2) {
        const Pair p = make_pair(blocks[i], blocks[i + 1], transparent_block[i] != 0,
                                 transparent_block[i + 1] != 0);
        // Each block keeps its own best, as the two may settle on different windows. The errors
        // stay divided by 8, which does not alter their order.
        int best_a = 0, best_b = 0, error_a = 0x7FFFFFFF, error_b = 0x7FFFFFFF;
        for (int w = 0; w < window_count; ++w) {
            const __m256i e = pair_errors(p, windows[w]);
            // Element 4 is the first 32-bit value of the high half, the second block's sum.
            const int a = _mm256_cvtsi256_si32(e), b = _mm256_extract_epi32(e, 4);
            if (a < error_a) {
                error_a = a;
                best_a = w;
            }
            if (b < error_b) {
                error_b = b;
                best_b = w;
            }
        }
        window[i] = int16_t(best_a);
        window[i + 1] = int16_t(best_b);
    }
    // At most one block is left; every array is advanced by i so that its result lands in its own
    // slot.
    if (i < count)
        thorough_kernels_sse2()->best_windows(blocks + i, transparent_block + i, count - i, windows,
                                              window_count, window + i);
}

void lower_errors_avx2(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                       const WindowLanes& window, int32_t* error)
{
    int i = 0;
    for (; i + 1 < count; i += 2) {
        const Pair p = make_pair(blocks[i], blocks[i + 1], transparent_block[i] != 0,
                                 transparent_block[i + 1] != 0);
        const __m256i e = pair_errors(p, window);
        // Scaled back by 8 before comparing, because the caller's errors are in full channel
        // units.
        const int a = 8 * _mm256_cvtsi256_si32(e), b = 8 * _mm256_extract_epi32(e, 4);
        error[i] = a < error[i] ? a : error[i];
        error[i + 1] = b < error[i + 1] ? b : error[i + 1];
    }
    if (i < count)
        thorough_kernels_sse2()->lower_errors(blocks + i, transparent_block + i, count - i, window,
                                              error + i);
}

void error_pair_avx2(const BlockLanes& block, const WindowLanes& first, const WindowLanes& second,
                     int n, int (&errors)[2])
{
    // The block is the same for both windows, so its lanes are spread over both halves once,
    // outside the loop.
    const __m256i r = both(block.channel[0]), g = both(block.channel[1]),
                  b = both(block.channel[2]);
    __m256i best = _mm256_set1_epi8(char(0xFF));
    // One n serves both halves, so the loop simply stops before a missing fourth candidate and
    // needs no mask.
    for (int c = 0; c < n; ++c) {
        const auto& one = first.colour[size_t(c)];
        const auto& two = second.colour[size_t(c)];
        const __m256i d = _mm256_add_epi8(
            _mm256_add_epi8(distance(r, pair(one[0], two[0])), distance(g, pair(one[1], two[1]))),
            distance(b, pair(one[2], two[2])));
        best = _mm256_min_epu8(best, d);
    }
    const __m256i sums =
        _mm256_sad_epu8(_mm256_and_si256(best, both(block.counted)), _mm256_setzero_si256());
    const __m256i total = _mm256_add_epi64(sums, _mm256_shuffle_epi32(sums, 0x4E));
    errors[0] = 8 * _mm256_cvtsi256_si32(total);
    errors[1] = 8 * _mm256_extract_epi32(total, 4);
}

}  // namespace

const ThoroughKernels* thorough_kernels_avx2()
{
    // The SSE2 table with the kernels that gain from two blocks (or windows) at a time.
    static const ThoroughKernels avx2_kernels = [] {
        // Starts as a copy, so a kernel not overridden below stays the SSE2 one. The pointer is
        // dereferenced unchecked: the SSE2 table has to exist wherever this runs.
        ThoroughKernels k = *thorough_kernels_sse2();
        k.error_pair = error_pair_avx2;
        k.best_windows = best_windows_avx2;
        k.lower_errors = lower_errors_avx2;
        return k;
    }();
    // Null on a CPU without AVX2 sends the chooser on to the SSE2 table.
    return __builtin_cpu_supports("avx2") ? &avx2_kernels : nullptr;
}
