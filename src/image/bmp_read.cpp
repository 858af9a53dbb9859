// BMP reader. Every file is untrusted: each size the header claims is checked against the length
// of the file before anything is allocated, sought or indexed, and the image is touched only once
// the whole header, colour table and masks have been read and accepted. The header is parsed
// into a BmpLayout first (bmp_header.cpp); the pixel decoding works from that record alone.
#include "image/image.h"
#include "image/little_endian.h"
#include "image/open_file.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

// One channel of a masked pixel: its 8-bit value is widen[(pixel >> shift) & mask]. For masks
// up to 8 bits wide the table repeats the top bits into the low ones; wider masks are shifted
// down to their top 8 bits first, so the table is the identity. A constant channel (alpha of a
// file without one) has mask 0 and its value in widen[0].
struct Channel {
    uint32_t shift = 0;
    uint32_t mask = 0;  // at most 0xFF
    uint8_t widen[256] = {};
};

Channel make_channel(uint32_t file_mask)
{
    Channel channel;
    if (file_mask == 0)
        return channel;
    const int low = std::countr_zero(file_mask);
    const int high = 31 - std::countl_zero(file_mask);
    const int w = high - low + 1;
    if (w <= 8) {
        channel.shift = uint32_t(low);
        channel.mask = file_mask >> low;
        for (uint32_t c = 0; c < (1u << w); ++c) {
            uint32_t value = c << (8 - w);
            if (w >= 4)
                value |= c >> (2 * w - 8);
            channel.widen[c] = uint8_t(value);
        }
    } else {
        channel.shift = uint32_t(low + w - 8);
        channel.mask = file_mask >> channel.shift;
        for (uint32_t c = 0; c < 256; ++c)
            channel.widen[c] = uint8_t(c);
    }
    return channel;
}

Channel constant_channel(uint8_t value)
{
    Channel channel;
    channel.widen[0] = value;
    return channel;
}

// What the row converters need, settled once per file.
struct Decoder {
    uint32_t table[256] = {};  // colour table, 0xFF000000 | red << 16 | green << 8 | blue
    Channel red, green, blue, alpha;
};

using RowConverter = void (*)(const uint8_t* row, uint32_t* out, int32_t count,
                              const Decoder& decoder);

// Indexed rows; the leftmost pixel sits in the highest bits of its byte.
template <int bits>
void convert_indexed(const uint8_t* row, uint32_t* out, int32_t count, const Decoder& decoder)
{
    constexpr int per_byte = 8 / bits;
    constexpr uint32_t index_mask = (1u << bits) - 1;
    for (int32_t x = 0; x < count; ++x) {
        const int shift = 8 - bits - (x % per_byte) * bits;
        out[x] = decoder.table[(row[x / per_byte] >> shift) & index_mask];
    }
}

// A channel's shift and mask held in locals: the compiler cannot otherwise tell that the pixel
// stores leave them alone and reloads them for every pixel.
struct ChannelView {
    uint32_t shift;
    uint32_t mask;
    const uint8_t* widen;
    explicit ChannelView(const Channel& channel)
        : shift(channel.shift), mask(channel.mask), widen(channel.widen)
    {}
    uint32_t operator()(uint32_t pixel) const { return widen[(pixel >> shift) & mask]; }
};

// Little-endian pixels of 2, 3 or 4 bytes split by the channel masks.
template <int bytes>
void convert_masked(const uint8_t* row, uint32_t* out, int32_t count, const Decoder& decoder)
{
    const ChannelView red(decoder.red), green(decoder.green), blue(decoder.blue),
        alpha(decoder.alpha);
    for (int32_t x = 0; x < count; ++x) {
        const uint8_t* p = row + int64_t(x) * bytes;
        uint32_t pixel = uint32_t(p[0]) | uint32_t(p[1]) << 8;
        if constexpr (bytes >= 3)
            pixel |= uint32_t(p[2]) << 16;
        if constexpr (bytes == 4)
            pixel |= uint32_t(p[3]) << 24;
        out[x] = alpha(pixel) << 24 | red(pixel) << 16 | green(pixel) << 8 | blue(pixel);
    }
}

