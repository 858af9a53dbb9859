// The real executable with a real window on a virtual X display: what it draws, and Escape.
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/x_display.h"
#include "driver/support.h"
#include "optimiser/load_job.h"
#include "optimiser/texture_job.h"
#include "platform/font.h"
#include "platform/x11_close.h"

namespace {

uint32_t quantised(uint32_t pixel)
{
    uint32_t q = 0;
    for (int k = 0; k < 4; ++k)
        q |= uint32_t(quantise_byte(uint8_t(pixel >> (8 * k)))) << (8 * k);
    return q;
}

// A different colour in every pixel, one pattern per seed: its search takes seconds (three or
// four where these tests were written, against a third of a second for busy below and over one
// for a smooth gradient), far longer than a test looks at it; on a busy machine the run's
// workers, at idle priority, slow down more than the test.
template <uint32_t seed>
uint32_t noise(int x, int y)
{
    uint32_t h = (uint32_t(x) * 0x9E3779B1u) ^ (uint32_t(y) * 0x85EBCA77u) ^ seed;
    h ^= h >> 13;
    h *= 0xC2B2AE3Du;
    h ^= h >> 16;
    return 0xFF000000u | (h & 0xF8F8F8u) | 0x080808u;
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

// The slot whose panels start at (left, top), each shrunk by shrink: every shrink-th pixel of
// every shrink-th row, swatches of 16 / shrink.
void expect_slot_picture_at(const Screenshot& shot, int left, int top, int shrink,
                            uint32_t (*texture)(int, int))
{
    const int side = 256 / shrink, swatch = 16 / shrink;
    int wrong_source = 0, wrong_difference = 0, unflat_swatches = 0, foreign_colours = 0;
    std::set<uint32_t> swatch_colours;
    for (int e = 0; e < 256; ++e) {
        int x0 = left + side + swatch * (e % 16), y0 = top + side + swatch * (e / 16);
        uint32_t colour = shot.at(x0, y0);
        swatch_colours.insert(colour);
        bool flat = true;
        for (int dy = 0; dy < swatch; ++dy)
            for (int dx = 0; dx < swatch; ++dx)
                flat = flat && shot.at(x0 + dx, y0 + dy) == colour;
        unflat_swatches += !flat;
    }
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            uint32_t s = quantised(texture(x * shrink, y * shrink)) & 0xFFFFFF;
            uint32_t r = shot.at(left + side + x, top + y);
            wrong_source += shot.at(left + x, top + y) != s;
            wrong_difference += shot.at(left + x, top + side + y) != (s & ~r & 0xFFFFFF);
            // Blocks holding a transparent pixel code their fourth colour as transparent black.
            bool coded_transparent =
                r == 0 && block_has_transparent(texture, x * shrink, y * shrink);
            foreign_colours += swatch_colours.count(r) == 0 && !coded_transparent;
        }
    }
    EXPECT_EQ(wrong_source, 0) << "pixels of the source quarter unlike the quantised source";
    EXPECT_EQ(wrong_difference, 0) << "pixels of the difference quarter not source AND NOT result";
    EXPECT_EQ(unflat_swatches, 0) << "swatches that are not one flat square";
    EXPECT_EQ(foreign_colours, 0) << "result pixels of a colour no swatch shows";
}

void expect_slot_picture(const Screenshot& shot, int i, uint32_t (*texture)(int, int))
{
    SCOPED_TRACE("slot " + std::to_string(i));
    expect_slot_picture_at(shot, 512 * i, 0, 1, texture);
}

bool have_window_tools()
{
#ifndef PALETTISE_HAVE_SDL2
    return false;
#endif
    for (const char* tool : {"Xvfb", "xdotool", "xwd"})
        if (find_program(tool).empty())
            return false;
    return true;
}

// The variables of a run with a window on the display. Under the leak checker, the display
// libraries that SDL loads and drops leave blocks of their own behind at exit; the headless runs
// check the program's own memory.
Environment display_environment(const VirtualDisplay& display)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"DISPLAY", display.name()},
            {"WAYLAND_DISPLAY", ""},
            {"SDL_VIDEODRIVER", ""},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
}

std::string find_window(const std::string& x, const std::string& name_pattern)
{
    std::string id = command_output(x + "xdotool search --onlyvisible --name '" + name_pattern +
                                    "' 2>/dev/null");
    return id.substr(0, id.find('\n'));
}

