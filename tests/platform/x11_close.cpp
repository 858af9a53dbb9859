#include "x11_close.h"

#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
#include <dlfcn.h>
#define PALETTISE_TEST_XLIB 1
#endif

// Xlib is loaded at run time, so the tests need no link dependency on it; its header is kept
// out of the tests that use the platform's own Screen type, which the X11 Screen would clash
// with.
bool send_close_request(const std::string& display, unsigned long window_id)
{
#ifdef PALETTISE_TEST_XLIB
    void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!xlib)
        return false;
    auto open_display = reinterpret_cast<Display* (*)(const char*)>(dlsym(xlib, "XOpenDisplay"));
    auto intern_atom =
        reinterpret_cast<Atom (*)(Display*, const char*, Bool)>(dlsym(xlib, "XInternAtom"));
    auto send_event = reinterpret_cast<Status (*)(Display*, ::Window, Bool, long, XEvent*)>(
        dlsym(xlib, "XSendEvent"));
    auto flush = reinterpret_cast<int (*)(Display*)>(dlsym(xlib, "XFlush"));
    auto close_display = reinterpret_cast<int (*)(Display*)>(dlsym(xlib, "XCloseDisplay"));
    bool sent = false;
    if (open_display && intern_atom && send_event && flush && close_display) {
        if (Display* connection = open_display(display.c_str())) {
            XEvent event = {};
            event.xclient.type = ClientMessage;
            event.xclient.window = ::Window(window_id);
            event.xclient.message_type = intern_atom(connection, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = long(intern_atom(connection, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            sent = send_event(connection, ::Window(window_id), False, NoEventMask, &event) != 0;
            flush(connection);
            close_display(connection);
        }
    }
    dlclose(xlib);
    return sent;
#else
    (void)display;
    (void)window_id;
    return false;
#endif
}
