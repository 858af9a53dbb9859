// Whole batch runs under faults: folders that refuse writes, writes cut short, textures that
// change after the listing, hostile files, stop signals at awkward moments and unusual names.
// Every run must end with status 0, say what went wrong and leave only whole results behind.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/bmp_bytes.h"
#include "common/die_at_rename.h"
#include "driver/support.h"
#include "image/image.h"
#include "optimiser/texture_job.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t result_size = 196662;  // 54-byte header and 256 rows of 768 bytes

std::string load_failure(const Installation& installation, const std::string& name)
{
    return "Failed to load '" + installation.folder + name + "'\n";
}

std::string write_failure(const Installation& installation, const std::string& name)
{
    return "Failed to write '" + installation.folder + name + "'\n";
}

// The temporary files the writer makes start with this; none may be left after a run.
std::vector<std::string> temporaries(const Installation& installation)
{
    std::vector<std::string> found;
    for (const std::string& name : folder_names(installation))
        if (name.rfind(".palettise-", 0) == 0)
            found.push_back(name);
    return found;
}

// True when text is exactly the given pieces in some order (lines whose order depends on which
// job ends first).
bool is_in_any_order(std::string text, const std::vector<std::string>& pieces)
{
    for (const std::string& piece : pieces) {
        size_t at = text.find(piece);
        if (at == std::string::npos)
            return false;
        text.erase(at, piece.size());
    }
    return text.empty();
}

// Standard output of a run that ends by itself: the size line, the first name, one done line per
// texture in the order the jobs happened to end, "done!".
void expect_output(const RunOutcome& run, const Installation& installation,
                   const std::string& first, const std::vector<std::string>& done_names)
{
    std::string head = size_line() + first + "\n";
    ASSERT_TRUE(run.out.starts_with(head)) << run.out;
    ASSERT_TRUE(run.out.ends_with("done!\n")) << run.out;
    std::vector<std::string> lines;
    for (const std::string& name : done_names)
        lines.push_back(done_line(installation, name));
    EXPECT_TRUE(
        is_in_any_order(run.out.substr(head.size(), run.out.size() - head.size() - 6), lines))
        << run.out;
}

// Results are 196,662 bytes: on a difference, say where, not what.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& wanted)
{
    if (got == wanted)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < wanted.size() && got[at] == wanted[at])
        ++at;
    return ::testing::AssertionFailure()
        << got.size() << " bytes against " << wanted.size() << ", first difference at byte " << at;
}

// The result the search alone makes of the texture at path as the load_number-th load; textures
// that recur from run to run are searched once.
const std::string& reference_result(const std::string& path, int load_number)
{
    static std::map<std::pair<std::string, int>, std::string> known;
    std::pair<std::string, int> key{read_bytes(path), load_number};
    auto found = known.find(key);
    if (found == known.end())
        found = known.emplace(key, search_alone(path, load_number)).first;
    return found->second;
}

