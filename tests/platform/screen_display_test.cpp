// The window on a real X display: a private Xvfb server, read back with xwd and driven with
// xdotool. Skipped where Xvfb is not installed.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define PALETTISE_TEST_LSAN 1
#endif

#include "common/x_display.h"
#include "platform/screen.h"
#include "platform/system.h"
#include "support.h"
#include "x11_close.h"

extern char** environ;

namespace {

// Starts a program found on PATH without waiting for it.
pid_t spawn(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%06X", value);
    return text;
}

// The window runs on a private display; the video driver that other tests of this executable
// choose is set aside meanwhile.
class DisplayWindow : public testing::Test {
protected:
    void SetUp() override
    {
#ifndef PALETTISE_HAVE_SDL2
        GTEST_SKIP() << "built without the SDL2 window";
#endif
        for (const char* tool : {"Xvfb", "xwd", "xdotool"})
            if (find_program(tool).empty())
                GTEST_SKIP() << tool << " is not installed";
        display_.emplace();
        ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
        display_env_.emplace("DISPLAY", display_->name());
#ifdef PALETTISE_TEST_LSAN
        // The X and D-Bus libraries that SDL loads and unloads again leave blocks behind that
        // are none of ours; the headless tests keep the leak check on the window's own code.
        __lsan_disable();
        lsan_disabled_ = true;
#endif
        driver_env_.emplace("SDL_VIDEODRIVER", std::nullopt);
        screen_ = open_screen(1024, 512);
        ASSERT_FALSE(screen_is_headless(*screen_));
        set_title(*screen_, title_);
        find_window();
    }
    void TearDown() override
    {
        if (screen_)
            close_screen(screen_);
        driver_env_.reset();
        display_env_.reset();
        display_.reset();
#ifdef PALETTISE_TEST_LSAN
        if (lsan_disabled_)
            __lsan_enable();
#endif
    }

    // The X window id of the window with our title, looked for until it shows up.
    void find_window()
    {
        const double end = timer_seconds() + patience;
        do {
            pump_for(0.1);
            window_id_ = command_output("xdotool search --name '^" + title_ + "$' 2>/dev/null");
            while (!window_id_.empty() && window_id_.back() == '\n')
                window_id_.pop_back();
        } while (window_id_.empty() && timer_seconds() < end);
        ASSERT_FALSE(window_id_.empty()) << "the window is not on the display";
        ASSERT_EQ(window_id_.find('\n'), std::string::npos) << "more than one window";
    }

    void pump_for(double seconds)
    {
        const double end = timer_seconds() + seconds;
        while (timer_seconds() < end) {
            pump_events(*screen_);
            sleep_ms(10);
        }
    }

    std::optional<Screenshot> screenshot()
    {
        return parse_xwd(command_output("xwd -silent -id " + window_id_ + " 2>/dev/null"));
    }

    // Pumps events and reads the window back until the pixel shows the colour, for at most a
    // few seconds; returns what the pixel showed last.
    uint32_t wait_for_pixel(int x, int y, uint32_t colour)
    {
        uint32_t seen = 0xFFFFFFFFu;
        const double end = timer_seconds() + patience;
        do {
            pump_for(0.05);
            if (std::optional<Screenshot> shot = screenshot())
                if (x < shot->width && y < shot->height)
                    seen = shot->at(x, y);
        } while (seen != colour && timer_seconds() < end);
        return seen;
    }

    // Pumps until escape_held answers as wanted, for at most a few seconds.
    bool wait_for_escape(bool wanted)
    {
        const double end = timer_seconds() + patience;
        while (escape_held(*screen_) != wanted) {
            if (timer_seconds() > end)
                return false;
            sleep_ms(10);
        }
        return true;
    }

    void xdotool(const std::string& arguments)
    {
        command_output("xdotool " + arguments + " >/dev/null 2>&1");
    }

    // Generous, for a machine busy with other tests; a working window answers at once, so only
    // a fault waits this long.
    static constexpr double patience = 60;
    const std::string title_ = "palettise window test " + std::to_string(getpid());
    std::optional<VirtualDisplay> display_;
    std::optional<ScopedEnv> display_env_;
    std::optional<ScopedEnv> driver_env_;
    Screen* screen_ = nullptr;
    std::string window_id_;
    bool lsan_disabled_ = false;
};

}  // namespace

