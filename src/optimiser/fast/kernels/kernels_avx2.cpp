// The AVX2 kernels of the block errors and the coding, and the AVX2 table, whose other kernels
// are in kernels_avx2_scans.cpp. Only these two files and the AVX-512 one are compiled with
// -mavx2; the table is handed out only when the CPU reports AVX2.
//
// Block errors work in 8-bit lanes with saturating arithmetic, two blocks (or two entries of one
// window) to a register: a pixel's least distance is exact below 255, and a block with one at
// 255 is measured again in 16-bit lanes, so every result is exact. Coding keeps a block's 16
// pixels in 16-bit lanes (it needs the index of the nearest entry too); palette-wide distances
// work on 32 entries of 8-bit lanes.
#include <immintrin.h>

#include <bit>
#include <cassert>

#include "optimiser/fast/kernels/kernel_checks.h"
#include "optimiser/fast/kernels/kernels_avx2.h"

namespace {

struct Pixels {
    __m256i red, green, blue, transparent;
};

inline Pixels load_pixels(const PackedBlock& block)
{
    return {
        _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(block.red))),
        _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(block.green))),
        _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(block.blue))),
        _mm256_cvtepi8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(block.transparent)))};
}

// Per pixel: the colour distance to entry e.
inline __m256i distance_to(const Pixels& px, const PaletteChannels& p, int e)
{
    const __m256i dr =
        _mm256_abs_epi16(_mm256_sub_epi16(px.red, _mm256_set1_epi16(short(p.red16[e]))));
    const __m256i dg =
        _mm256_abs_epi16(_mm256_sub_epi16(px.green, _mm256_set1_epi16(short(p.green16[e]))));
    const __m256i db =
        _mm256_abs_epi16(_mm256_sub_epi16(px.blue, _mm256_set1_epi16(short(p.blue16[e]))));
    return _mm256_add_epi16(_mm256_add_epi16(dr, dg), db);
}

inline int sum_u16(__m256i v)
{
    const __m256i s = _mm256_madd_epi16(v, _mm256_set1_epi16(1));
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
    return _mm_cvtsi128_si32(t);
}

}  // namespace

int avx2::window_error_wide(const PackedBlock& block, const PaletteChannels& palette, int w,
                            bool transparent)
{
    assert(kernel_checks::window_error(w));
    const Pixels px = load_pixels(block);
    __m256i m = _mm256_min_epu16(distance_to(px, palette, w), distance_to(px, palette, w + 1));
    m = _mm256_min_epu16(m, distance_to(px, palette, w + 2));
    if (transparent)
        m = _mm256_andnot_si256(px.transparent, m);
    else
        m = _mm256_min_epu16(m, distance_to(px, palette, w + 3));
    return sum_u16(m);
}

namespace {

// |a - b| per byte as max - min: both commute, so an entry may stay in memory as an operand.
inline __m256i spread_u8(__m256i a, __m256i b)
{
    return _mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b));
}

// Per byte: the colour distance between pixels (r, g, b) and entries (er, eg, eb), saturating
// at 255.
inline __m256i distance_u8(__m256i r, __m256i g, __m256i b, __m256i er, __m256i eg, __m256i eb)
{
    return _mm256_adds_epu8(_mm256_adds_epu8(spread_u8(r, er), spread_u8(g, eg)), spread_u8(b, eb));
}

inline __m256i pair(const uint8_t* high, const uint8_t* low)
{
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(high),
                               reinterpret_cast<const __m128i*>(low));
}

// A window's entries broadcast to every byte.
struct EntryBytes {
    __m256i red[4], green[4], blue[4];
};