// Waits, checking often, until the child's standard output holds text; a test that must act at
// a precise moment cannot afford the harness's 20 ms polls.
bool wait_for_output(const Child& child, const std::string& text, double timeout_seconds)
{
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (child_output(child).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(BatchRunFaults, ReadOnlyFolderReportsEveryResultAndTheBatchEnds)
{
    Installation installation;
    const std::vector<std::string> names = {"a.bmp", "b.bmp", "c.bmp"};
    for (size_t k = 0; k < names.size(); ++k)
        write_texture(installation.folder + names[k], flat(flat_colour(int(k))));

    // Root writes through any mode bits, so as root the program runs as nobody, which may read
    // the installation but not write to the folder, which stays root's.
    ChildOptions options;
    if (geteuid() == 0) {
        if (!can_run_unprivileged())
            GTEST_SKIP()
                << "running as root without the means to become nobody: no folder refuses root";
        options.unprivileged = true;
        fs::permissions(installation.root.path(), fs::perms(0755));
        fs::permissions(installation.exe, fs::perms(0755));
        for (const std::string& name : names)
            fs::permissions(installation.folder + name, fs::perms(0644));
    }
    fs::permissions(installation.folder, fs::perms(0555));
    RunOutcome run = run_headless_with(installation, options, 120);
    fs::permissions(installation.folder, fs::perms(0755));

    expect_clean_end(run);
    expect_output(run, installation, "a.bmp", names);
    std::vector<std::string> failures;
    for (const std::string& name : names)
        failures.push_back(write_failure(installation, name + ".bmp"));
    EXPECT_TRUE(is_in_any_order(run.err, failures)) << run.err;
    EXPECT_EQ(folder_names(installation), std::set<std::string>(names.begin(), names.end()));
}

// A texture x.bmp with an earlier result x.bmp.bmp beside it, which is listed and worked on as
// well; both results fail part-way through the file. Neither a cut-off result nor a temporary
// may remain, and the earlier result keeps every byte.
void expect_writes_cut_short(const Installation& installation, const ChildOptions& options)
{
    write_texture(installation.folder + "x.bmp", flat(0x406080));
    write_texture(installation.folder + "x.bmp.bmp", flat(0x608040));
    const std::string earlier = read_bytes(installation.folder + "x.bmp.bmp");
    ASSERT_EQ(earlier.size(), result_size);

    RunOutcome run = run_headless_with(installation, options, 120);
    expect_clean_end(run);
    expect_output(run, installation, "x.bmp", {"x.bmp", "x.bmp.bmp"});
    EXPECT_TRUE(is_in_any_order(
        run.err,
        {write_failure(installation, "x.bmp.bmp"), write_failure(installation, "x.bmp.bmp.bmp")}))
        << run.err;
    EXPECT_EQ(folder_names(installation), (std::set<std::string>{"x.bmp", "x.bmp.bmp"}));
    EXPECT_TRUE(same_bytes(read_bytes(installation.folder + "x.bmp.bmp"), earlier))
        << "the earlier result was changed";
}

TEST(BatchRunFaults, WritePastTheFileSizeLimitLeavesNoPartialResult)
{
    Installation installation;
    ChildOptions options;
    options.file_size_limit = 100 * 1024;  // half a result
    expect_writes_cut_short(installation, options);
}

// A small tmpfs over a folder, mounted in a mount namespace of this thread's own: the children
// it starts see it, nothing else does, and it goes away with the process at the latest.
struct SmallFileSystem {
    std::string path;
    std::string failure;  // why it could not be mounted
    SmallFileSystem(const std::string& folder, long bytes) : path(folder)
    {
        if (unshare(CLONE_NEWNS) != 0)
            failure = std::string("unshare: ") + std::strerror(errno);
        else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            failure = std::string("private mounts: ") + std::strerror(errno);
        else if (mount("tmpfs", folder.c_str(), "tmpfs", 0,
                       ("size=" + std::to_string(bytes)).c_str()) != 0)
            failure = std::string("mount: ") + std::strerror(errno);
    }
    ~SmallFileSystem()
    {
        if (failure.empty())
            umount2(path.c_str(), MNT_DETACH);
    }
};

TEST(BatchRunFaults, FullFileSystemLeavesNoPartialResult)
{
    Installation installation;
    // Room for the two textures (49 pages each) and half a result more.
    SmallFileSystem small(installation.folder, 125 * 4096);
    if (!small.failure.empty())
        GTEST_SKIP() << "no small file system can be mounted here (" << small.failure << ")";
    expect_writes_cut_short(installation, ChildOptions{});
}

TEST(BatchRunFaults, TextureChangedAfterTheListingIsReportedAndItsSlotTakesTheNext)
{
    const struct {
        const char* change;
        void (*apply)(const std::string& path);
    } cases[] = {
        {"removed", [](const std::string& path) { fs::remove(path); }},
        {"replaced by a folder",
         [](const std::string& path) {
             fs::remove(path);
             fs::create_directory(path);
         }},
        {"truncated",
         [](const std::string& path) {
             ASSERT_EQ(truncate(path.c_str(), off_t(result_size / 2)), 0);
         }},
        {"emptied", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); }},
        // Opening a pipe for reading would wait for a writer that never comes.
        {"replaced by a named pipe",
         [](const std::string& path) {
             fs::remove(path);
             ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        Installation installation;
        for (int k = 0; k < 4; ++k)
            write_texture(installation.folder + char('a' + k) + ".bmp", flat(flat_colour(k)));
        Child child;
        start_child(child, installation.exe, headless_environment());
        // The name line follows the listing. c is loaded only once a or b has been collected,
        // which the poll does 200 ms after the workers start at the earliest; and the program is
        // held stopped while c changes.
        ASSERT_TRUE(wait_for_output(child, size_line() + "a.bmp\n", 60));
        kill(child.pid, SIGSTOP);
        c.apply(installation.folder + "c.bmp");
        kill(child.pid, SIGCONT);
        RunOutcome run = finish_child(child, 120);

        expect_clean_end(run);
        expect_output(run, installation, "a.bmp", {"a.bmp", "b.bmp", "d.bmp"});
        EXPECT_EQ(run.err, load_failure(installation, "c.bmp"));
        EXPECT_FALSE(file_exists(installation.folder + "c.bmp.bmp"));
        EXPECT_TRUE(temporaries(installation).empty());
        // The failed load draws nothing, so d is the third load.
        const char* loaded[] = {"a.bmp", "b.bmp", "d.bmp"};
        for (int k = 0; k < 3; ++k)
            EXPECT_TRUE(same_bytes(read_bytes(installation.folder + loaded[k] + ".bmp"),
                                   reference_result(installation.folder + loaded[k], k)))
                << loaded[k];
    }
}

// The 54 bytes of file and info header (40 bytes) of a BMP whose pixel data starts right after a
// colour table of table_entries, the table and data left to the caller.
std::string bmp_header(int32_t width, int32_t height, uint16_t bit_count, uint32_t compression,
                       uint32_t table_entries = 0)
{
    fixture::BmpHeader header;
    header.width = width;
    header.height = height;
    header.bit_count = bit_count;
    header.compression = compression;
    header.data_offset = 54 + 4 * table_entries;
    const fixture::Bytes file = fixture::make_bmp(header, {});
    return std::string(file.begin(), file.begin() + 54);
}

// A file of the given length whose first bytes are head and whose rest is a hole: nothing of the
// length is stored on disk.
void write_sparse(const std::string& path, const std::string& head, off_t length)
{
    write_bytes(path, head);
    ASSERT_EQ(truncate(path.c_str(), length), 0) << path;
}

constexpr off_t two_gigabytes = off_t(2) << 30;

// Files that must never pass as textures, each written by its own recipe.
struct BrokenFile {
    const char* name;
    void (*write)(const std::string& path);
};

const BrokenFile broken_files[] = {
    {"empty.bmp", [](const std::string& path) { write_bytes(path, ""); }},
    {"one byte B.bmp", [](const std::string& path) { write_bytes(path, "B"); }},
    {"one byte dump.bmp", [](const std::string& path) { write_bytes(path, "\xFE"); }},
    {"one byte zero.bmp", [](const std::string& path) { write_bytes(path, std::string(1, '\0')); }},
    // Nothing but zeros: a reader that takes the whole file in first would take 2 GB.
    {"sparse zeros.bmp", [](const std::string& path) { write_sparse(path, "", two_gigabytes); }},
    // Rows of 1.2 GB, of which the file holds one: a reader that reads whole rows takes 1.2 GB.
    {"sparse wide rows.bmp",
     [](const std::string& path) {
         write_sparse(path, bmp_header(400'000'000, 2, 24, 0), two_gigabytes);
     }},
    // Top-down rows of 9 MB, of which the file holds 238: the top-left 256 x 238 pixels lie in
    // the first 238 rows, which a reader of whole rows reads in full.
    {"sparse tall top-down.bmp",
     [](const std::string& path) {
         write_sparse(path, bmp_header(3'000'000, -2'000'000, 24, 0), two_gigabytes);
     }},
    // Two billion lines of run-length codes claimed; the hole reads as a billion ends of line.
    {"sparse run-length.bmp",
     [](const std::string& path) {
         write_sparse(path, bmp_header(256, 2'000'000'000, 8, 1, 256) + std::string(1024, '\x20'),
                      two_gigabytes);
     }},
    // The header alone claims 3,000,000 x 2,000,000 pixels, in several forms.
    {"huge 24-bit.bmp",
     [](const std::string& path) {
         write_bytes(path, bmp_header(3'000'000, 2'000'000, 24, 0) + std::string(4096, 'x'));
     }},
    {"huge 32-bit top-down.bmp",
     [](const std::string& path) {
         write_bytes(path, bmp_header(3'000'000, -2'000'000, 32, 0) + std::string(4096, 'x'));
     }},
    {"huge 1-bit.bmp",
     [](const std::string& path) {
         write_bytes(path, bmp_header(3'000'000, 2'000'000, 1, 0, 2) + std::string(4096, '\x55'));
     }},
    {"huge run-length.bmp",
     [](const std::string& path) {
         // A colour table, then runs and ends of line that run out long before 2,000,000 lines.
         std::string codes;
         for (int i = 0; i < 1000; ++i)
             codes += std::string("\xFF\x01\x00\x00", 4);
         write_bytes(
             path, bmp_header(3'000'000, 2'000'000, 8, 1, 256) + std::string(1024, '\x10') + codes);
     }},
};

TEST(BatchRunFaults, BrokenFilesAreReportedAndSkippedQuicklyWithoutLargeAllocations)
{
    // Alone: nothing loads, so the run ends once every file was tried, and its length beyond that
    // of a run of an empty folder, which ends at the same point, is the time the files took.
    Installation empty;
    RunOutcome empty_run = run_headless(empty, 120);
    expect_clean_end(empty_run);

    Installation alone;
    std::vector<std::string> names;
    for (const BrokenFile& file : broken_files) {
        file.write(alone.folder + file.name);
        names.push_back(file.name);
    }
    std::sort(names.begin(), names.end());
    RunOutcome run = run_headless(alone, 120);
    expect_clean_end(run);
    EXPECT_EQ(run.out, size_line() + names.front() + "\n");
    std::string expected_err;
    for (const std::string& name : names)
        expected_err += load_failure(alone, name);
    expected_err += load_failure(alone, names.back());  // the window's line, headless on stderr
    EXPECT_EQ(run.err, expected_err);
    EXPECT_EQ(folder_names(alone), std::set<std::string>(names.begin(), names.end()));
    // Within a second each, however slow the build.
    EXPECT_LT(run.seconds - empty_run.seconds, double(names.size())) << "seconds for all the files";

    // Among good textures, at start-up and when a slot is refilled: each is reported in turn and
    // the slot takes the next name. Against a run of the good textures alone, which lasts as
    // long, the peak memory shows any large allocation.
    const std::vector<std::string> good = {"0 first.bmp", "m middle.bmp", "z last.bmp"};
    Installation good_only;
    Installation mixed;
    for (size_t k = 0; k < good.size(); ++k) {
        write_texture(good_only.folder + good[k], flat(flat_colour(int(k))));
        write_texture(mixed.folder + good[k], flat(flat_colour(int(k))));
    }
    for (size_t k = 0; k < std::size(broken_files); ++k) {
        // Half of them between the first and the middle texture, half between the middle and the
        // last.
        std::string name = std::string(k % 2 == 0 ? "f " : "p ") + broken_files[k].name;
        broken_files[k].write(mixed.folder + name);
    }
    std::set<std::string> listed = folder_names(mixed);
    std::string expected_mixed_err;
    for (const std::string& name : listed)
        if (std::find(good.begin(), good.end(), name) == good.end())
            expected_mixed_err += load_failure(mixed, name);

    RunOutcome good_run = run_headless(good_only, 120);
    expect_clean_end(good_run);
    RunOutcome mixed_run = run_headless(mixed, 120);
    expect_clean_end(mixed_run);
    expect_output(mixed_run, mixed, good[0], good);
    EXPECT_EQ(mixed_run.err, expected_mixed_err);
    for (size_t k = 0; k < good.size(); ++k)
        EXPECT_TRUE(same_bytes(read_bytes(mixed.folder + good[k] + ".bmp"),
                               reference_result(mixed.folder + good[k], int(k))))
            << good[k];
    std::set<std::string> expected_names = listed;
    for (const std::string& name : good)
        expected_names.insert(name + ".bmp");
    EXPECT_EQ(folder_names(mixed), expected_names);
    // A few megabytes of noise between runs, far below a copy of any of the claimed sizes.
    EXPECT_LT(mixed_run.peak_resident_kib - good_run.peak_resident_kib, 16 * 1024)
        << "peak resident KiB " << mixed_run.peak_resident_kib << " against "
        << good_run.peak_resident_kib;
}

// Waits for result files of one folder to be begun, as they are begun.
struct FolderWatch {
    int fd = -1;
    explicit FolderWatch(const std::string& folder)
    {
        fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd >= 0 && inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_OPEN) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~FolderWatch()
    {
        if (fd >= 0)
            close(fd);
    }
    // Waits until the count-th result file of the process has been begun since the watch
    // began: a named temporary ".palettise-<pid>-..." created, or an unnamed file opened in the
    // folder (the kernel names those "#<inode>").
    bool wait_for_writes(pid_t pid, int count, double timeout_seconds)
    {
        const std::string temporary = ".palettise-" + std::to_string(pid) + "-";
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
        alignas(inotify_event) char buffer[4096];
        while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd ready = {fd, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0)
                continue;
            ssize_t got = read(fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? event->name : "";
                const bool begun = ((event->mask & IN_CREATE) && name.rfind(temporary, 0) == 0) ||
                    ((event->mask & IN_OPEN) && name.rfind("#", 0) == 0);
                if (begun && --count == 0)
                    return true;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }
};

TEST(BatchRunFaults, StopSignalAtAnyMomentLeavesOnlyWholeResults)
{
    enum Moment { at_start_up, after_results, while_writing };
    const struct {
        const char* moment_name;
        Moment moment;
        int count;  // results written (after_results) or begun (while_writing) before the signal
    } moments[] = {
        {"right after start-up began", at_start_up, 0},
        {"after the second result", after_results, 2},
        {"while the first result is written", while_writing, 1},
        {"while the fourth result is written", while_writing, 4},
    };
    constexpr int textures = 16;
    for (const auto& moment : moments) {
        for (int stop_signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
            SCOPED_TRACE(std::string(moment.moment_name) + ", signal " +
                         std::to_string(stop_signal));
            Installation installation;
            std::vector<std::string> names;
            for (int k = 0; k < textures; ++k) {
                names.push_back(std::to_string(10 + k) + ".bmp");
                write_texture(installation.folder + names.back(), flat(flat_colour(k)));
            }
            FolderWatch watch(installation.folder);
            ASSERT_GE(watch.fd, 0) << "inotify: " << std::strerror(errno);
            Child child;
            start_child(child, installation.exe, headless_environment());
            if (moment.moment == at_start_up) {
                // The size line comes once the signals are taken over.
                ASSERT_TRUE(wait_for_output(child, size_line(), 60));
            } else if (moment.moment == after_results) {
                ASSERT_TRUE(wait_until(
                    [&] {
                        std::string out = child_output(child);
                        int done = 0;
                        for (size_t at = out.find("] done\n"); at != std::string::npos;
                             at = out.find("] done\n", at + 1))
                            ++done;
                        return done >= moment.count;
                    },
                    60));
            } else {
                ASSERT_TRUE(watch.wait_for_writes(child.pid, moment.count, 60));
            }
            kill(child.pid, stop_signal);
            // A second request, of the other kind, changes nothing.
            kill(child.pid, stop_signal == SIGINT ? SIGTERM : SIGINT);
            RunOutcome run = finish_child(child, 120);

            expect_clean_end(run);
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(temporaries(installation).empty());
            std::string head = size_line() + names[0] + "\n";
            ASSERT_TRUE(run.out.starts_with(head)) << run.out;
            ASSERT_TRUE(run.out.ends_with("done!\n")) << run.out;
            // Every texture reported done has its whole result, even one being written when the
            // signal came; no other has one.
            std::vector<std::string> reported;
            for (int k = 0; k < textures; ++k) {
                const std::string& name = names[k];
                std::string result_path = installation.folder + name + ".bmp";
                if (run.out.find(done_line(installation, name)) != std::string::npos) {
                    reported.push_back(done_line(installation, name));
                    std::string result = read_bytes(result_path);
                    EXPECT_EQ(result.size(), result_size) << name;
                    EXPECT_TRUE(same_bytes(result, reference_result(installation.folder + name, k)))
                        << name;
                } else {
                    EXPECT_FALSE(file_exists(result_path)) << name;
                }
            }
            EXPECT_TRUE(is_in_any_order(
                run.out.substr(head.size(), run.out.size() - head.size() - 6), reported))
                << run.out;
            const int done = int(reported.size());
            // The stop took effect: two jobs at most end in the poll that sees it.
            if (moment.moment == at_start_up)
                EXPECT_EQ(done, 0) << run.out;
            else
                EXPECT_LE(done, moment.count + 2) << run.out;
        }
    }
}

TEST(BatchRunFaults, UnusualNamesAreLoadedWrittenAndPrintedExactly)
{
    // Folders named with spaces, quotes and non-ASCII bytes, and long enough that every path is
    // far beyond 259 characters.
    const std::string inner = std::string(120, 'p') +
        "/folder with spaces, 'single' and \"double\" quotes, caf\xC3\xA9/" + std::string(120, 'q');
    Installation installation(inner);
    ASSERT_GT(installation.folder.size(), 259u);

    std::vector<std::string> names = {
        "with space.bmp",
        " leading space.bmp",
        "it's \"quoted\".bmp",
        "caf\xC3\xA9 \xE2\x98\x83 snowman.bmp",
        "raw \xFF\xFE bytes.bmp",  // not UTF-8 at all
        "100% %s %n.bmp",          // printf directives, printed as they are
        "back\\slash.bmp",
        "new\nline.bmp",
        "UPPER.BMP",
        std::string(247, 'L') + ".bmp",  // 251 bytes: its result has the longest name allowed
    };
    std::sort(names.begin(), names.end());
    for (size_t k = 0; k < names.size(); ++k)
        write_texture(installation.folder + names[k], flat(flat_colour(int(k))));
    // 255 bytes, the longest a name can be: it loads, but no result name is possible.
    const std::string longest = std::string(251, 'M') + ".bmp";
    write_texture(installation.folder + longest, flat(0x808080));
    std::vector<std::string> listed = names;
    listed.push_back(longest);
    std::sort(listed.begin(), listed.end());

    RunOutcome run = run_headless(installation, 120);
    expect_clean_end(run);
    expect_output(run, installation, listed[0], listed);
    EXPECT_EQ(run.err, write_failure(installation, longest + ".bmp"));
    EXPECT_TRUE(temporaries(installation).empty());
    for (size_t k = 0; k < listed.size(); ++k) {
        if (listed[k] == longest)
            continue;
        EXPECT_TRUE(same_bytes(read_bytes(installation.folder + listed[k] + ".bmp"),
                               reference_result(installation.folder + listed[k], int(k))))
            << listed[k];
    }
    std::set<std::string> expected(listed.begin(), listed.end());
    for (const std::string& name : names)
        expected.insert(name + ".bmp");
    EXPECT_EQ(folder_names(installation), expected);
}

double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A run whose slot goes through many slow files in a row is loading nearly all the time: a stop
// at any moment falls in a load, or between two, and must act at once, not once the listing is
// used up.
TEST(BatchRunFaults, StopDuringLoadsActsAtOnce)
{
    const struct {
        const char* moment;
        const char* prefix;  // where the slow files stand among 0.bmp and 1.bmp
        bool after_done;     // they are being read once a texture is done, else at once
    } moments[] = {
        {"at start-up", "0 slow ", false},
        {"refilling a slot", "2 slow ", true},
    };
    for (const auto& moment : moments) {
        for (int stop_signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(moment.moment) + ", signal " + std::to_string(stop_signal));
            Installation installation;
            SlowLoads slow;
            make_slow_loads(slow, installation.folder, moment.prefix, 20);
            ASSERT_FALSE(HasFatalFailure());
            write_texture(installation.folder + "0.bmp", flat(flat_colour(0)));
            write_texture(installation.folder + "1.bmp", flat(flat_colour(1)));
            Child child;
            start_child(child, installation.exe, headless_environment());
            if (moment.after_done)
                ASSERT_TRUE(wait_for_output(child, "] done\n", 60));
            else
                ASSERT_TRUE(wait_until(
                    [&] {
                        return read_bytes(child.err_path)
                            .starts_with(load_failure(installation, slow.names[0]));
                    },
                    60));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const double signalled = seconds_now();
            kill(child.pid, stop_signal);
            RunOutcome run = finish_child(child, 2 * slow.seconds() + 60);
            const double latency = seconds_now() - signalled;

            expect_clean_end(run);
            // A stop that waited for the loads left would take nearly all of them; one that
            // acts at once takes a few polls, however loaded the machine.
            EXPECT_LT(latency, slow.seconds() / 4)
                << "seconds from the signal to the end of the run, loads of " << slow.seconds_each
                << " s each";
            EXPECT_TRUE(run.out.ends_with("done!\n")) << run.out;
            // The files read before the stop failed in listing order; the one being read was
            // given up, the rest never tried.
            std::string tried;
            size_t failed = 0;
            while (failed < slow.names.size() &&
                   run.err.starts_with(tried + load_failure(installation, slow.names[failed])))
                tried += load_failure(installation, slow.names[failed++]);
            EXPECT_EQ(run.err, tried);
            EXPECT_LT(failed, slow.names.size() / 2) << run.err;
            EXPECT_TRUE(temporaries(installation).empty());
        }
    }
}

TEST(BatchRunFaults, WorkerThatCannotStartIsReportedAndTheBatchGoesOn)
{
    const struct {
        const char* limit;
        long long processes;
        long long address_space;
        // No worker can start under the limit. Room in an address space depends on the build
        // (the window's libraries take much of it), so there some or all may start.
        bool none_start;
    } limits[] = {
        {"one process", 1, 0, true},
        {"40,000 KiB of address space", 0, 40000LL * 1024, false},
    };
    constexpr int textures = 5;
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.limit);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizers' own threads and shadow memory need what the limits take away.
        continue;
#endif
        Installation installation;
        std::vector<std::string> names;
        for (int k = 0; k < textures; ++k) {
            names.push_back(std::string(1, char('a' + k)) + ".bmp");
            write_texture(installation.folder + names.back(), flat(flat_colour(k)));
        }
        ChildOptions options;
        options.process_limit = limit.processes;
        options.address_space_limit = limit.address_space;
        // Root is not held to the process limit.
        if (limit.processes > 0 && geteuid() == 0) {
            if (!can_run_unprivileged())
                GTEST_SKIP() << "running as root without the means to become nobody";
            options.unprivileged = true;
            options.unprivileged_user = 65533;
            fs::permissions(installation.root.path(), fs::perms(0755));
            fs::permissions(installation.exe, fs::perms(0755));
            fs::permissions(installation.folder, fs::perms(0777));
            for (const std::string& name : names)
                fs::permissions(installation.folder + name, fs::perms(0644));
        }
        RunOutcome run = run_headless_with(installation, options, 120);
        expect_clean_end(run);
        ASSERT_TRUE(run.out.starts_with(size_line() + "a.bmp\n")) << run.out;
        ASSERT_TRUE(run.out.ends_with("done!\n")) << run.out;
        // Each texture is either done, with its whole result, or reported and left unwritten.
        std::vector<std::string> failures;
        int done = 0;
        for (int k = 0; k < textures; ++k) {
            const std::string& name = names[k];
            const std::string result = installation.folder + name + ".bmp";
            if (run.out.find(done_line(installation, name)) != std::string::npos) {
                ++done;
                EXPECT_TRUE(
                    same_bytes(read_bytes(result), reference_result(installation.folder + name, k)))
                    << name;
            } else {
                failures.push_back("Failed to start a worker for '" + installation.folder + name +
                                   "'\n");
                EXPECT_FALSE(file_exists(result)) << name;
            }
        }
        EXPECT_TRUE(is_in_any_order(run.err, failures)) << run.err;
        if (limit.none_start) {
            EXPECT_EQ(done, 0);
        }
    }
}

// Runs the child on one core only when asked: the scheduling then differs from a run on all.
struct OneCore {
    cpu_set_t saved;
    bool active = false;
    explicit OneCore(bool wanted)
    {
        if (!wanted || sched_getaffinity(0, sizeof saved, &saved) != 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &one);
                break;
            }
        active = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCore()
    {
        if (active)
            sched_setaffinity(0, sizeof saved, &saved);
    }
};

// Replaces the file at target the way a writer killed between naming its finished temporary and
// renaming it over the target would: the temporary is left, whole. Returns its name, or "" when
// the kill cannot be arranged here.
std::string leave_killed_temporary(const std::string& target)
{
    const pid_t child = fork();
    if (child == 0) {
        std::optional<Image> image = create_image(16, 16);
        if (!image || !die_at_next_rename())
            _exit(100);
        write_bmp(target, *image);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFSIGNALED(status))
        return "";
    const std::string folder = fs::path(target).parent_path().string();
    const std::string prefix = ".palettise-" + std::to_string(child) + "-";
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.path().filename().string().starts_with(prefix))
            continue;
        // Left a while ago: the next run takes only temporaries older than a minute.
        fs::last_write_time(entry.path(),
                            fs::last_write_time(entry.path()) - std::chrono::minutes(2));
        return entry.path().filename().string();
    }
    return "";
}

