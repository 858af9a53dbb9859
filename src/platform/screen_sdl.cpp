// The screen's desktop window through SDL2.
#include <cstdlib>
#include <cstring>

#include <SDL.h>

#include "platform/screen_backend.h"

struct Display {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
};

namespace {

// Shows again what was last presented, e.g. after the window was uncovered mid-lock.
void present_again(Display& display)
{
    SDL_RenderClear(display.renderer);
    SDL_RenderCopy(display.renderer, display.texture, nullptr, nullptr);
    SDL_RenderPresent(display.renderer);
}

void destroy(Display& display)
{
    if (display.texture)
        SDL_DestroyTexture(display.texture);
    if (display.renderer)
        SDL_DestroyRenderer(display.renderer);
    if (display.window)
        SDL_DestroyWindow(display.window);
    display = Display{};
}

bool env_set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

bool open_display(Screen& screen)
{
    // With no desktop session to connect to, SDL would only probe in vain (the Wayland probe
    // complains on standard error) or take over a text console's screen: stay headless unless
    // a video driver was chosen explicitly.
    if (!env_set("SDL_VIDEODRIVER") && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY"))
        return false;
    // Our own signal handling stays in place; a long batch must not hold off the screensaver.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        return false;
    // SDL's dummy and offscreen drivers have no screen: that is the headless case.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0) {
        SDL_Quit();
        return false;
    }
    Display* display = new Display;
    display->window =
        SDL_CreateWindow("palettise", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                         screen.width, screen.height, SDL_WINDOW_SHOWN);
    if (display->window) {
        display->renderer = SDL_CreateRenderer(display->window, -1, 0);
        if (!display->renderer)
            display->renderer = SDL_CreateRenderer(display->window, -1, SDL_RENDERER_SOFTWARE);
    }
    if (display->renderer)
        display->texture =
            SDL_CreateTexture(display->renderer, SDL_PIXELFORMAT_ARGB8888,
                              SDL_TEXTUREACCESS_STREAMING, screen.width, screen.height);
    if (!display->texture) {
        destroy(*display);
        delete display;
        SDL_Quit();
        return false;
    }
    // The top byte of a frame pixel must not show: no blending with what is behind.
    SDL_SetTextureBlendMode(display->texture, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(display->renderer, 0, 0, 0, 255);
    screen.display = display;
    present_frame(screen);
    return true;
}

void close_display(Screen& screen)
{
    destroy(*screen.display);
    delete screen.display;
    screen.display = nullptr;
    SDL_Quit();
}

// The streaming texture then holds what is shown, for present_again.
void present_frame(Screen& screen)
{
    Display& display = *screen.display;
    SDL_UpdateTexture(display.texture, nullptr, screen.frame.data(), screen.width * 4);
    present_again(display);
    screen.frame_dirty = false;
}

void set_display_title(Screen& screen, const std::string& title)
{
    SDL_SetWindowTitle(screen.display->window, title.c_str());
}

void pump_display(Screen& screen)
{
    bool exposed = false;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_KEYDOWN:
            if (!event.key.repeat)
                ++screen.presses_seen;
            break;
        case SDL_QUIT: screen.closed = true; break;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_CLOSE)
                screen.closed = true;
            else if (event.window.event == SDL_WINDOWEVENT_EXPOSED)
                exposed = true;
            break;
        default: break;
        }
    }
    if (screen.closed) {
        // Gone from the desktop at once, though the run still needs a moment to stop.
        SDL_HideWindow(screen.display->window);
        return;
    }
    if (screen.lock_depth == 0 && screen.frame_dirty)
        present_frame(screen);
    else if (exposed)
        present_again(*screen.display);
}

bool display_escape_down(Screen&)
{
    return SDL_GetKeyboardState(nullptr)[SDL_SCANCODE_ESCAPE] != 0;
}
