// The real executable with a real window on a virtual X display: what it draws, and Escape.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/support.h"
#include "optimiser/texture_job.h"

extern char** environ;

namespace {

bool have_tool(const char* name)
{
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string command_output(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

// A virtual X server on a display it picks itself among the free ones (-displayfd), so it
// cannot collide with another test's server.
struct VirtualDisplay {
    pid_t pid = -1;
    std::string name;  // ":N"

    VirtualDisplay()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::string fd_text = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd",  fd_text,     "-screen",
                                         "0",    "1280x800x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int error = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (error != 0) {
            pid = -1;
            close(fds[0]);
            return;
        }
        // The server writes its display number once it accepts connections.
        std::string number;
        pollfd ready = {fds[0], POLLIN, 0};
        while (poll(&ready, 1, 15000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty())
            name = ":" + number;
    }
    ~VirtualDisplay()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A screenshot as 0xRRGGBB values, read from the XWD format that xwd writes.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

uint32_t big_endian(const std::string& bytes, size_t offset)
{
    uint32_t value = 0;
    for (int k = 0; k < 4; ++k)
        value = value << 8 | uint8_t(bytes[offset + k]);
    return value;
}

int mask_shift(uint32_t mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Only the form a 24-bit true-colour server gives: Z pixmap, 32 bits per pixel.
bool parse_xwd(const std::string& bytes, Screenshot& shot)
{
    if (bytes.size() < 100)
        return false;
    auto field = [&](int index) { return big_endian(bytes, size_t(index) * 4); };
    uint32_t header_size = field(0), format = field(2), width = field(4), height = field(5);
    uint32_t byte_order = field(7), bits_per_pixel = field(11), bytes_per_line = field(12);
    uint32_t masks[3] = {field(14), field(15), field(16)};
    uint32_t ncolors = field(19);
    const uint32_t z_pixmap = 2;
    if (format != z_pixmap || bits_per_pixel != 32 || width == 0 || height == 0)
        return false;
    size_t data = size_t(header_size) + size_t(ncolors) * 12;
    if (bytes.size() < data + size_t(bytes_per_line) * height)
        return false;
    shot.width = int(width);
    shot.height = int(height);
    shot.pixels.assign(size_t(width) * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            size_t at = data + size_t(y) * bytes_per_line + size_t(x) * 4;
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
                uint32_t b = uint8_t(bytes[at + k]);
                v |= byte_order == 0 ? b << (8 * k) : b << (8 * (3 - k));
            }
            uint32_t rgb = 0;
            for (int c = 0; c < 3; ++c)
                rgb |= ((v & masks[c]) >> mask_shift(masks[c]) & 0xFF) << (16 - 8 * c);
            shot.pixels[size_t(y) * width + x] = rgb;
        }
    }
    return true;
}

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
        if (!have_tool(tool))
            GTEST_SKIP() << tool << " is not installed";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "the virtual X server did not start";
    const std::string x = "DISPLAY=" + display.name + " ";

    Installation installation;
    write_texture(installation.folder + "a.bmp", gradient);
    write_texture(installation.folder + "b.bmp", other_gradient);
    Child child;
    // Under the leak checker, the display libraries that SDL loads and drops leave blocks of
    // their own behind at exit; the headless runs check the program's own memory.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan ? asan : "") + ":detect_leaks=0";
    start_child(child, installation.exe,
                {{"DISPLAY", display.name},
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
            std::string bytes = command_output(x + "xwd -silent -id " + window_id);
            return parse_xwd(bytes, shot) && both_slots_drawn(shot);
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
