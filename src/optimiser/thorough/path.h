// The order of the thorough search's start groups: a short open path through their mean
// colours, so that neighbouring groups, which share a window, are alike.
#pragma once

#include <array>
#include <cstdint>

// The start's groups of four colours: group g is palette[4g..4g+3].
inline constexpr int thorough_group_count = 64;

// The per-channel mean (rounded down) of group g's four colours.
//   palette: 4 * thorough_group_count readable colours; 0 <= g < thorough_group_count
uint32_t group_mean(const uint32_t* palette, int g);

// An open path through the groups' mean colours, short by nearest neighbour and then 2-opt:
// path holds every group once, starting with the one whose mean is nearest black (the lowest
// index among equals). Integer arithmetic only, so the same on every machine.
void order_groups(const uint32_t* palette, std::array<int, thorough_group_count>& path);
