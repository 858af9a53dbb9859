// The progress display: per slot, the quantised source, the coded result, a difference view and
// the palette. Two slots fill one 1024 x 512 window and the title carries both jobs' statistics;
// more slots share a grid of smaller panels and the title carries the totals.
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
// With dash_before_first_trial, a job not yet measured shows "name - -" instead of "0/0 = 0",
// which would read as a perfect result.
std::string format_status(const TextureJob& job, bool dash_before_first_trial = false);

// Where the slots go. Up to two slots: side by side at full size in 1024 x 512 (slot i from
// x = 512 * i), the layout draw_slot draws. More: a grid of columns x rows cells, each slot's four
// panels shrunk by shrink (2, 4, 8 or 16: the largest panels whose grid fits 1920 x 1080), slot i
// in column i % columns, row i / columns. A labelled grid has a strip of label_height (one line
// of text) under each slot's panels for its label (format_label); up to two slots have none.
struct SlotLayout {
    int shrink = 1;
    int columns = 2;
    int rows = 1;
    int width = window_width;
    int height = window_height;
    int label_height = 0;
};
SlotLayout layout_for(int slots, bool labelled = false);

// draw_slot and draw_source for a slot of the layout. Shrunk panels show every shrink-th pixel
// of every shrink-th row (the top-left pixel of each shrink x shrink square), each swatch as a
// square of 16 / shrink. The caller holds the job's mutex for draw_slot_in.
void draw_slot_in(Screen& screen, const SlotLayout& layout, int i, const TextureJob& job);
void draw_source_in(Screen& screen, const SlotLayout& layout, int i, const TextureJob& job);

// What slot i shows when it takes a new texture, all at once: its source, the other three panels
// black and, in a labelled layout, its label. The job's worker must not be running.
void draw_new_texture_in(Screen& screen, const SlotLayout& layout, int i, const TextureJob& job);

// A grid slot's label, the texture's name and its best error, "stone.bmp 65536" ("-" before the
// first measured trial), cut to columns characters: the name is shortened first, ending in "~".
// The caller holds the job's mutex.
std::string format_label(const TextureJob& job, size_t columns);

// The totals of a run: "palettise - 3/40 done, 1234 trials/s", the title when there are more
// than two slots.
std::string format_totals(int done, int all, double trials_per_second);
