// The progress screen: a 32-bit frame shown in a desktop window (SDL2), or kept in memory only
// (headless) when asked to, or when no window can be opened: no display (neither DISPLAY nor
// WAYLAND_DISPLAY set, and no SDL_VIDEODRIVER chosen), SDL_VIDEODRIVER=dummy or offscreen, SDL
// failing to open one, or a build without SDL2. Frame pixels are 0xAARRGGBB; bits 24-31 do not
// show. All calls come from the main thread, and one screen is open at a time.
//
// Every function taking a Screen expects one returned by open_screen and not yet closed.
#pragma once

#include <cstdint>
#include <string>

struct Screen;

enum class PutMode { copy, invert, bitwise_and };

// automatic: a desktop window where one can be opened, headless otherwise. headless: headless
// even when a display is there.
enum class ScreenMode { automatic, headless };

// Opens a width x height screen, all black. Never fails: without a window the screen is
// headless (drawing goes to the in-memory frame only, text lines go to standard error).
//   width, height: 1 or more; up to 1920 x 1080 is known to open as a window.
Screen* open_screen(int width, int height, ScreenMode mode = ScreenMode::automatic);
// Closes the screen (and shuts SDL down, so a later open_screen starts afresh). Headless, a
// status line left on standard error is ended with a newline. Null is allowed and does nothing.
void close_screen(Screen* screen);

bool screen_is_headless(const Screen& screen);

// Drawing between lock_frame and unlock_frame shows at the unlock, all rows at once. Drawing
// outside a lock shows at the next unlock or event pump. Locks nest.
void lock_frame(Screen& screen);
void unlock_frame(Screen& screen);

// For every pixel p of a width x height image and the frame pixel d at (x + column, y + row):
// copy d = p, invert d = ~p, bitwise_and d = d & p, on the full 32-bit values. Parts outside
// the frame are clipped; x and y may be anywhere.
//   pixels: height rows of width pixels, pitch bytes apart; not null unless width or height is 0.
//   width, height: 0 or more.
//   pitch: a multiple of 4, at least 4 * width.
void put_image(Screen& screen, int x, int y, const uint32_t* pixels, int width, int height,
               int pitch, PutMode mode);

// Sets every frame pixel from (x1, y1) to (x2, y2), corners included, to colour; corners given
// in either order, anywhere; clipped to the frame.
void fill_box(Screen& screen, int x1, int y1, int x2, int y2, uint32_t colour);

// Frame pixel (x, y) as drawn so far, 0 outside the frame. Kept in both modes.
uint32_t frame_pixel(const Screen& screen, int x, int y);

// The cell of one character of text: its glyph at twice the font's size, with a blank column
// and row around it.
inline constexpr int text_cell_width = 12;
inline constexpr int text_cell_height = 20;

// Writes text white on black from (x, y), the top-left corner of its first cell, one cell per
// character, clipped to the frame; bytes outside printable ASCII show as '?'. Only the frame:
// nothing goes to standard error.
void draw_text(Screen& screen, int x, int y, const std::string& text);

// Writes a line of text at the next text position (the top-left cell first, then each line one
// cell height, 20 pixels, lower), white on black in a 12 x 20 cell per character; bytes outside
// printable ASCII show as '?'. Headless: the line also goes to standard error.
void screen_print(Screen& screen, const std::string& text);

// Sets the title to the text's first 127 bytes (fewer when the cut would split a UTF-8
// character). Headless, with standard error a terminal, the title is shown there as one status
// line redrawn in place ("\r", the text fitted to the terminal's width as set_title_parts says,
// erase to the end of line).
void set_title(Screen& screen, const std::string& text);

// Headless: from now on the title is parts with separator between them, and a status line too
// wide for the terminal shows only the whole leading parts that fit (the whole title, not its
// first 127 bytes). Otherwise nothing.
void set_title_parts(Screen& screen, const std::string& separator);

// Headless: erases the status line from standard error, so that other output to the same
// terminal starts on a clean line; the next set_title draws it again. Otherwise nothing.
void clear_status_line(Screen& screen);

// True while Escape is held, once the window was closed, or once a stop was requested
// (stop_requested). Pumps the window's events.
bool escape_held(Screen& screen);

// Returns once a key has been pressed in the window at any moment of the run that no earlier
// wait took (one wait takes all presses made before it); at once after a close or a stop
// request. Headless: at once, unless standard input is a terminal of the foreground; then the
// prompt stands on the terminal until a key (Enter and Ctrl-C included) or a stop request ends
// the wait, and is erased again. Nothing else waits: a caller that wants no closing wait just
// does not call it.
void wait_key(Screen& screen, const std::string& prompt = "press a key to close");

// Handles pending window events (keys, close, exposure) and shows drawing made outside a lock;
// call it often from the main thread.
void pump_events(Screen& screen);
