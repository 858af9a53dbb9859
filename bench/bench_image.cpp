// Loading a 256x256 24-bit texture, the reader's everyday work, and a hostile run-length file.
#include "image/image.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const std::string atlas = std::string(PALETTISE_EXAMPLES) + "/floor_atlas.bmp";

void BM_ReadBmp24(benchmark::State& state)
{
    std::optional<Image> image = create_image(256, 256);
    if (!image) {
        state.SkipWithError("no image storage");
        return;
    }
    // Verify before timing: the load succeeds and covers every pixel with an opaque colour.
    if (read_bmp(atlas, *image) != ImageResult::ok) {
        state.SkipWithError("floor_atlas.bmp did not load");
        return;
    }
    for (int i = 0; i < 256 * 256; ++i)
        if ((image->pixels[i] >> 24) != 0xFF || image->pixels[i] == image_fill_colour) {
            state.SkipWithError("floor_atlas.bmp loaded wrongly");
            return;
        }
    for (auto _ : state) {
        const ImageResult result = read_bmp(atlas, *image);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 196662);
}
BENCHMARK(BM_ReadBmp24)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// An 8-bit run-length file of 255-pixel runs on a line that never ends: every run after the
// first lands right of the picture, so the decoding costs the reading of the codes alone.
void BM_ReadRunLengthPastThePicture(benchmark::State& state)
{
    std::optional<Image> image = create_image(256, 256);
    std::string path = (std::filesystem::temp_directory_path() / "palettise-bench-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (!image || fd < 0) {
        state.SkipWithError("no image or temporary file");
        return;
    }
    std::vector<uint8_t> file(14 + 40 + 1024, 0);
    auto put_u32 = [&](size_t at, uint32_t value) {
        for (int b = 0; b < 4; ++b)
            file[at + b] = uint8_t(value >> (8 * b));
    };
    file[0] = 'B';
    file[1] = 'M';
    put_u32(10, uint32_t(file.size()));
    put_u32(14, 40);
    put_u32(18, 256);
    put_u32(22, 256);
    put_u32(26, 1 | 8 << 16);  // planes 1, 8 bits
    put_u32(30, 1);            // run-length, 8-bit
    const size_t codes = size_t(state.range(0));
    for (size_t i = 0; i < codes; i += 2)
        file.insert(file.end(), {0xFF, 0x01});
    const bool written = ::write(fd, file.data(), file.size()) == ssize_t(file.size());
    ::close(fd);
    // Verify before timing: the codes run out before the picture ends, and the first run is in.
    if (!written || read_bmp(path, *image) != ImageResult::pixel_data_ends_early ||
        image->pixels[255 * 256] != 0xFF000000u) {
        std::remove(path.c_str());
        state.SkipWithError("the run-length file did not decode as expected");
        return;
    }
    for (auto _ : state) {
        const ImageResult result = read_bmp(path, *image);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
    std::remove(path.c_str());
}
BENCHMARK(BM_ReadRunLengthPastThePicture)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
