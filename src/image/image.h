// 32-bit image buffers and the BMP files textures arrive and leave in.
//
// A pixel is a 32-bit colour 0xAARRGGBB (blue in bits 0-7, green 8-15, red 16-23, alpha 24-31);
// in memory its bytes run blue, green, red, alpha. Row 0 is the top of the picture.
// Depends on nothing else of ours. Files are written all or nothing by image/atomic_file.h.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct Image {
    int32_t bytes_per_pixel = 4;  // always 4
    int32_t width = 0;
    int32_t height = 0;
    int32_t pitch = 0;  // bytes from one row to the next: width * 4 rounded up to 16
    // height rows of pitch bytes, 64-byte aligned. For widths whose rows need no padding
    // (every 256-wide image of this system) the pixels are one flat row-major array.
    uint32_t* pixels = nullptr;

    Image() = default;
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image();
};

// Row y of the image (0 is the top); pixel x of the row is element x. No bounds check.
//   y: 0 <= y < image.height, on an image with storage
inline uint32_t* image_row(Image& image, int y)
{
    assert(image.pixels && y >= 0 && y < image.height);
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(image.pixels) +
                                       int64_t(y) * image.pitch);
}
inline const uint32_t* image_row(const Image& image, int y)
{
    assert(image.pixels && y >= 0 && y < image.height);
    return reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(image.pixels) +
                                             int64_t(y) * image.pitch);
}

inline constexpr uint32_t image_fill_colour = 0xFFFF00FF;  // opaque magenta

// An image of the given size with every pixel 0xFFFF00FF; none when a size is 0 or less,
// when width * height * 4 does not fit in 2^31 bytes, or when no storage can be had.
std::optional<Image> create_image(int32_t width, int32_t height);

// Makes destination equal to source: fields and all pitch * height pixel bytes (the only use is
// saving and restoring a result of the same job).
//   destination: an image with storage, of the same width, height and pitch as source
//   source: an image with storage
void copy_image(Image& destination, const Image& source);

// Why reading or writing an image file failed: one value per reason, each with a text
// (image_result_text). Readers of every format and the writers return these; a format with a
// reason of its own adds a value (values are never renumbered, and each stays below 100).
enum class ImageResult : int {
    ok = 0,
    out_of_memory = 5,  // reading or writing: a buffer could not be had
    // Reading.
    cannot_open = 2,               // the file cannot be opened
    cancelled = 4,                 // the caller's stop request ended the read
    not_a_regular_file = 6,        // a folder, a pipe, a device
    read_error = 7,                // the system failed a read or a seek
    empty_file = 8,                // not a byte in the file
    unknown_format = 9,            // the first byte names no format this reader knows
    bad_signature = 10,            // "B" but not "BM"
    header_too_short = 11,         // the file ends inside its headers
    unsupported_header_size = 12,  // an info header size other than 12 or 16 and more
    bad_planes = 13,               // planes above 1
    bad_width = 14,                // width 0 or negative
    bad_height = 15,               // height 0
    unsupported_bit_count = 16,    // 0, 3, 5, 6, 7 or above 32
    unsupported_compression = 17,  // compression above 3
    // Run-length coding at other than 8 or 4 bits, bit fields at 8 bits or less.
    compression_bit_count_mismatch = 18,
    top_down_run_length = 19,      // run-length data with a negative height
    table_beyond_file = 20,        // the colour table is not all in the file
    masks_beyond_file = 21,        // the channel masks are not all in the file
    data_offset_beyond_file = 22,  // the pixel data would start past the end of the file
    pixel_data_ends_early = 23,    // rows or run-length codes missing at the end
    changed_while_read = 24,       // cut short, grown or rewritten while it was read
    // Reading PNG and TGA (picture.h).
    png_invalid = 40,             // libspng refused the file (PictureRead::library_error says why)
    tga_unsupported = 41,         // a TGA kind or depth that is not read
    too_large = 42,               // a width or height beyond the reader's limits
    colour_map_beyond_file = 43,  // the TGA colour map is not all in the file
    jpeg_invalid = 44,  // libjpeg refused the file or found its data corrupt (PictureRead says)
    jpeg_colour_space = 45,        // a JPEG in CMYK, YCCK or another colour space that is not read
    jpeg_arithmetic = 46,          // an arithmetic-coded JPEG
    png_bad_signature = 47,        // a PNG file whose 8-byte signature is damaged
    interlaced_too_large = 48,     // an interlaced PNG above png_max_interlaced_pixels
    colour_index_beyond_map = 49,  // a TGA pixel's index past the colour map's last entry
    // Writing (WriteResult::system_error then says what the system reported).
    cannot_create = 30,     // no file can be made under the name (missing folder, no permission,
                            // a folder of the name, a name ending in "/" or holding a NUL)
    not_overwritable = 31,  // only an overwrite in place was left, and the existing file is not a
                            // plain file of the user's own with one link
    write_failed = 32,      // a write, the flush or putting the file into place failed
};

