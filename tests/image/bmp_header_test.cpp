// The header parse on its own: what each form of header says about where the colour table, the
// masks and the pixel data are, and which headers it refuses without touching the file.
#include "image/bmp_fixture.h"

#include <gtest/gtest.h>

using namespace fixture;

namespace {

// Clamps head to the file's size, so that no byte past the buffer is offered, and passes the whole
// length separately for the bounds checks. The default of 70 is 14 + 56, the end of the alpha mask
// in a 56-byte header.
ImageResult parse(const Bytes& file, BmpLayout& layout, size_t head = 70)
{
    return parse_bmp_header(file.data(), std::min(head, file.size()), int64_t(file.size()), layout);
}

// Uses EXPECT for each field, so one wrong layout reports all its differing fields at once rather
// than the first alone.
void expect_layout(const BmpLayout& got, const BmpLayout& want)
{
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.top_down, want.top_down);
    EXPECT_EQ(got.bit_count, want.bit_count);
    EXPECT_EQ(got.compression, want.compression);
    EXPECT_EQ(got.table_offset, want.table_offset);
    EXPECT_EQ(got.table_entries, want.table_entries);
    EXPECT_EQ(got.entry_size, want.entry_size);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(got.masks[i], want.masks[i]) << "mask " << i;
    EXPECT_EQ(got.masks_offset, want.masks_offset);
    EXPECT_EQ(got.data_offset, want.data_offset);
}

BmpHeader header(uint32_t info_size, int32_t width, int32_t height, uint16_t bits,
                 uint32_t compression)
{
    BmpHeader h;
    h.info_size = info_size;
    h.width = width;
    h.height = height;
    h.bit_count = bits;
    h.compression = compression;
    // The table is needed only up to 8 bits, where pixels are indexes; its size follows the bit
    // count, 16 entries at 4 bits.
    if (bits <= 8)
        h.palette = distinct_palette(bits);
    return h;
}

