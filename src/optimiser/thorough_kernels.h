// The thorough search's per-block error loop in lanes: a block's sixteen pixels side by side, one
// byte per channel, against the candidates of one window. Exact for colours on the multiples-of-8
// grid (the quantised source and every colour the start makes), where a channel's distance is 8
// times the distance of its values / 8, so that a distance of three channels fits a byte.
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

// The block's error under the window's first n candidates (3 or 4): the sum over the counted
// pixels of the distance to the nearest candidate, as colour_distance measures it.
int lanes_error(const BlockLanes& block, const WindowLanes& window, int n);

// lanes_error under two windows at once: errors[0] under first, errors[1] under second (AVX2
// where the CPU has it).
void lanes_error_pair(const BlockLanes& block, const WindowLanes& first, const WindowLanes& second,
                      int n, int (&errors)[2]);

// The first of count windows under which the block's error (as lanes_error's) is least.
int lanes_best_window(const BlockLanes& block, const WindowLanes* windows, int count, int n);

// Per pixel, which of the window's first n candidates is nearest (the lowest on ties).
void lanes_nearest(const BlockLanes& block, const WindowLanes& window, int n,
                   std::array<uint8_t, 16>& nearest);

// For count blocks (transparent_block[i] telling which have three candidates), window[i] set to
// the first of window_count windows under which block i's error is least.
void lanes_best_windows(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                        const WindowLanes* windows, int window_count, int16_t* window);

// For count blocks, error[i] lowered to block i's error under the window where that is lower.
void lanes_lower_errors(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                        const WindowLanes& window, int32_t* error);

// Adds to change[c], for each of count colours, how the block's error under the window's first n
// candidates (as lanes_error's) changes when candidate changed (below n) takes colour c instead.
void lanes_change_errors(const BlockLanes& block, const WindowLanes& window, int n, int changed,
                         const ColourLanes* colours, int count, int32_t* change);

// lanes_change_errors for one colour and every candidate below n in turn: adds to change[c] how
// the block's error changes when candidate c alone takes the colour instead.
void lanes_candidate_change_errors(const BlockLanes& block, const WindowLanes& window, int n,
                                   const ColourLanes& colour, int32_t* change);

// lanes_error, lanes_nearest and lanes_best_window one pixel at a time, as a CPU without SSE2
// runs them.
int lanes_error_plain(const BlockLanes& block, const WindowLanes& window, int n);
void lanes_nearest_plain(const BlockLanes& block, const WindowLanes& window, int n,
                         std::array<uint8_t, 16>& nearest);
int lanes_best_window_plain(const BlockLanes& block, const WindowLanes* windows, int count, int n);
void lanes_change_errors_plain(const BlockLanes& block, const WindowLanes& window, int n,
                               int changed, const ColourLanes* colours, int count, int32_t* change);
void lanes_candidate_change_errors_plain(const BlockLanes& block, const WindowLanes& window, int n,
                                         const ColourLanes& colour, int32_t* change);

// The same, sixteen lanes at a time (the form of any x86-64); lanes_best_windows and
// lanes_lower_errors take the AVX2 form, two blocks at a time, where the CPU has it.
void lanes_best_windows_sse2(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                             const WindowLanes* windows, int window_count, int16_t* window);
void lanes_lower_errors_sse2(const BlockLanes* blocks, const uint8_t* transparent_block, int count,
                             const WindowLanes& window, int32_t* error);
