// The thorough search's plain forms, one pixel at a time and over every block: what the search's
// lanes, its index by window and its kernels must give. Only the tests link them (the library
// thorough_oracles), as the oracles of the search's fast paths.
#pragma once

#include <array>
#include <cstdint>

#include "optimiser/texture_job.h"
#include "optimiser/thorough/search.h"

// build_start_palette, the blocks measured one pixel at a time.
void build_start_palette_plain(ThoroughSearch& s, std::array<uint32_t, palette_size>& palette);

// median_palette, each pixel's entry found one pixel at a time (the entries' pixel counts and
// histograms left in s.scratch as well).
void median_palette_plain(const TextureJob& job, ThoroughSearch& s,
                          std::array<uint32_t, palette_size>& palette);

// worst_pair_move and window_move over every block, pixel by pixel.
void worst_pair_move_plain(TextureJob& job, ThoroughSearch& s);
void window_move_plain(TextureJob& job, ThoroughSearch& s);

// entry_change_bounds, window_entries_change_bounds and entry_median_in_windows pixel by pixel.
void entry_change_bounds_plain(ThoroughSearch& s, const uint32_t* palette, int e,
                               const uint32_t* colours, int count, int* bounds);
void window_entries_change_bounds_plain(ThoroughSearch& s, const uint32_t* palette, int w,
                                        uint32_t colour, int (&bounds)[4]);
uint32_t entry_median_in_windows_plain(ThoroughSearch& s, const uint32_t* palette, int e);
