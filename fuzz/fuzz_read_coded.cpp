// libFuzzer target for the coded texture reader. Each input is parsed from memory and read as a
// file (an anonymous in-memory file, through its /proc/self/fd path); both must agree. A file
// that is accepted must be canonical (written again it gives the same bytes), must decode, and
// its decoded picture must be coded again into a texture that decodes to the same picture.
#include "coded/coded_texture.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Target {
    int fd = -1;
    std::string path;
    std::unique_ptr<CodedTexture> parsed = std::make_unique<CodedTexture>();
    std::unique_ptr<CodedTexture> read = std::make_unique<CodedTexture>();
    std::unique_ptr<CodedTexture> rebuilt = std::make_unique<CodedTexture>();
    Image decoded;
    Image redecoded;
};

Target& target()
{
    static Target t = [] {
        Target made;
        made.fd = memfd_create("fuzz_read_coded", MFD_CLOEXEC);
        if (made.fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        made.path = "/proc/self/fd/" + std::to_string(made.fd);
        made.decoded = std::move(*create_image(256, 256));
        made.redecoded = std::move(*create_image(256, 256));
        return made;
    }();
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Target& t = target();
    const CodedResult parsed = parse_coded_texture(data, size, *t.parsed);
    if (ftruncate(t.fd, 0) != 0 || pwrite(t.fd, data, size, 0) != ssize_t(size))
        std::abort();
    const CodedResult read = read_coded_texture(t.path, *t.read);
    if (parsed != read)
        std::abort();
    if (parsed != CodedResult::ok)
        return 0;

    std::array<uint8_t, coded_file_bytes> bytes;
    coded_texture_bytes(*t.parsed, bytes);
    if (std::memcmp(bytes.data(), data, size) != 0 ||
        check_coded_texture(*t.parsed) != CodedResult::ok)
        std::abort();
    coded_texture_bytes(*t.read, bytes);
    if (std::memcmp(bytes.data(), data, size) != 0)
        std::abort();
    if (decode_coded_texture(*t.parsed, t.decoded) != CodedResult::ok)
        std::abort();
    if (build_coded_texture(t.parsed->palette, t.decoded, *t.rebuilt) != CodedResult::ok ||
        decode_coded_texture(*t.rebuilt, t.redecoded) != CodedResult::ok ||
        std::memcmp(t.decoded.pixels, t.redecoded.pixels, 256 * 256 * 4) != 0)
        std::abort();
    return 0;
}