// A run that writes into a folder removes the temporaries that a killed earlier writer left
// there: the plain run in its texture folder, a run with -o in DIR, --decode beside OUT.bmp.
// Their results and lines are those of a folder without them.
TEST(BatchRunFaults, TemporariesOfAKilledEarlierWriterAreRemovedByTheNextRun)
{
    Installation installation;
    TempFolder place;
    const std::string out = place.path() + "/out";
    const std::string pictures = place.path() + "/pictures";
    fs::create_directory(out);
    fs::create_directory(pictures);
    write_texture(installation.folder + "x.bmp", flat(0x406080));
    write_texture(installation.folder + "x.bmp.bmp", flat(0x604080));
    write_bytes(out + "/x.bmp.bmp", "an earlier result");
    write_bytes(pictures + "/x.bmp", "an earlier picture");
    const std::string in_folder = leave_killed_temporary(installation.folder + "x.bmp.bmp");
    if (in_folder.empty())
        GTEST_SKIP() << "a writer cannot be ended at its rename here";
    const std::string in_out = leave_killed_temporary(out + "/x.bmp.bmp");
    const std::string in_pictures = leave_killed_temporary(pictures + "/x.bmp");
    ASSERT_FALSE(in_out.empty() || in_pictures.empty());
    ASSERT_EQ(temporaries(installation), std::vector<std::string>{in_folder});

    RunOutcome plain = run_headless(installation, 120);
    expect_clean_end(plain);
    expect_output(plain, installation, "x.bmp", {"x.bmp", "x.bmp.bmp"});
    EXPECT_EQ(plain.err, "");
    EXPECT_TRUE(temporaries(installation).empty());
    EXPECT_TRUE(same_bytes(read_bytes(installation.folder + "x.bmp.bmp"),
                           reference_result(installation.folder + "x.bmp", 0)));
    EXPECT_EQ(read_bytes(installation.folder + "x.bmp.bmp.bmp").size(), result_size);

    fs::remove(installation.folder + "x.bmp.bmp");
    fs::remove(installation.folder + "x.bmp.bmp.bmp");
    RunOutcome with_output = run_with(installation, {"--export", "-o", out}, 120);
    expect_clean_end(with_output);
    EXPECT_EQ(without_summary(with_output.err), "");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(out))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"x.bmp.bmp", "x.bmp.coded"}));

    RunOutcome decode = run_with(
        installation, {"--decode", "--force", out + "/x.bmp.coded", pictures + "/x.bmp"}, 60);
    EXPECT_EQ(decode.exit_status, 0) << decode.err;
    EXPECT_TRUE(same_bytes(read_bytes(pictures + "/x.bmp"), read_bytes(out + "/x.bmp.bmp")));
    EXPECT_FALSE(file_exists(pictures + "/" + in_pictures));
}

