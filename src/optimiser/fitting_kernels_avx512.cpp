// The AVX-512 kernels. This file alone is compiled for AVX-512 (F, BW, VL, VBMI2); its table is
// handed out only when the CPU and the system report all of them.
//
// Only the class scan has a version here: its mask registers take the tolerance cut, the tail
// of a class and the survivors' emission (a compress of their slots) without a branch per
// survivor. Every other entry is the AVX2 one, which 512-bit registers did not make faster.
#include <immintrin.h>

#include <bit>

#include "optimiser/fitting_kernels.h"

namespace {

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
        for (int i = 0; i < 4; ++i)
            d[i] = _mm256_set1_epi16(short(dist[i]));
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

}  // namespace

const FittingKernels* fitting_kernels_avx512()
{
    const FittingKernels* base = fitting_kernels_avx2();
    if (!base || !__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("avx512vl") || !__builtin_cpu_supports("avx512vbmi2"))
        return nullptr;
    // Made at the first call, after the AVX2 table (constant data) it starts from.
    static const FittingKernels table = [base] {
        FittingKernels k = *base;
        k.name = "avx512";
        k.class_survivors = class_survivors;
        return k;
    }();
    return &table;
}