// The first visible window whose title matches name_pattern, waited for up to timeout_seconds;
// empty when none appeared.
std::string wait_for_window(const std::string& x, const std::string& name_pattern,
                            double timeout_seconds)
{
    std::string id;
    wait_until(
        [&] {
            id = find_window(x, name_pattern);
            return !id.empty();
        },
        timeout_seconds);
    return id;
}

// Holds Escape down in the window until the run has ended, or timeout_seconds pass. Held, not
// tapped: the poll reads the key's state five times a second, and on a busy machine a poll may
// come late. The press is made afresh every second while the run goes on, since on a busy
// display the window may take the focus only after a press that then reached no window.
void hold_escape_until_exit(const std::string& x, const std::string& window_id, const Child& child,
                            double timeout_seconds)
{
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    do {
        command_output(x + "xdotool keyup Escape mousemove --window " + window_id +
                       " 128 128 windowfocus " + window_id + " keydown Escape 2>/dev/null");
    } while (!wait_until([&] { return child_has_exited(child); }, 1.0) &&
             std::chrono::steady_clock::now() < give_up);
}

// Screenshots the window until drawn(shot) holds, or timeout_seconds pass; returns whether it
// held, shot being the last screenshot taken.
bool wait_for_drawing(const std::string& x, const std::string& window_id, Screenshot& shot,
                      const std::function<bool(const Screenshot&)>& drawn, double timeout_seconds)
{
    return wait_until(
        [&] {
            std::optional<Screenshot> taken =
                parse_xwd(command_output(x + "xwd -silent -id " + window_id));
            if (taken)
                shot = std::move(*taken);
            return taken && drawn(shot);
        },
        timeout_seconds);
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
    write_texture(installation.folder + "a.bmp", noise<1>);
    write_texture(installation.folder + "b.bmp", noise<2>);
    Child child;
    start_child(child, installation.exe, display_environment(display));

    // The title carries both slots' text from the first poll on.
    const std::string window_id = wait_for_window(x, "~~~", 120);
    ASSERT_NE(window_id, "") << "no window with the title appeared";

    Screenshot shot;
    ASSERT_TRUE(wait_for_drawing(x, window_id, shot, both_slots_drawn, 120))
        << "both slots were never drawn";
    EXPECT_EQ(shot.width, 1024);
    EXPECT_EQ(shot.height, 512);
    expect_slot_picture(shot, 0, noise<1>);
    expect_slot_picture(shot, 1, noise<2>);

    std::string title = command_output(x + "xdotool getwindowname " + window_id);
    if (title.ends_with('\n'))
        title.pop_back();
    size_t separator = title.find("  ~~~  ");
    ASSERT_NE(separator, std::string::npos) << title;
    EXPECT_TRUE(is_status_text(title.substr(0, separator), "a.bmp")) << title;
    EXPECT_TRUE(is_status_text(title.substr(separator + 7), "b.bmp")) << title;

    hold_escape_until_exit(x, window_id, child, 120);
    RunOutcome run = finish_child(child, 120);
    EXPECT_TRUE(run.ended) << "the run did not end after Escape";
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "Size=" + std::to_string(sizeof(TextureJob)) + "\na.bmp\ndone!\n");
    EXPECT_FALSE(file_exists(installation.folder + "a.bmp.bmp"));
    EXPECT_FALSE(file_exists(installation.folder + "b.bmp.bmp"));
}

// A different colour in every 4 x 4 block, one pattern per seed: a search of a third of a
// second or so, for tests that wait for the run's end.
template <uint32_t seed>
uint32_t busy(int x, int y)
{
    uint32_t h = (uint32_t(x / 4) * 0x9E3779B1u) ^ (uint32_t(y / 4) * 0x85EBCA77u) ^ seed;
    h ^= h >> 13;
    h *= 0xC2B2AE3Du;
    h ^= h >> 16;
    return 0xFF000000u | (h & 0xF8F8F8u) | 0x080808u;
}

// Whether every swatch of each slot of a one-row grid has been drawn: entries are never black.
bool grid_drawn(const Screenshot& shot, int slots, int shrink)
{
    const int cell = 512 / shrink, side = 256 / shrink, swatch = 16 / shrink;
    if (shot.width < cell * slots || shot.height < cell)
        return false;
    for (int i = 0; i < slots; ++i)
        for (int e = 0; e < 256; ++e)
            if (shot.at(cell * i + side + swatch * (e % 16), side + swatch * (e / 16)) == 0)
                return false;
    return true;
}