// x.bmp's result is x.bmp.bmp, which is itself listed from an earlier run. Whenever x.bmp
// ends, the listed x.bmp.bmp must be read as it was at start-up, so every result is the same
// however many jobs run and however they are scheduled.
TEST(BatchRunFaults, EarlierResultInTheFolderIsReadAsItWasAtStartUp)
{
    TempFolder originals;
    write_texture(originals.path() + "/x.bmp", flat(0x406080));
    write_texture(originals.path() + "/x.bmp.bmp", [](int x, int y) {
        return 0xFF000000u | uint32_t(x / 64 * 0x30 + y / 64 * 0x3000);
    });
    write_texture(originals.path() + "/y.bmp", flat(0x80C040));
    const char* listed[] = {"x.bmp", "x.bmp.bmp", "y.bmp"};
    // Only the run without arguments takes an earlier result for a texture (a run with them
    // leaves it out: EarlierResultsAreSkippedByASecondRun), and it runs two jobs.
    for (bool one_core : {false, true}) {
        SCOPED_TRACE(one_core ? "on one core" : "on every core");
        Installation installation;
        for (const char* name : listed)
            fs::copy_file(originals.path() + "/" + name, installation.folder + name);
        ChildOptions options;
        RunOutcome run;
        {
            OneCore core(one_core);
            run = run_headless_with(installation, options, 120);
        }
        expect_clean_end(run);
        expect_output(run, installation, "x.bmp", {"x.bmp", "x.bmp.bmp", "y.bmp"});
        EXPECT_EQ(run.err, "");
        for (int k = 0; k < 3; ++k)
            EXPECT_TRUE(same_bytes(read_bytes(installation.folder + listed[k] + ".bmp"),
                                   reference_result(originals.path() + "/" + listed[k], k)))
                << listed[k] << ".bmp";
    }
}

