#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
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

std::vector<std::string> list_all(const std::string& pattern)
{
    FolderListing listing;
    std::vector<std::string> names;
    for (std::string name = list_first(listing, pattern); !name.empty(); name = list_next(listing))
        names.push_back(name);
    return names;
}

// A child started through a symlink to this test executable prints its exe_folder and ends
// before the tests run (see ExeFolder.ResolvesTheExecutablesSymlink).
[[maybe_unused]] const bool exe_folder_child = [] {
    if (std::getenv("PALETTISE_PRINT_EXE_FOLDER")) {
        std::printf("%s\n", exe_folder().c_str());
        std::fflush(stdout);
        _exit(0);
    }
    return false;
}();

}  // namespace

TEST(FolderListing, TakesBmpFilesOnlyInByteOrder)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/";
    for (const char* name : {"b.bmp", "A.BMP", "c.Bmp", "Z.bmp", "a.bmp", "\xC3\xA9.bmp",
                             "x.bmp.bmp", "notes.txt", "bmp", "x.bmpx", ".hidden.bmp", ".bmp"})
        write_file(folder + name);
    fs::create_directory(folder + "x.bmp");
    write_file(temp.path() + "/target.dat");
    fs::create_symlink(folder + "target.dat", folder + "link.bmp");
    fs::create_symlink(folder + "missing.dat", folder + "dangling.bmp");
    fs::create_directory(folder + "sub");
    fs::create_directory_symlink(folder + "sub", folder + "folderlink.bmp");

    // Upper case before lower case, and a byte above 127 after every ASCII name.
    EXPECT_EQ(list_all(folder + "*.bmp"),
              (std::vector<std::string>{"A.BMP", "Z.bmp", "a.bmp", "b.bmp", "c.Bmp", "link.bmp",
                                        "x.bmp.bmp", "\xC3\xA9.bmp"}));
}

TEST(FolderListing, IsOneSnapshotThatStaysEmptyOnceUsedUp)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/";
    write_file(folder + "one.bmp");
    write_file(folder + "two.bmp");
    FolderListing listing;
    EXPECT_EQ(list_first(listing, folder + "*.bmp"), "one.bmp");
    // Written during the run, like a result file: never listed.
    write_file(folder + "one.bmp.bmp");
    write_file(folder + "aaa.bmp");
    EXPECT_EQ(list_next(listing), "two.bmp");
    EXPECT_EQ(list_next(listing), "");
    EXPECT_EQ(list_next(listing), "");
}

TEST(FolderListing, EmptyOrMissingFolderGivesNothing)
{
    TempFolder temp;
    for (const std::string& folder : {temp.path() + "/", temp.path() + "/missing/"}) {
        FolderListing listing;
        EXPECT_EQ(list_first(listing, folder + "*.bmp"), "") << folder;
        EXPECT_EQ(list_next(listing), "") << folder;
    }
}

TEST(FolderListing, StartingAgainTakesANewSnapshot)
{
    TempFolder temp;
    const std::string folder = temp.path() + "/";
    write_file(folder + "b.bmp");
    FolderListing listing;
    EXPECT_EQ(list_first(listing, folder + "*.bmp"), "b.bmp");
    write_file(folder + "a.bmp");
    EXPECT_EQ(list_first(listing, folder + "*.bmp"), "a.bmp");
    EXPECT_EQ(list_next(listing), "b.bmp");
    EXPECT_EQ(list_next(listing), "");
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
    const std::string folder = exe_folder();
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
    fs::create_symlink(exe_folder() + "/" + fs::read_symlink("/proc/self/exe").filename().string(),
                       link);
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
    EXPECT_EQ(printed, exe_folder());
    EXPECT_NE(printed, temp.path());
}
