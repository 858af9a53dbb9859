/*
 * Tests the folder listing, the readability check and the lookup of the running program's folder
 * against real files, links and pipes made in temporary folders. The last of these needs a process
 * started from another path, so this executable also serves as its own child: with
 * PALETTISE_PRINT_EXE_FOLDER set, a static initialiser prints the folder and ends the process
 * before main. One test starts that child with popen through a symlink, another with fork and
 * execveat from a very deep folder, and both read the answer from a pipe.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/deep_folder.h"
#include "platform/files.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

void write_file(const std::string& path, const std::string& content = "x")
{
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the caller looks at it.
    std::ofstream(path, std::ios::binary) << content;
}

// A child started through a symlink to this test executable prints its exe_folder and ends
// before the tests run (see ExeFolder.ResolvesTheExecutablesSymlink).
[[maybe_unused]] const bool exe_folder_child = [] {
    if (std::getenv("PALETTISE_PRINT_EXE_FOLDER")) {
        std::optional<std::string> folder = exe_folder();
        std::printf("%s\n", folder ? folder->c_str() : "(none)");
        // _exit flushes no stdio buffers, and stdout is a pipe here, so without this the line
        // would be lost.
        std::fflush(stdout);
        _exit(0);
    }
    return false;
}();

}  // namespace

TEST(RegularFiles, ListsEveryRegularFileAndNothingElseInByteOrder)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/";
    for (const char* name :
         {"b.bmp", "A.BMP", "Z.txt", "a", ".hidden", "\xC3\xA9.bmp", "x.bmp.bmp"})
        write_file(folder + name);
    fs::create_directory(folder + "sub");
    // Links count by what they lead to: this one is listed, while the dangling one and the one to
    // a folder are not.
    fs::create_symlink(folder + "a", folder + "link");
    fs::create_symlink(folder + "missing", folder + "dangling");
    fs::create_directory_symlink(folder + "sub", folder + "folderlink");
    ASSERT_EQ(mkfifo((folder + "pipe").c_str(), 0600), 0);

    // Dot-files and names of any kind are the caller's to sort out; upper case before lower
    // case, and a byte above 127 after every ASCII name.
    const std::vector<std::string> expected = {".hidden", "A.BMP", "Z.txt",     "a",
                                               "b.bmp",   "link",  "x.bmp.bmp", "\xC3\xA9.bmp"};
    // With and without the trailing slash, the names must come out the same.
    for (const std::string& path : {folder, temp.path()}) {
        std::optional<std::vector<std::string>> names = list_regular_files(path);
        ASSERT_TRUE(names.has_value()) << path;
        EXPECT_EQ(*names, expected) << path;
    }
}

TEST(RegularFiles, FolderThatCannotBeReadGivesNothingAndAnEmptyOneNoNames)
{
    TempFolder temp;
    write_file(temp.path() + "/file");
    fs::create_directory(temp.path() + "/empty");
    // An empty folder gives an optional that holds an empty vector, which differs from the nullopt
    // of a failure.
    EXPECT_EQ(list_regular_files(temp.path() + "/empty/"), std::vector<std::string>{});
    for (const std::string& path : {temp.path() + "/missing/", temp.path() + "/file"})
        EXPECT_EQ(list_regular_files(path), std::nullopt) << path;
    // Root can read a folder of mode 0, so this case would fail for it.
    if (geteuid() != 0) {
        fs::create_directory(temp.path() + "/locked");
        ASSERT_EQ(chmod((temp.path() + "/locked").c_str(), 0), 0);
        EXPECT_EQ(list_regular_files(temp.path() + "/locked/"), std::nullopt);
    }
}

TEST(FileReadable, OnlyARegularFileThatOpens)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/";
    write_file(folder + "file.bmp");
    write_file(folder + "empty.bmp", "");
    fs::create_directory(folder + "folder.bmp");
    fs::create_symlink(folder + "file.bmp", folder + "link.bmp");
    // Nothing opens the pipe for writing, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo((folder + "pipe.bmp").c_str(), 0600), 0);

    struct Case {
        std::string path;
        bool readable;
    };
    const Case cases[] = {
        {folder + "file.bmp", true},
        {folder + "empty.bmp", true},
        {folder + "link.bmp", true},
        {folder + "folder.bmp", false},
        {folder + "missing.bmp", false},
        {folder, false},
        {"", false},
        // A pipe must neither count nor block the check.
        {folder + "pipe.bmp", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(file_readable(c.path), c.readable) << "'" << c.path << "'";
}

TEST(FileReadable, FileWithoutReadPermission)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permission bits do not stop root from reading";
    TempFolder temp;
    const std::string path = temp.path() + "/locked.bmp";
    write_file(path);
    // Write permission alone: the file exists and is regular, so only opening it for reading can
    // fail.
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    EXPECT_FALSE(file_readable(path));
}

TEST(ExeFolder, HoldsTheRunningExecutable)
{
    // A failed lookup becomes an empty string, which the next line catches before front() and
    // back(), undefined on an empty string.
    const std::string folder = exe_folder().value_or("");
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_NE(folder.back(), '/');
    // Some file of the folder is this very program (same device and inode).
    struct stat self;
    ASSERT_EQ(stat("/proc/self/exe", &self), 0);
    bool found = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        struct stat info;
        if (stat(entry.path().c_str(), &info) == 0 && info.st_dev == self.st_dev &&
            info.st_ino == self.st_ino)
            found = true;
    }
    EXPECT_TRUE(found) << folder;
}

TEST(ExeFolder, ResolvesTheExecutablesSymlink)
{
    TempFolder temp;
    const std::string link = temp.path() + "/linked_test";
    const std::string folder = exe_folder().value_or("");
    ASSERT_FALSE(folder.empty());
    fs::create_symlink(folder + "/" + fs::read_symlink("/proc/self/exe").filename().string(), link);
    // Set before popen so that the child inherits it; this process ran its own initialiser long
    // ago and is not affected.
    ScopedEnv child("PALETTISE_PRINT_EXE_FOLDER", "1");
    FILE* output = popen(("'" + link + "'").c_str(), "r");
    ASSERT_NE(output, nullptr);
    char line[4096] = {};
    bool got = std::fgets(line, sizeof line, output) != nullptr;
    int status = pclose(output);
    ASSERT_TRUE(got);
    EXPECT_EQ(status, 0);
    std::string printed = line;
    if (!printed.empty() && printed.back() == '\n')
        printed.pop_back();
    EXPECT_EQ(printed, folder);
    EXPECT_NE(printed, temp.path());
}

namespace {

// Runs the copy of this test executable at the bottom of deep with the working folder cwd (an
// open folder) and returns what its exe_folder printed.
std::string exe_folder_seen_from(const DeepFolder& deep, const std::string& exe_name, int cwd)
{
    int output[2];
    if (pipe(output) != 0)
        return "(no pipe)";
    char variable[] = "PALETTISE_PRINT_EXE_FOLDER=1";
    char* envp[] = {variable, nullptr};
    std::string name = exe_name;
    char* argv[] = {name.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(output[1], STDOUT_FILENO);
        // The child finds both its working folder and the program through open descriptors, so no
        // path over PATH_MAX is ever passed to the kernel. If either step fails, it exits having
        // printed nothing and the caller gets an empty string.
        if (fchdir(cwd) == 0)
            syscall(SYS_execveat, deep.bottom(), name.c_str(), argv, envp, 0);
        _exit(127);
    }
    // While the parent holds a write end, read never reports the end of the output and the loop
    // below would not finish.
    close(output[1]);
    std::string printed;
    char buffer[4096];
    ssize_t got;
    // A path longer than the 4096-byte buffer takes at least two reads. Reading to the end before
    // waitpid also keeps the child from blocking on a full pipe.
    while ((got = read(output[0], buffer, sizeof buffer)) > 0)
        printed.append(buffer, size_t(got));
    close(output[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!printed.empty() && printed.back() == '\n')
        printed.pop_back();
    return printed;
}

}  // namespace

TEST(ExeFolder, FindsARealPathLongerThanPathMax)
{
    DeepFolder deep(4838);
    ASSERT_TRUE(deep.made()) << "cannot make the deep folder";
    // A real copy, since a symlink would resolve back to the short path of the original.
    ASSERT_TRUE(deep.copy_in("/proc/self/exe", "deep_test", 0755));
    // Without this check, a path that came out short would let the test pass without trying the
    // long case.
    ASSERT_GT(deep.real_path().size(), size_t(PATH_MAX));
    // Close-on-exec does not hinder the child, which calls fchdir on this descriptor before the
    // exec.
    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    struct Case {
        const char* from;
        int cwd;
        std::string expected;
    };
    const Case cases[] = {
        // Within the working folder: a path the program can open.
        {"the folder itself", deep.bottom(), "."},
        {"an ancestor", deep.top(), deep.relative_path()},
        // Elsewhere: the whole real path, which no fixed-size buffer would have held.
        {"the root folder", root, deep.real_path()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exe_folder_seen_from(deep, "deep_test", c.cwd), c.expected) << "from " << c.from;
    close(root);
}
