// Loading a 256x256 texture as PNG and as TGA beside the same picture as BMP, all through
// read_picture as a run with arguments reads them; and a large PNG, of which only the top
// 256 rows are decoded.
#include "image/picture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string atlas = std::string(PALETTISE_EXAMPLES) + "/floor_atlas.bmp";

std::string temporary(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("palettise-bench-" + name)).string();
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// The atlas as the file of each format: 0 BMP (the file itself), 1 PNG (our writer's), 2 TGA
// (24-bit, top-down, uncompressed), 3 TGA run-length.
std::optional<std::string> atlas_as(int format, const Image& picture)
{
    if (format == 0)
        return atlas;
    std::vector<uint8_t> bytes;
    if (format == 1) {
        if (!encode_png(picture, bytes))
            return std::nullopt;
    } else {
        bytes.assign(18, 0);
        bytes[2] = format == 2 ? 2 : 10;
        bytes[12] = 0;
        bytes[13] = 1;  // width 256
        bytes[14] = 0;
        bytes[15] = 1;  // height 256
        bytes[16] = 24;
        bytes[17] = 0x20;
        for (int y = 0; y < 256; ++y) {
            const uint32_t* row = image_row(picture, y);
            for (int x = 0; x < 256;) {
                int run = 1;
                if (format == 3)
                    while (x + run < 256 && run < 128 && row[x + run] == row[x])
                        ++run;
                if (format == 3)
                    bytes.push_back(uint8_t(run > 1 ? 0x80 | (run - 1) : 0));
                bytes.insert(bytes.end(),
                             {uint8_t(row[x]), uint8_t(row[x] >> 8), uint8_t(row[x] >> 16)});
                x += run;
            }
        }
    }
    const std::string path = temporary(format == 1 ? "atlas.png" : "atlas.tga");
    if (!write_bytes(path, bytes))
        return std::nullopt;
    return path;
}

void BM_ReadPicture(benchmark::State& state)
{
    std::optional<Image> picture = create_image(256, 256);
    std::optional<Image> image = create_image(256, 256);
    if (!picture || !image || read_bmp(atlas, *picture) != ImageResult::ok) {
        state.SkipWithError("floor_atlas.bmp did not load");
        return;
    }
    const int format = int(state.range(0));
    const std::optional<std::string> path = atlas_as(format, *picture);
    // Verify before timing: every format gives the BMP's pixels (the atlas has no black).
    const PictureReadOptions options{true, {}};
    if (!path || read_picture(*path, *image, options).error != ImageResult::ok) {
        state.SkipWithError("the atlas did not load in this format");
        return;
    }
    for (int i = 0; i < 256 * 256; ++i)
        if ((image->pixels[i] & 0xFFFFFF) != (picture->pixels[i] & 0xFFFFFF)) {
            state.SkipWithError("the atlas loaded wrongly in this format");
            return;
        }
    for (auto _ : state) {
        const PictureRead read = read_picture(*path, *image, options);
        benchmark::DoNotOptimize(read);
        benchmark::ClobberMemory();
    }
    state.SetLabel(format == 0 ? "bmp" : format == 1 ? "png" : format == 2 ? "tga" : "tga rle");
    state.SetItemsProcessed(int64_t(state.iterations()) * 256 * 256);
    if (format != 0)
        std::remove(path->c_str());
}
BENCHMARK(BM_ReadPicture)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A 4096x4096 PNG: the texture takes its top-left 256x256, and rows below 256 are never decoded,
// so the load costs about what a 4096x256 strip costs, not the whole picture.
void BM_ReadLargePng(benchmark::State& state)
{
    const int side = int(state.range(0));
    std::optional<Image> picture = create_image(side, side);
    std::optional<Image> image = create_image(256, 256);
    if (!picture || !image) {
        state.SkipWithError("no image storage");
        return;
    }
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            image_row(*picture, y)[x] =
                0xFF000000u | uint32_t(x * 7 ^ y * 3) << 16 | uint32_t(x + y) << 8 | uint32_t(x);
    std::vector<uint8_t> png;
    const std::string path = temporary("large.png");
    if (!encode_png(*picture, png) || !write_bytes(path, png)) {
        state.SkipWithError("the large PNG could not be made");
        return;
    }
    const PictureRead first = read_picture(path, *image, PictureReadOptions{true, {}});
    if (first.error != ImageResult::ok || first.width != side ||
        image_row(*image, 255)[255] != image_row(*picture, 255)[255]) {
        std::remove(path.c_str());
        state.SkipWithError("the large PNG did not load as expected");
        return;
    }
    for (auto _ : state) {
        const PictureRead read = read_picture(path, *image, PictureReadOptions{true, {}});
        benchmark::DoNotOptimize(read);
    }
    state.SetLabel(std::to_string(png.size()) + " bytes");
    std::remove(path.c_str());
}
BENCHMARK(BM_ReadLargePng)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
