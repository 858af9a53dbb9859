#include "platform/terminal.h"

#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/system.h"

namespace {

// Writes all of text to fd, giving up on the first error: the prompt is a courtesy.
void write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        done += size_t(put);
    }
}

}  // namespace

void draw_status_line(StatusLine& status)
{
    if (status.text.empty() || !isatty(STDERR_FILENO))
        return;
    // Fitted to the terminal's width so that "\r" can redraw it in place.
    std::string line = status.text;
    winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        line = fit_status_line(line, size_t(size.ws_col - 1), status.part_separator);
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    status.visible = true;
}

std::string fit_status_line(const std::string& text, size_t columns, const std::string& separator)
{
    if (text.size() <= columns)
        return text;
    if (!separator.empty()) {
        size_t fits = std::string::npos;
        for (size_t end = text.find(separator); end != std::string::npos && end <= columns;
             end = text.find(separator, end + 1))
            fits = end;
        if (fits != std::string::npos)
            return text.substr(0, fits);
        // Not even the first part fits: its whole leading clauses (up to a ", ") that do, else
        // its whole leading words, so that no number is cut or kept without its unit.
        const size_t clause = text.rfind(", ", columns);
        if (clause != std::string::npos && clause > 0)
            return text.substr(0, clause);
        const size_t space = text.rfind(' ', columns);
        if (space != std::string::npos && space > 0) {
            std::string words = text.substr(0, space);
            while (!words.empty() &&
                   (words.back() == ',' || words.back() == ' ' || words.back() == '-'))
                words.pop_back();
            if (!words.empty())
                return words;
        }
    }
    return text.substr(0, columns);
}

void erase_status_line(StatusLine& status)
{
    if (!status.visible)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    status.visible = false;
}

void end_status_line(StatusLine& status)
{
    if (!status.visible)
        return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    status.visible = false;
}

void wait_terminal_key(const std::string& prompt)
{
    if (!isatty(STDIN_FILENO))
        return;
    // A background job must not touch the terminal (it would be stopped by SIGTTIN/SIGTTOU).
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (foreground != -1 && foreground != getpgrp())
        return;
    const int prompt_fd = isatty(STDERR_FILENO) ? STDERR_FILENO : STDIN_FILENO;
    std::fflush(stderr);
    if (!prompt.empty())
        write_all(prompt_fd, prompt);
    // Non-canonical without echo, so that any key counts and Enter is not needed; without ISIG,
    // so that Ctrl-C arrives as a key and ends the wait even where SIGINT is ignored, and the
    // mode is always put back.
    termios saved = {};
    bool have_mode = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (have_mode) {
        termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    while (!stop_requested()) {
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        int ready = poll(&input, 1, 100);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            char byte;
            [[maybe_unused]] ssize_t got = read(STDIN_FILENO, &byte, 1);
            // The rest of a key's escape sequence, and anything typed ahead, must not reach
            // the shell.
            tcflush(STDIN_FILENO, TCIFLUSH);
            break;
        }
    }
    if (have_mode)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (!prompt.empty())
        write_all(prompt_fd, "\r\033[K");
}
