// The run-length reader takes stretches of end-of-line codes in one step, skips the holes of
// sparse files and the parts of runs outside the image. A plain decoder that reads every code byte
// by byte is the oracle: on random code streams, with long zero stretches, holes and early ends,
// both must give the same result and the same pixels.
#include "image/bmp_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>

using namespace fixture;

namespace {

// A run-length file: the 14-byte file header, a 40-byte info header, the colour table of
// distinct_palette(bits), then the codes.
Bytes run_length_file(int bits, int64_t width, int64_t height, const Bytes& codes)
{
    Bytes file(14 + 40, 0);
    file[0] = 'B';
    file[1] = 'M';
    put_u32(file, 14, 40);
    put_u32(file, 18, uint32_t(width));
    put_u32(file, 22, uint32_t(height));
    put_u16(file, 26, 1);
    put_u16(file, 28, uint32_t(bits));
    put_u32(file, 30, bits == 8 ? 1 : 2);
    for (uint32_t colour : distinct_palette(bits))
        append_u32(file, colour);
    put_u32(file, 10, uint32_t(file.size()));
    file.insert(file.end(), codes.begin(), codes.end());
    put_u32(file, 2, uint32_t(file.size()));
    return file;
}

constexpr size_t data_offset(int bits) { return 14 + 40 + (size_t(1) << bits) * 4; }

// The codes as the format defines them, one byte after another from the whole file's bytes.
ImageResult plain_run_length(const Bytes& file, size_t data_offset, int64_t width, int64_t height,
                             int bits, const std::vector<uint32_t>& palette, Image& image)
{
    size_t at = data_offset;
    auto next = [&]() -> int { return at < file.size() ? file[at++] : -1; };
    const int64_t clip_width = std::min<int64_t>(width, image.width);
    const int64_t clip_height = std::min<int64_t>(height, image.height);
    int64_t x = 0;
    int64_t line = 0;
    auto put = [&](uint32_t index) {
        const int64_t y = height - 1 - line;
        if (x < clip_width && y < clip_height)
            image_row(image, int(y))[x] = 0xFF000000u | palette[index];
        ++x;
    };
    auto nibble = [&](int i, uint32_t value) {
        return bits == 8 ? value : i % 2 == 0 ? value >> 4 : value & 15;
    };
    while (line < height) {
        const int count = next();
        const int value = next();
        if (count < 0 || value < 0)
            return ImageResult::pixel_data_ends_early;
        if (count > 0) {
            for (int i = 0; i < count; ++i)
                put(nibble(i, uint32_t(value)));
        } else if (value == 0) {
            x = 0;
            ++line;
        } else if (value == 1) {
            return ImageResult::ok;
        } else if (value == 2) {
            const int right = next();
            const int up = next();
            if (right < 0 || up < 0)
                return ImageResult::pixel_data_ends_early;
            x += right;
            line += up;
        } else {
            int byte = 0;
            for (int i = 0; i < value; ++i) {
                if (bits == 8 || i % 2 == 0) {
                    byte = next();
                    if (byte < 0)
                        return ImageResult::pixel_data_ends_early;
                }
                put(nibble(i, uint32_t(byte)));
            }
            const int data_bytes = bits == 8 ? value : (value + 1) / 2;
            if (data_bytes % 2 == 1 && next() < 0)
                return ImageResult::pixel_data_ends_early;
        }
    }
    return ImageResult::ok;
}

// Random codes of every kind, with stretches of zero bytes of either parity.
Bytes random_codes(std::mt19937& random, int bits, int64_t height)
{
    auto draw = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    Bytes codes;
    const int count = draw(1, 60);
    for (int c = 0; c < count; ++c) {
        switch (draw(0, 10)) {
        case 0:
        case 1:
            codes.push_back(uint8_t(draw(1, 255)));
            codes.push_back(uint8_t(draw(0, 255)));  // an index, or two at 4 bits
            break;
        case 2: {
            const int n = draw(3, 40);
            codes.push_back(0);
            codes.push_back(uint8_t(n));
            const int data_bytes = bits == 8 ? n : (n + 1) / 2;
            for (int i = 0; i < data_bytes + data_bytes % 2; ++i)
                codes.push_back(uint8_t(draw(0, 255)));
            break;
        }
        case 3: codes.insert(codes.end(), {0, 2, uint8_t(draw(0, 40)), uint8_t(draw(0, 3))}); break;
        case 10: {
            // Long runs, most of them past the right edge of any image.
            const int runs = draw(1, 300);
            for (int r = 0; r < runs; ++r)
                codes.insert(codes.end(), {uint8_t(draw(200, 255)), uint8_t(draw(0, 255))});
            break;
        }
        case 4:
            if (draw(0, 5) == 0)
                codes.insert(codes.end(), {0, 1});
            break;
        default: {
            // Ends of line, many more than the picture has at times.
            const int64_t zeros = draw(0, 3) == 0
                ? draw(0, int(std::min<int64_t>(2 * height + 9, 200000)))
                : draw(0, 20);
            codes.insert(codes.end(), size_t(zeros), 0);
            break;
        }
        }
    }
    if (draw(0, 3) == 0)
        codes.resize(size_t(draw(0, int(codes.size()))));  // cut short anywhere
    return codes;
}

TEST(BmpRunLength, MatchesThePlainDecoderOnRandomCodes)
{
    TempFolder dir;
    std::mt19937 random(20240611);
    for (int round = 0; round < 600; ++round) {
        const int bits = round % 2 == 0 ? 8 : 4;
        const int64_t width =
            round % 7 == 0 ? 100000 : std::uniform_int_distribution<int>(1, 300)(random);
        const int64_t height =
            round % 5 == 0 ? 2'000'000 : std::uniform_int_distribution<int>(1, 300)(random);
        const Bytes codes = random_codes(random, bits, height);
        const Bytes file = run_length_file(bits, width, height, codes);
        const std::string path = dir.file("codes.bmp");
        {
            FILE* out = std::fopen(path.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            std::fwrite(file.data(), 1, file.size(), out);
            std::fclose(out);
        }
        // An odd image width puts the clip's edge inside runs and nibble pairs.
        const int image_width = round % 3 == 0 ? 37 : 256;
        Image expected = make_image(image_width, 256);
        fill_pattern(expected);
        const ImageResult expected_result = plain_run_length(
            file, data_offset(bits), width, height, bits, distinct_palette(bits), expected);
        Image got = make_image(image_width, 256);
        fill_pattern(got);
        ASSERT_EQ(read_bmp(path, got), expected_result) << "round " << round;
        ASSERT_EQ(pixels_of(got), pixels_of(expected)) << "round " << round;
    }
}

TEST(BmpRunLength, HolesOfSparseFilesReadAsEndsOfLine)
{
    // Codes, a hole of a few hundred kilobytes, more codes, and at times a hole up to the end of
    // the file. The picture is a little taller than the hole's ends of line, so the codes after
    // the hole land in the rows the image shows.
    TempFolder dir;
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        const int bits = round % 2 == 0 ? 8 : 4;
        const size_t hole = 4096 * 64 + size_t(round) * 8191;
        const int64_t height =
            int64_t(hole / 2) + std::uniform_int_distribution<int>(1, 200)(random);
        const Bytes head = random_codes(random, bits, 50);
        Bytes file = run_length_file(bits, 200, height, head);
        file.resize(file.size() + hole, 0);
        if (round % 3 != 0) {
            const Bytes tail = random_codes(random, bits, 50);
            file.insert(file.end(), tail.begin(), tail.end());
            file.insert(file.end(), {1, 7, 0, 0, 2, 3, 0, 0});
        }
        const std::string path = dir.file("sparse.bmp");
        // Only the bytes that are not zero are written: the rest stays a hole where the file
        // system keeps holes.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(file.size())), 0);
        for (size_t at = 0; at < file.size();) {
            if (file[at] == 0) {
                ++at;
                continue;
            }
            size_t end = at;
            while (end < file.size() && file[end] != 0)
                ++end;
            ASSERT_EQ(::pwrite(fd, &file[at], end - at, off_t(at)), ssize_t(end - at));
            at = end;
        }
        ::close(fd);
        Image expected = make_image(256, 256);
        fill_pattern(expected);
        const ImageResult expected_result = plain_run_length(
            file, data_offset(bits), 200, height, bits, distinct_palette(bits), expected);
        Image got = make_image(256, 256);
        fill_pattern(got);
        ASSERT_EQ(read_bmp(path, got), expected_result) << "round " << round;
        ASSERT_EQ(pixels_of(got), pixels_of(expected)) << "round " << round;
    }
}

}  // namespace
