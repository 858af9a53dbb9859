// The body shared by the PNG and TGA fuzz targets: each input is read from memory and, through
// read_picture, from an anonymous in-memory file, into a 256x256 image and a narrow padded one
// of the same height (a PNG is decoded only down to the image's last row, so its result may
// depend on the image's height, never on its width).
#pragma once

#include "image/picture.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace fuzz_picture {

struct Target {
    int fd = -1;
    std::string path;
    Image square;  // the system's 256x256 image
    Image narrow;  // padded rows, so writes past the clipped width would show
};

inline Target& target()
{
    static Target t = [] {
        Target made;
        made.fd = memfd_create("fuzz_read_picture", MFD_CLOEXEC);
        if (made.fd < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        made.path = "/proc/self/fd/" + std::to_string(made.fd);
        made.square = std::move(*create_image(256, 256));
        made.narrow = std::move(*create_image(5, 256));
        return made;
    }();
    return t;
}

// Back to the fill, so that no earlier input's pixels are judged with this one's.
inline void refill(Image& image)
{
    for (int y = 0; y < image.height; ++y) {
        uint32_t* row = image_row(image, y);
        for (int x = 0; x < image.pitch / 4; ++x)
            row[x] = image_fill_colour;
    }
}

// Every pixel a reader writes is transparent black or opaque; the narrow image's pad stays.
// (The BMP reader's raw dumps fill the whole storage: read_bmp's own target checks BMP.)
inline void check_pixels(const Image& image, const PictureRead& read)
{
    if (read.format == PictureFormat::bmp)
        return;
    for (int y = 0; y < image.height; ++y) {
        const uint32_t* row = image_row(image, y);
        for (int x = 0; x < image.pitch / 4; ++x) {
            const uint32_t pixel = row[x];
            if (x >= image.width && pixel != image_fill_colour)
                std::abort();
            if (pixel != 0 && (pixel >> 24) != 0xFF)
                std::abort();
        }
    }
}

inline int run(const uint8_t* data, size_t size,
               PictureRead (*read_bytes)(const uint8_t*, size_t, Image&))
{
    Target& t = target();
    refill(t.square);
    refill(t.narrow);
    const PictureRead square = read_bytes(data, size, t.square);
    const PictureRead narrow = read_bytes(data, size, t.narrow);
    // The result depends on the file alone, never on the image it is read into, but for the
    // one check made of the part read alone: a TGA colour index past the map in the square's
    // part but outside the narrow one's refuses the square read only (never the other way).
    const bool part_only =
        square.error == ImageResult::colour_index_beyond_map && narrow.error == ImageResult::ok;
    if ((square.error != narrow.error && !part_only) || square.width != narrow.width ||
        square.height != narrow.height)
        std::abort();
    if (square.error == ImageResult::ok && (square.width <= 0 || square.height <= 0))
        std::abort();
    check_pixels(t.narrow, narrow);
    check_pixels(t.square, square);

    // The file path chooses the reader by the signature and must agree with the direct one.
    refill(t.narrow);
    if (ftruncate(t.fd, 0) != 0 || pwrite(t.fd, data, size, 0) != ssize_t(size))
        std::abort();
    const PictureRead file = read_picture(t.path, t.narrow, PictureReadOptions{true, {}});
    if (file.format == narrow.format &&
        (file.error != narrow.error || file.width != narrow.width || file.height != narrow.height))
        std::abort();
    check_pixels(t.narrow, file);
    if (picture_error_text(file).empty())
        std::abort();
    return 0;
}

}  // namespace fuzz_picture
