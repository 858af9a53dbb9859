// Helpers shared by the platform tests: scoped environment changes, temporary folders
// (common/temp_folder.h), redirected standard streams and a watchdog against waits that never end.
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "common/temp_folder.h"

// Sets (or, with no value, removes) an environment variable for the scope and puts the old
// value back afterwards, so that tests of one executable do not leak their video driver.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points a standard file descriptor at another open file for the scope.
class ScopedRedirect {
public:
    ScopedRedirect(int target, int replacement) : target_(target), saved_(dup(target))
    {
        dup2(replacement, target);
    }
    ~ScopedRedirect()
    {
        dup2(saved_, target_);
        close(saved_);
    }
    ScopedRedirect(const ScopedRedirect&) = delete;
    ScopedRedirect& operator=(const ScopedRedirect&) = delete;

private:
    int target_;
    int saved_;
};

// Ends the whole test process (SIGALRM's default action) if the scope lasts longer than two
// minutes: a wait that never returns fails instead of hanging the suite. A wait that works
// returns in a fraction of a second, so the bound is only ever met by the fault, on a machine as
// slow or as busy as any the suite runs on.
class Watchdog {
public:
    Watchdog() { alarm(120); }
    ~Watchdog() { alarm(0); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
};
