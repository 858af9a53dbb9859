/*
 * Draws images, boxes and text into a frame of 32-bit pixels in memory, which exists with or
 * without a window. Text is drawn as filled boxes, so clipping is left to fill_box, and put_image
 * clips for itself. Drawing marks the frame dirty, and releasing the outermost lock presents it
 * when a window is open. Headless, text lines, the title and the key prompt go to the terminal, so
 * the status line is erased before other output and drawn again after it.
 */
#include "platform/screen.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/font.h"
#include "platform/screen_backend.h"
#include "platform/system.h"
#include "platform/terminal.h"

namespace {

// Each glyph sits in a 6 x 10 cell, drawn at twice that size to stay legible on a 1024 wide
// window: 85 characters to a line, 25 lines.
constexpr int font_scale = 2;
constexpr int cell_width = text_cell_width;
constexpr int cell_height = text_cell_height;
// The header publishes the cell size as plain numbers; this ties them to the font scale used in
// draw_text: 6 * 2 = 12 and 10 * 2 = 20.
static_assert(cell_width == 6 * font_scale && cell_height == 10 * font_scale);
constexpr uint32_t text_colour = 0xFFFFFFFFu;
constexpr uint32_t text_background = 0xFF000000u;

constexpr size_t title_limit = 127;

// The first 127 bytes, less any UTF-8 sequence the cut would leave incomplete.
std::string cut_title(const std::string& text)
{
    if (text.size() <= title_limit)
        return text;
    size_t end = title_limit;
    size_t lead = end;
    // Steps back over continuation bytes (10xxxxxx), so that text[lead - 1] is the byte that
    // starts the last character before the cut.
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead > 0) {
        unsigned char c = static_cast<unsigned char>(text[lead - 1]);
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // With 126 ASCII bytes and then a two-byte character, lead is 127 and 126 + 2 = 128 passes
        // 127, so end drops to 126 and the whole character goes.
        if (length > 1 && lead - 1 + length > end)
            end = lead - 1;
    }
    return text.substr(0, end);
}

bool in_frame(const Screen& screen, int x, int y)
{
    return x >= 0 && y >= 0 && x < screen.width && y < screen.height;
}

void draw_text_line(Screen& screen, int line, const std::string& text)
{
    draw_text(screen, 0, line * cell_height, text);
}

}  // namespace

Screen* open_screen(int width, int height, ScreenMode mode)
{
    assert(width > 0 && height > 0);
    Screen* screen = new Screen;
    // Where assert is compiled out, a negative size becomes 0: the frame is empty and the screen
    // headless.
    screen->width = width > 0 ? width : 0;
    screen->height = height > 0 ? height : 0;
    screen->frame.assign(size_t(screen->width) * size_t(screen->height), 0);
    // The display is tried last, once the size and frame are set, and only in automatic mode with
    // a non-empty frame.
    screen->headless = !(mode == ScreenMode::automatic && screen->width > 0 && screen->height > 0 &&
                         open_display(*screen));
    return screen;
}

void close_screen(Screen* screen)
{
    if (!screen)
        return;
    // The last status line stays; the shell's prompt starts below it.
    end_status_line(screen->status);
    if (!screen->headless)
        close_display(*screen);
    delete screen;
}

bool screen_is_headless(const Screen& screen) { return screen.headless; }

void lock_frame(Screen& screen) { ++screen.lock_depth; }

void unlock_frame(Screen& screen)
{
    // An unlock without a matching lock leaves the depth at 0 instead of going negative, and still
    // presents.
    if (screen.lock_depth > 0)
        --screen.lock_depth;
    if (!screen.headless && !screen.closed && screen.lock_depth == 0)
        present_frame(screen);
}

void put_image(Screen& screen, int x, int y, const uint32_t* pixels, int width, int height,
               int pitch, PutMode mode)
{
    assert(width >= 0 && height >= 0);
    assert(pixels || width == 0 || height == 0);
    assert(pitch % 4 == 0 && pitch >= 4 * width);
    // Columns are clipped once for all rows. With x = -3 and width 10 in a wide enough frame,
    // columns 3 to 9 are drawn, starting at frame column 0.
    const int first_column = x < 0 ? -x : 0;
    const int end_column = width < screen.width - x ? width : screen.width - x;
    if (first_column >= end_column)
        return;
    const int count = end_column - first_column;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(pixels);
    for (int row = 0; row < height; ++row) {
        if (y + row < 0 || y + row >= screen.height)
            continue;
        // pitch counts bytes, so the row offset is applied to the byte pointer; first_column
        // counts pixels and is added after the cast back.
        const uint32_t* source =
            reinterpret_cast<const uint32_t*>(bytes + size_t(row) * pitch) + first_column;
        uint32_t* target =
            screen.frame.data() + size_t(y + row) * screen.width + (x + first_column);
        switch (mode) {
        case PutMode::copy: std::memcpy(target, source, size_t(count) * 4); break;
        case PutMode::invert:
            for (int i = 0; i < count; ++i)
                target[i] = ~source[i];
            break;
        case PutMode::bitwise_and:
            for (int i = 0; i < count; ++i)
                target[i] &= source[i];
            break;
        }
    }
    screen.frame_dirty = true;
}