TEST_F(DisplayWindow, ShowsTheFrameAtUnlockWithoutItsTopByte)
{
    std::optional<Screenshot> first = screenshot();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->width, 1024);
    EXPECT_EQ(first->height, 512);
    EXPECT_EQ(wait_for_pixel(512, 256, 0), 0u) << "opens black";

    const uint32_t image[] = {0x7F00FF00u, 0xAA0000FFu, 0x00123456u, 0xFFFFFFFFu};
    lock_frame(*screen_);
    fill_box(*screen_, 100, 100, 199, 149, 0x00FF0000u);
    put_image(*screen_, 300, 300, image, 2, 2, 8, PutMode::copy);
    screen_print(*screen_, "Failed to load '/tmp/DazIruv2/'");
    pump_for(0.3);
    std::optional<Screenshot> locked = screenshot();
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ(hex(locked->at(150, 120)), "000000") << "drawing under a lock showed early";
    unlock_frame(*screen_);

    EXPECT_EQ(hex(wait_for_pixel(150, 120, 0xFF0000)), "FF0000");
    std::optional<Screenshot> shot = screenshot();
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(hex(shot->at(100, 100)), "FF0000");
    EXPECT_EQ(hex(shot->at(199, 149)), "FF0000");
    EXPECT_EQ(hex(shot->at(200, 149)), "000000");
    EXPECT_EQ(hex(shot->at(199, 150)), "000000");
    EXPECT_EQ(hex(shot->at(300, 300)), "00FF00");
    EXPECT_EQ(hex(shot->at(301, 300)), "0000FF");
    EXPECT_EQ(hex(shot->at(300, 301)), "123456");
    EXPECT_EQ(hex(shot->at(301, 301)), "FFFFFF");
    // The text line shows where the frame has it.
    int lit = 0, matching = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 1024; ++x) {
            bool frame_lit = (frame_pixel(*screen_, x, y) & 0xFFFFFF) == 0xFFFFFF;
            lit += frame_lit;
            matching += frame_lit == (shot->at(x, y) == 0xFFFFFF);
        }
    EXPECT_GT(lit, 100);
    EXPECT_EQ(matching, 20 * 1024);

    // Drawing outside a lock shows at the next pump.
    fill_box(*screen_, 600, 100, 699, 199, 0x000000FFu);
    EXPECT_EQ(hex(wait_for_pixel(650, 150, 0x0000FF)), "0000FF");
}

TEST_F(DisplayWindow, EscapeIsAKeyStateAndEveryPressEndsOneWait)
{
    xdotool("windowfocus --sync " + window_id_);
    EXPECT_FALSE(escape_held(*screen_));
    xdotool("keydown Escape");
    EXPECT_TRUE(wait_for_escape(true)) << "Escape held does not show";
    xdotool("keyup Escape");
    EXPECT_TRUE(wait_for_escape(false)) << "Escape released still shows as held";

    {
        // The Escape press made before the wait counts.
        Watchdog watchdog;
        wait_key(*screen_);
    }
    // That press is taken: the next wait lasts until the next key.
    // Timed from before the typist starts: its key comes half a second after that at the
    // earliest, however the processes are scheduled.
    const double start = timer_seconds();
    pid_t typist = spawn({"xdotool", "sleep", "0.5", "key", "a"});
    ASSERT_GT(typist, 0);
    {
        Watchdog watchdog;
        wait_key(*screen_);
    }
    double waited = timer_seconds() - start;
    waitpid(typist, nullptr, 0);
    EXPECT_GE(waited, 0.4);
    EXPECT_FALSE(escape_held(*screen_));
}

TEST_F(DisplayWindow, ClosingTheWindowActsAsEscape)
{
    EXPECT_FALSE(escape_held(*screen_));
    if (!send_close_request(display_->name(), std::stoul(window_id_, nullptr, 0)))
        GTEST_SKIP() << "Xlib is not available to send the close request";
    EXPECT_TRUE(wait_for_escape(true));
    {
        Watchdog watchdog;
        wait_key(*screen_);
    }
    EXPECT_TRUE(escape_held(*screen_));
}

TEST_F(DisplayWindow, ForcedHeadlessOpensNoWindowThoughADisplayIsThere)
{
    close_screen(screen_);
    screen_ = open_screen(1024, 512, ScreenMode::headless);
    EXPECT_TRUE(screen_is_headless(*screen_));
    const std::string title = "palettise forced headless " + std::to_string(getpid());
    testing::internal::CaptureStderr();
    set_title(*screen_, title);
    testing::internal::GetCapturedStderr();
    pump_for(0.3);
    EXPECT_EQ(command_output("xdotool search --name '^" + title + "$' 2>/dev/null"), "");
}

TEST_F(DisplayWindow, FullHdWindowShowsEveryCorner)
{
    close_screen(screen_);
    screen_ = open_screen(1920, 1080);
    ASSERT_FALSE(screen_is_headless(*screen_));
    set_title(*screen_, title_);
    find_window();
    lock_frame(*screen_);
    fill_box(*screen_, 0, 0, 9, 9, 0x00FF0000u);
    fill_box(*screen_, 1910, 0, 1919, 9, 0x0000FF00u);
    fill_box(*screen_, 0, 1070, 9, 1079, 0x000000FFu);
    fill_box(*screen_, 1910, 1070, 1919, 1079, 0x00FFFFFFu);
    unlock_frame(*screen_);
    EXPECT_EQ(hex(wait_for_pixel(1919, 1079, 0xFFFFFF)), "FFFFFF");
    std::optional<Screenshot> shot = screenshot();
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->width, 1920);
    EXPECT_EQ(shot->height, 1080);
    EXPECT_EQ(hex(shot->at(0, 0)), "FF0000");
    EXPECT_EQ(hex(shot->at(1919, 0)), "00FF00");
    EXPECT_EQ(hex(shot->at(0, 1079)), "0000FF");
    EXPECT_EQ(hex(shot->at(960, 540)), "000000");
}

TEST_F(DisplayWindow, OpensAgainAfterClosing)
{
    close_screen(screen_);
    screen_ = open_screen(1024, 512);
    EXPECT_FALSE(screen_is_headless(*screen_));
    fill_box(*screen_, 0, 0, 9, 9, 0x00ABCDEFu);
    unlock_frame(*screen_);
    set_title(*screen_, title_);
    find_window();
    EXPECT_EQ(hex(wait_for_pixel(5, 5, 0xABCDEF)), "ABCDEF");
}
