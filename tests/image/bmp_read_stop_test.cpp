// Reads that end before the file does: a caller's stop request, and a file that is cut short or
// rewritten while it is read, which must never be taken for a complete picture.
#include "image/bmp_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fixture;

namespace {

// An 8-bit run-length picture of the given size whose codes follow the colour table.
Bytes run_length_file(int width, int height, const Bytes& codes)
{
    return make_bmp(run_length_header(width, height), codes);
}

uint32_t colour_of(int index) { return 0xFF000000u | distinct_palette(8)[size_t(index)]; }

// Codes of 255-pixel runs on one line that never ends: after the first, every run lands to the
// right of any image.
Bytes endless_runs(size_t bytes)
{
    Bytes codes;
    for (size_t i = 0; i < bytes / 2; ++i)
        codes.insert(codes.end(), {0xFF, 0x01});
    return codes;
}

TEST(BmpReadStop, AStopRequestEndsTheReadAtOnce)
{
    TempFolder dir;
    const std::string path = dir.file("endless.bmp");
    write_file(path, run_length_file(256, 256, endless_runs(size_t(4) << 20)));
    struct Case {
        int stop_at_call;  // the call to stop_requested that first answers true; 0: never
        ImageResult result;
        bool first_runs_in;  // whether the first 256 pixels of the bottom row were decoded
    };
    const Case cases[] = {
        {1, ImageResult::cancelled, false},             // before any pixel byte
        {2, ImageResult::cancelled, false},             // before the first buffer of codes
        {3, ImageResult::cancelled, true},              // after one buffer of codes
        {0, ImageResult::pixel_data_ends_early, true},  // the codes run out before the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop_at_call);
        Image image = make_image(256, 256);
        fill_pattern(image);
        const std::vector<uint32_t> before = pixels_of(image);
        int calls = 0;
        BmpReadOptions options;
        options.stop_requested = [&] { return ++calls == c.stop_at_call; };
        EXPECT_EQ(read_bmp(path, image, options), c.result);
        if (c.stop_at_call != 0)
            EXPECT_EQ(calls, c.stop_at_call);
        else
            EXPECT_GT(calls, 64);  // 4 MiB of codes: a call at every 64 KiB
        for (int x = 0; x < 256; ++x)
            ASSERT_EQ(image_row(image, 255)[x],
                      c.first_runs_in ? colour_of(1) : before[255 * 256 + x])
                << "pixel " << x;
        // Nothing above the bottom row is ever coded.
        const std::vector<uint32_t> after = pixels_of(image);
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + 255 * 256, before.begin()));
    }
}

// Sets the file's modification time to `seconds` since the epoch.
void set_mtime(const std::string& path, time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(BmpReadStop, AFileCutShortOrRewrittenWhileReadIsRefused)
{
    // Each file reads fine as it is; the change is made once the header has been accepted, the
    // moment a program re-saving the file could make it.
    const Bytes codes = {4, 5, 0, 0, 4, 6, 0, 0, 4, 7, 0, 1};  // three lines, end of bitmap
    Bytes run_length = run_length_file(4, 3, codes);
    const size_t codes_at = run_length.size() - codes.size();
    run_length.resize(run_length.size() + (size_t(1) << 20), 0x11);  // never reached
    BmpHeader tall;
    tall.width = 4;
    tall.height = -300;  // top-down: the rows an image of 4 rows shows come first
    const Bytes top_down = make_bmp(
        tall, store_rows(4, 300, true, 24, [](int x, int y) { return uint32_t(x * 40 + y); }));
    Bytes dump = {0xFE, 64, 0, 0, 0};
    dump.resize(5 + 64, 0x33);
    struct Case {
        const char* what;
        const Bytes* file;
        size_t cut_to;  // 0: rewritten in place with the same length
    };
    const Case cases[] = {
        // The bytes after the first two lines vanish: they must not read as ends of line.
        {"run-length cut after two codes", &run_length, codes_at + 6},
        {"run-length cut before its codes", &run_length, codes_at},
        {"rows the image does not show cut off", &top_down, top_down.size() / 2},
        {"dump cut short", &dump, 20},
        {"run-length rewritten", &run_length, 0},
        {"rows rewritten", &top_down, 0},
    };
    TempFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("changing.bmp");
        write_file(path, *c.file);
        set_mtime(path, 1'000'000'000);
        Image image = make_image(4, 4);
        ASSERT_EQ(read_bmp(path, image), ImageResult::ok) << "as it is, the file reads";

        BmpReadOptions options;
        bool changed = false;
        options.stop_requested = [&] {
            if (!changed) {
                changed = true;
                if (c.cut_to > 0) {
                    EXPECT_EQ(::truncate(path.c_str(), off_t(c.cut_to)), 0);
                } else {
                    const int fd = ::open(path.c_str(), O_WRONLY);
                    EXPECT_GE(fd, 0);
                    EXPECT_EQ(::pwrite(fd, "\x11", 1, off_t(c.file->size() - 1)), 1);
                    ::close(fd);
                    set_mtime(path, 1'000'000'001);
                }
            }
            return false;
        };
        EXPECT_EQ(read_bmp(path, image, options), ImageResult::changed_while_read);
        EXPECT_TRUE(changed);
    }
}

}  // namespace
