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

#include "platform/files.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

void write_file(const std::string& path, const std::string& content = "x")
{
    std::ofstream(path, std::ios::binary) << content;
}

// A child started through a symlink to this test executable prints its exe_folder and ends
// before the tests run (see ExeFolder.ResolvesTheExecutablesSymlink).
[[maybe_unused]] const bool exe_folder_child = [] {
    if (std::getenv("PALETTISE_PRINT_EXE_FOLDER")) {
        std::optional<std::string> folder = exe_folder();
        std::printf("%s\n", folder ? folder->c_str() : "(none)");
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
    fs::create_symlink(folder + "a", folder + "link");
    fs::create_symlink(folder + "missing", folder + "dangling");
    fs::create_directory_symlink(folder + "sub", folder + "folderlink");
    ASSERT_EQ(mkfifo((folder + "pipe").c_str(), 0600), 0);

    // Dot-files and names of any kind are the caller's to sort out; upper case before lower
    // case, and a byte above 127 after every ASCII name.
    const std::vector<std::string> expected = {".hidden", "A.BMP", "Z.txt",     "a",
                                               "b.bmp",   "link",  "x.bmp.bmp", "\xC3\xA9.bmp"};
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
    EXPECT_EQ(list_regular_files(temp.path() + "/empty/"), std::vector<std::string>{});
    for (const std::string& path : {temp.path() + "/missing/", temp.path() + "/file"})
        EXPECT_EQ(list_regular_files(path), std::nullopt) << path;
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
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    EXPECT_FALSE(file_readable(path));
}

TEST(ExeFolder, HoldsTheRunningExecutable)
{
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

// A chain of folders whose real path is far longer than PATH_MAX, made one level at a time
// (no call takes the whole path), with a copy of this test executable at its bottom.
struct DeepFolder {
    TempFolder temp;
    std::string relative;            // from temp.path(), no leading or trailing separator
    std::vector<std::string> names;  // of each level
    std::vector<int> levels;         // temp.path() and each level below it, open
    int top = -1;
    int bottom = -1;  // the deepest folder, holding the copy; -1 when it could not be made
    std::string exe_name = "deep_test";

    DeepFolder()
    {
        levels.push_back(open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        while (levels.back() >= 0 && temp.path().size() + relative.size() < 4838) {
            const std::string name = std::string(200, char('a' + names.size() % 26));
            relative += (relative.empty() ? "" : "/") + name;
            int next = -1;
            if (mkdirat(levels.back(), name.c_str(), 0755) == 0)
                next = openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            names.push_back(name);
            levels.push_back(next);
        }
        top = levels.front();
        if (levels.back() >= 0 && copy_self(levels.back()))
            bottom = levels.back();
    }
    ~DeepFolder()
    {
        // No call can take the whole path: remove one level at a time from the bottom up.
        if (levels.back() >= 0)
            unlinkat(levels.back(), exe_name.c_str(), 0);
        for (size_t i = levels.size() - 1; i > 0; --i) {
            if (levels[i] >= 0)
                close(levels[i]);
            if (levels[i - 1] >= 0)
                unlinkat(levels[i - 1], names[i - 1].c_str(), AT_REMOVEDIR);
        }
        if (top >= 0)
            close(top);
    }

    bool copy_self(int folder) const
    {
        int from = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        int to = openat(folder, exe_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        bool copied = from >= 0 && to >= 0;
        char buffer[1 << 16];
        ssize_t got;
        while (copied && (got = read(from, buffer, sizeof buffer)) > 0)
            copied = write(to, buffer, size_t(got)) == got;
        if (from >= 0)
            close(from);
        if (to >= 0)
            close(to);
        return copied;
    }

    // Runs the copy from the working folder cwd (an open folder) and returns what its
    // exe_folder printed.
    std::string exe_folder_seen_from(int cwd) const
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
            if (fchdir(cwd) == 0)
                syscall(SYS_execveat, bottom, name.c_str(), argv, envp, 0);
            _exit(127);
        }
        close(output[1]);
        std::string printed;
        char buffer[4096];
        ssize_t got;
        while ((got = read(output[0], buffer, sizeof buffer)) > 0)
            printed.append(buffer, size_t(got));
        close(output[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!printed.empty() && printed.back() == '\n')
            printed.pop_back();
        return printed;
    }
};

}  // namespace

TEST(ExeFolder, FindsARealPathLongerThanPathMax)
{
    DeepFolder deep;
    ASSERT_GE(deep.bottom, 0) << "cannot make the deep folder";
    const std::string real = deep.temp.path() + "/" + deep.relative;
    ASSERT_GT(real.size(), size_t(PATH_MAX));
    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    struct Case {
        const char* from;
        int cwd;
        std::string expected;
    };
    const Case cases[] = {
        // Within the working folder: a path the program can open.
        {"the folder itself", deep.bottom, "."},
        {"an ancestor", deep.top, deep.relative},
        // Elsewhere: the whole real path, which no fixed-size buffer would have held.
        {"the root folder", root, real},
    };
    for (const Case& c : cases)
        EXPECT_EQ(deep.exe_folder_seen_from(c.cwd), c.expected) << "from " << c.from;
    close(root);
}
