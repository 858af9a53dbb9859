// Helpers of the driver tests: running the real executable, what its runs print, and the search
// alone for comparison. Temporary folders and texture files come from tests/common.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_folder.h"
#include "common/texture_file.h"

// The real executable copied (hard-linked where possible) into a temporary folder, with an empty
// DazIruv2 folder beside it: the layout the program expects.
struct Installation {
    TempFolder root;
    std::string exe;     // root/palettise
    std::string folder;  // root/DazIruv2/, as the program names its texture folder
    Installation();
    // The same layout placed in root/inner instead, inner being a relative path of folders made
    // for it: a way to long or unusual paths.
    explicit Installation(const std::string& inner);
};

// One colour everywhere, opaque: the first copied source pixel makes the error 0, so the search
// ends after a few dozen trials.
std::function<uint32_t(int, int)> flat(uint32_t colour);
// A different flat colour for every k, none of them black.
uint32_t flat_colour(int k);

std::string read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

struct RunOutcome {
    bool ended = false;    // false: it was killed after the time limit
    int exit_status = -1;  // exit code, or -1 when it did not exit normally
    int signal = 0;        // the signal that ended it, if any
    std::string out;
    std::string err;
    double seconds = 0;  // from the start to the end seen by finish_child
    // The largest resident set size the program's own image reached (VmHWM, sampled while
    // finish_child waits, so a peak in the last few milliseconds of a run can be missed).
    long peak_resident_kib = 0;
};

// A started child process with standard input /dev/null and standard output and error going to
// files of its own.
struct Child {
    pid_t pid = -1;
    TempFolder logs;
    std::string out_path;
    std::string err_path;
    double start_seconds = 0;
    long peak_resident_kib = 0;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// The variables that make the program run without a window.
Environment headless_environment();

// How a child is started.
struct ChildOptions {
    // Variables set on top of this process's environment (an empty value removes the variable).
    Environment environment;
    // RLIMIT_FSIZE in bytes (0: unchanged), with SIGXFSZ ignored so that a write past the limit
    // fails with EFBIG, as on a file system that refuses it, instead of ending the process.
    long long file_size_limit = 0;
    // When this process runs as root, the child runs as the user nobody (uid and gid 65534, no
    // supplementary groups): mode bits do not stop root. The executable and its folders must
    // then be readable by everyone.
    bool unprivileged = false;
    // The user id taken by an unprivileged child. A process limit counts every process of that
    // user, so a test that sets one takes an id no other test's children run as.
    uid_t unprivileged_user = 65534;
    // Arguments after the program name.
    std::vector<std::string> arguments;
    // RLIMIT_NPROC and RLIMIT_AS (0: unchanged), set just before the program starts.
    long long process_limit = 0;
    long long address_space_limit = 0;
};

// True when the user nobody exists here and this process may become it (it is root and has the
// capability to change its user).
bool can_run_unprivileged();

// Starts exe (its standard input /dev/null). Returns once the program has replaced the started
// process, so peak_resident_kib measures the program alone.
void start_child_with(Child& child, const std::string& exe, const ChildOptions& options);
// Starts exe with the environment of this process, the given variables set.
void start_child(Child& child, const std::string& exe, const Environment& environment);
// Waits up to timeout_seconds for the child to end (then kills it) and collects its output.
RunOutcome finish_child(Child& child, double timeout_seconds);
// Whether the child has exited (it is a zombie until finish_child collects it).
bool child_has_exited(const Child& child);
// What the child has written to standard output so far.
std::string child_output(const Child& child);
// Polls until predicate() holds or timeout_seconds pass; returns whether it held.
bool wait_until(const std::function<bool()>& predicate, double timeout_seconds);

// The number of threads the process has now (0 once it has ended).
int thread_count(pid_t pid);
// Whether the process has a handler of its own for the signal now.
bool catches_signal(pid_t pid, int signal_number);

// Runs the installed program headless to its end.
RunOutcome run_headless(const Installation& installation, double timeout_seconds = 300);
// The same with further options; the headless variables are added to options.environment.
RunOutcome run_headless_with(const Installation& installation, ChildOptions options,
                             double timeout_seconds = 300);

// run_headless_with the given arguments after the program name, as a user would type them.
RunOutcome run_with(const Installation& installation, const std::vector<std::string>& arguments,
                    double timeout_seconds = 300);

// Every file of a folder (not below it) with its bytes.
std::map<std::string, std::string> folder_contents(const std::string& folder);

// The result file that the search alone (common/search_alone.h) makes for the texture at path
// when it is the load_number-th successful load of a run (0 for the first), as write_bmp writes
// it.
std::string search_alone(const std::string& path, int load_number);

// What a run prints: the size line that opens standard output, and the line for a finished
// texture of the installation's folder.
std::string size_line();
std::string done_line(const Installation& installation, const std::string& name);

// The names in the installation's texture folder.
std::set<std::string> folder_names(const Installation& installation);

// A run with arguments: standard error without the summary it ends with (the counts line,
// "palettise: N written, ...", and the failures named again after it), and the sources of its
// result lines on standard output, in order.
std::string without_summary(const std::string& err);
std::vector<std::string> result_sources(const std::string& out);
// The start of the result line of a texture: SOURCE, a tab, the result, a tab.
std::string result_line_start(const std::string& source, const std::string& result);

// Textures that each take a while to fail: hard links (nothing more on disk) to one 8-bit
// run-length file of 64 MB of 255-pixel runs on a line that never ends, whose load fails only once
// every code has been read. Their number is sized from loads of the file timed here, now, so
// that loading them one after another lasts at least the given seconds on this machine as fast
// or as busy as it is: a test that stops a run during them can tell a stop that acts at once
// from one that waits for the loads, whatever the machine.
struct SlowLoads {
    TempFolder store;                // the one file the names link to
    std::vector<std::string> names;  // in listing order: prefix, then a zero-padded number
    double seconds_each = 0;         // the fastest of the timed loads
    // What all of them take to load, one after another, at that speed.
    double seconds() const { return seconds_each * double(names.size()); }
};
void make_slow_loads(SlowLoads& loads, const std::string& folder, const std::string& prefix,
                     double seconds);

// The run ended by itself, with status 0 and no signal.
void expect_clean_end(const RunOutcome& run);
// The same with the given exit status.
void expect_end_with(const RunOutcome& run, int status);
