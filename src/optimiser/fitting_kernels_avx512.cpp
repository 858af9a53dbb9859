// The AVX-512 kernels. This file alone is compiled for AVX-512 (F, BW, VL, VBMI, VBMI2) and BMI2;
// its table is handed out only when the CPU and the system report all of them.
//
// Only the kernels that measured faster here have a version: the class scans (one window and
// two) and the class selection, whose mask registers take the cuts, the tails and the emission of
// what passes (a compress of slots or keys) without a branch per item, and window_errors, four
// blocks to a register. Every other entry is the AVX2 one: block_errors and window_error in 512
// bits were no faster, or slower, and unsettled_blocks with mask registers no faster.
#include <immintrin.h>

#include <array>
#include <bit>

#include "optimiser/fitting_kernels.h"

namespace {

// The exact error in 16-bit lanes, for a block with a pixel whose least distance reaches 255.
inline __m256i widen(const uint8_t* p)
{
    return _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

int window_error_wide(const PackedBlock& block, const PaletteChannels& palette, int w,
                      bool transparent)
{
    const __m256i r = widen(block.red), g = widen(block.green), b = widen(block.blue);
    auto to = [&](int e) {
        const __m256i dr =
            _mm256_abs_epi16(_mm256_sub_epi16(r, _mm256_set1_epi16(short(palette.red16[e]))));
        const __m256i dg =
            _mm256_abs_epi16(_mm256_sub_epi16(g, _mm256_set1_epi16(short(palette.green16[e]))));
        const __m256i db =
            _mm256_abs_epi16(_mm256_sub_epi16(b, _mm256_set1_epi16(short(palette.blue16[e]))));
        return _mm256_add_epi16(_mm256_add_epi16(dr, dg), db);
    };
    __m256i m = _mm256_min_epu16(_mm256_min_epu16(to(w), to(w + 1)), to(w + 2));
    if (transparent)
        m = _mm256_andnot_si256(_mm256_cvtepi8_epi16(_mm_load_si128(
                                    reinterpret_cast<const __m128i*>(block.transparent))),
                                m);
    else
        m = _mm256_min_epu16(m, to(w + 3));
    const __m256i s = _mm256_madd_epi16(m, _mm256_set1_epi16(1));
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
    return _mm_cvtsi128_si32(t);
}

inline __m512i spread_u8(__m512i a, __m512i b)
{
    return _mm512_sub_epi8(_mm512_max_epu8(a, b), _mm512_min_epu8(a, b));
}

// One plane of four blocks, one to each 128-bit lane.
inline __m512i plane4(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3)
{
    auto x = [](const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(x(p0)), x(p1), 1);
    const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(x(p2)), x(p3), 1);
    // (The zero-masked forms: GCC 12 warns that the plain ones read an undefined register.)
    return _mm512_maskz_inserti64x4(__mmask8(0xFF), _mm512_castsi256_si512(low), high, 1);
}

// Four blocks at a time, one to each 128-bit lane of 8-bit distances saturating at 255; a block
// whose least distance reaches 255 anywhere is measured again exactly.
void window_errors(const PackedBlock* blocks, const uint8_t* opaque, const PaletteChannels& palette,
                   int w, const uint16_t* slots, int n, uint16_t* errors)
{
    __m512i er[4], eg[4], eb[4];
    for (int k = 0; k < 4; ++k) {
        er[k] = _mm512_set1_epi8(char(palette.red8[w + k]));
        eg[k] = _mm512_set1_epi8(char(palette.green8[w + k]));
        eb[k] = _mm512_set1_epi8(char(palette.blue8[w + k]));
    }
    auto four = [&](const uint16_t* s, uint16_t* out) __attribute__((always_inline))
    {
        const PackedBlock &b0 = blocks[s[0]], &b1 = blocks[s[1]], &b2 = blocks[s[2]],
                          &b3 = blocks[s[3]];
        const __m512i r = plane4(b0.red, b1.red, b2.red, b3.red);
        const __m512i g = plane4(b0.green, b1.green, b2.green, b3.green);
        const __m512i b = plane4(b0.blue, b1.blue, b2.blue, b3.blue);
        auto to = [&](int k) {
            return _mm512_adds_epu8(_mm512_adds_epu8(spread_u8(r, er[k]), spread_u8(g, eg[k])),
                                    spread_u8(b, eb[k]));
        };
        __m512i m = _mm512_min_epu8(_mm512_min_epu8(to(0), to(1)), to(2));
        const unsigned opaque4 = (opaque[s[0]] ? 1u : 0u) | (opaque[s[1]] ? 2u : 0u) |
            (opaque[s[2]] ? 4u : 0u) | (opaque[s[3]] ? 8u : 0u);
        if (opaque4 == 15) {
            m = _mm512_min_epu8(m, to(3));
        } else {
            // In a transparent block the fourth entry is no candidate and transparent pixels
            // cost 0.
            const __mmask64 lanes = _pdep_u64(opaque4, 0x0001000100010001ull) * 0xFFFF;
            m = _mm512_mask_min_epu8(m, lanes, m, to(3));
            const __mmask64 hidden = _mm512_movepi8_mask(plane4(b0.transparent, b1.transparent,
                                                                b2.transparent, b3.transparent)) &
                ~lanes;
            m = _mm512_maskz_mov_epi8(~hidden, m);
        }
        const __m128i halves =
            _mm512_maskz_cvtepi64_epi16(__mmask8(0xFF), _mm512_sad_epu8(m, _mm512_setzero_si512()));
        const __m128i sums = _mm_madd_epi16(halves, _mm_set1_epi16(1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(sums, sums));
        const uint64_t saturated = _mm512_cmpeq_epi8_mask(m, _mm512_set1_epi8(-1));
        if (!saturated)
            return;
        for (int q = 0; q < 4; ++q)
            if ((saturated >> (16 * q)) & 0xFFFF)
                out[q] = uint16_t(window_error_wide(blocks[s[q]], palette, w, opaque[s[q]] == 0));
    };
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        // The blocks lie scattered over 256 KB: the lines of those two steps ahead are asked
        // for early.
        if (i + 12 <= n)
            for (int q = 8; q < 12; ++q)
                __builtin_prefetch(&blocks[slots[i + q]]);
        four(slots + i, errors + i);
    }
    if (i < n) {
        // The last one to three blocks, padded with copies of the last.
        uint16_t s[4], out[4];
        for (int q = 0; q < 4; ++q)
            s[q] = slots[i + q < n ? i + q : n - 1];
        four(s, out);
        for (int q = 0; i + q < n; ++q)
            errors[i + q] = out[q];
    }
}

// A window's distances to a class's four entries, each in every 16-bit lane: one broadcast of
// the four bytes, then one shuffle per entry (an index of 0x80 zeroes the high byte).
inline void class_distances(const uint8_t* four, __m256i* d)
{
    uint32_t v;
    __builtin_memcpy(&v, four, 4);
    const __m256i all = _mm256_set1_epi32(int(v));
    for (int i = 0; i < 4; ++i)
        d[i] = _mm256_shuffle_epi8(all, _mm256_set1_epi16(short(0x8000 | i)));
}

int class_survivors(const MemberTable& table, const uint16_t* keys, int n, const uint8_t* distances,
                    int w, uint16_t* out)
{
    const MemberTable t = table;  // kept in registers across the stores to out
    int found = 0;
    for (int q = 0; q < n; ++q) {
        const int key = keys[q];
        const int v = window_of_half(class_window_half(key));
        const uint8_t* dist = distances + v;
        __m256i d[4];
        class_distances(dist, d);
        const __m128i cut = _mm_set1_epi8(char(dist[class_entry_offset(key)]));
        // A member passes when bound + tie <= error: where window w cannot win a tie, an equal
        // bound does not pass.
        const __m256i tie = _mm256_set1_epi16(w < v ? 0 : 1);
        const int end = t.class_start[key + 1];
        for (int m = t.class_start[key]; m < end; m += 16) {
            const __mmask16 lanes =
                end - m >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (end - m)) - 1);
            // Tolerances fall, so a member below the cut ends the class.
            const __mmask16 kept = _mm_mask_cmpge_epu8_mask(
                lanes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.tolerance + m)), cut);
            auto at = [&](const uint16_t* p) {
                return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + m));
            };
            __m256i bound = _mm256_setzero_si256();
            for (int i = 0; i < 4; ++i)
                bound = _mm256_add_epi16(
                    bound,
                    _mm256_subs_epu16(
                        _mm256_mullo_epi16(at(t.coding + member_count_column(i)), d[i]),
                        at(t.coding + member_sum_column(i))));
            const __mmask16 pass =
                _mm256_mask_cmple_epu16_mask(kept, _mm256_add_epi16(bound, tie), at(t.error));
            const __m256i slots =
                _mm256_maskz_compress_epi16(pass, _mm256_maskz_loadu_epi16(pass, t.order + m));
            const int count = std::popcount(unsigned(pass));
            _mm256_mask_storeu_epi16(out + found, __mmask16((1u << count) - 1), slots);
            found += count;
            if (kept != 0xFFFF)
                break;
        }
    }
    return found;
}

