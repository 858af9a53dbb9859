#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/screen.h"
#include "support.h"

namespace {

constexpr int frame_width = 1024;
constexpr int frame_height = 512;
constexpr int cell_width = 12;
constexpr int cell_height = 20;

// A window under SDL's dummy video driver: headless, whatever display the machine has.
class HeadlessScreen : public testing::Test {
protected:
    void SetUp() override
    {
        screen_ = open_screen(frame_width, frame_height);
        ASSERT_TRUE(screen_is_headless(*screen_));
    }
    void TearDown() override { close_screen(screen_); }

    ScopedEnv driver_{"SDL_VIDEODRIVER", "dummy"};
    Screen* screen_ = nullptr;
};

// The lit pixels of one character cell, as a string of '#' and '.'.
std::string cell_pixels(const Screen& screen, int column, int line)
{
    std::string pixels;
    for (int y = line * cell_height; y < (line + 1) * cell_height; ++y)
        for (int x = column * cell_width; x < (column + 1) * cell_width; ++x)
            pixels += (frame_pixel(screen, x, y) & 0xFFFFFF) != 0 ? '#' : '.';
    return pixels;
}

bool any_lit(const Screen& screen, int x1, int y1, int x2, int y2)
{
    for (int y = y1; y <= y2; ++y)
        for (int x = x1; x <= x2; ++x)
            if ((frame_pixel(screen, x, y) & 0xFFFFFF) != 0)
                return true;
    return false;
}

// A pseudo-terminal whose far end the test reads and writes.
struct Terminal {
    int master = -1;
    int slave = -1;
    explicit Terminal(unsigned short columns = 200)
    {
        winsize size = {};
        size.ws_row = 24;
        size.ws_col = columns;
        if (openpty(&master, &slave, nullptr, nullptr, &size) == 0) {
            // Raw output, so that the bytes read back are exactly the bytes written.
            termios mode;
            tcgetattr(slave, &mode);
            mode.c_oflag &= ~tcflag_t(OPOST);
            tcsetattr(slave, TCSANOW, &mode);
        }
    }
    ~Terminal()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    // Everything written to the slave so far.
    std::string read_all() const
    {
        std::string text;
        char buffer[4096];
        pollfd ready = {master, POLLIN, 0};
        while (poll(&ready, 1, 50) > 0) {
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, size_t(got));
        }
        return text;
    }
};

}  // namespace

TEST_F(HeadlessScreen, OpensAllBlack)
{
    for (int y = 0; y < frame_height; ++y)
        for (int x = 0; x < frame_width; ++x)
            ASSERT_EQ(frame_pixel(*screen_, x, y), 0u) << x << "," << y;
}

TEST_F(HeadlessScreen, PutImageModesWorkOnFull32BitValues)
{
    // Three by two pixels in rows of four: the fourth word of each row is padding.
    const uint32_t image[] = {0x12345678u, 0xFF00FF00u, 0x00000000u, 0xDEADBEEFu,
                              0xFFFFFFFFu, 0x80808080u, 0x0F0F0F0Fu, 0xDEADBEEFu};
    const uint32_t background = 0xF0F0F0F0u;
    struct Case {
        PutMode mode;
        uint32_t (*expected)(uint32_t p, uint32_t d);
    };
    const Case cases[] = {
        {PutMode::copy, [](uint32_t p, uint32_t) { return p; }},
        {PutMode::invert, [](uint32_t p, uint32_t) { return ~p; }},
        {PutMode::bitwise_and, [](uint32_t p, uint32_t d) { return d & p; }},
    };
    for (const Case& c : cases) {
        fill_box(*screen_, 0, 0, 99, 99, background);
        put_image(*screen_, 10, 20, image, 3, 2, 16, c.mode);
        for (int row = 0; row < 2; ++row)
            for (int column = 0; column < 3; ++column)
                EXPECT_EQ(frame_pixel(*screen_, 10 + column, 20 + row),
                          c.expected(image[row * 4 + column], background))
                    << "mode " << int(c.mode) << " at " << column << "," << row;
        // Nothing beyond the image's width, height or before its corner.
        for (auto [x, y] : {std::pair{13, 20}, {13, 21}, {10, 22}, {9, 20}, {10, 19}})
            EXPECT_EQ(frame_pixel(*screen_, x, y), background) << x << "," << y;
    }
}

