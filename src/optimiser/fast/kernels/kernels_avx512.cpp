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
#include <cassert>

#include "optimiser/fast/kernels/kernel_checks.h"
#include "optimiser/fast/kernels/kernels_avx2.h"

namespace {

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
    assert(kernel_checks::window_errors(blocks, opaque, w, slots, n, errors));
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
        avx2::measure_saturated_again(saturated, blocks, opaque, palette, w, s, out);
    };
    avx2::in_fours(blocks, slots, n, errors, four);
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
    assert(kernel_checks::class_survivors(table, keys, n, distances, w, out));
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

// Byte permutes that spread a class's eight distances (bytes 0-3 window 0's to the class's four
// entries, 4-7 window 1's) over 16-bit lanes, both windows in one register. For eight members:
// entry8[i] gives lanes 0-7 byte i and lanes 8-15 byte 4 + i, their high bytes from byte 8 (the
// distances are loaded zero-extended, so it is 0), cut8[o] gives bytes 0-7 byte o and bytes 8-15
// byte 4 + o (the cuts of a class of entry offset o against eight tolerances twice); entry16 and
// cut16 the same for sixteen. interleave makes the eight distances of windows 2j to 2j + 14 from
// the two tables' entries 2j on, and lanes8[c] is the lanes of the first c members of both windows.
struct PairSpread {
    alignas(64) uint8_t entry16[4][64];
    alignas(64) uint8_t interleave[64];
    alignas(32) uint8_t entry8[4][32];
    alignas(32) uint8_t cut16[4][32];
    alignas(16) uint8_t cut8[4][16];
    uint16_t lanes8[9];
};
constexpr PairSpread pair_spread = [] {
    PairSpread t{};
    for (int i = 0; i < 4; ++i) {
        for (int lane = 0; lane < 32; ++lane) {
            t.entry16[i][2 * lane] = uint8_t(lane < 16 ? i : 4 + i);
            t.entry16[i][2 * lane + 1] = 8;
            t.cut16[i][lane] = uint8_t(lane < 16 ? i : 4 + i);
        }
        for (int lane = 0; lane < 16; ++lane) {
            t.entry8[i][2 * lane] = uint8_t(lane < 8 ? i : 4 + i);
            t.entry8[i][2 * lane + 1] = 8;
            t.cut8[i][lane] = uint8_t(lane < 8 ? i : 4 + i);
        }
    }
    for (int b = 0; b < 64; ++b) {
        const int j = b / 8, i = b % 8;
        t.interleave[b] = uint8_t(i < 4 ? 2 * j + i : 64 + 2 * j + i - 4);
    }
    for (int c = 0; c <= 8; ++c)
        t.lanes8[c] = uint16_t(((1u << c) - 1) * 0x101u);
    return t;
}();

