/*
 * Turns the jobs' images and counters into window pixels and into title or label text. layout_for
 * chooses a grid from the number of slots, and the drawing functions that take a layout place
 * shrunk panels from slot_origin; at shrink 1, draw_slot_in and draw_source_in hand over to
 * draw_slot and draw_source, which work in fixed 512-pixel steps. No state is kept between calls,
 * so a caller must pass the same layout to each drawing call for the cells to line up.
 */
#include "driver/display.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

void put_whole(Screen& screen, int x, int y, const Image& image, PutMode mode)
{
    put_image(screen, x, y, image.pixels, image.width, image.height, image.pitch, mode);
}

// iteration_seconds in whole milliseconds, halves to even (the default rounding mode), held to
// the int32 range so that an absurd duration cannot make the conversion undefined.
int32_t whole_milliseconds(double seconds)
{
    double ms = std::nearbyint(seconds * 1000.0);
    // A NaN compares false with both limits below, so without this test it would reach the
    // conversion, which is undefined for it.
    if (std::isnan(ms))
        return 0;
    if (ms < double(INT32_MIN))
        return INT32_MIN;
    if (ms > double(INT32_MAX))
        return INT32_MAX;
    return int32_t(ms);
}

// The top-left pixel of every shrink x shrink square of each image, combined by how.
template <typename Combine>
void put_shrunk(Screen& screen, int x, int y, int shrink, const Image& a, const Image& b,
                Combine how)
{
    // At shrink 4 the panel is 64 x 64, and its pixel at row 3, column 5 comes from row 12, column
    // 20 of the images. A panel that shows one image passes it as both a and b.
    const int side = texture_size / shrink;
    std::vector<uint32_t> pixels(size_t(side) * side);
    for (int row = 0; row < side; ++row)
        for (int column = 0; column < side; ++column)
            pixels[size_t(row) * side + column] = how(image_row(a, row * shrink)[column * shrink],
                                                      image_row(b, row * shrink)[column * shrink]);
    put_image(screen, x, y, pixels.data(), side, side, side * 4, PutMode::copy);
}

void slot_origin(const SlotLayout& layout, int i, int& x, int& y)
{
    x = (i % layout.columns) * 2 * texture_size / layout.shrink;
    y = (i / layout.columns) * (2 * texture_size / layout.shrink + layout.label_height);
}

// The label strip under slot i's panels, redrawn whole so that a shorter label leaves nothing
// of a longer one. Nothing in a layout without labels.
void draw_label(Screen& screen, const SlotLayout& layout, int i, const TextureJob& job)
{
    if (layout.label_height == 0)
        return;
    int left, top;
    slot_origin(layout, i, left, top);
    const int width = 2 * texture_size / layout.shrink;
    top += width;
    fill_box(screen, left, top, left + width - 1, top + layout.label_height - 1, 0xFF000000u);
    // One cell kept free at the right, so that a label never runs into the next slot's.
    draw_text(screen, left, top, format_label(job, size_t(width / text_cell_width) - 1));
}

}  // namespace

SlotLayout layout_for(int slots, bool labelled)
{
    SlotLayout layout;
    if (slots <= 2)
        return layout;
    constexpr int screen_width = 1920, screen_height = 1080;
    layout.label_height = labelled ? text_cell_height : 0;
    for (int shrink = 2;; shrink *= 2) {
        // A slot is two panels wide and two high, and its label below them.
        const int cell_width = 2 * texture_size / shrink,
                  cell_height = cell_width + layout.label_height;
        // For 40 unlabelled slots, shrink 2 gives 256-pixel cells, 7 across and so 6 rows, 1536
        // pixels high and too tall. Shrink 4 gives 128-pixel cells, 15 across and so 3 rows, 384
        // high, which fits.
        const int most_columns = screen_width / cell_width;
        const int rows = (slots + most_columns - 1) / most_columns;
        // At 16 the grid is taken even when it is too high, which ends the loop; a further
        // doubling would make the swatch side, 16 / shrink, zero.
        if (rows * cell_height <= screen_height || shrink == 16) {
            layout.shrink = shrink;
            layout.rows = rows;
            // Spreads the slots over the rows needed: 40 slots in 3 rows take 14 columns rather
            // than the 15 that would fit, leaving 2 cells empty.
            layout.columns = (slots + rows - 1) / rows;
            layout.width = layout.columns * cell_width;
            layout.height = layout.rows * cell_height;
            return layout;
        }
    }
}