// class_survivors' scan with the columns loaded once for both windows; a class ends at the first
// member below both cuts.
void class_survivors_pair(const MemberTable& table, const uint16_t* keys, int n,
                          const uint8_t* const* distances, const int* w, Survivors* out)
{
    const MemberTable t = table;
    const uint8_t* const dist[2] = {distances[0], distances[1]};
    const int w0 = w[0], w1 = w[1];
    uint16_t* const slots[2] = {out[0].slots, out[1].slots};
    uint16_t* const errors[2] = {out[0].errors, out[1].errors};
    int found[2] = {0, 0};
    for (int q = 0; q < n; ++q) {
        const int key = keys[q];
        const int v = window_of_half(class_window_half(key));
        __m256i d[2][4];
        class_distances(dist[0] + v, d[0]);
        class_distances(dist[1] + v, d[1]);
        const int cut0 = dist[0][v + class_entry_offset(key)];
        const int cut1 = dist[1][v + class_entry_offset(key)];
        const __m128i below0 = _mm_set1_epi8(char(cut0)), below1 = _mm_set1_epi8(char(cut1));
        const __m128i least = _mm_set1_epi8(char(cut0 < cut1 ? cut0 : cut1));
        const __m256i tie0 = _mm256_set1_epi16(w0 < v ? 0 : 1);
        const __m256i tie1 = _mm256_set1_epi16(w1 < v ? 0 : 1);
        const int end = t.class_start[key + 1];
        for (int m = t.class_start[key]; m < end; m += 16) {
            const __mmask16 lanes =
                end - m >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (end - m)) - 1);
            const __m128i tol = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.tolerance + m));
            const __mmask16 any = _mm_mask_cmpge_epu8_mask(lanes, tol, least);
            auto at = [&](const uint16_t* p) {
                return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + m));
            };
            __m256i count[4], sum[4];
            for (int i = 0; i < 4; ++i) {
                count[i] = at(t.coding + member_count_column(i));
                sum[i] = at(t.coding + member_sum_column(i));
            }
            const __m256i error = at(t.error);
            auto bound = [&](const __m256i* dx) {
                __m256i b = _mm256_setzero_si256();
                for (int i = 0; i < 4; ++i)
                    b = _mm256_add_epi16(
                        b, _mm256_subs_epu16(_mm256_mullo_epi16(count[i], dx[i]), sum[i]));
                return b;
            };
            const __mmask16 pass[2] = {
                _mm256_mask_cmple_epu16_mask(_mm_mask_cmpge_epu8_mask(any, tol, below0),
                                             _mm256_add_epi16(bound(d[0]), tie0), error),
                _mm256_mask_cmple_epu16_mask(_mm_mask_cmpge_epu8_mask(any, tol, below1),
                                             _mm256_add_epi16(bound(d[1]), tie1), error)};
            const __m256i order = _mm256_maskz_loadu_epi16(pass[0] | pass[1], t.order + m);
            for (int x = 0; x < 2; ++x) {
                const int c = std::popcount(unsigned(pass[x]));
                const __mmask16 head = __mmask16((1u << c) - 1);
                _mm256_mask_storeu_epi16(slots[x] + found[x], head,
                                         _mm256_maskz_compress_epi16(pass[x], order));
                _mm256_mask_storeu_epi16(errors[x] + found[x], head,
                                         _mm256_maskz_compress_epi16(pass[x], error));
                found[x] += c;
            }
            if (any != 0xFFFF)
                break;
        }
    }
    out[0].count = found[0];
    out[1].count = found[1];
}