TEST(WindowRun, FourSlotsAreAllDrawnInAGridAndTheTitleCarriesTheTotals)
{
    if (!have_window_tools())
        GTEST_SKIP() << "built without the SDL2 window, or Xvfb, xdotool or xwd is not installed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "the virtual X server did not start";
    const std::string x = "DISPLAY=" + display.name() + " ";

    Installation installation;
    uint32_t (*textures[])(int, int) = {noise<1>, noise<2>, noise<3>, noise<4>};
    for (int i = 0; i < 4; ++i)
        write_texture(installation.folder + char('a' + i) + ".bmp", textures[i]);
    ChildOptions options;
    options.environment = display_environment(display);
    options.arguments = {"--jobs", "4"};
    Child child;
    start_child_with(child, installation.exe, options);

    const std::string window_id = wait_for_window(x, " done, ", 120);
    ASSERT_NE(window_id, "") << "no window with the totals in its title appeared";
    // Four slots of 256 x 256, each its panels at half size, in one row.
    Screenshot shot;
    ASSERT_TRUE(wait_for_drawing(
        x, window_id, shot, [](const Screenshot& s) { return grid_drawn(s, 4, 2); }, 120))
        << "the four slots were never all drawn";
    // Each slot's label strip below its panels.
    EXPECT_EQ(shot.width, 1024);
    EXPECT_EQ(shot.height, 256 + 20);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("slot " + std::to_string(i));
        expect_slot_picture_at(shot, 256 * i, 0, 2, textures[i]);
    }

    std::string title = command_output(x + "xdotool getwindowname " + window_id);
    long done = -1, all = -1, rate = -1;
    char tail[8] = {};
    EXPECT_EQ(std::sscanf(title.c_str(), "palettise - %ld/%ld done, %ld trials/%7s", &done, &all,
                          &rate, tail),
              4)
        << title;
    EXPECT_GE(done, 0) << title;
    EXPECT_LE(done, 4) << title;
    EXPECT_EQ(all, 4) << title;
    EXPECT_GT(rate, 0) << title;
    EXPECT_STREQ(tail, "s") << title;

    kill(child.pid, SIGTERM);
    RunOutcome run = finish_child(child, 120);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.signal, SIGTERM);  // stopped before its end, by that signal
    EXPECT_TRUE(run.err.find(" stopped, ") != std::string::npos) << run.err;
}

TEST(WindowRun, NoWindowOptionOpensNoWindowUnderADisplay)
{
    if (!have_window_tools())
        GTEST_SKIP() << "built without the SDL2 window, or Xvfb, xdotool or xwd is not installed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "the virtual X server did not start";
    const std::string x = "DISPLAY=" + display.name() + " ";

    Installation installation;
    write_texture(installation.folder + "a.bmp", busy<1>);
    write_texture(installation.folder + "b.bmp", busy<2>);
    write_texture(installation.folder + "c.bmp", busy<3>);
    ChildOptions options;
    options.environment = display_environment(display);
    options.arguments = {"--no-window", "--no-wait"};
    Child child;
    start_child_with(child, installation.exe, options);
    // Looked for over the whole run, which ends by itself: its summary is its last line.
    int looks = 0;
    std::string window_id;
    const bool ended = wait_until(
        [&] {
            ++looks;
            window_id = find_window(x, ".");
            return !window_id.empty() ||
                read_bytes(child.err_path).find("palettise: 3 written,") != std::string::npos;
        },
        120);
    EXPECT_TRUE(ended) << "neither a window nor the end of the run was seen";
    EXPECT_EQ(window_id, "") << "a window appeared";
    EXPECT_GT(looks, 1);
    RunOutcome run = finish_child(child, 120);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_status, 0);
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
        EXPECT_NE(run.out.find(result_line_start(installation.folder + name,
                                                 installation.folder + name + ".bmp")),
                  std::string::npos)
            << run.out;
    EXPECT_EQ(without_summary(run.err), "");
}