// Per pixel of blocks a (low half) and b (high half): the least distance to the candidates,
// saturating at 255. With masked, a block whose opaque byte is 0 is a transparent block.
template <bool masked>
inline __m256i least_distances(const PackedBlock& a, const PackedBlock& b, const EntryBytes& e,
                               uint8_t opaque_a, uint8_t opaque_b)
{
    const __m256i r = pair(b.red, a.red), g = pair(b.green, a.green), bl = pair(b.blue, a.blue);
    auto to = [&](int k) { return distance_u8(r, g, bl, e.red[k], e.green[k], e.blue[k]); };
    const __m256i three = _mm256_min_epu8(_mm256_min_epu8(to(0), to(1)), to(2));
    if (!masked)
        return _mm256_min_epu8(three, to(3));
    // In a transparent block the fourth entry is no candidate and transparent pixels cost 0.
    const __m256i drop = _mm256_set_m128i(_mm_set1_epi8(char(opaque_b ? 0 : -1)),
                                          _mm_set1_epi8(char(opaque_a ? 0 : -1)));
    const __m256i hidden = _mm256_and_si256(pair(b.transparent, a.transparent), drop);
    return _mm256_andnot_si256(hidden, _mm256_min_epu8(three, _mm256_or_si256(to(3), drop)));
}

// The sums of four blocks' least distances (blocks 0 and 1 in the halves of m01, 2 and 3 in
// m23) as four 16-bit errors.
inline void store_sums4(__m256i m01, __m256i m23, uint16_t* out)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i s01 = _mm256_sad_epu8(m01, zero), s23 = _mm256_sad_epu8(m23, zero);
    // 64-bit lanes: blocks 0, 2 | 1, 3.
    const __m256i s =
        _mm256_add_epi64(_mm256_unpacklo_epi64(s01, s23), _mm256_unpackhi_epi64(s01, s23));
    const __m128i ordered = _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(s, _mm256_setr_epi32(0, 4, 2, 6, 1, 3, 5, 7)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(ordered, ordered));
}

// Four blocks at a time, two to a register in 8-bit lanes: per pixel distances saturate at 255,
// so a block whose least distance reaches 255 anywhere is measured again exactly. Groups of
// opaque blocks, the common case, skip the masking.
void window_errors(const PackedBlock* blocks, const uint8_t* opaque, const PaletteChannels& palette,
                   int w, const uint16_t* slots, int n, uint16_t* errors)
{
    assert(kernel_checks::window_errors(blocks, opaque, w, slots, n, errors));
    EntryBytes e;
    for (int k = 0; k < 4; ++k) {
        e.red[k] = _mm256_set1_epi8(char(palette.red8[w + k]));
        e.green[k] = _mm256_set1_epi8(char(palette.green8[w + k]));
        e.blue[k] = _mm256_set1_epi8(char(palette.blue8[w + k]));
    }
    const __m256i full = _mm256_set1_epi8(-1);
    auto four = [&](const uint16_t* s, uint16_t* out) __attribute__((always_inline))
    {
        const PackedBlock &b0 = blocks[s[0]], &b1 = blocks[s[1]], &b2 = blocks[s[2]],
                          &b3 = blocks[s[3]];
        const uint8_t o0 = opaque[s[0]], o1 = opaque[s[1]], o2 = opaque[s[2]], o3 = opaque[s[3]];
        __m256i m01, m23;
        if (o0 && o1 && o2 && o3) {
            m01 = least_distances<false>(b0, b1, e, o0, o1);
            m23 = least_distances<false>(b2, b3, e, o2, o3);
        } else {
            m01 = least_distances<true>(b0, b1, e, o0, o1);
            m23 = least_distances<true>(b2, b3, e, o2, o3);
        }
        store_sums4(m01, m23, out);
        // A lane is 255 in either register exactly when it is 255 in their maximum.
        if (!_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(m01, m23), full)))
            return;
        const uint64_t saturated = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m01, full))) |
            uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m23, full)))) << 32;
        avx2::measure_saturated_again(saturated, blocks, opaque, palette, w, s, out);
    };
    avx2::in_fours(blocks, slots, n, errors, four);
}

// A block's planes in both halves of a register, for kernels that measure one block.
struct BlockBytes {
    __m256i red, green, blue, hidden;  // hidden: the transparent pixels of a transparent block
};

inline BlockBytes block_bytes(const PackedBlock& block, bool transparent)
{
    auto both = [](const uint8_t* p) {
        return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
    };
    return {both(block.red), both(block.green), both(block.blue),
            transparent ? both(block.transparent) : _mm256_setzero_si256()};
}

