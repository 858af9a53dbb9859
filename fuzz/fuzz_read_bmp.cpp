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
    const ImageResult square = read_bmp(t.path, t.square);
    const ImageResult narrow = read_bmp(t.path, t.narrow);
    // The result depends on the file alone, never on the image it is read into, and a refusal
    // names what the file holds, never a failure of the system.
    if (square != narrow || square == ImageResult::cannot_open ||
        square == ImageResult::not_a_regular_file || square == ImageResult::read_error ||
        square == ImageResult::out_of_memory || square == ImageResult::cancelled ||
        square == ImageResult::changed_while_read)
        std::abort();
    // A header the parse refuses is never read, and an accepted one describes what the file
    // can hold.
    BmpLayout layout;
    const size_t head = size < 70 ? size : 70;
    if (size > 0 && data[0] == 'B') {
        const ImageResult parsed = parse_bmp_header(data, head, int64_t(size), layout);
        // A refused header gives its reason, before anything else is read.
        if (parsed != ImageResult::ok && square != parsed)
            std::abort();
        if (parsed == ImageResult::ok &&
            (layout.width <= 0 || layout.height <= 0 || layout.data_offset > int64_t(size) ||
             layout.table_offset + int64_t(layout.table_entries) * layout.entry_size >
                 int64_t(size) ||
             (layout.masks_offset >= 0 && layout.masks_offset + 12 > int64_t(size))))
            std::abort();
    }
    if (t.narrow.width != 5 || t.narrow.height != 3 || t.narrow.pitch != 32 ||
        t.square.pitch != 1024)
        std::abort();
    return 0;
}