// A listed texture that is a symbolic link to an earlier result is read as that result was at
// start-up, whenever the result's own texture ends: in the listed folder (z.bmp -> x.bmp.bmp)
// and with -o, the link leading into DIR. So z.bmp.bmp is the same for every number of jobs.
// x.bmp.bmp itself, beside x.bmp, is an earlier result and no texture of the run.
TEST(BatchRunFaults, TextureLinkedToAnEarlierResultIsReadAsItWasAtStartUp)
{
    TempFolder originals;
    write_texture(originals.path() + "/x.bmp", flat(0x406080));
    write_texture(originals.path() + "/earlier.bmp", [](int x, int y) {
        return 0xFF000000u | uint32_t(x / 64 * 0x30 + y / 64 * 0x3000);
    });
    const std::string& x_result = reference_result(originals.path() + "/x.bmp", 0);
    for (bool into_output : {false, true}) {
        for (const char* jobs : {"1", "3"}) {
            SCOPED_TRACE(std::string(into_output ? "-o DIR" : "beside") + ", --jobs " + jobs);
            Installation installation;
            TempFolder place;
            const std::string out = into_output ? place.path() + "/out/" : installation.folder;
            fs::create_directories(out);
            fs::copy_file(originals.path() + "/x.bmp", installation.folder + "x.bmp");
            fs::copy_file(originals.path() + "/earlier.bmp", out + "x.bmp.bmp");
            fs::create_symlink(into_output ? out + "x.bmp.bmp" : "x.bmp.bmp",
                               installation.folder + "z.bmp");
            ChildOptions options;
            options.arguments = {"-j", jobs};
            if (into_output)
                options.arguments.insert(options.arguments.end(), {"-o", out});
            RunOutcome run = run_headless_with(installation, options, 120);
            expect_clean_end(run);
            EXPECT_EQ(without_summary(run.err), "");
            EXPECT_TRUE(same_bytes(read_bytes(out + "x.bmp.bmp"), x_result));
            // z.bmp is the last name and the second load.
            EXPECT_TRUE(same_bytes(read_bytes(out + "z.bmp.bmp"),
                                   reference_result(originals.path() + "/earlier.bmp", 1)));
            EXPECT_FALSE(file_exists(out + "x.bmp.bmp.bmp"));
        }
    }
}

