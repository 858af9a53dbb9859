// Palette mutation: one random change per trial, drawn from the worker's own generator.
//
// Kind r1 mod 3 of the draws r1, r2, r3: 0 sets or clears one bit of one entry (with r2); 1 copies
// one source pixel into one entry; 2 draws r4 and copies 2 + r4 mod 5 source pixels, each into a
// random entry. Every write advances the entry's change_count (mod 256), even one that leaves the
// value as it was, and an entry whose 24 colour bits would be zero is stored as 0x080808.
#pragma once

#include "optimiser/texture_job.h"
#include "platform/random.h"

inline constexpr uint32_t never_black = 0x080808;

void mutate_palette(TextureJob& job, Rng& rng);

// Draws a, then b; the entry is ((b * 32768) ^ a) mod 256.
int random_entry(Rng& rng);

// Entry random_entry(rng) gets bit (r & 15) + ((r >> 4) & 7) set to (r >> 8) & 1.
void set_palette_bit(TextureJob& job, int r, Rng& rng);

// Entry random_entry(rng) gets source pixel ((d * 32768) ^ c) & 0xFFFF of the next draws c, d.
void copy_source_pixel(TextureJob& job, Rng& rng);

// The arithmetic of the draws, on its own.
inline int entry_from_draws(int a, int b) { return ((b * 32768) ^ a) & 0xFF; }
inline int pixel_from_draws(int c, int d) { return ((d * 32768) ^ c) & 0xFFFF; }
inline int bit_from_draw(int r) { return (r & 15) + ((r >> 4) & 7); }