// Held Escape and the window's close button while files are loaded: the window keeps handling
// its events and the stop acts at once.
TEST(WindowRun, EscapeOrCloseDuringLoadsActsAtOnce)
{
    if (!have_window_tools())
        GTEST_SKIP() << "built without the SDL2 window, or Xvfb, xdotool or xwd is not installed";
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close button" : "Escape");
        VirtualDisplay display;
        ASSERT_FALSE(display.name().empty()) << "the virtual X server did not start";
        const std::string x = "DISPLAY=" + display.name() + " ";
        Installation installation;
        write_texture(installation.folder + "0.bmp", [](int, int) { return 0xFF204060u; });
        write_texture(installation.folder + "1.bmp", [](int, int) { return 0xFF604020u; });
        // Files that each take a while to fail, one after another: the run is loading nearly
        // all the time.
        SlowLoads slow;
        make_slow_loads(slow, installation.folder, "2 slow ", 20);
        ASSERT_FALSE(HasFatalFailure());
        Child child;
        start_child(child, installation.exe, display_environment(display));
        std::string window_id;
        ASSERT_TRUE(wait_until(
            [&] {
                // The title is first set after the first poll, which may already be in the
                // slow load.
                window_id = find_window(x, "palettise|~~~");
                return !window_id.empty();
            },
            120));
        // A flat texture ends within a poll or two; the slow files are loaded next.
        ASSERT_TRUE(wait_until(
            [&] { return child_output(child).find("] done\n") != std::string::npos; }, 120));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto asked = std::chrono::steady_clock::now();
        if (close) {
            ASSERT_TRUE(send_close_request(display.name(), std::stoul(window_id)));
        } else {
            hold_escape_until_exit(x, window_id, child, 2 * slow.seconds() + 60);
        }
        RunOutcome run = finish_child(child, 2 * slow.seconds() + 60);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.exit_status, 0);
        // A stop that waited for the loads left would take nearly all of them; one that acts at
        // once takes a poll or two, however loaded the machine.
        EXPECT_LT(seconds, slow.seconds() / 4)
            << "seconds from the request to the end of the run, loads of " << slow.seconds_each
            << " s each";
        EXPECT_TRUE(run.out.ends_with("done!\n")) << run.out;
        EXPECT_EQ(run.out.find("slow"), std::string::npos) << run.out;
        // Only some of the files were tried before the stop.
        EXPECT_EQ(run.err.find(slow.names[slow.names.size() / 2]), std::string::npos) << run.err;
    }
}

// Gradients the search ends within a fraction of a second each, one per k, so that the slots of
// a short run take new textures many times while the test looks.
uint32_t quick_gradient(int k, int x, int y)
{
    return 0xFF000000u | uint32_t((x + 17 * k) & 255) << 16 |
        uint32_t((y * (1 + k % 3)) & 255) << 8 | uint32_t((x + y + 40 * k) & 255);
}

// A texture as the window shows its source: quantised, 0xRRGGBB.
using ShownSource = std::vector<uint32_t>;

ShownSource shown_source(const std::function<uint32_t(int, int)>& texture)
{
    ShownSource shown(256 * 256);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            shown[size_t(y) * 256 + x] = quantised(texture(x, y)) & 0xFFFFFF;
    return shown;
}

// Whether text stands in the frame from (x, y) as the screen draws it: each character's 5 x 8
// glyph at twice its size, one blank pixel pair around it, white on black.
bool shows_text(const Screenshot& shot, int x, int y, const std::string& text)
{
    if (x + 12 * int(text.size()) > shot.width || y + 20 > shot.height)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* const* rows = glyph_rows(text[i]);
        for (int py = 0; py < 20; ++py)
            for (int px = 0; px < 12; ++px) {
                const int column = px / 2 - 1, row = py / 2 - 1;
                const bool lit = column >= 0 && column < glyph_width && row >= 0 &&
                    row < glyph_height && rows[row][column] == '#';
                if (shot.at(x + 12 * int(i) + px, y + py) != (lit ? 0xFFFFFFu : 0u))
                    return false;
            }
    }
    return true;
}

