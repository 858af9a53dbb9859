// BMP writer, and the all-or-nothing file writer it and other modules' files go through. The
// file is written whole before it gets a name in the target's folder (unnamed where the file
// system allows it, else under a temporary name), flushed to disk and then put into place, so
// the target is either its old self or the complete new file, never a partial one. Only a folder
// that allows no new file at all makes it overwrite an existing target.
#include "image/image.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

void store_u16(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}
void store_u32(uint8_t* p, uint32_t value)
{
    store_u16(p, value);
    store_u16(p + 2, value >> 16);
}

bool write_all(int fd, const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= size_t(written);
    }
    return true;
}

bool append_bmp_layout(const Image& image, const FileAppend& append)
{
    const int64_t width = image.pixels ? image.width : 0;
    const int64_t height = image.pixels ? image.height : 0;
    const int64_t row_size = (3 * width + 3) / 4 * 4;
    const int64_t image_size = row_size * height;

    uint8_t header[54] = {};
    header[0] = 'B';
    header[1] = 'M';
    store_u32(header + 2, uint32_t(54 + image_size));
    store_u32(header + 10, 54);
    store_u32(header + 14, 40);
    store_u32(header + 18, uint32_t(width));
    store_u32(header + 22, uint32_t(height));
    store_u16(header + 26, 1);
    store_u16(header + 28, 24);
    store_u32(header + 34, uint32_t(image_size));
    store_u32(header + 38, 2834);
    store_u32(header + 42, 2834);
    if (!append(header, sizeof header))
        return false;
    if (row_size == 0)
        return true;

    // Pad bytes stay zero: the row buffer is zeroed once and only pixel bytes change.
    std::unique_ptr<uint8_t, FreeDeleter> row(
        static_cast<uint8_t*>(std::calloc(size_t(row_size), 1)));
    if (!row)
        return false;
    for (int64_t y = height - 1; y >= 0; --y) {
        const uint32_t* pixels = image_row(image, int(y));
        uint8_t* out = row.get();
        for (int64_t x = 0; x < width; ++x) {
            out[0] = uint8_t(pixels[x]);
            out[1] = uint8_t(pixels[x] >> 8);
            out[2] = uint8_t(pixels[x] >> 16);
            out += 3;
        }
        if (!append(row.get(), size_t(row_size)))
            return false;
    }
    return true;
}

// The raw dump read_bmp takes back: 0xFE, the byte count, the pixel storage as it is in memory.
bool append_dump_layout(const Image& image, const FileAppend& append)
{
    const int64_t storage = image.pixels && image.pitch > 0 && image.height > 0
        ? int64_t(image.pitch) * image.height
        : 0;
    uint8_t header[5] = {0xFE};
    store_u32(header + 1, uint32_t(storage));
    return append(header, sizeof header) &&
        append(reinterpret_cast<const uint8_t*>(image.pixels), size_t(storage));
}

// Writes the whole content to fd and flushes it to disk.
bool write_content(int fd, const FileContent& content)
{
    const bool written =
        content([fd](const uint8_t* bytes, size_t size) { return write_all(fd, bytes, size); });
    return ::fsync(fd) == 0 && written;
}

// A name in the target's folder no other writer uses: the process id and a counter.
std::string temporary_name(const std::string& folder)
{
    static std::atomic<unsigned> counter{0};
    return folder + ".palettise-" + std::to_string(::getpid()) + "-" +
        std::to_string(counter.fetch_add(1)) + ".tmp";
}

// A named temporary, created exclusively so that an existing file is never taken over.
int create_temporary(const std::string& folder, std::string& name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporary_name(folder);
        // 0666 less the umask, as a plain fopen would create it.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Gives the unnamed file fd the name `name`; fails with EEXIST when the name is taken.
bool link_unnamed(int fd, const std::string& name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;  // without /proc
}

// How a write went: done, failed, or refused by the folder (no new file may be made there, or
// the target may not be replaced, as in a sticky folder with a target of another owner), so
// that writing in place may still save the result.
enum class Placed { done, failed, refused };

// Renames a complete file over the target; the file is removed when that fails.
Placed placed_by_rename(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) == 0)
        return Placed::done;
    const int error = errno;
    ::unlink(from.c_str());
    return error == EPERM || error == EACCES ? Placed::refused : Placed::failed;
}

#ifdef O_TMPFILE
// Writes the file unnamed in the folder and links it into place: nothing partial ever has a
// name, whatever happens to the process. None when the folder takes no unnamed file or it
// cannot be linked, so that the caller can try a named temporary.
std::optional<Placed> write_unnamed(const std::string& folder, const std::string& file_name,
                                    const struct stat* target, const FileContent& content)
{
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::nullopt;
    if (target)
        ::fchmod(fd, target->st_mode & 0777);  // replacing keeps the old file's permissions
    std::optional<Placed> placed;
    if (!write_content(fd, content)) {
        placed = Placed::failed;
    } else if (!target && link_unnamed(fd, file_name)) {
        placed = Placed::done;  // a new target gets its name at once
    } else if (target || errno == EEXIST) {
        // A link never replaces: an existing target is replaced through a temporary name.
        for (int attempt = 0; attempt < 100 && !placed; ++attempt) {
            const std::string name = temporary_name(folder);
            if (link_unnamed(fd, name))
                placed = placed_by_rename(name, file_name);
            else if (errno != EEXIST)
                break;
        }
    }
    ::close(fd);  // after the fsync the data is safe whatever close says
    return placed;
}
#endif