TEST_F(HeadlessScreen, PutImageClipsAtEveryEdge)
{
    std::vector<uint32_t> image(16);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = 0x01000000u + uint32_t(i);
    put_image(*screen_, -2, -3, image.data(), 4, 4, 16, PutMode::copy);
    put_image(*screen_, frame_width - 2, frame_height - 1, image.data(), 4, 4, 16, PutMode::copy);
    // Far outside: nothing at all.
    put_image(*screen_, frame_width + 5, 0, image.data(), 4, 4, 16, PutMode::copy);
    put_image(*screen_, 0, -10, image.data(), 4, 4, 16, PutMode::copy);

    EXPECT_EQ(frame_pixel(*screen_, 0, 0), image[3 * 4 + 2]);
    EXPECT_EQ(frame_pixel(*screen_, 1, 0), image[3 * 4 + 3]);
    EXPECT_EQ(frame_pixel(*screen_, 2, 0), 0u);
    EXPECT_EQ(frame_pixel(*screen_, 0, 1), 0u);
    EXPECT_EQ(frame_pixel(*screen_, frame_width - 2, frame_height - 1), image[0]);
    EXPECT_EQ(frame_pixel(*screen_, frame_width - 1, frame_height - 1), image[1]);
    EXPECT_EQ(frame_pixel(*screen_, frame_width - 3, frame_height - 1), 0u);
}

TEST_F(HeadlessScreen, FillBoxIncludesBothCorners)
{
    fill_box(*screen_, 10, 20, 12, 23, 0xAABBCCDDu);
    // The same box from its other corners, in another colour over a second place.
    fill_box(*screen_, 42, 33, 40, 30, 0x11223344u);
    for (int y = 18; y <= 25; ++y)
        for (int x = 8; x <= 14; ++x) {
            bool inside = x >= 10 && x <= 12 && y >= 20 && y <= 23;
            EXPECT_EQ(frame_pixel(*screen_, x, y), inside ? 0xAABBCCDDu : 0u) << x << "," << y;
            bool inside_second = x + 30 >= 40 && x + 30 <= 42 && y + 10 >= 30 && y + 10 <= 33;
            EXPECT_EQ(frame_pixel(*screen_, x + 30, y + 10), inside_second ? 0x11223344u : 0u);
        }
    // A single pixel, and boxes reaching past the frame are clipped to it.
    fill_box(*screen_, 100, 100, 100, 100, 5u);
    EXPECT_EQ(frame_pixel(*screen_, 100, 100), 5u);
    EXPECT_EQ(frame_pixel(*screen_, 101, 100), 0u);
    fill_box(*screen_, -5, -5, 0, 1, 7u);
    fill_box(*screen_, frame_width - 1, frame_height - 1, frame_width + 9, frame_height + 9, 9u);
    EXPECT_EQ(frame_pixel(*screen_, 0, 1), 7u);
    EXPECT_EQ(frame_pixel(*screen_, 1, 0), 0u);
    EXPECT_EQ(frame_pixel(*screen_, frame_width - 1, frame_height - 1), 9u);
}

TEST_F(HeadlessScreen, FramePixelOutsideTheFrameIsZero)
{
    fill_box(*screen_, 0, 0, frame_width - 1, frame_height - 1, 0xFFFFFFFFu);
    for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {frame_width, 0}, {0, frame_height}})
        EXPECT_EQ(frame_pixel(*screen_, x, y), 0u) << x << "," << y;
    EXPECT_EQ(frame_pixel(*screen_, frame_width - 1, frame_height - 1), 0xFFFFFFFFu);
}

