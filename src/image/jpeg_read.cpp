// JPEG reading through libjpeg-turbo, decoded as the library decodes by default (accurate
// integer DCT, smooth upsampling), so a file's pixels are what other programs built on it read.
//
// libjpeg reports errors by calling error_exit, which must not return: it jumps back to the one
// setjmp here. Nothing between that setjmp and the library's calls has a destructor, and every
// buffer the decode needs comes from the library's own pools, which jpeg_destroy frees.

// jpeglib.h needs stdio's FILE declared before it.
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <string>

#include "image/picture.h"
#include "image/picture_pixels.h"

namespace {

// Progressive files may hold any number of scans, each a pass over the whole coefficient
// buffer; a real file has a dozen or so.
constexpr int max_scans = 500;
constexpr int rows_between_stop_checks = 64;

struct ErrorState {
    jpeg_error_mgr manager;  // first, so the library's pointer to it is one to the whole
    std::jmp_buf jump;
    ImageResult reason = ImageResult::ok;
    int message = 0;           // the library's message code of the failure
    bool header_read = false;  // an end of file before it is a header cut short
    const std::function<bool()>* stop = nullptr;
};

ErrorState& state_of(j_common_ptr info) { return *reinterpret_cast<ErrorState*>(info->err); }

// Ends the decode with the reason; message: the library's code when it is the library's failure.
[[noreturn]] void fail(j_common_ptr info, ImageResult reason, int message = 0)
{
    ErrorState& state = state_of(info);
    state.reason = reason;
    state.message = message;
    std::longjmp(state.jump, 1);
}

[[noreturn]] void on_error(j_common_ptr info)
{
    const int code = info->err->msg_code;
    if (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE)
        fail(info, ImageResult::out_of_memory);
    fail(info, ImageResult::jpeg_invalid, code);
}

// A warning is a file the library had to guess at: cut short (it would go on with grey blocks)
// or with corrupt data. Neither is read. Trace messages (level > 0) are ignored.
void on_message(j_common_ptr info, int level)
{
    if (level >= 0)
        return;
    if (info->err->msg_code != JWRN_JPEG_EOF)
        fail(info, ImageResult::jpeg_invalid, info->err->msg_code);
    fail(info,
         state_of(info).header_read ? ImageResult::pixel_data_ends_early
                                    : ImageResult::header_too_short);
}

void on_progress(j_common_ptr info)
{
    const auto* decoder = reinterpret_cast<j_decompress_ptr>(info);
    if (decoder->progressive_mode && decoder->input_scan_number > max_scans)
        fail(info, ImageResult::jpeg_invalid);
}

// Refusals of a header the library accepted: colour spaces that are not read, arithmetic coding,
// sizes beyond our limits and files too short for the blocks they claim. None costs a pixel's
// memory.
ImageResult check_header(const jpeg_decompress_struct& decoder, int64_t file_length)
{
    if (decoder.jpeg_color_space != JCS_GRAYSCALE && decoder.jpeg_color_space != JCS_YCbCr &&
        decoder.jpeg_color_space != JCS_RGB)
        return ImageResult::jpeg_colour_space;  // CMYK, YCCK and unknown component sets
    // Few programs write it, and its blocks can cost less than a bit each, so the length check
    // below could not bound what a short file makes the decoder allocate.
    if (decoder.arith_code)
        return ImageResult::jpeg_arithmetic;
    if (decoder.image_width > jpeg_max_side || decoder.image_height > jpeg_max_side)
        return ImageResult::too_large;
    int64_t blocks = 0;
    for (int c = 0; c < decoder.num_components; ++c)
        blocks +=
            int64_t(decoder.comp_info[c].width_in_blocks) * decoder.comp_info[c].height_in_blocks;
    // A progressive (or multi-scan) file is held whole as coefficients, 128 bytes a block.
    if (blocks * 128 > jpeg_max_coefficient_bytes)
        return ImageResult::too_large;
    // Every block of a complete Huffman-coded file costs at least one bit of its first scan.
    if (blocks > file_length * 8)
        return ImageResult::pixel_data_ends_early;
    return ImageResult::ok;
}

// Whether every component's DC coefficients arrived: a progressive file can end, or leave out a
// component, between scans without any warning, and the library would show its blocks grey.
bool progressive_complete(const jpeg_decompress_struct& decoder)
{
    if (!decoder.progressive_mode)
        return true;
    for (int c = 0; c < decoder.num_components; ++c)
        if (decoder.coef_bits[c][0] < 0)
            return false;
    return true;
}

// Everything the decode changes after its setjmp lives here, outside its frame, so that it
// keeps its value across the jump.
struct Decode {
    jpeg_decompress_struct decoder;
    ErrorState errors;
    jpeg_progress_mgr progress;
    PictureRead read;
};

// The decode of a source set by set_source: the header, our checks, then every row, of which
// those inside the image are kept. Uses no object with a destructor (see above).
PictureRead decode(Decode& d, int64_t file_length, Image& image, bool whole,
                   void (*set_source)(j_decompress_ptr, void*), void* source)
{
    d.read.format = PictureFormat::jpeg;
    jpeg_decompress_struct& decoder = d.decoder;
    decoder.err = jpeg_std_error(&d.errors.manager);
    d.errors.manager.error_exit = on_error;
    d.errors.manager.emit_message = on_message;
    if (setjmp(d.errors.jump)) {
        d.read.error = d.errors.reason;
        d.read.library_error = d.errors.message;
        jpeg_destroy_decompress(&decoder);
        return d.read;
    }
    jpeg_create_decompress(&decoder);
    decoder.mem->max_memory_to_use = long(jpeg_max_coefficient_bytes + (int64_t(64) << 20));
    d.progress.progress_monitor = on_progress;
    decoder.progress = &d.progress;
    set_source(&decoder, source);
    jpeg_read_header(&decoder, TRUE);
    d.errors.header_read = true;
    d.read.width = decoder.image_width;
    d.read.height = decoder.image_height;
    if (const ImageResult refused = check_header(decoder, file_length); refused != ImageResult::ok)
        fail(reinterpret_cast<j_common_ptr>(&decoder), refused);
    decoder.out_color_space = JCS_EXT_RGB;
    decoder.dct_method = JDCT_ISLOW;
    decoder.do_fancy_upsampling = TRUE;
    if (*d.errors.stop && (*d.errors.stop)())
        fail(reinterpret_cast<j_common_ptr>(&decoder), ImageResult::cancelled);
    if (whole) {
        if (const ImageResult taken = take_whole(image, decoder.image_width, decoder.image_height);
            taken != ImageResult::ok)
            fail(reinterpret_cast<j_common_ptr>(&decoder), taken);
    }
    jpeg_start_decompress(&decoder);
    if (!progressive_complete(decoder))
        fail(reinterpret_cast<j_common_ptr>(&decoder), ImageResult::pixel_data_ends_early);

    JSAMPARRAY row = (*decoder.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&decoder),
                                                  JPOOL_IMAGE, decoder.output_width * 3, 1);
    const bool storage = image.pixels != nullptr;
    const int64_t clip_width = clip_side(decoder.output_width, image.width, storage);
    const int64_t clip_height = clip_side(decoder.output_height, image.height, storage);
    // Every row is decoded, also below the image, so a file cut short anywhere fails.
    while (decoder.output_scanline < decoder.output_height) {
        const int64_t y = decoder.output_scanline;
        if (y % rows_between_stop_checks == rows_between_stop_checks - 1 && *d.errors.stop &&
            (*d.errors.stop)())
            fail(reinterpret_cast<j_common_ptr>(&decoder), ImageResult::cancelled);
        jpeg_read_scanlines(&decoder, row, 1);
        if (y < clip_height) {
            uint32_t* out = image_row(image, int(y));
            const uint8_t* in = row[0];
            for (int64_t x = 0; x < clip_width; ++x, in += 3)
                out[x] = texture_pixel(in[0], in[1], in[2], 0xFF);
        }
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return d.read;
}

void file_source(j_decompress_ptr decoder, void* file)
{
    jpeg_stdio_src(decoder, static_cast<FILE*>(file));
}

struct Bytes {
    const uint8_t* bytes;
    size_t size;
};

void memory_source(j_decompress_ptr decoder, void* bytes)
{
    const Bytes& in = *static_cast<Bytes*>(bytes);
    jpeg_mem_src(decoder, in.bytes, static_cast<unsigned long>(in.size));
}

PictureRead read_with(int64_t length, Image& image, const std::function<bool()>& stop, bool whole,
                      void (*set_source)(j_decompress_ptr, void*), void* source)
{
    Decode d{};
    d.errors.stop = &stop;
    return decode(d, length, image, whole, set_source, source);
}

}  // namespace

PictureRead read_jpeg_file(FILE* file, int64_t length, Image& image,
                           const std::function<bool()>& stop, bool whole)
{
    return read_with(length, image, stop, whole, file_source, file);
}

PictureRead read_jpeg_bytes(const uint8_t* bytes, size_t size, Image& image)
{
    Bytes in{bytes, size};
    return read_with(int64_t(size), image, {}, false, memory_source, &in);
}

std::string jpeg_message_text(int code)
{
    // The library's own table, through a standard error manager: a copy of it in the program
    // would be an embedded copy of the library's code as Debian counts them. Its two entries
    // that name the library's version are never a failure.
    jpeg_error_mgr manager;
    jpeg_std_error(&manager);
    if (code <= 0 || code > manager.last_jpeg_message || code == JMSG_COPYRIGHT ||
        code == JMSG_VERSION || manager.jpeg_message_table[code] == nullptr)
        return "";
    // The texts are printf formats; their arguments (a marker's byte, a count) are gone, so the
    // text ends before the first.
    std::string text = manager.jpeg_message_table[code];
    text = text.substr(0, text.find('%'));
    while (!text.empty() && (text.back() == ' ' || text.back() == ':' || text.back() == ','))
        text.pop_back();
    return text;
}
