// What the files of the AVX2 table share: the kernels of kernels_avx2_scans.cpp that the table in
// kernels_avx2.cpp points to, and the exact 16-bit block error that the 8-bit block kernels of
// both the AVX2 and the AVX-512 files fall back on. Only files compiled with -mavx2 include this,
// and nothing here runs unless the CPU has AVX2. The arguments and results are those of the
// FittingKernels entries of the same names.
#pragma once

#include "optimiser/fast/kernels/fitting_kernels.h"

namespace avx2 {

// The block's error under window w, in 16-bit lanes: exact for any block, for those with a pixel
// whose least distance reaches 255, which the 8-bit kernels cannot measure.
int window_error_wide(const PackedBlock& block, const PaletteChannels& palette, int w,
                      bool transparent);

// window_errors' walk over its slots for the versions that measure four blocks at once:
// four(s, out) writes the errors of blocks s[0..3] to out[0..3]. The last one to three blocks
// are padded with copies of the last.
template <typename Four>
__attribute__((always_inline)) inline void
in_fours(const PackedBlock* blocks, const uint16_t* slots, int n, uint16_t* errors, Four&& four)
{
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

// Of four blocks s[0..3] measured in 8-bit lanes, those with a lane at 255 (bits 16q to 16q + 15
// of saturated for block q) measured again exactly into out[q].
__attribute__((always_inline)) inline void
measure_saturated_again(uint64_t saturated, const PackedBlock* blocks, const uint8_t* opaque,
                        const PaletteChannels& palette, int w, const uint16_t* s, uint16_t* out)
{
    for (int q = 0; q < 4; ++q)
        if ((saturated >> (16 * q)) & 0xFFFF)
            out[q] = uint16_t(window_error_wide(blocks[s[q]], palette, w, opaque[s[q]] == 0));
}

void box_bounds(const BlockBoxes& boxes, int slot, const PaletteChannels& palette, uint8_t* bounds);
void entry_distances(const PaletteChannels& palette, int w, uint8_t* distances);
void colour_distances(uint32_t colour, const PaletteChannels& palette, uint16_t* distances);
void reference_bounds(const uint16_t* const* tables, const uint8_t* counts, const uint16_t* sums,
                      int n, uint16_t* bounds);
int class_survivors(const MemberTable& members, const uint16_t* keys, int n,
                    const uint8_t* distances, int w, uint16_t* out);
void class_survivors_pair(const MemberTable& members, const uint16_t* keys, int n,
                          const uint8_t* const* distances, const int* w, Survivors* out);
int select_classes(const uint8_t* distances, const uint8_t* limit, uint16_t* out);
void select_windows(const uint16_t* bounds, int limit, uint64_t* mask, int& first);
void select_windows8(const uint8_t* bounds, int limit, uint64_t* mask, int& first);
void unsettled_blocks(const int16_t* cached_window, const int32_t* cached_error,
                      const uint8_t* best_window_half, const uint16_t* best_error,
                      const uint8_t* coded_window_half, const uint8_t* changed,
                      const uint8_t* recode, uint64_t* flags);
void blocks_to_rewrite(const uint8_t* coded_window_half, const uint8_t* held_window_half,
                       const uint8_t* windows, uint64_t* flags);
int errors_within(const uint16_t* errors, const uint16_t* reach, int n, uint16_t* at);
int32_t image_distance(const uint32_t* a, const uint32_t* b, int count);

}  // namespace avx2