// Per pixel of the block: its least distance to the candidates of window w, saturating at 255.
// Entries w, w+1 fill the halves of one register and w+2, w+3 (w+2 twice in a transparent
// block) another, each picked by a byte shuffle from the four entries broadcast.
inline __m128i least_distances(const BlockBytes& px, const PaletteChannels& palette, int w,
                               bool transparent)
{
    auto four = [&](const uint8_t* plane) {
        int v;
        __builtin_memcpy(&v, plane + w, 4);
        return _mm256_set1_epi32(v);
    };
    const __m256i er = four(palette.red8), eg = four(palette.green8), eb = four(palette.blue8);
    auto to = [&](__m256i pick) {
        return distance_u8(px.red, px.green, px.blue, _mm256_shuffle_epi8(er, pick),
                           _mm256_shuffle_epi8(eg, pick), _mm256_shuffle_epi8(eb, pick));
    };
    const __m256i first_pair = _mm256_setr_epi64x(0, 0, 0x0101010101010101, 0x0101010101010101);
    const __m256i second_pair = transparent
        ? _mm256_set1_epi8(2)
        : _mm256_setr_epi64x(0x0202020202020202, 0x0202020202020202, 0x0303030303030303,
                             0x0303030303030303);
    const __m256i m =
        _mm256_andnot_si256(px.hidden, _mm256_min_epu8(to(first_pair), to(second_pair)));
    return _mm_min_epu8(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
}

inline int block_window_error(const PackedBlock& block, const BlockBytes& px,
                              const PaletteChannels& palette, int w, bool transparent)
{
    const __m128i m = least_distances(px, palette, w, transparent);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(m, _mm_set1_epi8(-1))))
        return avx2::window_error_wide(block, palette, w, transparent);
    const __m128i s = _mm_sad_epu8(m, _mm_setzero_si128());
    return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4);
}

int window_error(const PackedBlock& block, const PaletteChannels& palette, int w, bool transparent)
{
    assert(kernel_checks::window_error(w));
    return block_window_error(block, block_bytes(block, transparent), palette, w, transparent);
}

void block_errors(const PackedBlock& block, bool transparent, const PaletteChannels& palette,
                  const uint8_t* halves, int n, uint16_t* errors)
{
    assert(kernel_checks::block_errors(halves, n, errors));
    const BlockBytes px = block_bytes(block, transparent);
    for (int i = 0; i < n; ++i)
        errors[i] = uint16_t(
            block_window_error(block, px, palette, window_of_half(halves[i]), transparent));
}

// The channels of a window's four entries, broadcast.
struct Window {
    __m256i red[4], green[4], blue[4];
};

inline Window window_of(const PaletteChannels& p, int w)
{
    Window win;
    for (int k = 0; k < 4; ++k) {
        win.red[k] = _mm256_set1_epi16(short(p.red16[w + k]));
        win.green[k] = _mm256_set1_epi16(short(p.green16[w + k]));
        win.blue[k] = _mm256_set1_epi16(short(p.blue16[w + k]));
    }
    return win;
}

inline Window window_of(const uint32_t* palette, int w)
{
    Window win;
    for (int k = 0; k < 4; ++k) {
        win.red[k] = _mm256_set1_epi16(short((palette[w + k] >> 16) & 0xFF));
        win.green[k] = _mm256_set1_epi16(short((palette[w + k] >> 8) & 0xFF));
        win.blue[k] = _mm256_set1_epi16(short(palette[w + k] & 0xFF));
    }
    return win;
}

inline __m256i distance_to(const Pixels& px, const Window& win, int k)
{
    const __m256i dr = _mm256_abs_epi16(_mm256_sub_epi16(px.red, win.red[k]));
    const __m256i dg = _mm256_abs_epi16(_mm256_sub_epi16(px.green, win.green[k]));
    const __m256i db = _mm256_abs_epi16(_mm256_sub_epi16(px.blue, win.blue[k]));
    return _mm256_add_epi16(_mm256_add_epi16(dr, dg), db);
}

