// libFuzzer target for read_bmp. The reader takes a file name, so each input is written to an
// anonymous in-memory file and read back through its /proc/self/fd path.
#include "image/image.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Target {
    int fd = -1;
    std::string path;
    Image square;  // the system's 256x256 image
    Image narrow;  // padded rows, so writes past the clipped width would show
};

Target& target()
{
    static Target t = [] {
        Target made;
        made.fd = memfd_create("fuzz_read_bmp", MFD_CLOEXEC);
        if (made.fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        made.path = "/proc/self/fd/" + std::to_string(made.fd);
        made.square = std::move(*create_image(256, 256));
        made.narrow = std::move(*create_image(5, 3));
        return made;
    }();
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Target& t = target();
    if (ftruncate(t.fd, 0) != 0 || pwrite(t.fd, data, size, 0) != ssize_t(size))
        std::abort();
    const int square = read_bmp(t.path, t.square);
    const int narrow = read_bmp(t.path, t.narrow);
    // The result depends on the file alone, never on the image it is read into.
    if (square != narrow || (square != bmp_ok && square != bmp_bad_file))
        std::abort();
    if (t.narrow.width != 5 || t.narrow.height != 3 || t.narrow.pitch != 32 ||
        t.square.pitch != 1024)
        std::abort();
    return 0;
}