// class_survivors' scan for two windows with both in one register: a class's first eight
// members in 256 bits (lanes 0-7 window 0, 8-15 window 1), since most classes end within them,
// then sixteen at a time in 512 bits (lanes 0-15 and 16-31). Each class costs one load of its
// eight distances and five byte permutes (four more past its first eight members); a class ends
// at the first member below both cuts.
void class_survivors_pair(const MemberTable& table, const uint16_t* keys, int n,
                          const uint8_t* const* distances, const int* w, Survivors* out)
{
    assert(kernel_checks::class_survivors_pair(table, keys, n, distances, w, out));
    // Every window's eight distances, made once for all the classes of the call.
    alignas(64) uint64_t pair[window_count + 1];
    {
        const __m512i pick = _mm512_load_si512(pair_spread.interleave);
        for (int j = 0; j < window_count; j += 8) {
            // Entries past the last are not read.
            const int entries = palette_size - 2 * j;
            const __mmask64 bytes =
                entries >= 64 ? ~__mmask64(0) : _bzhi_u64(~uint64_t(0), unsigned(entries));
            _mm512_store_si512(
                pair + j,
                _mm512_permutex2var_epi8(_mm512_maskz_loadu_epi8(bytes, distances[0] + 2 * j), pick,
                                         _mm512_maskz_loadu_epi8(bytes, distances[1] + 2 * j)));
        }
    }
    const MemberTable t = table;
    const int w0 = w[0], w1 = w[1];
    uint16_t* slots0 = out[0].slots;
    uint16_t* slots1 = out[1].slots;
    uint16_t* errors0 = out[0].errors;
    uint16_t* errors1 = out[1].errors;
    auto table8 = [](const uint8_t* p) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    };
    const __m256i spread8[4] = {table8(pair_spread.entry8[0]), table8(pair_spread.entry8[1]),
                                table8(pair_spread.entry8[2]), table8(pair_spread.entry8[3])};
    // A member passes when bound + tie <= error, tie being 1 in the lanes of a window that cannot
    // win a tie (w >= v) and 0 in the others. Keys rise, so the ties change only where v passes w0
    // or w1: they hold up to v = edge.
    __m256i tie8 = _mm256_setzero_si256();
    __m512i tie16 = _mm512_setzero_si512();
    int edge = -1;
    for (const uint16_t* k = keys; k != keys + n; ++k) {
        const int key = *k;
        const int v = window_of_half(class_window_half(key));
        if (v > edge) {
            tie8 = _mm256_maskz_mov_epi16(
                __mmask16((w0 >= v ? 0x00FF : 0) | (w1 >= v ? 0xFF00 : 0)), _mm256_set1_epi16(1));
            tie16 = _mm512_maskz_mov_epi16(
                __mmask32((w0 >= v ? 0x0000FFFFu : 0) | (w1 >= v ? 0xFFFF0000u : 0)),
                _mm512_set1_epi16(1));
            edge = w0 >= v && (w1 < v || w0 <= w1) ? w0
                : w1 >= v                          ? w1
                                                   : window_of_half(window_count);
        }
        int m = t.class_start[key];
        const int end = t.class_start[key + 1];
        const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair + v / 2));
        const int offset = class_entry_offset(key);
        // Tolerances fall, so the scan goes on past a group exactly when members follow it and
        // its last member is within the lesser cut: tested on scalars, whose loads come sooner
        // than the vector compare (a guess of this branch is often wrong).
        const uint8_t* const cuts = reinterpret_cast<const uint8_t*>(pair + v / 2) + offset;
        const int least = cuts[0] < cuts[4] ? cuts[0] : cuts[4];
        {
            __m256i d[4];
            for (int i = 0; i < 4; ++i)
                d[i] = _mm256_maskz_permutexvar_epi8(~__mmask32(0), spread8[i],
                                                     _mm256_zextsi128_si256(eight));
            const __m128i cut = _mm_shuffle_epi8(
                eight, _mm_load_si128(reinterpret_cast<const __m128i*>(pair_spread.cut8[offset])));
            // (An empty class has no lanes.)
            const int left = end - m;
            const __mmask16 lanes = pair_spread.lanes8[left < 8 ? left : 8];
            uint64_t tolerance;
            __builtin_memcpy(&tolerance, t.tolerance + m, 8);
            const __mmask16 kept =
                _mm_mask_cmpge_epu8_mask(lanes, _mm_set1_epi64x(int64_t(tolerance)), cut);
            auto at = [&](const uint16_t* p) {
                return _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + m)));
            };
            __m256i bound = tie8;
            for (int i = 0; i < 4; ++i)
                bound = _mm256_add_epi16(
                    bound,
                    _mm256_subs_epu16(
                        _mm256_mullo_epi16(at(t.coding + member_count_column(i)), d[i]),
                        at(t.coding + member_sum_column(i))));
            const __m256i error = at(t.error);
            const __mmask16 pass = _mm256_mask_cmple_epu16_mask(kept, bound, error);
            const __mmask8 pass0 = __mmask8(pass), pass1 = __mmask8(pass >> 8);
            // The order has no padding: only the lanes that pass are read.
            const __m128i order = _mm_maskz_loadu_epi16(__mmask8(pass0 | pass1), t.order + m);
            const __m128i error8 = _mm256_castsi256_si128(error);
            // Whole registers of eight: the lists may be written eight entries past their end.
            auto append = [](uint16_t*& to, __m128i values, __mmask8 which) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                                 _mm_maskz_compress_epi16(which, values));
            };
            append(slots0, order, pass0);
            append(errors0, error8, pass0);
            slots0 += std::popcount(unsigned(pass0));
            errors0 += std::popcount(unsigned(pass0));
            append(slots1, order, pass1);
            append(errors1, error8, pass1);
            slots1 += std::popcount(unsigned(pass1));
            errors1 += std::popcount(unsigned(pass1));
            if (left <= 8 || t.tolerance[m + 7] < least)
                continue;
        }
        m += 8;
        auto table16 = [](const uint8_t* p) {
            return _mm512_load_si512(reinterpret_cast<const __m512i*>(p));
        };
        const __m512i all = _mm512_zextsi128_si512(eight);
        __m512i d[4];
        for (int i = 0; i < 4; ++i)
            d[i] =
                _mm512_maskz_permutexvar_epi8(~__mmask64(0), table16(pair_spread.entry16[i]), all);
        const __m256i cut = _mm256_maskz_permutexvar_epi8(
            ~__mmask32(0),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(pair_spread.cut16[offset])),
            _mm256_zextsi128_si256(eight));
        for (; m < end; m += 16) {
            const int left = end - m;
            const __mmask32 lanes =
                left >= 16 ? __mmask32(0xFFFFFFFF) : __mmask32(((1u << left) - 1) * 0x10001u);
            const __mmask32 kept =
                _mm256_mask_cmpge_epu8_mask(lanes,
                                            _mm256_broadcastsi128_si256(_mm_loadu_si128(
                                                reinterpret_cast<const __m128i*>(t.tolerance + m))),
                                            cut);
            auto at = [&](const uint16_t* p) {
                return _mm512_maskz_broadcast_i64x4(
                    __mmask8(0xFF), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + m)));
            };
            __m512i bound = tie16;
            for (int i = 0; i < 4; ++i)
                bound = _mm512_add_epi16(
                    bound,
                    _mm512_subs_epu16(
                        _mm512_mullo_epi16(at(t.coding + member_count_column(i)), d[i]),
                        at(t.coding + member_sum_column(i))));
            const __m256i error16 =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.error + m));
            const __mmask32 pass = _mm512_mask_cmple_epu16_mask(
                kept, bound, _mm512_maskz_broadcast_i64x4(__mmask8(0xFF), error16));
            const __mmask16 pass0 = __mmask16(pass), pass1 = __mmask16(pass >> 16);
            const __m256i order = _mm256_maskz_loadu_epi16(__mmask16(pass0 | pass1), t.order + m);
            auto append = [](uint16_t* to, __m256i values, __mmask16 which, int count) {
                _mm256_mask_storeu_epi16(to, __mmask16(_bzhi_u32(0xFFFF, unsigned(count))),
                                         _mm256_maskz_compress_epi16(which, values));
            };
            const int c0 = std::popcount(unsigned(pass0)), c1 = std::popcount(unsigned(pass1));
            append(slots0, order, pass0, c0);
            append(errors0, error16, pass0, c0);
            slots0 += c0;
            errors0 += c0;
            append(slots1, order, pass1, c1);
            append(errors1, error16, pass1, c1);
            slots1 += c1;
            errors1 += c1;
            if (left <= 16 || t.tolerance[m + 15] < least)
                break;
        }
    }
    out[0].count = int(slots0 - out[0].slots);
    out[1].count = int(slots1 - out[1].slots);
}

// Class k = 4j + i wants distances[2j + i]: 64 classes at a time pick their bytes from the 64
// from distances[k / 2] with one byte permute, and the passing keys are compressed 32 at a time.
int select_classes(const uint8_t* distances, const uint8_t* limit, uint16_t* out)
{
    assert(kernel_checks::select_classes(distances, limit, out));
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