RowConverter choose_converter(uint32_t bit_count)
{
    switch (bit_count) {
    case 1: return convert_indexed<1>;
    case 2: return convert_indexed<2>;
    case 4: return convert_indexed<4>;
    case 8: return convert_indexed<8>;
    default: break;
    }
    if (bit_count <= 16)
        return convert_masked<2>;
    if (bit_count <= 24)
        return convert_masked<3>;
    return convert_masked<4>;
}

// Where the clipped part of the picture lands: file rows and columns beyond it are dropped.
struct Clip {
    int64_t width = 0;
    int64_t height = 0;
};

Clip clip_to(const Image& image, int64_t file_width, int64_t file_height)
{
    Clip clip;
    if (image.pixels && image.width > 0 && image.height > 0) {
        clip.width = std::min<int64_t>(file_width, image.width);
        clip.height = std::min<int64_t>(file_height, image.height);
    }
    return clip;
}

// Uncompressed rows. A stored row is `stride` bytes, of which the first `need` must be present
// for the row to count as read (the pad bytes of packed rows may be missing at the very end).
// Rows outside the clipped area are not read: the file length alone says whether they are
// complete, so the result is the same as reading and dropping them. Of a row inside it only
// the bytes of the clipped pixels are read, so a row of a billion pixels costs no more than one
// of 256.
ImageResult read_rows(FILE* file, int64_t file_length, int64_t data_offset, int64_t width,
                      int64_t height, bool top_down, int64_t need, int64_t stride,
                      int64_t bits_per_pixel, RowConverter convert, const Decoder& decoder,
                      Image& image)
{
    // Stored rows complete in the file; none at all when one row is more than the file holds.
    int64_t complete = 0;
    if (data_offset <= file_length && need <= file_length - data_offset)
        complete = std::min(height, (file_length - data_offset - need) / stride + 1);
    if (complete == 0)
        return ImageResult::pixel_data_ends_early;

    const Clip clip = clip_to(image, width, height);
    const int64_t first = top_down ? 0 : height - clip.height;  // stored rows inside the clip
    const int64_t last = std::min(top_down ? clip.height : height, complete);
    const int64_t used = (clip.width * bits_per_pixel + 7) / 8;  // bytes of the clipped pixels
    if (first < last && used > 0) {
        std::unique_ptr<uint8_t, FreeDeleter> row(static_cast<uint8_t*>(std::malloc(size_t(used))));
        if (!row)
            return ImageResult::out_of_memory;
        if (fseeko(file, off_t(data_offset + first * stride), SEEK_SET) != 0)
            return ImageResult::read_error;
        for (int64_t stored = first; stored < last; ++stored) {
            if (stored > first && used < stride &&
                fseeko(file, off_t(stride - used), SEEK_CUR) != 0)
                return ImageResult::read_error;
            // The length said the row is there: a short read is a file cut short under us.
            if (std::fread(row.get(), 1, size_t(used), file) != size_t(used))
                return std::ferror(file) ? ImageResult::read_error
                                         : ImageResult::changed_while_read;
            const int64_t y = top_down ? stored : height - 1 - stored;
            convert(row.get(), image_row(image, int(y)), int32_t(clip.width), decoder);
        }
    }
    return complete == height ? ImageResult::ok : ImageResult::pixel_data_ends_early;
}

// The codes of a run-length file, a byte at a time from a buffer of our own. A stretch of zero
// bytes is a run of end-of-line codes, which only moves down lines; it is taken in one step, and
// a hole of a sparse file (which reads as zeros) without being read at all. So a file costs
// about as much as the codes it really holds, however large it claims to be. Only bytes that
// are really in the file count: a file cut short while it is read ends the codes there.
class CodeReader {
public:
    CodeReader(int fd, int64_t offset, int64_t length, const std::function<bool()>& stop)
        : fd_(fd), offset_(offset), length_(length), stop_(stop)
    {}

    bool ready() const { return buffer_ != nullptr; }
    // Whether the codes ended because the caller asked to stop.
    bool stopped() const { return stopped_; }

    int next()
    {
        if (at_ == end_ && !refill())
            return EOF;
        return buffer_[at_++];
    }

