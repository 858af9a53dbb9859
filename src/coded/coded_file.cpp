// Coded texture files: read into a buffer of the format's fixed size, written all or nothing
// through the image module's writer, as results are.
#include "coded/coded_texture.h"

#include "image/atomic_file.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// The image module's all-or-nothing writer, its codes given as this module's own.
CodedResult write_atomically(const std::string& file_name, const uint8_t* bytes, size_t size,
                             WriteResult* write_failure)
{
    const WriteResult written = write_file_atomically(file_name, bytes, size);
    if (written == ImageResult::ok)
        return CodedResult::ok;
    if (write_failure)
        *write_failure = written;
    return written == ImageResult::write_failed ? CodedResult::write_failed
                                                : CodedResult::cannot_open;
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

CodedResult write_coded_texture(const std::string& file_name, const CodedTexture& coded,
                                WriteResult* write_failure)
{
    const CodedResult checked = check_coded_texture(coded);
    if (checked != CodedResult::ok)
        return checked;
    std::array<uint8_t, coded_file_bytes> bytes;
    coded_texture_bytes(coded, bytes);
    return write_atomically(file_name, bytes.data(), bytes.size(), write_failure);
}

CodedResult export_coded_texture(const std::string& file_name,
                                 const std::array<uint32_t, coded_palette_size>& palette,
                                 const Image& result, WriteResult* write_failure)
{
    CodedTexture coded;
    const CodedResult built = build_coded_texture(palette, result, coded);
    return built == CodedResult::ok ? write_coded_texture(file_name, coded, write_failure) : built;
}
