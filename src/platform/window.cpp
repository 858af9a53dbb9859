/*
 * Keeps a frame of 32-bit pixels in memory and shows it in a desktop window through SDL2 or, when
 * no window can be opened, leaves it in memory and writes text and title to standard error.
 * open_window chooses between the two once, and the later calls branch on that choice. The drawing
 * calls change only the frame and mark it dirty; it reaches the window when the outermost lock is
 * released, or at a pump made outside a lock. Pumping also gathers key presses and close requests,
 * which the Escape test and the key wait then read, so a caller must keep pumping for the window
 * to respond. A stop request ends the waits in both cases.
 */
#include "platform/window.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/system.h"

#ifdef PALETTISE_HAVE_SDL2
#include <SDL.h>
#endif

namespace {

// A hand-made 5 x 8 font for printable ASCII: cap height 7 rows, one row of descender.
constexpr int glyph_width = 5;
constexpr int glyph_height = 8;
// Each glyph sits in a 6 x 10 cell, drawn at twice that size to stay legible on a 1024 wide
// window: 85 characters to a line, 25 lines.
constexpr int font_scale = 2;
// In pixels a cell is 12 wide and 20 high, so a 1024 wide frame holds 1024 / 12 = 85 whole
// characters and 25 lines take 500 rows.
constexpr int cell_width = 6 * font_scale;
constexpr int cell_height = 10 * font_scale;
// Pixels are laid out as 0xAARRGGBB, matching the ARGB8888 texture. The top byte has no visible
// effect because the texture is shown without blending.
constexpr uint32_t text_colour = 0xFFFFFFFFu;
constexpr uint32_t text_background = 0xFF000000u;

// One character as eight strings of five characters, top row first. draw_text_line indexes the
// strings without checking their length, so a shorter row would be read past its end.
struct Glyph {
    const char* rows[glyph_height];
};

// Characters 32 to 126 in order; '#' is a lit pixel.
constexpr Glyph font[] = {
    {{".....", ".....", ".....", ".....", ".....", ".....", ".....", "....."}},  // space
    {{"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#..", "....."}},  // !
    {{".#.#.", ".#.#.", ".....", ".....", ".....", ".....", ".....", "....."}},  // "
    {{".#.#.", ".#.#.", "#####", ".#.#.", "#####", ".#.#.", ".#.#.", "....."}},  // #
    {{"..#..", ".####", "#.#..", ".###.", "..#.#", "####.", "..#..", "....."}},  // $
    {{"##...", "##..#", "...#.", "..#..", ".#...", "#..##", "...##", "....."}},  // %
    {{".##..", "#..#.", "#.#..", ".#...", "#.#.#", "#..#.", ".##.#", "....."}},  // &
    {{"..#..", "..#..", ".#...", ".....", ".....", ".....", ".....", "....."}},  // '
    {{"...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#.", "....."}},  // (
    {{".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#...", "....."}},  // )
    {{".....", "..#..", "#.#.#", ".###.", "#.#.#", "..#..", ".....", "....."}},  // *
    {{".....", "..#..", "..#..", "#####", "..#..", "..#..", ".....", "....."}},  // +
    {{".....", ".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},  // ,
    {{".....", ".....", ".....", "#####", ".....", ".....", ".....", "....."}},  // -
    {{".....", ".....", ".....", ".....", ".....", ".##..", ".##..", "....."}},  // .
    {{".....", "....#", "...#.", "..#..", ".#...", "#....", ".....", "....."}},  // /
    {{".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###.", "....."}},  // 0
    {{"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###.", "....."}},  // 1
    {{".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####", "....."}},  // 2
    {{"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###.", "....."}},  // 3
    {{"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#.", "....."}},  // 4
    {{"#####", "#....", "####.", "....#", "....#", "#...#", ".###.", "....."}},  // 5
    {{"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###.", "....."}},  // 6
    {{"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#...", "....."}},  // 7
    {{".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###.", "....."}},  // 8
    {{".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##..", "....."}},  // 9
    {{".....", ".##..", ".##..", ".....", ".##..", ".##..", ".....", "....."}},  // :
    {{".....", ".##..", ".##..", ".....", ".##..", "..#..", ".#...", "....."}},  // ;
    {{"...#.", "..#..", ".#...", "#....", ".#...", "..#..", "...#.", "....."}},  // <
    {{".....", ".....", "#####", ".....", "#####", ".....", ".....", "....."}},  // =
    {{".#...", "..#..", "...#.", "....#", "...#.", "..#..", ".#...", "....."}},  // >
    {{".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#..", "....."}},  // ?
    {{".###.", "#...#", "....#", ".##.#", "#.#.#", "#.#.#", ".###.", "....."}},  // @
    {{".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#", "....."}},  // A
    {{"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####.", "....."}},  // B
    {{".###.", "#...#", "#....", "#....", "#....", "#...#", ".###.", "....."}},  // C
    {{"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###..", "....."}},  // D
    {{"#####", "#....", "#....", "####.", "#....", "#....", "#####", "....."}},  // E
    {{"#####", "#....", "#....", "####.", "#....", "#....", "#....", "....."}},  // F
    {{".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####", "....."}},  // G
    {{"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#", "....."}},  // H
    {{".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", "....."}},  // I
    {{"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##..", "....."}},  // J
    {{"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#", "....."}},  // K
    {{"#....", "#....", "#....", "#....", "#....", "#....", "#####", "....."}},  // L
    {{"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#", "....."}},  // M
    {{"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "....."}},  // N
    {{".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###.", "....."}},  // O
    {{"####.", "#...#", "#...#", "####.", "#....", "#....", "#....", "....."}},  // P
    {{".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#", "....."}},  // Q
    {{"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#", "....."}},  // R
    {{".####", "#....", "#....", ".###.", "....#", "....#", "####.", "....."}},  // S
    {{"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "....."}},  // T
    {{"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###.", "....."}},  // U
    {{"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#..", "....."}},  // V
    {{"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#.", "....."}},  // W
    {{"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#", "....."}},  // X
    {{"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#..", "....."}},  // Y
    {{"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####", "....."}},  // Z
    {{".###.", ".#...", ".#...", ".#...", ".#...", ".#...", ".###.", "....."}},  // [
    {{".....", "#....", ".#...", "..#..", "...#.", "....#", ".....", "....."}},  // backslash
    {{".###.", "...#.", "...#.", "...#.", "...#.", "...#.", ".###.", "....."}},  // ]
    {{"..#..", ".#.#.", "#...#", ".....", ".....", ".....", ".....", "....."}},  // ^
    {{".....", ".....", ".....", ".....", ".....", ".....", ".....", "#####"}},  // _
    {{".#...", "..#..", "...#.", ".....", ".....", ".....", ".....", "....."}},  // `
    {{".....", ".....", ".###.", "....#", ".####", "#...#", ".####", "....."}},  // a
    {{"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "####.", "....."}},  // b
    {{".....", ".....", ".###.", "#....", "#....", "#...#", ".###.", "....."}},  // c
    {{"....#", "....#", ".##.#", "#..##", "#...#", "#...#", ".####", "....."}},  // d
    {{".....", ".....", ".###.", "#...#", "#####", "#....", ".###.", "....."}},  // e
    {{"..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#...", "....."}},  // f
    {{".....", ".....", ".####", "#...#", "#...#", ".####", "....#", ".###."}},  // g
    {{"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#", "....."}},  // h
    {{"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###.", "....."}},  // i
    {{"...#.", ".....", "..##.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},  // j
    {{"#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "....."}},  // k
    {{".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", "....."}},  // l
    {{".....", ".....", "##.#.", "#.#.#", "#.#.#", "#.#.#", "#.#.#", "....."}},  // m
    {{".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#", "....."}},  // n
    {{".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###.", "....."}},  // o
    {{".....", ".....", "####.", "#...#", "#...#", "####.", "#....", "#...."}},  // p
    {{".....", ".....", ".####", "#...#", "#...#", ".####", "....#", "....#"}},  // q
    {{".....", ".....", "#.##.", "##..#", "#....", "#....", "#....", "....."}},  // r
    {{".....", ".....", ".####", "#....", ".###.", "....#", "####.", "....."}},  // s
    {{".#...", ".#...", "###..", ".#...", ".#...", ".#..#", "..##.", "....."}},  // t
    {{".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#", "....."}},  // u
    {{".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#..", "....."}},  // v
    {{".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#.", "....."}},  // w
    {{".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "....."}},  // x
    {{".....", ".....", "#...#", "#...#", "#...#", ".####", "....#", ".###."}},  // y
    {{".....", ".....", "#####", "...#.", "..#..", ".#...", "#####", "....."}},  // z
    {{"...#.", "..#..", "..#..", ".#...", "..#..", "..#..", "...#.", "....."}},  // {
    {{"..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "....."}},  // |
    {{".#...", "..#..", "..#..", "...#.", "..#..", "..#..", ".#...", "....."}},  // }
    {{".....", ".....", ".#...", "#.#.#", "...#.", ".....", ".....", "....."}},  // ~
};
// glyph_for indexes the table by code - 32 with no further check, so it must hold exactly the 95
// characters 32 to 126. This catches an entry added or dropped, but not two entries swapped.
static_assert(sizeof(font) / sizeof(font[0]) == 127 - 32);

// Counted in bytes, not characters, and without a terminating zero.
constexpr size_t title_limit = 127;

// The first 127 bytes, less any UTF-8 sequence the cut would leave incomplete.
std::string cut_title(const std::string& text)
{
    if (text.size() <= title_limit)
        return text;
    // Steps back over continuation bytes (10xxxxxx), so that text[lead - 1] is the last byte
    // before the cut that starts a character. It stays at 127 when the byte just before the cut is
    // itself a lead byte or ASCII.
    size_t end = title_limit;
    size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
        --lead;
    // lead is 0 only when all 127 bytes are continuation bytes; there is then no sequence to keep
    // whole and the plain cut stands.
    if (lead > 0) {
        unsigned char c = static_cast<unsigned char>(text[lead - 1]);
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // With 126 ASCII bytes and then a two-byte character, its lead byte is at 126 and 126 + 2
        // = 128 > 127, so the title ends at 126. Had the character begun at 125, 125 + 2 = 127
        // would fit and it would be kept.
        if (length > 1 && lead - 1 + length > end)
            end = lead - 1;
    }
    return text.substr(0, end);
}

}  // namespace

// All state of one screen. open_window allocates it and close_window frees it together with the
// SDL objects it owns.
struct Window {
    int width = 0;
    int height = 0;
    // Row by row from the top with no padding: pixel (x, y) is at y * width + x. The clipping in
    // the drawing calls and the pitch given to SDL both rely on this size and layout.
    std::vector<uint32_t> frame;
    bool headless = true;
    // How many lock_frame calls are still open; the frame is brought to the window only at 0.
    int lock_depth = 0;
    // Drawn since the frame was last brought to the screen.
    bool frame_dirty = false;
    // The line window_print writes next. It only grows, so lines beyond the bottom of the frame
    // are no longer drawn there.
    int text_line = 0;
    // Set by pump_events and never cleared: from then on the window stays hidden, nothing is
    // presented, and escape_held answers true.
    bool closed = false;
    // Key presses seen at any pump, and how many of them waits have taken.
    unsigned long presses_seen = 0;
    unsigned long presses_taken = 0;
    // Headless: the title as a status line on standard error, and whether it is on screen.
    std::string status;
    bool status_visible = false;
#ifdef PALETTISE_HAVE_SDL2
    // All three are set while a window is open and null when headless, so they may be used only
    // after checking headless.
    SDL_Window* sdl_window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
#endif
};

namespace {

// Rejects negative coordinates too, which must happen before frame_pixel converts y to an unsigned
// index.
bool in_frame(const Window& window, int x, int y)
{
    return x >= 0 && y >= 0 && x < window.width && y < window.height;
}

// Anything outside printable ASCII becomes '?'. The conversion to unsigned matters where char is
// signed, since a byte of 0x80 or more would otherwise be negative. A two-byte UTF-8 character
// therefore shows as two question marks.
const Glyph& glyph_for(char c)
{
    unsigned char code = static_cast<unsigned char>(c);
    if (code < 32 || code > 126)
        code = '?';
    return font[code - 32];
}

// Draws one line with no wrapping: what goes beyond the right edge is lost. Each cell's background
// is filled first, so old text under the new characters disappears, but cells to the right of the
// text keep what they had.
void draw_text_line(Window& window, int line, const std::string& text)
{
    const int top = line * cell_height;
    for (size_t i = 0; i < text.size(); ++i) {
        const int left = int(i) * cell_width;
        // Stops at the first cell that starts outside the frame. A cell that only starts inside it
        // is still drawn, and fill_box clips it: at width 1024 the cell for i = 85 starts at 1020
        // and shows 4 of its 12 pixels.
        if (left >= window.width || top >= window.height)
            break;
        fill_box(window, left, top, left + cell_width - 1, top + cell_height - 1, text_background);
        const Glyph& glyph = glyph_for(text[i]);
        for (int row = 0; row < glyph_height; ++row)
            for (int column = 0; column < glyph_width; ++column)
                if (glyph.rows[row][column] == '#') {
                    int x = left + (column + 1) * font_scale;
                    int y = top + (row + 1) * font_scale;
                    fill_box(window, x, y, x + font_scale - 1, y + font_scale - 1, text_colour);
                }
    }
}

// The headless status line, cut to the terminal's width so that "\r" can redraw it in place.
void draw_status(Window& window)
{
    // Nothing is written when standard error goes to a file or pipe, where the control sequences
    // would only be clutter.
    if (window.status.empty() || !isatty(STDERR_FILENO))
        return;
    std::string line = window.status;
    // One column stays free so that the cursor does not move on to the next line, from where "\r"
    // could not return to this one: 80 columns leave 79 bytes. If the width cannot be read, the
    // line is written whole.
    winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
        line.size() > size_t(size.ws_col - 1))
        line.resize(size.ws_col - 1);
    // The erase after the text removes the tail of a longer line drawn before.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    window.status_visible = true;
}

// Takes the line off the terminal but keeps its text in status, so that draw_status can put it
// back.
void erase_status(Window& window)
{
    if (!window.status_visible)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    window.status_visible = false;
}

// Waits for one byte on a terminal standard input, in non-canonical mode without echo so that
// any key counts and Enter is not needed; a stop request ends the wait too.
void wait_terminal_key()
{
    // With input from a file or pipe there is no key to wait for, and waiting would hold up an
    // unattended run.
    if (!isatty(STDIN_FILENO))
        return;
    // A background job must not touch the terminal (it would be stopped by SIGTTIN/SIGTTOU).
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    // A result of -1 means the foreground group is unknown; the wait then goes ahead.
    if (foreground != -1 && foreground != getpgrp())
        return;
    termios saved = {};
    bool have_mode = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (have_mode) {
        termios raw = saved;
        // ISIG stays on, so Ctrl-C still raises SIGINT instead of arriving as a byte. Once
        // install_stop_signals has run, that becomes a stop request, which ends the loop below and
        // lets the saved mode be restored.
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        // read returns as soon as one byte is there, with no timer of its own; the timeout is left
        // to poll.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    while (!stop_requested()) {
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        // The 100 ms limit bounds how long a stop request can go unnoticed when no signal
        // interrupts poll, for instance one made through request_stop.
        int ready = poll(&input, 1, 100);
        // An interrupted poll is not an error: the loop goes round and tests for a stop request,
        // which the signal may have set.
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            char byte;
            // poll also reports a hang-up as ready; read then returns without a key and the wait
            // ends all the same, so the result is not needed.
            [[maybe_unused]] ssize_t got = read(STDIN_FILENO, &byte, 1);
            break;
        }
    }
    // The loop is left only by break or by its condition, so each way out of the wait passes here.
    // Without this the shell would be left with no echo.
    if (have_mode)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

#ifdef PALETTISE_HAVE_SDL2

// Brings the frame to the screen through the streaming texture, which then holds what is shown.
void present_frame(Window& window)
{
    // The last argument is the length of a frame row in bytes, four per pixel.
    SDL_UpdateTexture(window.texture, nullptr, window.frame.data(), window.width * 4);
    SDL_RenderClear(window.renderer);
    SDL_RenderCopy(window.renderer, window.texture, nullptr, nullptr);
    SDL_RenderPresent(window.renderer);
    window.frame_dirty = false;
}

// Shows again what was last presented, e.g. after the window was uncovered mid-lock.
void present_again(Window& window)
{
    // The frame is deliberately not uploaded here: during a lock it may be half drawn, while the
    // texture still holds the last complete picture.
    SDL_RenderClear(window.renderer);
    SDL_RenderCopy(window.renderer, window.texture, nullptr, nullptr);
    SDL_RenderPresent(window.renderer);
}

// Also serves an open_sdl that got only part of the way, so each handle may be null. The texture
// goes before its renderer, because destroying a renderer frees its textures too, and the window
// goes last.
void destroy_sdl(Window& window)
{
    if (window.texture)
        SDL_DestroyTexture(window.texture);
    if (window.renderer)
        SDL_DestroyRenderer(window.renderer);
    if (window.sdl_window)
        SDL_DestroyWindow(window.sdl_window);
    window.texture = nullptr;
    window.renderer = nullptr;
    window.sdl_window = nullptr;
}

// A variable that is set but empty counts as not set.
bool env_set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Returns true with all three handles set and the frame on show, or false with the handles null
// and SDL shut down again, so that the window can go on as headless.
bool open_sdl(Window& window)
{
    // With no desktop session to connect to, SDL would only probe in vain (the Wayland probe
    // complains on standard error) or take over a text console's screen: stay headless unless
    // a video driver was chosen explicitly.
    if (!env_set("SDL_VIDEODRIVER") && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY"))
        return false;
    // Our own SIGINT/SIGTERM handling stays in place; a long batch must not hold off the
    // screensaver.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Hints are read while SDL starts its video part, so both must be set before SDL_Init.
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        return false;
    // SDL's dummy and offscreen drivers have no screen: that is the headless case.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0) {
        SDL_Quit();
        return false;
    }
    // Each step runs only if the one before succeeded, so a failure at any of them leaves texture
    // null and the single test below covers them all.
    window.sdl_window =
        SDL_CreateWindow("palettise", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                         window.width, window.height, SDL_WINDOW_SHOWN);
    if (window.sdl_window) {
        // The first try lets SDL pick any driver; if that fails, software rendering is asked for
        // explicitly.
        window.renderer = SDL_CreateRenderer(window.sdl_window, -1, 0);
        if (!window.renderer)
            window.renderer = SDL_CreateRenderer(window.sdl_window, -1, SDL_RENDERER_SOFTWARE);
    }
    if (window.renderer)
        window.texture =
            SDL_CreateTexture(window.renderer, SDL_PIXELFORMAT_ARGB8888,
                              SDL_TEXTUREACCESS_STREAMING, window.width, window.height);
    if (!window.texture) {
        destroy_sdl(window);
        SDL_Quit();
        return false;
    }
    // The top byte of a frame pixel must not show: no blending with what is behind.
    SDL_SetTextureBlendMode(window.texture, SDL_BLENDMODE_NONE);
    // The colour SDL_RenderClear uses, opaque black.
    SDL_SetRenderDrawColor(window.renderer, 0, 0, 0, 255);
    // Fills the texture before the first pump, since an exposure may make present_again show it.
    present_frame(window);
    return true;
}

#endif

}  // namespace

// Does not report a failed window: the caller gets a usable headless screen instead and can ask
// window_is_headless. Negative sizes become 0, which gives an empty frame on which drawing has no
// effect. The result must be released with close_window.
Window* open_window(int width, int height)
{
    Window* window = new Window;
    window->width = width > 0 ? width : 0;
    window->height = height > 0 ? height : 0;
    window->frame.assign(size_t(window->width) * size_t(window->height), 0);
#ifdef PALETTISE_HAVE_SDL2
    // SDL is tried only for a size with at least one pixel. In a build without SDL2 headless keeps
    // its initial true.
    window->headless = !(window->width > 0 && window->height > 0 && open_sdl(*window));
#endif
    return window;
}

// Accepts null. The pointer is invalid afterwards.
void close_window(Window* window)
{
    if (!window)
        return;
    // The last status line stays; the shell's prompt starts below it.
    if (window->status_visible) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
#ifdef PALETTISE_HAVE_SDL2
    // headless is false only after open_sdl succeeded, so SDL_Quit here matches its SDL_Init; a
    // failed open has already shut SDL down.
    if (!window->headless) {
        destroy_sdl(*window);
        SDL_Quit();
    }
#endif
    delete window;
}

// Settled in open_window and not changed later, not even when the user closes the window.
bool window_is_headless(const Window& window) { return window.headless; }

// A plain counter, not a mutex: it holds back presenting while a picture is being drawn and does
// not keep other threads out. Locks nest, and each needs its own unlock_frame.
void lock_frame(Window& window) { ++window.lock_depth; }

// Only the release that brings the depth to 0 presents: after two locks the first unlock leaves 1
// and shows nothing. The frame is then presented whether or not it is dirty. An unlock without a
// lock leaves the depth at 0 and presents as well.
void unlock_frame(Window& window)
{
    if (window.lock_depth > 0)
        --window.lock_depth;
#ifdef PALETTISE_HAVE_SDL2
    if (!window.headless && !window.closed && window.lock_depth == 0)
        present_frame(window);
#endif
}

// Copies or combines a picture into the frame with its top left corner at (x, y), which may lie
// outside; what falls beyond the edges is clipped. pitch is the distance between source rows in
// bytes, not pixels, so rows may carry padding.
void put_image(Window& window, int x, int y, const uint32_t* pixels, int width, int height,
               int pitch, PutMode mode)
{
    // The visible source columns are first_column up to but not including end_column. In a frame
    // 100 wide, a picture 10 wide at x = -3 gives 3 and 10, so 7 pixels land from column 0; at x =
    // 95 it gives 0 and 5, filling columns 95 to 99.
    const int first_column = x < 0 ? -x : 0;
    const int end_column = width < window.width - x ? width : window.width - x;
    if (first_column >= end_column)
        return;
    const int count = end_column - first_column;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(pixels);
    for (int row = 0; row < height; ++row) {
        if (y + row < 0 || y + row >= window.height)
            continue;
        // The row offset is added to a byte pointer because pitch is in bytes; first_column is
        // added after the cast back and counts pixels.
        const uint32_t* source =
            reinterpret_cast<const uint32_t*>(bytes + size_t(row) * pitch) + first_column;
        uint32_t* target =
            window.frame.data() + size_t(y + row) * window.width + (x + first_column);
        switch (mode) {
        case PutMode::copy: std::memcpy(target, source, size_t(count) * 4); break;
        // Writes the complement of the source and ignores what the frame held. The top byte is
        // flipped too, which does not show.
        case PutMode::invert:
            for (int i = 0; i < count; ++i)
                target[i] = ~source[i];
            break;
        // Combines with what is already in the frame: source bits of 1 keep the target's bit and
        // bits of 0 clear it, so 0xFFFFFFFF leaves a pixel as it was and 0 makes it black.
        case PutMode::bitwise_and:
            for (int i = 0; i < count; ++i)
                target[i] &= source[i];
            break;
        }
    }
    window.frame_dirty = true;
}

// Fills a box whose corners both belong to it and may come in any order: x from 10 to 12 fills
// three columns. The corners are sorted before they are clipped, since each clip below moves only
// the lower or only the upper edge.
void fill_box(Window& window, int x1, int y1, int x2, int y2, uint32_t colour)
{
    if (x1 > x2)
        std::swap(x1, x2);
    if (y1 > y2)
        std::swap(y1, y2);
    if (x1 < 0)
        x1 = 0;
    if (y1 < 0)
        y1 = 0;
    // A box wholly outside ends up with its edges crossed, and the loops do nothing: in a frame
    // 100 wide, 120 to 130 becomes 120 to 99.
    if (x2 >= window.width)
        x2 = window.width - 1;
    if (y2 >= window.height)
        y2 = window.height - 1;
    for (int y = y1; y <= y2; ++y)
        for (int x = x1; x <= x2; ++x)
            window.frame[size_t(y) * window.width + x] = colour;
    window.frame_dirty = true;
}

// Outside the frame the answer is 0, the same value as a pixel never drawn, so the two cannot be
// told apart.
uint32_t frame_pixel(const Window& window, int x, int y)
{
    if (!in_frame(window, x, y))
        return 0;
    return window.frame[size_t(y) * window.width + x];
}

// Writes text into the frame in either case and, when headless, to standard error as well. In a
// window the line appears at the next unlock or pump, not at once.
void window_print(Window& window, const std::string& text)
{
    draw_text_line(window, window.text_line++, text);
    if (window.headless) {
        // Must be read before erase_status clears the flag. The status line is taken away first so
        // that the text starts on an empty line, and is redrawn below it only if it was showing.
        bool had_status = window.status_visible;
        erase_status(window);
        std::fputs(text.c_str(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
        if (had_status)
            draw_status(window);
    }
}

// Both the window's title and the status line get the shortened text. When headless it is kept in
// status, from which window_print can draw it again.
void set_title(Window& window, const std::string& text)
{
    std::string title = cut_title(text);
#ifdef PALETTISE_HAVE_SDL2
    if (!window.headless) {
        SDL_SetWindowTitle(window.sdl_window, title.c_str());
        return;
    }
#endif
    window.status = title;
    draw_status(window);
}

// The text is kept, but window_print does not bring it back, as the line no longer counts as
// visible; the next set_title draws one again.
void clear_status_line(Window& window) { erase_status(window); }

// Empties SDL's event queue without waiting, then brings the window up to date. Does nothing when
// headless.
void pump_events(Window& window)
{
#ifdef PALETTISE_HAVE_SDL2
    if (window.headless)
        return;
    // Only noted during the loop, so that several exposures in one pump cost a single redraw.
    bool exposed = false;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_KEYDOWN:
            // A key held down sends repeats; counting them would let one long press end several
            // waits.
            if (!event.key.repeat)
                ++window.presses_seen;
            break;
        case SDL_QUIT: window.closed = true; break;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_CLOSE)
                window.closed = true;
            else if (event.window.event == SDL_WINDOWEVENT_EXPOSED)
                exposed = true;
            break;
        default: break;
        }
    }
    if (window.closed) {
        // Gone from the desktop at once, though the run still needs a moment to stop.
        SDL_HideWindow(window.sdl_window);
        return;
    }
    // A dirty frame outside a lock is uploaded, which also repairs an exposure. Otherwise an
    // exposure only gets the old picture back, so a frame still being drawn under a lock is not
    // shown.
    if (window.lock_depth == 0 && window.frame_dirty)
        present_frame(window);
    else if (exposed)
        present_again(window);
#else
    (void)window;
#endif
}

// A stop request and a closed window count as Escape, so a long run needs to test only this. When
// headless, only a stop request can make it true.
bool escape_held(Window& window)
{
    // The pump must come first: it updates closed, and SDL's keyboard state changes only as events
    // are processed.
    pump_events(window);
    if (stop_requested() || window.closed)
        return true;
#ifdef PALETTISE_HAVE_SDL2
    if (!window.headless)
        return SDL_GetKeyboardState(nullptr)[SDL_SCANCODE_ESCAPE] != 0;
#endif
    return false;
}

// Returns on a key press, a closed window or a stop request, without telling which; a caller that
// needs to know can ask escape_held or stop_requested.
void wait_key(Window& window)
{
    if (window.headless) {
        if (!stop_requested())
            wait_terminal_key();
        return;
    }
    for (;;) {
        pump_events(window);
        if (window.presses_seen > window.presses_taken) {
            // Takes all presses seen so far, including those counted by earlier pumps since the
            // last wait. With 3 seen and 0 taken the wait returns at once and leaves 3 taken, so
            // the next one needs a new press.
            window.presses_taken = window.presses_seen;
            return;
        }
        if (window.closed || stop_requested())
            return;
        // Keeps the loop from using a whole processor while it waits; a key is noticed about 10 ms
        // later at most on an idle machine.
        sleep_ms(10);
    }
}
