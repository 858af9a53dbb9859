#include "report/report.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "image/picture.h"

double covered_psnr(const Image& source, const Image& result, int width, int height)
{
    uint64_t squares = 0;
    for (int y = 0; y < height; ++y) {
        const uint32_t* a = image_row(source, y);
        const uint32_t* b = image_row(result, y);
        for (int x = 0; x < width; ++x)
            for (int shift = 0; shift < 24; shift += 8) {
                const int d = int((a[x] >> shift) & 0xFF) - int((b[x] >> shift) & 0xFF);
                squares += uint64_t(d * d);
            }
    }
    if (squares == 0)
        return std::numeric_limits<double>::infinity();
    const double mean = double(squares) / (3.0 * double(width) * double(height));
    return 10.0 * std::log10(255.0 * 255.0 / mean);
}

namespace {

// The zlib level of the pictures, which are made on the thread that collects results: on the
// samples level 6 takes a sixth of the time of level 9 for 4 per cent more bytes.
constexpr int picture_level = 6;

// A palette PNG where the picture has 256 colours or fewer (every result has but the rarest),
// else an RGB one.
bool encode_picture(const Image& image, std::vector<uint8_t>& png)
{
    return encode_png_with_palette(image, picture_level, png) ||
        encode_png_at_level(image, picture_level, png);
}

// The top-left width x height of a 256x256 image as a PNG file.
bool encode_covered(const Image& image, int width, int height, std::vector<uint8_t>& png)
{
    if (width == image.width && height == image.height)
        return encode_picture(image, png);
    std::optional<Image> part = create_image(width, height);
    if (!part)
        return false;
    for (int y = 0; y < height; ++y)
        std::copy_n(image_row(image, y), width, image_row(*part, y));
    return encode_picture(*part, png);
}

}  // namespace

std::optional<ReportTexture>
make_report_texture(ReportTexture texture, const Image& source, const Image& result,
                    const std::array<uint32_t, coded_palette_size>& palette)
{
    texture.width = std::clamp(texture.width, 1, coded_texture_size);
    texture.height = std::clamp(texture.height, 1, coded_texture_size);
    texture.psnr = covered_psnr(source, result, texture.width, texture.height);
    if (!encode_covered(source, texture.width, texture.height, texture.source_png) ||
        !encode_covered(result, texture.width, texture.height, texture.result_png))
        return std::nullopt;
    texture.palette = palette;
    // The coded texture is a large record: on the heap, not on a worker-sized stack.
    auto coded = std::make_unique<CodedTexture>();
    texture.windows.clear();
    if (build_coded_texture(palette, result, *coded) == CodedResult::ok) {
        texture.windows.reserve(coded_block_count);
        for (const CodedBlock& block : coded->blocks)
            texture.windows.push_back(uint8_t(block.window + (block.transparent ? 1 : 0)));
    }
    return texture;
}
