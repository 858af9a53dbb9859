#include "platform/files.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Byte order whatever the signedness of char, so names with bytes above 127 sort after ASCII.
bool byte_less(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// The target of a symlink, however long; nothing when it cannot be read.
std::optional<std::string> read_link(const char* path)
{
    std::string target(256, '\0');
    for (;;) {
        ssize_t got = readlink(path, target.data(), target.size());
        if (got < 0)
            return std::nullopt;
        if (size_t(got) < target.size()) {
            target.resize(size_t(got));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The path of the executable's mapping in /proc/self/maps. The kernel gives the exe link only
// while the path fits in a page, but the maps listing holds paths of any length. The mapping
// is the one holding the program headers, whose address the kernel passes in the aux vector.
std::optional<std::string> mapped_exe_path()
{
    const uintptr_t headers = uintptr_t(getauxval(AT_PHDR));
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (headers != 0 && std::getline(maps, line)) {
        // start-end perms offset device inode   path
        char* end = nullptr;
        const uintptr_t start = std::strtoull(line.c_str(), &end, 16);
        if (*end != '-')
            continue;
        const uintptr_t stop = std::strtoull(end + 1, nullptr, 16);
        const size_t path = line.find('/');
        if (headers >= start && headers < stop && path != std::string::npos)
            return line.substr(path);
    }
    return std::nullopt;
}

// folder relative to the working directory when it lies within it, else folder itself.
std::string relative_to_working_folder(const std::string& folder)
{
    char* here = getcwd(nullptr, 0);
    if (!here)
        return folder;
    const std::string cwd = here;
    std::free(here);
    if (folder == cwd)
        return ".";
    if (cwd != "/" && folder.size() > cwd.size() && folder.compare(0, cwd.size(), cwd) == 0 &&
        folder[cwd.size()] == '/')
        return folder.substr(cwd.size() + 1);
    return folder;
}

}  // namespace

std::optional<std::string> exe_folder()
{
    std::optional<std::string> path = read_link("/proc/self/exe");
    if (!path && errno == ENAMETOOLONG)
        path = mapped_exe_path();
    if (!path || path->empty() || path->front() != '/')
        return std::nullopt;
    std::string folder = path->substr(0, path->rfind('/'));
    if (folder.size() >= PATH_MAX)
        folder = relative_to_working_folder(folder);
    return folder;
}

bool file_readable(const std::string& path)
{
    // O_NONBLOCK so that opening a pipe cannot hang; fstat on the open file, not the name, so
    // the answer is about what was opened.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    return regular;
}

std::optional<std::vector<std::string>> list_regular_files(const std::string& folder)
{
    assert(!folder.empty());
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return std::nullopt;
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // stat, not lstat: a symlink counts as what it points to.
        struct stat info;
        if (stat((prefix + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), byte_less);
    return names;
}

std::optional<std::vector<FolderEntry>> list_folder(const std::string& folder)
{
    assert(!folder.empty());
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return std::nullopt;
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    std::vector<FolderEntry> entries;
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // The entry's own type where the file system gives it, so a large folder costs no stat
        // per plain file; a symlink is asked what it points to, and is a file only if that is.
        bool is_folder = entry->d_type == DT_DIR;
        bool is_file = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat own;
            if (lstat((prefix + name).c_str(), &own) == 0) {
                is_folder = S_ISDIR(own.st_mode);
                is_file = S_ISREG(own.st_mode);
            }
        }
        if (entry->d_type == DT_LNK || (entry->d_type == DT_UNKNOWN && !is_folder && !is_file)) {
            struct stat target;
            is_file = stat((prefix + name).c_str(), &target) == 0 && S_ISREG(target.st_mode);
        }
        if (is_folder || is_file)
            entries.push_back({std::move(name), is_folder});
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return byte_less(a.name, b.name); });
    return entries;
}

bool make_folders(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const size_t slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_folders(parent.substr(0, slash)))
        return false;
    return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}
