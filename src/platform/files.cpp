#include "platform/files.h"

#include <algorithm>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool has_bmp_suffix(const std::string& name)
{
    static const char suffix[] = ".bmp";
    const size_t length = sizeof(suffix) - 1;
    if (name.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[name.size() - length + i]);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(suffix[i]))
            return false;
    }
    return true;
}

// Byte order whatever the signedness of char, so names with bytes above 127 sort after ASCII.
bool byte_less(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

}  // namespace

std::string exe_folder()
{
    std::string path;
    if (char* real = realpath("/proc/self/exe", nullptr)) {
        path = real;
        std::free(real);
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return path.substr(0, slash);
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

std::string list_first(FolderListing& listing, const std::string& pattern)
{
    listing.names.clear();
    listing.next = 0;
    size_t slash = pattern.rfind('/');
    std::string folder = slash == std::string::npos ? "./" : pattern.substr(0, slash + 1);
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.empty() || name[0] == '.' || !has_bmp_suffix(name))
                continue;
            // stat, not lstat: a symlink counts as what it points to.
            struct stat info;
            if (stat((folder + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
                listing.names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(listing.names.begin(), listing.names.end(), byte_less);
    return list_next(listing);
}

std::string list_next(FolderListing& listing)
{
    if (listing.next >= listing.names.size())
        return "";
    return listing.names[listing.next++];
}
