// The coding's vocabulary, shared by the plain and the fast fitting and by every search: the
// texture's size, its 4x4 blocks, the windows of four consecutive palette entries a block takes
// its colours from, and the colour distance. Every block of the texture takes its colours from
// one window starting at an even index w (0, 2, ..., 252); a block holding a transparent pixel
// uses entries w, w+1, w+2 and transparent black instead of entry w+3.
#pragma once

#include <cstdint>

inline constexpr int texture_size = 256;
inline constexpr int texture_pixels = texture_size * texture_size;
inline constexpr int palette_size = 256;
inline constexpr int block_columns = 64;                           // 4x4 blocks per row and column
inline constexpr int block_count = block_columns * block_columns;  // 4096
inline constexpr int32_t unfitted_block_error = 0x100000;  // above any block's error (16 * 765)

inline constexpr int window_count = 127;  // w = 0, 2, ..., 252

// A window index as the fittings take it: even, 0 to 252.
inline constexpr bool valid_window(int w) { return w >= 0 && w <= 252 && (w & 1) == 0; }
// Block column bx and row by, 0 to 63 each (pixels 4 bx to 4 bx + 3, 4 by to 4 by + 3).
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