// Class k = 4j + i wants distances[2j + i]: 64 classes at a time pick their bytes from the 64
// from distances[k / 2] with one byte permute, and the passing keys are compressed 32 at a time.
int select_classes(const uint8_t* distances, const uint8_t* limit, uint16_t* out)
{
    alignas(64) static constexpr auto spread = [] {
        std::array<uint8_t, 64> index{};
        for (int c = 0; c < 64; ++c)
            index[c] = uint8_t(2 * (c >> 2) + (c & 3));
        return index;
    }();
    alignas(64) static constexpr auto first_keys = [] {
        std::array<uint16_t, 32> keys{};
        for (int c = 0; c < 32; ++c)
            keys[c] = uint16_t(c);
        return keys;
    }();
    const __m512i pick = _mm512_load_si512(spread.data());
    const __m512i iota = _mm512_load_si512(first_keys.data());
    int n = 0;
    for (int k = 0; k < class_count; k += 64) {
        // Only entries below palette_size and classes below class_count are read.
        const int entries = palette_size - k / 2, classes = class_count - k;
        const __mmask64 bytes = entries >= 64 ? ~__mmask64(0) : (__mmask64(1) << entries) - 1;
        const __mmask64 lanes = classes >= 64 ? ~__mmask64(0) : (__mmask64(1) << classes) - 1;
        const __m512i wanted = _mm512_maskz_permutexvar_epi8(
            ~__mmask64(0), pick, _mm512_maskz_loadu_epi8(bytes, distances + k / 2));
        const __mmask64 pass =
            _mm512_mask_cmplt_epu8_mask(lanes, wanted, _mm512_maskz_loadu_epi8(lanes, limit + k));
        for (int h = 0; h < 2; ++h) {
            const __mmask32 p = __mmask32(pass >> (32 * h));
            const __m512i keys = _mm512_maskz_compress_epi16(
                p, _mm512_add_epi16(iota, _mm512_set1_epi16(short(k + 32 * h))));
            const int count = std::popcount(p);
            _mm512_mask_storeu_epi16(out + n, __mmask32((uint64_t(1) << count) - 1), keys);
            n += count;
        }
    }
    return n;
}

}  // namespace

const FittingKernels* fitting_kernels_avx512()
{
    const FittingKernels* base = fitting_kernels_avx2();
    if (!base || !__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("avx512vl") || !__builtin_cpu_supports("avx512vbmi") ||
        !__builtin_cpu_supports("avx512vbmi2") || !__builtin_cpu_supports("bmi2"))
        return nullptr;
    // Made at the first call, after the AVX2 table (constant data) it starts from.
    static const FittingKernels table = [base] {
        FittingKernels k = *base;
        k.name = "avx512";
        k.class_survivors = class_survivors;
        k.class_survivors_pair = class_survivors_pair;
        k.select_classes = select_classes;
        k.window_errors = window_errors;
        return k;
    }();
    return &table;
}
