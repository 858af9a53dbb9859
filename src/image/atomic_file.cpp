// The all-or-nothing file writer. The file is written whole before it gets a name in the
// target's folder (unnamed where the file system allows it, else under a temporary name),
// flushed to disk and then put into place, so the target is either its old self or the complete
// new file, never a partial one. Only a folder that allows no new file at all makes it overwrite
// an existing target, and then only a plain file of the user's own.
#include "image/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The error of a failed call; EIO where the call failed without saying why.
int last_error() { return errno != 0 ? errno : EIO; }

bool write_all(int fd, const uint8_t* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = ENOSPC;  // no progress, no error: the device takes no more
        if (written <= 0)
            return false;
        bytes += written;
        count -= size_t(written);
    }
    return true;
}

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

// Small appends (a BMP comes a row at a time) are gathered into writes of this size: a call per
// row cost more than the rest of a small texture's search.
constexpr size_t write_buffer_size = 64 * 1024;

// Writes the whole content to fd and flushes it to disk; on failure the result says why.
WriteResult write_content(int fd, const FileContent& content)
{
    std::unique_ptr<uint8_t, FreeDeleter> buffer(
        static_cast<uint8_t*>(std::malloc(write_buffer_size)));
    size_t held = 0;
    int append_error = 0;
    auto write_or_note = [&](const uint8_t* bytes, size_t size) {
        if (write_all(fd, bytes, size))
            return true;
        if (append_error == 0)
            append_error = last_error();
        return false;
    };
    auto append = [&](const uint8_t* bytes, size_t size) {
        if (size == 0)
            return true;  // bytes may then be null, which memcpy does not take
        if (!buffer)
            return write_or_note(bytes, size);
        if (held + size > write_buffer_size) {
            if (!write_or_note(buffer.get(), held))
                return false;
            held = 0;
        }
        if (size > write_buffer_size)
            return write_or_note(bytes, size);
        std::memcpy(buffer.get() + held, bytes, size);
        held += size;
        return true;
    };
    errno = 0;  // content that fails on its own (no memory for a row, say) may leave errno so
    const bool written = content(append) && write_or_note(buffer.get(), held);
    if (!written)
        return {ImageResult::write_failed, append_error != 0 ? append_error : errno};
    if (::fsync(fd) != 0)
        return {ImageResult::write_failed, last_error()};
    return {};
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
// that writing in place may still save the result. `error` is the system's word for the last
// two.
struct Placed {
    enum Kind { done, failed, refused } kind = done;
    WriteResult failure;  // with failed
    int error = 0;        // with refused
};

Placed refused(int error) { return {Placed::refused, {}, error}; }

// Renames a complete file over the target; the file is removed when that fails.
Placed placed_by_rename(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) == 0)
        return {};
    const int error = last_error();
    ::unlink(from.c_str());
    if (error == EPERM || error == EACCES)
        return refused(error);
    return {Placed::failed, {ImageResult::write_failed, error}};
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
    if (const WriteResult written = write_content(fd, content); written != ImageResult::ok) {
        placed = Placed{Placed::failed, written};
    } else if (!target && link_unnamed(fd, file_name)) {
        placed = Placed{};  // a new target gets its name at once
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
WriteResult write_in_place(const std::string& file_name, const FileContent& content)
{
    const int fd = ::open(file_name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ELOOP ? WriteResult{ImageResult::not_overwritable, 0}
                              : WriteResult{ImageResult::cannot_create, last_error()};
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
        opened.st_uid != ::geteuid()) {
        ::close(fd);
        return {ImageResult::not_overwritable, 0};
    }
    WriteResult written = ::ftruncate(fd, 0) == 0
        ? write_content(fd, content)
        : WriteResult{ImageResult::write_failed, last_error()};
    if (::close(fd) != 0 && written == ImageResult::ok)
        written = {ImageResult::write_failed, last_error()};
    return written;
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

WriteResult write_file_atomically(const std::string& file_name, const FileContent& content)
{
    // The name is used whole: one with a NUL inside would be cut there and name another file.
    const size_t slash = file_name.rfind('/');
    const size_t base_start = slash == std::string::npos ? 0 : slash + 1;
    if (file_name.find('\0') != std::string::npos)
        return {ImageResult::cannot_create, EINVAL};
    if (base_start == file_name.size())
        return {ImageResult::cannot_create, file_name.empty() ? ENOENT : EISDIR};

    // Refuse what opening the target for writing would refuse: a folder, or a file we may not
    // write (the rename alone would replace it).
    struct stat target;
    const bool exists = ::stat(file_name.c_str(), &target) == 0;
    if (exists && S_ISDIR(target.st_mode))
        return {ImageResult::cannot_create, EISDIR};
    if (exists && ::access(file_name.c_str(), W_OK) != 0)
        return {ImageResult::cannot_create, last_error()};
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
            placed = refused(last_error());
        } else {
            if (regular)
                ::fchmod(fd, target.st_mode & 0777);
            WriteResult written = write_content(fd, content);
            if (::close(fd) != 0 && written == ImageResult::ok)
                written = {ImageResult::write_failed, last_error()};
            if (written == ImageResult::ok) {
                placed = placed_by_rename(name, file_name);
            } else {
                ::unlink(name.c_str());
                placed = Placed{Placed::failed, written};
            }
        }
    }
    if (placed->kind == Placed::done)
        return {};
    if (placed->kind == Placed::failed)
        return placed->failure;
    // No new file can be made in the folder, or it may not replace the target: the target
    // itself, when there is one we may write, takes the result in place.
    if (!regular)
        return {ImageResult::cannot_create, placed->error};
    return write_in_place(file_name, content);
}

WriteResult write_file_atomically(const std::string& file_name, const uint8_t* bytes, size_t size)
{
    return write_file_atomically(
        file_name, [bytes, size](const FileAppend& append) { return append(bytes, size); });
}

int remove_stale_temporaries(const std::string& folder)
{
    constexpr time_t stale_temporary_age_s = 60;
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
            !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
            status.st_mtime > ::time(nullptr) - stale_temporary_age_s)
            continue;
        if (::unlinkat(folder_fd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}