// A short text for the reason, e.g. "unsupported bit count"; never null.
const char* image_result_text(ImageResult result);

// What a write reports: the reason and, for a failure the system reported, its error number.
struct WriteResult {
    ImageResult reason = ImageResult::ok;
    int system_error = 0;  // errno of the failed call; 0 when the system said nothing
    friend bool operator==(const WriteResult& result, ImageResult reason)
    {
        return result.reason == reason;
    }
};

// The reason's text, then ": " and the system's text for the error when there is one, e.g.
// "write failed: No space left on device".
std::string write_result_text(const WriteResult& result);

// How read_bmp may be stopped part-way. stop_requested, when set, is called once the header is
// accepted, before any pixel byte is read, and then at every 64 KiB of run-length codes; once it
// returns true the read ends with ImageResult::cancelled (the pixels decoded so far stay). It runs
// on the reading thread. Other reads are bounded by the image's size and need no stop.
struct BmpReadOptions {
    std::function<bool()> stop_requested;
};

// The header of a BMP file, parsed and checked, with everything the pixel decoding needs.
struct BmpLayout {
    int64_t width = 0;         // > 0
    int64_t height = 0;        // > 0 (the absolute value of the field)
    bool top_down = false;     // rows stored from the top (a negative height field)
    uint32_t bit_count = 0;    // 1, 2, 4, 8 or 9 to 32
    uint32_t compression = 0;  // 0 none, 1 run-length 8-bit, 2 run-length 4-bit, 3 bit fields
    int64_t table_offset = 0;  // the colour table: table_entries entries of entry_size bytes
    int table_entries = 0;     // 2^bit_count for bit counts up to 8, else 0
    int entry_size = 4;        // 3 with the 12-byte header
    // Channel masks red, green, blue, alpha. For bit-field files whose masks follow the info
    // header, they are read from masks_offset (then >= 0) and the alpha mask is 0.
    uint32_t masks[4] = {};
    int64_t masks_offset = -1;
    int64_t data_offset = 0;  // the first byte of pixel data, at most the file length
};

// Parses and checks the header of a "BM" file from its first bytes (head, `size` of them; the
// first 70 bytes are enough for every form) and the whole file's length. Returns ok with
// `layout` filled, or (layout then unspecified) the reason the header is refused: bad_signature,
// header_too_short (a field it needs lies beyond size), unsupported_header_size, bad_planes,
// bad_width, bad_height, unsupported_bit_count, unsupported_compression,
// compression_bit_count_mismatch, top_down_run_length, or table_beyond_file, masks_beyond_file
// and data_offset_beyond_file for parts the file does not hold.
//   head: size readable bytes (any content; size may be 0)
//   file_length: >= size
ImageResult parse_bmp_header(const uint8_t* head, size_t size, int64_t file_length,
                             BmpLayout& layout);

