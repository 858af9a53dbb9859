// Texture files written by our own BMP writer, for tests that need a real texture on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "image/image.h"

// Writes a size x size texture whose pixel (x, y) is colour(x, y) as a 24-bit BMP (a failure
// fails the test) and returns path.
inline std::string write_texture(const std::string& path, int size,
                                 const std::function<uint32_t(int, int)>& colour)
{
    std::optional<Image> image = create_image(size, size);
    EXPECT_TRUE(image) << "no image of " << size << " x " << size;
    if (!image)
        return path;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            image_row(*image, y)[x] = colour(x, y);
    EXPECT_EQ(write_bmp(path, *image), ImageResult::ok) << path;
    return path;
}

// The same at the size of a texture, 256 x 256.
inline std::string write_texture(const std::string& path,
                                 const std::function<uint32_t(int, int)>& colour)
{
    return write_texture(path, 256, colour);
}
