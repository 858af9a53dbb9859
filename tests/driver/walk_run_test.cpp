// The walk of -r through folders that are not a plain tree (one folder at two places, a folder
// that cannot be read), the lines a run with arguments gives about what it could not take, and
// a stop that comes while a load holds finished work back.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/deep_folder.h"
#include "driver/listing.h"
#include "driver/support.h"

namespace fs = std::filesystem;

namespace {

// A folder bind-mounted at another path, in a mount namespace of this thread's own: this
// thread and the children it starts see it, nothing else does, and it goes with the process at
// the latest.
struct BindMount {
    std::string target;
    std::string failure;  // why it could not be mounted
    BindMount(const std::string& source, const std::string& at) : target(at)
    {
        if (unshare(CLONE_NEWNS) != 0)
            failure = std::string("unshare: ") + std::strerror(errno);
        else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            failure = std::string("private mounts: ") + std::strerror(errno);
        else if (mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
            failure = std::string("mount: ") + std::strerror(errno);
    }
    ~BindMount()
    {
        if (failure.empty())
            umount2(target.c_str(), MNT_DETACH);
    }
};

// A folder mounted inside itself is entered once: each texture is listed once, so the results
// are the same for every --jobs and there is one line per texture.
TEST(WalkRun, AFolderMountedInsideItselfGivesEachTextureOnce)
{
    Installation installation;
    write_texture(installation.folder + "a.bmp", flat(flat_colour(0)));
    write_texture(installation.folder + "b.bmp", flat(flat_colour(1)));
    fs::create_directory(installation.folder + "again");
    BindMount mounted(installation.folder, installation.folder + "again");
    if (!mounted.failure.empty())
        GTEST_SKIP() << "no folder can be bind-mounted here (" << mounted.failure << ")";
    ASSERT_TRUE(fs::exists(installation.folder + "again/a.bmp"));

    TextureListing listing;
    list_first(listing, ListingRequest{{installation.folder}, true, ""});
    ASSERT_EQ(listing.textures.size(), 2u);
    EXPECT_EQ(listing.textures[0].path(), installation.folder + "a.bmp");
    EXPECT_EQ(listing.textures[1].path(), installation.folder + "b.bmp");

    std::string first_results;
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        TempFolder out;
        RunOutcome run = run_with(
            installation, {"-r", "-j", jobs, "-o", out.path(), "--no-wait", installation.folder});
        expect_clean_end(run);
        // Each once; with several slots in the order their searches end.
        std::vector<std::string> sources = result_sources(run.out);
        std::sort(sources.begin(), sources.end());
        EXPECT_EQ(sources,
                  (std::vector<std::string>{installation.folder + "a.bmp",
                                            installation.folder + "b.bmp"}));
        EXPECT_NE(run.err.find("palettise: 2 written, 0 failed"), std::string::npos) << run.err;
        const std::string results =
            read_bytes(out.path() + "/a.bmp.bmp") + read_bytes(out.path() + "/b.bmp.bmp");
        if (first_results.empty())
            first_results = results;
        EXPECT_TRUE(results == first_results);
        EXPECT_FALSE(fs::exists(out.path() + "/again"));
    }
}

// A sub-folder the walk cannot read is named on standard error and fails the run: its textures
// are missing. The others are written.
TEST(WalkRun, AnUnreadableSubFolderIsReportedByNameAndFails)
{
    // Past PATH_MAX no folder opens, for root neither.
    {
        SCOPED_TRACE("a path past PATH_MAX");
        DeepFolder deep(4838);
        ASSERT_TRUE(deep.made());
        Installation installation;
        write_texture(installation.folder + "a.bmp", flat(flat_colour(0)));
        const std::string top = installation.folder + "deep";
        fs::create_directory_symlink(
            deep.real_path().substr(0, deep.real_path().size() - deep.relative_path().size() - 1),
            top);
        // The link is given by name, so it is followed; the walk goes down from there.
        TempFolder out;
        RunOutcome run = run_with(
            installation, {"-r", "-o", out.path(), "--no-wait", installation.folder, top + "/"});
        expect_end_with(run, 1);
        EXPECT_EQ(result_sources(run.out), std::vector<std::string>{installation.folder + "a.bmp"});
        EXPECT_NE(run.err.find("palettise: cannot read the folder '" + top + "/"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("': File name too long\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("palettise: 1 written, 1 failed"), std::string::npos) << run.err;
    }
    // A folder of mode 000 opens only for root: the run is then the user nobody's.
    {
        SCOPED_TRACE("mode 000");
        Installation installation;
        write_texture(installation.folder + "a.bmp", flat(flat_colour(0)));
        fs::create_directory(installation.folder + "locked");
        write_texture(installation.folder + "locked/b.bmp", flat(flat_colour(1)));
        ChildOptions options;
        if (geteuid() == 0) {
            if (!can_run_unprivileged())
                GTEST_SKIP() << "running as root without the means to become nobody: no folder "
                                "refuses root";
            options.unprivileged = true;
            fs::permissions(installation.root.path(), fs::perms(0777));
            fs::permissions(installation.folder, fs::perms(0777));
            fs::permissions(installation.exe, fs::perms(0755));
            fs::permissions(installation.folder + "a.bmp", fs::perms(0644));
        }
        fs::permissions(installation.folder + "locked", fs::perms(0));
        options.arguments = {"-r", "-q", "--no-wait", installation.folder};
        RunOutcome run = run_headless_with(installation, options, 120);
        fs::permissions(installation.folder + "locked", fs::perms(0755));
        expect_end_with(run, 1);
        // Told as it is met, and again after the count.
        const std::string unread = "palettise: cannot read the folder '" + installation.folder +
            "locked/': Permission denied\n";
        EXPECT_EQ(run.err, unread + "palettise: 1 failed\n" + unread);
        EXPECT_TRUE(file_exists(installation.folder + "a.bmp.bmp"));
    }
}

// One FILE given that cannot be loaded is named as the file it is.
TEST(WalkRun, ASingleFileThatCannotBeLoadedIsNamedAsAFile)
{
    Installation installation;
    const std::string broken = installation.folder + "broken.png";
    write_bytes(broken, "\x89PNG\r\n\x1a\nnot much more");
    RunOutcome run = run_with(installation, {"--no-wait", broken}, 60);
    expect_end_with(run, 1);
    EXPECT_EQ(without_summary(run.err),
              "Failed to load '" + broken + "': header cut short\npalettise: '" + broken +
                  "' could not be loaded\n");
}

// Whether the process has a file of the folder open whose name starts with the prefix.
bool reads_a_file_of(pid_t pid, const std::string& folder, const std::string& prefix)
{
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.parent_path() == fs::path(folder).parent_path() &&
            target.filename().string().starts_with(prefix))
            return true;
    }
    return false;
}

// Two quick textures at --jobs 2, then slow loads: the slot that ends first loads them, and the
// other slot's search ends meanwhile, uncollected while the loads last. A stop then writes it:
// a stop loses only unfinished work.
TEST(WalkRun, AStopDuringALoadWritesTheSearchesThatHadEnded)
{
    Installation installation;
    write_texture(installation.folder + "a.bmp", flat(flat_colour(0)));
    write_texture(installation.folder + "b.bmp", flat(flat_colour(1)));
    // How long a whole run of such a texture takes here, start-up and all: a bound on how long
    // b's search can take.
    RunOutcome alone = run_with(installation, {"--no-wait", installation.folder + "a.bmp"}, 120);
    expect_clean_end(alone);
    fs::remove(installation.folder + "a.bmp.bmp");

    // Slow loads that outlast by far the wait below, on this machine as fast or as busy as it is.
    SlowLoads slow;
    make_slow_loads(slow, installation.folder, "c ", std::max(20.0, 8 * alone.seconds + 2));
    ASSERT_FALSE(HasFatalFailure());

    Child child;
    ChildOptions options;
    options.arguments = {"-j", "2", "--no-wait", installation.folder};
    for (const auto& variable : headless_environment())
        options.environment.push_back(variable);
    start_child_with(child, installation.exe, options);
    ASSERT_TRUE(
        wait_until([&] { return reads_a_file_of(child.pid, installation.folder, "c "); }, 60));
    // b's search has surely ended after twice the time of a whole run of it, while the slow
    // loads go on.
    std::this_thread::sleep_for(std::chrono::duration<double>(2 * alone.seconds + 0.5));
    kill(child.pid, SIGTERM);
    RunOutcome run = finish_child(child, 2 * slow.seconds() + 60);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.signal, SIGTERM);  // stopped, and ended by that signal after the clean-up
    std::vector<std::string> written = result_sources(run.out);
    std::sort(written.begin(), written.end());
    EXPECT_EQ(
        written,
        (std::vector<std::string>{installation.folder + "a.bmp", installation.folder + "b.bmp"}))
        << run.err;
    EXPECT_TRUE(file_exists(installation.folder + "a.bmp.bmp"));
    EXPECT_TRUE(file_exists(installation.folder + "b.bmp.bmp"));
    EXPECT_NE(run.err.find("palettise: 2 written, "), std::string::npos) << run.err;
}

}  // namespace
