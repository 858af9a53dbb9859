// Coded texture files: read into a buffer of the format's fixed size, written through a temporary
// file renamed over the target.
#include "coded/coded_texture.h"

#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// Reads until the buffer is full or the file ends; the count read, or -1 on a read error.
ssize_t read_up_to(int fd, uint8_t* bytes, size_t capacity)
{
    size_t total = 0;
    while (total < capacity) {
        const ssize_t got = ::read(fd, bytes + total, capacity - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        total += size_t(got);
    }
    return ssize_t(total);
}

// A name in the target's folder no other writer uses: the process id and a counter, created
// exclusively so that an existing file is never taken over. The same pattern as the BMP writer's,
// so whatever tidies one kind of leftover tidies both.
int create_temporary(const std::string& folder, std::string& temporary_name)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_name = folder + ".palettise-" + std::to_string(::getpid()) + "-" +
            std::to_string(counter.fetch_add(1)) + ".tmp";
        const int fd =
            ::open(temporary_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Temporary, flush, rename: the target is either its old self or the whole new file.
CodedResult write_atomically(const std::string& file_name, const uint8_t* bytes, size_t size)
{
    const size_t slash = file_name.rfind('/');
    const size_t base_start = slash == std::string::npos ? 0 : slash + 1;
    if (file_name.find('\0') != std::string::npos || base_start == file_name.size())
        return CodedResult::cannot_open;

    // Refuse what opening the target for writing would refuse: the rename alone would replace a
    // file we may not write.
    struct stat target;
    const bool exists = ::stat(file_name.c_str(), &target) == 0;
    if (exists && (S_ISDIR(target.st_mode) || ::access(file_name.c_str(), W_OK) != 0))
        return CodedResult::cannot_open;

    std::string temporary_name;
    const int fd = create_temporary(file_name.substr(0, base_start), temporary_name);
    if (fd < 0)
        return CodedResult::cannot_open;
    if (exists && S_ISREG(target.st_mode))
        ::fchmod(fd, target.st_mode & 0777);

    bool written = write_all(fd, bytes, size);
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary_name.c_str(), file_name.c_str()) != 0) {
        ::unlink(temporary_name.c_str());
        return CodedResult::write_failed;
    }
    return CodedResult::ok;
}

}  // namespace

CodedResult read_coded_texture(const std::string& file_name, CodedTexture& coded)
{
    if (file_name.find('\0') != std::string::npos)
        return CodedResult::cannot_open;
    // Non-blocking, so that opening a pipe does not wait for a writer before it is refused.
    const int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return CodedResult::cannot_open;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return CodedResult::cannot_open;
    }
    // One byte more than the format's size tells a longer file from an exact one.
    std::array<uint8_t, coded_file_bytes + 1> bytes;
    const ssize_t got = read_up_to(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (got < 0)
        return CodedResult::cannot_open;
    return parse_coded_texture(bytes.data(), size_t(got), coded);
}

CodedResult write_coded_texture(const std::string& file_name, const CodedTexture& coded)
{
    const CodedResult checked = check_coded_texture(coded);
    if (checked != CodedResult::ok)
        return checked;
    std::array<uint8_t, coded_file_bytes> bytes;
    coded_texture_bytes(coded, bytes);
    return write_atomically(file_name, bytes.data(), bytes.size());
}

CodedResult export_coded_texture(const std::string& file_name,
                                 const std::array<uint32_t, coded_palette_size>& palette,
                                 const Image& result)
{
    CodedTexture coded;
    const CodedResult built = build_coded_texture(palette, result, coded);
    return built == CodedResult::ok ? write_coded_texture(file_name, coded) : built;
}