void fill_box(Screen& screen, int x1, int y1, int x2, int y2, uint32_t colour)
{
    // Corners are ordered before clamping, so a box wholly outside the frame ends with its first
    // corner past its second and the loops draw nothing.
    if (x1 > x2)
        std::swap(x1, x2);
    if (y1 > y2)
        std::swap(y1, y2);
    if (x1 < 0)
        x1 = 0;
    if (y1 < 0)
        y1 = 0;
    if (x2 >= screen.width)
        x2 = screen.width - 1;
    if (y2 >= screen.height)
        y2 = screen.height - 1;
    for (int y = y1; y <= y2; ++y)
        for (int x = x1; x <= x2; ++x)
            screen.frame[size_t(y) * screen.width + x] = colour;
    screen.frame_dirty = true;
}

uint32_t frame_pixel(const Screen& screen, int x, int y)
{
    // The check comes before indexing because x equal to the width would otherwise read the first
    // pixel of the next row.
    if (!in_frame(screen, x, y))
        return 0;
    return screen.frame[size_t(y) * screen.width + x];
}

void draw_text(Screen& screen, int x, int y, const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const int left = x + int(i) * cell_width;
        // Later characters lie further right, so none of them could show either.
        if (left >= screen.width || y >= screen.height)
            break;
        // Clearing the whole cell first removes what an earlier text left there.
        fill_box(screen, left, y, left + cell_width - 1, y + cell_height - 1, text_background);
        const char* const* rows = glyph_rows(text[i]);
        for (int row = 0; row < glyph_height; ++row)
            for (int column = 0; column < glyph_width; ++column)
                if (rows[row][column] == '#') {
                    // The + 1 leaves a blank margin at the left and top. Glyph columns 0 to 4
                    // cover pixels 2 to 11 of the 12, and rows 0 to 7 cover pixels 2 to 17 of the
                    // 20.
                    int px = left + (column + 1) * font_scale;
                    int py = y + (row + 1) * font_scale;
                    fill_box(screen, px, py, px + font_scale - 1, py + font_scale - 1, text_colour);
                }
    }
}

void screen_print(Screen& screen, const std::string& text)
{
    draw_text_line(screen, screen.text_line++, text);
    if (screen.headless) {
        // Read before the erase, so the status line returns only if it was showing.
        bool had_status = screen.status.visible;
        erase_status_line(screen.status);
        std::fputs(text.c_str(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
        if (had_status)
            draw_status_line(screen.status);
    }
}

void set_title(Screen& screen, const std::string& text)
{
    std::string title = cut_title(text);
    if (!screen.headless) {
        set_display_title(screen, title);
        return;
    }
    // Parted, the terminal's width is the only limit: a cut there keeps whole parts.
    screen.status.text = screen.status.part_separator.empty() ? title : text;
    // The text stays in screen.status, which lets screen_print and wait_key redraw it without
    // being given the title again.
    draw_status_line(screen.status);
}

void set_title_parts(Screen& screen, const std::string& separator)
{
    if (screen.headless)
        screen.status.part_separator = separator;
}

void clear_status_line(Screen& screen) { erase_status_line(screen.status); }

void pump_events(Screen& screen)
{
    if (!screen.headless)
        pump_display(screen);
}

bool escape_held(Screen& screen)
{
    // Events are pumped first so that a close or key change still pending counts in this answer.
    pump_events(screen);
    if (stop_requested() || screen.closed)
        return true;
    return !screen.headless && display_escape_down(screen);
}

void wait_key(Screen& screen, const std::string& prompt)
{
    if (screen.headless) {
        if (stop_requested())
            return;
        // The prompt takes the status line's place while it stands.
        const bool had_status = screen.status.visible;
        erase_status_line(screen.status);
        wait_terminal_key(prompt);
        if (had_status)
            draw_status_line(screen.status);
        return;
    }
    for (;;) {
        pump_events(screen);
        if (screen.presses_seen > screen.presses_taken) {
            // Takes every press so far, not just one: with 5 seen and 2 taken, taken becomes 5 and
            // the next wait needs a sixth.
            screen.presses_taken = screen.presses_seen;
            return;
        }
        if (screen.closed || stop_requested())
            return;
        // Sleeping between polls keeps the wait from occupying a processor core, at the cost of
        // noticing a key or stop about 10 ms late.
        sleep_ms(10);
    }
}