TEST(BmpHeaderParse, DescribesEveryForm)
{
    struct Case {
        const char* what;
        BmpHeader header;
        BmpLayout want;
    };
    // With a 40-byte header the three masks follow it: they start at 14 + 40 = 54, and their 12
    // bytes put the pixel data at 66.
    BmpHeader fields_after = header(40, 3, 2, 16, 3);
    fields_after.trailing_masks = {0xF800, 0x07E0, 0x001F};
    BmpHeader fields_52 = header(52, 3, 2, 32, 3);
    fields_52.header_masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    BmpHeader fields_56 = fields_52;
    fields_56.info_size = 56;
    BmpHeader fields_108 = fields_56;
    fields_108.info_size = 108;
    // Still carries the masks of fields_108 while its compression is 0, so the expected 5-5-5
    // masks can only come from the defaults.
    BmpHeader defaults_108 = fields_108;
    defaults_108.compression = 0;
    defaults_108.bit_count = 16;
    // The stored offset is 0, yet the layout must report 1078, the end of the table: 54 + 256
    // entries of 4 bytes.
    BmpHeader offset_zero = header(40, 5, 1, 8, 1);
    offset_zero.data_offset = 0;
    const Case cases[] = {
        {"24 bits, 40 bytes",
         header(40, 7, 5, 24, 0),
         {7, 5, false, 24, 0, 0, 0, 4, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, -1, 54}},
        {"16 bits, defaults",
         header(40, 7, 5, 16, 0),
         {7, 5, false, 16, 0, 0, 0, 4, {0x7C00, 0x03E0, 0x001F, 0}, -1, 54}},
        {"12 bits count as 16",
         header(40, 7, 5, 12, 0),
         {7, 5, false, 12, 0, 0, 0, 4, {0x7C00, 0x03E0, 0x001F, 0}, -1, 54}},
        {"8 bits top-down",
         header(40, 3, -2, 8, 0),
         {3, 2, true, 8, 0, 54, 256, 4, {}, -1, 54 + 1024}},
        {"4 bits, short header: 3-byte entries",
         header(12, 300, 200, 4, 0),
         {300, 200, false, 4, 0, 26, 16, 3, {}, -1, 26 + 48}},
        {"run-length 8 with data offset 0",
         offset_zero,
         {5, 1, false, 8, 1, 54, 256, 4, {}, -1, 54 + 1024}},
        {"fields after a 40-byte header", fields_after, {3, 2, false, 16, 3, 0, 0, 4, {}, 54, 66}},
        {"fields inside a 52-byte header: no alpha",
         fields_52,
         {3, 2, false, 32, 3, 0, 0, 4, {0x00FF0000, 0x0000FF00, 0x000000FF, 0}, -1, 66}},
        {"fields and alpha inside a 56-byte header",
         fields_56,
         {3, 2, false, 32, 3, 0, 0, 4, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, -1, 70}},
        {"fields inside a 108-byte header",
         fields_108,
         {3, 2, false, 32, 3, 0, 0, 4, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, -1, 122}},
        {"masks of a long header ignored without fields",
         defaults_108,
         {3, 2, false, 16, 0, 0, 0, 4, {0x7C00, 0x03E0, 0x001F, 0}, -1, 122}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 64 data bytes are fewer than some cases claim: 7 x 5 at 24 bits needs 5 rows of 24,
        // or 120. The parse must still accept them, since it does not judge the amount of pixel
        // data.
        const Bytes file = make_bmp(c.header, Bytes(64, 0));
        BmpLayout layout;
        ASSERT_EQ(parse(file, layout), ImageResult::ok);
        expect_layout(layout, c.want);
    }
}

TEST(BmpHeaderParse, RefusesWhatTheBytesOrTheFileDoNotHold)
{
    const Bytes rgb = make_bmp(header(40, 2, 2, 24, 0), Bytes(16, 0));
    BmpHeader fields_56 = header(56, 2, 2, 32, 3);
    fields_56.header_masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    const Bytes masked = make_bmp(fields_56, Bytes(16, 0));
    const Bytes indexed = make_bmp(header(40, 2, 2, 8, 0), Bytes(8, 0));
    // The file is then set to 999 bytes, one short of the offset of 1000 that its header claims.
    BmpHeader far_data = header(40, 2, 2, 24, 0);
    far_data.data_offset = 1000;
    Bytes far = make_bmp(far_data, Bytes(16, 0));
    far.resize(999);
    struct Case {
        const char* what;
        const Bytes* file;
        size_t head;         // bytes of the header given to the parse
        int64_t file_bytes;  // the length the parse is told
        ImageResult reason;
    };
    // The cuts fall one byte before the end of a field: compression ends at 34, image size at 38
    // and the alpha mask at 70. The table would end at 54 + 1024 = 1078, and the parse is told
    // 1077 although the buffer is longer, so the stated length must decide.
    const Case cases[] = {
        {"no byte", &rgb, 0, 0, ImageResult::bad_signature},
        {"only the B", &rgb, 1, 1, ImageResult::header_too_short},
        {"fewer than 18 bytes", &rgb, 17, int64_t(rgb.size()), ImageResult::header_too_short},
        {"a 40-byte header cut before its compression", &rgb, 33, 33,
         ImageResult::header_too_short},
        {"a 40-byte header cut before its image size", &rgb, 37, 37, ImageResult::header_too_short},
        {"a 56-byte header cut before its alpha mask", &masked, 69, 69,
         ImageResult::masks_beyond_file},
        {"a colour table beyond the file", &indexed, 70, int64_t(54 + 1023),
         ImageResult::table_beyond_file},
        {"a data offset beyond the file", &far, 70, int64_t(far.size()),
         ImageResult::data_offset_beyond_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BmpLayout layout;
        // Calls the parser directly because parse() would replace the head and length of the case
        // with the real ones.
        EXPECT_EQ(parse_bmp_header(c.file->data(), c.head, c.file_bytes, layout), c.reason)
            << image_result_text(c.reason);
    }
    // Given all their bytes, the same headers are accepted.
    for (const Bytes* file : {&rgb, &masked, &indexed}) {
        BmpLayout layout;
        EXPECT_EQ(parse(*file, layout), ImageResult::ok);
    }
}

}  // namespace