void draw_slot_in(Screen& screen, const SlotLayout& layout, int i, const TextureJob& job)
{
    if (layout.shrink == 1) {
        draw_slot(screen, i, job);
        return;
    }
    // Returns before lock_frame, so that a job without both images leaves no frame locked; what
    // the cell showed, label included, stays.
    if (!job.source || !job.result)
        return;
    const int side = texture_size / layout.shrink;
    int left, top;
    slot_origin(layout, i, left, top);
    lock_frame(screen);
    put_shrunk(screen, left, top, layout.shrink, *job.source, *job.source,
               [](uint32_t s, uint32_t) { return s; });
    put_shrunk(screen, left + side, top, layout.shrink, *job.result, *job.result,
               [](uint32_t r, uint32_t) { return r; });
    // The same bits that draw_slot gets from two put modes, computed here per pixel: a source byte
    // of 0xF0 over a result byte of 0x30 shows 0xC0.
    put_shrunk(screen, left, top + side, layout.shrink, *job.source, *job.result,
               [](uint32_t s, uint32_t r) { return s & ~r; });
    // Each shrink divides 16, so 16 swatches fill the panel exactly: 8 pixels each at shrink 2, a
    // single pixel at shrink 16.
    const int swatch = 16 / layout.shrink;
    for (int row = 0; row < 16; ++row) {
        for (int column = 0; column < 16; ++column) {
            int x = left + side + swatch * column;
            int y = top + side + swatch * row;
            fill_box(screen, x, y, x + swatch - 1, y + swatch - 1,
                     job.best_palette[16 * row + column]);
        }
    }
    draw_label(screen, layout, i, job);
    unlock_frame(screen);
}

void draw_source_in(Screen& screen, const SlotLayout& layout, int i, const TextureJob& job)
{
    if (layout.shrink == 1) {
        draw_source(screen, i, job);
        return;
    }
    if (!job.source)
        return;
    int left, top;
    slot_origin(layout, i, left, top);
    put_shrunk(screen, left, top, layout.shrink, *job.source, *job.source,
               [](uint32_t s, uint32_t) { return s; });
}

void draw_new_texture_in(Screen& screen, const SlotLayout& layout, int i, const TextureJob& job)
{
    int left, top;
    slot_origin(layout, i, left, top);
    const int side = texture_size / layout.shrink;
    lock_frame(screen);
    // Blacks out what the slot's previous texture left in the right half and, next, the bottom
    // left panel. The top left is for draw_source_in, which takes no frame lock of its own at any
    // shrink.
    fill_box(screen, left + side, top, left + 2 * side - 1, top + 2 * side - 1, 0xFF000000u);
    fill_box(screen, left, top + side, left + side - 1, top + 2 * side - 1, 0xFF000000u);
    draw_source_in(screen, layout, i, job);
    draw_label(screen, layout, i, job);
    unlock_frame(screen);
}

std::string format_label(const TextureJob& job, size_t columns)
{
    const std::string error =
        job.best_error == unmeasured_error ? "-" : std::to_string(job.best_error);
    std::string name = job.name;
    // With 20 columns and an error of 65536, a name over 14 characters is cut to 13 and a "~", so
    // the label is exactly 20 long. The second test makes sure at least one character of the name
    // survives.
    if (name.size() + 1 + error.size() > columns && columns >= error.size() + 3)
        name = name.substr(0, columns - error.size() - 2) + "~";
    std::string label = name + " " + error;
    // Cuts when columns leaves no room for a shortened name; the end goes first, so the error may
    // lose digits or vanish.
    if (label.size() > columns)
        label.resize(columns);
    return label;
}

std::string format_totals(int done, int all, double trials_per_second)
{
    long rate = std::isfinite(trials_per_second) && trials_per_second > 0
        ? long(std::lround(trials_per_second))
        : 0;
    return "palettise - " + std::to_string(done) + "/" + std::to_string(all) + " done, " +
        std::to_string(rate) + " trials/s";
}

void draw_slot(Screen& screen, int i, const TextureJob& job)
{
    if (!job.source || !job.result)
        return;
    const int left = 512 * i;
    lock_frame(screen);
    put_whole(screen, left, 0, *job.source, PutMode::copy);
    put_whole(screen, left + 256, 0, *job.result, PutMode::copy);
    // NOT result, then AND source: the bits the source has and the result lacks.
    put_whole(screen, left, 256, *job.result, PutMode::invert);
    // Must follow the inverted copy, because it combines with the pixels already there.
    put_whole(screen, left, 256, *job.source, PutMode::bitwise_and);
    for (int row = 0; row < 16; ++row) {
        for (int column = 0; column < 16; ++column) {
            int x = left + 256 + 16 * column;
            int y = 256 + 16 * row;
            fill_box(screen, x, y, x + 15, y + 15, job.best_palette[16 * row + column]);
        }
    }
    unlock_frame(screen);
}

void draw_source(Screen& screen, int i, const TextureJob& job)
{
    if (job.source)
        put_whole(screen, 512 * i, 0, *job.source, PutMode::copy);
}

std::string format_status(const TextureJob& job, bool dash_before_first_trial)
{
    std::string text = job.name;
    text += " - ";
    if (dash_before_first_trial && job.iterations == 0) {
        text += "-";
        return text;
    }
    text += std::to_string(job.improvements);
    text += "/";
    text += std::to_string(job.iterations);
    text += " = ";
    text += std::to_string(job.current_error);
    text += " (";
    text += std::to_string(whole_milliseconds(job.iteration_seconds));
    text += "ms|";
    text += std::to_string(job.last_gain_seconds);
    text += "s)";
    return text;
}
