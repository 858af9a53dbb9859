// The real executable with a real window on a virtual X display: what it draws, and Escape.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/x_display.h"
#include "driver/support.h"
#include "optimiser/texture_job.h"

namespace {

uint32_t quantised(uint32_t pixel)
{
    uint32_t q = 0;
    for (int k = 0; k < 4; ++k)
        q |= uint32_t(quantise_byte(uint8_t(pixel >> (8 * k)))) << (8 * k);
    return q;
}

// Smooth gradients with 65,536 colours: the search runs far longer than the test looks.
uint32_t gradient(int x, int y)
{
    return 0xFF000000u | uint32_t(x) << 16 | uint32_t(y) << 8 | uint32_t((x + y) & 255);
}
uint32_t other_gradient(int x, int y)
{
    return 0xFF000000u | uint32_t(255 - y) << 16 | uint32_t((x * 3) & 255) << 8 | uint32_t(x ^ y);
}

// Whether every swatch of both slots has been drawn: palette entries are never black.
bool both_slots_drawn(const Screenshot& shot)
{
    if (shot.width < 1024 || shot.height < 512)
        return false;
    for (int i = 0; i < 2; ++i)
        for (int e = 0; e < 256; ++e)
            if (shot.at(512 * i + 256 + 16 * (e % 16), 256 + 16 * (e / 16)) == 0)
                return false;
    return true;
}

bool block_has_transparent(uint32_t (*texture)(int, int), int x, int y)
{
    for (int by = y & ~3; by < (y & ~3) + 4; ++by)
        for (int bx = x & ~3; bx < (x & ~3) + 4; ++bx)
            if ((quantised(texture(bx, by)) & 0xFFFFFF) == 0)
                return true;
    return false;
}

// Whether text is exactly name's status text, "name - 1/2 = 3 (4ms|5s)".
bool is_status_text(const std::string& text, const std::string& name)
{
    long numbers[5];
    if (text.rfind(name + " - ", 0) != 0 ||
        std::sscanf(text.c_str() + name.size(), " - %ld/%ld = %ld (%ldms|%lds)", &numbers[0],
                    &numbers[1], &numbers[2], &numbers[3], &numbers[4]) != 5)
        return false;
    // Written back in the format, it must give the same text: no other blanks, no padding.
    char rebuilt[200];
    std::snprintf(rebuilt, sizeof rebuilt, "%s - %ld/%ld = %ld (%ldms|%lds)", name.c_str(),
                  numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]);
    return text == rebuilt;
}

void expect_slot_picture(const Screenshot& shot, int i, uint32_t (*texture)(int, int))
{
    SCOPED_TRACE("slot " + std::to_string(i));
    const int left = 512 * i;
    int wrong_source = 0, wrong_difference = 0, unflat_swatches = 0, foreign_colours = 0;
    std::set<uint32_t> swatch_colours;
    for (int e = 0; e < 256; ++e) {
        int x0 = left + 256 + 16 * (e % 16), y0 = 256 + 16 * (e / 16);
        uint32_t colour = shot.at(x0, y0);
        swatch_colours.insert(colour);
        bool flat = true;
        for (int dy = 0; dy < 16; ++dy)
            for (int dx = 0; dx < 16; ++dx)
                flat = flat && shot.at(x0 + dx, y0 + dy) == colour;
        unflat_swatches += !flat;
    }
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            uint32_t s = quantised(texture(x, y)) & 0xFFFFFF;
            uint32_t r = shot.at(left + 256 + x, y);
            wrong_source += shot.at(left + x, y) != s;
            wrong_difference += shot.at(left + x, 256 + y) != (s & ~r & 0xFFFFFF);
            // Blocks holding a transparent pixel code their fourth colour as transparent black.
            bool coded_transparent = r == 0 && block_has_transparent(texture, x, y);
            foreign_colours += swatch_colours.count(r) == 0 && !coded_transparent;
        }
    }
    EXPECT_EQ(wrong_source, 0) << "pixels of the source quarter unlike the quantised source";
    EXPECT_EQ(wrong_difference, 0) << "pixels of the difference quarter not source AND NOT result";
    EXPECT_EQ(unflat_swatches, 0) << "swatches that are not one flat 16 x 16 square";
    EXPECT_EQ(foreign_colours, 0) << "result pixels of a colour no swatch shows";
}

TEST(WindowRun, DrawsBothSlotsAndEndsOnEscape)
{
#ifndef PALETTISE_HAVE_SDL2
    GTEST_SKIP() << "built without the SDL2 window";
#endif
    for (const char* tool : {"Xvfb", "xdotool", "xwd"})
        if (find_program(tool).empty())
            GTEST_SKIP() << tool << " is not installed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "the virtual X server did not start";
    const std::string x = "DISPLAY=" + display.name() + " ";

    Installation installation;
    write_texture(installation.folder + "a.bmp", gradient);
    write_texture(installation.folder + "b.bmp", other_gradient);
    Child child;
    // Under the leak checker, the display libraries that SDL loads and drops leave blocks of
    // their own behind at exit; the headless runs check the program's own memory.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan ? asan : "") + ":detect_leaks=0";
    start_child(child, installation.exe,
                {{"DISPLAY", display.name()},
                 {"WAYLAND_DISPLAY", ""},
                 {"SDL_VIDEODRIVER", ""},
                 {"ASAN_OPTIONS", asan_options}});

    // The title carries both slots' text from the first poll on.
    std::string window_id;
    ASSERT_TRUE(wait_until(
        [&] {
            window_id = command_output(x + "xdotool search --onlyvisible --name '~~~' 2>/dev/null");
            window_id = window_id.substr(0, window_id.find('\n'));
            return !window_id.empty();
        },
        30))
        << "no window with the title appeared";

    Screenshot shot;
    ASSERT_TRUE(wait_until(
        [&] {
            std::optional<Screenshot> taken =
                parse_xwd(command_output(x + "xwd -silent -id " + window_id));
            if (taken)
                shot = std::move(*taken);
            return taken && both_slots_drawn(shot);
        },
        60))
        << "both slots were never drawn";
    EXPECT_EQ(shot.width, 1024);
    EXPECT_EQ(shot.height, 512);
    expect_slot_picture(shot, 0, gradient);
    expect_slot_picture(shot, 1, other_gradient);

    std::string title = command_output(x + "xdotool getwindowname " + window_id);
    if (title.ends_with('\n'))
        title.pop_back();
    size_t separator = title.find("  ~~~  ");
    ASSERT_NE(separator, std::string::npos) << title;
    EXPECT_TRUE(is_status_text(title.substr(0, separator), "a.bmp")) << title;
    EXPECT_TRUE(is_status_text(title.substr(separator + 7), "b.bmp")) << title;

    // Held, not tapped: the poll reads the key's state five times a second.
    command_output(x + "xdotool mousemove --window " + window_id + " 128 128 windowfocus " +
                   window_id + " keydown Escape sleep 0.6 keyup Escape 2>/dev/null");
    RunOutcome run = finish_child(child, 30);
    EXPECT_TRUE(run.ended) << "the run did not end after Escape";
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "Size=" + std::to_string(sizeof(TextureJob)) + "\na.bmp\ndone!\n");
    EXPECT_FALSE(file_exists(installation.folder + "a.bmp.bmp"));
    EXPECT_FALSE(file_exists(installation.folder + "b.bmp.bmp"));
}

}  // namespace
