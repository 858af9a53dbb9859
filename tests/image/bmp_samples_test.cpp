// The reader against real files: the sample textures compared with an independent decoder
// (Pillow), and every fuzzing seed and fuzzer finding replayed.
#include "image/bmp_fixture.h"
#include "image/pillow_reference.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

using namespace fixture;
using namespace pillow;

namespace {

TEST(BmpSamples, DecodeExactlyAsPillowDoes)
{
    const std::string python = find_python();
    if (python.empty())
        GTEST_SKIP()
            << "no python3 with Pillow (Debian package python3-pil): the sample textures were not "
               "compared with an independent decoder";
    // Every channel is compared. Pillow gives alpha 255 for the 24- and 8-bit files, as our reader
    // does; for the 32-bit uncompressed file the reference script takes alpha from the fourth
    // byte with Pillow's raw unpacker (Pillow's BMP decoder itself drops it), which is what our
    // reader brings in as alpha.
    const char* const samples[] = {"fence_cutout.bmp", "floor_atlas.bmp",  "saw_alpha.bmp",
                                   "small_crate.bmp",  "tech_indexed.bmp", "wall_sheet.bmp"};
    for (const char* name : samples) {
        SCOPED_TRACE(name);
        const std::string path = std::string(PALETTISE_EXAMPLES) + "/" + name;
        Reference reference;
        ASSERT_TRUE(decode_with_pillow(python, path, reference));
        Image image = make_image(256, 256);
        ASSERT_EQ(read_bmp(path, image), ImageResult::ok);
        ASSERT_LE(reference.width, 256);
        ASSERT_LE(reference.height, 256);
        int opaque = 0;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) {
                const uint32_t got = image_row(image, y)[x];
                if (x >= reference.width || y >= reference.height) {
                    ASSERT_EQ(got, image_fill_colour) << "uncovered pixel " << x << "," << y;
                    continue;
                }
                const uint8_t* p =
                    &reference.rgba[(size_t(y) * size_t(reference.width) + size_t(x)) * 4];
                const uint32_t want =
                    uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
                ASSERT_EQ(got, want)
                    << "pixel " << x << "," << y << " (Pillow mode " << reference.mode << ")";
                opaque += (got >> 24) == 0xFF;
            }
        if (reference.mode == "RGB+A") {
            EXPECT_LT(opaque,
                      reference.width * reference.height);  // the alpha file does carry alpha
        }
    }
}

TEST(BmpSamples, EveryFuzzSeedLoadsAndEveryFindingStaysFixed)
{
    // Seeds are valid files of every form the reader takes and must load; findings are inputs
    // that once broke the reader and must now give an ordinary result.
    const std::filesystem::path fuzz =
        std::filesystem::path(PALETTISE_TEST_DATA) / ".." / ".." / "fuzz";
    struct Folder {
        const char* name;
        bool valid;
    };
    size_t seeds = 0;
    for (const Folder& folder : {Folder{"corpus", true}, Folder{"regressions", false}}) {
        const std::filesystem::path path = fuzz / folder.name;
        if (!std::filesystem::is_directory(path))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            if (!entry.is_regular_file() || entry.path().extension() == ".md")
                continue;
            SCOPED_TRACE(entry.path().filename().string());
            seeds += folder.valid;
            Image square = make_image(256, 256);
            Image narrow = make_image(3, 2);  // padded rows: the clip must stay inside the width
            const ImageResult result = read_bmp(entry.path().string(), square);
            EXPECT_EQ(read_bmp(entry.path().string(), narrow), result);
            if (folder.valid)
                EXPECT_EQ(result, ImageResult::ok);
            else  // a file's content is refused for what it holds, never for the system's sake
                EXPECT_TRUE(result != ImageResult::cannot_open &&
                            result != ImageResult::not_a_regular_file &&
                            result != ImageResult::read_error &&
                            result != ImageResult::out_of_memory &&
                            result != ImageResult::cancelled)
                    << image_result_text(result);
            const Bytes head = read_file(entry.path().string());
            if (!head.empty() && head[0] == 'B') {  // a dump fills the whole storage, padding too
                EXPECT_EQ(image_row(narrow, 0)[3], image_fill_colour);
                EXPECT_EQ(image_row(narrow, 1)[3], image_fill_colour);
            }
        }
    }
    EXPECT_GT(seeds, 0u) << "the seed corpus in fuzz/corpus is missing";
}

}  // namespace
