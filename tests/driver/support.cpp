/*
 * Sets up, starts, watches and checks runs of the palettise executable for the driver tests. An
 * installation gives the program a folder of its own. A child is then forked with chosen
 * environment, arguments, limits and user, and its output goes to two log files. Starting must
 * come before finishing, because the start fills in the pid, log paths and start time that the
 * finish uses to reap the child and build its outcome. The rest makes input files, reads process
 * state from /proc and cuts the program's output into parts that tests can compare.
 */
#include "driver/support.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/search_alone.h"
#include "image/image.h"
#include "optimiser/texture_job.h"

extern char** environ;

namespace fs = std::filesystem;

Installation::Installation() : Installation(std::string()) {}

Installation::Installation(const std::string& inner)
{
    std::string home = inner.empty() ? root.path() : root.path() + "/" + inner;
    std::error_code error;
    if (!inner.empty()) {
        fs::create_directories(home, error);
        EXPECT_FALSE(error) << "cannot make " << home << ": " << error.message();
    }
    exe = home + "/palettise";
    // A hard link costs no copying but cannot cross file systems, so a failure here falls back to
    // a real copy, which must be executable by its owner.
    fs::create_hard_link(PALETTISE_EXE, exe, error);
    if (error) {
        fs::copy_file(PALETTISE_EXE, exe, error);
        EXPECT_FALSE(error) << "cannot copy the executable: " << error.message();
        fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::create_directory(home + "/DazIruv2");
    // The trailing slash is part of the value: other code here appends bare file names to it.
    folder = home + "/DazIruv2/";
}

std::function<uint32_t(int, int)> flat(uint32_t colour)
{
    return [colour](int, int) { return 0xFF000000u | colour; };
}

// Each channel keeps its top five bits and has bit 3 set, so it is never 0 and two different
// colours differ by at least 16 in some channel. For k = 1, 0x2F1B37 becomes 0x281838; k = 0 gives
// 0x080808.
uint32_t flat_colour(int k) { return ((uint32_t(k) * 0x2F1B37u) & 0xF8F8F8u) | 0x080808u; }

std::string read_bytes(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    // child_has_exited relies on this for a process that is gone.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

bool file_exists(const std::string& path)
{
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// An empty value means the variable is removed: start_child_with drops the inherited DISPLAY and
// adds none in its place.
Environment headless_environment() { return {{"SDL_VIDEODRIVER", "dummy"}, {"DISPLAY", ""}}; }

namespace {

constexpr uid_t nobody_id = 65534;

// Only async-signal-safe calls between fork and exec: the parent may have had other threads.
// Any failure is written to the pipe as an errno value and ends the child.
[[noreturn]] void fail_in_child(int report_fd)
{
    // Saved first, because the write below may change errno.
    int error = errno;
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    // Unlike exit, this runs no exit handlers and flushes no stdio buffers, both of which the
    // child has inherited from the test process.
    _exit(127);
}

// The order matters: the groups can be changed only while still privileged, so the user goes last.
// The group is nobody_id whichever user is asked for.
bool become_unprivileged(uid_t user)
{
    return setgroups(0, nullptr) == 0 && setgid(nobody_id) == 0 && setuid(user) == 0;
}

// The high-water mark of the child's resident set, or 0 once it is gone.
long resident_peak_kib(pid_t pid)
{
    // A process that has ended but is not yet reaped has no VmHWM line, so it gives 0 too. Callers
    // that want the peak must sample while the child runs.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool can_run_unprivileged()
{
    if (geteuid() != 0)
        return false;
    // Tried in a throwaway child, since giving up root cannot be undone and the test process has
    // to keep it.
    pid_t pid = fork();
    if (pid == 0)
        _exit(become_unprivileged(nobody_id) ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0;
}

void start_child_with(Child& child, const std::string& exe, const ChildOptions& options)
{
    child.out_path = child.logs.path() + "/stdout";
    child.err_path = child.logs.path() + "/stderr";

    // Everything the child needs is made before the fork.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        bool replaced = false;
        // The equals sign is part of the comparison, so replacing DISPLAY compares eight
        // characters and leaves a variable such as DISPLAY_X alone.
        for (const auto& [name, value] : options.environment)
            replaced = replaced || variable.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            variables.push_back(variable);
    }
    for (const auto& [name, value] : options.environment)
        if (!value.empty())
            variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once the list is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string exe_copy = exe;
    std::vector<std::string> argument_copies = options.arguments;
    std::vector<char*> argv = {exe_copy.data()};
    for (std::string& argument : argument_copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    rlimit processes = {rlim_t(options.process_limit), rlim_t(options.process_limit)};
    rlimit address_space = {rlim_t(options.address_space_limit),
                            rlim_t(options.address_space_limit)};
    // Without root there is no identity to give up, so the request has no effect and the child
    // runs as the current user.
    const bool drop = options.unprivileged && geteuid() == 0;
    rlimit file_size = {rlim_t(options.file_size_limit), rlim_t(options.file_size_limit)};

    // The write end closes on exec, so a read of nothing means the program is running.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed: " << std::strerror(errno);
        return;
    }
    // Taken before the fork, so the run's measured time includes starting the program.
    child.start_seconds = now_seconds();
    pid_t pid = fork();
    if (pid == 0) {
        ::close(report[0]);
        // The logs are opened before the change of user, so the child can write to them even where
        // its new user could not open them.
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            fail_in_child(report[1]);
        if (options.file_size_limit > 0) {
            // An ignored signal stays ignored across exec. A write past the limit then fails with
            // EFBIG in the program instead of killing it.
            struct sigaction ignore = {};
            ignore.sa_handler = SIG_IGN;
            if (sigaction(SIGXFSZ, &ignore, nullptr) != 0 ||
                setrlimit(RLIMIT_FSIZE, &file_size) != 0)
                fail_in_child(report[1]);
        }
        // Set before the change of user, because raising a hard limit takes privilege. The system
        // counts processes per user, not per child.
        if (options.process_limit > 0 && setrlimit(RLIMIT_NPROC, &processes) != 0)
            fail_in_child(report[1]);
        if (drop && !become_unprivileged(options.unprivileged_user))
            fail_in_child(report[1]);
        // Last, so that nothing of this child's own start-up meets it.
        if (options.address_space_limit > 0 && setrlimit(RLIMIT_AS, &address_space) != 0)
            fail_in_child(report[1]);
        execve(exe_copy.c_str(), argv.data(), envp.data());
        fail_in_child(report[1]);
    }
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
        return;
    }
    int error = 0;
    ssize_t got;
    do {
        // The parent's own write end must be closed by now, or this read would never see the end
        // of the pipe after a successful exec.
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
        // The failed child is reaped here, since child.pid is not set and finish_child will not
        // wait for it.
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "cannot start " << exe << ": " << std::strerror(error);
        return;
    }
    child.pid = pid;
    child.peak_resident_kib = 0;
}

void start_child(Child& child, const std::string& exe, const Environment& environment)
{
    ChildOptions options;
    options.environment = environment;
    start_child_with(child, exe, options);
}

bool wait_until(const std::function<bool()>& predicate, double timeout_seconds)
{
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    for (;;) {
        // Tested before the deadline, so the predicate runs at least once even with a timeout of
        // zero, and a success during the last sleep still counts.
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int thread_count(pid_t pid)
{
    std::error_code error;
    int count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

bool catches_signal(pid_t pid, int signal_number)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, or 0x4000.
    while (std::getline(status, line))
        if (line.starts_with("SigCgt:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1;
    return false;
}

void make_slow_loads(SlowLoads& loads, const std::string& folder, const std::string& prefix,
                     double seconds)
{
    std::string bytes(54 + 1024, '\0');
    // Pairs of offset and value for the BMP headers, stored below as four little-endian bytes: 256
    // becomes 00 01 00 00. They describe a 256x256 image with run-length coding, whose pixel data
    // starts after 54 header bytes and a palette of 256 four-byte entries.
    const uint32_t fields[][2] = {{10, 54 + 1024}, {14, 40}, {18, 256}, {22, 256}, {30, 1}};
    for (const auto& [at, value] : fields)
        for (int k = 0; k < 4; ++k)
            bytes[size_t(at) + size_t(k)] = char(value >> (8 * k));
    bytes[0] = 'B';
    bytes[1] = 'M';
    bytes[26] = 1;
    bytes[28] = 8;
    bytes.reserve(bytes.size() + (size_t(64) << 20));
    // Each pair codes a run of 255 pixels of index 1. The 32 Mi pairs make 64 MiB, exactly the
    // room reserved, with no end-of-line or end-of-bitmap code among them.
    for (int i = 0; i < (32 << 20); ++i)
        bytes += "\xFF\x01";
    const std::string file = loads.store.file("slow.bmp");
    write_bytes(file, bytes);

    // The fastest of a few loads: the child's loads, on the same machine at the same time, are
    // as fast at most, so the whole set lasts at least as long as asked.
    loads.seconds_each = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
        std::optional<Image> image = create_image(256, 256);
        ASSERT_TRUE(image);
        // As the program reads it: into a 256x256 image, asking between rows whether to stop.
        const BmpReadOptions asking{[] { return false; }};
        const auto start = std::chrono::steady_clock::now();
        const ImageResult result = read_bmp(file, *image, asking);
        const double taken =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_NE(result, ImageResult::ok) << "the slow file must fail to load";
        loads.seconds_each = std::min(loads.seconds_each, taken);
    }
    // At least 100, so that a run stopped early plainly leaves most of them untried.
    const long count = std::max(100L, long(std::ceil(seconds / loads.seconds_each)));
    // Sized for the largest number used, so 100 files are numbered 00 to 99 and name order is the
    // same as number order.
    const int digits = int(std::to_string(count - 1).size());
    loads.names.clear();
    for (long k = 0; k < count; ++k) {
        std::string number = std::to_string(k);
        number.insert(0, size_t(digits) - number.size(), '0');
        loads.names.push_back(prefix + number + ".bmp");
        // Every name links to the one slow file, so the set takes the disk space of a single copy.
        // The folder must be on the same file system as the store.
        fs::create_hard_link(file, folder + loads.names.back());
    }
}

RunOutcome finish_child(Child& child, double timeout_seconds)
{
    RunOutcome outcome;
    // A child that was never started, or is already finished, gives a default outcome.
    if (child.pid <= 0)
        return outcome;
    int status = 0;
    outcome.ended = wait_until(
        [&] {
            // Sampled before waitpid, which removes the /proc entry when it reaps. The maximum is
            // kept because the last sample may be 0. The result is thus the highest value seen by
            // polling.
            child.peak_resident_kib =
                std::max(child.peak_resident_kib, resident_peak_kib(child.pid));
            return waitpid(child.pid, &status, WNOHANG) == child.pid;
        },
        timeout_seconds);
    if (!outcome.ended) {
        // After a timeout the child is killed and reaped, so the outcome has ended false and
        // normally SIGKILL as its signal.
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
    }
    outcome.seconds = now_seconds() - child.start_seconds;
    outcome.peak_resident_kib = child.peak_resident_kib;
    // Cleared because the system may reuse the number; a second call then returns early and cannot
    // kill a stranger.
    child.pid = -1;
    if (WIFEXITED(status))
        outcome.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    outcome.out = read_bytes(child.out_path);
    outcome.err = read_bytes(child.err_path);
    return outcome;
}

std::string child_output(const Child& child) { return read_bytes(child.out_path); }

bool child_has_exited(const Child& child)
{
    // The state follows the command name, which is in parentheses and may hold any byte.
    const std::string stat = read_bytes("/proc/" + std::to_string(child.pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    // In "12 (a) b) S 1" the last parenthesis ends the name and the state is two bytes on. A
    // missing entry or a zombie counts as exited; nothing is reaped, so finish_child can still
    // collect the status.
    return name_end == std::string::npos || name_end + 2 >= stat.size() ||
        stat[name_end + 2] == 'Z';
}

RunOutcome run_headless(const Installation& installation, double timeout_seconds)
{
    return run_headless_with(installation, ChildOptions{}, timeout_seconds);
}

RunOutcome run_headless_with(const Installation& installation, ChildOptions options,
                             double timeout_seconds)
{
    for (const auto& variable : headless_environment())
        options.environment.push_back(variable);
    Child child;
    start_child_with(child, installation.exe, options);
    return finish_child(child, timeout_seconds);
}

RunOutcome run_with(const Installation& installation, const std::vector<std::string>& arguments,
                    double timeout_seconds)
{
    ChildOptions options;
    options.arguments = arguments;
    return run_headless_with(installation, options, timeout_seconds);
}

// Keyed by name, so two snapshots compare equal whatever order the directory is listed in.
// Subfolders are marked but not entered.
std::map<std::string, std::string> folder_contents(const std::string& folder)
{
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code error;  // a link in a loop is not a file, not a reason to stop
        contents[entry.path().filename().string()] =
            entry.is_regular_file(error) ? read_bytes(entry.path().string()) : "<not a file>";
    }
    return contents;
}

// Runs the search inside the test process and returns the result as BMP file bytes, or an empty
// string with a test failure if the image cannot be loaded.
std::string search_alone(const std::string& path, int load_number)
{
    TextureJob job;
    if (!search_alone(job, path, load_number)) {
        ADD_FAILURE() << "cannot load " << path;
        return {};
    }
    TempFolder scratch;
    std::string result_path = scratch.file("result.bmp");
    EXPECT_EQ(write_bmp(result_path, *job.result), ImageResult::ok);
    return read_bytes(result_path);
}

std::string size_line() { return "Size=" + std::to_string(sizeof(TextureJob)) + "\n"; }

std::string done_line(const Installation& installation, const std::string& name)
{
    return "[" + installation.folder + name + "] done\n";
}

std::set<std::string> folder_names(const Installation& installation)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(installation.folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string without_summary(const std::string& err)
{
    // The counts line, and after it only the failures named again.
    for (size_t line = 0; line < err.size();) {
        const size_t end = err.find('\n', line);
        if (end == std::string::npos)
            break;
        const std::string text = err.substr(line, end - line);
        // A line that looks like the counts is accepted only if every line after it names a
        // failure; otherwise the scan goes on. With no match the text comes back whole.
        if (text.starts_with("palettise: ") && text.find(" written, ") != std::string::npos &&
            text.find(" stopped, ") != std::string::npos) {
            bool only_failures = true;
            for (size_t next = end + 1; next < err.size();) {
                const size_t next_end = err.find('\n', next);
                only_failures = only_failures && err.compare(next, 18, "palettise: failed ") == 0;
                next = next_end == std::string::npos ? err.size() : next_end + 1;
            }
            if (only_failures)
                return err.substr(0, line);
        }
        line = end + 1;
    }
    return err;
}

std::vector<std::string> result_sources(const std::string& out)
{
    std::vector<std::string> sources;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        // A line without a tab is kept whole, since find then gives npos. A final newline adds no
        // empty entry.
        sources.push_back(line.substr(0, line.find('\t')));
        at = end + 1;
    }
    return sources;
}

std::string result_line_start(const std::string& source, const std::string& result)
{
    // The closing tab makes the result match as a whole field, not as the start of a longer word.
    return source + "\t" + result + "\t";
}

void expect_end_with(const RunOutcome& run, int status)
{
    // These are expectations, not assertions, so one bad run reports its timeout, signal and
    // status together.
    EXPECT_TRUE(run.ended) << "the run did not end in time";
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_status, status) << run.err;
}

void expect_clean_end(const RunOutcome& run) { expect_end_with(run, 0); }