// Whether the process has a file open whose name starts with the given text.
bool reads_a_file_named(pid_t pid, const std::string& start)
{
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.filename().string().starts_with(start))
            return true;
    }
    return false;
}

// A result held back for a listed file that a stop leaves unread is still written: its texture
// was reported done. The listed file is y.bmp, a link to x.bmp.bmp (which, beside x.bmp, is an
// earlier result and no texture of a run with arguments).
TEST(BatchRunFaults, HeldResultIsWrittenWhenAStopLeavesItsFileUnread)
{
    Installation installation;
    write_texture(installation.folder + "x.bmp", flat(0x406080));
    write_texture(installation.folder + "x.bmp.bmp", flat(0x604080));
    const std::string earlier = read_bytes(installation.folder + "x.bmp.bmp");
    fs::create_symlink("x.bmp.bmp", installation.folder + "y.bmp");
    // Between x.bmp and y.bmp in byte order: loads that keep the one slot busy for a while.
    SlowLoads slow;
    make_slow_loads(slow, installation.folder, "x.bmp slow ", 20);
    ASSERT_FALSE(HasFatalFailure());
    ChildOptions options;
    options.arguments = {"-j", "1"};
    for (const auto& variable : headless_environment())
        options.environment.push_back(variable);
    Child child;
    start_child_with(child, installation.exe, options);
    // The one slot loads the slow files only once x.bmp is collected: its result is held by then.
    ASSERT_TRUE(wait_until([&] { return reads_a_file_named(child.pid, "x.bmp slow "); }, 60));
    // Still held: y.bmp has not been read yet.
    EXPECT_TRUE(same_bytes(read_bytes(installation.folder + "x.bmp.bmp"), earlier));
    kill(child.pid, SIGTERM);
    RunOutcome run = finish_child(child, 2 * slow.seconds() + 60);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.signal, SIGTERM);  // stopped, and ended by that signal after the clean-up
    // Its result line comes once it is written, at the stop.
    EXPECT_EQ(result_sources(run.out), std::vector<std::string>{installation.folder + "x.bmp"});
    EXPECT_TRUE(same_bytes(read_bytes(installation.folder + "x.bmp.bmp"),
                           reference_result(installation.folder + "x.bmp", 0)));
    EXPECT_FALSE(file_exists(installation.folder + "y.bmp.bmp"));
    EXPECT_FALSE(file_exists(installation.folder + "x.bmp.bmp.bmp"));
    EXPECT_TRUE(temporaries(installation).empty());
}

}  // namespace