// Overwrites the existing target where it stands. Not atomic: used only where the folder
// allows no new file, as a plain open for writing would. Only a plain file of this user with no
// other name is overwritten: a symbolic or hard link planted under the target's name (in a
// sticky shared folder, say) would otherwise carry the bytes into a file outside the folder.
// The checks are made on the opened file, and it is emptied only once they pass.
BmpResult write_in_place(const std::string& file_name, const FileContent& content)
{
    const int fd = ::open(file_name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return BmpResult::cannot_open;
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
        opened.st_uid != ::geteuid()) {
        ::close(fd);
        return BmpResult::cannot_open;
    }
    bool written = ::ftruncate(fd, 0) == 0 && write_content(fd, content);
    written = ::close(fd) == 0 && written;
    return written ? BmpResult::ok : BmpResult::write_failed;
}

// The process id in a temporary's name, or 0 when the name is not one of ours.
pid_t temporary_owner(const char* name)
{
    static constexpr char prefix[] = ".palettise-";
    static constexpr char suffix[] = ".tmp";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0)
        return 0;
    const char* p = name + sizeof prefix - 1;
    int64_t pid = 0;
    const char* digits = p;
    for (; *p >= '0' && *p <= '9' && pid <= INT32_MAX; ++p)
        pid = pid * 10 + (*p - '0');
    if (p == digits || *p != '-' || pid <= 0 || pid > INT32_MAX)
        return 0;
    const char* counter = ++p;
    while (*p >= '0' && *p <= '9')
        ++p;
    if (p == counter || std::strcmp(p, suffix) != 0)
        return 0;
    return pid_t(pid);
}

}  // namespace

BmpResult write_file_atomically(const std::string& file_name, const FileContent& content)
{
    // The name is used whole: one with a NUL inside would be cut there and name another file.
    const size_t slash = file_name.rfind('/');
    const size_t base_start = slash == std::string::npos ? 0 : slash + 1;
    if (file_name.find('\0') != std::string::npos || base_start == file_name.size())
        return BmpResult::cannot_open;

    // Refuse what opening the target for writing would refuse: a folder, or a file we may not
    // write (the rename alone would replace it).
    struct stat target;
    const bool exists = ::stat(file_name.c_str(), &target) == 0;
    if (exists && (S_ISDIR(target.st_mode) || ::access(file_name.c_str(), W_OK) != 0))
        return BmpResult::cannot_open;
    const bool regular = exists && S_ISREG(target.st_mode);
    const std::string folder = file_name.substr(0, base_start);

    std::optional<Placed> placed;
#ifdef O_TMPFILE
    placed = write_unnamed(folder, file_name, regular ? &target : nullptr, content);
#endif
    if (!placed) {
        // The file system takes no unnamed files, or they cannot be linked: a named temporary.
        std::string name;
        const int fd = create_temporary(folder, name);
        if (fd < 0) {
            placed = Placed::refused;
        } else {
            if (regular)
                ::fchmod(fd, target.st_mode & 0777);
            bool written = write_content(fd, content);
            written = ::close(fd) == 0 && written;
            if (written) {
                placed = placed_by_rename(name, file_name);
            } else {
                ::unlink(name.c_str());
                placed = Placed::failed;
            }
        }
    }
    if (placed == Placed::done)
        return BmpResult::ok;
    if (placed == Placed::failed)
        return BmpResult::write_failed;
    // No new file can be made in the folder, or it may not replace the target: the target
    // itself, when there is one we may write, takes the result in place.
    return regular ? write_in_place(file_name, content) : BmpResult::cannot_open;
}

int remove_stale_temporaries(const std::string& folder)
{
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!listing)
        return 0;
    const int folder_fd = ::dirfd(listing);
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t owner = temporary_owner(entry->d_name);
        // A running writer (this process included) may still rename its temporary into place;
        // kill fails with EPERM, not ESRCH, for a process of another user.
        if (owner == 0 || owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH)
            continue;
        struct stat status;
        if (::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
            continue;
        if (::unlinkat(folder_fd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}

BmpResult write_file_atomically(const std::string& file_name, const uint8_t* bytes, size_t size)
{
    return write_file_atomically(
        file_name, [bytes, size](const FileAppend& append) { return append(bytes, size); });
}

BmpResult write_bmp(const std::string& file_name, const Image& image)
{
    const bool bmp = has_bmp_extension(file_name);
    return write_file_atomically(file_name, [&image, bmp](const FileAppend& append) {
        return bmp ? append_bmp_layout(image, append) : append_dump_layout(image, append);
    });
}

bool has_bmp_extension(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot != 4)
        return false;
    const char* ext = name.c_str() + dot + 1;
    return (ext[0] | 0x20) == 'b' && (ext[1] | 0x20) == 'm' && (ext[2] | 0x20) == 'p';
}
