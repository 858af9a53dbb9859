// The thorough search's per-block error loop in lanes: a block's sixteen pixels side by side, one
// byte per channel, against the candidates of one window. Exact for colours on the multiples-of-8
// grid (the quantised source and every colour the search makes), where a channel's distance is 8
// times the distance of its values / 8, so that a distance of three channels fits a byte.
//
// The kernels sit behind one table of function pointers: a scalar one (a lane at a time, for a
// CPU without SSE2), the SSE2 one (sixteen lanes at a time, any x86-64) and, in builds with
// PALETTISE_SIMD, an AVX2 one that takes two blocks (or one block under two windows) at a time.
// The widest the CPU runs is chosen once, at the first call of thorough_kernels(); every table
// gives exactly the scalar one's results.
#pragma once

#include <array>
#include <cstdint>

// One block: per channel the sixteen pixels' values / 8 in row order, and 0xFF for each pixel the
// error counts (a transparent pixel of a transparent block does not).
struct BlockLanes {
    alignas(16) std::array<std::array<uint8_t, 16>, 3> channel;
    alignas(16) std::array<uint8_t, 16> counted;
};

// Up to four candidates, each channel's value / 8 in all sixteen lanes.
struct WindowLanes {
    alignas(16) std::array<std::array<std::array<uint8_t, 16>, 3>, 4> colour;
};

// One colour, each channel's value / 8 in all sixteen lanes.
struct ColourLanes {
    alignas(16) std::array<std::array<uint8_t, 16>, 3> channel;
};

// Whether every pixel is on the grid, so that the lanes are exact for the block.
bool make_block_lanes(const uint32_t* pixels, bool transparent_block, BlockLanes& lanes);
void make_window_lanes(const uint32_t* colours, int n, WindowLanes& lanes);
void make_colour_lanes(uint32_t colour, ColourLanes& lanes);

// n is the number of candidates a block takes: 3 for a transparent block, else 4.
struct ThoroughKernels {
    // The block's error under the window's first n candidates: the sum over the counted pixels
    // of the distance to the nearest candidate, as colour_distance measures it.
    int (*error)(const BlockLanes& block, const WindowLanes& window, int n);
    // error under two windows at once: errors[0] under first, errors[1] under second.
    void (*error_pair)(const BlockLanes& block, const WindowLanes& first, const WindowLanes& second,
                       int n, int (&errors)[2]);
    // Per pixel, which of the window's first n candidates is nearest (the lowest on ties).
    void (*nearest)(const BlockLanes& block, const WindowLanes& window, int n,
                    std::array<uint8_t, 16>& nearest);
    // The first of count windows under which the block's error is least.
    int (*best_window)(const BlockLanes& block, const WindowLanes* windows, int count, int n);
    // For count blocks (transparent_block[i] telling which have three candidates), window[i] set
    // to the first of window_count windows under which block i's error is least.
    void (*best_windows)(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                         const WindowLanes* windows, int window_count, int16_t* window);
    // For count blocks, error[i] lowered to block i's error under the window where that is lower.
    void (*lower_errors)(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                         const WindowLanes& window, int32_t* error);
    // Adds to change[c], for each of count colours, how the block's error under the window's
    // first n candidates changes when candidate changed (below n) takes colour c instead.
    void (*change_errors)(const BlockLanes& block, const WindowLanes& window, int n, int changed,
                          const ColourLanes* colours, int count, int32_t* change);
    // change_errors for one colour and every candidate below n in turn: adds to change[c] how
    // the block's error changes when candidate c alone takes the colour instead.
    void (*candidate_change_errors)(const BlockLanes& block, const WindowLanes& window, int n,
                                    const ColourLanes& colour, int32_t* change);
};

const ThoroughKernels& thorough_kernels_scalar();
// None when the build has no such version or the CPU cannot run it.
const ThoroughKernels* thorough_kernels_sse2();
const ThoroughKernels* thorough_kernels_avx2();

// The widest version the CPU runs, chosen at the first call.
const ThoroughKernels& thorough_kernels();
