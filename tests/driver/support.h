// Helpers of the driver tests: temporary folders, textures, running the real executable and
// the search alone for comparison.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A fresh folder under the system's temporary folder, removed with everything in it.
struct TempFolder {
    std::string path;  // real path, no trailing separator
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

// The real executable copied (hard-linked where possible) into a temporary folder, with an empty
// DazIruv2 folder beside it: the layout the program expects.
struct Installation {
    TempFolder root;
    std::string exe;     // root/palettise
    std::string folder;  // root/DazIruv2/, as the program names its texture folder
    Installation();
};

// Writes a 256 x 256 texture whose pixel (x, y) is colour(x, y), as a 24-bit BMP.
void write_texture(const std::string& path, const std::function<uint32_t(int, int)>& colour);

std::string read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

struct RunOutcome {
    bool ended = false;   // false: it was killed after the time limit
    int exit_status = -1; // exit code, or -1 when it did not exit normally
    int signal = 0;       // the signal that ended it, if any
    std::string out;
    std::string err;
};

// A started child process with standard input /dev/null and standard output and error going to
// files of its own.
struct Child {
    pid_t pid = -1;
    TempFolder logs;
    std::string out_path;
    std::string err_path;
};

// Starts exe with the environment of this process, the given variables set (an empty value
// removes the variable).
void start_child(Child& child, const std::string& exe,
                 const std::vector<std::pair<std::string, std::string>>& environment);
// Waits up to timeout_seconds for the child to end (then kills it) and collects its output.
RunOutcome finish_child(Child& child, double timeout_seconds);
// What the child has written to standard output so far.
std::string child_output(const Child& child);
// Polls until predicate() holds or timeout_seconds pass; returns whether it held.
bool wait_until(const std::function<bool()>& predicate, double timeout_seconds);

// Runs the installed program headless to its end.
RunOutcome run_headless(const Installation& installation, double timeout_seconds = 300);

// The result file that the search alone makes for the texture at path when it is the
// load_number-th successful load of a run (0 for the first): load_job with a generator that has
// made 512 * load_number draws, run_worker on a thread of its own, write_bmp.
std::string search_alone(const std::string& path, int load_number);
