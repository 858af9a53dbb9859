// A private virtual X display for tests of a real window, and reading windows back from it with
// the X tools (xwd, xdotool).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The full path of a program found on PATH, or "".
std::string find_program(const std::string& program);

// Runs a shell command to its end and returns its standard output.
std::string command_output(const std::string& command);

// An Xvfb server of its own, 1920 x 1080 at 24 bits. -displayfd lets the server pick a free
// display number and report it once it accepts connections, so parallel tests cannot collide and
// no polling is needed. -noreset keeps the server from resetting when its last client leaves,
// which would refuse a window opened right after one was closed. The server is killed with the
// test process, even when that one crashes.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N" once the server is ready, "" when it did not start.
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// A window's contents as xwd dumps them, as 0xRRGGBB values.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

// Reads the xwd format: a header of big-endian 32-bit fields (its own size first), the window
// name, a colour table, then rows of bytes_per_line bytes in the header's byte order. Only Z
// pixmaps of 24 or 32 bits a pixel, as true-colour servers give; nullopt for anything else, a
// picture without pixels or data cut short.
std::optional<Screenshot> parse_xwd(const std::string& data);
