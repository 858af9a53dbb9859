// Small steps over colours and entries that the thorough search and its moves share.
#pragma once

#include <array>
#include <cstdint>

#include "optimiser/coding.h"
#include "optimiser/mutation.h"
#include "optimiser/texture_job.h"

// Channel k (0 blue, 1 green, 2 red) of a colour.
inline int channel(uint32_t c, int k) { return int((c >> (8 * k)) & 0xFF); }

// The lower median of a histogram of count channel values / 8, as a channel value.
inline int histogram_median(const std::array<int32_t, 32>& h, int count)
{
    const int rank = (count + 1) / 2;
    int seen = 0;
    for (size_t v = 0; v < 32; ++v) {
        seen += h[v];
        if (seen >= rank)
            return int(v) * 8;
    }
    return 248;
}

// The colour on the grid of the quantised source (multiples of 8), never black.
inline uint32_t on_grid(uint32_t c)
{
    c &= 0xFFF8F8F8;
    return is_transparent(c) ? never_black : c;
}

// The entries of its window a block's pixels may take: three for a block holding a transparent
// pixel (transparent black is its fourth), else four.
inline int candidates(bool transparent_block) { return transparent_block ? 3 : 4; }

// The nearest of the n colours at palette[w..] and its distance, lowest index on ties (as the
// fitting codes).
inline int nearest_entry(uint32_t p, const uint32_t* palette, int w, int n, int& distance)
{
    int best = 0;
    distance = 768;
    for (int k = 0; k < n; ++k) {
        const int d = colour_distance(p, palette[w + k]);
        if (d < distance) {
            distance = d;
            best = k;
        }
    }
    return w + best;
}
inline int nearest_entry(uint32_t p, const uint32_t* palette, int w, int n)
{
    int distance;
    return nearest_entry(p, palette, w, n, distance);
}

// Writes entry e, advancing its change counter when the value changes.
inline void set_entry(TextureJob& job, int e, uint32_t colour)
{
    if (job.palette[e] == colour)
        return;
    job.palette[e] = colour;
    ++job.change_count[e];
}
