// Work done in a child process as an ordinary user, so that mode bits stop it even when the tests
// run as root.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

// Runs work() in a child process, as the user nobody when this process is root (mode bits do not
// stop root), and returns its result (0 to 99), or none when the child could not run it.
template <typename Work>
std::optional<int> run_unprivileged(const Work& work)
{
    const pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
            _exit(100);
        _exit(work());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 100)
        return std::nullopt;
    return WEXITSTATUS(status);
}
