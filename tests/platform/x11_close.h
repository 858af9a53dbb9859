// Asks an X11 window to close the way a window manager's close button does.
#pragma once

#include <string>

// Sends WM_DELETE_WINDOW to the window with that id on the display. False when it could not be
// sent (no Xlib on this machine, or the display would not open).
bool send_close_request(const std::string& display, unsigned long window_id);
