/*
 * Runs an Xvfb server as a child process and turns xwd dumps into plain pixel arrays. The
 * constructor looks the server up on PATH, forks it with a pipe and reads back the display number
 * it picked; the name stays empty when no number arrives. The destructor stops and reaps that same
 * child. parse_xwd does not depend on the display: it takes a dump already in memory, checks the
 * header against the length of the data, and only then reads pixels.
 */
#include "common/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

std::string find_program(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::string command_output(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        size_t got;
        // Appending by byte count keeps zero bytes, so binary output such as an image dump comes
        // back whole.
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, got);
        pclose(pipe);
    }
    return output;
}

VirtualDisplay::VirtualDisplay()
{
    const std::string server = find_program("Xvfb");
    int ready[2];
    if (server.empty() || pipe(ready) != 0)
        return;
    const std::string ready_fd = std::to_string(ready[1]);
    const char* argv[] = {"Xvfb",     "-displayfd",   ready_fd.c_str(), "-screen",
                          "0",        "1920x1080x24", "-nolisten",      "tcp",
                          "-noreset", nullptr};
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If it died before, the
        // child already has another parent and ends itself here.
        if (getppid() != parent)
            _exit(1);
        close(ready[0]);
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execv(server.c_str(), const_cast<char* const*>(argv));
        _exit(127);
    }
    // The server holds its own copy of the write end. With this one closed, a server that dies
    // early gives end of file at once instead of letting poll run to its 20 seconds.
    close(ready[1]);
    std::string number;
    pollfd input = {ready[0], POLLIN, 0};
    char c;
    while (pid_ > 0 && poll(&input, 1, 20000) > 0 && read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    if (!number.empty())
        name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay()
{
    // pid_ is -1 when no server was found or fork failed, and kill with -1 would signal every
    // process this user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

namespace {

uint32_t big_endian(const std::string& data, size_t offset)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(data[offset + i]);
    return value;
}

// Cuts one colour out of a pixel and scales it to 0..255: 0x336699 with mask 0xFF00 gives 0x66,
// and a full 5-bit channel gives 31 * 255 / 31 = 255.
uint32_t channel(uint32_t value, uint32_t mask)
{
    // A mask without bits would keep the loop below shifting for ever.
    if (mask == 0)
        return 0;
    while (!(mask & 1)) {
        mask >>= 1;
        value >>= 1;
    }
    return (value & mask) * 255 / mask;
}

}  // namespace

std::optional<Screenshot> parse_xwd(const std::string& data)
{
    if (data.size() < 100)
        return std::nullopt;
    const uint32_t header_size = big_endian(data, 0), format = big_endian(data, 8),
                   width = big_endian(data, 16), height = big_endian(data, 20),
                   byte_order = big_endian(data, 28), bits_per_pixel = big_endian(data, 44),
                   bytes_per_line = big_endian(data, 48), red_mask = big_endian(data, 56),
                   green_mask = big_endian(data, 60), blue_mask = big_endian(data, 64),
                   colours = big_endian(data, 76);
    const uint32_t z_pixmap = 2;
    // The header size already covers the window name; each colour table entry takes 12 bytes.
    const size_t start = size_t(header_size) + size_t(colours) * 12;
    if (format != z_pixmap || (bits_per_pixel != 32 && bits_per_pixel != 24) || width == 0 ||
        height == 0 || bytes_per_line < width * (bits_per_pixel / 8) ||
        start + size_t(bytes_per_line) * height > data.size())
        return std::nullopt;
    Screenshot shot;
    shot.width = int(width);
    shot.height = int(height);
    const size_t bytes = bits_per_pixel / 8;
    shot.pixels.reserve(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            size_t at = start + size_t(y) * bytes_per_line + x * bytes;
            uint32_t value = 0;
            for (size_t i = 0; i < bytes; ++i) {
                uint32_t byte = static_cast<unsigned char>(data[at + i]);
                // Byte order 0 puts the lowest byte first: 99 66 33 00 becomes 0x00336699.
                value |= byte_order == 0 ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));
            }
            shot.pixels.push_back(channel(value, red_mask) << 16 | channel(value, green_mask) << 8 |
                                  channel(value, blue_mask));
        }
    return shot;
}
