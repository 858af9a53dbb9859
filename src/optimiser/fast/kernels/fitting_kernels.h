// The hot arithmetic of the fast fitting, as pure functions over packed blocks, colour boxes and
// the palette, behind one table of function pointers.
//
// Each kernel has a portable scalar version; builds with PALETTISE_SIMD on x86-64 add an AVX2
// table (SSE2 versions measured no faster than the scalar ones on real trials, so there are none)
// and an AVX-512 one (F, BW, VL, VBMI, VBMI2, with BMI2), which is the AVX2 table with its own
// versions of the kernels that measured faster in 512-bit or masked form. The widest table the CPU
// runs is chosen once, at the first call of fitting_kernels(); only the SIMD files are compiled for
// the wider instruction sets, and nothing in them runs unless the CPU has them. Every version gives
// exactly the scalar version's results.
#pragma once

#include <cstdint>

#include "image/image.h"
#include "optimiser/coding.h"

// One 4x4 block of the source, its pixels in row order split into channel planes.
struct alignas(64) PackedBlock {
    uint8_t red[16];
    uint8_t green[16];
    uint8_t blue[16];
    // 0xFF where the pixel is transparent (its 24 colour bits zero), else 0. A block with any
    // transparent pixel is a transparent block: those pixels cost 0 and code as 0, and only the
    // window's first three entries are candidates.
    uint8_t transparent[16];
};

// The palette split into channel planes, made once per encoding: 16-bit planes for the block
// kernels (one broadcast load per channel), 8-bit ones for the palette-wide distances. The
// padding past entry 255 keeps whole-register loads in bounds.
struct alignas(64) PaletteChannels {
    uint16_t red16[palette_size];
    uint16_t green16[palette_size];
    uint16_t blue16[palette_size];
    uint8_t red8[palette_size + 32];
    uint8_t green8[palette_size + 32];
    uint8_t blue8[palette_size + 32];
};

// The colour box of every block (by cache slot): the least and greatest value of each channel
// over the block's opaque pixels; low 255 and high 0 for a block without any.
struct alignas(64) BlockBoxes {
    uint8_t low_red[block_count], low_green[block_count], low_blue[block_count];
    uint8_t high_red[block_count], high_green[block_count], high_blue[block_count];
    uint8_t opaque[block_count];  // 0xFF for an opaque block, 0 for a transparent one
};

// Windows start at even entries, so a window w is stored as w / 2 (its half, 0 to 126) in a byte.
inline constexpr int window_half(int w) { return w >> 1; }
inline constexpr int window_of_half(int j) { return 2 * j; }

// Classes of blocks by best window (its half j) and dominant entry (offset d, 0 to 3, in it).
inline constexpr int class_count = 4 * window_count;
inline constexpr int class_key(int j, int d) { return 4 * j + d; }
inline constexpr int class_window_half(int key) { return key >> 2; }
inline constexpr int class_entry_offset(int key) { return key & 3; }
// The palette entry a class's members are dominated by.
inline constexpr int class_entry(int key)
{
    return 2 * class_window_half(key) + class_entry_offset(key);
}

// Distances that bound errors from below are kept in 8 bits, made no larger than this (so that a
// byte limit of distance_ceiling + 1 lets every distance through).
inline constexpr int distance_ceiling = 254;

// Blocks as members of classes, each coding in columns (see FittingMemo in fast/cache.h).
// Columns can be read up to 16 members past the last.
// The coding columns lie member_column apart in one array, so that a kernel reaches all eight
// from one pointer: column i holds the members' counts of entry i, column 4 + i their sums.
inline constexpr int member_column = block_count + 16;
inline constexpr int member_count_column(int i) { return i * member_column; }
inline constexpr int member_sum_column(int i) { return (4 + i) * member_column; }

struct MemberTable {
    const uint16_t* coding;  // 8 columns, member_column apart
    const uint16_t* error;
    const uint8_t* tolerance;
    const uint16_t* class_start;
    const uint16_t* order;
};

// Where a scan of class members writes its survivors.
struct Survivors {
    uint16_t* slots;
    uint16_t* errors;  // each survivor's error in the member table
    int count;
};

// Arguments of every kernel: a window w is even, 0 to 252; a half j (window 2j) 0 to 126; a slot
// 0 to 4095; counts of blocks, slots or windows no larger than their arrays. The scalar versions
// assert these in debug builds.
struct FittingKernels {
    const char* name;

    // The block's error under window w: per pixel the least colour distance to the candidates
    // (entries w..w+3, or w..w+2 in a transparent block, where transparent pixels cost 0).
    int (*window_error)(const PackedBlock& block, const PaletteChannels& palette, int w,
                        bool transparent);

    // Many blocks under one window: errors[i] = window_error(blocks[slots[i]], palette, w, block
    // transparent), the block being transparent where opaque[slot] is 0.
    void (*window_errors)(const PackedBlock* blocks, const uint8_t* opaque,
                          const PaletteChannels& palette, int w, const uint16_t* slots, int n,
                          uint16_t* errors);

    // One block under many windows: errors[i] = window_error(block, palette, 2 * halves[i],
    // transparent).
    void (*block_errors)(const PackedBlock& block, bool transparent, const PaletteChannels& palette,
                         const uint8_t* halves, int n, uint16_t* errors);

    // How window w codes the block: counts[i] pixels take entry w+i (the lowest-index nearest
    // candidate) at a total distance of sums[i]; transparent pixels of a transparent block count
    // nowhere.
    void (*code_stats)(const PackedBlock& block, const PaletteChannels& palette, int w,
                       bool transparent, uint8_t* counts, uint16_t* sums);

