// PNG results through libspng's encoder. Every setting is fixed here, so the bytes depend on the
// image (and the zlib libspng was built with) alone.
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "image/atomic_file.h"
#include "image/picture.h"

namespace {

struct ContextFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

// Blocks held with this come from malloc, so they must go back through free; delete would be
// undefined behaviour.
struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

// Compares only the low 24 bits, so 0xFF000000 counts as black just like 0. It stops at the first
// such pixel; an image without one is scanned in full.
bool any_transparent_black(const Image& image)
{
    for (int y = 0; y < image.height; ++y) {
        const uint32_t* row = image_row(image, y);
        for (int x = 0; x < image.width; ++x)
            if ((row[x] & 0xFFFFFF) == 0)
                return true;
    }
    return false;
}

// Encodes size bytes of samples (rows of channels bytes a pixel, or of 1 with a palette) as the
// PNG of an image of the given size.
bool encode_samples(const Image& image, int level, uint8_t colour_type, const spng_plte* palette,
                    uint8_t* samples, size_t size, std::vector<uint8_t>& png)
{
    std::unique_ptr<spng_ctx, ContextFree> context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context)
        return false;
    spng_ctx* encoder = context.get();
    spng_ihdr header{};
    header.width = uint32_t(image.width);
    header.height = uint32_t(image.height);
    header.bit_depth = 8;
    header.color_type = colour_type;
    // spng_set_plte takes a non-const pointer, so it gets a local copy of the caller's const
    // palette.
    spng_plte copy{};
    if (palette)
        copy = *palette;
    // The chain stops at the first failing call. The header goes in ahead of the palette, because
    // libspng checks the palette against it.
    if (spng_set_option(encoder, SPNG_ENCODE_TO_BUFFER, 1) != 0 ||
        spng_set_option(encoder, SPNG_IMG_COMPRESSION_LEVEL, level) != 0 ||
        spng_set_option(encoder, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL) != 0 ||
        spng_set_ihdr(encoder, &header) != 0 || (palette && spng_set_plte(encoder, &copy) != 0))
        return false;
    // SPNG_FMT_PNG says the samples already have the layout the header declares, so size must
    // equal height times the packed row size.
    if (spng_encode_image(encoder, samples, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
        return false;
    size_t length = 0;
    int error = 0;
    // libspng hands this buffer over to the caller, so it needs its own owner besides the context.
    std::unique_ptr<uint8_t, FreeDeleter> encoded(
        static_cast<uint8_t*>(spng_get_png_buffer(encoder, &length, &error)));
    if (!encoded || error != 0)
        return false;
    png.assign(encoded.get(), encoded.get() + length);
    return true;
}

}  // namespace

bool encode_png(const Image& image, std::vector<uint8_t>& png, PngAlpha alpha)
{
    return encode_png_at_level(image, 9, png, alpha);
}

bool encode_png_at_level(const Image& image, int level, std::vector<uint8_t>& png, PngAlpha alpha)
{
    png.clear();
    if (!image.pixels || image.width <= 0 || image.height <= 0)
        return false;
    // The fourth channel is added only when some pixel needs it; otherwise the result is plain
    // three-channel RGB even if transparency was asked for.
    const bool with_alpha = alpha == PngAlpha::black_transparent && any_transparent_black(image);
    const size_t channels = with_alpha ? 4 : 3;
    // Widening to size_t before multiplying keeps the products out of int arithmetic. Rows are
    // packed without padding.
    const size_t row_bytes = size_t(image.width) * channels;
    const size_t bytes = row_bytes * size_t(image.height);
    std::unique_ptr<uint8_t, FreeDeleter> rgb(static_cast<uint8_t*>(std::malloc(bytes)));
    if (!rgb)
        return false;
    for (int y = 0; y < image.height; ++y) {
        const uint32_t* in = image_row(image, y);
        uint8_t* out = rgb.get() + size_t(y) * row_bytes;
        for (int x = 0; x < image.width; ++x, out += channels) {
            // The pixel's top byte is dropped: 0x00123456 gives 0x12, 0x34, 0x56.
            out[0] = uint8_t(in[x] >> 16);
            out[1] = uint8_t(in[x] >> 8);
            out[2] = uint8_t(in[x]);
            if (with_alpha)
                out[3] = (in[x] & 0xFFFFFF) == 0 ? 0 : 0xFF;
        }
    }
    return encode_samples(image, level,
                          with_alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR,
                          nullptr, rgb.get(), bytes, png);
}

// Also returns false when the image has more than 256 colours, with png left empty; the result
// does not tell this from other failures.
bool encode_png_with_palette(const Image& image, int level, std::vector<uint8_t>& png)
{
    png.clear();
    if (!image.pixels || image.width <= 0 || image.height <= 0)
        return false;
    const size_t bytes = size_t(image.width) * size_t(image.height);
    std::unique_ptr<uint8_t, FreeDeleter> indices(static_cast<uint8_t*>(std::malloc(bytes)));
    if (!indices)
        return false;
    spng_plte palette{};
    // Colours seen, kept sorted with their entries: at most 256, so a search of a few steps.
    std::vector<std::pair<uint32_t, uint8_t>> seen;
    seen.reserve(256);
    for (int y = 0; y < image.height; ++y) {
        const uint32_t* in = image_row(image, y);
        uint8_t* out = indices.get() + size_t(y) * size_t(image.width);
        for (int x = 0; x < image.width; ++x) {
            const uint32_t colour = in[x] & 0xFFFFFF;
            // Pairs compare by colour first, and 0 is the lowest entry, so the search lands on the
            // colour whatever entry it holds: looking for (9, 0) finds (9, 3).
            auto at = std::lower_bound(seen.begin(), seen.end(), std::pair{colour, uint8_t(0)});
            if (at == seen.end() || at->first != colour) {
                // Testing before n_entries grows keeps entry within 0 to 255, so it fits the
                // uint8_t; a 257th colour ends the encoding here.
                if (seen.size() == 256)
                    return false;
                // Entries are numbered by first appearance, not by sort order. With 0xFF0000 seen
                // first and 0x0000FF next, they get 0 and 1 although seen holds the second one in
                // front. Inserting moves pairs but never renumbers them, so indices already
                // written stay valid.
                const uint8_t entry = uint8_t(palette.n_entries++);
                palette.entries[entry] = {uint8_t(colour >> 16), uint8_t(colour >> 8),
                                          uint8_t(colour), 0};
                at = seen.insert(at, {colour, entry});
            }
            out[x] = at->second;
        }
    }
    return encode_samples(image, level, SPNG_COLOR_TYPE_INDEXED, &palette, indices.get(), bytes,
                          png);
}

// The PNG is complete in memory before the file is touched, so an encoding failure never reaches
// write_file_atomically.
WriteResult write_png(const std::string& file_name, const Image& image, PngAlpha alpha)
{
    std::vector<uint8_t> png;
    if (!encode_png(image, png, alpha))
        return WriteResult{ImageResult::write_failed, 0};
    return write_file_atomically(file_name, png.data(), png.size());
}
