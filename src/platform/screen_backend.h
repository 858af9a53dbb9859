// What the screen's shared part (screen.cpp: the frame, text and headless terminal output) and
// its display backend give each other. The build links exactly one backend: screen_sdl.cpp
// (a desktop window through SDL2) or screen_none.cpp (no window ever opens). Internal to the
// platform's screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/terminal.h"

// The backend's own state of an open window.
struct Display;

struct Screen {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> frame;
    bool headless = true;
    int lock_depth = 0;
    // Drawn since the frame was last brought to the window.
    bool frame_dirty = false;
    int text_line = 0;
    bool closed = false;
    // Key presses seen at any pump, and how many of them waits have taken.
    unsigned long presses_seen = 0;
    unsigned long presses_taken = 0;
    // Headless: the title as a status line on standard error.
    StatusLine status;
    Display* display = nullptr;  // set while a window is open
};

// Opens a window of the screen's size showing its frame and sets screen.display; false, with
// nothing left open, when no window can be opened.
bool open_display(Screen& screen);
// Closes the window and releases what open_display took. Needs an open display.
void close_display(Screen& screen);
// Brings the whole frame to the window and clears frame_dirty. Needs an open display.
void present_frame(Screen& screen);
// Needs an open display; title is at most 127 bytes.
void set_display_title(Screen& screen, const std::string& title);
// Handles pending events: counts key presses (not repeats) in presses_seen, sets closed when
// the window is asked to close, and shows drawing made outside a lock or what an exposure
// wiped. Needs an open display.
void pump_display(Screen& screen);
// True while Escape is down in the window. Needs an open display.
bool display_escape_down(Screen& screen);