// The slot whose panels start at (left, top), shrunk by shrink: "" when its four panels are of
// one of the textures, shown the k-th, either with nothing but the source drawn (the other
// three black) or with its result, its difference and its palette; what is wrong otherwise.
std::string slot_of_one_texture(const Screenshot& shot, int left, int top, int shrink,
                                const std::vector<ShownSource>& textures, int& k)
{
    const int side = 256 / shrink, swatch = 16 / shrink;
    k = -1;
    for (int candidate = 0; candidate < int(textures.size()) && k < 0; ++candidate) {
        bool same = true;
        for (int y = 0; y < side && same; ++y)
            for (int x = 0; x < side && same; ++x)
                same = shot.at(left + x, top + y) ==
                    textures[size_t(candidate)][size_t(y * shrink) * 256 + x * shrink];
        if (same)
            k = candidate;
    }
    if (k < 0)
        return "the source panel shows none of the textures";
    const ShownSource& source = textures[size_t(k)];
    bool all_black = true;
    std::set<uint32_t> swatch_colours;
    for (int e = 0; e < 256; ++e) {
        const int x0 = left + side + swatch * (e % 16), y0 = top + side + swatch * (e / 16);
        const uint32_t colour = shot.at(x0, y0);
        for (int dy = 0; dy < swatch; ++dy)
            for (int dx = 0; dx < swatch; ++dx)
                if (shot.at(x0 + dx, y0 + dy) != colour)
                    return "a swatch that is not one flat square";
        swatch_colours.insert(colour);
        all_black = all_black && colour == 0;
    }
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            all_black = all_black && shot.at(left + side + x, top + y) == 0 &&
                shot.at(left + x, top + side + y) == 0;
    if (all_black)
        return "";
    if (swatch_colours.count(0) != 0)
        return "a black swatch beside a drawn result: no palette entry is black";
    auto coded_transparent = [&](int x, int y) {
        for (int by = y & ~3; by < (y & ~3) + 4; ++by)
            for (int bx = x & ~3; bx < (x & ~3) + 4; ++bx)
                if (source[size_t(by) * 256 + bx] == 0)
                    return true;
        return false;
    };
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const uint32_t s = source[size_t(y * shrink) * 256 + x * shrink];
            const uint32_t r = shot.at(left + side + x, top + y);
            if (shot.at(left + x, top + side + y) != (s & ~r & 0xFFFFFF))
                return "the difference panel is not source AND NOT result";
            if (swatch_colours.count(r) == 0 &&
                !(r == 0 && coded_transparent(x * shrink, y * shrink)))
                return "a result pixel of a colour no swatch shows";
        }
    return "";
}

