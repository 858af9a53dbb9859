// The arguments every kernel expects (FittingKernels, fitting_kernels.h), as predicates: the
// SIMD versions assert them before they run, so that in a build with asserts on a bad argument
// stops there instead of reading past a table in a wide load. Each takes the arguments of the
// kernel of its name (those it can check) and is true when they are as the table says.
#pragma once

#include <cassert>
#include <cstdint>

#include "optimiser/fast/kernels/fitting_kernels.h"

namespace kernel_checks {

// n items, each below limit.
template <typename T>
inline bool all_below(const T* items, int n, int limit)
{
    if (n > 0 && items == nullptr)
        return false;
    for (int i = 0; i < n; ++i)
        if (int(items[i]) < 0 || int(items[i]) >= limit)
            return false;
    return true;
}

inline bool window_error(int w) { return valid_window(w); }

inline bool window_errors(const PackedBlock* blocks, const uint8_t* opaque, int w,
                          const uint16_t* slots, int n, const uint16_t* errors)
{
    return blocks && opaque && valid_window(w) && n >= 0 && n <= block_count &&
        (n == 0 || errors) && all_below(slots, n, block_count);
}

inline bool block_errors(const uint8_t* halves, int n, const uint16_t* errors)
{
    return n >= 0 && n <= window_count + 1 && (n == 0 || errors) &&
        all_below(halves, n, window_count);
}

inline bool code_stats(int w, const uint8_t* counts, const uint16_t* sums)
{
    return valid_window(w) && counts && sums;
}

inline bool code_block(const uint32_t* palette, int w, const uint32_t* out, int pitch_pixels)
{
    return palette && valid_window(w) && out && pitch_pixels >= 4;
}

inline bool box_bounds(int slot, const uint8_t* bounds)
{
    return slot >= 0 && slot < block_count && bounds;
}

inline bool entry_distances(int w, const uint8_t* distances)
{
    return valid_window(w) && distances;
}

inline bool reference_bounds(const uint16_t* const* tables, const uint8_t* counts,
                             const uint16_t* sums, int n, const uint16_t* bounds)
{
    if (!tables || !counts || !sums || !bounds || n < 0 || n > 128 || n % 16 != 0)
        return false;
    for (int i = 0; i < 4; ++i)
        if (counts[i] != 0 && !tables[i])
            return false;
    return true;
}

inline bool class_survivors(const MemberTable& members, const uint16_t* keys, int n,
                            const uint8_t* distances, int w, const uint16_t* out)
{
    return members.coding && members.error && members.tolerance && members.class_start &&
        members.order && n >= 0 && n <= class_count && all_below(keys, n, class_count) &&
        distances && (w == -1 || valid_window(w)) && out;
}

inline bool class_survivors_pair(const MemberTable& members, const uint16_t* keys, int n,
                                 const uint8_t* const* distances, const int* w,
                                 const Survivors* out)
{
    return distances && w && out && out[0].slots && out[1].slots && out[0].errors &&
        out[1].errors && class_survivors(members, keys, n, distances[0], w[0], out[0].slots) &&
        class_survivors(members, keys, n, distances[1], w[1], out[1].slots);
}

inline bool select_classes(const uint8_t* distances, const uint8_t* limit, const uint16_t* out)
{
    return distances && limit && out;
}

template <typename T>
inline bool select_windows(const T* bounds, const uint64_t* mask)
{
    return bounds && mask;
}

inline bool unsettled_blocks(const int16_t* cached_window, const int32_t* cached_error,
                             const uint8_t* best_window_half, const uint16_t* best_error,
                             const uint8_t* coded_window_half, const uint8_t* changed,
                             const uint8_t* recode, const uint64_t* flags)
{
    // Any window, half and error may be given: the kernel flags those out of range.
    return cached_window && cached_error && best_window_half && best_error && coded_window_half &&
        changed && recode && flags;
}

inline bool blocks_to_rewrite(const uint8_t* coded_window_half, const uint8_t* held_window_half,
                              const uint8_t* windows, const uint64_t* flags)
{
    return held_window_half && windows && flags &&
        all_below(coded_window_half, block_count, window_count);
}

inline bool errors_within(const uint16_t* errors, const uint16_t* reach, int n, const uint16_t* at)
{
    return n >= 0 && n <= block_count + 16 && (n == 0 || (errors && reach && at));
}

inline bool image_distance(const uint32_t* a, const uint32_t* b, int count)
{
    return a && b && count >= 0 && count % 64 == 0;
}

}  // namespace kernel_checks
