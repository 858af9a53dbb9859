// PNG reading through libspng. The header is checked against our limits before libspng
// allocates anything for the pixels, and the picture is decoded a scanline at a time, so only
// one row of the file's width is ever held beside the image.
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "image/picture.h"
#include "image/picture_pixels.h"

namespace {

struct ContextFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

constexpr size_t chunk_size_limit = size_t(64) << 20;
constexpr size_t chunk_cache_limit = size_t(1) << 20;
constexpr int64_t rows_between_stop_checks = 64;

// Where the pixels of each interlace pass lie (Adam7): pass p holds columns x_start + k * x_step.
// A picture without interlace is pass 0 of step 1.
constexpr int x_start[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr int x_step[7] = {8, 8, 4, 4, 2, 2, 1};

PictureRead library_failure(int code, bool header_read = false)
{
    PictureRead read = failed_read(PictureFormat::png, ImageResult::png_invalid);
    read.library_error = code;
    if (code == SPNG_EUSER_WIDTH || code == SPNG_EUSER_HEIGHT)
        read.error = ImageResult::too_large;
    else if (code == SPNG_EMEM)
        read.error = ImageResult::out_of_memory;
    else if (header_read && (code == SPNG_IO_EOF || code == SPNG_EOF))
        read.error = ImageResult::pixel_data_ends_early;  // the file (stream) or buffer ended
    return read;
}

// Limits first, then the source: libspng reads the header as soon as it is asked for it.
Context make_decoder()
{
    Context context(spng_ctx_new(0));
    if (!context)
        return context;
    spng_set_image_limits(context.get(), png_max_side, png_max_side);
    spng_set_chunk_limits(context.get(), chunk_size_limit, chunk_cache_limit);
    spng_set_crc_action(context.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    return context;
}

PictureRead decode(spng_ctx* context, Image& image, const std::function<bool()>& stop, bool whole)
{
    spng_ihdr header{};
    // A width or height of 0 is libspng's "invalid image width" (or height).
    if (const int code = spng_get_ihdr(context, &header); code != 0)
        return library_failure(code);
    PictureRead read;
    read.format = PictureFormat::png;
    read.width = header.width;
    read.height = header.height;
    // A failure after the header still tells the picture's size.
    const auto sized = [&read](PictureRead failure) {
        failure.width = read.width;
        failure.height = read.height;
        return failure;
    };
    size_t image_bytes = 0;
    if (const int code = spng_decoded_image_size(context, SPNG_FMT_RGBA8, &image_bytes); code != 0)
        return sized(library_failure(code, true));
    const size_t row_bytes = image_bytes / header.height;
    if (stop && stop())
        return sized(failed_read(PictureFormat::png, ImageResult::cancelled));
    if (const int code = spng_decode_image(context, nullptr, 0, SPNG_FMT_RGBA8,
                                           SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        code != 0)
        return sized(library_failure(code, true));

    if (whole) {
        if (const ImageResult taken = take_whole(image, header.width, header.height);
            taken != ImageResult::ok)
            return sized(failed_read(PictureFormat::png, taken));
    }
    std::unique_ptr<uint8_t, FreeDeleter> row(static_cast<uint8_t*>(std::malloc(row_bytes)));
    if (!row)
        return sized(failed_read(PictureFormat::png, ImageResult::out_of_memory));
    const bool storage = image.pixels != nullptr;
    const int64_t clip_width = clip_side(header.width, image.width, storage);
    const int64_t clip_height = clip_side(header.height, image.height, storage);
    const bool interlaced = header.interlace_method != 0;
    for (int64_t decoded = 0;; ++decoded) {
        if (decoded % rows_between_stop_checks == rows_between_stop_checks - 1 && stop && stop())
            return sized(failed_read(PictureFormat::png, ImageResult::cancelled));
        spng_row_info info{};
        if (const int code = spng_get_row_info(context, &info); code != 0)
            return sized(library_failure(code, true));
        const int code = spng_decode_scanline(context, row.get(), row_bytes);
        if (code != 0 && code != SPNG_EOI)
            return sized(library_failure(code, true));
        const int64_t y = info.row_num;
        if (y < clip_height) {
            const int pass = interlaced && info.pass >= 0 && info.pass < 7 ? info.pass : 6;
            const int first = interlaced ? x_start[pass] : 0;
            const int step = interlaced ? x_step[pass] : 1;
            uint32_t* out = image_row(image, int(y));
            const uint8_t* in = row.get();
            for (int64_t x = first; x < clip_width; x += step, in += 4)
                out[x] = texture_pixel(in[0], in[1], in[2], in[3]);
        }
        if (code == SPNG_EOI) {
            // The last IDAT's CRC and the chunks up to IEND are read only when asked for: a
            // picture decoded whole must also end whole.
            if (const int end = spng_decode_chunks(context); end != 0)
                return sized(library_failure(end, true));
            break;
        }
        // Rows below the image are never needed; interlaced passes come back to the top.
        if (!interlaced && y + 1 >= clip_height)
            break;
    }
    return read;
}

}  // namespace

PictureRead read_png_file(FILE* file, Image& image, const std::function<bool()>& stop, bool whole)
{
    const Context context = make_decoder();
    if (!context)
        return failed_read(PictureFormat::png, ImageResult::out_of_memory);
    if (const int code = spng_set_png_file(context.get(), file); code != 0)
        return library_failure(code);
    return decode(context.get(), image, stop, whole);
}

PictureRead read_png_bytes(const uint8_t* bytes, size_t size, Image& image)
{
    const Context context = make_decoder();
    if (!context)
        return failed_read(PictureFormat::png, ImageResult::out_of_memory);
    if (const int code = spng_set_png_buffer(context.get(), bytes, size); code != 0)
        return library_failure(code);
    return decode(context.get(), image, {}, false);
}
