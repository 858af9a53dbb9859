// The SSE2 kernels for x86-64 CPUs without AVX2 (SSE2 is part of every x86-64): the block
// distance, the palette-wide and member bounds and the image distance; the rest stay scalar.
#include <emmintrin.h>

#include <bit>

#include "optimiser/fitting_kernels.h"

namespace {

// Unaligned on purpose: member columns are read from whatever index a class starts at.
inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// |a - b| of 16-bit lanes holding values 0..765.
inline __m128i absdiff_i16(__m128i a, __m128i b)
{
    // SSE2 has no 16-bit absolute value. Within the stated range both differences fit a signed
    // lane and one of them is >= 0, so the signed maximum is the distance.
    return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a));
}

// Sums, over the block's 16 pixels, the distance to the nearest of the window's entries. Working
// in 16-bit lanes keeps it exact, with no saturation to handle: a pixel costs at most 3 * 255 =
// 765.
int window_error(const PackedBlock& block, const PaletteChannels& palette, int w, bool transparent)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i r8 = load16(block.red), g8 = load16(block.green), b8 = load16(block.blue);
    const __m128i t8 = load16(block.transparent);
    const __m128i r[2] = {_mm_unpacklo_epi8(r8, zero), _mm_unpackhi_epi8(r8, zero)};
    const __m128i g[2] = {_mm_unpacklo_epi8(g8, zero), _mm_unpackhi_epi8(g8, zero)};
    const __m128i b[2] = {_mm_unpacklo_epi8(b8, zero), _mm_unpackhi_epi8(b8, zero)};
    // Pairing each byte with itself turns 0xFF into 0xFFFF, a full-lane mask; this relies on the
    // bytes being 0 or 0xFF.
    const __m128i t[2] = {_mm_unpacklo_epi8(t8, t8), _mm_unpackhi_epi8(t8, t8)};
    // With transparency the fourth entry is no candidate, and hidden pixels are zeroed before the
    // sum.
    const int candidates = transparent ? 3 : 4;
    // 768 is above the largest distance, 765, so the first candidate always replaces it.
    __m128i m[2] = {_mm_set1_epi16(768), _mm_set1_epi16(768)};
    for (int k = 0; k < candidates; ++k) {
        const __m128i cr = _mm_set1_epi16(short(palette.red16[w + k]));
        const __m128i cg = _mm_set1_epi16(short(palette.green16[w + k]));
        const __m128i cb = _mm_set1_epi16(short(palette.blue16[w + k]));
        for (int h = 0; h < 2; ++h) {
            const __m128i d = _mm_add_epi16(
                _mm_add_epi16(absdiff_i16(r[h], cr), absdiff_i16(g[h], cg)), absdiff_i16(b[h], cb));
            m[h] = _mm_min_epi16(m[h], d);
        }
    }
    __m128i sum = _mm_setzero_si128();
    for (int h = 0; h < 2; ++h) {
        const __m128i v = transparent ? _mm_andnot_si128(t[h], m[h]) : m[h];
        // Multiplying by 1 adds neighbouring lanes into 32 bits, as the signed 16-bit lanes could
        // not hold a total of up to 16 * 765 = 12240.
        sum = _mm_add_epi32(sum, _mm_madd_epi16(v, _mm_set1_epi16(1)));
    }
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    return _mm_cvtsi128_si32(sum);
}

