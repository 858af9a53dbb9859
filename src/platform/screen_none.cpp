// The screen's backend in a build without a window system: no window ever opens, so the
// screen is always headless and the other calls are never made.
#include "platform/screen_backend.h"

bool open_display(Screen&) { return false; }
void close_display(Screen&) {}
void present_frame(Screen&) {}
void set_display_title(Screen&, const std::string&) {}
void pump_display(Screen&) {}
bool display_escape_down(Screen&) { return false; }
