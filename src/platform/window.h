// The progress window: a 32-bit frame shown in a desktop window (SDL2), or kept in memory only
// when no window can be opened (no display, or SDL_VIDEODRIVER=dummy). Frame pixels are
// 0xAARRGGBB; bits 24-31 do not show. All calls come from the main thread.
#pragma once

#include <cstdint>
#include <string>

struct Window;

enum class PutMode { copy, invert, bitwise_and };

// Opens a width x height window, all black. Never fails: without a display the window is
// headless (drawing goes to the in-memory frame only, text lines go to standard error).
Window* open_window(int width, int height);
void close_window(Window* window);

bool window_is_headless(const Window& window);

// Drawing between lock_frame and unlock_frame shows at the unlock, all rows at once. Drawing
// outside a lock shows at the next unlock or event pump.
void lock_frame(Window& window);
void unlock_frame(Window& window);

// For every pixel p of a width x height image (rows pitch bytes apart) and the frame pixel d at
// (x + column, y + row): copy d = p, invert d = ~p, bitwise_and d = d & p. Parts outside the
// frame are clipped.
void put_image(Window& window, int x, int y, const uint32_t* pixels, int width, int height,
               int pitch, PutMode mode);

// Sets every frame pixel from (x1, y1) to (x2, y2), corners included, to colour.
void fill_box(Window& window, int x1, int y1, int x2, int y2, uint32_t colour);

// Frame pixel (x, y) as drawn so far, 0 outside the frame.
uint32_t frame_pixel(const Window& window, int x, int y);

// Writes a line of text at the next text position (the top-left cell first). Headless: the line
// goes to standard error.
void window_print(Window& window, const std::string& text);

// Sets the title to the text's first 127 characters. Headless, with standard error a terminal,
// the title is shown there as one status line redrawn in place.
void set_title(Window& window, const std::string& text);

// True while Escape is held, once the window was closed, or once a stop was requested by a
// signal. Pumps the window's events.
bool escape_held(Window& window);

// Returns once a key has been pressed at any moment of the run that no earlier wait took; at once
// after a close or a stop request. Headless: at once, unless standard input is a terminal, in
// which case a key (or Enter) ends it.
void wait_key(Window& window);

// Handles pending window events (keys, close, exposure); call it often from the main thread.
void pump_events(Window& window);
