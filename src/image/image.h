// 32-bit image buffers and the BMP files textures arrive and leave in.
//
// A pixel is a 32-bit colour 0xAARRGGBB (blue in bits 0-7, green 8-15, red 16-23, alpha 24-31);
// in memory its bytes run blue, green, red, alpha. Row 0 is the top of the picture.
// Depends on nothing else of ours.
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

// What read_bmp and write_bmp report. The values are fixed: callers and tools may print them.
enum class BmpResult : int {
    ok = 0,
    cannot_open = 2,   // the file cannot be opened (read) or created (write)
    bad_file = 3,      // read: not a readable image, ends early, or changed while it was read
    write_failed = 3,  // write: a write, the flush or putting the file into place failed
    cancelled = 4,     // read: the caller's stop request ended the read
};

// How read_bmp may be stopped part-way. stop_requested, when set, is called once the header is
// accepted, before any pixel byte is read, and then at every 64 KiB of run-length codes; once it
// returns true the read ends with BmpResult::cancelled (the pixels decoded so far stay). It runs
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
// first 70 bytes are enough for every form) and the whole file's length. Returns
// BmpResult::ok with `layout` filled, or BmpResult::bad_file (layout then unspecified) when a
// field is missing or fails a check, or the colour table, the masks or the data offset lie
// beyond the file.
//   head: size readable bytes (any content; size may be 0)
//   file_length: >= size
BmpResult parse_bmp_header(const uint8_t* head, size_t size, int64_t file_length,
                           BmpLayout& layout);

// Reads the named file into the existing image, which keeps its size: the file's top-left part
// lands in the image's top-left part, in the picture's own orientation; pixels outside the file
// keep what they held. Returns ok, cannot_open, bad_file or (only with a stop request) cancelled.
//   file_name: any string, used whole
//   image: any image; one without storage or of size 0 receives no pixel
//
// cannot_open: the file cannot be opened, is not a regular file (folders, pipes and devices are
// never read), or the name holds a NUL character.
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
// right after the colour table. Bit counts 0, 3, 5, 6, 7 and above 32 give bad_file.
// Also the raw dump that write_bmp writes for other names: 0xFE, a 4-byte little-endian byte
// count, then pixel bytes (0xFD: 4 ignored bytes, a 2-byte count, then pixel bytes). Only pixel
// bytes are taken, at most the image's pixel storage; the image's fields are never overwritten.
// A dump shorter than its count is read as far as it goes and still succeeds.
//
// Every size in the header is checked against what the file can hold before anything is
// allocated or read, so a lying header costs no memory and gives bad_file at once with the
// image unchanged; so do a failed check, a colour table or masks the file does not hold. A file
// whose pixel data ends early gives bad_file; the rows converted before the end stay in the
// image (for packed rows of under 8 bits a missing pad at the very end is not an early end).
// Bytes are never invented: a file that is cut short or rewritten while it is read (its size
// or modification time differ at the end from the start) gives bad_file.
BmpResult read_bmp(const std::string& file_name, Image& image, const BmpReadOptions& options = {});

// Appends size bytes to the file being written; false when the write failed.
using FileAppend = std::function<bool(const uint8_t* bytes, size_t size)>;

// Gives a file's whole content, from its first byte, through append, and returns true; false
// when an append failed or the content cannot be made (the write then fails). It may be called
// a second time, for the in-place overwrite below after a place refused the finished file, and
// must then give the same bytes again. It runs on the writing thread.
using FileContent = std::function<bool(const FileAppend& append)>;

// Writes the named file (any string, used whole) with the content, all or nothing: the file is
// made whole before it gets its name, so a failure (even the process being killed) never leaves
// a partial file nor touches an existing one: on Linux it is created unnamed in the target's
// folder, flushed to disk and linked into place (over an existing file through a temporary name
// and a rename); where the file system refuses unnamed files, through a named temporary
// ".palettise-<pid>-<n>.tmp" in the same folder, renamed over the target. Only when the folder
// allows neither (no write permission, or a sticky folder that forbids replacing the file) but
// the existing target is a plain file of this user with no other name (never a symbolic link,
// never a file with a second hard link), it is overwritten in place, which a failure can leave
// partial. A new file gets mode 0666 less the umask; a replaced one keeps its permission bits.
// Returns ok; cannot_open when the target could not be opened for writing (a folder, a file we
// may not write, a name ending in "/" or holding a NUL) or nothing can be created in the folder
// (missing folder, no permission) and the existing file may not be overwritten in place;
// write_failed when a write, the content, the flush or putting the file into place failed (no
// temporary is left behind). A process killed between naming the temporary and renaming it can
// leave the temporary, whole; remove_stale_temporaries clears those.
BmpResult write_file_atomically(const std::string& file_name, const FileContent& content);

// The same for content already in memory: size bytes from bytes (readable for the call).
BmpResult write_file_atomically(const std::string& file_name, const uint8_t* bytes, size_t size);

// Removes from the folder ("" for the working directory; with or without a trailing "/") the
// temporaries ".palettise-<pid>-<n>.tmp" left by writers that were killed before renaming them
// into place: regular files of this user whose process no longer runs. Temporaries of running
// processes (this one included) and of other users, and every other file, are left alone.
// Returns how many were removed.
int remove_stale_temporaries(const std::string& folder);

// True when the name's text after its last "." is "bmp" in any case: the names write_bmp writes
// as a BMP rather than as the raw dump.
bool has_bmp_extension(const std::string& name);

// Writes the image as an uncompressed 24-bit bottom-up BMP (54-byte header, 2834 pixels per
// metre, no colour table, zero pad bytes; alpha is dropped), or, when the name's text after its
// last "." is not "bmp" (any case), as the raw dump read_bmp reads: 0xFE, the 4-byte count
// pitch * height, then the whole pixel storage, so that the two round-trip. The file is written,
// and the result reported, as write_file_atomically does; rows are written as they are
// converted, with no copy of the whole file.
//   file_name: any string, used whole
//   image: any image; one without storage is written as a picture of size 0
BmpResult write_bmp(const std::string& file_name, const Image& image);
