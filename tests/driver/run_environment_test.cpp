// The real executable in unusual surroundings: no /proc, a folder deeper than PATH_MAX, and a
// standard output that nobody reads.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/deep_folder.h"
#include "driver/support.h"
#include "optimiser/texture_job.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Standard error less the notes a sanitizer's run-time adds when it cannot read the executable's
// name (as here, by design); nothing to remove in a plain build.
std::string without_sanitizer_notes(const std::string& err)
{
    std::string kept;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        if (!(line.rfind("==", 0) == 0 &&
              line.find("WARNING: reading executable name failed") != std::string::npos))
            kept += line;
        start = end;
    }
    return kept;
}

// Gives this thread a working folder and mount table of its own (the children it starts
// inherit both), and puts the working folder back afterwards.
class OwnFolderAndMounts {
public:
    explicit OwnFolderAndMounts(int flags)
    {
        saved_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (unshare(flags) != 0)
            failure = std::string("unshare: ") + std::strerror(errno);
    }
    ~OwnFolderAndMounts()
    {
        if (saved_ >= 0) {
            [[maybe_unused]] int back = fchdir(saved_);
            close(saved_);
        }
    }
    std::string failure;

private:
    int saved_ = -1;
};

}  // namespace

TEST(BatchRunEnvironment, WithoutProcTheRunSaysSoAndWorksOnNoFolder)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their run-time reads its options and the program's threads from /proc, and fails without.
    GTEST_SKIP() << "a sanitizer's run-time cannot work without /proc";
#endif
    Installation installation;
    write_texture(installation.folder + "x.bmp", flat(0x336699));
    // A DazIruv2 of the working folder, which must not stand in for the missing one.
    TempFolder elsewhere;
    fs::create_directory(elsewhere.path() + "/DazIruv2");
    write_texture(elsewhere.path() + "/DazIruv2/y.bmp", flat(0x996633));

    OwnFolderAndMounts own(CLONE_NEWNS);
    if (!own.failure.empty())
        GTEST_SKIP() << "no mount namespace here (" << own.failure << ")";
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "size=4096") != 0)
        GTEST_SKIP() << "cannot hide /proc here: " << std::strerror(errno);
    ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
    // Without arguments the status is 0 as always; with options but no FOLDER it tells that
    // the folder to work on cannot be used.
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* line;
    } cases[] = {
        {{}, 0, "Failed to find the folder of the executable\n"},
        {{"-j", "1"},
         2,
         "palettise: cannot find the folder of the executable, so not its DazIruv2: give a "
         "FOLDER (see 'palettise --help')\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "without arguments" : "with options");
        ChildOptions options;
        options.arguments = c.arguments;
        RunOutcome run = run_headless_with(installation, options, 60);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exit_status, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(without_sanitizer_notes(run.err), c.line);
        EXPECT_EQ(names_in(elsewhere.path() + "/DazIruv2"), std::set<std::string>{"y.bmp"});
        EXPECT_EQ(names_in(installation.folder), std::set<std::string>{"x.bmp"});
    }
    umount2("/proc", MNT_DETACH);
}

TEST(BatchRunEnvironment, ExecutableDeeperThanPathMaxWorksOnItsOwnFolder)
{
    TempFolder source;
    write_texture(source.path() + "/x.bmp", flat(0x336699));
    DeepFolder deep(4838);
    ASSERT_TRUE(deep.made()) << "cannot make the deep folder";
    ASSERT_TRUE(deep.copy_in(PALETTISE_EXE, "palettise", 0755));
    ASSERT_TRUE(deep.make_folder("DazIruv2"));
    ASSERT_TRUE(deep.copy_in(source.path() + "/x.bmp", "DazIruv2/x.bmp", 0644));
    deep.will_remove("DazIruv2/x.bmp.bmp");

    // Started from its own folder, and from a level whose path to it is short enough to open.
    const size_t middle = deep.depth() / 2;
    ASSERT_LT(deep.below(middle).size() + 32, size_t(PATH_MAX));
    struct Case {
        const char* from;
        int cwd;
        std::string folder;  // as the program names it
    };
    const Case cases[] = {
        {"its own folder", deep.bottom(), "."},
        {"half-way down", deep.level(middle), deep.below(middle)},
    };
    for (const Case& c : cases) {
        OwnFolderAndMounts own(CLONE_FS);
        ASSERT_EQ(own.failure, "");
        ASSERT_EQ(fchdir(c.cwd), 0);
        ChildOptions options;
        options.environment = headless_environment();
        Child child;
        start_child_with(child, c.folder + "/palettise", options);
        RunOutcome run = finish_child(child, 120);

        ASSERT_TRUE(run.ended) << c.from;
        EXPECT_EQ(run.exit_status, 0) << c.from;
        EXPECT_EQ(run.out,
                  "Size=" + std::to_string(sizeof(TextureJob)) + "\nx.bmp\n[" + c.folder +
                      "/DazIruv2/x.bmp] done\ndone!\n")
            << c.from;
        EXPECT_EQ(without_sanitizer_notes(run.err), "") << c.from;
        struct stat result;
        EXPECT_EQ(fstatat(deep.bottom(), "DazIruv2/x.bmp.bmp", &result, 0), 0)
            << "no result beside the texture, from " << c.from;
        unlinkat(deep.bottom(), "DazIruv2/x.bmp.bmp", 0);
    }
}

TEST(BatchRunEnvironment, StandardOutputNobodyReadsNeverStopsTheBatch)
{
    Installation installation;
    const std::vector<std::string> names = {"a.bmp", "b.bmp", "c.bmp"};
    for (const std::string& name : names)
        write_texture(installation.folder + name, flat(0x102030));
    TempFolder logs;
    const std::string err_path = logs.path() + "/stderr";

    // Standard output is a pipe whose reading end is closed before the program starts, as
    // when `| head -0` has already ended: every write to it fails.
    std::vector<std::string> variables = {"SDL_VIDEODRIVER=dummy"};
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "SDL_VIDEODRIVER=", 16) != 0 &&
            std::strncmp(*entry, "DISPLAY=", 8) != 0)
            variables.push_back(*entry);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string exe = installation.exe;
    char* argv[] = {exe.data(), nullptr};
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    close(output[0]);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(err, 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(in, 0) >= 0 && dup2(output[1], 1) >= 0 && dup2(err, 2) >= 0)
            execve(exe.c_str(), argv, envp.data());
        _exit(127);
    }
    close(output[1]);
    close(in);
    close(err);
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_bytes(err_path), "");
    for (const std::string& name : names)
        EXPECT_TRUE(file_exists(installation.folder + name + ".bmp")) << name << " has no result";
}