TEST_F(HeadlessScreen, PrintWritesLinesToStandardErrorAndTheFrame)
{
    testing::internal::CaptureStderr();
    screen_print(*screen_, "Failed to load 'x'");
    screen_print(*screen_, "AB");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to load 'x'\nAB\n");

    // The first line in the top cell row, the second right below it, nothing further right.
    EXPECT_TRUE(any_lit(*screen_, 0, 0, cell_width - 1, cell_height - 1));
    EXPECT_TRUE(any_lit(*screen_, 0, cell_height, cell_width - 1, 2 * cell_height - 1));
    EXPECT_TRUE(
        any_lit(*screen_, cell_width, cell_height, 2 * cell_width - 1, 2 * cell_height - 1));
    EXPECT_FALSE(
        any_lit(*screen_, 2 * cell_width, cell_height, frame_width - 1, 2 * cell_height - 1));
    EXPECT_FALSE(any_lit(*screen_, 0, 2 * cell_height, frame_width - 1, frame_height - 1));
    // The "F" of the first line and the "A" below it differ.
    EXPECT_NE(cell_pixels(*screen_, 0, 0), cell_pixels(*screen_, 0, 1));
}

TEST_F(HeadlessScreen, EveryPrintableCharacterHasItsOwnGlyph)
{
    std::string first, second;
    for (char c = 33; c < 80; ++c)
        first += c;
    for (char c = 80; c < 127; ++c)
        second += c;
    testing::internal::CaptureStderr();
    screen_print(*screen_, first);
    screen_print(*screen_, second);
    screen_print(*screen_, std::string(" \x01\x7f\xC3") + "?");
    testing::internal::GetCapturedStderr();

    std::set<std::string> glyphs;
    for (int line = 0; line < 2; ++line)
        for (int column = 0; column < 47; ++column) {
            std::string pixels = cell_pixels(*screen_, column, line);
            char c = char((line == 0 ? 33 : 80) + column);
            EXPECT_NE(pixels.find('#'), std::string::npos) << "'" << c << "' is blank";
            EXPECT_TRUE(glyphs.insert(pixels).second) << "'" << c << "' repeats a glyph";
        }
    // A blank is blank, and bytes outside printable ASCII show as '?'.
    const std::string question = cell_pixels(*screen_, 4, 2);
    EXPECT_EQ(cell_pixels(*screen_, 0, 2).find('#'), std::string::npos);
    for (int column = 1; column <= 3; ++column)
        EXPECT_EQ(cell_pixels(*screen_, column, 2), question) << column;
}

TEST_F(HeadlessScreen, WaitKeyReturnsAtOnceWithoutATerminal)
{
    int null_input = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_input, 0);
    testing::internal::CaptureStderr();
    {
        ScopedRedirect input(STDIN_FILENO, null_input);
        Watchdog watchdog;
        wait_key(*screen_);
    }
    close(null_input);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no prompt without a terminal";
    EXPECT_FALSE(escape_held(*screen_));
}