    // Takes end-of-line codes (pairs of zero bytes) for as long as they come, at most `most` of
    // them, and returns how many it took. The codes are taken from wherever the reading stands,
    // which must be the start of a code.
    int64_t take_line_ends(int64_t most)
    {
        int64_t taken = 0;
        for (;;) {
            uint64_t word = 0;  // eight zero bytes: four codes at once
            while (most - taken >= 4 && end_ - at_ >= 8 &&
                   (std::memcpy(&word, &buffer_[at_], 8), word == 0)) {
                at_ += 8;
                taken += 4;
            }
            while (taken < most && end_ - at_ >= 2 && buffer_[at_] == 0 && buffer_[at_ + 1] == 0) {
                at_ += 2;
                ++taken;
            }
            // Another code, or a code split by the end of the buffer, which next() reads.
            if (taken == most || at_ != end_)
                return taken;
            const int64_t pairs = std::min(hole_bytes() / 2, most - taken);
            offset_ += 2 * pairs;
            taken += pairs;
            if (taken == most || !refill())
                return taken;
        }
    }

    // Takes the runs (codes of a count above 0) that come next in the buffer and returns the
    // sum of their counts: the pixels they cover, for runs the caller knows to be outside the
    // image. Stops at any other code and at the end of the buffer.
    int64_t take_runs()
    {
        int64_t pixels = 0;
        while (end_ - at_ >= 2 && buffer_[at_] != 0) {
            pixels += buffer_[at_];
            at_ += 2;
        }
        return pixels;
    }

private:
    static constexpr size_t buffer_size = size_t(1) << 16;

    // Zero bytes from offset_ on that the file system holds as a hole, not as data. Past the
    // last data there are such bytes only as long as the file still has its length: when it has
    // shrunk, the bytes are gone, not zero.
    int64_t hole_bytes() const
    {
        const off_t data = ::lseek(fd_, off_t(offset_), SEEK_DATA);
        if (data >= 0)
            return std::min<int64_t>(data, length_) - offset_;
        struct stat now;
        if (errno == ENXIO && ::fstat(fd_, &now) == 0 && now.st_size >= length_)
            return length_ - offset_;
        return 0;
    }

