// A child run on a pseudo-terminal, as at a prompt, and what the terminal shows of its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/support.h"

extern char** environ;

// A child on the slave side of a new pseudo-terminal, in its foreground: standard input, output
// and error are that terminal of columns x rows (columns 0: the default size), or, with
// streams_to, standard output and error are the files streams_to + "/out" and "/err".
struct TerminalChild {
    pid_t pid = -1;
    int master = -1;
    std::string seen;
    TerminalChild(const std::string& exe, const std::vector<std::string>& arguments,
                  unsigned short columns = 0, const std::string& streams_to = "",
                  unsigned short rows = 24)
    {
        const std::string out = streams_to + "/out", err = streams_to + "/err";
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "DISPLAY=", 8) != 0 &&
                std::strncmp(*entry, "SDL_VIDEODRIVER=", 16) != 0)
                variables.push_back(*entry);
        variables.push_back("SDL_VIDEODRIVER=dummy");
        std::vector<char*> envp;
        for (std::string& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::vector<std::string> copies = arguments;
        copies.insert(copies.begin(), exe);
        std::vector<char*> argv;
        for (std::string& argument : copies)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        winsize size = {};
        size.ws_row = rows;
        size.ws_col = columns;
        pid = forkpty(&master, nullptr, nullptr, columns > 0 ? &size : nullptr);
        if (pid == 0) {
            if (!streams_to.empty()) {
                const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
                    _exit(126);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~TerminalChild()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            close(master);
    }
    // Reads what the terminal shows until text appears or the time is up.
    bool wait_for(const std::string& text, double seconds)
    {
        return wait_until(
            [&] {
                char buffer[4096];
                pollfd ready = {master, POLLIN, 0};
                while (poll(&ready, 1, 0) > 0) {
                    ssize_t got = read(master, buffer, sizeof buffer);
                    if (got <= 0)
                        break;
                    seen.append(buffer, size_t(got));
                }
                return seen.find(text) != std::string::npos;
            },
            seconds);
    }
    // The exit status once it has ended, -1 while it runs after the given time.
    int wait_exit(double seconds)
    {
        int status = 0;
        bool ended = wait_until(
            [&] {
                wait_for("\x01", 0);  // keep the terminal drained
                return waitpid(pid, &status, WNOHANG) == pid;
            },
            seconds);
        if (!ended)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// What a terminal would show at the end of the output: "\r" goes to the line's start, "ESC[K"
// erases to its end, "\n" starts the next line.
inline std::vector<std::string> terminal_lines(const std::string& output)
{
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (output.compare(i, 3, "\033[K") == 0) {
            lines.back().resize(std::min(lines.back().size(), column));
            i += 2;
        } else {
            if (column < lines.back().size())
                lines.back()[column] = c;
            else
                lines.back() += c;
            ++column;
        }
    }
    return lines;
}