// Per pixel the candidate index (lowest of least distance) and its distance; transparent pixels
// of a transparent block get index 4 and distance 0.
inline void nearest(const Pixels& px, const Window& win, bool transparent, __m256i& index,
                    __m256i& distance)
{
    __m256i best = distance_to(px, win, 0);
    __m256i idx = _mm256_setzero_si256();
    const int candidates = transparent ? 3 : 4;
    for (int k = 1; k < candidates; ++k) {
        const __m256i d = distance_to(px, win, k);
        const __m256i closer = _mm256_cmpgt_epi16(best, d);
        best = _mm256_min_epi16(best, d);
        idx = _mm256_blendv_epi8(idx, _mm256_set1_epi16(short(k)), closer);
    }
    if (transparent) {
        idx = _mm256_blendv_epi8(idx, _mm256_set1_epi16(4), px.transparent);
        best = _mm256_andnot_si256(px.transparent, best);
    }
    index = idx;
    distance = best;
}

void code_stats(const PackedBlock& block, const PaletteChannels& palette, int w, bool transparent,
                uint8_t* counts, uint16_t* sums)
{
    assert(kernel_checks::code_stats(w, counts, sums));
    const Pixels px = load_pixels(block);
    __m256i idx, best;
    nearest(px, window_of(palette, w), transparent, idx, best);
    for (int k = 0; k < 4; ++k) {
        const __m256i is_k = _mm256_cmpeq_epi16(idx, _mm256_set1_epi16(short(k)));
        counts[k] = uint8_t(std::popcount(unsigned(_mm256_movemask_epi8(is_k))) / 2);
        sums[k] = uint16_t(sum_u16(_mm256_and_si256(is_k, best)));
    }
}

bool code_block(const PackedBlock& block, const uint32_t* palette, int w, bool transparent,
                uint32_t* out, int pitch_pixels)
{
    assert(kernel_checks::code_block(palette, w, out, pitch_pixels));
    const Pixels px = load_pixels(block);
    __m256i idx, best;
    nearest(px, window_of(palette, w), transparent, idx, best);
    const __m256i entries =
        _mm256_setr_epi32(int(palette[w]), int(palette[w + 1]), int(palette[w + 2]),
                          transparent ? 0 : int(palette[w + 3]), 0, 0, 0, 0);
    const __m256i low =
        _mm256_permutevar8x32_epi32(entries, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(idx)));
    const __m256i high = _mm256_permutevar8x32_epi32(
        entries, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(idx, 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + pitch_pixels),
                     _mm256_extracti128_si256(low, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * pitch_pixels),
                     _mm256_castsi256_si128(high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * pitch_pixels),
                     _mm256_extracti128_si256(high, 1));
    // Bit p: pixel p written with zero colour, against bit p of the block's transparency.
    auto zero_colour = [](__m256i pixels) {
        const __m256i colour = _mm256_and_si256(pixels, _mm256_set1_epi32(0x00FFFFFF));
        return unsigned(_mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(colour, _mm256_setzero_si256()))));
    };
    const unsigned written = zero_colour(low) | zero_colour(high) << 8;
    const unsigned source = unsigned(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block.transparent))));
    return written != source;
}

const FittingKernels avx2_kernels = {
    .name = "avx2",
    .window_error = window_error,
    .window_errors = window_errors,
    .block_errors = block_errors,
    .code_stats = code_stats,
    .code_block = code_block,
    .box_bounds = avx2::box_bounds,
    .entry_distances = avx2::entry_distances,
    .colour_distances = avx2::colour_distances,
    .reference_bounds = avx2::reference_bounds,
    .class_survivors = avx2::class_survivors,
    .class_survivors_pair = avx2::class_survivors_pair,
    .select_classes = avx2::select_classes,
    .select_windows = avx2::select_windows,
    .select_windows8 = avx2::select_windows8,
    .unsettled_blocks = avx2::unsettled_blocks,
    .blocks_to_rewrite = avx2::blocks_to_rewrite,
    .errors_within = avx2::errors_within,
    .image_distance = avx2::image_distance,
};

}  // namespace

const FittingKernels* fitting_kernels_avx2()
{
    return __builtin_cpu_supports("avx2") ? &avx2_kernels : nullptr;
}