    bool refill()
    {
        if (!buffer_ || offset_ >= length_)
            return false;
        if (stopped_ || (stop_ && stop_())) {
            stopped_ = true;  // and the codes stay ended
            return false;
        }
        ssize_t got;
        do {
            got = ::pread(fd_, buffer_.get(), buffer_size, off_t(offset_));
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return false;
        offset_ += got;
        at_ = 0;
        end_ = size_t(got);
        return true;
    }

    int fd_;
    int64_t offset_;  // of the byte after the buffered ones
    int64_t length_;
    const std::function<bool()>& stop_;
    bool stopped_ = false;
    std::unique_ptr<uint8_t[], FreeDeleter> buffer_{
        static_cast<uint8_t*>(std::malloc(buffer_size))};
    size_t at_ = 0;
    size_t end_ = 0;
};

// Run-length rows (bits 8: compression 1, bits 4: compression 2), always bottom-up. Codes are
// byte pairs: a count and a colour (two alternating nibble indices at 4 bits), or 0 followed by
// 0 (end of line), 1 (end of bitmap), 2 (delta: right, up by the next two bytes) or n >= 3
// (n literal indices, padded to an even number of bytes). Pixels that are never coded keep what
// they held; pixels beyond the width are dropped. A run costs only the pixels of it that land
// in the image: the rest of it, however long, is one step.
ImageResult read_run_length(FILE* file, const BmpLayout& layout, int64_t file_length,
                            const Decoder& decoder, const std::function<bool()>& stop, Image& image)
{
    CodeReader codes(fileno(file), layout.data_offset, file_length, stop);
    if (!codes.ready())
        return ImageResult::out_of_memory;
    const int64_t height = layout.height;
    const int bits = int(layout.bit_count);
    const Clip clip = clip_to(image, layout.width, height);
    const auto ended = [&] {
        return codes.stopped() ? ImageResult::cancelled : ImageResult::pixel_data_ends_early;
    };
    int64_t x = 0;
    int64_t line = 0;  // stored line, 0 = bottom of the picture
    auto put = [&](uint32_t index) {
        const int64_t y = height - 1 - line;
        if (x < clip.width && y < clip.height)
            image_row(image, int(y))[x] = decoder.table[index];
        ++x;
    };
    while (line < height) {
        if (const int64_t line_ends = codes.take_line_ends(height - line); line_ends > 0) {
            x = 0;
            line += line_ends;
            continue;
        }
        // Past the right edge, or on a line the image does not show, runs stay outside until a
        // code that moves (they only move right).
        if (x >= clip.width || height - 1 - line >= clip.height)
            x += codes.take_runs();
        const int count = codes.next();
        const int value = codes.next();
        if (count == EOF || value == EOF)
            return ended();
        if (count > 0) {
            // Pixel i of the run has colour[i % 2]: one index at 8 bits, two nibbles at 4.
            const uint32_t colour[2] = {
                decoder.table[bits == 8 ? uint32_t(value) : uint32_t(value) >> 4],
                decoder.table[bits == 8 ? uint32_t(value) : uint32_t(value) & 15]};
            const int64_t y = height - 1 - line;
            if (y < clip.height && x < clip.width) {
                uint32_t* row = image_row(image, int(y));
                const int64_t inside = std::min<int64_t>(count, clip.width - x);
                for (int64_t i = 0; i < inside; ++i)
                    row[x + i] = colour[i % 2];
            }
            x += count;
            continue;
        }
        if (value == 0) {
            x = 0;
            ++line;
        } else if (value == 1) {
            return ImageResult::ok;
        } else if (value == 2) {
            const int right = codes.next();
            const int up = codes.next();
            if (right == EOF || up == EOF)
                return ended();
            x += right;
            line += up;
        } else {
            int byte = 0;
            for (int i = 0; i < value; ++i) {
                if (bits == 8 || i % 2 == 0) {
                    byte = codes.next();
                    if (byte == EOF)
                        return ended();
                }
                put(bits == 8        ? uint32_t(byte)
                        : i % 2 == 0 ? uint32_t(byte) >> 4
                                     : uint32_t(byte) & 15);
            }
            const int data_bytes = bits == 8 ? value : (value + 1) / 2;
            if (data_bytes % 2 == 1 && codes.next() == EOF)
                return ended();
        }
    }
    return ImageResult::ok;  // the codes went past the last line: the picture is complete
}

// The raw dump: only pixel bytes, never more than the image's storage. A dump shorter than its
// count is still a success, as long as the file simply ended.
ImageResult read_dump(FILE* file, int first_byte, Image& image)
{
    uint8_t head[6];
    int64_t count = 0;
    if (first_byte == 0xFE) {
        if (std::fread(head, 1, 4, file) != 4)
            return std::ferror(file) ? ImageResult::read_error : ImageResult::header_too_short;
        count = load_u32(head);
    } else {
        if (std::fread(head, 1, 6, file) != 6)
            return std::ferror(file) ? ImageResult::read_error : ImageResult::header_too_short;
        count = load_u16(head + 4);
    }
    const int64_t storage = image.pixels ? int64_t(image.pitch) * image.height : 0;
    const size_t wanted = size_t(std::clamp<int64_t>(count, 0, std::max<int64_t>(storage, 0)));
    if (wanted > 0)
        std::fread(image.pixels, 1, wanted, file);
    return std::ferror(file) ? ImageResult::read_error : ImageResult::ok;
}

// The colour table, or the channel masks, that the layout describes. The header was checked
// against the file's length, so a table that cannot be read now is one cut off under us.
ImageResult read_tables(FILE* file, const BmpLayout& layout, Decoder& decoder)
{
    if (layout.table_entries > 0) {
        uint8_t table[256 * 4];
        const size_t bytes = size_t(layout.table_entries) * size_t(layout.entry_size);
        if (fseeko(file, off_t(layout.table_offset), SEEK_SET) != 0 ||
            std::fread(table, 1, bytes, file) != bytes)
            return std::ferror(file) ? ImageResult::read_error : ImageResult::changed_while_read;
        for (int i = 0; i < layout.table_entries; ++i) {
            const uint8_t* entry = table + i * layout.entry_size;
            decoder.table[i] =
                0xFF000000u | uint32_t(entry[2]) << 16 | uint32_t(entry[1]) << 8 | entry[0];
        }
        return ImageResult::ok;
    }
    uint32_t masks[4] = {layout.masks[0], layout.masks[1], layout.masks[2], layout.masks[3]};
    if (layout.masks_offset >= 0) {
        uint8_t bytes[12];
        if (fseeko(file, off_t(layout.masks_offset), SEEK_SET) != 0 ||
            std::fread(bytes, 1, 12, file) != 12)
            return std::ferror(file) ? ImageResult::read_error : ImageResult::changed_while_read;
        for (int i = 0; i < 3; ++i)
            masks[i] = load_u32(bytes + 4 * i);
        masks[3] = 0;
    }
    decoder.red = make_channel(masks[0]);
    decoder.green = make_channel(masks[1]);
    decoder.blue = make_channel(masks[2]);
    decoder.alpha = layout.bit_count > 24 ? make_channel(masks[3]) : constant_channel(0xFF);
    return ImageResult::ok;
}

ImageResult decode_pixels(FILE* file, const BmpLayout& layout, int64_t file_length,
                          const Decoder& decoder, const std::function<bool()>& stop, Image& image)
{
    if (layout.compression == 1 || layout.compression == 2)
        return read_run_length(file, layout, file_length, decoder, stop, image);
    const int64_t bit_count = layout.bit_count;
    int64_t need = 0;  // data bytes of a stored row
    int64_t stride = 0;
    int64_t bits_per_pixel = bit_count;  // as stored: masked pixels take whole bytes
    if (bit_count < 8) {
        need = (layout.width * bit_count + 7) / 8;
        stride = (need + 3) / 4 * 4;
    } else {
        bits_per_pixel = (bit_count + 7) / 8 * 8;
        need = stride = (layout.width * (bits_per_pixel / 8) + 3) / 4 * 4;
    }
    return read_rows(file, file_length, layout.data_offset, layout.width, layout.height,
                     layout.top_down, need, stride, bits_per_pixel,
                     choose_converter(layout.bit_count), decoder, image);
}

}  // namespace