TEST_F(HeadlessScreen, WaitKeyOnATerminalPromptsTakesOneKeyAndRestoresTheMode)
{
    const std::string prompt = "press a key to close";
    struct Case {
        const char* name;
        std::string keys;
        bool typed_before_wait;
        bool error_on_terminal;  // else the prompt goes to the input terminal
    };
    const Case cases[] = {
        {"a key", "k", false, true},
        {"Enter", "\r", false, true},
        // Ctrl-C ends the wait as a key, whatever SIGINT's disposition.
        {"Ctrl-C", "\x03", false, true},
        // All of an escape sequence is taken, so no stray bytes reach the shell.
        {"an arrow key", "\033[A", false, true},
        {"typed before the wait", "q", true, true},
        {"standard error elsewhere", "k", false, false},
    };
    for (const Case& c : cases) {
        Terminal terminal;
        ASSERT_GE(terminal.master, 0);
        termios before;
        ASSERT_EQ(tcgetattr(terminal.slave, &before), 0);
        ASSERT_TRUE(before.c_lflag & ICANON);
        ASSERT_TRUE(before.c_lflag & ISIG);
        if (c.typed_before_wait) {
            ASSERT_EQ(write(terminal.master, c.keys.data(), c.keys.size()), ssize_t(c.keys.size()));
            // The line discipline echoes the key in its own time; it is taken here, so that it
            // cannot fall between the prompt and the wait's switch to raw mode.
            std::string echo;
            pollfd ready = {terminal.master, POLLIN, 0};
            while (echo.size() < c.keys.size() && poll(&ready, 1, 5000) > 0) {
                char buffer[16];
                const ssize_t got = read(terminal.master, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                echo.append(buffer, size_t(got));
            }
            ASSERT_EQ(echo, c.keys) << c.name;
        }
        std::thread typist([&] {
            if (!c.typed_before_wait) {
                // Typed once the wait has put the terminal in raw mode: a key typed earlier would
                // be echoed (or, for Ctrl-C, signalled) however slow the machine is.
                termios mode;
                // For as long as the watchdog lets the wait last.
                for (int tries = 0; tries < 12000; ++tries) {
                    if (tcgetattr(terminal.slave, &mode) == 0 && !(mode.c_lflag & ICANON))
                        break;
                    usleep(10 * 1000);
                }
                [[maybe_unused]] ssize_t put = write(terminal.master, c.keys.data(), c.keys.size());
            }
        });
        int null_output = open("/dev/null", O_WRONLY);
        ASSERT_GE(null_output, 0);
        {
            ScopedRedirect input(STDIN_FILENO, terminal.slave);
            ScopedRedirect error(STDERR_FILENO, c.error_on_terminal ? terminal.slave : null_output);
            Watchdog watchdog;
            wait_key(*screen_);
        }
        close(null_output);
        typist.join();
        termios after;
        ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << c.name;
        // The key was taken: nothing is left to read.
        int flags = fcntl(terminal.slave, F_GETFL);
        fcntl(terminal.slave, F_SETFL, flags | O_NONBLOCK);
        char left;
        EXPECT_EQ(read(terminal.slave, &left, 1), -1) << c.name;
        // The prompt stood on the terminal during the wait and was erased after it.
        EXPECT_EQ(terminal.read_all(), prompt + "\r\033[K") << c.name;
    }
}

TEST_F(HeadlessScreen, TitleIsAStatusLineOnlyOnATerminal)
{
    testing::internal::CaptureStderr();
    set_title(*screen_, "stone.bmp - 0/0 = 0 (0ms|0s)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    Terminal terminal(200);
    ASSERT_GE(terminal.master, 0);
    const std::string long_title = std::string(130, 't');
    // 126 bytes and a two-byte character: cutting at 127 would split it.
    const std::string accented = std::string(126, 'u') + "\xC3\xA9";
    {
        ScopedRedirect error(STDERR_FILENO, terminal.slave);
        set_title(*screen_, "first");
        set_title(*screen_, long_title);
        screen_print(*screen_, "a line");
        set_title(*screen_, accented);
        clear_status_line(*screen_);
        set_title(*screen_, "last");
    }
    const std::string expected = "\rfirst\033[K"
                                 "\r" +
        std::string(127, 't') +
        "\033[K"
        "\r\033[Ka line\n"
        "\r" +
        std::string(127, 't') +
        "\033[K"
        "\r" +
        std::string(126, 'u') +
        "\033[K"
        "\r\033[K"
        "\rlast\033[K";
    EXPECT_EQ(terminal.read_all(), expected);

    // Closing leaves the last status line and moves on to a fresh one.
    {
        ScopedRedirect error(STDERR_FILENO, terminal.slave);
        close_screen(screen_);
        screen_ = open_screen(frame_width, frame_height);
    }
    EXPECT_EQ(terminal.read_all(), "\n");
}

TEST_F(HeadlessScreen, StatusLineIsCutToTheTerminalWidth)
{
    Terminal terminal(40);
    ASSERT_GE(terminal.master, 0);
    {
        ScopedRedirect error(STDERR_FILENO, terminal.slave);
        set_title(*screen_, std::string(60, 'w'));
        clear_status_line(*screen_);
    }
    EXPECT_EQ(terminal.read_all(), "\r" + std::string(39, 'w') + "\033[K\r\033[K");
}

// A parted title keeps only the whole leading parts that fit 39 columns, never a part cut
// short; a first part too wide alone is cut; the 127-byte title limit does not apply.
TEST_F(HeadlessScreen, PartedStatusLineKeepsWholePartsThatFit)
{
    const std::string sep = "  ~~~  ";
    const std::string totals = "palettise - 3/40 done, 1234 trials/s";  // 36 bytes
    const std::string slot = "a.bmp - 1/2 = 3 (4ms|5s)";
    struct Case {
        std::string title;
        std::string shown;
    } cases[] = {
        {totals, totals},
        {totals + sep + slot + sep + slot, totals},
        {"a" + sep + "b" + sep + slot + sep + "c", "a" + sep + "b"},
        {"a" + sep + std::string(23, 'x') + sep + "c",
         "a" + sep + std::string(23, 'x') + sep + "c"},
        {"a" + sep + std::string(24, 'x') + sep + "cc", "a" + sep + std::string(24, 'x')},
        {std::string(50, 'w') + sep + "b", std::string(39, 'w')},
        {std::string(39, 'w') + sep + "b", std::string(39, 'w')},
        {"a" + sep + std::string(200, 'w'), "a"},
    };
    set_title_parts(*screen_, sep);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Terminal terminal(40);
        ASSERT_GE(terminal.master, 0);
        {
            ScopedRedirect error(STDERR_FILENO, terminal.slave);
            set_title(*screen_, c.title);
            clear_status_line(*screen_);
        }
        EXPECT_EQ(terminal.read_all(), "\r" + c.shown + "\033[K\r\033[K");
    }
    // Wider than 127 bytes, the whole parts that fit a wide terminal are shown.
    const std::string wide = std::string(100, 'a') + sep + std::string(50, 'b') + sep + "c";
    Terminal terminal(200);
    ASSERT_GE(terminal.master, 0);
    {
        ScopedRedirect error(STDERR_FILENO, terminal.slave);
        set_title(*screen_, wide);
        clear_status_line(*screen_);
    }
    EXPECT_EQ(terminal.read_all(), "\r" + wide + "\033[K\r\033[K");
}

TEST(ScreenWithoutDisplay, IsHeadlessAndKeepsItsFrame)
{
    ScopedEnv driver("SDL_VIDEODRIVER", std::nullopt);
    ScopedEnv x11("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    testing::internal::CaptureStderr();
    Screen* screen = open_screen(frame_width, frame_height);
    EXPECT_TRUE(screen_is_headless(*screen));
    fill_box(*screen, 1, 2, 3, 4, 0x00C0FFEEu);
    EXPECT_EQ(frame_pixel(*screen, 3, 4), 0x00C0FFEEu);
    close_screen(screen);
    // Nothing probed for a display, so nothing complained.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ScreenSize, AnySizeUpToFullHdKeepsEveryPixel)
{
    ScopedEnv driver("SDL_VIDEODRIVER", "dummy");
    const uint32_t corner[] = {0x00ABCDEFu, 0x00FEDCBAu};
    for (auto [width, height] : {std::pair{1, 1}, {1024, 512}, {1280, 720}, {1920, 1080}}) {
        Screen* screen = open_screen(width, height);
        ASSERT_TRUE(screen_is_headless(*screen));
        fill_box(*screen, 0, 0, width - 1, height - 1, 0x00102030u);
        // A 2 x 1 image over the bottom-right corner: its second pixel is clipped.
        put_image(*screen, width - 1, height - 1, corner, 2, 1, 8, PutMode::copy);
        EXPECT_EQ(frame_pixel(*screen, 0, 0), width * height > 1 ? 0x00102030u : corner[0])
            << width << "x" << height;
        EXPECT_EQ(frame_pixel(*screen, width - 1, height - 1), corner[0]) << width << "x" << height;
        EXPECT_EQ(frame_pixel(*screen, width, height - 1), 0u) << width << "x" << height;
        EXPECT_EQ(frame_pixel(*screen, width - 1, height), 0u) << width << "x" << height;
        close_screen(screen);
    }
}
