// The progress display: per slot, the quantised source, the coded result, a difference view and
// the palette, in one 1024 x 512 window; the title carries both jobs' statistics.
#pragma once

#include <string>

#include "optimiser/texture_job.h"
#include "platform/screen.h"

inline constexpr int window_width = 1024;
inline constexpr int window_height = 512;
inline constexpr const char* title_separator = "  ~~~  ";

// Draws slot i (its half from x = 512 * i): source top left, result top right, source AND NOT
// result bottom left, the 256 entries as 16 x 16 swatches bottom right (entry 16 * row + column
// at (512 * i + 256 + 16 * column, 256 + 16 * row)). The caller holds the job's mutex.
void draw_slot(Screen& screen, int i, const TextureJob& job);

// Draws only the job's source at the top left of slot i, as before the first poll.
void draw_source(Screen& screen, int i, const TextureJob& job);

// name - improvements/iterations = current_error (ms "ms|" last_gain_seconds "s"), e.g.
// "stone.bmp - 12/241 = 65536 (3ms|15s)"; ms is iteration_seconds * 1000 rounded half to even.
// The caller holds the job's mutex.
std::string format_status(const TextureJob& job);
