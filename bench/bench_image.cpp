// Loading a 256x256 24-bit texture, the reader's everyday work.
#include "image/image.h"

#include <benchmark/benchmark.h>

#include <string>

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
    if (read_bmp(atlas, *image) != BmpResult::ok) {
        state.SkipWithError("floor_atlas.bmp did not load");
        return;
    }
    for (int i = 0; i < 256 * 256; ++i)
        if ((image->pixels[i] >> 24) != 0xFF || image->pixels[i] == image_fill_colour) {
            state.SkipWithError("floor_atlas.bmp loaded wrongly");
            return;
        }
    for (auto _ : state) {
        const BmpResult result = read_bmp(atlas, *image);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 196662);
}
BENCHMARK(BM_ReadBmp24)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