inline __m128i absdiff_u8(__m128i a, __m128i b)
{
    // One of the two saturating differences is 0, so the OR yields the other: for 10 and 30, 0 |
    // 20 = 20.
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// Gives each palette entry its distance to the nearest of the four entries from w, capped at
// distance_ceiling. Sums that saturate at 255 do no harm, since the cap applies anyway. Steps are
// whole 16-byte registers, so the planes and the output need room for palette_size rounded up to
// 16.
void entry_distances(const PaletteChannels& palette, int w, uint8_t* distances)
{
    __m128i kr[4], kg[4], kb[4];
    for (int k = 0; k < 4; ++k) {
        kr[k] = _mm_set1_epi8(char(palette.red8[w + k]));
        kg[k] = _mm_set1_epi8(char(palette.green8[w + k]));
        kb[k] = _mm_set1_epi8(char(palette.blue8[w + k]));
    }
    for (int f = 0; f < palette_size; f += 16) {
        const __m128i r = load16(palette.red8 + f), g = load16(palette.green8 + f),
                      b = load16(palette.blue8 + f);
        __m128i m = _mm_set1_epi8(char(distance_ceiling));
        for (int k = 0; k < 4; ++k)
            m = _mm_min_epu8(
                m,
                _mm_adds_epu8(_mm_adds_epu8(absdiff_u8(r, kr[k]), absdiff_u8(g, kg[k])),
                              absdiff_u8(b, kb[k])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(distances + f), m);
    }
}

int class_survivors(const MemberTable& t, const uint16_t* keys, int n, const uint8_t* distances,
                    int w, uint16_t* out)
{
    int found = 0;
    for (int q = 0; q < n; ++q) {
        const int key = keys[q];
        // Key 4j + i stands for window 2j and its entry i: key 13 reads distances[6..9] and takes
        // distances[7] as its cut.
        const uint8_t* dist = distances + 2 * (key >> 2);
        const int cut = dist[key & 3];
        __m128i d[4];
        for (int i = 0; i < 4; ++i)
            d[i] = _mm_set1_epi16(short(dist[i]));
        const __m128i below = _mm_set1_epi8(char(cut));
        // A tie of 1 makes an equal bound fail, for windows w that are not below the class's own
        // window.
        const __m128i tie = _mm_set1_epi16(w < 2 * (key >> 2) ? 0 : 1);
        const int end = t.class_start[key + 1];
        // Tolerances fall within a class, so a group whose first member is below the cut ends it.
        // Columns are loaded eight at a time and must be readable up to seven members past the
        // end.
        for (int m = t.class_start[key]; m < end && t.tolerance[m] >= cut; m += 8) {
            __m128i bound = _mm_setzero_si128();
            // Each term is count * distance - sum, floored at 0: count 5, distance 30 and sum 100
            // add 50, while count 2 adds nothing.
            for (int i = 0; i < 4; ++i)
                bound = _mm_add_epi16(bound,
                                      _mm_subs_epu16(_mm_mullo_epi16(load16(t.count[i] + m), d[i]),
                                                     load16(t.sum[i] + m)));
            // SSE2 lacks an unsigned 16-bit compare; a saturating difference of 0 means bound +
            // tie <= error. With bound and error both 40, tie 0 passes and tie 1 leaves 1.
            const __m128i over = _mm_subs_epu16(_mm_adds_epu16(bound, tie), load16(t.error + m));
            const __m128i tol = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.tolerance + m));
            // The maximum equals tol exactly where tol >= cut, an unsigned byte compare by other
            // means.
            const __m128i keep8 = _mm_cmpeq_epi8(_mm_max_epu8(tol, below), tol);
            const __m128i keep = _mm_unpacklo_epi8(keep8, keep8);
            // The byte mask has two bits per lane; 0x5555 keeps the lower, so member m + i sits at
            // bit 2i.
            uint32_t pass = uint32_t(_mm_movemask_epi8(
                                _mm_and_si128(keep, _mm_cmpeq_epi16(over, _mm_setzero_si128())))) &
                0x5555u;
            const int left = end - m;
            // Drops lanes past the class's end: with 3 left the mask is 0x3F, lanes 0 to 2.
            if (left < 8)
                pass &= (1u << (2 * left)) - 1;
            for (; pass; pass &= pass - 1)
                out[found++] = t.order[m + std::countr_zero(pass) / 2];
        }
    }
    return found;
}

// Sums the absolute differences of the low three bytes of each pixel; the top byte is masked off.
// There is no tail step, so count has to be a multiple of four: 6 would take in eight pixels.
int32_t image_distance(const uint32_t* a, const uint32_t* b, int count)
{
    const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
    __m128i sum = _mm_setzero_si128();
    for (int i = 0; i < count; i += 4)
        sum = _mm_add_epi64(sum,
                            _mm_sad_epu8(_mm_and_si128(load16(a + i), colour),
                                         _mm_and_si128(load16(b + i), colour)));
    return int32_t(_mm_cvtsi128_si64(sum) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
}

}  // namespace

const FittingKernels* fitting_kernels_sse2()
{
    // Built once, at the first call, from a copy of the scalar table, so entries not replaced
    // below remain callable. The returned pointer is never null.
    static const FittingKernels table = [] {
        FittingKernels k = fitting_kernels_scalar();
        k.name = "sse2";
        k.window_error = window_error;
        k.entry_distances = entry_distances;
        k.class_survivors = class_survivors;
        k.image_distance = image_distance;
        return k;
    }();
    return &table;
}