// With arguments, every captured frame shows each slot's four panels from one texture (and, in
// the grid, that texture's name under them) while the slots take texture after texture; at the
// end the window says the run is done and which key closes it, and the title leads with the
// totals for two slots as for the grid.
TEST(WindowRun, EachSlotShowsOneTextureAndTheEndIsSaid)
{
    if (!have_window_tools())
        GTEST_SKIP() << "built without the SDL2 window, or Xvfb, xdotool or xwd is not installed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "the virtual X server did not start";
    const std::string x = "DISPLAY=" + display.name() + " ";
    constexpr int texture_count = 24;
    std::vector<ShownSource> textures;
    for (int k = 0; k < texture_count; ++k)
        textures.push_back(shown_source([k](int px, int py) { return quick_gradient(k, px, py); }));
    const std::string end_text = "done: press any key or close the window";

    struct Case {
        int slots;
        int shrink, columns, row_height;  // where the slots go
        bool labelled;
    };
    for (const Case& c : {Case{2, 1, 2, 512, false}, Case{8, 2, 4, 256 + 20, true}}) {
        SCOPED_TRACE(std::to_string(c.slots) + " slots");
        Installation installation;
        auto name = [](int k) {
            std::string text = k < 10 ? "t0" : "t";
            text += std::to_string(k);
            text += ".bmp";
            return text;
        };
        for (int k = 0; k < texture_count; ++k)
            write_texture(installation.folder + name(k),
                          [k](int px, int py) { return quick_gradient(k, px, py); });
        ChildOptions options;
        options.environment = display_environment(display);
        options.arguments = {"-j", std::to_string(c.slots), "--wait", installation.folder};
        Child child;
        start_child_with(child, installation.exe, options);
        const std::string window_id = wait_for_window(x, "palettise - ", 120);
        ASSERT_NE(window_id, "") << "no window with the totals in its title appeared";

        // Frames until the end is said; a frame counts only when the title, read after it, does
        // not say so yet: the title changes before the end's text is drawn.
        std::vector<std::set<int>> seen(size_t(c.slots));
        int frames = 0;
        std::string title, mid_run_title;
        Screenshot shot;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        for (auto frame_start = std::chrono::steady_clock::now(); frame_start < give_up;) {
            // Each look is followed by a rest as long as it took: on a machine of one core the
            // looks would otherwise take all of it from the run's workers, which the test
            // waits for.
            const auto now = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(now - frame_start);
            frame_start = std::chrono::steady_clock::now();
            std::optional<Screenshot> taken =
                parse_xwd(command_output(x + "xwd -silent -id " + window_id));
            title = command_output(x + "xdotool getwindowname " + window_id);
            if (title.starts_with(end_text))
                break;
            if (!taken)
                continue;
            mid_run_title = title;
            ++frames;
            for (int i = 0; i < c.slots; ++i) {
                const int left = (i % c.columns) * 512 / c.shrink,
                          top = (i / c.columns) * c.row_height;
                int k = -1;
                const std::string wrong =
                    slot_of_one_texture(*taken, left, top, c.shrink, textures, k);
                ASSERT_EQ(wrong, "") << "slot " << i << " in frame " << frames;
                seen[size_t(i)].insert(k);
                if (c.labelled) {
                    ASSERT_TRUE(shows_text(*taken, left, top + 256 / c.shrink * 2, name(k) + " "))
                        << "slot " << i << " in frame " << frames << " is not labelled " << name(k);
                }
            }
        }
        ASSERT_TRUE(title.starts_with(end_text)) << title;
        // The frames caught slots that had changed texture.
        size_t most_seen = 0;
        for (const std::set<int>& textures_seen : seen)
            most_seen = std::max(most_seen, textures_seen.size());
        EXPECT_GE(most_seen, 2u) << frames << " frames";
        EXPECT_TRUE(title.starts_with(end_text + "  ~~~  palettise - 24/24 done, 0 trials/s"))
            << title;
        EXPECT_TRUE(mid_run_title.starts_with("palettise - ")) << mid_run_title;
        EXPECT_NE(mid_run_title.find("/24 done, "), std::string::npos) << mid_run_title;
        // Two slots: their statuses follow the totals.
        if (c.slots == 2) {
            EXPECT_NE(mid_run_title.find(" trials/s  ~~~  t"), std::string::npos) << mid_run_title;
        }

        ASSERT_TRUE(wait_for_drawing(
            x, window_id, shot, [&](const Screenshot& s) { return shows_text(s, 0, 0, end_text); },
            120))
            << "the end was not said in the window";
        // The window, still open, waits for the key it names.
        command_output(x + "xdotool windowfocus " + window_id + " key space 2>/dev/null");
        RunOutcome run = finish_child(child, 120);
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), texture_count) << run.out;
    }
}

// --jobs 0 takes one slot per core the process may run on: with three cores allowed, the grid
// holds three slots.
TEST(WindowRun, JobsZeroTakesOneSlotPerAvailableCore)
{
    if (!have_window_tools())
        GTEST_SKIP() << "built without the SDL2 window, or Xvfb, xdotool or xwd is not installed";
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    if (CPU_COUNT(&saved) < 3)
        GTEST_SKIP() << "fewer than three cores to run on";
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "the virtual X server did not start";
    const std::string x = "DISPLAY=" + display.name() + " ";
    Installation installation;
    for (int i = 0; i < 4; ++i)
        write_texture(installation.folder + char('a' + i) + ".bmp", busy<5>);

    // The child inherits the mask of the thread that starts it.
    cpu_set_t three;
    CPU_ZERO(&three);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 3; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &three);
            ++taken;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof three, &three), 0);
    ChildOptions options;
    options.environment = display_environment(display);
    options.arguments = {"-j", "0"};
    Child child;
    start_child_with(child, installation.exe, options);
    sched_setaffinity(0, sizeof saved, &saved);

    const std::string window_id = wait_for_window(x, " done, ", 120);
    ASSERT_NE(window_id, "");
    std::optional<Screenshot> shot = parse_xwd(command_output(x + "xwd -silent -id " + window_id));
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, 3 * 256);
    EXPECT_EQ(shot->height, 256 + 20);  // the panels and the label strip
    const std::string title = command_output(x + "xdotool getwindowname " + window_id);
    EXPECT_TRUE(title.starts_with("palettise - ")) << title;
    EXPECT_NE(title.find("/4 done, "), std::string::npos) << title;
    kill(child.pid, SIGTERM);
    RunOutcome run = finish_child(child, 120);
    EXPECT_EQ(run.signal, SIGTERM);  // stopped before its end, by that signal
}

}  // namespace