ImageResult read_bmp(const std::string& file_name, Image& image, const BmpReadOptions& options)
{
    struct stat opened;
    ImageResult why = ImageResult::ok;
    const FilePtr file = open_regular_file(file_name, opened, why);
    if (!file)
        return why;
    const int64_t length = opened.st_size;

    // Everything the header can hold: the 14-byte file header, the info header up to the masks.
    uint8_t head[70];
    const size_t got = std::fread(head, 1, sizeof head, file.get());
    if (got == 0)
        return std::ferror(file.get()) ? ImageResult::read_error : ImageResult::empty_file;
    const auto stop = [&] { return options.stop_requested && options.stop_requested(); };
    ImageResult result = ImageResult::ok;
    if (head[0] == 0xFE || head[0] == 0xFD) {
        if (std::fseek(file.get(), 1, SEEK_SET) != 0)
            return ImageResult::read_error;
        if (stop())
            return ImageResult::cancelled;
        result = read_dump(file.get(), head[0], image);
    } else if (head[0] != 'B') {
        return ImageResult::unknown_format;
    } else {
        BmpLayout layout;
        if (const ImageResult parsed = parse_bmp_header(head, got, length, layout);
            parsed != ImageResult::ok)
            return parsed;
        Decoder decoder;
        if (const ImageResult tables = read_tables(file.get(), layout, decoder);
            tables != ImageResult::ok)
            return tables;
        if (stop())
            return ImageResult::cancelled;
        result = decode_pixels(file.get(), layout, length, decoder, options.stop_requested, image);
    }
    // A file that changed meanwhile may also have ended early because of it: the change is
    // the reason to give.
    if (result != ImageResult::cancelled && changed_since(file.get(), opened))
        return ImageResult::changed_while_read;
    return result;
}
