// PNG reading through libspng. The header is checked against our limits before libspng
// allocates anything for the pixels, and the picture is decoded a scanline at a time, so only
// one row of the file's width is ever held beside the image.
//
// libspng reads the file through ChunkFilter, which hands it only the chunks the decoding uses
// (every critical chunk, and tRNS). Text, ICC profiles, Exif and every other ancillary chunk are
// skipped unread: libspng would inflate and keep them, and a chunk nobody looks at must cost
// nothing however large it claims, or inflates, to be.
#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <sys/types.h>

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

// Nothing but PLTE and tRNS (stored in place) reaches libspng's chunk store, so these limits
// are a backstop: libspng refuses a chunk limit above the cache limit, and checks every chunk
// it would keep against both.
constexpr size_t chunk_size_limit = size_t(1) << 20;
constexpr size_t chunk_cache_limit = size_t(1) << 20;
constexpr int64_t rows_between_stop_checks = 64;

// Where the pixels of each interlace pass lie (Adam7): pass p holds columns x_start + k * x_step.
// A picture without interlace is pass 0 of step 1.
constexpr int x_start[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr int x_step[7] = {8, 8, 4, 4, 2, 2, 1};

constexpr uint8_t iend_type[4] = {'I', 'E', 'N', 'D'};
constexpr uint8_t trns_type[4] = {'t', 'R', 'N', 'S'};

// The PNG's bytes, from an open file or from memory.
struct Source {
    FILE* file = nullptr;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    size_t at = 0;
    bool failed = false;  // the system failed a read or a seek

    // Up to n bytes into out; fewer only at the end of the source (or after a failure).
    size_t read(uint8_t* out, size_t n)
    {
        if (file) {
            const size_t got = std::fread(out, 1, n, file);
            failed = failed || std::ferror(file);
            return got;
        }
        const size_t got = std::min(n, size - std::min(at, size));
        if (got > 0)  // an empty source may have no bytes at all
            std::memcpy(out, bytes + at, got);
        at += got;
        return got;
    }

    // Passes over n bytes unread. Past the end is allowed: the next read then ends the source.
    void skip(uint64_t n)
    {
        if (!file) {
            at = n > size - std::min(at, size) ? size : at + size_t(n);
            return;
        }
        // Seeking in steps keeps each offset within off_t.
        constexpr uint64_t step = uint64_t(1) << 30;
        for (; n > 0 && !failed; n -= std::min(n, step))
            failed = fseeko(file, off_t(std::min(n, step)), SEEK_CUR) != 0;
    }
};

// The stream libspng reads: the source without the ancillary chunks the decoding has no use for
// (the signature and the first chunk, whatever they hold, are libspng's to judge).
// A chunk is kept whole (length, type, data and CRC) or skipped whole, so libspng checks every
// CRC it sees. A length above 2^31 - 1 is no PNG chunk at all: it is handed on for libspng to
// refuse.
struct ChunkFilter {
    Source source;
    uint8_t header[8] = {};
    size_t header_left = 0;   // bytes of header still to hand out
    uint64_t body_left = 8;   // of the signature, then of the kept chunk's data and CRC
    bool first = true;        // the next chunk is the first, which libspng checks is IHDR
    bool in_iend = false;     // the kept chunk is IEND
    bool iend_whole = false;  // IEND was handed out to the last byte of its CRC

    static bool kept(const uint8_t* type, uint32_t length)
    {
        const bool critical = (type[0] & 0x20) == 0;
        return critical || std::memcmp(type, trns_type, 4) == 0 || length > 0x7FFFFFFFu;
    }

    // Fills all n bytes of out, or returns false at the end of the source.
    bool produce(uint8_t* out, size_t n)
    {
        while (n > 0) {
            if (header_left > 0) {
                const size_t k = std::min(n, header_left);
                std::memcpy(out, header + (sizeof header - header_left), k);
                header_left -= k;
                out += k;
                n -= k;
            } else if (body_left > 0) {
                const size_t k = size_t(std::min<uint64_t>(n, body_left));
                const size_t got = source.read(out, k);
                body_left -= got;
                if (in_iend && body_left == 0)
                    iend_whole = true;
                if (got < k)
                    return false;
                out += k;
                n -= k;
            } else {
                if (source.read(header, sizeof header) < sizeof header)
                    return false;
                const uint32_t length = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 |
                    uint32_t(header[2]) << 8 | header[3];
                if (std::exchange(first, false) || kept(header + 4, length)) {
                    header_left = sizeof header;
                    body_left = uint64_t(length) + 4;
                    in_iend = std::memcmp(header + 4, iend_type, 4) == 0;
                } else {
                    source.skip(uint64_t(length) + 4);
                }
            }
        }
        return true;
    }
};

int read_filtered(spng_ctx*, void* user, void* out, size_t length)
{
    ChunkFilter& filter = *static_cast<ChunkFilter*>(user);
    if (filter.produce(static_cast<uint8_t*>(out), length))
        return 0;
    return filter.source.failed ? SPNG_IO_ERROR : SPNG_IO_EOF;
}

PictureRead library_failure(int code, bool header_read = false)
{
    PictureRead read = failed_read(PictureFormat::png, ImageResult::png_invalid);
    read.library_error = code;
    if (code == SPNG_EUSER_WIDTH || code == SPNG_EUSER_HEIGHT)
        read.error = ImageResult::too_large;
    else if (code == SPNG_EMEM)
        read.error = ImageResult::out_of_memory;
    else if (code == SPNG_ESIGNATURE)
        read.error = ImageResult::png_bad_signature;
    else if (code == SPNG_IO_ERROR)
        read.error = ImageResult::read_error;
    else if (code == SPNG_IO_EOF || code == SPNG_EOF)
        // The file (stream) ended: in the signature or header it is a header cut short.
        read.error =
            header_read ? ImageResult::pixel_data_ends_early : ImageResult::header_too_short;
    return read;
}

// Limits first, then the source: libspng reads the header as soon as it is asked for it. Every
// setting is checked: one that libspng refuses leaves its default, which is no limit at all.
PictureRead make_decoder(Context& context, ChunkFilter& filter)
{
    context.reset(spng_ctx_new(0));
    if (!context)
        return failed_read(PictureFormat::png, ImageResult::out_of_memory);
    spng_ctx* decoder = context.get();
    int code = spng_set_image_limits(decoder, png_max_side, png_max_side);
    if (code == 0)
        code = spng_set_chunk_limits(decoder, chunk_size_limit, chunk_cache_limit);
    if (code == 0)
        code = spng_set_crc_action(decoder, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    if (code == 0)
        code = spng_set_png_stream(decoder, read_filtered, &filter);
    if (code != 0)
        return library_failure(code);
    return PictureRead{};
}

PictureRead decode(spng_ctx* context, const ChunkFilter& filter, Image& image,
                   const std::function<bool()>& stop, bool whole)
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
    if (whole) {
        if (const ImageResult taken = take_whole(image, header.width, header.height);
            taken != ImageResult::ok)
            return sized(failed_read(PictureFormat::png, taken));
    }
    // Every pass of an interlaced picture runs its whole height, so it costs its whole size.
    if (header.interlace_method != 0 &&
        uint64_t(header.width) * header.height > png_max_interlaced_pixels)
        return sized(failed_read(PictureFormat::png, ImageResult::interlaced_too_large));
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
            // picture decoded whole must also end whole, to the last byte of IEND's CRC.
            if (const int end = spng_decode_chunks(context); end != 0)
                return sized(library_failure(end, true));
            if (!filter.iend_whole)
                return sized(failed_read(PictureFormat::png,
                                         filter.source.failed
                                             ? ImageResult::read_error
                                             : ImageResult::pixel_data_ends_early));
            break;
        }
        // Rows below the image are never needed; interlaced passes come back to the top.
        if (!interlaced && y + 1 >= clip_height)
            break;
    }
    return read;
}

PictureRead read_through_filter(ChunkFilter& filter, Image& image,
                                const std::function<bool()>& stop, bool whole)
{
    Context context;
    if (PictureRead made = make_decoder(context, filter); made.error != ImageResult::ok)
        return made;
    return decode(context.get(), filter, image, stop, whole);
}

}  // namespace

PictureRead read_png_file(FILE* file, Image& image, const std::function<bool()>& stop, bool whole)
{
    ChunkFilter filter;
    filter.source.file = file;
    return read_through_filter(filter, image, stop, whole);
}

PictureRead read_png_bytes(const uint8_t* bytes, size_t size, Image& image)
{
    ChunkFilter filter;
    filter.source.bytes = bytes;
    filter.source.size = size;
    return read_through_filter(filter, image, {}, false);
}