    // Writes the block coded under window w into four rows of out, pitch_pixels apart: each pixel
    // the lowest-index nearest candidate's full 32-bit entry, or 0 for a transparent pixel of a
    // transparent block. Returns whether a pixel written is transparent (is_transparent) where
    // the block's is not, or the other way round: only an entry of zero colour can make it so.
    bool (*code_block)(const PackedBlock& block, const uint32_t* palette, int w, bool transparent,
                       uint32_t* out, int pitch_pixels);

    // bounds[j], j = 0..126: the least distance from the block's box to a candidate of window
    // 2j, at most distance_ceiling; bounds[127] = distance_ceiling. Opaque pixels x bounds[j]
    // is at most the window's error.
    void (*box_bounds)(const BlockBoxes& boxes, int slot, const PaletteChannels& palette,
                       uint8_t* bounds);

    // distances[f], f = 0..255: the least distance from entry f to the four entries of window w,
    // at most distance_ceiling.
    void (*entry_distances)(const PaletteChannels& palette, int w, uint8_t* distances);

    // distances[j], j = 0..126: the least distance from colour to the four entries of window 2j;
    // distances[127] = 0.
    void (*colour_distances)(uint32_t colour, const PaletteChannels& palette, uint16_t* distances);

    // bounds[j], j = 0..n-1: the sum over i of max(0, counts[i] x tables[i][j] - sums[i]),
    // skipping every i whose count is 0. n is a multiple of 16, at most 128; tables hold n values
    // each.
    void (*reference_bounds)(const uint16_t* const* tables, const uint8_t* counts,
                             const uint16_t* sums, int n, uint16_t* bounds);

    // For every class k of keys (k = 4j + d: members whose best window is 2j and whose dominant
    // entry is 2j + d, by falling tolerance) and every member m of it with tolerance[m] >= the
    // distance of entry 2j + d: appends slot order[m] to out when the bound, the sum over i of
    // max(0, count[i][m] x distances[2j + i] - sum[i][m]), is below error[m], or equal to it with
    // w < 2j (window w would win the tie; a w of -1 lets every equal bound through). Returns how
    // many.
    int (*class_survivors)(const MemberTable& members, const uint16_t* keys, int n,
                           const uint8_t* distances, int w, uint16_t* out);

    // class_survivors for two windows at once, each group of members read once for both: for
    // x = 0 and 1, out[x].count = class_survivors(members, keys, n, distances[x], w[x],
    // out[x].slots), and out[x].errors[i] is error[m] of the member m that gave slots[i]. order
    // holds block_count slots; both lists may be written up to 8 entries past the count.
    void (*class_survivors_pair)(const MemberTable& members, const uint16_t* keys, int n,
                                 const uint8_t* const* distances, const int* w, Survivors* out);

    // Writes to out, in increasing order, every class k = 4j + i (k < 508) with
    // distances[2j + i] < limit[k]; returns how many. limit has 32 bytes of padding.
    int (*select_classes)(const uint8_t* distances, const uint8_t* limit, uint16_t* out);

    // mask bit j (j = 0..126, two words) is set where bounds[j] <= limit; first is the lowest j of
    // the least bound.
    void (*select_windows)(const uint16_t* bounds, int limit, uint64_t* mask, int& first);
    void (*select_windows8)(const uint8_t* bounds, int limit, uint64_t* mask, int& first);

    // Bit slot of flags (64 words) is set for every block that may not simply keep its cached
    // window and error (cached_window, cached_error) and its coding: a window outside 0..252 or
    // odd, an error outside 0..65535, a best below the cached error, a window in changed (bit j of
    // the 16 bytes for window 2j) whose best (best_window_half, best_error) is not the cached
    // one, a window in recode, or one other than coded_window_half.
    void (*unsettled_blocks)(const int16_t* cached_window, const int32_t* cached_error,
                             const uint8_t* best_window_half, const uint16_t* best_error,
                             const uint8_t* coded_window_half, const uint8_t* changed,
                             const uint8_t* recode, uint64_t* flags);

    // Bit slot of flags (64 words) is set for every block whose window (coded_window_half,
    // 0..126) is in windows (bit j of the 16 bytes for window 2j) or is not held_window_half.
    void (*blocks_to_rewrite)(const uint8_t* coded_window_half, const uint8_t* held_window_half,
                              const uint8_t* windows, uint64_t* flags);

    // The indices i of 0..n-1, increasing, where errors[i] <= reach[i], into at; returns how many.
    int (*errors_within)(const uint16_t* errors, const uint16_t* reach, int n, uint16_t* at);

    // Sum of |dR| + |dG| + |dB| over count pixel pairs; top bytes ignored. count is a multiple
    // of 64.
    int32_t (*image_distance)(const uint32_t* a, const uint32_t* b, int count);
};

const FittingKernels& fitting_kernels_scalar();
// None when the build has no such version or the CPU cannot run it.
const FittingKernels* fitting_kernels_avx2();
const FittingKernels* fitting_kernels_avx512();

// The fastest version the CPU runs, chosen at the first call.
const FittingKernels& fitting_kernels();

// Builds the palette planes.
void split_palette(const uint32_t* palette, PaletteChannels& channels);
// The same for entries first..first+count-1 alone (the others and the padding keep theirs).
void split_palette_entries(const uint32_t* palette, int first, int count,
                           PaletteChannels& channels);

// Packs block (bx, by) of a 256x256 source.
void pack_block(const Image& source, int bx, int by, PackedBlock& block);
