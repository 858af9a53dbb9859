/*
 * Opens first and asks afterwards: type, size and time come from fstat on the descriptor, so they
 * describe the very file that is read even if its name is meanwhile given to another.
 */
#include "image/open_file.h"

#include <fcntl.h>
#include <unistd.h>

FilePtr open_regular_file(const std::string& file_name, struct stat& status, ImageResult& why)
{
    why = ImageResult::cannot_open;
    if (file_name.find('\0') != std::string::npos)
        return nullptr;
    const int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (::fstat(fd, &status) == 0)
            why = ImageResult::not_a_regular_file;
        ::close(fd);
        return nullptr;
    }
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        why = ImageResult::out_of_memory;
        ::close(fd);
        return nullptr;
    }
    // The stream now owns the descriptor, so fclose closes both.
    return FilePtr(file);
}

bool changed_since(FILE* file, const struct stat& opened)
{
    struct stat now;
    // A failed fstat counts as a change.
    return ::fstat(fileno(file), &now) != 0 || now.st_size != opened.st_size ||
        now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec;
}
