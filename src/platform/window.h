// The progress window: a 32-bit frame shown in a desktop window (SDL2), or kept in memory only
// when no window can be opened: no display (neither DISPLAY nor WAYLAND_DISPLAY set, and no
// SDL_VIDEODRIVER chosen), SDL_VIDEODRIVER=dummy or offscreen, SDL failing to open one, or a
// build without SDL2. Frame pixels are 0xAARRGGBB; bits 24-31 do not show. All calls come from the
// main thread, and one window is open at a time.
#pragma once

#include <cstdint>
#include <string>

struct Window;

enum class PutMode { copy, invert, bitwise_and };

// Opens a width x height window, all black. Never fails: without a display the window is
// headless (drawing goes to the in-memory frame only, text lines go to standard error).
Window* open_window(int width, int height);
// Closes the window (and shuts SDL down, so a later open_window starts afresh). Headless, a
// status line left on standard error is ended with a newline.
void close_window(Window* window);

bool window_is_headless(const Window& window);

// Drawing between lock_frame and unlock_frame shows at the unlock, all rows at once. Drawing
// outside a lock shows at the next unlock or event pump. Locks nest.
void lock_frame(Window& window);
void unlock_frame(Window& window);

// For every pixel p of a width x height image (rows pitch bytes apart, pitch a multiple of 4)
// and the frame pixel d at (x + column, y + row): copy d = p, invert d = ~p, bitwise_and
// d = d & p, on the full 32-bit values. Parts outside the frame are clipped.
void put_image(Window& window, int x, int y, const uint32_t* pixels, int width, int height,
               int pitch, PutMode mode);

// Sets every frame pixel from (x1, y1) to (x2, y2), corners included, to colour; corners given
// in either order; clipped to the frame.
void fill_box(Window& window, int x1, int y1, int x2, int y2, uint32_t colour);

// Frame pixel (x, y) as drawn so far, 0 outside the frame. Kept in both modes.
uint32_t frame_pixel(const Window& window, int x, int y);

// Writes a line of text at the next text position (the top-left cell first, then each line one
// cell height, 20 pixels, lower), white on black in a 12 x 20 cell per character; bytes outside
// printable ASCII show as '?'. Headless: the line also goes to standard error.
void window_print(Window& window, const std::string& text);

// Sets the title to the text's first 127 bytes (fewer when the cut would split a UTF-8
// character). Headless, with standard error a terminal, the title is shown there as one status
// line redrawn in place ("\r", the text cut to the terminal's width, erase to the end of line).
void set_title(Window& window, const std::string& text);

// Headless: erases the status line from standard error, so that other output to the same
// terminal starts on a clean line; the next set_title draws it again. Otherwise nothing.
void clear_status_line(Window& window);

// True while Escape is held, once the window was closed, or once a stop was requested
// (stop_requested). Pumps the window's events.
bool escape_held(Window& window);

// Returns once a key has been pressed at any moment of the run that no earlier wait took (one
// wait takes all presses made before it); at once after a close or a stop request. Headless: at
// once, unless standard input is a terminal of the foreground, in which case a key (or Enter)
// ends it.
void wait_key(Window& window);

// Handles pending window events (keys, close, exposure) and shows drawing made outside a lock;
// call it often from the main thread.
void pump_events(Window& window);
