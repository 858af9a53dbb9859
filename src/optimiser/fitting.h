// Block fitting: every 4x4 block of the texture takes its colours from one window of four
// consecutive palette entries starting at an even index w (0, 2, ..., 252). A block holding a
// transparent pixel uses entries w, w+1, w+2 and transparent black instead of entry w+3.
//
// Arguments, wherever they appear below (checked by assert in debug builds):
// - w: a window, even, 0 to 252.
// - bx, by: block column and row, 0 to 63 (pixels 4 bx to 4 bx + 3, 4 by to 4 by + 3).
// - job: source and result 256x256 images (as load_job makes them).
//
// The job's block cache keeps each block's window and error, so a trial that changed a few
// entries re-tries only the windows holding them (a window is changed when change_count differs
// from accepted_count for any of its four entries).
#pragma once

#include <cstdint>

#include "optimiser/texture_job.h"

inline constexpr int window_count = 127;  // w = 0, 2, ..., 252

// A window index as the functions below take it: even, 0 to 252.
inline constexpr bool valid_window(int w) { return w >= 0 && w <= 252 && (w & 1) == 0; }
inline constexpr bool valid_block(int bx, int by)
{
    return bx >= 0 && bx < block_columns && by >= 0 && by < block_columns;
}

// A pixel whose 24 colour bits are zero, whatever its top byte.
inline bool is_transparent(uint32_t pixel) { return (pixel & 0xFFFFFF) == 0; }

// |dR| + |dG| + |dB|, 0 to 765; top bytes ignored.
inline int colour_distance(uint32_t a, uint32_t b)
{
    auto channel = [](uint32_t x, uint32_t y, int shift) {
        int d = int((x >> shift) & 0xFF) - int((y >> shift) & 0xFF);
        return d < 0 ? -d : d;
    };
    return channel(a, b, 0) + channel(a, b, 8) + channel(a, b, 16);
}

// True when any of entries w..w+3 changed since the counters were last accepted.
bool window_changed(const TextureJob& job, int w);

// The colour coding pixel under window w: 0 for a transparent pixel of a transparent block,
// otherwise the nearest candidate entry (lowest index on equal distance), all 32 bits as stored.
uint32_t nearest_colour(uint32_t pixel, const TextureJob& job, int w, bool transparent_block);

// The block's error under window w, 0 to 12,240.
int window_error(const TextureJob& job, int bx, int by, int w, bool transparent_block);

// Chooses the block's window and stores it with its error in the cache: a full search (lowest
// error, lowest w on ties) when the cached window changed, otherwise only the changed windows
// against the cached error (strictly lower wins). Returns the window; transparent_block tells
// whether any of the block's source pixels is transparent.
int fit_block(TextureJob& job, int bx, int by, bool& transparent_block);

// Fits every block (block rows outer, columns inner) and rewrites all of result.
void encode_blocks(TextureJob& job);

// The straightforward fitting above, kept as the oracle of the fast one.
int fit_block_plain(TextureJob& job, int bx, int by, bool& transparent_block);
void encode_blocks_plain(TextureJob& job);