// Reads the named file into the existing image, which keeps its size: the file's top-left part
// lands in the image's top-left part, in the picture's own orientation; pixels outside the file
// keep what they held. Returns ok or why the file was not read whole (below); cancelled only
// with a stop request.
//   file_name: any string, used whole
//   image: any image; one without storage or of size 0 receives no pixel
//
// cannot_open: the file cannot be opened, or the name holds a NUL character;
// not_a_regular_file: folders, pipes and devices are never read. empty_file, unknown_format
// (the first byte is none of "B", 0xFE, 0xFD), every refusal of parse_bmp_header,
// header_too_short (a dump's count cut off), pixel_data_ends_early, changed_while_read,
// read_error and out_of_memory.
//
// Accepted: "BM" files with a 12-byte (short) info header or one of 16 bytes or more; planes 0
// or 1; bit counts 1, 2, 4, 8 (2^bits colour table entries, alpha 0xFF) and every count from 9
// to 32 (pixels of 2 bytes for 9-16, 3 for 17-24, 4 for 25-32, split by channel masks, every
// channel widened to 8 bits by repeating its top bits; alpha only from 25 bits up). Compression
// 0 (none; masks 0x7C00/0x03E0/0x001F up to 16 bits, else 0x00FF0000/0x0000FF00/0x000000FF and
// alpha 0xFF000000), 3 (bit fields, bit counts above 8 only: the masks are those at offset 54,
// 58, 62 of an info header of 52 bytes or more, with alpha at 66 from 56 bytes; shorter headers
// carry red, green and blue right after the info header, alpha 0), 1 (run-length, 8-bit only)
// and 2 (run-length, 4-bit only). Bottom-up and top-down rows (run-length always bottom-up).
// Run-length codes: end-of-line, end-of-bitmap and delta codes, where pixels skipped by a delta
// or an early end keep what they held and codes past the last line end the picture; codes that
// land outside the image cost constant time whatever their length. A data offset of 0 means
// right after the colour table. Bit counts 0, 3, 5, 6, 7 and above 32 give
// unsupported_bit_count.
// Also the raw dump that write_bmp writes for other names: 0xFE, a 4-byte little-endian byte
// count, then pixel bytes (0xFD: 4 ignored bytes, a 2-byte count, then pixel bytes). Only pixel
// bytes are taken, at most the image's pixel storage; the image's fields are never overwritten.
// A dump shorter than its count is read as far as it goes and still succeeds.
//
// Every size in the header is checked against what the file can hold before anything is
// allocated or read, so a lying header costs no memory and is refused at once with the image
// unchanged; so are a failed check, a colour table or masks the file does not hold. A file
// whose pixel data ends early gives pixel_data_ends_early; the rows converted before the end
// stay in the image (for packed rows of under 8 bits a missing pad at the very end is not an
// early end). Bytes are never invented: a file that is cut short or rewritten while it is read
// (its size or modification time differ at the end from the start) gives changed_while_read.
ImageResult read_bmp(const std::string& file_name, Image& image,
                     const BmpReadOptions& options = {});

// True when the name's text after its last "." is "bmp" in any case: the names write_bmp writes
// as a BMP rather than as the raw dump.
bool has_bmp_extension(const std::string& name);

// Writes the image as an uncompressed 24-bit bottom-up BMP (54-byte header, 2834 pixels per
// metre, no colour table, zero pad bytes; alpha is dropped), or, when the name's text after its
// last "." is not "bmp" (any case), as the raw dump read_bmp reads: 0xFE, the 4-byte count
// pitch * height, then the whole pixel storage, so that the two round-trip. The file is written,
// and the result reported, as write_file_atomically (image/atomic_file.h) does; rows are written
// as they are converted, with no copy of the whole file.
//   file_name: any string, used whole
//   image: any image; one without storage is written as a picture of size 0
WriteResult write_bmp(const std::string& file_name, const Image& image);

// The same, always as the BMP whatever the name ends in (a result named by --ext).
WriteResult write_bmp_picture(const std::string& file_name, const Image& image);
